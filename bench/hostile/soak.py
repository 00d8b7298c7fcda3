#!/usr/bin/python3
"""The soak: the real program under a mixed attack for N minutes while a phone pairs, uploads,
downloads and polls throughout. Prints the program's peak memory and descriptors, the phone's
worst response times and whether every file arrived intact. Run through soak.sh (it provides
the private network); exit status 1 when the program died, a file was damaged or lost, or the
phone waited more than a second for /api/info or could not pair.

Attackers, each in a process of its own so the phone's timings are not ours:
  slowloris   300 plain connections from 6 addresses, one header byte a second, reopened
  hpack       every 2 s a connection with 2 streams of 25,000 repeated 4,000-byte fields
  stalls      200 HTTP/2 connections with a request and then silence, reopened when dropped,
              and 100 downloads on a connection with a zero window
  resets      long polls opened and reset at once, 900 per connection, a connection at a time
  pairing     pairing requests 16 at a time from 8 addresses in turn; the pairing window is
              reopened every 9 minutes, and each time a new phone pairs 20 s later
"""

import argparse
import contextlib
import hashlib
import json
import multiprocessing
import os
import random
import resource
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "hostile"))

from hyperframe.frame import SettingsFrame  # noqa: E402
from tessary_peer import (  # noqa: E402
    HTTP_PORT,
    PHONE_TOKEN,
    H2Client,
    H2Mux,
    Program,
    RawH2,
    Sampler,
    Timeout,
    attacker_address,
    headers_frames,
    hpack_literal,
    hpack_request,
    phone_info,
    rst_stream,
    tcp_connect,
)

MiB = 1 << 20


# ---------------------------------------------------------------------------------------------
# Attackers (each runs in its own process until `stop` is set)


def slowloris(program, stop, count=300, addresses=6):
    socks = {}
    while not stop.is_set():
        for i in range(count):
            if i not in socks:
                with contextlib.suppress(OSError):
                    sock = tcp_connect(HTTP_PORT, attacker_address(i % addresses), 1)
                    sock.sendall(b"GET / HTTP/1.1\r\nHost: pc\r\nX-Devagar: ")
                    socks[i] = sock
        for i, sock in list(socks.items()):
            try:
                sock.send(b"z")
            except OSError:
                sock.close()
                del socks[i]
        stop.wait(1.0)


def hpack(program, stop):
    held = []
    while not stop.is_set():
        with contextlib.suppress(Exception):
            peer = RawH2(program, attacker_address(10))
            held.append((time.monotonic(), peer))
            for s in range(2):
                block = hpack_request("POST", "/api/pair", peer.authority,
                                      [("content-type", "application/json"),
                                       ("content-length", "100")])
                if s == 0:
                    block += hpack_literal("x-eco", "e" * 4000, indexed=True)
                peer.send(headers_frames(1 + 2 * s, block + b"\xbe" * 25000, end_stream=False))
        while held and held[0][0] < time.monotonic() - 5:
            held.pop(0)[1].close()
        stop.wait(2.0)


def stalls(program, stop, count=200, item=None):
    peers = {}
    downloads = None
    while not stop.is_set():
        for i in range(count):
            if i not in peers:
                with contextlib.suppress(Exception):
                    peer = RawH2(program, attacker_address(20 + i % 4), timeout=1)
                    block = hpack_request("POST", "/api/pair", peer.authority,
                                          [("content-type", "application/json"),
                                           ("content-length", "20")])
                    peer.send(headers_frames(1, block, end_stream=False))
                    peers[i] = peer
        if item and downloads is None:
            with contextlib.suppress(Exception):
                downloads = RawH2(program, attacker_address(24),
                                  settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
                block = hpack_request("GET", f"/api/inbox/{item}", downloads.authority,
                                      [("authorization", "Bearer " + PHONE_TOKEN)])
                downloads.send(b"".join(headers_frames(1 + 2 * s, block, True) for s in range(100)))
        # Dropped ones (the program's idle limit) are opened again.
        for i, peer in list(peers.items()):
            if not peer.drain(0):
                peer.close()
                del peers[i]
        if downloads is not None and not downloads.drain(0):
            downloads.close()
            downloads = None
        stop.wait(1.0)


def resets(program, stop):
    n = 0
    while not stop.is_set():
        with contextlib.suppress(Exception):
            peer = RawH2(program, attacker_address(30 + n % 10))
            block = hpack_request("GET", "/api/inbox?wait=30", peer.authority,
                                  [("authorization", "Bearer " + PHONE_TOKEN)])
            peer.send(b"".join(headers_frames(sid, block, True) + rst_stream(sid)
                               for sid in range(1, 1800, 2)))
            peer.drain(0.2)
            peer.close()
        n += 1
        stop.wait(0.5)


def pairing(program, stop):
    n = 0
    while not stop.is_set():
        with contextlib.suppress(Exception):
            # From eight machines in turn, so each takes its share of every opening.
            with contextlib.closing(H2Mux(program, attacker_address(40 + n % 8))) as mux:
                while not stop.is_set() and not mux.closed:
                    while len(mux.open) < 16:
                        body = json.dumps({"name": f"Intruso {n}"}).encode()
                        mux.start("POST", "/api/pair", [("content-type", "application/json")],
                                  body=body)
                        n += 1
                    mux.pump(0.1)
        stop.wait(0.5)


def reopen_pairing(program, phone, stop):
    # A second copy forwards "show": without a display that opens pairing for 10 more minutes.
    # Once the flood has had its go at the new opening, another new phone pairs.
    while not stop.wait(9 * 60):
        subprocess.run([program.binary], env=program.environment(), timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not stop.wait(20):
            phone.pair()


def attacker(work, program_state, stop, *args):
    program = Program.__new__(Program)
    program.__dict__.update(program_state)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with contextlib.suppress(KeyboardInterrupt):
        work(program, stop, *args)


# ---------------------------------------------------------------------------------------------
# The phone


class Phone:
    def __init__(self, program, stop):
        self.program = program
        self.stop = stop
        self.lock = threading.Lock()
        self.worst = {}  # what -> worst seconds
        self.counts = {}  # what -> [answered, failed]
        self.sent = {}  # saved_as -> sha256
        self.failures = []

    def record(self, what, seconds, ok=True, why=None):
        with self.lock:
            self.worst[what] = max(self.worst.get(what, 0.0), seconds)
            self.counts.setdefault(what, [0, 0])[0 if ok else 1] += 1
            if not ok and len(self.failures) < 20:
                self.failures.append(f"{what}: {why}")

    def timed(self, what, client, method, path, **kwargs):
        start = time.monotonic()
        try:
            status, body = client.request(method, path, **kwargs)
        except (OSError, Timeout, ConnectionError) as e:
            self.record(what, time.monotonic() - start, False, repr(e))
            return None, None
        elapsed = time.monotonic() - start
        self.record(what, elapsed, 200 <= status < 300, f"{status} {body[:80]!r}")
        return status, body

    def probe(self):
        while not self.stop.wait(0.5):
            elapsed, error = phone_info(self.program)
            self.record("info", elapsed if not error else float("inf"), error is None, error)

    def pair(self):
        with H2Client(self.program) as phone:
            self.timed("pair", phone, "POST", "/api/pair",
                       headers=[("content-type", "application/json")],
                       body=json.dumps({"name": "iPhone novo"}).encode())

    def poll(self):
        client = None
        while not self.stop.is_set():
            try:
                client = client or H2Client(self.program, token=PHONE_TOKEN)
                start = time.monotonic()
                status, body = client.request("GET", "/api/inbox?wait=5", timeout=10)
                # An empty answer comes after the wait; only the rest counts.
                extra = time.monotonic() - start
                items = json.loads(body)["items"] if status == 200 else []
                if not items:
                    extra = max(0.0, extra - 5)
                self.record("poll", extra, status == 200, status)
                for item in items:
                    self.download(client, item)
                self.timed("me", client, "GET", "/api/me")
            except (OSError, Timeout, ConnectionError) as e:
                self.record("poll", 0, False, repr(e))
                if client:
                    client.close()
                client = None
                self.stop.wait(0.5)

    def download(self, client, item):
        status, body = self.timed("download", client, "GET", f"/api/inbox/{item['id']}",
                                  timeout=30)
        if status == 200:
            digest = hashlib.sha256(body).hexdigest()
            with self.lock:
                self.downloaded = digest
            self.timed("ack", client, "POST", f"/api/inbox/{item['id']}/ack")

    def upload(self):
        client, n = None, 0
        while not self.stop.wait(1.0):
            try:
                client = client or H2Client(self.program, token=PHONE_TOKEN, timeout=30)
                files = []
                for i in range(3):
                    data = random.randbytes(random.randint(1, 4 * MiB))
                    files.append((f"soak-{n:05}-{i}.bin", data))
                n += 1
                status, body = self.timed(
                    "batch", client, "POST", "/api/batches",
                    headers=[("content-type", "application/json")],
                    body=json.dumps({"count": len(files),
                                     "bytes": sum(len(d) for _, d in files)}).encode())
                if status != 200:
                    continue
                batch = json.loads(body)["batch_id"]
                for name, data in files:
                    query = urllib.parse.urlencode({"name": name, "mtime": 1700000000000})
                    status, body = self.timed("upload", client, "PUT",
                                              f"/api/batches/{batch}/files?{query}", body=data,
                                              timeout=60)
                    if status == 200:
                        with self.lock:
                            self.sent[json.loads(body)["saved_as"]] = hashlib.sha256(data).digest()
                self.timed("finish", client, "POST", f"/api/batches/{batch}/finish")
            except (OSError, Timeout, ConnectionError) as e:
                self.record("batch", 0, False, repr(e))
                if client:
                    client.close()
                client = None


# ---------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("minutes", type=float, nargs="?", default=30)
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="tessary-soak-")
    outgoing = os.path.join(work, "para-o-celular.bin")
    outgoing_data = random.randbytes(8 * MiB)
    with open(outgoing, "wb") as f:
        f.write(outgoing_data)

    with Program(args.program, files_to_send=[outgoing]) as program:
        time.sleep(1.5)  # the outgoing file is queued after 700 ms
        with H2Client(program, token=PHONE_TOKEN) as phone:
            status, body = phone.request("GET", "/api/inbox")
        items = json.loads(body)["items"] if status == 200 else []
        item = items[0]["id"] if items else None

        context = multiprocessing.get_context("fork")
        stop = context.Event()
        state = dict(program.__dict__)
        state.pop("process", None)
        state.pop("stderr", None)
        attackers = [
            context.Process(target=attacker, args=(work_fn, state, stop, *extra), daemon=True)
            for work_fn, extra in ((slowloris, ()), (hpack, ()), (stalls, (200, item)),
                                   (resets, ()), (pairing, ()))
        ]
        phone_stop = threading.Event()
        phone = Phone(program, phone_stop)
        started = time.monotonic()
        with Sampler(program, interval=0.2) as sampler:
            for p in attackers:
                p.start()
            time.sleep(2)  # the attack is in force before the phone arrives
            phone.pair()
            threads = [threading.Thread(target=t, daemon=True)
                       for t in (phone.probe, phone.poll, phone.upload)]
            threads.append(threading.Thread(target=reopen_pairing,
                                            args=(program, phone, phone_stop), daemon=True))
            for t in threads:
                t.start()
            end = started + args.minutes * 60
            while time.monotonic() < end and program.alive():
                time.sleep(min(10, max(0, end - time.monotonic())))
                elapsed = (time.monotonic() - started) / 60
                print(f"  {elapsed:5.1f} min: rss {program.rss_mib():.0f} MiB "
                      f"(peak {sampler.peak_rss:.0f}), fds {program.descriptors()} "
                      f"(peak {sampler.peak_fds}), files {len(phone.sent)}, worst /api/info "
                      f"{phone.worst.get('info', 0):.3f} s", flush=True)
            phone_stop.set()
            stop.set()
            for t in threads[:3]:
                t.join(timeout=90)
            for p in attackers:
                p.join(timeout=10)
                if p.is_alive():
                    p.kill()
        alive = program.alive()
        peak_hwm = program.peak_rss_mib()

        intact, damaged = 0, []
        for name, digest in phone.sent.items():
            path = os.path.join(program.downloads, "input", name)
            try:
                with open(path, "rb") as f:
                    ok = hashlib.sha256(f.read()).digest() == digest
            except OSError:
                ok = False
            if ok:
                intact += 1
            else:
                damaged.append(name)
        download_ok = getattr(phone, "downloaded", None) == hashlib.sha256(
            outgoing_data).hexdigest()

        print(f"\nsoak of {args.minutes:g} min against {args.program}")
        print(f"  program alive at the end:   {'yes' if alive else 'NO'}")
        print(f"  peak memory:                {max(peak_hwm, sampler.peak_rss):.0f} MiB "
              f"(VmHWM)")
        print(f"  peak descriptors:           {sampler.peak_fds}")
        for what in ("info", "pair", "me", "poll", "batch", "upload", "finish", "download", "ack"):
            if what in phone.counts:
                ok, failed = phone.counts[what]
                print(f"  phone {what:9}: worst {phone.worst[what]:7.3f} s, {ok} answered, "
                      f"{failed} failed")
        print(f"  files uploaded intact:      {intact} of {len(phone.sent)}"
              + (f" (damaged or missing: {damaged[:5]})" if damaged else ""))
        print(f"  file downloaded intact:     {'yes' if download_ok else 'NO'}")
        for failure in phone.failures[:10]:
            print(f"  ! {failure}")
        bad = (not alive or damaged or not download_ok or not phone.sent
               or phone.worst.get("info", float("inf")) > 1.0
               or phone.counts.get("pair", (0, 1))[1] > 0)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
