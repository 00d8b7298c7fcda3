#!/usr/bin/env bash
# Retakes the PC windows' screenshots in this folder (pair, devices, accept, choose, progress,
# progress-done, progress-waiting, setup; light and dark) from the real GTK windows: the shell
# opens each window with realistic content on a virtual display where metacity, compositing,
# draws real title bars. Dark is GTK's prefer-dark setting, which GTK, metacity (through the window's
# theme variant) and WebKitGTK (as prefers-color-scheme) all follow. Run by hand after a
# visual change; the packages come from scripts/packages.txt:
#   cmake --build --preset release --target ui_window_shots && docs/screenshots/capture.sh
# The phone app's screenshots beside these come from tests/web/screenshots.js.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/docs/screenshots"
tool="${1:-$root/build/release}/tests/ui/ui_window_shots"
if [[ ! -x "$tool" ]]; then
  echo "capture: $tool is missing; build the target ui_window_shots first" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of its own; Xvfb picks a free number and writes it to fd 3 once it is ready.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 1 200); do grep -q '^[0-9]' "$work/display" 2>/dev/null && break; sleep 0.05; done
export DISPLAY=":$(head -n 1 "$work/display")"
unset XAUTHORITY WAYLAND_DISPLAY GTK_THEME

for scheme in light dark; do
  home="$work/$scheme"
  mkdir -p "$home/run" "$home/config/gtk-3.0"
  chmod 700 "$home/run"
  prefer_dark=$([[ $scheme == dark ]] && echo 1 || echo 0)
  printf '[Settings]\ngtk-application-prefer-dark-theme=%s\n' "$prefer_dark" \
    >"$home/config/gtk-3.0/settings.ini"
  # Nothing of the real session: folders in the work folder, no session bus.
  export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" LANG=C.UTF-8 TZ=UTC \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus"

  metacity --sm-disable --compositor=xrender 2>"$work/wm-$scheme.log" &
  wm=$!
  pids+=("$wm")
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
  "$tool" "$root/web" "$out" "$scheme"
  kill "$wm"
  wait "$wm" 2>/dev/null || true
done

# Rounded corners show the black screen behind them: make those transparent (the frame's top
# corners; all four of the progress panel's, which is see-through under the compositor).
clear_corners() {  # clear_corners FILE top|all
  local width height draw
  width=$(identify -format '%w' "$1")
  height=$(identify -format '%h' "$1")
  draw=(-draw "matte 0,0 floodfill" -draw "matte $((width - 1)),0 floodfill")
  if [[ $2 == all ]]; then
    draw+=(-draw "matte 0,$((height - 1)) floodfill"
      -draw "matte $((width - 1)),$((height - 1)) floodfill")
  fi
  mogrify -alpha set -fuzz 3% -fill none "${draw[@]}" "$1"
}
for file in "$out"/{pair,devices,accept,choose,setup}-{light,dark}.png; do
  clear_corners "$file" top
done
for file in "$out"/{progress,progress-done,progress-waiting}-{light,dark}.png; do
  clear_corners "$file" all
done
mogrify -strip -define png:compression-level=9 -define png:compression-filter=5 \
  "$out"/{pair,devices,accept,choose,setup,progress,progress-done,progress-waiting}-{light,dark}.png
echo "capture: done"
