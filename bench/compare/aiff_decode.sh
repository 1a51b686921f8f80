#!/usr/bin/env bash
# Whole-file decode of an 80-second 48 kHz stereo AIFF file into float samples: our reader against
# `ffmpeg -f f32le` to /dev/null. Prints both times and ffmpeg's time over ours (above 1: faster).
# Usage: bench/compare/aiff_decode.sh BUILD_DIR
set -euo pipefail
build=${1:-build/bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

best() {  # fastest of 5 runs, in seconds
  local best=""
  for _ in 1 2 3 4 5; do
    local start end t
    start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || (( $(echo "$t < $best" | bc -l) )); then best=$t; fi
  done
  echo "$best"
}

for codec in pcm_s16be pcm_s24be pcm_f32be; do
  file="$work/$codec.aif"
  ffmpeg -v error -y -f lavfi -i "sine=f=440:d=80:r=48000" -ac 2 -c:a "$codec" -f aiff "$file"
  ours=$(best "$build/bench/bench_aiff" --decode "$file")
  theirs=$(best ffmpeg -v error -i "$file" -f f32le -y /dev/null)
  printf '%-10s ours %.4fs  ffmpeg %.4fs  ratio %.1f\n' "$codec" "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
done
