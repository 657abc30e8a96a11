#!/usr/bin/env bash
# Runs a Windows program under wine in the project's private prefix, quietly: wine's own messages
# off, no ALSA driver (it would print to standard error when no sound server is there), no Mono or
# Gecko install prompt. Usage: scripts/wine-run.sh PROGRAM.exe [ARG...]
# WINEPREFIX may name another prefix; the default is build-windows/wineprefix, which
# scripts/windows-setup.sh makes (wine makes it on first use too, more slowly and less quietly).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
wine_env "${WINEPREFIX:-$root/build-windows/wineprefix}"
exec wine "$@"
