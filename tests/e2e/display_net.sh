#!/bin/bash
# Runs a command on a virtual display of its own inside a private network namespace (see
# private_net.sh). Xvfb picks a free display number itself (-displayfd), so tests that start
# together never share a server; the X socket is a file, reachable from the namespace.
set -u
here=$(dirname "$0")
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 200); do
  grep -q '^[0-9]' "$work/display" 2>/dev/null && break
  if ! kill -0 "$xvfb" 2>/dev/null; then cat "$work/xvfb.log" >&2; exit 1; fi
  sleep 0.05
done
display=$(head -n 1 "$work/display")
if [[ -z "$display" ]]; then echo "Xvfb did not start" >&2; exit 1; fi
env -u XAUTHORITY DISPLAY=":$display" "$here/private_net.sh" "$@"
