#!/usr/bin/env bash
# The benchmark: builds endcue and the bench tool (Release, in build-bench/), measures endcue on
# the no-sound device and on a private PulseAudio null sink beside paplay and aplay, judges endcue
# on playout and on each engine adapter side by side (scripts/judge-engines.sh), measures endcue
# on a private PipeWire null sink (playout's own PipeWire output and PipeWire's Pulse server)
# beside pw-play, prints the tables and writes them to bench/results.md, with the plots
# bench/timing.png, and that command's bench/engines.md and bench/engines.png.
# bench/README.md says how each figure is taken. Takes about 20 minutes; run it on a quiet machine.
# Usage: bash bench/run.sh [--quick]     (--quick: fewer rounds, about 5 minutes, for trying it)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

engine_plays=300 overhead_rounds=300 sink_rounds=100 peer_runs=20 cpu_seconds=15 soak_rounds=3000
judged_rounds=100
if [ "${1:-}" = --quick ]; then
  engine_plays=50 overhead_rounds=50 sink_rounds=30 peer_runs=5 cpu_seconds=4 soak_rounds=300
  judged_rounds=20
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--quick]" >&2
  exit 2
fi

build=$root/build-bench
echo "building (Release) in $build ..." >&2
cmake -S bench/tool -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 >/dev/null
tool=$build/endcue-bench endcue=$build/endcue/endcue judge=$build/endcue/endcue-judge
# endcue on each engine adapter built there (adapters/CMakeLists.txt): "engine:program" pairs,
# which sink.sh takes too, for their CPU time.
BENCH_ENGINES=""
for program in "$build"/endcue/adapters/endcue-*/endcue; do
  [ -x "$program" ] || continue
  engine=${program%/endcue}
  BENCH_ENGINES+=" ${engine##*/endcue-}:$program"
done
export BENCH_ENGINES

work=$(mktemp -d "${TMPDIR:-/tmp}/endcue-bench.XXXXXX")
# The no-sound device's timing is taken with the other core kept busy: a busy loop on the last CPU.
busy=""
stop_busy() {
  if [ -n "$busy" ]; then
    kill "$busy" 2>/dev/null || true
    wait "$busy" 2>/dev/null || true
    busy=""
  fi
}
# BENCH_KEEP=1 keeps the raw measurements (the folder is named at the end).
finish() {
  stop_busy
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "raw measurements kept in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap finish EXIT
cd "$work"
start_busy() {
  taskset -c $(($(nproc) - 1)) bash -c 'while :; do :; done' &
  busy=$!
}
cat /proc/loadavg >loadavg.txt
git -C "$root" describe --always --dirty >commit.txt 2>/dev/null || echo unknown >commit.txt
# How long tasks waited for a CPU (the kernel's pressure stall count), noted around each part, so
# that the table shows whether the machine was quiet while it was measured.
phase() {
  local stall
  stall=$(sed -n 's/^some .*total=\([0-9]*\).*/\1/p' /proc/pressure/cpu 2>/dev/null || true)
  echo "$1 $EPOCHREALTIME ${stall:--1}" >>pressure.txt
}
bash "$root/scripts/make-test-wav.sh" endcue.wav 1
bash "$root/scripts/make-test-wav.sh" long.wav $((cpu_seconds + 5))

echo "1. end of playback on the no-sound device ($engine_plays plays, the other core busy) ..." >&2
start_busy
phase "1 no-sound timing, busy core"
"$tool" engine-end "$engine_plays" 990 engine_end.txt

phase "3 overhead, busy core"
"$tool" sleep-overrun "$overhead_rounds" >sleep_overrun.txt
echo "3. round overhead on the no-sound device ($overhead_rounds rounds, the other core busy) ..." >&2
"$tool" run --lines overhead.lines --rounds "$overhead_rounds" --stderr overhead.stderr \
  -- "$endcue" 0 >overhead.summary
stop_busy

echo "4. opening streams of 1 MiB, 100 MiB and 2 GiB ..." >&2
phase "4 opening"
for size in 1048576 104857600 2147483648; do
  "$tool" open-cost "open-$size.wav" "$size" 200 >"open-$size.txt"
  rm -f "open-$size.wav"
done

echo "1, 2. on the null sink: endcue 1 ($sink_rounds rounds), endcue 0, paplay and aplay ..." >&2
phase "1, 2 null sink"
if bash "$root/scripts/sound-server.sh" run -- \
  bash "$root/bench/sink.sh" "$tool" "$endcue" "$work" "$sink_rounds" "$peer_runs" "$cpu_seconds"; then
  :
else
  echo "the sound-server part failed (status $?): its figures are left out" >&2
  echo "sound-server part failed" >sink_failed.txt
fi

echo "6. the engines side by side: scripts/judge-engines.sh on PulseAudio and PipeWire" \
  "($judged_rounds rounds each) ..." >&2
phase "6 engines judged"
# The engines' table is made in one place: each engine on private null sinks of the judge's own,
# as the command judges it (built in build/, as scripts/run.sh builds the engines).
bash "$root/scripts/judge-engines.sh" --rounds "$judged_rounds" --out "$work/engines" ||
  echo "scripts/judge-engines.sh failed: the engines' table is left out" >&2

echo "7. on PipeWire: endcue 1 on playout's own PipeWire output and through PipeWire's Pulse" \
  "server, judged ($judged_rounds rounds each), and CPU beside pw-play ..." >&2
phase "7 PipeWire"
# Each judged run on a private PipeWire null sink of the judge's own, at the file's rate and at
# 48000 Hz (the desktop's default, where the server resamples).
pw_judge() {  # name, PLAYOUT_PIPEWIRE, judge options...
  local name=$1 setting=$2
  shift 2
  PLAYOUT_PIPEWIRE=$setting "$judge" --server pipewire --rounds "$judged_rounds" \
    --csv "pw_judged_$name.csv" "$@" -- "$endcue" 1 >"pw_judged_$name.txt" \
    2>"pw_judged_$name.err" || [ $? = 1 ] ||
    echo "the judge could not run endcue on PipeWire ($name): its figures are left out" >&2
}
pw_judge native on
pw_judge native_48k on --sink-rate 48000
pw_judge pulse off
pw_judge pulse_48k off --sink-rate 48000
# The CPU beside pw-play with the sink at the file's rate, then at 48000 Hz on a second server.
for pw_rate in 44100 48000; do
  suffix=""
  [ "$pw_rate" = 44100 ] || suffix=_48k
  if ! bash "$root/scripts/pipewire-server.sh" run --rate "$pw_rate" -- \
    bash "$root/bench/pipewire.sh" "$tool" "$endcue" "$work" "$cpu_seconds" "$suffix"; then
    echo "the PipeWire CPU part at $pw_rate Hz failed: its figures are left out" >&2
  fi
done

echo "5. soak ($soak_rounds rounds on the no-sound device) ..." >&2
phase "5 soak"
"$tool" run --lines soak.lines --rounds "$soak_rounds" --sample-every 100 --stderr soak.stderr \
  -- "$endcue" 0 >soak.summary
phase end
cat /proc/loadavg >>loadavg.txt

# Debian's python, which has numpy and matplotlib (a python3 earlier on PATH may lack them).
/usr/bin/python3 "$root/bench/analyse.py" "$work" "$root/bench/results.md" "$root/bench/timing.png" "$tool"
for made in engines.md engines.png; do
  if [ -f "$work/engines/$made" ]; then cp "$work/engines/$made" "$root/bench/$made"; fi
done
