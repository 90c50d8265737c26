#!/usr/bin/env bash
# The console's cloud-drive ZIP export and audit search, on loopback:
#   - a 2 GiB export (4 MiB files, half text, half random bytes) prepared
#     through /api/cloud/export and downloaded through its link; MB/s of the
#     download and the server's peak resident-memory growth while it streams;
#     the anchor, in the same run, is gzip -1 over the same files (MB/s), with
#     the ratio of the two;
#   - rows per second that one keyword search request scans (20,000 stored
#     messages without a hit, one request).
# kestrovasvr runs on SQLite in a temporary base folder.
#   bench/cloud_export/run.sh [build folder]     (default build-bench)
# EXPORT_BENCH_MB changes the export size (default 2048).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
server="$build/bin/kestrovasvr"
mb=${EXPORT_BENCH_MB:-2048}
files=$((mb / 4))
for tool in curl sqlite3 gzip python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
[[ -x "$server" ]] || { echo "missing $server (build kestrovasvr first)"; exit 1; }

work=$(mktemp -d)
. "$(dirname "$0")/../lib.sh"
kv_pid=""
cleanup() {
  stop_pid "$kv_pid"
  rm -rf "$work"
}
trap cleanup EXIT


base="$work/kv"
mkdir -p "$base/config" "$work/src"
# The files: half text (repeated lines with varying numbers), half random.
python3 - "$work/src" "$files" <<'EOF'
import os, random, sys
out, n = sys.argv[1], int(sys.argv[2])
size = 4 << 20
rng = random.Random(7)
for i in range(n):
    with open(os.path.join(out, "f%04d" % i), "wb") as f:
        if i % 2 == 0:
            data = bytearray()
            while len(data) < size:
                data += ("line %d of file %d: the quick brown fox %d\n" % (len(data), i, rng.randrange(10**6))).encode()
            f.write(bytes(data[:size]))
        else:
            f.write(os.urandom(size))
EOF
bytes=$(cat "$work"/src/* | wc -c)

m_port=$(free_port)
cat > "$base/config/kestrovasvr.ini" <<EOF
[server]
login_port = $(free_port)
kernel_port = $(free_port)
storage_port = $(free_port)
tarnwick_port = $(free_port)
repeater_port = 0
manager_port = $m_port

[database]
type = sqlite
EOF
chmod 600 "$base/config/kestrovasvr.ini"
(cd "$base" && exec "$server" run > "$work/kv.out" 2> "$work/kv.err") &
kv_pid=$!
url="http://127.0.0.1:$m_port"
for _ in $(seq 400); do [[ -s "$base/imdata/initial-admin-password" ]] && curl -s -o /dev/null "$url/" && break; sleep 0.05; done
password=$(tr -d '\r\n' < "$base/imdata/initial-admin-password")
token=$(curl -s -X POST "$url/api/auth/login" -d "{\"username\":\"admin\",\"password\":\"$password\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

# Stored files under their hashes (hard links, no copies), rows in one folder.
db="$base/imdata/kestrova_office.db"
{
  echo "BEGIN;"
  echo "INSERT INTO vorn_user (uid, account, name) VALUES (1, 'bench', 'bench'), (2, 'peer', 'peer');"
  echo "INSERT INTO vorn_cloud_user_dir (id, pid, uid, name, date) VALUES (1, 0, 1, 'bench', '2024-01-01 00:00:00');"
  i=0
  for f in "$work"/src/*; do
    h=$(printf 'export-bench-%s' "$i" | sha256sum | cut -c1-64)
    d="$base/imdata/cloud/${h:0:2}/${h:2:2}/${h:4:2}"
    mkdir -p "$d"
    ln "$f" "$d/$h"
    echo "INSERT INTO vorn_cloud_user_file (id, pid, hash, name, cuser, size, date, uid, ftype) VALUES ($((500000 + i)), 1, '$h', '$(basename "$f")', 1, $((4 << 20)), '2024-01-01 00:00:00', 1, 0);"
    i=$((i + 1))
  done
  # 20,000 messages between users 1 and 2 for the search.
  echo "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
        INSERT INTO vorn_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, send_time)
        SELECT 1, 2, 0, 0, '1' || char(1) || '1' || char(1) || '0' || char(1) || 'plain message number ' || i ||
               ' with some words in it' || char(1) || '0' || char(1) || '0', '2024-01-01 00:00:00' FROM n;"
  echo "COMMIT;"
} | sqlite3 "$db"

auth=(-H "Authorization: Bearer $token")
link=$(curl -s "${auth[@]}" -X POST "$url/api/cloud/export" -d '{"dtype":0,"owner":1,"items":[{"id":1,"isdir":true}]}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')

rss() { awk '/VmRSS/ { print $2 }' "/proc/$kv_pid/status"; }
before=$(rss)
peak=$before
( while kill -0 "$kv_pid" 2>/dev/null; do rss; sleep 0.05; done > "$work/rss" ) &
sampler=$!
start=$(date +%s.%N)
got=$(curl -s -o /dev/null -w '%{size_download}' "$url$link")
end=$(date +%s.%N)
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
peak=$(sort -n "$work/rss" | tail -1)
ours=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b / 1048576 / (e - s) }')

gstart=$(date +%s.%N)
cat "$work"/src/* | gzip -1 > /dev/null
gend=$(date +%s.%N)
anchor=$(awk -v b="$bytes" -v s="$gstart" -v e="$gend" 'BEGIN { printf "%.1f", b / 1048576 / (e - s) }')

sstart=$(date +%s.%N)
scanned=$(curl -s "${auth[@]}" -X POST "$url/api/audit/chat/search" -d '{"flag_type":0,"uid":1,"peer":2,"keyword":"needle"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["scanned"])')
send=$(date +%s.%N)

echo "export: $files files, $((bytes / 1048576)) MiB source, archive $((got / 1048576)) MiB"
echo "export download: $ours MB/s; gzip -1 over the same files: $anchor MB/s; ratio $(awk -v a="$ours" -v b="$anchor" 'BEGIN { printf "%.2f", a / b }') (aim >= 0.80)"
echo "server peak RSS growth while streaming: $(( (peak - before) / 1024 )) MiB (aim < 64)"
echo "audit search: $scanned rows in one request, $(awk -v n="$scanned" -v s="$sstart" -v e="$send" 'BEGIN { printf "%.0f", n / (e - s) }') rows/s"
