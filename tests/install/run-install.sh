#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# What a new user does with the sources, from a copy in a directory that
# only its owner may enter (as root's clone in /root, mode 0700):
#  1. builds and installs them into a prefix the dynamic linker does not
#     search, and runs the installed tool with no extra environment;
#  2. compiles the C client with pkg-config against that prefix and runs it;
#  3. runs the Python test through the installed typelib;
#  4. builds a meson project that takes the sources as a subproject through
#     a wrap file, without the test suite or the tool;
#  5. as root, builds the tool's tests there and runs them, with the
#     sanitizer settings of "make check-asan" pointing into the copy: those
#     that run the tool as "nobody" must pass, not skip.
#   run-install.sh SOURCE_ROOT PYTHON|none
set -eu

given_root=$(cd "$1" && pwd)
python=$2
meson=${MESON:-meson}

work=$(mktemp -d -t tarvel-install-test-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
chmod 700 "$work"
prefix="$work/prefix"
log="$work/log"

step() { echo "== $*"; }
run() {
  "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "failed: $*" >&2; exit 1; }
}

step "copy the sources under a directory only $(id -un) may enter"
source_root="$work/src"
mkdir "$source_root"
tar -C "$given_root" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=__pycache__ -cf - . |
  tar -C "$source_root" -xf -

step "install into $prefix"
run "$meson" setup "$work/build" "$source_root" --prefix="$prefix" -Dtests=disabled -Ddocs=disabled
run ninja -C "$work/build"
run "$meson" install -C "$work/build" --quiet

libdir=$(dirname "$(find "$prefix" -name libtarvel.so.0 | head -n 1)")
pcdir="$libdir/pkgconfig"
for f in "$prefix/include/tarvel/tarvel.h" "$prefix/include/tarvel/tarvel-version.h" \
         "$prefix/include/tarvel/tarvel-registry.h" "$prefix/include/xmlnode/xmlnode.h" \
         "$pcdir/tarvel.pc" "$pcdir/xmlnode.pc" "$prefix/bin/tarvel"; do
  [ -e "$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
if [ -e "$prefix/include/xmlnode.h" ] || [ -e "$prefix/include/tarvel.h" ]; then
  echo "headers installed in the top include directory" >&2
  exit 1
fi
requires=$(PKG_CONFIG_PATH="$pcdir" pkg-config --print-requires tarvel | tr '\n' ',')
[ "$requires" = "glib-2.0 >= 2.74,gobject-2.0 >= 2.74,gio-2.0 >= 2.74,xmlnode," ] ||
  { echo "tarvel.pc requires $requires" >&2; exit 1; }
# A static link names the C++ runtime and pugixml behind xmlnode.
static_libs=$(PKG_CONFIG_PATH="$pcdir" pkg-config --static --libs tarvel)
for lib in -ltarvel -lxmlnode -lpugixml -lstdc++ -lgobject-2.0; do
  case " $static_libs " in
    *" $lib "*) ;;
    *) echo "pkg-config --static --libs tarvel lacks $lib: $static_libs" >&2; exit 1 ;;
  esac
done

step "installed tool without LD_LIBRARY_PATH"
env -u LD_LIBRARY_PATH "$prefix/bin/tarvel" list --dir "$source_root/examples/addon" >"$work/list.out" 2>"$log" ||
  { cat "$log" >&2; exit 1; }
grep -q '^org.example.Codecs$' "$work/list.out" || { cat "$work/list.out" >&2; exit 1; }

step "C client with pkg-config"
export PKG_CONFIG_PATH="$pcdir"
flags=$(pkg-config --cflags --libs tarvel)
case "$flags" in
  *"-I$prefix/include/tarvel"*) ;;
  *) echo "pkg-config --cflags does not name $prefix/include/tarvel: $flags" >&2; exit 1 ;;
esac
# shellcheck disable=SC2086 # the flags are words
run ${CC:-cc} -std=c11 -Wall -Wextra -Werror -o "$work/client" "$source_root/tests/client/client.c" \
  $flags "-Wl,-rpath,$(pkg-config --variable=libdir tarvel)"
env -u LD_LIBRARY_PATH "$work/client"
# The README's example program, built the way the README says.
# shellcheck disable=SC2086
run ${CC:-cc} -std=c11 -Wall -Wextra -Werror -o "$work/app" "$source_root/examples/app.c" $flags

if [ "$python" != none ]; then
  step "Python test through the installed typelib"
  typelib=$(find "$prefix" -name Tarvel-0.typelib | head -n 1)
  [ -n "$typelib" ] || { echo "Tarvel-0.typelib not installed" >&2; exit 1; }
  [ -e "$prefix/share/gir-1.0/Tarvel-0.gir" ] || { echo "Tarvel-0.gir not installed" >&2; exit 1; }
  GI_TYPELIB_PATH="$(dirname "$typelib")" LD_LIBRARY_PATH="$libdir" "$python" "$source_root/tests/python/test_registry.py"
  # The README's Python example compiles (it runs a main loop for ever).
  run "$python" -c 'import sys; compile(open(sys.argv[1]).read(), sys.argv[1], "exec")' "$source_root/examples/app.py"
fi

step "meson subproject through a wrap file"
unset PKG_CONFIG_PATH
consumer="$work/consumer"
mkdir -p "$consumer/subprojects"
cp "$source_root/tests/install/consumer/meson.build" "$source_root/tests/install/consumer/consumer.c" "$consumer/"
cp "$source_root/tests/install/consumer/tarvel.wrap" "$consumer/subprojects/"
ln -s "$source_root" "$consumer/subprojects/tarvel"
run "$meson" setup "$consumer/build" "$consumer" --wrap-mode=forcefallback
# The subproject brings its two libraries and their generated files only.
for unwanted in tests tools bench; do
  if [ -d "$consumer/build/subprojects/tarvel/$unwanted" ]; then
    echo "the subproject configured $unwanted/" >&2
    exit 1
  fi
done
run ninja -C "$consumer/build"
"$consumer/build/consumer" "$source_root/examples/addon" | sort >"$work/consumer.out"
printf 'org.example.Codecs\norg.example.Spelling\n' | cmp -s - "$work/consumer.out" ||
  { echo "the consumer printed:" >&2; cat "$work/consumer.out" >&2; exit 1; }

if [ "$(id -u)" = 0 ]; then
  step "the tool's tests as root, from the copy"
  run "$meson" setup "$work/suite" "$source_root" -Dtests=enabled -Ddocs=disabled -Dintrospection=disabled
  run ninja -C "$work/suite" tools/tarvel tests/tool/tool-test
  (
    supp="$source_root/tests/sanitizers"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export TSAN_OPTIONS="halt_on_error=1 suppressions=$supp/tsan.supp"
    run "$meson" test -C "$work/suite" --no-rebuild --verbose tool
  ) || exit 1
  if grep -q '^\[  SKIPPED \]' "$log"; then
    grep '^\[  SKIPPED \]' "$log" >&2
    echo "tests skipped in a tree under a directory only root may enter" >&2
    exit 1
  fi
fi

echo "install, pkg-config, Python, subproject and unprivileged checks passed"
