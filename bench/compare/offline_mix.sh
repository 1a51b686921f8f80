#!/usr/bin/env bash
# 64 one-minute stereo 48 kHz files mixed into one stereo 32-bit float WAV: our offline render
# (the files prepared as cached cues and started together, default cache budgets) against
# ffmpeg's amix filter with normalize=0 (the same plain sum) and sox -m on the same files.
# Whole-process wall time; the three contenders take turns run by run (ROUNDS rounds, default 5)
# and the medians are compared, so a change in the machine's load hits all of them alike.
# Usage: bench/compare/offline_mix.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?usage: offline_mix.sh BUILD_DIR [ROUNDS]}
rounds=${2:-5}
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

ffmpeg_args=()
for f in "${inputs[@]}"; do ffmpeg_args+=(-i "$f"); done

now() { date +%s.%N; }
# timed COMMAND...: runs the command once, prints its wall time in seconds.
timed() {
  local start end
  start=$(now)
  "$@" >"$tmp/out" 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

ours=()
amix=()
soxm=()
for r in $(seq 1 "$rounds"); do
  ours+=("$(timed "$bin" --offline-render "$tmp/mix.json" --out "$tmp/ours.wav")")
  amix+=("$(timed ffmpeg -nostdin -loglevel error -y "${ffmpeg_args[@]}" \
    -filter_complex amix=inputs=64:normalize=0 -c:a pcm_f32le "$tmp/ffmpeg.wav")")
  soxm+=("$(timed sox -m "${inputs[@]}" -e floating-point -b 32 "$tmp/sox.wav")")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "runs (ours / amix / sox): $(paste -d/ <(printf '%s\n' "${ours[@]}") <(printf '%s\n' "${amix[@]}") <(printf '%s\n' "${soxm[@]}") | tr '\n' ' ')"
awk -v ours="$(median "${ours[@]}")" -v amix="$(median "${amix[@]}")" -v soxm="$(median "${soxm[@]}")" -v n="$rounds" 'BEGIN {
  printf "medians of %d interleaved runs\n", n
  printf "ours (offline render):             %6.3f s\n", ours
  printf "ffmpeg amix=inputs=64:normalize=0: %6.3f s\n", amix
  printf "sox -m:                            %6.3f s\n", soxm
  printf "ours / ffmpeg amix: %.2f (goal below 1)\n", ours / amix
  printf "ours / sox -m:      %.2f (goal at most 0.67)\n", ours / soxm
}'
