#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks that the reference page of the XML component (docs/xmlnode.md)
gives every function of include/xmlnode.h with its exact signature, every
member of its struct, and that the API reference builds it as a page.

Usage: reference_check.py SOURCE_ROOT"""
import os
import re
import sys


def words(text):
    """Text with white space collapsed and none next to punctuation."""
    text = re.sub(r'\s+', ' ', text)
    return re.sub(r' ?([(),;*]) ?', r'\1', text).strip()


def main():
    root = sys.argv[1]
    header = open(os.path.join(root, 'include', 'xmlnode.h')).read()
    header = re.sub(r'/\*.*?\*/', '', header, flags=re.S)
    page = open(os.path.join(root, 'docs', 'xmlnode.md')).read()
    code = words(' '.join(re.findall(r'```c\n(.*?)```', page, flags=re.S)))
    problems = []

    functions = re.findall(r'^XMLNODE_API\s+(.*?)\s*XMLNODE_NOEXCEPT\s*;', header, flags=re.S | re.M)
    if not functions:
        problems.append('include/xmlnode.h: no XMLNODE_API function found')
    for declaration in functions:
        if words(declaration + ';') not in code:
            problems.append(f'docs/xmlnode.md lacks the declaration "{words(declaration)};"')
        name = re.search(r'(\w+)\s*\(', declaration).group(1)
        if f'### `{name}`' not in page:
            problems.append(f'docs/xmlnode.md has no section for {name}')

    struct = re.search(r'struct _xmlnode \{(.*?)\};', header, flags=re.S)
    for member in re.findall(r'(\w+)\s*;', struct.group(1)):
        if f'| `{member}` |' not in page:
            problems.append(f'docs/xmlnode.md does not describe the member {member}')

    toml = open(os.path.join(root, 'docs', 'tarvel.toml.in')).read()
    if '"xmlnode.md"' not in toml:
        problems.append('docs/tarvel.toml.in: xmlnode.md is not among the content files')

    for p in problems:
        print(p)
    if not problems:
        print(f'docs/xmlnode.md gives the {len(functions)} functions and the struct of xmlnode.h')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
