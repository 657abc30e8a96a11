#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root) and builds into build/.
# Usage: scripts/setup.sh [--program-only [--engine ENGINE]] [extra cmake arguments]
#   --program-only   install and build only what endcue on playout needs, not the tests
#   --engine ENGINE  also an engine of adapters/engines.txt: its packages and its adapter
# Without --program-only, every engine's packages are installed and every adapter is built.
# Progress goes to standard error, one line per step; the details go to build/setup.log, which a
# failure names. Nothing is written to standard output, which stays the program's (scripts/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

program_only=false engine=""
if [ "${1:-}" = --program-only ]; then
  program_only=true
  shift
  if [ "${1:-}" = --engine ]; then
    [ $# -ge 2 ] || fail "--engine needs an engine"
    engine=$2
    shift 2
  fi
fi

# The Debian packages of the engines named, or of all: their table, which the build reads too.
engine_packages() {  # [engine]
  local name packages
  while read -r name _ packages; do
    case $name in "" | "#"*) continue ;; esac
    if [ -z "${1:-}" ] || [ "$name" = "$1" ]; then echo "$packages"; fi
  done <adapters/engines.txt
}

open_log "$PWD/build/setup.log"
# What endcue on playout needs to be built (endcue-judge, built beside it, too).
program_packages=(build-essential cmake pkg-config git
  libsndfile1-dev libsamplerate0-dev libasound2-dev libpulse-dev libpipewire-0.3-dev)
# The tests: PulseAudio and PipeWire side by side, each for its own test server; pipewire-alsa and
# pipewire-audio-client-libraries stay out, since they would remove pulseaudio.
test_packages=(libgtest-dev clang libclang-rt-14-dev llvm
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils sox
  pipewire pipewire-pulse wireplumber dbus-daemon
  python3 python3-numpy python3-matplotlib)
if $program_only; then
  targets=(--target endcue)
  packages=("${program_packages[@]}")
  if [ -n "$engine" ]; then
    grep -q "^$engine " adapters/engines.txt || fail "no engine $engine in adapters/engines.txt"
    targets+=("endcue_on_$engine")
    # shellcheck disable=SC2207  # the table's packages are single words
    packages+=($(engine_packages "$engine"))
  fi
  # Without GoogleTest the tests cannot be configured; a build that has them keeps them.
  # shellcheck disable=SC2016  # ${Status} is dpkg-query's field, not the shell's
  [ "$(dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null)" = "install ok installed" ] ||
    set -- -DENDCUE_TESTS=OFF "$@"
else
  targets=()
  # shellcheck disable=SC2207
  packages=("${program_packages[@]}" "${test_packages[@]}" $(engine_packages))
  set -- -DENDCUE_TESTS=ON "$@"
fi
need_packages "${packages[@]}"

say "building into build${targets:+ (the program only)}"
{
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
    cmake --build build -j"$(nproc)" "${targets[@]}"
} >>"$log" 2>&1 || fail "building"
