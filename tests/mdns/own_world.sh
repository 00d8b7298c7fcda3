#!/usr/bin/env bash
# Two machines for the tests of the program's own mDNS responder: run as root, it re-enters
# itself inside new network, mount and PID namespaces (so everything it starts dies with it).
# That namespace is the client, 10.0.0.6, with its own system bus and avahi-daemon; a second
# network namespace "pc", joined to it by a veth pair, holds 10.0.0.5 and runs the responder
# (as nobody) or the program. The client looks the PC up with avahi-resolve and avahi-browse.
# The script only gathers what it sees into the work folder; the test reads and judges it.
#
#   own_world.sh SCENARIO WORK_DIR RESPONDER_TOOL TESSARY_BIN
#   found-then-gone  found by name and service; then the responder is told to exit, and the
#                    service leaves the client's browser
#   name-taken       the client already announces a service named "Tessary"
#   host-taken       the client already holds the host name, at another address
#   address-change   the PC's address changes to 10.0.0.7, then the responder reads it again
#   shared-port      a system avahi-daemon on the PC already holds port 5353
#   program          the whole program, with TESSARY_MDNS=own, named by its host name
#   two-pcs          a second PC with its own responder comes up claiming "Tessary" too
#   two-networks     the PC has a second address on a second network: found on both
#   port-held        the whole program, while another program holds port 5353 exclusively
#   hostile          one-shot queries around the size limit and malformed datagrams, sent
#                    straight to the responder; then it must still answer
#   windows-program  the Windows program under Wine (TESSARY_BIN is tessary.exe, the
#                    RESPONDER_TOOL its channel writer): found, then told to quit, and gone
# Exit 77, with the reason in WORK_DIR/skip, when this machine cannot host the test.
set -u

scenario=$1 work=$2 tool=$3 bin=$4
host=tessary-mdns-teste.local

skip() {
  echo "$1" >"$work/skip"
  exit 77
}

if [ -z "${TESSARY_IN_WORLD:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root for a private network with two namespaces"
  for tool_name in unshare ip setpriv dbus-daemon avahi-daemon avahi-resolve avahi-browse avahi-publish; do
    command -v "$tool_name" >/dev/null || skip "$tool_name is not installed"
  done
  TESSARY_IN_WORLD=1 exec unshare --net --mount --pid --fork --mount-proc \
    bash "$0" "$scenario" "$work" "$tool" "$bin"
fi

# avahi-daemon keeps its pid file and socket under /run, ip its namespaces: a private /run.
mount -t tmpfs tmpfs /run || skip "cannot mount a private /run"
ip netns add pc || skip "cannot create a network namespace"
ip link add tess0 type veth peer name tess1 netns pc || skip "cannot create a veth pair"
pc() { ip netns exec pc "$@"; }
ip link set lo up
ip addr add 10.0.0.6/24 dev tess0
ip link set tess0 multicast on up
pc ip link set lo up
pc ip addr add 10.0.0.5/24 dev tess1
pc ip link set tess1 multicast on up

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
avahi_conf() {  # NAME INTERFACE DBUS
  cat <<CONF
[server]
host-name=$1
use-ipv4=yes
use-ipv6=no
allow-interfaces=$2
enable-dbus=$3
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
}
client_interfaces=tess0
if [ "$scenario" = two-networks ]; then
  # A second network between the same two machines: the PC's Wi-Fi beside its cable.
  ip link add tess2 type veth peer name tess3 netns pc || skip "cannot create a veth pair"
  ip addr add 192.168.7.6/24 dev tess2
  ip link set tess2 multicast on up
  pc ip addr add 192.168.7.5/24 dev tess3
  pc ip link set tess3 multicast on up
  client_interfaces=tess0,tess2
fi
avahi_conf rede-de-teste "$client_interfaces" yes > "$work/avahi.conf"

dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >>"$work/bus.out" 2>&1 &
for _ in $(seq 50); do [ -S "$work/system_bus_socket" ] && break; sleep 0.1; done
avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits >>"$work/avahi.out" 2>&1 &
for _ in $(seq 100); do grep -q "Server startup complete" "$work/avahi.out" && break; sleep 0.1; done

wait_for() {  # PATTERN FILE SECONDS
  local deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    grep -q "$1" "$2" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# The responder reads its orders from a pipe that this script holds open on descriptor 3:
# "again" to read the addresses anew; closing the pipe makes it say goodbye and exit.
start_responder() {
  mkfifo "$work/responder.in"
  # Not through pc(): a function in the background is a subshell, and $! would be its pid.
  ip netns exec pc setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" "${host%.local}.local" \
    <"$work/responder.in" >"$work/responder.out" 2>&1 &
  responder_pid=$!
  exec 3>"$work/responder.in"
  wait_for "anunciando\|indisponível\|mDNS: " "$work/responder.out" 10
}

# Waits until the name resolves to ADDRESS; keeps the last answer.
resolve() {  # FILE ADDRESS [NAME]
  local deadline=$((SECONDS + 20))
  while [ $SECONDS -lt $deadline ]; do
    avahi-resolve -4 -n "${3:-$host}" >"$work/$1" 2>&1
    grep -q "$2" "$work/$1" && return
    sleep 0.5
  done
}
# Waits until a resolved service line matches PATTERN; keeps the last listing.
browse() {  # FILE PATTERN
  local deadline=$((SECONDS + 20))
  while [ $SECONDS -lt $deadline ]; do
    avahi-browse -rpt _tessary._tcp >"$work/$1" 2>&1
    grep -q "$2" "$work/$1" && return
    sleep 0.5
  done
}

# The whole program in the PC's namespace with its own responder. No COMPUTERNAME: the name
# comes from the PC's own host name, as for a real user.
start_program() {
  mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/runtime"
  chmod 700 "$work/runtime"
  ip netns exec pc unshare --uts sh -c 'hostname Mdns-Teste && exec "$@"' sh \
    env -u DISPLAY -u WAYLAND_DISPLAY -u COMPUTERNAME TESSARY_MDNS=own HOME="$work/home" \
    XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    XDG_RUNTIME_DIR="$work/runtime" "$bin" --login >"$work/program.out" 2>&1 &
  program_pid=$!
  wait_for "App        :" "$work/config/Tessary/tessary.log" 10
}

case $scenario in
  found-then-gone)
    start_responder
    resolve resolved 10.0.0.5
    browse browsed "^="
    avahi-browse -p _tessary._tcp >"$work/live" 2>&1 3>&- &  # not a writer of the pipe
    live_pid=$!
    wait_for "^+" "$work/live" 10
    exec 3>&-
    for _ in $(seq 50); do kill -0 "$responder_pid" 2>/dev/null || break; sleep 0.2; done
    if kill -0 "$responder_pid" 2>/dev/null; then
      kill -9 "$responder_pid"
      echo "still running" >"$work/responder-exit"
    else
      wait "$responder_pid"
      echo $? >"$work/responder-exit"
    fi
    wait_for "^-" "$work/live" 10
    kill "$live_pid"
    avahi-resolve -4 -n "$host" >"$work/resolved-after" 2>&1
    ;;
  name-taken)
    avahi-publish -s Tessary _tessary._tcp 9 >"$work/other.out" 2>&1 &
    wait_for "Established" "$work/other.out" 10
    start_responder
    browse browsed "^=.*Tessary\\\\032\\\\0352;.*;10.0.0.5;8443;"
    ;;
  host-taken)
    avahi-publish -a "$host" 10.0.0.9 >"$work/other.out" 2>&1 &
    wait_for "Established" "$work/other.out" 10
    start_responder
    wait_for "em uso" "$work/responder.out" 10
    sleep 2
    avahi-resolve -4 -n "$host" >"$work/resolved" 2>&1
    avahi-browse -rpt _tessary._tcp >"$work/browsed" 2>&1
    ;;
  address-change)
    start_responder
    resolve resolved 10.0.0.5
    pc ip addr del 10.0.0.5/24 dev tess1
    pc ip addr add 10.0.0.7/24 dev tess1
    echo again >&3
    wait_for "anunciando \[10.0.0.7\]" "$work/responder.out" 10
    resolve resolved-again 10.0.0.7
    browse browsed "10.0.0.7"
    ;;
  shared-port)
    avahi_conf pc-do-sistema tess1 no > "$work/pc-avahi.conf"
    ip netns exec pc unshare --mount bash -c 'mount -t tmpfs tmpfs /run && exec avahi-daemon -f "$1" \
      --no-drop-root --no-chroot --no-rlimits' sh "$work/pc-avahi.conf" >"$work/pc-avahi.out" 2>&1 &
    wait_for "Server startup complete" "$work/pc-avahi.out" 10
    start_responder
    resolve resolved 10.0.0.5
    browse browsed "^="
    resolve resolved-system 10.0.0.5 pc-do-sistema.local
    ;;
  program)
    start_program
    resolve resolved 10.0.0.5
    browse browsed "^="
    cat /proc/"$program_pid"/task/*/comm >"$work/threads" 2>/dev/null
    ;;
  two-pcs)
    start_responder
    wait_for "anunciando" "$work/responder.out" 10
    resolve resolved 10.0.0.5
    # Another PC with Tessary (the client machine, beside its avahi-daemon) claims the same
    # instance name: the first one defends it, the newcomer moves on.
    sleep 60 | setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" tessary-outro.local \
      >"$work/other.out" 2>&1 3>&- &
    wait_for "já está em uso" "$work/other.out" 10
    browse browsed "^=.*Tessary\\\\032\\\\0352;.*;10.0.0.6;8443;"
    ;;
  two-networks)
    start_responder
    browse browsed "^=;tess2;.*;8443;"
    browse browsed "^=;tess0;.*;8443;"
    ;;
  port-held)
    # Another program holds 5353 without letting anyone share it.
    ip netns exec pc python3 -c 'import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 5353))
print("bound", flush=True)
time.sleep(60)' >"$work/holder.out" 2>&1 &
    wait_for "bound" "$work/holder.out" 10
    start_program
    sleep 1
    if kill -0 "$program_pid" 2>/dev/null; then echo yes; else echo no; fi >"$work/alive"
    ;;
  windows-program)
    # Wine's server owns the sockets, so it must start in the PC's namespace: none may run.
    wine_run="$(dirname "$0")/../windows/wine_run.sh"
    "$wine_run" --stop
    host=tessary-tessary-wine.local
    ip netns exec pc env -u DISPLAY "$wine_run" "$bin" --login >"$work/program.out" 2>&1 &
    program_pid=$!
    resolve resolved 10.0.0.5
    browse browsed "^="
    avahi-browse -p _tessary._tcp >"$work/live" 2>&1 &
    live_pid=$!
    wait_for "^+" "$work/live" 10
    pc "$wine_run" "$tool" quit >"$work/quit.out" 2>&1
    wait "$program_pid"
    echo $? >"$work/program-exit"
    # Its goodbye takes the service away at once; without one, Avahi would keep it for minutes.
    wait_for "^-" "$work/live" 10
    kill "$live_pid"
    "$wine_run" --stop
    ;;
  hostile)
    start_responder
    resolve resolved 10.0.0.5
    python3 - "$work/hostile" <<'PY'
import socket, struct, sys
# A one-shot query (from a port other than 5353) for the host's address: answered straight
# back to the sender. Bytes after the question are padding the reader skips.
name = b"".join(bytes([len(l)]) + l for l in b"tessary-mdns-teste.local".split(b".")) + b"\0"
query = struct.pack(">6H", 0x1234, 0, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1)
def ask(packet):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    s.sendto(packet, ("10.0.0.5", 5353))
    try:
        return "answered" if s.recvfrom(65535)[0][:2] == b"\x12\x34" else "other"
    except socket.timeout:
        return "silent"
    finally:
        s.close()
results = {
    "plain": ask(query),
    "9000 bytes": ask(query.ljust(9000, b"\0")),
    "9001 bytes": ask(query.ljust(9001, b"\0")),
    "60000 bytes": ask(query.ljust(60000, b"\0")),
    "pointer loop": ask(struct.pack(">6H", 0x1234, 0, 1, 0, 0, 0) + b"\xc0\x0c\0\1\0\1"),
    "counts lie": ask(struct.pack(">6H", 0x1234, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF) + name),
    "after": ask(query),
}
with open(sys.argv[1], "w") as out:
    for k, v in results.items():
        out.write(f"{k}: {v}\n")
PY
    ;;
  *)
    echo "unknown scenario: $scenario" >&2
    exit 2
    ;;
esac
exit 0
