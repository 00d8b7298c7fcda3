#!/usr/bin/env bash
# A small private network for the whole-program mDNS tests: run as root, it re-enters itself
# inside new network, mount and PID namespaces (so everything it starts dies with it), gives
# the network one interface holding 10.0.0.5, and starts the program with its own system bus
# and avahi-daemon in the order the scenario asks for. It only gathers what it sees into the
# work folder; the test reads and judges it.
#
#   avahi_world.sh SCENARIO WORK_DIR TESSARY_BIN
#   daemon-first  bus and daemon up, then the program
#   late-daemon   the program first, without bus or daemon; then both arrive, the daemon
#                 leaves and comes back
#   name-taken    another program already announces a service named "Tessary"
#   network-late  the interface gets its address only after the program started
# Exit 77, with the reason in WORK_DIR/skip, when this machine cannot host the test.
set -u

scenario=$1 work=$2 bin=$3
address=10.0.0.5
computer=Mdns-Teste
host=tessary-mdns-teste.local

skip() {
  echo "$1" >"$work/skip"
  exit 77
}

if [ -z "${TESSARY_IN_WORLD:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root for a private network with its own interface"
  for tool in unshare ip dbus-daemon avahi-daemon avahi-resolve avahi-browse avahi-publish; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  TESSARY_IN_WORLD=1 exec unshare --net --mount --pid --fork --mount-proc \
    bash "$0" "$scenario" "$work" "$bin"
fi

# avahi-daemon keeps its pid file and socket under /run: give this world its own /run.
mount -t tmpfs tmpfs /run || skip "cannot mount a private /run"

# A dummy interface where the kernel has the module; a veth pair otherwise (same effect:
# one multicast-capable interface holding the address).
iface=dummy0
if ! ip link add "$iface" type dummy 2>/dev/null; then
  iface=tess0
  ip link add "$iface" type veth peer name tess1 || skip "cannot create a network interface"
  ip link set tess1 up
fi
ip link set "$iface" multicast on
[ "$scenario" = network-late ] || ip addr add "$address/24" dev "$iface"
ip link set "$iface" up
ip link set lo up
echo "$iface" > "$work/interface"

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat > "$work/avahi.conf" <<CONF
[server]
host-name=rede-de-teste
use-ipv4=yes
use-ipv6=no
allow-interfaces=$iface
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

start_bus() {
  dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >>"$work/bus.out" 2>&1 &
  bus_pid=$!
  for _ in $(seq 50); do [ -S "$work/system_bus_socket" ] && return; sleep 0.1; done
}
start_avahi() {
  avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits \
    >>"$work/avahi.out" 2>&1 &
  avahi_pid=$!
  for _ in $(seq 50); do grep -q "Server startup complete" "$work/avahi.out" && return; sleep 0.1; done
}
stop_avahi() {
  kill "$avahi_pid"; wait "$avahi_pid" 2>/dev/null
  : > "$work/avahi.out"
}

start_program() {
  mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/runtime"
  chmod 700 "$work/runtime"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" \
    COMPUTERNAME="$computer" "$bin" --login >"$work/program.out" 2>&1 &
  program_pid=$!
  log="$work/config/Tessary/tessary.log"
  # Up once the banner is out (or the program ended on its own).
  for _ in $(seq 100); do
    grep -q "App        :" "$log" 2>/dev/null && return
    kill -0 "$program_pid" 2>/dev/null || return
    sleep 0.1
  done
}
program_alive() {
  if kill -0 "$program_pid" 2>/dev/null; then echo yes; else echo no; fi >"$work/$1"
}

# Waits until the name resolves (Avahi answers from its own records, so this is quick once
# the announcement is established); keeps the last answer.
resolve() {
  local deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    avahi-resolve -4 -n "$host" >"$work/$1" 2>&1
    grep -q "$address" "$work/$1" && return
    sleep 0.5
  done
}
browse() {
  local deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    avahi-browse -rpt _tessary._tcp >"$work/$1" 2>&1
    grep -q "^=" "$work/$1" && return
    sleep 0.5
  done
}
thread_names() {
  cat /proc/"$program_pid"/task/*/comm >"$work/threads" 2>/dev/null
}

case $scenario in
  daemon-first)
    start_bus
    start_avahi
    start_program
    resolve resolved
    browse browsed
    thread_names
    program_alive alive
    ;;
  late-daemon)
    start_program
    sleep 2
    program_alive alive-without-daemon
    start_bus
    start_avahi
    resolve resolved
    # The daemon leaves and comes back: the announcement must follow it.
    stop_avahi
    sleep 1
    start_avahi
    resolve resolved-again
    browse browsed
    program_alive alive
    ;;
  name-taken)
    start_bus
    start_avahi
    avahi-publish -s Tessary _tessary._tcp 9 >"$work/other.out" 2>&1 &
    for _ in $(seq 50); do grep -q "Established" "$work/other.out" && break; sleep 0.1; done
    start_program
    resolve resolved
    browse browsed
    program_alive alive
    ;;
  network-late)
    start_bus
    start_avahi
    start_program
    sleep 1
    ip addr add "$address/24" dev "$iface"
    resolve resolved
    browse browsed
    program_alive alive
    ;;
  *)
    echo "unknown scenario: $scenario" >&2
    exit 2
    ;;
esac
exit 0
