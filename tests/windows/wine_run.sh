#!/bin/sh
# Runs a Windows program under Wine the way the tests need it: one prefix per build folder,
# made once and reused; its known folders are real folders inside it, so nothing a test does
# reaches the real home; the language comes from LC_ALL.
#   wine_run.sh program.exe [args...]        (CTest's cross-compiling emulator)
#   wine_run.sh --ready                      (makes the prefix; prints the user's folder in it)
#   wine_run.sh --netns command [args...]    (the command in a network of its own, loopback up)
#   wine_run.sh --stop                       (ends the prefix's wineserver)
# As root the machine is named "tessary-wine" (a host name of its own); any other user's
# Wine takes the real host name, as it does on a user's machine.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
: "${TESSARY_WINE_PREFIX:=${TESSARY_BUILD_DIR:-$PWD}/wine-prefix}"
export WINEPREFIX="$TESSARY_WINE_PREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL="${LC_ALL:-C.UTF-8}"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

stop_server() {
  [ -d "$WINEPREFIX" ] && "$wineserver" -k 2>/dev/null || true
}

case "${1:-}" in
--stop)
  stop_server
  exit 0
  ;;
--netns)
  shift
  # The wineserver owns the programs' sockets: it must start inside the namespace, so none
  # may run when it is entered, and none is left behind.
  stop_server
  if [ "$(id -u)" -eq 0 ]; then
    set -- unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    # Bringing the loopback up takes a user namespace where this user is root; the command
    # then runs as this user again, in a nested namespace, so Wine sees the real user.
    set -- unshare -rn sh -c 'ip link set lo up && user=$0 group=$1 && shift &&
      exec unshare --map-user="$user" --map-group="$group" "$@"' "$(id -u)" "$(id -g)" "$@"
  fi
  "$@" && status=0 || status=$?
  stop_server
  exit $status
  ;;
esac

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

if [ "${1:-}" = "--ready" ]; then
  # The user's folder is the one with an AppData (Public has none).
  dirname "$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData | head -n 1)"
  exit 0
fi

# Wine takes the machine name from the host name, not from COMPUTERNAME.
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -u sh -c 'hostname tessary-wine && exec "$@"' sh "$wine" "$@"
fi
exec "$wine" "$@"
