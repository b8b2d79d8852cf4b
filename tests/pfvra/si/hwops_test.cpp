// Operation lists: every step type run on random streams once on the simulated card and once
// through its software handler (bytes equal); the software rules against hand-worked cases;
// placement; sticky failure; card buffers under a random model of references, maps and queued
// uses.
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/si/hwops.h"
#include "pfvra/si/si_buffer.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_private.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

using bytes = std::vector<u8>;
using builder = std::function<void(hwops *)>;

void free_source(void *data, void *) { lib_free(data); }

class hwops_test : public card_open_test {
protected:
    void TearDown() override
    {
        hwops_set_csc_card(nullptr);
        card_open_test::TearDown();
    }
    // Runs a list over a pool copy of src (bit_offset, bit_length), on the card or with every
    // step forced onto the host, and answers the kept output.
    bytes run(const bytes &src, u32 bit_offset, u32 bit_length, const builder &build, bool card, bool *used_card = nullptr)
    {
        u8 *buf = (u8 *)lib_alloc((u32)src.size() + 1);
        memcpy(buf, src.data(), src.size());
        hwops *l = hwops_create(buf, bit_offset, bit_length, free_source, nullptr);
        EXPECT_NE(l, nullptr);
        build(l);
        bool any = false;
        for (hwops_step *s = l->head; s; s = s->next) {
            if (!card)
                s->hardware = 0;
            any = any || s->hardware;
        }
        if (used_card)
            *used_card = any;
        EXPECT_EQ(hwops_run(l, 1, nullptr), 1) << err_code();
        u8 *data = nullptr;
        u32 n = 0;
        EXPECT_EQ(hwops_take_result(l, &data, &n), 1) << err_code();
        bytes out(data, data + n);
        lib_free(data);
        return out;
    }
    // The card and host runs agree, and the card run used the card.
    void same(const bytes &src, u32 bit_offset, u32 bit_length, const builder &build, const char *what, int trial)
    {
        bool used = false;
        bytes hw = run(src, bit_offset, bit_length, build, true, &used);
        bytes sw = run(src, bit_offset, bit_length, build, false);
        EXPECT_TRUE(used) << what << " trial " << trial;
        ASSERT_EQ(hw.size(), sw.size()) << what << " trial " << trial;
        for (size_t i = 0; i < hw.size(); i++)
            ASSERT_EQ(hw[i], sw[i]) << what << " trial " << trial << " byte " << i;
    }
    u32 used_card_memory()
    {
        u32 used;
        elm_usage(&used, nullptr);
        return used;
    }
};

bytes random_bytes(std::mt19937 &rng, size_t n)
{
    bytes b(n);
    for (u8 &v : b)
        v = (u8)rng();
    return b;
}

// Premultiplied-looking pixels with every alpha, some colours above alpha.
bytes random_pixels(std::mt19937 &rng, u32 n)
{
    bytes b = random_bytes(rng, 4 * (size_t)n);
    for (u32 i = 0; i < n; i++)
        if (rng() % 4 == 0)
            b[4 * i + 3] = (u8)(rng() % 3 == 0 ? 0 : 255);
    return b;
}

TEST_F(hwops_test, every_step_type_gives_the_same_bytes_on_the_card_and_the_host)
{
    begin();
    std::mt19937 rng(18);
    for (int trial = 0; trial < 12 && !HasFailure(); trial++) {
        // 0: samples of every power-of-two size the card takes, at every start phase it allows.
        {
            const u32 sizes[] = {1, 2, 4, 16, 32};
            u32 n = sizes[trial % 5], s = 1 + rng() % 37, rows = 1 + rng() % 4;
            u32 offset = n < 8 ? (u32)(rng() % (8 / n)) * n : 0;
            u32 stride = (offset % 8 + s * n + 7) / 8;
            bytes src = random_bytes(rng, (size_t)rows * stride + 1);
            same(src, offset, rows * stride * 8 - offset, [&](hwops *l) { hwops_add_unpack(l, n, s); }, "unpack", trial);
        }
        // 2: 1 to 4 channels, with and without alpha, padded rows, any byte alignment.
        {
            u32 n = 1 + trial % 4, ppr = 1 + rng() % 40, pad = rng() % 3, rows = 1 + rng() % 3, skip = rng() % 4;
            int alpha = (int)(rng() % 2);
            u32 fill = rng();
            bytes src = random_bytes(rng, skip + (size_t)n * ppr * rows);
            same(src, 8 * skip, 8 * n * ppr * rows, [&](hwops *l) { hwops_add_expand(l, n, alpha, fill, ppr, pad); },
                 "expand", trial);
        }
        // 3: 1 to 4 planes.
        {
            u32 planes = 1 + trial % 4, len = 1 + rng() % 60, fill = rng();
            int alpha = (int)(rng() % 2);
            bytes src = random_bytes(rng, (size_t)planes * len);
            same(src, 0, 8 * planes * len, [&](hwops *l) { hwops_add_interleave(l, len, planes, alpha, fill); },
                 "interleave", trial);
        }
        // 4, 11, 13, 15 on pixels; 4 and 11 also in place after a swizzle has moved the stream.
        {
            u32 n = 1 + rng() % 300, code = rng() & 0xff;
            bytes src = random_pixels(rng, n);
            same(src, 0, 32 * n, [](hwops *l) { hwops_add_unpremultiply(l); }, "unpremultiply", trial);
            same(src, 0, 32 * n, [&](hwops *l) { hwops_add_swizzle(l, code); hwops_add_unpremultiply(l); hwops_add_invert(l); },
                 "swizzle, unpremultiply, invert in place", trial);
            same(src, 0, 32 * n, [](hwops *l) { hwops_add_cmyk(l, 0, 0); }, "cmyk", trial);
        }
        // 5: fields anywhere in a stream at any bit offset.
        {
            u32 count = 1 + rng() % 5, offset = rng() % 8, bits = 64 + rng() % 200;
            std::vector<u32> offs(count), widths(count);
            for (u32 k = 0; k < count; k++) {
                widths[k] = 1 + rng() % 20;
                offs[k] = rng() % (bits - widths[k]);
            }
            bytes src = random_bytes(rng, (offset + bits + 7) / 8);
            same(src, offset, bits, [&](hwops *l) {
                std::vector<u32> o = offs;
                hwops_add_fields(l, count, o.data(), widths.data());
            }, "fields", trial);
        }
        // 6: a store behind a card step.
        {
            u32 n = 4 + rng() % 100, from = rng() % n, len = rng() % (4 * n - from);
            bytes src = random_pixels(rng, n);
            bytes got[2];
            for (int card = 0; card < 2; card++) {
                u8 *dst = (u8 *)pool_alloc(ehm_pool(), len + 1);   // memory the card reaches
                memset(dst, 0, len + 1);
                u8 *buf = (u8 *)lib_alloc(4 * n);
                memcpy(buf, src.data(), 4 * n);
                hwops *l = hwops_create(buf, 0, 32 * n, free_source, nullptr);
                hwops_add_swizzle(l, 0x1b);
                hwops_add_store(l, dst, from, len);
                if (!card)
                    for (hwops_step *s = l->head; s; s = s->next)
                        s->hardware = 0;
                else
                    EXPECT_TRUE(l->tail->sink);
                EXPECT_EQ(hwops_run(l, 0, nullptr), 1) << err_code();
                EXPECT_EQ(hwops_complete(l), 1) << err_code();
                EXPECT_EQ(si_wait_all(), 1);
                got[card].assign(dst, dst + len);
                pool_free(ehm_pool(), dst);
            }
            EXPECT_EQ(got[0], got[1]) << "store trial " << trial;
        }
    }
    EXPECT_EQ(used_card_memory(), 0u);
}

// Streams are copied into the host pool for the card up to a bound and locked where they lie
// above it: both ways give the host's bytes, from any byte offset, and no page stays locked.
TEST_F(hwops_test, streams_on_either_side_of_the_copy_bound_give_the_same_bytes)
{
    begin();
    std::mt19937 rng(31);
    u32 driver = nt_locked_pages();
    const u32 pixels[] = {1000, 2097152 / 4 + 1000};
    for (u32 n : pixels) {
        u32 skip = 1 + rng() % 3;
        bytes src = random_bytes(rng, skip + 4 * (size_t)n);
        same(src, 8 * skip, 32 * n, [](hwops *l) { hwops_add_swizzle(l, 0x1b); hwops_add_unpremultiply(l); },
             "swizzle, unpremultiply", (int)n);
        EXPECT_EQ(si_wait_all(), 1);
        EXPECT_EQ(nt_locked_pages(), driver) << n << " pixels";
    }
}

TEST_F(hwops_test, software_rules_match_the_worked_cases)
{
    begin();
    // A 1-bit stream with rows of 10 samples: each row starts at the next byte.
    bytes one = {0xa5, 0x40, 0xff, 0xc0};
    builder unpack1 = [](hwops *l) { hwops_add_unpack(l, 1, 10); };
    bytes want1 = {255, 0, 255, 0, 0, 255, 0, 255, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    EXPECT_EQ(run(one, 0, 32, unpack1, false), want1);
    EXPECT_EQ(run(one, 0, 32, unpack1, true), want1);
    // 4-bit rows of 3 samples end inside a byte: the last sample expands like the others (17 v).
    bytes four = {0x12, 0x30, 0xab, 0xc0};
    bytes want4 = {17, 34, 51, 170, 187, 204};
    EXPECT_EQ(run(four, 0, 32, [](hwops *l) { hwops_add_unpack(l, 4, 3); }, false), want4);
    // Fields (0, 8) and (4, 8) merge into one run of 12 bits; the offsets come back 0 and 4.
    {
        u8 *buf = (u8 *)lib_alloc(4);
        hwops *l = hwops_create(buf, 0, 32, free_source, nullptr);
        u32 offs[2] = {4, 0}, widths[2] = {8, 8};
        ASSERT_EQ(hwops_add_fields(l, 2, offs, widths), 1);
        EXPECT_EQ(offs[0], 4u);
        EXPECT_EQ(offs[1], 0u);
        EXPECT_EQ(l->tail->arg[0], 1u);
        EXPECT_EQ(l->tail->arg[1], 12u);
        EXPECT_EQ(hwops_finish(l), 1);
    }
    // Unpremultiply: alpha 128, colour 64 gives 128; colours above alpha give 255; alpha 0 gives 0.
    bytes px = {64, 200, 0, 128, 9, 9, 9, 0};
    bytes wantu = {128, 255, 0, 128, 0, 0, 0, 0};
    for (bool card : {false, true})
        EXPECT_EQ(run(px, 0, 64, [](hwops *l) { hwops_add_unpremultiply(l); }, card), wantu) << card;
    // CMYK: k + x (1 - k) rounded; with alpha the fifth byte is the alpha.
    bytes ink = {0, 255, 100, 51, 10, 10, 20, 30, 0, 128};
    bytes wantc = {51, 255, 131, 10, 10, 20, 30, 128};
    EXPECT_EQ(run(ink, 0, 80, [](hwops *l) { hwops_add_cmyk(l, 1, 0); }, false), wantc);
}

TEST_F(hwops_test, placement_dropping_and_the_source_window)
{
    begin();
    // A host step after a card step brings the card step's output to host memory.
    u8 *buf = (u8 *)lib_alloc(64);
    hwops *l = hwops_create(buf, 0, 512, free_source, nullptr);
    hwops_add_swizzle(l, 0xe4);
    hwops_add_cmyk(l, 1, 0);   // alpha: host only
    hwops_add_swizzle(l, 0x1b);
    u32 cost = 0;
    ASSERT_EQ(hwops_run(l, 1, &cost), 1);
    EXPECT_GT(cost, 0u);
    EXPECT_EQ(hwops_finish(l), 1);
    // No steps: with keep-output the window is copied; without, the source is only released.
    bytes src = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(run(src, 16, 24, [](hwops *) {}, true), bytes({3, 4, 5}));
    bool released = false;
    u8 *b2 = (u8 *)lib_alloc(6);
    hwops *l2 = hwops_create(b2, 0, 48, [](void *d, void *flag) { lib_free(d); *(bool *)flag = true; }, &released);
    ASSERT_EQ(hwops_run(l2, 0, nullptr), 1);
    EXPECT_EQ(hwops_complete(l2), 1);
    EXPECT_TRUE(released);
    // An 8-bit unpack on a byte boundary adds nothing; a fields step covering the whole stream
    // is dropped by planning; a stream shorter than a byte reports cost 0.
    u8 *b3 = (u8 *)lib_alloc(8);
    hwops *l3 = hwops_create(b3, 0, 64, free_source, nullptr);
    ASSERT_EQ(hwops_add_unpack(l3, 8, 8), 1);
    EXPECT_EQ(l3->head, nullptr);
    u32 o[1] = {0}, w[1] = {64};
    ASSERT_EQ(hwops_add_fields(l3, 1, o, w), 1);
    ASSERT_EQ(hwops_run(l3, 1, &cost), 1);
    EXPECT_EQ(l3->head, nullptr);
    EXPECT_EQ(hwops_finish(l3), 1);
    u8 *b4 = (u8 *)lib_alloc(1);
    hwops *l4 = hwops_create(b4, 0, 4, free_source, nullptr);
    hwops_add_invert(l4);
    ASSERT_EQ(hwops_run(l4, 1, &cost), 1);
    EXPECT_EQ(cost, 0u);
    EXPECT_EQ(hwops_finish(l4), 1);
    // A failed builder makes the list fail for good; finish still frees everything.
    u8 *b5 = (u8 *)lib_alloc(8);
    hwops *l5 = hwops_create(b5, 0, 64, free_source, nullptr);
    EXPECT_EQ(hwops_add_expand(l5, 0, 0, 0, 1, 0), 0);
    EXPECT_EQ(err_code(), HWOPS_ERR_ARGUMENT);
    EXPECT_EQ(hwops_add_swizzle(l5, 0), 0);
    EXPECT_EQ(hwops_run(l5, 1, nullptr), 0);
    EXPECT_EQ(hwops_finish(l5), 0);
    EXPECT_EQ(si_wait_all(), 1);
    EXPECT_EQ(used_card_memory(), 0u);
}

TEST_F(hwops_test, strip_sink_fills_the_window_with_edge_words)
{
    begin();
    const u32 g = 20;
    u32 *px = (u32 *)lib_alloc(4 * g);
    for (u32 i = 0; i < g; i++)
        px[i] = 0x01010101u * (i + 1);
    card_buffer *cb = card_buffer_new(32, 0);
    ASSERT_NE(cb, nullptr);
    hwops *l = hwops_create(px, 0, 32 * g, free_source, nullptr);
    hwops_add_swizzle(l, 0xe4);
    hwops_add_window(l, 5, 7);
    ASSERT_EQ(hwops_add_strip_sink(l, cb, 0, 0, 4 * 32), 1);
    ASSERT_EQ(hwops_run(l, 0, nullptr), 1) << err_code();
    EXPECT_EQ(hwops_complete(l), 1);
    u32 *host = card_buffer_pixels(cb);
    ASSERT_NE(host, nullptr) << err_code();
    // 5 words repeat the first pixel, 20 pixels follow, then 7 repeat the last.
    for (u32 i = 0; i < 32; i++) {
        u32 want = i < 5 ? 0x01010101u : i < 25 ? 0x01010101u * (i - 4) : 0x01010101u * g;
        EXPECT_EQ(host[i], want) << i;
    }
    card_buffer_unpixels(cb);
    card_buffer_drop(cb);
    EXPECT_EQ(si_wait_all(), 1);
    EXPECT_EQ(used_card_memory(), 0u);
}

// Each allocation failing in turn: the list fails cleanly, frees what it took, and the card's
// memory comes back whole.
TEST_F(hwops_test, each_allocation_failing_in_turn)
{
    begin();
    auto workload = [&]() -> int {
        const u32 s = 13, rows = 3, stride = (4 * s + 7) / 8;
        u8 *buf = (u8 *)lib_alloc(stride * rows);
        if (!buf)
            return 0;
        memset(buf, 0x5c, stride * rows);
        hwops *l = hwops_create(buf, 0, 8 * stride * rows, free_source, nullptr);
        if (!l) {
            lib_free(buf);
            return 0;
        }
        hwops_add_unpack(l, 4, s);
        hwops_add_expand(l, 1, 0, 0xff000000u, s, 1);
        hwops_add_swizzle(l, 0x1b);
        hwops_add_cmyk(l, 1, 0);   // a host step after the card steps
        hwops_add_unpremultiply(l);
        int ok = hwops_run(l, 1, nullptr);
        u8 *d = nullptr;
        u32 n = 0;
        ok = hwops_take_result(l, &d, &n) && ok;
        lib_free(d);
        EXPECT_EQ(si_wait_all(), 1);
        EXPECT_EQ(used_card_memory(), 0u);
        EXPECT_TRUE(!ok || n == 4 * (32 * (s + 1) * rows / 40)) << n;
        return ok;
    };
    fail_each_in_turn(workload);
}

// A list over a card buffer reads it in card memory and gives its pin and reference back.
TEST_F(hwops_test, list_over_a_card_buffer)
{
    begin();
    card_buffer *cb = card_buffer_new(16, 1);
    ASSERT_NE(cb, nullptr);
    u32 *px = (u32 *)card_buffer_own(cb)->block;
    for (u32 i = 0; i < 16; i++)
        px[i] = 0x04030201u + 0x10101010u * i;
    hwops *l = hwops_create_on_buffer(cb, 64, 12 * 32);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(cb->refcount, 2);
    EXPECT_EQ(card_buffer_own(cb)->card_uses, 1u);
    ASSERT_EQ(hwops_add_swizzle(l, 0x1b), 1);
    ASSERT_EQ(hwops_run(l, 1, nullptr), 1);
    u8 *d = nullptr;
    u32 n = 0;
    ASSERT_EQ(hwops_take_result(l, &d, &n), 1);
    ASSERT_EQ(n, 48u);
    for (u32 i = 0; i < 12; i++) {
        u32 p;
        memcpy(&p, d + 4 * i, 4);
        EXPECT_EQ(p, __builtin_bswap32(px[i + 2])) << i;
    }
    lib_free(d);
    EXPECT_EQ(si_wait_all(), 1);
    EXPECT_EQ(cb->refcount, 1);
    EXPECT_EQ(card_buffer_own(cb)->card_uses, 0u);
    card_buffer_drop(cb);
    EXPECT_EQ(used_card_memory(), 0u);
}

// A recording colour-table double: the conversion step hands the card the addresses and count.
struct csc_call {
    u32 source, destination, n;
    int source_in_card, destination_in_card;
};
std::vector<csc_call> csc_calls;
int fake_setup(csc_converter *, int channels, int *hardware)
{
    *hardware = channels == 4;
    return 1;
}
int fake_emit(csc_converter *, command_queue *, u32 s, int sc, u32 d, int dc, u32 n)
{
    csc_calls.push_back({s, d, n, sc, dc});
    return 1;
}

TEST_F(hwops_test, colour_conversion_on_the_host_and_through_the_card_tables)
{
    begin();
    csc_converter *c = csc_space_converter(5, 14, 0);
    ASSERT_NE(c, nullptr);
    std::mt19937 rng(8);
    bytes src = random_pixels(rng, 50);
    bytes want(200);
    const u8 *ip[4] = {src.data(), src.data() + 1, src.data() + 2, src.data() + 3};
    u8 *op[4] = {want.data(), want.data() + 1, want.data() + 2, want.data() + 3};
    memcpy(want.data(), src.data(), 200);
    ASSERT_EQ(csc_convert(c, 50, ip, op, 4, 4), 1);
    EXPECT_EQ(run(src, 0, 1600, [&](hwops *l) { hwops_add_csc(l, c); }, false), want);
    // With the card's tables the step is a card step and the tables get the stream's addresses.
    const hwops_csc_card fake = {fake_setup, fake_emit};
    hwops_set_csc_card(&fake);
    csc_calls.clear();
    u8 *buf = (u8 *)lib_alloc(200);
    memcpy(buf, src.data(), 200);
    hwops *l = hwops_create(buf, 0, 1600, free_source, nullptr);
    hwops_add_swizzle(l, 0xe4);
    ASSERT_EQ(hwops_add_csc(l, c), 1);
    EXPECT_TRUE(l->tail->hardware);
    ASSERT_EQ(hwops_run(l, 0, nullptr), 1);
    EXPECT_EQ(hwops_complete(l), 1);
    ASSERT_EQ(csc_calls.size(), 1u);
    EXPECT_EQ(csc_calls[0].n, 50u);
    EXPECT_EQ(csc_calls[0].source_in_card, 1);
    EXPECT_EQ(csc_calls[0].source, csc_calls[0].destination);   // in place in card memory
    csc_release(c);
    EXPECT_EQ(si_wait_all(), 1);
}

// Card buffers under random references, pins, maps and queued uses, against a model; a buffer
// dropped while an entry still uses it keeps its block until that entry completes.
TEST_F(hwops_test, card_buffers_keep_their_counts_under_a_random_model)
{
    begin();
    bd_run_free(board(), 0);   // entries wait until the test steps the card
    command_queue *q = si_work_queue();
    struct model {
        card_buffer *b;
        int refs, maps, pins, queued;
        bool alive;
        u8 *block;
    };
    static int destroyed[8];
    std::vector<model> m(8);
    auto producer = [](card_buffer *b, void *) {
        if (!card_buffer_alloc(b))
            return 0;
        memset(card_buffer_own(b)->block, 0x5a, b->size);
        return 1;
    };
    for (int i = 0; i < 8; i++) {
        destroyed[i] = 0;
        m[i] = {card_buffer_create_lazy(16, producer, &destroyed[i], [](void *flag) { ++*(int *)flag; }), 1, 0, 0, 0, true, nullptr};
        ASSERT_NE(m[i].b, nullptr);
        u32 a;
        ASSERT_EQ(m[i].b->ops->card_address(m[i].b, 0, &a), 1);
        m[i].b->ops->unmap(m[i].b);
        m[i].block = card_buffer_own(m[i].b)->block;
    }
    std::mt19937 rng(108);
    for (int step = 0; step < 1500 && !HasFailure(); step++) {
        model &x = m[rng() % 8];
        int op = (int)(rng() % 7);
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " buffer " << (&x - m.data()));
        if (!x.alive && op != 5)
            continue;
        switch (op) {
        case 0: x.b->refcount++, x.refs++; break;
        case 1:
            if (x.refs > 1 || (x.refs == 1 && x.maps == 0 && x.pins == 0))
                card_buffer_drop(x.b), x.refs--;
            break;
        case 2: {
            u32 a = 0;
            ASSERT_EQ(x.b->ops->card_address(x.b, 0, &a), 1);
            EXPECT_EQ(a, (u32)(uintptr_t)x.block);
            x.pins++;
            break;
        }
        case 3:
            if (x.pins)
                x.b->ops->unmap(x.b), x.pins--;
            break;
        case 4:   // an entry that reads the block holds a reference until it completes
            x.b->refcount++;
            ASSERT_EQ(si_queue_callback(q, si_cb_drop_buffer(), x.b, 0, (u32)(uintptr_t)x.block), 1);
            x.queued++;
            break;
        case 5:   // the card finishes everything queued
            ASSERT_EQ(bd_run_until_idle(board(), 1 << 20) >= 0, true);
            ASSERT_EQ(si_queue_poll(q), 1);
            for (model &y : m)
                y.queued = 0;
            break;
        case 6:
            if (x.maps) {
                card_buffer_unpixels(x.b), x.maps--;
            } else if (x.queued == 0) {
                bool fetch = x.b->data == nullptr;   // a host copy once fetched is reused
                bd_run_free(board(), 1);
                u32 *h = card_buffer_pixels(x.b);
                bd_run_free(board(), 0);
                ASSERT_NE(h, nullptr) << err_code();
                EXPECT_EQ(h[3], 0x5a5a5a5au);
                x.maps++;
                for (model &y : m)
                    y.queued = fetch ? 0 : y.queued;   // the fetch waited for everything queued before it
            }
            break;
        }
        for (int i = 0; i < 8; i++) {
            model &y = m[i];
            bool should_live = y.refs > 0 || y.queued > 0;
            if (y.alive && !should_live)
                y.alive = false;
            EXPECT_EQ(destroyed[i], y.alive ? 0 : 1) << "buffer " << i << " step " << step;
            if (y.alive) {
                EXPECT_EQ(y.b->refcount, y.refs + y.queued) << i;
                EXPECT_EQ(y.b->map_count, y.maps) << i;
                EXPECT_EQ((int)card_buffer_own(y.b)->card_uses, y.pins) << i;
            }
        }
        // A block still in a queued entry's hands is never handed out again.
        if (step % 50 == 0) {
            u32 tag;
            void *p = elm_malloc(64, 4, &tag);
            for (model &y : m) {
                if (y.alive) {
                    EXPECT_NE(p, (void *)y.block);
                }
            }
            elm_free(p, tag);
        }
    }
    bd_run_free(board(), 1);
    EXPECT_EQ(si_wait_all(), 1);
    for (model &y : m) {
        while (y.alive && y.maps)
            card_buffer_unpixels(y.b), y.maps--;
        while (y.alive && y.refs)
            card_buffer_drop(y.b), y.refs--;
    }
    EXPECT_EQ(used_card_memory(), 0u);
}

// A lazy buffer whose producer fails answers null to map and 0 to card address, now and later.
TEST_F(hwops_test, failed_producer_leaves_the_buffer_invalid)
{
    begin();
    static int calls;
    calls = 0;
    card_buffer *b = card_buffer_create_lazy(4, [](card_buffer *, void *) { return ++calls, 0; }, nullptr, nullptr);
    ASSERT_NE(b, nullptr);
    u32 a = 7;
    EXPECT_EQ(b->ops->card_address(b, 0, &a), 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b->ops->map(b), nullptr);
    EXPECT_EQ(b->ops->card_address(b, 0, &a), 0);
    EXPECT_EQ(calls, 1);
    card_buffer_drop(b);
}

}  // namespace
