#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The example daemon on a private session bus: it owns its name, logs a
# file that appears, reads a file edited in place again on SIGHUP and on
# the D-Bus method Reload, and stops on SIGTERM with status 0; its
# systemd unit reloads it with SIGHUP and passes systemd-analyze verify.
#   run-daemon.sh DAEMON UNIT   (run inside dbus-run-session)
set -eu

daemon=$1
unit=$2
name=org.example.TarvelDaemon
work=$(mktemp -d -t tarvel-daemon-test-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
log="$work/log"
mkdir "$work/services.d"

conf() {
  printf '<service name="%s">\n <objects>\n  <object name="/o">\n   <interfaces>\n' "$1"
  printf '    <interface name="org.Example" major="1" minor="%s"/>\n' "$2"
  printf '   </interfaces>\n  </object>\n </objects>\n</service>\n'
}

fail() {
  echo "$*" >&2
  echo "daemon log:" >&2
  cat "$log" >&2 2>/dev/null || true
  exit 1
}

# Waits until the log holds a line matching $1 ($2 times), for ten
# seconds at most.
wait_log() {
  want=${2:-1}
  i=0
  while [ "$(grep -c -- "$1" "$log" || true)" -lt "$want" ]; do
    i=$((i + 1))
    [ "$i" -le 200 ] || fail "no \"$1\" (x$want) in the log"
    sleep 0.05
  done
}

grep -q '^ExecReload=.*-HUP \$MAINPID$' "$unit" || fail "the unit does not reload with SIGHUP: $unit"
# systemd's own check of the unit, pointed at the daemon just built.
if command -v systemd-analyze >/dev/null; then
  absolute=$(cd "$(dirname "$daemon")" && pwd)/$(basename "$daemon")
  sed "s|^ExecStart=.*|ExecStart=$absolute|" "$unit" >"$work/tarvel-daemon.service"
  systemd-analyze verify "$work/tarvel-daemon.service" >"$work/verify" 2>&1 ||
    { cat "$work/verify" >&2; fail "systemd-analyze verify refuses the unit"; }
fi

conf org.example.A 0 >"$work/services.d/a.conf"
"$daemon" --session --dir "$work/services.d" >"$log" 2>&1 &
pid=$!
wait_log "ready on $name"

conf org.example.B 0 >"$work/services.d/b.conf"
wait_log "added org.example.B (1 file)"

# Edited in place: no monitor report makes the registry read it again,
# a reload does.
conf org.example.A 1 >"$work/services.d/a.conf"
touch -d '1 hour ago' "$work/services.d/a.conf"
kill -HUP "$pid"
wait_log "reloading (SIGHUP)"
wait_log "added org.example.A (1 file)"

conf org.example.A 2 >"$work/services.d/a.conf"
touch -d '2 hours ago' "$work/services.d/a.conf"
gdbus call --session --dest "$name" --object-path /org/example/TarvelDaemon \
  --method "$name.Reload" >"$work/reply" || fail "Reload failed"
[ "$(cat "$work/reply")" = "()" ] || fail "Reload replied $(cat "$work/reply")"
wait_log "reloading (Reload from "
wait_log "added org.example.A (1 file)" 2
grep -q "removed org.example.A (no files left)" "$log" || fail "no removal before the reload's addition"

rm "$work/services.d/b.conf"
wait_log "removed org.example.B (no files left)"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "the daemon ended with status $status"
grep -q "stopping" "$log" || fail "no stop in the log"
echo "daemon checks passed"
