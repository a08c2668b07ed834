#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Shows the tarvel tool on the bundled examples/: the registry over three
# directories, a broken file explained, an add-on query, and the live
# registry following changes in a temporary copy. Ends by itself.
# Usage: scripts/demo.sh [BUILD_DIR]    (make demo passes "build")
set -u

build=${1:-build}
cd "$(dirname "$0")/.." || exit 2
if [ ! -x "$build/tools/tarvel" ]; then
  echo "demo: $build/tools/tarvel is missing; run 'make build' first" >&2
  exit 2
fi
tarvel="$(cd "$build/tools" && pwd)/tarvel"

show() {
  printf '\n$ %s\n' "$*"
}

# Waits up to five seconds for FILE to hold PATTERN (a ready marker or a
# number of lines); the watcher reports asynchronously.
wait_for() {
  i=0
  while [ $i -lt 50 ]; do
    if [ "$1" = lines ]; then
      [ "$(wc -l <"$2")" -ge "$3" ] && return 0
    else
      grep -q "$3" "$2" 2>/dev/null && return 0
    fi
    sleep 0.1
    i=$((i + 1))
  done
  echo "demo: gave up waiting for the watcher" >&2
  return 1
}

echo "== The registry over examples/ (add-on, system and local directories) =="
show tarvel list --dir examples/addon --dir examples/services.d --dir examples/local.d
"$tarvel" list --dir examples/addon --dir examples/services.d --dir examples/local.d 2>&1

echo
echo "== Why the library rejected one file =="
show tarvel check examples/services.d/org.example.Printing.conf
"$tarvel" check examples/services.d/org.example.Printing.conf 2>&1
echo "(exit status $?: the file would be rejected)"

echo
echo "== The set of files as the registry reads it =="
show tarvel check --dir examples/services.d --dir examples/local.d
"$tarvel" check --dir examples/services.d --dir examples/local.d 2>&1

echo
echo "== The add-on query =="
show tarvel find-addon org.example.Codecs.Video --addon-dir examples/addon
"$tarvel" find-addon org.example.Codecs.Video --addon-dir examples/addon 2>&1

echo
echo "== The live registry, on a temporary copy =="
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-demo.XXXXXX") || exit 2
out="$work/watch.out"
err="$work/watch.err"
mkdir "$work/copy"
watcher=
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
cp -R examples/services.d examples/local.d "$work/copy/"
rm "$work/copy/services.d/org.example.Printing.conf"
cd "$work/copy" || exit 2
show 'cp -R examples/services.d examples/local.d "$(mktemp -d)" && cd there'
show 'rm services.d/org.example.Printing.conf   # the broken one'

show tarvel watch --dir services.d --dir local.d --count 2 '&'
"$tarvel" watch --dir services.d --dir local.d --count 2 >"$out" 2>"$err" &
watcher=$!
wait_for marker "$err" "tarvel watch: ready" || exit 1
cat "$err"

show "sed 's/minor=\"2\"/minor=\"3\"/' services.d/org.example.Network.conf > services.d/org.example.Network.conf.tmp"
sed 's/minor="2"/minor="3"/' services.d/org.example.Network.conf >services.d/org.example.Network.conf.tmp
show mv services.d/org.example.Network.conf.tmp services.d/org.example.Network.conf
mv services.d/org.example.Network.conf.tmp services.d/org.example.Network.conf
wait_for lines "$out" 1 || exit 1
cat "$out"

show rm local.d/org.example.Storage.conf
rm local.d/org.example.Storage.conf
wait_for lines "$out" 2 || exit 1
tail -n 1 "$out"

# --count 2 has been reached: the watcher ends by itself.
i=0
while kill -0 "$watcher" 2>/dev/null && [ $i -lt 50 ]; do
  sleep 0.1
  i=$((i + 1))
done
wait "$watcher"
status=$?
watcher=
show tarvel show org.example.Network --dir services.d
"$tarvel" show org.example.Network --dir services.d 2>&1
echo
echo "(the watcher ended by itself with status $status; see 'tarvel --help' for more)"
