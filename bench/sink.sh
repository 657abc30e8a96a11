#!/usr/bin/env bash
# The sound-server half of bench/run.sh; runs inside scripts/sound-server.sh (which provides the
# private PulseAudio server with its null sink). Records the sink's monitor while endcue (device 1),
# paplay and aplay play into it, and notes the sink's configured latency during each of them.
# Usage: bench/sink.sh TOOL ENDCUE WORK ROUNDS PEER_RUNS CPU_SECONDS
set -euo pipefail
tool=$1 endcue=$2 work=$3 rounds=$4 runs=$5 cpu_seconds=$6
cd "$work"

# The sink's configured latency in microseconds: how far ahead of the audible time it renders,
# and so how early its monitor sees each block.
configured_latency() {
  pactl list sinks | sed -n 's/.*configured \([0-9]*\) usec.*/\1/p' | head -n 1
}

"$tool" record rec.raw rec.ts >rec.ready &
recorder=$!
until grep -q ready rec.ready 2>/dev/null; do
  kill -0 "$recorder"
  sleep 0.01
done
# The null sink renders up to 2 s ahead until a low-latency client is connected: drop that.
pactl suspend-sink nullsink 1
pactl suspend-sink nullsink 0
sleep 0.5

(sleep 3 && configured_latency >latency_endcue.txt) &
query=$!
"$tool" run --lines sink_endcue.lines --rounds "$rounds" --cpu 2 $((rounds / 10 - 1)) \
  --stderr sink_endcue.stderr -- "$endcue" 1 >sink_endcue.summary
wait "$query"
sleep 0.3

peer_command() {
  case $1 in
    paplay) echo paplay ;;
    aplay) echo aplay -q ;;  # ALSA's default device, which is this server
  esac
}
for peer in paplay aplay; do
  read -r -a command <<<"$(peer_command "$peer")"
  : >"$peer.summary"
  for i in $(seq "$runs"); do
    if [ "$i" = 1 ]; then
      (sleep 0.5 && configured_latency >"latency_$peer.txt") &
      query=$!
    fi
    "$tool" run --stderr "$peer.stderr" -- "${command[@]}" endcue.wav >>"$peer.summary"
    sleep 0.3
  done
  wait "$query"
  # CPU while playing: a longer file of the same kind, sampled away from start-up and end.
  "$tool" run --cpu 2 $((cpu_seconds + 2)) --stderr "$peer.stderr" -- "${command[@]}" long.wav \
    >"cpu_$peer.summary"
  sleep 0.3
done

kill -INT "$recorder"
wait "$recorder"
