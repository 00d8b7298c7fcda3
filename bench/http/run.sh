#!/usr/bin/env bash
# Requests per second of our HTTP layer beside nginx, both on loopback with TLS and the same
# files, measured by h2load with keep-alive over HTTP/1.1 and HTTP/2.
#   bench/http/run.sh [requests] [clients] [streams per h2 connection]
# Needs a release build (build/release/bench/http/http_bench_server), nginx and h2load.
set -euo pipefail
cd "$(dirname "$0")/../.."

requests=${1:-50000}
clients=${2:-16}
streams=${3:-10}
server=build/release/bench/http/http_bench_server
[ -x "$server" ] || { echo "build first: cmake --build --preset release --target http_bench_server"; exit 1; }
command -v h2load >/dev/null || { echo "h2load missing (package nghttp2-client)"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx missing"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A throwaway authority and a server certificate for 127.0.0.1, P-256 like the program's.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 2 -subj /CN=BenchCA \
  -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/server.key" \
  -out "$work/server.csr" -subj /CN=127.0.0.1 >/dev/null 2>&1
echo "subjectAltName=IP:127.0.0.1" > "$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$work/server.pem" -days 2 -extfile "$work/ext.cnf" >/dev/null 2>&1
cat "$work/server.pem" "$work/ca.pem" > "$work/chain.pem"

# The same files for both servers: a small script asset and a larger download.
mkdir -p "$work/www/api"
head -c 6000 /dev/urandom | base64 -w 100 > "$work/www/asset.js"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
printf '{"pc":"bancada","version":"0.1.10"}' > "$work/www/api/info"

ours_http=18080 ours_https=18443 nginx_https=19443
"$server" $ours_http $ours_https "$work/chain.pem" "$work/server.key" "$work/www" &
pids+=($!)

workers=$(nproc)
cat > "$work/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
master_process on;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
user root;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_https ssl http2;
    ssl_certificate $work/chain.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location = /asset.js { add_header Cache-Control no-cache; }
    location = /api/info { default_type application/json; }
    # Reads the whole body into memory, then fails to pass it on (502): nginx has no plain
    # "read and drop", and "return" would not read the body at all.
    location = /upload {
      client_max_body_size 0;
      client_body_buffer_size 80m;
      proxy_pass http://127.0.0.1:9;
    }
  }
}
EOF
/usr/sbin/nginx -c "$work/nginx.conf" &
pids+=($!)
sleep 1

# One h2load run; prints requests/s and MB/s.
measure() {  # label url h2load-arguments...
  local label=$1 url=$2
  shift 2
  local out
  out=$(h2load "$@" "$url" 2>&1)
  local rps mbs failed
  rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s, \([0-9.]*[KMG]*B\)\/s$/\1/p' <<<"$out")
  mbs=$(sed -n 's/^finished in .*, [0-9.]* req\/s, \([0-9.]*[KMG]*B\)\/s$/\1/p' <<<"$out")
  failed=$(sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p' <<<"$out")
  printf '%-38s %12s req/s %12s/s  failed %s\n' "$label" "${rps:-?}" "${mbs:-?}" "${failed:-?}"
}

echo "h2load: $requests requests, $clients clients, $streams streams per HTTP/2 connection; $(nproc) processors"
for path in /asset.js /api/info; do
  for who in ours nginx; do
    port=$([ $who = ours ] && echo $ours_https || echo $nginx_https)
    url="https://127.0.0.1:$port$path"
    measure "$who http/1.1 $path" "$url" -n "$requests" -c "$clients" --h1
    measure "$who h2 $path" "$url" -n "$requests" -c "$clients" -m "$streams"
  done
done
measure "ours plain http/1.1 /asset.js" "http://127.0.0.1:$ours_http/asset.js" \
  -n "$requests" -c "$clients" --h1

# Throughput: 64 MiB downloads, one connection.
for who in ours nginx; do
  port=$([ $who = ours ] && echo $ours_https || echo $nginx_https)
  url="https://127.0.0.1:$port/big.bin"
  measure "$who http/1.1 64 MiB download" "$url" -n 8 -c 1 --h1
  measure "$who h2 64 MiB download" "$url" -n 8 -c 1 -m 1
done

# Uploads: 64 MiB bodies, one connection.
for who in ours nginx; do
  port=$([ $who = ours ] && echo $ours_https || echo $nginx_https)
  url="https://127.0.0.1:$port/upload"
  measure "$who http/1.1 64 MiB upload" "$url" -n 4 -c 1 --h1 -d "$work/www/big.bin"
  measure "$who h2 64 MiB upload" "$url" -n 4 -c 1 -m 1 -d "$work/www/big.bin"
done

echo "ours: peak resident memory $(sed -n 's/^VmHWM:\s*//p' /proc/${pids[0]}/status)"
