// The engine's paths, clip regions, brushes and transforms as the driver reads them.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "platform/ddi/ddi.h"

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

struct clip {
    CLIPOBJ co;
    std::vector<RECTL> rects;
    size_t next;
};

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

BOOL PATHOBJ_bEnum(PATHOBJ *po, PATHDATA *data)
{
    path *p = path_of(po);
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

ULONG CLIPOBJ_cEnumStart(CLIPOBJ *co, BOOL all, ULONG type, ULONG direction, ULONG limit)
{
    (void)all, (void)type, (void)direction, (void)limit;
    clip *c = clip_of(co);
    c->next = 0;
    return (ULONG)c->rects.size();
}

BOOL CLIPOBJ_bEnum(CLIPOBJ *co, ULONG size, ULONG *buf)
{
    clip *c = clip_of(co);
    auto *e = (ENUMRECTS *)(void *)buf;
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
    for (const RECTL &r : clip_of(co)->rects) {
        POINTFIX q[4] = {{r.left * 16, r.top * 16},
                         {r.right * 16, r.top * 16},
                         {r.right * 16, r.bottom * 16},
                         {r.left * 16, r.bottom * 16}};
        ddi_path_add(po, PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE, q, 4);
    }
    return po;
}

void *BRUSHOBJ_pvGetRbrush(BRUSHOBJ *brush) { return brush ? brush->pvRbrush : nullptr; }

// Pattern brushes are not realised by this engine: a driver asking for room gets none.
void *BRUSHOBJ_pvAllocRbrush(BRUSHOBJ *brush, ULONG size)
{
    (void)brush, (void)size;
    return nullptr;
}

ULONG XFORMOBJ_iGetXform(XFORMOBJ *xo, XFORML *out)
{
    if (!xo)
        return GX_IDENTITY;
    if (out)
        *out = xo->xform;
    return xo->iComplexity;
}
