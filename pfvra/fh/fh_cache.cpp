// The glyph cache: every rendering of a character (outline, 1-bit bitmap, sorted scan-conversion
// path, coverage map) is kept on its character record, per type, style and argument, and reused
// across text objects, bands and pages.  Entries nobody holds wait on one least-recently-used
// free list (oldest first) until compaction, or until the bytes of all entries pass the budget.
//
// Renderings of file glyphs come from the font driver; those of patch glyphs are made here from
// the patch outline with the renderer's scan conversion.
#include <climits>
#include <cmath>
#include <cstring>

#include "pfvra/fh/fh_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/ssc/ssc.h"

void fh_cache_init(void)
{
    fhs.lru_first = fhs.lru_last = nullptr;
    fhs.entries = fhs.free_entries = 0;
    fhs.bytes = 0;
}

// Installed by the renderer, whenever it starts: the font handler's start-up leaves them alone.
static fh_raster_ops raster;

void fh_set_raster_ops(const fh_raster_ops *ops) { raster = ops ? *ops : fh_raster_ops{}; }
const fh_raster_ops *fh_get_raster_ops(void) { return &raster; }

void fh_cache_set_budget(u32 bytes) { fhs.budget = bytes; }

// s = the largest |entry| of the matrix: 0.08 up to 16 pixels, rising by 0.005 per pixel to 0.5.
f64 fh_flatness(const f64 m[4])
{
    f64 s = fmax(fmax(fabs(m[0]), fabs(m[1])), fmax(fabs(m[2]), fabs(m[3])));
    if (s >= 100)
        return 0.5;
    return s > 16 ? 0.08 + (s - 16) * 0.005 : 0.08;
}

// ---- Lists ----

static fh_cache_entry **list_of(fh_char *c, i32 type)
{
    switch (type) {
    case FH_CACHE_OUTLINE: return &c->paths;
    case FH_CACHE_BITMAP: return &c->bitmaps;
    case FH_CACHE_SORTED: return &c->spans;
    case FH_CACHE_ALPHA: return &c->alphas;
    default: return nullptr;
    }
}

// Each free entry's share of 200000: what trimming compares with its limit.
i32 fh_cache_share(void) { return fhs.free_entries ? 200000 / fhs.free_entries : INT32_MAX; }

static void lru_append(fh_cache_entry *e)
{
    e->lru_prev = fhs.lru_last;
    e->lru_next = nullptr;
    (fhs.lru_last ? fhs.lru_last->lru_next : fhs.lru_first) = e;
    fhs.lru_last = e;
    e->on_free_list = 1;
    fhs.free_entries++;
}

static void lru_remove(fh_cache_entry *e)
{
    if (!e->on_free_list)
        return;
    (e->lru_prev ? e->lru_prev->lru_next : fhs.lru_first) = e->lru_next;
    (e->lru_next ? e->lru_next->lru_prev : fhs.lru_last) = e->lru_prev;
    e->lru_prev = e->lru_next = nullptr;
    e->on_free_list = 0;
    fhs.free_entries--;
}

// ---- Sizes and renderings ----

// Raster blocks begin with five i32: width, height, planes, x origin, y origin.
static i32 raster_bytes(const void *r, bool alpha)
{
    const i32 *h = (const i32 *)r;
    i64 row = alpha ? h[0] : ((i64)h[0] + 7) / 8;
    return (i32)(row * h[1] * (h[2] > 0 ? h[2] : 1) + 20);
}

static i32 sorted_bytes(const ssc_sorted_entry *s)
{
    i64 n = 0;
    for (; s->comp; s++)
        n += 8 + s->comp->kind_count + 8 * (i64)s->comp->point_count + 32;
    return (i32)(n > INT32_MAX ? INT32_MAX : n);
}

static i32 rendering_bytes(i32 type, void *r)
{
    switch (type) {
    case FH_CACHE_OUTLINE: return (i32)path_size((const path *)r);
    case FH_CACHE_BITMAP: return raster_bytes(r, false);
    case FH_CACHE_SORTED: return sorted_bytes((const ssc_sorted_entry *)r);
    default: return raster_bytes(r, true);
    }
}

static void rendering_free(i32 type, void *r)
{
    if (type == FH_CACHE_OUTLINE)
        path_release((path *)r);
    else if (type == FH_CACHE_SORTED)
        ssc_free_path((ssc_sorted_entry *)r);
    else
        lib_free(r);
}

// Takes an entry off its record's list and the free list and frees it; the record's count and
// the totals fall.  The record itself is the caller's to free.
static void entry_destroy(fh_cache_entry *e)
{
    fh_cache_entry **link = list_of(e->owner, e->type);
    while (*link != e)
        link = &(*link)->next;
    *link = e->next;
    lru_remove(e);
    rendering_free(e->type, e->rendering);
    line_style_release(e->style);
    e->owner->entries--;
    fhs.entries--;
    fhs.bytes -= e->bytes;
    lib_free(e);
}

static void free_owner_if_idle(fh_char *c)
{
    if (c->refcount <= 0 && c->entries == 0)
        fh_char_free(c);
}

// Drops free entries, oldest first, while `more` says so.
template <class More>
static void drop_oldest(More more)
{
    while (fhs.lru_first && more()) {
        fh_cache_entry *e = fhs.lru_first;
        fh_char *owner = e->owner;
        entry_destroy(e);
        free_owner_if_idle(owner);
    }
}

static void keep_budget(void)
{
    drop_oldest([] { return fhs.bytes > (i64)fhs.budget; });
}

void fh_cache_trim(i32 limit)
{
    drop_oldest([limit] { return fh_cache_share() < limit; });
}

void fh_cache_exit(void)
{
    drop_oldest([] { return true; });
}

// The entries of a record that nobody holds (its glyph was replaced, or the job ended).
void fh_cache_free_entries(fh_char *c)
{
    for (i32 type = FH_CACHE_OUTLINE; type <= FH_CACHE_ALPHA; type++) {
        for (fh_cache_entry *e = *list_of(c, type), *next; e; e = next) {
            next = e->next;
            if (e->refcount == 0)
                entry_destroy(e);
        }
    }
}

// Files a new entry on its record: front of its type's list, counted in the totals.
static void entry_file(fh_char *c, fh_cache_entry *e)
{
    fh_cache_entry **head = list_of(c, e->type);
    e->owner = c;
    e->next = *head;
    *head = e;
    e->bytes = rendering_bytes(e->type, e->rendering);
    c->entries++;
    fhs.entries++;
    fhs.bytes += e->bytes;
    if (e->refcount == 0)
        lru_append(e);
}

// ---- Styles ----

// Out of line: a lookup without a stroke style stays short.
[[gnu::noinline]] static bool same_stroke(const line_style *a, const line_style *b)
{
    if (a->stroke_width != b->stroke_width || a->miter_limit != b->miter_limit || a->line_join != b->line_join ||
        a->line_cap != b->line_cap || a->dash_count != b->dash_count || a->dash_offset != b->dash_offset)
        return false;
    if ((a->dash || b->dash) && a->dash_count > 0 &&
        (!a->dash || !b->dash || memcmp(a->dash, b->dash, (size_t)a->dash_count * sizeof(f32)) != 0))
        return false;
    for (i32 i = 0; i < 4; i++)
        if (!(fabs(a->line_matrix[i] - b->line_matrix[i]) <= 2.5e-7))
            return false;
    return true;
}

static bool same_style(const line_style *a, const line_style *b)
{
    if (a == b)
        return true;
    if (!a || !b || a->draw_style != b->draw_style)
        return false;
    return a->draw_style != SSC_STROKED || same_stroke(a, b);
}

// A style of the typeface's own fill is no style: for bitmaps and coverage maps one whose kind is
// the fill rule, for sorted paths any that is not a stroke.
static line_style *reduce_style(i32 type, line_style *style, i32 fill_rule)
{
    if (!style)
        return nullptr;
    bool own = type == FH_CACHE_SORTED ? style->draw_style != SSC_STROKED : style->draw_style == fill_rule;
    return own ? nullptr : style;
}

// ---- Making renderings ----

// The patch outline placed so that its origin point lands on the pen position, under the
// record's matrix.  One reference for the caller.
path *fh_patch_outline(const fh_char *c)
{
    const fh_patch_glyph *p = (const fh_patch_glyph *)c->glyph_rec->glyph;
    const f64 *m = c->matrix;
    f64 ox = c->direction == 0 ? p->points[0] : p->points[4];
    f64 oy = c->direction == 0 ? p->points[1] : p->points[5];
    const f64 map[6] = {m[0], m[1], m[2], m[3], -(ox * m[0] + oy * m[2]), -(ox * m[1] + oy * m[3])};
    return path_map_affine(p->outline, map);
}

// A hinted outline made before (for metrics or paths) that the driver may reuse, with its mode.
static path *hinted_outline(fh_char *c, i32 *mode)
{
    fh_cache_entry *e = c->paths;
    for (i32 i = 0; e && i < 2; e = e->next, i++) {
        if (e->arg == 0) {
            *mode = e->mode;
            path_retain((path *)e->rendering);
            return (path *)e->rendering;
        }
    }
    return nullptr;
}

static void *file_rendering(fh_char *c, i32 type, const line_style *style, i32 arg, i32 kind, i32 *mode)
{
    fh_font *font = c->face->font;
    const font_driver_ops *ops = font->ops;
    fh_glyph glyph = c->glyph_rec->glyph;
    int horizontal = c->direction == 0;
    path *reuse = type != FH_CACHE_ALPHA && arg == 0 ? hinted_outline(c, mode) : nullptr;
    void *r = nullptr;
    if (type == FH_CACHE_BITMAP && ops->glyph_bitmap)
        r = ops->glyph_bitmap(font, reuse, glyph, c->matrix, horizontal, c->request, kind, style, *mode);
    else if (type == FH_CACHE_SORTED && ops->glyph_sorted_path)
        r = ops->glyph_sorted_path(mode, font, reuse, glyph, c->matrix, horizontal, c->request, style, arg);
    else if (type == FH_CACHE_ALPHA && ops->glyph_alpha)
        r = ops->glyph_alpha(font, glyph, c->matrix, horizontal, arg, kind, style);
    else
        return path_release(reuse), err_issue(ERR_FH_NATIVE_PATH), nullptr;
    return r;
}

static void *patch_rendering(fh_char *c, i32 type, const line_style *style, i32 arg, i32 kind, i32 *mode)
{
    const fh_raster_ops &ro = raster;
    bool stroke = style && style->draw_style == SSC_STROKED;
    if ((type == FH_CACHE_BITMAP && !ro.to_bitmap) || (type == FH_CACHE_ALPHA && !ro.to_alphamap) ||
        (type == FH_CACHE_SORTED && stroke && !ro.stroke_halfwidth))
        return err_issue(ERR_FH_NO_RASTERS), nullptr;
    path *copy = fh_patch_outline(c);
    if (!copy)
        return nullptr;
    f64 flatness = fh_flatness(c->matrix);
    void *r;
    if (type == FH_CACHE_BITMAP)
        r = ro.to_bitmap(copy, kind, style, 5, flatness, 0);
    else if (type == FH_CACHE_SORTED)
        r = ssc_sort_path(copy, stroke ? ro.stroke_halfwidth(style) : 0, nullptr);
    else
        r = ro.to_alphamap(copy, kind, style, arg, flatness);
    path_release(copy);
    *mode = 5;
    return r;
}

static fh_cache_entry *find_entry(fh_char *c, i32 type, const line_style *style, i32 arg)
{
    for (fh_cache_entry *e = *list_of(c, type); e; e = e->next) {
        if (!same_style(e->style, style))
            continue;
        if (type == FH_CACHE_BITMAP || (type == FH_CACHE_ALPHA && e->arg == arg) ||
            (type == FH_CACHE_SORTED && (e->arg != 0) == (arg != 0)))
            return e;
    }
    return nullptr;
}

// A new entry of the rendering asked for, held once.  Out of line, so that a hit stays short.
[[gnu::noinline]] static fh_cache_entry *new_entry(fh_char *c, i32 type, line_style *style, i32 arg)
{
    i32 fill_rule = c->face->font->fill_rule;
    keep_budget();
    fh_cache_entry *e = (fh_cache_entry *)lib_calloc_or_fail(1, sizeof *e);
    if (!e)
        return nullptr;
    i32 kind = style ? style->draw_style : fill_rule;
    i32 mode = 0;
    void *r = c->glyph_rec->level == FH_LEVEL_FILE ? file_rendering(c, type, style, arg, kind, &mode)
                                                   : patch_rendering(c, type, style, arg, kind, &mode);
    if (!r) {
        lib_free(e);
        return nullptr;
    }
    line_style_retain(style);
    *e = fh_cache_entry{1, type, r, fill_rule, mode, nullptr, nullptr, nullptr, nullptr, 0, 0, style, arg};
    entry_file(c, e);
    return e;
}

int fh_cache_find(fh_char *c, i32 type, line_style *style, i32 arg, fh_cache_entry **out, f64 *flatness)
{
    *out = nullptr;
    if (type < FH_CACHE_BITMAP || type > FH_CACHE_ALPHA)
        return err_issue_d(ERR_FH_CACHE_TYPE, type), 0;
    if (style)
        style = reduce_style(type, style, c->face->font->fill_rule);
    fh_cache_entry *e = find_entry(c, type, style, arg);
    if (e) {
        lru_remove(e);
        e->refcount++;
    } else if (!(e = new_entry(c, type, style, arg))) {
        return 0;
    }
    if (type == FH_CACHE_SORTED && flatness)
        *flatness = fh_flatness(c->matrix);
    *out = e;
    return 1;
}

// The last holder gives an entry back: it waits on the free list while its glyph is current, or
// goes at once (with its record, when nothing else keeps that).
void fh_cache_release(fh_cache_entry *e)
{
    if (!e)
        return;
    if (!list_of(e->owner, e->type)) {
        err_issue(ERR_FH_RELEASE_TYPE);
        return;
    }
    if (--e->refcount > 0)
        return;
    fh_char *owner = e->owner;
    if (fh_is_current(owner->glyph_rec)) {
        lru_append(e);
        keep_budget();
        return;
    }
    entry_destroy(e);
    free_owner_if_idle(owner);
}

// Outline entries are never held: they are made free, and a use moves one to the young end.
int fh_cache_file_outline(fh_char *c, path *outline, i32 mode)
{
    keep_budget();
    fh_cache_entry *e = (fh_cache_entry *)lib_calloc_or_fail(1, sizeof *e);
    if (!e)
        return path_release(outline), 0;
    *e = fh_cache_entry{0, FH_CACHE_OUTLINE, outline, 0, mode, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0};
    entry_file(c, e);
    return 1;
}

static path *make_outline(fh_char *c, int unhinted)
{
    if (c->glyph_rec->level != FH_LEVEL_FILE)
        return fh_patch_outline(c);
    fh_font *font = c->face->font;
    if (!font->ops->glyph_path)
        return err_issue(ERR_FH_NATIVE_PATH), nullptr;
    return font->ops->glyph_path(font, c->glyph_rec->glyph, c->matrix, c->direction == 0, c->request, unhinted);
}

int fh_char_path(fh_char *c, f32 x, f32 y, int unhinted, path **out)
{
    *out = nullptr;
    fh_cache_entry *e = nullptr;
    i32 i = 0;
    for (fh_cache_entry *p = c->paths; p && i < 2 && !e; p = p->next, i++)
        if ((p->arg != 0) == (unhinted != 0))
            e = p;
    if (e) {
        lru_remove(e);
        lru_append(e);
    } else {
        path *p = make_outline(c, unhinted);
        if (!p)
            return 0;
        keep_budget();
        if (!(e = (fh_cache_entry *)lib_calloc_or_fail(1, sizeof *e)))
            return path_release(p), 0;
        *e = fh_cache_entry{0,       FH_CACHE_OUTLINE, p, 0, 5, nullptr, nullptr, nullptr, nullptr, 0, 0,
                            nullptr, unhinted != 0};
        entry_file(c, e);
    }
    return (*out = path_translate((const path *)e->rendering, x, y)) != nullptr;
}
