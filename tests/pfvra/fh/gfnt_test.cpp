// Native typeface files: the keyword table, reading a file written by the test's own writer
// (description, codes, metrics, kerning, default graphics states, program trees with the
// fixture's known geometry), bounded reading of hostile programs and malformed files, glyphs
// drawn through the exported calls into a memory image compared with FreeType's rasteriser on the
// same outlines, and every allocation failing in turn.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <fstream>
#include <sstream>
#include <cmath>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_font.h"
#include "pfvra/api/api_private.h"
#include "pfvra/fh/fh_private.h"
#include "pfvra/fh/gfnt.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/path.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/fh/gfnt_fixture.h"
#include "tests/support/pf_fail_each.h"
#include "tests/support/pf_library.h"

namespace {

const char *const font_name = "C:\\FONTS\\TEST.GFN";
const f64 em[4] = {8192, 0, 0, 8192};   // one device unit per glyph unit

class gfnt : public pf_library_test {
public:
    typeface_list *font = nullptr;
    void TearDown() override
    {
        PF_close_device();
        fh_typeface_list_release(font);
        pf_library_test::TearDown();
    }
    // Writes the file and loads it; 0 with the error of the load.
    int load(const gfnt_file &f, const char *name = font_name)
    {
        machine().write(name, f.text());
        fh_typeface_list_release(font);
        font = nullptr;
        typeface_list *out = nullptr;
        if (!fh_load_font(name, rip.general_chain, nullptr, &out))
            return 0;
        font = out;
        return 1;
    }
    gfnt_font *object() { return (gfnt_font *)font->face->font; }
    fh_char *glyph(i32 code, const f64 *m = em, i32 direction = 0)
    {
        fh_char *c = nullptr;
        return fh_char_ref(font, code, 0, m, direction, nullptr, &c) ? c : nullptr;
    }
    const gfnt_glyph *program(fh_char *c) { return (const gfnt_glyph *)c->glyph_rec->glyph; }
};

// The points and segment kinds of a path's components, one component after another, added to
// the lists.
void outline_parts(const path *p, std::vector<f32> *points, std::vector<u8> *kinds)
{
    for (i32 i = 0; p && i < p->count; i++) {
        const path_component *k = p->components[i];
        points->insert(points->end(), k->points, k->points + 2 * k->point_count);
        kinds->insert(kinds->end(), k->kinds, k->kinds + k->kind_count);
    }
}

std::vector<std::pair<f32, f32>> points_of(const path *p)
{
    std::vector<std::pair<f32, f32>> v;
    for (i32 i = 0; p && i < p->count; i++)
        for (i32 k = 0; k < p->components[i]->point_count; k++)
            v.emplace_back(p->components[i]->points[2 * k], p->components[i]->points[2 * k + 1]);
    return v;
}

TEST_F(gfnt, keywords_are_found_by_their_table)
{
    for (i32 t = 0; t < GK_COUNT; t++) {
        const char *k = gfnt_keyword_text(t);
        EXPECT_EQ(gfnt_keyword(k, (i32)strlen(k)), t) << k;
    }
    for (const char *miss : {"glyphs", "Gob", "plus", "hexa", "RGB_lineal", "", "e", "edge"})
        EXPECT_EQ(gfnt_keyword(miss, (i32)strlen(miss)), GFNT_OTHER) << miss;
}

// Words come out the same wherever the stream's buffer ends: inside a word, on a joining
// backslash, between a backslash and its newline; numbers in every base and sign, and lone
// letters, read alike through the number-reading call and the plain one, and from the stream and
// from the file's bytes held in memory.
TEST_F(gfnt, words_read_alike_across_the_stream_buffer)
{
    const std::string body = "  l 12\t-0x1f \\\n010 +7 - 12x\n# note\nc m \"q r\" .5 0\n";
    struct word {
        i32 token;
        std::string text;
    };
    std::vector<word> want;
    for (int shift = 0; shift < (int)body.size() + 2; shift++) {
        std::string text = "#" + std::string(STREAM_BUF_SIZE - 4 - body.size() + shift, 'p') + "\n" + body;
        machine().write(font_name, text);
        for (int way = 0; way < 4; way++) {
            int plain = way & 1;
            stream *file = stream_open(rip.general_chain, font_name, "rb");
            ASSERT_NE(file, nullptr);
            gfnt_reader r;
            gfnt_reader_init(&r, file, font_name);
            if (way >= 2)
                gfnt_reader_memory(&r, text.c_str(), (i32)text.size());
            std::vector<word> got;
            for (int n = 0; n < 40; n++) {
                i64 v = 0;
                int is_int = 0;
                i32 t = plain ? gfnt_next(&r) : gfnt_next_int(&r, &v, &is_int);
                if (plain)
                    is_int = t == GFNT_NUMBER && gfnt_int(&r, &v);
                if (t == GFNT_EOF)
                    break;
                got.push_back({t, std::string(r.word) + (is_int ? "=" + std::to_string(v) : "")});
            }
            stream_close(file);
            if (want.empty()) {
                want = got;
                std::vector<std::string> texts;
                for (const word &w : want)
                    texts.push_back(w.text);
                ASSERT_EQ(texts, (std::vector<std::string>{"l", "12=12", "-0x1f=-31", "010=8", "+7=7", "-", "12x=12", "",
                                                           "c", "m", "q r", ".5", "0=0", ""}));
                EXPECT_EQ(want[0].token, GK_L);
                EXPECT_EQ(want[8].token, GK_C);
                EXPECT_EQ(want[9].token, GK_M);
                EXPECT_EQ(want[10].token, GFNT_OTHER);
                EXPECT_EQ(want[11].token, GFNT_NUMBER);
                continue;
            }
            ASSERT_EQ(got.size(), want.size()) << "shift " << shift << " way " << way;
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_EQ(got[i].token, want[i].token) << "shift " << shift << " way " << way << " word " << i;
                EXPECT_EQ(got[i].text, want[i].text) << "shift " << shift << " way " << way << " word " << i;
            }
        }
    }
}

TEST_F(gfnt, a_file_reads_as_a_native_typeface)
{
    ASSERT_EQ(load(gfnt_test_font()), 1) << err_code();
    EXPECT_EQ(fh_font_kind(font), 2);
    font_description d;
    ASSERT_EQ(fh_font_description(font, &d), 1);
    EXPECT_STREQ(d.type, "Quintrel");
    EXPECT_STREQ(d.format_name, "Quintrel");
    EXPECT_EQ(d.panose[1], 11);
    EXPECT_DOUBLE_EQ(d.ascender, 7000 / 8192.0);
    EXPECT_DOUBLE_EQ(d.descender, -1800 / 8192.0);
    EXPECT_EQ(d.win_descent, 1800);
    EXPECT_EQ(d.units_per_em, 8192);
    EXPECT_EQ(d.line_gap, 348);

    // Codes 65 and 97 name one glyph; metrics are the record's under the matrix.
    const f64 m10[4] = {10, 0, 0, 10};
    fh_char *a = glyph(65, m10), *a2 = glyph(97, m10), *b = glyph(66, m10), *v = glyph(65, m10, 1);
    ASSERT_TRUE(a && a2 && b && v) << err_code();
    EXPECT_EQ(a->slot, a2->slot);
    EXPECT_TRUE(fh_char_is_native(a));
    f32 adv[2], box[4];
    ASSERT_EQ(fh_char_metrics(a, adv, box), 1);
    EXPECT_FLOAT_EQ(adv[0], 10 * 5000 / 8192.0f);
    EXPECT_FLOAT_EQ(adv[1], 0);
    ASSERT_EQ(fh_char_metrics(v, adv, nullptr), 1);
    EXPECT_FLOAT_EQ(adv[1], -10.0f);
    i32 raw[7];
    ASSERT_EQ(fh_raw_char_metrics(a, raw), 1);
    EXPECT_EQ(std::vector<i32>(raw, raw + 7), (std::vector<i32>{5000, 8192, 0, 0, 5000, -1192, 8192}));

    // Kerning by classes: A then B; pairs with no classes give nothing.
    f32 dx = 1, dy = 1;
    ASSERT_EQ(fh_kerning_adjustment(a, b, &dx, &dy), 1) << err_code();
    EXPECT_FLOAT_EQ(dx, -512 * 10 / 8192.0f);
    EXPECT_FLOAT_EQ(dy, 0);
    ASSERT_EQ(fh_kerning_adjustment(b, a, &dx, &dy), 1);
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
    fh_char *vb = glyph(66, m10, 1);
    ASSERT_EQ(fh_kerning_adjustment(v, vb, &dx, &dy), 1);
    EXPECT_FLOAT_EQ(dy, 300 * 10 / 8192.0f);

    // Outline paths are not given for native glyphs.
    path *p = nullptr;
    EXPECT_EQ(fh_char_path(a, 0, 0, 0, &p), 0);
    EXPECT_EQ(err_code(), ERR_FH_NATIVE_PATH);
    err_clear();
    i32 next = 0;
    ASSERT_EQ(fh_next_char(font, 66, &next), 1);
    EXPECT_EQ(next, 67);
    for (fh_char *c : {a, a2, b, v, vb})
        fh_char_release(c);

    // Default graphics states: only values the blocks give themselves.
    i32 count = 0;
    const fh_default_gc *const *gcs = nullptr;
    ASSERT_EQ(fh_font_default_gcs(font, &count, &gcs), 1);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(gcs[1], nullptr);
    ASSERT_NE(gcs[2], nullptr);
    EXPECT_EQ(gcs[2]->flags, (u32)(FH_GC_COLOUR | FH_GC_STROKE_WIDTH));
    EXPECT_EQ(gcs[2]->colour[1], 80.0f);
    EXPECT_FLOAT_EQ(gcs[2]->stroke_width, 300.0f);
    EXPECT_EQ(gcs[0]->flags, (u32)FH_GC_COLOUR);
}

// The program trees hold the outlines at the fixture's absolute points under each node's matrix.
TEST_F(gfnt, programs_hold_the_written_geometry)
{
    gfnt_file f = gfnt_test_font();
    ASSERT_EQ(load(f), 1) << err_code();
    fh_char *cs[6];
    for (i32 i = 0; i < 6; i++)
        ASSERT_TRUE(cs[i] = glyph(65 + i)) << (char)(65 + i) << ": " << err_code();
    const gfnt_node *a = program(cs[0])->program, *b = program(cs[1])->program;
    ASSERT_EQ(a->kind, GFNT_NODE_PATH);
    using pts = std::vector<std::pair<f32, f32>>;
    pts tri = points_of(a->outline);
    ASSERT_GE(tri.size(), 3u);
    EXPECT_EQ(pts(tri.begin(), tri.begin() + 3), (pts{{1000, 0}, {2500, 6000}, {4000, 0}}));
    pts arch = points_of(b->outline);
    ASSERT_GE(arch.size(), 6u);
    EXPECT_EQ(pts(arch.begin(), arch.begin() + 6),
              (pts{{500, 0}, {5500, 0}, {5500, 3000}, {5500, 5000}, {500, 5000}, {500, 3000}}));
    EXPECT_EQ(b->outline->components[0]->kinds[2], PATH_CURVE);
    EXPECT_EQ(b->outline->components[0]->mark, 0);
    EXPECT_EQ(program(cs[0])->horiz[2], 5000.0f);   // read across the joined line
    EXPECT_EQ(program(cs[0])->vert[1], 7000.0f);

    const gfnt_node *c = program(cs[2])->program;
    ASSERT_EQ(c->kind, GFNT_NODE_TRANSFORM);
    EXPECT_EQ(std::vector<f64>(c->m, c->m + 6), (std::vector<f64>{0.5, 0, 0, 0.5, 1000, 500}));
    EXPECT_EQ(c->kids[0]->kind, GFNT_NODE_PATH);
    const gfnt_node *d = program(cs[3])->program;
    ASSERT_EQ(d->kind, GFNT_NODE_COMPOSITE);
    EXPECT_EQ(d->op, 0);
    EXPECT_EQ(d->space, 2);
    const gfnt_node *e = program(cs[4])->program;
    ASSERT_EQ(e->kind, GFNT_NODE_CHOICE);
    EXPECT_EQ(e->state, 2);
    EXPECT_EQ(e->count, 2);
    const gfnt_node *s = program(cs[5])->program;
    EXPECT_EQ(s->gc->v.draw_style, 3);
    EXPECT_EQ(s->gc->v.line_join, 0);
    for (fh_char *x : cs)
        fh_char_release(x);

    // A "c" on the line after an "m" is a curve, not the sub-path's mark.
    gfnt_file arched = gfnt_test_font();
    arched.set("edges_a_l", "c 0 6000 3000 6000 3000 0");
    ASSERT_EQ(load(arched), 1);
    fh_char *curved = glyph(65);
    ASSERT_NE(curved, nullptr) << err_code();
    const path *cp = program(curved)->program->outline;
    EXPECT_EQ(cp->components[0]->kinds[0], PATH_CURVE);
    EXPECT_EQ(points_of(cp)[3], (std::pair<f32, f32>{4000, 0}));
    fh_char_release(curved);
    ASSERT_EQ(load(f), 1);

    // Inheritance: the red block's width and its own choice and device colour.
    const gfnt_gc *g = gfnt_gc_at(object(), (i32)f.offset("gc_inherit"), 0);
    ASSERT_NE(g, nullptr) << err_code();
    EXPECT_FLOAT_EQ(g->v.stroke_width, 300.0f);
    EXPECT_EQ(g->device[0], 3);
    EXPECT_EQ(g->v.choice_number, 1);
    EXPECT_EQ(g->v.flags, (u32)(FH_GC_COLOUR | FH_GC_STROKE_WIDTH | FH_GC_CHOICE));
    EXPECT_EQ(gfnt_gc_at(object(), (i32)f.offset("gc_inherit"), 0), g);   // read once
}

// A glyph's record, path node and outline read the same however they are written: plainly, or
// with joined lines, comments, numbers in other spellings, carriage returns before line ends,
// tabs and trailing blanks, a group of numbers broken over two lines, or a matrix that changes
// nothing.
TEST_F(gfnt, glyphs_read_alike_however_written)
{
    struct shape {
        std::vector<f32> metrics;
        std::vector<std::pair<f32, f32>> points;
        std::vector<int> kinds;   // per component: the segment kinds, then its mark
        std::vector<f64> m;
    };
    auto read = [&](const gfnt_file &f, shape *out) {
        ASSERT_EQ(load(f), 1) << err_code();
        fh_char *c = glyph(66);
        ASSERT_NE(c, nullptr) << err_code();
        const gfnt_glyph *g = program(c);
        out->metrics.assign(g->horiz, g->horiz + 4);
        out->metrics.insert(out->metrics.end(), g->vert, g->vert + 4);
        ASSERT_EQ(g->program->kind, GFNT_NODE_PATH);
        const path *p = g->program->outline;
        ASSERT_NE(p, nullptr);
        out->points = points_of(p);
        for (i32 i = 0; i < p->count; i++) {
            const path_component *k = p->components[i];
            out->kinds.insert(out->kinds.end(), k->kinds, k->kinds + k->kind_count);
            out->kinds.push_back(k->mark);
        }
        out->m.assign(g->program->m, g->program->m + 6);
        fh_char_release(c);
    };
    shape want;
    read(gfnt_test_font(), &want);
    ASSERT_EQ(want.points.size(), 7u);
    const std::pair<const char *, const char *> variants[] = {
        {"glyph_1", "gob {prog_b} horiz 0 0 6000.0 0 \\\nvert 3000 7000 0 -8192"},
        {"glyph_1", "gob {prog_b}\thoriz 0 0 6000 0\n\nvert 3000 7000\n0 -8192  "},
        {"glyph_1", "gob {prog_b} horiz 0 0 6e3 -0 vert 3000 7000 0 -8192\r"},
        {"glyph_1", "gob {prog_b}  horiz 0 0 6000 0 vert 3000 7000 0 -8192 "},
        {"glyph_1", "gob {prog_b} vert 3000 7000 0 -8192 horiz 0 0 6000 0"},
        {"prog_b", "path {edges_b} {gc_black} 0 0"},
        {"prog_b", "path {edges_b} {gc_black}\r"},
        {"edges_b", "edges\n# the arch"},
        {"edges_b_m", "m 0x1f4 0 c"},
        {"edges_b_m", "m\t500 0\tc  "},
        {"edges_b_l", "l +5000 0 0 \\\n3000"},
        {"edges_b_l", "l 5000 0 0 3000\r"},
        {"edges_b_l", "  l 5000 0\n0 3000"},
    };
    for (const auto &[label, text] : variants) {
        SCOPED_TRACE(std::string(label) + ": " + text);
        gfnt_file f = gfnt_test_font();
        f.set(label, text);
        shape got;
        read(f, &got);
        EXPECT_EQ(got.metrics, want.metrics);
        EXPECT_EQ(got.points, want.points);
        EXPECT_EQ(got.kinds, want.kinds);
        EXPECT_EQ(got.m, want.m);
    }

    // Words of a record that hold a "]" do not end its entry: the record is malformed, the
    // entries after it still count.
    gfnt_file odd = gfnt_test_font();
    odd.set("glyph_1", "gob {prog_b} horiz 0 0 6000 0 vert 3000 7000 0 -8192 x]");
    ASSERT_EQ(load(odd), 1) << err_code();
    EXPECT_EQ(glyph(66), nullptr);
    EXPECT_EQ(err_code(), ERR_GFNT_GLYPH);
    err_clear();
    fh_char *last = glyph(70);
    ASSERT_NE(last, nullptr) << err_code();
    EXPECT_EQ(last->slot, 5);
    fh_char_release(last);

    // A matrix on the node maps every point.
    gfnt_file scaled = gfnt_test_font();
    scaled.set("prog_b", "path {edges_b} {gc_black} 100 -50 2 0.5");
    shape moved;
    read(scaled, &moved);
    ASSERT_EQ(moved.points.size(), want.points.size());
    for (size_t i = 0; i < want.points.size(); i++)
        EXPECT_EQ(moved.points[i], std::make_pair(2 * want.points[i].first + 100, 0.5f * want.points[i].second - 50)) << i;
}

// Outlines written plainly, which are decoded a sub-path at a time beside the builder, give the
// components that the word reader builds from the same outline (a comment line sends it there):
// points, segment kinds, marks, closing lines and boxes; a curve whose controls lie on its ends
// becomes a line, a sub-path back at its start gets no closing line, points at the bounds are in.
TEST_F(gfnt, plain_outlines_build_what_the_word_reader_builds)
{
    struct part {
        std::vector<f32> points;
        std::vector<u8> kinds;
        int mark, closing;
        f32 box[4];
        bool operator==(const part &o) const
        {
            return points == o.points && kinds == o.kinds && mark == o.mark && closing == o.closing &&
                   std::equal(box, box + 4, o.box);
        }
    };
    auto parts = [&](const std::string &body, bool comment, std::vector<part> *out) {
        gfnt_file f = gfnt_test_font();
        f.set("edges_a", "edges\n[\n" + std::string(comment ? "# by words\n" : "") + body + "]");
        ASSERT_EQ(load(f), 1) << err_code();
        fh_char *c = glyph(65);
        ASSERT_NE(c, nullptr) << err_code();
        const path *p = program(c)->program->outline;
        for (i32 i = 0; p && i < p->count; i++) {
            const path_component *k = p->components[i];
            out->push_back({std::vector<f32>(k->points, k->points + 2 * k->point_count),
                            std::vector<u8>(k->kinds, k->kinds + k->kind_count), k->mark, k->closing_line_added,
                            {k->box.x0, k->box.y0, k->box.x1, k->box.y1}});
        }
        fh_char_release(c);
    };
    const char *bodies[] = {
        "m 100 200 o\nl 300 0\nc 0 100 -50 200 -300 -100\nm 1000 1000\nl 0 500\nl 500 0\nl -500 -500\n",
        "m 0 0\nc 0 0 400 300 400 300\nl -400 0\n",
        "m -8388608 8388608 c\nl 8388608 -8388608\nl 0 -1\nc 0 -5 7 -9 -1000 2\n",
        "m 5 5\nl 10 0\nm 7 7\nl 0 0\n",
        "",
    };
    // Many sub-paths, closed and left open, and one long enough to make the buffers grow.
    std::string many;
    for (int i = 0; i < 40; i++)
        many += "m " + std::to_string(i * 10) + " 0" + (i % 3 ? " o" : "") + "\nl 5 5\n" + (i % 2 ? "l -5 -5\n" : "");
    many += "m 0 0\n";
    for (int i = 0; i < 300; i++)
        many += i % 2 ? "l 1 2\n" : "c 1 0 2 1 3 3\n";
    std::vector<std::string> all(bodies, bodies + sizeof bodies / sizeof *bodies);
    all.push_back(many);
    for (const std::string &text : all) {
        const char *body = text.c_str();
        SCOPED_TRACE(body);
        std::vector<part> plain, words;
        parts(body, false, &plain);
        parts(body, true, &words);
        EXPECT_EQ(plain.size(), words.size());
        EXPECT_TRUE(plain == words);
        EXPECT_EQ(plain.empty(), *body == 0);
    }
}

// Segment lines are read a line at a time from their bytes' classes; whatever form their numbers
// take, wherever they stand in the line, and wherever the file ends, the outline (or the error)
// is the one the word reader gives for the same text (a comment line sends it there).
TEST_F(gfnt, outline_numbers_read_as_the_word_reader_reads_them)
{
    struct result {
        int loaded, read;
        i32 code;
        std::vector<f32> points;
        std::vector<u8> kinds;
        bool operator==(const result &o) const
        {
            return loaded == o.loaded && read == o.read && code == o.code && points == o.points && kinds == o.kinds;
        }
    };
    // The outline of glyph A as `body` (after "m 100 200"), last in the file when `at_end` (its
    // last byte the file's, no line break after it).
    auto outline = [&](const std::string &body, bool comment, bool at_end) {
        gfnt_file f = gfnt_test_font();
        std::string lines = "[\n" + std::string(comment ? "# by words\n" : "") + "m 100 200\n" + body;
        if (at_end) {
            f.set("prog_a", "path {edges_end} {gc_black}");
            f.add("edges", "edges_end").add(lines);
        } else {
            f.set("edges_a", "edges\n" + lines + "\n]");
        }
        std::string text = f.text();
        if (at_end)
            text.pop_back();
        machine().write(font_name, text);
        fh_typeface_list_release(font);
        font = nullptr;
        result r = {};
        typeface_list *out = nullptr;
        r.loaded = fh_load_font(font_name, rip.general_chain, nullptr, &out);
        font = r.loaded ? out : nullptr;
        fh_char *c = r.loaded ? glyph(65) : nullptr;
        r.read = c != nullptr;
        r.code = err_code();
        err_clear();
        const path *p = c ? program(c)->program->outline : nullptr;
        outline_parts(p, &r.points, &r.kinds);
        fh_char_release(c);
        return r;
    };
    std::vector<std::string> bodies = {
        // Plain numbers of every length, signs, zeros.
        "l 0 -0\nl 7 -7\nl 1234567 -1234567\nl -1234567 1234567",
        "c 1 -22 333 -4444 55555 -666666\nc -666666 55555 -4444 333 -22 1",
        "l 9999999 0\nl -9999999 0",
        // Blanks of both kinds, several of them, after the last number too.
        "l  5\t-6 \t\nc\t1 2  3\t\t4 5 6   \nl 1 1\t",
        // Forms the word reader reads otherwise, or refuses.
        "l 07 010", "l 0x10 -0x1f", "l +5 -5", "l 5.5 6", "l 5e2 1", "l 12345678 1", "l 99999999 0",
        "l --5 1", "l - 5", "l 5- 1", "l 5,6 1", "l 5 6 7 8", "l 5", "c 1 2 3 4 5", "l 1 2\r", "l 1\x01 2",
        "x 1 2", "lx 1 2", "l 1 2 c", "c 1 2 3 4 5 6 o", "m 1 2 o\nl 3 4", "l -0 0 \\\n",
        // Single spaces with leading zeros, and eight digits last on the line.
        "l -07 1", "l 00 -00", "c 0 0 0 0 0 -0\nl 0 0", "c 1 2 3 4 5 -12345678", "c 1 2 3 4 5 9999999",
    };
    // Numbers across the places where the bytes are classed sixteen at a time, and lines longer
    // than the 63 bytes classed together.
    for (int pad = 1; pad <= 56; pad++) {
        bodies.push_back("c" + std::string((size_t)pad, ' ') + "12 -345 6 -7890 1234567 -8");
        bodies.push_back("l 3 4\nl" + std::string((size_t)pad, pad % 3 ? ' ' : '\t') + "-98 7654321");
    }
    for (const std::string &body : bodies)
        for (bool at_end : {false, true}) {
            SCOPED_TRACE((at_end ? "at the end: " : "") + body);
            result plain = outline(body, false, at_end), words = outline(body, true, at_end);
            EXPECT_TRUE(plain == words) << plain.loaded << plain.read << " " << plain.code << " / " << words.loaded
                                        << words.read << " " << words.code;
            if (body.rfind("l 0 -0", 0) == 0 && !at_end) {
                EXPECT_EQ(plain.points.size(), 2u * 6u);   // the move, four lines and the closing one
            }
        }
}

// Curve lines in the usual spelling ("c" and six numbers, one space before each) are read whole,
// their six numbers together.  Whatever each number's spelling and place, wherever the line's
// bytes stand against the end of the file, the outline (or the error) is the one the word reader
// gives for the same text (a comment line sends it there).
TEST_F(gfnt, curve_lines_read_as_the_word_reader_reads_them)
{
    struct result {
        int read;
        i32 code;
        std::vector<f32> points;
        std::vector<u8> kinds;
        bool operator==(const result &o) const
        {
            return read == o.read && code == o.code && points == o.points && kinds == o.kinds;
        }
    };
    // Glyph A's outline as `body` after a move, last in the file and followed by `tail`.
    auto outline = [&](const std::string &body, bool comment, const std::string &tail) {
        gfnt_file f = gfnt_test_font();
        f.set("prog_a", "path {edges_end} {gc_black}");
        f.add("edges", "edges_end").add("[\n" + std::string(comment ? "# by words\n" : "") + "m 100 200\n" + body);
        std::string text = f.text() + tail;
        machine().write(font_name, text);
        fh_typeface_list_release(font);
        font = nullptr;
        typeface_list *out = nullptr;
        EXPECT_EQ(fh_load_font(font_name, rip.general_chain, nullptr, &out), 1);
        font = out;
        fh_char *c = out ? glyph(65) : nullptr;
        result r = {c != nullptr, err_code(), {}, {}};
        err_clear();
        const path *p = c ? program(c)->program->outline : nullptr;
        outline_parts(p, &r.points, &r.kinds);
        fh_char_release(c);
        return r;
    };
    auto same = [&](const std::string &body, const std::string &tail) {
        SCOPED_TRACE(body + " | tail " + std::to_string(tail.size()));
        result plain = outline(body, false, tail), words = outline(body, true, tail);
        EXPECT_TRUE(plain == words) << plain.read << " " << plain.code << " / " << words.read << " " << words.code;
        return plain;
    };
    // A comment line after the outline, so that its lines stand far from the end of the file.
    const std::string away = "#" + std::string(80, '-') + "\n";
    // Each spelling at each of the six places, beside numbers of other lengths.
    const char *spellings[] = {"0",        "-0",        "7",       "-7",       "10",        "-10",     "09",
                               "-09",      "00",        "-00",     "123",      "-4567",     "1234567", "-1234567",
                               "9999999",  "-9999999",  "1000000", "-1000000", "12345678",  "-12345678",
                               "0000001",  "+5",        "5-",      "--5",      "-",         "x",       "5x",
                               "",         "1 ",        " 1"};
    const char *others[] = {"1", "-22", "333", "-4444", "55555", "-666666"};
    for (const char *sp : spellings)
        for (int place = 0; place < 6; place++) {
            std::string line = "c";
            for (int i = 0; i < 6; i++)
                line += std::string(" ") + (i == place ? sp : others[(i + place) % 6]);
            same(line + "\n]\n", away);
        }
    // Numbers of eight and nine digits from a point near the lower bounds, where some of them
    // land inside the bounds.
    for (const char *sp : {"10000001", "110000001", "-110000001", "1000000000000001"})
        for (int place = 0; place < 6; place++) {
            std::string line = "l -8000100 -8000200\nc";
            for (int i = 0; i < 6; i++)
                line += " " + (i == place ? std::string(sp) : std::to_string(i + 1));
            same(line + "\n]\n", away);
        }
    // Many lines of random numbers (lengths one to seven, either sign, the points kept inside the
    // bounds), so that numbers stand across every place of the 32-byte blocks the line is classed
    // in; the points must match.
    u32 seed = 12345;
    auto next = [&]() { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    std::string many;
    i64 at[2] = {100, 200};
    for (int l = 0; l < 400; l++) {
        many += "c";
        for (int i = 0; i < 6; i++) {
            static const i64 least[] = {0, 10, 100, 1000, 10000, 100000, 1000000}, most[] = {9, 99, 999, 9999, 99999, 999999, 4000000};
            i32 digits = (i32)(next() % 7);
            i64 v = least[digits] + (i64)(next() % (u32)(most[digits] - least[digits] + 1));
            // The end point steps back towards the origin, so that no point leaves the bounds.
            bool minus = i >= 4 ? at[i % 2] > 0 || (at[i % 2] == 0 && next() % 2) : next() % 2;
            many += std::string(" ") + (minus ? "-" : "") + std::to_string(v);
            if (i >= 4)
                at[i % 2] += minus ? -v : v;
        }
        many += l % 5 == 4 ? "\nl 1 -1\n" : "\n";
    }
    result r = same(many + "]\n", away);
    EXPECT_EQ(r.read, 1);
    EXPECT_GT(r.points.size(), 2u * 3u * 400u);
    // A curve line nearer and nearer the end of the file: whatever stands after it (its line
    // break and the closing word or not), it reads as the word reader reads it.
    const std::string last = "c 1234567 -1234567 7654321 -7654321 1 -2";
    for (int tail = 0; tail <= 48; tail++) {
        same(last + "\n]\n", std::string((size_t)tail, '#'));
        same(last + "\n]", std::string(tail ? "\n" : "") + std::string((size_t)tail, '#'));
    }
    same(last, "");
    same(last + "\n", "");
}

// Glyph table entries, which opening reads a usual entry at a time, map the codes and records
// the word reader maps from the same text (a comment line in the entry sends it there).
TEST_F(gfnt, glyph_entries_read_as_the_word_reader_reads_them)
{
    auto read = [&](const std::string &codes, const std::string &record, bool comment) {
        gfnt_file f = gfnt_test_font();
        f.set("glyph_2_codes", (comment ? "# by words\n" : "") + codes);
        if (!record.empty())
            f.set("glyph_2", record);
        std::vector<i32> got = {load(f), err_code()};
        err_clear();
        for (i32 code : {26, 65, 66, 67, 68, 70, 99, 65535, 1234567}) {
            fh_char *c = font ? glyph(code) : nullptr;
            got.push_back(c ? c->slot : -1);
            got.push_back(c ? (i32)program(c)->horiz[2] : -1);
            fh_char_release(c);
            err_clear();
        }
        return got;
    };
    const std::pair<const char *, const char *> entries[] = {
        {"67", ""}, {"032", ""}, {"0x43", ""}, {"67 ", ""}, {" 67", ""}, {"67\t", ""}, {"+67", ""}, {"code 67", ""},
        {"67\n99", ""}, {"67\n# a comment", ""}, {"65535", ""}, {"65536", ""}, {"1234567", ""}, {"12345678", ""},
        {"-67", ""}, {"67\r", ""}, {"", ""}, {"67", "gob {prog_c} horiz 0 0 5000 0 vert 3000 7000 0 -8192 ]"},
        {"67", "gob {prog_c} horiz 0 0 5000 0 vert 3000 7000 0 -8192 x]"},
        {"67", "gob {prog_c} horiz 0 0 5000 0 \"\" vert 3000 7000 0 -8192"}, {"67", "gob\t{prog_c} horiz 0 0 7 0 vert 0 0 0 0"},
        {"67", "gob {prog_c} horiz 0 0 7 0\nvert 0 0 0 0"}, {"67", "gob {prog_c} horiz 0 0 7 0 vert 0 0 0 0 # x"},
    };
    for (const auto &[codes, record] : entries) {
        SCOPED_TRACE(std::string(codes) + " / " + record);
        EXPECT_EQ(read(codes, record, false), read(codes, record, true));
    }
    // Where the processor has 32-byte vectors, a usual entry is taken from masks of its first 128
    // bytes: entries whose record line ends on either side of byte 64 and of byte 128, codes of
    // every length, and characters that change how a record line splits at every place in it.
    std::vector<std::pair<std::string, std::string>> more;
    const std::string plain = "gob {prog_c} horiz 0 0 5000 0 vert 3000 7000 0 -8192";
    for (int k = 0; k <= 100; k += (k < 20 || (k > 50 && k < 90)) ? 1 : 5)
        more.push_back({"67", "gob {prog_c}" + std::string((size_t)k, ' ') + plain.substr(12)});
    for (const char *code : {"0", "00", "7", "42", "1234567", "12345678", "65535", "65536", "0067", "67 "})
        more.push_back({code, plain});
    for (char c : {'"', '#', '\\', '[', ']', '_', '`', '!', '+', '\r', '\x01', '\x80', '\xff'})
        for (size_t at = 12; at <= plain.size(); at += 3)
            more.push_back({"67", plain.substr(0, at) + c + plain.substr(at)});
    for (const auto &[codes, record] : more) {
        SCOPED_TRACE(codes + " / " + record);
        EXPECT_EQ(read(codes, record, false), read(codes, record, true));
    }
}

struct damage {
    const char *label;      // line to replace (null: append `text` as extra lines)
    const char *text;
    i32 code;               // the error expected
    i32 glyph;              // 0 at loading; else the code whose glyph fails
};

// The file with the damaged line loads and reads as the case expects.
void expect_refused(gfnt *t, gfnt_file f, const damage &d)
{
    f.set(d.label, d.text);
    int loaded = t->load(f);
    if (d.glyph == 0) {
        EXPECT_EQ(loaded, 0);
        EXPECT_EQ(err_code(), d.code);
        err_clear();
        return;
    }
    ASSERT_EQ(loaded, 1) << err_code();
    EXPECT_EQ(t->glyph(d.glyph), nullptr);
    EXPECT_EQ(err_code(), d.code);
    err_clear();
    fh_char *other = t->glyph(d.glyph == 66 ? 65 : 66);   // the others still read
    EXPECT_NE(other, nullptr) << err_code();
    fh_char_release(other);
    err_clear();
}

// Malformed files and hostile programs are refused with their codes, in bounded time.
TEST_F(gfnt, malformed_files_and_programs_are_refused)
{
    static const std::string long_line(5000, 'x');
    const damage cases[] = {
        {"head", "GFNT 2", ERR_FH_NO_DRIVER, 0},
        {"nglyphs", "nglyphs 2", ERR_GFNT_CODE_RANGE, 0},
        {"nglyphs", "nglyphs 70000", ERR_GFNT_COUNT, 0},
        {"nglyphs", "nglyphs", ERR_GFNT_COUNT, 0},
        {"glyph_2_codes", "67 65536", ERR_GFNT_GLYPH, 0},
        {"ascender", long_line.c_str(), ERR_GFNT_LONG_LINE, 0},
        {"glyph_1", "gob {prog_b} horiz 0 0", ERR_GFNT_GLYPH, 66},
        {"prog_b", long_line.c_str(), ERR_GFNT_LONG_LINE, 66},
        {"prog_a", "path {edges_a}", ERR_GFNT_NODE, 65},
        {"prog_a", "blob 1 2", ERR_GFNT_NODE, 65},
        {"prog_a", "image", ERR_GFNT_IMAGE_NODE, 65},
        {"prog_a", "path {edges_a} {gc_black} 1 2 3", ERR_GFNT_NODE, 65},
        {"prog_a", "path {edges_a} {gc_black} 0 0 1000 1", ERR_GFNT_BOUNDS, 65},
        {"prog_a", "path 99999 {gc_black}", ERR_GFNT_OUTLINE, 65},
        {"prog_c", "transform {prog_c}", ERR_GFNT_DEPTH, 67},
        {"prog_c", "transform", ERR_GFNT_TRANSFORM_NODE, 67},
        {"prog_c", "transform 99999", ERR_GFNT_NODE, 67},
        {"prog_d", "composite plusw {prog_a} {prog_b}", ERR_GFNT_COMPOSITE, 68},
        {"prog_d", "composite over {prog_a}", ERR_GFNT_COMPOSITE, 68},
        {"prog_d", "composite over {prog_d} {prog_a}", ERR_GFNT_DEPTH, 68},
        {"prog_e", "choice 2", ERR_GFNT_CHOICE_NODE, 69},
        {"prog_e", "char 0 65 x {gc_black}", ERR_GFNT_CHAR_NODE, 69},
        {"prog_e", "char \"C:\\FONTS\\TEST.GFN\" 65 h {gc_black}", ERR_GFNT_NATIVE_CHAR, 69},
        {"edges_a_l", "]", ERR_GFNT_OUTLINE, 65},
        {"edges_a_l", "l 99999999 0", ERR_GFNT_BOUNDS, 65},
        // Plainly written lines past the bounds: each is refused like the word reader's.
        {"edges_a_l", "l 8388000 0", ERR_GFNT_BOUNDS, 65},
        {"edges_a_l", "c 1 1 2 2 0 -8389000", ERR_GFNT_BOUNDS, 65},
        {"edges_a_l", "l 1 1\nm 8388609 0\nl 1 1", ERR_GFNT_BOUNDS, 65},
        {"edges_a_l", "l 1 2 3", ERR_GFNT_OUTLINE, 65},
        {"edges_a_l", "c 1 2", ERR_GFNT_OUTLINE, 65},
        {"gc_black_c", "c is 0 0", ERR_GFNT_GC, 0},   // a default state: read at loading
        {"gc_black_c", "join is sharp", ERR_GFNT_GC, 0},
        {"prog_f", "path {edges_a} {gc_bad}", ERR_GFNT_GC, 70},
        // A negative stroke width or miter limit in a default state.
        {"gc_black_c", "sw is -300", ERR_GFNT_GC, 0},
        {"gc_black_c", "ml is -4", ERR_GFNT_GC, 0},
    };
    for (const damage &d : cases) {
        SCOPED_TRACE(std::string(d.label) + ": " + std::string(d.text).substr(0, 40));
        expect_refused(this, gfnt_test_font(), d);
    }
}

// Programs that would grow without bound: a doubling chain of composites, a graphics state
// inheriting ten levels deep; kern sections out of order.
TEST_F(gfnt, unbounded_programs_stop_at_their_limits)
{
    gfnt_file f = gfnt_test_font();
    f.set("prog_d", "composite over {dbl_0} {dbl_0}");
    for (int i = 0; i < 14; i++)
        f.add("composite over {dbl_" + std::to_string(i + 1) + "} {dbl_" + std::to_string(i + 1) + "}",
              "dbl_" + std::to_string(i));
    f.add("path {edges_a} {gc_black}", "dbl_14");
    for (int i = 0; i < 11; i++)
        f.add("gc", "deep_" + std::to_string(i)).add("[").add(i < 10 ? "gc {deep_" + std::to_string(i + 1) + "}" : "sw is 1").add("]");
    ASSERT_EQ(load(f), 1);
    EXPECT_EQ(glyph(68), nullptr);
    EXPECT_EQ(err_code(), ERR_GFNT_TOO_LARGE);
    err_clear();
    EXPECT_EQ(gfnt_gc_at(object(), (i32)f.offset("deep_0"), 0), nullptr);
    EXPECT_EQ(err_code(), ERR_GFNT_GC_DEPTH);
    err_clear();
    EXPECT_NE(gfnt_gc_at(object(), (i32)f.offset("deep_1"), 0), nullptr) << err_code();   // nine levels

    const f64 m[4] = {10, 0, 0, 10};
    for (auto [text, code] : {std::pair<const char *, i32>{"horiz 1 2 -512", ERR_GFNT_KERN},
                              {"zap", ERR_GFNT_KERN}}) {
        gfnt_file k = gfnt_test_font();
        k.set("kern_h", text);
        ASSERT_EQ(load(k), 1);
        fh_char *a = glyph(65, m), *b = glyph(66, m);
        f32 dx = 1, dy = 1;
        EXPECT_EQ(fh_kerning_adjustment(a, b, &dx, &dy), 0);
        EXPECT_EQ(err_code(), code);
        err_clear();
        EXPECT_EQ(fh_kerning_adjustment(a, b, &dx, &dy), 1);   // dropped: nothing more
        EXPECT_EQ(dx, 0);
        fh_char_release(a), fh_char_release(b);
    }
    gfnt_file k = gfnt_test_font();
    k.set("kern_h", "horiz 1 2 -512 0\nset 3 68");
    std::string t = k.text();
    t.replace(t.find("set 1 65\nset 2 66 67\n"), 21, "#" + std::string(19, ' ') + "\n");   // offsets kept
    machine().write(font_name, t);
    fh_typeface_list_release(font);
    font = nullptr;
    ASSERT_EQ(fh_load_font(font_name, rip.general_chain, nullptr, &font), 1);
    fh_char *a = glyph(65, m), *b = glyph(66, m);
    f32 dx, dy;
    EXPECT_EQ(fh_kerning_adjustment(a, b, &dx, &dy), 0);
    EXPECT_EQ(err_code(), ERR_GFNT_KERN_CLASSES);
    err_clear();
    fh_char_release(a), fh_char_release(b);
}

// ---- drawing ----

const i32 W = 160, H = 64;
const f64 size_mm = 6;   // 48 pixels an em at 8 pixels a millimetre

// FreeType's coverage of an outline given in glyph units, placed at the pen (x, y) in device
// pixels, y down.
struct ft_outline {
    std::vector<FT_Vector> points;
    std::vector<char> tags;
    std::vector<short> ends;
    void move(f64 px, f64 py, f64 x, f64 y, char tag = FT_CURVE_TAG_ON)
    {
        f64 s = size_mm * 8 / 8192;
        points.push_back({(FT_Pos)std::lround((px + x * s) * 64), (FT_Pos)std::lround((H - (py - y * s)) * 64)});
        tags.push_back(tag);
    }
    void close() { ends.push_back((short)(points.size() - 1)); }
};

std::vector<int> ft_cover(FT_Library ft, const std::vector<ft_outline> &shapes)
{
    std::vector<int> cover((size_t)W * H, 0);
    for (const ft_outline &o : shapes) {
        std::vector<unsigned char> buf((size_t)W * H, 0);
        FT_Bitmap bm{};
        bm.rows = H, bm.width = W, bm.pitch = W, bm.buffer = buf.data();
        bm.num_grays = 256, bm.pixel_mode = FT_PIXEL_MODE_GRAY;
        FT_Outline out{};
        std::vector<FT_Vector> p = o.points;
        std::vector<char> t = o.tags;
        std::vector<short> e = o.ends;
        out.n_points = (short)p.size(), out.n_contours = (short)e.size();
        out.points = p.data(), out.tags = t.data(), out.contours = e.data();
        EXPECT_EQ(FT_Outline_Get_Bitmap(ft, &out, &bm), 0);
        for (size_t i = 0; i < buf.size(); i++)
            cover[i] = std::max(cover[i], (int)buf[i]);
    }
    return cover;
}

void triangle(ft_outline &o, f64 px, f64 py, f64 s = 1, f64 tx = 0, f64 ty = 0)
{
    o.move(px, py, tx + 1000 * s, ty), o.move(px, py, tx + 2500 * s, ty + 6000 * s), o.move(px, py, tx + 4000 * s, ty);
    o.close();
}

void arch(ft_outline &o, f64 px, f64 py)
{
    o.move(px, py, 500, 0), o.move(px, py, 5500, 0), o.move(px, py, 5500, 3000);
    o.move(px, py, 5500, 5000, FT_CURVE_TAG_CUBIC), o.move(px, py, 500, 5000, FT_CURVE_TAG_CUBIC);
    o.move(px, py, 500, 3000);
    o.close();
}

// Native glyphs drawn through PF_text into a memory image cover what FreeType's rasteriser
// covers for the same outlines: a fill, a transform, a composite and a choice.
TEST_F(gfnt, glyphs_draw_what_freetype_draws_of_their_outlines)
{
    ASSERT_EQ(load(gfnt_test_font()), 1) << err_code();
    std::vector<u8> pixels((size_t)W * H * 4, 0);
    memory_image_desc d = {W, H, 8, 8, 3, 8, W * 4, 1, "RGB", pixels.data()};
    ASSERT_EQ(PF_set_dev_param("antialias", nullptr, 1), 1);
    ASSERT_EQ(PF_set_dev_param("antialias_samples", nullptr, 4), 1);
    ASSERT_EQ(PF_set_render_color_space("RGB"), 1);
    ASSERT_EQ(PF_device("memory_image", &d, 0, 0, W / 8.0, H / 8.0), 1) << err_code();
    ASSERT_EQ(PF_gc_font(font, size_mm), 1) << err_code();
    ASSERT_EQ(PF_gc_set_antialiasing(1), 1);
    ASSERT_EQ(PF_gc_copy(1, 2, 0), 1) << err_code();   // state 2 exists with choice 0
    FT_Library ft;
    ASSERT_EQ(FT_Init_FreeType(&ft), 0);
    struct {
        const char *text;
        int choice;
    } runs[] = {{"AB", 0}, {"CD", 0}, {"EE", 1}};
    for (auto &run : runs) {
        SCOPED_TRACE(run.text);
        std::fill(pixels.begin(), pixels.end(), 0);
        ASSERT_EQ(PF_gc_choice_num(run.choice), 1);
        ASSERT_EQ(PF_gc_copy(1, 2, 0), 1);
        ASSERT_EQ(PF_move(2, 2), 1);
        f64 px = api.cp[0], py = api.cp[1];
        gob *t = PF_text(run.text, nullptr, 0, 0, 4);
        ASSERT_NE(t, nullptr) << err_code();
        ASSERT_EQ(PF_render(t), 1) << err_code();
        f64 s = size_mm * 8 / 8192;
        std::vector<ft_outline> shapes;
        f64 pen = px;
        for (const char *c = run.text; *c; c++) {
            ft_outline o;
            int g = *c == 'E' ? (run.choice ? 'B' : 'A') : *c;
            if (g == 'A')
                triangle(o, pen, py);
            else if (g == 'B')
                arch(o, pen, py);
            else if (g == 'C')
                triangle(o, pen, py, 0.5, 1000, 500);
            else
                triangle(o, pen, py), shapes.push_back(o), o = ft_outline(), arch(o, pen, py);
            shapes.push_back(o);
            pen += (g == 'A' || g == 'C' ? 5000 : 6000) * s;
        }
        std::vector<int> want = ft_cover(ft, shapes);
        size_t inked = 0, far = 0;
        f64 mean = 0;
        for (size_t i = 0; i < want.size(); i++) {
            int e = std::abs((int)pixels[4 * i + 3] - want[i]);
            mean += e, far += e > 64, inked += want[i] > 64;
        }
        mean /= (f64)want.size();
        EXPECT_GT(inked, (size_t)200);
        EXPECT_LT(far, inked / 20) << "mean " << mean;
        EXPECT_LT(mean, 3.0);
        // Black ink: the colour samples stay dark where the glyphs cover.
        for (size_t i = 0; i < want.size(); i++) {
            if (want[i] == 255 && pixels[4 * i + 3] == 255) {
                ASSERT_LT(pixels[4 * i], 8) << i;
            }
        }
    }
    FT_Done_FreeType(ft);
    // A choice beyond the alternatives is refused when the glyph draws.
    ASSERT_EQ(PF_gc_choice_num(5), 1);
    ASSERT_EQ(PF_gc_copy(1, 2, 0), 1);
    ASSERT_EQ(PF_move(2, 2), 1);
    gob *t = PF_text("E", nullptr, 0, 0, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(PF_render(t), 0);
    EXPECT_EQ(err_code(), ERR_GFNT_CHOICE_RANGE);
    err_clear();
}

// The font's default graphics states reach the device's numbered states.
TEST_F(gfnt, default_states_load_into_the_device)
{
    ASSERT_EQ(load(gfnt_test_font()), 1) << err_code();
    std::vector<u8> pixels(16 * 16 * 4);
    memory_image_desc d = {16, 16, 8, 8, 3, 8, 16 * 4, 1, "RGB", pixels.data()};
    ASSERT_EQ(PF_device("memory_image", &d, 0, 0, 2, 2), 1) << err_code();
    ASSERT_EQ(PF_gc_font(font, 6), 1);
    ASSERT_EQ(PF_gc_load_font_defaults(), 1) << err_code();
    ASSERT_GE(gc_stack_count(), 3);
    const gc_state *s2 = *gc_stack_slot(2);
    ASSERT_NE(s2, nullptr);
    EXPECT_FLOAT_EQ(s2->stroke_width, 300.0f);
    EXPECT_EQ(s2->colour.c[0].v[1], 80.0f);
}

// A "char" node draws a character of another font: code -1 is the code being drawn, here "E"
// of a TrueType font, at the node's place under the glyph's matrix; FreeType renders the same
// glyph of the same file (unhinted grey) for comparison.
TEST_F(gfnt, char_nodes_draw_characters_of_other_fonts)
{
    const char *tt_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::ifstream in(tt_file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().empty())
        GTEST_SKIP() << "no " << tt_file;
    machine().write("C:\\FONTS\\DV.TTF", bytes.str());
    gfnt_file f = gfnt_test_font();
    f.set("prog_e", "char \"C:\\FONTS\\DV.TTF\" -1 h {gc_black} 2048 0");
    ASSERT_EQ(load(f), 1) << err_code();
    std::vector<u8> pixels((size_t)W * H * 4, 0);
    memory_image_desc d = {W, H, 8, 8, 3, 8, W * 4, 1, "RGB", pixels.data()};
    ASSERT_EQ(PF_set_dev_param("antialias", nullptr, 1), 1);
    ASSERT_EQ(PF_set_dev_param("antialias_samples", nullptr, 4), 1);
    ASSERT_EQ(PF_set_render_color_space("RGB"), 1);
    ASSERT_EQ(PF_device("memory_image", &d, 0, 0, W / 8.0, H / 8.0), 1) << err_code();
    ASSERT_EQ(PF_gc_font(font, size_mm), 1) << err_code();
    ASSERT_EQ(PF_gc_set_antialiasing(1), 1);
    ASSERT_EQ(PF_move(2, 2), 1);
    f64 px = api.cp[0] + 2048 * size_mm * 8 / 8192, py = api.cp[1];   // the node's offset: a quarter em
    ASSERT_EQ(PF_render(PF_text("E", nullptr, 0, 0, 4)), 1) << err_code();
    FT_Library ft;
    FT_Face face;
    ASSERT_EQ(FT_Init_FreeType(&ft), 0);
    ASSERT_EQ(FT_New_Face(ft, tt_file, 0, &face), 0);
    FT_Set_Pixel_Sizes(face, 0, (FT_UInt)(size_mm * 8));
    ASSERT_EQ(FT_Load_Char(face, 'E', FT_LOAD_RENDER | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING), 0);
    std::vector<int> want((size_t)W * H, 0);
    const FT_GlyphSlot g = face->glyph;
    i32 ox = (i32)std::trunc(px) + g->bitmap_left, oy = (i32)std::trunc(py) - g->bitmap_top;
    for (u32 y = 0; y < g->bitmap.rows; y++)
        for (u32 x = 0; x < g->bitmap.width; x++) {
            i32 X = ox + (i32)x, Y = oy + (i32)y;
            if (X >= 0 && Y >= 0 && X < W && Y < H)
                want[(size_t)Y * W + X] = g->bitmap.buffer[(ptrdiff_t)y * g->bitmap.pitch + x];
        }
    size_t inked = 0, far = 0;
    f64 mean = 0;
    for (size_t i = 0; i < want.size(); i++) {
        int e = std::abs((int)pixels[4 * i + 3] - want[i]);
        mean += e, far += e > 64, inked += want[i] > 64;
    }
    mean /= (f64)want.size();
    EXPECT_GT(inked, (size_t)300);
    EXPECT_LT(far, inked / 20) << "mean " << mean;
    EXPECT_LT(mean, 3.0);
    FT_Done_Face(face);
    FT_Done_FreeType(ft);
}

// Loading, reading every glyph, kerning and drawing with each allocation failing in turn: a
// clean failure (out of memory) and nothing kept.
// Loads the typeface file, reads every glyph with its kerning and metrics and draws it: 1, or 0
// with the error.
int read_every_glyph(void)
{
    const f64 m[4] = {20, 0, 0, 20};
    typeface_list *f = nullptr;
    if (!fh_load_font(font_name, rip.general_chain, nullptr, &f))
        return 0;
    int ok = 1;
    fh_char *prev = nullptr;
    for (i32 code = 65; ok && code <= 70; code++) {
        fh_char *c = nullptr;
        ok = fh_char_ref(f, code, 0, m, 0, nullptr, &c);
        f32 dx, dy;
        if (ok && prev)
            ok = fh_kerning_adjustment(prev, c, &dx, &dy);
        i32 raw[7];
        ok = ok && fh_raw_char_metrics(c, raw);
        if (ok) {
            gob_node *n = fh_char_draw(c, 10, 10, GOB_HOLD_HANDLE, 0);
            ok = n != nullptr;
            if (n)
                gob_release(n);
        }
        fh_char_release(prev);
        prev = c;
    }
    fh_char_release(prev);
    fh_typeface_list_release(f);
    return ok;
}

void each_allocation_failing(const gfnt_file &file)
{
    pf_library_test::machine().write(font_name, file.text());
    ASSERT_EQ(read_every_glyph(), 1) << err_code();
    pf_each_allocation_failing(read_every_glyph, {ERR_NO_MEMORY, ERR_FH_TYPEFACE_MEMORY, ERR_FH_NO_IDENTITY},
                               [](int n) {
                                   fh_figures fig;
                                   fh_get_figures(&fig);
                                   ASSERT_EQ(fig.typefaces, 0) << "allocation " << n;
                                   ASSERT_EQ(fig.chars, 0) << "allocation " << n;
                               });
}

TEST_F(gfnt, each_allocation_failing_in_turn) { each_allocation_failing(gfnt_test_font()); }

// The test typeface with comment lines before the line labelled `label`, enough to put what
// follows past the bytes that opening reads first, or (with `beyond`) past the block it reads
// them into.
gfnt_file padded(const std::string &label, i32 beyond = GFNT_OPEN_HELD)
{
    gfnt_file f = gfnt_test_font();
    size_t at = 0;
    while (f.lines[at].first != label)
        at++;
    std::vector<std::pair<std::string, std::string>> pad((size_t)beyond / 60 + 100,
                                                         {"", "# " + std::string(60, '-')});
    f.lines.insert(f.lines.begin() + (long)at, pad.begin(), pad.end());
    return f;
}

// Where the padding goes: before the header's metrics and inside the glyph table (opening needs
// more than its first bytes), and after the graphics states (the programs come later).
const char *const pad_places[] = {"ascender", "glyph_2_codes", "prog_a"};

// A large file reads as the small one, whether opening read all of it or its first lines only.
TEST_F(gfnt, large_files_read_like_small_ones)
{
    auto read = [&](const gfnt_file &f) {
        std::vector<std::string> got;
        EXPECT_EQ(load(f), 1) << err_code();
        if (!font)
            return got;
        font_description d;
        EXPECT_EQ(fh_font_description(font, &d), 1);
        got.push_back(std::to_string(d.ascender_units) + " " + std::to_string(d.descender_units) + " " +
                      std::to_string(d.panose[1]));
        fh_char *prev = nullptr;
        for (i32 code : {65, 97, 66, 67, 68, 69, 70}) {
            fh_char *c = glyph(code);
            EXPECT_NE(c, nullptr) << code << ": " << err_code();
            if (!c)
                break;
            i32 raw[7];
            EXPECT_EQ(fh_raw_char_metrics(c, raw), 1);
            std::string line = std::to_string(code) + ":";
            for (i32 v : raw)
                line += " " + std::to_string(v);
            const gfnt_node *n = program(c)->program;
            line += " kind " + std::to_string(n->kind);
            for (auto pt : points_of(n->kind == GFNT_NODE_PATH ? n->outline : nullptr))
                line += " " + std::to_string(pt.first) + "," + std::to_string(pt.second);
            f32 dx = 0, dy = 0;
            if (prev) {
                EXPECT_EQ(fh_kerning_adjustment(prev, c, &dx, &dy), 1);
            }
            line += " kern " + std::to_string(dx);
            got.push_back(line);
            fh_char_release(prev);
            prev = c;
        }
        fh_char_release(prev);
        return got;
    };
    const std::vector<std::string> small = read(gfnt_test_font());
    ASSERT_EQ(small.size(), 8u);
    for (i32 beyond : {GFNT_OPEN_HELD, GFNT_OPEN_ROOM})
        for (const char *place : pad_places) {
            gfnt_file f = padded(place, beyond);
            ASSERT_GT(f.text().size(), (size_t)beyond);
            EXPECT_EQ(read(f), small) << place << " " << beyond;
        }
}

// A glyph table longer than the block opening reads into, whose entries grow longer as it goes
// (so that what opening reads on comes short of them more than once), written plainly or with a
// comment in every entry (read by words): every code reaches its glyph, every record its own
// metrics.
TEST_F(gfnt, long_glyph_tables_read_whole)
{
    const i32 n = 3000;
    auto table = [&](bool words) {
        gfnt_file f;
        f.add("GFNT 1").add("ascender 0 7000").add("descender 0 -1800").add("nglyphs " + std::to_string(n));
        f.add("default-gcs 0").add("glyph-table").add("[");
        for (i32 g = 0; g < n; g++) {
            f.add("glyph").add("[").add(std::to_string(g + 32));
            if (words)
                f.add("# entry " + std::to_string(g));
            for (i32 extra = 0; extra < g / 500; extra++)
                f.add(std::to_string(40000 + 8 * g + extra));
            f.add("gob {prog} horiz 0 0 " + std::to_string(g + 1) +
                  " 0 vert 0 0 0 -8192")
                .add("]");
        }
        f.add("]").add("gc", "gc").add("[").add("c is 0 0 0").add("]");
        f.add("path {edges} {gc}", "prog").add("edges", "edges").add("[").add("m 0 0").add("l 10 0").add("l 0 10").add("]");
        return f;
    };
    for (bool words : {false, true}) {
        SCOPED_TRACE(words ? "by words" : "plain");
        gfnt_file f = table(words);
        ASSERT_GT(f.text().size(), (size_t)GFNT_OPEN_ROOM * 2);
        ASSERT_EQ(load(f), 1) << err_code();
        for (i32 g = 0; g < n; g += 7) {
            std::vector<i32> codes = {g + 32};
            if (g >= 500)
                codes.push_back(40000 + 8 * g + g / 500 - 1);
            for (i32 code : codes) {
                fh_char *c = glyph(code);
                ASSERT_NE(c, nullptr) << g << " " << code << ": " << err_code();
                EXPECT_EQ(c->slot, g);
                i32 raw[7];
                EXPECT_EQ(fh_raw_char_metrics(c, raw), 1);
                EXPECT_EQ(raw[0], g + 1) << g;
                fh_char_release(c);
            }
        }
    }
}

// Refusals in a large file keep their codes wherever the fault lies.
TEST_F(gfnt, large_files_refuse_like_small_ones)
{
    const damage cases[] = {
        {"nglyphs", "nglyphs 2", ERR_GFNT_CODE_RANGE, 0},
        {"glyph_2_codes", "67 65536", ERR_GFNT_GLYPH, 0},
        {"glyph_1", "gob {prog_b} horiz 0 0", ERR_GFNT_GLYPH, 66},
        {"gc_black_c", "c is 0 0", ERR_GFNT_GC, 0},
        {"defaults", "default-gcs 2147483000", ERR_GFNT_GC, 0},   // past the end, read on at opening
        {"prog_a", "blob 1 2", ERR_GFNT_NODE, 65},
        {"prog_a", "path 2147483000 {gc_black}", ERR_GFNT_OUTLINE, 65},
        {"edges_a_l", "l 1 2 3", ERR_GFNT_OUTLINE, 65},
    };
    for (i32 beyond : {GFNT_OPEN_HELD, GFNT_OPEN_ROOM})
        for (const char *place : pad_places)
            for (const damage &d : cases) {
                SCOPED_TRACE(std::string(place) + " " + std::to_string(beyond) + ", " + d.label + ": " + d.text);
                expect_refused(this, padded(place, beyond), d);
            }
}

TEST_F(gfnt, each_allocation_failing_in_turn_in_a_large_file)
{
    for (i32 beyond : {GFNT_OPEN_HELD, GFNT_OPEN_ROOM})
        for (const char *place : pad_places) {
            SCOPED_TRACE(std::string(place) + " " + std::to_string(beyond));
            each_allocation_failing(padded(place, beyond));
        }
}

}  // namespace
