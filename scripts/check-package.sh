#!/usr/bin/env bash
# Checks the built Debian package as an administrator would meet it: lintian finds no error; it
# installs with dpkg; both programs run and their manual pages are found; the relay's system unit
# is in place and passes systemd-analyze verify offline (no running systemd is needed), with its
# exposure score shown; the relay adds a user and a machine in a folder of its own and, as its
# system user, in the service's data folder, and serves /healthz on loopback once it has a serve
# command; removal takes the programs and the unit away, and a purge also the relay's data, its
# user and the unit's links.
# Changes the system: run it as root on a machine where vellicor is not otherwise installed.
#   BUILD_DIR  where scripts/package.sh built it (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/.."

deb="$(BUILD_DIR="${BUILD_DIR:-build-package}" bash scripts/package.sh | tail -n 1)"
echo "== lintian $deb"
# Errors fail the check; warnings and notes are shown.
lintian --fail-on error --tag-display-limit 0 "$deb"

relay=/usr/bin/vellicor-relay
unit=/usr/lib/systemd/system/vellicor-relay.service
state=/var/lib/vellicor-relay
wants=/etc/systemd/system/multi-user.target.wants/vellicor-relay.service
tmp="$(mktemp -d)"
serve_pid=""
cleanup() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; fi
  dpkg --purge vellicor >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

echo "== dpkg -i"
dpkg -i "$deb"
/usr/bin/vellicor -version
"$relay" -version
man -w vellicor
man -w vellicor-relay
[ -f /usr/share/doc/vellicor/copyright ] || fail "no copyright file"
[ -f "$unit" ] || fail "no unit at $unit"
[ -f /etc/default/vellicor-relay ] || fail "no /etc/default/vellicor-relay"

if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify $unit"
  systemd-analyze verify "$unit"
  # Exposure runs from 0 (locked down) to 10; more than 2.0 means the hardening was weakened.
  systemd-analyze security --offline=yes --threshold=20 --no-pager "$unit" | tail -n 1
else
  echo "== systemd-analyze is missing: the unit is not verified"
fi

echo "== the relay's system user and data folder"
getent passwd vellicor-relay >/dev/null || fail "no vellicor-relay user"
[ "$(getent passwd vellicor-relay | cut -d: -f6)" = "$state" ] || fail "vellicor-relay's home"
[ "$(id -u vellicor-relay)" -lt 1000 ] || fail "vellicor-relay is not a system user"
[ "$(stat -c '%U %a' "$state")" = "vellicor-relay 700" ] || fail "$state: $(stat -c '%U %a' "$state")"
# As the service is started: postinst reports the unit to deb-systemd-helper without enabling it.
[ ! -e "$wants" ] || fail "the unit was enabled on installation"

echo "== vellicor-relay in a folder of its own"
data="$tmp/data"
"$relay" -h 2>"$tmp/help" || fail "-h exits with status $?"
grep -q 'machine add NAME -owner USER' "$tmp/help" || fail "-h does not list the commands"
printf 'correct horse\n' | "$relay" -data "$data" user add alice
token="$("$relay" -data "$data" machine add laptop -owner alice)"
[[ "$token" =~ ^[A-Za-z0-9_-]{43}$ ]] || fail "machine add printed no token"
"$relay" -data "$data" user list | grep -Eq '^alice +1$' || fail "user list"
"$relay" -data "$data" machine list | grep -Eq '^laptop +alice +never ' || fail "machine list"
[ "$(stat -c %a "$data")" = 700 ] || fail "$data is not private"
[ "$(stat -c %a "$data/relay.db")" = 600 ] || fail "relay.db is not private"
if grep -rqF "$token" "$data"; then fail "the token is stored in the clear"; fi
status=0
"$relay" -data "$data" machine add laptop -owner alice >/dev/null 2>&1 || status=$?
[ "$status" = 1 ] || fail "a second machine add laptop exited with $status, not 1"

echo "== vellicor-relay as its system user in $state"
as_relay() { runuser -u vellicor-relay -- "$relay" -data "$state" "$@"; }
printf 'correct horse\n' | as_relay user add alice
as_relay machine add laptop -owner alice >/dev/null
as_relay machine list | grep -Eq '^laptop +alice ' || fail "machine list in $state"
[ "$(stat -c '%U %a' "$state/relay.db")" = "vellicor-relay 600" ] || fail "$state/relay.db"

# Once the relay has its serve command: run it as the unit does, on loopback, and ask /healthz.
if grep -qw serve "$tmp/help"; then
  echo "== vellicor-relay serve on loopback"
  healthy=""
  for try in 1 2 3; do
    port=$((20000 + RANDOM % 40000))
    (umask 077 && exec setpriv --reuid=vellicor-relay --regid=vellicor-relay --init-groups -- \
      "$relay" -listen "127.0.0.1:$port" -data "$state" serve) 2>"$tmp/serve.log" &
    serve_pid=$!
    for _ in $(seq 50); do
      if curl -fsS --max-time 2 "http://127.0.0.1:$port/healthz" >"$tmp/healthz" 2>/dev/null; then
        healthy=yes
        break
      fi
      kill -0 "$serve_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$healthy" ] && break
    # Most likely the port was taken: try another.
    kill "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" || true
    serve_pid=""
    echo "try $try: no answer on 127.0.0.1:$port" >&2
    cat "$tmp/serve.log" >&2
  done
  [ -n "$healthy" ] || fail "serve never answered /healthz"
  [ "$(cat "$tmp/healthz")" = ok ] || fail "/healthz answered $(head -c 100 "$tmp/healthz")"
  kill -TERM "$serve_pid"
  status=0
  wait "$serve_pid" || status=$?
  serve_pid=""
  [ "$status" = 0 ] || fail "serve exited with $status after SIGTERM"
else
  echo "== vellicor-relay has no serve command yet: serving is not checked"
fi

# An administrator's enabling, done offline as systemctl would; purge must take it away.
mkdir -p "$(dirname "$wants")"
ln -s "$unit" "$wants"

echo "== dpkg -r"
dpkg -r vellicor
for f in /usr/bin/vellicor "$relay" "$unit"; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
if man -w vellicor-relay >/dev/null 2>&1; then fail "the manual page is still there"; fi
# Removal keeps the data and the user, as Debian does until a purge.
[ -d "$state" ] || fail "dpkg -r removed $state"

echo "== dpkg --purge"
dpkg --purge vellicor
for f in "$state" /etc/default/vellicor-relay "$wants" /etc/systemd/system/vellicor-relay.service \
  /var/lib/systemd/deb-systemd-helper-enabled/vellicor-relay.service.dsh-also \
  /var/lib/systemd/deb-systemd-helper-masked/vellicor-relay.service; do
  if [ -e "$f" ] || [ -L "$f" ]; then fail "$f is still there after dpkg --purge"; fi
done
if getent passwd vellicor-relay >/dev/null; then fail "the vellicor-relay user is still there"; fi
if getent group vellicor-relay >/dev/null; then fail "the vellicor-relay group is still there"; fi
trap 'rm -rf "$tmp"' EXIT
echo "package: 1 passed, 0 failed"
