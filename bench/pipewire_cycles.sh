#!/usr/bin/env bash
# Late graph cycles of a PipeWire client: runs each client beside a private PipeWire server
# (scripts/pipewire-server.sh: null sink, quantum 256) with pw-profiler logging every cycle of the
# graph, and counts the cycles in which the client's node was late (pw-profiler's status when the
# cycle ended: 1, signalled but not woken; 2, woken but not finished). The node is the one whose
# client has the client process's `application.process.id` (pw-dump). The driver (the null sink)
# is off its period in a cycle that starts more than 1.3 periods after the one before or takes
# longer than 1.3 periods (pw-profiler's own marks), and in one that starts less than 0.7 periods
# after the one before: the cycles it runs back to back to catch up after it woke late, which end
# before a follower that woke last has finished. A late cycle of the node is explained by the
# driver when the driver was off its period in it or in a cycle next to it.
#
# Usage: bench/pipewire_cycles.sh [--seconds N] [--turns K] [--busy] [--mixer-normal] [--beside]
#                                 [--rate HZ] [--keep DIR] NAME=CLIENT...
#   CLIENT   `pw-play` (a file as long as a turn), or an endcue program, run as `ENDCUE 1` on
#            playout's own PipeWire output in a folder with a 1 s endcue.wav
#   --seconds  the time each client is profiled, over all its turns (default 180)
#   --turns    the clients take turns, each K times, so that a stretch of the machine's load
#              falls on all of them (default 3)
#   --busy     a busy loop on each processor while a client runs (normal priority, one per CPU)
#   --mixer-normal  endcue's mixer thread (`playout-mixer`) moved to normal priority
#              (`chrt -o -p 0`), as it runs for a user without real-time rights
#   --beside   a pw-play plays beside each endcue, in the same cycles of the same graph: the table
#              also counts the cycles in which one of the two was late and the other not
#   --keep     the profiler's logs are left in DIR (NAME.TURN/prof.log, with the nodes' ids)
# Progress goes to standard error, the table to standard output; a run takes about the seconds of
# all the clients plus 3 s a turn.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

seconds=180 turns=3 busy=0 mixer_normal=0 beside=0 rate=44100 keep="" inside=0 cases=()
while (($#)); do
  case $1 in
    --seconds) seconds=$2 && shift ;;
    --turns) turns=$2 && shift ;;
    --busy) busy=1 ;;
    --mixer-normal) mixer_normal=1 ;;
    --beside) beside=1 ;;
    --keep) keep=$(realpath -m "$2") && shift ;;
    --rate) rate=$2 && shift ;;
    --inside) inside=1 ;;  # already beside the server: this script runs itself so
    *=*) cases+=("$1") ;;
    *)
      sed -n '/^# Usage/,/^# Progress/p' "$0" >&2
      exit 2
      ;;
  esac
  shift
done
((${#cases[@]})) || {
  echo "pipewire_cycles: no client given (NAME=pw-play, NAME=path/to/endcue)" >&2
  exit 2
}
say() { echo "pipewire_cycles: $*" >&2; }

if ((!inside)); then
  absolute=()  # the clients run in a folder of their own
  for c in "${cases[@]}"; do
    client=${c#*=}
    if [ "$client" != pw-play ]; then
      [ -x "$client" ] || {
        say "no program $client"
        exit 2
      }
      client=$(realpath "$client")
    fi
    absolute+=("${c%%=*}=$client")
  done
  for tool in pw-profiler pw-dump pw-play chrt taskset python3; do
    command -v "$tool" >/dev/null || {
      say "$tool is missing (scripts/setup.sh installs it)"
      exit 2
    }
  done
  options=(--inside --seconds "$seconds" --turns "$turns" --rate "$rate")
  ((busy)) && options+=(--busy)
  ((mixer_normal)) && options+=(--mixer-normal)
  ((beside)) && options+=(--beside)
  [ -z "$keep" ] || options+=(--keep "$keep")
  exec bash "$root/scripts/pipewire-server.sh" run --rate "$rate" -- \
    bash "$0" "${options[@]}" "${absolute[@]}"
fi

work=$(mktemp -d /tmp/pipewire_cycles.XXXXXX)
started=()  # processes of this script's, ended at its exit
finish() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

turn_seconds=$(((seconds + turns - 1) / turns))
bash "$root/scripts/make-test-wav.sh" "$work/endcue.wav" 1 "$rate"
bash "$root/scripts/make-test-wav.sh" "$work/long.wav" $((turn_seconds + 10)) "$rate"

# The node of the client whose process is `pid`, once the session manager has made it.
node_of() {  # pid
  local node=""
  for _ in $(seq 50); do
    node=$(pw-dump 2>/dev/null | python3 -c '
import json, sys
objects = json.load(sys.stdin)
props = lambda o: (o.get("info") or {}).get("props") or {}
clients = {o["id"] for o in objects if o.get("type") == "PipeWire:Interface:Client"
           and str(props(o).get("application.process.id")) == sys.argv[1]}
print(next((o["id"] for o in objects if o.get("type") == "PipeWire:Interface:Node"
            and props(o).get("client.id") in clients), ""))' "$1" 2>/dev/null || true)
    [ -n "$node" ] && break
    sleep 0.2
  done
  echo "$node"
}

# The thread of `pid` named `name`.
thread_of() {  # pid name
  local task
  for task in /proc/"$1"/task/*; do
    if [ "$(cat "$task/comm" 2>/dev/null)" = "$2" ]; then
      echo "${task##*/}"
      return
    fi
  done
}

cpu_stall_us() { sed -n 's/^some .*total=\([0-9]*\).*/\1/p' /proc/pressure/cpu 2>/dev/null || echo 0; }

# Counts of one profiler log for `node`: the cycles it took part in; late with status 1, with
# status 2; late with status 2 in a cycle where `other` (a node, or none) was not late, and of
# those the ones the driver does not explain; the cycles with the driver off its period.
count_late() {  # log node [other]
  awk -F'\t' -v node="$2" -v other="${3:--}" '
    {
      off[NR] = ($1 + 0 < 0.7 * $4) || ($1 + 0 > 1.3 * $4) || ($2 + 0 > 1.3 * $4)
      offs += off[NR]
      mine = 0; theirs = 0
      for (i = 5; i + 6 <= NF; i += 8) {
        if ($i == node) { cycles++; mine = $(i + 6) }
        if ($i == other) theirs = $(i + 6)
      }
      if (mine == 1 || mine == 2) late[mine]++
      if (mine == 2 && theirs != 1 && theirs != 2) alone[NR] = 1
    }
    END {
      for (r in alone) { n++; unexplained += !(off[r - 1] || off[r] || off[r + 1]) }
      printf "%d %d %d %d %d %d\n", cycles, late[1], late[2], n, unexplained, offs
    }' "$1"
}

# Starts `client` in `dir` (pw-play, or an endcue) and notes it in `started`.
start_client() {  # client dir
  if [ "$1" = pw-play ]; then
    (cd "$2" && exec pw-play "$work/long.wav" >/dev/null 2>&1) &
  else
    (cd "$work" && PLAYOUT_PIPEWIRE=on exec "$1" 1 >/dev/null 2>"$2/stderr") &
  fi
  started+=($!)
}

# One turn of one client: started (with a pw-play beside it, if asked), its node found, the
# conditions set, then profiled.
run_turn() {  # name client turn
  local name=$1 client=$2 dir="$work/$1.$3" pid node mixer="" loops=() cpu stall
  local other_pid="" other="" profiler p
  mkdir -p "$dir"
  if ((beside)) && [ "$client" != pw-play ]; then
    start_client pw-play "$dir"
    other_pid=$!
  fi
  start_client "$client" "$dir"
  pid=$!
  node=$(node_of "$pid")
  [ -n "$node" ] || {
    say "$name: no node of process $pid"
    return 1
  }
  if [ -n "$other_pid" ]; then
    other=$(node_of "$other_pid")
    [ -n "$other" ] || {
      say "$name: no node of the pw-play beside it (process $other_pid)"
      return 1
    }
  fi
  if ((mixer_normal)) && [ "$client" != pw-play ]; then
    mixer=$(thread_of "$pid" playout-mixer)
    [ -n "$mixer" ] || {
      say "$name: no playout-mixer thread in process $pid"
      return 1
    }
    chrt -o -p 0 "$mixer"
  fi
  if ((busy)); then
    for cpu in $(seq 0 $(($(nproc) - 1))); do
      taskset -c "$cpu" bash -c 'while :; do :; done' &
      loops+=($!)
      started+=($!)
    done
  fi
  stall=$(cpu_stall_us)
  (cd "$dir" && exec pw-profiler -o prof.log >/dev/null 2>profiler.stderr) &
  profiler=$!
  started+=("$profiler")
  sleep "$turn_seconds"
  kill -INT "$profiler"
  wait "$profiler" || true
  stall=$((($(cpu_stall_us) - stall) / 1000))
  echo "$(count_late "$dir/prof.log" "$node" "$other") $stall" >>"$work/$name.counts"
  [ -z "$other" ] ||
    echo "$(count_late "$dir/prof.log" "$other" "$node") $stall" >>"$work/$name.beside.counts"
  for p in "${loops[@]}" "$pid" $other_pid; do kill "$p" 2>/dev/null || true; done
  for p in "${loops[@]}" "$pid" $other_pid; do wait "$p" 2>/dev/null || true; done
  started=()
  if [ -n "$keep" ]; then
    mkdir -p "$keep/$name.$3"
    cp "$dir/prof.log" "$keep/$name.$3/"
    echo "node $node${other:+ beside $other}" >"$keep/$name.$3/nodes"
  fi
  say "$name, turn $3: node $node${other:+ (pw-play beside it: $other)}${mixer:+, mixer thread $mixer at normal priority}: $(tail -1 "$work/$name.counts")"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
say "${#cases[@]} clients, $turns turns of $turn_seconds s each; load average $load_start"
for turn in $(seq "$turns"); do
  for c in "${cases[@]}"; do run_turn "${c%%=*}" "${c#*=}" "$turn"; done
done

mixer_column() {  # client
  if [ "$1" = pw-play ]; then
    echo "-"
  elif ((mixer_normal)); then
    echo normal
  else
    echo "as started"
  fi
}
echo "PipeWire cycles, $(date -u '+%Y-%m-%d %H:%M UTC'): null sink at $rate Hz, quantum 256;" \
  "$((turns * turn_seconds)) s a client in $turns turns; busy loops: $( ((busy)) && echo "one per CPU" || echo none);" \
  "load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo
other_column="Status 2, $( ((beside)) && echo "the other not late" || echo "all")"
echo "| Client | Mixer | Cycles | Late, status 1 | Late, status 2 | $other_column | Of them, not explained by the driver | Driver off its period | CPU wait, ms/s |"
echo "|---|---|---|---|---|---|---|---|---|"
row() {  # name mixer counts
  awk -v name="$1" -v mixer="$2" -v seconds=$((turns * turn_seconds)) '
    { for (i = 1; i <= 7; i++) sum[i] += $i }
    END { printf "| %s | %s | %d | %d | %d | %d | %d | %d | %.0f |\n", name, mixer, sum[1], sum[2],
          sum[3], sum[4], sum[5], sum[6], sum[7] / seconds }' "$3"
}
for c in "${cases[@]}"; do
  name=${c%%=*}
  row "$name" "$(mixer_column "${c#*=}")" "$work/$name.counts"
  [ ! -f "$work/$name.beside.counts" ] || row "pw-play beside $name" - "$work/$name.beside.counts"
done
