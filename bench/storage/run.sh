#!/usr/bin/env bash
# The file service against nginx, side by side in one run on loopback:
#   - a 1 GiB download over one connection (best of 3) and over 8 at once
#     (total rate), ours from /api/v12/file/load against nginx's sendfile of
#     the same file;
#   - a 1 GiB upload, ours through /api/v12/file/save (curl -F, the bytes
#     synced and renamed into place) against nginx's WebDAV PUT of the same
#     bytes, with our peak resident memory during the upload.
# kestrovasvr runs on SQLite in a temporary base folder; nginx runs from a
# private config in that folder, never the system's.
#   bench/storage/run.sh [build folder]     (default build-bench)
# STORAGE_BENCH_MB changes the file size (default 1024).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
server="$build/bin/kestrovasvr"
mb=${STORAGE_BENCH_MB:-1024}
for tool in nginx curl; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "missing $tool (scripts/install-deps.sh --bench)"; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$server" ]] || { echo "missing $server (build kestrovasvr first)"; exit 1; }

work=$(mktemp -d)
. "$(dirname "$0")/../lib.sh"
chmod 755 "$work"
kv_pid="" ng_pid=""
cleanup() {
  stop_pid "$kv_pid"
  stop_pid "$ng_pid"
  rm -rf "$work"
}
trap cleanup EXIT


# The same bytes for both servers (one file, two names).
hash=$(printf 'storage-bench-%s' "$mb" | sha256sum | cut -c1-64)
base="$work/kv"
stored="$base/imdata/data/${hash:0:2}/${hash:2:2}/${hash:4:2}/$hash"
mkdir -p "$(dirname "$stored")" "$work/ng/dav" "$work/ng-body"
head -c "${mb}M" /dev/urandom > "$work/ng/big.bin"
ln "$work/ng/big.bin" "$stored"
chmod 644 "$work/ng/big.bin"
bytes=$(stat -c %s "$work/ng/big.bin")

# Our server: every module on a port of its own, the repeater off.
kv_port=$(free_port)
mkdir -p "$base/config"
cat > "$base/config/kestrovasvr.ini" <<EOF
[server]
login_port = $(free_port)
kernel_port = $(free_port)
storage_port = $kv_port
tarnwick_port = $(free_port)
repeater_port = 0
manager_port = $(free_port)

[database]
type = sqlite
EOF
chmod 600 "$base/config/kestrovasvr.ini"
(cd "$base" && exec "$server" run > "$work/kv.out" 2> "$work/kv.err") &
kv_pid=$!
for _ in $(seq 400); do curl -s -o /dev/null -X POST "http://127.0.0.1:$kv_port/api/v12/test" && break; sleep 0.05; done
curl -s -o /dev/null -X POST "http://127.0.0.1:$kv_port/api/v12/test" || { echo "our server did not start"; cat "$work/kv.err"; exit 1; }

ng_port=$(free_port)
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat > "$work/nginx.conf" <<EOF
$user_line
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/ng-body;
  proxy_temp_path $work/ng-proxy;
  fastcgi_temp_path $work/ng-fastcgi;
  uwsgi_temp_path $work/ng-uwsgi;
  scgi_temp_path $work/ng-scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$ng_port;
    root $work/ng;
    location /dav/ { dav_methods PUT; client_max_body_size 0; create_full_put_path on; }
  }
}
EOF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" &
ng_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$ng_port/big.bin" -r 0-0 && break; sleep 0.05; done

ours="http://127.0.0.1:$kv_port/api/v12/file/load?ftype=0&fname=$hash"
theirs="http://127.0.0.1:$ng_port/big.bin"

# Download: best of three over one connection, bytes per second.
one() {
  local best=0 s
  for _ in 1 2 3; do
    s=$(curl -s -o /dev/null -w '%{speed_download}' "$1")
    s=${s%.*}
    ((s > best)) && best=$s
  done
  echo "$best"
}
# Download: n at once; total bytes over the wall time, bytes per second.
many() {
  local n=$2 start end pids=()
  start=$(date +%s.%N)
  for _ in $(seq "$n"); do
    curl -s -o /dev/null "$1" &
    pids+=($!)
  done
  wait "${pids[@]}"
  end=$(date +%s.%N)
  awk -v b="$bytes" -v n="$n" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", b * n / (e - s) }'
}
# Upload: seconds for the whole request.
upload_time() { curl -s -o "$work/up.reply" -w '%{time_total}' "$@"; }

kv_one=$(one "$ours")
ng_one=$(one "$theirs")
kv_many=$(many "$ours" 8)
ng_many=$(many "$theirs" 8)

# Our peak memory counts from here: clear the high-water mark first.
echo 5 > "/proc/$kv_pid/clear_refs" 2>/dev/null || true
rss_before=$(awk '/^VmRSS:/{print $2}' "/proc/$kv_pid/status")
up_hash=$(printf 'storage-bench-upload-%s' "$mb" | sha256sum | cut -c1-64)
kv_up_s=$(upload_time -F "Kestrova_File_List=@$work/ng/big.bin" "http://127.0.0.1:$kv_port/api/v12/file/save?ftype=0&fname=$up_hash")
grep -q OK_KESTROVA "$work/up.reply" || { echo "our upload failed: $(cat "$work/up.reply")"; exit 1; }
kv_peak=$(awk '/^VmHWM:/{print $2}' "/proc/$kv_pid/status")
cmp -s "$work/ng/big.bin" "$base/imdata/data/${up_hash:0:2}/${up_hash:2:2}/${up_hash:4:2}/$up_hash" || { echo "our upload differs"; exit 1; }
ng_up_s=$(upload_time -T "$work/ng/big.bin" "http://127.0.0.1:$ng_port/dav/up.bin")
cmp -s "$work/ng/big.bin" "$work/ng/dav/up.bin" || { echo "nginx upload differs"; exit 1; }

mbps() { awk -v s="$1" 'BEGIN { printf "%.0f", s / 1e6 }'; }
rate() { awk -v b="$bytes" -v t="$1" 'BEGIN { printf "%.0f", b / t / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "n/a" }'; }

echo "storage: ${mb} MiB file on loopback, $(nproc) cores"
echo "  download, one connection (best of 3)"
printf '    ours   %8s MB/s\n    nginx  %8s MB/s (sendfile)\n    ratio  %8s\n' "$(mbps "$kv_one")" "$(mbps "$ng_one")" \
  "$(ratio "$kv_one" "$ng_one")"
echo "  download, 8 connections at once (total)"
printf '    ours   %8s MB/s\n    nginx  %8s MB/s (sendfile)\n    ratio  %8s\n' "$(mbps "$kv_many")" "$(mbps "$ng_many")" \
  "$(ratio "$kv_many" "$ng_many")"
echo "  upload, one request"
printf '    ours   %8s MB/s (multipart, synced and renamed into place)\n' "$(rate "$kv_up_s")"
printf '    nginx  %8s MB/s (WebDAV PUT)\n' "$(rate "$ng_up_s")"
printf '    ratio  %8s\n' "$(ratio "$(rate "$kv_up_s")" "$(rate "$ng_up_s")")"
printf '    our resident memory: %s MiB before, peak %s MiB during the upload\n' \
  "$(awk -v k="$rss_before" 'BEGIN { printf "%.0f", k / 1024 }')" "$(awk -v k="$kv_peak" 'BEGIN { printf "%.0f", k / 1024 }')"
