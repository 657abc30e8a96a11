#!/usr/bin/env bash
# Runs a command beside a private PulseAudio server whose only sink is a null sink, so that the
# real-device path can be played and recorded on a machine without a sound card.
#
# Usage: scripts/sound-server.sh run [--dir DIR] [--rate HZ] -- COMMAND [ARG...]
#
# COMMAND runs with these variables set:
#   XDG_RUNTIME_DIR   the server's private runtime folder (its socket is $XDG_RUNTIME_DIR/pulse/native)
#   HOME              a private home whose .asoundrc makes ALSA's "default" device this server's
#   SOUND_SERVER_PID  the server's process id (a test may stop it to see a device fail)
#   SOUND_SERVER_DIR  the folder holding both
# The sink is "nullsink" (stereo s16le at HZ, default 44100); its monitor, the default source, is
# "nullsink.monitor". The server is stopped by its process id when COMMAND ends, and also when
# this script is interrupted or terminated. Prints nothing unless something fails; exits with
# COMMAND's status, or 125 when the server cannot be started.
#
# --dir DIR uses DIR (created if missing, left in place afterwards) instead of a fresh temporary
# folder that is removed at the end; a second server started on the same DIR after the first has
# stopped is found by the clients of the first at the same place.
set -euo pipefail

usage() {
  echo "usage: $0 run [--dir DIR] [--rate HZ] -- COMMAND [ARG...]" >&2
  exit 2
}

[ "${1:-}" = run ] || usage
shift
dir="" rate=44100
while [ $# -gt 0 ]; do
  case $1 in
    --dir) [ $# -ge 2 ] || usage; dir=$2; shift 2 ;;
    --rate) [ $# -ge 2 ] || usage; rate=$2; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ $# -gt 0 ] || usage
[[ $rate =~ ^[1-9][0-9]*$ ]] || usage

server_pid="" command_pid="" own_dir=""

# Whether our server still runs; the name is checked so that a recycled process id is left alone.
server_running() {
  [ -n "$server_pid" ] || return 1
  local comm state
  comm=$(cat "/proc/$server_pid/comm" 2>/dev/null) || return 1
  state=$(cut -d' ' -f3 "/proc/$server_pid/stat" 2>/dev/null) || return 1
  [ "$comm" = pulseaudio ] && [ "$state" != Z ]
}

# Whether the server's process is still there, by whatever name: until the forked shell has
# executed pulseaudio, it is not yet named so. Only for the start, when its id cannot have been
# recycled.
server_alive() {
  local state
  state=$(cut -d' ' -f3 "/proc/$server_pid/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}

stop_server() {
  if server_running; then
    kill -TERM "$server_pid" 2>/dev/null || true
    # It takes up to about 1.5 s to exit; a server that hangs is killed after 5 s.
    for _ in $(seq 100); do
      server_running || break
      sleep 0.05
    done
    if server_running; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  fi
  server_pid=""
}

cleanup() {
  if [ -n "$command_pid" ]; then
    kill -TERM "$command_pid" 2>/dev/null || true
    wait "$command_pid" 2>/dev/null || true
  fi
  stop_server
  if [ -n "$own_dir" ]; then rm -rf "$own_dir"; fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "$dir" ]; then
  own_dir=$(mktemp -d "${TMPDIR:-/tmp}/sound-server.XXXXXX")
  dir=$own_dir
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
runtime=$dir/runtime home=$dir/home
mkdir -p -m 700 "$runtime" "$home" "$home/.config/pulse"
chmod 700 "$dir" "$runtime" "$home"

cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$runtime/pulse/native
load-module module-null-sink sink_name=nullsink format=s16le rate=$rate channels=2 norewinds=1 sink_properties=device.description=NullSink
set-default-sink nullsink
set-default-source nullsink.monitor
EOF
cat >"$home/.asoundrc" <<'EOF'
pcm.!default { type pulse }
ctl.!default { type pulse }
EOF
# No client may start a server of its own when this one is gone.
echo "autospawn = no" >"$home/.config/pulse/client.conf"

export XDG_RUNTIME_DIR=$runtime HOME=$home SOUND_SERVER_DIR=$dir
# A server chosen from outside would take the clients elsewhere; a latency set from outside
# makes ALSA's pulse plugin hang.
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PULSE_RUNTIME_PATH PULSE_STATE_PATH PULSE_LATENCY_MSEC

log=$runtime/pa.log
# Shared memory by POSIX segments, not memfd: PulseAudio 16 now and then aborts on an assertion
# (memblock_replace_import) when a client whose memfd blocks it has passed on to a recorder goes
# away ("Cannot send block reference with non-registered memfd ID" comes first in its log).
pulseaudio --daemonize=no --exit-idle-time=-1 --system=false --enable-memfd=no \
  -n -F "$dir/server.pa" --log-target="file:$log" </dev/null >>"$runtime/pa.out" 2>&1 &
server_pid=$!
# Not a job of this shell: its end, however it comes, is reported by nobody.
disown "$server_pid"

fail_start() {
  echo "$0: the sound server did not start: $1" >&2
  tail -n 20 "$log" "$runtime/pa.out" >&2 2>/dev/null || true
  exit 125
}
ready=0
for _ in $(seq 500); do  # up to 10 s; it is ready in about 0.1 s
  server_alive || fail_start "it exited"
  if pactl info >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.02
done
[ "$ready" = 1 ] || fail_start "no answer after 10 s"
export SOUND_SERVER_PID=$server_pid

# In the background, so that a signal to this script is handled at once; stdin is handed on
# explicitly, since a background command would otherwise read from /dev/null.
set +e
"$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=""
exit "$status"
