#!/usr/bin/env bash
# Sets up the Windows build on this Debian 12 machine (as root) and builds it into build-windows/:
# installs the mingw-w64 cross compiler and wine, cross-builds libsndfile and libsamplerate
# (scripts/windows-deps.sh), makes a private wine prefix (build-windows/wineprefix) and builds
# endcue.exe beside the engine's DLL in build-windows/bin.
# Usage: scripts/windows-setup.sh [--program-only]
#   --program-only   build only endcue.exe and the DLL, not the tests
# Progress goes to standard error, one line per step; details go to build-windows/setup.log,
# which a failure names. Nothing is written to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

targets=()
if [ "${1:-}" = --program-only ]; then
  targets=(--target endcue playout)
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--program-only]" >&2
  exit 2
fi

open_log "$root/build-windows/setup.log"
need_packages g++-mingw-w64-x86-64-posix wine64 wine dpkg-dev cmake pkg-config xz-utils sox \
  binutils-mingw-w64-x86-64 googletest

scripts/windows-deps.sh

# A private wine prefix, made once (about 15 s); the tests and scripts/windows-run.sh use it.
wine_env "$root/build-windows/wineprefix"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "making the wine prefix build-windows/wineprefix"
  { wineboot -i && wineserver -w; } >>"$log" 2>&1 || fail "wineboot"
fi

say "building into build-windows"
{
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build build-windows -j"$(nproc)" "${targets[@]}"
} >>"$log" 2>&1 || fail "building"
say "done: build-windows/bin/endcue.exe"
