#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the benchmarks of a build directory configured with -Dbench=true
# and keeps the table of the run in BUILDDIR/bench-results.md.
# Usage: scripts/bench.sh BUILDDIR [--quick]
set -eu
builddir="${1:-build-bench}"
[ $# -gt 0 ] && shift
exe="$builddir/bench/tarvel-bench"
if [ ! -x "$exe" ]; then
  echo "$exe not found: configure $builddir with -Dbench=true and build it" >&2
  exit 1
fi
echo "Running: $exe --markdown $builddir/bench-results.md $*"
exec "$exe" --markdown "$builddir/bench-results.md" "$@"
