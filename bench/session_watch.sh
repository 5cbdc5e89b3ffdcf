#!/usr/bin/env bash
# The idle cost of the bridge's session watch: a private tmux server with SESSIONS "tmb-"
# sessions, the real relay and the real bridge on 127.0.0.1, nobody looking; over SECONDS idle
# seconds it reports the CPU of the bridge itself (every thread, from schedstat), of the tmux
# commands it ran (its reaped children, the watch's listings; in clock ticks, all the kernel keeps
# of them) and of the tmux server answering them.
#   bench/session_watch.sh BUILD_DIR [SECONDS=30] [SESSIONS=100]
set -euo pipefail

BUILD_DIR="$(cd "${1:?usage: $0 BUILD_DIR [SECONDS] [SESSIONS]}" && pwd)"
SECONDS_IDLE="${2:-30}"
SESSIONS="${3:-100}"
RELAY="$BUILD_DIR/vellicor-relay"
BRIDGE="$BUILD_DIR/vellicor"

WORK="$(mktemp -d)"
relay_pid=""
bridge_pid=""
export TMUX_TMPDIR="$WORK/tmux" SHELL=/bin/sh TERM=xterm-256color
unset TMUX http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
mkdir "$TMUX_TMPDIR"
cleanup() {
  [[ -n "$bridge_pid" ]] && kill "$bridge_pid" 2>/dev/null && wait "$bridge_pid" 2>/dev/null
  [[ -n "$relay_pid" ]] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  tmux kill-server 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# utime+stime and cutime+cstime of a process, in clock ticks (fields 14-17 of /proc/PID/stat,
# counted after the command name, which may hold spaces).
ticks() {
  local stat
  stat="$(cat "/proc/$1/stat")"
  stat="${stat##*) }"
  # shellcheck disable=SC2086
  set -- $stat
  echo "$((${12} + ${13})) $((${14} + ${15}))"
}

# Time on the CPU of every thread of a process, in nanoseconds (the first field of schedstat).
run_ns() {
  local total=0 t
  for t in /proc/"$1"/task/*/schedstat; do
    read -r ns _ <"$t" && total=$((total + ns))
  done
  echo "$total"
}

tmux -f /dev/null start-server \; set-option -g exit-empty off
for i in $(seq 1 "$SESSIONS"); do tmux new-session -d -s "tmb-idle-$i"; done
server_pid="$(tmux display-message -p '#{pid}')"

printf 'bench-Pw-never-shown\n' | "$RELAY" -data "$WORK/data" user add bench >/dev/null
token="$("$RELAY" -data "$WORK/data" machine add box -owner bench | head -c 43)"
"$RELAY" -data "$WORK/data" -listen 127.0.0.1:0 serve 2>"$WORK/relay.log" &
relay_pid=$!
port=""
for _ in $(seq 1 200); do
  port="$(sed -n 's/.*Listening on [^ ]*:\([0-9]*\).*/\1/p' "$WORK/relay.log")"
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "the relay did not start: $(cat "$WORK/relay.log")" >&2; exit 1; }

"$BRIDGE" -server "ws://127.0.0.1:$port" connect "$token" >"$WORK/bridge.out" 2>"$WORK/bridge.log" &
bridge_pid=$!
for _ in $(seq 1 200); do
  grep -q 'Registered as:' "$WORK/bridge.out" && break
  sleep 0.1
done
grep -q 'Registered as:' "$WORK/bridge.out" || { echo "the bridge did not register" >&2; exit 1; }

hz="$(getconf CLK_TCK)"
b0="$(run_ns "$bridge_pid")"
s0="$(run_ns "$server_pid")"
read -r _ c0 < <(ticks "$bridge_pid")
start="$(date +%s.%N)"
sleep "$SECONDS_IDLE"
b1="$(run_ns "$bridge_pid")"
s1="$(run_ns "$server_pid")"
read -r _ c1 < <(ticks "$bridge_pid")
end="$(date +%s.%N)"

awk -v b="$((b1 - b0))" -v c="$((c1 - c0))" -v s="$((s1 - s0))" -v hz="$hz" \
    -v t0="$start" -v t1="$end" -v n="$SESSIONS" 'BEGIN {
  wall = t1 - t0
  bms = b / 1e6; cms = c * 1000 / hz; sms = s / 1e6; all = bms + cms + sms
  printf "session watch, %d sessions, %.1f s idle (CPU ms, ms a minute, %% of one core):\n", n, wall
  printf "  bridge itself        %8.2f ms %8.2f ms/min  %6.3f %%\n", bms, bms * 60 / wall, bms / wall / 10
  printf "  its tmux commands    %8.2f ms %8.2f ms/min  %6.3f %%  (clock ticks of %d ms)\n", cms, cms * 60 / wall, cms / wall / 10, 1000 / hz
  printf "  tmux server          %8.2f ms %8.2f ms/min  %6.3f %%\n", sms, sms * 60 / wall, sms / wall / 10
  printf "  all                  %8.2f ms %8.2f ms/min  %6.3f %%\n", all, all * 60 / wall, all / wall / 10
}'
