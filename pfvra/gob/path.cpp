// The path builder and the reference counting of paths and components.
//
// Invariants of the builder: kinds[] holds one entry per segment of the open sub-path, a line
// consuming one point after the start and a curve three; box covers every point of the open
// sub-path; finished[0 .. finished_count) each hold one reference.
#include "pfvra/gob/path.h"

#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/sqm/pool.h"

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

void path_component_release(path_component *c)
{
    if (c && --c->refcount <= 0)
        lib_free(c);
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

void path_retain(path *p)
{
    if (p)
        p->refcount++;
}

void path_release(path *p)
{
    if (!p || --p->refcount > 0)
        return;
    for (i32 i = 0; i < p->count; i++)
        path_component_release(p->components[i]);
    lib_free(p);
}

// ---- the builder ----

path_builder *path_create(void)
{
    path_builder *b = (path_builder *)lib_calloc_or_fail(1, sizeof *b);
    if (!b)
        return nullptr;
    b->points = (f32 *)lib_alloc(8u * first_points);
    b->kinds = (u8 *)lib_alloc(first_kinds);
    b->finished = (path_component **)lib_alloc(sizeof(path_component *) * first_finished);
    if (!b->points || !b->kinds || !b->finished) {
        path_builder_free(b);
        return err_no_memory(), nullptr;
    }
    b->point_capacity = first_points;
    b->kind_capacity = first_kinds;
    b->finished_capacity = first_finished;
    return b;
}

// Grows an array by doubling until it holds `need` items of `item` bytes; nothing changes on
// failure.  Doubling keeps appends amortised constant.
template <class T>
static int grow(T **items, i32 *capacity, i32 need, u32 item)
{
    if (need <= *capacity)
        return 1;
    i32 cap = *capacity * 2;
    while (cap < need)
        cap *= 2;
    if (cap > (1 << 26))
        return err_no_memory(), 0;
    T *p = (T *)lib_realloc(*items, item * (u32)cap);
    if (!p)
        return err_no_memory(), 0;
    *items = p, *capacity = cap;
    return 1;
}

static int reserve(path_builder *b, i32 more_points, i32 more_kinds)
{
    return grow(&b->points, &b->point_capacity, b->point_count + more_points, 8u) &&
           grow(&b->kinds, &b->kind_capacity, b->kind_count + more_kinds, 1u);
}

static void put_point(path_builder *b, f32 x, f32 y)
{
    b->points[2 * b->point_count] = x;
    b->points[2 * b->point_count + 1] = y;
    b->point_count++;
    if (x < b->box.x0) b->box.x0 = x;
    if (y < b->box.y0) b->box.y0 = y;
    if (x > b->box.x1) b->box.x1 = x;
    if (y > b->box.y1) b->box.y1 = y;
}

int path_builder_open(const path_builder *b) { return b->point_count > 0; }

// A move while a sub-path is open ends that sub-path as left open (mark 1) first, so no points
// are lost and a component never holds two starts.
int path_moveto(path_builder *b, f32 x, f32 y)
{
    if (b->point_count > 1 && !path_end_subpath(b, 1))
        return 0;
    b->point_count = 0;
    b->kind_count = 0;
    b->box = {x, y, x, y};
    put_point(b, x, y);
    return 1;
}

// A segment without a start point starts the sub-path at the segment's first point.
int path_lineto(path_builder *b, f32 x, f32 y)
{
    if (b->point_count == 0)
        return path_moveto(b, x, y);
    if (!reserve(b, 1, 1))
        return 0;
    b->kinds[b->kind_count++] = PATH_LINE;
    put_point(b, x, y);
    return 1;
}

int path_curveto(path_builder *b, f32 x1, f32 y1, f32 x2, f32 y2, f32 x3, f32 y3)
{
    if (b->point_count == 0 && !path_moveto(b, x1, y1))
        return 0;
    const f32 *last = b->points + 2 * (b->point_count - 1);
    if (x1 == last[0] && y1 == last[1] && x2 == x3 && y2 == y3)
        return path_lineto(b, x2, y2);
    if (!reserve(b, 3, 1))
        return 0;
    b->kinds[b->kind_count++] = PATH_CURVE;
    put_point(b, x1, y1);
    put_point(b, x2, y2);
    put_point(b, x3, y3);
    return 1;
}

int path_end_subpath(path_builder *b, u8 mark)
{
    if (b->point_count == 0)
        return 1;
    const f32 *last = b->points + 2 * (b->point_count - 1);
    int add_line = b->points[0] != last[0] || b->points[1] != last[1];
    if (!reserve(b, add_line, add_line))
        return 0;
    const f32 *first = b->points;  // after the reserve, which may move the array
    if (!grow(&b->finished, &b->finished_capacity, b->finished_count + 1, (u32)sizeof(path_component *)))
        return 0;
    i32 points = b->point_count + add_line, kinds = b->kind_count + add_line;
    path_component *c = path_component_new(kinds, points);
    if (!c)
        return 0;
    memcpy(c->points, b->points, 8u * (u32)b->point_count);
    memcpy(c->kinds, b->kinds, (u32)b->kind_count);
    if (add_line) {
        c->points[2 * points - 2] = first[0];
        c->points[2 * points - 1] = first[1];
        c->kinds[kinds - 1] = PATH_LINE;
    }
    c->mark = mark;
    c->closing_line_added = (u8)add_line;
    c->box = b->box;
    b->finished[b->finished_count++] = c;
    b->point_count = 0;
    b->kind_count = 0;
    return 1;
}

path *path_take(path_builder *b)
{
    path *p = path_new(b->finished_count);
    if (!p)
        return nullptr;
    for (i32 i = 0; i < b->finished_count; i++)
        p->components[i] = b->finished[i];
    b->finished_count = 0;
    return p;
}

void path_builder_reset(path_builder *b)
{
    for (i32 i = 0; i < b->finished_count; i++)
        path_component_release(b->finished[i]);
    b->finished_count = 0;
    b->point_count = 0;
    b->kind_count = 0;
}

void path_builder_free(path_builder *b)
{
    if (!b)
        return;
    if (b->finished)
        path_builder_reset(b);
    lib_free(b->points);
    lib_free(b->kinds);
    lib_free(b->finished);
    lib_free(b);
}
