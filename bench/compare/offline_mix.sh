#!/usr/bin/env bash
# 64 one-minute stereo 48 kHz files mixed into one stereo 32-bit float WAV: our offline render
# (the files prepared as cached cues and started together) against ffmpeg's amix filter and
# sox -m on the same files. Whole-process wall time, best of three runs each, printed with ratios.
# Usage: bench/compare/offline_mix.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: offline_mix.sh BUILD_DIR}
bin="$build/ostrel-audio"
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg not found" >&2; exit 1; }
command -v sox >/dev/null || { echo "sox not found" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
inputs=()
commands=""
for i in $(seq 0 63); do
  f="$tmp/in$i.wav"
  ffmpeg -nostdin -loglevel error -y -f lavfi \
    -i "aevalsrc=0.2*sin(2*PI*$((110 + 7 * i))*t)|0.2*sin(2*PI*$((113 + 7 * i))*t):s=48000:d=60" \
    -c:a pcm_s16le "$f"
  inputs+=("$f")
  commands+="{\"verb\":\"prepare\",\"cueId\":\"c$i\",\"filePath\":\"$f\"},"
  commands+="{\"verb\":\"start\",\"cueId\":\"c$i\",\"options\":{}},"
done
echo "{\"frames\":2880000,\"commands\":[${commands%,}]}" >"$tmp/mix.json"
cat "${inputs[@]}" >/dev/null  # every contender reads from the page cache

now() { date +%s.%N; }
# best_of COMMAND...: runs the command three times, prints the shortest wall time in seconds.
best_of() {
  local best="" start end
  for _ in 1 2 3; do
    start=$(now)
    "$@" >"$tmp/out" 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
    end=$(now)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
  done
  echo "$best"
}

ffmpeg_args=()
for f in "${inputs[@]}"; do ffmpeg_args+=(-i "$f"); done

# The decoded files (64 x 23 MB) must all fit the cache to play as resident cues.
ours=$(best_of "$bin" --offline-render "$tmp/mix.json" --out "$tmp/ours.wav" --cache-max-bytes 2000000000)
amix=$(best_of ffmpeg -nostdin -loglevel error -y "${ffmpeg_args[@]}" \
  -filter_complex amix=inputs=64 -c:a pcm_f32le "$tmp/ffmpeg.wav")
soxm=$(best_of sox -m "${inputs[@]}" -e floating-point -b 32 "$tmp/sox.wav")

awk -v ours="$ours" -v amix="$amix" -v soxm="$soxm" 'BEGIN {
  printf "ours (offline render):  %6.3f s\n", ours
  printf "ffmpeg amix=inputs=64:  %6.3f s\n", amix
  printf "sox -m:                 %6.3f s\n", soxm
  printf "speed ratio vs ffmpeg amix:  %.2fx (target > 1x)\n", amix / ours
  printf "speed ratio vs sox -m:       %.2fx (target > 1x)\n", soxm / ours
}'
