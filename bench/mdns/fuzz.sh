#!/usr/bin/env bash
# Builds the mDNS message fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time from a few seed datagrams. Exits
# non-zero on any finding; the crashing input is saved in $FUZZ_ARTIFACTS (default: the
# current folder).
#   bench/mdns/fuzz.sh [seconds]    (default 60)
# Needs clang 16 and its runtime: packages clang-16 and libclang-rt-16-dev.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-60}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cxx="${CXX_FUZZ:-clang++-16}"
command -v "$cxx" >/dev/null || { echo "$cxx missing (packages clang-16, libclang-rt-16-dev)"; exit 1; }

# GCC's <expected> asks for the final concepts level, which clang 16 has all that it uses of.
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined -g -O1
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src")
sources=("$here/dns_fuzzer.cpp" "$root/src/mdns/dns.cpp" "$root/src/mdns/zone.cpp"
         "$root/src/core/error.cpp")

# Seeds: the queries and answers of a browse and a resolve, a probe with its authority
# records, and names compressed inside record data.
mkdir -p "$work/corpus"
seed() { printf "$2" > "$work/corpus/$1"; }
seed browse '\0\0\0\0\0\1\0\0\0\0\0\0\10_tessary\4_tcp\5local\0\0\14\0\1'
seed resolve_qu '\0\0\0\0\0\1\0\0\0\0\0\0\12tessary-pc\5local\0\0\1\200\1'
seed known_answer '\0\0\0\0\0\1\0\1\0\0\0\0\10_tessary\4_tcp\5local\0\0\14\0\1\300\14\0\14\0\1\0\0\21\224\0\12\7Tessary\300\14'
seed probe '\0\0\0\0\0\1\0\0\0\1\0\0\12tessary-pc\5local\0\0\377\0\1\300\14\0\1\0\1\0\0\0\170\0\4\12\0\0\5'
seed answer '\0\0\204\0\0\0\0\2\0\0\0\0\7Tessary\10_tessary\4_tcp\5local\0\0\41\200\1\0\0\0\170\0\10\0\0\0\0\40\373\300\33\300\14\0\20\200\1\0\0\21\224\0\1\0'

echo "building the mDNS message fuzzer with $cxx..."
nice "$cxx" "${flags[@]}" "${sources[@]}" -o "$work/fuzzer"

if ! nice "$work/fuzzer" -max_total_time="$seconds" -max_len=9100 -timeout=20 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="${FUZZ_ARTIFACTS:-$PWD}/" "$work/corpus" 2>&1 |
  tee "$work/log" | grep -v "^\"" | tail -n 25; then
  echo "fuzz: finding"
  exit 1
fi
echo "last status: $(grep -E '^#[0-9]+' "$work/log" | tail -n 1)"
echo "fuzz: no findings in ${seconds}s"
