#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# systemd's own checks of the example daemon's unit as installed: it
# verifies (its ExecStart names the installed daemon) and its exposure,
# as systemd-analyze security rates it, is at most 4.0 ("OK" or better).
# Exits 77 (skipped) with the reason when systemd-analyze is missing.
#   check-unit.sh UNIT
set -eu

unit=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: no systemd-analyze (Debian: systemd)"
  exit 77
fi
work=$(mktemp -d -t tarvel-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

grep -q '^ExecReload=.*-HUP \$MAINPID$' "$unit" || { echo "the unit does not reload with SIGHUP: $unit" >&2; exit 1; }
daemon=$(sed -n 's/^ExecStart=//p' "$unit")
[ -x "$daemon" ] || { echo "ExecStart=$daemon is not installed" >&2; exit 1; }
systemd-analyze verify "$unit" >"$work/verify" 2>&1 ||
  { cat "$work/verify" >&2; echo "systemd-analyze verify refuses $unit" >&2; exit 1; }
# The exposure runs from 0.0 to 10.0; --threshold counts tenths.
systemd-analyze security --offline=true --threshold=40 "$unit" >"$work/security" 2>&1 ||
  { cat "$work/security" >&2; echo "the unit's exposure is above 4.0" >&2; exit 1; }
sed -n 's/^→ //p' "$work/security"
