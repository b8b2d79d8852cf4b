#!/usr/bin/env python3
"""Plants small slips in the code one at a time and tells which test program catches each.

    scripts/mutate.py [--work DIR] [--rev REV] [--jobs N] [--only ID,...] [--timeout S] SLIPS

SLIPS lists the slips, one block each (lines starting with '#' and blank lines are skipped):

    slip confine-sibling mswin32
    file pfvra/mswin32/confine.cpp
    s|(path.size() == r.size() || path[r.size()] == '/')|true|
    tests test_pfvra_mswin32 test_tools_pfrun

"slip" gives the slip's name and its module, "file" the file it changes, the "s" line the change
(the character after the s divides the old text from the new, as in sed, but both are plain
text, not patterns; the old text must occur exactly once in the file), and "tests" the programs
that cover the module: test_* programs of the test build (each run whole, as CI runs it),
py:PATH for a Python test script of the tree, ctest:NAME for another test of the test build.

The slips are planted in a scratch clone of the repository at REV (default: HEAD of the
repository the script sits in; uncommitted changes are not in it), kept in DIR (default
build/mutate below the repository) with one test build that every run reuses, so that only the
changed file and the programs that link it are built again (use ccache).  Before the slips, each
program named is run once on the clean tree; a program that fails there is reported and left out.
Each slip is then planted, the programs built (-j N, default 2) and run one after the other, and
the file restored.  The table printed (and kept in DIR/results.md) gives per slip its module and
the first failing test, "survived", or "does not apply" / "does not build" (left out of the
count).
"""
import argparse
import os
import re
import subprocess
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
TEST_ENV = {
    "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
}


class Slip:
    def __init__(self, name, module, line):
        self.name, self.module, self.line = name, module, line
        self.file = self.old = self.new = None
        self.tests = []


def read_slips(path):
    slips, cur = [], None
    with open(path) as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            word, _, rest = line.partition(" ")
            if word == "slip":
                parts = rest.split()
                if len(parts) != 2:
                    sys.exit(f"{path}:{n}: want 'slip NAME MODULE'")
                cur = Slip(parts[0], parts[1], n)
                slips.append(cur)
            elif cur is None:
                sys.exit(f"{path}:{n}: a slip begins with 'slip NAME MODULE'")
            elif word == "file":
                cur.file = rest.strip()
            elif word == "tests":
                cur.tests = rest.split()
            elif line.startswith("s") and len(line) > 2:
                d = line[1]
                fields = line[2:].split(d)
                if len(fields) != 3 or fields[2] != "":
                    sys.exit(f"{path}:{n}: want s{d}OLD{d}NEW{d} (the divider may not occur in the texts)")
                cur.old, cur.new = fields[0], fields[1]
            else:
                sys.exit(f"{path}:{n}: unknown line")
    names = set()
    for s in slips:
        if not (s.file and s.old is not None and s.tests):
            sys.exit(f"{path}:{s.line}: slip {s.name} needs a file, an s line and tests")
        if s.name in names:
            sys.exit(f"{path}:{s.line}: slip {s.name} named twice")
        names.add(s.name)
    return slips


def git(args, cwd, capture=False):
    r = subprocess.run(["git"] + args, cwd=cwd, text=True, capture_output=True)
    if r.returncode != 0:
        sys.exit(f"git {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout.strip() if capture else None


def prepare(work, rev, jobs):
    src = os.path.join(work, "src")
    if not os.path.isdir(os.path.join(src, ".git")):
        os.makedirs(work, exist_ok=True)
        git(["clone", "-q", "--shared", "--no-checkout", ROOT, src], ROOT)
    git(["fetch", "-q", ROOT, rev], src)
    git(["checkout", "-q", "--force", "--detach", "FETCH_HEAD"], src)
    git(["clean", "-q", "-fd", "--exclude=/build/"], src)
    build = os.path.join(src, "build", "test")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        env = dict(os.environ, CMAKE_CXX_COMPILER_LAUNCHER="ccache", CMAKE_C_COMPILER_LAUNCHER="ccache")
        subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                        "-DPF_SANITIZE=ON", "-DPF_POOL_MALLOC=ON", "-DPF_BUILD_TESTS=ON", "-DPF_BUILD_FUZZ=OFF",
                        "-DPF_TEST_SHUFFLE=ON"], check=True, env=env, stdout=subprocess.DEVNULL)
    return src, build


def build_targets(build, targets, jobs):
    names = [t for t in targets if t.startswith("test_")]
    if not names:
        return True, ""
    r = subprocess.run(["cmake", "--build", build, "-j", str(jobs), "--target"] + names,
                       text=True, capture_output=True)
    return r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]


def run_test(src, build, test, timeout):
    """The first failing case of one program, "" when it passes."""
    env = dict(os.environ, **TEST_ENV)
    if test.startswith("py:"):
        cmd, cwd = [sys.executable, os.path.join(src, test[3:])], src
    elif test.startswith("ctest:"):
        cmd, cwd = ["ctest", "-R", "^" + test[6:] + "$", "--output-on-failure"], build
    else:
        cmd, cwd = [os.path.join(build, "tests", test), "--gtest_shuffle"], os.path.join(build, "tests")
    try:
        r = subprocess.run(cmd, cwd=cwd, env=env, text=True, errors="replace", capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"{test}: no end within {timeout} s"
    if r.returncode == 0:
        return ""
    out = r.stdout + r.stderr
    m = re.search(r"^\[  FAILED  \] (\S+)", out, re.M) or re.search(r"^(?:FAIL|ERROR): (\S+)", out, re.M)
    if m:
        return f"{test}: {m.group(1)}"
    m = re.search(r"ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)[^\n]*", out)
    what = m.group(1) if m else f"exit status {r.returncode}"
    return f"{test}: {what}"


def run_tests(src, build, tests, timeout):
    for t in tests:
        failed = run_test(src, build, t, timeout)
        if failed:
            return failed
    return ""


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("slips")
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "mutate"))
    ap.add_argument("--rev", default="HEAD")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--only", default="", help="comma-separated slip names")
    ap.add_argument("--timeout", type=int, default=900, help="seconds per test program")
    ap.add_argument("--no-baseline", action="store_true")
    a = ap.parse_args(argv)
    slips = read_slips(a.slips)
    if a.only:
        wanted = set(a.only.split(","))
        slips = [s for s in slips if s.name in wanted]
    rev = git(["rev-parse", a.rev], ROOT, capture=True)
    src, build = prepare(os.path.abspath(a.work), rev, a.jobs)
    programs = sorted({t for s in slips for t in s.tests})
    broken = set()
    ok, log = build_targets(build, programs, a.jobs)
    if not ok:
        sys.exit("the clean tree does not build:\n" + log)
    if not a.no_baseline:
        for t in programs:
            failed = run_test(src, build, t, a.timeout)
            if failed:
                print(f"clean tree: {failed} (left out)", flush=True)
                broken.add(t)
    rows = []
    for s in slips:
        path = os.path.join(src, s.file)
        t0 = time.time()
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            text = ""
        if text.count(s.old) != 1:
            result = "does not apply"
        else:
            with open(path, "w") as f:
                f.write(text.replace(s.old, s.new))
            try:
                tests = [t for t in s.tests if t not in broken]
                ok, log = build_targets(build, tests, a.jobs)
                result = (run_tests(src, build, tests, a.timeout) or "survived") if ok else "does not build"
            finally:
                with open(path, "w") as f:
                    f.write(text)
        rows.append((s.name, s.module, result))
        print(f"{s.name}: {result} ({time.time() - t0:.0f} s)", flush=True)
    counted = [r for r in rows if r[2] not in ("does not apply", "does not build")]
    caught = [r for r in counted if r[2] != "survived"]
    table = ["| slip | module | result |", "|---|---|---|"]
    table += [f"| {n} | {m} | {r} |" for n, m, r in rows]
    share = 100.0 * len(caught) / len(counted) if counted else 0.0
    table.append("")
    table.append(f"{len(caught)} of {len(counted)} slips caught ({share:.0f}%) at {rev[:10]}; "
                 f"{len(rows) - len(counted)} left out; modules: {len({r[1] for r in counted})}")
    with open(os.path.join(a.work, "results.md"), "w") as f:
        f.write("\n".join(table) + "\n")
    print("\n".join(table))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
