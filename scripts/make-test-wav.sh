#!/usr/bin/env bash
# Writes a test file: scripts/make-test-wav.sh FILE [SECONDS] [RATE] [CHANNELS]
# A tone whose pitch rises through the file, so that any part of it can be told from another.
set -euo pipefail
file=$1 seconds=${2:-1} rate=${3:-44100} channels=${4:-2}
sox -n -r "$rate" -c "$channels" -b 16 -e signed-integer "$file" synth "$seconds" sine 220-880 vol 0.5
