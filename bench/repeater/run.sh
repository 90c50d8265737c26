#!/usr/bin/env bash
# Streams 2 GiB from a fake desktop to a fake viewer through the repeater and
# the same stream over a direct loopback connection, in one run, and prints
# both throughputs and their ratio (aim: 80 % or more).
#   bench/repeater/run.sh [build folder]     (default build-bench)
# REPEATER_BENCH_BYTES and REPEATER_BENCH_ROUNDS change the size and rounds.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
prog="$build/bin/kv_repeater_throughput"
[[ -x "$prog" ]] || { echo "missing $prog (build the bench targets first)"; exit 1; }
exec "$prog" "${REPEATER_BENCH_BYTES:-2147483648}" "${REPEATER_BENCH_ROUNDS:-3}"
