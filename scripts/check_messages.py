#!/usr/bin/env python3
"""Checks the library's message file (data/plenfold.msg) against its English texts.

Usage: check_messages.py [FILE...]   (FILE defaults to data/plenfold.msg beside this script)

A message line is "CODE LANG-COUNTRY TEXT"; lines starting with "#" and empty lines are skipped.
The check answers 0 when all of these hold, and otherwise prints one line per fault
("file:line: what") and answers 1:

- every line has the message shape: a code of 1 to 7 digits, a blank, a language-country tag, a
  blank and a text;
- the texts of one code stand together, the English one (en-US) first, and the codes rise through
  the file;
- every code has its text in each of the six languages (en-US, de-DE, fr-FR, es-ES, it-IT,
  ja-JP), once each, and no code exists in a language without an English text;
- each translation's conversions ("%s", "%d", "%ld", "%x", ... and any bare "%") are the English
  text's, in number, kind and order;
- each text is UTF-8 and at most 255 bytes, the most the library reads of a line.
"""
import os
import re
import sys

TAGS = ("en-US", "de-DE", "fr-FR", "es-ES", "it-IT", "ja-JP")
TEXT_MAX = 255

LINE = re.compile(rb"^(\d{1,7})[ \t]+([A-Za-z]+-[A-Za-z]+)[ \t]+(.*)$")
# A printf conversion as a C programmer would write it, or a percent sign that starts none.
CONVERSION = re.compile(r"%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|L|z|j|t)?[A-Za-z]|%")


def conversions(text):
    return CONVERSION.findall(text)


def check(path):
    faults = []
    texts = {}          # (code, tag) -> (text, line number)
    seen = set()        # codes read so far
    last_code = -1
    with open(path, "rb") as f:
        raw = f.read().split(b"\n")
    if raw and raw[-1] == b"":
        raw.pop()
    for number, line in enumerate(raw, 1):
        where = f"{path}:{number}"
        line = line.rstrip(b"\r")
        if not line or line.startswith(b"#"):
            continue
        m = LINE.match(line)
        if not m:
            faults.append(f"{where}: not a message line (code, language-country, text)")
            continue
        code = int(m.group(1))
        tag = m.group(2).decode("ascii")
        body = m.group(3)
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            faults.append(f"{where}: {code} {tag}: the text is not UTF-8")
            continue
        if not text.strip():
            faults.append(f"{where}: {code} {tag}: the text is empty")
        if len(body) > TEXT_MAX:
            faults.append(f"{where}: {code} {tag}: the text has {len(body)} bytes, more than {TEXT_MAX}")
        if tag not in TAGS:
            faults.append(f"{where}: {code}: {tag} is not one of the languages {', '.join(TAGS)}")
        if code != last_code:
            if code < last_code:
                faults.append(f"{where}: {code} comes after {last_code}")
            if code in seen:
                faults.append(f"{where}: {code}: the code's texts do not stand together")
            if tag != "en-US":
                faults.append(f"{where}: {code} {tag}: the code's English text must come first")
            last_code = code
            seen.add(code)
        if (code, tag) in texts:
            faults.append(f"{where}: {code} {tag}: a second text (the first is in line {texts[code, tag][1]})")
            continue
        texts[code, tag] = (text, number)

    codes = sorted({code for code, _ in texts})
    for code in codes:
        english = texts.get((code, "en-US"))
        if not english:
            for tag in TAGS[1:]:
                if (code, tag) in texts:
                    faults.append(f"{path}:{texts[code, tag][1]}: {code} {tag}: there is no English text for this code")
            continue
        want = conversions(english[0])
        for tag in TAGS[1:]:
            got = texts.get((code, tag))
            if not got:
                faults.append(f"{path}:{english[1]}: {code}: no {tag} text")
                continue
            have = conversions(got[0])
            if have != want:
                faults.append(f"{path}:{got[1]}: {code} {tag}: conversions {' '.join(have) or 'none'}, "
                              f"the English text has {' '.join(want) or 'none'}")
    return faults


def main(argv):
    paths = argv[1:] or [os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                                                        "plenfold.msg"))]
    faults = []
    for path in paths:
        try:
            faults += check(path)
        except OSError as e:
            faults.append(f"{path}: cannot be read ({e.strerror})")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
