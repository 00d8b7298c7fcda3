#!/usr/bin/env bash
# Builds one fuzz target of the HTTP layer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time from a few seed inputs. Exits
# non-zero on any finding; the crashing input is saved in $FUZZ_ARTIFACTS (default: the
# current folder).
#   bench/http/fuzz.sh TARGET [seconds]    (default 60)
# Targets: http1 (the HTTP/1.1 request reader fed as a client connection), http2 (the HTTP/2
# session fed raw bytes: client preface and frames, seeded with ordinary and hostile exchanges).
# Needs clang 16 (the first whose <expected> from GCC's library builds, given the concepts level)
# and its runtime: packages clang-16 and libclang-rt-16-dev.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
target="${1:?usage: bench/http/fuzz.sh TARGET [seconds]}"
seconds="${2:-60}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cxx="${CXX_FUZZ:-clang++-16}"
command -v "$cxx" >/dev/null || { echo "$cxx missing (packages clang-16, libclang-rt-16-dev)"; exit 1; }

# What every target links: the HTTP layer's shared parts.
common=("$root/src/http/router.cpp" "$root/src/http/tls_stream.cpp" "$root/src/core/error.cpp")
libraries=(-lssl -lcrypto -lfmt -pthread)
# The real log, for targets that do not stub it.
logging=("$root/src/log/log.cpp" "$root/src/platform/linux/platform_linux.cpp")
# GCC's <expected> asks for the final concepts level, which clang 16 has all that it uses of.
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined -g -O1
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src")

mkdir -p "$work/corpus"
case "$target" in
  http1)
    sources=("$root/src/http/http1.cpp" "$here/http1_fuzzer.cpp" "${logging[@]}")
    max_len=16384
    # Seeds: one of each framing and a few requests on one connection, so the fuzzer starts
    # inside bodies, chunks and trailers.
    seed() { printf "$2" > "$work/corpus/$1"; }
    seed get 'GET /hello HTTP/1.1\r\nHost: x\r\n\r\n'
    seed absolute 'GET http://x/items/7?a=b%%20c HTTP/1.1\r\nHost: x\r\n\r\n'
    seed head_old 'HEAD /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n'
    seed length 'PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde'
    seed chunked 'PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n0\r\nT: v\r\n\r\n'
    seed expect 'PUT /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi'
    seed json 'POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{"a":[1,2.5]}'
    seed refused 'PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcdGET /hello HTTP/1.1\r\n\r\n'
    seed pipelined 'GET /hello HTTP/1.1\r\n\r\nPUT /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /items/1 HTTP/1.1\r\nConnection: close\r\n\r\n'
    ;;
  http2)
    sources=("$root/src/http/http2.cpp" "$root/src/http/http1.cpp" "$here/http2_fuzzer.cpp")
    libraries+=(-lnghttp2)
    max_len=65536
    python3 "$here/http2_seeds.py" "$work/corpus"
    ;;
  *)
    echo "unknown target: $target"
    exit 2
    ;;
esac

echo "building $target fuzzer with $cxx..."
nice "$cxx" "${flags[@]}" "${sources[@]}" "${common[@]}" "${libraries[@]}" -o "$work/fuzzer"

if ! nice "$work/fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="${FUZZ_ARTIFACTS:-$PWD}/" "$work/corpus" 2>&1 |
  tee "$work/log" | grep -v "^\"" | tail -n 25; then
  echo "fuzz: finding"
  exit 1
fi
echo "last status: $(grep -E '^#[0-9]+' "$work/log" | tail -n 1)"
echo "fuzz: no findings in ${seconds}s"
