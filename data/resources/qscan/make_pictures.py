#!/usr/bin/env python3
# Writes the scanner data source's pictures next to this script, as 24-bit bitmaps:
# - icons (kept as bitmaps under the icon type): 108 the dialog's scanner, 110 sharpen,
#   112 rotate left, 113 rotate right, 115 suppress moire, 139 portrait, 140 landscape;
# - the Advanced Settings pictures: the binding pictures 122-127 (one-sided, long-edge and
#   short-edge binding, each portrait and landscape), the feed-direction pictures 128-135 (a
#   page upright or across with the edge that enters the copier first marked by a red
#   triangle) and the threshold gradient 136 (lighter to darker).
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
WHITE, BLACK, GREY, LIGHT, RED, BLUE, GREEN = ((255, 255, 255), (0, 0, 0), (128, 128, 128),
                                              (192, 192, 192), (255, 0, 0), (0, 0, 128), (0, 128, 0))


def write(name, rows):
    h, w = len(rows), len(rows[0])
    stride = (w * 3 + 3) // 4 * 4
    data = b''.join(b''.join(bytes((b, g, r)) for r, g, b in row) + b'\0' * (stride - 3 * w)
                    for row in reversed(rows))
    head = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(os.path.join(HERE, name), 'wb') as f:
        f.write(b'BM' + struct.pack('<IHHI', 54 + len(data), 0, 0, 54) + head + data)


def canvas(w, h, c=WHITE):
    return [[c] * w for _ in range(h)]


def box(px, x0, y0, x1, y1, fill=None, edge=BLACK):
    for y in range(y0, y1):
        for x in range(x0, x1):
            if x in (x0, x1 - 1) or y in (y0, y1 - 1):
                px[y][x] = edge
            elif fill:
                px[y][x] = fill


def page(px, x0, y0, x1, y1, lines=True):
    box(px, x0, y0, x1, y1, WHITE)
    if lines:
        for y in range(y0 + 4, y1 - 3, 4):
            for x in range(x0 + 3, x1 - 3):
                px[y][x] = GREY


def triangle(px, cx, cy, size, side):
    # A filled triangle pointing out of the page at the given side (top, bottom, left, right).
    for d in range(size):
        for t in range(-d, d + 1):
            x, y = {'top': (cx + t, cy - size + d), 'bottom': (cx + t, cy + size - d),
                    'left': (cx - size + d, cy + t), 'right': (cx + size - d, cy + t)}[side]
            if 0 <= y < len(px) and 0 <= x < len(px[0]):
                px[y][x] = RED


def arrow(px, left):
    # A three-quarter circle with its head: anticlockwise for left.
    import math
    for a in range(40, 320, 2):
        for r in (10, 11, 12):
            ang = math.radians(a if left else 180 - a)
            px[16 - round(r * math.sin(ang))][16 + round(r * math.cos(ang))] = BLUE
    ang = math.radians(40 if left else 140)
    triangle(px, 16 + round(11 * math.cos(ang)), 16 - round(11 * math.sin(ang)), 5, 'top')


def icons():
    s = canvas(32, 32)
    box(s, 2, 12, 30, 26, LIGHT)
    box(s, 2, 8, 30, 13, GREY)
    for x in range(5, 27):
        s[19][x] = GREEN
    write('icon_108.bmp', s)
    s = canvas(32, 32)
    for y in range(4, 28):
        for x in range(4, 28):
            if (x // 4 + y // 4) % 2:
                s[y][x] = BLACK
    write('icon_110.bmp', s)
    for name, left in (('icon_112.bmp', True), ('icon_113.bmp', False)):
        s = canvas(32, 32)
        arrow(s, left)
        write(name, s)
    s = canvas(32, 32)
    for y in range(32):
        for x in range(32):
            if int(((x - 10) ** 2 + (y - 16) ** 2) ** 0.5) % 3 == 0 or int(((x - 22) ** 2 + (y - 16) ** 2) ** 0.5) % 3 == 0:
                s[y][x] = GREY
    write('icon_115.bmp', s)
    s = canvas(32, 32)
    page(s, 8, 3, 24, 29)
    write('icon_139.bmp', s)
    s = canvas(32, 32)
    page(s, 3, 8, 29, 24)
    write('icon_140.bmp', s)


def binding():
    # Index duplex x 2 + landscape gives 127, 126, 124, 125, 122, 123.
    ids = [127, 126, 124, 125, 122, 123]
    for duplex in range(3):
        for landscape in range(2):
            s = canvas(64, 48)
            x0, y0, x1, y1 = (22, 6, 46, 40) if not landscape else (14, 12, 50, 36)
            if duplex:
                page(s, x0 + 5, y0 + 4, x1 + 5, y1 + 4, False)
            page(s, x0, y0, x1, y1)
            if duplex:
                # The bound edge in red: the long edge for long-edge binding, else the short one.
                long_is_vertical = not landscape
                vertical = long_is_vertical if duplex == 1 else not long_is_vertical
                if vertical:
                    for y in range(y0, y1):
                        s[y][x0] = s[y][x0 + 1] = RED
                else:
                    for x in range(x0, x1):
                        s[y0][x] = s[y0 + 1][x] = RED
            write('binding_%d.bmp' % ids[duplex * 2 + landscape], s)


def feed():
    # Index paper rotate flag x 4 + landscape x 2 + button (0 Top, 1 Bottom).
    ids = [135, 129, 128, 130, 133, 131, 132, 134]
    for rotate in range(2):
        for landscape in range(2):
            for button in range(2):
                s = canvas(48, 48)
                across = rotate != landscape
                x0, y0, x1, y1 = (8, 12, 40, 36) if across else (12, 6, 36, 42)
                page(s, x0, y0, x1, y1)
                triangle(s, (x0 + x1) // 2, y0 - 1 if button == 0 else y1, 5, 'top' if button == 0 else 'bottom')
                write('feed_%d.bmp' % ids[rotate * 4 + landscape * 2 + button], s)


def gradient():
    write('gradient_136.bmp', [[(255 - x, 255 - x, 255 - x) for x in range(256)] for _ in range(8)])


icons()
binding()
feed()
gradient()
