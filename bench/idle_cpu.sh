#!/usr/bin/env bash
# CPU time of endcue builds and of paplay on the private sound server, with the server's own: for
# weighing how the sound-server output waits between plays. Each program runs SECONDS + 2 s (the
# first 2 s left out), the programs taking turns ROUNDS times round so that a slow phase of the
# machine falls on all alike. Prints, for each, the medians of the 1 s slices in ms of CPU per s:
# the program, the server, both; and the median of the sums over each run.
# Usage: scripts/sound-server.sh run -- bash bench/idle_cpu.sh [--record] TOOL SECONDS ROUNDS
#          NAME=ENDCUE...
# TOOL is endcue-bench (bench/run.sh builds it in build-bench/); each ENDCUE is run as `ENDCUE 1`.
# --record keeps a recorder on the sink's monitor throughout, as the bench's CPU figure does: the
# sink then renders blocks of at most the recorder's fragment (10 ms), whatever the program asks.
set -euo pipefail
record=0
if [ "${1:-}" = --record ]; then
  record=1
  shift
fi
tool=$1 seconds=$2 rounds=$3
shift 3
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/endcue-idle-cpu.XXXXXX")
recorder=""
finish() {
  if [ -n "$recorder" ]; then
    kill "$recorder" 2>/dev/null || true
    wait "$recorder" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
cd "$work"
if [ "$record" = 1 ]; then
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
fi
bash "$root/scripts/make-test-wav.sh" endcue.wav 1
bash "$root/scripts/make-test-wav.sh" long.wav $((seconds + 5))
names=()
for candidate in "$@" paplay=paplay; do
  names+=("${candidate%%=*}")
done
for _ in $(seq "$rounds"); do
  for candidate in "$@" paplay=paplay; do
    name=${candidate%%=*} program=${candidate#*=}
    if [ "$name" = paplay ]; then command=(paplay long.wav); else command=("$program" 1); fi
    "$tool" run --seconds $((seconds + 2)) --cpu 2 $((seconds + 2)) --also-cpu "$SOUND_SERVER_PID" \
      --stderr "$name.stderr" -- "${command[@]}" >>"$name.summary"
    sleep 0.3
  done
done
/usr/bin/python3 - "${names[@]}" <<'PY'
import sys
import numpy as np
print(f"{'':10} {'program':>8} {'server':>8} {'both':>8}   both, each run")
for name in sys.argv[1:]:
    program, server, runs = [], [], []
    for line in open(f"{name}.summary"):
        d = dict(field.split("=", 1) for field in line.split())
        c = np.array([[int(x) for x in s.split(":")] for s in d["cpu_samples"].split(",")], float)
        wall = np.diff(c[:, 0])
        p, s = np.diff(c[:, 1]) / wall * 1e3, np.diff(c[:, 2]) / wall * 1e3
        program += list(p)
        server += list(s)
        runs.append(np.median(p + s))
    both = np.array(program) + np.array(server)
    print(f"{name:10} {np.median(program):8.2f} {np.median(server):8.2f} {np.median(both):8.2f}   "
          + " ".join(f"{r:.1f}" for r in runs))
PY
