#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks that a shared library exports exactly the names that its version
script makes global.

Usage: check_exports.py NM LIBRARY VERSION_SCRIPT
"""
import re
import subprocess
import sys


def script_names(path):
    text = re.sub(r'/\*.*?\*/', '', open(path).read(), flags=re.S)
    text = re.sub(r'#[^\n]*', '', text)
    match = re.search(r'global\s*:(.*?)(local\s*:|\})', text, flags=re.S)
    if not match:
        sys.exit(f'{path}: no global section')
    return {n.strip() for n in match.group(1).split(';') if n.strip()}


def exported_names(nm, library):
    out = subprocess.run([nm, '-D', '--defined-only', library],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or line.endswith(':'):
            continue
        # Version nodes show as absolute symbols; they are not exports.
        if fields[-2] == 'A':
            continue
        names.add(fields[-1].split('@')[0])
    return names


def main():
    nm, library, script = sys.argv[1:4]
    wanted = script_names(script)
    exported = exported_names(nm, library)
    extra = sorted(exported - wanted)
    missing = sorted(wanted - exported)
    for name in extra:
        print(f'{library}: exports {name}, which is not in {script}')
    for name in missing:
        print(f'{library}: does not export {name}')
    if extra or missing:
        return 1
    print(f'{library}: exports exactly the {len(wanted)} names of {script}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
