# Shared by the scripts of this folder, which source it; it writes nothing to standard output.
#   say, fail, open_log   progress and failure on standard error, named after the script; the
#                         log file that a step's details go to and that a failure names
#   need_packages         installs the Debian packages of a list that are missing
#   wine_env              the environment of a quiet wine in a given prefix
#   sound_server_*, process_running, stop_processes, wait_until, wait_for_pulse, fail_start
#                         the frame of the private sound servers (sound-server.sh,
#                         pipewire-server.sh): arguments, folder, readiness, stop by process id,
#                         and the command run beside the server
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

# --- The private sound servers ---
# A script sources this, calls sound_server_arguments "$@", sound_server_traps and
# sound_server_folder, writes its own configuration, starts its server, then calls
# sound_server_run_command. It defines stop_server, which the cleanup calls.

sound_server_usage() {
  echo "usage: $0 run [--dir DIR] [--rate HZ] -- COMMAND [ARG...]" >&2
  exit 2
}

# Sets dir (empty: a fresh temporary folder), rate and command (COMMAND and its arguments).
sound_server_arguments() {
  [ "${1:-}" = run ] || sound_server_usage
  shift
  dir="" rate=44100
  while [ $# -gt 0 ]; do
    case $1 in
      --dir) [ $# -ge 2 ] || sound_server_usage; dir=$2; shift 2 ;;
      --rate) [ $# -ge 2 ] || sound_server_usage; rate=$2; shift 2 ;;
      --) shift; break ;;
      *) sound_server_usage ;;
    esac
  done
  [ $# -gt 0 ] || sound_server_usage
  [[ $rate =~ ^[1-9][0-9]*$ ]] || sound_server_usage
  command=("$@")
}

command_pid="" own_dir="" server_logs=()

# When the script ends, however it ends: the command first, then the server, then a temporary
# folder of our own. A signal ends the script with the status a shell gives it.
sound_server_traps() {
  trap sound_server_cleanup EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

sound_server_cleanup() {
  if [ -n "$command_pid" ]; then
    kill -TERM "$command_pid" 2>/dev/null || true
    wait "$command_pid" 2>/dev/null || true
  fi
  stop_server
  if [ -n "$own_dir" ]; then rm -rf "$own_dir"; fi
}

# Makes the server's folder with a private runtime folder and home, whose .asoundrc makes ALSA's
# "default" device the server's Pulse side, and exports what the command sees. Sets dir (made
# absolute), runtime and home.
sound_server_folder() {
  if [ -z "$dir" ]; then
    own_dir=$(mktemp -d "${TMPDIR:-/tmp}/$script_name.XXXXXX")
    dir=$own_dir
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  runtime=$dir/runtime home=$dir/home
  # shellcheck disable=SC2174  # the mode is for the last folder of each, the others follow
  mkdir -p -m 700 "$runtime" "$home" "$home/.config/pulse"
  chmod 700 "$dir" "$runtime" "$home"
  cat >"$home/.asoundrc" <<'EOF'
pcm.!default { type pulse }
ctl.!default { type pulse }
EOF
  # No client may start a server of its own when this one is gone.
  echo "autospawn = no" >"$home/.config/pulse/client.conf"
  export XDG_RUNTIME_DIR=$runtime HOME=$home SOUND_SERVER_DIR=$dir
  # A server chosen from outside would take the clients elsewhere; a latency set from outside
  # makes ALSA's pulse plugin hang.
  unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PULSE_RUNTIME_PATH PULSE_STATE_PATH PULSE_LATENCY_MSEC
}

# Reports why the server did not start, with the end of its logs (server_logs), and exits 125.
fail_start() {  # reason
  echo "$0: the sound server did not start: $1" >&2
  tail -n 20 "${server_logs[@]}" >&2 2>/dev/null || true
  exit 125
}

# Whether process PID is there and has not exited. With NAME, also whether it runs NAME, so that
# a recycled id is left alone; without, it counts from its fork, before it has executed anything.
process_running() {  # pid [name]
  local state comm
  [ -n "$1" ] || return 1
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] || return 1
  [ -n "${2:-}" ] || return 0
  comm=$(cat "/proc/$1/comm" 2>/dev/null) && [ "$comm" = "$2" ]
}

# TERM to each process in the order given, then up to 5 s for each to go before KILL (a PulseAudio
# server takes up to about 1.5 s). NAME as for process_running ("" for any).
stop_processes() {  # name, pid...
  local name=$1 pid
  shift
  for pid in "$@"; do
    if process_running "$pid" "$name"; then kill -TERM "$pid" 2>/dev/null || true; fi
  done
  for pid in "$@"; do
    for _ in $(seq 100); do
      process_running "$pid" "$name" || break
      sleep 0.05
    done
    if process_running "$pid" "$name"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
}

# Runs a check every 20 ms until it succeeds, at most TRIES times; fails when it never does.
wait_until() {  # tries, command...
  local tries=$1 i
  shift
  for ((i = 1; ; i++)); do
    "$@" && return 0
    ((i < tries)) || return 1
    sleep 0.02
  done
}

pulse_answers() {  # pid, name of its program
  process_running "$1" || fail_start "$2 exited"
  pactl info >/dev/null 2>&1
}

# Waits up to 10 s for the Pulse server of process PID (which runs NAME) to answer.
wait_for_pulse() {  # pid, name
  wait_until 500 pulse_answers "$1" "$2" || fail_start "no answer after 10 s"
}

# Runs the command beside the server and exits with its status. In the background, so that a
# signal to this script is handled at once; stdin is handed on explicitly, since a background
# command would otherwise read from /dev/null.
sound_server_run_command() {
  local status
  set +e
  "${command[@]}" <&0 &
  command_pid=$!
  wait "$command_pid"
  status=$?
  command_pid=""
  exit "$status"
}
