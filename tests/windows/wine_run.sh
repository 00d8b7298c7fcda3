#!/bin/sh
# Runs a Windows program under Wine the way the tests need it: one prefix per build folder,
# made once and reused; its known folders are real folders inside it, so nothing a test does
# reaches the real home; the language comes from LC_ALL; the machine has a name of its own.
#   wine_run.sh program.exe [args...]        (CTest's cross-compiling emulator)
#   wine_run.sh --stop                       (ends the prefix's wineserver)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
: "${TESSARY_WINE_PREFIX:=${TESSARY_BUILD_DIR:-$PWD}/wine-prefix}"
export WINEPREFIX="$TESSARY_WINE_PREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL="${LC_ALL:-C.UTF-8}"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

if [ "${1:-}" = "--stop" ]; then
  [ -d "$WINEPREFIX" ] && "$wineserver" -k 2>/dev/null || true
  exit 0
fi

mkdir -p "$(dirname "$WINEPREFIX")"
# One prefix is made at a time; every later run finds it ready.
(
  flock 9
  if [ ! -f "$WINEPREFIX/.tessary-ready" ]; then
    rm -rf "$WINEPREFIX"
    "$wine" wineboot -i >/dev/null 2>&1 || true
    "$wineserver" -w
    # Wine links Downloads, Documents and the rest to the Linux home: make them real folders.
    for user_dir in "$WINEPREFIX"/drive_c/users/*/; do
      for link in "$user_dir"* "$user_dir"AppData/*; do
        [ -L "$link" ] && rm -f "$link" && mkdir -p "$link"
      done
    done
    touch "$WINEPREFIX/.tessary-ready"
  fi
) 9>"$WINEPREFIX.lock"

# Wine takes the machine name from the host name, not from COMPUTERNAME.
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -u sh -c 'hostname tessary-wine && exec "$@"' sh "$wine" "$@"
fi
exec "$wine" "$@"
