#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# What a new user does with the sources, from a copy in a directory that
# only its owner may enter (as root's clone in /root, mode 0700):
#  1. builds and installs them into a prefix the dynamic linker does not
#     search, and runs the installed tool with no extra environment; its
#     pkg-config files work without pugixml's; the library's directories
#     install empty under DESTDIR; the example daemon's installed unit
#     passes systemd-analyze verify and security (where systemd is);
#  2. compiles the C client with pkg-config against that prefix and runs it;
#  3. runs the Python test through the installed typelib;
#  4. builds and installs a static build, and links the C client with it;
#  5. builds a meson project that takes the sources as a subproject through
#     a wrap file, without the test suite or the tool;
#  6. as root, builds the tool's tests there and runs them, with the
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
# Only the shared libraries are installed: nothing needs pugixml's headers
# or its .pc file, so a machine without them (pugixml's runtime package
# alone) builds clients.
mkdir "$work/pc-without-pugixml"
for dir in $(pkg-config --variable pc_path pkg-config | tr ':' ' ') "$pcdir"; do
  [ -d "$dir" ] || continue
  for pc in "$dir"/*.pc; do
    case $(basename "$pc") in
      pugixml.pc|\*.pc) ;;
      *) [ -e "$work/pc-without-pugixml/$(basename "$pc")" ] || ln -s "$pc" "$work/pc-without-pugixml/" ;;
    esac
  done
done
for query in --cflags --libs "--static --libs"; do
  # shellcheck disable=SC2086 # the query is words
  env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$work/pc-without-pugixml" pkg-config $query tarvel >"$log" 2>&1 ||
    { cat "$log" >&2; echo "pkg-config $query tarvel fails without pugixml.pc" >&2; exit 1; }
done

step "the library's directories, installed empty under DESTDIR"
stage="$work/stage"
run "$meson" configure "$work/build" -Dservice_dirs=enabled
run env DESTDIR="$stage" "$meson" install -C "$work/build" --quiet
for dir in /usr/lib/tarvel/services.d /usr/lib/tarvel/services.d/addon /etc/tarvel/services.d; do
  [ -d "$stage$dir" ] || { echo "not installed: $dir" >&2; exit 1; }
  [ -z "$(ls -A "$stage$dir" | grep -v '^addon$')" ] || { echo "$dir is not empty" >&2; exit 1; }
done
env -u LD_LIBRARY_PATH "$prefix/bin/tarvel" check --dir "$stage/etc/tarvel/services.d" \
  --dir "$stage/usr/lib/tarvel/services.d" >"$log" 2>&1 ||
  { cat "$log" >&2; echo "tarvel check fails on the installed, empty directories" >&2; exit 1; }

step "installed tool without LD_LIBRARY_PATH, on the installed libraries"
env -u LD_LIBRARY_PATH "$prefix/bin/tarvel" list --dir "$source_root/examples/addon" >"$work/list.out" 2>"$log" ||
  { cat "$log" >&2; exit 1; }
grep -q '^org.example.Codecs$' "$work/list.out" || { cat "$work/list.out" >&2; exit 1; }
# check judges with the installed library: the tool holds no parser of its
# own, and its private entry points are the release's.
needed=$(readelf -d "$prefix/bin/tarvel" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case "$needed" in
  *libtarvel.so.0*libxmlnode.so.0*|*libxmlnode.so.0*libtarvel.so.0*) ;;
  *) echo "the tool does not link the installed libraries: $needed" >&2; exit 1 ;;
esac
if nm -C "$prefix/bin/tarvel" | grep -Eq ' [Tt] (descriptions::read_tree|xml::load_file)'; then
  echo "the tool carries its own copy of the parser" >&2
  exit 1
fi
env -u LD_LIBRARY_PATH "$prefix/bin/tarvel" check "$source_root/examples/services.d/org.example.Media.conf" \
  >"$log" 2>&1 || { cat "$log" >&2; exit 1; }

step "the example daemon, its unit, bus policy and system user"
unit="$prefix/lib/systemd/system/tarvel-daemon.service"
for f in "$prefix/libexec/tarvel-daemon" "$unit" "$prefix/share/dbus-1/system.d/org.example.TarvelDaemon.conf" \
         "$prefix/lib/sysusers.d/tarvel-daemon.conf"; do
  [ -e "$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
status=0
"$source_root/tests/examples/check-unit.sh" "$unit" >"$log" 2>&1 || status=$?
case $status in
  0) cat "$log" ;;
  77) cat "$log" ;;  # says why
  *) cat "$log" >&2; exit 1 ;;
esac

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

step "a static build: -Ddefault_library=static"
static_prefix="$work/static-prefix"
run "$meson" setup "$work/static" "$source_root" --prefix="$static_prefix" -Ddefault_library=static \
  -Dtests=disabled -Ddocs=disabled -Dintrospection=disabled -Dexamples=disabled
run ninja -C "$work/static"
run "$meson" install -C "$work/static" --quiet
static_libdir=$(dirname "$(find "$static_prefix" -name libtarvel.a | head -n 1)")
for lib in libtarvel.a libxmlnode.a; do
  [ -e "$static_libdir/$lib" ] || { echo "not installed: $lib" >&2; exit 1; }
done
if find "$static_prefix" -name '*.so*' | grep -q .; then
  echo "a static build installed shared libraries:" >&2
  find "$static_prefix" -name '*.so*' >&2
  exit 1
fi
# The static link needs pugixml and the C++ runtime: the .pc files say so.
static_flags=$(PKG_CONFIG_PATH="$static_libdir/pkgconfig" pkg-config --static --cflags --libs tarvel)
for lib in -ltarvel -lxmlnode -lpugixml -lstdc++ -lgobject-2.0; do
  case " $static_flags " in
    *" $lib "*) ;;
    *) echo "pkg-config --static --libs tarvel lacks $lib: $static_flags" >&2; exit 1 ;;
  esac
done
# shellcheck disable=SC2086 # the flags are words
run ${CC:-cc} -std=c11 -Wall -Wextra -Werror -o "$work/static-client" "$source_root/tests/client/client.c" \
  $static_flags
if readelf -d "$work/static-client" | grep -q 'NEEDED.*lib\(tarvel\|xmlnode\)'; then
  echo "the client of a static build needs a shared libtarvel" >&2
  exit 1
fi
env -u LD_LIBRARY_PATH "$work/static-client"
env -u LD_LIBRARY_PATH "$static_prefix/bin/tarvel" check "$source_root/examples/services.d/org.example.Media.conf" \
  >"$log" 2>&1 || { cat "$log" >&2; exit 1; }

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
