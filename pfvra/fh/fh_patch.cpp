// Character patches: scripts and callers add, replace and delete characters of patchable
// typefaces; each patch belongs to a save level and goes at the restore of that level.
//
// The patch index lists the slots that carry patches, so that a restore visits only those.  A
// slot knows its place in the index (`indexed`), so joining and leaving cost one step.
#include <cmath>
#include <cstring>

#include "pfvra/fh/fh_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/gob/path.h"
#include "pfvra/lf/lfile.h"

#define ERR_FH_NO_SLOT 1301281   // a typeface has given out every slot number
#define PATCH_INDEX_START 10

// ---- The patch index ----

int fh_patch_index_init(void)
{
    fhs.patches = (fh_patch_ref *)lib_alloc_or_fail(PATCH_INDEX_START * sizeof(fh_patch_ref));
    fhs.patch_cap = fhs.patches ? PATCH_INDEX_START : 0;
    fhs.patch_used = 0;
    return fhs.patches != nullptr;
}

void fh_patch_index_exit(void)
{
    lib_free(fhs.patches);
    fhs.patches = nullptr;
    fhs.patch_cap = fhs.patch_used = 0;
}

// Room for one more entry (doubling), taken before anything changes.
static int index_reserve(void)
{
    if (fhs.patch_used < fhs.patch_cap)
        return 1;
    i32 cap = fhs.patch_cap ? 2 * fhs.patch_cap : PATCH_INDEX_START;
    fh_patch_ref *bigger = (fh_patch_ref *)lib_realloc(fhs.patches, (u32)cap * sizeof(fh_patch_ref));
    if (!bigger)
        return err_no_memory(), 0;
    fhs.patches = bigger;
    fhs.patch_cap = cap;
    return 1;
}

static void index_add(typeface *tf, i32 slot)
{
    if (tf->slots[slot].indexed)
        return;
    fhs.patches[fhs.patch_used++] = {tf, slot};
    tf->slots[slot].indexed = fhs.patch_used;
}

// The last entry takes the place of the one that leaves.
static void index_remove_at(i32 i)
{
    fh_patch_ref r = fhs.patches[i];
    r.face->slots[r.slot].indexed = 0;
    fh_patch_ref last = fhs.patches[--fhs.patch_used];
    if (i < fhs.patch_used) {
        fhs.patches[i] = last;
        last.face->slots[last.slot].indexed = i + 1;
    }
}

void fh_patch_index_forget(typeface *tf)
{
    for (i32 i = fhs.patch_used - 1; i >= 0; i--)
        if (fhs.patches[i].face == tf)
            index_remove_at(i);
}

// 1 while the head of the chain is a patch.
static int has_patch(const typeface *tf, i32 slot)
{
    const fh_glyph_rec *g = tf->slots[slot].glyphs;
    return g && g->level >= 0;
}

static void leave_index_unless_patched(typeface *tf, i32 slot)
{
    if (tf->slots[slot].indexed && !has_patch(tf, slot))
        index_remove_at(tf->slots[slot].indexed - 1);
}

// ---- Patch glyphs ----

fh_glyph_rec *fh_patch_glyph_new(typeface *tf, i32 slot, path *outline, const f32 points[8], i32 level)
{
    fh_patch_glyph *p = (fh_patch_glyph *)lib_alloc_or_fail(sizeof *p);
    if (!p)
        return nullptr;
    path_box b;
    if (!path_bbox(outline, &b))
        b = {0, 0, 0, 0};
    p->outline = outline;
    memcpy(p->points, points, sizeof p->points);
    p->box[0] = b.x0, p->box[1] = b.y0, p->box[2] = b.x1, p->box[3] = b.y1;
    fh_glyph_rec *g = fh_glyph_push(tf, slot, level, p);
    if (!g) {
        lib_free(p);
        return nullptr;
    }
    path_retain(outline);
    if (level >= 0)
        tf->patch_count++;
    return g;
}

// ---- Adding and deleting ----

// The code -1 stands for the default character: the code mapped to the default slot.
static int resolve_code(const typeface *tf, i32 *code)
{
    if (*code < -1 || *code > 0xFFFF)
        return err_issue_d(ERR_FH_BAD_CODE, *code), 0;
    if (*code == -1 && (*code = fh_code_of_slot(tf->font->default_slot, tf->font->codes)) < 0)
        return err_fail(ERR_FH_NO_DEFAULT_CODE);
    return 1;
}

// Grows the character table to 2 × capacity − file slots entries (at least one beyond `slot`).
static int grow_slots(typeface *tf, i32 slot)
{
    if (slot < tf->slot_capacity)
        return 1;
    i64 cap = 2 * (i64)tf->slot_capacity - tf->file_slots;
    if (cap <= slot)
        cap = slot + 1;
    fh_lookups_changed();
    fh_slot *bigger = (fh_slot *)lib_realloc(tf->slots, (u32)(cap * (i64)sizeof(fh_slot)));
    if (!bigger)
        return err_no_memory(), 0;
    memset(bigger + tf->slot_capacity, 0, (size_t)(cap - tf->slot_capacity) * sizeof(fh_slot));
    tf->slots = bigger;
    tf->slot_capacity = (i32)cap;
    return 1;
}

// The outline and points in glyph units: a glyph matrix whose 2×2 part is not the identity is
// undone (the whole matrix for the outline, its 2×2 part for the points).  One reference for the
// caller.
static path *glyph_units(path *outline, const f64 m[6], f32 pts[8])
{
    if (m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1) {
        path_retain(outline);
        return outline;
    }
    f64 det = m[0] * m[3] - m[1] * m[2];
    if (det == 0 || !std::isfinite(det))
        return err_issue(ERR_FH_SINGULAR_GLYPH), nullptr;
    f64 inv[6] = {m[3] / det, -m[1] / det, -m[2] / det, m[0] / det, 0, 0};
    inv[4] = -(m[4] * inv[0] + m[5] * inv[2]);
    inv[5] = -(m[4] * inv[1] + m[5] * inv[3]);
    for (i32 i = 0; i < 4; i++) {
        f64 x = pts[2 * i], y = pts[2 * i + 1];
        pts[2 * i] = (f32)(x * inv[0] + y * inv[2]);
        pts[2 * i + 1] = (f32)(x * inv[1] + y * inv[3]);
    }
    return path_map_affine(outline, inv);
}

// The slot of a code; for a code the typeface lacks, the next free slot, with room made in the
// code table for it.
static int slot_for(typeface *tf, i32 code, i32 *slot, bool *is_new)
{
    fh_code_table *codes = tf->font->codes;
    *slot = fh_code_lookup(code, codes, nullptr);
    if (!(*is_new = *slot < 0))
        return 1;
    *slot = tf->next_free_slot;
    if (*slot >= (i32)FH_CODE_EMPTY)
        return err_fail(ERR_FH_NO_SLOT);
    if (codes->size >= fh_prime_size(codes->used + 1))
        return 1;
    if (!(codes = fh_code_table_rehash(codes, fh_prime_size(codes->used + 1))))
        return 0;
    tf->font->codes = codes;
    return 1;
}

// The new patch g went on top of `old`; one of the same level is replaced.
static void replace_same_level(fh_glyph_rec *g, fh_glyph_rec *old)
{
    if (!old || old->level != g->level)
        return;
    g->older = old->older;
    old->older = nullptr;
    old->in_chain = 0;
    fh_glyph_release(old);
}

// Everything that can fail is taken first (code table, character table, index room, outline,
// glyph record); then the patch goes on top of its slot, replacing one of the same level.
int fh_add_char(typeface_list *list, i32 code, i32 level, path *outline, const f32 points[8], const f64 matrix[6])
{
    typeface_list *n = fh_first_usable(list);
    if (!n)
        return 0;
    typeface *tf = n->face;
    if (tf->kind == 2)
        return err_issue_s(ERR_FH_NOT_PATCHABLE, tf->name ? tf->name : ""), 0;
    i32 slot;
    bool is_new;
    f32 pts[8];
    memcpy(pts, points, sizeof pts);
    if (!resolve_code(tf, &code) || !slot_for(tf, code, &slot, &is_new) || !fh_make_slots(tf) ||
        !grow_slots(tf, slot) || !index_reserve())
        return 0;
    path *own = glyph_units(outline, matrix, pts);
    if (!own)
        return 0;
    fh_glyph_rec *old = tf->slots[slot].glyphs;
    fh_glyph_rec *g = fh_patch_glyph_new(tf, slot, own, pts, level);
    path_release(own);
    if (!g)
        return 0;
    replace_same_level(g, old);
    if (is_new) {
        fh_code_insert(tf->font->codes, code, slot);
        tf->next_free_slot++;
    }
    index_add(tf, slot);
    fh_lookups_changed();
    return 1;
}

int fh_delete_char(typeface_list *list, i32 code, i32 level)
{
    typeface *tf = list ? list->face : nullptr;
    if (!fh_loaded(tf))
        return err_fail(ERR_FH_NOTHING_TO_DELETE);
    if (!resolve_code(tf, &code))
        return 0;
    i32 slot = fh_code_lookup(code, tf->font->codes, nullptr);
    if (slot < 0 || !tf->slots || slot >= tf->slot_capacity || !has_patch(tf, slot) ||
        tf->slots[slot].glyphs->level < level)
        return err_fail(ERR_FH_NOTHING_TO_DELETE);
    fh_glyph_pop(tf, slot);
    leave_index_unless_patched(tf, slot);
    fh_lookups_changed();
    return 1;
}

// ---- Restoring ----

// At the end of a job, character records that only the glyph cache keeps are let go for fonts
// read from the job's own local files or made in memory, which go with the job.
static void drop_job_characters(void)
{
    for (typeface *tf = fhs.first, *next; tf; tf = next) {
        next = tf->next;
        if (tf->char_count > 0 && (!tf->file || tf->file->ops == &lfile_ops))
            fh_char_drop_unreferenced(tf);
    }
}

void fh_patches_restore(i32 level)
{
    fh_lookups_changed();
    bool job_end = level == 0;
    if (job_end) {
        drop_job_characters();
        level = -1;
    }
    for (i32 i = fhs.patch_used - 1; i >= 0; i--) {
        fh_patch_ref r = fhs.patches[i];
        fh_slot &s = r.face->slots[r.slot];
        while (s.glyphs && s.glyphs->level >= 0 && s.glyphs->level >= level)
            fh_glyph_pop(r.face, r.slot);
        leave_index_unless_patched(r.face, r.slot);
    }
    if (!job_end)
        return;
    if (fhs.patch_cap > PATCH_INDEX_START && fhs.patch_used <= PATCH_INDEX_START) {
        fh_patch_ref *small = (fh_patch_ref *)lib_realloc(fhs.patches, PATCH_INDEX_START * sizeof(fh_patch_ref));
        if (small) {
            fhs.patches = small;
            fhs.patch_cap = PATCH_INDEX_START;
        }
    }
    for (typeface *tf = fhs.first; tf; tf = tf->next)
        if (fh_loaded(tf) && tf->next_free_slot > tf->file_slots)
            fh_code_drop_from(tf, tf->file_slots);
    fh_lookups_changed();
}
