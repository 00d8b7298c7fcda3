#!/usr/bin/env bash
# The program as its own installer on a virtual display: a downloaded copy (outside any build
# tree) installs itself through its page, a second start hands over to the installed copy,
# and --uninstall removes it, with and without the settings. Runs inside xvfb-run; the
# programs run in a private network namespace, in a home folder of their own.
set -euo pipefail
bin="$1"
work=$(mktemp -d)
home="$work/home"
installed="$home/.local/share/Tessary/app/tessary"
data="$home/.config/Tessary"

cleanup() {
  # The installed copy runs detached from us: end it by its process id.
  for p in /proc/[0-9]*; do
    if [[ "$(readlink "$p/exe" 2>/dev/null || true)" == "$installed"* ]]; then
      kill -9 "${p#/proc/}" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/download" "$home/run"
chmod 700 "$home/run"
cp "$bin" "$work/download/tessary"
download="$work/download/tessary"

fail() { echo "FAIL: $*"; echo "--- log"; cat "$data/tessary.log" 2>/dev/null || true; exit 1; }

run() {
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" COMPUTERNAME="PC-Teste" \
    LANG=C.UTF-8 TESSARY_LANG=en unshare -rn "$@"
}

# The id of the visible window with this exact title, if any.
window_id() {
  xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true
}
wait_window() {
  local id=""
  for _ in $(seq 1 240); do
    id=$(window_id "$1")
    [[ -n "$id" ]] && { sleep 0.5; echo "$id"; return 0; }
    sleep 0.25
  done
  return 1
}
wait_no_window() {
  for _ in $(seq 1 240); do
    [[ -z "$(window_id "$1")" ]] && return 0
    sleep 0.25
  done
  return 1
}
size_of() { xwininfo -id "$1" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
press() {
  local id="$1"; shift
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  sleep 0.3
  xdotool key --delay 150 "$@"
}
wait_exit() {
  for _ in $(seq 1 240); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; return $?; }
    sleep 0.25
  done
  return 124
}
# The window shows before its page has loaded: Return is pressed until it has its effect (a
# press while the operation runs is ignored by the page).
press_until() {
  local id="$1" check="$2"
  for _ in $(seq 1 30); do
    eval "$check" && return 0
    press "$id" Return 2>/dev/null || true
    for _ in $(seq 1 8); do eval "$check" && return 0; sleep 0.25; done
  done
  return 1
}
installed_running() {
  for p in /proc/[0-9]*; do
    [[ "$(readlink "$p/exe" 2>/dev/null || true)" == "$installed" ]] && return 0
  done
  return 1
}

install_through_the_page() {
  run "$download" >"$work/setup.out" 2>&1 &
  local setup=$!
  local id
  id=$(wait_window "Tessary Setup") || fail "no setup window"
  [[ "$(size_of "$id")" == "440x380" ]] || fail "setup window size $(size_of "$id")"
  press_until "$id" '! kill -0 $setup 2>/dev/null' || fail "the setup window did not close after installing"
  wait_exit "$setup" || fail "the setup did not end"
  [[ -x "$installed" ]] || fail "nothing installed"
  grep -qx "X-Tessary-Version=0.1.10" "$home/.local/share/applications/tessary.desktop" \
    || fail "the desktop entry is not registered"
  pair=$(wait_window "Tessary") || fail "the installed copy shows no pairing window"
  installed_running || fail "the installed copy is not running"
}

# 1. Nothing installed: the setup window; installing starts the copy with its pairing window.
install_through_the_page
[[ "$(size_of "$pair")" == "460x600" ]] || fail "pairing window size $(size_of "$pair")"

# 2. The same version started again: no setup window, the running copy shows its pairing
#    window (closed first through its own button).
xdotool mousemove --window "$pair" 230 552 click 1
wait_no_window "Tessary" || fail "the pairing window did not close"
run "$download" >"$work/again.out" 2>&1 &
again=$!
wait_exit "$again" || fail "the second start did not end"
wait_window "Tessary" >/dev/null || fail "the running copy did not show its pairing window"
[[ -z "$(window_id "Tessary Setup")" ]] || fail "a setup window opened for the same version"

# 3. Uninstall keeping the settings.
mkdir -p "$home/Downloads/Tessary/output" "$home/Downloads/Tessary/input"
echo x >"$home/Downloads/Tessary/input/received.jpg"
run "$installed" --uninstall >"$work/uninstall.out" 2>&1 &
setup=$!
id=$(wait_window "Uninstall Tessary") || fail "no uninstall window"
[[ "$(size_of "$id")" == "440x430" ]] || fail "uninstall window size $(size_of "$id")"
echo '[]' >"$data/outbox.json"
press_until "$id" '[[ ! -d $home/Downloads/Tessary/output ]]' || fail "the uninstall did not run"
sleep 1
press_until "$id" '! kill -0 $setup 2>/dev/null' || fail "the uninstall window did not close"
wait_exit "$setup" || fail "the uninstall did not end"
[[ -f "$data/config.toml" ]] || fail "config.toml was removed"
[[ -f "$data/certs/ca.key.pem" ]] || fail "the authority was removed"
[[ ! -e "$data/outbox.json" ]] || fail "outbox.json is still there"
[[ ! -e "$home/Downloads/Tessary/output" ]] || fail "the output folder is still there"
[[ -f "$home/Downloads/Tessary/input/received.jpg" ]] || fail "a received file was removed"
[[ ! -e "$home/.local/share/Tessary/app" ]] || fail "the installation folder is still there"
[[ ! -e "$home/.local/share/applications/tessary.desktop" ]] || fail "the desktop entry remains"
installed_running && fail "the installed copy still runs"
# The web views stored nothing, and the program's own folder went with what it held.
for left in "$home/.local/share/tessary" "$home/.cache/tessary" "$home/.local/share/Tessary"; do
  [[ ! -e "$left" ]] || fail "$left is still there"
done

# 4. Install again, then uninstall with the box checked: the data folder goes too, and so
#    does what the web views of an earlier version stored.
install_through_the_page
mkdir -p "$home/.local/share/tessary/storage" "$home/.cache/tessary/WebKitCache"
echo x >"$home/.cache/tessary/WebKitCache/entry"
run "$installed" --uninstall >"$work/uninstall2.out" 2>&1 &
setup=$!
id=$(wait_window "Uninstall Tessary") || fail "no uninstall window"
sleep 3  # the keys below need the loaded page
press "$id" shift+Tab shift+Tab space Tab Tab Return
for _ in $(seq 1 240); do [[ -d "$data" ]] || break; sleep 0.25; done
sleep 1
press_until "$id" '! kill -0 $setup 2>/dev/null' || fail "the uninstall window did not close"
wait_exit "$setup" || fail "the uninstall did not end"
[[ ! -e "$data" ]] || fail "the data folder is still there"
[[ -f "$home/Downloads/Tessary/input/received.jpg" ]] || fail "a received file was removed"
[[ ! -e "$home/.local/share/Tessary/app" ]] || fail "the installation folder is still there"
for left in "$home/.local/share/tessary" "$home/.cache/tessary" "$home/.local/share/Tessary"; do
  [[ ! -e "$left" ]] || fail "$left is still there"
done
echo "ok"
