#!/usr/bin/env python3
"""Makes the PNG reader's fixtures: every colour type at every bit depth, plain and interlaced,
palettes with transparency, colour keys, rows cycling through the five filters, image data cut
into several chunks, and a few files made by netpbm's encoder.  Each file is checked with
pngcheck; ImageMagick decodes them in the tests as the reference.
    make_fixtures.py OUTDIR
writes OUTDIR/*.png and OUTDIR/index.txt (name width height bit-depth colour-type)."""
import os
import struct
import subprocess
import sys
import zlib

PASSES = [(8, 0, 8, 0), (8, 4, 8, 0), (4, 0, 8, 4), (4, 2, 4, 0), (2, 0, 4, 2), (2, 1, 2, 0), (1, 0, 2, 1)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def pack_row(samples, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in samples)
    if depth == 8:
        return bytes(samples)
    out, acc, bits = bytearray(), 0, 0
    for v in samples:
        acc = acc << depth | v
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def filter_row(kind, row, prev, bpp):
    out = bytearray([kind])
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = prev[i] if prev else 0
        c = prev[i - bpp] if prev and i >= bpp else 0
        pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
        out.append((x - pred) & 255)
    return bytes(out)


def sample(x, y, c, ct, depth, seed):
    v = x * 37 + y * 101 + c * 59 + seed * 13 + (x * y) % 7
    return (v * 40503) & 0xFFFF if depth == 16 else v % (1 << depth)


def filtered_data(w, h, ct, depth, interlace, pixel, first_filter):
    bpp = max(1, CHANNELS[ct] * depth // 8)
    raw, n = bytearray(), first_filter
    passes = PASSES if interlace else [(1, 0, 1, 0)]
    for xs, x0, ys, y0 in passes:
        xs_ = list(range(x0, w, xs))
        prev = None
        if not xs_:
            continue
        for y in range(y0, h, ys):
            row = pack_row([v for x in xs_ for v in pixel(x, y)], depth)
            raw += filter_row(n % 5, row, prev, bpp)
            n += 1
            prev = row
    return bytes(raw)


def write_png(path, w, h, ct, depth, interlace=0, pixel=None, plte=None, trns=None, idat_parts=1,
              extra_before=b"", extra_after=b"", first_filter=0):
    if pixel is None:
        pixel = lambda x, y: [sample(x, y, c, ct, depth, 0) for c in range(CHANNELS[ct])]
    data = zlib.compress(filtered_data(w, h, ct, depth, interlace, pixel, first_filter), 9)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ct, 0, 0, interlace))
    out += extra_before
    if plte is not None:
        out += chunk(b"PLTE", bytes(v for e in plte for v in e))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    step = max(1, -(-len(data) // idat_parts))
    for i in range(0, len(data), step):
        out += chunk(b"IDAT", data[i:i + step])
        if i == 0 and idat_parts > 2:
            out += chunk(b"IDAT", b"")
    out += extra_after + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(out)


def palette(n):
    return [((i * 67) % 256, (i * 151 + 40) % 256, (255 - i * 29) % 256) for i in range(n)]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    index = []

    def add(name, w, h, ct, depth, **kw):
        write_png(os.path.join(out, name + ".png"), w, h, ct, depth, **kw)
        index.append((name, w, h, depth, ct))

    for interlace in (0, 1):
        tag = "i" if interlace else "n"
        for w, h in ((17, 13), (7, 5)):
            size = "%dx%d" % (w, h)
            for depth in (1, 2, 4, 8, 16):
                add("grey%d_%s_%s" % (depth, tag, size), w, h, 0, depth, interlace=interlace)
            for depth in (8, 16):
                add("rgb%d_%s_%s" % (depth, tag, size), w, h, 2, depth, interlace=interlace, first_filter=1)
                add("greyalpha%d_%s_%s" % (depth, tag, size), w, h, 4, depth, interlace=interlace, first_filter=2)
                add("rgba%d_%s_%s" % (depth, tag, size), w, h, 6, depth, interlace=interlace, first_filter=3)
            for depth in (1, 2, 4, 8):
                n = 1 << depth
                add("palette%d_%s_%s" % (depth, tag, size), w, h, 3, depth, interlace=interlace,
                    plte=palette(n), first_filter=4)
                add("palette%d_alpha_%s_%s" % (depth, tag, size), w, h, 3, depth, interlace=interlace,
                    plte=palette(n), trns=bytes((i * 97) % 256 for i in range(max(1, n * 3 // 4))))
        # Colour keys: grey value 10 transparent, black opaque; RGB keys at 8 and 16 bits.
        add("greykey_%s" % tag, 16, 9, 0, 8, interlace=interlace, trns=struct.pack(">H", 10),
            pixel=lambda x, y: [(x + 16 * y) % 12])
        add("rgbkey8_%s" % tag, 16, 9, 2, 8, interlace=interlace, trns=struct.pack(">HHH", 3, 5, 7),
            pixel=lambda x, y: [3, 5, 7] if (x + y) % 3 == 0 else [3, 5, 8 + x])
        add("rgbkey16_%s" % tag, 16, 9, 2, 16, interlace=interlace, trns=struct.pack(">HHH", 0x0300, 0x0500, 0x0700),
            pixel=lambda x, y: [0x0300, 0x0500, 0x0700] if (x + y) % 3 == 0 else [0x0300, 0x0500, 0x0701 + x])
        add("greykey2_%s" % tag, 13, 6, 0, 2, interlace=interlace, trns=struct.pack(">H", 2))
    # Odd shapes, chunks around the image data, data cut into several chunks.
    add("rgba8_1x1_i", 1, 1, 6, 8, interlace=1)
    add("rgb8_1x40_i", 1, 40, 2, 8, interlace=1)
    add("rgb8_40x1_i", 40, 1, 2, 8, interlace=1)
    add("rgb8_parts", 31, 23, 2, 8, idat_parts=5, first_filter=2,
        extra_before=chunk(b"tEXt", b"Title\0Sky") + chunk(b"prVt", b"private"),
        extra_after=chunk(b"tEXt", b"Author\0Nobody"))
    add("palette8_large", 300, 7, 3, 8, plte=palette(256))
    with open(os.path.join(out, "index.txt"), "w") as f:
        for name, w, h, depth, ct in index:
            f.write("%s %d %d %d %d\n" % (name, w, h, depth, ct))
    # netpbm's own encoder: filters, interlace and a transparent colour of its choice.
    ppm = os.path.join(out, "netpbm_src.ppm")
    with open(ppm, "wb") as f:
        w, h = 23, 11
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(bytes((x * 11 + y * 23 + c * 70) % 256 for y in range(h) for x in range(w) for c in range(3)))
    extra = []
    for name, opts in (("netpbm_paeth", ["-filter", "4"]), ("netpbm_interlace", ["-interlace"]),
                       ("netpbm_transparent", ["-transparent", "rgb:00/17/46"])):
        with open(os.path.join(out, name + ".png"), "wb") as f:
            subprocess.run(["pnmtopng"] + opts + [ppm], stdout=f, stderr=subprocess.DEVNULL, check=True)
        extra.append("%s 23 11 8 2\n" % name)
    os.remove(ppm)
    with open(os.path.join(out, "index.txt"), "a") as f:
        f.writelines(extra)
    files = [os.path.join(out, line.split()[0] + ".png") for line in open(os.path.join(out, "index.txt"))]
    subprocess.run(["pngcheck", "-q"] + files, check=True)


if __name__ == "__main__":
    main()
