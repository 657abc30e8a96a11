#!/usr/bin/env bash
# Runs a Windows program under wine in the project's private prefix, quietly: wine's own messages
# off, no ALSA driver (it would print to standard error when no sound server is there), no Mono or
# Gecko install prompt. Usage: scripts/wine-run.sh PROGRAM.exe [ARG...]
# WINEPREFIX may name another prefix; the default is build-windows/wineprefix, which
# scripts/windows-setup.sh makes (wine makes it on first use too, more slowly and less quietly).
# A relative PROGRAM.exe that is not there from the current folder is taken from the project's
# folder: endcue-judge runs its program in a working folder of its own, where
# build-windows/bin/endcue.exe, as the user typed it, is not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
wine_env "${WINEPREFIX:-$root/build-windows/wineprefix}"
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM.exe [ARG...]" >&2; exit 2; }
program=$1
shift
if [[ $program != /* && ! -e $program && -e $root/$program ]]; then
  program=$root/$program
fi
exec wine "$program" "$@"
