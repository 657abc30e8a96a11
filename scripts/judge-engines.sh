#!/usr/bin/env bash
# Judges endcue on every engine this machine has built, on both sound servers, and writes the
# engines' table and picture.
# Usage: bash scripts/judge-engines.sh [--rounds N] [--server pulse|pipewire] [--out DIR]
#                                      [--engines NAME,...] [--build DIR]
#   --rounds N      rounds per engine and server (default 100)
#   --server S      one server only: pulse (PulseAudio, the sink at the file's 44100 Hz) or pipewire
#                   (PipeWire with the sink at 48000 Hz, as a desktop runs it); default both
#   --out DIR       each run's CSV and summary, engines.md and engines.png (default build/engines)
#   --engines LIST  only these: playout, windows (build-windows/bin/endcue.exe under wine) or
#                   engines of adapters/engines.txt (default: playout, every adapter that the build
#                   made, and the Windows program where it has been built)
#   --build DIR     the build folder (default build, set up by scripts/setup.sh --program-only
#                   where it is not there yet)
# Each program runs as `endcue 1` under endcue-judge (docs/judge.md); the engines' endcue are the
# build's (build/adapters/endcue-<engine>/endcue), as scripts/run.sh runs them. An engine that
# cannot be built or judged is named and left out.
# Progress goes to standard error; the files are the product.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
command_line="bash scripts/judge-engines.sh $*"

usage() {
  sed -n '/^# Usage/,/^# Each program/{/^# Each program/!p}' "$0" >&2
  exit 2
}
rounds=100 servers=(pulse pipewire) out=build/engines only="" build=build
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --rounds) [[ $2 =~ ^[1-9][0-9]*$ ]] || usage; rounds=$2 ;;
    --server) [[ $2 =~ ^(pulse|pipewire)$ ]] || usage; servers=("$2") ;;
    --out) out=$(realpath -m "$2") ;;  # from where the user is
    --engines) only=,$2, ;;
    --build) build=$(realpath -m "$2") ;;
    *) usage ;;
  esac
  shift 2
done
wanted() { [ -z "$only" ] || [[ $only == *",$1,"* ]]; }
cd "$root"

if [ ! -f "$build/CMakeCache.txt" ]; then
  [ "$build" = build ] || { say "no build in $build"; exit 2; }
  scripts/setup.sh --program-only
fi
build=$(cd "$build" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
open_log "$out/build.log"
# What could not be judged, and why: a line each, which the table names.
: >"$out/failed.txt"

# The engines are the adapters this build made, as its configure step listed them (a build
# configured before the list was written is configured again).
[ -f "$build/adapters/engines.list" ] || cmake -S . -B "$build" >>"$log" 2>&1 ||
  fail "configuring $build"
engines=()
if [ -f "$build/adapters/engines.list" ]; then
  while read -r engine; do
    if [ -n "$engine" ] && wanted "$engine"; then engines+=("$engine"); fi
  done <"$build/adapters/engines.list"
fi
# A name asked for that is none of these is named, not passed over in silence.
for name in ${only//,/ }; do
  case " playout windows ${engines[*]} " in
    *" $name "*) ;;
    *)
      say "FAILED: no engine $name in this build (adapters/engines.txt, build/adapters/engines.list)"
      echo "$name: no such engine in this build" >>"$out/failed.txt"
      ;;
  esac
done
say "building endcue and endcue-judge"
cmake --build "$build" -j"$(nproc)" --target endcue endcue-judge >>"$log" 2>&1 || fail "building"

# "name program..." per program; the judge adds the device, 1.
programs=()
wanted playout && programs+=("playout $build/endcue")
for engine in "${engines[@]}"; do
  say "building endcue on $engine"
  if cmake --build "$build" -j"$(nproc)" --target "endcue_on_$engine" >>"$log" 2>&1; then
    programs+=("$engine $build/adapters/endcue-$engine/endcue")
  else
    say "FAILED: building endcue on $engine (details in $log): left out"
    echo "$engine: endcue could not be built (build.log)" >>"$out/failed.txt"
  fi
done
if wanted windows && [ -x build-windows/bin/endcue.exe ] && command -v wine >/dev/null; then
  programs+=("windows $root/scripts/wine-run.sh build-windows/bin/endcue.exe")
elif [[ $only == *,windows,* ]]; then
  say "no build-windows/bin/endcue.exe, or no wine (scripts/windows-setup.sh): windows left out"
  echo "windows: not built, or no wine" >>"$out/failed.txt"
fi

cat >"$out/run.txt" <<EOF
date $(date -u '+%Y-%m-%d %H:%M UTC')
commit $(git describe --always --dirty 2>/dev/null || echo unknown)
cores $(nproc)
load_start $(cut -d' ' -f1-3 /proc/loadavg)
command $command_line
EOF
: >"$out/runs.tsv"

server_installed() {  # server
  case $1 in
    pulse) command -v pulseaudio >/dev/null ;;
    pipewire) command -v pipewire >/dev/null && command -v pipewire-pulse >/dev/null &&
      command -v wireplumber >/dev/null ;;
  esac
}
for server in "${servers[@]}"; do
  if ! server_installed "$server"; then
    say "FAILED: no $server server installed (bash scripts/setup.sh installs it): left out"
    echo "$server: no such server installed" >>"$out/failed.txt"
    continue
  fi
  options=()
  [ "$server" = pulse ] || options=(--server pipewire --sink-rate 48000)
  for entry in "${programs[@]}"; do
    read -r name program <<<"$entry"
    read -r -a program <<<"$program"
    run=$name.$server
    say "judging endcue on $name, $server, $rounds rounds"
    started=$EPOCHREALTIME
    status=0
    "$build/endcue-judge" "${options[@]}" --rounds "$rounds" --csv "$out/$run.csv" \
      -- "${program[@]}" 1 >"$out/$run.txt" 2>"$out/$run.err" || status=$?
    seconds=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
    # Status 1 only says that some round was not ok: the CSV tells which.
    if [ "$status" -le 1 ] && [ -f "$out/$run.csv" ]; then
      printf '%s\t%s\t%s\t%s\n' "$name" "$server" "$run" "$seconds" >>"$out/runs.tsv"
    else
      say "FAILED: the judge could not run endcue on $name, $server (status $status; see $out/$run.err)"
      echo "$name on $server: the judge could not run it (status $status, $run.err)" \
        >>"$out/failed.txt"
    fi
  done
done
echo "load_end $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/run.txt"

# Debian's python, which has matplotlib (a python3 earlier on PATH may lack it).
/usr/bin/python3 bench/engines.py "$out" || fail "making the table"
say "wrote $out/engines.md and $out/engines.png"
