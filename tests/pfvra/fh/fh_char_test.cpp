// Character records and code tables: lookup along a handle, sharing under nearly equal matrices,
// kerning, the next code, raw metrics; patches with their save levels, deletion and restore.
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "pfvra/fh/fh_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/path.h"
#include "tests/support/pf_font_test.h"

namespace {

const f64 em10[4] = {10, 0, 0, 10};
const f64 identity[6] = {1, 0, 0, 1, 0, 0};

TEST(fh_code_table, sizes_follow_the_prime_rule)
{
    struct {
        i32 n, size;
    } cases[] = {{0, 11}, {8, 11}, {9, 11}, {10, 19}, {49, 61}, {50, 89}, {52417, 65521}, {52418, 92671}, {65536, 92671}};
    for (auto c : cases)
        EXPECT_EQ(fh_prime_size(c.n), c.size) << c.n;
}

// A code's home is (code x 32771) mod size for every size the tables take and for any other.
TEST_F(pf_fs_test, every_code_starts_at_its_home_in_a_code_table)
{
    std::vector<i32> sizes = {100, 4099};
    for (i32 n = 0; n <= 65536; n = n * 3 / 2 + 1)
        sizes.push_back(fh_prime_size(n));
    sizes.push_back(fh_prime_size(65536));
    for (i32 size : sizes) {
        fh_code_table *t = fh_code_table_new(size);
        ASSERT_NE(t, nullptr);
        for (i32 code = 0; code <= 0xFFFF; code++) {
            i32 pos = -1;
            ASSERT_EQ(fh_code_lookup(code, t, &pos), -1);
            ASSERT_EQ(pos, (i32)((u32)code * 32771u % (u32)size)) << size << " " << code;
        }
        lib_free(t);
    }
}

// Inserts, deletions (with the re-placing of linear probing) and growth against a map.
TEST_F(pf_fs_test, code_table_agrees_with_a_map_under_random_changes)
{
    for (u32 seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::map<i32, i32> model;
        fh_code_table *t = fh_code_table_new(11);
        ASSERT_NE(t, nullptr);
        // Codes from a narrow range collide often; 0xFFFF is an ordinary code.
        auto code = [&] { return rng() % 4 == 0 ? 0xFFFF : (i32)(rng() % (seed < 3 ? 200 : 65536)); };
        for (int step = 0; step < 4000; step++) {
            i32 c = code();
            i32 pos;
            i32 slot = fh_code_lookup(c, t, &pos);
            ASSERT_EQ(slot, model.count(c) ? model[c] : -1) << step;
            if (slot >= 0 && rng() % 3 == 0) {
                fh_code_delete_at(t, pos);
                model.erase(c);
            } else if (slot < 0) {
                if (t->size < fh_prime_size(t->used + 1)) {
                    ASSERT_NE(t = fh_code_table_rehash(t, fh_prime_size(t->used + 1)), nullptr);
                }
                i32 s = (i32)(rng() % 60000);
                fh_code_insert(t, c, s);
                model[c] = s;
            }
            ASSERT_EQ(t->used, (i32)model.size());
        }
        for (auto &kv : model)
            ASSERT_EQ(fh_code_lookup(kv.first, t, nullptr), kv.second);
        lib_free(t);
    }
}

class fh_chars : public pf_font_test {
protected:
    typeface_list *a = nullptr, *b = nullptr;
    void SetUp() override
    {
        pf_font_test::SetUp();
        // A: 'A' 'B' 'V' and 300; default slot 3.  B: 'C' only.
        font_file("C:\\A.TST", {"glyphs 10", "default 3", "code 65 1", "code 66 2", "code 86 4", "code 90 3", "code 300 5",
                                "kern 1 4 -0.1", "outline 1"});
        font_file("C:\\B.TST", {"code 67 6"});
        b = load("C:\\B.TST");
        a = load("C:\\A.TST", b);
    }
    void TearDown() override
    {
        fh_patches_restore(0);
        fh_typeface_list_release(a);
        fh_typeface_list_release(b);
        pf_font_test::TearDown();
    }
    static fh_char *ref(typeface_list *f, i32 code, const f64 *m = em10, i32 dir = 0, const f32 *req = nullptr)
    {
        fh_char *c = nullptr;
        EXPECT_EQ(fh_char_ref(f, code, 0, m, dir, req, &c), 1) << code << ": " << err_code();
        return c;
    }
    static f32 advance(fh_char *c)
    {
        f32 adv[2];
        fh_char_metrics(c, adv, nullptr);
        return adv[0];
    }
    // A patch outline: a rectangle w wide, 0.5 high, in glyph units.
    static path *outline(f64 w)
    {
        path_builder *pb = path_create();
        path *p = path_rect(pb, identity, 0, 0, w, 0.5) ? path_take(pb) : nullptr;
        path_builder_free(pb);
        return p;
    }
    // Adds a patch whose horizontal advance is `adv` em.
    static int patch(typeface_list *f, i32 code, i32 level, f64 adv, const f64 *m = identity)
    {
        path *p = outline(0.25);
        const f32 pts[8] = {0, 0, (f32)adv, 0, 0.125f, 1, 0, -1};
        int ok = fh_add_char(f, code, level, p, pts, m);
        path_release(p);
        return ok;
    }
};

TEST_F(fh_chars, lookup_falls_back_along_the_handle)
{
    struct {
        i32 code;
        int by_index;
        typeface_list **font;
        i32 slot;
    } cases[] = {
        {-1, 0, &a, 3},       // the default character of the first typeface
        {65, 0, &a, 1},
        {67, 0, &b, 6},       // only in the second
        {68, 0, &a, 3},       // in none: the first typeface's default (code 90)
        {7, 1, &a, 7},        // a glyph index
        {20, 1, &a, 3},       // an index no typeface defines: the default
        {10, 1, &a, 10},      // within the file's slots (glyph count + 1) but refused by the driver
    };
    for (auto &c : cases) {
        fh_char *r = nullptr;
        int ok = fh_char_ref(a, c.code, c.by_index, em10, 0, nullptr, &r);
        if (c.code == 10) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(err_code(), ERR_EXTERNAL_TEXT);
            err_clear();
            continue;
        }
        ASSERT_EQ(ok, 1) << c.code;
        EXPECT_EQ(r->face, (*c.font)->face) << c.code;
        EXPECT_EQ(r->slot, c.slot) << c.code;
        fh_char_release(r);
    }
    for (i32 code : {-2, 0x10000}) {
        fh_char *r = nullptr;
        EXPECT_EQ(fh_char_ref(a, code, 0, em10, 0, nullptr, &r), 0);
        EXPECT_EQ(err_code(), ERR_FH_BAD_CODE);
        err_clear();
    }
}

TEST_F(fh_chars, records_are_shared_under_nearly_the_same_matrix_direction_and_request)
{
    fh_char *c = ref(a, 65);
    const f64 near[4] = {10.004, 0, 0.004, 10}, far[4] = {10.02, 0, 0, 10}, down[4] = {10, 0.005, 0, 10.004};
    const f32 req[3] = {11.8f, 11.8f, 0}, req2[3] = {11.8f, 11.8f, 0.001f};
    fh_char *same[] = {ref(a, 65, near), ref(a, 65, down)};
    fh_char *other[] = {ref(a, 65, far), ref(a, 65, em10, 1), ref(a, 65, em10, 0, req)};
    for (fh_char *s : same)
        EXPECT_EQ(s, c);
    for (fh_char *o : other)
        EXPECT_NE(o, c);
    fh_char *r2 = ref(a, 65, em10, 0, req2);
    EXPECT_NE(r2, other[2]);
    EXPECT_EQ(c->refcount, 3);
    EXPECT_EQ(tfc.glyphs, 1);   // one glyph handle for every record of the slot
    for (fh_char *x : {c, same[0], same[1], other[0], other[1], other[2], r2})
        fh_char_release(x);
}

// A lookup made again answers as the walk along the slot's records would: the newest record near
// enough (sharing is not transitive, and another code of the slot may have made the newer one), a
// fresh record after the old one went, a new record for every lookup under a NaN matrix, and one
// record for entries of 0 and -0.
TEST_F(fh_chars, a_lookup_made_again_finds_what_the_walk_finds)
{
    const f64 mid[4] = {10.006, 0, 0, 10}, far[4] = {10.012, 0, 0, 10};
    for (i32 other_code : {90, -1}) {   // 90 and the default character share slot 3
        SCOPED_TRACE(other_code);
        fh_char *first = ref(a, 90), *mid1 = ref(a, 90, mid);
        EXPECT_EQ(mid1, first);
        fh_char *newer = ref(a, other_code, far);
        EXPECT_NE(newer, first);
        fh_char *mid2 = ref(a, 90, mid);
        EXPECT_EQ(mid2, newer);
        const f64 negative_zeros[4] = {10, -0.0, -0.0, 10};
        fh_char *zeros = ref(a, 90, negative_zeros);
        EXPECT_EQ(zeros, first);
        const f64 nan[4] = {NAN, 0, 0, 10};
        fh_char *n1 = ref(a, 90, nan), *n2 = ref(a, 90, nan);
        EXPECT_NE(n1, n2);
        for (fh_char *x : {first, mid1, newer, mid2, zeros, n1, n2})
            fh_char_release(x);
        fh_compact();
    }
    fh_figures f;
    for (int round = 0; round < 3; round++) {
        fh_char *c = ref(a, 65);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->refcount, 1) << round;   // the record of the round before went at compaction
        fh_get_figures(&f);
        EXPECT_EQ(f.chars, 1) << round;
        fh_char_release(c);
        fh_compact();
    }
}

TEST_F(fh_chars, kerning_needs_two_file_glyphs_of_one_typeface_under_one_matrix)
{
    fh_char *A = ref(a, 65), *V = ref(a, 86), *C = ref(a, 67), *Vbig = ref(a, 86, (const f64[4]){20, 0, 0, 20});
    f32 dx = 9, dy = 9;
    ASSERT_EQ(fh_kerning_adjustment(A, V, &dx, &dy), 1);
    EXPECT_FLOAT_EQ(dx, -1.0f);
    EXPECT_EQ(dy, 0);
    for (fh_char *right : {C, Vbig}) {
        ASSERT_EQ(fh_kerning_adjustment(A, right, &dx, &dy), 1);
        EXPECT_EQ(dx, 0);
    }
    // A patched glyph does not kern; the restore of its level brings the pair back.
    ASSERT_EQ(patch(a, 65, 2, 0.5), 1);
    fh_char *Ap = ref(a, 65);
    int kerns = tfc.kerns;
    ASSERT_EQ(fh_kerning_adjustment(Ap, V, &dx, &dy), 1);
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(tfc.kerns, kerns);   // the driver is not asked
    fh_patches_restore(2);
    fh_char *A2 = ref(a, 65);
    EXPECT_EQ(A2, A);              // the file glyph is current again: the old record serves
    ASSERT_EQ(fh_kerning_adjustment(A2, V, &dx, &dy), 1);
    EXPECT_FLOAT_EQ(dx, -1.0f);
    for (fh_char *x : {A, V, C, Vbig, Ap, A2})
        fh_char_release(x);
}

TEST_F(fh_chars, next_char_walks_every_typeface_in_code_order)
{
    i32 next = 0;
    std::vector<i32> walk;
    for (i32 code = -1; code != -1 || walk.empty();) {
        ASSERT_EQ(fh_next_char(a, code, &next), 1);
        walk.push_back(next);
        code = next;
    }
    EXPECT_EQ(walk, (std::vector<i32>{65, 66, 67, 86, 90, 300, -1}));
    EXPECT_EQ(fh_next_char(a, 0x10000, &next), 0);
    EXPECT_EQ(err_code(), ERR_FH_BAD_CODE);
    err_clear();
    typeface_list *none = nullptr;
    ASSERT_EQ(fh_load_font("C:\\MISSING.TST", rip.system_chain, nullptr, &none), 1);
    EXPECT_EQ(fh_next_char(none, 0, &next), 0);
    EXPECT_EQ(err_code(), ERR_FH_NO_CHAR);
    err_clear();
    fh_typeface_list_release(none);
}

TEST_F(fh_chars, raw_metrics_come_once_from_the_driver_or_from_the_patch)
{
    fh_char *c = ref(a, 65);
    i32 raw[7];
    ASSERT_EQ(fh_raw_char_metrics(c, raw), 1);
    ASSERT_EQ(fh_raw_char_metrics(c, raw), 1);
    EXPECT_EQ(tfc.raw, 1);
    EXPECT_EQ(raw[0], 510);
    // A patch: products with the made font's 2048 units truncated toward zero.
    typeface_list *m = nullptr;
    ASSERT_EQ(fh_make_font(1, nullptr, &m), 1);
    path_builder *pb = path_create();
    ASSERT_EQ(path_rect(pb, identity, -0.3, -0.2, 0.6, 0.9), 1);
    path *p = path_take(pb);
    path_builder_free(pb);
    const f32 pts[8] = {0, 0, 0.55f, 0, 0.15f, 0.88f, 0, -1.1f};
    ASSERT_EQ(fh_add_char(m, 70, 1, p, pts, identity), 1);
    path_release(p);
    fh_char *q = ref(m, 70);
    ASSERT_EQ(fh_raw_char_metrics(q, raw), 1);
    const i32 want[7] = {(i32)(2048 * 0.55f), (i32)(2048 * 1.1f), (i32)(2048 * (0.88f - 0.7f)), (i32)(2048 * -0.3f),
                         (i32)(2048 * 0.3f), (i32)(2048 * -0.2f), (i32)(2048 * 0.7f)};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(raw[i], want[i]) << i;
    EXPECT_EQ(raw[3], -614);   // -614.4 toward zero
    fh_char_release(q);
    fh_char_release(c);
    fh_typeface_list_release(m);
}

TEST_F(fh_chars, patches_follow_save_and_restore_levels)
{
    fh_char *file = ref(a, 65);
    f32 file_adv = advance(file);
    ASSERT_EQ(patch(a, 65, 1, 0.3), 1);
    ASSERT_EQ(patch(a, 65, 3, 0.7), 1);
    fh_char *p3 = ref(a, 65);
    EXPECT_FLOAT_EQ(advance(p3), 7);
    EXPECT_FLOAT_EQ(advance(file), file_adv);   // an existing record keeps its glyph
    fh_patches_restore(3);
    fh_char *p1 = ref(a, 65);
    EXPECT_FLOAT_EQ(advance(p1), 3);
    fh_patches_restore(1);
    fh_char *back = ref(a, 65);
    EXPECT_EQ(back, file);
    // A patch at the level of the newest one replaces it.
    ASSERT_EQ(patch(a, 65, 2, 0.4), 1);
    ASSERT_EQ(patch(a, 65, 2, 0.6), 1);
    fh_char *p2 = ref(a, 65);
    EXPECT_FLOAT_EQ(advance(p2), 6);
    fh_patches_restore(2);
    fh_char *again = ref(a, 65);
    EXPECT_EQ(again, file);
    for (fh_char *x : {file, p3, p1, back, p2, again})
        fh_char_release(x);
    fh_figures f;
    fh_get_figures(&f);
    EXPECT_EQ(f.patch_slots, 0);
}

TEST_F(fh_chars, new_codes_go_at_the_end_of_the_job_and_deletion_falls_back)
{
    ASSERT_EQ(patch(a, 500, 2, 0.9), 1);
    fh_char *p = ref(a, 500);
    EXPECT_FLOAT_EQ(advance(p), 9);
    fh_char_release(p);
    EXPECT_EQ(fh_delete_char(a, 500, 3), 0);         // the patch is below level 3
    EXPECT_EQ(err_code(), ERR_FH_NOTHING_TO_DELETE);
    err_clear();
    EXPECT_EQ(fh_delete_char(a, 501, 0), 0);         // no such code
    EXPECT_EQ(err_code(), ERR_FH_NOTHING_TO_DELETE);
    err_clear();
    ASSERT_EQ(fh_delete_char(a, 500, 1), 1);
    p = ref(a, 500);
    EXPECT_EQ(p->slot, 3);                           // gone: the default character answers
    fh_char_release(p);
    i32 next = 0;
    ASSERT_EQ(fh_next_char(a, 300, &next), 1);
    EXPECT_EQ(next, 500);                            // the code stays until the job ends
    // Deleting a file glyph's patch brings the file glyph back.
    ASSERT_EQ(patch(a, 66, 0, 0.2), 1);
    ASSERT_EQ(fh_delete_char(a, 66, 0), 1);
    fh_char *B = ref(a, 66);
    EXPECT_FLOAT_EQ(advance(B), 10 * (f32)test_glyph_advance(2));
    fh_char_release(B);
    ASSERT_EQ(patch(a, 600, 4, 0.9), 1);
    fh_patches_restore(0);
    ASSERT_EQ(fh_next_char(a, 300, &next), 1);
    EXPECT_EQ(next, -1);                             // codes the file does not define are gone
    p = ref(a, 600);
    EXPECT_EQ(p->slot, 3);
    fh_char_release(p);
    // The slot numbers given out are not given again.
    ASSERT_EQ(patch(a, 700, 1, 0.5), 1);
    p = ref(a, 700);
    EXPECT_EQ(p->slot, 13);
    fh_char_release(p);
}

TEST_F(fh_chars, patch_arguments_are_checked)
{
    typeface_list *m = nullptr;
    ASSERT_EQ(fh_make_font(1, nullptr, &m), 1);
    const f64 singular[6] = {1, 2, 2, 4, 0, 0}, turned[6] = {0, 2, -2, 0, 5, 5};
    struct {
        i32 code;
        const f64 *matrix;
        int code_raised;
    } cases[] = {
        {-1, identity, ERR_FH_NO_DEFAULT_CODE},   // no code maps to a made font's default slot
        {0x10000, identity, ERR_FH_BAD_CODE},
        {65, singular, ERR_FH_SINGULAR_GLYPH},
    };
    for (auto &c : cases) {
        EXPECT_EQ(patch(m, c.code, 0, 0.5, c.matrix), 0);
        EXPECT_EQ(err_code(), c.code_raised);
        err_clear();
    }
    // A glyph matrix is undone: the outline and the points come back to glyph units.
    ASSERT_EQ(patch(m, 66, 0, 0.5, turned), 1);
    fh_char *c = ref(m, 66);
    f32 adv[2], box[4];
    fh_char_metrics(c, adv, box);
    EXPECT_NEAR(adv[0], 0, 1e-6);
    EXPECT_NEAR(adv[1], -2.5, 1e-6);      // (0.5, 0) / the turn by 2: (0, -0.25) em
    fh_char_release(c);
    // Code -1 on a font whose default slot has a code (90) patches that code.
    ASSERT_EQ(patch(a, -1, 0, 0.8), 1);
    c = ref(a, 90);
    EXPECT_FLOAT_EQ(advance(c), 8);
    fh_char_release(c);
    ASSERT_EQ(fh_delete_char(a, -1, 0), 1);
    c = ref(a, 90);
    EXPECT_FLOAT_EQ(advance(c), 10 * (f32)test_glyph_advance(3));
    fh_char_release(c);
    fh_typeface_list_release(m);
}

TEST_F(fh_chars, a_made_font_grows_its_tables_and_keeps_its_characters)
{
    typeface_list *m = nullptr;
    ASSERT_EQ(fh_make_font(1, nullptr, &m), 1);
    std::vector<fh_char *> held;
    for (i32 i = 0; i < 61; i++) {
        ASSERT_EQ(patch(m, 1000 + i, 1, 0.01 * (i + 1)), 1) << i;
        if (i % 7 == 0)
            held.push_back(ref(m, 1000 + i));
    }
    typeface *tf = m->face;
    EXPECT_EQ(tf->slot_capacity, 120);
    EXPECT_GT(tf->font->codes->size, 61);
    EXPECT_EQ(tf->font->codes->used, 61);
    for (i32 i = 0; i < 61; i++) {
        fh_char *c = ref(m, 1000 + i);
        EXPECT_NEAR(advance(c), 0.1 * (i + 1), 1e-5) << i;
        fh_char_release(c);
    }
    for (size_t k = 0; k < held.size(); k++) {
        EXPECT_NEAR(advance(held[k]), 0.1 * (7 * k + 1), 1e-5);
        fh_char_release(held[k]);
    }
    fh_typeface_list_release(m);
}

TEST_F(fh_chars, the_job_end_lets_go_of_characters_only_the_cache_keeps)
{
    typeface_list *m = nullptr;
    ASSERT_EQ(fh_make_font(1, nullptr, &m), 1);
    ASSERT_EQ(patch(m, 65, 1, 0.5), 1);
    fh_char *c = ref(m, 65), *f = ref(a, 65);
    path *p = nullptr;
    ASSERT_EQ(fh_char_path(c, 0, 0, 0, &p), 1);
    path_release(p);
    fh_char_release(c);
    fh_char_release(f);                  // kept by the outline from its metrics
    fh_figures before;
    fh_get_figures(&before);
    EXPECT_EQ(before.chars, 2);
    fh_patches_restore(0);
    fh_figures after;
    fh_get_figures(&after);
    EXPECT_EQ(after.chars, 1);           // the made font's record went; the file font's stays
    fh_typeface_list_release(m);
}

}  // namespace
