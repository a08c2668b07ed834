#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks that every file of the source tree carries an
SPDX-License-Identifier line. The licence texts, the REUSE data that
licenses the rest (.reuse/dep5), the test fixtures and the fuzz corpora
(byte-exact inputs) are left out, and so are build directories and
version control.

Usage: spdx_check.py SOURCE_ROOT"""
import os
import sys

SKIP_DIRS = {'.git', 'subprojects', '__pycache__', 'LICENSES'}
SKIP_PREFIXES = ('tests/data', 'tests/fuzz/corpus')
SKIP_FILES = {'LICENSE', '.git', '.reuse/dep5'}  # .git is a file in a worktree


def main():
    root = sys.argv[1]
    missing = []
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root)
        dirs[:] = sorted(d for d in dirs
                         if d not in SKIP_DIRS and not (rel_top == '.' and d.startswith('build'))
                         and not os.path.normpath(os.path.join(rel_top, d)).startswith(SKIP_PREFIXES))
        for name in sorted(files):
            rel = os.path.normpath(os.path.join(rel_top, name))
            if rel in SKIP_FILES or name.endswith(('.swp', '.pyc')):
                continue
            with open(os.path.join(top, name), 'rb') as f:
                if b'SPDX-License-Identifier:' not in f.read():
                    missing.append(rel)
    for rel in missing:
        print(f'{rel}: no SPDX-License-Identifier line')
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main())
