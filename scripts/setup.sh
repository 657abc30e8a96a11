#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root) and builds into build/.
# Usage: scripts/setup.sh [--program-only] [extra cmake arguments]
#   --program-only   build only endcue and its engine library, not the tests
# Progress goes to standard error, one line per step; the details go to build/setup.log, which a
# failure names. Nothing is written to standard output, which stays the program's (scripts/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
if [ "${1:-}" = --program-only ]; then
  targets=(--target endcue)
  shift
fi

mkdir -p build
log=$PWD/build/setup.log
: >"$log"
say() { echo "setup: $*" >&2; }
fail() {
  say "FAILED: $*; details in $log"
  exit 1
}

packages=(
  build-essential cmake pkg-config git
  libsndfile1-dev libsamplerate0-dev libasound2-dev libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils sox
  pipewire pipewire-pulse wireplumber dbus-daemon
  python3 python3-numpy python3-matplotlib
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing ${#missing[@]} packages"
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
    >>"$log" 2>&1 || fail "installing packages"
fi

say "building into build${targets:+ (the program only)}"
{
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
    cmake --build build -j"$(nproc)" "${targets[@]}"
} >>"$log" 2>&1 || fail "building"
