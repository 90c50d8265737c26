#!/usr/bin/env bash
# Private MariaDB and PostgreSQL servers on loopback for the test run.
#   test-services.sh start   start both (free ports, data under a temp folder)
#   . test-services.sh env   export KV_TEST_MYSQL_* and KV_TEST_PG_* for the tests
#   test-services.sh stop    stop both and remove their data (idempotent)
# The system's own database services are never used. State lives in one
# folder per checkout, so separate checkouts do not collide.

# The env part is sourced by make's /bin/sh as well: keep it POSIX. A shell
# like dash passes no arguments to ".", so "being sourced" also means env.
_kv_sourced=no
if [ -n "${BASH_VERSION:-}" ]; then
  eval '_kv_here=${BASH_SOURCE[0]}'
  [ "$_kv_here" != "$0" ] && _kv_sourced=yes
else
  _kv_here=$0
  case "$0" in
    *test-services.sh) ;;
    *) _kv_sourced=yes; _kv_here=scripts/test-services.sh ;;  # sourced from the project root
  esac
fi
_kv_root=$(cd "$(dirname "$_kv_here")/.." && pwd -P)
# Kept in memory (tmpfs) where the machine has one: the servers' data is thrown away after
# the run, and schema changes on a disk-backed InnoDB cost seconds per test database.
_kv_tmp=${TMPDIR:-/tmp}
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] &&
  [ "$(df -Pk /dev/shm 2>/dev/null | awk 'NR==2 {print $4}')" -gt 2097152 ] 2>/dev/null; then
  _kv_tmp=/dev/shm
fi
_kv_state="$_kv_tmp/kv-test-services-$(printf %s "$_kv_root" | md5sum | cut -c1-10)"

if [ "${1:-}" = "env" ] || [ "$_kv_sourced" = yes ]; then
  # Export what start recorded; nothing when the servers are absent.
  if [ -f "$_kv_state/env" ]; then
    . "$_kv_state/env"
  fi
  unset _kv_root _kv_state _kv_here _kv_sourced _kv_tmp
  return 0 2>/dev/null || exit 0
fi

set -euo pipefail

state=$_kv_state
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
# A password with a blank, both quotes, a backslash, "@", "#", ":" and "%":
# connection parameters must be quoted, never pasted.
password='kv p@ss'"'"'w\rd#1":%'
dbuser=kvtest
dbname=kvtest

# POSIX single quotes, so any shell can source the env file.
sq() { printf "'%s'" "$(printf %s "$1" | sed "s/'/'\\\\''/g")"; }

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! ss -Htln "sport = :$p" 2>/dev/null | grep -q .; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

stop_all() {
  [[ -d "$state" ]] || return 0
  if [[ -f "$state/mysql.pid" ]]; then
    local pid
    pid=$(cat "$state/mysql.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  if [[ -f "$state/pg/postmaster.pid" && -n "$pgbin" ]]; then
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$state/pg" -m immediate -w -t 20 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$state"
}

start_mysql() {
  command -v mariadbd >/dev/null || { echo "test-services: mariadbd not installed, skipping MariaDB"; return 0; }
  local port dir=$state/mysql
  mkdir -p "$dir"
  mariadb-install-db --no-defaults --user=root --datadir="$dir/data" --auth-root-authentication-method=socket \
    --skip-test-db >"$state/mysql-install.log" 2>&1
  # Another checkout's server may take the picked port before ours binds it: try a new port.
  local up=no pid
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$dir/sock" --port="$port" \
      --bind-address=127.0.0.1 --pid-file="$state/mysql.pid" --log-error="$state/mysql.log" \
      --skip-log-bin --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --skip-name-resolve \
      --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --sync-binlog=0 >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 300); do
      if [[ -S "$dir/sock" ]] && mariadb --no-defaults -uroot --socket="$dir/sock" -e 'SELECT 1' >/dev/null 2>&1; then
        up=yes
        break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    [[ $up == yes ]] && break
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [[ $up == yes ]] || { echo "test-services: MariaDB did not come up"; return 1; }
  local pw=${password//\\/\\\\}
  pw=${pw//\'/\\\'}
  mariadb --no-defaults -uroot --socket="$dir/sock" <<SQL
CREATE USER '$dbuser'@'127.0.0.1' IDENTIFIED BY '$pw';
CREATE USER '$dbuser'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON *.* TO '$dbuser'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO '$dbuser'@'localhost';
CREATE DATABASE \`$dbname\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
SQL
  {
    printf 'export KV_TEST_MYSQL_HOST=127.0.0.1\n'
    printf 'export KV_TEST_MYSQL_PORT=%s\n' "$port"
    printf 'export KV_TEST_MYSQL_USER=%s\n' "$dbuser"
    printf 'export KV_TEST_MYSQL_PASSWORD=%s\n' "$(sq "$password")"
    printf 'export KV_TEST_MYSQL_DB=%s\n' "$dbname"
  } >>"$state/env"
}

start_pg() {
  [[ -n "$pgbin" ]] || { echo "test-services: PostgreSQL not installed, skipping it"; return 0; }
  local port dir=$state/pg
  mkdir -p "$dir" "$state/pgrun"
  chown postgres: "$dir" "$state/pgrun"
  chmod 700 "$dir"
  local pwfile=$state/pgpw
  runuser -u postgres -- "$pgbin/initdb" -D "$dir" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 --no-sync >"$state/pg-init.log" 2>&1
  # As for MariaDB: a port taken between the pick and the bind means another try.
  local up=no
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    if runuser -u postgres -- "$pgbin/pg_ctl" -D "$dir" -l "$state/pgrun/pg.log" -w -t 30 \
      -o "-p $port -k $state/pgrun -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
      start >/dev/null; then
      up=yes
      break
    fi
  done
  [[ $up == yes ]] || { echo "test-services: PostgreSQL did not come up"; return 1; }
  local pw=${password//\'/\'\'}
  runuser -u postgres -- "$pgbin/psql" -X -q -h "$state/pgrun" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 <<SQL
CREATE ROLE $dbuser LOGIN CREATEDB PASSWORD '$pw';
CREATE DATABASE $dbname OWNER $dbuser ENCODING 'UTF8';
SQL
  {
    printf 'export KV_TEST_PG_HOST=127.0.0.1\n'
    printf 'export KV_TEST_PG_PORT=%s\n' "$port"
    printf 'export KV_TEST_PG_USER=%s\n' "$dbuser"
    printf 'export KV_TEST_PG_PASSWORD=%s\n' "$(sq "$password")"
    printf 'export KV_TEST_PG_DB=%s\n' "$dbname"
  } >>"$state/env"
}

case "${1:-}" in
  start)
    stop_all
    mkdir -p "$state"
    chmod 755 "$state"
    : >"$state/env"
    # Both servers initialise at once; each writes its own env lines.
    start_mysql >"$state/mysql-start.out" 2>&1 &
    m=$!
    start_pg >"$state/pg-start.out" 2>&1 &
    p=$!
    rc=0
    wait $m || { echo "test-services: MariaDB failed to start"; cat "$state/mysql-start.out" "$state/mysql.log" 2>/dev/null | tail -n 20; rc=1; }
    wait $p || { echo "test-services: PostgreSQL failed to start"; cat "$state/pg-start.out" "$state/pgrun/pg.log" 2>/dev/null | tail -n 20; rc=1; }
    cat "$state/mysql-start.out" "$state/pg-start.out"
    exit $rc
    ;;
  stop)
    stop_all
    ;;
  *)
    echo "usage: $0 start|stop|env" >&2
    exit 2
    ;;
esac
