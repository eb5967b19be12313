#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Fails when two libraries of the program define a class, struct, union, enum or free function
of the same name outside an anonymous namespace.

Such a pair links without a word into one program (static libraries, inline members), and which
definition wins is left to the optimiser: a build without optimisation may call the other one.
Usage: check-unique-names.py [SOURCE_ROOT]"""
import re
import sys
from collections import defaultdict
from pathlib import Path

PROGRAM_FOLDERS = ["app", "helper", "drives", "writejob", "fat", "blockmap", "catalogue", "download", "pass",
                   "ui", "install", "hash", "network", "common", "tests/support"]
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "catch", "decltype", "alignof",
            "static_assert", "Q_DECLARE_METATYPE", "Q_DECLARE_FLAGS", "Q_DECLARE_OPERATORS_FOR_FLAGS",
            "Q_DISABLE_COPY", "Q_OBJECT", "Q_GADGET", "Q_ENUM", "Q_NAMESPACE", "main"}


def strip_comments_and_literals(text):
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                         re.S)
    return pattern.sub(lambda m: " " if m.group(0).startswith("/") else '""', text)


def strip_preprocessor(text):
    return re.sub(r'^\s*#(?:[^\n]*\\\n)*[^\n]*', "", text, flags=re.M)


TYPE_RE = re.compile(r'\b(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[[^\]]*\]\]\s*)?'
                     r'(?:Q_DECL_\w+\s+)?(\w+)\s*(?:final\s*)?[:{]')
FUNCTION_RE = re.compile(r'(?:^|[;}])\s*((?:[\w:<>,*&\s]|\[\[\w+\]\])+?)\b(\w+)\s*\(([^;{}]*?)\)\s*'
                         r'(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>,*&\s]+)?\{')


def namespace_scope_names(text):
    """Yields (kind, name) of the types and free functions defined where only named namespaces
    enclose them."""
    text = strip_preprocessor(strip_comments_and_literals(text))
    # Cut the text into runs at namespace scope by walking the braces.
    scope_runs, stack, start = [], [], 0
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == "{":
            head = text[start:i]
            opener = re.search(r'\bnamespace\b\s*(\w*)\s*$', head)
            at_namespace_scope = all(kind == "ns" for kind in stack)
            if at_namespace_scope:
                scope_runs.append(text[start:i + 1])
            if opener and at_namespace_scope:
                stack.append("ns" if opener.group(1) else "anon")
            elif re.search(r'\bextern\s*$', head.rstrip()[:-3] if head.rstrip().endswith('"C"') else ""):
                stack.append("ns")
            else:
                stack.append("other")
            start = i + 1
        elif ch == "}":
            if stack:
                stack.pop()
            start = i + 1
        elif ch == ";" and all(kind == "ns" for kind in stack):
            scope_runs.append(text[start:i + 1])
            start = i + 1
        i += 1
    for run in scope_runs:
        for match in TYPE_RE.finditer(run):
            yield "type", match.group(1)
        for match in FUNCTION_RE.finditer(run):
            prefix, name = match.group(1), match.group(2)
            if name in KEYWORDS or "::" in prefix.split()[-1:] or re.search(r'\bstatic\b', prefix):
                continue
            if re.search(r'::\s*$', prefix) or not prefix.strip():
                continue
            yield "function", name


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    owners = defaultdict(set)
    for folder in PROGRAM_FOLDERS:
        for path in sorted((root / folder).glob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for kind, name in namespace_scope_names(path.read_text(encoding="utf-8")):
                owners[(kind, name)].add((folder, path.relative_to(root).as_posix()))
    clashes = []
    for (kind, name), places in sorted(owners.items()):
        if len({folder for folder, _ in places}) > 1:
            clashes.append(f"{kind} {name}: " + ", ".join(sorted(p for _, p in places)))
    for line in clashes:
        print(line)
    if clashes:
        print(f"{len(clashes)} name(s) defined in more than one library", file=sys.stderr)
        return 1
    print(f"{len(owners)} names, each in one library")
    return 0


if __name__ == "__main__":
    sys.exit(main())
