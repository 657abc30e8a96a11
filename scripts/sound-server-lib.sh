# The frame of the private sound servers (sound-server.sh, pipewire-server.sh), which source it:
# their arguments, folder and cleanup, readiness, stop by process id, and the command run beside
# the server. A server script calls
#   sound_server_setup "$@"        its arguments (sets dir, rate and command), the cleanup for
#                                  when it ends, and the server's folder (sets runtime and home)
#   sound_server_on_stop FUNCTION  what stops its server, run by the cleanup once the command
#                                  has gone (the last registered first)
#   sound_server_logs FILE...      the server's logs, whose end a failed start shows
# then starts its server and waits for it (wait_until, wait_for_pulse; fail_start on failure),
# and last calls sound_server_run_command.
# shellcheck shell=bash

sound_server_command_pid="" sound_server_own_dir=""
sound_server_stop_actions=() sound_server_log_files=()

sound_server_usage() {
  echo "usage: $0 run [--dir DIR] [--rate HZ] -- COMMAND [ARG...]" >&2
  exit 2
}

sound_server_setup() {
  sound_server_arguments "$@"
  # When the script ends, however it ends: the command first, then the server, then a temporary
  # folder of our own. A signal ends the script with the status a shell gives it.
  trap sound_server_cleanup EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  sound_server_folder
}

sound_server_on_stop() {  # function
  sound_server_stop_actions=("$1" "${sound_server_stop_actions[@]}")
}

sound_server_logs() {  # file...
  sound_server_log_files+=("$@")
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

# shellcheck disable=SC2317  # run by the EXIT trap
sound_server_cleanup() {
  local action
  if [ -n "$sound_server_command_pid" ]; then
    kill -TERM "$sound_server_command_pid" 2>/dev/null || true
    wait "$sound_server_command_pid" 2>/dev/null || true
  fi
  for action in "${sound_server_stop_actions[@]}"; do "$action"; done
  if [ -n "$sound_server_own_dir" ]; then rm -rf "$sound_server_own_dir"; fi
}

# Makes the server's folder with a private runtime folder and home, whose .asoundrc makes ALSA's
# "default" device the server's Pulse side, and exports what the command sees. Sets dir (made
# absolute), runtime and home.
sound_server_folder() {
  local name=${0##*/}
  if [ -z "$dir" ]; then
    sound_server_own_dir=$(mktemp -d "${TMPDIR:-/tmp}/${name%.sh}.XXXXXX")
    dir=$sound_server_own_dir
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

# Reports why the server did not start, with the end of its logs, and exits 125.
fail_start() {  # reason
  echo "$0: the sound server did not start: $1" >&2
  tail -n 20 "${sound_server_log_files[@]}" >&2 2>/dev/null || true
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
  sound_server_command_pid=$!
  wait "$sound_server_command_pid"
  status=$?
  sound_server_command_pid=""
  exit "$status"
}
