#!/usr/bin/env python3
"""Writes the two default halftone screen files shipped in data/.

trad.ss: clustered round dots on square cells of period 1 to 21 device pixels, four separations
per screen that share one cell and differ in their brick shift (which tilts the dot rows).
stoc.ss: a dispersed (blue-noise) 32 x 32 cell at period 1, with derived screens that magnify
it 2 to 21 times; the other separations are the cell turned and mirrored.

Thresholds run from 0 to 254, so a value of 0 prints nothing and 255 prints every pixel.
Usage: make_screens.py OUTDIR
"""
import math
import os
import sys

PERIODS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 17, 21]


def thresholds_from_order(order):
    """order[i] = rank of cell i; threshold = floor(rank * 255 / n)."""
    n = len(order)
    return bytes(r * 255 // n for r in order)


def round_dot(p):
    """Ranks of a p x p cell filled from the centre outwards (round dot), ties by angle."""
    c = (p - 1) / 2.0
    cells = []
    for y in range(p):
        for x in range(p):
            dx, dy = x - c, y - c
            cells.append((round(dx * dx + dy * dy, 9), round(math.atan2(dy, dx), 9), y * p + x))
    order = [0] * (p * p)
    for rank, (_, _, i) in enumerate(sorted(cells)):
        order[i] = rank
    return order


def blue_noise(size, sigma=1.5, seed=12345):
    """Ranks by repeatedly filling the largest void of a toroidal Gaussian energy field."""
    n = size * size
    kernel = [[0.0] * size for _ in range(size)]
    for dy in range(size):
        for dx in range(size):
            ddx, ddy = min(dx, size - dx), min(dy, size - dy)
            kernel[dy][dx] = math.exp(-(ddx * ddx + ddy * ddy) / (2 * sigma * sigma))
    state = seed
    energy = []
    for _ in range(n):  # a tiny deterministic jitter breaks the ties of the empty field
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        energy.append(state / 0x7FFFFFFF * 1e-9)
    order = [-1] * n
    for rank in range(n):
        best, best_e = -1, None
        for i in range(n):
            if order[i] < 0 and (best_e is None or energy[i] < best_e):
                best, best_e = i, energy[i]
        order[best] = rank
        by, bx = divmod(best, size)
        for y in range(size):
            krow = kernel[(y - by) % size]
            base = y * size
            for x in range(size):
                energy[base + x] += krow[(x - bx) % size]
    return order


def write(path, lines, data):
    header = "##ss\n" + "".join(l + "\n" for l in lines) + "endheader\n\f"
    with open(path, "wb") as f:
        f.write(header.encode("ascii") + data)


def make_trad(path):
    lines = ["# clustered round dots, four brick shifts per screen", "screens %d" % len(PERIODS)]
    data = b""
    for p in PERIODS:
        off = len(data)
        data += thresholds_from_order(round_dot(p))
        lines.append("screen def %d 4" % p)
        for axis, shift in (("x", p / 3.0), ("y", p / 3.0), ("x", 0), ("x", p / 2.0)):
            lines.append("sep def %d %d %d %s%g" % (p, p, off, axis, shift))
    write(path, lines, data)


def make_stoc(path):
    size = 32
    lines = ["# dispersed dots, one cell magnified", "screens %d" % len(PERIODS),
             "screen def 1 4", "sep def %d %d 0 x0" % (size, size), "sep rel 0 r", "sep rel 0 m", "sep rel 0 rm"]
    for p in PERIODS[1:]:
        lines.append("screen rel 0 %d" % p)
    write(path, lines, thresholds_from_order(blue_noise(size)))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "data"
    make_trad(os.path.join(out, "trad.ss"))
    make_stoc(os.path.join(out, "stoc.ss"))
