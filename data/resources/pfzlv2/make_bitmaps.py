#!/usr/bin/env python3
# Writes the user interface's bitmaps next to this script: the four balance bar patterns for
# true-colour displays (80-83: a ramp from light to the full colour), the same four dithered in
# the sixteen standard colours for palette displays (90-93), and the picture of the hidden
# dialog (2515).
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
       (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
       (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BAYER = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]
COLOURS = [(255, 255, 0), (255, 0, 255), (0, 255, 255), (0, 0, 0)]   # yellow, magenta, cyan, black


def bmp(name, w, h, bpp, rows, table=()):
    stride = (w * bpp + 31) // 32 * 4
    data = b''
    for row in reversed(rows):   # bottom-up
        if bpp == 24:
            line = b''.join(bytes((b, g, r)) for r, g, b in row)
        else:
            line = bytes((row[i] << 4 | (row[i + 1] if i + 1 < w else 0)) for i in range(0, w, 2))
        data += line + b'\0' * (stride - len(line))
    pal = b''.join(bytes((b, g, r, 0)) for r, g, b in table)
    head = struct.pack('<IiiHHIIiiII', 40, w, h, 1, bpp, 0, len(data), 2835, 2835, len(table), 0)
    off = 14 + len(head) + len(pal)
    with open(os.path.join(HERE, name), 'wb') as f:
        f.write(b'BM' + struct.pack('<IHHI', off + len(data), 0, 0, off) + head + pal + data)


def ramp(c, t):
    light = 0.15
    return tuple(round(255 + (v - 255) * (light + (1 - light) * t)) for v in c)


W, H = 64, 8
for i, c in enumerate(COLOURS):
    bmp('balance_%d.bmp' % (80 + i), W, H, 24, [[ramp(c, x / (W - 1)) for x in range(W)] for _ in range(H)])
    # Palette displays: white and the nearest standard colour, mixed by an ordered dither.
    ink = VGA.index(c)
    rows = [[ink if (x / (W - 1)) * 16 > BAYER[y % 4][x % 4] else 15 for x in range(W)] for y in range(H)]
    bmp('balance_%d.bmp' % (90 + i), W, H, 4, rows, VGA)

# The hidden dialog's pictures, one per layout of its areas (the English one, 512 x 395 with ten
# areas, and the Japanese variant, 564 x 396 with fourteen), drawn at a quarter of that size:
# bands of blue deepening downwards behind a light frame, and each area the dialog knows as a
# light grey panel edged in dark grey.  The areas are those the dialog computes: two rows, five
# or seven a row, across the picture.
def credit_areas(width, per_row):
    step = (width - 24) // per_row
    out = []
    for k in range(2 * per_row):
        x, y = 12 + step * (k % per_row), 40 + 176 * (k // per_row)
        out.append((x + 4, y, x + step - 4, y + 144))
    return out


def credits_picture(name, width, height, per_row):
    pw, ph = width // 4, (height + 3) // 4
    bands = [15, 14, 6, 12, 4, 0]
    areas = credit_areas(width, per_row)
    rows = [[bands[y * len(bands) // ph] for x in range(pw)] for y in range(ph)]
    for y in range(ph):
        for x in range(pw):
            # The picture pixel covers layout pixels x * width / pw ... (x + 1) * width / pw.
            lx, ly = (2 * x + 1) * width / (2 * pw), (2 * y + 1) * height / (2 * ph)
            for left, top, right, bottom in areas:
                if left <= lx < right and top <= ly < bottom:
                    edge = lx < left + 4 or lx >= right - 4 or ly < top + 4 or ly >= bottom - 4
                    rows[y][x] = 8 if edge else 7
            if x in (2, pw - 3) or y in (2, ph - 3):
                rows[y][x] = 7
    bmp(name, pw, ph, 4, rows, VGA)


credits_picture('credits_2515.bmp', 512, 395, 5)
credits_picture('credits_2515_ja.bmp', 564, 396, 7)
