#!/usr/bin/env bash
# Sets everything up (Debian 12, as root) and runs every test: the plain build (its sound tests
# against PulseAudio and against PipeWire), an address and undefined-behaviour sanitizer build, a
# thread sanitizer build, a short run of each fuzz target, and the Windows build under wine.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

scripts/setup.sh || exit 1

failed=()
run_suite() {  # name, build folder, extra cmake arguments...
  local name=$1 dir=$2
  shift 2
  echo "=== $name"
  if ! { cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j"$(nproc)"; }; then
    failed+=("$name (build)")
    return
  fi
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -LE sound || failed+=("$name")
  # The sound-server tests record a real server in real time; they leave out by themselves the
  # rounds that a stall of the whole machine could spoil, and run once.
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -L sound ||
    failed+=("$name, sound server")
}

run_suite "tests" build
# The sound suite again against PipeWire's Pulse server, but for the cases through ALSA's pulse
# plugin, whose delay there leaves out the graph's steps (docs/engine.md), and for the server
# killed between rounds: after PipeWire's restart there, a run now and then hears nothing at all
# for seconds, on an idle machine too, so the case does not yet tell the engine's fault from the
# rig's (docs/testing.md). Both run against PulseAudio above. The engines' judged runs
# (adapter_*_judged) hold figures measured on PulseAudio, whose rig the judge starts whatever
# this variable says: once is enough.
echo "=== tests, sound server: PipeWire"
ENDCUE_SOUND_SERVER_SCRIPT=$PWD/scripts/pipewire-server.sh \
  ctest --test-dir build --output-on-failure --timeout 300 -L sound \
  -E 'AlsaDefault|ServerLossTest.*KilledBetweenRounds|adapter_.*_judged' ||
  failed+=("tests, PipeWire sound server")
run_suite "tests, address and undefined-behaviour sanitizers" build-asan \
  -DCMAKE_BUILD_TYPE=Debug -DENDCUE_SANITIZE=address,undefined
run_suite "tests, thread sanitizer" build-tsan \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENDCUE_SANITIZE=thread
if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz targets, short run"
  # A fixed seed: the short run checks for regressions the same way every time; the long run of
  # the README searches anew.
  ENDCUE_FUZZ_SEED=${ENDCUE_FUZZ_SEED:-1} scripts/fuzz.sh "${ENDCUE_FUZZ_SECONDS:-20}" ||
    failed+=("fuzz")
fi

# The Windows program: cross-built with mingw-w64 into build-windows/ and tested under wine, its
# unit tests as Windows programs and its process and sound tests driven from a Linux build of the
# tests alone (build-windows/host). The time it adds is printed.
windows_start=$SECONDS
echo "=== Windows build under wine"
if scripts/windows-setup.sh; then
  ctest --test-dir build-windows --output-on-failure --timeout 300 || failed+=("Windows, unit tests")
  if { cmake -S . -B build-windows/host -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENDCUE_WINDOWS_BIN="$PWD/build-windows/bin" >/dev/null &&
    cmake --build build-windows/host -j"$(nproc)" --target wine_test wine_sound_test; }; then
    ctest --test-dir build-windows/host --output-on-failure --timeout 300 -L windows -LE sound ||
      failed+=("Windows, process tests")
    ctest --test-dir build-windows/host --output-on-failure --timeout 300 -L sound ||
      failed+=("Windows, sound server")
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
