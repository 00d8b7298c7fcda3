"""Seeds for the HTTP/2 fuzz target: ordinary exchanges and hostile ones, as a client sends them."""
import os
import struct
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(**entries):
    ids = {"window": 4, "table": 1, "frame": 5, "streams": 3}
    return frame(4, 0, 0, b"".join(struct.pack(">HI", ids[k], v) for k, v in entries.items()))


def hint(first, bits, value):
    top = (1 << bits) - 1
    if value < top:
        return bytes([first | value])
    out = [first | top]
    value -= top
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out + [value])


def literal(name, value):
    return b"\x00" + hint(0, 7, len(name)) + name + hint(0, 7, len(value)) + value


def headers(stream, method, path, extra=(), end=True):
    block = literal(b":method", method) + literal(b":scheme", b"https") + literal(b":path", path)
    block += literal(b":authority", b"localhost")
    for name, value in extra:
        block += literal(name, value)
    return frame(1, 4 | (1 if end else 0), stream, block)


json = [(b"content-type", b"application/json")]
seeds = {
    "get": PREFACE + settings() + headers(1, b"GET", b"/hello"),
    "json": PREFACE + settings() + headers(1, b"POST", b"/json", json, False)
    + frame(0, 1, 1, b'{"a": [1, 2, {"b": null}]}'),
    "upload": PREFACE + settings(window=1 << 20) + headers(1, b"PUT", b"/upload", (), False)
    + frame(0, 0, 1, b"x" * 1000) + frame(0, 1, 1, b"y" * 1000),
    "poll_reset": PREFACE + settings() + headers(1, b"GET", b"/poll") + frame(3, 0, 1, b"\0\0\0\x08")
    + headers(3, b"GET", b"/poll"),
    "stream_window": PREFACE + settings(window=0) + headers(1, b"GET", b"/stream")
    + frame(8, 0, 1, struct.pack(">I", 5000)) + frame(8, 0, 0, struct.pack(">I", 70000)),
    "many": PREFACE + settings() + b"".join(headers(2 * i + 1, b"GET", b"/hello") for i in range(20)),
    "amplified": PREFACE + settings() + frame(1, 0, 1, literal(b":method", b"POST") + b"\x40\x05x-big"
    + hint(0, 7, 300) + b"a" * 300 + b"\xbe" * 200) + frame(9, 4, 1, b"\xbe" * 300),
    "json_partial": PREFACE + settings() + b"".join(
        headers(2 * i + 1, b"POST", b"/json", json + [(b"content-length", b"9000")], False)
        + frame(0, 0, 2 * i + 1, b'{"a": "') for i in range(4)),
}
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as out:
        out.write(data)
