#!/usr/bin/python3
"""The phone app in WebKit, the engine of iPhone Safari, against the real program.

WebKitGTK shows the app at an iPhone's size with an iOS user agent. CTest runs this inside a
private network, mount and user namespace (see CMakeLists.txt): the program's fixed ports are
ours alone, WebKit reaches it by name through a small proxy, and its authority joins the
system's trusted list (bind-mounted), so WebKit takes the real trust path. It pairs, sends photos (a HEIC
among them) and receives several files, each saved exactly once. With TESSARY_WINE_RUN set
(wine_run.sh), the program is tessary.exe under Wine, in the folders of its prefix.
"""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

SKIP = 77
BIN = os.environ.get("TESSARY_BIN", "")
WINE = os.environ.get("TESSARY_WINE_RUN", "")
PC_NAME = "PC-Sala"
IPHONE_UA = (
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 "
    "(KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1"
)


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)
    print("ok: " + message, flush=True)


class Pc:
    """The real program in a temporary home, without a display (so pairing is open)."""

    def __init__(self):
        if WINE:
            # The user's folder in the prefix, emptied of the program's folders.
            self.home = subprocess.run([WINE, "--ready"], check=True, capture_output=True, text=True).stdout.strip()
            self.data = os.path.join(self.home, "AppData", "Roaming", "Tessary")
            for folder in (self.data, os.path.join(self.home, "AppData", "Local", "Tessary"), os.path.join(self.home, "Downloads", "Tessary")):
                shutil.rmtree(folder, ignore_errors=True)
        else:
            self.home = tempfile.mkdtemp(prefix="tessary-webkit-")
            self.data = os.path.join(self.home, ".config", "Tessary")
            os.makedirs(os.path.join(self.home, "run"))
        self.input = os.path.join(self.home, "Downloads", "Tessary", "input")
        self.output = os.path.join(self.home, "Downloads", "Tessary", "output")
        self.ca = os.path.join(self.data, "certs", "ca.crt.pem")
        os.makedirs(self.data, mode=0o700)
        with open(os.path.join(self.data, "config.toml"), "w") as f:
            f.write(f'pc_name = "{PC_NAME}"\njpeg_quality = 90\nautostart = false\ndevices = []\n')
        self.proc = None

    def start(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
            "LANG": "C.UTF-8",
        }
        if WINE:
            # Only what Wine needs: the machine name and folders are the prefix's own.
            env = {k: os.environ[k] for k in ("PATH", "HOME", "TESSARY_WINE_PREFIX") if k in os.environ}
            env["LC_ALL"] = "C.UTF-8"
        command = [WINE, BIN] if WINE else [BIN]
        self.proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Wine takes a few seconds to start a program, more the first time.
        for _ in range(1200 if WINE else 150):
            if os.path.exists(self.ca) and port_open(8443) and self.app_url():
                return
            time.sleep(0.1)
        fail("the program did not start listening on 8443")

    def app_url(self):
        """The phone app's address as the program announces it: its own host name, not one a
        test made up, so the certificate is checked against the real thing."""
        try:
            with open(os.path.join(self.data, "tessary.log")) as f:
                found = re.findall(r"App +: (https://\S+)", f.read())
        except OSError:
            return None
        return found[-1] if found else None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def config(self):
        with open(os.path.join(self.data, "config.toml")) as f:
            return f.read()


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def bind_over(path, text):
    """Shows `text` at `path` inside this mount namespace only."""
    fd, tmp = tempfile.mkstemp(prefix="tessary-webkit-etc-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    subprocess.run(["mount", "--bind", tmp, path], check=True)


def start_proxy():
    """A CONNECT proxy that sends every tunnel to this machine: WebKit asks it for the PC by
    name, as a phone would ask the network."""
    import threading

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def pipe(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        finally:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def serve(client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                return client.close()
            head += chunk
        port = int(head.split(b" ")[1].rsplit(b":", 1)[1])
        try:
            upstream = socket.create_connection(("127.0.0.1", port))
        except OSError:  # the program is restarting
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
            return client.close()
        client.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if rest:
            upstream.sendall(rest)
        threading.Thread(target=pipe, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()

    def accept():
        while True:
            client, _ = server.accept()
            threading.Thread(target=serve, args=(client,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return f"http://127.0.0.1:{server.getsockname()[1]}"


def png(width, height, rgb):
    row = b"\x00" + bytes(rgb) * width
    raw = zlib.compress(row * height)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")


def heic(folder):
    source = os.path.join(folder, "photo.png")
    target = os.path.join(folder, "photo.heic")
    with open(source, "wb") as f:
        f.write(png(64, 48, (200, 60, 60)))
    subprocess.run(["heif-enc", "-q", "60", source, "-o", target], check=True, capture_output=True)
    with open(target, "rb") as f:
        return f.read()


class Phone:
    """A WebKit view the size of an iPhone, with Safari's user agent."""

    def __init__(self, downloads, proxy):
        self.context = WebKit2.WebContext.new_ephemeral()
        settings = WebKit2.NetworkProxySettings.new(proxy, None)
        self.context.get_website_data_manager().set_network_proxy_settings(WebKit2.NetworkProxyMode.CUSTOM, settings)
        self.view = WebKit2.WebView.new_with_context(self.context)
        self.view.get_settings().set_user_agent(IPHONE_UA)
        self.tls_errors = []
        self.view.connect("load-failed-with-tls-errors", self.on_tls_error)
        self.load_errors = []
        self.view.connect("load-failed", lambda v, event, uri, error: self.load_errors.append(f"{uri}: {error.message}"))
        self.saved = []  # (name, path) in the order the downloads finished
        self.started = 0
        self.sources = {}  # name -> the URI its download came from
        self.downloads = downloads
        self.context.connect("download-started", self.on_download)
        window = Gtk.Window()
        window.set_default_size(390, 844)
        window.add(self.view)
        window.show_all()

    def on_tls_error(self, view, uri, certificate, errors):
        self.tls_errors.append(f"{uri}: {errors}")
        return False

    def on_download(self, context, download):
        where = {}

        def destination(d, suggested):
            where["name"] = suggested
            where["path"] = os.path.join(self.downloads, f"{self.started}-{suggested}")
            self.started += 1
            d.set_destination(GLib.filename_to_uri(where["path"]))
            return True

        def finished(d):
            self.saved.append((where.get("name"), where.get("path")))
            self.sources[where.get("name")] = d.get_request().get_uri()

        download.connect("decide-destination", destination)
        download.connect("finished", finished)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        context = GLib.MainContext.default()
        while time.monotonic() < end:
            if not context.iteration(False):
                time.sleep(0.01)

    def js(self, body, timeout=20):
        """Runs an async function body in the page and returns its JSON-able result."""
        box = {}

        def done(view, result):
            try:
                value = view.call_async_javascript_function_finish(result)
                box["value"] = None if value.is_undefined() or value.is_null() else value.to_json(0)
            except GLib.Error as e:
                box["error"] = e.message

        self.view.call_async_javascript_function(body, -1, None, None, None, None, done)
        end = time.monotonic() + timeout
        while not box and time.monotonic() < end:
            self.pump(0.02)
        if "error" in box:
            raise RuntimeError(box["error"])
        if not box:
            raise TimeoutError(body)
        return None if box["value"] is None else json.loads(box["value"])

    def wait_for(self, condition, what, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if self.js(f"return !!({condition});"):
                    return
            except RuntimeError:
                pass  # the page is loading
            self.pump(0.2)
        try:
            page = self.js("return location.href + ' | ' + document.body.innerText.slice(0, 300);", 5)
        except (RuntimeError, TimeoutError) as e:
            page = f"no page: {e}"
        fail(f"{what} (waited {timeout} s; TLS errors: {self.tls_errors}; load errors: {self.load_errors}; {page})")


def text_of(element_id):
    return f"((document.getElementById('{element_id}') || {{}}).textContent || '')"


def main():
    if not BIN or not os.path.exists(BIN):
        print("skipped: TESSARY_BIN does not name the built program")
        return SKIP
    if not os.environ.get("TESSARY_NETNS"):
        print("skipped: needs the private namespaces that CTest gives it")
        return SKIP
    if not shutil.which("heif-enc"):
        fail("heif-enc is missing (scripts/packages.txt: libheif-examples)")

    pc = Pc()
    work = tempfile.mkdtemp(prefix="tessary-webkit-phone-")
    try:
        pc.start()
        with open("/etc/ssl/certs/ca-certificates.crt") as f, open(pc.ca) as ca:
            bind_over("/etc/ssl/certs/ca-certificates.crt", f.read() + "\n" + ca.read())

        phone = Phone(work, start_proxy())

        # Pairing.
        phone.view.load_uri(pc.app_url())
        phone.wait_for(f"{text_of('pair-pc')}.includes('{PC_NAME}')", "the pairing screen finds the PC")
        phone.js(
            "const f = document.getElementById('pair-name'); f.value = 'Ana iPhone';"
            "f.dispatchEvent(new Event('input', { bubbles: true }));"
            "document.getElementById('pair-btn').click();"
        )
        phone.wait_for(f"!document.getElementById('home').hidden && {text_of('conn-text')} === 'Connected to {PC_NAME}'", "paired and connected")
        token = phone.js("return localStorage.getItem('ty.token');")
        check(bool(re.fullmatch(r"[0-9a-f]{64}", token or "")), f"the phone keeps its token ({token!r})")
        check("Ana iPhone" in pc.config(), "the PC lists the phone by its name")

        # Always accept this phone, so nobody needs to approve batches on the PC.
        pc.stop()
        config = pc.config().replace("always_accept = false", "always_accept = true")
        with open(os.path.join(pc.data, "config.toml"), "w") as f:
            f.write(config)
        pc.start()
        phone.js("location.reload();")
        phone.pump(1)
        phone.wait_for(f"!document.getElementById('home').hidden && {text_of('conn-text')} === 'Connected to {PC_NAME}'", "connected again")

        # Sending photos, a HEIC among them, through the file picker.
        heic_bytes = list(heic(work))
        phone.js(
            "const jpeg = (hue) => new Promise((r) => { const c = document.createElement('canvas');"
            " c.width = 64; c.height = 48; const g = c.getContext('2d'); g.fillStyle = `hsl(${hue} 70% 50%)`;"
            " g.fillRect(0, 0, 64, 48); c.toBlob(r, 'image/jpeg', 0.9); });"
            "const files = [new File([await jpeg(10)], 'IMG_W1.jpg', { type: 'image/jpeg' }),"
            f" new File([new Uint8Array({heic_bytes})], 'IMG_W2.HEIC', {{ type: 'image/heic' }}),"
            " new File([await jpeg(200)], 'IMG_W3.jpg', { type: 'image/jpeg' })];"
            "const dt = new DataTransfer(); files.forEach((f) => dt.items.add(f));"
            "const picker = document.getElementById('picker'); picker.files = dt.files;"
            "picker.dispatchEvent(new Event('change'));"
        )
        phone.wait_for("document.querySelector('#transfer.ok, #transfer.fail')", "the send ends", 60)
        title = phone.js("return document.getElementById('t-title').dataset.full;")
        check(phone.js("return !!document.querySelector('#transfer.ok');"), f"three photos sent ({title})")
        received = sorted(n for n in os.listdir(pc.input) if not n.startswith("."))
        check(received == ["IMG_W1.jpg", "IMG_W2.jpg", "IMG_W3.jpg"], f"the PC holds {received}")
        with open(os.path.join(pc.input, "IMG_W2.jpg"), "rb") as f:
            check(f.read(3) == b"\xff\xd8\xff", "the HEIC photo arrived as a JPEG")

        # Receiving several files: each saved exactly once, and the PC hears of each.
        queued = {f"report {i}.pdf": os.urandom(40000 + i * 1000) for i in range(3)}
        for name, body in queued.items():
            with open(os.path.join(pc.output, name), "wb") as f:
                f.write(body)
        phone.wait_for("!document.getElementById('i-save').hidden", "the files are ready to save", 40)
        phone.js("document.getElementById('i-save').click();")
        phone.wait_for("document.getElementById('incoming').hidden", "the card goes once saved", 30)
        sent = os.path.join(pc.output, "sent")
        end = time.monotonic() + 20
        while time.monotonic() < end and len(os.listdir(sent) if os.path.isdir(sent) else []) < 3:
            phone.pump(0.2)
        phone.pump(3)  # nothing more arrives afterwards
        names = sorted(name for name, _ in phone.saved)
        check(names == sorted(queued), f"each file saved exactly once: {names}")
        for name, path in phone.saved:
            with open(path, "rb") as f:
                check(f.read() == queued[name], f"{name} saved whole")
        check(sorted(os.listdir(sent)) == sorted(queued), "the PC moved every saved file to sent")
        check(phone.js("return localStorage.getItem('ty.acks');") is None, "no acknowledgement left waiting")

        # A large file goes from the PC straight to the downloads, never whole in the page,
        # and the PC counts it delivered once it has sent all of it.
        film = os.urandom(1 << 20) * 60 + b"end"
        with open(os.path.join(work, "film.mov"), "wb") as f:
            f.write(film)
        os.rename(os.path.join(work, "film.mov"), os.path.join(pc.output, "film.mov"))
        phone.wait_for("!document.getElementById('i-save').hidden", "the large file is offered at once", 40)
        phone.js("document.getElementById('i-save').click();")
        end = time.monotonic() + 60
        while time.monotonic() < end and not any(name == "film.mov" for name, _ in phone.saved):
            phone.pump(0.2)
        phone.wait_for("document.getElementById('incoming').hidden", "the card goes once handed over", 30)
        saved = [path for name, path in phone.saved if name == "film.mov"]
        check(len(saved) == 1, f"the large file saved once ({len(saved)})")
        source = phone.sources.get("film.mov", "")
        check(re.search(r"^https://[^/]+/dl/[0-9a-f]{32}/film\.mov$", source) is not None,
              f"the browser fetched it from the PC, not from the page's memory ({source[:60]})")
        with open(saved[0], "rb") as f:
            check(f.read() == film, "the large file saved whole")
        end = time.monotonic() + 20
        while time.monotonic() < end and not os.path.exists(os.path.join(sent, "film.mov")):
            phone.pump(0.2)
        check(os.path.exists(os.path.join(sent, "film.mov")), "the PC moved the large file to sent")
        phone.wait_for("localStorage.getItem('ty.handed') === null", "the phone sees it delivered", 40)
        with open(os.path.join(pc.data, "tessary.log")) as f:
            check(f.read().count("Entregue: film.mov") == 1, "delivered once")
        check(phone.js("return localStorage.getItem('ty.acks');") is None, "nothing to acknowledge for it")
        return 0
    finally:
        pc.stop()
        if not WINE:
            shutil.rmtree(pc.home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
