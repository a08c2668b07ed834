#!/bin/sh
# The manual pages render without a single groff warning, and man -l
# shows them. Catches markup errors that man would print or hide.
set -u
status=0
for page in "$@"; do
  err=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null)
  if [ -n "$err" ]; then
    echo "$page: groff warnings:"; echo "$err"; status=1
  fi
  out=$(MANWIDTH=80 man -l "$page" 2>&1 </dev/null) || { echo "$page: man -l failed"; status=1; }
  case $out in
    *NAME*) ;;
    *) echo "$page: man -l shows no NAME section"; status=1 ;;
  esac
done
exit $status
