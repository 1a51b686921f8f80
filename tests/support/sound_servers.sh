#!/usr/bin/env bash
# Private sound servers for the device tests: a JACK server with its dummy driver and a PulseAudio
# server with two null sinks. Each run keeps everything in its own folder and names its JACK server
# itself, so parallel test runs never meet. The servers run as the calling user (root here).
#
#   sound_servers.sh start      DIR JACK_NAME   both servers (the CTest fixture's setup)
#   sound_servers.sh stop       DIR JACK_NAME   both servers (the fixture's cleanup)
#   sound_servers.sh start-jack DIR JACK_NAME   one JACK server
#   sound_servers.sh stop-jack  DIR JACK_NAME   stop it (TERM, then KILL)
#   sound_servers.sh kill-jack  DIR JACK_NAME   kill it at once, as a crash would
#   sound_servers.sh signal-jack DIR JACK_NAME SIG   send it a signal (STOP freezes it, CONT thaws)
#   sound_servers.sh start-pulse DIR - [LEVEL]   one PulseAudio server in DIR (a test's own), logging
#                                                at LEVEL ("debug": what it tells each stream) into DIR/pulse.log
#   sound_servers.sh kill-pulse  DIR -           kill it at once, keeping DIR for a restart
#   sound_servers.sh signal-pulse DIR - SIG      send it a signal (STOP freezes it, CONT thaws)
#
# A server that cannot start does not fail this script: DIR/<server>.status says "ready" or
# "unavailable: <why>", and each device test decides (it fails under CI=true, skips elsewhere).
# Clients find the servers through JACK_DEFAULT_SERVER=JACK_NAME and
# PULSE_SERVER=unix:DIR/pulse/pulse/native.
#
# A server lives no longer than the process it was started for: OSTREL_SERVER_OWNER names that
# process (a test or a benchmark passes its own pid; by default it is the caller, CTest for the
# fixture). A server that outlived a killed test would otherwise run on for good.
set -u

command=${1:?command}
dir=${2:?folder}
jack_name=${3:?jack server name}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# A process that exists and is not a zombie (nobody may reap servers started from a test).
alive() {
  [ -r "/proc/$1/stat" ] || return 1
  local state
  state=$(sed -e 's/^.*) //' "/proc/$1/stat" | cut -d' ' -f1)
  [ "$state" != "Z" ]
}

# Waits up to ten seconds for a check to pass while the server process lives.
wait_for() {
  local pid=$1; shift
  for _ in $(seq 100); do
    "$@" && return 0
    alive "$pid" || return 1
    sleep 0.1
  done
  return 1
}

stop_process() {
  local pid=$1
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 50); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
}

stop_pid() {
  local pidfile=$1
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  rm -f "$pidfile"
  stop_process "$pid"
}

# Stops a server once its owner has gone (see OSTREL_SERVER_OWNER), detached from the caller and
# from every pipe of its, so that nobody waits for it.
watch_server() {
  local pid=$1
  local owner=${OSTREL_SERVER_OWNER:-$PPID}
  setsid bash "$0" watch "$dir" "$owner" "$pid" >/dev/null 2>&1 </dev/null &
}

watch() {
  local owner=$1 pid=$2
  while alive "$owner" && alive "$pid"; do sleep 1; done
  stop_process "$pid"
}

jack_socket() { echo "/dev/shm/jack_${jack_name}_$(id -u)_0"; }

clean_jack_files() {
  rm -f /dev/shm/jack_"${jack_name}"_* /dev/shm/jack_sem.*_"${jack_name}"_*
}

# JACK keeps the servers of a machine in a table of eight rows (/dev/shm/jack-shm-registry). A
# server that is killed keeps its row, and a new server reuses a dead row only under the same name:
# after eight servers with different names died, no server with a new name can start (jackd exits
# after its banner, saying nothing). Before a start, free the rows of servers whose process is gone,
# as jackd frees its own, under JACK's lock of the table (its SysV semaphore 0x282929). Their files
# are left to whoever owns their name (start, stop and kill clean their own): another test may be
# starting a server of that name at this very moment. Prints "running N". The table is left alone
# if its layout is not the one known here. perl-base is part of every Debian system.
free_dead_jack_rows() {
  [ -f /dev/shm/jack-shm-registry ] || return 0
  perl -e '
    use strict;
    sub running {  # a process that exists and is not a zombie
      open(my $stat, "<", "/proc/$_[0]/stat") or return 0;
      return <$stat> !~ /\) Z /;
    }
    my ($first, $rowLength, $rows) = (24, 264, 8);
    open(my $table, "+<", "/dev/shm/jack-shm-registry") or exit 0;
    sysread($table, my $header, $first) == $first or exit 0;
    my ($magic, $headerLength) = unpack("L x12 L", $header);
    exit 0 unless $magic == 0x4a41434b && $headerLength == $first + $rows * $rowLength;
    my $lock = semget(0x282929, 0, 0);
    defined $lock or exit 0;
    semop($lock, pack("s!3", 0, -1, 0x1000)) or exit 0;  # 0x1000: SEM_UNDO, as libjack takes it
    my $running = 0;
    for my $row (0 .. $rows - 1) {
      my $at = $first + $row * $rowLength;
      sysseek($table, $at, 0);
      sysread($table, my $bytes, $rowLength) == $rowLength or last;
      my ($pid, $prefix) = unpack("l Z257", $bytes);
      next if $pid == 0;
      if (running($pid)) { $running++; next; }
      sysseek($table, $at, 0);
      syswrite($table, "\0" x $rowLength);
    }
    semop($lock, pack("s!3", 0, 1, 0x1000));
    print "running $running\n";
  '
}

start_jack() {
  local status="$dir/jack-$jack_name.status"
  rm -f "$status"
  if ! command -v jackd >/dev/null; then
    echo "unavailable: jackd is not installed (scripts/install-deps.sh installs jackd2)" >"$status"
    return
  fi
  stop_pid "$dir/jack-$jack_name.pid"
  clean_jack_files  # a killed server leaves its socket behind
  local running=0 word count
  while read -r word count; do
    [ "$word" = running ] && running=$count
  done < <(free_dead_jack_rows)
  if [ "$running" -ge 8 ]; then
    echo "unavailable: JACK's table of servers is full (eight servers are running on this machine)" >"$status"
    return
  fi
  setsid jackd -n "$jack_name" --no-realtime -d dummy -r 48000 -p 512 -C 2 -P 8 \
    >"$dir/jack-$jack_name.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$dir/jack-$jack_name.pid"
  watch_server "$pid"
  if wait_for "$pid" test -S "$(jack_socket)"; then
    echo ready >"$status"
  else
    echo "unavailable: jackd did not start: $(tail -n 3 "$dir/jack-$jack_name.log" | tr '\n' ' ')" >"$status"
  fi
}

stop_jack() {
  stop_pid "$dir/jack-$jack_name.pid"
  clean_jack_files
  rm -f "$dir/jack-$jack_name.status"
}

# Kills the server of a pid file at once, as a crash would, and waits until it is gone.
kill_pid() {
  local pidfile=$1
  if [ -f "$pidfile" ]; then
    local pid
    pid=$(cat "$pidfile")
    kill -KILL "$pid" 2>/dev/null
    while alive "$pid"; do sleep 0.05; done
  fi
  rm -f "$pidfile"
}

kill_jack() {
  kill_pid "$dir/jack-$jack_name.pid"
  clean_jack_files  # what the killed server left (its row is freed by the next start of any server)
  rm -f "$dir/jack-$jack_name.status"
}

pulse_env() {
  env XDG_RUNTIME_DIR="$dir/pulse" HOME="$dir/pulse" PULSE_SERVER="unix:$dir/pulse/pulse/native" "$@"
}

pulse_answers() { pulse_env pactl info >/dev/null 2>&1; }

start_pulse() {
  local status="$dir/pulse.status" level=${1:-}
  rm -f "$status"
  if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
    echo "unavailable: pulseaudio or pactl is not installed (scripts/install-deps.sh installs them)" >"$status"
    return
  fi
  stop_pid "$dir/pulse.pid"
  rm -rf "$dir/pulse"
  mkdir -p "$dir/pulse"
  chmod 700 "$dir/pulse"
  XDG_RUNTIME_DIR="$dir/pulse" HOME="$dir/pulse" setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    ${level:+--log-level="$level"} --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=ostrel_a" \
    --load="module-null-sink sink_name=ostrel_b" \
    >"$dir/pulse.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$dir/pulse.pid"
  watch_server "$pid"
  if wait_for "$pid" pulse_answers && pulse_env pactl set-default-sink ostrel_a; then
    echo ready >"$status"
  else
    echo "unavailable: pulseaudio did not start: $(grep -v '^W:' "$dir/pulse.log" | tail -n 3 | tr '\n' ' ')" >"$status"
  fi
}

kill_pulse() {
  kill_pid "$dir/pulse.pid"
  rm -f "$dir/pulse.status"
}

stop_pulse() {
  stop_pid "$dir/pulse.pid"
  rm -rf "$dir/pulse" "$dir/pulse.status"
}

case "$command" in
  start)
    start_jack
    start_pulse
    echo "jack ($jack_name): $(cat "$dir/jack-$jack_name.status")"
    echo "pulseaudio: $(cat "$dir/pulse.status")"
    ;;
  stop)
    stop_jack
    stop_pulse
    ;;
  start-jack) start_jack; cat "$dir/jack-$jack_name.status" ;;
  stop-jack) stop_jack ;;
  kill-jack) kill_jack ;;
  signal-jack)
    [ -f "$dir/jack-$jack_name.pid" ] && kill -"${4:?signal}" "$(cat "$dir/jack-$jack_name.pid")"
    ;;
  start-pulse) start_pulse "${4:-}"; cat "$dir/pulse.status" ;;
  signal-pulse)
    [ -f "$dir/pulse.pid" ] && kill -"${4:?signal}" "$(cat "$dir/pulse.pid")"
    ;;
  watch) watch "$3" "${4:?server pid}" ;;
  kill-pulse) kill_pulse ;;
  *) echo "unknown command $command" >&2; exit 2 ;;
esac
exit 0
