#!/usr/bin/env bash
# Converts each HEIC file given on the command line with our library and with heif-convert
# (Debian's libheif-examples), alternating between the two, and prints wall time, CPU time and
# peak memory side by side. Usage: bench/heic/run.sh [-r rounds] [-q quality] file.heic...
# Needs a release build (cmake --build --preset release --target heic_bench).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
ours="${HEIC_BENCH:-$root/build/release/bench/heic/heic_bench}"
rounds=3
quality=90
while getopts "r:q:" opt; do
  case "$opt" in
    r) rounds="$OPTARG" ;;
    q) quality="$OPTARG" ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: $0 [-r rounds] [-q quality] file.heic..." >&2; exit 2; }
[ -x "$ours" ] || { echo "missing $ours: build the heic_bench target first" >&2; exit 1; }
command -v heif-convert >/dev/null || { echo "heif-convert missing (libheif-examples)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Runs one conversion under GNU time; prints "wall cpu peak_kb" or "failed".
measure() {
  local out="$work/out.jpg"
  rm -f "$out" "$work"/out-*
  if /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr"; then
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time"
  else
    echo "failed"
  fi
}

# Median of the numbers on stdin.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf "%-22s %-13s %8s %8s %10s %10s\n" file tool wall_s cpu_s peak_MiB jpeg_KiB
for file in "$@"; do
  name="$(basename "$file")"
  : >"$work/ours.txt"
  : >"$work/theirs.txt"
  ours_size=-; theirs_size=-
  for _ in $(seq "$rounds"); do
    measure "$ours" "$file" "$work/out.jpg" "$quality" >>"$work/ours.txt"
    [ -f "$work/out.jpg" ] && ours_size=$(( $(stat -c %s "$work/out.jpg") / 1024 ))
    if grep -q failed "$work/ours.txt"; then cat "$work/stderr" >&2; fi
    measure heif-convert -q "$quality" "$file" "$work/out.jpg" >>"$work/theirs.txt"
    [ -f "$work/out.jpg" ] && theirs_size=$(( $(stat -c %s "$work/out.jpg") / 1024 ))
  done
  for tool in ours theirs; do
    label=$([ "$tool" = ours ] && echo heic_convert || echo heif-convert)
    size=$([ "$tool" = ours ] && echo "$ours_size" || echo "$theirs_size")
    if grep -q failed "$work/$tool.txt"; then
      printf "%-22s %-13s %8s %8s %10s %10s\n" "$name" "$label" failed - - -
      continue
    fi
    wall=$(awk '{ print $1 }' "$work/$tool.txt" | median)
    cpu=$(awk '{ print $2 }' "$work/$tool.txt" | median)
    peak=$(awk '{ print $3 }' "$work/$tool.txt" | median)
    printf "%-22s %-13s %8.2f %8.2f %10.1f %10s\n" "$name" "$label" "$wall" "$cpu" \
      "$(awk -v kb="$peak" 'BEGIN { print kb / 1024 }')" "$size"
  done
done
echo "(medians of $rounds alternating runs, quality $quality, $(nproc) processors)"
