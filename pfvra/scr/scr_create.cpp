// Screen sets: a screen is chosen for the wanted period R / F, its cells are loaded and
// transformed once per channel, and scanlines are thresholded against the tiled cells.
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/scr/scr.h"

#include <cmath>
#include <cstdio>
#include <cstring>

static const f64 best_limit = 1.118033988749895;  // sqrt(1.25)
#define REPLICATION_LIMIT 8192
#define WANTED_PERIOD_LIMIT 65536.0  // device pixels per screen line
#define CHANNEL_LIMIT 64

// Chooses the screen whose period times the pass number i is nearest (as a ratio) to f = R / F.
// Pass i considers the first screen and every screen of period 10 or more; a further pass runs
// while the best ratio is above sqrt(1.25) and f is at least 10 i.  No screen is chosen (null)
// when every ratio is above the first bound, as for a period far below one pixel.
const scr_screen *scr_choose_screen(const scr_file *file, f64 frequency, f64 resolution, i32 *pass)
{
    f64 f = resolution / frequency, best = 10000000000.0;
    const scr_screen *chosen = nullptr;
    i32 i = 1;
    for (;;) {
        for (i32 k = 0; k < file->screen_count; k++) {
            f64 p = file->screens[k].full_period;
            if (i > 1 && !(p + 0.00001 >= 10))
                continue;
            f64 ratio = p * i / f;
            if (ratio < 1)
                ratio = 1 / ratio;
            if (ratio < best)
                best = ratio, chosen = &file->screens[k];
        }
        if (best <= best_limit || !(f + 0.00001 >= 10.0 * i) || i >= REPLICATION_LIMIT)
            break;
        i++;
    }
    *pass = i;
    return chosen;
}

static inline f64 floor_mod(f64 v, f64 m) { return v >= 0 ? std::fmod(v, m) : m - std::fmod(-v, m); }

// Moves every threshold of a w x h cell to its place under t (quarter turns, mirrors and whole
// translations, applied to pixel centres, so no position lands on a cell boundary).
int scr_transform_cell(u8 *cell, i32 *w, i32 *h, const scr_transform *t)
{
    i32 ow = *w, oh = *h, nw = t->a != 0 ? ow : oh, nh = t->a != 0 ? oh : ow;
    u8 *copy = (u8 *)lib_alloc((u32)ow * (u32)oh);
    if (!copy)
        return err_no_memory(), 0;
    memcpy(copy, cell, (size_t)ow * oh);
    for (i32 y = 0; y < oh; y++)
        for (i32 x = 0; x < ow; x++) {
            f64 X = floor_mod(t->a * (x + 0.5) + t->b * (y + 0.5) + t->tx, nw);
            f64 Y = floor_mod(t->c * (x + 0.5) + t->d * (y + 0.5) + t->ty, nh);
            i32 cx = (i32)X, cy = (i32)Y;  // inside the cell, since positions are never whole
            cell[(cy < nh ? cy : nh - 1) * nw + (cx < nw ? cx : nw - 1)] = copy[y * ow + x];
        }
    lib_free(copy);
    *w = nw, *h = nh;
    return 1;
}

void scr_release(scr_set *s)
{
    if (!s || --s->refcount > 0)
        return;
    if (s->seps)
        for (i32 i = 0; i < s->channel_count; i++)
            lib_free(s->seps[i].thresholds);
    lib_free(s->seps);
    lib_free(s);
}

// Reads a defined cell's bytes from the file through the default file system; a short read, a
// failed seek or close is a failure (reported as the screen file's own error unless an earlier
// error is pending).
static int read_thresholds(const scr_file *f, scr_sep *s)
{
    int pending = err_pending();
    u32 n = (u32)s->w * (u32)s->h;
    i64 at = (i64)f->data_offset + s->offset;
    stream *st = at <= 0x7fffffff ? stream_open(rip.general_chain, f->name, "rb") : nullptr;
    bool ok = st && stream_seek(st, (i32)at, SEEK_SET) == 0 && stream_read(s->thresholds, 1, n, st) == n;
    if (st && stream_close(st) != 0)
        ok = false;
    if (ok)
        return 1;
    if (!pending && err_code() != ERR_NO_MEMORY)
        err_clear(), err_issue_s(SCR_ERR_THRESHOLDS, f->name);
    return 0;
}

// Channel k of a set: separation k mod n of the defined screen, under the screen transform once
// per further pass over the separations and the transforms of its separation links.
static int build_channel(const scr_file *f, const scr_screen *def, i32 k, scr_sep *out)
{
    const scr_sep *first = &def->seps[k % def->sep_count], *s = first;
    while (s->rel)
        s = s->rel;
    // Translations act modulo the cell and both possible widths divide w * h, so they are kept
    // reduced by it after every step.
    const i32 period = s->w * s->h;
    scr_transform t = {1, 0, 0, 1, 0, 0};
    auto reduce = [&]() { t.tx %= period, t.ty %= period; };
    for (i32 r = 0; r < k / def->sep_count; r++)
        scr_transform_then(&t, &t, &def->transform), reduce();
    for (const scr_sep *e = first; e->rel; e = e->rel)
        scr_transform_then(&t, &e->transform, &t), reduce();
    *out = *s;
    out->rel = nullptr;
    out->transform = t;
    out->thresholds = (u8 *)lib_alloc((u32)period);
    if (!out->thresholds)
        return err_no_memory(), 0;
    if (!read_thresholds(f, out) || !scr_transform_cell(out->thresholds, &out->w, &out->h, &t))
        return 0;
    // The shift was normalised against the defined cell; a quarter turn swaps the cell's sides,
    // so it is reduced again along the axis of the turned cell, where the tiling uses it.
    const f64 dim = out->axis ? out->w : out->h;
    if (out->shift > dim)
        out->shift = std::fmod(out->shift, dim);
    return 1;
}

scr_set *scr_create(scr_file *f, f64 frequency, f64 resolution, i32 channels, f64 *achieved)
{
    if (!(frequency > 0) || !std::isfinite(frequency) || !(resolution > 0) || !(resolution / frequency <= WANTED_PERIOD_LIMIT) || channels < 1 ||
        channels > CHANNEL_LIMIT || f->screen_count < 1)
        return err_issue_gg(SCR_ERR_REQUEST, resolution, frequency), nullptr;
    i32 pass;
    const scr_screen *sc = scr_choose_screen(f, frequency, resolution, &pass);
    if (!sc)
        return err_issue_gg(SCR_ERR_REQUEST, resolution, frequency), nullptr;
    i64 t = pass;
    for (; sc->rel; sc = sc->rel)
        t *= sc->rel_factor;
    if (t > REPLICATION_LIMIT)
        return err_issue_gg(SCR_ERR_REQUEST, resolution, frequency), nullptr;
    auto *set = (scr_set *)lib_calloc(1, sizeof(scr_set));
    if (!set)
        return err_no_memory(), nullptr;
    set->refcount = 1;
    set->replication = (i32)t;
    set->seps = (scr_sep *)lib_calloc((u32)channels, sizeof(scr_sep));
    if (!set->seps)
        return scr_release(set), err_no_memory(), nullptr;
    for (i32 k = 0; k < channels; k++) {
        set->channel_count = k + 1;  // what scr_release frees
        if (!build_channel(f, sc, k, &set->seps[k]))
            return scr_release(set), nullptr;
    }
    if (achieved)
        *achieved = resolution / ((f64)t * sc->period);
    return set;
}

// Thresholds n source bytes (each covering rep device pixels) against channel k's cell tiled from
// device column x0 on row y, into packed bits, most significant first.  The cell is magnified t
// times; the brick shift moves each band of cells along its axis.
void scr_halftone_line(const scr_set *set, i32 channel, i32 x0, i32 y, i32 n, const u8 *src, i32 step,
                       i32 rep, u8 *out)
{
    const scr_sep *s = &set->seps[channel];
    const i64 t = set->replication, v = s->w, u = s->h, W = v * t, H = u * t;
    if (x0 < 0)
        x0 = 0;
    if (y < 0)
        y = 0;
    i64 col, row;
    f64 acc = 0, m = 0;
    bool ybrick = !s->axis && s->shift != 0;
    if (!ybrick) {
        col = ((i64)x0 + (i64)std::floor((v - s->shift) * t * (f64)(y / H) + 0.5)) % W;
        row = y % H;
    } else {
        m = (u - s->shift) * t;
        acc = (f64)(x0 / W) * m + y;
        row = (i64)std::floor(acc + 0.5) % H;
        col = x0 % W;
    }
    const u8 *cell_row = s->thresholds + (row / t) * v;
    i64 total = (i64)n * (rep > 0 ? rep : 0);
    u32 bits = 0;
    i32 nbits = 0;
    auto next_col = [&]() {
        if (++col < W)
            return;
        col = 0;
        if (ybrick) {
            acc += m;
            row = (i64)std::floor(acc + 0.5) % H;
            cell_row = s->thresholds + (row / t) * v;
        }
    };
    for (i64 i = 0; i < total;) {
        // Fast path: eight pixels against eight thresholds of one unmagnified row.
        if (t == 1 && rep == 1 && nbits == 0 && total - i >= 8 && col + 8 <= W) {
            const u8 *sp = src + (i64)step * i, *th = cell_row + col;
            u32 b = 0;
            for (int j = 0; j < 8; j++)
                b = b << 1 | (sp[(i64)step * j] > th[j]);
            *out++ = (u8)b;
            i += 8, col += 7;
            next_col();
            continue;
        }
        u8 value = src[(i64)step * (i / rep)];
        bits = bits << 1 | (value > cell_row[col / t]);
        if (++nbits == 8)
            *out++ = (u8)bits, bits = 0, nbits = 0;
        i++;
        next_col();
    }
    if (nbits)
        *out = (u8)(bits << (8 - nbits));
}
