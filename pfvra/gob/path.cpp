// The path builder and the reference counting of paths and components.
//
// Invariants of the builder: kinds[] holds one entry per segment of the open sub-path, a line
// consuming one point after the start and a curve three; box covers every point of the open
// sub-path; finished[0 .. finished_count) each hold one reference.
#include "pfvra/gob/path.h"

#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

static const i32 first_points = 15, first_kinds = 10, first_finished = 5;

// ---- components and paths ----

// One pool block: the record, then the points (f32 pairs), then the kinds.
path_component *path_component_new(i32 kind_count, i32 point_count)
{
    if (kind_count < 0 || point_count < 0 || point_count > (1 << 26) || kind_count > (1 << 26))
        return err_no_memory(), nullptr;
    u32 size = (u32)sizeof(path_component) + 8u * (u32)point_count + (u32)kind_count;
    path_component *c = (path_component *)lib_alloc_or_fail(size);
    if (!c)
        return nullptr;
    c->refcount = 1;
    c->point_count = point_count;
    c->kind_count = kind_count;
    c->mark = 0;
    c->closing_line_added = 0;
    c->packed = 0;
    c->box = {0, 0, 0, 0};
    c->points = (f32 *)(c + 1);
    c->kinds = (u8 *)(c->points + 2 * point_count);
    return c;
}

void path_component_retain(path_component *c)
{
    if (c)
        c->refcount++;
}

// A packed block: a count of what still lives in it (the path, and each of its components with
// references), then the component records, the path record, its component pointers, the points
// and the kinds.
struct packed_head {
    i32 live;
    i32 unused;
};
static_assert(sizeof(packed_head) % alignof(path_component) == 0, "records follow aligned");
static_assert(sizeof(path_component) % alignof(path) == 0, "the path record follows aligned");

// The block of a packed component: the head before the first component record of its path.
static packed_head *packed_block(const path_component *c)
{
    const path *p = (const path *)(c + c->packed);
    return (packed_head *)((const path_component *)p - p->count) - 1;
}

void path_component_release(path_component *c)
{
    if (!c || --c->refcount > 0)
        return;
    if (!c->packed) {
        lib_free(c);
        return;
    }
    packed_head *h = packed_block(c);
    if (--h->live <= 0)
        lib_free(h);
}

path *path_new(i32 n)
{
    if (n < 0 || n > (1 << 26))
        return err_no_memory(), nullptr;
    path *p = (path *)lib_alloc_or_fail((u32)sizeof(path) + (u32)sizeof(path_component *) * (u32)n);
    if (!p)
        return nullptr;
    p->refcount = 1;
    p->count = n;
    p->components = (path_component **)(p + 1);
    for (i32 i = 0; i < n; i++)
        p->components[i] = nullptr;
    return p;
}

path *path_new_packed(i32 count, const path_part_size *sizes)
{
    if (count < 1 || count > 0xFFFF)
        return err_no_memory(), nullptr;
    // Sizes are summed in 64 bits, a negative one counting as too large.
    u64 points = 0, kinds = 0;
    for (i32 i = 0; i < count; i++)
        points += (u64)(u32)sizes[i].points, kinds += (u64)(u32)sizes[i].kinds;
    if (points > (1 << 26) || kinds > (1 << 26))
        return err_no_memory(), nullptr;
    u64 size = sizeof(packed_head) + (sizeof(path_component) + sizeof(path_component *)) * (u64)count + sizeof(path) +
               8 * points + kinds;
    packed_head *h = (packed_head *)lib_alloc_or_fail((u32)size);
    if (!h)
        return nullptr;
    h->live = 1 + count;
    h->unused = 0;
    path_component *c = (path_component *)(h + 1);
    path *p = (path *)(c + count);
    p->refcount = 1;
    p->count = count;
    p->components = (path_component **)(p + 1);
    f32 *pt = (f32 *)(p->components + count);
    u8 *kd = (u8 *)(pt + 2 * points);
    for (i32 i = 0; i < count; i++, c++) {
        c->refcount = 1;
        c->point_count = sizes[i].points;
        c->kind_count = sizes[i].kinds;
        c->mark = 0;
        c->closing_line_added = 0;
        c->packed = (u16)(count - i);
        c->box = {0, 0, 0, 0};
        c->points = pt;
        c->kinds = kd;
        pt += 2 * sizes[i].points, kd += sizes[i].kinds;
        p->components[i] = c;
    }
    return p;
}

void path_retain(path *p)
{
    if (p)
        p->refcount++;
}

void path_release(path *p)
{
    if (!p || --p->refcount > 0)
        return;
    path_component **c = p->components;
    if (p->count > 0 && c[0] && c[0]->packed && (const path *)(c[0] + c[0]->packed) == p) {
        // Packed: the path and the components that no one else holds leave the block, which
        // outlives them while any component is held elsewhere.
        packed_head *h = (packed_head *)c[0] - 1;
        i32 gone = 1;
        for (i32 i = 0; i < p->count; i++)
            gone += --c[i]->refcount <= 0;
        if ((h->live -= gone) <= 0)
            lib_free(h);
        return;
    }
    for (i32 i = 0; i < p->count; i++)
        path_component_release(c[i]);
    lib_free(p);
}

// ---- the builder ----

path_builder *path_create(void)
{
    path_builder *b = (path_builder *)lib_calloc_or_fail(1, sizeof *b);
    if (!b)
        return nullptr;
    if (!garray_init(&b->points, 8u, first_points) || !garray_init(&b->kinds, 1u, first_kinds) ||
        !garray_init(&b->finished, (u32)sizeof(path_component *), first_finished)) {
        path_builder_free(b);
        return nullptr;
    }
    return b;
}

static path_component **finished(const path_builder *b) { return (path_component **)b->finished.buf; }

// Room for `need` elements, doubling the capacity; nothing changes on failure.  Doubling keeps
// appends amortised constant.
static int grow(garray *a, u32 elem_size, i32 need)
{
    if (need <= a->capacity)
        return 1;
    i32 cap = a->capacity * 2;
    while (cap < need)
        cap *= 2;
    if (cap > (1 << 26))
        return err_no_memory(), 0;
    return garray_resize(a, elem_size, cap) != nullptr;
}

static int reserve(path_builder *b, i32 more_points, i32 more_kinds)
{
    return grow(&b->points, 8u, b->points.len + more_points) &&
           grow(&b->kinds, 1u, b->kinds.len + more_kinds);
}

static void put_point(path_builder *b, f32 x, f32 y)
{
    f32 *p = path_builder_points(b) + 2 * b->points.len++;
    p[0] = x, p[1] = y;
    if (x < b->box.x0) b->box.x0 = x;
    if (y < b->box.y0) b->box.y0 = y;
    if (x > b->box.x1) b->box.x1 = x;
    if (y > b->box.y1) b->box.y1 = y;
}

static void put_kind(path_builder *b, u8 kind) { ((u8 *)b->kinds.buf)[b->kinds.len++] = kind; }

int path_builder_open(const path_builder *b) { return b->points.len > 0; }

// A move while a sub-path is open ends that sub-path as left open (mark 1) first, so no points
// are lost and a component never holds two starts.
int path_moveto(path_builder *b, f32 x, f32 y)
{
    if (b->points.len > 1 && !path_end_subpath(b, 1))
        return 0;
    b->points.len = 0;
    b->kinds.len = 0;
    b->box = {x, y, x, y};
    put_point(b, x, y);
    return 1;
}

// A segment without a start point starts the sub-path at the segment's first point.
int path_lineto(path_builder *b, f32 x, f32 y)
{
    if (b->points.len == 0)
        return path_moveto(b, x, y);
    if (!reserve(b, 1, 1))
        return 0;
    put_kind(b, PATH_LINE);
    put_point(b, x, y);
    return 1;
}

int path_curveto(path_builder *b, f32 x1, f32 y1, f32 x2, f32 y2, f32 x3, f32 y3)
{
    if (b->points.len == 0 && !path_moveto(b, x1, y1))
        return 0;
    const f32 *last = path_builder_points(b) + 2 * (b->points.len - 1);
    if (x1 == last[0] && y1 == last[1] && x2 == x3 && y2 == y3)
        return path_lineto(b, x2, y2);
    if (!reserve(b, 3, 1))
        return 0;
    put_kind(b, PATH_CURVE);
    put_point(b, x1, y1);
    put_point(b, x2, y2);
    put_point(b, x3, y3);
    return 1;
}

int path_end_subpath(path_builder *b, u8 mark)
{
    i32 n = b->points.len, nk = b->kinds.len;
    if (n == 0)
        return 1;
    const f32 *pts = path_builder_points(b);
    int add_line = pts[0] != pts[2 * n - 2] || pts[1] != pts[2 * n - 1];
    if (!grow(&b->finished, (u32)sizeof(path_component *), b->finished.len + 1))
        return 0;
    path_component *c = path_component_new(nk + add_line, n + add_line);
    if (!c)
        return 0;
    pts = path_builder_points(b);
    memcpy(c->points, pts, 8u * (u32)n);
    memcpy(c->kinds, b->kinds.buf, (u32)nk);
    if (add_line) {
        c->points[2 * n] = pts[0];
        c->points[2 * n + 1] = pts[1];
        c->kinds[nk] = PATH_LINE;
    }
    c->mark = mark;
    c->closing_line_added = (u8)add_line;
    c->box = b->box;
    finished(b)[b->finished.len++] = c;
    b->points.len = 0;
    b->kinds.len = 0;
    return 1;
}

path *path_take(path_builder *b)
{
    path *p = path_new(b->finished.len);
    if (!p)
        return nullptr;
    for (i32 i = 0; i < b->finished.len; i++)
        p->components[i] = finished(b)[i];
    b->finished.len = 0;
    return p;
}

void path_builder_reset(path_builder *b)
{
    for (i32 i = 0; i < b->finished.len; i++)
        path_component_release(finished(b)[i]);
    b->finished.len = 0;
    b->points.len = 0;
    b->kinds.len = 0;
}

void path_builder_free(path_builder *b)
{
    if (!b)
        return;
    if (b->finished.buf)
        path_builder_reset(b);
    garray_free(&b->points);
    garray_free(&b->kinds);
    garray_free(&b->finished);
    lib_free(b);
}
