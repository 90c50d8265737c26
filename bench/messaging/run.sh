#!/usr/bin/env bash
# Messaging load on each database engine: messaging_bench against a started
# kestrovasvr on SQLite, then on MariaDB and PostgreSQL of the test servers
# (scripts/test-services.sh, started here when their settings are not in the
# environment). Any lost message fails the run.
#   bench/messaging/run.sh [build folder]      (default build-bench)
# MESSAGING_BENCH_ENGINES (default "sqlite mysql postgres") picks the engines;
# MESSAGING_BENCH_ARGS passes further options (--users, --start-rate, ...).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-build-bench}" && pwd)
bench="$build/bin/messaging_bench"
[[ -x "$bench" ]] || { echo "missing $bench (build the bench targets first)"; exit 1; }
engines=${MESSAGING_BENCH_ENGINES:-sqlite mysql postgres}
started=""
cleanup() { [[ -n "$started" ]] && (cd "$root" && bash scripts/test-services.sh stop >/dev/null 2>&1) || true; }
trap cleanup EXIT
if [[ " $engines " == *" mysql "* || " $engines " == *" postgres "* ]] && [[ -z "${KV_TEST_MYSQL_HOST:-}${KV_TEST_PG_HOST:-}" ]]; then
  (cd "$root" && bash scripts/test-services.sh start >/dev/null)
  started=1
  # shellcheck disable=SC1091
  . "$root/scripts/test-services.sh" env
fi
status=0
for db in $engines; do
  echo "-- messaging_bench --db $db"
  # shellcheck disable=SC2086
  "$bench" --db "$db" ${MESSAGING_BENCH_ARGS:-} || status=1
done
exit $status
