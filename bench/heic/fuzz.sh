#!/usr/bin/env bash
# Builds the EXIF fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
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
  -I"$root/heic-convert/src" "$here/exif_fuzzer.cpp" "$root/heic-convert/src/exif.cpp" \
  -o "$work/exif_fuzzer"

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
for name, data in seeds.items():
    open(os.path.join(out, name), 'wb').write(data)
PY

"$work/exif_fuzzer" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="${FUZZ_ARTIFACTS:-$PWD}/" "$work/corpus" 2>&1 | tail -n 20
echo "fuzz: no findings in ${seconds}s"
