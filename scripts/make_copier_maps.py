#!/usr/bin/env python3
"""Writes the copier printer's colour tables "zlv<gamma><matching><priority>.csc" shipped in data/.

The printer driver names one of them in every job ("output_color_map", from the data file's
colour-map prefix and suffix, the monitor gamma 22, 18 or 14, the colour matching P, C or S and the
text/photo priority M, T or I), and renders the job in the space "RGB_709_<gamma>" (the data file's
colour-space prefix).  The shipped tables take that space to the linear RGB from which the copier
printer makes its toner planes, the same for every matching and priority; tables measured for a
particular copier replace these files.
Usage: make_copier_maps.py OUTDIR
"""
import os
import sys


def table(gamma, matching, priority):
    lines = [
        "# Copier printer colours for a monitor gamma of %d.%d, colour matching %s, priority %s:"
        % (gamma // 10, gamma % 10, matching, priority),
        "# the render space RGB_709_%d taken to the linear RGB the copier printer turns into toner." % gamma,
        "input-dimensions 3",
        "output-dimensions 3",
        "input-space RGB_709_%d" % gamma,
        "output-space RGB_linear",
        "endheader",
        "pre-LUT-conversion-in RGB_709_%d" % gamma,
        "pre-LUT-conversion-out RGB_linear",
    ]
    return "\n".join(lines) + "\n"


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    for gamma in (22, 18, 14):
        for matching in "PCS":
            for priority in "MTI":
                name = "zlv%d%s%s.csc" % (gamma, matching, priority)
                with open(os.path.join(out, name), "w", newline="\n") as f:
                    f.write(table(gamma, matching, priority))


if __name__ == "__main__":
    main()
