#!/usr/bin/env python3
"""The library's layers: every module (a folder below pfvra/) includes only headers of modules
listed below it in docs/layers.md, apart from the upward includes that file keeps, each with its
reason.

    scripts/check_layers.py [ROOT]

docs/layers.md lists the modules from the ground up as numbered lines "N. `name`: what it is",
and the kept upward includes as lines "- `pfvra/a/file.cpp` -> `pfvra/b/header.h`: reason" (a
name may use * for any run of characters).  The check fails, naming the lines, when a module
includes a header of a module listed above it and no kept line allows it, when a folder is not
listed or a listed module has no folder, and when a kept line allows nothing any more or has no
reason.
"""
import fnmatch
import os
import re
import sys

MODULE_LINE = re.compile(r"^\d+\.\s+`([\w-]+)`\s*:")
KEPT_LINE = re.compile(r"^-\s+`(pfvra/[^`]+)`\s*->\s*`(pfvra/[^`]+)`\s*:\s*(.*)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"(pfvra/([\w-]+)/[^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")


def read_layers(path):
    order, kept, problems = [], [], []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            m = MODULE_LINE.match(line)
            if m:
                if m.group(1) in order:
                    problems.append(f"{path}:{n}: module {m.group(1)} listed twice")
                order.append(m.group(1))
                continue
            m = KEPT_LINE.match(line.rstrip("\n"))
            if m:
                if not m.group(3).strip():
                    problems.append(f"{path}:{n}: kept include without a reason")
                kept.append((m.group(1), m.group(2), n))
    return order, kept, problems


def includes(root):
    """(file, module, included path, included module) for every pfvra include of the library."""
    base = os.path.join(root, "pfvra")
    for mod in sorted(os.listdir(base)):
        folder = os.path.join(base, mod)
        if not os.path.isdir(folder):
            continue
        for dirpath, _, names in os.walk(folder):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if m and m.group(2) != mod:
                            yield rel, mod, m.group(1), m.group(2)


def check(root):
    layers = os.path.join(root, "docs", "layers.md")
    order, kept, problems = read_layers(layers)
    rank = {m: i for i, m in enumerate(order)}
    folders = {d for d in os.listdir(os.path.join(root, "pfvra")) if os.path.isdir(os.path.join(root, "pfvra", d))}
    for m in sorted(folders - set(rank)):
        problems.append(f"pfvra/{m}: module not listed in docs/layers.md")
    for m in sorted(set(rank) - folders):
        problems.append(f"docs/layers.md: module {m} has no folder pfvra/{m}")
    used = set()
    for rel, mod, inc, target in includes(root):
        if mod not in rank or target not in rank:
            if target not in rank and target not in folders:
                problems.append(f"{rel}: includes {inc}, which is in no module")
            continue
        if rank[target] < rank[mod]:
            continue
        allowed = [k for k in kept if fnmatch.fnmatchcase(rel, k[0]) and fnmatch.fnmatchcase(inc, k[1])]
        if allowed:
            used.update(k[2] for k in allowed)
        else:
            problems.append(f"{rel}: includes {inc}, but {target} is listed above {mod}")
    for a, b, n in kept:
        if n not in used:
            problems.append(f"docs/layers.md:{n}: kept include {a} -> {b} is no longer made")
    return problems


def main(argv):
    root = os.path.abspath(argv[0] if argv else os.path.join(os.path.dirname(__file__), ".."))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} problem(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
