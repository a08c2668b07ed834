#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages that building and testing need, when any is
# missing. As root it runs apt-get; otherwise it names what to install.
# dbus (dbus-run-session) and libglib2.0-bin (gdbus) run the example
# daemon's test on a private session bus; python3-gi and gjs drive the
# typelib from Python and JavaScript; systemd (systemd-analyze) checks the
# daemon's unit, reuse the licence of every file.
# Usage: scripts/deps.sh [base|fuzz|bench|all]
set -eu

base="meson ninja-build g++ pkg-config libglib2.0-dev libpugixml-dev libjson-glib-dev
      libgtest-dev libgmock-dev groff-base man-db libexpat1-dev
      gobject-introspection libgirepository1.0-dev gir1.2-glib-2.0 python3-gi gjs gi-docgen
      dbus libglib2.0-bin systemd reuse"
fuzz="clang libclang-rt-14-dev"
bench="libbenchmark-dev libxml2-dev"

case "${1:-base}" in
  base) want="$base" ;;
  fuzz) want="$base $fuzz" ;;
  bench) want="$base $bench" ;;
  all) want="$base $fuzz $bench" ;;
  *) echo "usage: $0 [base|fuzz|bench|all]" >&2; exit 2 ;;
esac

missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages:$missing" >&2
  echo "Install them with: sudo apt-get install$missing" >&2
  exit 1
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
