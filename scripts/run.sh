#!/usr/bin/env bash
# Sets everything up, then runs endcue in build/demo with a 1 s test file, until interrupted.
# Usage: [ENDCUE_ENGINE=ENGINE] scripts/run.sh [device [flags [unused [cue-ms]]]]   (as root on
# Debian 12)
#   ENDCUE_ENGINE   playout (the default), or an engine of adapters/engines.txt (its first
#                   column: gstreamer, mpv, chromium_webaudio, ...). Its packages are installed,
#                   and endcue is built against that adapter's library
#                   (build/adapters/lib<engine>_adapter.so) as build/adapters/endcue-<engine>/endcue.
# Set-up reports on standard error only: standard output carries nothing but endcue's lines.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

engine=${ENDCUE_ENGINE:-playout}
if [ "$engine" = playout ]; then
  scripts/setup.sh --program-only
elif grep -q "^$engine " adapters/engines.txt; then
  scripts/setup.sh --program-only --engine "$engine"
else
  say "ENDCUE_ENGINE must be playout or an engine of adapters/engines.txt"
  exit 2
fi
program=../endcue
[ "$engine" = playout ] || program=../adapters/endcue-$engine/endcue
mkdir -p build/demo
[ -f build/demo/endcue.wav ] || scripts/make-test-wav.sh build/demo/endcue.wav 1 >&2
cd build/demo
exec "$program" "$@"
