"""The real program in a temporary home, a phone speaking for a paired device, and raw HTTP/1.1
and HTTP/2 peers that send what no browser would. Shared by the hostile-peer suite and the soak.

Everything runs inside a network namespace of its own (tests/e2e/private_net.sh), so the
program takes its fixed ports and every 127.x.y.z address is ours: the phone speaks from
127.0.0.1, hostile peers from other loopback addresses, as other devices on the Wi-Fi would.
"""

import hashlib
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
from hyperframe.frame import ContinuationFrame, HeadersFrame, RstStreamFrame, SettingsFrame

HTTP_PORT = 8080
HTTPS_PORT = 8443
PHONE_ADDRESS = "127.0.0.1"
PHONE_TOKEN = "segredo-do-celular-de-teste"
PHONE_ID = "a1a1a1a1a1a1a1a1"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# The descriptor limit most desktop sessions give a program (systemd's default soft limit).
DESKTOP_FD_LIMIT = 1024


def attacker_address(i):
    """The i-th hostile device's address, never the phone's."""
    return f"127.0.{1 + i // 250}.{2 + i % 250}"


# ---------------------------------------------------------------------------------------------
# The program


class Program:
    """The real program in a temporary home with one phone paired (always accepted), started
    with --pair so that the pairing window is open, and no display."""

    def __init__(self, binary, files_to_send=(), extra_args=("--pair",)):
        self.binary = binary
        self.home = tempfile.mkdtemp(prefix="tessary-hostil-")
        self.data = os.path.join(self.home, ".config", "Tessary")
        self.downloads = os.path.join(self.home, "Downloads", "Tessary")
        self.args = list(extra_args) + list(files_to_send)
        self.process = None
        self.host = None
        os.makedirs(os.path.join(self.home, "run"), mode=0o700)
        os.makedirs(self.data)
        digest = hashlib.sha256(PHONE_TOKEN.encode()).hexdigest()
        with open(os.path.join(self.data, "config.toml"), "w") as f:
            f.write(
                'pc_name = "PC-Sala"\njpeg_quality = 90\nautostart = false\n\n'
                f'[[devices]]\nid = "{PHONE_ID}"\nname = "iPhone da Ana"\n'
                f'token = "sha256:{digest}"\nalways_accept = true\n'
                'paired_at = "2025-03-07 9:41:05.25 +00:00:00"\nlast_seen = 0\nmodel = ""\n'
            )

    def environment(self):
        # As a user's session starts it: no test-only variables, no display.
        env = {
            key: value
            for key, value in os.environ.items()
            if key not in ("COMPUTERNAME", "DISPLAY", "WAYLAND_DISPLAY", "TESSARY_LANG")
        }
        env.update(
            HOME=self.home,
            XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
            XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
            XDG_RUNTIME_DIR=os.path.join(self.home, "run"),
        )
        return env

    @staticmethod
    def _desktop_limits():
        # The program gets the soft descriptor limit of a desktop session, whatever ours is.
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        soft = DESKTOP_FD_LIMIT if hard == resource.RLIM_INFINITY else min(DESKTOP_FD_LIMIT, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def start(self, timeout=15):
        self.stderr = open(os.path.join(self.home, "program.out"), "wb")
        self.process = subprocess.Popen(
            [self.binary] + self.args,
            env=self.environment(),
            stdin=subprocess.DEVNULL,
            stdout=self.stderr,
            stderr=self.stderr,
            preexec_fn=self._desktop_limits,
            start_new_session=True,
        )
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            match = re.search(rb"App        : https://([^:/]+):%d/" % HTTPS_PORT, self.log_bytes())
            if match:
                self.host = match.group(1).decode()
                break
            if not self.alive():
                raise RuntimeError("the program ended at start-up:\n" + self.output())
            time.sleep(0.05)
        else:
            raise RuntimeError("the program did not start:\n" + self.output())
        # Both listeners up.
        for port in (HTTP_PORT, HTTPS_PORT):
            wait_for_port(port, deadline)
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
        if getattr(self, "stderr", None):
            self.stderr.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def pid(self):
        return self.process.pid

    @property
    def cafile(self):
        return os.path.join(self.data, "certs", "ca.crt.pem")

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def exit_status(self):
        return self.process.poll()

    def _status(self, key):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def rss_mib(self):
        return self._status("VmRSS") / 1024

    def peak_rss_mib(self):
        return self._status("VmHWM") / 1024

    def descriptors(self):
        try:
            return len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            return 0

    def log_bytes(self):
        try:
            with open(os.path.join(self.data, "tessary.log"), "rb") as f:
                return f.read()
        except OSError:
            return b""

    def output(self):
        try:
            with open(os.path.join(self.home, "program.out"), "rb") as f:
                return f.read()[-4000:].decode(errors="replace")
        except OSError:
            return ""

    def paired_devices(self):
        try:
            with open(os.path.join(self.data, "config.toml")) as f:
                return f.read().count("[[devices]]")
        except OSError:
            return 0


def wait_for_port(port, deadline):
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


class Sampler:
    """Samples the program's memory and descriptors in the background; keeps the peaks."""

    def __init__(self, program, interval=0.02):
        self.program = program
        self.interval = interval
        self.peak_rss = program.rss_mib()
        self.peak_fds = program.descriptors()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.sample()
            self._stop.wait(self.interval)

    def sample(self):
        self.peak_rss = max(self.peak_rss, self.program.rss_mib())
        self.peak_fds = max(self.peak_fds, self.program.descriptors())

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.sample()


# ---------------------------------------------------------------------------------------------
# Connections


def tcp_connect(port, source, timeout):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
    except BaseException:
        sock.close()
        raise
    return sock


_contexts = {}


def tls_context(cafile, alpn):
    """One context per kind of client: making one costs more than a handshake."""
    key = (cafile, alpn)
    if key not in _contexts:
        if cafile:
            context = ssl.create_default_context(cafile=cafile)
        else:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(list(alpn))
        _contexts[key] = context
    return _contexts[key]


def tls_connect(program, source, alpn, timeout, verify=False):
    """A TLS connection to the HTTPS port; verify checks the certificate as the phone does."""
    context = tls_context(program.cafile if verify else None, tuple(alpn))
    sock = tcp_connect(HTTPS_PORT, source, timeout)
    try:
        return context.wrap_socket(sock, server_hostname=program.host)
    except BaseException:
        sock.close()
        raise


class Timeout(Exception):
    pass


class H2Client:
    """A well-behaved HTTP/2 client: one request at a time, flow control honoured."""

    def __init__(self, program, source=PHONE_ADDRESS, timeout=5.0, verify=True, token=None):
        self.program = program
        self.token = token
        self.sock = tls_connect(program, source, ("h2",), timeout, verify=verify)
        if self.sock.selected_alpn_protocol() != "h2":
            self.sock.close()
            raise RuntimeError("the server did not choose h2")
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        )
        self.conn.initiate_connection()
        self.conn.increment_flow_control_window(16 << 20)
        self.flush()

    def flush(self, timeout=10.0):
        data = self.conn.data_to_send()
        if data:
            self.sock.settimeout(timeout)
            self.sock.sendall(data)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, method, path, headers=(), body=None, timeout=5.0):
        """Status and body of one request; raises Timeout past `timeout` seconds."""
        deadline = time.monotonic() + timeout
        sid = self.conn.get_next_available_stream_id()
        fields = [
            (":method", method),
            (":scheme", "https"),
            (":authority", f"{self.program.host}:{HTTPS_PORT}"),
            (":path", path),
        ]
        if self.token:
            fields.append(("authorization", "Bearer " + self.token))
        fields += list(headers)
        if body is not None:
            fields.append(("content-length", str(len(body))))
        self.conn.send_headers(sid, fields, end_stream=not body)
        self.flush()
        sent = 0
        status = None
        answer = bytearray()
        while True:
            while body and sent < len(body) and status is None:
                window = self.conn.local_flow_control_window(sid)
                n = min(window, self.conn.max_outbound_frame_size, len(body) - sent)
                if n <= 0:
                    break
                self.conn.send_data(sid, body[sent : sent + n], end_stream=sent + n == len(body))
                sent += n
            self.flush()
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout(f"{method} {path}")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                raise Timeout(f"{method} {path}") from None
            if not data:
                raise ConnectionError("the server closed the connection")
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived) and event.stream_id == sid:
                    status = int(dict(event.headers)[":status"])
                elif isinstance(event, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    if event.stream_id == sid:
                        answer += event.data
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
                    self.flush()
                    return status, bytes(answer)
                elif isinstance(event, h2.events.StreamReset) and event.stream_id == sid:
                    raise ConnectionError(f"stream reset ({event.error_code})")
                elif isinstance(event, h2.events.ConnectionTerminated):
                    raise ConnectionError(f"GOAWAY ({event.error_code})")


def phone_info(program, limit=1.0, patience=5.0):
    """Seconds until a phone, on a new connection, has the answer to GET /api/info (inf when it
    never came within `patience`), and what went wrong if anything."""
    start = time.monotonic()
    try:
        with H2Client(program, timeout=patience) as phone:
            status, body = phone.request("GET", "/api/info", timeout=patience)
        elapsed = time.monotonic() - start
        if status != 200 or b'"version"' not in body:
            return float("inf"), f"/api/info answered {status}: {body[:80]!r}"
        return elapsed, None
    except (OSError, RuntimeError, Timeout, h2.exceptions.ProtocolError) as e:
        return float("inf"), f"/api/info failed: {e!r}"


# ---------------------------------------------------------------------------------------------
# Raw HTTP/2: frames built by hand


def hpack_int(value, prefix_bits, first_byte_flags=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first_byte_flags | value])
    out = bytearray([first_byte_flags | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_string(text):
    data = text if isinstance(text, bytes) else text.encode()
    return hpack_int(len(data), 7) + data  # no Huffman coding


def hpack_literal(name, value, indexed=False):
    """A literal field with a new name; `indexed` also inserts it into the dynamic table."""
    return (b"\x40" if indexed else b"\x00") + hpack_string(name) + hpack_string(value)


def hpack_request(method, path, authority, extra=()):
    """A request's header block that leaves the dynamic table untouched."""
    block = b"".join(hpack_literal(n, v) for n, v in
                     [(":method", method), (":scheme", "https"), (":path", path),
                      (":authority", authority)] + list(extra))
    return block


def headers_frames(stream_id, block, end_stream, frame_size=16384):
    """A header block as one HEADERS frame and as many CONTINUATION frames as it needs."""
    pieces = [block[i : i + frame_size] for i in range(0, len(block), frame_size)] or [b""]
    frames = []
    for i, piece in enumerate(pieces):
        flags = set()
        if i == len(pieces) - 1:
            flags.add("END_HEADERS")
        if i == 0:
            if end_stream:
                flags.add("END_STREAM")
            frames.append(HeadersFrame(stream_id, data=piece, flags=flags))
        else:
            frames.append(ContinuationFrame(stream_id, data=piece, flags=flags))
    return b"".join(f.serialize() for f in frames)


def rst_stream(stream_id, code=8):  # CANCEL
    return RstStreamFrame(stream_id, error_code=code).serialize()


class RawH2:
    """An HTTP/2 connection that sends whatever bytes it is given."""

    def __init__(self, program, source, settings=None, timeout=3.0):
        self.program = program
        self.authority = f"{program.host}:{HTTPS_PORT}"
        self.sock = tls_connect(program, source, ("h2",), timeout)
        if self.sock.selected_alpn_protocol() != "h2":
            self.sock.close()
            raise RuntimeError("the server did not choose h2")
        hello = PREFACE + SettingsFrame(0, settings=settings or {}).serialize()
        # Taken as read: the server's SETTINGS are acknowledged without looking at them.
        hello += SettingsFrame(0, flags=["ACK"]).serialize()
        self.sock.sendall(hello)

    def send(self, data):
        self.sock.sendall(data)

    def drain(self, seconds):
        """Reads and drops what the server sends for a while; False once it has closed."""
        deadline = time.monotonic() + seconds
        try:
            while True:
                left = deadline - time.monotonic()
                self.sock.settimeout(max(left, 0.001))
                if not self.sock.recv(65536):
                    return False
                if left <= 0:
                    return True
        except (socket.timeout, ssl.SSLWantReadError):
            return True
        except OSError:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------------------------------------
# Raw HTTP/1.1


def http1_connect(program, port, source, timeout=3.0):
    if port == HTTPS_PORT:
        return tls_connect(program, source, ("http/1.1",), timeout)
    return tcp_connect(port, source, timeout)


def read_until_closed(sock, seconds):
    """Everything the server sends until it closes or `seconds` pass; and whether it closed."""
    data = bytearray()
    deadline = time.monotonic() + seconds
    try:
        while (left := deadline - time.monotonic()) > 0:
            sock.settimeout(left)
            chunk = sock.recv(65536)
            if not chunk:
                return bytes(data), True
            data += chunk
    except socket.timeout:
        return bytes(data), False
    except (ConnectionError, ssl.SSLError, OSError):
        return bytes(data), True
    return bytes(data), False


def status_lines(data):
    return re.findall(rb"HTTP/1\.[01] (\d{3})", data)


class H2Mux(H2Client):
    """Many requests at once on one connection, flow control honoured. A request's body may be
    left unfinished on purpose (finish=False): the stream then stays open."""

    def __init__(self, program, source, token=None, timeout=5.0):
        super().__init__(program, source=source, timeout=timeout, verify=False, token=token)
        self.sending = {}  # stream id -> [body, bytes sent, end the stream after it]
        self.open = set()
        self.statuses = {}  # stream id -> status, or "reset"
        self.bodies = {}
        self.closed = False

    def start(self, method, path, headers=(), body=b"", finish=True, length=None):
        sid = self.conn.get_next_available_stream_id()
        fields = [
            (":method", method),
            (":scheme", "https"),
            (":authority", f"{self.program.host}:{HTTPS_PORT}"),
            (":path", path),
        ]
        if self.token:
            fields.append(("authorization", "Bearer " + self.token))
        fields += list(headers)
        if body or length is not None:
            fields.append(("content-length", str(len(body) if length is None else length)))
        self.conn.send_headers(sid, fields, end_stream=finish and not body)
        if body:
            self.sending[sid] = [body, 0, finish]
        self.open.add(sid)
        self.bodies[sid] = bytearray()
        return sid

    def _send_bodies(self):
        for sid, entry in list(self.sending.items()):
            body, sent, finish = entry
            while sent < len(body):
                try:
                    window = self.conn.local_flow_control_window(sid)
                except h2.exceptions.StreamClosedError:
                    break
                n = min(window, self.conn.max_outbound_frame_size, len(body) - sent)
                if n <= 0:
                    break
                last = finish and sent + n == len(body)
                self.conn.send_data(sid, body[sent : sent + n], end_stream=last)
                sent += n
            entry[1] = sent
            if sent >= len(body) or sid not in self.open:
                del self.sending[sid]

    def pump(self, seconds):
        """Sends and receives for up to `seconds`, or until no stream is open."""
        deadline = time.monotonic() + seconds
        while not self.closed and self.open and (left := deadline - time.monotonic()) > 0:
            self._send_bodies()
            self.flush()
            self.sock.settimeout(min(left, 0.05))
            try:
                data = self.sock.recv(262144)
            except socket.timeout:
                continue
            if not data:
                self.closed = True
                break
            try:
                events = self.conn.receive_data(data)
            except h2.exceptions.ProtocolError:
                self.closed = True
                break
            for event in events:
                sid = getattr(event, "stream_id", None)
                if isinstance(event, h2.events.ResponseReceived):
                    self.statuses[sid] = int(dict(event.headers)[":status"])
                elif isinstance(event, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(event.flow_controlled_length, sid)
                    if sid in self.bodies:
                        self.bodies[sid] += event.data
                elif isinstance(event, h2.events.StreamEnded):
                    self.open.discard(sid)
                elif isinstance(event, h2.events.StreamReset):
                    self.statuses.setdefault(sid, "reset")
                    self.open.discard(sid)
                    self.sending.pop(sid, None)
                elif isinstance(event, h2.events.ConnectionTerminated):
                    self.closed = True
            self.flush()
