#!/usr/bin/env python3
"""Makes the BMP reader's fixtures: netpbm's Windows and OS/2 bitmaps at every bit depth,
ImageMagick's run-length and version 5 files, and bitmaps written here for what the tools do not
make: 16- and 32-bit channel masks, top-down rows, run-length data with deltas and early ends at
8 and 4 bits, short colour tables, an OS/2 bitmap array, and version 5 headers with an embedded
or linked colour profile.  ImageMagick decodes them in the tests as the reference.
    make_fixtures.py OUTDIR
writes OUTDIR/*.bmp and OUTDIR/index.txt: "name width height space compare", space the render
space the file's colours are taken in, compare "all", "colour" (the reference's alpha differs) or
"near" (masks of fewer than 8 bits scale by truncation here, rounded by the reference)."""
import os
import struct
import subprocess
import sys


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def bmp(path, w, h, bits, data, palette=None, size=40, compression=0, masks=None, colours_used=None,
        top_down=False, space=b"Win ", profile=None, link=None, array=False, palette_entries=None):
    info = bytearray()
    if size == 12:
        info += struct.pack("<IHHHH", 12, w, h, 1, bits)
    else:
        info += struct.pack("<IiiHHIIiiII", size, w, -h if top_down else h, 1, bits, compression, len(data),
                            2835, 5670, len(palette) if colours_used is None and palette else (colours_used or 0), 0)
        if size >= 108:
            m = masks or (0, 0, 0)
            info += struct.pack("<IIII", m[0], m[1], m[2], 0) + space[::-1] + bytes(36) + bytes(12)
        if size == 124:
            info += struct.pack("<IIII", 4, 0, 0, 0)
    colour = bytearray()
    for e in palette or []:
        colour += bytes([e[2], e[1], e[0]]) + (b"" if size == 12 else b"\0")
    if masks and size == 40:
        colour += b"".join(le32(v) for v in masks)
    offset = 14 + len(info) + len(colour)
    tail = b""
    if profile or link:
        blob = profile if profile else link.encode() + b"\0"
        info[112:116] = le32(len(info) + len(colour) + len(data))
        info[116:120] = le32(len(blob))
        tail = blob
    body = bytes(info) + bytes(colour) + bytes(data) + tail
    head = b"BM" + le32(14 + len(body)) + b"\0\0\0\0" + le32(offset)
    out = head + body
    if array:
        out = b"BA" + le32(14 + len(out)) + le32(0) + b"\0\0\0\0" + out
        out = out[:14] + b"BM" + le32(len(out)) + b"\0\0\0\0" + le32(offset + 14) + out[28:]
    with open(path, "wb") as f:
        f.write(out)


def rows_of(w, h, bits, pixel):
    stride = (bits * w + 31) // 32 * 4
    out = bytearray()
    for y in range(h):
        row = bytearray()
        if bits in (16, 32):
            for x in range(w):
                row += struct.pack("<H" if bits == 16 else "<I", pixel(x, y))
        elif bits == 24:
            for x in range(w):
                r, g, b = pixel(x, y)
                row += bytes([b, g, r])
        else:
            acc, n = 0, 0
            for x in range(w):
                acc, n = acc << bits | pixel(x, y), n + bits
                if n == 8:
                    row.append(acc)
                    acc, n = 0, 0
            if n:
                row.append(acc << (8 - n))
        out += row + bytes(stride - len(row))
    return bytes(out)


def palette(n):
    return [(0, 0, 0)] + [((i * 67) % 256, (i * 151 + 40) % 256, (255 - i * 29) % 256) for i in range(1, n)]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    index = []

    def add(name, w, h, space="RGB", compare="all", **kw):
        if kw:
            bmp(os.path.join(out, name + ".bmp"), w, h, **kw)
        index.append("%s %d %d %s %s" % (name, w, h, space, compare))

    # netpbm: Windows (40-byte) and OS/2 (core) bitmaps at every depth.
    ppm = os.path.join(out, "src.ppm")
    w, h = 19, 7
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(bytes(((x // 3) * 70 + c * 85 + (y // 2) * 50) % 256 if (x + y) % 5 else 0
                      for y in range(h) for x in range(w) for c in range(3)))
    pgm = os.path.join(out, "src.pbm")
    with open(pgm, "wb") as f:
        f.write(b"P1\n%d %d\n" % (w, h) + b" ".join(b"1" if (x * y + x) % 3 == 0 else b"0" for y in range(h) for x in range(w)))
    for kind in ("windows", "os2"):
        for bpp, src, prep in ((1, pgm, []), (4, ppm, ["pnmquant", "16"]), (8, ppm, ["pnmquant", "200"]), (24, ppm, [])):
            name = "netpbm_%s_%d" % (kind, bpp)
            data = open(src, "rb").read()
            if prep:
                data = subprocess.run(prep, input=data, capture_output=True, check=True).stdout
            with open(os.path.join(out, name + ".bmp"), "wb") as f:
                f.write(subprocess.run(["ppmtobmp", "-" + kind, "-bpp", str(bpp)], input=data, capture_output=True,
                                       check=True).stdout)
            add(name, w, h)
    # ImageMagick: 8-bit run-length data, a version 5 file, a 32-bit file with alpha.
    subprocess.run(["convert", ppm, "-colors", "200", "-compress", "RLE", "BMP3:" + os.path.join(out, "magick_rle8.bmp")],
                   check=True)
    add("magick_rle8", w, h)
    subprocess.run(["convert", ppm, "BMP:" + os.path.join(out, "magick_v5.bmp")], check=True)
    add("magick_v5", w, h, "sRGB")
    subprocess.run(["convert", ppm, "-alpha", "set", "-channel", "A", "-fx", "i/w", "BMP:" + os.path.join(out, "magick_alpha.bmp")],
                   check=True)
    add("magick_alpha", w, h, "sRGB", "colour")
    os.remove(ppm)
    os.remove(pgm)

    # Written here.
    def rgb(x, y):
        return ((x * 40) % 256, (y * 50 + x) % 256, (x * y * 9) % 256)

    add("bits16_555", 9, 5, "RGB", "near", bits=16, data=rows_of(9, 5, 16, lambda x, y: (x * 3 + y) << 10 | (x + y * 5) << 5 | (31 - x)))
    add("bits16_565", 9, 5, "RGB", "near", bits=16, compression=3, masks=(0xF800, 0x07E0, 0x001F),
        data=rows_of(9, 5, 16, lambda x, y: (x * 3 + y) << 11 | (x * 7 + y) << 5 | (31 - x)))
    add("bits32_v4_masks", 7, 4, "sRGB", bits=32, size=108, compression=3, masks=(0xFF00, 0xFF0000, 0xFF000000),
        data=rows_of(7, 4, 32, lambda x, y: (x * 30) << 8 | (y * 60) << 16 | (x * y * 11 % 256) << 24))
    add("bits32_plain", 7, 4, bits=32, data=rows_of(7, 4, 32, lambda x, y: (x * 30) << 16 | (y * 60) << 8 | (x + y)))
    add("top_down_24", 10, 6, bits=24, top_down=True, data=rows_of(10, 6, 24, rgb))
    add("top_down_8", 10, 6, bits=8, top_down=True, palette=palette(256), data=rows_of(10, 6, 8, lambda x, y: (x * 25 + y) % 256))
    add("short_table_8", 11, 3, bits=8, palette=palette(20), data=rows_of(11, 3, 8, lambda x, y: (x + y * 7) % 20))
    add("core_24_array", 6, 3, bits=24, size=12, array=True, data=rows_of(6, 3, 24, rgb))
    rle8 = bytes([5, 3, 0, 4, 1, 2, 4, 7, 0, 0,          # row 0: a run, a literal
                  0, 2, 2, 0, 3, 9, 0, 0,                # row 1: a leading delta, a run
                  4, 5, 0, 2, 3, 2,                      # row 2: a run, then down 2 and right 3
                  2, 6, 0, 0,                            # row 4 from column 7
                  0, 3, 8, 9, 10, 0, 0, 0,               # row 5: an odd literal, padded
                  0, 1])                                 # the rest background
    # (ImageMagick reads a fixed length of run-length data: zeros after the end keep it content.)
    add("rle8_deltas", 20, 8, bits=8, compression=1, palette=palette(16), data=rle8 + bytes(64))
    rle4 = bytes([7, 0x12, 0, 5, 0x34, 0x56, 0x70, 0, 0, 0,   # row 0: 7 alternating, a literal of 5
                  0, 2, 3, 0, 4, 0xAB, 0, 0,                  # row 1: a leading delta
                  13, 0xCD, 0, 0,                             # row 2: a run to the row's end
                  3, 0xEF, 0, 2, 2, 1, 1, 0x11, 0, 0,         # row 3, then row 4 from column 5
                  0, 1])
    add("rle4_deltas", 13, 6, bits=4, compression=2, palette=palette(16), data=rle4 + bytes(64))
    # Version 5 headers with a profile: read against their sRGB-typed twin, not the reference.
    srgb = open("/usr/share/color/icc/sRGB.icc", "rb").read()
    data = rows_of(8, 4, 24, rgb)
    bmp(os.path.join(out, "v5_srgb.bmp"), 8, 4, 24, data, size=124, space=b"sRGB")
    bmp(os.path.join(out, "v5_embedded.bmp"), 8, 4, 24, data, size=124, space=b"MBED", profile=srgb)
    bmp(os.path.join(out, "v5_linked.bmp"), 8, 4, 24, data, size=124, space=b"LINK", link="linked.icc")
    with open(os.path.join(out, "linked.icc"), "wb") as f:
        f.write(srgb)
    with open(os.path.join(out, "index.txt"), "w") as f:
        f.write("\n".join(index) + "\n")


if __name__ == "__main__":
    main()
