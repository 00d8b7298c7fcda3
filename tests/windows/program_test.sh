#!/bin/sh
# The whole program under Wine, driven from Linux in a network namespace of its own: HTTPS on
# both protocols through its own authority, pairing, a second copy handing files (a non-ASCII
# name, one past 4 GiB) over the named pipe, their listing and download, uploads with
# non-ASCII names on HTTP/1.1 and HTTP/2, a HEIC photo arriving as a JPEG, and "quit" ending
# it with 0. Explorer's "Send To" with the shortcut the program wrote hands a file the same
# way. The machine keeps whatever name Wine gives it.
#   program_test.sh [--unprivileged] tessary.exe channel_write.exe send_to.exe
# --unprivileged: root runs it as "nobody" instead, with a prefix and home that user owns and
# nothing else in its environment, as a user starts the program; other users run it as
# themselves.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = "--unprivileged" ]; then
  shift
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups test -r "$1" ||
      { echo "FALHOU: nobody não lê $1 (a pasta de build fecha-se a outros usuários?)" >&2; exit 1; }
    home=$(dirname "$TESSARY_WINE_PREFIX")
    mkdir -p "$home"
    chown nobody:nogroup "$home"
    exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env -i PATH="$PATH" HOME="$home" TESSARY_WINE_PREFIX="$TESSARY_WINE_PREFIX" "$0" "$@"
  fi
fi
if [ "${TESSARY_IN_NETNS:-}" != 1 ]; then
  # No display: the program runs without its desktop shell, as under Wine without X.
  unset DISPLAY WAYLAND_DISPLAY
  export TESSARY_IN_NETNS=1
  exec "$here/wine_run.sh" --netns "$0" "$@"
fi
exe=$1
writer=$2
send_to=$3
wine="$here/wine_run.sh"
prefix=$TESSARY_WINE_PREFIX
user_dir=$("$wine" --ready)
data="$user_dir/AppData/Roaming/Tessary"
rm -rf "$data" "$user_dir/Downloads/Tessary" "$user_dir/AppData/Local/Tessary"

fail() { echo "FALHOU: $*" >&2; kill "$pid" 2>/dev/null || true; exit 1; }

"$wine" "$exe" > "$prefix/../program_test.out" 2>&1 &
pid=$!
ok=
for _ in $(seq 1 120); do
  if info=$(curl -sk --max-time 5 --http1.1 https://127.0.0.1:8443/api/info); then ok=1; break; fi
  sleep 1
done
[ -n "$ok" ] || fail "sem resposta em 8443"
# Wine names the machine after the host's first label, upper case, at most 15 characters as
# Windows does; the phone finds the program by the name it announces, made of that name.
machine=$(uname -n | cut -d. -f1 | tr a-z A-Z | cut -c1-15)
[ "$(id -u)" -eq 0 ] && machine=TESSARY-WINE
echo "$info" | grep -q "\"pc\":\"$machine\"" || fail "informação (máquina $machine): $info"
host=$(sed -n 's|.*App *: https://\([^:/]*\):8443/.*|\1|p' "$data/tessary.log" | tail -n 1)
label=$(echo "$machine" | tr A-Z a-z | sed 's/[^a-z0-9]/-/g')
[ "$host" = "tessary-$label.local" ] || fail "nome anunciado: $host (máquina $machine)"
# From here on through the program's own authority, as the phone trusts it.
base="https://$host:8443"
tls() { curl -s --cacert "$data/certs/ca.crt.pem" --resolve "$host:8443:127.0.0.1" "$@"; }
v=$(tls --max-time 10 --http2 -o /dev/null -w '%{http_version} %{http_code}' $base/api/info)
[ "$v" = "2 200" ] || fail "HTTP/2: $v"

# The phone pairs while the display-less program is in pairing mode.
token=$(tls --max-time 20 -H 'Content-Type: application/json' -d '{"name":"iPhone da Ana"}' \
          "$base/api/pair" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || fail "pareamento"
phone() { tls --max-time 30 -H "Authorization: Bearer $token" "$@"; }

# A second copy forwards the files through the pipe; the name must arrive as it was typed, and
# a file past 4 GiB (sparse) with its whole length.
name='Férias ação.txt'
docs="$user_dir/Documents"
mkdir -p "$docs"
printf 'olá' > "$docs/$name"
truncate -s 4831838215 "$docs/big.mov"
win_docs="C:\\users\\$(basename "$user_dir")\\Documents"
"$wine" "$exe" "$win_docs\\$name" "$win_docs\\big.mov" || fail "segunda cópia"
inbox=
for _ in $(seq 1 60); do
  inbox=$(phone "$base/api/inbox") || true
  case "$inbox" in *big.mov*) break ;; esac
  sleep 1
done
echo "$inbox" | grep -q "\"name\":\"$name\",\"size\":4," || fail "caixa: $inbox"
echo "$inbox" | grep -q '"name":"big.mov","size":4831838215,' || fail "caixa: $inbox"
small=$(echo "$inbox" | sed -n "s/.*\"id\":\"\([^\"]*\)\",\"name\":\"$name\".*/\1/p")
big=$(echo "$inbox" | sed -n 's/.*"id":"\([^"]*\)","name":"big.mov".*/\1/p')
[ "$(phone "$base/api/inbox/$small")" = "olá" ] || fail "download"
# Only the head of the big one: its length is what a 32-bit size would cut.
phone --max-time 5 -D "$prefix/../big.headers" -o /dev/null "$base/api/inbox/$big" || true
grep -qi '^content-length: 4831838215' "$prefix/../big.headers" || fail "tamanho: $(cat "$prefix/../big.headers")"

# "Send To" from Explorer, through the shortcut this start wrote: the file's full path
# reaches the running copy through the pipe.
sent='Relatório final.txt'
printf 'enviado' > "$docs/$sent"
win_user="C:\\users\\$(basename "$user_dir")"
"$wine" "$send_to" "$win_user\\AppData\\Roaming\\Microsoft\\Windows\\SendTo" "$win_docs\\$sent" ||
  fail "Enviar para: $(ls "$user_dir/AppData/Roaming/Microsoft/Windows/SendTo")"
for _ in $(seq 1 60); do
  inbox=$(phone "$base/api/inbox") || true
  case "$inbox" in *"$sent"*) break ;; esac
  sleep 1
done
id=$(echo "$inbox" | sed -n "s/.*\"id\":\"\([^\"]*\)\",\"name\":\"$sent\".*/\1/p")
[ -n "$id" ] && [ "$(phone "$base/api/inbox/$id")" = enviado ] || fail "Enviar para, caixa: $inbox"

"$wine" "$writer" quit || fail "canal"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "saída $status"

# Uploads: the phone is trusted to send without asking (no display answers), on each protocol.
sed -i 's/^always_accept = false/always_accept = true/' "$data/config.toml"
"$wine" "$exe" >> "$prefix/../program_test.out" 2>&1 &
pid=$!
for _ in $(seq 1 120); do tls --max-time 5 -o /dev/null "$base/api/info" && break; sleep 1; done
for proto in http1.1 http2; do
  up="Foto $proto ç ã 日本.txt"
  batch=$(phone --$proto -H 'Content-Type: application/json' -d '{"count":1,"bytes":5}' \
            "$base/api/batches" | sed -n 's/.*"batch_id":"\([^"]*\)".*/\1/p')
  [ -n "$batch" ] || fail "lote $proto"
  query=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.urlencode({"name": sys.argv[1], "mtime": "0"}))' "$up")
  phone --$proto -X PUT --data-binary 'dados' "$base/api/batches/$batch/files?$query" >/dev/null
  phone --$proto -X POST "$base/api/batches/$batch/finish" >/dev/null
  [ "$(cat "$user_dir/Downloads/Tessary/input/$up" 2>&1)" = dados ] ||
    fail "envio $proto: $(ls "$user_dir/Downloads/Tessary/input")"
done
# A HEIC photo arrives as a JPEG (heif-enc makes it from a small PNG).
python3 - "$prefix/../photo.png" <<'PY'
import struct, sys, zlib
w, h = 64, 48
rows = b"".join(b"\0" + bytes(v for x in range(w) for v in (x * 4, y * 5, 128)) for y in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
heif-enc -q 80 -o "$prefix/../photo.heic" "$prefix/../photo.png" >/dev/null || fail "heif-enc"
size=$(stat -c %s "$prefix/../photo.heic")
batch=$(phone --http2 -H 'Content-Type: application/json' -d "{\"count\":1,\"bytes\":$size}" \
          "$base/api/batches" | sed -n 's/.*"batch_id":"\([^"]*\)".*/\1/p')
[ -n "$batch" ] || fail "lote HEIC"
query=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.urlencode({"name": sys.argv[1], "mtime": "0"}))' "Férias ação.heic")
phone --http2 -X PUT --data-binary "@$prefix/../photo.heic" "$base/api/batches/$batch/files?$query" >/dev/null
phone --http2 -X POST "$base/api/batches/$batch/finish" >/dev/null
jpeg="$user_dir/Downloads/Tessary/input/Férias ação.jpg"
# A JPEG of the photo's size: its frame header (SOF) gives height and width.
dims=$(python3 - "$jpeg" <<'PY' 2>&1
import sys
data = open(sys.argv[1], "rb").read()
assert data[:2] == b"\xff\xd8", "not a JPEG"
i = 2
while data[i] == 0xFF and data[i + 1] not in (0xC0, 0xC1, 0xC2):
    i += 2 + int.from_bytes(data[i + 2:i + 4], "big")
print(int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big"))
PY
)
[ "$dims" = "64 48" ] || fail "HEIC: $dims; $(ls "$user_dir/Downloads/Tessary/input")"
"$wine" "$writer" quit || fail "canal"
wait "$pid" || fail "saída"
echo "ok"
