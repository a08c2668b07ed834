#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The example daemon on a private session bus: it owns its name, logs a
# file that appears, reads a file edited in place again on SIGHUP and on
# the D-Bus method Reload, logged as one change of the service, and stops
# on SIGTERM with status 0. (Its installed unit is checked by the install
# test, tests/examples/check-unit.sh.)
#   run-daemon.sh DAEMON   (run inside dbus-run-session)
set -eu

daemon=$1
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
  # grep -c prints 0 and fails when nothing matches.
  while n=$(grep -c -- "$1" "$log") || true; [ "${n:-0}" -lt "$want" ]; do
    i=$((i + 1))
    [ "$i" -le 200 ] || fail "no \"$1\" (x$want) in the log"
    sleep 0.05
  done
}

conf org.example.A 0 >"$work/services.d/a.conf"
: >"$log"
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
wait_log "changed org.example.A (1 file)"

conf org.example.A 2 >"$work/services.d/a.conf"
touch -d '2 hours ago' "$work/services.d/a.conf"
gdbus call --session --dest "$name" --object-path /org/example/TarvelDaemon \
  --method "$name.Reload" >"$work/reply" || fail "Reload failed"
[ "$(cat "$work/reply")" = "()" ] || fail "Reload replied $(cat "$work/reply")"
wait_log "reloading (Reload from "
wait_log "changed org.example.A (1 file)" 2
# An edit read again is a change of a service that stays, never its
# removal and a new addition.
if grep -q "removed org.example.A\|added org.example.A" "$log"; then
  fail "the reloaded service was logged as removed or added"
fi

rm "$work/services.d/b.conf"
wait_log "removed org.example.B (no files left)"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "the daemon ended with status $status"
grep -q "stopping" "$log" || fail "no stop in the log"
echo "daemon checks passed"
