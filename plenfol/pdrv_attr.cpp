// Cached graphics-state statements (written only when the value changes), the rectangle
// statement, line attributes, the colour statement and the mix writer that composites the current
// shape onto the page.
#include <cmath>
#include <cstring>

#include "plenfol/pdrv.h"
#include "platform/win32/w32_base.h"

namespace {

const char *const styles[] = {"", "OE", "NZ", "ST"};
const char *const joins[] = {"", "RO", "BV", "MT"};
const char *const caps[] = {"", "RO", "PJ", "BT"};

// Operand bits of a mix row.
#define OP_S 0x1
#define OP_B 0x2
#define OP_P 0x4
#define OP_F 0x8

struct mix_row {
    int ops;
    const char *text;
};

// The mix number is the index, so the order of the rows must not change. Rows 0 and 11 draw
// nothing and carry a null text, which has to be tested before it is printed. The ops bits tell
// pdrv_emit_composite which operands must exist before the text can be used.
const mix_row mixes[17] = {
    {0, nullptr},
    {OP_F, "d(pth)"},
    {OP_B | OP_P, "co(bsh,\"r2_notmergepen\",page)"},
    {OP_B | OP_P, "co(bsh,\"r2_masknotpen\",page)"},
    {OP_B | OP_P, "co(bsh,\"r2_notcopypen\",page)"},
    {OP_B | OP_P, "co(bsh,\"r2_maskpennot\",page)"},
    {OP_F | OP_P, "co(d(pth),\"r2_not\",page)"},
    {OP_B | OP_P, "co(bsh,\"r2_xorpen\",page)"},
    {OP_B | OP_P, "co(bsh,\"r2_notmaskpen\",page)"},
    {OP_B | OP_P, "co(bsh,\"r2_maskpen\",page)"},
    {OP_B | OP_P, "co(bsh,\"r2_notxorpen\",page)"},
    {0, nullptr},
    {OP_B | OP_P, "co(bsh,\"r2_mergenotpen\",page)"},
    {OP_B, "bsh"},
    {OP_B | OP_P, "co(bsh,\"r2_mergepennot\",page)"},
    {OP_B | OP_P, "co(bsh,\"r2_mergepen\",page)"},
    {OP_F, "d(pth)"},
};

float thinnest(const pdrv_job *j) { return j->lay.eff_recip; }

} // namespace

int pdrv_set_antialias(pdrv_job *j, int on)
{
    if (j->attrs.antialias == on)
        return 1;
    j->attrs.antialias = on;
    return pdrv_emits(j, on ? "ga(1);\n" : "ga(0);\n") >= 0;
}

int pdrv_set_opacity(pdrv_job *j, int one)
{
    // The cache is a float that can also hold -1, which pdrv_write_source stores after painting
    // two colours. That matches neither 0 nor 1, so the next request is written again.
    float want = one ? 1.0f : 0.0f;
    if (j->attrs.opacity == want)
        return 1;
    j->attrs.opacity = want;
    return pdrv_emits(j, one ? "go(1);\n" : "go(0);\n") >= 0;
}

namespace {

// A named setting (1 to 3) written when it changes.
int set_named(pdrv_job *j, int *cached, int value, const char *const names[4], const char *format)
{
    // Values outside 1 to 3 are ignored and count as success. This keeps the empty name at index 0
    // from being written and the index within the four names.
    if (value < 1 || value > 3 || *cached == value)
        return 1;
    *cached = value;
    return pdrv_emitf(j, format, names[value]) >= 0;
}

} // namespace

int pdrv_set_draw_style(pdrv_job *j, int style) { return set_named(j, &j->attrs.draw_style, style, styles, "gd(%s);\n"); }
int pdrv_set_join(pdrv_job *j, int join) { return set_named(j, &j->attrs.join, join, joins, "gj(%s);\n"); }
int pdrv_set_cap(pdrv_job *j, int cap) { return set_named(j, &j->attrs.cap, cap, caps, "gp(%s);\n"); }

int pdrv_set_width(pdrv_job *j, float w)
{
    // The negated test also catches NaN, for which w >= 0 is false, and turns it into 0 like a
    // negative width.
    if (!(w >= 0))
        w = 0;
    if (w < thinnest(j))
        w = thinnest(j);
    if (j->attrs.line_width == w)
        return 1;
    j->attrs.line_width = w;
    return pdrv_emitf(j, "gw(%F);\n", &w) >= 0;
}

int pdrv_set_miter_limit(pdrv_job *j, float m)
{
    if (!(m >= 1))
        m = 1;
    if (j->attrs.miter_limit == m)
        return 1;
    j->attrs.miter_limit = m;
    return pdrv_emitf(j, "gc_miter_limit(%F);\n", &m) >= 0;
}

int pdrv_set_dash_off(pdrv_job *j)
{
    // The flag records that solid lines are in force. pdrv_emit_line_attrs clears it when it
    // writes a pattern. Patterns themselves are not cached, so a repeated dashed line writes its
    // gc_dash again.
    if (j->attrs.dash_off)
        return 1;
    j->attrs.dash_off = 1;
    return pdrv_emits(j, "gc_dash(0);\n") >= 0;
}

int pdrv_emit_rect(pdrv_job *j, LONG x, LONG y, LONG w, LONG h)
{
    // A size below the thinnest line, zero and negative included, is replaced by that width. With
    // t = 0.5, a 10 by 0 rectangle is written 10 wide and 0.5 high.
    float t = thinnest(j);
    if (pdrv_emitf(j, "rect(%d,%d,", x, y) < 0)
        return 0;
    if ((w < t ? pdrv_emitf(j, "%F,", &t) : pdrv_emitf(j, "%d,", w)) < 0)
        return 0;
    return (h < t ? pdrv_emitf(j, "%F);\n", &t) : pdrv_emitf(j, "%d);\n", h)) >= 0;
}

int pdrv_emit_line_attrs(pdrv_job *j, LINEATTRS *la, XFORMOBJ *xo)
{
    if (!la)
        return pdrv_set_width(j, 1) && pdrv_set_dash_off(j);
    bool geometric = (la->fl & LA_GEOMETRIC) != 0, alternate = (la->fl & LA_ALTERNATE) != 0;
    bool gap = (la->fl & LA_STARTGAP) != 0;
    float unit = 1;
    if (geometric) {
        float w = la->elWidth.e;
        XFORML x;
        if (xo && XFORMOBJ_iGetXform(xo, &x) == GX_SCALE) {
            // The pen width is scaled by the mean of both axis factors, kept in thousandths: eM11
            // = 2 and eM22 = 1 give 2000 and 1000, so a factor of 3000 / 2000 = 1.5. Signs are
            // dropped so that mirroring cannot make the width negative.
            long sx = (long)(std::fabs(x.eM11) * 1000), sy = (long)(std::fabs(x.eM22) * 1000);
            if (!sx)
                sx = sy;
            w *= (float)(sx + sy) / 2000.0f;
        }
        // The DDI counts joins and caps from 0 while the name tables start at 1, hence the + 1: a
        // round join (0) selects "RO".
        if (!pdrv_set_join(j, (int)la->iJoin + 1) || !pdrv_set_cap(j, (int)la->iEndCap + 1) || !pdrv_set_width(j, w) ||
            !pdrv_set_miter_limit(j, la->eMiterLimit))
            return 0;
    } else {
        if (!pdrv_set_join(j, 2) || !pdrv_set_cap(j, 3) || !pdrv_set_width(j, (float)la->elWidth.l))
            return 0;
        unit = alternate ? 1.0f : 2.0f;
    }
    // Cosmetic alternate lines ignore pstyle and use lengths of one unit. A starting gap adds a
    // zero length at both ends, so 1,1 becomes 0,1,1,0.
    if (!geometric && alternate) {
        j->attrs.dash_off = 0;
        return (gap ? pdrv_emitf(j, "gc_dash(0,0,%F,%F,0);\n", &unit, &unit)
                    : pdrv_emitf(j, "gc_dash(0,%F,%F);\n", &unit, &unit)) >= 0;
    }
    if (!la->pstyle || !la->cstyle)
        return pdrv_set_dash_off(j);
    // Style values are unions. Geometric lines hold floats, used as they are; cosmetic ones hold
    // integers, and their lengths are doubled by unit, so 3 is written as 6. The starting state is
    // not scaled.
    float state = geometric ? la->elStyleState.e : (float)la->elStyleState.l;
    bool lead = !geometric && gap;
    if (pdrv_emitf(j, "gc_dash(%F", &state) < 0 || (lead && pdrv_emits(j, ",0") < 0))
        return 0;
    for (ULONG i = 0; i < la->cstyle && i < 256; i++) {
        float v = geometric ? la->pstyle[i].e : (float)la->pstyle[i].l * unit;
        if (pdrv_emitf(j, ",%F", &v) < 0)
            return 0;
    }
    if ((lead && pdrv_emits(j, ",0") < 0) || pdrv_emits(j, ");\n") < 0)
        return 0;
    j->attrs.dash_off = 0;
    return 1;
}

int pdrv_set_colour(pdrv_job *j, int r, int g, int b)
{
    pdrv_attrs &a = j->attrs;
    if (a.colour_known && a.colour[0] == r && a.colour[1] == g && a.colour[2] == b)
        return 1;
    float v[3] = {(float)r / 255, (float)g / 255, (float)b / 255};
    if (j->dm.pub.dmColor == DMCOLOR_MONOCHROME) {
        // The weights are thousandths that add up to 1000, so pure red becomes 0.299. The cache
        // below still holds the requested components, not this grey, because the test at the top
        // compares it with the arguments.
        float grey = (v[1] * 587 + v[0] * 299 + v[2] * 114) * 0.001f;
        v[0] = v[1] = v[2] = grey;
    } else if (r != g || g != b) {
        if (pdrv_page *p = pdrv_current_page(j))
            p->flags |= PDRV_PAGE_COLOUR;
    }
    a.colour_known = 1;
    a.colour[0] = (uint8_t)r, a.colour[1] = (uint8_t)g, a.colour[2] = (uint8_t)b;
    return pdrv_emitf(j, "gc(%F,%F,%F);\n", &v[0], &v[1], &v[2]) >= 0;
}

int pdrv_mark_page(pdrv_job *j)
{
    // Without documents or dops there is no page to draw on. The blit code takes the 0 as nothing
    // to do and reports success.
    pdrv_page *p = j->documents && j->dops ? pdrv_current_page(j) : nullptr;
    if (!p)
        return 0;
    p->flags |= PDRV_PAGE_MARKED;
    return 1;
}

// The mix writer: the current shape (path, text or both) composited onto the page with the brush
// under a foreground mix, or under two mixes split by the brush's one-bit mask.
int pdrv_emit_composite(pdrv_job *j, BRUSHOBJ *brush, POINTL *origin, uint32_t *shape, int fg, int bg)
{
    if (fg < 0 || fg > 16 || bg < 0 || bg > 16)
        return 0;
    const mix_row &row = mixes[fg], &back = mixes[bg];
    pdrv_rbrush *rb = nullptr;
    // Different mixes need the brush even when neither paints with it, because its mask decides
    // where each applies. An iSolidColor of 0xFFFFFFFF marks a brush that is not a plain colour,
    // so a prepared one must exist.
    if (((row.ops | back.ops) & OP_B) || fg != bg) {
        if (!brush)
            return 0;
        rb = pdrv_prepare_brush(j, brush);
        if (brush->iSolidColor == 0xFFFFFFFFu && !rb)
            return 0;
    }
    bool one_bit = rb && !(rb->kind & PDRV_RB_SOLID) && rb->format == BMF_1BPP;
    // Without a brush mask there is nothing to split by, so the foreground mix covers the whole
    // shape and bg is ignored.
    bool single = fg == bg || !(rb && (rb->kind & PDRV_RB_MASK));
    int ops = single ? row.ops : row.ops | back.ops;
    bool uses_b = (ops & OP_B) != 0, has_p = (row.ops & OP_P) != 0, clip = (j->clip_state & PDRV_CLIP_ACTIVE) != 0;
    if (single && !row.ops) {
        if ((*shape & PDRV_SHAPE_PATH) && !(*shape & PDRV_SHAPE_SAVED))
            return pdrv_emits(j, "p();\n") >= 0;
        return 1;
    }
    bool path = (*shape & PDRV_SHAPE_PATH) != 0;
    // The path is stored as pth when it is read more than once or by a text that names d(pth). The
    // flag set in *shape tells the caller, and later calls with the same shape, that this has been
    // done.
    if (path && !(*shape & PDRV_SHAPE_SAVED) && ((ops & OP_F) || (uses_b && one_bit) || !single)) {
        if (pdrv_emits(j, "pth=p();\n") < 0)
            return 0;
        *shape |= PDRV_SHAPE_SAVED;
    }
    char expr[64];
    const char *path_expr = (*shape & PDRV_SHAPE_SAVED) ? "d(pth)" : "d(p())";
    bool text_over_path = (*shape & PDRV_SHAPE_TEXT) && path;
    if (text_over_path)
        pdrv_format(expr, sizeof expr, "%s over txt", path_expr);
    else
        pdrv_format(expr, sizeof expr, "%s", (*shape & PDRV_SHAPE_TEXT) ? "d(txt)" : path_expr);
    if (uses_b) {
        char area[80];
        pdrv_format(area, sizeof area, "bsh=%s;\n", expr);
        int n = pdrv_write_brush(j, brush, origin, area);
        if (!n || pdrv_emitf(j, "bsh%s=%s;\n", n == 2 ? ":" : "", expr) < 0)
            return 0;
    }
    auto fill_colour = [&](int mix) {
        int v = mix == 1 ? 0 : 255;
        return pdrv_set_colour(j, v, v, v);
    };
    if (single) {
        if ((row.ops & OP_F) && !fill_colour(fg))
            return 0;
        // The clip is applied beforehand to the brush layer, or to page when the page is an
        // operand without a brush. A plain fill has neither, so the clip ending closes its page
        // statement instead of the semicolon.
        if (clip) {
            if (uses_b) {
                if (pdrv_emits(j, "bsh=bsh") < 0 || pdrv_emit_clip_ending(j) < 0)
                    return 0;
            } else if (has_p) {
                if (pdrv_emits(j, "page=page") < 0 || pdrv_emit_clip_ending(j) < 0)
                    return 0;
            }
        }
        // A mix that reads the page assigns with "=", one that does not with ":=". Mix 13
        // therefore gives page:=bsh.
        long r;
        if ((row.ops & OP_F) && has_p)
            r = pdrv_emitf(j, "page=co(%s,\"r2_not\",page)", expr);
        else if (row.ops & OP_F)
            r = text_over_path ? pdrv_emitf(j, "page:=(%s)", expr) : pdrv_emitf(j, "page:=%s", expr);
        else
            r = pdrv_emitf(j, "page%s=%s", has_p ? "" : ":", row.text);
        if (r < 0)
            return 0;
        if (!uses_b && !has_p && clip)
            return pdrv_emit_clip_ending(j) >= 0;
        return pdrv_emits(j, ";\n") >= 0;
    }
    // Two mixes: the brush's mask splits the shape into a foreground and a background part.
    if (!pdrv_write_mask_tile(j, brush, origin) || pdrv_emitf(j, "mask=%s;\n", expr) < 0)
        return 0;
    if (clip && uses_b && (pdrv_emits(j, "bsh=bsh") < 0 || pdrv_emit_clip_ending(j) < 0))
        return 0;
    // The background part is written first. If both mixes need the brush, the full layer is kept
    // in bsh1, because bsh is cut down to the part outside the mask before the foreground takes
    // its share.
    bool fb = (row.ops & OP_B) != 0, bb = (back.ops & OP_B) != 0;
    if (fb && bb && pdrv_emits(j, "bsh1=bsh;\nbsh=bsh out mask;\n") < 0)
        return 0;
    if (fb && !bb && pdrv_emits(j, "bsh=bsh in mask;\n") < 0)
        return 0;
    if (!fb && bb && pdrv_emits(j, "bsh=bsh out mask;\n") < 0)
        return 0;
    if (back.ops & OP_F) {
        if (!fill_colour(bg) || pdrv_emitf(j, "bg=%s", expr) < 0 || pdrv_emit_clip_ending(j) < 0 ||
            pdrv_emits(j, "page:=bg out mask;\n") < 0)
            return 0;
    } else if (back.text && pdrv_emitf(j, "page%s=%s;\n", (back.ops & OP_P) ? "" : ":", back.text) < 0) {
        return 0;
    }
    if (fb && bb && pdrv_emits(j, "bsh=bsh1 in mask;\n") < 0)
        return 0;
    if (row.ops & OP_F)
        return fill_colour(fg) && pdrv_emitf(j, "fg=%s", expr) >= 0 && pdrv_emit_clip_ending(j) >= 0 &&
               pdrv_emits(j, "page:=fg in mask;\n") >= 0;
    return !row.text || pdrv_emitf(j, "page%s=%s;\n", has_p ? "" : ":", row.text) >= 0;
}
