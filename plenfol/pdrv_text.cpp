// Text: strings become character codes with their advances in a font the interpreter loads by
// family name, from an embedded TrueType file, or from glyph outlines the driver sends itself.
// Font definitions are kept per document and written before the pages that use them.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "plenfol/pdrv.h"
#include "platform/win32/w32_base.h"

// The record holds its own copy of the TrueType bytes in tt, and pdrv_download_fonts embeds them
// in the job.
#define PDRV_FONT_FILE 0x1u
// Set once the font's definition has been spooled, so a later download skips the record unless
// glyphs are waiting.
#define PDRV_FONT_DEFINED 0x2u
#define PDRV_FONT_OUTLINE 0x4u
// Set when collect_outlines adds a glyph. It brings an already defined outline font back into
// pdrv_download_fonts, so one font can gain characters over several downloads.
#define PDRV_FONT_WAITING 0x8u

// One subpath as a chain of cubic Bezier curves: a start point, then three points per curve, so
// count is 3k + 1. The points run past the declared array, and the allocation must include room
// for them.
struct pdrv_piece {
    pdrv_piece *next;
    uint32_t count;
    int32_t points[1];   // count pairs, thousandths of an em, y upward
};

// A character of an outline font. The list is kept in ascending code order without duplicates. A
// glyph without an outline is recorded too, with null pieces, so it is not requested again.
struct pdrv_glyph {
    pdrv_glyph *next;
    uint16_t code;
    uint32_t flags;      // 0x2 written
    // Freed and set to null once written; the glyph record itself stays to mark the code as known.
    pdrv_piece *pieces;
};

// A font of one document. Its position in the list is its number in the interpreter's fnts array,
// so records are appended at the tail and must not be reordered or removed singly.
struct pdrv_font {
    ULONG_PTR tt_uniq, file;
    pdrv_font *next;
    uint32_t flags;
    int generic;         // 0 FixedWidth, 1 Serif, 2 SansSerif
    int subst;           // 0 none, 1 Gothic, 2 Mincho
    char family[92];
    FLONG type;
    USHORT weight;
    LONG italic;
    // Owned copy of the font file, released as soon as it has been spooled.
    uint8_t *tt;
    ULONG tt_size;
    pdrv_glyph *glyphs;
};

namespace {

const char *const generic_names[3] = {"FixedWidth", "Serif", "SansSerif"};
const char gothic_sjis[] = "@\x82\x6C\x82\x72\x20\x83\x53\x83\x56\x83\x62\x83\x4E";
const char mincho_sjis[] = "@\x82\x6C\x82\x72\x20\x96\xBE\x92\xA9";

void free_glyphs(pdrv_job *j, pdrv_glyph *g)
{
    while (g) {
        pdrv_glyph *next = g->next;
        for (pdrv_piece *p = g->pieces; p;) {
            pdrv_piece *n = p->next;
            pdrv_heap_free(j->heap, p);
            p = n;
        }
        pdrv_heap_free(j->heap, g);
        g = next;
    }
}

// Applies the linear part of the transform alone. The translation is left out because the callers
// pass em vectors, not positions.
void transform(const XFORML &x, double a, double b, double *ox, double *oy)
{
    *ox = a * x.eM11 + b * x.eM21;
    *oy = a * x.eM12 + b * x.eM22;
}

// Rounds to the nearest integer and clamps to two thousand million either way first, because
// converting an out-of-range double to int32_t is undefined.
int32_t hypot_of(double x, double y)
{
    auto clamp = [](double v) { return (int32_t)std::max(-2.0e9, std::min(2.0e9, v)); };
    return pdrv_isqrt_hypot(clamp(std::floor(x + 0.5)), clamp(std::floor(y + 0.5)));
}

// The outline of a glyph (device 28.4 units) as pieces in thousandths of an em, y upward.
pdrv_piece *outline_pieces(pdrv_job *j, PATHOBJ *path, const XFORML &x, USHORT upem, bool *failed)
{
    double det = (double)x.eM11 * x.eM22 - (double)x.eM12 * x.eM21;
    // A singular transform cannot be inverted. This returns null without setting failed, so the
    // caller records a glyph with no pieces instead of reporting lack of memory.
    if (det == 0 || !upem)
        return nullptr;
    double f = 1000.0 / upem;
    auto map = [&](POINTFIX p, int32_t *out) {
        // Back to font units, then thousandths of an em.
        double dx = p.x, dy = p.y;
        // Multiplies by the inverse of the 2x2 matrix. There is no division by 16 here, since the
        // transform is taken to yield 28.4 units as well, just as the size computation in
        // pdrv_emit_font_select does. With 2048 units per em, u = 1024 becomes 500.
        double u = (dx * x.eM22 - dy * x.eM21) / det, v = (dy * x.eM11 - dx * x.eM12) / det;
        out[0] = (int32_t)std::floor(u * f + 0.5);
        out[1] = -(int32_t)std::floor(v * f + 0.5);
    };
    pdrv_piece *first = nullptr, **tail = &first;
    // Points of the piece being built.
    int32_t *pts = nullptr;
    uint32_t n = 0, cap = 0;
    int32_t start[2] = {0, 0};
    // Appends a point, doubling the buffer from 64 points. Growth beyond 1048576 points is refused
    // and reported like an allocation failure.
    auto push = [&](const int32_t *p) {
        if (n == cap) {
            uint32_t c = cap ? cap * 2 : 64;
            if (c > (1u << 20))
                return false;
            auto *m = (int32_t *)pdrv_heap_alloc(j->heap, (size_t)c * 8);
            if (!m)
                return false;
            if (pts)
                memcpy(m, pts, (size_t)n * 8);
            pdrv_heap_free(j->heap, pts);
            pts = m, cap = c;
        }
        pts[2 * n] = p[0], pts[2 * n + 1] = p[1];
        n++;
        return true;
    };
    // Writes a straight line as a cubic with control points p, q, q, so that a piece consists of
    // curves alone. It needs at least one point in the buffer.
    auto line_to = [&](const int32_t *q) {
        // Copied out first, because push may move the buffer and free the old one.
        int32_t p[2] = {pts[2 * (n - 1)], pts[2 * (n - 1) + 1]};
        return push(p) && push(q) && push(q);
    };
    // Turns the collected points into a piece and empties the buffer, whose memory the next
    // subpath reuses. The link of the new piece is not set here, so the list relies on
    // pdrv_heap_alloc returning zeroed memory.
    auto close_piece = [&]() {
        // Keeps a start point plus whole curves; other counts are dropped without an error. A
        // closed triangle has 1 + 3 * 3 = 10 points, and 10 % 3 is 1.
        if (n && n % 3 == 1) {
            auto *piece = (pdrv_piece *)pdrv_heap_alloc(j->heap, sizeof(pdrv_piece) + (size_t)n * 8);
            if (!piece)
                return false;
            piece->count = n;
            memcpy(piece->points, pts, (size_t)n * 8);
            *tail = piece;
            tail = &piece->next;
        }
        n = 0;
        return true;
    };
    bool ok = true;
    PATHDATA d;
    PATHOBJ_vEnumStart(path);
    BOOL more;
    do {
        more = PATHOBJ_bEnum(path, &d);
        ULONG i = 0;
        // A subpath may span several enumeration records, so the buffer and start live outside the
        // loop and are reset just when a new subpath begins.
        if (d.flags & PD_BEGINSUBPATH) {
            ok = ok && close_piece();
            if (d.count) {
                map(d.pptfx[0], start);
                ok = ok && push(start);
                i = 1;
            }
        }
        for (; ok && i < d.count; i++) {
            int32_t q[2];
            map(d.pptfx[i], q);
            if (!n)
                ok = push(q);
            else
                ok = (d.flags & PD_BEZIERS) ? push(q) : line_to(q);
        }
        // Adds the closing line unless the last point already equals the start, which would give a
        // curve of zero length.
        if (ok && n && (d.flags & PD_CLOSEFIGURE) && (pts[2 * (n - 1)] != start[0] || pts[2 * (n - 1) + 1] != start[1]))
            ok = line_to(start);
    } while (more && ok);
    // The last subpath has no following begin record to close it.
    ok = ok && close_piece();
    pdrv_heap_free(j->heap, pts);
    if (!ok) {
        *failed = true;
        // On failure the finished pieces are released as well, so the caller never receives a
        // partial outline.
        for (pdrv_piece *p = first; p;) {
            pdrv_piece *next = p->next;
            pdrv_heap_free(j->heap, p);
            p = next;
        }
        return nullptr;
    }
    return first;
}

// Collects the outlines of the string's characters the font record has not seen yet.
int collect_outlines(pdrv_job *j, pdrv_font *f, FONTOBJ *fo, STROBJ *str, const XFORML &x, USHORT upem)
{
    struct pair {
        uint16_t code;
        GLYPHPOS *pos;
    };
    ULONG total = str->cGlyphs;
    // Sized for the whole string because a batch may hold every glyph; the array is reused from
    // batch to batch.
    auto *pairs = (pair *)pdrv_heap_alloc(j->heap, sizeof(pair) * (total ? total : 1));
    if (!pairs)
        return 0;
    ULONG index = 0;
    bool ok = true;
    // Pairs the glyph positions with the string's codes by index, so batches must be handled in
    // enumeration order. Sorting puts repeated codes side by side.
    auto batch = [&](GLYPHPOS *gp, ULONG count) {
        ULONG m = 0;
        for (ULONG i = 0; i < count && index + i < total; i++)
            pairs[m++] = {(uint16_t)str->pwszOrg[index + i], &gp[i]};
        index += count;
        std::sort(pairs, pairs + m, [](const pair &a, const pair &b) { return a.code < b.code; });
        for (ULONG i = 0; ok && i < m; i++) {
            // The first of the equal codes has already been dealt with, so the list walk can be
            // skipped.
            if (i && pairs[i].code == pairs[i - 1].code)
                continue;
            // Finds the insertion point that keeps the list sorted. A code already present keeps
            // its first outline, whatever size it was collected at; this works because the pieces
            // are relative to the em.
            pdrv_glyph **at = &f->glyphs;
            while (*at && (*at)->code < pairs[i].code)
                at = &(*at)->next;
            if (*at && (*at)->code == pairs[i].code)
                continue;
            PATHOBJ *path = nullptr;
            // The glyph definition is a union, and for a raster font it holds a bitmap rather than
            // a path. In that case the path is requested from the engine.
            if (pairs[i].pos->pgdf && pairs[i].pos->pgdf->ppo && !(fo->flFontType & FO_TYPE_RASTER)) {
                path = pairs[i].pos->pgdf->ppo;
            } else {
                HGLYPH h = pairs[i].pos->hg;
                void *out = nullptr;
                if (FONTOBJ_cGetGlyphs(fo, FO_PATHOBJ, 1, &h, &out) == 1)
                    path = (PATHOBJ *)out;
            }
            auto *g = (pdrv_glyph *)pdrv_heap_alloc(j->heap, sizeof(pdrv_glyph));
            if (!g) {
                ok = false;
                break;
            }
            bool failed = false;
            g->code = pairs[i].code;
            g->pieces = path ? outline_pieces(j, path, x, upem, &failed) : nullptr;
            // The glyph is not linked in, so a later string can try this code again. Glyphs
            // inserted earlier remain valid.
            if (failed) {
                pdrv_heap_free(j->heap, g);
                ok = false;
                break;
            }
            g->next = *at;
            *at = g;
            f->flags |= PDRV_FONT_WAITING;
        }
    };
    if (str->pgp) {
        batch(str->pgp, total);
    } else {
        STROBJ_vEnumStart(str);
        BOOL more;
        do {
            ULONG count = 0;
            GLYPHPOS *gp = nullptr;
            more = STROBJ_bEnum(str, &count, &gp);
            if (count > total - index)
                count = total - index;
            if (gp && count)
                batch(gp, count);
        } while (more && ok && index < total);
    }
    pdrv_heap_free(j->heap, pairs);
    return ok ? 1 : 0;
}

// Builds a record from the font's metrics. It leaves next, glyphs and tt unset and only adds bits
// to flags, so it relies on zeroed memory. The family name must fit 92 bytes with its terminator;
// the caller cuts it at 64 characters.
pdrv_font *new_font(pdrv_job *j, FONTOBJ *fo, IFIMETRICS *ifi, int generic, int subst, const char *family,
                    bool outline)
{
    auto *f = (pdrv_font *)pdrv_heap_alloc(j->heap, sizeof(pdrv_font));
    if (!f)
        return nullptr;
    f->tt_uniq = fo->iTTUniq, f->file = fo->iFile;
    f->generic = generic, f->subst = subst;
    memcpy(f->family, family, strlen(family) + 1);
    f->type = fo->flFontType;
    f->weight = ifi->usWinWeight;
    f->italic = ifi->lItalicAngle;
    if (outline) {
        f->flags |= PDRV_FONT_OUTLINE;
    } else if (strstr(family, ".TMP") || strstr(family, ".tmp")) {
        ULONG size = 0;
        // The bytes are copied because they are spooled later, by pdrv_download_fonts. If the
        // engine supplies none, the record stays without PDRV_FONT_FILE and is loaded by family
        // name.
        void *data = FONTOBJ_pvTrueTypeFontFile(fo, &size);
        if (data && size) {
            f->tt = (uint8_t *)pdrv_heap_alloc(j->heap, size);
            if (!f->tt) {
                pdrv_heap_free(j->heap, f);
                return nullptr;
            }
            memcpy(f->tt, data, size);
            f->tt_size = size;
            f->flags |= PDRV_FONT_FILE;
        }
    }
    return f;
}

// Breaks between items once the column has passed 76, so a line can exceed that by one item. The
// caller supplies the break text, since a plain newline does not suit the inside of a quoted
// string.
int put_line_break(pdrv_job *j, int *column, const char *brk)
{
    if (*column <= 76)
        return 1;
    *column = 0;
    return pdrv_emits(j, brk) >= 0;
}

long put(pdrv_job *j, int *column, const char *format, ...)
{
    char buf[64];
    va_list ap;
    va_start(ap, format);
    int n = pdrv_vformat(buf, sizeof buf, format, ap);
    va_end(ap);
    *column += n;
    return pdrv_emit(j, buf, (uint32_t)n);
}

// Prints a value given in tenths, without a zero fraction: -125 gives -12.5 and 120 gives 12. The
// unsigned negation also handles the smallest int32_t, which has no positive counterpart.
int put_tenths(pdrv_job *j, int *column, const char *lead, int32_t v)
{
    bool neg = v < 0;
    uint32_t m = neg ? 0u - (uint32_t)v : (uint32_t)v;
    if (m % 10)
        return put(j, column, "%s%s%u.%u", lead, neg ? "-" : "", m / 10, m % 10) >= 0;
    return put(j, column, "%s%s%u", lead, neg ? "-" : "", m / 10) >= 0;
}

// One batch of glyphs: the move, the character array and the advances.
int write_batch(pdrv_job *j, STROBJ *str, GLYPHPOS *gp, ULONG count, ULONG first_index)
{
    // Device y grows downward and page y upward, hence the subtraction from the page height.
    LONG H = j->lay.px_h;
    if (pdrv_emitf(j, "m(%d,%d);\n", gp[0].ptl.x, H - gp[0].ptl.y) < 0)
        return 0;
    int column = 0;
    for (ULONG i = 0; i < count; i++) {
        int code = str->pwszOrg[first_index + i];
        if (code == 10)
            code = 13;
        if (!put_line_break(j, &column, "\n") || put(j, &column, i ? ",%d" : "txt=t([array %d", code) < 0)
            return 0;
    }
    // A single character has no advances, so the call ends right after the array.
    if (count == 1)
        return pdrv_emits(j, "]);\n") >= 0;
    bool horizontal = (str->flAccel & SO_HORIZONTAL) != 0, vertical = (str->flAccel & SO_VERTICAL) != 0;
    int32_t total = 0;
    for (ULONG i = 1; i < count; i++) {
        // The first advance closes the array and opens the string: codes 72,105,33 with advances
        // 12 and 8 give txt=t([array 72,105,33], "12 8");
        const char *lead = i == 1 ? "], \"" : " ";
        int32_t dx = gp[i].ptl.x - gp[i - 1].ptl.x, dy = gp[i].ptl.y - gp[i - 1].ptl.y;
        // From the second advance on the output is inside the quoted string, so the line is
        // continued with a backslash.
        if (i > 1 && !put_line_break(j, &column, " \\\n"))
            return 0;
        if (horizontal || vertical) {
            if (put(j, &column, "%s%d", lead, horizontal ? dx : dy) < 0)
                return 0;
            continue;
        }
        int32_t adv;
        int32_t fx = gp[i].ptl.x - gp[0].ptl.x, fy = gp[i].ptl.y - gp[0].ptl.y;
        // Diagonal advances are the rounded distance from the first glyph minus what has been
        // written, so rounding up does not accumulate. Steps of (1,1) give 15, then 29 - 15 = 14,
        // then 43 - 29 = 14 tenths, not 15 each time.
        if (i > 1 && dx && dy)
            adv = pdrv_isqrt_hypot(10 * fx, 10 * fy) - total;
        else
            adv = pdrv_isqrt_hypot(10 * dx, 10 * dy);
        total += adv;
        if (!put_tenths(j, &column, lead, adv))
            return 0;
    }
    return pdrv_emits(j, "\");\n") >= 0;
}

// Paints the current text (and rectangles) with the foreground brush; simulated bold strokes it too.
int paint(pdrv_job *j, FONTOBJ *fo, BRUSHOBJ *brush, POINTL *origin, MIX mix, uint32_t shape, const POINTL &at,
          bool more)
{
    // The mix holds the foreground operation in its low byte and the background operation in the
    // next.
    int fg = (int)(mix & 0xFF), bg = (int)((mix >> 8) & 0xFF);
    uint32_t s = shape;
    if (!pdrv_emit_composite(j, brush, origin, &s, fg, bg))
        return 0;
    if (!(fo->flFontType & FO_SIM_BOLD))
        return 1;
    // The stroke for simulated bold is a fiftieth of the larger font size: a size of 100 gives a
    // width of 2.
    float w = (float)std::max(j->text.size_x, j->text.size_y) / 50.0f;
    // While PDRV_TEXT_STYLE is set, gc_font_draw_style(1) has to be sent before the next text. It
    // is sent below if more batches follow; otherwise the flag stays set for the next DrvTextOut.
    if (!(j->text.flags & PDRV_TEXT_STYLE)) {
        j->text.flags |= PDRV_TEXT_STYLE;
        if (pdrv_emits(j, "gc_font_draw_style(0);\n") < 0)
            return 0;
    }
    if (!pdrv_set_draw_style(j, 3) || !pdrv_set_width(j, w) || !pdrv_set_dash_off(j) ||
        pdrv_emitf(j, "m(%d,%d);\n", at.x, j->lay.px_h - at.y) < 0 || !pdrv_emit_composite(j, brush, origin, &s, fg, bg))
        return 0;
    if (more) {
        j->text.flags &= ~PDRV_TEXT_STYLE;
        return pdrv_set_draw_style(j, 2) && pdrv_emits(j, "gc_font_draw_style(1);\n") >= 0;
    }
    return 1;
}

} // namespace

// Returns the length rounded up, that is the smallest r with r * r >= a * a + b * b. For 3 and 4
// it is 5, for 1 and 1 it is 2. The two loops correct the floating-point estimate, which can be
// off for large sums.
int32_t pdrv_isqrt_hypot(int32_t a, int32_t b)
{
    int64_t x = a < 0 ? -(int64_t)a : a, y = b < 0 ? -(int64_t)b : b;
    if (!x)
        return (int32_t)y;
    if (!y)
        return (int32_t)x;
    uint64_t s = (uint64_t)(x * x) + (uint64_t)(y * y);
    uint64_t r = (uint64_t)std::sqrt((double)s);
    while (r * r < s)
        r++;
    while (r && (r - 1) * (r - 1) >= s)
        r--;
    return (int32_t)r;
}

// Selects the font in the interpreter, sending commands just when the cached text state differs,
// and collects new outlines for str. Returns 0 for fonts it cannot express, such as device fonts
// and those that are neither TrueType nor able to return outlines.
int pdrv_emit_font_select(pdrv_job *j, FONTOBJ *fo, STROBJ *str)
{
    IFIMETRICS *ifi = FONTOBJ_pifi(fo);
    if (!ifi || !ifi->fwdUnitsPerEm)
        return 0;
    bool tt = (ifi->flInfo & FM_INFO_TECH_TRUETYPE) != 0;
    if (!tt && !((ifi->flInfo & FM_INFO_TECH_OUTLINE_NOT_TRUETYPE) && (ifi->flInfo & FM_INFO_RETURNS_OUTLINES)))
        return 0;
    bool outline = !tt || j->dm.priv.font_mode == 2;
    XFORMOBJ *xo = FONTOBJ_pxoGetXform(fo);
    if (!xo || (fo->flFontType & FO_TYPE_DEVICE))
        return 0;
    XFORML x;
    XFORMOBJ_iGetXform(xo, &x);
    pdrv_text_state &t = j->text;
    double vx, vy, hx, hy, mx, my, bx, by;
    USHORT upem = ifi->fwdUnitsPerEm;
    transform(x, 0, upem, &vx, &vy);
    transform(x, upem, 0, &hx, &hy);
    transform(x, 1000, 1000, &mx, &my);
    transform(x, 1000, 0, &bx, &by);
    // The lengths of the transformed em vectors are in 28.4 units, so dividing by 16 gives pixels:
    // a vector of length 1600 is a size of 100.
    int32_t size_y = hypot_of(vx, vy) / 16, size_x = hypot_of(hx, hy) / 16;
    // The unit square keeps its turning sense unless the transform mirrors.
    bool mirrored = (double)x.eM11 * x.eM22 - (double)x.eM12 * x.eM21 < 0 || (mx == 0 && my == 0);
    if (mirrored)
        t.flags |= PDRV_TEXT_MIRRORED;
    else
        t.flags &= ~PDRV_TEXT_MIRRORED;
    double len = std::sqrt(bx * bx + by * by);
    // Direction of the baseline. If it collapses to zero length, the text is treated as unrotated.
    float sine = len > 0 ? (float)(by / len) : 0, cosine = len > 0 ? (float)(bx / len) : 1;
    bool bold = (fo->flFontType & FO_SIM_BOLD) != 0;
    if (!pdrv_set_antialias(j, ifi->jWinCharSet == 0 || ifi->jWinCharSet == 2 || bold))
        return 0;
    bool changed = !t.selected || t.font_uniq != fo->iUniq || t.sine != sine || t.cosine != cosine ||
                   t.size_x != size_x || t.size_y != size_y || (outline && t.type != fo->flFontType);
    if (changed) {
        // A change of size or angle alone keeps the current font number. The document's list is
        // searched only when the font file changes or, for outlines, the simulation type.
        if (!t.selected || t.tt_uniq != fo->iTTUniq || t.file != fo->iFile || (outline && t.type != fo->flFontType)) {
            char family[92] = {};
            for (int i = 0; i < 64 && ifi->wszFamilyName[i]; i++) {
                WCHAR c = ifi->wszFamilyName[i];
                // Characters above 0xFF become question marks. The zero-filled buffer keeps the
                // name terminated.
                family[i] = c < 0x100 ? (char)c : '?';
            }
            int pitch = ifi->jWinPitchAndFamily & 3, fam = ifi->jWinPitchAndFamily & 0xF0;
            // The low two bits are the pitch and the high four the family: 0x31 gives FixedWidth,
            // 0x22 SansSerif and 0x12 Serif.
            int generic = (pitch == FIXED_PITCH || fam == FF_MODERN) ? 0 : fam == FF_SWISS ? 2 : 1;
            int subst = 0;
            // On Windows a leading @ marks the variant of a font for vertical writing. Serif faces
            // get the Mincho substitute, others the Gothic one.
            if (family[0] == '@') {
                subst = generic == 1 ? 2 : 1;
                t.flags |= PDRV_TEXT_STYLE;
            } else {
                t.flags &= ~PDRV_TEXT_STYLE;
            }
            pdrv_document *d = j->documents;
            if (!d)
                return 0;
            int index = 0;
            pdrv_font **at = (pdrv_font **)&d->fonts;
            // Outline and loaded records of the same file stay apart, and outline records also
            // differ by type. If nothing matches, at ends on the tail link and index on the new
            // font's number.
            while (*at && !((*at)->tt_uniq == fo->iTTUniq && (*at)->file == fo->iFile &&
                            (!outline || (*at)->type == fo->flFontType) &&
                            (((*at)->flags & PDRV_FONT_OUTLINE) != 0) == outline)) {
                at = &(*at)->next;
                index++;
            }
            if (!*at && !(*at = new_font(j, fo, ifi, generic, subst, family, outline)))
                return SetLastError(ERROR_NOT_ENOUGH_MEMORY), 0;
            if (pdrv_emitf(j, "gc_font(fnts[%d]);\n", index) < 0)
                return 0;
            t.font_index = index;
            t.tt_uniq = fo->iTTUniq, t.file = fo->iFile, t.type = fo->flFontType;
        }
        // The font matrix is set anew before the rotation, size and skew, which are then written
        // again even if just one of them changed.
        if (pdrv_emits(j, "fm([struct]);\n") < 0)
            return 0;
        if (!(sine == 0 && cosine == 1)) {
            // The sine is measured with y downward, so its sign is reversed for the upward y of
            // the page.
            float ms = -sine;
            if (pdrv_emitf(j, "gc_font_concat_matrix([struct a=%F,b=%F,c=%F,d=%F]);\n", &cosine, &ms, &sine, &cosine) < 0)
                return 0;
        }
        if ((size_x == size_y && !mirrored ? pdrv_emitf(j, "fs(%d);\n", size_y)
                                           : pdrv_emitf(j, "fs(%d,%s%d);\n", size_x, mirrored ? "-" : "", size_y)) < 0)
            return 0;
        if ((fo->flFontType & FO_SIM_ITALIC) && !outline && pdrv_emits(j, "gc_font_skew(pi/12);\n") < 0)
            return 0;
        t.font_uniq = fo->iUniq;
        t.sine = sine, t.cosine = cosine;
        t.size_x = size_x, t.size_y = size_y;
        t.selected = 1;
    }
    if (outline)
        t.flags |= PDRV_TEXT_OUTLINE;
    else
        t.flags &= ~PDRV_TEXT_OUTLINE;
    // Runs even when the selection is unchanged, because each string may bring characters the font
    // does not have yet.
    if (outline && t.font_index >= 0 && str && str->pwszOrg && str->cGlyphs) {
        pdrv_font *f = (pdrv_font *)j->documents->fonts;
        for (int i = 0; f && i < t.font_index; i++)
            f = f->next;
        if (f && !collect_outlines(j, f, fo, str, x, upem))
            return SetLastError(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
    return 1;
}

// Spools the definitions and glyphs not yet written. For loaded fonts, every try is paired with an
// onerror, and the chain ends in a generic font such as SansSerifBoldItalic, so fnts[i] gets a
// value even if loading fails.
int pdrv_download_fonts(pdrv_job *j, pdrv_document *d)
{
    int i = 0;
    for (pdrv_font *f = d ? (pdrv_font *)d->fonts : nullptr; f; f = f->next, i++) {
        bool defined = (f->flags & PDRV_FONT_DEFINED) != 0, waiting = (f->flags & PDRV_FONT_WAITING) != 0;
        if (defined && !waiting)
            continue;
        const char *g = generic_names[f->generic], *b = f->weight > 400 ? "Bold" : "", *it = f->italic ? "Italic" : "";
        if ((f->flags & PDRV_FONT_FILE) && f->tt) {
            // The byte count announced after #data must match the bytes that follow it exactly.
            if (pdrv_spool_printf(j, "load_local_file(\"%S\",read_data,read_data_init());\n", f->family) < 0 ||
                pdrv_spool_printf(j, "#data %u\n*", f->tt_size) < 0 || !pdrv_spool_buffered_write(j, f->tt, f->tt_size) ||
                pdrv_spool_printf(j, "\n#end_data\ntry\n  fnts[%d]=load_font(\"%S\");\n", i, f->family) < 0)
                return 0;
            pdrv_heap_free(j->heap, f->tt);
            f->tt = nullptr;
        } else if (f->flags & PDRV_FONT_OUTLINE) {
            if (!defined) {
                const char *sb = (f->type & FO_SIM_BOLD) ? "SimBold " : "", *si = (f->type & FO_SIM_ITALIC) ? "SimItalic " : "";
                if (pdrv_spool_printf(j, "fnts[%d]=make_font(NZ,%s%s%s); /* %S %s%s*/\n", i, g, b, it, f->family, sb, si) < 0)
                    return 0;
                f->flags |= PDRV_FONT_DEFINED;
            }
            if (waiting)
                for (pdrv_glyph *gl = f->glyphs; gl; gl = gl->next) {
                    // Skips glyphs written by an earlier download and those without an outline.
                    if ((gl->flags & 0x2) || !gl->pieces)
                        continue;
                    if (!pdrv_spool_puts(j, "c=[array"))
                        return 0;
                    for (pdrv_piece *p = gl->pieces; p; p = p->next) {
                        if ((p != gl->pieces && !pdrv_spool_puts(j, ",\n\t")) || !pdrv_spool_puts(j, "[struct coords=[array "))
                            return 0;
                        for (uint32_t k = 0; k < p->count; k++)
                            if (pdrv_spool_printf(j, k ? ",%T,%T" : "%T,%T", p->points[2 * k], p->points[2 * k + 1]) < 0)
                                return 0;
                        if (!pdrv_spool_puts(j, "]]"))
                            return 0;
                    }
                    if (pdrv_spool_printf(j, "];\nac(fnts[%d],%d,c,cdat);\n", i, gl->code) < 0)
                        return 0;
                    // Marked only after the whole command has been spooled; the points are then no
                    // longer needed.
                    gl->flags |= 0x2;
                    for (pdrv_piece *p = gl->pieces; p;) {
                        pdrv_piece *next = p->next;
                        pdrv_heap_free(j->heap, p);
                        p = next;
                    }
                    gl->pieces = nullptr;
                }
            f->flags &= ~PDRV_FONT_WAITING;
            continue;
        } else if (pdrv_spool_printf(j, "try\n  fnts[%d]=load_font(\"[font]family=%S;weight=%d;italic=%d\",", i, f->family,
                                     (int)f->weight, f->italic ? 1 : 0) < 0 ||
                   pdrv_spool_printf(j, "%s%s%s);\n", g, b, it) < 0) {
            return 0;
        }
        if (f->subst) {
            // Tried in this order after the requested family: the Shift-JIS spelling, then the
            // ASCII name.
            const char *names[2] = {f->subst == 1 ? gothic_sjis : mincho_sjis, f->subst == 1 ? "@MS Gothic" : "@MS Mincho"};
            for (const char *n : names)
                if (pdrv_spool_printf(j, "onerror\ntry\n  fnts[%d]=load_font(\"[font]family=%S;weight=%d;italic=%d\",", i, n,
                                      (int)f->weight, f->italic ? 1 : 0) < 0 ||
                    pdrv_spool_printf(j, "%s%s%s);\n", g, b, it) < 0)
                    return 0;
        }
        if (pdrv_spool_printf(j, "onerror\n  fnts[%d]=%s%s%s;\n", i, g, b, it) < 0)
            return 0;
        f->flags |= PDRV_FONT_DEFINED;
    }
    return 1;
}

void pdrv_free_fonts(pdrv_job *j, pdrv_document *d)
{
    for (pdrv_font *f = (pdrv_font *)d->fonts; f;) {
        pdrv_font *next = f->next;
        free_glyphs(j, f->glyphs);
        pdrv_heap_free(j->heap, f->tt);
        pdrv_heap_free(j->heap, f);
        f = next;
    }
    d->fonts = nullptr;
}

extern "C" {

// Draws a string: font selection, clip, opaque rectangle, then the text in batches with the extra
// rectangles joined to the last one. Nothing to draw counts as success.
BOOL DrvTextOut(SURFOBJ *so, STROBJ *str, FONTOBJ *fo, CLIPOBJ *clip, RECTL *extra, RECTL *opaque, BRUSHOBJ *fore,
                BRUSHOBJ *opaque_brush, POINTL *origin, MIX mix)
{
    pdrv_job *j = pdrv_of_surface(so);
    if (!j)
        return FALSE;
    if (!str || !fo)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    if (j->abort || (j->flags & PDRV_JOB_RAW) || !str->cGlyphs || ((mix & 0xFFFF) == 0x0B0B && !opaque))
        return TRUE;
    if (!pdrv_mark_page(j))
        return TRUE;
    // Used for the exits from here on, so clip_state is reset whether drawing succeeds or fails.
    auto done = [j](BOOL r) {
        j->clip_state = 0;
        return r;
    };
    if (!pdrv_flush_pending(j) || !pdrv_emit_font_select(j, fo, str))
        return done(FALSE);
    pdrv_emit_clip(j, clip, nullptr);
    if (!pdrv_set_draw_style(j, 2))
        return done(FALSE);
    if (j->text.flags & PDRV_TEXT_STYLE) {
        j->text.flags &= ~PDRV_TEXT_STYLE;
        if (pdrv_emits(j, "gc_font_draw_style(1);\n") < 0)
            return done(FALSE);
    }
    // Painted before the text so that the glyphs lie on top. With a page height of 6600, top 100
    // and bottom 150 give y = 6450 and height 50.
    if (opaque) {
        uint32_t s = PDRV_SHAPE_PATH | PDRV_SHAPE_PAGE;
        LONG H = j->lay.px_h;
        if (!pdrv_emit_rect(j, opaque->left, H - opaque->bottom, opaque->right - opaque->left,
                            opaque->bottom - opaque->top) ||
            !pdrv_emit_composite(j, opaque_brush, origin, &s, 13, 13))
            return done(FALSE);
    }
    if (!str->pwszOrg)
        return done(FALSE);
    if ((mix & 0xFFFF) == 0x0B0B)
        return done(TRUE);
    uint32_t shape = PDRV_SHAPE_PAGE | PDRV_SHAPE_TEXT;
    ULONG index = 0, total = str->cGlyphs;
    // Batches: all positions at once, or as the engine enumerates them.
    GLYPHPOS *gp = str->pgp;
    ULONG count = total;
    BOOL more = FALSE;
    if (!gp) {
        // Restarts the enumeration, which collect_outlines may already have run to its end.
        STROBJ_vEnumStart(str);
        more = STROBJ_bEnum(str, &count, &gp);
    }
    for (;;) {
        // Keeps the index into the character codes within the string's glyph count.
        if (count > total - index)
            count = total - index;
        if (!gp || !count)
            return done(FALSE);
        if (!write_batch(j, str, gp, count, index))
            return done(FALSE);
        index += count;
        bool last = !more || index >= total;
        if (last)
            break;
        POINTL first = gp[0].ptl;
        // Earlier batches are painted at once because the next write_batch assigns txt again. The
        // last one is left for the call after the loop.
        if (!paint(j, fo, fore, origin, mix, shape, first, true))
            return done(FALSE);
        more = STROBJ_bEnum(str, &count, &gp);
    }
    if (extra) {
        LONG H = j->lay.px_h;
        // The list ends at an all-zero rectangle; at most 64 entries are read. Their path is
        // painted together with the last batch, using the same brush.
        for (int k = 0; k < 64; k++) {
            const RECTL &r = extra[k];
            if (!r.left && !r.top && !r.right && !r.bottom)
                break;
            if (!pdrv_emit_rect(j, r.left, H - r.bottom, r.right - r.left, r.bottom - r.top))
                return done(FALSE);
            shape |= PDRV_SHAPE_PATH;
        }
    }
    return done(paint(j, fo, fore, origin, mix, shape, gp[0].ptl, false) ? TRUE : FALSE);
}

} // extern "C"
