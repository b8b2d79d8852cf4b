// The board's FPGA configuration ports and the machine's board fixture.
#include "tests/platform/board/board_fixture.h"
#include "tests/support/pf_test.h"

#include <algorithm>
#include <string>

namespace {

std::vector<uint8_t> stream(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1103515245u + 12345u;
        b = (uint8_t)(seed >> 16);
    }
    return v;
}

// The memory-mapped loader's sequence: nCONFIG low then high, data least significant bit first
// on rising DCLK edges, watching nSTATUS; answers 1 when CONF_DONE came.
int load_mapped(bd_board *b, const std::vector<uint8_t> &s)
{
    bd_write8(b, BD_PORT_ENABLE, 1);
    bd_write8(b, BD_CARD_REGS, 0);
    if (bd_read8(b, BD_CARD_REGS) & 3)
        return 0;
    bd_write8(b, BD_CARD_REGS, 1);
    if (!(bd_read8(b, BD_CARD_REGS) & 2))
        return 0;
    for (uint8_t byte : s)
        for (int k = 0; k < 8; k++) {
            uint8_t d = (uint8_t)(((byte >> k) & 1) << 2);
            bd_write8(b, BD_CARD_REGS, d | 1);
            if (!(bd_read8(b, BD_CARD_REGS) & 2))
                return 0;
            bd_write8(b, BD_CARD_REGS, d | 3);
        }
    for (int k = 0; k < 10; k++) {
        bd_write8(b, BD_CARD_REGS, 1);
        bd_write8(b, BD_CARD_REGS, 3);
    }
    int done = bd_read8(b, BD_CARD_REGS) & 1;
    bd_write8(b, BD_PORT_ENABLE, 0);
    return done;
}

// The control-register loader: word 5 bit 0 holds configuration, a write of register v clocks
// data bit v & 1, word 61 bit 31 nSTATUS and bit 30 CONF_DONE.
int load_ctl(bd_board *b, const std::vector<uint8_t> &s)
{
    bd_set_word(b, BD_W_CFGCTL, 1);
    if (bd_word(b, BD_W_FPGA) & 0xc0000000u)
        return 0;
    bd_set_word(b, BD_W_CFGCTL, 0);
    if (!(bd_word(b, BD_W_FPGA) & 0x80000000u))
        return 0;
    for (uint8_t byte : s)
        for (int k = 0; k < 8; k++) {
            uint32_t v = (uint32_t)byte >> k;
            bd_set_reg(b, v, 4 * v);
            if (!(bd_word(b, BD_W_FPGA) & 0x80000000u))
                return 0;
        }
    for (int k = 0; k < 20; k++)
        bd_set_reg(b, 0, 0);
    return (bd_word(b, BD_W_FPGA) >> 30) & 1;
}

TEST(BoardFpga, LoadersAcceptStreamsOfTheExpectedSize)
{
    struct {
        int type;
        size_t size;
        int mapped, done;
    } cases[] = {
        {512, 46911, 1, 1}, {518, 46911, 0, 1}, {520, 77655, 0, 1},
        {518, 46900, 0, 0},   // short stream: the padding clocks do not complete it
    };
    for (auto &c : cases) {
        bd_config cfg{c.type, 1u << 20, -1, 0, 0};
        bd_board *b = bd_create(&cfg);
        auto s = stream(c.size, 7);
        int done = c.mapped ? load_mapped(b, s) : load_ctl(b, s);
        EXPECT_EQ(done, c.done) << c.type << " " << c.size;
        EXPECT_EQ(bd_fpga_loads(b), (uint32_t)c.done);
        if (c.done) {
            EXPECT_NE(bd_reg(b, BD_R_FPGA_ID), 0u);
        }
        bd_destroy(b);
    }
}

TEST(BoardFpga, IdentifierTellsStreamsApartAndSurvivesPulseWithoutBitZero)
{
    bd_config cfg{518, 1u << 20, -1, 0, 0};
    bd_board *b = bd_create(&cfg);
    ASSERT_EQ(load_ctl(b, stream(46911, 1)), 1);
    uint32_t printing = bd_reg(b, BD_R_FPGA_ID);
    // Once configured, card register writes reach the register file.
    bd_set_reg(b, 3, 207);
    EXPECT_EQ(bd_reg(b, 3), 207u);
    bd_set_word(b, BD_W_RESET, 0x2ffe);
    bd_set_word(b, BD_W_RESET, 0);
    EXPECT_EQ(bd_reg(b, BD_R_FPGA_ID), printing);
    EXPECT_EQ(bd_word(b, BD_W_FPGA) >> 30 & 1u, 1u);
    bd_set_word(b, BD_W_RESET, 0x2fff);
    bd_set_word(b, BD_W_RESET, 0);
    EXPECT_EQ(bd_word(b, BD_W_FPGA) >> 30 & 1u, 0u) << "bit 0 unconfigures";
    ASSERT_EQ(load_ctl(b, stream(46911, 2)), 1);
    EXPECT_NE(bd_reg(b, BD_R_FPGA_ID), printing);
    bd_destroy(b);
}

TEST(BoardFpga, InjectedFaults)
{
    bd_config cfg{517, 1u << 20, -1, 0, 0};
    bd_board *b = bd_create(&cfg);
    bd_faults f;
    bd_faults_default(&f);
    f.nstatus_drop_at = 1000;
    bd_set_faults(b, &f);
    auto s = stream(46911, 3);
    EXPECT_EQ(load_mapped(b, s), 0) << "nSTATUS fell mid-stream";
    EXPECT_EQ(load_mapped(b, s), 1) << "the retry succeeds";
    bd_faults_default(&f);
    f.never_done = 1;
    bd_set_faults(b, &f);
    EXPECT_EQ(load_mapped(b, s), 0);
    EXPECT_EQ(bd_fpga_loads(b), 1u);
    bd_destroy(b);
    // A board without a configuration device never reports done.
    bd_config none{514, 1u << 20, -1, 0, 0};
    b = bd_create(&none);
    EXPECT_EQ(load_mapped(b, s), 0);
    bd_destroy(b);
}

// The clocks of a load in one call are the loader's accesses one by one, through either port:
// the same bus writes, the same configuration, and a stop at the bit whose status read shows
// nSTATUS low.  Twin boards, one loaded access by access, one by runs.
TEST(BoardFpga, ClockRunsAreTheLoopsAccesses)
{
    struct written {
        std::vector<uint32_t> w;
        static void record(void *ctx, uint32_t off, uint32_t v, int width)
        {
            auto *t = (written *)ctx;
            t->w.insert(t->w.end(), {off, v, (uint32_t)width});
        }
    };
    struct port {
        int type;
        void (*prepare)(bd_board *b);
        int (*clock_one)(bd_board *b, uint32_t v);   // bit 0 of v clocked alone; 0 when nSTATUS read low
        uint32_t (*run)(uint8_t *view, const uint8_t *bytes, uint32_t n);
        uint32_t (*status)(bd_board *b);
        uint32_t loads;   // configurations an undisturbed stream completes
    };
    static const bd_port_bits MAPPED = {1, 2, 2, 2};   // nCONFIG held, DCLK, DATA at bit 2, nSTATUS
    auto mapped_one = [](bd_board *b, uint32_t v) {
        uint8_t d = (uint8_t)((v & 1u) << 2);
        bd_write8(b, BD_CARD_REGS, d | 1);
        uint8_t s = bd_read8(b, BD_CARD_REGS);
        bd_write8(b, BD_CARD_REGS, d | 3);
        return (s >> 1) & 1;
    };
    auto mapped_run = [](uint8_t *view, const uint8_t *bytes, uint32_t n) {
        return bd_cpu_port_run(view + BD_CARD_REGS, view + BD_CARD_REGS, &MAPPED, bytes, n);
    };
    const port ports[] = {
        {518,
         [](bd_board *b) {
             bd_set_word(b, BD_W_CFGCTL, 1);
             bd_set_word(b, BD_W_CFGCTL, 0);
         },
         [](bd_board *b, uint32_t v) {
             bd_set_reg(b, v, 4 * v);
             return (int)(bd_word(b, BD_W_FPGA) >> 31);
         },
         [](uint8_t *view, const uint8_t *bytes, uint32_t n) {
             return bd_cpu_clock_run(view + BD_CARD_REGS, view + 4 * BD_W_FPGA, 0x80000000u, bytes, n);
         },
         [](bd_board *b) { return bd_word(b, BD_W_FPGA); }, 1},
        {512,
         [](bd_board *b) {
             bd_write8(b, BD_PORT_ENABLE, 1);
             bd_write8(b, BD_CARD_REGS, 0);
             bd_write8(b, BD_CARD_REGS, 1);
         },
         mapped_one, mapped_run, [](bd_board *b) { return (uint32_t)bd_read8(b, BD_CARD_REGS); }, 1},
        // The port not enabled: the writes reach nothing and the reads give card register 0's low
        // byte; nothing is configured.
        {512, [](bd_board *) {}, mapped_one, mapped_run, [](bd_board *b) { return bd_reg(b, 0); }, 0},
    };
    for (const port &p : ports)
        for (int64_t drop : {(int64_t)-1, (int64_t)0, (int64_t)5000, (int64_t)5003, (int64_t)8 * 46911 - 9,
                             (int64_t)8 * 46911 - 1}) {
            SCOPED_TRACE(testing::Message() << "type " << p.type << " drop at " << drop);
            bd_config cfg{p.type, 1u << 20, -1, 0, 0};
            bd_board *one = bd_create(&cfg), *runs = bd_create(&cfg);
            void *view_one = bd_view_map(one, (void *)(uintptr_t)0x60000000u);
            void *view_runs = bd_view_map(runs, (void *)(uintptr_t)0x64000000u);
            ASSERT_NE(view_one, nullptr);
            ASSERT_NE(view_runs, nullptr);
            bd_faults f;
            bd_faults_default(&f);
            f.nstatus_drop_at = drop;
            bd_set_faults(one, &f);
            bd_set_faults(runs, &f);
            p.prepare(one);
            p.prepare(runs);
            written a, b;
            bd_set_trace(one, written::record, &a);
            bd_set_trace(runs, written::record, &b);
            auto s = stream(46911, 11);
            uint32_t stop = 8 * (uint32_t)s.size();
            for (uint32_t i = 0; i < 8 * s.size() && stop == 8 * s.size(); i++)
                if (!p.clock_one(one, (uint32_t)s[i / 8] >> (i % 8)))
                    stop = i;
            // The stream in runs of `chunk` bytes until one stops short: the bits clocked.
            auto by_runs = [&](void *view, uint32_t chunk) {
                uint32_t got = 0;
                for (uint32_t i = 0; i < s.size(); i += chunk) {
                    uint32_t n = std::min<uint32_t>(chunk, (uint32_t)s.size() - i);
                    uint32_t r = p.run((uint8_t *)view, s.data() + i, n);
                    got += r;
                    if (r != 8 * n)
                        break;
                }
                return got;
            };
            EXPECT_EQ(by_runs(view_runs, 512), stop);
            EXPECT_EQ(a.w, b.w);
            bd_set_trace(one, nullptr, nullptr);
            bd_set_trace(runs, nullptr, nullptr);
            EXPECT_EQ(p.status(one), p.status(runs));
            EXPECT_EQ(bd_reg(one, BD_R_FPGA_ID), bd_reg(runs, BD_R_FPGA_ID));
            EXPECT_EQ(bd_fpga_loads(one), drop < 0 ? p.loads : 0u);
            EXPECT_EQ(bd_fpga_loads(runs), bd_fpga_loads(one));
            // Untraced, as the library loads: runs may take whole bytes at once, to the same end.
            bd_board *fast = bd_create(&cfg);
            void *view_fast = bd_view_map(fast, (void *)(uintptr_t)0x68000000u);
            ASSERT_NE(view_fast, nullptr);
            bd_set_faults(fast, &f);
            p.prepare(fast);
            EXPECT_EQ(by_runs(view_fast, 700), stop);
            EXPECT_EQ(p.status(fast), p.status(one));
            EXPECT_EQ(bd_reg(fast, BD_R_FPGA_ID), bd_reg(one, BD_R_FPGA_ID));
            EXPECT_EQ(bd_fpga_loads(fast), bd_fpga_loads(one));
            bd_view_unmap(view_fast);
            bd_destroy(fast);
            bd_view_unmap(view_one);
            bd_view_unmap(view_runs);
            bd_destroy(one);
            bd_destroy(runs);
        }
}

TEST(BoardFixture, ReadsSlotsAndRefusesBadValues)
{
    struct {
        const char *text;
        int ok, count, type0, slot0;
        uint32_t memory0;
        int revision0;
    } cases[] = {
        {nullptr, 1, 1, 518, 0, 16u << 20, -1},
        {"[machine]\nmemory_mb=512\n[slot3]\ntype=520\nmemory=8\nrevision_byte=0x03\n", 1, 1, 520, 3, 8u << 20, 3},
        {"[slot0]\ntype=512\n[slot1]\ntype=518\n", 1, 2, 512, 0, 16u << 20, -1},
        {"[slot0]\ntype=x\n", 0, 0, 0, 0, 0, 0},
        {"[slot10]\ntype=518\n", 0, 0, 0, 0, 0, 0},
        {"[slot0]\nmemory=3\n", 0, 0, 0, 0, 0, 0},
        {"[slot0]\nrevision_byte=300\n", 0, 0, 0, 0, 0, 0},
        {"type=518\n", 0, 0, 0, 0, 0, 0},
        {"[slot0]\ndevice=32\n", 0, 0, 0, 0, 0, 0},        // a PCI device number has 5 bits
        {"[slot0]\nbus=256\n", 0, 0, 0, 0, 0, 0},
        {"[slot2]\n[slot2]\n", 0, 0, 0, 0, 0, 0},          // one board per slot
        {"[slot0]\n[slot1]\n[slot2]\n[slot3]\n[slot4]\n[slot5]\n[slot6]\n[slot7]\n[slot8]\n[slot9]\n"
         "[slot0]\n[slot1]\n", 0, 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        pf_temp_machine m;
        if (c.text)
            m.write((m.dir() + "/board.ini").c_str(), c.text);
        bd_fixture fx;
        EXPECT_EQ(bd_fixture_load(&fx), c.ok) << (c.text ? c.text : "none");
        EXPECT_EQ(fx.count, c.count);
        if (c.count) {
            EXPECT_EQ(fx.board[0].type, c.type0);
            EXPECT_EQ(fx.slot[0], c.slot0);
            EXPECT_EQ(fx.board[0].memory, c.memory0);
            EXPECT_EQ(fx.board[0].revision_byte, c.revision0);
        }
    }
}

}  // namespace
