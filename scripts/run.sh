#!/usr/bin/env bash
# Runs the whole thing on this machine, with nothing outside it: builds the programs, starts a
# relay on 127.0.0.1, signs this machine up with it, starts the bridge, and prints the address to
# open and how to sign in. Ctrl-C stops the relay and the bridge; the tmux sessions stay.
#   --check          stop again as soon as the machine is online (what CI runs)
#   VELLICOR_LISTEN  where the relay listens (default 127.0.0.1:8080)
#   VELLICOR_USER    the user to sign in as (default: your login name)
#   VELLICOR_DATA    the relay's data folder (default: the relay's own default)
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
[ "${1:-}" = "--check" ] && check=1

bash scripts/build.sh
build="${BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
relay="$build/vellicor-relay"
bridge="$build/vellicor"

listen="${VELLICOR_LISTEN:-127.0.0.1:8080}"
data="${VELLICOR_DATA:-${XDG_STATE_HOME:-$HOME/.local/state}/vellicor-relay}"
user="${VELLICOR_USER:-${USER:-$(id -un)}}"
machine="$(uname -n)"
config="${XDG_CONFIG_HOME:-$HOME/.config}/vellicor"
token_file="$config/local-token"
logs="$data/logs"

r() { "$relay" -data "$data" "$@"; }
listed() { r "$1" list | awk 'NR > 1 { print $1 }' | grep -qxF "$2"; }

password=""
if ! listed user "$user"; then
  password="$(openssl rand -base64 15)"
  printf '%s\n' "$password" | r user add "$user"
fi
# The token is shown only once: kept in a file only this user can read, and made anew when either
# the file or the machine is missing.
if [ ! -s "$token_file" ] || ! listed machine "$machine"; then
  listed machine "$machine" && r machine remove "$machine"
  (umask 077 && mkdir -p "$config" && r machine add "$machine" -owner "$user" >"$token_file.new" &&
    mv "$token_file.new" "$token_file")
fi

mkdir -p "$logs"
pids=()
stop() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 0' INT TERM

: >"$logs/relay.log"
"$relay" -data "$data" -listen "$listen" serve </dev/null >/dev/null 2>>"$logs/relay.log" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "Listening on" "$logs/relay.log" && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$logs/relay.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "Listening on" "$logs/relay.log" || { echo "the relay did not start" >&2; exit 1; }

env -u TMUX "$bridge" -server "ws://$listen" -token-file "$token_file" connect \
  </dev/null >>"$logs/bridge.log" 2>&1 &
pids+=($!)
for _ in $(seq 150); do
  r machine list | awk -v m="$machine" '$1 == m && $NF == "online" { found = 1 } END { exit !found }' &&
    break
  sleep 0.2
done

cat <<TEXT

vellicor is running on this machine.
  Open      http://$listen/
  Sign in   as "$user", $(if [ -n "$password" ]; then
  echo "password $password (shown only now: keep it)"
else
  echo "with the password shown when this first ran"
fi)
  Machine   $machine, $(r machine list | awk -v m="$machine" '$1 == m { print $NF }')
  Logs      $logs
TEXT
if [ "$check" = 1 ]; then
  r machine list | awk -v m="$machine" '$1 == m && $NF == "online" { found = 1 } END { exit !found }'
  exit 0
fi
echo "Ctrl-C stops the relay and the bridge (your tmux sessions stay)."
wait
