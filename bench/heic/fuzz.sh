#!/usr/bin/env bash
# Builds the metadata fuzz target (EXIF block, orientation reset, rotation from the boxes) with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs it for a bounded time, seeded with well-formed blocks. Exits non-zero on any finding.
# Usage: bench/heic/fuzz.sh [seconds]   (default 60); a crashing input is saved in
# $FUZZ_ARTIFACTS (default: the current folder).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-60}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/heic-convert/src" "$here/metadata_fuzzer.cpp" "$root/heic-convert/src/exif.cpp" \
  "$root/heic-convert/src/heif_boxes.cpp" \
  -o "$work/metadata_fuzzer"

# Seeds: the usual block shapes, so the fuzzer starts inside the TIFF walk.
mkdir -p "$work/corpus"
python3 - "$work/corpus" <<'PY'
import struct, sys, os
out = sys.argv[1]
def tiff(little, orientation):
    e = '<' if little else '>'
    head = (b'II' if little else b'MM') + struct.pack(e + 'HI', 42, 8)
    ifd = struct.pack(e + 'H', 2)
    ifd += struct.pack(e + 'HHI', 0x010F, 2, 4) + b'Ty!\0'
    ifd += struct.pack(e + 'HHIHH', 0x0112, 3, 1, orientation, 0)
    return head + ifd + struct.pack(e + 'I', 0)
seeds = {
    'apple': struct.pack('>I', 6) + b'Exif\0\0' + tiff(False, 6),
    'zero_prefix': struct.pack('>I', 0) + b'Exif\0\0' + tiff(True, 6),
    'bare': struct.pack('>I', 0) + tiff(True, 8),
    'not_tiff': struct.pack('>I', 0) + b'hello world',
}
def box(kind, body):
    return struct.pack('>I', len(body) + 8) + kind + body
ipco = box(b'ipco', box(b'ispe', bytes(12)) + box(b'irot', b'\x03'))
ipma = box(b'ipma', struct.pack('>IIHB', 0, 1, 7, 2) + b'\x01\x82')
seeds['meta_turned'] = box(b'pitm', struct.pack('>IH', 0, 7)) + box(b'iprp', ipco + ipma)
wide = box(b'ipma', struct.pack('>IIIB', 0x01000001, 1, 7, 1) + b'\x80\x02')
seeds['meta_wide'] = box(b'pitm', struct.pack('>II', 0x01000000, 7)) + box(b'iprp', ipco + wide)
for name, data in seeds.items():
    open(os.path.join(out, name), 'wb').write(data)
PY

"$work/metadata_fuzzer" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="${FUZZ_ARTIFACTS:-$PWD}/" "$work/corpus" 2>&1 | tail -n 20
echo "fuzz: no findings in ${seconds}s"
