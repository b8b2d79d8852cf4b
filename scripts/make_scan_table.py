#!/usr/bin/env python3
"""Writes the copier scanner's colour tables shipped in data/: "zudarez.csc" and "zudarez2.csc".

The scanner's values go through a table into the render space.  "zudarez.csc", the table every
scan goes through, takes them as RGB as they come: one straight curve per channel (0, 1, ... 255),
so a scan reads as the RGB converter alone would read it.  "zudarez2.csc" is the table of the data
source's pure-white setting ("Whiten"), a scanner colour map from the scanner's values to Lab: the
same straight curves up to 224, then steeper, so that everything from 240 up (the paper around
the originals, a light background) becomes pure white.
Tables measured for a particular copier replace these files.
Usage: make_scan_table.py OUTDIR
"""
import os
import sys

KNEE, WHITE = 224, 240


def straight(v):
    return str(v)


def whiten(v):
    if v <= KNEE:
        return str(v)
    if v >= WHITE:
        return "255"
    return "%.4f" % (KNEE + (v - KNEE) * (255 - KNEE) / (WHITE - KNEE))


def table(title, curve, scanner_map=False):
    """A table of one curve per channel.  As a scanner colour map (for PF_scan_cmap) it starts from
    the scanner's own values (a space of its own, 0 to 255 a channel) and takes the curves' output
    as RGB into Lab, the space a scanner map ends in; otherwise it goes from RGB to RGB."""
    lines = ["# " + title, "input-dimensions 3", "output-dimensions 3"]
    if scanner_map:
        lines += ["input-space zlv-scanner", "output-space Lab", "endheader",
                  "input-bounds 0:255 0:255 0:255", "black-white 0:255 0:255 0:255",
                  "post-LUT-conversion-in RGB", "post-LUT-conversion-out Lab"]
    else:
        lines += ["input-space RGB", "output-space RGB", "endheader"]
    lines.append("distribution")
    row = " ".join(curve(v) for v in range(256))
    lines += [row] * 3
    return "\n".join(lines) + "\n"


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    tables = {
        "zudarez.csc": table("Copier scanner colours: RGB as the scanner delivers it", straight),
        "zudarez2.csc": table("Copier scanner colours, pure white: light backgrounds become white",
                              whiten, scanner_map=True),
    }
    for name, text in tables.items():
        with open(os.path.join(out, name), "w", newline="\n") as f:
            f.write(text)


if __name__ == "__main__":
    main()
