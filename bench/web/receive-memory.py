#!/usr/bin/python3
"""The phone page's memory while it receives a large file from the PC, in WebKit.

Pairs a WebKitGTK view (iPhone size, iOS user agent) with the real program, queues a file of
the given size (1 GiB by default) and saves it from the app, sampling the resident memory of
the page's process (WebKitWebProcess) and of WebKit's network process meanwhile. Prints the
page's memory at rest, its peak while receiving, and how long the save took.

    unshare -rmn sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1280x1024x24" \\
        env TESSARY_BIN=build/release/tessary TESSARY_NETNS=1 \\
        /usr/bin/python3 bench/web/receive-memory.py [size in MiB]'
"""
import importlib.util
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "webkit_e2e", os.path.join(HERE, "..", "..", "tests", "web", "webkit_e2e.py"))
wk = importlib.util.module_from_spec(spec)
spec.loader.exec_module(wk)


def webkit_processes():
    """{pid: comm} of WebKit's helper processes started by this one."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == os.getpid() and comm.startswith("WebKit"):
            found[int(pid)] = comm
    return found


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def main():
    size = int(sys.argv[1]) << 20 if len(sys.argv) > 1 else 1 << 30
    if not wk.BIN or not os.environ.get("TESSARY_NETNS"):
        print(__doc__)
        return 2
    pc = wk.Pc()
    work = tempfile.mkdtemp(prefix="tessary-bench-phone-")
    try:
        pc.start()
        with open("/etc/ssl/certs/ca-certificates.crt") as f, open(pc.ca) as ca:
            wk.bind_over("/etc/ssl/certs/ca-certificates.crt", f.read() + "\n" + ca.read())
        phone = wk.Phone(work, wk.start_proxy())
        phone.view.load_uri(pc.app_url())
        phone.wait_for(f"{wk.text_of('pair-pc')}.includes('{wk.PC_NAME}')", "the pairing screen")
        phone.js(
            "const f = document.getElementById('pair-name'); f.value = 'Bench';"
            "f.dispatchEvent(new Event('input', { bubbles: true }));"
            "document.getElementById('pair-btn').click();")
        phone.wait_for("!document.getElementById('home').hidden", "paired")
        phone.pump(3)

        procs = webkit_processes()
        page = [pid for pid, comm in procs.items() if "WebProces" in comm]
        net = [pid for pid, comm in procs.items() if "Network" in comm]
        rest = {pid: rss_mib(pid) for pid in page + net}

        path = os.path.join(work, "film.mov")
        with open(path, "wb") as f:
            f.truncate(size)  # sparse on the PC's side: only the transfer counts
        peak = dict(rest)

        def sample(seconds):
            phone.pump(seconds)
            for pid in peak:
                peak[pid] = max(peak[pid], rss_mib(pid))

        # From the moment the file is queued: a page that fetches it itself does so before Save.
        started = time.monotonic()
        os.rename(path, os.path.join(pc.output, "film.mov"))
        while not phone.js("return !document.getElementById('i-save').hidden;"):
            if time.monotonic() > started + 900:
                raise TimeoutError("the file is never offered")
            sample(0.1)
        phone.js("document.getElementById('i-save').click();")
        while time.monotonic() < started + 900 and not any(n == "film.mov" for n, _ in phone.saved):
            sample(0.1)
        took = time.monotonic() - started
        saved = [p for n, p in phone.saved if n == "film.mov"]
        got = os.path.getsize(saved[0]) if saved else 0
        print(f"file: {size / 2**20:.0f} MiB, saved {got / 2**20:.0f} MiB in {took:.1f} s"
              f" (from {phone.sources.get('film.mov', '?')[:40]}…)")
        for pid in page:
            print(f"page (WebKitWebProcess {pid}): at rest {rest[pid]:.0f} MiB,"
                  f" peak while receiving {peak[pid]:.0f} MiB (+{peak[pid] - rest[pid]:.0f} MiB)")
        for pid in net:
            print(f"network process {pid}: at rest {rest[pid]:.0f} MiB, peak {peak[pid]:.0f} MiB")
        return 0 if got == size else 1
    finally:
        pc.stop()
        shutil.rmtree(pc.home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
