#!/usr/bin/env bash
# The tray on a Wine virtual desktop, driven like a user: the icon appears in the taskbar,
# a right click opens its menu, its folder item opens Explorer, "Exit Tessary" ends the
# program with code 0. Then tessary.exe, started without a WebView2 runtime, shows its
# message box, answered "No", and ends with 0 before doing anything else. Screenshots of both
# go to the folder given.
#
# Usage: tray_test.sh WINE PROGRAM SHOTS TESSARY   (under a display, with WINEPREFIX set)
set -euo pipefail
wine=$1 program=$2 shots=$3 tessary=$4
mkdir -p "$shots"
export WINEDEBUG=-all LC_ALL=C.UTF-8 WINEDLLOVERRIDES=mscoree,mshtml=

# Whatever is left of this prefix's programs goes with the test (they hold its output open).
trap '"$(dirname "$wine")/wineserver" -k 2> /dev/null || true' EXIT
fail() {
  echo "FAIL: $*" >&2
  import -window root "$shots/failure.png" || true
  exit 1
}
# The colour of one screen pixel, as ImageMagick names it.
pixel() { import -window root -crop "1x1+$1+$2" +repage -format '%[pixel:p{0,0}]' info: 2> /dev/null; }
# Sets `code` to the exit code of a program started in the background, waiting at most
# ~20 s.
wait_exit() {
  code="still running"
  for _ in $(seq 100); do
    if ! kill -0 "$1" 2> /dev/null; then
      code=0
      wait "$1" || code=$?
      return
    fi
    sleep 0.2
  done
}
# The top edge of the open menu, found down its right-hand column.
menu_top() {
  local y
  for ((y = 300; y < 590; y += 3)); do
    [[ $(pixel 780 "$y") != "$desktop_colour" ]] && echo "$y" && return
  done
  echo 0
}
# Clicks the menu's line `offset` pixels below its top (the lines are 17 pixels apart).
click_menu_line() {
  local top
  top=$(menu_top)
  xdotool mousemove 700 $((top + $1)) click 1
}
# Waits up to ~20 s (or the tenths of seconds given first) until the command succeeds.
until_true() {
  local tries=100
  [[ $1 =~ ^[0-9]+$ ]] && tries=$1 && shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# Every program of this prefix runs in one 800x600 desktop with a taskbar.
"$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Tessary /f > /dev/null
"$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Tessary /d 800x600 /f > /dev/null

"$wine" "$program" &
pid=$!
# The icon sits at the right end of the taskbar, the last 20 pixels of the desktop.
taskbar_colour=$(pixel 700 590)
icon_shown() { [[ $(pixel 790 590) != "$taskbar_colour" && -n $(pixel 790 590) ]]; }
until_true icon_shown || fail "no tray icon"
sleep 1
import -window root -crop 800x600+0+0 +repage "$shots/tray.png"

desktop_colour=$(pixel 700 400)
menu_open() { [[ $(pixel 700 530) != "$desktop_colour" ]]; }
# A right click on the icon; a click that comes while a fresh prefix is still starting up
# can be lost, so it is tried again.
open_menu() {
  for _ in 1 2 3 4; do
    xdotool mousemove 790 590 click 3
    until_true 25 menu_open && return 0
  done
  return 1
}
open_menu || fail "the menu did not open"
sleep 0.5
import -window root -crop 800x600+0+0 +repage "$shots/tray-menu.png"

# "Open received files folder", fourth of the menu's lines: Explorer opens on the folder.
click_menu_line 52
explorer_open() { [[ $(pixel 400 300) != "$desktop_colour" ]]; }
until_true 300 explorer_open || fail "the folder item opened no Explorer window"
import -window root -crop 800x600+0+0 +repage "$shots/tray-folder.png"

open_menu || fail "the menu did not open again"
sleep 0.5
# The last item: "Exit Tessary".
click_menu_line 121
wait_exit "$pid"
[[ $code == 0 ]] || fail "quit ended with code $code"

data_dirs() { ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Tessary 2> /dev/null || true; }
[[ -z $(data_dirs) ]] || fail "a data folder before the start: $(data_dirs)"
"$wine" "$tessary" &
pid=$!
box_shown() { xdotool search --name '^Tessary$' > /dev/null 2>&1; }
until_true box_shown || fail "no message box without the runtime"
sleep 1
import -window root -crop 800x600+0+0 +repage "$shots/webview2-missing.png"
xdotool search --name '^Tessary$' windowactivate --sync key n 2> /dev/null || xdotool key n
wait_exit "$pid"
[[ $code == 0 ]] || fail "the start without the runtime ended with code $code"
# Refused before its folders, log and settings: nothing of it is left behind.
[[ -z $(data_dirs) ]] || fail "the refused start left $(data_dirs)"
echo "tray and runtime check: 2 passed, 0 failed"
