#!/usr/bin/env python3
"""Sorts the inputs a fuzz run kept into distinct findings.

Usage: fuzz_findings.py TARGET_BINARY FINDINGS_DIR NEW_DIR [TIMEOUT]

libFuzzer's fork mode keeps every input that crashed, leaked, ran out of memory or timed out
(crash-*, leak-*, oom-*, timeout-*) in NEW_DIR, and inputs slower than its report bound
(slow-unit-*).  Each kept input is run again alone and its report read for a signature: the kind
of fault (the sanitizer's error class, the undefined behaviour's message and place, a deadly
signal, a leak, a time-out, running out of memory) and the first frames of its stack in the
system's own code.  The first input of each signature stays in FINDINGS_DIR with its report
beside it (<file>.txt); later inputs with a known signature only count.  FINDINGS_DIR/findings.tsv
lists, one signature a line: signature, kept file, times seen, the report's error line.  Slow
inputs move to FINDINGS_DIR/slow/ unsorted.  An input whose rerun shows nothing stays as
"unreproduced".  Prints one line per signature seen in this run; answers 0.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys

FRAME = re.compile(r"^\s*#(\d+) 0x[0-9a-f]+ in (.+?)(?: (/\S+|\(\S+\)))?$")
# Frames of the runtimes, the C library and the allocators: a signature names where the
# system's own code went wrong, not how the fault was caught or where the memory came from.
RUNTIME = re.compile(
    r"^(__asan|__lsan|__ubsan|__sanitizer|__interceptor|__interception|__libc|__GI_|__cxa|"
    r"fuzzer::|abort|raise|malloc|calloc|realloc|free|operator new|operator delete|"
    r"std::|__gnu_cxx|_start|main$|pool_malloc|pool_alloc|pool_calloc|pool_realloc|pool_free|"
    r"lib_alloc|lib_calloc|lib_realloc|lib_free|lib_alloc_or_fail|alloc_any|mem(cpy|move|set|cmp)|"
    r"str(len|cpy|ncpy|cmp|ncmp|dup)|__(mem|str)\w*)")
KIND_PATTERNS = [
    (re.compile(r"ERROR: AddressSanitizer: ([\w-]+)"), "asan:{}"),
    (re.compile(r"ERROR: LeakSanitizer: detected memory leaks"), "leak"),
    (re.compile(r"(\S+:\d+):\d+: runtime error: (.*)"), "ubsan:{1}@{0}"),
    (re.compile(r"ERROR: libFuzzer: out-of-memory"), "oom"),
    (re.compile(r"ERROR: libFuzzer: timeout"), "timeout"),
    (re.compile(r"ERROR: libFuzzer: ([\w -]+)"), "libfuzzer:{}"),
]


def kind_of(report):
    for pattern, form in KIND_PATTERNS:
        m = pattern.search(report)
        if m:
            # Places keep their line; values in messages (sizes, addresses, operands) do not
            # make a finding of their own.
            groups = [os.path.basename(g) if re.search(r":\d+$", g) else
                      re.sub(r"0x[0-9a-f]+|[-+]?\b\d+(\.\d+)?(e[-+]?\d+)?\b", "N", g) for g in m.groups()]
            return form.format(*groups).strip(), m.group(0).strip()
    return None, None


def frames_of(report, count=3):
    out = []
    for line in report.splitlines():
        m = FRAME.match(line)
        if not m:
            if out and not line.strip():
                break  # the first stack only
            continue
        name = m.group(2).replace("(anonymous namespace)::", "")
        name = re.sub(r"\(.*$", "", name).strip()
        if RUNTIME.match(name):
            continue
        out.append(name)
        if len(out) == count:
            break
    return out


def rerun(binary, path, timeout):
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:allocator_may_return_null=1")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    try:
        r = subprocess.run([binary, "-timeout=%d" % timeout, "-rss_limit_mb=2560", path],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout * 3 + 30, env=env)
        return r.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        text = (e.stdout or b"").decode("utf-8", "replace")
        return text + "\nERROR: libFuzzer: timeout (rerun killed)\n"


def load_table(path):
    table = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 4:
                    table[parts[0]] = [parts[1], int(parts[2]), parts[3]]
    return table


def save_table(path, table):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        for sig in sorted(table):
            kept, seen, line = table[sig]
            f.write("%s\t%s\t%d\t%s\n" % (sig, kept, seen, line))
    os.replace(path + ".tmp", path)


def main(argv):
    if len(argv) < 4:
        print(__doc__)
        return 2
    binary, findings, new = argv[1], argv[2], argv[3]
    timeout = int(argv[4]) if len(argv) > 4 else 20
    os.makedirs(findings, exist_ok=True)
    table_path = os.path.join(findings, "findings.tsv")
    table = load_table(table_path)
    seen_now = {}
    for name in sorted(os.listdir(new)) if os.path.isdir(new) else []:
        path = os.path.join(new, name)
        if not os.path.isfile(path):
            continue
        if name.startswith("slow-unit-"):
            os.makedirs(os.path.join(findings, "slow"), exist_ok=True)
            shutil.move(path, os.path.join(findings, "slow", name))
            continue
        report = rerun(binary, path, timeout)
        kind, line = kind_of(report)
        if kind is None:
            kind, line = "unreproduced:" + name.split("-")[0], "no fault on a rerun"
        frames = frames_of(report)
        sig = kind + " | " + " < ".join(frames) if frames else kind
        if sig in table:
            table[sig][1] += 1
            os.remove(path)
        else:
            digest = hashlib.sha1(sig.encode()).hexdigest()[:12]
            kept = "%s-%s" % (re.sub(r"\W+", "_", kind.split(":")[0].split("@")[0]), digest)
            shutil.move(path, os.path.join(findings, kept))
            with open(os.path.join(findings, kept + ".txt"), "w", encoding="utf-8") as f:
                f.write(report)
            table[sig] = [kept, 1, line.replace("\t", " ")]
        seen_now[sig] = table[sig][0]
    save_table(table_path, table)
    for sig, kept in sorted(seen_now.items()):
        print("%s\t%s" % (kept, sig))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
