#!/usr/bin/env python3
"""Checks the translated resources of every module (data/resources/*.txt) against their English.

Usage: check_resources.py [DIR...]   (DIR defaults to data/resources beside this script; each
folder is a set of modules of its own)

Each module's file holds strings and dialog texts in up to six languages (see the header of
platform/win32/resgen/resgen.cpp for the lines).  The check answers 0 when all of these hold, and
otherwise prints one line per fault ("file:line: what") and answers 1:

- every string and dialog exists in the six languages, or in exactly the languages a
  "languages" line names for it; a text in a language but not in English must be named so too
  (a translation filed under a wrong id would otherwise never be shown);
- no string or dialog is given twice in one language;
- each dialog variant names the controls the English one names, with as many labels;
- conversions agree with the English text: the port monitor's texts (vrm) fill "%1".."%5" by
  number (each translation uses the same numbers, in any order, as its grammar wants) and "%s",
  "%d" in order (the same sequence); every other module's texts are printf formats, whose
  conversions must agree in number and order, and where a translation may not hold a bare "%";
- an access key ("&" before a letter, "&&" being a plain "&") is kept: a text with one in English
  has exactly one in every language, a text without none, and no two controls of one dialog
  variant share a key.
"""
import os
import re
import sys
from collections import Counter, defaultdict

LANGS = ("en", "de", "fr", "es", "it", "ja")

# Modules whose strings the port monitor fills itself (by number and in order) rather than printf.
POSITIONAL_MODULES = {"vrm"}

PRINTF = re.compile(r"%(?:%|[-+0#]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|L|z|j|t)?([diouxXeEfFgGaAcspn]))")
MONITOR = re.compile(r"%([1-5])|%([sd])")


class Fault(Exception):
    pass


def unquote(text, where):
    """The text of a quoted field (escapes \\n \\t \\" \\\\ \\xHH) and what follows it."""
    text = text.lstrip()
    if not text.startswith('"'):
        raise Fault(f"{where}: expected a quoted text")
    out, i = [], 1
    while i < len(text) and text[i] != '"':
        c = text[i]
        if c == "\\":
            i += 1
            esc = text[i:i + 1]
            if esc == "x":
                out.append(chr(int(text[i + 1:i + 3], 16)))
                i += 2
            else:
                out.append({"n": "\n", "t": "\t", '"': '"', "\\": "\\"}.get(esc, "\0"))
        else:
            out.append(c)
        i += 1
    if i >= len(text):
        raise Fault(f"{where}: the quoted text is not closed")
    return "".join(out), text[i + 1:]


class Module:
    def __init__(self, name):
        self.name = name
        self.strings = {}                 # (id, lang) -> (text, where)
        self.dialogs = {}                 # (id, lang) -> {"caption", "texts": [(control, text)], "where"}
        self.declared = {}                # ("string"|"dialog", id) -> (set of langs, where)
        self.faults = []

    def fault(self, where, what):
        self.faults.append(f"{where}: {what}")


def read(path, module, depth=0):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for n, line in enumerate(lines, 1):
        where = f"{path}:{n}"
        words = line.split(None, 3)
        if not words or words[0].startswith("#"):
            continue
        kind = words[0]
        try:
            if kind == "string":
                key = (int(words[1]), words[2])
                text, _ = unquote(line.split(None, 3)[3], where)
                if key in module.strings:
                    module.fault(where, f"string {key[0]} is given twice in {key[1]}")
                module.strings[key] = (text, where)
            elif kind == "dialog":
                key = (int(words[1]), words[2])
                caption, _ = unquote(line.split(None, 3)[3], where)
                if key in module.dialogs:
                    module.fault(where, f"dialog {key[0]} is given twice in {key[1]}")
                module.dialogs[key] = {"caption": caption, "texts": [], "where": where}
            elif kind == "control":
                parts = line.split(None, 4)
                key = (int(parts[1]), parts[2])
                text, _ = unquote(parts[4], where)
                if key not in module.dialogs:
                    raise Fault(f"{where}: a control before its dialog line")
                module.dialogs[key]["texts"].append((int(parts[3]), text))
            elif kind == "languages":
                parts = line.split()
                module.declared[(parts[1], int(parts[2]))] = (set(parts[3:]), where)
            elif kind == "include":
                read(os.path.join(os.path.dirname(path), words[1]), module, depth + 1)
        except (IndexError, ValueError) as e:
            module.fault(where, f"malformed line ({e})")
        except Fault as e:
            module.faults.append(str(e))


def conversions(module, text):
    """The conversions of a text: (sequence in order, multiset of numbered ones, bare '%' count)."""
    if module in POSITIONAL_MODULES:
        seq, numbered = [], Counter()
        for m in MONITOR.finditer(text):
            if m.group(1):
                numbered[m.group(1)] += 1
            else:
                seq.append("%" + m.group(2))
        return seq, numbered, 0
    seq, covered = [], set()
    for m in PRINTF.finditer(text):
        covered.update(range(m.start(), m.end()))
        if m.group(1):
            seq.append(m.group(0))
    bare = sum(1 for i, c in enumerate(text) if c == "%" and i not in covered)
    return seq, Counter(), bare


def normal(conversion):
    """A printf conversion without its flags and widths: what the argument must be."""
    return re.sub(r"^%[-+0#]*(\d+|\*)?(\.(\d+|\*))?", "%", conversion)


def access_keys(text):
    """The letters after a single '&' ("&&" is a plain ampersand)."""
    keys, i = [], 0
    while i < len(text):
        if text[i] == "&":
            if text[i + 1:i + 2] == "&":
                i += 2
                continue
            if i + 1 < len(text):
                keys.append(text[i + 1].lower())
        i += 1
    return keys


def check_text(module, label, english, text, lang, where):
    seq_en, num_en, _ = conversions(module.name, english)
    seq, num, bare = conversions(module.name, text)
    if module.name not in POSITIONAL_MODULES:
        seq_en, seq = [normal(s) for s in seq_en], [normal(s) for s in seq]
    if seq != seq_en:
        module.fault(where, f"{label} in {lang}: conversions {seq} differ from English {seq_en}")
    if num != num_en:
        module.fault(where, f"{label} in {lang}: numbered conversions {sorted(num.elements())} "
                            f"differ from English {sorted(num_en.elements())}")
    if bare and seq_en:
        module.fault(where, f"{label} in {lang}: a '%' that is no conversion (write '%%')")
    if len(access_keys(text)) != len(access_keys(english)):
        module.fault(where, f"{label} in {lang}: {len(access_keys(text))} access keys, English has "
                            f"{len(access_keys(english))}")


def check_presence(module, kind, ids, present):
    for rid in sorted(ids):
        langs = {lang for (i, lang) in present if i == rid}
        declared, where = module.declared.get((kind, rid), (set(LANGS), None))
        if "en" not in langs and where is None:
            where = next(v for (i, lang), v in present.items() if i == rid)
            where = where[1] if isinstance(where, tuple) else where["where"]
            module.fault(where, f"{kind} {rid} has no English text: name its languages "
                                f"({' '.join(sorted(langs, key=LANGS.index))}) in a languages line")
            continue
        if langs != declared:
            if where is None:
                where = next(v for (i, lang), v in present.items() if i == rid)
                where = where[1] if isinstance(where, tuple) else where["where"]
            missing, extra = sorted(declared - langs, key=LANGS.index), sorted(langs - declared, key=LANGS.index)
            what = []
            if missing:
                what.append("missing in " + " ".join(missing))
            if extra:
                what.append("not expected in " + " ".join(extra) + " (no English text; name its languages)")
            module.fault(where, f"{kind} {rid}: " + "; ".join(what))


def check(module):
    strings, dialogs = module.strings, module.dialogs
    check_presence(module, "string", {i for i, _ in strings}, strings)
    check_presence(module, "dialog", {i for i, _ in dialogs}, dialogs)
    for (kind, rid), (langs, where) in module.declared.items():
        table = strings if kind == "string" else dialogs
        if not any(i == rid for i, _ in table):
            module.fault(where, f"{kind} {rid} is declared but given in no language")
        if not langs <= set(LANGS):
            module.fault(where, f"{kind} {rid}: unknown language")
    for (rid, lang), (text, where) in strings.items():
        if lang != "en" and (rid, "en") in strings:
            check_text(module, f"string {rid}", strings[(rid, "en")][0], text, lang, where)
    for (rid, lang), d in dialogs.items():
        keys = Counter(k for _, t in d["texts"] for k in access_keys(t))
        for key, count in keys.items():
            if count > 1:
                module.fault(d["where"], f"dialog {rid} in {lang}: access key '{key}' used {count} times")
        if lang == "en" or (rid, "en") not in dialogs:
            continue
        en = dialogs[(rid, "en")]
        check_text(module, f"dialog {rid} caption", en["caption"], d["caption"], lang, d["where"])
        en_controls = {c: t for c, t in en["texts"] if c != -1}
        controls = {c: t for c, t in d["texts"] if c != -1}
        if set(controls) != set(en_controls):
            module.fault(d["where"], f"dialog {rid} in {lang}: controls {sorted(controls)} differ from "
                                     f"English {sorted(en_controls)}")
        labels_en = [t for c, t in en["texts"] if c == -1]
        labels = [t for c, t in d["texts"] if c == -1]
        if len(labels) != len(labels_en):
            module.fault(d["where"], f"dialog {rid} in {lang}: {len(labels)} labels, English has {len(labels_en)}")
        for c in set(controls) & set(en_controls):
            check_text(module, f"dialog {rid} control {c}", en_controls[c], controls[c], lang, d["where"])
        for a, b in zip(labels_en, labels):
            check_text(module, f"dialog {rid} label", a, b, lang, d["where"])


def main(argv):
    folders = argv[1:] or [os.path.relpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "data", "resources"))]
    faults = []
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".txt"):
                continue
            module = Module(name[:-4])
            read(os.path.join(folder, name), module)
            check(module)
            faults += module.faults
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
