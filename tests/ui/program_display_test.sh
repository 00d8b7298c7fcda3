#!/usr/bin/env bash
# The real program on a virtual display: a first start opens the pairing window, a start
# with --login does not. Runs inside xvfb-run, each start with its own home folder.
set -euo pipefail
bin="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints the geometry lines of visible top-level windows titled "Tessary".
tessary_windows() {
  xwininfo -root -children 2>/dev/null | grep '"Tessary"' | while read -r id _; do
    xwininfo -id "$id" | awk '/Map State: IsViewable/ {v=1} /Width:/ {w=$2} /Height:/ {h=$2}
                            END { if (v) print w "x" h }'
  done
}

# start NAME ARGS...: runs the program for a few seconds and prints its windows.
start() {
  local name="$1"; shift
  local home="$work/$name"
  mkdir -p "$home/run" && chmod 700 "$home/run"
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" COMPUTERNAME="PC-Teste" \
    unshare -rn "$bin" "$@" >"$home/out.log" 2>&1 &
  local pid=$!
  local shown=""
  for _ in $(seq 1 60); do
    shown=$(tessary_windows)
    [[ -n "$shown" ]] && break
    sleep 0.25
  done
  sleep 1
  shown=$(tessary_windows)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$shown"
}

first=$(start first)
if [[ "$first" != "460x600" ]]; then
  echo "first start: expected the pairing window 460x600, got: '$first'"; exit 1
fi
# The pages keep nothing: no web storage or cache folders appear.
for left in "$work/first/data/tessary" "$work/first/cache/tessary"; do
  [[ ! -e "$left" ]] || { echo "the web view left $left"; exit 1; }
done
login=$(start login --login)
if [[ -n "$login" ]]; then
  echo "start with --login: expected no window, got: '$login'"; exit 1
fi
echo "ok"
