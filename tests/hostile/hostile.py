#!/usr/bin/python3
"""Hostile peers against the real program: one attack per way a device on the same Wi-Fi could
stop, starve or lock out the service. Each attack runs against a fresh program and is judged
while it is in force and again once the peers have left:

  - the program is still running;
  - a phone on a new connection has GET /api/info answered within 1 second;
  - memory (resident, sampled every 20 ms) grew by less than the attack's bound;
  - descriptors stayed under the attack's bound, and fell back once the peers left;
  - whatever the attack itself must show (a 400 and a closed connection, a log with no forged
    line, a bounded number of pairings).

The program's limits are its defaults (header list 16 KiB, 2,000 connections, 64 per address,
JSON 4 MiB per connection and 64 MiB in all), so each attack is sized to pass them within
seconds. Run inside tests/e2e/private_net.sh:

  hostile.py --program build/release/tessary [ATTACK ...]   (all attacks when none is named)
  hostile.py --list
"""

import argparse
import concurrent.futures
import contextlib
import json
import multiprocessing
import os
import re
import resource
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tessary_peer import (  # noqa: E402
    HTTP_PORT,
    HTTPS_PORT,
    PHONE_TOKEN,
    H2Client,
    H2Mux,
    Program,
    RawH2,
    Sampler,
    attacker_address,
    headers_frames,
    hpack_literal,
    hpack_request,
    http1_connect,
    phone_info,
    read_until_closed,
    rst_stream,
    status_lines,
    tcp_connect,
)
from hyperframe.frame import SettingsFrame  # noqa: E402

MiB = 1 << 20
PHONE_LIMIT = 1.0  # seconds for /api/info, while an attack runs and after it
FDS_AFTER = 32  # descriptors above the starting count once the peers have left
CONNECTIONS_LIMIT = 2000  # the program's cap on open connections


class Report:
    def __init__(self):
        self.problems = []
        self.notes = []

    def problem(self, text):
        self.problems.append(text)

    def note(self, text):
        self.notes.append(text)


@dataclass
class Attack:
    name: str
    fault: str
    run: object  # a context manager factory: (program, report) -> the attack, in force inside
    memory_mib: int  # growth of resident memory allowed over the start
    descriptors: int  # descriptors allowed while the attack is in force
    needs_download: bool = False
    after: object = None  # (program, report) -> extra checks once the peers have left


def open_many(count, connect, report, workers=8):
    """Opens up to `count` hostile connections, several at a time; stops early once the program
    stops taking them, which the phone's check then shows."""
    peers, failures = [], 0
    lock = threading.Lock()

    def one(i):
        nonlocal failures
        with lock:
            if failures >= 8:
                return None
        try:
            return connect(i)
        except Exception:  # refused, reset or timed out: the program stopped taking them
            with lock:
                failures += 1
            return None

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for peer in pool.map(one, range(count)):
            if peer is not None:
                peers.append(peer)
    report.note(f"{len(peers)} of {count} hostile connections open")
    return peers


def close_all(peers):
    for peer in peers:
        with contextlib.suppress(Exception):
            peer.close()


# ---------------------------------------------------------------------------------------------
# The attacks


def chunked_head(program, path):
    return (
        f"POST {path} HTTP/1.1\r\nHost: {program.host}\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n"
    ).encode()


@contextlib.contextmanager
def huge_trailer_field(program, report):
    # One trailer field of 70,000 bytes after a small JSON body, unauthenticated.
    body = b'{"name":"a","count":1,"bytes":1}'
    for path in ("/api/pair", "/api/batches"):
        sock = http1_connect(program, HTTPS_PORT, attacker_address(0))
        request = chunked_head(program, path) + b"%x\r\n%s\r\n0\r\nX-Rabo: %s\r\n\r\n" % (
            len(body), body, b"a" * 70000)
        with contextlib.suppress(OSError):
            sock.sendall(request)
        answer, closed = read_until_closed(sock, 3)
        sock.close()
        statuses = status_lines(answer)
        if statuses not in ([b"400"], [b"431"]) or not closed:
            report.problem(f"{path}: answered {statuses}, closed={closed}; want one 400 or 431 "
                           "and the connection closed")
        if not program.alive():
            break
    yield


@contextlib.contextmanager
def hpack_amplification(program, report, connections=2, streams=2, repeats=12000):
    # A 4,000-byte field inserted into the HPACK table, then its one-byte index repeated, spread
    # over CONTINUATION frames: 16 KB on the wire is 48 MB of header fields, per stream, held
    # while the stream waits for a body that never comes.
    peers = []
    try:
        for c in range(connections):
            peer = RawH2(program, attacker_address(c))
            peers.append(peer)
            for s in range(streams):
                block = hpack_request("POST", "/api/pair", peer.authority,
                                      [("content-type", "application/json"),
                                       ("content-length", "100")])
                if s == 0:
                    block += hpack_literal("x-eco", "e" * 4000, indexed=True)
                block += b"\xbe" * repeats  # index 62: the newest entry of the dynamic table
                peer.send(headers_frames(1 + 2 * s, block, end_stream=False))
        time.sleep(1.5)  # decoding takes the program a moment
        yield
    finally:
        close_all(peers)


@contextlib.contextmanager
def silent_requests(program, report, count=1100, per_address=55):
    # HTTP/2 connections that each send one request whose body never comes, then nothing: more
    # of them than a desktop session's 1,024 descriptors, from 20 addresses.
    def connect(i):
        peer = RawH2(program, attacker_address(i // per_address), timeout=2)
        block = hpack_request("POST", "/api/pair", peer.authority,
                              [("content-type", "application/json"), ("content-length", "20")])
        peer.send(headers_frames(1, block, end_stream=False))
        return peer

    peers = open_many(count, connect, report)
    try:
        time.sleep(0.5)
        yield
    finally:
        close_all(peers)


@contextlib.contextmanager
def zero_window_downloads(program, report, connections=5, streams=250):
    # A paired phone's token, SETTINGS_INITIAL_WINDOW_SIZE 0, and 250 downloads on each of five
    # connections: nothing can be sent, every download holds its file open.
    with H2Client(program, token=PHONE_TOKEN) as phone:
        status, body = phone.request("GET", "/api/inbox")
    items = json.loads(body)["items"] if status == 200 else []
    if not items:
        report.problem(f"nothing to download (inbox answered {status}: {body[:80]!r})")
        yield
        return
    path = f"/api/inbox/{items[0]['id']}"
    peers = []
    try:
        for c in range(connections):
            peer = RawH2(program, attacker_address(c),
                         settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
            peers.append(peer)
            block = hpack_request("GET", path, peer.authority,
                                  [("authorization", "Bearer " + PHONE_TOKEN)])
            peer.send(b"".join(headers_frames(1 + 2 * s, block, end_stream=True)
                               for s in range(streams)))
        time.sleep(1.0)
        yield
    finally:
        close_all(peers)


@contextlib.contextmanager
def slowloris(program, report, count=1100, per_address=55):
    # Plain HTTP/1.1 connections sending their header one byte a second, from 20 addresses.
    def connect(i):
        sock = tcp_connect(HTTP_PORT, attacker_address(i // per_address), 2)
        sock.sendall(b"GET / HTTP/1.1\r\nHost: pc\r\nX-Devagar: ")
        return sock

    socks = open_many(count, connect, report)
    stop = threading.Event()

    def drip():
        while not stop.wait(1.0):
            for sock in socks:
                with contextlib.suppress(OSError):
                    sock.send(b"z")

    dripper = threading.Thread(target=drip, daemon=True)
    dripper.start()
    try:
        time.sleep(0.5)
        yield
    finally:
        stop.set()
        dripper.join()
        close_all(socks)


@contextlib.contextmanager
def endless_trailers(program, report, connections=4, megabytes=24):
    # Chunked requests that never end their trailers (fields under the size of one field's
    # limit) or their chunk extension: half of each, 24 MB apiece.
    socks = []
    pad = b"p" * 60000
    try:
        for c in range(connections):
            sock = http1_connect(program, HTTPS_PORT, attacker_address(c))
            socks.append(sock)
            head = chunked_head(program, "/api/pair")
            if c % 2 == 0:
                sent = head + b'c\r\n{"name":"a"}\r\n0\r\n'
                piece = lambda i: b"X-Campo-%d: %s\r\n" % (i, pad)  # noqa: E731
            else:
                sent = head + b"c;extensao="
                piece = lambda i: pad  # noqa: E731
            try:
                sock.sendall(sent)
                total, i = 0, 0
                while total < megabytes * MiB:
                    data = piece(i)
                    sock.sendall(data)
                    total += len(data)
                    i += 1
            except OSError:
                pass  # the program hung up: what it should do
        time.sleep(0.5)
        yield
    finally:
        close_all(socks)


@contextlib.contextmanager
def unfinished_json(program, report, connections=2, streams=64):
    # 64 streams × 1 MiB of JSON that never ends, on each of two connections, without a token:
    # POST /api/batches reads its body before it authenticates.
    clients = []
    filler = b'{"count":1,"bytes":1,"x":"' + b"j" * (MiB - 40)

    def fill(i):
        mux = H2Mux(program, attacker_address(i))
        clients.append(mux)
        for _ in range(streams):
            mux.start("POST", "/api/batches", [("content-type", "application/json")],
                      body=filler, finish=False, length=MiB)
        deadline = time.monotonic() + 8
        with contextlib.suppress(OSError):  # the program hung up: what it may do
            while mux.sending and not mux.closed and time.monotonic() < deadline:
                mux.pump(0.2)

    threads = [threading.Thread(target=fill, args=(i,)) for i in range(connections)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sent = sum(len(c.open) for c in clients)
        report.note(f"{sent} unfinished JSON bodies still open")
        time.sleep(0.5)
        yield
    finally:
        close_all(clients)


def flood(seconds, work):
    """Runs `work(stop, deadline)` in a process of its own while the attack is in force, so that
    its threads do not slow the phone we time; `finish` stops it and returns what it counted."""
    context = multiprocessing.get_context("fork")
    stop, results = context.Event(), context.SimpleQueue()
    process = context.Process(
        target=lambda: results.put(work(stop, time.monotonic() + seconds)), daemon=True)
    process.start()

    def finish():
        stop.set()
        process.join(timeout=30)
        if process.is_alive():
            process.kill()
            return {}
        return results.get() if not results.empty() else {}

    return finish


@contextlib.contextmanager
def reset_long_polls(program, report, seconds=4.0, per_connection=990, threads=4):
    # With a paired token: a long poll opened and reset at once, 990 times per connection (the
    # HTTP/2 library's own guard ends a connection after about 1,000 resets), on connection
    # after connection, four at a time.
    authority = f"{program.host}:{HTTPS_PORT}"
    block = hpack_request("GET", "/api/inbox?wait=30", authority,
                          [("authorization", "Bearer " + PHONE_TOKEN)])
    burst = b"".join(headers_frames(sid, block, end_stream=True) + rst_stream(sid)
                     for sid in range(1, 2 * per_connection, 2))

    def work(stop, deadline):
        counts = {"resets": 0, "connections": 0}
        lock = threading.Lock()

        def one(t):
            n = 0
            while not stop.is_set() and time.monotonic() < deadline:
                n += 1
                try:
                    peer = RawH2(program, attacker_address(t * 10 + n % 10))
                    peer.send(burst)
                except Exception:
                    continue
                peer.drain(0.05)
                peer.close()
                with lock:
                    counts["resets"] += per_connection
                    counts["connections"] += 1

        pool = [threading.Thread(target=one, args=(t,)) for t in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        return counts

    finish = flood(seconds, work)
    try:
        time.sleep(2.0)
        yield
    finally:
        result = finish()
        report.note(f"{result.get('resets', 0)} long polls reset on "
                    f"{result.get('connections', 0)} connections")


@contextlib.contextmanager
def pairing_flood(program, report, seconds=4.0, connections=4, in_flight=32):
    # While the pairing window is open: pairing requests as fast as the program answers them.
    def work(stop, deadline):
        statuses = {}
        lock = threading.Lock()

        def one(c):
            try:
                mux = H2Mux(program, attacker_address(c))
            except Exception:
                return
            n = 0
            with contextlib.closing(mux), contextlib.suppress(OSError):
                while not stop.is_set() and time.monotonic() < deadline and not mux.closed:
                    while len(mux.open) < in_flight:
                        body = json.dumps({"name": f"Intruso {c}-{n}"}).encode()
                        mux.start("POST", "/api/pair", [("content-type", "application/json")],
                                  body=body)
                        n += 1
                    mux.pump(0.05)
            with lock:
                for status in mux.statuses.values():
                    statuses[status] = statuses.get(status, 0) + 1

        threads = [threading.Thread(target=one, args=(c,)) for c in range(connections)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return {"statuses": statuses}

    finish = flood(seconds, work)
    try:
        time.sleep(1.0)
        # The flood must not use up the opening: the person's own new phone still pairs.
        with H2Client(program) as phone:
            body = json.dumps({"name": "iPhone novo"}).encode()
            status, answer = phone.request("POST", "/api/pair",
                                           [("content-type", "application/json")], body=body)
        if status != 200:
            report.problem(f"a new phone could not pair during the flood: {status} "
                           f"{answer[:80]!r}")
        yield
    finally:
        report.note(f"pairing answers: {finish().get('statuses')}")


def few_pairings(program, report):
    added = program.paired_devices() - 1
    report.note(f"{added} phones paired by the flood")
    if added > 50:
        report.problem(f"the flood paired {added} phones; a pairing window must allow only a few")


@contextlib.contextmanager
def control_characters_in_names(program, report):
    names = ["Ana\n2025-01-01 00:00:00  PANE: forjado", "\x1b[31mVermelho\x1b[0m", "Nulo\x00aqui"]
    with H2Client(program, source=attacker_address(0), verify=False) as peer:
        for name in names:
            body = json.dumps({"name": name}).encode()
            status, answer = peer.request("POST", "/api/pair", [("content-type",
                                                                 "application/json")], body=body)
            if status != 200:
                report.problem(f"pairing {name!r} answered {status}: {answer[:80]!r}")
    yield


def log_is_clean(program, report):
    log = program.log_bytes()
    line = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  ")
    for text in log.split(b"\n")[:-1]:
        if not line.match(text):
            report.problem(f"log line not written by the program: {text[:80]!r}")
        if re.match(rb"^\S+ \S+  PANE: forjado", text):
            report.problem(f"forged log line: {text[:80]!r}")
    for byte, what in ((b"\x1b", "ESC"), (b"\x00", "NUL")):
        if byte in log:
            report.problem(f"raw {what} in the log")


@contextlib.contextmanager
def unknown_transfer_coding(program, report):
    # Transfer-Encoding: xchunked with a second request as the "body".
    for port, smuggled in ((HTTP_PORT, "/ca.crt"), (HTTPS_PORT, "/api/info")):
        sock = http1_connect(program, port, attacker_address(0))
        with contextlib.suppress(OSError):
            sock.sendall(
                (f"POST /api/pair HTTP/1.1\r\nHost: {program.host}\r\n"
                 "Content-Type: application/json\r\nTransfer-Encoding: xchunked\r\n\r\n"
                 f"GET {smuggled} HTTP/1.1\r\nHost: {program.host}\r\n\r\n").encode())
        answer, closed = read_until_closed(sock, 2)
        sock.close()
        statuses = status_lines(answer)
        if statuses != [b"400"] or not closed:
            report.problem(f"port {port}: answered {statuses}, closed={closed}; want one 400 and "
                           "the connection closed")
    yield


ATTACKS = [
    Attack("trailer-field", "1: a 70,000-byte trailer field ends the program",
           huge_trailer_field, memory_mib=32, descriptors=64),
    Attack("hpack-amplification", "2: HPACK-indexed fields repeated over CONTINUATION frames",
           hpack_amplification, memory_mib=64, descriptors=64),
    Attack("silent-requests", "3: 1,100 HTTP/2 connections holding a request, then silence",
           silent_requests, memory_mib=256, descriptors=CONNECTIONS_LIMIT + 64),
    Attack("zero-window-downloads", "3, 7: window 0 and 5 × 250 downloads",
           zero_window_downloads, memory_mib=96, descriptors=5 * 256 + 64, needs_download=True),
    Attack("slowloris", "4: 1,100 headers at one byte a second from 20 addresses",
           slowloris, memory_mib=96, descriptors=CONNECTIONS_LIMIT + 64),
    Attack("endless-trailers", "5: 4 × 24 MB of trailers and chunk extensions",
           endless_trailers, memory_mib=64, descriptors=64),
    Attack("unfinished-json", "6: 2 connections × 64 streams × 1 MiB of unfinished JSON",
           unfinished_json, memory_mib=96, descriptors=64),
    Attack("reset-long-polls", "7: long polls opened and reset at once, thousands of times",
           reset_long_polls, memory_mib=32, descriptors=64 + 50),
    Attack("pairing-flood", "8: pairing requests as fast as they are answered",
           pairing_flood, memory_mib=64, descriptors=64, after=few_pairings),
    Attack("control-names", "9: device names with a line feed, ESC and NUL",
           control_characters_in_names, memory_mib=16, descriptors=64, after=log_is_clean),
    Attack("xchunked", "10: Transfer-Encoding: xchunked smuggling a second request",
           unknown_transfer_coding, memory_mib=16, descriptors=64),
]


# ---------------------------------------------------------------------------------------------
# The judge


def check_phone(program, report, when, probes):
    worst = 0.0
    for _ in range(probes):
        elapsed, error = phone_info(program, PHONE_LIMIT)
        worst = max(worst, elapsed)
        if error:
            report.problem(f"{when}: {error}")
            break
        time.sleep(0.1)
    if worst > PHONE_LIMIT:
        report.problem(f"{when}: the phone waited {worst:.2f} s for /api/info (limit "
                       f"{PHONE_LIMIT:.0f} s)")
    return worst


def wait_for_descriptors(program, most, seconds=5.0):
    deadline = time.monotonic() + seconds
    while program.descriptors() > most and time.monotonic() < deadline:
        time.sleep(0.1)
    return program.descriptors()


def run_attack(attack, binary, work):
    report = Report()
    files = []
    if attack.needs_download:
        path = os.path.join(work, "para-o-celular.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(MiB))
        files.append(path)
    with Program(binary, files_to_send=files) as program:
        if attack.needs_download:
            time.sleep(1.5)  # the program waits 700 ms for more files before queuing them
        base_rss, base_fds = program.rss_mib(), program.descriptors()
        figures = {}
        with Sampler(program) as sampler:
            try:
                with attack.run(program, report):
                    figures["during"] = check_phone(program, report, "while attacked", 3)
                    sampler.sample()
                    figures["fds during"] = program.descriptors()
            except Exception as e:  # the attack could not be carried out as designed
                report.problem(f"attack broke off: {e!r}")
            if program.alive():
                figures["fds after"] = wait_for_descriptors(program, base_fds + FDS_AFTER)
                figures["after"] = check_phone(program, report, "after the attack", 1)
        if not program.alive():
            last = (program.output().strip().splitlines() or [""])[-1]
            report.problem(f"the program ended (status {program.exit_status()}): {last}")
        else:
            if attack.after:
                attack.after(program, report)
            growth = sampler.peak_rss - base_rss
            if growth > attack.memory_mib:
                report.problem(f"memory grew by {growth:.0f} MiB (bound {attack.memory_mib} MiB)")
            if sampler.peak_fds > attack.descriptors:
                report.problem(f"{sampler.peak_fds} descriptors open (bound "
                               f"{attack.descriptors})")
            if figures.get("fds after", 0) > base_fds + FDS_AFTER:
                report.problem(f"{figures['fds after']} descriptors still open after the peers "
                               f"left (started with {base_fds})")
        summary = (f"rss {base_rss:.0f}→{sampler.peak_rss:.0f} MiB, fds {base_fds}→"
                   f"{sampler.peak_fds}, phone {figures.get('during', float('inf')):.3f} s "
                   f"during / {figures.get('after', float('inf')):.3f} s after")
    return report, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=os.environ.get("TESSARY_BIN"))
    parser.add_argument("--list", action="store_true", help="name the attacks and stop")
    parser.add_argument("attacks", nargs="*")
    args = parser.parse_args()
    if args.list:
        print(";".join(a.name for a in ATTACKS))
        return 0
    if not args.program:
        parser.error("--program is needed (or TESSARY_BIN)")
    by_name = {a.name: a for a in ATTACKS}
    unknown = [n for n in args.attacks if n not in by_name]
    if unknown:
        parser.error(f"unknown attacks: {unknown}")
    chosen = [by_name[n] for n in args.attacks] if args.attacks else ATTACKS

    # Room for our own hundreds of connections (the program gets a desktop's limit).
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    failed = 0
    with tempfile.TemporaryDirectory(prefix="tessary-ataques-") as work:
        for attack in chosen:
            started = time.monotonic()
            report, summary = run_attack(attack, args.program, work)
            verdict = "FAIL" if report.problems else "ok"
            print(f"{verdict:4} {attack.name} (fault {attack.fault}) "
                  f"[{time.monotonic() - started:.1f} s]\n     {summary}")
            for note in report.notes:
                print(f"     · {note}")
            for problem in report.problems:
                print(f"     ✗ {problem}")
            sys.stdout.flush()
            failed += bool(report.problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
