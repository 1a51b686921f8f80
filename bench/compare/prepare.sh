#!/usr/bin/env bash
# Load time: 32 stereo 48 kHz 30-second 16-bit WAV files prepared one after another into the
# decoded cache over the socket, against sox decoding the same files to 32-bit float
# (`sox F -t f32 /dev/null`, one process per file, one after another).
#
# Ours is timed from the first prepare request to the last reply, each run in a freshly started
# engine (silent backend, default cache budgets), so every prepare decodes; the engine's own
# start-up is printed beside it. Sox is timed as the 32 whole processes. The two alternate run by
# run (ROUNDS rounds, default 7, since fresh memory costs a virtual machine a widely varying time)
# and the medians are compared.
# Usage: bench/compare/prepare.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?usage: prepare.sh BUILD_DIR [ROUNDS]}
rounds=${2:-7}
bin="$build/ostrel-audio"
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg not found" >&2; exit 1; }
command -v sox >/dev/null || { echo "sox not found" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 not found" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
inputs=()
for i in $(seq 0 31); do
  f="$tmp/in$i.wav"
  ffmpeg -nostdin -loglevel error -y -f lavfi \
    -i "aevalsrc=0.2*sin(2*PI*$((200 + 5 * i))*t)|0.2*sin(2*PI*$((203 + 5 * i))*t):s=48000:d=30" \
    -c:a pcm_s16le "$f"
  inputs+=("$f")
done
cat "${inputs[@]}" >/dev/null  # both sides read from the page cache

# Starts the engine, prepares every file once over one connection, shuts it down; prints
# "<prepare seconds> <start-up seconds>".
cat >"$tmp/client.py" <<'EOF'
import json, os, socket, subprocess, sys, time
binary, sock_path, files = sys.argv[1], sys.argv[2], sys.argv[3:]
started = time.perf_counter()
engine = subprocess.Popen([binary, "--socket", sock_path, "--backend", "silent"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
conn = None
while conn is None:
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(sock_path)
        conn = s
    except OSError:
        s.close()
        time.sleep(0.005)
reader = conn.makefile("rb")
reader.readline()  # greeting
ready = time.perf_counter()
for i, path in enumerate(files):
    line = json.dumps({"id": i, "verb": "prepare", "cueId": "c%d" % i, "filePath": path})
    conn.sendall(line.encode() + b"\n")
    while True:
        reply = json.loads(reader.readline())
        if reply.get("id") == i:
            break
    if not reply.get("ok") or reply.get("streaming") or reply.get("cacheHit"):
        sys.exit("unexpected prepare reply: %r" % reply)
done = time.perf_counter()
conn.sendall(b'{"id":"end","verb":"shutdown"}\n')
engine.wait()
print("%.6f %.6f" % (done - ready, ready - started))
EOF

now() { date +%s.%N; }
ours=()
starts=()
soxes=()
for r in $(seq 1 "$rounds"); do
  read -r prep start < <(python3 "$tmp/client.py" "$bin" "$tmp/engine.sock" "${inputs[@]}")
  ours+=("$prep")
  starts+=("$start")
  t0=$(now)
  for f in "${inputs[@]}"; do sox "$f" -t f32 /dev/null; done
  t1=$(now)
  soxes+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m_ours=$(median "${ours[@]}")
m_start=$(median "${starts[@]}")
m_sox=$(median "${soxes[@]}")
echo "runs (ours prepare / sox): $(paste -d/ <(printf '%s\n' "${ours[@]}") <(printf '%s\n' "${soxes[@]}") | tr '\n' ' ')"
awk -v ours="$m_ours" -v start="$m_start" -v soxm="$m_sox" -v n="$rounds" 'BEGIN {
  printf "medians of %d interleaved runs\n", n
  printf "ours, 32 prepares over the socket:    %6.3f s (engine start-up before them %.3f s)\n", ours, start
  printf "sox F -t f32 /dev/null, 32 processes: %6.3f s\n", soxm
  printf "ours / sox: %.2f (goal at most 1, aim 0.5)\n", ours / soxm
}'
