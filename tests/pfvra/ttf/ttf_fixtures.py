"""Small TrueType fonts for the driver tests, built with fontTools.

build(dir) writes the fonts into dir and prints, for the character-map fonts, the Unicode
mapping the tests expect, one "map FILE CODE GLYPH" line per character, as Python's codecs (the
ones fontTools names for each platform and encoding, or the Windows code page behind them)
decode each code.
"""
import codecs
import os
import struct

import fontTools.encodings.codecs  # noqa: F401  (registers the Macintosh Japanese codec)
from fontTools.fontBuilder import FontBuilder
from fontTools.feaLib.builder import addOpenTypeFeaturesFromString
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.tables import _c_m_a_p
from fontTools.ttLib.tables._g_l_y_f import Glyph, GlyphComponent
from fontTools.ttLib.ttCollection import TTCollection

UPEM = 1000


def square(x0=100, y0=0, x1=500, y1=700):
    pen = TTGlyphPen(None)
    pen.moveTo((x0, y0))
    pen.lineTo((x0, y1))
    pen.lineTo((x1, y1))
    pen.lineTo((x1, y0))
    pen.closePath()
    return pen.glyph()


def rounded():
    """Two contours with curves; the second starts off the curve."""
    pen = TTGlyphPen(None)
    pen.moveTo((50, 0))
    pen.qCurveTo((50, 400), (300, 600), (550, 400), (550, 0))
    pen.closePath()
    pen.qCurveTo((200, 100), (400, 100), (400, 300), (200, 300), None)
    pen.closePath()
    return pen.glyph()


def component(name, x=0, y=0, transform=None, flags=0x4, points=None):
    c = GlyphComponent()
    c.glyphName = name
    c.flags = flags
    if points:
        c.firstPt, c.secondPt = points
    else:
        c.x, c.y = x, y
    if transform:
        c.transform = transform
    return c


def composite(*components):
    g = Glyph()
    g.numberOfContours = -1
    g.components = list(components)
    return g


def base_glyphs():
    """Simple glyphs, composites of every placement, nested composites, an empty glyph."""
    g = {
        '.notdef': square(50, 0, 450, 700),
        'square': square(),
        'rounded': rounded(),
        'offset': composite(component('square', 120, 55)),
        'scaled': composite(component('rounded', 10, 0, [[0.5, 0], [0, 0.5]])),
        'xyscale': composite(component('rounded', 0, 20, [[0.75, 0], [0, 1.25]])),
        'twobytwo': composite(component('rounded', 5, 0, [[0.8, 0.3], [-0.2, 0.9]]),
                              component('square', 600, 0)),
        'nested': composite(component('twobytwo', 31, 47, [[0.5, 0.25], [0, 0.75]]),
                             component('offset', 700, -20)),
        'matched': composite(component('square'), component('rounded', points=(2, 0), flags=0)),
        'shifted': square(140, 10, 460, 650),
        'space': Glyph(),
        'deep': composite(component('nested', 0, 0, [[0.5, 0], [0, 0.5]]), component('space')),
    }
    return g


ORDER = ['.notdef', 'square', 'rounded', 'offset', 'scaled', 'xyscale', 'twobytwo', 'nested', 'matched',
         'shifted', 'space', 'deep']


def builder(order, glyphs, cmap, name='Fixture', metrics=None):
    fb = FontBuilder(UPEM, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(glyphs)
    gl = fb.font['glyf']
    m = {}
    for i, n in enumerate(order):
        g = gl[n]
        g.recalcBounds(gl)
        m[n] = (600 + 10 * i, getattr(g, 'xMin', 0))
    if metrics:
        m.update(metrics)
    fb.setupHorizontalMetrics(m)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({'familyName': name, 'styleName': 'Regular', 'fullName': name + ' Regular'})
    fb.setupOS2(sTypoAscender=800, usWinAscent=820, usWinDescent=210, achVendID='TEST')
    fb.setupPost()
    return fb


def save(fb, path, recalc=True):
    fb.font.recalcBBoxes = recalc
    fb.save(path)


def base_font(path):
    fb = builder(ORDER, base_glyphs(), {0x41 + i: n for i, n in enumerate(ORDER[1:])},
                 metrics={'shifted': (640, 177)})
    save(fb, path)


# ---- Character maps ----

def subtable(fmt, platform, encoding, mapping):
    t = _c_m_a_p.CmapSubtable.newSubtable(fmt)
    t.platformID, t.platEncID, t.language = platform, encoding, 0
    t.cmap = mapping
    return t


def code_bytes(code):
    return bytes([code]) if code < 256 else bytes([code >> 8, code & 0xFF])


# (file, format, platform, encoding, codec, codes, full name)
CMAP_CASES = [
    ('cmap_f0_mac.ttf', 0, 1, 0, 'mac_roman', list(range(0x20, 0x7F)) + list(range(0x80, 0x100)), None),
    ('cmap_f6_mac_greek.ttf', 6, 1, 6, 'mac_greek', list(range(0x41, 0x60)) + list(range(0xA0, 0xC0)), None),
    ('cmap_f4_mac_cyrillic.ttf', 4, 1, 7, 'mac_cyrillic', list(range(0x30, 0x40)) + list(range(0x80, 0xA0)), None),
    ('cmap_f4_mac_japanese.ttf', 4, 1, 1, 'x_mac_japanese_ttx', [0x41, 0xB1, 0xFD, 0x82A0, 0x889F, 0x8340], None),
    ('cmap_f2_sjis.ttf', 2, 3, 2, 'cp932',
     [0x41, 0x5C, 0xB1, 0x82A0, 0x889F, 0x8160, 0x8740, 0xED40, 0xFA40, 0xF040], None),
    ('cmap_f4_sjis.ttf', 4, 3, 2, 'cp932', [0x41, 0xB1, 0x82A0, 0x889F, 0x8740, 0xFA40], None),
    ('cmap_f4_gbk.ttf', 4, 3, 3, 'cp936', [0x41, 0xA1A1, 0xB0A1, 0xD7F9, 0x8140, 0xFE4F], None),
    ('cmap_f2_big5.ttf', 2, 3, 4, 'cp950', [0x41, 0xA140, 0xA440, 0xB0A1, 0xF9D5], None),
    ('cmap_f4_wansung.ttf', 4, 3, 5, 'cp949', [0x41, 0xA1A1, 0xB0A1, 0x8141, 0xC8FE], None),
    ('cmap_f4_platform0.ttf', 4, 0, 3, None, [0x41, 0x3042, 0x20AC, 0xFFFD], None),
    ('cmap_f12_only.ttf', 12, 3, 10, None, [0x41, 0x3042, 0x1F600], None),
]


def cmap_font(path, fmt, platform, encoding, codes, full_name=None):
    order = ['.notdef'] + ['g%d' % i for i in range(1, len(codes) + 1)]
    glyphs = {n: square(50 + i, 0, 400, 600) for i, n in enumerate(order)}
    fb = builder(order, glyphs, {}, name=full_name or 'Map')
    mapping = {c: order[i + 1] for i, c in enumerate(codes)}
    fb.font['cmap'].tables = [subtable(fmt, platform, encoding, mapping)]
    if full_name:
        fb.font['name'].setName(full_name, 4, 1, 0, 0)
    save(fb, path)
    return order


def expected_map(name, codec, codes):
    lines = []
    for i, c in enumerate(codes):
        if codec is None:
            u = c
        else:
            try:
                text = code_bytes(c).decode(codec)
            except UnicodeDecodeError:
                continue
            if len(text) != 1:
                continue
            u = ord(text)
        if u <= 0xFFFF:
            lines.append('map %s %d %d' % (name, u, i + 1))
    return lines


def symbol_font(path):
    """A symbol font: codes 0xF020-0xF0FF, each byte's glyph its own."""
    codes = list(range(0xF020, 0xF100))
    order = ['.notdef'] + ['s%02X' % (c & 0xFF) for c in codes]
    glyphs = {n: square(60, 0, 300, 500) for n in order}
    fb = builder(order, glyphs, {})
    fb.font['cmap'].tables = [subtable(4, 3, 0, {c: order[i + 1] for i, c in enumerate(codes)})]
    save(fb, path)


def mac_symbol_font(path):
    codes = list(range(0x20, 0x7F))
    cmap_font(path, 0, 1, 0, codes, full_name='Symbol')


def preference_font(path):
    """A Windows format 6 table and a Macintosh format 0 table: format 0 is preferred."""
    order = ['.notdef', 'win', 'mac']
    glyphs = {n: square() for n in order}
    fb = builder(order, glyphs, {})
    fb.font['cmap'].tables = [subtable(6, 3, 1, {0x41: 'win'}), subtable(0, 1, 0, {0x41: 'mac'})]
    save(fb, path)


# ---- Kerning, vertical forms, vertical metrics ----

def kern_subtable(coverage, body):
    return struct.pack('>HHH', 0, 6 + len(body), coverage) + body


def format0(pairs):
    pairs = sorted(pairs.items())
    n = len(pairs)
    body = struct.pack('>HHHH', n, 6, 0, 0)
    for (l, r), v in pairs:
        body += struct.pack('>HHh', l, r, v)
    return body


def format2(first_left, left, first_right, right, rows):
    """Class kerning: left class values are row offsets (multiples of the row width) counted from
    the array; right class values are offsets inside a row."""
    width = 2 * len(rows[0])
    header = 8
    left_at = 6 + header
    left_tab = struct.pack('>HH', first_left, len(left)) + b''.join(struct.pack('>H', c * width) for c in left)
    right_at = left_at + len(left_tab)
    right_tab = struct.pack('>HH', first_right, len(right)) + b''.join(struct.pack('>H', 2 * c) for c in right)
    array_at = right_at + len(right_tab)
    array = b''.join(struct.pack('>h', v) for row in rows for v in row)
    return struct.pack('>HHHH', width, left_at, right_at, array_at) + left_tab + right_tab + array


def kern_font(path, subtables):
    order = ['.notdef'] + ['k%d' % i for i in range(1, 9)]
    fb = builder(order, {n: square() for n in order}, {0x41 + i: n for i, n in enumerate(order[1:])})
    t = newTable('kern')
    t.data = struct.pack('>HH', 0, len(subtables)) + b''.join(subtables)
    t.decompile = lambda data, font: None
    t.compile = lambda font: t.data
    fb.font['kern'] = t
    save(fb, path)


def kern_fonts(d):
    kern_font(os.path.join(d, 'kern_f0.ttf'), [
        kern_subtable(0x0000, format0({(1, 2): -30})),
        kern_subtable(0x0001, format0({(1, 2): -50, (2, 3): 25, (3, 1): -7, (8, 8): 12})),
        kern_subtable(0x0001, format0({(1, 3): 99})),
    ])
    kern_font(os.path.join(d, 'kern_vertical_only.ttf'), [kern_subtable(0x0000, format0({(1, 2): -40}))])
    # Glyphs 2-4 in left classes 0, 1, 0; glyphs 5-7 in right classes 1, 0, 2.
    kern_font(os.path.join(d, 'kern_f2.ttf'), [
        kern_subtable(0x0201, format2(2, [0, 1, 0], 5, [1, 0, 2], [[0, -10, 20], [30, -40, 0]])),
    ])


def vertical_font(path, features=None, mort=None):
    order = ['.notdef', 'a', 'a.vert', 'b', 'b.vert', 'c', 'c.vert']
    glyphs = {n: square(100, -50 + 20 * i, 400 + 10 * i, 600 + 15 * i) for i, n in enumerate(order)}
    fb = builder(order, glyphs, {0x41: 'a', 0x42: 'b', 0x43: 'c'})
    gl = fb.font['glyf']
    vm = {}
    for i, n in enumerate(order):
        gl[n].recalcBounds(gl)
        vm[n] = (900 + 5 * i, 800 - gl[n].yMax + i)
    fb.setupVerticalHeader(ascent=500, descent=-500)
    fb.setupVerticalMetrics(vm)
    if features:
        addOpenTypeFeaturesFromString(fb.font, features)
    if mort:
        t = newTable('mort')
        t.data = mort
        t.decompile = lambda data, font: None
        t.compile = lambda font: t.data
        fb.font['mort'] = t
    save(fb, path)


def mort_table():
    entries = [(1, 2), (3, 4), (0xFFFF, 0xFFFF)]
    lookup = struct.pack('>HHHHHH', 6, 4, len(entries), 8, 1, 4)
    lookup += b''.join(struct.pack('>HH', g, s) for g, s in entries)
    rearrangement = struct.pack('>HHI', 16, 0x8000, 1) + b'\0' * 8
    noncontextual = struct.pack('>HHI', 8 + len(lookup), 0x8004, 1) + lookup
    while len(noncontextual) % 4:
        noncontextual += b'\0'
    body = rearrangement + noncontextual
    chain = struct.pack('>IIHH', 1, 12 + 12 + len(body), 1, 2) + struct.pack('>HHII', 0, 0, 1, 1) + body
    return struct.pack('>II', 0x00010000, 1) + chain


# ---- Fonts that need their instructions, collections ----

def tricky_fonts(d):
    fb = builder(ORDER[:3], {n: base_glyphs()[n] for n in ORDER[:3]}, {0x41: 'square'})
    fb.font['OS/2'].achVendID = 'DYNA'
    save(fb, os.path.join(d, 'tricky_vendor.ttf'))
    fb = builder(ORDER[:3], {n: base_glyphs()[n] for n in ORDER[:3]}, {0x41: 'square'})
    fb.font['name'].setName('\uFF2D\uFF33 \u660E\u671D', 1, 3, 1, 0x411)
    save(fb, os.path.join(d, 'tricky_family.ttf'))
    fb = builder(ORDER[:3], {n: base_glyphs()[n] for n in ORDER[:3]}, {0x41: 'square'})
    del fb.font['OS/2']
    save(fb, os.path.join(d, 'no_os2.ttf'))


def collection(path):
    fonts = []
    for name, width in (('Alpha', 300), ('Beta', 500)):
        fb = builder(ORDER[:3], {'.notdef': square(), 'square': square(100, 0, width, 700), 'rounded': rounded()},
                     {0x41: 'square'}, name=name)
        fonts.append(fb.font)
    c = TTCollection()
    c.fonts = fonts
    c.save(path)


def component_chain(path, count=26):
    """Composites of two empty components each; the tests point each at the next to make a chain
    whose full expansion would be 2 ** count loads."""
    order = ['.notdef', 'space'] + ['c%d' % i for i in range(count)]
    glyphs = {'.notdef': square(), 'space': Glyph()}
    for n in order[2:]:
        glyphs[n] = composite(component('space', 1, 1), component('space', 2, 2))
    save(builder(order, glyphs, {0x41: 'c0'}), path)


def build(d):
    os.makedirs(d, exist_ok=True)
    base_font(os.path.join(d, 'base.ttf'))
    lines = []
    for name, fmt, platform, encoding, codec, codes, full in CMAP_CASES:
        cmap_font(os.path.join(d, name), fmt, platform, encoding, codes, full)
        lines += expected_map(name, codec, codes)
    symbol_font(os.path.join(d, 'cmap_symbol.ttf'))
    mac_symbol_font(os.path.join(d, 'cmap_mac_symbol.ttf'))
    preference_font(os.path.join(d, 'cmap_preference.ttf'))
    kern_fonts(d)
    vertical_font(os.path.join(d, 'vert_gsub.ttf'), features='''
        feature ccmp { sub a by b; } ccmp;
        feature liga { sub b by c; } liga;
        feature vert { sub a by a.vert; sub b by b.vert; } vert;''')
    vertical_font(os.path.join(d, 'vert_gsub_range.ttf'), features='''
        feature vert { sub [a b c] by [a.vert b.vert c.vert]; } vert;''')
    vertical_font(os.path.join(d, 'vert_mort.ttf'), mort=mort_table())
    tricky_fonts(d)
    collection(os.path.join(d, 'pair.ttc'))
    component_chain(os.path.join(d, 'chain.ttf'))
    print('\n'.join(lines))
