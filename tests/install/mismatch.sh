#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# A libtarvel and a libxmlnode of two releases, or a tool and a libtarvel
# of two: the dynamic linker refuses the pair, naming the private version
# node that the other release lacks, rather than letting one call into
# the other's internals.
#   mismatch.sh TOOL VERSION OTHER_LIBXMLNODE OTHER_LIBTARVEL
set -eu

tool=$1
version=$2
other_xmlnode=$3
other_tarvel=$4
work=$(mktemp -d -t tarvel-mismatch-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

env -u LD_LIBRARY_PATH "$tool" --version >/dev/null ||
  { echo "the tool does not run with its own libraries" >&2; exit 1; }

# $1: the library of the other release; $2: the node the loader must
# miss; $3: the object that requires it.
refused() {
  mkdir -p "$work/$2"
  cp "$1" "$work/$2/$(basename "$1" | sed 's/\.so\.0.*/.so.0/')"
  if LD_LIBRARY_PATH="$work/$2${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$tool" --version >"$work/out" 2>&1; then
    echo "the tool ran with $(basename "$1") of another release:" >&2
    cat "$work/out" >&2
    exit 1
  fi
  grep -q "version \`$2' not found (required by .*$3)" "$work/out" ||
    { echo "not refused for the missing node $2:" >&2; cat "$work/out" >&2; exit 1; }
  echo "refused: $(cat "$work/out")"
}

refused "$other_xmlnode" "XMLNODE_PRIVATE_$version" 'libtarvel\.so\.0'
refused "$other_tarvel" "TARVEL_PRIVATE_$version" "$(basename "$tool")"
