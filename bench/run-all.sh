#!/usr/bin/env bash
# Runs every benchmark program of a build folder: run-all.sh <build folder>
set -euo pipefail
build=${1:-build-bench}
shopt -s nullglob
for b in "$build"/bin/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
