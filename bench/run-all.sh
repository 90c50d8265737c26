#!/usr/bin/env bash
# Runs every benchmark of a build folder: run-all.sh <build folder>
#   - every bench/*/run.sh (load tests against real servers), given the build folder
#   - every other *_bench program (Google Benchmark micro-benchmarks); a
#     program that a run.sh drives (named in it) runs there only
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build-bench}" && pwd)
shopt -s nullglob
for s in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$s")")/run.sh"
  bash "$s" "$build"
done
for b in "$build"/bin/*_bench; do
  grep -qw "$(basename "$b")" "$here"/*/run.sh && continue
  echo "== $(basename "$b")"
  "$b"
done
