#!/usr/bin/env bash
# Runs a command beside a private PipeWire server (with its PulseAudio server, pipewire-pulse, and
# the session manager WirePlumber) whose only sink is a null sink, as scripts/sound-server.sh
# does with PulseAudio: the same interface and the same variables, so that the sound tests can
# run against it (ENDCUE_SOUND_SERVER_SCRIPT=scripts/pipewire-server.sh).
#
# Usage: scripts/pipewire-server.sh run [--dir DIR] [--rate HZ] -- COMMAND [ARG...]
#
# COMMAND runs with XDG_RUNTIME_DIR (the Pulse socket is $XDG_RUNTIME_DIR/pulse/native), HOME (a
# private home whose .asoundrc makes ALSA's "default" device this server's), SOUND_SERVER_PID (the
# pipewire-pulse process: stopping it takes the Pulse server away) and SOUND_SERVER_DIR. The sink
# is "nullsink", its monitor "nullsink.monitor". Everything is stopped when COMMAND ends or this
# script is interrupted. Exits with COMMAND's status, or 125 when the server cannot be started.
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

pids=() command_pid="" own_dir="" watcher=""

stop_all() {
  local i
  # In the reverse order of their start: the Pulse server first, PipeWire and the bus last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    for _ in $(seq 100); do
      kill -0 "${pids[i]}" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}

cleanup() {
  if [ -n "$command_pid" ]; then
    kill -TERM "$command_pid" 2>/dev/null || true
    wait "$command_pid" 2>/dev/null || true
  fi
  if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null || true; fi
  stop_all
  if [ -n "$own_dir" ]; then rm -rf "$own_dir"; fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "$dir" ]; then
  own_dir=$(mktemp -d "${TMPDIR:-/tmp}/pipewire-server.XXXXXX")
  dir=$own_dir
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
runtime=$dir/runtime home=$dir/home
mkdir -p -m 700 "$runtime" "$home" "$home/.config/pulse"
chmod 700 "$dir" "$runtime" "$home"
cat >"$home/.asoundrc" <<'ASOUND'
pcm.!default { type pulse }
ctl.!default { type pulse }
ASOUND
echo "autospawn = no" >"$home/.config/pulse/client.conf"
# The graph at the sink's rate, so that nothing is resampled on the way, and a fixed quantum of
# about 5 ms (PipeWire's default is 1024 frames at 48000 Hz, changed to suit the streams that
# come and go; a step that changes while a stream plays can lose sound or shift its timing, which
# the tests would then see now and then).
mkdir -p "$home/.config/pipewire/pipewire.conf.d"
cat >"$home/.config/pipewire/pipewire.conf.d/10-endcue.conf" <<CONF
context.properties = {
  default.clock.rate = $rate
  default.clock.allowed-rates = [ $rate ]
  default.clock.quantum = 256
  default.clock.min-quantum = 256
  default.clock.max-quantum = 256
}
# The null sink is part of the server from its start, as a real machine's sink is: a sink loaded
# once the Pulse server answers would leave a client that connects in between without one.
context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = nullsink
      node.description = NullSink
      media.class = Audio/Sink
      audio.format = S16LE
      audio.rate = $rate
      audio.channels = 2
      audio.position = [ FL FR ]
      monitor.channel-volumes = true
      object.linger = true
    }
  }
]
CONF

export XDG_RUNTIME_DIR=$runtime HOME=$home SOUND_SERVER_DIR=$dir
export XDG_CONFIG_HOME=$home/.config XDG_STATE_HOME=$home/.local/state
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PULSE_RUNTIME_PATH PULSE_STATE_PATH PULSE_LATENCY_MSEC
unset PIPEWIRE_REMOTE
export PIPEWIRE_LOG_SYSTEMD=false

log=$runtime/server.log
fail_start() {
  echo "$0: the sound server did not start: $1" >&2
  tail -n 20 "$log" >&2 2>/dev/null || true
  exit 125
}
start() {  # name, command...
  local name=$1
  shift
  "$@" </dev/null >>"$log" 2>&1 &
  pids+=($!)
  disown $!
}
# WirePlumber needs a D-Bus session bus, and the machine has none: a private one.
start dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$runtime/bus"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus
for _ in $(seq 250); do [ -S "$runtime/bus" ] && break; sleep 0.02; done
[ -S "$runtime/bus" ] || fail_start "no D-Bus session bus"
start pipewire pipewire
for _ in $(seq 250); do [ -S "$runtime/pipewire-0" ] && break; sleep 0.02; done
[ -S "$runtime/pipewire-0" ] || fail_start "pipewire did not open its socket"
start wireplumber wireplumber
# The Pulse server only once the session manager has chosen the default sink, as on a machine
# where it runs long before any client: a stream that came in between would stay unlinked.
ready=0
for _ in $(seq 500); do
  if wpctl inspect @DEFAULT_AUDIO_SINK@ >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.02
done
[ "$ready" = 1 ] || fail_start "the session manager chose no default sink within 10 s"
# Made here: pipewire-pulse makes it only when it finds none, and fails when a client of its own
# (pactl below) has made it in between.
mkdir -p -m 700 "$runtime/pulse"
start pipewire-pulse pipewire-pulse
pulse_pid=${pids[-1]}
ready=0
for _ in $(seq 500); do
  kill -0 "$pulse_pid" 2>/dev/null || fail_start "pipewire-pulse exited"
  if pactl info >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.02
done
[ "$ready" = 1 ] || fail_start "no answer after 10 s"
for _ in $(seq 250); do
  pactl list short sinks 2>/dev/null | grep -q nullsink && break
  sleep 0.02
done
# Only where the session manager chose otherwise: a change of the default makes it link the
# streams anew, and one that came early could be left unlinked.
if [ "$(pactl get-default-sink 2>/dev/null)" != nullsink ]; then
  pactl set-default-sink nullsink || fail_start "cannot make the null sink the default"
fi
export SOUND_SERVER_PID=$pulse_pid
# A test that stops the Pulse server means the whole server: the rest follows it, so that a new
# server can start in the same folder.
(
  while kill -0 "$pulse_pid" 2>/dev/null; do sleep 0.1; done
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
) &
watcher=$!

set +e
"$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=""
exit "$status"
