// Character records: lookup along a handle with its fallback rules, sharing between lookups of
// one character under nearly the same matrix, metrics, raw metrics, kerning and the walk to the
// next defined code.
#include <cmath>
#include <cstring>

#include "pfvra/fh/fh_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

// Matrices within 0.01 in each column share character records (and their renderings).  The
// usual case, the same matrix again, is judged first by differences of 0 (which an infinite or
// NaN entry never gives, so such matrices are judged as before).
static bool near_matrix(const f64 *m, const f64 *n)
{
    if (m[0] - n[0] == 0 && m[1] - n[1] == 0 && m[2] - n[2] == 0 && m[3] - n[3] == 0)
        return true;
    return fabs(m[0] - n[0]) + fabs(m[2] - n[2]) <= 0.01 && fabs(m[1] - n[1]) + fabs(m[3] - n[3]) <= 0.01;
}

// The slot that answers `code` in a loaded typeface, or -1.
static i32 slot_of(const typeface *tf, i32 code, int by_index)
{
    i32 s = code == -1 ? tf->font->default_slot
            : by_index ? code
                       : fh_code_lookup(code, tf->font->codes, nullptr);
    return s >= 0 && s < tf->slot_capacity ? s : -1;
}

// A slot is defined when the typeface has no character table yet, the slot has glyph records or
// the font file defines it.
static bool defined(const typeface *tf, i32 s)
{
    return s >= 0 && (!tf->slots || tf->slots[s].glyphs || s < tf->file_slots);
}

// Walks the handle for the typeface and slot of a code: the first typeface that defines it, else
// the default character of the first typeface with a code table.
static int find_slot(typeface_list *list, i32 code, int by_index, typeface **tf_out, i32 *slot_out)
{
    typeface *first = nullptr;
    for (typeface_list *n = list; n; n = n->next) {
        if (!fh_usable(n))
            continue;
        typeface *tf = n->face;
        if (!tf->font->codes || tf->font->codes->size == 0)
            continue;
        if (!first)
            first = tf;
        i32 s = slot_of(tf, code, by_index);
        if (defined(tf, s)) {
            *tf_out = tf, *slot_out = s;
            return 1;
        }
    }
    if (!first || slot_of(first, -1, 0) < 0)
        return err_fail(ERR_FH_NO_CHAR);
    *tf_out = first, *slot_out = first->font->default_slot;
    return 1;
}

// Requests compare byte for byte (as words: a comparison of 12 bytes would be a call).
static bool same_request(const f32 *a, const f32 *b)
{
    u64 a01, b01;
    u32 a2, b2;
    memcpy(&a01, a, 8), memcpy(&b01, b, 8), memcpy(&a2, a + 2, 4), memcpy(&b2, b + 2, 4);
    return a01 == b01 && a2 == b2;
}

// ---- Remembered lookups ----

// The last answers of fh_char_ref, in a small table placed by handle and code.  An answer counts
// only for the same handle, code, kind of code, direction, request and matrix (entry by entry,
// so a NaN never matches) and while the lookup epoch has not moved: then the walk along the handle
// and the slot's records would find the same record again, and the record is alive.
struct fh_remembered {
    u64 epoch;
    typeface_list *list;
    fh_char *c;
    i32 code;
    i32 by_index;
    i32 direction;
    f32 request[3];
    f64 matrix[4];
};

u64 fh_lookup_epoch = 1;   // a table entry's epoch 0 never matches
static fh_remembered remembered[256];

static fh_remembered &remembered_at(const typeface_list *list, i32 code)
{
    return remembered[((u32)code ^ (u32)((uintptr_t)list >> 5)) & 255];
}

static void remember(typeface_list *list, i32 code, int by_index, const f64 m[4], i32 direction, const f32 req[3],
                     fh_char *c)
{
    fh_remembered &r = remembered_at(list, code);
    r.epoch = fh_lookup_epoch;
    r.list = list, r.c = c, r.code = code, r.by_index = by_index != 0, r.direction = direction;
    memcpy(r.request, req, sizeof r.request);
    memcpy(r.matrix, m, sizeof r.matrix);
}

// Advance and box of a patch glyph under the record's matrix: the advance point mapped, the box
// taken relative to the origin point and its four corners mapped.
static void patch_metrics(fh_char *c)
{
    const fh_patch_glyph *p = (const fh_patch_glyph *)c->glyph_rec->glyph;
    const f64 *m = c->matrix;
    const f32 *o = c->direction == 0 ? p->points : p->points + 4;
    const f32 *adv = c->direction == 0 ? p->points + 2 : p->points + 6;
    c->advance[0] = (f32)(adv[0] * m[0] + adv[1] * m[2]);
    c->advance[1] = (f32)(adv[0] * m[1] + adv[1] * m[3]);
    f64 lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (i32 k = 0; k < 4; k++) {
        f64 x = p->box[k & 1 ? 2 : 0] - o[0], y = p->box[k & 2 ? 3 : 1] - o[1];
        f64 v[2] = {x * m[0] + y * m[2], x * m[1] + y * m[3]};
        for (i32 i = 0; i < 2; i++)
            lo[i] = fmin(lo[i], v[i]), hi[i] = fmax(hi[i], v[i]);
    }
    c->box[0] = (f32)lo[0], c->box[1] = (f32)lo[1], c->box[2] = (f32)hi[0], c->box[3] = (f32)hi[1];
}

// A new record on the slot's current glyph; its metrics from the driver or the patch.  A driver
// that hands out the outline it made for the metrics has it filed in the glyph cache.
static fh_char *new_char(typeface *tf, i32 slot, const f64 m[4], i32 direction, const f32 req[3])
{
    fh_glyph_rec *g = tf->slots[slot].glyphs;
    fh_char *c = (fh_char *)lib_calloc_or_fail(1, sizeof *c);
    if (!c)
        return nullptr;
    c->refcount = 1;
    memcpy(c->matrix, m, sizeof c->matrix);
    c->direction = direction;
    memcpy(c->request, req, sizeof c->request);
    c->slot = slot;
    c->face = tf;
    path *outline = nullptr;
    i32 mode = 0;
    if (g->level == FH_LEVEL_FILE) {
        f32 out[6] = {};
        if (!tf->font->ops->char_metrics(out, &outline, &mode, tf->font, g->glyph, m, direction == 0, req)) {
            lib_free(c);
            return nullptr;
        }
        memcpy(c->advance, out, sizeof c->advance);
        memcpy(c->box, out + 2, sizeof c->box);
    }
    fh_lookups_changed();
    c->glyph_rec = g;
    g->refcount++;
    if (g->level != FH_LEVEL_FILE)
        patch_metrics(c);
    fh_slot &s = tf->slots[slot];
    c->next = s.chars;
    if (s.chars)
        s.chars->prev = c;
    s.chars = c;
    tf->char_count++;
    fhs.chars++;
    if (outline && !fh_cache_file_outline(c, outline, mode)) {
        fh_char_release(c);
        return nullptr;
    }
    return c;
}

// A slot's first record under the matrix: its glyph taken from the driver when the slot has none
// yet, then the record made.  Out of line, so that a lookup that finds its record stays short.
[[gnu::noinline]] static int first_char(typeface *tf, i32 slot, i32 code, int by_index, const f64 m[4],
                                        i32 direction, const f32 req[3], fh_char **out)
{
    if (!tf->slots[slot].glyphs) {
        fh_glyph glyph = tf->font->ops->glyph(tf->font, slot, code, by_index);
        if (!glyph)
            return 0;
        if (!fh_glyph_push(tf, slot, FH_LEVEL_FILE, glyph)) {
            tf->font->ops->release_glyph(tf->font, glyph);
            return 0;
        }
    }
    return (*out = new_char(tf, slot, m, direction, req)) != nullptr;
}

// The walk along the handle and the slot's records, and a new record when none is near enough.
[[gnu::noinline]] static int look_up(typeface_list *list, i32 code, int by_index, const f64 m[4], i32 direction,
                                     const f32 req[3], fh_char **out)
{
    typeface *tf;
    i32 slot;
    if (!find_slot(list, code, by_index, &tf, &slot) || (!tf->slots && !fh_make_slots(tf)))
        return 0;
    if (!tf->slots[slot].glyphs && slot >= tf->file_slots && (slot = slot_of(tf, -1, 0)) < 0)
        return err_fail(ERR_FH_NO_CHAR);
    fh_glyph_rec *head = tf->slots[slot].glyphs;
    for (fh_char *c = tf->slots[slot].chars; head && c; c = c->next) {
        if (c->glyph_rec == head && c->direction == direction && near_matrix(c->matrix, m) &&
            same_request(c->request, req)) {
            c->refcount++;
            *out = c;
            remember(list, code, by_index, m, direction, req, c);
            return 1;
        }
    }
    if (!first_char(tf, slot, code, by_index, m, direction, req, out))
        return 0;
    remember(list, code, by_index, m, direction, req, *out);
    return 1;
}

int fh_char_ref(typeface_list *list, i32 code, int by_index, const f64 m[4], i32 direction, const f32 request[3],
                fh_char **out)
{
    static const f32 no_request[3] = {0, 0, 0};
    *out = nullptr;
    if (code < -1 || code > 0xFFFF)
        return err_issue_d(ERR_FH_BAD_CODE, code), 0;
    const f32 *req = request ? request : no_request;
    const fh_remembered &r = remembered_at(list, code);
    if (r.epoch == fh_lookup_epoch && r.list == list && r.code == code && r.by_index == (by_index != 0) &&
        r.direction == direction && r.matrix[0] == m[0] && r.matrix[1] == m[1] && r.matrix[2] == m[2] &&
        r.matrix[3] == m[3] && same_request(r.request, req)) {
        r.c->refcount++;
        *out = r.c;
        return 1;
    }
    return look_up(list, code, by_index, m, direction, req, out);
}

void fh_char_retain(fh_char *c)
{
    if (c)
        c->refcount++;
}

void fh_char_release(fh_char *c)
{
    if (c && --c->refcount <= 0)
        fh_char_free(c);
}

// No reference is left.  While its glyph is current and renderings are cached, the record stays,
// owned by its cache entries; with a replaced glyph the renderings nobody holds go now.  Without
// entries it leaves its slot, and its typeface goes too when nothing else holds it.
void fh_char_free(fh_char *c)
{
    if (c->entries > 0) {
        if (fh_is_current(c->glyph_rec))
            return;
        fh_cache_free_entries(c);
        if (c->entries > 0)
            return;
    }
    fh_lookups_changed();
    typeface *tf = c->face;
    (c->prev ? c->prev->next : tf->slots[c->slot].chars) = c->next;
    if (c->next)
        c->next->prev = c->prev;
    fh_glyph_release(c->glyph_rec);
    lib_free(c->raw);
    lib_free(c);
    fhs.chars--;
    if (--tf->char_count == 0 && tf->refcount == 0)
        fh_typeface_free(tf);
}

// Frees every record of the typeface that only the glyph cache keeps.  The typeface itself may go
// with its last record.
void fh_char_drop_unreferenced(typeface *tf)
{
    for (i32 s = 0; s < tf->slot_capacity; s++) {
        for (fh_char *c = tf->slots[s].chars, *next; c; c = next) {
            next = c->next;
            if (c->refcount > 0)
                continue;
            bool last = tf->char_count == 1 && tf->refcount == 0;
            fh_cache_free_entries(c);
            if (c->entries == 0)
                fh_char_free(c);
            if (last)
                return;
        }
    }
}

int fh_char_metrics(fh_char *c, f32 advance[2], f32 box[4])
{
    if (advance)
        memcpy(advance, c->advance, sizeof c->advance);
    if (box)
        memcpy(box, c->box, sizeof c->box);
    return 1;
}

// Raw metrics of a patch, in font units, each product truncated toward zero.
static void patch_raw(const fh_char *c, i32 *r)
{
    const fh_patch_glyph *p = (const fh_patch_glyph *)c->glyph_rec->glyph;
    f64 u = c->face->font->units_per_em;
    r[0] = (i32)(u * p->points[2]);
    r[1] = -(i32)(u * p->points[7]);
    r[2] = (i32)(u * (p->points[5] - p->box[3]));
    r[3] = (i32)(u * p->box[0]);
    r[4] = (i32)(u * p->box[2]);
    r[5] = (i32)(u * p->box[1]);
    r[6] = (i32)(u * p->box[3]);
}

int fh_raw_char_metrics(fh_char *c, i32 out[7])
{
    if (!c->raw) {
        fh_font *font = c->face->font;
        if (c->glyph_rec->level == FH_LEVEL_FILE) {
            c->raw = font->ops->raw_metrics(font, c->glyph_rec->glyph, c->direction == 0);
        } else if ((c->raw = (i32 *)lib_alloc_or_fail(7 * sizeof(i32)))) {
            patch_raw(c, c->raw);
        }
        if (!c->raw)
            return 0;
    }
    memcpy(out, c->raw, 7 * sizeof(i32));
    return 1;
}

// Only two file glyphs of one typeface, one direction and nearly one matrix kern.
int fh_kerning_adjustment(fh_char *left, fh_char *right, f32 *dx, f32 *dy)
{
    *dx = *dy = 0;
    if (left->face != right->face || left->direction != right->direction || !near_matrix(left->matrix, right->matrix) ||
        left->glyph_rec->level != FH_LEVEL_FILE || right->glyph_rec->level != FH_LEVEL_FILE)
        return 1;
    fh_font *font = left->face->font;
    if (!font->ops || !font->ops->kern)
        return 1;
    return font->ops->kern(dx, dy, font, left->slot, right->slot, left->matrix, left->direction == 0) ? 1 : 0;
}

// The smallest code above `code` that any usable typeface maps; a code right after `code` ends the
// search at once.
int fh_next_char(typeface_list *list, i32 code, i32 *out)
{
    if (code < -1 || code > 0xFFFF)
        return err_issue_d(ERR_FH_BAD_CODE, code), 0;
    i32 best = 0x10000;
    bool any = false;
    for (typeface_list *n = list; n && best != code + 1; n = n->next) {
        if (!fh_usable(n))
            continue;
        any = true;
        const fh_code_table *t = n->face->font->codes;
        for (i32 i = 0; t && i < t->size; i++) {
            const fh_code_entry &e = t->entries[i];
            if (e.code == FH_CODE_EMPTY && e.slot == FH_CODE_EMPTY)
                continue;
            if (e.code > code && e.code < best && (best = e.code) == code + 1)
                break;
        }
    }
    if (!any)
        return err_fail(ERR_FH_NO_CHAR);
    *out = best == 0x10000 ? -1 : best;
    return 1;
}

int fh_char_fill_rule(fh_char *c, i32 *out)
{
    *out = c->face->font->fill_rule;
    return 1;
}

int fh_char_is_native(fh_char *c) { return c && c->face->kind == 2; }
