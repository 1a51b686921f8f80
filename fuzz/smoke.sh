#!/usr/bin/env bash
# Runs every fuzz harness for a few seconds over its seed corpus (fuzz/corpus/<name>/), as a smoke
# test. Longer runs: fuzz_<name> -max_total_time=3600 fuzz/corpus/<name>
set -euo pipefail
build=${1:-build/fuzz}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe"); name=${name#fuzz_}
  corpus="$here/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzz $name"
  if ! "$exe" -max_total_time=5 -rss_limit_mb=2048 -timeout=10 "$work" >"$work.log" 2>&1; then
    tail -n 40 "$work.log"; status=1
  elif [ "$name" = offline_script ] &&
       ! grep -Eq '^offline scripts rendered: [0-9]+, with sound: [1-9]' "$work.log"; then
    # Its seeds play cues: a run in which no render sounded reached the parser only.
    tail -n 40 "$work.log"; echo "fuzz $name: no script was rendered with sound"; status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
