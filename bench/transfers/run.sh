#!/usr/bin/env bash
# Transfer throughput and memory of the program beside nginx, on loopback with TLS:
#  - a 1 GiB upload (PUT into a file) and download over HTTP/1.1 and HTTP/2 (curl), MB/s, and
#    the processor time per GiB of each server and of curl (when curl's equals the transfer's
#    wall time, curl is what limits it);
#  - the program's peak resident memory (VmHWM) after the uploads;
#  - 2,000 waiting inbox polls: memory, and how long until the last one is answered once a
#    file is queued.
#   bench/transfers/run.sh [size in MiB, default 1024] [polls, default 2000]
# Needs a release build (build/release/tessary and poll_clients), nginx, curl and python3.
# Everything runs in a network namespace of its own (only loopback) with a temporary home.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ -z "${TESSARY_BENCH_NS:-}" ]; then
  TESSARY_BENCH_NS=1 exec unshare -rn bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

size_mib=${1:-1024}
polls=${2:-2000}
program=$PWD/build/release/tessary
clients=$PWD/build/release/bench/transfers/poll_clients
[ -x "$program" ] && [ -x "$clients" ] ||
  { echo "build first: cmake --build --preset release --target tessary poll_clients"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx missing"; exit 1; }
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the program, with one paired phone that is always accepted ----
home=$work/home
mkdir -p "$home/run" "$home/.config/Tessary"
token=bench-token
digest=$(printf %s "$token" | sha256sum | cut -d' ' -f1)
cat > "$home/.config/Tessary/config.toml" <<TOML
pc_name = "Bancada"
jpeg_quality = 90
autostart = false

[[devices]]
id = "b0b0b0b0b0b0b0b0"
name = "iPhone de teste"
token = "sha256:$digest"
always_accept = true
paired_at = "2025-03-07 9:41:05.25 +00:00:00"
last_seen = 0
model = ""
TOML
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_RUNTIME_DIR=$home/run COMPUTERNAME=Bancada DISPLAY= WAYLAND_DISPLAY= LANG=C.UTF-8
"$program" >"$work/program.out" 2>&1 &
program_pid=$!
pids+=($program_pid)
for _ in $(seq 100); do grep -q "App        :" "$home/.config/Tessary/tessary.log" 2>/dev/null && break; sleep 0.1; done
host=$(sed -n 's|.*App        : https://\([^:]*\):8443/.*|\1|p' "$home/.config/Tessary/tessary.log" | head -1)
ours=(--resolve "$host:8443:127.0.0.1" --cacert "$home/.config/Tessary/certs/ca.crt.pem"
      -H "Authorization: Bearer $token")
ours_url=https://$host:8443

# ---- nginx, with its own certificate, PUT into files (WebDAV) and static GET ----
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ng.key" \
  -out "$work/ng.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1
mkdir -p "$work/www" "$work/body"
cat > "$work/nginx.conf" <<NGINX
worker_processes $(nproc);
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
user root;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:19443 ssl http2;
    ssl_certificate $work/ng.pem;
    ssl_certificate_key $work/ng.key;
    root $work/www;
    client_max_body_size 0;
    location / { dav_methods PUT; create_full_put_path on; }
  }
}
NGINX
/usr/sbin/nginx -c "$work/nginx.conf" &
pids+=($!)
sleep 1
ng=(--cacert "$work/ng.pem")
ng_url=https://127.0.0.1:19443

head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/big.bin"
bytes=$(stat -c %s "$work/big.bin")
sync

# Processor time (clock ticks) used so far by the given processes.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $t; }
nginx_workers=$(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')
hz=$(getconf CLK_TCK)

# One transfer: "seconds server-ticks curl-ticks", the processor time the server and curl took.
timed() {  # transfer-function processes...
  local run=$1; shift
  local before seconds stat curl_before
  before=$(ticks "$@")
  read -r -a stat <"/proc/$BASHPID/stat"
  curl_before=$((stat[15] + stat[16]))
  seconds=$("$run" -s -S -o /dev/null -w '%{time_total}')
  read -r -a stat <"/proc/$BASHPID/stat"
  echo "$seconds $(($(ticks "$@") - before)) $((stat[15] + stat[16] - curl_before))"
}

# One line: MB/s (10^6 bytes per second) of ours and of nginx, each the median of seven curl
# transfers, and the processor time per GiB of each server and of curl beside it. A single
# transfer on a shared machine varies by a tenth either way and the machine drifts, so the two
# take turns, which goes first alternates, and each turn starts with nothing left to write back.
compare() {  # label our-transfer nginx-transfer (functions given the curl timing arguments)
  local label=$1 o=() n=() turn
  for turn in 1 2 3 4 5 6 7; do
    if ((turn % 2)); then
      o+=("$(timed "$2" "$program_pid")")
      n+=("$(timed "$3" $nginx_workers)")
    else
      n+=("$(timed "$3" $nginx_workers)")
      o+=("$(timed "$2" "$program_pid")")
    fi
    rm -f "$home/Downloads/Tessary/input/"up*.bin "$work/www/"up*.bin
    sync
  done
  python3 - "$label" "$bytes" "$hz" "$(IFS=,; echo "${o[*]}")" "$(IFS=,; echo "${n[*]}")" <<'PY'
import statistics, sys
label, size, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def figures(turns):
    turns = [t.split() for t in turns.split(",")]
    seconds = statistics.median(float(t[0]) for t in turns)
    per_gib = lambda i: statistics.median(int(t[i]) for t in turns) / hz * 2**30 / size
    return size / seconds / 1e6, per_gib(1), per_gib(2)
(o, oc, ocurl), (n, nc, ncurl) = figures(sys.argv[4]), figures(sys.argv[5])
print(f"{label:<20} {o:7.0f} MB/s {n:7.0f} MB/s {o / n:6.2f}   {oc:5.2f} s {nc:5.2f} s"
      f"    {ocurl:5.2f} s {ncurl:5.2f} s")
PY
}

open_batch() {
  curl -s -S "${ours[@]}" -X POST -H 'Content-Type: application/json' \
    --data "{\"count\":10,\"bytes\":$((bytes * 10))}" "$ours_url/api/batches" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["batch_id"])'
}

start_rss=$(sed -n 's/^VmRSS:\s*//p' /proc/$program_pid/status)
echo "$size_mib MiB over loopback TLS; $(nproc) processors"
printf '%-20s %12s %12s %6s   %s    %s\n' transfer ours nginx ratio \
  "server s/GiB (ours, nginx)" "curl s/GiB (with ours, nginx)"
batch=$(open_batch)
for proto in 1.1 2; do
  flag=$([ $proto = 2 ] && echo --http2 || echo --http1.1)
  up_ours() { curl "$@" "${ours[@]}" "$flag" -T "$work/big.bin" \
    "$ours_url/api/batches/$batch/files?name=up$proto.bin"; }
  up_nginx() { curl "$@" "${ng[@]}" "$flag" -T "$work/big.bin" "$ng_url/up$proto.bin"; }
  compare "upload http/$proto" up_ours up_nginx
done
hwm=$(sed -n 's/^VmHWM:\s*//p' /proc/$program_pid/status)

# Downloads: the uploaded file queued for the phone.
cp "$work/big.bin" "$work/www/big.bin"
sync
"$program" --send "$work/big.bin" >/dev/null 2>&1
id=""
for _ in $(seq 100); do
  id=$(curl -s "${ours[@]}" "$ours_url/api/inbox" |
    python3 -c 'import json,sys; i=json.load(sys.stdin)["items"]; print(i[0]["id"] if i else "")')
  [ -n "$id" ] && break
  sleep 0.2
done
for proto in 1.1 2; do
  flag=$([ $proto = 2 ] && echo --http2 || echo --http1.1)
  down_ours() { curl "$@" "${ours[@]}" "$flag" "$ours_url/api/inbox/$id"; }
  down_nginx() { curl "$@" "${ng[@]}" "$flag" "$ng_url/big.bin"; }
  compare "download http/$proto" down_ours down_nginx
done
echo "ours: peak resident memory during the uploads (VmHWM) $hwm; $start_rss before them"
echo "      (the libraries mapped at start-up, WebKitGTK above all, are most of it)"
curl -s -o /dev/null "${ours[@]}" -X POST "$ours_url/api/inbox/$id/ack"
rm -f "$work/www/big.bin" "$work/www/"up*.bin "$home/Downloads/Tessary/input/"up*.bin

# ---- long polls ----
# poll_clients holds every poll on a connection of its own and notes when each answer reaches
# its socket; the first comes as the file is queued, so the spread from first to last is the
# program's time to answer them all.
echo "$polls waiting inbox polls over HTTP/1.1:"
rss() { sed -n 's/^VmRSS:\s*//p' /proc/$program_pid/status; }
before=$(rss)
"$clients" "$polls" 127.0.0.1 8443 "$host" "$home/.config/Tessary/certs/ca.crt.pem" "$token" \
  >"$work/polls.out" 2>&1 &
poller=$!
for _ in $(seq 600); do grep -q ready "$work/polls.out" && break; sleep 0.1; done
sleep 0.5  # every request has reached its handler
waiting=$(rss)
echo x > "$work/queued.txt"
"$program" --send "$work/queued.txt" >/dev/null 2>&1
wait $poller || true
echo "  memory before $before, with $polls polls waiting $waiting"
echo "  $(grep -v ready "$work/polls.out")"
