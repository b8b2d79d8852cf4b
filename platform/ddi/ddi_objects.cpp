// The engine's paths, clip regions, brushes and transforms as the driver reads them.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "platform/ddi/ddi.h"

// Builds the objects a driver reads while drawing and answers the driver's calls on them. Each
// constructor returns a pointer to the public struct at the start of a larger private record, and
// the driver-facing functions cast it back to reach the stored vectors. Paths, clips and strings
// carry a cursor in that record, so an enumeration is restarted with the matching start call and
// two readers of one object disturb each other. Brushes work the other way round: the engine calls
// the driver back to realise them on first request.
int ddi_count_object(int delta);

namespace {

struct record {
    FLONG flags;
    std::vector<POINTFIX> points;
};

struct path {
    PATHOBJ po;  // first: the driver's pointer is the record's
    std::vector<record> records;
    size_t next;
};

// Here too the public struct must stay first, because clip_of casts its address to the whole
// record. The rectangles are a copy, so the caller's array may go away.
struct clip {
    CLIPOBJ co;
    std::vector<RECTL> rects;
    size_t next;
};

// Valid only for a PATHOBJ that ddi_path_new made; the cast does no checking.
path *path_of(PATHOBJ *p) { return (path *)(void *)p; }
clip *clip_of(CLIPOBJ *c) { return (clip *)(void *)c; }

} // namespace

PATHOBJ *ddi_path_new(FLONG fl)
{
    auto *p = new (std::nothrow) path{};
    if (!p)
        return nullptr;
    p->po.fl = fl;
    ddi_count_object(1);
    return &p->po;
}

int ddi_path_add(PATHOBJ *po, FLONG flags, const POINTFIX *points, ULONG count)
{
    if (!po || (!points && count))
        return 0;
    path *p = path_of(po);
    p->records.push_back(record{flags, std::vector<POINTFIX>(points, points + count)});
    // The path as a whole is marked as having curves as soon as one record has them.
    if (flags & PD_BEZIERS)
        p->po.fl |= PO_BEZIERS;
    p->po.cCurves += count;
    return 1;
}

void EngDeletePath(PATHOBJ *po)
{
    if (!po)
        return;
    delete path_of(po);
    ddi_count_object(-1);
}

void PATHOBJ_vEnumStart(PATHOBJ *po)
{
    if (po)
        path_of(po)->next = 0;
}

// The result tells whether more records follow, not whether this one is filled. Three records
// return TRUE, TRUE, FALSE, and the last still carries points, so a caller must use the data
// before testing the result. The points stay in the path's own storage and must not be used after
// EngDeletePath.
BOOL PATHOBJ_bEnum(PATHOBJ *po, PATHDATA *data)
{
    path *p = path_of(po);
    // An empty or exhausted path gives a record with no points.
    if (p->next >= p->records.size()) {
        data->flags = 0;
        data->count = 0;
        data->pptfx = nullptr;
        return FALSE;
    }
    record &r = p->records[p->next++];
    data->flags = r.flags;
    data->count = (ULONG)r.points.size();
    data->pptfx = r.points.empty() ? nullptr : r.points.data();
    return p->next < p->records.size();
}

void PATHOBJ_vGetBounds(PATHOBJ *po, RECTFX *b)
{
    *b = {0, 0, 0, 0};
    bool first = true;
    // The first point seeds all four sides; otherwise the initial zeros would pull the box to the
    // origin. A path without points keeps the zero box. Bezier control points count too, so the
    // box can be larger than the curve.
    for (const record &r : path_of(po)->records)
        for (const POINTFIX &q : r.points) {
            if (first || q.x < b->xLeft)
                b->xLeft = q.x;
            if (first || q.x > b->xRight)
                b->xRight = q.x;
            if (first || q.y < b->yTop)
                b->yTop = q.y;
            if (first || q.y > b->yBottom)
                b->yBottom = q.y;
            first = false;
        }
}

CLIPOBJ *ddi_clip_new(BYTE complexity, const RECTL *rects, ULONG count, ULONG uniq, BYTE mode)
{
    auto *c = new (std::nothrow) clip{};
    if (!c)
        return nullptr;
    c->co.iUniq = uniq;
    c->co.iDComplexity = complexity;
    c->co.iFComplexity = complexity == DC_RECT ? 1 : 2;
    c->co.iMode = mode;
    c->rects.assign(rects, rects + count);
    for (ULONG i = 0; i < count; i++) {
        RECTL &b = c->co.rclBounds;
        // Starting from the first rectangle keeps the zeroed bounds from stretching the union to
        // (0, 0). With no rectangles the bounds stay zero.
        if (i == 0)
            b = rects[0];
        b.left = std::min(b.left, rects[i].left);
        b.top = std::min(b.top, rects[i].top);
        b.right = std::max(b.right, rects[i].right);
        b.bottom = std::max(b.bottom, rects[i].bottom);
    }
    return &c->co;
}

void ddi_clip_free(CLIPOBJ *co) { delete clip_of(co); }

// Rewinds the cursor and returns the total number of rectangles; the limit does not reduce it.
ULONG CLIPOBJ_cEnumStart(CLIPOBJ *co, BOOL all, ULONG type, ULONG direction, ULONG limit)
{
    (void)all, (void)type, (void)direction, (void)limit;
    clip *c = clip_of(co);
    c->next = 0;
    return (ULONG)c->rects.size();
}

// Fills the buffer and leaves the cursor at the first rectangle that did not fit. As with paths,
// FALSE can accompany a filled buffer.
BOOL CLIPOBJ_bEnum(CLIPOBJ *co, ULONG size, ULONG *buf)
{
    clip *c = clip_of(co);
    auto *e = (ENUMRECTS *)(void *)buf;
    // Whole rectangles that fit after the count field. With 4-byte ULONG and LONG, 36 bytes hold
    // (36 - 4) / 16 = 2. The size must allow at least one, since with no room the cursor stays put
    // and the result remains TRUE while rectangles remain.
    size_t room = size > offsetof(ENUMRECTS, arcl) ? (size - offsetof(ENUMRECTS, arcl)) / sizeof(RECTL) : 0;
    ULONG n = 0;
    auto *out = (RECTL *)(void *)((uint8_t *)buf + offsetof(ENUMRECTS, arcl));
    while (n < room && c->next < c->rects.size())
        out[n++] = c->rects[c->next++];
    e->c = n;
    return c->next < c->rects.size();
}

PATHOBJ *CLIPOBJ_ppoGetPath(CLIPOBJ *co)
{
    if (!co || co->iDComplexity == DC_TRIVIAL)
        return nullptr;
    PATHOBJ *po = ddi_path_new(0);
    if (!po)
        return nullptr;
    // Each rectangle becomes its own closed figure. Multiplying by 16 turns pixels into 28.4
    // units, so pixel 10 becomes 160. The clip's enumeration cursor is left alone.
    for (const RECTL &r : clip_of(co)->rects) {
        POINTFIX q[4] = {{r.left * 16, r.top * 16},
                         {r.right * 16, r.top * 16},
                         {r.right * 16, r.bottom * 16},
                         {r.left * 16, r.bottom * 16}};
        ddi_path_add(po, PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE, q, 4);
    }
    return po;
}

// The pattern, mask, target and translation are borrowed: they must stay valid until realisation
// and are not freed here. Only the memory for the driver's realisation belongs to this record.
struct ddi_brush_tag {
    BRUSHOBJ *brush;
    SURFOBJ *pattern, *mask, *target;
    XLATEOBJ *xlate;
    ULONG hatch;
    ddi_realize_fn realize;
    std::vector<uint8_t> memory;
    bool tried;
};

ddi_brush_tag *ddi_brush_new(BRUSHOBJ *brush, SURFOBJ *pattern, SURFOBJ *mask, XLATEOBJ *xlate, ULONG hatch,
                             SURFOBJ *target, ddi_realize_fn realize)
{
    if (!brush)
        return nullptr;
    auto *b = new (std::nothrow) ddi_brush_tag{brush, pattern, mask, target, xlate, hatch, realize, {}, false};
    if (!b)
        return nullptr;
    // This value marks the brush as a pattern, which sends the driver to BRUSHOBJ_pvGetRbrush.
    brush->iSolidColor = 0xFFFFFFFFu;
    brush->pvRbrush = nullptr;
    brush->engine = b;
    ddi_count_object(1);
    return b;
}

void ddi_brush_free(ddi_brush_tag *b)
{
    if (!b)
        return;
    // Detaches the caller's BRUSHOBJ, whose pvRbrush may point into the memory about to go. The
    // BRUSHOBJ must therefore still exist at this point.
    b->brush->engine = nullptr;
    b->brush->pvRbrush = nullptr;
    delete b;
    ddi_count_object(-1);
}

// The realised brush, realised through the driver on first use.
void *BRUSHOBJ_pvGetRbrush(BRUSHOBJ *brush)
{
    if (!brush)
        return nullptr;
    ddi_brush_tag *b = brush->engine;
    if (!brush->pvRbrush && b && b->realize && !b->tried) {
        // Set before the callback, so a request made from inside it does not recurse and a failed
        // realisation is not attempted again.
        b->tried = true;
        // The driver may have called BRUSHOBJ_pvAllocRbrush before failing; clearing the pointer
        // keeps a half-built realisation from being handed out.
        if (!b->realize(brush, b->target, b->pattern, b->mask, b->xlate, b->hatch))
            brush->pvRbrush = nullptr;
    }
    return brush->pvRbrush;
}

// Room for the driver's realisation, owned by the engine's brush (a brush the engine did not make
// gets none).
void *BRUSHOBJ_pvAllocRbrush(BRUSHOBJ *brush, ULONG size)
{
    if (!brush || !brush->engine || !size || size > (64u << 20))
        return nullptr;
    std::vector<uint8_t> &m = brush->engine->memory;
    // A repeated call reuses or replaces the buffer, so a pointer from an earlier call must be
    // dropped. The bytes start at zero.
    m.assign(size, 0);
    brush->pvRbrush = m.data();
    return m.data();
}

// The first matching case wins: a table lookup, then a source already in device order, then 5-5-5,
// then bitmap order. An index past the end of the table falls through to the later cases.
ULONG XLATEOBJ_iXlate(XLATEOBJ *x, ULONG c)
{
    if (x && (x->flXlate & XO_TABLE) && x->pulXlate && c < x->cEntries)
        return x->pulXlate[c] & 0xFFFFFF;
    if (x && x->iSrcType == PAL_RGB)
        return c & 0xFFFFFF;
    if (x && x->iSrcType == PAL_BITFIELDS) {  // 5-5-5
        ULONG r = (c >> 10) & 31, g = (c >> 5) & 31, b = c & 31;
        // Scales 0..31 to 0..255 with rounding: 31 gives 7920 / 31 = 255 and 16 gives 4095 / 31 =
        // 132. Red lands in the low byte.
        return ((r * 255 + 15) / 31) | (((g * 255 + 15) / 31) << 8) | (((b * 255 + 15) / 31) << 16);
    }
    // Bitmap order: blue in the low byte.
    return ((c >> 16) & 0xFF) | (c & 0xFF00) | ((c & 0xFF) << 16);
}

namespace {

struct font {
    FONTOBJ fo;  // first: the driver's pointer is the record's
    IFIMETRICS ifi;
    XFORMOBJ xo;
    std::vector<uint8_t> file;
    std::vector<std::pair<HGLYPH, PATHOBJ *>> glyphs;
    PATHOBJ *handed;  // the last outline handed out (the engine keeps it until the next call)
};

struct string {
    STROBJ so;
    std::vector<WCHAR> text;
    std::vector<GLYPHPOS> pos;
    ULONG batch, next;
};

font *font_of(FONTOBJ *f) { return (font *)(void *)f; }
string *string_of(STROBJ *s) { return (string *)(void *)s; }
std::atomic<ULONG> font_uniq{1};

} // namespace

FONTOBJ *ddi_font_new(const char *family, USHORT units_per_em, const XFORML *xform, FLONG type, FLONG info,
                      BYTE pitch_family, USHORT weight, LONG italic, BYTE charset)
{
    auto *f = new (std::nothrow) font{};
    if (!f)
        return nullptr;
    ULONG u = font_uniq++;
    f->fo.iUniq = u;
    f->fo.iTTUniq = 1000 + u;
    f->fo.iFile = 2000 + u;
    f->fo.flFontType = type;
    f->ifi.flInfo = info;
    f->ifi.jWinCharSet = charset;
    f->ifi.jWinPitchAndFamily = pitch_family;
    f->ifi.usWinWeight = weight;
    f->ifi.lItalicAngle = italic;
    f->ifi.fwdUnitsPerEm = units_per_em;
    // Stops at 63 characters so that the last element of the zeroed 64-element name remains the
    // terminator. The unsigned cast keeps byte 0xE9 as 0x00E9 instead of sign-extending it.
    for (size_t i = 0; family && family[i] && i < 63; i++)
        f->ifi.wszFamilyName[i] = (unsigned char)family[i];
    f->xo.iComplexity = GX_GENERAL;
    if (xform)
        f->xo.xform = *xform;
    else
        f->xo.iComplexity = GX_IDENTITY;
    ddi_count_object(1);
    return &f->fo;
}

void ddi_font_set_file(FONTOBJ *fo, const void *bytes, ULONG size)
{
    font *f = font_of(fo);
    // Replaces any earlier file, so pointers from FONTOBJ_pvTrueTypeFontFile do not survive this
    // call.
    f->file.assign((const uint8_t *)bytes, (const uint8_t *)bytes + size);
}

int ddi_font_set_glyph(FONTOBJ *fo, HGLYPH code, PATHOBJ *outline)
{
    font *f = font_of(fo);
    // The font gets its own path, leaving the caller to free the outline it passed. A null outline
    // stores a glyph with no records, which is still found by FONTOBJ_cGetGlyphs, unlike a missing
    // code.
    PATHOBJ *copy = ddi_path_new(outline ? outline->fl : 0);
    if (!copy)
        return 0;
    path *from = outline ? path_of(outline) : nullptr;
    if (from)
        path_of(copy)->records = from->records;
    f->glyphs.emplace_back(code, copy);
    return 1;
}

void ddi_font_free(FONTOBJ *fo)
{
    if (!fo)
        return;
    font *f = font_of(fo);
    // The glyph copies were counted as live paths, so they go through EngDeletePath to keep the
    // count balanced.
    for (auto &g : f->glyphs)
        EngDeletePath(g.second);
    delete f;
    ddi_count_object(-1);
}

IFIMETRICS *FONTOBJ_pifi(FONTOBJ *fo) { return fo ? &font_of(fo)->ifi : nullptr; }

XFORMOBJ *FONTOBJ_pxoGetXform(FONTOBJ *fo)
{
    // Null stands for identity here, and XFORMOBJ_iGetXform reads a null object the same way.
    if (!fo || font_of(fo)->xo.iComplexity == GX_IDENTITY)
        return nullptr;
    return &font_of(fo)->xo;
}

void *FONTOBJ_pvTrueTypeFontFile(FONTOBJ *fo, ULONG *size)
{
    font *f = fo ? font_of(fo) : nullptr;
    if (size)
        *size = f ? (ULONG)f->file.size() : 0;
    return f && !f->file.empty() ? f->file.data() : nullptr;
}

// The path handed out still belongs to the font, so the caller must not delete it. The same path
// comes back on each request with its cursor where the last reader left it, so call
// PATHOBJ_vEnumStart before reading. If a code was set twice, the earlier outline is found.
ULONG FONTOBJ_cGetGlyphs(FONTOBJ *fo, ULONG mode, ULONG count, HGLYPH *glyphs, void **out)
{
    if (!fo || mode != FO_PATHOBJ || count != 1 || !glyphs || !out)
        return 0;
    for (auto &g : font_of(fo)->glyphs)
        if (g.first == glyphs[0]) {
            *out = g.second;
            return 1;
        }
    *out = nullptr;
    return 0;
}

STROBJ *ddi_string_new(const WCHAR *text, ULONG count, const POINTL *positions, ULONG batch, FLONG accel)
{
    auto *s = new (std::nothrow) string{};
    if (!s)
        return nullptr;
    if (text)
        s->text.assign(text, text + count);
    // Without text the glyph handles are the indexes 0, 1, 2 and so on.
    for (ULONG i = 0; i < count; i++)
        s->pos.push_back({text ? (HGLYPH)text[i] : (HGLYPH)i, nullptr, positions[i]});
    s->so.cGlyphs = count;
    s->so.flAccel = accel;
    s->so.pwszOrg = text ? s->text.data() : nullptr;
    // Taken after the loop, because push_back can move the array while it grows.
    s->so.pgp = batch ? nullptr : s->pos.data();
    s->batch = batch;
    // The box spans the glyph origins, not their ink: origins (10, 20) and (30, 20) give left 10,
    // right 30 and top and bottom both 20.
    if (count) {
        RECTL &b = s->so.rclBkGround;
        b = {positions[0].x, positions[0].y, positions[0].x, positions[0].y};
        for (ULONG i = 0; i < count; i++) {
            b.left = std::min(b.left, positions[i].x);
            b.right = std::max(b.right, positions[i].x);
            b.top = std::min(b.top, positions[i].y);
            b.bottom = std::max(b.bottom, positions[i].y);
        }
    }
    ddi_count_object(1);
    return &s->so;
}

void ddi_string_free(STROBJ *so)
{
    if (!so)
        return;
    delete string_of(so);
    ddi_count_object(-1);
}

void STROBJ_vEnumStart(STROBJ *so)
{
    if (so)
        string_of(so)->next = 0;
}

// Five glyphs in batches of 2 come as 2, 2 and 1, returning TRUE, TRUE, FALSE. A batch size of 0
// hands over all that are left.
BOOL STROBJ_bEnum(STROBJ *so, ULONG *count, GLYPHPOS **positions)
{
    string *s = string_of(so);
    // The clamp keeps this unsigned subtraction from wrapping.
    ULONG left = (ULONG)s->pos.size() - std::min<ULONG>(s->next, (ULONG)s->pos.size());
    ULONG n = s->batch ? std::min(s->batch, left) : left;
    *count = n;
    *positions = n ? s->pos.data() + s->next : nullptr;
    s->next += n;
    return s->next < s->pos.size();
}

ULONG XFORMOBJ_iGetXform(XFORMOBJ *xo, XFORML *out)
{
    // The output is left untouched for a null object, so the caller must test the returned
    // complexity before using it.
    if (!xo)
        return GX_IDENTITY;
    if (out)
        *out = xo->xform;
    return xo->iComplexity;
}
