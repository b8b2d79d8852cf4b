#include "tests/support/pf_font_test.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/path.h"
#include "pfvra/ssc/ssc.h"

test_font_counts tfc;
const fh_default_gc *const *test_font_gcs;
int test_font_gc_count;

namespace {

struct kern_pair {
    int left, right;
    double k;
};

struct test_font_object {
    fh_font head;
    int glyphs, upem, outline;
    char type[32];
    int kern_count;
    kern_pair kerns[32];
};

struct test_glyph {
    int slot;
};

test_font_object *obj(fh_font *f) { return (test_font_object *)f; }
int slot_of(fh_glyph g) { return ((test_glyph *)g)->slot; }

// The glyph's rectangle with its origin point at the pen, mapped by m.
path *rect(int slot, const f64 m[4], int horizontal)
{
    double w = test_glyph_width(slot), ox = horizontal ? 0 : w / 2, oy = horizontal ? 0 : 1;
    const double xs[4] = {0, w, w, 0}, ys[4] = {0, 0, 0.7, 0.7};
    path_builder *b = path_create();
    if (!b)
        return nullptr;
    bool ok = true;
    for (int i = 0; i < 4 && ok; i++) {
        double x = xs[i] - ox, y = ys[i] - oy;
        f32 px = (f32)(x * m[0] + y * m[2]), py = (f32)(x * m[1] + y * m[3]);
        ok = i == 0 ? path_moveto(b, px, py) : path_lineto(b, px, py);
    }
    path *p = ok && path_end_subpath(b, 0) ? path_take(b) : nullptr;
    path_builder_free(b);
    return p;
}

int info(fh_font *f, font_description *d)
{
    memset(d, 0, sizeof *d);
    strncpy(d->type, obj(f)->type, sizeof d->type - 1);
    strncpy(d->format_name, obj(f)->type, sizeof d->format_name - 1);
    d->ascender = 0.8;
    d->descender = -0.2;
    d->units_per_em = obj(f)->upem;
    return 1;
}

int kern(f32 *dx, f32 *dy, fh_font *f, i32 l, i32 r, const f64 m[4], int)
{
    tfc.kerns++;
    *dx = *dy = 0;
    for (int i = 0; i < obj(f)->kern_count; i++) {
        const kern_pair &p = obj(f)->kerns[i];
        if (p.left == l && p.right == r)
            *dx = (f32)(p.k * m[0]), *dy = (f32)(p.k * m[1]);
    }
    return 1;
}

void close(fh_font *f)
{
    tfc.closes++;
    lib_free(f);
}

fh_glyph glyph(fh_font *f, i32 slot, i32, int)
{
    if (slot == tfc.fail_glyph || slot >= obj(f)->glyphs)
        return err_issue_s(ERR_EXTERNAL_TEXT, "test glyph refused"), nullptr;
    test_glyph *g = (test_glyph *)lib_alloc_or_fail(sizeof *g);
    if (!g)
        return nullptr;
    g->slot = slot;
    tfc.glyphs++;
    return g;
}

void release_glyph(fh_font *, fh_glyph g)
{
    tfc.glyphs_released++;
    lib_free(g);
}

int char_metrics(f32 out[6], path **out_path, i32 *out_mode, fh_font *f, fh_glyph g, const f64 m[4], int horizontal,
                 const f32 *)
{
    tfc.metrics++;
    int s = slot_of(g);
    double adv = test_glyph_advance(s);
    double ax = horizontal ? adv : 0, ay = horizontal ? 0 : -1;
    out[0] = (f32)(ax * m[0] + ay * m[2]);
    out[1] = (f32)(ax * m[1] + ay * m[3]);
    path *p = rect(s, m, horizontal);
    if (!p)
        return 0;
    path_box b;
    path_bbox(p, &b);
    out[2] = b.x0, out[3] = b.y0, out[4] = b.x1, out[5] = b.y1;
    if (obj(f)->outline) {
        *out_path = p;
        *out_mode = 3;
    } else {
        path_release(p);
    }
    return 1;
}

i32 *raw_metrics(fh_font *f, fh_glyph g, int)
{
    tfc.raw++;
    i32 *r = (i32 *)lib_alloc_or_fail(7 * sizeof(i32));
    if (!r)
        return nullptr;
    int s = slot_of(g), u = obj(f)->upem;
    const i32 v[7] = {(i32)(test_glyph_advance(s) * u), u, (i32)(0.3 * u), 0, (i32)(test_glyph_width(s) * u), 0,
                      (i32)(0.7 * u)};
    memcpy(r, v, sizeof v);
    return r;
}

path *glyph_path(fh_font *, fh_glyph g, const f64 m[4], int horizontal, const f32 *, int)
{
    tfc.paths++;
    return rect(slot_of(g), m, horizontal);
}

// A raster block: five i32 {width, height, planes, x origin, y origin} and two rows.
ssc_bitmap *raster(int slot, bool alpha)
{
    int w = slot + 1, row = alpha ? w : (w + 7) / 8;
    i32 *r = (i32 *)lib_calloc_or_fail(1, (u32)(20 + 2 * row));
    if (!r)
        return nullptr;
    r[0] = w, r[1] = 2, r[2] = 1;
    memset(r + 5, slot, (size_t)(2 * row));
    return (ssc_bitmap *)r;
}

void take_reuse(path *reuse)
{
    if (!reuse)
        return;
    tfc.reused_outlines++;
    path_release(reuse);
}

ssc_bitmap *glyph_bitmap(fh_font *, path *reuse, fh_glyph g, const f64 *, int, const f32 *, i32, const line_style *, i32)
{
    take_reuse(reuse);
    tfc.bitmaps++;
    return raster(slot_of(g), false);
}

ssc_sorted_entry *glyph_sorted_path(i32 *out_mode, fh_font *, path *reuse, fh_glyph g, const f64 m[4], int horizontal,
                                    const f32 *, const line_style *, int)
{
    take_reuse(reuse);
    tfc.sorted++;
    path *p = rect(slot_of(g), m, horizontal);
    ssc_sorted_entry *s = p ? ssc_sort_path(p, 0, nullptr) : nullptr;
    path_release(p);
    *out_mode = 7;
    return s;
}

ssc_bitmap *glyph_alpha(fh_font *, fh_glyph g, const f64 *, int, i32, i32, const line_style *)
{
    tfc.alphas++;
    return raster(slot_of(g), true);
}

int glyph_count(fh_font *f, i32 *out)
{
    *out = obj(f)->glyphs;
    return 1;
}

const font_driver_ops ops = {info,       kern,         close,        glyph,
                             release_glyph, char_metrics, raw_metrics, glyph_path,
                             glyph_bitmap, glyph_sorted_path, glyph_alpha, glyph_count};

// The whole file; a stream that could not get its read buffer answers -1 as at the end of its
// data, which a reader reports as out of memory.
std::string read_stream(stream *s)
{
    std::string text;
    if (stream_seek(s, 0, 0) != 0)
        return text;
    int c;
    while ((c = stream_getc(s)) >= 0 && text.size() < (1u << 20))
        text += (char)c;
    if (c < 0 && !s->read_buf)
        err_no_memory();
    return text;
}

// Parses the lines into a font object with its code list.
int parse(const std::string &text, test_font_object *o, std::vector<std::pair<int, int>> *codes)
{
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    o->glyphs = 8, o->upem = 1000;
    o->head.fill_rule = 1;
    strcpy(o->type, "TrueType");
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string word;
        l >> word;
        if (word == "broken")
            return 0;
        if (word == "glyphs") l >> o->glyphs;
        else if (word == "upem") l >> o->upem;
        else if (word == "fill") l >> o->head.fill_rule;
        else if (word == "type") l >> o->type;
        else if (word == "symbol") l >> o->head.extra;
        else if (word == "default") l >> o->head.default_slot;
        else if (word == "outline") l >> o->outline;
        else if (word == "code") {
            int c, s;
            l >> c >> s;
            codes->push_back({c, s});
        } else if (word == "kern" && o->kern_count < 32) {
            kern_pair &p = o->kerns[o->kern_count++];
            l >> p.left >> p.right >> p.k;
        }
    }
    return 1;
}

int open(fh_font **out, stream *file, layer *, const char *name)
{
    std::string text = read_stream(file);
    if (text.compare(0, 8, "TESTFONT") != 0)
        return FH_OPEN_NOT_MINE;
    test_font_object *o = (test_font_object *)lib_calloc_or_fail(1, sizeof *o);
    if (!o)
        return FH_OPEN_BROKEN;
    std::vector<std::pair<int, int>> codes;
    if (!parse(text, o, &codes)) {
        lib_free(o);
        return err_issue_s(ERR_EXTERNAL_TEXT, name), FH_OPEN_BROKEN;
    }
    i32 size = (i32)codes.size() + 1;
    fh_code_table *t = (fh_code_table *)lib_alloc_or_fail(sizeof(fh_code_table) + (u32)size * sizeof(fh_code_entry));
    if (!t) {
        lib_free(o);
        return FH_OPEN_BROKEN;
    }
    t->size = size;
    t->used = (i32)codes.size();
    for (i32 i = 0; i < size; i++)
        t->entries[i] = i < t->used ? fh_code_entry{(u16)codes[i].first, (u16)codes[i].second}
                                    : fh_code_entry{FH_CODE_EMPTY, FH_CODE_EMPTY};
    o->head.codes = t;
    o->head.ops = &ops;
    o->head.units_per_em = o->upem;
    tfc.opens++;
    *out = &o->head;
    return FH_OPEN_OK;
}

int default_gcs(fh_font *, i32 *count, const fh_default_gc *const **records)
{
    *count = test_font_gc_count;
    *records = test_font_gcs;
    return 1;
}

}  // namespace

const fh_driver test_font_driver = {"test", open, default_gcs};

std::string test_font(const std::vector<std::string> &lines)
{
    std::string text = "TESTFONT\n";
    for (const std::string &l : lines)
        text += l + "\n";
    return text;
}

void pf_font_test::SetUp()
{
    pf_fs_test::SetUp();
    tfc = {};
    tfc.fail_glyph = -1;
    test_font_gcs = nullptr;
    test_font_gc_count = 0;
    ASSERT_EQ(fh_driver_register(&test_font_driver), 1);
    ASSERT_EQ(fh_init(), 1);
}

void pf_font_test::TearDown()
{
    fh_compact();   // what the cache keeps goes; then nothing may be left
    fh_figures f;
    fh_get_figures(&f);
    EXPECT_EQ(f.typefaces, 0);
    EXPECT_EQ(f.chars, 0);
    EXPECT_EQ(f.glyph_records, 0);
    EXPECT_EQ(f.entries, 0);
    fh_exit();
    EXPECT_EQ(tfc.opens, tfc.closes);
    EXPECT_EQ(tfc.glyphs, tfc.glyphs_released);
    fh_driver_unregister(&test_font_driver);
    pf_fs_test::TearDown();
}

std::string pf_font_test::font_file(const char *winpath, const std::vector<std::string> &lines)
{
    machine.write(winpath, test_font(lines));
    return winpath;
}

typeface_list *pf_font_test::load(const std::string &name, typeface_list *next)
{
    typeface_list *out = nullptr;
    EXPECT_EQ(fh_load_font(name.c_str(), rip.general_chain, next, &out), 1) << name << ": " << err_code();
    return out;
}

void pf_font_test::install_machine_fonts()
{
    std::string cmd = "python3 '" + pf_source_path("scripts/machine_fonts.py") + "' '" + machine.dir() + "' --link";
    ASSERT_EQ(system(cmd.c_str()), 0);
}
