#!/usr/bin/env bash
# Sets everything up, then runs endcue in build/demo with a 1 s test file, until interrupted.
# Usage: scripts/run.sh [device [flags [unused [cue-ms]]]]   (as root on Debian 12)
# Set-up reports on standard error only: standard output carries nothing but endcue's lines.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --program-only
mkdir -p build/demo
[ -f build/demo/endcue.wav ] || scripts/make-test-wav.sh build/demo/endcue.wav 1 >&2
cd build/demo
exec ../endcue "$@"
