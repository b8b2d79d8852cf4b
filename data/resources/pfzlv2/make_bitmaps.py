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

# The hidden dialog's picture: bands of blue deepening downwards behind a light frame (the areas
# the dialog knows are places on it, not drawn).
PW, PH = 128, 99
BANDS = [15, 14, 6, 12, 4, 0]
rows = [[BANDS[y * len(BANDS) // PH] for x in range(PW)] for y in range(PH)]
for y in range(PH):
    for x in range(PW):
        if x in (2, PW - 3) or y in (2, PH - 3):
            rows[y][x] = 7
bmp('credits_2515.bmp', PW, PH, 4, rows, VGA)
