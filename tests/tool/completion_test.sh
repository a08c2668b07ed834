#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Sources the completion script in bash and completes verbs, options,
# directories and service names the way readline would ask.
# Usage: completion_test.sh COMPLETION_SCRIPT TARVEL_TOOL
set -u
# shellcheck disable=SC1090
source "$1"
tool_dir=$(cd "$(dirname "$2")" && pwd)
export PATH="$tool_dir:$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/services"
printf '<service name="org.example.Media"><objects/></service>\n' >"$work/services/a.conf"
printf '<service name="org.example.Mail"><objects/></service>\n' >"$work/services/b.conf"
printf '<service name="net.other"><objects/></service>\n' >"$work/services/c.conf"

failures=0
# expect "WORDS..." "EXPECTED REPLIES, sorted, space-separated"
expect() {
  local line=$1 want=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _tarvel tarvel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$want" ]; then
    echo "completing '$line': got '$got', want '$want'"
    failures=$((failures + 1))
  fi
}

cd "$work" || exit 1
# The verbs are those of the tool's own table, as "tarvel --help" lists them.
verbs=$(tarvel --help | awk '/^Verbs:/ { inside = 1; next } /^$/ { inside = 0 } inside { print $1 }')
[ -n "$verbs" ] || { echo "tarvel --help lists no verbs"; exit 1; }
expect "tarvel " "$(printf '%s\n' --help --version $verbs | sort | tr '\n' ' ' | sed 's/ $//')"
expect "tarvel check --" "--dir --help --json --strict"
expect "tarvel li" "list"
expect "tarvel f" "find-addon"
expect "tarvel watch --c" "--count"
expect "tarvel show --" "--dir --help --json --xml"
expect "tarvel list --dir serv" "services"
expect "tarvel show --dir services org.example.M" "org.example.Mail org.example.Media"
expect "tarvel show --dir services n" "net.other"
expect "tarvel help w" "watch"

# Every verb completes exactly the long options its own --help lists, so
# an option added to a verb and not to the completion fails here.
for verb in $verbs; do
  [ "$verb" = help ] && continue
  options=$(tarvel "$verb" --help | sed -n 's/^  \(-[a-zA-Z], \)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p' | sort -u | tr '\n' ' ' |
    sed 's/ $//')
  [ -n "$options" ] || { echo "tarvel $verb --help lists no options"; failures=$((failures + 1)); continue; }
  expect "tarvel $verb --" "$options"
done
exit $((failures > 0))
