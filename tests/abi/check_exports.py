#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks that a shared library exports exactly the names that its version
script makes global, each in the version node the script puts it in.

Usage: check_exports.py NM LIBRARY VERSION_SCRIPT
"""
import re
import subprocess
import sys


def script_names(path):
    """{name: version node} over every node of the script."""
    text = re.sub(r'/\*.*?\*/', '', open(path).read(), flags=re.S)
    text = re.sub(r'#[^\n]*', '', text)
    names = {}
    nodes = re.findall(r'([A-Za-z_][A-Za-z0-9_.]*)\s*\{(.*?)\}\s*[A-Za-z0-9_.]*\s*;', text, flags=re.S)
    if not nodes:
        sys.exit(f'{path}: no version node')
    for node, body in nodes:
        match = re.search(r'global\s*:(.*?)(local\s*:|$)', body, flags=re.S)
        if not match:
            sys.exit(f'{path}: node {node} has no global section')
        for n in match.group(1).split(';'):
            if n.strip():
                names[n.strip()] = node
    return names


def exported_names(nm, library):
    """{name: version node} of the library's dynamic symbols."""
    out = subprocess.run([nm, '-D', '--defined-only', '--with-symbol-versions', library],
                         check=True, capture_output=True, text=True).stdout
    names = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or line.endswith(':'):
            continue
        # Version nodes show as absolute symbols; they are not exports.
        if fields[-2] == 'A':
            continue
        name, _, version = fields[-1].partition('@')
        names[name] = version.lstrip('@')
    return names


def main():
    nm, library, script = sys.argv[1:4]
    wanted = script_names(script)
    exported = exported_names(nm, library)
    extra = sorted(set(exported) - set(wanted))
    missing = sorted(set(wanted) - set(exported))
    moved = sorted(n for n in set(wanted) & set(exported) if wanted[n] != exported[n])
    for name in extra:
        print(f'{library}: exports {name}, which is not in {script}')
    for name in missing:
        print(f'{library}: does not export {name}')
    for name in moved:
        print(f'{library}: exports {name} in version {exported[name] or "(none)"}, not {wanted[name]}')
    if extra or missing or moved:
        return 1
    print(f'{library}: exports exactly the {len(wanted)} names of {script}, each in its version node')
    return 0


if __name__ == '__main__':
    sys.exit(main())
