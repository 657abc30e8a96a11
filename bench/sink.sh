#!/usr/bin/env bash
# The sound-server half of bench/run.sh; runs inside scripts/sound-server.sh (which provides the
# private PulseAudio server with its null sink). A recorder takes the sink's monitor throughout
# (a second one for some rounds) while endcue (device 1, then device 0), paplay and aplay run
# beside it. Last, the CPU time of each program (endcue on each engine adapter among them) and of
# the server is sampled, the programs taking turns, three times round.
# Usage: bench/sink.sh TOOL ENDCUE WORK ROUNDS PEER_RUNS CPU_SECONDS
set -euo pipefail
tool=$1 endcue=$2 work=$3 rounds=$4 runs=$5 cpu_seconds=$6
cd "$work"
server=$SOUND_SERVER_PID

# Starts a recorder of the monitor into NAME.raw and NAME.ts and waits until it records; its
# process id is left in $started.
start_recorder() {
  "$tool" record "$1.raw" "$1.ts" >"$1.ready" &
  started=$!
  until grep -q ready "$1.ready" 2>/dev/null; do
    kill -0 "$started"
    sleep 0.01
  done
}

start_recorder rec
recorder=$started
# The null sink renders up to 2 s ahead until a low-latency client is connected: drop that.
pactl suspend-sink nullsink 1
pactl suspend-sink nullsink 0
sleep 0.5
# When that was: the recording is read from here on.
"$tool" run -- true >settled.summary

"$tool" run --lines sink_endcue.lines --rounds "$rounds" \
  --stderr sink_endcue.stderr -- "$endcue" 1 >sink_endcue.summary
sleep 0.3

# A second, independent recording of some more rounds: how far two recordings of the same rounds,
# read alike, can differ.
start_recorder rec2
second=$started
sleep 0.5
"$tool" run --lines sink_agree.lines --rounds $((rounds / 3)) --stderr sink_agree.stderr \
  -- "$endcue" 1 >sink_agree.summary
kill -INT "$second"
wait "$second"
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
  for _ in $(seq "$runs"); do
    "$tool" run --stderr "$peer.stderr" -- "${command[@]}" endcue.wav >>"$peer.summary"
    sleep 0.3
  done
done

# CPU time. The cost of a wake-up on a virtual machine can change by half from one second to the
# next, for seconds at a time: each program runs for a third of the time, three times round, so
# that such a phase falls on all of them alike. The samples start 2 s in, away from start-up; the
# peers play a longer file of the same kind, steadily.
# endcue on each engine (BENCH_ENGINES, "engine:program" pairs from run.sh) takes its turns too.
turn=$(((cpu_seconds + 2) / 3))
engines=()
for pair in ${BENCH_ENGINES:-}; do engines+=("engine_${pair%%:*}"); done
engine_program() {
  for pair in ${BENCH_ENGINES:-}; do
    if [ "engine_${pair%%:*}" = "$1" ]; then echo "${pair#*:}"; fi
  done
}
for what in endcue1 endcue0 "${engines[@]}" paplay aplay idle; do : >"cpu_$what.summary"; done
for _ in 1 2 3; do
  for what in endcue1 endcue0 "${engines[@]}" paplay aplay idle; do
    case $what in
      endcue1) command=("$endcue" 1) ;;
      endcue0) command=("$endcue" 0) ;;
      engine_*) command=("$(engine_program "$what")" 1) ;;
      paplay | aplay) read -r -a command <<<"$(peer_command "$what") long.wav" ;;
      idle) command=(sleep $((turn + 3))) ;;  # the server with only the recorder, for reference
    esac
    "$tool" run --seconds $((turn + 2)) --cpu 2 $((turn + 2)) --also-cpu "$server" \
      --stderr "cpu_$what.stderr" -- "${command[@]}" >>"cpu_$what.summary"
    sleep 0.3
  done
done

kill -INT "$recorder"
wait "$recorder"
