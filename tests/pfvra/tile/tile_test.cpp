// Tiles without a board: sizes and default matrices, the device's page with counted rows, the
// readers' wrapping, the accounting with its status line, and each allocation failing in turn.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/sqm/pool.h"
#include "pfvra/tile/tile.h"
#include "tests/support/pf_test.h"

namespace {

// A row that counts its destruction.
struct fake_row {
    card_buffer head;
    int *destroyed;
};

u32 *fake_map(card_buffer *) { return nullptr; }
void fake_destroy(card_buffer *b)
{
    fake_row *r = (fake_row *)b;
    ++*r->destroyed;
    delete r;
}
const card_buffer_ops fake_ops = {fake_map, fake_destroy, nullptr, nullptr};

edil_band_buffer *band(i32 width, int *destroyed)
{
    fake_row *r = new fake_row{{&fake_ops, 1, 0, nullptr, (u32)width * 4}, destroyed};
    return (edil_band_buffer *)r;
}

class Tile : public pf_lib_test {
protected:
    void SetUp() override
    {
        pf_lib_test::SetUp();
        tile_set_budget(1 << 30);
    }
    void TearDown() override
    {
        tile_set_budget(-1);
        EXPECT_EQ(tile_live_count(), 0);
        EXPECT_EQ(tile_memory_used(), 0);
        pf_lib_test::TearDown();
    }
    // Runs a page of `rows` bands (all of them when rows < 0) into the tile.
    static void fill(tile_device *t, int rows, int *destroyed, bool end = true)
    {
        device_record *d = &t->head;
        ASSERT_EQ(d->ops->begin_page(d, 1, "1"), 1);
        for (int i = 0; i < (rows < 0 ? d->height : rows); i++) ASSERT_EQ(d->ops->put_band(d, band(d->width, destroyed)), 1);
        if (!end) return;
        int repeat = 1;
        ASSERT_EQ(d->ops->end_page(d, &repeat), 1);
        EXPECT_EQ(repeat, 0);
    }
};

const f64 identity[6] = {1, 0, 0, 1, 0, 0};

// The device-space box of the user box gives the tile's size; only both sides at 0 or below are
// refused before the box is looked at.
TEST_F(Tile, SizesComeFromTheDeviceSpaceBox)
{
    struct sized {
        f64 m[6], w, h;
        i32 width, height;   // 0: refused with code
        int code;
    };
    const f64 r45 = std::sqrt(0.5);
    const sized cases[] = {
        {{1, 0, 0, 1, 0, 0}, 0.3, 5.6, 1, 6, 0},
        {{1, 0, 0, 1, 7, 3}, 2.5, 2.49, 3, 2, 0},
        {{2, 0, 0, -2, 0, 40}, -10, 5, 20, 10, 0},
        {{r45, r45, -r45, r45, 0, 0}, 10, 10, 14, 14, 0},
        {{1, 0, 0, 1, 0, 0}, 0, 5, 0, 0, ERR_TILE_TOO_SMALL},
        {{1, 0, 0, 1, 0, 0}, 0, 0, 0, 0, ERR_TILE_NO_SIZE},
        {{1, 0, 0, 1, 0, 0}, -1, -3, 0, 0, ERR_TILE_NO_SIZE},
        {{1, 0, 0, 1, 0, 0}, 0.005, 3, 0, 0, ERR_TILE_TOO_SMALL},
        {{1, 0, 0, 1, 0, 0}, NAN, 3, 0, 0, ERR_TILE_TOO_SMALL},
        {{1, 0, 0, 1, 0, 0}, 70000, 3, 0, 0, ERR_TILE_TOO_LARGE},
        {{1, 0, 0, 1, 0, 0}, 65535.6, 1, 0, 0, ERR_TILE_TOO_LARGE},
        {{1, 0, 0, 1, 0, 0}, 9000, 9000, 0, 0, ERR_TILE_TOO_LARGE},
        {{1, 0, 0, 1, 0, 0}, 8192, 8192, 8192, 8192, 0},
    };
    for (const sized &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        tile_device *t = tile_create(nullptr, c.m, c.w, c.h);
        if (!c.width) {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(err_code(), c.code);
            err_clear();
            continue;
        }
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->head.width, c.width);
        EXPECT_EQ(t->head.height, c.height);
        EXPECT_STREQ(t->head.type_name, "tile");
        EXPECT_EQ(t->head.band_rows, 1);
        EXPECT_EQ(t->head.render_colour_mode, 2);
        EXPECT_EQ(t->head.host_copy, 0);
        EXPECT_EQ(t->head.tile_image->refcount, 1);
        EXPECT_EQ(t->cursor, nullptr);
        EXPECT_TRUE(tile_is_tile(&t->head));
        // The default matrix puts the user box's corners on the tile's edges, inside it.
        const f64 *d = t->head.default_matrix;
        f64 lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
        for (f64 x : {0.0, c.w})
            for (f64 y : {0.0, c.h}) {
                f64 p[2] = {d[0] * x + d[2] * y + d[4], d[1] * x + d[3] * y + d[5]};
                for (int k = 0; k < 2; k++) lo[k] = std::fmin(lo[k], p[k]), hi[k] = std::fmax(hi[k], p[k]);
            }
        EXPECT_NEAR(lo[0], 0, 1e-9);
        EXPECT_NEAR(lo[1], 0, 1e-9);
        EXPECT_NEAR(hi[0], c.width, 1e-9);
        EXPECT_NEAR(hi[1], c.height, 1e-9);
        EXPECT_EQ(tile_destroy(&t->head), 1);
    }
}

// Settings come from the device below.
TEST_F(Tile, RenderingSettingsComeFromTheDeviceBelow)
{
    device_record below{};
    below.x_resolution = 11.8f, below.y_resolution = 23.6f, below.dot_gain = 0.5f, below.tone_step = 1.0f / 16;
    below.antialias_samples = 4, below.flatness = 0.3f, below.quality = 80;
    tile_device *t = tile_create(&below, identity, 4, 4);
    ASSERT_NE(t, nullptr);
    const device_record &d = t->head;
    EXPECT_EQ(d.x_resolution, 11.8f);
    EXPECT_EQ(d.y_resolution, 23.6f);
    EXPECT_EQ(d.dot_gain, 0.5f);
    EXPECT_EQ(d.tone_step, 1.0f / 16);
    EXPECT_EQ(d.antialias_samples, 4);
    EXPECT_EQ(d.flatness, 0.3f);
    EXPECT_EQ(d.quality, 80);
    tile_destroy(&t->head);
}

// The table outlives the device; every holder counts; the last release drops each row once and
// takes the tile out of the accounting.
TEST_F(Tile, TheTableOutlivesTheDeviceAndCountsItsHolders)
{
    int destroyed = 0;
    tile_device *t = tile_create(nullptr, identity, 5, 3);
    ASSERT_NE(t, nullptr);
    fill(t, -1, &destroyed);
    EXPECT_EQ(tile_live_count(), 1);
    EXPECT_EQ(tile_memory_used(), 5 * 3 * 4);
    tile_block_table *table = tile_take_table(t);
    EXPECT_EQ(table->refcount, 2);
    tile_destroy(&t->head);
    EXPECT_EQ(table->refcount, 1);
    tile_table_retain(table);
    tile_reader *r = tile_reader_create(table, 0, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(table->refcount, 3);
    tile_blocks_release(table);
    tile_blocks_release(table);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(tile_live_count(), 1);
    tile_reader_release(r);
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(tile_live_count(), 0);
    EXPECT_EQ(tile_memory_used(), 0);
    tile_blocks_release(nullptr);
}

// An abandoned page drops exactly the rows stored so far; the release after it drops none again
// and takes away only what was accounted.  A row beyond the tile's last, or of another width, is
// refused and dropped.
TEST_F(Tile, AnAbandonedPageDropsTheRowsStoredSoFar)
{
    int destroyed = 0;
    tile_device *t = tile_create(nullptr, identity, 4, 6);
    ASSERT_NE(t, nullptr);
    fill(t, 2, &destroyed, false);
    EXPECT_EQ(tile_memory_used(), 2 * 4 * 4);
    t->head.ops->abort_page(&t->head);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(t->cursor, nullptr);
    EXPECT_EQ(t->head.tile_image->fill_end, nullptr);
    EXPECT_EQ(tile_memory_used(), 0);
    t->head.ops->abort_page(&t->head);   // no page: nothing happens
    EXPECT_EQ(tile_reader_create(t->head.tile_image, 0, 0, 0), nullptr);
    EXPECT_EQ(err_code(), ERR_TILE_ROWS);
    err_clear();

    device_record *d = &t->head;
    ASSERT_EQ(d->ops->begin_page(d, 1, "1"), 1);
    EXPECT_EQ(d->ops->put_band(d, band(5, &destroyed)), 0);
    EXPECT_EQ(err_code(), ERR_TILE_ROWS);
    err_clear();
    for (int i = 0; i < 6; i++) ASSERT_EQ(d->ops->put_band(d, band(4, &destroyed)), 1);
    EXPECT_EQ(d->ops->put_band(d, band(4, &destroyed)), 0);
    err_clear();
    EXPECT_EQ(destroyed, 4);
    int repeat;
    ASSERT_EQ(d->ops->end_page(d, &repeat), 1);
    // A second page replaces the first one's rows.
    fill(t, -1, &destroyed);
    EXPECT_EQ(destroyed, 10);
    EXPECT_EQ(tile_live_count(), 1);
    EXPECT_EQ(tile_memory_used(), 6 * 4 * 4);
    tile_destroy(d);
    EXPECT_EQ(destroyed, 16);
}

// A row past the budget needs a card copy: a row that cannot give its card address is refused
// and dropped, and nothing is accounted for it.
TEST_F(Tile, ARowPastTheBudgetWithoutACardAddressIsRefused)
{
    int destroyed = 0;
    tile_set_budget(4 * 4);
    tile_device *t = tile_create(nullptr, identity, 4, 2);
    ASSERT_NE(t, nullptr);
    device_record *d = &t->head;
    ASSERT_EQ(d->ops->begin_page(d, 1, "1"), 1);
    ASSERT_EQ(d->ops->put_band(d, band(4, &destroyed)), 1);
    EXPECT_EQ(d->ops->put_band(d, band(4, &destroyed)), 0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(tile_memory_used(), 16);
    err_clear();
    d->ops->abort_page(d);
    tile_destroy(d);
    EXPECT_EQ(destroyed, 2);
}

// Readers start at the first scanline's row and column phase and wrap both ways.
TEST_F(Tile, ReadersWrapInBothDirections)
{
    int destroyed = 0;
    tile_device *t = tile_create(nullptr, identity, 8, 4);
    ASSERT_NE(t, nullptr);
    fill(t, -1, &destroyed);
    tile_block_table *table = tile_take_table(t);
    tile_destroy(&t->head);
    tile_reader *r = tile_reader_create(table, 10, 10, 3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tile_reader_row(r), table->rows[1]);   // 3 - 10 = -7: row 1
    for (int row : {2, 3, 0, 1, 2}) {
        tile_reader_step(r);
        EXPECT_EQ(tile_reader_row(r), table->rows[row]);
    }
    EXPECT_EQ(tile_phase(r, 7), 5);   // three pixels left of the origin in a tile 8 wide
    EXPECT_EQ(tile_phase(r, 10), 0);
    EXPECT_EQ(tile_phase(r, 25), 7);
    EXPECT_EQ(tile_phase(r, -2147483647 - 1), (i32)(((-2147483648ll - 10) % 8 + 8) % 8));
    tile_reader_release(r);
    tile_reader_release(nullptr);
    tile_blocks_release(table);
    EXPECT_EQ(destroyed, 4);
}

// The status line: level 10 and above only, never cut short.
TEST_F(Tile, TheStatusLineNamesTilesAndMemory)
{
    int destroyed = 0;
    tile_device *t = tile_create(nullptr, identity, 3, 2);
    ASSERT_NE(t, nullptr);
    fill(t, -1, &destroyed);
    char out[64];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(tile_status_line(9, 0, out, sizeof out), 0);
    EXPECT_EQ(out[0], 'x');
    const std::string want = "tile: tiles 1 mem-used 24\n";
    ASSERT_EQ(tile_status_line(10, 0, out, sizeof out), (int)want.size());
    EXPECT_EQ(std::string(out), want);
    EXPECT_EQ(tile_status_line(10, 0, out, (int)want.size()), 0);
    EXPECT_EQ(tile_status_line(10, 0, out, (int)want.size() + 1), (int)want.size());
    tile_destroy(&t->head);
}

// Each allocation of making a tile and a reader failing in turn: a clean refusal with the
// out-of-memory error and nothing left behind.
TEST_F(Tile, EachAllocationFailingInTurn)
{
    int destroyed = 0;
    for (i32 n = 1;; n++) {
        SCOPED_TRACE(n);
#ifdef PF_POOL_MALLOC
        u32 before = pool_total(rip.pool);
#endif
        pool_fail_at(rip.pool, n);
        tile_device *t = tile_create(nullptr, identity, 6, 5);
        tile_reader *r = nullptr;
        if (t) {
            fill(t, -1, &destroyed);
            r = tile_reader_create(t->head.tile_image, 0, 0, 0);
        }
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (t) tile_destroy(&t->head);
        tile_reader_release(r);
        if (!fired) {
            ASSERT_NE(r, nullptr);
            break;
        }
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(err_code(), ERR_NO_MEMORY);
        err_clear();
#ifdef PF_POOL_MALLOC
        EXPECT_EQ(pool_total(rip.pool), before);
#endif
        ASSERT_LT(n, 20);
    }
}

}  // namespace
