#!/usr/bin/env python3
"""Makes the GIF reader's fixtures: plain and interlaced images of every height class, small and
full colour tables, transparency, several images with local tables, comments, a plain text block,
code tables that fill with and without a clear code, and files made by netpbm and ImageMagick.
ImageMagick decodes them in the tests as the reference.
    make_fixtures.py OUTDIR
writes OUTDIR/*.gif and OUTDIR/index.txt: one line per image, "file image-number width height"."""
import os
import random
import struct
import subprocess
import sys


def lzw(indices, min_size, clear_when_full=True, literals=False):
    """GIF LZW codes, least significant bit first, each written at the width the decoder reads it
    with (the encoder runs the decoder's table count alongside)."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    out = bytearray()
    state = {"acc": 0, "bits": 0, "width": min_size + 1, "next": end + 1, "first": True}

    def put(code):
        state["acc"] |= code << state["bits"]
        state["bits"] += state["width"]
        while state["bits"] >= 8:
            out.append(state["acc"] & 255)
            state["acc"] >>= 8
            state["bits"] -= 8
        if code == clear:
            state.update(width=min_size + 1, next=end + 1, first=True)
        elif state["first"]:
            state["first"] = False
        elif state["next"] < (1 << state["width"]):
            state["next"] += 1
            if state["next"] == (1 << state["width"]) and state["width"] < 12:
                state["width"] += 1

    put(clear)
    if literals:
        # One code a pixel, a clear code before the table would widen the codes: code n of the
        # data is at bit 9n (min_size 8).
        for n, k in enumerate(indices):
            if n and n % 254 == 0:
                put(clear)
            put(k)
        put(end)
        if state["bits"]:
            out.append(state["acc"] & 255)
        return bytes(out)
    table = {bytes([i]): i for i in range(clear)}
    enc_next = end + 1
    w = b""
    for k in indices:
        wk = w + bytes([k])
        if wk in table:
            w = wk
            continue
        put(table[w])
        if enc_next < 4096:
            table[wk] = enc_next
            enc_next += 1
        elif clear_when_full:
            put(clear)
            table = {bytes([i]): i for i in range(clear)}
            enc_next = end + 1
        w = bytes([k])
    if w:
        put(table[w])
    put(end)
    if state["bits"]:
        out.append(state["acc"] & 255)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        part = data[i:i + 255]
        out += bytes([len(part)]) + part
    return bytes(out) + b"\0"


def interlace_order(h):
    return [y for start, step in ((0, 8), (4, 8), (2, 4), (1, 2)) for y in range(start, h, step)]


def table_bytes(palette, size_bits):
    entries = 2 << size_bits
    pal = list(palette) + [(0, 0, 0)] * (entries - len(palette))
    return bytes(v for e in pal[:entries] for v in e)


def bits_for(n):
    b = 0
    while (2 << b) < n:
        b += 1
    return b


def image_block(img):
    w, h, pix = img["w"], img["h"], img["pixels"]
    out = bytearray()
    if "transparent" in img:
        out += b"\x21\xf9\x04" + bytes([1, 0, 0, img["transparent"]]) + b"\0"
    for text in img.get("comments", []):
        out += b"\x21\xfe" + b"".join(bytes([len(t)]) + t for t in text) + b"\0"
    rows = interlace_order(h) if img.get("interlace") else range(h)
    indices = [pix[y * w + x] for y in rows for x in range(w)]
    packed = 0x40 if img.get("interlace") else 0
    local = img.get("local")
    if local:
        packed |= 0x80 | bits_for(len(local))
    out += b"\x2c" + struct.pack("<HHHHB", img.get("x", 0), img.get("y", 0), w, h, packed)
    if local:
        out += table_bytes(local, bits_for(len(local)))
    size = img.get("min_size", 8)
    data = lzw(indices, size, img.get("clear_when_full", True), img.get("literals", False))
    if "cut" in img:
        data = data[:img["cut"]]
    out += bytes([size]) + sub_blocks(data)
    return bytes(out)


def write_gif(path, images, palette=None, sw=None, sh=None, extra=b"", aspect=0):
    sw = sw or max(i["w"] for i in images)
    sh = sh or max(i["h"] for i in images)
    packed = 0x70
    if palette:
        packed |= 0x80 | bits_for(len(palette))
    out = b"GIF89a" + struct.pack("<HHBBB", sw, sh, packed, 0, aspect)
    if palette:
        out += table_bytes(palette, bits_for(len(palette)))
    for n, img in enumerate(images):
        if n == 1:
            out += extra
        out += image_block(img)
    with open(path, "wb") as f:
        f.write(out + b"\x3b")


def palette(n, seed=0):
    return [((i * 67 + seed) % 256, (i * 151 + 40) % 256, (255 - i * 29 - seed) % 256) for i in range(n)]


def pixels(w, h, colours, seed=1, noise=False):
    rng = random.Random(seed)
    if noise:
        return [rng.randrange(colours) for _ in range(w * h)]
    return [((x // 3) + (y // 2) * 5 + (x * y) % 3) % colours for y in range(h) for x in range(w)]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    index = []

    def add(name, images, **kw):
        write_gif(os.path.join(out, name + ".gif"), images, **kw)
        plain_text = 1 if kw.get("extra", b"").startswith(b"\x21\x01") else 0
        for n, img in enumerate(images):
            index.append("%s %d %d %d" % (name, n + 1 + (plain_text if n >= 1 else 0), img["w"], img["h"]))

    pal256, pal4 = palette(256), palette(4, 9)
    add("plain", [dict(w=17, h=13, pixels=pixels(17, 13, 256))], palette=pal256)
    add("small_table", [dict(w=9, h=7, pixels=pixels(9, 7, 4), min_size=2)], palette=pal4)
    for h in (1, 2, 3, 4, 5, 8, 10, 13):
        add("interlaced_h%d" % h, [dict(w=6, h=h, pixels=pixels(6, h, 256, h), interlace=1)], palette=pal256)
    add("transparent", [dict(w=12, h=5, pixels=pixels(12, 5, 16), transparent=7, min_size=4)], palette=palette(16))
    add("three_images", [
        dict(w=8, h=6, pixels=pixels(8, 6, 256)),
        dict(w=5, h=9, pixels=pixels(5, 9, 8, 2), local=palette(8, 50), interlace=1, transparent=3, min_size=3, x=2, y=1),
        dict(w=11, h=4, pixels=pixels(11, 4, 256, 3), local=palette(256, 90)),
    ], palette=pal256, sw=12, sh=10)
    add("full_table_clear", [dict(w=160, h=90, pixels=pixels(160, 90, 256, 4, True))], palette=pal256)
    add("full_table_deferred", [dict(w=160, h=90, pixels=pixels(160, 90, 256, 5, True), clear_when_full=False)],
        palette=pal256)
    add("comments", [dict(w=4, h=3, pixels=pixels(4, 3, 256), comments=[[b"first", b"second", b"third"]]),
                     dict(w=4, h=3, pixels=pixels(4, 3, 256, 7))], palette=pal256,
        extra=b"\x21\x01\x0c" + bytes(12) + b"\x02hi\0", aspect=113)
    # Interlaced data of one 9-bit code a pixel, whole and cut after 300 bytes (266 codes: the
    # first clear code, then 254 pixels, a clear code, 10 pixels, the last code cut).
    for name, cut in (("literal_whole", None), ("literal_cut", 300)):
        img = dict(w=10, h=50, pixels=pixels(10, 50, 256, 8, True), interlace=1, literals=True)
        if cut:
            img["cut"] = cut
        write_gif(os.path.join(out, name + ".gif"), [img], palette=pal256)
    # netpbm's and ImageMagick's own encoders.
    ppm = os.path.join(out, "src.ppm")
    with open(ppm, "wb") as f:
        w, h = 21, 11
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(bytes(((x // 4) * 60 + c * 90 + (y // 3) * 40) % 256 for y in range(h) for x in range(w) for c in range(3)))
    for name, opts in (("netpbm_interlace", ["-interlace"]), ("netpbm_transparent", ["-transparent", "rgb:00/5a/b4"])):
        with open(os.path.join(out, name + ".gif"), "wb") as f:
            subprocess.run(["ppmtogif"] + opts + [ppm], stdout=f, stderr=subprocess.DEVNULL, check=True)
        index.append("%s 1 21 11" % name)
    subprocess.run(["convert", ppm, "-interlace", "GIF", os.path.join(out, "magick_interlace.gif")], check=True)
    index.append("magick_interlace 1 21 11")
    os.remove(ppm)
    with open(os.path.join(out, "index.txt"), "w") as f:
        f.write("\n".join(index) + "\n")


if __name__ == "__main__":
    main()
