#!/usr/bin/env bash
# The PipeWire half of bench/run.sh's CPU figures; runs inside scripts/pipewire-server.sh (its
# private PipeWire server with a null sink). The CPU time of endcue 1 on playout's own PipeWire
# output, of endcue 1 through PipeWire's Pulse server (PLAYOUT_PIPEWIRE=off) and of pw-play on a
# long file is sampled with that of the server's processes (pipewire, WirePlumber,
# pipewire-pulse), the programs taking turns, three times round, as bench/sink.sh does on
# PulseAudio. No recorder runs here. SUFFIX (say `_48k`, for a server at another rate) ends the
# names of the summaries.
# Usage: bench/pipewire.sh TOOL ENDCUE WORK CPU_SECONDS [SUFFIX]
set -euo pipefail
tool=$1 endcue=$2 work=$3 cpu_seconds=$4 suffix=${5:-}
cd "$work"

# The server's processes are the Pulse server's siblings: the script started them all.
parent=$(ps -o ppid= -p "$SOUND_SERVER_PID" | tr -d ' ')
server=$(pgrep -P "$parent" -x 'pipewire|wireplumber|pipewire-pulse' | paste -sd,)

turn=$(((cpu_seconds + 2) / 3))
for what in native pulse pwplay; do : >"pw_cpu_$what$suffix.summary"; done
for _ in 1 2 3; do
  for what in native pulse pwplay; do
    case $what in
      native) command=(env PLAYOUT_PIPEWIRE=on "$endcue" 1) ;;
      pulse) command=(env PLAYOUT_PIPEWIRE=off "$endcue" 1) ;;
      pwplay) command=(pw-play long.wav) ;;
    esac
    "$tool" run --seconds $((turn + 2)) --cpu 2 $((turn + 2)) --also-cpu "$server" \
      --stderr "pw_cpu_$what$suffix.stderr" -- "${command[@]}" >>"pw_cpu_$what$suffix.summary"
    sleep 0.3
  done
done
