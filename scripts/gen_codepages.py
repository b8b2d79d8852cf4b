#!/usr/bin/env python3
"""Generate the code-page tables of pfvra/ros from the mappings installed on this machine.

Sources: Python's codecs (Windows single-byte code pages, 874, 932, 936, 949, GB 2312) and
perl's Encode module (950, the Macintosh encodings, the PostScript encodings), which ship the
published vendor mappings.  The script applies the library's own additions and exceptions,
checks every table's entry count and the rows the library documents, and writes compact range
tables as C++ include files.  The output is committed; the build never runs this script.

Usage: python3 scripts/gen_codepages.py [output-dir]   (default: pfvra/ros next to this script)

Range format: each table is a list of {first, value, count}: keys first..first+count-1 map to
values value..value+count-1.  To-Unicode tables are keyed by code, from-Unicode tables by
Unicode value; ranges are sorted and never overlap.  A Unicode value that several codes share
keeps one code in the from-Unicode table (the preferred one, see prefer()); the others are
still decoded by the to-Unicode table.
"""
import codecs
import io
import os
import subprocess
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, '..', 'pfvra', 'ros')


def fail(msg):
    sys.exit('gen_codepages: ' + msg)


def check(cond, msg):
    if not cond:
        fail(msg)


# ---------------------------------------------------------------- sources

def py_single(enc):
    """Byte -> code point for every byte the Python codec decodes to one character."""
    m = {}
    for b in range(256):
        try:
            s = bytes([b]).decode(enc)
        except UnicodeDecodeError:
            continue
        if len(s) == 1:
            m[b] = ord(s)
    return m


def py_double(enc, leads, trails=range(0x40, 0x100)):
    m = {}
    for lead in leads:
        for trail in trails:
            try:
                s = bytes([lead, trail]).decode(enc)
            except UnicodeDecodeError:
                continue
            if len(s) == 1:
                m[(lead << 8) | trail] = ord(s)
    return m


PERL_DUMP = r'''
use Encode;
for my $n (@ARGV) {
  print "= $n\n";
  my %single;
  for my $b (0..255) {
    my $s = eval { decode($n, chr($b), Encode::FB_CROAK) };
    next unless defined $s && length($s) > 0;
    $single{$b} = 1;
    printf "%X %s\n", $b, join(" ", map { sprintf "%X", ord } split //, $s);
  }
  next if $n !~ /cp950|MacJapanese/;
  for my $l (0x81..0xFE) {
    next if $single{$l};
    for my $t (0x40..0xFE) {
      my $s = eval { decode($n, chr($l).chr($t), Encode::FB_CROAK) };
      next unless defined $s && length($s) > 0;
      printf "%X %s\n", ($l << 8) | $t, join(" ", map { sprintf "%X", ord } split //, $s);
    }
  }
}
'''

PERL_NAMES = ['cp950', 'MacJapanese', 'MacArabic', 'MacCentralEurRoman', 'MacCroatian',
              'MacCyrillic', 'MacDingbats', 'MacGreek', 'MacHebrew', 'MacIcelandic', 'MacRoman',
              'MacRomanian', 'MacSymbol', 'MacThai', 'MacTurkish', 'AdobeStandardEncoding',
              'AdobeSymbol', 'AdobeZdingbat']


def perl_tables():
    """name -> {code: tuple of code points} from perl's Encode."""
    out = subprocess.run(['perl', '-e', PERL_DUMP] + PERL_NAMES, check=True,
                         capture_output=True, text=True).stdout
    tables, cur = {}, None
    for line in out.splitlines():
        if line.startswith('= '):
            cur = tables.setdefault(line[2:], {})
            continue
        parts = line.split()
        cur[int(parts[0], 16)] = tuple(int(p, 16) for p in parts[1:])
    return tables


def is_hint(cp):
    # Transcoding hints of the Macintosh mappings: private-use marks that tag a variant form.
    return 0xF860 <= cp <= 0xF87F


def one_char(seq):
    """Reduce a published multi-character mapping to one character: drop transcoding hints, take
    the precomposed character whose canonical decomposition is the sequence, else the first."""
    seq = [c for c in seq if not is_hint(c)]
    if len(seq) == 1:
        return seq[0]
    want = ' '.join('%04X' % c for c in seq)
    for cp in range(0xFB00, 0xFB50):
        if unicodedata.decomposition(chr(cp)) == want:
            return cp
    return seq[0]


def single_chars(table, reduce_multi):
    m = {}
    for code, seq in table.items():
        if len(seq) == 1:
            m[code] = seq[0]
        elif reduce_multi:
            m[code] = one_char(seq)
    return m


# ---------------------------------------------------------------- tables

def windows_single(cp, perl):
    m = py_single('cp%d' % cp)
    fill_same = {1250, 1251, 1252, 1253, 1254, 1255, 1257}
    extra = {
        1253: {0xAA: 0xF8F9, 0xD2: 0xF8FA, 0xFF: 0xF8FB},
        1255: {0xCA: 0x05BA, **{b: 0xF88D + b - 0xD9 for b in range(0xD9, 0xE0)},
               0xFB: 0xF894, 0xFC: 0xF895, 0xFF: 0xF896},
        1256: {0x8A: 0x8A, 0x8F: 0x8F, 0x98: 0x98, 0x9A: 0x9A, 0x9F: 0x9F,
               0xAA: 0xF897, 0xC0: 0xF898, 0xFF: 0xF899},
        1257: {0xA1: 0xF8FC, 0xA5: 0xF8FD},
    }.get(cp, {})
    for b, u in extra.items():
        if cp != 1256:
            check(b not in m, 'cp%d 0x%02X is defined by the source' % (cp, b))
        m[b] = u
    if cp in fill_same:
        for b in range(256):
            m.setdefault(b, b)
    return m


def cp874():
    m = py_single('cp874')
    over = {0x80: 0x80, 0x90: 0x90, 0xDB: 0xF71C, 0xDC: 0xF71D,
            0xDD: 0xFFFD, 0xDE: 0xFFFD, 0xFF: 0xFFFD, 0x98: 0x0E31, 0x99: 0x0E4D, 0x9A: 0x0E47}
    for lo, hi, u in ((0x81, 0x84, 0x0E34), (0x86, 0x8A, 0x0E48), (0x8B, 0x8F, 0x0E48),
                      (0x9B, 0x9F, 0x0E48), (0xFC, 0xFE, 0x0E38)):
        for b in range(lo, hi + 1):
            over[b] = u + b - lo
    for b, u in over.items():
        if b != 0x80:
            check(b not in m, 'cp874 0x%02X is defined by the source' % b)
        m[b] = u
    return m


def cp874_from(to):
    # Encoding to 874 uses the standard positions only: the positional forms and the bytes that
    # decode to U+FFFD stay decode-only.
    positional = set(range(0x81, 0x85)) | set(range(0x86, 0x90)) | set(range(0x98, 0xA0)) \
        | set(range(0xFC, 0xFF))
    return {b: u for b, u in to.items() if u != 0xFFFD and b not in positional}


def mac_tables(perl):
    src = {0: 'MacArabic', 1: 'MacCentralEurRoman', 2: 'MacCroatian', 3: 'MacCyrillic',
           4: 'MacDingbats', 5: 'MacGreek', 6: 'MacHebrew', 7: 'MacIcelandic', 9: 'MacRoman',
           10: 'MacRomanian', 11: 'MacSymbol', 12: 'MacThai', 13: 'MacTurkish', 14: 'MacCyrillic'}
    over = {2: {0xDB: 0xA4}, 3: {0xA2: 0xA2, 0xB6: 0x2202, 0xFF: 0xA4},
            5: {0x9C: 0xAD, 0xFF: 0xF8A0}, 7: {0xDB: 0xA4},
            10: {0xAF: 0x53, 0xBF: 0x73, 0xDE: 0x54, 0xDF: 0x74, 0xDB: 0xA4}, 14: {0xFF: 0xA4}}
    out = {}
    for tid, name in src.items():
        m = single_chars(perl[name], reduce_multi=True)
        if tid in (0, 6):
            # The right-to-left encodings give ASCII punctuation only as direction-tagged forms;
            # the bytes 0x20-0x7E are plain ASCII.
            for b in range(0x20, 0x7F):
                m.setdefault(b, b)
        m.update(over.get(tid, {}))
        m.pop(0x7F, None)
        out[tid] = m
    # The Ukrainian table is the Cyrillic one with its Ukrainian letters.
    check(out[14][0xA2] == 0x0490 and out[14][0xB6] == 0x0491, 'Cyrillic source lacks Ukrainian')
    return out


def ps_tables(perl):
    std = single_chars(perl['AdobeStandardEncoding'], False)
    sym = single_chars(perl['AdobeSymbol'], False)
    zapf = single_chars(perl['AdobeZdingbat'], False)
    # Symbol: the fragments of large brackets and the integral extender are glyph fragments with no
    # character of their own (private-use in the published mapping): left out.
    for b in list(range(0xE6, 0xF0)) + [0xF4] + list(range(0xF6, 0xFF)):
        check(0xF8E5 <= sym.pop(b) <= 0xF8FE, 'Symbol 0x%02X is not a bracket fragment' % b)
    # ZapfDingbats: the fourteen ornaments at 0x80-0x8D are private-use in the published mapping,
    # and 0xD5-0xD7 repeat the ordinary arrows U+2192, U+2194, U+2195: left out so that encoding
    # an ordinary arrow does not pick a dingbat.
    for b in list(range(0x80, 0x8E)):
        check(0xF8D7 <= zapf.pop(b) <= 0xF8E4, 'ZapfDingbats 0x%02X is not private-use' % b)
    for b, u in ((0xD5, 0x2192), (0xD6, 0x2194), (0xD7, 0x2195)):
        check(zapf.pop(b) == u, 'ZapfDingbats 0x%02X' % b)
    return {15: std, 16: sym, 17: zapf}


def gbk():
    to = {b: b for b in range(0x80)}
    dbcs = py_double('cp936', range(0x81, 0xFF))
    check(len(dbcs) == 21791, 'cp936 double-byte count %d' % len(dbcs))
    to.update(dbcs)
    frm = {}
    gb = py_double('gb2312', range(0xA1, 0xF8), range(0xA1, 0xFF))
    for code in gb:
        frm[code - 0x8080] = dbcs[code]   # the code page's own character at that position
    return to, frm


def uhc():
    dbcs = py_double('cp949', range(0x81, 0xFF))
    # The euro and registered signs at 0xA2E6 and 0xA2E7 are later additions to the code page.
    check(dbcs.pop(0xA2E6) == 0x20AC and dbcs.pop(0xA2E7) == 0xAE, 'cp949 late additions')
    to = {b: b for b in range(0x80)}
    to.update(dbcs)
    return to, dict(dbcs)


def big5(perl):
    to = {b: b for b in range(0x80)}
    for code, seq in perl['cp950'].items():
        if code > 0xFF and len(seq) == 1 and not 0xE000 <= seq[0] <= 0xF8FF:
            to[code] = seq[0]
    # The euro at 0xA3E1 is a later addition to the code page.
    check(to.pop(0xA3E1) == 0x20AC, 'cp950 euro')
    # Python's cp950 agrees on every pair (it adds the rows 0xC6A1-0xC8FE that the code page
    # leaves to user-defined characters).
    py = py_double('cp950', range(0x81, 0xFF))
    check(all(py.get(c) == u for c, u in to.items() if c > 0xFF), 'cp950 sources disagree')
    return to


def shift_jis(perl):
    win_s = py_single('cp932')
    win_d = {c: u for c, u in py_double('cp932', list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD))).items()
             if not 0xF0 <= c >> 8 <= 0xF9}     # user-defined rows are computed
    jis = py_double('shift_jis', list(range(0x81, 0xA0)) + list(range(0xE0, 0xF0)))
    check(len(jis) == 6879, 'JIS X 0208 count')
    mac = {}
    for code, seq in perl['MacJapanese'].items():
        mac[code] = seq[0] if len(seq) == 1 else one_char(seq)
    main = {b: b for b in range(0x20, 0x7F)}
    main[0xA0] = 0xA0
    for b in range(0xA1, 0xE0):
        check(win_s[b] == mac[b] == 0xFF61 + b - 0xA1, 'katakana 0x%02X' % b)
        main[b] = win_s[b]
    # Characters of JIS X 0208 on which the two vendors' mappings differ go to the additions.  The
    # full-width forms of the three JIS-Roman characters that differ from ASCII (overline,
    # backslash, yen: 0x8150, 0x815F, 0x818F) are kept with the additions as well, since the
    # vendors' mappings have disagreed on them over time.
    moved = {0x8150, 0x815F, 0x818F}
    win_add, mac_add = {}, {}
    for code in jis:
        if code in moved or win_d[code] != mac.get(code):
            win_add[code] = win_d[code]
            mac_add[code] = mac[code]
        else:
            main[code] = win_d[code]
    for b in list(range(0x20)) + [0x7F]:
        win_add[b] = b
    for code, u in win_d.items():
        if code not in jis:
            win_add[code] = u        # row 13 and the two extension rows
    for code, u in mac.items():
        if code in main or code in mac_add or code < 0x20 or code == 0x5C or code == 0xA0:
            continue
        mac_add[code] = u
    return main, win_add, mac_add


# ---------------------------------------------------------------- output

def prefer_lowest(code):
    return (0, code)


def prefer_cp932(code):
    # Code page 932 encodes a character that both its NEC-selected rows (0xED, 0xEE) and another
    # row hold with the other row.
    return (1 if code >> 8 in (0xED, 0xEE) else 0, code)


def ranges(pairs):
    """pairs sorted by key, keys unique -> [(first, value, count)]"""
    out = []
    for k, v in pairs:
        if out and out[-1][0] + out[-1][2] == k and out[-1][1] + out[-1][2] == v:
            out[-1][2] += 1
        else:
            out.append([k, v, 1])
    return out


def from_pairs(to, prefer):
    best = {}
    for code, u in to.items():
        if u not in best or prefer(code) < prefer(best[u]):
            best[u] = code
    return sorted(best.items())


def emit_ranges(f, name, rs):
    f.write('static const ros_range %s[] = {\n' % name)
    line = ''
    for first, value, count in rs:
        item = '{%d,%d,%d},' % (first, value, count)
        if len(line) + len(item) > 100:
            f.write(line + '\n')
            line = ''
        line += item
    f.write(line + '\n};\n')
    # index[h] = the number of ranges that start below h * 256: a key's range is found among
    # the ranges index[h] - 1 .. index[h + 1] - 1 of its high byte h.
    index = [sum(1 for r in rs if r[0] < h << 8) for h in range(257)]
    f.write('static const u16 %s_index[257] = {\n' % name)
    for i in range(0, 257, 16):
        f.write(','.join(str(v) for v in index[i:i + 16]) + ',\n')
    f.write('};\n')
    return len(rs)


def emit_table(f, name, to, frm, prefer=prefer_lowest):
    """to: code -> unicode; frm: code -> unicode (the pairs the from-Unicode side holds, or None)"""
    for k, v in list(to.items()) + list((frm or {}).items()):
        check(0 <= k <= 0xFFFF and 0 <= v <= 0xFFFF, '%s pair out of range' % name)
    n_to = emit_ranges(f, name + '_to', ranges(sorted(to.items())))
    if frm is not None:
        n_from = emit_ranges(f, name + '_from', ranges(from_pairs(frm, prefer)))
        f.write('extern const ros_table ros_tab_%s = {%s_to, %s_to_index, %d, '
                '%s_from, %s_from_index, %d};\n\n' % (name, name, name, n_to, name, name, n_from))
    else:
        f.write('extern const ros_table ros_tab_%s = {%s_to, %s_to_index, %d, nullptr, nullptr, 0};'
                '\n\n' % (name, name, name, n_to))


HEADER = ('// Generated by scripts/gen_codepages.py from the mappings installed on the build machine.\n'
          '// Do not edit: change the script and run it again.\n')


# Files are rendered in memory and written only once every table has passed its checks, so a
# failed check leaves the committed tables as they were rather than half regenerated.
PENDING = []


def write(fname, body):
    f = io.StringIO()
    f.write(HEADER)
    body(f)
    text = f.getvalue()
    check(len(text) < 1 << 20, '%s is %d bytes' % (fname, len(text)))
    PENDING.append((fname, text))


def flush():
    for fname, text in PENDING:
        with open(os.path.join(OUT, fname), 'w') as f:
            f.write(text)
        print('%s: %d bytes' % (fname, len(text)))


def expect_rows(name, m, rows):
    for code, u in rows.items():
        check(m.get(code) == u, '%s 0x%X -> %s, expected U+%04X' % (
            name, code, 'U+%04X' % m[code] if code in m else 'none', u))


def main():
    perl = perl_tables()
    counts = {}

    win = {cp: windows_single(cp, perl) for cp in (1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257)}
    win[1299] = {b: b for b in range(256)}
    t874 = cp874()
    mac = mac_tables(perl)
    ps = ps_tables(perl)
    for cp, m in win.items():
        check(len(m) == 256, 'cp%d has %d entries' % (cp, len(m)))
    check(len(t874) == 256, 'cp874 has %d entries' % len(t874))
    mac_counts = {4: 234, 6: 255, 11: 222, 12: 249}
    for tid, m in mac.items():
        check(len(m) == mac_counts.get(tid, 255), 'Macintosh %d has %d entries' % (tid, len(m)))
        check(0x7F not in m, 'Macintosh %d maps 0x7F' % tid)
    for tid, n in ((15, 181), (16, 201), (17, 217)):
        check(len(ps[tid]) == n, 'PostScript %d has %d entries' % (tid, len(ps[tid])))
    expect_rows('cp1252', win[1252], {0x80: 0x20AC, 0x81: 0x81})
    expect_rows('cp874', t874, {0x80: 0x80, 0xDB: 0xF71C, 0x8B: 0x0E48, 0xFE: 0x0E3A})
    expect_rows('mac Dingbats', mac[4], {0x25: 0x260E, 0x21: 0x2701, 0xFE: 0x27BE})
    expect_rows('mac Symbol', mac[11], {0x22: 0x2200, 0x24: 0x2203, 0x41: 0x0391})
    expect_rows('mac Thai', mac[12], {0x80: 0xAB, 0x83: 0x0E48, 0xFA: 0xAE, 0xFB: 0xA9})
    expect_rows('ps Standard', ps[15], {0xFA: 0x0153, 0xFB: 0xDF})
    expect_rows('ps Symbol', ps[16], {0xA9: 0x2665, 0xF2: 0x222B})
    expect_rows('ps ZapfDingbats', ps[17], {0x21: 0x2701, 0xFE: 0x27BE})

    def singles(f):
        for cp, m in sorted(win.items()):
            emit_table(f, 'cp%d' % cp, m, m)
        emit_table(f, 'cp874', t874, cp874_from(t874))
        for tid, m in sorted(mac.items()):
            emit_table(f, 'mac%d' % tid, m, m)
        for tid, m in sorted(ps.items()):
            emit_table(f, 'ps%d' % tid, m, m)
    write('ros_tab_single.inc', singles)

    to936, from936 = gbk()
    check(len(to936) == 21919 and len(from936) == 7445, 'cp936 counts %d %d' % (len(to936), len(from936)))
    write('ros_tab_936.inc', lambda f: emit_table(f, 'cp936', to936, from936))

    to949, from949 = uhc()
    check(len(to949) == 17174 and len(from949) == 17046, 'cp949 counts %d %d' % (len(to949), len(from949)))
    write('ros_tab_949.inc', lambda f: emit_table(f, 'cp949', to949, from949))

    to950 = big5(perl)
    check(len(to950) == 13630, 'cp950 count %d' % len(to950))
    check(sorted(c for c, u in to950.items() if u == 0x2550) == [0xA2A4, 0xF9F9], 'cp950 U+2550')
    write('ros_tab_950.inc', lambda f: emit_table(f, 'cp950', to950, to950))

    main_t, win_add, mac_add = shift_jis(perl)
    check(len(main_t) == 7028, 'Shift-JIS main count %d' % len(main_t))
    check(len(win_add) == 888, 'Shift-JIS Windows additions count %d' % len(win_add))
    check(len(mac_add) == 327, 'Shift-JIS Macintosh additions count %d' % len(mac_add))
    expect_rows('Shift-JIS Macintosh', mac_add, {0x8540: 0x2460, 0xFD: 0xA9})

    def sjis(f):
        emit_table(f, 'sjis_main', main_t, main_t)
        emit_table(f, 'sjis_win', win_add, win_add, prefer_cp932)
        emit_table(f, 'sjis_mac', mac_add, mac_add)
    write('ros_tab_sjis.inc', sjis)
    flush()


if __name__ == '__main__':
    main()
