// Typefaces and handles: sharing by file and name, the driver table, fallback along a handle, made
// fonts, lazy loading and compaction, EUDC companions; a randomised model of opening and closing;
// every allocation failing in turn.
#include <map>
#include <random>
#include <set>

#include "pfvra/fh/fh_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/path.h"
#include "pfvra/sqm/pool.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_font_test.h"

namespace {

const f64 em10[4] = {10, 0, 0, 10};

class fh_handle : public pf_font_test {};

TEST_F(fh_handle, typefaces_are_shared_by_file_and_name)
{
    font_file("C:\\WINDOWS\\FONTS\\A.TST", {"code 65 1"});
    typeface_list *a = load("C:\\WINDOWS\\FONTS\\A.TST");
    typeface_list *b = load("C:\\WINDOWS\\FONTS\\A.TST", a);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->face, b->face);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->refcount, 2);
    EXPECT_EQ(tfc.opens, 1);
    // The same file under another name is another typeface.
    typeface_list *c = load("c:\\windows\\fonts\\a.tst");
    EXPECT_NE(c->face, a->face);
    EXPECT_EQ(tfc.opens, 2);
    fh_typeface_list_release(a);
    EXPECT_EQ(tfc.closes, 0);   // b still holds a and its typeface
    fh_typeface_list_release(b);
    EXPECT_EQ(tfc.closes, 1);
    fh_typeface_list_release(c);
    EXPECT_EQ(tfc.closes, 2);
}

// A driver after the test driver that counts the files offered to it and takes none.
int offered;
const fh_driver refuser = {"refuser", [](fh_font **, stream *, layer *, const char *) { return offered++, 1; },
                           nullptr};

TEST_F(fh_handle, drivers_are_tried_in_order_until_one_answers)
{
    ASSERT_EQ(fh_driver_register(&refuser), 1);
    offered = 0;
    machine.write("C:\\PLAIN.TXT", "hello");
    font_file("C:\\BROKEN.TST", {"broken"});
    typeface_list *next = nullptr, *out;
    ASSERT_EQ(fh_make_font(1, nullptr, &next), 1);
    struct {
        const char *name;
        int code, offered;
    } cases[] = {
        {"C:\\PLAIN.TXT", ERR_FH_NO_DRIVER, 1},        // every driver passed
        {"C:\\BROKEN.TST", ERR_EXTERNAL_TEXT, 0},      // recognised and refused: no other is asked
        {"C:\\MISSING.TST", 601019, 0},                // the file layer's reason comes first
    };
    for (auto &c : cases) {
        offered = 0;
        EXPECT_EQ(fh_load_font(c.name, rip.general_chain, next, &out), 0) << c.name;
        EXPECT_EQ(out, next);
        EXPECT_EQ(err_code(), c.code) << c.name;
        EXPECT_EQ(offered, c.offered) << c.name;
        err_clear();
    }
    EXPECT_EQ(next->refcount, 1);
    fh_typeface_list_release(next);
    fh_figures f;
    fh_get_figures(&f);
    EXPECT_EQ(f.typefaces, 0);   // failed loads leave nothing on the list
    fh_driver_unregister(&refuser);
}

TEST_F(fh_handle, a_handle_skips_typefaces_that_cannot_load)
{
    font_file("C:\\GOOD.TST", {"code 65 1", "fill 2"});
    font_file("C:\\BAD.TST", {"broken"});
    typeface_list *good = load("C:\\GOOD.TST"), *bad = nullptr, *h = nullptr;
    // Fonts named through the system chain are opened at first use.
    ASSERT_EQ(fh_load_font("C:\\BAD.TST", rip.system_chain, good, &bad), 1);
    ASSERT_EQ(fh_load_font("C:\\MISSING.TST", rip.system_chain, bad, &h), 1);
    EXPECT_EQ(tfc.opens, 1);
    i32 rule = 0;
    ASSERT_EQ(fh_font_fill_rule(h, &rule), 1);
    EXPECT_EQ(rule, 2);
    EXPECT_FALSE(err_pending());                // a skipped fallback leaves no error behind
    EXPECT_EQ(h->face, nullptr);                // skipped for good
    EXPECT_EQ(h->next->face, nullptr);
    fh_char *c = nullptr;
    ASSERT_EQ(fh_char_ref(h, 65, 0, em10, 0, nullptr, &c), 1);
    EXPECT_EQ(c->face, good->face);
    fh_char_release(c);
    fh_typeface_list_release(h);
    fh_typeface_list_release(bad);
    fh_typeface_list_release(good);

    typeface_list *none = nullptr;
    ASSERT_EQ(fh_load_font("C:\\MISSING.TST", rip.system_chain, nullptr, &none), 1);
    EXPECT_EQ(fh_font_fill_rule(none, &rule), 0);
    EXPECT_EQ(err_code(), ERR_FH_NO_TYPEFACE);
    err_clear();
    EXPECT_EQ(fh_char_ref(none, 65, 0, em10, 0, nullptr, &c), 0);
    EXPECT_EQ(err_code(), ERR_FH_NO_CHAR);
    err_clear();
    fh_typeface_list_release(none);
}

TEST_F(fh_handle, a_made_font_has_the_builtin_description_and_the_unit_square)
{
    typeface_list *f = nullptr;
    ASSERT_EQ(fh_make_font(2, nullptr, &f), 1);
    font_description d;
    ASSERT_EQ(fh_font_description(f, &d), 1);
    EXPECT_STREQ(d.type, "Plenfold");
    EXPECT_STREQ(d.format_name, "Plenfold");
    EXPECT_EQ(d.ascender, 0.891);
    EXPECT_EQ(d.descender, -0.216);
    EXPECT_EQ(d.win_descent, 443);
    EXPECT_EQ(d.units_per_em, 2048);
    EXPECT_EQ(d.strikeout_width, 102);
    i32 rule = 0;
    ASSERT_EQ(fh_font_fill_rule(f, &rule), 1);
    EXPECT_EQ(rule, 2);
    EXPECT_EQ(fh_font_kind(f), 1);

    fh_char *c = nullptr, *a = nullptr;
    ASSERT_EQ(fh_char_ref(f, -1, 0, em10, 0, nullptr, &c), 1);
    ASSERT_EQ(fh_char_ref(f, 'A', 0, em10, 0, nullptr, &a), 1);   // not in the font: the default
    EXPECT_EQ(a, c);
    f32 adv[2], box[4];
    fh_char_metrics(c, adv, box);
    EXPECT_EQ(adv[0], 10);
    EXPECT_EQ(adv[1], 0);
    EXPECT_EQ(box[0], 0);
    EXPECT_EQ(box[3], 10);
    path *p = nullptr;
    ASSERT_EQ(fh_char_path(c, 5, 5, 0, &p), 1);
    ASSERT_EQ(p->count, 1);
    const path_component *k = p->components[0];
    ASSERT_EQ(k->point_count, 5);
    const f32 square[10] = {5, 5, 15, 5, 15, 15, 5, 15, 5, 5};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(k->points[i], square[i]) << i;
    path_release(p);
    i32 raw[7];
    ASSERT_EQ(fh_raw_char_metrics(c, raw), 1);
    EXPECT_EQ(std::vector<i32>(raw, raw + 7), (std::vector<i32>{2048, 2048, 0, 0, 2048, 0, 2048}));
    fh_char_release(a);
    fh_char_release(c);
    fh_typeface_list_release(f);
}

TEST_F(fh_handle, native_typefaces_are_kind_2_and_carry_default_states)
{
    font_file("C:\\N.TST", {"type Quintrel", "code 65 1"});
    font_file("C:\\T.TST", {"code 65 1", "symbol 1"});
    typeface_list *n = load("C:\\N.TST"), *t = load("C:\\T.TST");
    EXPECT_EQ(fh_font_kind(n), 2);
    EXPECT_EQ(fh_font_kind(t), 1);
    EXPECT_EQ(fh_font_symbol(t), 1);
    EXPECT_EQ(fh_font_symbol(n), 0);
    fh_default_gc g = {};
    const fh_default_gc *records[1] = {&g};
    test_font_gcs = records, test_font_gc_count = 1;
    i32 count = -1;
    const fh_default_gc *const *got = nullptr;
    typeface_list *both = nullptr;
    ASSERT_EQ(fh_load_font("C:\\N.TST", rip.general_chain, t, &both), 1);
    ASSERT_EQ(fh_font_default_gcs(both, &count, &got), 1);   // the first native typeface's
    EXPECT_EQ(count, 1);
    EXPECT_EQ(got, records);
    ASSERT_EQ(fh_font_default_gcs(t, &count, &got), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(got, nullptr);
    // Native glyphs are programs: they take no patches.
    path *p = path_new(0);
    const f32 pts[8] = {};
    const f64 id[6] = {1, 0, 0, 1, 0, 0};
    EXPECT_EQ(fh_add_char(n, 66, 0, p, pts, id), 0);
    EXPECT_EQ(err_code(), ERR_FH_NOT_PATCHABLE);
    err_clear();
    fh_char *c = nullptr;
    ASSERT_EQ(fh_char_ref(n, 65, 0, em10, 0, nullptr, &c), 1);
    EXPECT_TRUE(fh_char_is_native(c));
    fh_char_release(c);
    EXPECT_EQ(fh_char_code_map(t, 1), 65);
    EXPECT_EQ(fh_char_code_map(t, 5), 0xFFFD);
    path_release(p);
    fh_typeface_list_release(both);
    fh_typeface_list_release(n);
    fh_typeface_list_release(t);
}

TEST_F(fh_handle, lazy_fonts_unload_at_compaction_and_reload_at_their_next_use)
{
    font_file("C:\\L.TST", {"code 65 1", "outline 1"});
    typeface_list *h = nullptr;
    ASSERT_EQ(fh_load_font("C:\\L.TST", rip.system_chain, nullptr, &h), 1);
    typeface_list *again = nullptr;
    ASSERT_EQ(fh_load_font("C:\\L.TST", rip.system_chain, nullptr, &again), 1);
    EXPECT_EQ(again->face, h->face);   // the system chain shares by name alone
    fh_typeface_list_release(again);
    EXPECT_EQ(tfc.opens, 0);
    fh_char *c = nullptr;
    ASSERT_EQ(fh_char_ref(h, 65, 0, em10, 0, nullptr, &c), 1);
    EXPECT_EQ(tfc.opens, 1);
    fh_compact();
    EXPECT_EQ(tfc.closes, 0);           // a character still needs it
    fh_char_release(c);                 // kept by its cached outline until the compaction
    fh_compact();
    EXPECT_EQ(tfc.closes, 1);
    fh_figures f;
    fh_get_figures(&f);
    EXPECT_EQ(f.typefaces, 1);
    EXPECT_EQ(f.loaded, 0);
    ASSERT_EQ(fh_char_ref(h, 65, 0, em10, 0, nullptr, &c), 1);
    EXPECT_EQ(tfc.opens, 2);
    fh_char_release(c);
    fh_typeface_list_release(h);
}

TEST_F(fh_handle, font_names_bring_their_eudc_companion_when_there_is_one)
{
    font_file("C:\\T.TST", {"code 65 1"});
    font_file("C:\\E.TST", {"code 57344 1"});
    WriteProfileStringA("Fonts", "Test Face (TrueType)", "C:\\T.TST");
    HKEY k;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "EUDC\\932", &k), 0);
    ASSERT_EQ(RegSetValueExA(k, "Test Face", 0, REG_SZ, (const BYTE *)"C:\\E.TST", 9), 0);
    RegCloseKey(k);
    typeface_list *next = nullptr, *h = nullptr;
    ASSERT_EQ(fh_make_font(1, nullptr, &next), 1);
    for (UINT acp : {932u, 1252u}) {
        w32_set_acp(acp);
        ASSERT_EQ(fh_load_font_and_eudc("[font]Test Face", rip.general_chain, next, &h), 1);
        EXPECT_FALSE(err_pending());
        typeface_list *second = h->next;
        if (acp == 932) {
            ASSERT_NE(second->face, nullptr);
            EXPECT_STREQ(second->face->name, "[eudc]Test Face");
            second = second->next;
        }
        EXPECT_EQ(second, next) << acp;
        EXPECT_EQ(next->refcount, 2) << acp;
        fh_typeface_list_release(h);
        EXPECT_EQ(next->refcount, 1);
    }
    w32_set_acp(0);
    fh_typeface_list_release(next);
}

// ---- Randomised model ----

// Handles held by the model and characters looked up through them; after every step the
// typefaces on the global list must be those reachable from what the model holds (plus, until a
// compaction, those that only cached renderings keep), two live general-chain loads of one name
// share one typeface, and every loaded file typeface has exactly one open driver object.
struct font_model {
    std::vector<typeface_list *> handles;
    std::vector<fh_char *> chars;
    std::map<std::string, typeface *> by_name;   // general-chain name -> typeface, while reachable

    std::set<typeface *> reachable() const
    {
        std::set<typeface *> s;
        for (typeface_list *h : handles)
            for (typeface_list *n = h; n; n = n->next)
                if (n->face)
                    s.insert(n->face);
        for (fh_char *c : chars)
            s.insert(c->face);
        return s;
    }
};

bool kept_by_cache_only(const typeface *tf)
{
    for (i32 s = 0; tf->slots && s < tf->slot_capacity; s++)
        for (const fh_char *c = tf->slots[s].chars; c; c = c->next)
            if (c->refcount > 0 || c->entries == 0)
                return false;
    return tf->refcount == 0 && tf->char_count > 0;
}

TEST_F(fh_handle, randomised_opens_and_closes_share_and_free_each_typeface_once)
{
    const char *files[] = {"C:\\F0.TST", "C:\\F1.TST", "C:\\F2.TST"};
    for (int i = 0; i < 3; i++)
        font_file(files[i], {"code 65 1", "code 66 2", i == 1 ? "outline 1" : "glyphs 8"});
    const char *general[] = {"C:\\F0.TST", "C:\\F1.TST", "C:\\F2.TST", "c:\\f0.tst", "C:\\MISSING.TST"};
    const char *plain[] = {"C:\\F1.TST", "C:\\F2.TST", "C:\\NOPE.TST"};
    const f64 mats[3][4] = {{10, 0, 0, 10}, {10.004, 0, 0, 10}, {12, 0, 0, 12}};
    for (u32 seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return (size_t)(rng() % n); };
        font_model m;
        for (int step = 0; step < 500; step++) {
            auto any_handle = [&]() -> typeface_list * {
                return m.handles.empty() || pick(3) == 0 ? nullptr : m.handles[pick(m.handles.size())];
            };
            int op = (int)pick(10);
            typeface_list *h = nullptr;
            if (op == 0 || op == 1) {
                const char *name = general[pick(5)];
                if (fh_load_font(name, rip.general_chain, any_handle(), &h))
                    m.handles.push_back(h);
                else
                    err_clear();
            } else if (op == 2) {
                ASSERT_EQ(fh_load_font(plain[pick(3)], rip.system_chain, any_handle(), &h), 1);
                m.handles.push_back(h);
            } else if (op == 3) {
                ASSERT_EQ(fh_make_font(1, any_handle(), &h), 1);
                m.handles.push_back(h);
            } else if (op == 4 && !m.handles.empty()) {
                h = m.handles[pick(m.handles.size())];
                fh_typeface_list_retain(h);
                m.handles.push_back(h);
            } else if ((op == 5 || op == 6) && !m.handles.empty()) {
                size_t i = pick(m.handles.size());
                fh_typeface_list_release(m.handles[i]);
                m.handles.erase(m.handles.begin() + (long)i);
            } else if (op == 7 && !m.handles.empty()) {
                fh_char *c = nullptr;
                typeface_list *target = m.handles[pick(m.handles.size())];
                if (fh_char_ref(target, 64 + (i32)pick(4), 0, mats[pick(3)], 0, nullptr, &c)) {
                    fh_cache_entry *e = nullptr;
                    bool file = c->glyph_rec->level == FH_LEVEL_FILE;
                    if (file && fh_cache_find(c, FH_CACHE_BITMAP, nullptr, 0, &e, nullptr))
                        fh_cache_release(e);
                    m.chars.push_back(c);
                } else {
                    err_clear();
                }
            } else if (op == 8 && !m.chars.empty()) {
                size_t i = pick(m.chars.size());
                fh_char_release(m.chars[i]);
                m.chars.erase(m.chars.begin() + (long)i);
            } else if (op == 9) {
                fh_compact();
            }
            // Invariants
            std::set<typeface *> live = m.reachable(), listed;
            int loaded = 0;
            for (typeface *tf = fhs.first; tf; tf = tf->next) {
                listed.insert(tf);
                loaded += tf->font && !tf->made;
                if (!live.count(tf)) {
                    ASSERT_TRUE(kept_by_cache_only(tf)) << "step " << step;
                } else if (!tf->plain && !tf->made) {
                    ASSERT_NE(tf->font, nullptr) << "step " << step;   // general loads stay loaded
                }
            }
            for (typeface *tf : live)
                ASSERT_TRUE(listed.count(tf)) << "step " << step;
            ASSERT_EQ(tfc.opens - tfc.closes, loaded) << "step " << step;
            std::map<std::string, typeface *> names;
            for (typeface *tf : live) {
                if (tf->plain || tf->made)
                    continue;
                ASSERT_EQ(names.count(tf->name), 0u) << tf->name;   // one typeface per name and file
                names[tf->name] = tf;
            }
        }
        for (fh_char *c : m.chars)
            fh_char_release(c);
        for (typeface_list *h : m.handles)
            fh_typeface_list_release(h);
        fh_compact();
        fh_figures f;
        fh_get_figures(&f);
        ASSERT_EQ(f.typefaces, 0);
        ASSERT_EQ(tfc.opens, tfc.closes);
        ASSERT_EQ(tfc.glyphs, tfc.glyphs_released);
    }
}

// ---- Every allocation failing in turn ----

// Loads, makes, looks up, patches, renders and releases; 1 when everything worked.  Whatever
// happens, it gives back what it got.
int workload(void)
{
    typeface_list *a = nullptr, *b = nullptr, *m = nullptr;
    fh_char *c = nullptr, *d = nullptr;
    fh_cache_entry *e = nullptr;
    path *p = nullptr, *outline = nullptr;
    const f32 pts[8] = {0.1f, 0, 0.6f, 0, 0.3f, 1, 0, -1};
    const f64 id[6] = {1, 0, 0, 1, 0, 0}, turned[6] = {0, 1, -1, 0, 0, 0};
    // A failed load or make hands back `next` without a reference: only what worked is kept.
    typeface_list *got = nullptr;
    auto keep = [&got](int ok, typeface_list **to) { return ok && (*to = got, 1); };
    int ok = keep(fh_load_font("C:\\A.TST", rip.general_chain, nullptr, &got), &a) &&
             keep(fh_load_font_and_eudc("[font]Test Face", rip.general_chain, a, &got), &b) &&
             keep(fh_make_font(1, b, &got), &m) && fh_char_ref(b, 65, 0, em10, 0, nullptr, &c) &&
             fh_cache_find(c, FH_CACHE_SORTED, nullptr, 0, &e, nullptr) && fh_char_path(c, 1, 2, 1, &p);
    if (ok) {
        path_builder *pb = path_create();
        const f64 unit[6] = {1, 0, 0, 1, 0, 0};
        ok = pb && path_rect(pb, unit, 0, 0, 0.5, 0.5) && (outline = path_take(pb)) &&
             fh_add_char(m, 300, 1, outline, pts, id) && fh_add_char(m, 301, 1, outline, pts, turned) &&
             fh_char_ref(m, 300, 0, em10, 0, nullptr, &d);
        path_builder_free(pb);
    }
    path_release(outline);
    path_release(p);
    fh_cache_release(e);
    fh_char_release(d);
    fh_char_release(c);
    fh_patches_restore(0);
    fh_typeface_list_release(m);
    fh_typeface_list_release(b);
    fh_typeface_list_release(a);
    fh_compact();
    return ok;
}

TEST_F(fh_handle, every_allocation_failing_in_turn_is_reported_and_leaves_nothing)
{
    font_file("C:\\A.TST", {"code 65 1", "outline 1"});
    WriteProfileStringA("Fonts", "Test Face (TrueType)", "C:\\A.TST");
    ASSERT_EQ(workload(), 1);
    int n = 1;
    for (;; n++) {
        pool_fail_at(rip.pool, n);
        int ok = workload();
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!fired) {
            EXPECT_EQ(ok, 1);
            break;
        }
        if (ok)
            EXPECT_FALSE(err_pending()) << "allocation " << n;   // a failure it could live with
        else
            // The file layer's identity record that cannot be made is no identity (604022).
            EXPECT_TRUE(err_code() == ERR_NO_MEMORY || err_code() == ERR_FH_TYPEFACE_MEMORY ||
                        err_code() == ERR_FH_NO_IDENTITY)
                << "allocation " << n << ": " << err_code();
        err_clear();
        fh_figures f;
        fh_get_figures(&f);
        ASSERT_EQ(f.typefaces, 0) << "allocation " << n;
        ASSERT_EQ(f.chars, 0) << "allocation " << n;
        ASSERT_EQ(f.entries, 0) << "allocation " << n;
        ASSERT_EQ(tfc.opens, tfc.closes) << "allocation " << n;
        ASSERT_EQ(tfc.glyphs, tfc.glyphs_released) << "allocation " << n;
    }
    EXPECT_GT(n, 20);
}

}  // namespace
