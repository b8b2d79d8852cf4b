// Colour-operation kernels and the blend interpolator against a scalar reference: every pixel of
// every run, painted through the recorded span calls (values linear between a segment's start
// and end bytes), is compared with the paint evaluated directly at the pixel's centre.
#include <cmath>
#include <random>

#include "pfvra/bi/bi.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/lr/lr.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/tile/tile.h"
#include "tests/support/pf_test.h"

namespace {

struct span_call {
    i32 x, width;
    u32 sc, ec, so, eo, glyph_row;
    i32 glyph_column;
    const void *tile_row;
    i32 tile_row_refs;
};
std::vector<span_call> calls;

int record_span(lr_object *o)
{
    const card_buffer *row = (const card_buffer *)o->tile_row;
    calls.push_back({o->x, o->width, o->start_colour, o->end_colour, o->start_opacity, o->end_opacity,
                     o->glyph_row, o->glyph_column, row, row ? row->refcount : 0});
    return 1;
}

// A paint with flat or blend colour and opacity on the given lines.
paint make_paint(int ck, int ok, const f32 c0[3], const f32 c1[3], const f32 cl[4], f32 o0, f32 o1,
                 const f32 ol[4])
{
    paint p{};
    p.colour_kind = ck;
    p.opacity_kind = ok;
    for (int i = 0; i < 3; i++) p.colour.c[0].v[i] = c0[i], p.colour.c[1].v[i] = c1[i];
    for (int i = 0; i < 4; i++) p.colour.pts[i] = cl[i], p.opacity.pts[i] = ol[i];
    p.opacity.v[0] = o0;
    p.opacity.v[1] = o1;
    return p;
}

// The reference: a linear blend's value at the centre of pixel (x, row).
f64 reference(f64 v0, f64 v1, const f32 l[4], i32 x, i32 row)
{
    f64 dx = l[2] - l[0], dy = l[3] - l[1], d = dx * dx + dy * dy;
    if (d <= 1e-16) return row < std::floor((l[1] + l[3] + 1) / 2) ? v0 : v1;
    f64 t = ((x + 0.5 - l[0]) * dx + (row + 0.5 - l[1]) * dy) / d;
    t = std::clamp(t, 0.0, 1.0);
    return v0 + t * (v1 - v0);
}

// The worst change of a blend's value from one pixel to the next, in bytes.
f64 pixel_slope(f64 v0, f64 v1, const f32 l[4])
{
    f64 dx = l[2] - l[0], dy = l[3] - l[1], d = dx * dx + dy * dy;
    return d <= 1e-16 ? 0 : 255 * std::fabs(v1 - v0) * std::fabs(dx) / d;
}

u8 channel(u32 word, int c)
{
    return (u8)(word >> (8 * c));
}

// The value the back end paints at pixel x of a recorded segment.
f64 painted(u8 a, u8 b, const span_call &s, i32 x)
{
    f64 f = s.width > 1 ? (f64)(x - s.x) / s.width : 0;
    return a + f * (b - a);
}

class lr_colour_test : public pf_lib_test {
protected:
    gob_node node{};
    lr_object obj{};
    void SetUp() override
    {
        pf_lib_test::SetUp();
        calls.clear();
    }
    void TearDown() override
    {
        lr_colour_release(&obj);
        pf_lib_test::TearDown();
    }
    void start(const paint &p, i32 cls, i32 left, i32 right, i32 first, f32 tone = 1.0f / 256)
    {
        node.extent = gob_extent{first, first + 100, left, right, right - left, 1, {0, 0, 0, 0}};
        obj = lr_object{};
        obj.node = &node;
        obj.span = record_span;
        lr_choose_colour_op(&obj, &p, cls);
        ASSERT_EQ(lr_colour_setup(&obj, &p, tone), 1);
    }
};

TEST_F(lr_colour_test, byte_rounding_is_to_even)
{
    EXPECT_EQ(lr_byte(2.5f / 255), 2);
    EXPECT_EQ(lr_byte(3.5f / 255), 4);
    EXPECT_EQ(lr_byte(0.5f), 128);   // 127.5
    EXPECT_EQ(lr_byte(1.0f), 255);
    EXPECT_EQ(lr_byte(0.0f), 0);
    EXPECT_EQ(lr_byte(NAN), 0);
}

// Random paints, spans and scanlines for every kernel of flat and blend colour and opacity, plain
// and coverage runs: the union of the segments is the runs, repeat counts and coverage bytes are
// passed on, and every pixel is within a byte plus one pixel's change of the reference.
TEST_F(lr_colour_test, kernels_equal_the_scalar_reference_on_random_spans)
{
    std::mt19937 rng(22);
    std::uniform_real_distribution<f32> u(0, 1), pos(-60, 160);
    for (int round = 0; round < 400; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ck = round % 2, ok = (round / 2) % 2, cls = (round / 4) % 2;
        f32 c0[3] = {u(rng), u(rng), u(rng)}, c1[3] = {u(rng), u(rng), u(rng)};
        f32 cl[4] = {pos(rng), pos(rng), pos(rng), pos(rng)}, ol[4] = {pos(rng), pos(rng), pos(rng), pos(rng)};
        int shape = (round / 8) % 5;   // random, along x, along y, a point, one shared line
        if (shape == 1) cl[3] = cl[1];
        if (shape == 2) cl[2] = cl[0];
        if (shape == 3) cl[2] = cl[0], cl[3] = cl[1];
        if (shape == 4) std::copy(cl, cl + 4, ol);
        f32 o0 = u(rng), o1 = u(rng);
        paint p = make_paint(ck, ok, c0, c1, cl, o0, o1, ol);
        i32 left = (i32)pos(rng) / 2, right = left + 1 + (i32)(u(rng) * 120);
        i32 first = (i32)pos(rng);
        start(p, cls, left, right, first);
        for (i32 row = first; row < first + 3; row++) {
            // Runs inside the extent, in order.
            std::vector<ssc_run> plain;
            std::vector<ssc_cov_run> cov;
            for (i32 x = left; x < right;) {
                i32 w = 1 + (i32)(u(rng) * 40);
                if (x + w > right) w = right - x;
                if (u(rng) < 0.7f) {
                    plain.push_back({x, w, 1 + (i32)(u(rng) * 2)});
                    cov.push_back({x, w, u(rng)});
                }
                x += w + (i32)(u(rng) * 5);
            }
            calls.clear();
            const void *runs = cls ? (const void *)cov.data() : (const void *)plain.data();
            ASSERT_EQ(obj.span_list(&obj, &obj, (i32)plain.size(), runs, 0), 1);
            size_t k = 0;
            for (size_t r = 0; r < plain.size(); r++) {
                i32 times = cls ? 1 : plain[r].value;
                for (i32 x = plain[r].x; x < plain[r].x + plain[r].count;) {
                    ASSERT_LT(k, calls.size());
                    const span_call &s = calls[k];
                    ASSERT_EQ(s.x, x);
                    ASSERT_GT(s.width, 0);
                    for (i32 t = 1; t < times; t++) ASSERT_EQ(calls[k + t].x, s.x);
                    if (cls) {
                        EXPECT_EQ(s.glyph_row >> 24, lr_byte(cov[r].coverage));
                    }
                    for (i32 px = s.x; px < s.x + s.width; px++) {
                        for (int c = 0; c < 3; c++) {
                            f64 want = 255 * reference(c0[c], ck ? c1[c] : c0[c], cl, px, row);
                            f64 got = ck ? painted(channel(s.sc, c), channel(s.ec, c), s, px) : channel(s.sc, c);
                            f64 tol = 1.01 + (ck ? pixel_slope(c0[c], c1[c], cl) + 1 : 0);
                            ASSERT_NEAR(got, want, tol) << "pixel " << px << " row " << row << " channel " << c;
                        }
                        f64 want = 255 * reference(o0, ok ? o1 : o0, ol, px, row);
                        f64 got = ok ? painted(channel(s.so, 3), channel(s.eo, 3), s, px) : channel(s.so, 3);
                        f64 tol = 1.01 + (ok ? pixel_slope(o0, o1, ol) + 1 : 0);
                        ASSERT_NEAR(got, want, tol) << "opacity pixel " << px << " row " << row;
                    }
                    x += s.width;
                    k += times;
                }
            }
            EXPECT_EQ(k, calls.size());
            if (obj.step) obj.step(&obj);
        }
        lr_colour_release(&obj);
    }
}

f32 zero3[3] = {0, 0, 0}, one3[3] = {1, 1, 1};

TEST_F(lr_colour_test, segments_of_a_blend_along_x)
{
    f32 line[4] = {10, 0, 20, 0};
    paint p = make_paint(1, 0, zero3, one3, line, 1, 1, line);
    start(p, LR_RUNS_PLAIN, 0, 40, 0);
    ssc_run left_of_start = {0, 8, 1};
    ASSERT_EQ(obj.span_list(&obj, &obj, 1, &left_of_start, 0), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sc & 0xFFFFFF, 0u);
    EXPECT_EQ(calls[0].ec & 0xFFFFFF, 0u);
    calls.clear();
    ssc_run across = {0, 40, 1};
    ASSERT_EQ(obj.span_list(&obj, &obj, 1, &across, 0), 1);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].x, 0);
    EXPECT_EQ(calls[1].x, 10);
    EXPECT_EQ(calls[2].x, 20);
    EXPECT_EQ(calls[2].sc & 0xFF, 255u);
    EXPECT_EQ(calls[2].ec & 0xFF, 255u);
}

TEST_F(lr_colour_test, interpolator_modes)
{
    f32 a[4] = {0, 0, 100, 0}, b[4] = {0, 0, 0, 100}, pt[4] = {5, 7, 5, 7}, other[4] = {0, 0, 50, 5};
    f32 os = 0, oe = 1;
    struct {
        const f32 *cl, *ol;
        f32 tone;
        i32 word;
    } cases[] = {
        {a, a, 1.0f / 256, 100},      // colour and opacity on one line, varying: merged
        {a, other, 1.0f / 256, 36},   // both varying on different lines
        {b, nullptr, 1.0f / 256, 2},  // along y: one value per scanline
        {pt, nullptr, 0, 1},          // a point
        {b, nullptr, 0, 2},           // along y with no tone step: no division by zero
        {a, nullptr, 2.0f, 2},        // changes less than a tone step across the span
        {nullptr, a, 1.0f / 256, 32},
    };
    for (auto &c : cases) {
        bi_state *s = bi_init(c.cl ? zero3 : nullptr, one3, c.cl ? c.cl : a, c.ol ? &os : nullptr, &oe,
                              c.ol ? c.ol : a, 0, 100, c.tone, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->mode_word, c.word);
        bi_breakpoint bp[BI_MAX_BREAKPOINTS];
        i32 n = bi_interp(s, bp, -20, 140);
        EXPECT_LE(n, c.word == 36 ? 5 : 3);
        EXPECT_GE(n, 1);
        EXPECT_EQ(bp[0].x, -20);
        EXPECT_EQ(bp[n].x, 120);
        bi_free(s);
    }
}

TEST_F(lr_colour_test, a_blend_along_y_steps_once_per_scanline)
{
    f32 line[4] = {0, 0, 0, 10};
    bi_state *s = bi_init(zero3, one3, line, nullptr, nullptr, line, 0, 1000, 1.0f / 256, 0);
    ASSERT_EQ(s->mode_word, 2);
    for (i32 row = 0; row < 12; row++) {
        bi_breakpoint bp[BI_MAX_BREAKPOINTS];
        ASSERT_EQ(bi_interp(s, bp, 0, 1000), 1);
        EXPECT_NEAR(bp[0].v[0], std::clamp((row + 0.5) / 10, 0.0, 1.0), 1e-5) << row;
        EXPECT_EQ(bp[0].v[0], bp[1].v[0]);
        bi_next(s);
    }
    bi_free(s);
}

TEST_F(lr_colour_test, a_line_of_no_length_switches_at_its_row)
{
    f32 line[4] = {3, 6.2f, 3, 6.2f};   // floor((6.2 + 6.2 + 1) / 2) = 6
    bi_state *s = bi_init(zero3, one3, line, nullptr, nullptr, line, 0, 10, 1.0f / 256, 4);
    for (i32 row = 4; row < 8; row++) {
        bi_breakpoint bp[BI_MAX_BREAKPOINTS];
        ASSERT_EQ(bi_interp(s, bp, 0, 10), 1);
        EXPECT_EQ(bp[0].v[0], row < 6 ? 0.0f : 1.0f) << row;
        bi_next(s);
    }
    bi_free(s);
}

TEST_F(lr_colour_test, glyph_and_repeat_runs)
{
    f32 line[4] = {0, 0, 1, 0};
    paint p = make_paint(0, 0, one3, one3, line, 0.5f, 0.5f, line);
    start(p, LR_RUNS_BITMAP, 0, 40, 0);
    ssc_run runs[2] = {{3, 4, 0}, {9, 2, 0}};
    ASSERT_EQ(obj.span_list(&obj, &obj, 2, runs, 100), 1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].glyph_column, 103);
    EXPECT_EQ(calls[1].glyph_column, 109);
    EXPECT_EQ(calls[0].so >> 24, 128u);
    calls.clear();
    start(p, LR_RUNS_PLAIN, 0, 40, 0);
    ssc_run twice = {3, 4, 2};
    ASSERT_EQ(obj.span_list(&obj, &obj, 1, &twice, 0), 1);
    EXPECT_EQ(calls.size(), 2u);
}

// A tile paint: every run reads the reader's current row, held by one more reference while the
// scanline is painted, from the run's tile phase; the scanline step moves to the next row and wraps.
u32 *no_pixels(card_buffer *) { return nullptr; }
void free_row(card_buffer *b) { delete b; }
const card_buffer_ops row_ops = {no_pixels, free_row, nullptr, nullptr};

TEST_F(lr_colour_test, tile_paints_read_rows_from_their_phase)
{
    static const f64 identity[6] = {1, 0, 0, 1, 0, 0};
    tile_device *t = tile_create(nullptr, identity, 8, 3);
    ASSERT_NE(t, nullptr);
    device_record *d = &t->head;
    tile_set_budget(1 << 20);
    ASSERT_EQ(d->ops->begin_page(d, 1, "1"), 1);
    for (int r = 0; r < 3; r++) ASSERT_EQ(d->ops->put_band(d, (edil_band_buffer *)new card_buffer{&row_ops, 1, 0, nullptr, 32}), 1);
    int repeat;
    ASSERT_EQ(d->ops->end_page(d, &repeat), 1);
    tile_block_table *table = tile_take_table(t);
    tile_destroy(d);
    tile_set_budget(-1);

    paint p{};
    p.colour_kind = p.opacity_kind = GC_TILE;
    p.colour.tile = p.opacity.tile = table;
    p.colour.pts[0] = p.opacity.pts[0] = 10.4f;   // origin (10, 2)
    p.colour.pts[1] = p.opacity.pts[1] = 1.6f;
    for (i32 cls : {LR_RUNS_PLAIN, LR_RUNS_COVERAGE, LR_RUNS_BITMAP, LR_RUNS_ALPHA}) {
        SCOPED_TRACE(cls);
        calls.clear();
        start(p, cls, 0, 40, 0);
        EXPECT_EQ(obj.colour_class, GC_TILE);
        EXPECT_EQ(obj.opacity_class, cls == 0 ? 2 : cls == 1 ? 7 : cls == 2 ? 11 : 14);
        EXPECT_EQ(table->refcount, 2);   // the reader's
        ssc_cov_run cov[2] = {{7, 3, 0.5f}, {21, 2, 1.0f}};
        ssc_run plain[2] = {{7, 3, 2}, {21, 2, 1}};
        const void *runs = cls == LR_RUNS_COVERAGE ? (const void *)cov : (const void *)plain;
        for (i32 row : {1, 2, 0}) {   // scanline 0 is tile row (0 - 2) mod 3 = 1
            calls.clear();
            ASSERT_EQ(obj.span_list(&obj, &obj, 2, runs, 50), 1);
            ASSERT_EQ(calls.size(), cls == LR_RUNS_PLAIN ? 3u : 2u);
            for (const span_call &c : calls) {
                EXPECT_EQ(c.tile_row, table->rows[row]);
                EXPECT_EQ(c.tile_row_refs, 2);   // the table's and the kernel's
                EXPECT_EQ(c.sc, c.x == 7 ? 5u : 3u);   // 7 - 10 and 21 - 10, modulo 8
                EXPECT_EQ(c.so, c.sc);
                if (cls >= LR_RUNS_BITMAP) {
                    EXPECT_EQ(c.glyph_column, 50 + c.x);
                }
            }
            if (cls == LR_RUNS_COVERAGE) {
                EXPECT_EQ(calls[0].glyph_row >> 24, 128u);
            }
            EXPECT_EQ(obj.tile_row, nullptr);
            EXPECT_EQ(table->rows[row]->refcount, 1);
            obj.step(&obj);
        }
        lr_colour_release(&obj);
        EXPECT_EQ(table->refcount, 1);
    }
    tile_blocks_release(table);
}

}  // namespace
