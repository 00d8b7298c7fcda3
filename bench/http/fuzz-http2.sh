#!/usr/bin/env bash
# Builds the HTTP/2 session fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time on one core, seeded with ordinary
# and hostile exchanges. Exits non-zero on any finding.
# Usage: bench/http/fuzz-http2.sh [seconds]   (default 60); a crashing input is saved in
# $FUZZ_ARTIFACTS (default: the current folder).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-60}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# GCC 12's <expected> asks for the C++20 concepts level that clang 16 implements but does not
# yet announce.
clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -g -O1 \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$here/http2_fuzzer.cpp" \
  "$root/src/http/http2.cpp" "$root/src/http/http1.cpp" "$root/src/http/router.cpp" \
  "$root/src/http/tls_stream.cpp" "$root/src/core/error.cpp" \
  -lnghttp2 -lssl -lcrypto -lfmt -o "$work/http2_fuzzer"

mkdir -p "$work/corpus"
python3 "$here/http2_seeds.py" "$work/corpus"

nice "$work/http2_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=20 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="${FUZZ_ARTIFACTS:-$PWD}/" \
  "$work/corpus" 2>&1 | tail -n 20
echo "fuzz: no findings in ${seconds}s"
