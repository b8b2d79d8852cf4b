// Damaged fonts: a fixture font cut short, with tables that contradict each other, character maps,
// naming tables and glyphs that point outside their data, composites that refer to themselves.
// Each is refused at open with its numbered error, or fails the glyph that is damaged, at once and
// without touching memory outside what it read.
#include <gtest/gtest.h>

#include <functional>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/path.h"
#include "tests/pfvra/ttf/ttf_support.h"

namespace {

// Glyphs of the fixture: 1 square (4 points), 2 rounded (2 contours, 9 points), 3 offset (square),
// 6 twobytwo (rounded, square), 7 nested (twobytwo, offset), 10 space (empty).
class ttf_damage_test : public pf_fs_test {
public:
    // Bytes of the undamaged fixture font, read anew for each test. The cases damage copies of it,
    // and it stays the reference from which table and glyph offsets are taken.
    std::string base;
    // A skip here also keeps the test's body from running, so the bodies can use the fixture
    // directory without asking again whether it exists.
    void SetUp() override
    {
        pf_fs_test::SetUp();
        if (ttf_fixture_dir().empty())
            GTEST_SKIP() << "no python with fontTools";
        base = ttf_file_bytes(ttf_fixture_dir() + "/base.ttf");
        ASSERT_FALSE(base.empty());
    }
    // Finds a table's record in the font's directory, not the table itself. Records are 16 bytes
    // each from byte 12 on, so the third one starts at 12 + 2 * 16 = 44. Within a record the tag
    // is at 0, the table's offset at 8 and its length at 12, which is what the cases overwrite. A
    // missing tag gives 0, the start of the file header, so callers must name tables the font has.
    size_t record(const std::string &font, const char *tag)
    {
        for (unsigned i = 0; i < ttf_get16(font, 4); i++)
            if (font.compare(12 + 16 * i, 4, tag, 4) == 0)
                return 12 + 16 * i;
        return 0;
    }
    // Looks in the undamaged font, so the answer doesn't depend on what a case has already done to
    // the copy's directory. It fits the copy only while no bytes were inserted or removed ahead of
    // the table.
    size_t table(const char *tag) { return ttf_find_table(base, tag).offset; }
};

struct open_case {
    const char *what;
    // Edits the copy in place and may also change its length; the fixture is passed along for its
    // offset helpers.
    std::function<void(ttf_damage_test *, std::string &)> damage;
    // What opening must return: not this driver's font, broken, or opened.
    int answer;
    // The error left behind, 0 for none. A font that is not the driver's is turned down without an
    // error, while a broken one must name its fault.
    int code;
    const char *arg2;   // the error's second argument, or null
};

// Each case damages one thing in a fresh copy, opens it, and compares the answer, the error number
// and the error's arguments.
TEST_F(ttf_damage_test, OpenRefusesDamagedTables)
{
    typedef ttf_damage_test T;
    const open_case cases[] = {
        {"shorter than its header", [](T *, std::string &f) { f.resize(11); }, FH_OPEN_NOT_MINE, 0, nullptr},
        {"no glyph table", [](T *t, std::string &f) { f[t->record(f, "glyf")] = 'x'; }, FH_OPEN_NOT_MINE, 0, nullptr},
        {"more records than are read",
         [](T *, std::string &f) { ttf_put16(f, 4, 60); }, FH_OPEN_OK, 0, nullptr},
        {"no post table", [](T *t, std::string &f) { f[t->record(f, "post")] = 'x'; }, FH_OPEN_BROKEN,
         ERR_TTF_MISSING_TABLE, "post"},
        {"cut short", [](T *, std::string &f) { f.resize(f.size() / 2); }, FH_OPEN_BROKEN, ERR_TTF_TABLE_READ,
         nullptr},
        {"maxp too short", [](T *t, std::string &f) { ttf_put32(f, t->record(f, "maxp") + 12, 20); },
         FH_OPEN_BROKEN, ERR_TTF_BAD_TABLE, "maxp"},
        {"no glyphs", [](T *t, std::string &f) { ttf_put16(f, t->table("maxp") + 4, 0); }, FH_OPEN_BROKEN,
         ERR_TTF_BAD_TABLE, "maxp"},
        {"no units per em", [](T *t, std::string &f) { ttf_put16(f, t->table("head") + 18, 0); }, FH_OPEN_BROKEN,
         ERR_TTF_BAD_TABLE, "head"},
        {"glyph count beyond loca", [](T *t, std::string &f) { ttf_put16(f, t->table("maxp") + 4, 5000); },
         FH_OPEN_BROKEN, ERR_TTF_BAD_TABLE, "loca"},
        {"hmtx too short", [](T *t, std::string &f) { ttf_put32(f, t->record(f, "hmtx") + 12, 6); },
         FH_OPEN_BROKEN, ERR_TTF_BAD_TABLE, "hmtx"},
        {"no long metrics", [](T *t, std::string &f) { ttf_put16(f, t->table("hhea") + 34, 0); }, FH_OPEN_BROKEN,
         ERR_TTF_BAD_TABLE, "hhea"},
        {"map names a glyph the font lacks", [](T *t, std::string &f) {
             // Three glyphs need four location entries, so the location table passes its check and
             // the character map, which names glyphs from 3 up, is what gets refused.
             ttf_put16(f, t->table("maxp") + 4, 3);   // loca still holds 4 entries and more
         }, FH_OPEN_BROKEN, ERR_TTF_BAD_CMAP, nullptr},
        {"map records beyond the map", [](T *t, std::string &f) { ttf_put16(f, t->table("cmap") + 2, 4000); },
         FH_OPEN_BROKEN, ERR_TTF_BAD_CMAP, nullptr},
        {"map subtable beyond the map", [](T *t, std::string &f) { ttf_put32(f, t->table("cmap") + 8, 0x7FFF0000); },
         FH_OPEN_BROKEN, ERR_TTF_BAD_CMAP, nullptr},
        {"naming table of 5 bytes", [](T *t, std::string &f) { ttf_put32(f, t->record(f, "name") + 12, 5); },
         FH_OPEN_BROKEN, ERR_TTF_NAME_SHORT, nullptr},
        {"naming records beyond the table", [](T *t, std::string &f) { ttf_put16(f, t->table("name") + 2, 3000); },
         FH_OPEN_BROKEN, ERR_TTF_NAME_RECORDS, nullptr},
        {"naming string beyond the table", [](T *t, std::string &f) { ttf_put16(f, t->table("name") + 6 + 10, 60000); },
         FH_OPEN_BROKEN, ERR_TTF_NAME_RECORDS, nullptr},
        {"control value program outside the file",
         [](T *t, std::string &f) {
             // The OS/2 record is turned into the record of the program, so the directory neither
             // grows nor moves.
             size_t r = t->record(f, "OS/2");
             f.replace(r, 4, "prep");
             // The offset is put 100 bytes past the end of the file; the length stays as it was.
             ttf_put32(f, r + 8, (unsigned)f.size() + 100);
         },
         FH_OPEN_BROKEN, ERR_TTF_PREP_READ, "CVT"},
        {"font program outside the file",
         [](T *t, std::string &f) {
             size_t r = t->record(f, "OS/2");
             f.replace(r, 4, "fpgm");
             // Here the offset stays inside the file and the length is what runs past its end.
             ttf_put32(f, r + 12, 0x7FFFFFFF);
         },
         FH_OPEN_BROKEN, ERR_TTF_TABLE_READ, "fpgm"},
        {"collection of no fonts", [](T *, std::string &f) { f = std::string("ttcf\0\1\0\0\0\0\0\0", 12) + f; },
         FH_OPEN_BROKEN, ERR_TTF_BAD_TABLE, "ttcf"},
        {"collection of more fonts than the file holds",
         [](T *, std::string &f) { f = std::string("ttcf\0\1\0\0\0\1\0\0", 12) + f; }, FH_OPEN_BROKEN,
         ERR_TTF_BAD_TABLE, "ttcf"},
    };
    for (const open_case &c : cases) {
        std::string f = base;
        c.damage(this, f);
        // Without this, a case that expects 0 would see the error of the case before it.
        err_clear();
        ttf_opened t;
        EXPECT_EQ(t.open(f, "damaged.ttf"), c.answer) << c.what;
        EXPECT_EQ(err_code(), c.code) << c.what;
        if (c.code) {
            ASSERT_GE(rip.err.arg_count, 1) << c.what;
            EXPECT_STREQ(rip.err.args[0], "damaged.ttf") << c.what;
        }
        if (c.arg2) {
            ASSERT_GE(rip.err.arg_count, 2) << c.what;
            EXPECT_STREQ(rip.err.args[1], c.arg2) << c.what;
        }
        // Both refusals must leave no font behind, not just the one that raises an error.
        EXPECT_EQ(t.font() != nullptr, c.answer == FH_OPEN_OK) << c.what;
    }
    err_clear();
}

struct glyph_case {
    const char *what;
    std::function<void(ttf_damage_test *, std::string &)> damage;
    // Index of the glyph to load; -1 stands for the entry at the glyph count.
    int glyph;
    int code;   // 0: loads
};

// The damage here must get past opening and show only when the glyph is loaded. Each glyph is
// loaded hinted, unhinted and through its metrics, and then another glyph is loaded from the same
// open font.
TEST_F(ttf_damage_test, DamagedGlyphsFailAlone)
{
    typedef ttf_damage_test T;
    // Start of a glyph's data in the file. Its header takes 10 bytes, so a simple glyph's contour
    // ends start at 10, and a composite's first component record has its flags at 10 and its glyph
    // index at 12.
    auto glyph = [](T *t, int g) { return ttf_glyph_at(t->base, g).offset; };
    const glyph_case cases[] = {
        {"more contours than maxp", [](T *t, std::string &f) { ttf_put16(f, t->table("maxp") + 8, 1); }, 2,
         ERR_TTF_CONTOURS},
        {"contour ends beyond the data",
         [&](T *t, std::string &f) {
             // The limit on contours is raised above 4000, or the glyph would be refused for its
             // contour count before its length is looked at.
             ttf_put16(f, t->table("maxp") + 8, 5000);
             ttf_put16(f, glyph(t, 2), 4000);
         },
         2, ERR_TTF_GLYPH_SHORT},
        {"points beyond maxp", [](T *t, std::string &f) { ttf_put16(f, t->table("maxp") + 6, 3); }, 1, ERR_TTF_POINTS},
        {"contour ends falling", [&](T *t, std::string &f) { ttf_put16(f, glyph(t, 2) + 12, 2); }, 2,
         ERR_TTF_CONTOUR_ORDER},
        {"instructions beyond the data", [&](T *t, std::string &f) { ttf_put16(f, glyph(t, 1) + 12, 60000); }, 1,
         ERR_TTF_GLYPH_DATA},
        {"flag repeated beyond the points",
         [&](T *t, std::string &f) {
             // Glyph 1 has one contour: its end is at 10, the instruction length at 12 and the
             // instructions at 14, so the flags follow at 14 plus that length.
             size_t flags = glyph(t, 1) + 14 + ttf_get16(f, glyph(t, 1) + 12);
             f[flags] = (char)(f[flags] | 8);
             // With the repeat bit set, the next byte is a repeat count: 200 more flags for a
             // glyph of 4 points.
             f[flags + 1] = (char)200;
         },
         1, ERR_TTF_GLYPH_DATA},
        {"component that is itself", [&](T *t, std::string &f) { ttf_put16(f, glyph(t, 3) + 12, 3); }, 3,
         ERR_TTF_NESTING},
        {"component that is itself, any depth allowed",
         [&](T *t, std::string &f) {
             // Lifts the font's own limit on component depth, so the refusal has to come from the
             // loader's bound.
             ttf_put16(f, t->table("maxp") + 30, 65535);
             ttf_put16(f, glyph(t, 3) + 12, 3);
         },
         3, ERR_TTF_NESTING},
        {"two components that are the glyph itself",
         [&](T *t, std::string &f) {
             ttf_put16(f, t->table("maxp") + 30, 65535);
             size_t at = glyph(t, 6) + 10;
             ttf_put16(f, at + 2, 6);
             // A record is 4 bytes of flags and index, then two arguments, then 8 bytes of
             // transform. Bit 0 of the flags says the arguments are words: the second record is 16
             // bytes on with words, 14 with bytes.
             at += 4 + (ttf_get16(f, at) & 1 ? 4 : 2) + 8;   // arguments and a 2x2 transform
             ttf_put16(f, at + 2, 6);
         },
         6, ERR_TTF_NESTING},
        {"component records beyond the data", [&](T *t, std::string &f) { ttf_put16(f, glyph(t, 3) + 10, 0x0026); },
         3, ERR_TTF_COMPONENT},
        {"component the font lacks", [&](T *t, std::string &f) { ttf_put16(f, glyph(t, 3) + 12, 400); }, 3,
         ERR_TTF_BAD_SLOT},
        {"more composite points than maxp",
         [](T *t, std::string &f) {
             // Glyph 6 is made of 9 and 4 points, 13 together, which is still over the raised
             // limit.
             ttf_put16(f, t->table("maxp") + 10, 0);   // raised to the 9 points of a simple glyph
         },
         6, ERR_TTF_COMPOSITE_POINTS},
        {"glyph data beyond the glyph table",
         [](T *t, std::string &f) {
             // The last glyph's data ends at the table's end: the table is said to be shorter.
             ttf_put32(f, t->record(f, "glyf") + 12, (unsigned)(ttf_glyph_at(t->base, 2).offset - t->table("glyf") + 14));
         },
         2, ERR_TTF_GLYPH_DATA},
        {"glyph data running backwards",
         [](T *t, std::string &f) {
             size_t loca = t->table("loca");
             // Entry 2 is where glyph 2 starts and entry 3 where it ends. The start is put 8 units
             // after the end, and the glyph must still load without an error.
             ttf_put16(f, loca + 2 * 2, ttf_get16(f, loca + 2 * 3) + 8);
         },
         2, 0},
        // A handle one past the last glyph (the end entry of the location table): no glyph data
        // lies behind it.
        {"glyph at the glyph count", [](T *, std::string &) {}, -1, ERR_TTF_BAD_GLYPH},
    };
    const f64 m[4] = {12, 0, 0, 12};
    const f32 request[3] = {0, 11.8f, 0};
    for (const glyph_case &c : cases) {
        std::string f = base;
        c.damage(this, f);
        ttf_opened t;
        ASSERT_EQ(t.open(f, "damaged.ttf"), 0) << c.what << ": " << err_code();
        fh_font *h = t.head();
        // A glyph handle is the address of the glyph's entry in the location array, so the index
        // equal to the glyph count addresses the end entry.
        fh_glyph g = &t.font()->glyph_offsets[c.glyph < 0 ? t.font()->num_glyphs : c.glyph];
        for (int unhinted = 0; unhinted < 2; unhinted++) {
            err_clear();
            path *p = h->ops->glyph_path(h, g, m, 1, request, unhinted);
            EXPECT_EQ(p != nullptr, c.code == 0) << c.what;
            EXPECT_EQ(err_code(), c.code) << c.what;
            path_release(p);
        }
        err_clear();
        f32 out[6];
        // Set to null because the release below also runs when the metrics call fails.
        path *outline = nullptr;
        i32 mode;
        EXPECT_EQ(h->ops->char_metrics(out, &outline, &mode, h, g, m, 1, request), c.code == 0) << c.what;
        path_release(outline);
        // The other glyphs still load.
        err_clear();
        // Glyph 10 has no outline, yet its path must not be null: an empty glyph is a success and
        // must stay distinguishable from a failed one.
        path *p = h->ops->glyph_path(h, &t.font()->glyph_offsets[10], m, 1, request, 1);
        EXPECT_NE(p, nullptr) << c.what;
        path_release(p);
    }
    err_clear();
}

// A chain of composites, each made of the next one twice: expanded in full it would take 2^26
// glyph loads; the load stops after a bounded number of component records.
TEST_F(ttf_damage_test, ComponentChainsStopEarly)
{
    std::string f = ttf_file_bytes(ttf_fixture_dir() + "/chain.ttf");
    // Raises the font's depth limit out of the way, as the chain is 26 composites deep.
    ttf_put16(f, ttf_find_table(f, "maxp").offset + 30, 65535);
    for (int g = 2; g < 28; g++) {
        size_t at = ttf_glyph_at(f, g).offset + 10;
        // Glyphs 2 to 26 point to the next one; glyph 27 ends the chain at glyph 1.
        unsigned next = g + 1 < 28 ? g + 1 : 1;
        ttf_put16(f, at + 2, next);
        // With byte arguments and no transform the first record is 6 bytes long, so the second
        // one's index is at 6 + 2 = 8.
        ttf_put16(f, at + 4 + 2 + 2, next);   // byte arguments
    }
    ttf_opened t;
    ASSERT_EQ(t.open(f, "chain.ttf"), 0) << err_code();
    const f64 m[4] = {12, 0, 0, 12};
    const f32 request[3] = {};
    err_clear();
    path *p = t.head()->ops->glyph_path(t.head(), &t.font()->glyph_offsets[2], m, 1, request, 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(err_code(), ERR_TTF_NESTING);
    // Cleared so that the message of the next check reports the second load's error, not this one.
    err_clear();
    // Ten levels are fine.
    p = t.head()->ops->glyph_path(t.head(), &t.font()->glyph_offsets[18], m, 1, request, 1);
    // Glyphs 18 to 27 are ten composites, which expand to 2^10 = 1024 copies of glyph 1. The bound
    // must leave room for that.
    EXPECT_NE(p, nullptr) << err_code();
    path_release(p);
}

}  // namespace
