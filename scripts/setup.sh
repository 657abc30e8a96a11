#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root) and builds into build/.
# Usage: scripts/setup.sh [--program-only] [extra cmake arguments]
#   --program-only   build only endcue and its engine library, not the tests
# Progress goes to standard error, one line per step; the details go to build/setup.log, which a
# failure names. Nothing is written to standard output, which stays the program's (scripts/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

targets=()
if [ "${1:-}" = --program-only ]; then
  targets=(--target endcue)
  shift
fi

open_log "$PWD/build/setup.log"
# PulseAudio and PipeWire side by side, each for its own test server; pipewire-alsa and
# pipewire-audio-client-libraries stay out, since they would remove pulseaudio.
need_packages \
  build-essential cmake pkg-config git \
  libsndfile1-dev libsamplerate0-dev libasound2-dev libpulse-dev libpipewire-0.3-dev libgtest-dev \
  clang libclang-rt-14-dev llvm \
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils sox \
  pipewire pipewire-pulse wireplumber dbus-daemon libpipewire-0.3-dev \
  python3 python3-numpy python3-matplotlib \
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
  libsdl2-mixer-dev libopenal-dev portaudio19-dev

say "building into build${targets:+ (the program only)}"
{
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
    cmake --build build -j"$(nproc)" "${targets[@]}"
} >>"$log" 2>&1 || fail "building"
