#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks that the README shows the example programs and the wrap file
exactly as the files that the install test compiles and uses.

Usage: readme_check.py SOURCE_ROOT"""
import re
import sys


def main():
    root = sys.argv[1]
    readme = open(f'{root}/README.md').read()
    blocks = [m.group(1) for m in re.finditer(r'```[a-z]*\n(.*?)```', readme, flags=re.S)]
    status = 0
    for path in ['examples/app.c', 'examples/app.py', 'tests/install/consumer/tarvel.wrap']:
        if open(f'{root}/{path}').read() not in blocks:
            print(f'README.md has no code block that is exactly {path}')
            status = 1
    return status


if __name__ == '__main__':
    sys.exit(main())
