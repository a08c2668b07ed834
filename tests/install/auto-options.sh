#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# -Dtests=auto and -Dtool=auto on a machine without GoogleTest, GoogleMock
# and json-glib: the configuration succeeds with the test suite and the
# tool off, and asking for them (enabled) fails it. The packages are
# hidden from pkg-config, through which the build looks for them.
#   auto-options.sh SOURCE_ROOT
set -eu

source_root=$(cd "$1" && pwd)
meson=${MESON:-meson}
work=$(mktemp -d -t tarvel-auto-options-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

mkdir "$work/pc"
for dir in $(pkg-config --variable pc_path pkg-config | tr ':' ' '); do
  [ -d "$dir" ] || continue
  for pc in "$dir"/*.pc; do
    [ -e "$pc" ] || continue
    case $(basename "$pc") in
      gtest*|gmock*|json-glib*) ;;
      *) [ -e "$work/pc/$(basename "$pc")" ] || ln -s "$pc" "$work/pc/" ;;
    esac
  done
done
hidden() { env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$work/pc" "$@"; }
hidden pkg-config --exists gtest && { echo "gtest is still visible" >&2; exit 1; }
hidden pkg-config --exists glib-2.0 || { echo "glib-2.0 got hidden too" >&2; exit 1; }

common="-Dintrospection=disabled -Ddocs=disabled -Dexamples=disabled"
# shellcheck disable=SC2086 # the options are words
hidden "$meson" setup "$work/auto" "$source_root" $common -Dtests=auto -Dtool=auto >"$work/auto.log" 2>&1 ||
  { cat "$work/auto.log" >&2; echo "auto failed the configuration" >&2; exit 1; }
for option in tests tool; do
  grep -Eq "^ *$option *: *(False|NO)\$" "$work/auto.log" ||
    { cat "$work/auto.log" >&2; echo "-D$option=auto did not turn itself off" >&2; exit 1; }
done
for option in tests tool; do
  # shellcheck disable=SC2086
  if hidden "$meson" setup "$work/$option" "$source_root" $common "-D$option=enabled" >"$work/$option.log" 2>&1; then
    cat "$work/$option.log" >&2
    echo "-D$option=enabled configured without its dependencies" >&2
    exit 1
  fi
done
echo "auto options turn themselves off; enabled ones fail without their dependencies"
