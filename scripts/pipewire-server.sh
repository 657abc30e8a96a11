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
# pipewire-pulse process: stopping it takes the Pulse server away), SOUND_SERVER_PIDS (the
# server's three processes: pipewire-pulse, WirePlumber, pipewire), SOUND_SERVER_DIR and
# SOUND_SERVER_KIND ("pipewire"; PipeWire's own socket is $XDG_RUNTIME_DIR/pipewire-0) and
# SOUND_SERVER_LOG (the log of all its processes). The sink is "nullsink", its monitor
# "nullsink.monitor". Everything is stopped when COMMAND ends or this script is interrupted. Exits
# with COMMAND's status, or 125 when the server cannot be started.
set -euo pipefail
# shellcheck source=scripts/sound-server-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/sound-server-lib.sh"

sound_server_setup "$@"

pids=() watcher=""  # the newest first
# shellcheck disable=SC2317  # run by the cleanup of sound-server-lib.sh
stop_server() {
  if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null || true; fi
  # In the reverse order of their start: the Pulse server first, PipeWire and the bus last.
  stop_processes "" "${pids[@]}"
  pids=()
}
sound_server_on_stop stop_server

# The graph at the sink's rate, so that nothing is resampled on the way, and a fixed quantum of
# about 5 ms (PipeWire's default is 1024 frames at 48000 Hz, changed to suit the streams that
# come and go; a step that changes while a stream plays can lose sound or shift its timing, which
# the tests would then see now and then). In a virtual machine PipeWire raises its smallest
# quantum to 1024 frames, and its Pulse server its own to 1024/48000: both are held at the same
# quantum here. The sink never suspends (WirePlumber suspends a sink idle for 5 s): a suspended
# sink stops the graph's clock, and the first cycle after it can lose sound.
mkdir -p "$home/.config/pipewire/pipewire.conf.d"
cat >"$home/.config/pipewire/pipewire.conf.d/10-endcue.conf" <<CONF
context.properties = {
  default.clock.rate = $rate
  default.clock.allowed-rates = [ $rate ]
  default.clock.quantum = 256
  default.clock.min-quantum = 256
  default.clock.max-quantum = 256
  vm.overrides = { default.clock.min-quantum = 256 }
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
      session.suspend-timeout-seconds = 0
    }
  }
]
CONF
mkdir -p "$home/.config/pipewire/pipewire-pulse.conf.d"
cat >"$home/.config/pipewire/pipewire-pulse.conf.d/10-endcue.conf" <<CONF
pulse.properties = {
  vm.overrides = { pulse.min.quantum = 256/$rate }
}
CONF

export XDG_CONFIG_HOME=$home/.config XDG_STATE_HOME=$home/.local/state
unset PIPEWIRE_REMOTE
export PIPEWIRE_LOG_SYSTEMD=false

sound_server_logs "$runtime/server.log"
start() {  # command...
  "$@" </dev/null >>"$runtime/server.log" 2>&1 &
  pids=($! "${pids[@]}")
  disown $!
}
# shellcheck disable=SC2317  # checks that wait_until runs
default_sink_chosen() { wpctl inspect @DEFAULT_AUDIO_SINK@ >/dev/null 2>&1; }
# shellcheck disable=SC2317
null_sink_listed() { [[ $(pactl list short sinks 2>/dev/null) == *nullsink* ]]; }

# WirePlumber needs a D-Bus session bus, and the machine has none: a private one.
start dbus-daemon --session --nofork --nopidfile --address="unix:path=$runtime/bus"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus
wait_until 250 test -S "$runtime/bus" || fail_start "no D-Bus session bus"
start pipewire
wait_until 250 test -S "$runtime/pipewire-0" || fail_start "pipewire did not open its socket"
start wireplumber
# The Pulse server only once the session manager has chosen the default sink, as on a machine
# where it runs long before any client: a stream that came in between would stay unlinked.
wait_until 500 default_sink_chosen ||
  fail_start "the session manager chose no default sink within 10 s"
# Made here: pipewire-pulse makes it only when it finds none, and fails when a client of its own
# (pactl below) has made it in between.
# shellcheck disable=SC2174  # the folder above it is there
mkdir -p -m 700 "$runtime/pulse"
start pipewire-pulse
pulse_pid=${pids[0]}
wait_for_pulse "$pulse_pid" pipewire-pulse
wait_until 250 null_sink_listed || true
# Only where the session manager chose otherwise: a change of the default makes it link the
# streams anew, and one that came early could be left unlinked.
if [ "$(pactl get-default-sink 2>/dev/null)" != nullsink ]; then
  pactl set-default-sink nullsink || fail_start "cannot make the null sink the default"
fi
# The bus is the session's, not the server's: left out of SOUND_SERVER_PIDS.
export SOUND_SERVER_PID=$pulse_pid SOUND_SERVER_PIDS="${pids[*]:0:3}" SOUND_SERVER_KIND=pipewire \
  SOUND_SERVER_LOG=$runtime/server.log
# A test that stops the Pulse server means the whole server: the rest follows it, so that a new
# server can start in the same folder.
(
  while kill -0 "$pulse_pid" 2>/dev/null; do sleep 0.1; done
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
) &
watcher=$!

sound_server_run_command
