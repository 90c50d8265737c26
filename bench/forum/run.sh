#!/usr/bin/env bash
# Pages per second of the forum's server-rendered pages against nginx
# serving the same HTML as static files, side by side in one run on
# loopback (wrk, keep-alive connections):
#   - a board page listing 20 posts;
#   - a thread page with 200 replies.
# forum_bench_seed starts kestrovasvr (SQLite) in a temporary folder, writes
# the data through the forum's API and saves both pages; nginx runs from a
# private config in a temporary folder, never the system's. Aims: the board
# page at 10% or more of nginx's rate, the thread page at 5% or more.
#   bench/forum/run.sh [build folder]     (default build-bench)
# FORUM_BENCH_SECONDS, FORUM_BENCH_CONNECTIONS and FORUM_BENCH_THREADS change
# the wrk run (10 s, 64 connections, 4 threads); FORUM_BENCH_ARGS passes
# options to forum_bench_seed (--set section.key=value).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
seed="$build/bin/forum_bench_seed"
seconds=${FORUM_BENCH_SECONDS:-10}
conns=${FORUM_BENCH_CONNECTIONS:-64}
threads=${FORUM_BENCH_THREADS:-4}
[[ -x "$seed" ]] || { echo "missing $seed (build the bench targets first)"; exit 1; }

# The load tool and the reference server come from Debian.
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
command -v curl >/dev/null || missing+=(curl)
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
. "$(dirname "$0")/../lib.sh"
chmod 755 "$work"
mkdir -p "$work/html"
chmod 755 "$work/html"
seed_pid="" ng_pid=""
cleanup() {
  stop_pid "$ng_pid"
  stop_pid "$seed_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2086
"$seed" "$work/html" ${FORUM_BENCH_ARGS:-} > "$work/seed.out" 2> "$work/seed.err" &
seed_pid=$!
for _ in $(seq 1200); do
  grep -q '^pid ' "$work/seed.out" 2>/dev/null && break
  kill -0 "$seed_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^pid ' "$work/seed.out" || { echo "the forum did not come up"; cat "$work/seed.err"; exit 1; }
board_url=$(awk '/^board /{print $2}' "$work/seed.out")
thread_url=$(awk '/^thread /{print $2}' "$work/seed.out")
chmod 644 "$work/html/board.html" "$work/html/thread.html"

ng_port=$(free_port)
{
  nginx_conf_head
  cat <<EOF2
  server {
    listen 127.0.0.1:$ng_port;
    root $work/html;
    default_type text/html;
    location = /board { try_files /board.html =404; }
    location = /thread { try_files /thread.html =404; }
  }
}
EOF2
} > "$work/nginx.conf"
"$nginx_bin" -c "$work/nginx.conf" -p "$work" &
ng_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$ng_port/board" && break; sleep 0.05; done
ng_board="http://127.0.0.1:$ng_port/board"
ng_thread="http://127.0.0.1:$ng_port/thread"

# Both servers send the same page.
for pair in "$board_url $ng_board" "$thread_url $ng_thread"; do
  set -- $pair
  a=$(curl -s "$1" | wc -c)
  b=$(curl -s "$2" | wc -c)
  echo "page bytes: ours $a, nginx $b ($1)"
done

rps() {  # url -> requests per second
  wrk -t"$threads" -c"$conns" -d"${seconds}s" "$1" | awk '/^Requests\/sec:/{print $2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f%%", 100 * a / b; else print "n/a" }'; }

for u in "$board_url" "$thread_url" "$ng_board" "$ng_thread"; do wrk -t2 -c10 -d1s "$u" >/dev/null; done
kv_board=$(rps "$board_url")
ng_board_rps=$(rps "$ng_board")
kv_thread=$(rps "$thread_url")
ng_thread_rps=$(rps "$ng_thread")

echo "forum pages: $conns keep-alive connections, ${seconds} s each, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  board page (20 posts)      ours %10s pages/s   nginx %10s pages/s   ratio %7s (aim 10%%)\n' \
  "$kv_board" "$ng_board_rps" "$(ratio "$kv_board" "$ng_board_rps")"
printf '  thread page (200 replies)  ours %10s pages/s   nginx %10s pages/s   ratio %7s (aim 5%%)\n' \
  "$kv_thread" "$ng_thread_rps" "$(ratio "$kv_thread" "$ng_thread_rps")"
