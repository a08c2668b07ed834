#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build into a scratch root, compiles the C client against the
# installed header and pkg-config file only, and runs it against the
# installed library.
#   run-client.sh BUILD_ROOT SOURCE_ROOT [SANITIZERS]
set -eu

build_root=$1
source_root=$2
sanitize=${3:-none}

work=$(mktemp -d -t tarvel-client-test-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
root="$work/root"

DESTDIR="$root" meson install -C "$build_root" --no-rebuild --quiet >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; exit 1; }

pc=$(find "$root" -name tarvel.pc | head -n 1)
lib=$(find "$root" -name 'libtarvel.so.0' | head -n 1)
if [ -z "$pc" ] || [ -z "$lib" ]; then
  echo "tarvel.pc or libtarvel.so.0 not installed" >&2
  exit 1
fi

# The installed .pc files name the prefix the build was configured with;
# point copies of them at the scratch root. A sysroot would also move the
# system's own GLib paths.
pcdir="$work/pkgconfig"
mkdir "$pcdir"
for f in "$(dirname "$pc")"/*.pc; do
  prefix=$(sed -n 's/^prefix=//p' "$f")
  sed "s|^prefix=.*|prefix=$root$prefix|" "$f" >"$pcdir/$(basename "$f")"
done
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs tarvel)
case "$flags" in
  *"$root"*) ;;
  *) echo "pkg-config did not use the installed tarvel.pc: $flags" >&2; exit 1 ;;
esac

extra=
if [ "$sanitize" != none ]; then
  # The installed library carries the build's sanitizers; the client must
  # load their runtime first.
  extra="-fsanitize=$sanitize"
fi

# shellcheck disable=SC2086 # the flags are words
${CC:-cc} -std=c11 -Wall -Wextra -Werror $extra -o "$work/client" "$source_root/tests/client/client.c" $flags

LD_LIBRARY_PATH="$(dirname "$lib")" "$work/client"
