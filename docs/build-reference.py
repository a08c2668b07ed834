#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Builds the API reference with gi-docgen into a fresh output directory
and fails when a page lacks a description: gi-docgen only fills in "No
description available." where a symbol, member, signal or property has no
comment, which its own warnings do not report.

Usage: build-reference.py OUTPUT_DIR GI_DOCGEN [GI_DOCGEN_ARGUMENT...]"""
import os
import shutil
import subprocess
import sys

MISSING = 'No description available'


def main():
    output, command = sys.argv[1], sys.argv[2:]
    # gi-docgen leaves the pages of symbols that are gone in place.
    shutil.rmtree(output, ignore_errors=True)
    status = subprocess.run(command + ['--output-dir=' + output]).returncode
    if status != 0:
        return status
    bare = []
    for root, _, names in os.walk(output):
        for name in sorted(names):
            if name.endswith('.html'):
                path = os.path.join(root, name)
                with open(path, encoding='utf-8') as page:
                    if MISSING in page.read():
                        bare.append(os.path.relpath(path, output))
    for page in bare:
        print(f'{page}: "{MISSING}": a symbol on this page has no comment', file=sys.stderr)
    return 1 if bare else 0


if __name__ == '__main__':
    sys.exit(main())
