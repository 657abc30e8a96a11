#!/usr/bin/env bash
# Sets everything up (Debian 12, as root) and runs every test: the plain build (its sound tests
# against PulseAudio and against PipeWire), an address and undefined-behaviour sanitizer build, a
# thread sanitizer build, a short run of each fuzz target, and the Windows build under wine.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

scripts/setup.sh || exit 1

failed=()
# Runs ctest; on failure notes `name` with the tests that failed, so that the end of a long log
# says which ones.
run_ctest() {  # name, build folder, ctest arguments...
  local name=$1 dir=$2 list
  shift 2
  ctest --test-dir "$dir" --output-on-failure --timeout 300 "$@" && return
  list=$(sed 's/^[0-9]*://' "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | paste -sd' ')
  failed+=("$name${list:+: $list}")
}
run_suite() {  # name, build folder, extra cmake arguments...
  local name=$1 dir=$2
  shift 2
  echo "=== $name"
  if ! { cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j"$(nproc)"; }; then
    failed+=("$name (build)")
    return
  fi
  # Four at a time: most of these tests wait on rounds that play in real time, and none reads a
  # clock tightly. The wine tests ("wine.", in build/ once the Windows part has run) run there.
  run_ctest "$name" "$dir" -LE sound -E '^wine\.' -j4
  # The sound-server tests record a real server in real time, one at a time; they leave out by
  # themselves the rounds that a stall of the whole machine could spoil, and run once.
  run_ctest "$name, sound server" "$dir" -L sound -E '^wine\.'
}

run_suite "tests" build
# The sound suite again, against PipeWire (device 1 on playout's own PipeWire output, and where a
# case says so through PipeWire's Pulse server; device 2 through ALSA's pulse plugin).
# The engines' judged runs (adapter_*_judged, judge_engines_playout) hold figures measured on
# PulseAudio, whose rig the judge starts whatever this variable says: once is enough.
echo "=== tests, sound server: PipeWire"
ENDCUE_SOUND_SERVER_SCRIPT=$PWD/scripts/pipewire-server.sh \
  run_ctest "tests, PipeWire sound server" build -L sound \
  -E 'adapter_.*_judged|judge_engines_playout|^wine\.'
# The sanitizer builds keep line tables only (-g1): enough for the reports' stacks, and a quarter
# less to compile than full debug information.
run_suite "tests, address and undefined-behaviour sanitizers" build-asan \
  -DCMAKE_BUILD_TYPE=Debug -DENDCUE_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
run_suite "tests, thread sanitizer" build-tsan \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENDCUE_SANITIZE=thread \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz targets, short run"
  # A fixed seed: the short run checks for regressions the same way every time (the saved inputs,
  # then 10 s of each target); the long run of the README searches anew.
  ENDCUE_FUZZ_SEED=${ENDCUE_FUZZ_SEED:-1} scripts/fuzz.sh "${ENDCUE_FUZZ_SECONDS:-10}" ||
    failed+=("fuzz")
fi

# The Windows program: cross-built with mingw-w64 into build-windows/ and tested under wine, its
# unit tests as Windows programs, and its process and sound tests (named "wine.<test>") driven
# from the plain build, which builds them once it is told where the Windows programs are. The
# time it adds is printed.
windows_start=$SECONDS
echo "=== Windows build under wine"
if scripts/windows-setup.sh; then
  run_ctest "Windows, unit tests" build-windows
  if { cmake -S . -B build -DENDCUE_WINDOWS_BIN="$PWD/build-windows/bin" >/dev/null &&
    cmake --build build -j"$(nproc)" --target wine_test wine_sound_test; }; then
    run_ctest "Windows, process tests" build -R '^wine\.' -L windows
    run_ctest "Windows, sound server" build -R '^wine\.' -L sound
  else
    failed+=("Windows, test build")
  fi
else
  failed+=("Windows (set-up or build)")
fi
echo "the Windows part took $((SECONDS - windows_start)) s"

if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all suites passed"
