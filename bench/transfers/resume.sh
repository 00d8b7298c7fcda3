#!/usr/bin/env bash
# An upload cut off half-way and resumed, over HTTP/1.1 and HTTP/2 (curl, TLS, loopback): the
# first try stops at half the file, the phone asks how much arrived and sends the rest.
# Prints where the cut fell, the bytes sent again (sent in all minus the file's size) as bytes
# and as a share of the file, and whether the saved file is byte-identical.
#   bench/transfers/resume.sh [size in MiB, default 1024]
# Needs a release build (build/release/tessary), curl and python3.
# Everything runs in a network namespace of its own (only loopback) with a temporary home.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ -z "${TESSARY_BENCH_NS:-}" ]; then
  TESSARY_BENCH_NS=1 exec unshare -rn bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

size_mib=${1:-1024}
size=$((size_mib << 20))
program=$PWD/build/release/tessary
[ -x "$program" ] || { echo "build first: cmake --build --preset release --target tessary"; exit 1; }

work=$(mktemp -d)
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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
log=$home/.config/Tessary/tessary.log
for _ in $(seq 100); do grep -q "App        :" "$log" 2>/dev/null && break; sleep 0.1; done
host=$(sed -n 's|.*App        : https://\([^:]*\):8443/.*|\1|p' "$log" | head -1)
ours=(--resolve "$host:8443:127.0.0.1" --cacert "$home/.config/Tessary/certs/ca.crt.pem"
      -H "Authorization: Bearer $token")
url=https://$host:8443
input=$home/Downloads/Tessary/input

head -c "$size" /dev/urandom > "$work/video.mov"
want=$(sha256sum < "$work/video.mov" | cut -d' ' -f1)

# Bytes a curl run sent, whatever ended it.
sent_by() { sed -n 's/^sent \([0-9]*\)$/\1/p' "$1" | tail -1; }

echo "file: $size bytes"
for proto in http1.1 http2; do
  batch=$(curl -s "${ours[@]}" --$proto -H 'Content-Type: application/json' \
    --data "{\"count\":1,\"bytes\":$size}" "$url/api/batches" |
    sed -n 's/.*"batch_id":"\([0-9a-f]*\)".*/\1/p')
  target="$url/api/batches/$batch/files?name=video-$proto.mov"
  # The first try gives the network exactly half the file, then its connection is cut at
  # once: whatever was still on its way is lost, as when Wi-Fi drops. It names the file's
  # size with Content-Range, since a body fed from a pipe has no length.
  half=$((size / 2))
  rm -f "$work/fed"
  { head -c "$half" "$work/video.mov"; touch "$work/fed"; sleep 5; } |
    curl -s "${ours[@]}" --$proto -H "Content-Range: bytes 0-$((size - 1))/$size" -T - \
      -o /dev/null "$target" 2>/dev/null &
  curl_pid=$!  # the last command of the pipeline
  until [ -e "$work/fed" ]; do sleep 0.01; done
  kill -KILL "$curl_pid" 2>/dev/null || true
  wait "$curl_pid" 2>/dev/null || true
  first=$half
  # The phone asks how much arrived; the PC may still be reading the last bytes of the cut
  # connection, so it asks until the answer stands.
  kept=-1
  for _ in $(seq 50); do
    now=$(curl -s "${ours[@]}" --$proto "$target&size=$size" |
      sed -n 's/.*"received":\([0-9]*\).*/\1/p')
    [ "$now" = "$kept" ] && break
    kept=$now
    sleep 0.2
  done
  tail -c +$((kept + 1)) "$work/video.mov" > "$work/rest"
  code=$(curl -s "${ours[@]}" --$proto -H "Content-Range: bytes $kept-$((size - 1))/$size" \
    -T "$work/rest" -o "$work/answer" -w 'sent %{size_upload}\n%{http_code}' "$target" |
    tee "$work/second" | tail -1)
  second=$(sent_by "$work/second")
  got=$(sha256sum < "$input/video-$proto.mov" | cut -d' ' -f1)
  again=$((first + second - size))
  python3 - "$proto" "$size" "$first" "$kept" "$second" "$again" "$code" \
    "$([ "$got" = "$want" ] && echo yes || echo NO)" <<'PY'
import sys
proto, size, first, kept, second, again, code, same = sys.argv[1:]
size, first, kept, second, again = map(int, (size, first, kept, second, again))
print(f"{proto}: cut at {first} bytes ({first / size:.1%}), kept {kept}, rest sent {second} "
      f"(answer {code}); sent again {again} bytes = {again / size:.4%} of the file; "
      f"identical: {same}")
PY
  rm -f "$input/video-$proto.mov" "$work/rest"
done
