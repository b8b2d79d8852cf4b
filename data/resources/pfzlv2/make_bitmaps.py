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


# The preview pictures of the Finishing page (60-65) and the Layout page (66-75), drawn at the
# size of their picture controls' insides at the dialog's 8-point font (94 x 81 and 169 x 142
# pixels), in the sixteen standard colours: the light grey of the dialog face (mapped to the face
# colour when loaded), white paper edged in dark grey, grey lines of text and page numbers in
# black.
FACE, PAPER, EDGE, INK, TEXTLINE, BIND = 7, 15, 8, 0, 7, 4   # standard colours (VGA above)

# Digits 3 wide and 5 high, drawn at a scale.
DIGITS = {'1': ['010', '110', '010', '010', '111'], '2': ['111', '001', '111', '100', '111'],
          '3': ['111', '001', '111', '001', '111'], '4': ['101', '101', '111', '001', '001'],
          '5': ['111', '100', '111', '001', '111'], '6': ['111', '100', '111', '101', '111'],
          '7': ['111', '001', '010', '010', '010'], '8': ['111', '101', '111', '101', '111'],
          '9': ['111', '101', '111', '001', '111']}


class canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.rows = [[FACE] * w for _ in range(h)]

    def box(self, x, y, w, h, c):
        for yy in range(max(0, y), min(self.h, y + h)):
            for xx in range(max(0, x), min(self.w, x + w)):
                self.rows[yy][xx] = c

    # A page: white with a dark edge, a few grey text lines, its number in the middle.
    def page(self, x, y, w, h, number):
        self.box(x + 2, y + 2, w, h, EDGE)   # shadow
        self.box(x, y, w, h, EDGE)
        self.box(x + 1, y + 1, w - 2, h - 2, PAPER)
        scale = max(1, min(w, h) // 12)
        dw, dh = 3 * scale, 5 * scale
        for k in range(3, h - 3, 4):
            if not (y + (h - dh) // 2 - 2 <= y + k <= y + (h + dh) // 2 + 1) and k + 2 < h - 2:
                self.box(x + 3, y + k, w - 6, 1, TEXTLINE)
        if number:
            glyph = DIGITS[str(number)]
            ox, oy = x + (w - dw) // 2, y + (h - dh) // 2
            self.box(ox - scale, oy - scale, dw + 2 * scale, dh + 2 * scale, PAPER)
            for gy, line in enumerate(glyph):
                for gx, bit in enumerate(line):
                    if bit == '1':
                        self.box(ox + gx * scale, oy + gy * scale, scale, scale, INK)

    def save(self, name):
        bmp(name, self.w, self.h, 4, self.rows, VGA)


# Finishing: one sheet for 1-sided printing; for 2-sided, the front (1) and the back (2) of a sheet
# opened at its binding edge, as the printed sheets turn: long-edge binding turns them like a
# book's pages (side by side on a portrait sheet, one above the other on a landscape one),
# short-edge binding like a calendar's.  The binding is a dark blue line.
FW, FH = 94, 81


def finishing(name, sides, landscape):
    c = canvas(FW, FH)
    pw, ph = (44, 32) if landscape else (30, 42)
    if sides == 0:
        c.page((FW - pw) // 2, (FH - ph) // 2, pw, ph, 1)
    else:
        across = (sides == 1) != landscape    # long edge on a portrait sheet, short on a landscape one
        if across:
            x0, y0 = (FW - 2 * pw) // 2, (FH - ph) // 2
            c.page(x0, y0, pw, ph, 1)
            c.page(x0 + pw, y0, pw, ph, 2)
            c.box(x0 + pw - 1, y0 - 3, 2, ph + 6, BIND)
        else:
            pw, ph = (pw * 3 // 4, ph * 3 // 4)
            x0, y0 = (FW - pw) // 2, (FH - 2 * ph) // 2
            c.page(x0, y0, pw, ph, 1)
            c.page(x0, y0 + ph, pw, ph, 2)
            c.box(x0 - 3, y0 + ph - 1, pw + 6, 2, BIND)
    c.save(name)


for sides in range(3):
    for landscape in range(2):
        finishing('finishing_%d.bmp' % (60 + 2 * sides + landscape), sides, landscape)

# Layout: one sheet holding the pages a sheet gets (1, 2, 4, 6, and 9 for every choice from 9 on),
# numbered in the order they are placed: across, then down.  Two and six pages to a portrait
# sheet are turned (their cells are wider than high); on a landscape sheet they stand side by side.
LW, LH = 169, 142
GRIDS = {1: (1, 1), 2: (1, 2), 4: (2, 2), 6: (2, 3), 9: (3, 3)}


def layout(name, n, landscape):
    c = canvas(LW, LH)
    sw, sh = (150, 106) if landscape else (98, 134)
    sx, sy = (LW - sw) // 2, (LH - sh) // 2
    c.box(sx + 3, sy + 3, sw, sh, EDGE)
    c.box(sx, sy, sw, sh, EDGE)
    c.box(sx + 1, sy + 1, sw - 2, sh - 2, PAPER)
    cols, rows = GRIDS[n]
    if landscape:
        cols, rows = rows, cols
    gap = 4
    cw, ch = (sw - gap * (cols + 1)) // cols, (sh - gap * (rows + 1)) // rows
    for k in range(n):
        x = sx + gap + (k % cols) * (cw + gap)
        y = sy + gap + (k // cols) * (ch + gap)
        c.page(x, y, cw - 2, ch - 2, k + 1)
    c.save(name)


for pos, n in enumerate([1, 2, 4, 6, 9]):
    for landscape in range(2):
        layout('layout_%d.bmp' % (66 + 2 * pos + landscape), n, landscape)
