#!/usr/bin/env bash
# Sets up the Windows build, then runs endcue.exe under wine in build-windows/demo with a 1 s test
# file, until interrupted.
# Usage: scripts/windows-run.sh [device [flags [unused [cue-ms]]]]   (as root on Debian 12)
# Set-up reports on standard error only: standard output carries nothing but endcue's lines.
# The arguments reach endcue.exe as one command line that wine builds from them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/windows-setup.sh --program-only
mkdir -p build-windows/demo
[ -f build-windows/demo/endcue.wav ] ||
  scripts/make-test-wav.sh build-windows/demo/endcue.wav 1 >&2
cd build-windows/demo
exec ../../scripts/wine-run.sh ../bin/endcue.exe "$@"
