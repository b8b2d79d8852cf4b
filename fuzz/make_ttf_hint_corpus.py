#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/ttf_hint.cpp: the limits, control values, font and control value
programs of two installed fonts with the instructions and points of one of their simple glyphs,
and a small hand-made program, in the target's input layout."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, 'corpus', 'ttf_hint')
FONTS = [
    ('dejavu_sans', '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', 68),
    ('liberation_sans', '/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf', 68),
]


def tables(path):
    d = open(path, 'rb').read()
    n = struct.unpack('>H', d[4:6])[0]
    t = {}
    for i in range(n):
        r = d[12 + 16 * i:28 + 16 * i]
        off, ln = struct.unpack('>II', r[8:16])
        t[r[:4].decode('latin1')] = d[off:off + ln]
    return t


def simple_glyph(t, g):
    """Instructions and points (x, y, flags) of simple glyph g, in font units."""
    long_loca = struct.unpack('>h', t['head'][50:52])[0] != 0
    loca = t['loca']
    if long_loca:
        a, b = struct.unpack('>II', loca[4 * g:4 * g + 8])
    else:
        a, b = (2 * v for v in struct.unpack('>HH', loca[2 * g:2 * g + 4]))
    d = t['glyf'][a:b]
    contours = struct.unpack('>h', d[:2])[0]
    assert contours > 0, 'glyph %d is not simple' % g
    ends = struct.unpack('>%dH' % contours, d[10:10 + 2 * contours])
    at = 10 + 2 * contours
    ilen = struct.unpack('>H', d[at:at + 2])[0]
    ins = d[at + 2:at + 2 + ilen]
    at += 2 + ilen
    n = ends[-1] + 1
    flags = []
    while len(flags) < n:
        f = d[at]
        at += 1
        flags.append(f)
        if f & 8:
            flags += [f] * d[at]
            at += 1
    coords = []
    for short, same in ((2, 0x10), (4, 0x20)):
        v, out = 0, []
        for f in flags[:n]:
            if f & short:
                v += d[at] if f & same else -d[at]
                at += 1
            elif not f & same:
                v += struct.unpack('>h', d[at:at + 2])[0]
                at += 2
            out.append(v)
        coords.append(out)
    upem = struct.unpack('>H', t['head'][18:20])[0]
    pts = []
    for i in range(n):
        x = round(coords[0][i] * 1000 / upem)
        y = round(coords[1][i] * 1000 / upem)
        pts.append((x, y, (flags[i] & 1) | (2 if i in ends else 0)))
    return ins, pts


def record(size_choice, limits, cvt, fpgm, prep, glyph, pts):
    head = bytes([size_choice]) + struct.pack('>5H', *limits)
    head += struct.pack('>5H', len(cvt), len(fpgm), len(prep), len(glyph), len(pts))
    body = b''.join(struct.pack('>h', c) for c in cvt) + fpgm + prep + glyph
    body += b''.join(struct.pack('>hhB', x, y, f) for x, y, f in pts)
    return head + body


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, path, g in FONTS:
        if not os.path.exists(path):
            sys.exit('missing ' + path)
        t = tables(path)
        m = t['maxp']
        twilight, storage, functions, idefs, stack = struct.unpack('>5H', m[16:26])
        cvt = struct.unpack('>%dh' % (len(t['cvt ']) // 2), t['cvt '])
        ins, pts = simple_glyph(t, g)
        data = record(2, (twilight, storage, functions, idefs, stack), cvt, t['fpgm'], t['prep'], ins, pts)
        open(os.path.join(OUT, name), 'wb').write(data)
    # A square with a diagonal stem: moves along both axes, a link through the twilight zone,
    # interpolation and deltas.
    glyph = bytes([0xB1, 1, 0, 0x3E,            # PUSHB 1 0; MIAP (point 1, cvt 0)
                   0xB1, 2, 1, 0xFD,            # PUSHB 2 1; MIRP (point 2, cvt 1)
                   0x31, 0x30,                  # IUP x, IUP y
                   0xB2, 0x13, 0, 1, 0x5D])     # PUSHB 19 0 1; DELTAP1
    pts = [(100, 0, 1), (100, 700, 1), (500, 700, 1), (500, 0, 3)]
    data = record(0, (4, 4, 4, 1, 32), [700, 80], b'', b'', glyph, pts)
    open(os.path.join(OUT, 'square'), 'wb').write(data)


if __name__ == '__main__':
    main()
