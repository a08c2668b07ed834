#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build into a scratch directory and runs the tool's whole
# end-to-end suite on the installed binary, with the installed libraries;
# then checks that the manual pages and the completion went where man
# and bash-completion look.
# Usage: installed_test.sh BUILD_DIR TOOL_TEST
set -u
build=$1
tool_test=$2
dest=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-install.XXXXXX") || exit 1
trap 'rm -rf "$dest"' EXIT
chmod 755 "$dest"
meson install -C "$build" --destdir "$dest" --no-rebuild --quiet >"$dest/install.log" 2>&1 || {
  cat "$dest/install.log"; exit 1; }
tool=$(find "$dest" -path '*/bin/tarvel' -type f | head -n 1)
[ -x "$tool" ] || { echo "no installed tarvel under $dest"; exit 1; }
libdir=$(dirname "$(find "$dest" -name 'libtarvel.so.0' | head -n 1)")
status=0
for f in man1/tarvel.1 man5/tarvel.conf.5 bash-completion/completions/tarvel; do
  find "$dest" -path "*/$f" | grep -q . || { echo "not installed: $f"; status=1; }
done
LD_LIBRARY_PATH="$libdir" "$tool" --version | grep -q '^tarvel ' || { echo "installed tarvel does not run"; status=1; }
TARVEL_TOOL="$tool" LD_LIBRARY_PATH="$libdir" "$tool_test" || status=1
exit $status
