#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# What a bare `meson test` runs, as `meson dist` and a packager's
# dh_auto_test run it: the suite of `make check`, without the long soak
# and without the tests that change a machine-wide setting (suite
# machine), which still run when asked for by suite.
#   default-setup.sh BUILD_ROOT
set -eu

build=$1
meson=${MESON:-meson}
work=$(mktemp -d -t tarvel-default-setup-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

"$meson" test -C "$build" --list --no-rebuild >"$work/default" 2>"$work/err" ||
  { cat "$work/err" >&2; exit 1; }
grep -q ' / registry$' "$work/default" || { echo "the default run lacks the unit tests:" >&2; cat "$work/default" >&2; exit 1; }
if grep -E ':(soak|machine) / ' "$work/default" >&2; then
  echo "a bare meson test runs the tests above" >&2
  exit 1
fi
for suite in soak machine; do
  "$meson" test -C "$build" --list --no-rebuild --suite "$suite" >"$work/$suite" 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  grep -q ":$suite / " "$work/$suite" || { echo "meson test --suite $suite runs nothing" >&2; exit 1; }
done
# make check is the default run, with nothing left out by hand.
makefile=$(dirname "$0")/../../Makefile
if sed -n '/^check:/,/^$/p' "$makefile" | grep -q -- '--no-suite\|--suite\|--setup'; then
  echo "make check is not the default test setup" >&2
  exit 1
fi
echo "meson test: $(wc -l <"$work/default") tests; soak and machine when asked for"
