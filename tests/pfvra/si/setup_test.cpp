// Board set-up: the exact bus writes of each board type's set-up (configuration bitstreams
// collapsed into their clock counts), the copier boards' switches between printing and scanning,
// the memory probe, and the failures a board can inject, each of which leaves the board released.
#include <cstring>
#include <vector>

#include "pfvra/si/si_private.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

const u32 ANY = 0xdeadbeefu;   // a value checked elsewhere
const u32 PORT = 0x1000000u, ENABLE = 0x1400000u;
const u32 STREAM_46911 = 8 * 46911;

struct bus_write {
    u32 off, value;
    int width;   // 1 or 4; 0: a run of configuration clocks, value = its length
    bool operator==(const bus_write &o) const
    {
        return off == o.off && width == o.width && (value == o.value || value == ANY || o.value == ANY);
    }
};

std::ostream &operator<<(std::ostream &os, const bus_write &w)
{
    return os << std::hex << "{0x" << w.off << ", 0x" << w.value << ", " << std::dec << w.width << "}";
}

// Records the bus writes that reach a board; runs of configuration clocks (port byte writes, or
// card register v written with 4v) of 16 or more collapse into one record as they come.
struct tracer {
    std::vector<bus_write> out;
    size_t run = 0;   // clocks at the end of out
    bd_board *b;
    explicit tracer(bd_board *board) : b(board) { bd_set_trace(b, record, this); }
    ~tracer() { bd_set_trace(b, nullptr, nullptr); }
    static bool clock(const bus_write &w)
    {
        if (w.width == 1)
            return w.off == PORT;
        return w.off >= PORT && w.off < PORT + 1024 && w.value == 4 * ((w.off - PORT) / 4);
    }
    static void record(void *ctx, uint32_t off, uint32_t v, int width)
    {
        tracer *t = (tracer *)ctx;
        bus_write w{off, v, width};
        if (!clock(w)) {
            t->out.push_back(w);
            t->run = 0;
        } else if (++t->run < 16) {
            t->out.push_back(w);
        } else if (t->run == 16) {
            t->out.resize(t->out.size() - 15);
            t->out.push_back({PORT, 16, 0});
        } else {
            t->out.back().value++;
        }
    }
    std::vector<bus_write> collapsed() const { return out; }
};

bool copier(int type) { return type == 517 || type == 518 || type == 523; }

u32 ring(int q) { return (u32)(uintptr_t)si_queue_ring(si_queue(q)); }

// The generic set-up of a fresh board, word by word as the set-up must write it.
std::vector<bus_write> generic(int type, u32 offer, u32 view)
{
    std::vector<bus_write> w = {{0x000, 0x1a000102u, 4}, {0x00c, 0xff0000ffu, 4}};
    for (u32 i = 0; i < 16; i++)
        w.push_back({0x8000 + 4 * i, ANY, 4});
    w.push_back({0x020, 0xfffff000u, 4});
    for (u32 i = 0; i < 16; i++)
        w.push_back({0x024, 16 * i + 8, 4});
    std::vector<bus_write> rest = {
        {0x040, 0x2039fb82u, 4}, {0x050, offer & ~0x7fu, 4}, {0x04c, 0x200003fu, 4},
        {0x080, 0xff004002u, 4}, {0x088, 0xff000307u, 4}, {0x08c, copier(type) ? 0x307u : 0x4000307u, 4},
        {0x0c0, 2, 4}, {0x0dc, 0x7fff, 4}, {0x0e4, 0x7fff, 4}, {0x0d4, 0, 4},
        {0x100, 0x4e4e0082u, 4}, {0x10c, 0xff0000ffu, 4},
        {0x110, ring(0), 4}, {0x114, 0, 4}, {0x118, 0, 4}, {0x124, ring(1), 4}, {0x128, 0, 4}, {0x12c, 0, 4},
        {0x140, 2, 4}, {0x150, 1, 4}, {0x14c, 0xff, 4}, {0x180, 0x5000002u, 4}, {0x18c, 0xff0000ffu, 4},
        {0x1c0, 2, 4}, {0x1cc, 0xff0000ffu, 4}, {0x200, 2, 4}, {0x20c, 0xff0000ffu, 4}, {0x280, 2, 4},
        {0x28c, 0xff0000ffu, 4}, {0x240, 2, 4}, {0x24c, 2, 4}, {0x2ec, view, 4}, {0x2c0, 2, 4},
        {0x2cc, 0xff0000ffu, 4}, {0x360, view, 4}, {0x340, 0x1802, 4}, {0x34c, 0xff0000ffu, 4},
        {0x100, 0x4f4f0082u, 4},
    };
    w.insert(w.end(), rest.begin(), rest.end());
    return w;
}

// The loaders: the memory-mapped one (port byte at 16 MB, enable at 20 MB) and the control
// register one (group 0 word 5, a card register write per bit); each ends with its extra clocks.
std::vector<bus_write> mapped_load(u32 bits)
{
    return {{PORT, 1, 1}, {ENABLE, 1, 1}, {PORT, 2 + 2 * bits + 20, 0}, {ENABLE, 0, 1}};
}

std::vector<bus_write> control_load(u32 bits)
{
    return {{0x014, 0, 4}, {0x014, 1, 4}, {0x014, 0, 4}, {PORT, bits + 20, 0}, {0x014, 0, 4}};
}

std::vector<bus_write> cat(std::vector<bus_write> a, const std::vector<bus_write> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<bus_write> per_type(int type)
{
    const u32 ones = 0xffffffffu;
    switch (type) {
    case 512:
        return cat(cat({{0x014, 256, 4}}, mapped_load(STREAM_46911)),
                   {{0x014, 257, 4}, {PORT + 8, 32, 4}, {PORT + 40, ones, 4}, {PORT + 44, ones, 4},
                    {PORT + 48, 0, 4}, {PORT + 52, 0, 4}});
    case 516: return {{0x014, 257, 4}, {PORT + 8, 32, 4}, {PORT + 40, ones, 4}, {PORT + 44, ones, 4}};
    case 517:
        return cat(cat({{0x014, 256, 4}}, mapped_load(STREAM_46911)), {{0x014, 257, 4}, {PORT + 8, ones, 4}, {PORT + 12, 207, 4}});
    case 518: case 523:
        return cat(cat({{0x014, 0, 4}}, control_load(STREAM_46911)), {{0x014, 256, 4}, {PORT + 8, ones, 4}, {PORT + 12, 207, 4}});
    default: return {};
    }
}

u32 offered(bd_board *b)
{
    u32 v;
    bd_pci_read(b, 0x38, &v, 4);
    return v;
}

class setup_test : public card_test, public ::testing::WithParamInterface<int> {};

TEST_P(setup_test, writes_of_a_fresh_board)
{
    int type = GetParam();
    start_one(type);
    ASSERT_EQ(OS_alloc_board(0, 0), 1);
    std::vector<bus_write> got;
    {
        tracer t(board());
        ASSERT_EQ(si_init_board_regs(), 1) << err_code();
        got = t.collapsed();
    }
    u32 view = (u32)(uintptr_t)os_board_view();
    std::vector<bus_write> want = cat(generic(type, offered(board()), view), per_type(type));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[i], want[i]) << "write " << i;
    // The card learnt the table's own pages: a mark in word 1 of a free slot of page i shows
    // in the frame it was told.
    u32 *table = (u32 *)pt_table();
    for (u32 i = 0; i < 16; i++) {
        u32 s = 512 * i;
        while (table[2 * s] != 0)
            s++;
        table[2 * s + 1] = 0x5a5a0000u + i;
        EXPECT_EQ(((const u32 *)bd_frame_host(got[2 + i].value))[2 * (s - 512 * i) + 1], 0x5a5a0000u + i) << i;
        table[2 * s + 1] = 0;
    }
    EXPECT_EQ(bd_fpga_loads(board()), type == 514 || type == 516 ? 0u : 1u);
    EXPECT_EQ(card_revision, 0x200u);
    u32 size = 0;
    EXPECT_NE(si_memory_window(&size), nullptr);
    EXPECT_EQ(size, 16u << 20);
}

INSTANTIATE_TEST_SUITE_P(types, setup_test, ::testing::Values(512, 514, 516, 517, 518, 523));

// A second open in the same process finds the configuration in place: only the done check and the
// finish, no bitstream.
TEST_F(card_test, reopened_copier_board_keeps_its_configuration)
{
    start_one(518);
    ASSERT_EQ(si_open(0, 0), 1);
    si_free_board();
    ASSERT_EQ(OS_alloc_board(0, 0), 1);
    tracer t(board());
    ASSERT_EQ(si_init_board_regs(), 1);
    std::vector<bus_write> got = t.collapsed();
    std::vector<bus_write> tail = {{0x014, 0, 4}, {0x014, 0, 4}, {0x014, 0, 4}, {0x014, 256, 4},
                                   {0x014, 256, 4}, {PORT + 8, 0xffffffffu, 4}, {PORT + 12, 207, 4}};
    ASSERT_GE(got.size(), tail.size());
    std::vector<bus_write> end(got.end() - (long)tail.size(), got.end());
    EXPECT_EQ(end, tail);
    EXPECT_EQ(bd_fpga_loads(board()), 1u);
}

// Switching modes: a 518 board loads the other configuration on every switch (register 11 shows
// the other mode's identifier); a 517 board has one configuration for both and loads it once more
// only on its first switch.
TEST_F(card_test, copier_mode_switches_load_what_the_identifiers_ask)
{
    start({{518}, {517}});
    struct { int number; u32 loads[4]; } cases[] = {{1, {1, 2, 3, 3}}, {2, {1, 2, 2, 2}}};
    for (auto &c : cases) {
        ASSERT_EQ(si_open(c.number, 0), 1) << err_code();
        bd_board *b = board(c.number - 1);
        EXPECT_EQ(bd_fpga_loads(b), c.loads[0]);
        ASSERT_EQ(si_init_zamo(1), 1);
        EXPECT_EQ(bd_fpga_loads(b), c.loads[1]) << c.number;
        ASSERT_EQ(si_init_zamo(0), 1);
        EXPECT_EQ(bd_fpga_loads(b), c.loads[2]) << c.number;
        ASSERT_EQ(si_init_zamo(0), 1);
        EXPECT_EQ(bd_fpga_loads(b), c.loads[3]) << c.number;
        si_free_board();
    }
}

// The probe finds memory that answers at both halves of the configured window: bit 11 of word 16
// goes and the window halves.  A card that will not enable its memory has no window at all.
TEST_F(card_test, memory_probe_and_unconfigured_memory)
{
    start({{518, 8}, {518, 8}});
    bd_faults f;
    bd_faults_default(&f);
    f.stuck_word = 206;
    f.stuck_mask = 0xffffffffu;
    f.stuck_value = (7u << 26) | (2u << 29) | 0x80u;   // offers 16 MB where 8 MB are fitted
    bd_set_faults(board(0), &f);
    bd_faults_default(&f);
    f.stuck_word = 16;
    f.stuck_mask = 0x1000u;
    bd_set_faults(board(1), &f);
    u32 size = 0;
    ASSERT_EQ(si_open(1, 0), 1);
    EXPECT_EQ(si_word(SI_W_MEM16) & 0x800u, 0u);
    EXPECT_NE(si_memory_window(&size), nullptr);
    EXPECT_EQ(size, 8u << 20);
    si_free_board();
    ASSERT_EQ(si_open(2, 0), 1);
    EXPECT_EQ(si_memory_window(&size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(si_word(SI_W_MEM16), 0u);
}

// Failures of set-up: each raises its error, and the board is given back (another handle can take
// it, the card holds the reset).
TEST_F(card_test, set_up_failures_release_the_board)
{
    w32_clock_use_virtual(1);
    start({{518}, {517}, {518}});
    struct case_t {
        int number;
        bd_faults f;
        int err;
    } cases[3];
    for (auto &c : cases)
        bd_faults_default(&c.f);
    cases[0] = {1, cases[0].f, SI_ERR_FPGA};
    cases[0].f.nstatus_drop_at = 1000;
    cases[0].f.nstatus_drop_always = 1;
    cases[1] = {2, cases[1].f, SI_ERR_FPGA};
    cases[1].f.never_done = 1;
    cases[2] = {3, cases[2].f, 0};
    cases[2].f.nstatus_drop_at = 5;    // once: the next attempt loads
    for (auto &c : cases) {
        bd_set_faults(board(c.number - 1), &c.f);
        err_clear();
        int ok = si_open(c.number, 0);
        EXPECT_EQ(ok, c.err == 0) << c.number;
        EXPECT_EQ(err_code(), c.err) << c.number;
        if (ok) {
            EXPECT_EQ(bd_fpga_loads(board(c.number - 1)), 1u);
            si_free_board();
        }
        EXPECT_EQ(os_board_view(), nullptr);
        EXPECT_EQ(card_revision, 0u);
        ASSERT_EQ(OS_alloc_board(c.number, 0), 1) << "taken again";
        OS_free_board();
    }
}

// A resource table with an empty configuration 110 (109 exists nowhere).
const w32_res_item broken_items[] = {{"ALTERA", 110, 0, nullptr, 1}};
const w32_res_module broken = {"pfvra11.dll", broken_items, 1, nullptr, 0};

TEST_F(card_test, missing_and_empty_resources)
{
    w32_resources_add(&broken);
    start_one(518);
    ASSERT_EQ(OS_alloc_board(0, 0), 1);
    EXPECT_EQ(si_download_resource(110, "ALTERA"), 0);
    EXPECT_EQ(err_code(), SI_ERR_RES_EMPTY);
    err_clear();
    EXPECT_EQ(si_download_resource(109, "ALTERA"), 0);
    EXPECT_EQ(err_code(), SI_ERR_RES_NOT_FOUND);
    err_clear();
    EXPECT_EQ(si_download_resource_mapped(106, "NOTYPE", ENABLE, PORT, PORT), 0);
    EXPECT_EQ(err_code(), SI_ERR_RES_NOT_FOUND);
}

}  // namespace
