# Shared by the scripts of this folder, which source it; it writes nothing to standard output.
#   say, fail, open_log   progress and failure on standard error, named after the script; the
#                         log file that a step's details go to and that a failure names
#   need_packages         installs the Debian packages of a list that are missing
#   wine_env              the environment of a quiet wine in a given prefix
# The frame of the private sound servers is sound-server-lib.sh.
# shellcheck shell=bash

script_name=${0##*/}
script_name=${script_name%.sh}

say() { echo "$script_name: $*" >&2; }

fail() {
  say "FAILED: $*${log:+; details in $log}"
  exit 1
}

# Details of the steps go to FILE, emptied here, which a failure names.
open_log() {  # file
  log=$1
  mkdir -p "$(dirname "$log")"
  : >"$log"
}

need_packages() {  # package...
  local p missing=()
  for p in "$@"; do
    # shellcheck disable=SC2016  # ${Status} is dpkg-query's field, not the shell's
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] ||
      missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  say "installing ${missing[*]}"
  {
    apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  } >>"$log" 2>&1 || fail "installing packages"
}

# Wine in PREFIX, quietly: its own messages off, no ALSA driver (it would print to standard error
# when no sound server is there), no Mono or Gecko install prompt (endcue needs neither), no
# display. Overrides set from outside are kept after ours.
wine_env() {  # prefix
  export WINEPREFIX=$1 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
  unset DISPLAY WAYLAND_DISPLAY
}
