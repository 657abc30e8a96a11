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
#   SOUND_SERVER_PIDS the ids of every process of the server (here that one alone)
#   SOUND_SERVER_DIR  the folder holding both
#   SOUND_SERVER_KIND "pulseaudio" (scripts/pipewire-server.sh says "pipewire")
#   SOUND_SERVER_LOG  the server's log file
# The sink is "nullsink" (stereo s16le at HZ, default 44100); its monitor, the default source, is
# "nullsink.monitor". The server is stopped by its process id when COMMAND ends, and also when
# this script is interrupted or terminated. Prints nothing unless something fails; exits with
# COMMAND's status, or 125 when the server cannot be started.
#
# --dir DIR uses DIR (created if missing, left in place afterwards) instead of a fresh temporary
# folder that is removed at the end; a second server started on the same DIR after the first has
# stopped is found by the clients of the first at the same place.
set -euo pipefail
# shellcheck source=scripts/sound-server-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/sound-server-lib.sh"

sound_server_setup "$@"

server_pid=""
# shellcheck disable=SC2317  # run by the cleanup of sound-server-lib.sh
stop_server() {
  # By name too: a test may have stopped the server, and its id may be another process's now.
  stop_processes pulseaudio "$server_pid"
  server_pid=""
}
sound_server_on_stop stop_server

cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$runtime/pulse/native
load-module module-null-sink sink_name=nullsink format=s16le rate=$rate channels=2 norewinds=1 sink_properties=device.description=NullSink
set-default-sink nullsink
set-default-source nullsink.monitor
EOF

sound_server_logs "$runtime/pa.log" "$runtime/pa.out"
# Shared memory by POSIX segments, not memfd: PulseAudio 16 now and then aborts on an assertion
# (memblock_replace_import) when a client whose memfd blocks it has passed on to a recorder goes
# away ("Cannot send block reference with non-registered memfd ID" comes first in its log).
pulseaudio --daemonize=no --exit-idle-time=-1 --system=false --enable-memfd=no \
  -n -F "$dir/server.pa" --log-target="file:$runtime/pa.log" </dev/null >>"$runtime/pa.out" 2>&1 &
server_pid=$!
# Not a job of this shell: its end, however it comes, is reported by nobody.
disown "$server_pid"

wait_for_pulse "$server_pid" pulseaudio  # ready in about 0.1 s
export SOUND_SERVER_PID=$server_pid SOUND_SERVER_PIDS=$server_pid SOUND_SERVER_KIND=pulseaudio \
  SOUND_SERVER_LOG=$runtime/pa.log

sound_server_run_command
