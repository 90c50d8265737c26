#!/usr/bin/env bash
# Requests per second of a trivial JSON route (wrk, 100 keep-alive
# connections) and the download speed of a 1 GiB file, for our HTTP server
# and for nginx serving a small static file and the same 1 GiB file, side by
# side in one run on loopback ports. nginx runs from a private config in a
# temporary folder, never the system's.
#   bench/http/run.sh [build folder]     (default build-bench)
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
server="$build/bin/kv_http_bench_server"
seconds=${HTTP_BENCH_SECONDS:-10}
conns=${HTTP_BENCH_CONNECTIONS:-100}
threads=${HTTP_BENCH_THREADS:-4}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "missing $tool (scripts/install-deps.sh --bench)"; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$server" ]] || { echo "missing $server (build the bench targets first)"; exit 1; }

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

printf '{"code":200,"message":"ok"}' > "$work/small.json"
head -c 1G /dev/zero > "$work/big.bin"
chmod 644 "$work/small.json" "$work/big.bin"

# Our server: the kernel picks its port.
"$server" "$work/big.bin" > "$work/kv.out" &
kv_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$work/kv.out" 2>/dev/null && break; sleep 0.05; done
kv_port=$(awk '/^port /{print $2}' "$work/kv.out")
[[ -n "$kv_port" ]] || { echo "our server did not start"; exit 1; }

# nginx: a free loopback port.
ng_port=$(free_port)
{
  nginx_conf_head
  cat <<EOF
  types { application/json json; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$ng_port;
    root $work;
    location = /json { default_type application/json; try_files /small.json =404; }
    location = /file { try_files /big.bin =404; }
  }
}
EOF
} > "$work/nginx.conf"
"$nginx_bin" -c "$work/nginx.conf" -p "$work" &
ng_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$ng_port/json" && break; sleep 0.05; done

rps() {  # url -> requests per second
  wrk -t"$threads" -c"$conns" -d"${seconds}s" "$1" | awk '/^Requests\/sec:/{print $2}'
}
speed() {  # url -> best of three downloads, bytes per second
  local best=0 s
  for _ in 1 2 3; do
    s=$(curl -s -o /dev/null -w '%{speed_download}' "$1")
    s=${s%.*}
    ((s > best)) && best=$s
  done
  echo "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "n/a" }'; }

# Warm both up, then measure each in turn.
wrk -t2 -c10 -d1s "http://127.0.0.1:$kv_port/json" >/dev/null
wrk -t2 -c10 -d1s "http://127.0.0.1:$ng_port/json" >/dev/null
kv_rps=$(rps "http://127.0.0.1:$kv_port/json")
ng_rps=$(rps "http://127.0.0.1:$ng_port/json")
kv_dl=$(speed "http://127.0.0.1:$kv_port/file")
ng_dl=$(speed "http://127.0.0.1:$ng_port/file")

echo "http: trivial JSON route, $conns keep-alive connections, ${seconds} s, $(nproc) cores"
printf '  ours   %12s req/s\n' "$kv_rps"
printf '  nginx  %12s req/s (small static file)\n' "$ng_rps"
printf '  ratio  %12s\n' "$(ratio "$kv_rps" "$ng_rps")"
echo "http: 1 GiB file download, one connection, best of 3"
printf '  ours   %12s MB/s\n' "$(awk -v s="$kv_dl" 'BEGIN{printf "%.0f", s/1e6}')"
printf '  nginx  %12s MB/s\n' "$(awk -v s="$ng_dl" 'BEGIN{printf "%.0f", s/1e6}')"
printf '  ratio  %12s\n' "$(ratio "$kv_dl" "$ng_dl")"
