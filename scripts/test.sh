#!/usr/bin/env bash
# Sets everything up (Debian 12, as root) and runs every test: the plain build, an address and
# undefined-behaviour sanitizer build, a thread sanitizer build, and a short run of each fuzz target.
set -uo pipefail
cd "$(dirname "$0")/.."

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

if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all suites passed"
