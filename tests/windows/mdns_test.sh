#!/bin/sh
# The Windows program's own mDNS responder under Wine, looked up from another machine (a
# network namespace) with Avahi's avahi-resolve and avahi-browse: found by its host name and
# its service, then gone as soon as it quits.
#   mdns_test.sh tessary.exe channel_write.exe
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$here/../mdns/own_world.sh" windows-program "$work" "$2" "$1"
status=$?
if [ "$status" -eq 77 ]; then
  echo "skipped: $(cat "$work/skip")"
  exit 77
fi
fail() {
  echo "FALHOU: $*" >&2
  for f in program.out resolved browsed live quit.out; do
    [ -f "$work/$f" ] && { echo "--- $f"; cat "$work/$f"; } >&2
  done
  exit 1
}
[ "$status" -eq 0 ] || fail "the world ended with $status"
grep -q "^tessary-tessary-wine.local[[:space:]]*10.0.0.5$" "$work/resolved" || fail "name not resolved"
grep -q "^=;tess0;IPv4;Tessary;_tessary._tcp;local;tessary-tessary-wine.local;10.0.0.5;8443;" \
  "$work/browsed" || fail "service not found"
[ "$(cat "$work/program-exit")" = 0 ] || fail "quit ended with $(cat "$work/program-exit")"
grep -q "^-;tess0;IPv4;Tessary;_tessary._tcp;local" "$work/live" || fail "no goodbye"
echo ok
