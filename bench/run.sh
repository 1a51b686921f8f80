#!/usr/bin/env bash
# Runs every benchmark program and the side-by-side comparisons (bench/compare/*.sh), printing
# ratios. Usage: bench/run.sh BUILD_DIR
set -euo pipefail
build=${1:-build/bench}
here=$(cd "$(dirname "$0")" && pwd)
for exe in "$build"/bench/bench_*; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe") =="
  "$exe" --benchmark_min_time=0.5
done
for script in "$here"/compare/*.sh; do
  [ -f "$script" ] || continue
  echo "== $(basename "$script") =="
  bash "$script" "$build"
done
