#!/usr/bin/env python3
"""Writes the copier scanner's colour table "zudarez.csc" shipped in data/.

The scanner's values go through the table into the render space.  The shipped table takes them as
RGB as they come: one straight curve per channel (0, 1, ... 255), so a scan reads as the RGB
converter alone would read it.  A table measured for a particular copier replaces this file.
Usage: make_scan_table.py OUTDIR
"""
import os
import sys


def table():
    lines = [
        "# Copier scanner colours: RGB as the scanner delivers it",
        "input-dimensions 3",
        "output-dimensions 3",
        "input-space RGB",
        "output-space RGB",
        "endheader",
        "distribution",
    ]
    curve = " ".join(str(v) for v in range(256))
    lines += [curve] * 3
    return "\n".join(lines) + "\n"


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    with open(os.path.join(out, "zudarez.csc"), "w", newline="\n") as f:
        f.write(table())


if __name__ == "__main__":
    main()
