"""What fontTools reads from TrueType fonts, and small fonts built with fontTools, for the tests
of the TrueType driver.

  ttf_oracle.py dump FONT...   one block per font: metrics, kerning, character map, vertical forms
  ttf_oracle.py build DIR      writes the fixture fonts into DIR and their expectations to stdout
"""
import sys

from fontTools.ttLib import TTFont


def glyph_ids(font):
    return {name: i for i, name in enumerate(font.getGlyphOrder())}


def best_subtable(font):
    """The subtable the driver prefers: format 4 on platform 3, then 1, then any."""
    tables = font['cmap'].tables
    for fmt, plat in ((4, 3), (4, 1), (4, None), (2, 3), (2, 1), (2, None), (0, 3), (0, 1), (0, None),
                      (6, 3), (6, 1), (6, None)):
        for t in tables:
            if t.format == fmt and (plat is None or t.platformID == plat):
                return t
    return None


def vertical_forms(font, ids):
    if 'GSUB' not in font:
        return {}
    gsub = font['GSUB'].table
    pairs = {}
    for rec in gsub.FeatureList.FeatureRecord:
        if rec.FeatureTag != 'vert':
            continue
        for index in rec.Feature.LookupListIndex:
            lookup = gsub.LookupList.Lookup[index]
            for sub in lookup.SubTable:
                if lookup.LookupType == 7:
                    if sub.ExtensionLookupType != 1:
                        continue
                    sub = sub.ExtSubTable
                elif lookup.LookupType != 1:
                    continue
                for g, s in sub.mapping.items():
                    pairs.setdefault(ids[g], ids[s])
        break
    return pairs


def dump(path):
    font = TTFont(path, lazy=True)
    ids = glyph_ids(font)
    out = ['font %s' % path]
    hmtx = font['hmtx']
    for name, i in ids.items():
        aw, lsb = hmtx[name]
        out.append('h %d %d %d' % (i, aw, lsb))
    if 'vmtx' in font:
        vmtx = font['vmtx']
        for name, i in ids.items():
            ah, tsb = vmtx[name]
            out.append('v %d %d %d' % (i, ah, tsb))
    if 'kern' in font:
        for sub in font['kern'].kernTables:
            if sub.format == 0 and sub.coverage & 3 == 1:
                for (l, r), v in sub.kernTable.items():
                    out.append('k %d %d %d' % (ids[l], ids[r], v))
                break
    sub = best_subtable(font)
    for code, name in sorted(sub.cmap.items()):
        if code < 0xFFFF:
            out.append('c %d %d' % (code, ids[name]))
    for g, s in sorted(vertical_forms(font, ids).items()):
        out.append('s %d %d' % (g, s))
    head, hhea, post = font['head'], font['hhea'], font['post']
    os2 = font['OS/2'] if 'OS/2' in font else None
    info = [('units_per_em', head.unitsPerEm), ('ascender', hhea.ascent), ('descender', hhea.descent),
            ('line_gap', hhea.lineGap), ('italic_angle_x65536', round(post.italicAngle * 65536)),
            ('underline_pos', post.underlinePosition), ('underline_width', post.underlineThickness)]
    if os2 is not None:
        info += [('win_ascent', os2.usWinAscent), ('win_descent', os2.usWinDescent),
                 ('strikeout_pos', os2.yStrikeoutPosition), ('strikeout_width', os2.yStrikeoutSize),
                 ('panose', panose_hex(os2))]
    for k, v in info:
        out.append('i %s %s' % (k, v))
    return out


def panose_hex(os2):
    p = os2.panose
    keys = ('bFamilyType', 'bSerifStyle', 'bWeight', 'bProportion', 'bContrast', 'bStrokeVariation',
            'bArmStyle', 'bLetterForm', 'bMidline', 'bXHeight')
    return ''.join('%02x' % getattr(p, k) for k in keys)


def main():
    if sys.argv[1] == 'dump':
        for path in sys.argv[2:]:
            print('\n'.join(dump(path)))
    elif sys.argv[1] == 'build':
        import ttf_fixtures
        ttf_fixtures.build(sys.argv[2])


if __name__ == '__main__':
    main()
