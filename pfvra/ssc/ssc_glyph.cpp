// Glyph rasters: 1-bit bitmaps and 8-bit coverage maps of a path, made once per glyph and size
// and cached by the font services.
//
// A bitmap is scanned by rows with the pixel-centre rule.  With dropout control it is scanned by
// columns as well (a transposed copy of the path, converted row by row): features thinner than
// the distance between pixel centres fall between the centres of one scan and are caught by the
// other, or, in the gap-recording modes, are recorded as gaps (inside intervals with no pixel
// centre) and given a pixel afterwards unless one of their two candidate pixels is already set.
// Crossing counts per pixel boundary tell stubs (gaps whose feature ends there) from gaps in
// the middle of a stem.  The raster covers the path's box (widened by the stroke's reach), and
// every pixel the gap rules test or set lies inside it.
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/paint.h"
#include "pfvra/ssc/ssc_private.h"

#include <algorithm>
#include <cstring>

#define MAX_RASTER_SIDE 65535
#define MAX_RASTER_BYTES (1 << 26)

// Where a raster lies on the device grid.
struct raster_box {
    i32 left, top, width, height;
};

// A gap: an inside interval on one scan line that holds no pixel centre.
struct gap {
    i32 line;    // row of the row scan, column of the column scan (raster-relative)
    i32 left;    // the pixel before its boundary
    i32 nearer;  // the pixel holding more of it
    i32 level;
};

// What one scan (rows, or columns of the transposed path) records.
struct scan_record {
    i32 lines, across;  // lines scanned and pixels along each line
    u8 *counts;         // crossings per boundary: (lines + 1) x (across + 2)
    ssc_vec<gap> gaps;
    i32 first_run;      // first pixel along a line where a run was set (across when none)
    i32 first_met;      // first line that met an inside interval (lines when none)
};

// The bitmap being built and its geometry.
struct raster {
    ssc_bitmap *b;
    raster_box box;
    i32 row_bytes;
    i64 plane_bytes;
};

// ---- converters for glyphs ----------------------------------------------------------------

ssc_converter *ssc_prepare(const path *p, f64 margin, i32 draw_style, const line_style *style, i32 samples,
                           f64 flatness, i32 first_row, ssc_sorted_entry **sorted)
{
    *sorted = ssc_sort_path(p, margin, nullptr);
    if (!*sorted)
        return nullptr;
    ssc_converter *c = ssc_new(*sorted, draw_style, draw_style == SSC_STROKED ? style : nullptr, samples, flatness,
                               nullptr, first_row, nullptr, 0, 0, 0);
    if (!c) {
        ssc_free_path(*sorted);
        *sorted = nullptr;
    }
    return c;
}

// The raster box: the path's box widened by the reach h, out to whole pixels.  0 with an empty
// box for a path without components; 1305001 for a box that is not finite, 1305005 for one
// beyond the size limits.
static int box_of(const path *p, f64 h, raster_box *out, bool *empty)
{
    *out = {};
    *empty = true;
    f64 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (i32 i = 0; p && i < p->count; i++) {
        const path_component *c = p->components[i];
        if (!c)
            continue;
        if (*empty)
            x0 = c->box.x0, y0 = c->box.y0, x1 = c->box.x1, y1 = c->box.y1;
        x0 = std::min(x0, (f64)c->box.x0), y0 = std::min(y0, (f64)c->box.y0);
        x1 = std::max(x1, (f64)c->box.x1), y1 = std::max(y1, (f64)c->box.y1);
        *empty = false;
    }
    if (*empty)
        return 1;
    f64 l = std::floor(x0 - h), t = std::floor(y0 - h), r = std::ceil(x1 + h), b = std::ceil(y1 + h);
    if (!std::isfinite(l) || !std::isfinite(t) || !std::isfinite(r) || !std::isfinite(b))
        return err_fail(SSC_ERR_BAD_PATH);
    if (!(l >= -(1 << 26) && r <= (1 << 26) && t >= -(1 << 26) && b <= (1 << 26)) || r - l > MAX_RASTER_SIDE ||
        b - t > MAX_RASTER_SIDE)
        return err_fail(SSC_ERR_RASTER_SIZE);
    *out = {(i32)l, (i32)t, (i32)(r - l), (i32)(b - t)};
    return 1;
}

// A raster of the box's size with one cleared plane of `row_bytes` per row.
static int raster_new(raster *r, const raster_box &box, i32 row_bytes)
{
    r->box = box;
    r->row_bytes = row_bytes;
    r->plane_bytes = (i64)row_bytes * box.height;
    if (r->plane_bytes > MAX_RASTER_BYTES)
        return err_fail(SSC_ERR_RASTER_SIZE);
    r->b = (ssc_bitmap *)lib_calloc_or_fail(1, (u32)(sizeof(ssc_bitmap) + r->plane_bytes));
    if (!r->b)
        return 0;
    *r->b = {box.width, box.height, 1, -box.left, -box.top};
    return 1;
}

// Grows the raster to `planes` planes, the new ones cleared.
static int raster_planes(raster *r, i32 planes)
{
    if (planes <= r->b->planes)
        return 1;
    planes = std::min(planes, SSC_MAX_PLANES);
    if ((i64)planes * r->plane_bytes > MAX_RASTER_BYTES)
        return err_fail(SSC_ERR_RASTER_SIZE);
    auto *nb = (ssc_bitmap *)lib_realloc(r->b, (u32)(sizeof(ssc_bitmap) + planes * r->plane_bytes));
    if (!nb)
        return err_no_memory(), 0;
    u8 *rows = ssc_bitmap_rows(nb);
    memset(rows + nb->planes * r->plane_bytes, 0, (size_t)((planes - nb->planes) * r->plane_bytes));
    nb->planes = planes;
    r->b = nb;
    return 1;
}

static inline u8 *bit_row(const raster *r, i32 plane, i32 y) { return ssc_bitmap_rows(r->b) + plane * r->plane_bytes + (i64)y * r->row_bytes; }

static inline bool bit_get(const raster *r, i32 x, i32 y) { return bit_row(r, 0, y)[x >> 3] & (0x80 >> (x & 7)); }

// Sets the bits of pixels x0..x1-1 of row y (raster-relative, clipped) in planes 0..level-1.
static int set_bits(raster *r, i32 y, i32 x0, i32 x1, i32 level)
{
    x0 = std::max(x0, 0);
    x1 = std::min(x1, r->box.width);
    if (y < 0 || y >= r->box.height || x0 >= x1 || level < 1)
        return 1;
    if (!raster_planes(r, level))
        return 0;
    level = std::min(level, r->b->planes);
    for (i32 p = 0; p < level; p++) {
        u8 *row = bit_row(r, p, y);
        for (i32 x = x0; x < x1; x++)
            row[x >> 3] |= (u8)(0x80 >> (x & 7));
    }
    return 1;
}

// ---- crossings -----------------------------------------------------------------------------

// Widens every inside interval by a on both sides: crossings that enter a higher level move left,
// the others right, and none passes its predecessor.
static void adjust(ssc_vec<ssc_xing> &l, f64 a)
{
    i32 before = 0;
    f64 prev = -SSC_X_LIMIT;
    for (i32 i = 0; i < l.n; i++) {
        f64 x = l.v[i].value > before ? l.v[i].x - a : l.v[i].x + a;
        if (x < prev)
            x = prev;
        l.v[i].x = prev = x;
        before = l.v[i].value;
    }
}

static inline i32 pixel_of(f64 x) { return ssc_floor(x + 0.5); }

// Records a line's crossings in the boundary counts (0x80 marks one exactly on a pixel centre)
// and its gaps; `origin` is the raster's first pixel along the line.
static int record_line(scan_record *s, i32 line, const ssc_vec<ssc_xing> &l, i32 origin)
{
    u8 *counts = s->counts + (i64)line * (s->across + 2);
    for (i32 i = 0; i < l.n; i++) {
        i32 c = std::clamp(pixel_of(l.v[i].x) - origin, 0, s->across + 1);
        u8 n = counts[c] & 0x7f, mark = counts[c] & 0x80;
        if (l.v[i].x - 0.5 == std::floor(l.v[i].x - 0.5))
            mark = 0x80;
        counts[c] = (u8)((n < 0x7f ? n + 1 : n) | mark);
    }
    for (i32 i = 0; i + 1 < l.n; i++) {
        if (l.v[i].value <= 0)
            continue;
        s->first_met = std::min(s->first_met, line);
        f64 xa = l.v[i].x, xb = l.v[i + 1].x;
        i32 c = pixel_of(xa);
        if (c < pixel_of(xb))
            continue;
        if (!vec_reserve(s->gaps, s->gaps.n + 1))
            return 0;
        i32 nearer = xb - c >= c - xa ? c : c - 1;
        s->gaps.v[s->gaps.n++] = {line, c - 1 - origin, nearer - origin, l.v[i].value};
    }
    return 1;
}

// The runs of one line by the dropout mode: plain centre rule, or thin spans kept.
static int line_runs(const ssc_vec<ssc_xing> &l, i32 mode)
{
    if (mode == SSC_DROPOUT_THIN)
        return ssc_runs_thin(l);
    return ssc_runs_plain(ssc_w.sets[ssc_w.cur], 1);
}

// One scan: `lines` scanlines of converter c from its first row; every run sets pixels of the
// raster (along a row, or down a column when `columns`), gaps and counts go to s when given.
static int scan(ssc_converter *c, raster *r, i32 mode, f64 adj, bool columns, scan_record *s)
{
    i32 lines = columns ? r->box.width : r->box.height;
    i32 origin = columns ? r->box.top : r->box.left;
    for (i32 line = 0; line < lines; line++) {
        if (!ssc_scanline(c, 0))
            return 0;
        ssc_vec<ssc_xing> &l = ssc_w.sets[ssc_w.cur].list[0];
        if (adj != 0)
            adjust(l, adj);
        if ((s && !record_line(s, line, l, origin)) || !line_runs(l, mode))
            return 0;
        for (i32 i = 0; i < ssc_w.runs.n; i++) {
            const ssc_run &run = ssc_w.runs.v[i];
            i32 a = run.x - origin, b = a + run.count;
            if (s && b > 0)
                s->first_run = std::min(s->first_run, std::max(a, 0));
            if (!columns && !set_bits(r, line, a, b, run.value))
                return 0;
            for (i32 y = std::max(a, 0); columns && y < std::min(b, r->box.height); y++)
                if (!set_bits(r, y, line, line + 1, run.value))
                    return 0;
        }
    }
    return 1;
}

// The path with x and y exchanged in every point and box (components keep their marks), and a
// line style whose pen is exchanged the same way.
static path *transposed(const path *p)
{
    path *t = path_new(p->count);
    if (!t)
        return nullptr;
    for (i32 i = 0; i < p->count; i++) {
        const path_component *c = p->components[i];
        if (!c)
            continue;
        path_component *n = path_component_new(c->kind_count, c->point_count);
        if (!n) {
            path_release(t);
            return nullptr;
        }
        for (i32 k = 0; k < c->point_count; k++) {
            n->points[2 * k] = c->points[2 * k + 1];
            n->points[2 * k + 1] = c->points[2 * k];
        }
        if (c->kind_count > 0)
            memcpy(n->kinds, c->kinds, (size_t)c->kind_count);
        n->mark = c->mark;
        n->closing_line_added = c->closing_line_added;
        n->box = {c->box.y0, c->box.x0, c->box.y1, c->box.x1};
        t->components[i] = n;
    }
    return t;
}

static line_style transposed_style(const line_style *ls)
{
    line_style t = *ls;
    const f64 *m = ls->line_matrix;
    t.line_matrix[0] = m[3], t.line_matrix[1] = m[2], t.line_matrix[2] = m[1], t.line_matrix[3] = m[0];
    return t;
}

// Runs scan over converters made for the path (rows) or its transposed copy (columns).
static int run_scan(const path *p, i32 draw_style, const line_style *ls, f64 h, f64 flatness, raster *r, i32 mode,
                    f64 adj, bool columns, scan_record *s)
{
    path *t = nullptr;
    line_style tls;
    if (columns) {
        t = transposed(p);
        if (!t)
            return 0;
        if (ls) {
            tls = transposed_style(ls);
            ls = &tls;
        }
    }
    ssc_sorted_entry *sorted = nullptr;
    ssc_converter *c = ssc_prepare(columns ? t : p, h, draw_style, ls, 1, flatness, columns ? r->box.left : r->box.top,
                                   &sorted);
    int ok = c && scan(c, r, mode, adj, columns, s);
    ssc_free(c);
    ssc_free_path(sorted);
    if (t)
        path_release(t);
    return ok;
}

// ---- dropout ------------------------------------------------------------------------------

static inline i32 count_at(const scan_record *s, i32 line, i32 boundary)
{
    if (line < 0 || line >= s->lines || boundary < 0 || boundary > s->across + 1)
        return 0;
    return s->counts[(i64)line * (s->across + 2) + boundary];
}

// A gap is a stub when it lies on the first or last line of its scan, or when no crossing lies
// next to it on the line before (this scan's count at its boundary there, the other scan's
// counts for its two pixels at this line) or on the line after.
static bool is_stub(const scan_record *s, const scan_record *o, const gap &g)
{
    i32 line = g.line, c = g.left + 1;
    if (line == 0 || line == s->lines - 1)
        return true;
    i32 above = count_at(s, line - 1, c) + count_at(o, c - 1, line) + count_at(o, c, line);
    i32 below = count_at(s, line + 1, c) + count_at(o, c - 1, line + 1) + count_at(o, c, line + 1);
    return above == 0 || below == 0;
}

// Gives the gaps of scan s a pixel by the mode's rule; o is the other scan, and `columns` says
// that s scans columns (its lines are raster columns, its pixels raster rows).
static int fill_gaps(raster *r, const scan_record *s, const scan_record *o, i32 mode, bool columns)
{
    // f: the first pixel along the lines that holds something; gaps before it are the outside of
    // a part no centre line meets.  When nothing set it, no gap is moved or skipped.
    i32 f = std::min(s->first_run, o->first_met), end = s->across;
    auto is_set = [&](i32 along, i32 line) { return columns ? bit_get(r, line, along) : bit_get(r, along, line); };
    for (i32 i = 0; i < s->gaps.n; i++) {
        gap g = s->gaps.v[i];
        i32 left = g.left, right = g.left + 1, nearer = g.nearer;
        if (f < end) {
            if (left < f - 1)
                continue;
            if (left == f - 1)
                left = f;
            if (nearer < f)
                nearer++;
        }
        if (right > end - 1)
            right = left;
        if (left < 0)
            left = right;
        if (left < 0 || left > end - 1)
            continue;
        nearer = std::clamp(nearer, 0, end - 1);
        if (is_set(left, g.line) || is_set(right, g.line))
            continue;
        if ((mode == SSC_DROPOUT_LEFT_NO_STUBS || mode == SSC_DROPOUT_NEAR_NO_STUBS) && is_stub(s, o, g))
            continue;
        i32 at = mode <= SSC_DROPOUT_LEFT_NO_STUBS ? left : nearer;
        int ok = columns ? set_bits(r, at, g.line, g.line + 1, g.level) : set_bits(r, g.line, at, at + 1, g.level);
        if (!ok)
            return 0;
    }
    return 1;
}

static int record_new(scan_record *s, i32 lines, i32 across)
{
    *s = {lines, across, nullptr, {}, across, lines};
    s->counts = (u8 *)lib_calloc_or_fail((u32)(lines + 1), (u32)(across + 2));
    return s->counts != nullptr;
}

static void record_free(scan_record *s)
{
    lib_free(s->counts);
    vec_free(s->gaps);
}

// Both scans with gap recording, then the row gaps and the column gaps.
static int dropout_scans(const path *p, i32 draw_style, const line_style *ls, f64 h, f64 flatness, raster *r,
                         i32 mode, f64 adj)
{
    scan_record rows = {}, cols = {};
    int ok = record_new(&rows, r->box.height, r->box.width) && record_new(&cols, r->box.width, r->box.height) &&
             run_scan(p, draw_style, ls, h, flatness, r, mode, adj, false, &rows) &&
             run_scan(p, draw_style, ls, h, flatness, r, mode, adj, true, &cols) &&
             fill_gaps(r, &rows, &cols, mode, false) && fill_gaps(r, &cols, &rows, mode, true);
    record_free(&rows);
    record_free(&cols);
    return ok;
}

// ---- entries ------------------------------------------------------------------------------

// The raster of a path: its box widened by the stroke's reach h, one cleared plane with rows of
// bits or of bytes; a path without components gets a header of zeros (*empty set).  0 after a
// raised error.
static int raster_for(const path *p, const line_style *ls, bool bytes, raster *r, f64 *h, bool *empty)
{
    *r = {};
    if (!ssc_init())
        return 0;
    *h = ssc_stroke_halfwidth(ls);
    raster_box box;
    if (!box_of(p, *h, &box, empty))
        return 0;
    if (*empty) {
        r->b = (ssc_bitmap *)lib_calloc_or_fail(1, sizeof(ssc_bitmap));
        return r->b != nullptr;
    }
    return raster_new(r, box, bytes ? box.width : (box.width + 7) / 8);
}

ssc_bitmap *ssc_path_to_bitmap(const path *p, i32 draw_style, const line_style *ls, i32 dropout, f64 flatness,
                               f64 adj)
{
    if (dropout < 0 || !std::isfinite(adj) || std::fabs(adj) > 1)
        return err_fail(SSC_ERR_BAD_ARG), nullptr;
    raster r;
    f64 h;
    bool empty;
    if (!raster_for(p, ls, false, &r, &h, &empty))
        return nullptr;
    if (empty)
        return r.b;
    const raster_box &box = r.box;
    int ok = 1;
    if (dropout <= SSC_DROPOUT_CENTRES && box.width > 0 && box.height > 0) {
        if (dropout >= SSC_DROPOUT_LEFT && dropout <= SSC_DROPOUT_NEAR_NO_STUBS)
            ok = dropout_scans(p, draw_style, ls, h, flatness, &r, dropout, adj);
        else
            ok = run_scan(p, draw_style, ls, h, flatness, &r, dropout, adj, false, nullptr) &&
                 (dropout == SSC_DROPOUT_NONE || run_scan(p, draw_style, ls, h, flatness, &r, dropout, adj, true, nullptr));
    }
    if (!ok) {
        lib_free(r.b);
        return nullptr;
    }
    return r.b;
}

ssc_bitmap *ssc_path_to_alphamap(const path *p, i32 draw_style, const line_style *ls, i32 samples, f64 flatness)
{
    raster r;
    f64 h;
    bool empty;
    if (!raster_for(p, ls, true, &r, &h, &empty))
        return nullptr;
    if (empty)
        return r.b;
    const raster_box &box = r.box;
    ssc_sorted_entry *sorted = nullptr;
    ssc_converter *c = box.height > 0 ? ssc_prepare(p, h, draw_style, ls, samples, flatness, box.top, &sorted) : nullptr;
    int ok = c || box.height == 0;
    for (i32 y = 0; ok && y < box.height; y++) {
        i32 k = ssc_next_coverage(c);
        ok = k >= 0 && raster_planes(&r, k);
        for (i32 pl = 0; ok && pl < std::min(k, r.b->planes); pl++) {
            i32 n = 0;
            const ssc_cov_run *runs = ssc_coverage_list(pl, &n);
            u8 *row = bit_row(&r, pl, y);
            for (i32 i = 0; i < n; i++) {
                i32 a = std::max(runs[i].x - box.left, 0), b = std::min(runs[i].x + runs[i].count - box.left, box.width);
                if (a < b)
                    memset(row + a, (int)(runs[i].coverage * 255 + 0.5f), (size_t)(b - a));
            }
        }
    }
    ssc_free(c);
    ssc_free_path(sorted);
    if (!ok) {
        lib_free(r.b);
        return nullptr;
    }
    return r.b;
}
