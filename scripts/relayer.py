#!/usr/bin/env python3
"""Moves the library's files into the folders of their layers and rewrites every path that names
them, across the whole repository (library, tests, benchmarks, fuzz targets, tools, the other
programs, CMake files, scripts and documents).

    scripts/relayer.py [--dry-run] [ROOT]

The moves are the rules below: an exact file, or every file of one folder whose name matches a
pattern (so files added to that folder later move as well).  A file moves with `git mv` when it
is tracked, else with a plain rename.  Then every text file of the repository has each old path
replaced by the new one where it stands as a whole path ("pfvra/pri/cop.h" in an include line, a
comment or a document; never inside a longer path), and a name pattern of files that all moved to
one folder ("pfvra/pri/cop_*.cpp" in a document) names that folder.  A new test folder whose tests use a test
oracle gets a copy of the list file (pkgs.txt) that named it.

Files that use the library pool (lib_alloc and its kin, msqm_*, pool_allocator) include its own
header, general/lib_pool.h, instead of the pool allocator's sqm/pool.h; sqm keeps the allocator
only, and sqm/pool.h no longer passes the library pool's header on.  Source files that use a name
whose declaration moved to another header (ENSURE_INCLUDES; comments do not count) get that
header.

Running it again changes nothing: moved files are found at their new place and their old paths
still map there, so a tree merged later with files that use the old paths is brought in line by
running it once more.  Nothing is written until every move has been checked (no two files to one
place, no target taken by another file).
"""
import fnmatch
import os
import re
import subprocess
import sys

# (old, new): old is a path, or a folder and a name pattern ("pfvra/pri/cop*"); new is a path
# for an exact file, or a folder ending in "/" that keeps the file's name.
MOVES = [
    # The fixed-width names below everything, the library state and pool beside the errors
    ("pfvra/general/pf_types.h", "pfvra/base/pf_types.h"),
    ("pfvra/rip/rip_state.h", "pfvra/general/lib_state.h"),
    ("pfvra/rip/rip_state.cpp", "pfvra/general/lib_state.cpp"),
    ("pfvra/sqm/lib_alloc.cpp", "pfvra/general/lib_alloc.cpp"),
    ("pfvra/sqm/msqm.cpp", "pfvra/general/lib_pool.cpp"),
    # File-system chains and memory files, above the layers they chain
    ("pfvra/general/fschain.h", "pfvra/fs/"),
    ("pfvra/general/fschain.cpp", "pfvra/fs/"),
    ("pfvra/general/mfile.cpp", "pfvra/fs/"),
    ("tests/pfvra/general/fschain_test.cpp", "tests/pfvra/fs/"),
    # The generic font map belongs to the font handler
    ("pfvra/rip/rip_fontmap.h", "pfvra/fh/fh_fontmap.h"),
    ("pfvra/rip/rip_fontmap.cpp", "pfvra/fh/fh_fontmap.cpp"),
    # JPEG files above the image handlers; the table sets and codec contexts stay low
    ("pfvra/jpeg/jfif*", "pfvra/jfif/"),
    ("tests/pfvra/jpeg/jfif*", "tests/pfvra/jfif/"),
    # Device families, each in its own folder above the device registry
    ("pfvra/pri/cop*", "pfvra/copier/"),
    ("tests/pfvra/pri/cop*", "tests/pfvra/copier/"),
    ("pfvra/pri/taffo*", "pfvra/inkjet/"),
    ("pfvra/pri/wemb*", "pfvra/inkjet/"),
    ("pfvra/pri/ink_*", "pfvra/inkjet/"),
    ("pfvra/pri/flab*", "pfvra/inkjet/"),
    ("pfvra/pri/strip_*", "pfvra/inkjet/"),
    ("tests/pfvra/pri/ink_*", "tests/pfvra/inkjet/"),
    ("tests/pfvra/pri/flab*", "tests/pfvra/inkjet/"),
    ("tests/pfvra/pri/strip_*", "tests/pfvra/inkjet/"),
    ("tests/pfvra/pri/taffo/*", "tests/pfvra/inkjet/taffo/"),
    ("tests/pfvra/pri/wemb/*", "tests/pfvra/inkjet/wemb/"),
    ("pfvra/pri/fpr*", "pfvra/fileprint/"),
    ("pfvra/pri/sorvel*", "pfvra/fileprint/"),
    ("pfvra/pri/orvexp*", "pfvra/fileprint/"),
    ("pfvra/pri/hulm*", "pfvra/fileprint/"),
    ("pfvra/pri/snull*", "pfvra/fileprint/"),
    ("tests/pfvra/pri/fpr*", "tests/pfvra/fileprint/"),
    ("tests/pfvra/pri/sorvel*", "tests/pfvra/fileprint/"),
    ("tests/pfvra/pri/orvexp*", "tests/pfvra/fileprint/"),
    ("tests/pfvra/pri/snull*", "tests/pfvra/fileprint/"),
    ("tests/pfvra/pri/hulm/*", "tests/pfvra/fileprint/hulm/"),
    ("pfvra/mswin32/gdiprint*", "pfvra/gdidev/"),
    ("pfvra/mswin32/windev*", "pfvra/gdidev/"),
    ("tests/pfvra/mswin32/gdiprint*", "tests/pfvra/gdidev/"),
    ("tests/pfvra/mswin32/windev*", "tests/pfvra/gdidev/"),
]

# Test oracles' packages that the tests of a new folder use, as their old folder named them.
LIST_COPIES = [
    ("tests/pfvra/pri/pkgs.txt", "tests/pfvra/copier/pkgs.txt"),
    ("tests/pfvra/pri/pkgs.txt", "tests/pfvra/inkjet/pkgs.txt"),
]
# The script and its test name old paths on purpose.
OWN_FILES = ("scripts/relayer.py", "tests/pfvra/relayer_test.py")
TEXT_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".py", ".md", ".txt", ".cmake", ".sh", ".in", ".map")

# Calls whose declarations moved to another header: a file that uses one of the names and does not
# include the header (and is not in the header's own folder) gets the include.
POOL_H = "pfvra/sqm/pool.h"
LIB_POOL_H = "pfvra/general/lib_pool.h"
LIB_POOL_NAMES = re.compile(r"\b(lib_(alloc|calloc|realloc|free|strdup|alloc_aligned|alloc_or_fail|calloc_or_fail)"
                            r"|msqm_\w+|MSQM_\w+|pool_allocator)\b")

# (names, header, folders whose files never get it): the header's own files and the layers below
# it do not include it.
ENSURE_INCLUDES = [
    (re.compile(r"\b(rip_font_map_\w+|rip_font_candidate|RIP_GENERIC_FONTS|RIP_FONT_CANDIDATES)\b"),
     "pfvra/fh/fh_fontmap.h", ("pfvra/fh/",)),
    (re.compile(r"\bcsc_load(_file|_file_from)?\s*\("), "pfvra/icc/icc.h", ("pfvra/icc/",)),
    (LIB_POOL_NAMES, LIB_POOL_H, ("pfvra/sqm/",)),
]
# Include lines taken out of a file: (file, header).
DROP_INCLUDES = [(POOL_H, LIB_POOL_H)]
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE_PFVRA = re.compile(r'^\s*#\s*include\s*"pfvra/')


def git_files(root):
    out = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                         cwd=root, check=True, capture_output=True).stdout
    return sorted({p for p in out.decode().split("\0") if p and os.path.isfile(os.path.join(root, p))})


def rule_parts(old):
    folder, name = os.path.split(old)
    return folder, name


def plan_moves(files):
    """Pairs (old, new) for every rule: files still to move and files already moved."""
    present = set(files)
    pairs = {}
    for old, new in MOVES:
        folder, pattern = rule_parts(old)
        if new.endswith("/"):
            dest = new.rstrip("/")
            names = set()
            for f in files:
                d, n = os.path.split(f)
                if (d == folder or d == dest) and fnmatch.fnmatchcase(n, pattern):
                    names.add(n)
            for n in names:
                pairs.setdefault(folder + "/" + n, dest + "/" + n)
        else:
            pairs.setdefault(old, new)
    moves = []
    for old, new in sorted(pairs.items()):
        if old in present and new in present:
            sys.exit(f"relayer: both {old} and {new} exist")
        if old in present:
            moves.append((old, new))
    targets = [n for _, n in moves]
    if len(set(targets)) != len(targets):
        sys.exit("relayer: two files would move to one place")
    return pairs, moves


def list_copies(files):
    """List files a new test folder needs, copied from the folder its tests came from."""
    present = set(files)
    return [(a, b) for a, b in LIST_COPIES if a in present and b not in present]


def path_pattern(pairs):
    olds = sorted(pairs, key=len, reverse=True)
    # A whole path: not preceded by a name character, a dot, a dash or a slash (a "${...}/" prefix
    # is allowed), not followed by a name character, a dot or a dash.
    alt = "|".join(re.escape(o) for o in olds)
    return re.compile(r"(?:(?<=\}/)|(?<![\w./-]))(" + alt + r")(?![\w.-])")


GLOB_PATH = re.compile(r"(?<![\w./-])((?:tests/)?pfvra/[\w/-]+/)([\w.-]*\*[\w.*-]*)")


def rewrite_globs(line, pairs, present):
    """A name pattern of moved files in a document ("pfvra/pri/cop_*.cpp") names their new folder
    when every file it matches moved, all to one folder."""
    def matches(path, folder, pattern):
        rest = path[len(folder):]
        return path.startswith(folder) and "/" not in rest and fnmatch.fnmatchcase(rest, pattern)

    def repl(m):
        folder, pattern = m.group(1), m.group(2)
        hits = [new for old, new in pairs.items() if matches(old, folder, pattern)]
        dests = {os.path.dirname(n) + "/" for n in hits}
        if len(dests) != 1 or any(matches(f, folder, pattern) and f not in pairs for f in present):
            return m.group(0)
        return dests.pop() + pattern
    return GLOB_PATH.sub(repl, line)


def sort_include_runs(lines, changed):
    """Sorts each run of consecutive pfvra include lines that holds a changed line; drops repeats."""
    out, i = [], 0
    while i < len(lines):
        if INCLUDE_PFVRA.match(lines[i]):
            j = i
            while j < len(lines) and INCLUDE_PFVRA.match(lines[j]):
                j += 1
            run = lines[i:j]
            if any(k in changed for k in range(i, j)):
                seen, uniq = set(), []
                for line in sorted(run, key=lambda s: s.strip()):
                    key = line.strip()
                    if key not in seen:
                        seen.add(key)
                        uniq.append(line)
                run = uniq
            out.extend(run)
            i = j
        else:
            out.append(lines[i])
            i += 1
    return out


def code_only(text):
    """The text without its comments (string literals are kept: no name of interest is in one)."""
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)


def ensure_includes(path, lines, changed):
    """Adds the headers that ENSURE_INCLUDES asks for, keeping `changed` (line numbers) in step."""
    if not path.endswith(SOURCE_SUFFIXES):
        return
    for names, header, never in ENSURE_INCLUDES:
        text = "".join(lines)
        if path == header or path.startswith(never) or not names.search(code_only(text)):
            continue
        if re.search(r'^\s*#\s*include\s*"' + re.escape(header) + '"', text, re.M):
            continue
        incs = [k for k, line in enumerate(lines) if INCLUDE_PFVRA.match(line)]
        if not incs:
            incs = [k for k, line in enumerate(lines) if line.lstrip().startswith("#include")]
        if not incs:
            continue
        at = incs[-1] + 1
        lines.insert(at, f'#include "{header}"\n')
        shifted = {k + 1 if k >= at else k for k in changed} | {at}
        changed.clear()
        changed.update(shifted)


def drop_includes(path, lines, changed):
    """Takes out the include lines DROP_INCLUDES names for this file."""
    for owner, header in DROP_INCLUDES:
        if path != owner:
            continue
        keep = [line for line in lines if not re.match(r'^\s*#\s*include\s*"' + re.escape(header) + '"', line)]
        if len(keep) != len(lines):
            while keep and not keep[-1].strip():
                keep.pop()
            lines[:] = keep
            changed.add(-1)


def rewrite_text(path, text, pattern, pairs, present):
    lines = text.splitlines(keepends=True)
    changed = set()
    uses_lib_pool = LIB_POOL_NAMES.search(code_only(text)) is not None
    own_pool = path.startswith("pfvra/sqm/") or path == LIB_POOL_H
    for k, line in enumerate(lines):
        new = pattern.sub(lambda m: pairs[m.group(1)], line) if pattern else line
        if "*" in new:
            new = rewrite_globs(new, pairs, present)
        if (uses_lib_pool and not own_pool and INCLUDE_PFVRA.match(new)
                and re.search(r'"' + re.escape(POOL_H) + r'"', new)):
            new = new.replace(POOL_H, LIB_POOL_H)
        if new != line:
            lines[k] = new
            changed.add(k)
    drop_includes(path, lines, changed)
    ensure_includes(path, lines, changed)
    if not changed:
        return text
    return "".join(sort_include_runs(lines, changed))


def main(argv):
    dry = "--dry-run" in argv
    args = [a for a in argv if a != "--dry-run"]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    files = git_files(root)
    pairs, moves = plan_moves(files)
    copies = list_copies(files)
    tracked = set(subprocess.run(["git", "ls-files", "-z"], cwd=root, check=True,
                                 capture_output=True).stdout.decode().split("\0"))
    for old, new in moves:
        print(f"move {old} -> {new}")
    if dry:
        return 0
    for old, new in moves:
        os.makedirs(os.path.join(root, os.path.dirname(new)), exist_ok=True)
        if old in tracked:
            subprocess.run(["git", "mv", old, new], cwd=root, check=True)
        else:
            os.rename(os.path.join(root, old), os.path.join(root, new))
    # A list goes only to a folder that tests moved into.
    copies = [(a, b) for a, b in copies if os.path.isdir(os.path.join(root, os.path.dirname(b)))]
    for a, b in copies:
        print(f"copy {a} -> {b}")
        with open(os.path.join(root, a), "rb") as s, open(os.path.join(root, b), "wb") as d:
            d.write(s.read())
        subprocess.run(["git", "add", b], cwd=root, check=True)
    moved = {o: n for o, n in moves}
    present = {moved.get(f, f) for f in files}
    pattern = path_pattern(pairs) if pairs else None
    edited = 0
    for f in files:
        f = moved.get(f, f)
        if not (f.endswith(TEXT_SUFFIXES) or os.path.basename(f) == "CMakeLists.txt"):
            continue
        if f in OWN_FILES:
            continue
        full = os.path.join(root, f)
        with open(full, encoding="utf-8", errors="surrogateescape") as h:
            text = h.read()
        new = rewrite_text(f, text, pattern, pairs, present)
        if new != text:
            with open(full, "w", encoding="utf-8", errors="surrogateescape") as h:
                h.write(new)
            edited += 1
    print(f"relayer: {len(moves)} files moved, {len(copies)} lists copied, {edited} files rewritten")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
