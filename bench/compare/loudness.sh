#!/usr/bin/env bash
# Integrated loudness of a 10-minute stereo 48 kHz float WAV of music-like material: our meter
# (bench_loudness --measure, reading the file through libsndfile) and the engine's loudness verb
# (bench_analysis --verb loudness: opening, reading in chunks, the result record) against ffmpeg's
# ebur128 filter, plain and with true peak (ours always measures the true peak as well).
# Whole-process wall time, best of three runs each; then one untimed ffmpeg run for its integrated
# value to three decimals. Last, the waveform and onsets verbs on the same file, with their times.
# Usage: bench/compare/loudness.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: loudness.sh BUILD_DIR}
bin="$build/bench/bench_loudness"
verbs="$build/bench/bench_analysis"
for b in "$bin" "$verbs"; do
  [ -x "$b" ] || { echo "missing $b (build with -DOSTREL_BENCH=ON)" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg not found" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
wav="$tmp/music.wav"
"$bin" --write-music "$wav" 600 48000 2
cat "$wav" >/dev/null  # every contender reads from the page cache

now() { date +%s.%N; }
# best_of COMMAND...: runs the command three times, prints the shortest wall time in seconds.
best_of() {
  local best="" start end
  for _ in 1 2 3; do
    start=$(now)
    "$@" >"$tmp/out" 2>"$tmp/err"
    end=$(now)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
  done
  echo "$best"
}

ours=$(best_of "$bin" --measure "$wav")
our_i=$(sed -n 's/^I: \(-\?[0-9.]*\).*/\1/p' "$tmp/out")
our_tp=$(sed -n 's/^True peak: \(-\?[0-9.]*\).*/\1/p' "$tmp/out")
verb=$(best_of "$verbs" --verb loudness "$wav")
verb_i=$(sed -n 's/^loudness: .*I \(-\?[0-9.]*\) LUFS.*/\1/p' "$tmp/out")
waveform=$(best_of "$verbs" --verb waveform "$wav")
onsets=$(best_of "$verbs" --verb onsets "$wav")
onset_count=$(sed -n 's/^onsets: .*: \([0-9]*\) onsets/\1/p' "$tmp/out")
plain=$(best_of ffmpeg -nostats -hide_banner -i "$wav" -af ebur128 -f null -)
peaked=$(best_of ffmpeg -nostats -hide_banner -i "$wav" -af ebur128=peak=true -f null -)
their_tp=$(sed -n '/True peak:/,$ s/^ *Peak: *\(-\?[0-9.]*\) dBFS.*/\1/p' "$tmp/err")
their_i=$(ffmpeg -nostats -hide_banner -i "$wav" \
  -af ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I:file=- -f null - 2>/dev/null |
  sed -n 's/^lavfi.r128.I=//p' | tail -n 1)

awk -v ours="$ours" -v plain="$plain" -v peaked="$peaked" -v oi="$our_i" -v ti="$their_i" \
    -v otp="$our_tp" -v ttp="$their_tp" -v verb="$verb" -v vi="$verb_i" -v wf="$waveform" \
    -v on="$onsets" -v oc="$onset_count" 'BEGIN {
  printf "ours (meter):              %6.3f s   I %s LUFS   true peak %s dBFS\n", ours, oi, otp
  printf "ours (loudness verb):      %6.3f s   I %s LUFS\n", verb, vi
  printf "ffmpeg ebur128:            %6.3f s   I %s LUFS\n", plain, ti
  printf "ffmpeg ebur128 peak=true:  %6.3f s   true peak %s dBFS\n", peaked, ttp
  printf "speed ratio vs ebur128:            %.2fx meter, %.2fx verb (target >= 2x)\n", plain / ours, plain / verb
  printf "speed ratio vs ebur128 peak=true:  %.2fx meter, %.2fx verb\n", peaked / ours, peaked / verb
  d = oi - ti; if (d < 0) d = -d
  printf "integrated difference:             %.3f LU (target <= 0.05)\n", d
  printf "waveform verb (512 points):        %6.3f s\n", wf
  printf "onsets verb:                       %6.3f s   %s onsets\n", on, oc
}'
