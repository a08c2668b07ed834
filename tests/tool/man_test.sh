#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The manual pages render without a single groff warning, and man -l
# shows them. Catches markup errors that man would print or hide. With
# --tool, tarvel(1) is also held to the tool itself: every verb the tool
# lists has an entry in VERBS and every option its help shows one in
# OPTIONS, and the page has a date and FILES and ENVIRONMENT sections.
# Usage: man_test.sh [--tool TARVEL] PAGE...
set -u
tool=
if [ "${1:-}" = --tool ]; then
  tool=$2
  shift 2
fi
status=0
fail() { echo "$*"; status=1; }

# The source lines of section $2 of page $1, with "\-" as "-".
section() {
  awk -v name="$2" '/^\.SH / { inside = ($2 == name) ; next } inside' "$1" | sed 's/\\-/-/g'
}

for page in "$@"; do
  err=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null)
  if [ -n "$err" ]; then
    echo "$page: groff warnings:"; echo "$err"; status=1
  fi
  out=$(MANWIDTH=80 man -l "$page" 2>&1 </dev/null) || fail "$page: man -l failed"
  case $out in
    *NAME*) ;;
    *) fail "$page: man -l shows no NAME section" ;;
  esac

  case $page in
    *tarvel.1) ;;
    *) continue ;;
  esac
  [ -n "$tool" ] || continue
  grep -Eq '^\.TH [^ ]+ 1 "[0-9]{4}-[0-9]{2}-[0-9]{2}" ' "$page" || fail "$page: .TH has no date"
  for name in FILES ENVIRONMENT; do
    grep -q "^\.SH $name\$" "$page" || fail "$page: no $name section"
  done
  verbs=$("$tool" --help | awk '/^Verbs:/ { inside = 1; next } /^$/ { inside = 0 } inside { print $1 }')
  [ -n "$verbs" ] || fail "tarvel --help lists no verbs"
  options="--help --version"
  for verb in $verbs; do
    section "$page" VERBS | grep -Eq "^\.B $verb( |\$)" || fail "$page: VERBS has no entry for $verb"
    options="$options $("$tool" "$verb" --help | grep -Eo '^ +(-[a-zA-Z], )?--[a-z][a-z-]*' | grep -Eo -- '--[a-z-]+')"
  done
  for option in $(printf '%s\n' $options | sort -u); do
    section "$page" OPTIONS | grep -Eq -- "^\.(B|BR|TP) .*$option([^a-z-]|\$)" ||
      fail "$page: OPTIONS has no entry for $option"
  done
done
exit $status
