// The request protocol: every control code with short, exact and long blocks, bad board indexes
// and callers that do not hold the board; blocks read only at their own length; answers written
// only where the block says; the board-less requests and the configuration requests.
#include "platform/win32/w32_host.h"
#include "tests/vrant/vr_rig.h"

#include <algorithm>

namespace {

// Least block length of every function, in function order (0: the request reads no block).
const uint32_t MIN_LENGTH[VRANT_FUNCTIONS] = {52, 4, 20, 4, 16, 8, 8, 8, 8, 8, 4, 4, 8, 12, 4, 16, 16,
                                              8, 4, 0, 16, 24, 4, 4, 4, 0, 4, 8, 4, 4, 52, 12, 4, 8};
// abort_signal, which Windows NT does not support.
const uint32_t UNSERVED[] = {VRANT_FN_ABORT_SIGNAL};
// Packet requests need a copier on the link to succeed (link_test.cpp); here only their blocks.
const uint32_t PACKETS[] = {VRANT_FN_SND_PKT, VRANT_FN_RCV_PKT};
// Requests whose word 0 is a board index.
const uint32_t BOARD_REQUESTS[] = {VRANT_FN_FREE_BOARD, VRANT_FN_SYNC_A, VRANT_FN_SYNC_B, VRANT_FN_SYNC_XFER,
                                   VRANT_FN_START_XFER, VRANT_FN_ABORT, VRANT_FN_GET_PCI_CONTENTS,
                                   VRANT_FN_SET_PCI_CONTENTS, VRANT_FN_PF_CNT, VRANT_FN_PING_PONG_TRANSFERS,
                                   VRANT_FN_CLEAR_PING_PONG_TRANSFERS, VRANT_FN_ADD_PING_PONG_PASSES,
                                   VRANT_FN_ABORT_SND, VRANT_FN_ABORT_RCV, VRANT_FN_FLUSH_RCV,
                                   VRANT_FN_CLEAR_PASS_COUNTER, VRANT_FN_QUERY_PASS_COUNTER,
                                   VRANT_FN_FLUSH_STATUS, VRANT_FN_FPGA_HANDS_OFF, VRANT_FN_FPGA_ECP_READY};

bool served(uint32_t fn)
{
    for (uint32_t u : UNSERVED)
        if (u == fn)
            return false;
    return true;
}

TEST(VrantCodes, NumbersAndCodes)
{
    EXPECT_EQ(vrant_code(0x800), 0x80002003u);
    EXPECT_EQ(vrant_code(0x821), 0x80002087u);
    EXPECT_EQ(VRANT_SYNC_XFER, 0x80002023u);
    EXPECT_EQ(vrant_function_of(0x8000204Bu), (uint32_t)VRANT_FN_LOCKABLE_MEMORY);
    for (uint32_t bad : {0x80002001u, 0x80002004u, 0x8000208Bu, 0x00002003u, 0xFFFFFFFFu})
        EXPECT_EQ(vrant_function_of(bad), 0u) << std::hex << bad;
}

// Two boards; the owner holds board index 0, a stranger holds nothing.
struct protocol : ::testing::Test {
    driver_rig rig{{518, 512}};
    caller owner, stranger;
    low_mem guarded{2 * 4096};   // its second page is made inaccessible

    void SetUp() override
    {
        ASSERT_EQ(rig.loaded, STATUS_SUCCESS);
        ASSERT_EQ(owner.alloc(1), STATUS_SUCCESS);
        VirtualFree(guarded.p + 4096, 4096, MEM_DECOMMIT);
    }
    // A block of words placed so that it ends exactly at the inaccessible page.
    uint32_t *at_guard(const std::vector<uint32_t> &w)
    {
        uint32_t *p = (uint32_t *)(guarded.p + 4096 - 4 * w.size());
        std::copy(w.begin(), w.end(), p);
        return p;
    }
    // A good block for each served function (for the owner, whose memory holds the answers; its
    // last page is the one locked), and what must be done before and after it so that the next run
    // finds the same state.
    uint32_t block = 0;           // a block for free_mem
    uint32_t descriptors = 0;     // a block holding a descriptor whose queue never opens its gate
    std::vector<uint32_t> good(uint32_t fn)
    {
        low_mem &m = owner.mem;
        m.word(40) = 64;   // room of get_pci_stat's buffer
        switch (fn) {
        case VRANT_FN_ALLOC_MEM: return {1, 1, m.addr(4 * 210), m.addr(4 * 200), 0};
        case VRANT_FN_FREE_MEM: return {block};
        case VRANT_FN_LOCK: return {m.addr(3 * 4096 + 10), 1, m.addr(4 * 220), 0};
        case VRANT_FN_UNLOCK: return {m.addr(3 * 4096), 1};
        case VRANT_FN_SYNC_A:
        case VRANT_FN_SYNC_B:
        case VRANT_FN_SYNC_XFER: return {0, 0};
        case VRANT_FN_START_XFER: return {0, descriptors};
        case VRANT_FN_ABORT:
        case VRANT_FN_CLEAR_PING_PONG_TRANSFERS: return {0};
        case VRANT_FN_PF_CNT:
        case VRANT_FN_QUERY_PASS_COUNTER: return {0, m.addr(4 * 50)};
        case VRANT_FN_PING_PONG_TRANSFERS: {
            vrant_ping_pong g{0, 0, 0, 4, 16, 0, 0, 1, 0, 1, 2};   // gating queue 2: nothing starts
            memcpy(&m.word(300), &g, sizeof g);
            return {0, m.addr(4 * 300), 0};
        }
        case VRANT_FN_ADD_PING_PONG_PASSES: m.word(50) = 1; return {0, m.addr(4 * 50)};
        case VRANT_FN_ALLOC_BOARD:
        case VRANT_FN_ALLOC_BOARD_NO_RESET: {
            std::vector<uint32_t> w(13);
            for (int i = 1; i <= 12; i++)
                w[i] = m.addr(4 * (100 + i));
            w[0] = 2;
            w[11] = 0;
            m.word(107) = 0;
            return w;
        }
        case VRANT_FN_FREE_BOARD: return {0};
        case VRANT_FN_GET_LAST_ERR: return {m.addr(4 * 50)};
        case VRANT_FN_GET_PCI_STAT: return {m.addr(4 * 60), m.addr(4 * 40)};
        case VRANT_FN_PRINTER_COLLECT_STAT: return {0, m.addr(4 * 60), m.addr(4 * 40)};
        case VRANT_FN_GET_PCI_CONTENTS: return {0, 252, 4, m.addr(4 * 50)};
        case VRANT_FN_SET_PCI_CONTENTS: m.word(50) = 0x40; return {0, 0x0D, 1, m.addr(4 * 50)};
        case VRANT_FN_LOCKABLE_MEMORY: return {m.addr(4 * 50)};
        default: return {0, 0, 0};
        }
    }
    // A handle holds one board: the allocations run after the owner gave its board back.
    void prepare(uint32_t fn)
    {
        low_mem &m = owner.mem;
        if (fn == VRANT_FN_ALLOC_BOARD || fn == VRANT_FN_ALLOC_BOARD_NO_RESET) {
            ASSERT_EQ(owner.call(VRANT_FREE_BOARD, {0}), STATUS_SUCCESS);
        }
        if (fn == VRANT_FN_FREE_MEM) {
            ASSERT_EQ(owner.call(VRANT_ALLOC_MEM, {1, 1, m.addr(4 * 210), m.addr(4 * 200), 0}), STATUS_SUCCESS);
            block = m.word(200);
        }
        if (fn == VRANT_FN_START_XFER && !descriptors) {
            ASSERT_EQ(owner.call(VRANT_ALLOC_MEM, {1, 1, m.addr(4 * 210), m.addr(4 * 201), m.addr(4 * 202)}),
                      STATUS_SUCCESS);
            descriptors = m.word(202);
            ((uint32_t *)(uintptr_t)m.word(201))[VRANT_XD_QUEUE / 4] = 3;
        }
    }
    void restore(uint32_t fn)
    {
        low_mem &m = owner.mem;
        uint32_t after = VRANT_FN_END;   // the request that puts the state back
        std::vector<uint32_t> w;
        switch (fn) {
        case VRANT_FN_ALLOC_BOARD:
        case VRANT_FN_ALLOC_BOARD_NO_RESET: after = VRANT_FN_FREE_BOARD, w = {1}; break;
        case VRANT_FN_ALLOC_MEM: after = VRANT_FN_FREE_MEM, w = {m.word(200)}; break;
        case VRANT_FN_LOCK: after = VRANT_FN_UNLOCK, w = {m.addr(3 * 4096), 1}; break;
        case VRANT_FN_START_XFER: after = VRANT_FN_ABORT, w = {0}; break;
        case VRANT_FN_PING_PONG_TRANSFERS: after = VRANT_FN_CLEAR_PING_PONG_TRANSFERS, w = {0}; break;
        }
        if (after != VRANT_FN_END) {
            ASSERT_EQ(owner.ioctl(vrant_code(after), w.data(), 4 * (uint32_t)w.size()), STATUS_SUCCESS);
        }
        if (fn == VRANT_FN_FREE_BOARD || fn == VRANT_FN_ALLOC_BOARD || fn == VRANT_FN_ALLOC_BOARD_NO_RESET) {
            ASSERT_EQ(owner.alloc(1), STATUS_SUCCESS);
        }
    }
};

// Every code: unserved ones answer STATUS_NOT_SUPPORTED whatever the block; served ones refuse a
// missing or short block with last error 1, accept the least block ending at an inaccessible
// page (they read no further) and a longer one alike; board requests refuse a bad index (last
// error 1) and a caller that does not hold the board (last error 3).
TEST_F(protocol, EveryCodeWithGoodAndBadBlocks)
{
    for (uint32_t fn = VRANT_FN_ALLOC_BOARD; fn < VRANT_FN_END; fn++) {
        SCOPED_TRACE(testing::Message() << "function 0x" << std::hex << fn);
        uint32_t code = vrant_code(fn), min = MIN_LENGTH[fn - VRANT_FN_ALLOC_BOARD];
        uint32_t block[16] = {};
        if (!served(fn)) {
            EXPECT_EQ(owner.ioctl(code, block, sizeof block), STATUS_NOT_SUPPORTED);
            EXPECT_EQ(owner.ioctl(code, nullptr, 0), STATUS_NOT_SUPPORTED);
            continue;
        }
        if (min) {
            EXPECT_EQ(owner.ioctl(code, nullptr, min), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(owner.last_error(), 1u);
            std::vector<uint32_t> w = good(fn);
            EXPECT_EQ(owner.ioctl(code, at_guard(w), min - 1), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(owner.last_error(), 1u);
        }
        if (std::count(std::begin(PACKETS), std::end(PACKETS), fn))
            continue;
        prepare(fn);
        std::vector<uint32_t> w = good(fn);
        w.resize(min / 4);
        EXPECT_EQ(owner.ioctl(code, min ? at_guard(w) : nullptr, min), STATUS_SUCCESS) << "least block";
        restore(fn);
        prepare(fn);
        w = good(fn);
        w.resize(min / 4 + 16, 0x5A5A5A5Au);
        EXPECT_EQ(owner.ioctl(code, w.data(), 4 * (uint32_t)w.size()), STATUS_SUCCESS) << "long block";
        restore(fn);
        if (std::count(std::begin(BOARD_REQUESTS), std::end(BOARD_REQUESTS), fn)) {
            NTSTATUS fails = fn == VRANT_FN_START_XFER ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL;
            w = good(fn);
            w[0] = 2;
            EXPECT_EQ(owner.ioctl(code, w.data(), min), fails);
            EXPECT_EQ(owner.last_error(), 1u) << "index past the boards";
            w[0] = 0;
            EXPECT_EQ(stranger.ioctl(code, w.data(), min), fails);
            EXPECT_EQ(stranger.last_error(), 3u) << "not the owner";
        }
    }
    uint32_t none[4] = {};
    for (uint32_t code : {0x80002001u, 0x8000208Bu, 0x12345678u})
        EXPECT_EQ(owner.ioctl(code, none, sizeof none), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(owner.ioctl(VRANT_CHECK_DRIVER, nullptr, 0), STATUS_SUCCESS);
}

// The allocation answers only the eleven words it names; the memory around them keeps its bytes.
TEST_F(protocol, AnswersGoOnlyWhereTheBlockSays)
{
    low_mem m;
    memset(m.p, 0xA5, 4096);
    vrant_alloc_block b = alloc_block_into(m, 1, 2, 2);   // every other word
    ASSERT_EQ(stranger.ioctl(VRANT_ALLOC_BOARD, &b, sizeof b), STATUS_SUCCESS);
    for (int i = 0; i < 1024; i++)
        if (i % 2 == 0 || i > 21) {
            ASSERT_EQ(m.word(i), 0xA5A5A5A5u) << "word " << i;
        }
    EXPECT_EQ(m.word(1), 2u);
    EXPECT_EQ(m.word(3), 1u);
    EXPECT_EQ(m.word(7), 1u) << "board 512 drives a printer";
    EXPECT_EQ(m.word(9), 1u) << "and diffuses";
    EXPECT_EQ(m.word(11), 0u);
    EXPECT_EQ(*(uint32_t *)(uintptr_t)m.word(19), 1u) << "ready flag";
    // get_pci_stat writes its records and nothing past them.
    m.word(600) = 32;
    ASSERT_EQ(stranger.call(VRANT_GET_PCI_STAT, {m.addr(4 * 500), m.addr(4 * 600)}), STATUS_SUCCESS);
    EXPECT_STREQ((char *)&m.word(500), "slot1");
    EXPECT_EQ(m.word(503), 518u << 16);
    EXPECT_STREQ((char *)&m.word(504), "slot2");
    EXPECT_EQ(m.word(507), 512u << 16 | 1);
    EXPECT_EQ(m.word(508), 0xA5A5A5A5u);
}

// Addresses in a block that cannot be written or read fail the request with last error 1 and
// undo it; a block address that cannot be read is a missing block.
TEST_F(protocol, BadCallerAddresses)
{
    uint32_t hole = guarded.addr(4096);
    vrant_alloc_block b = alloc_block_into(stranger.mem, 16, 1, 2);
    b.a_status = hole;
    kernel_counters before;
    EXPECT_EQ(stranger.ioctl(VRANT_ALLOC_BOARD, &b, sizeof b), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stranger.last_error(), 1u);
    before.expect_same("allocation undone");
    b.a_status = stranger.mem.addr(4 * 26);
    b.a_view = hole;
    EXPECT_EQ(stranger.ioctl(VRANT_ALLOC_BOARD, &b, sizeof b), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stranger.last_error(), 1u);
    EXPECT_EQ(stranger.alloc(2), STATUS_SUCCESS) << "the board was given back";
    EXPECT_EQ(stranger.ioctl(VRANT_FREE_BOARD, (void *)(uintptr_t)hole, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stranger.call(VRANT_GET_PCI_CONTENTS, {stranger.index, 0, 8, hole - 4}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stranger.last_error(), 1u);
    EXPECT_EQ(stranger.call(VRANT_GET_LAST_ERR, {hole}), STATUS_UNSUCCESSFUL);
    // Kernel memory is nobody's: a caller naming its own block by the driver's address for it
    // gets no answer written there, and cannot lock it.
    low_mem answers;
    ASSERT_EQ(stranger.call(VRANT_ALLOC_MEM, {1, 1, answers.addr(16), answers.addr(0), answers.addr(4)}), STATUS_SUCCESS);
    uint32_t kernel = answers.word(1);
    *(uint32_t *)(uintptr_t)kernel = 0x1234;
    EXPECT_EQ(stranger.call(VRANT_GET_LAST_ERR, {kernel}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(*(uint32_t *)(uintptr_t)kernel, 0x1234u);
    EXPECT_EQ(stranger.call(VRANT_LOCK, {kernel, 1, answers.addr(16), 0}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stranger.last_error(), 2u);
    EXPECT_EQ(stranger.call(VRANT_LOCKABLE_MEMORY, {0}), STATUS_INVALID_PARAMETER);
    // A null address word refuses the allocation as a bad block.
    b.a_view = stranger.mem.addr(4 * 22);
    b.a_bios21 = 0;
    EXPECT_EQ(owner.ioctl(VRANT_ALLOC_BOARD, &b, sizeof b), STATUS_INVALID_PARAMETER);
}

TEST_F(protocol, PciStatSizes)
{
    low_mem &m = stranger.mem;
    stranger.call(VRANT_FREE_BOARD, {0});   // last error 3 now
    m.word(0) = 0;
    EXPECT_EQ(stranger.call(VRANT_GET_PCI_STAT, {m.addr(64), m.addr(0)}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m.word(0), 32u) << "16 x boards in every case";
    EXPECT_EQ(stranger.last_error(), 3u) << "unchanged";
    m.word(0) = 64;
    EXPECT_EQ(stranger.call(VRANT_GET_PCI_STAT, {0, m.addr(0)}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m.word(0), 32u);
    EXPECT_EQ(stranger.last_error(), 3u);
    EXPECT_EQ(stranger.call(VRANT_GET_PCI_STAT, {m.addr(64), 0}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stranger.last_error(), 1u);
}

// Configuration reads and writes: the range checked in full (no wrap), the saved copy answered,
// a write the bus does not take whole restored, and only an administrator may write.
TEST_F(protocol, PciContents)
{
    low_mem &m = owner.mem;
    struct {
        uint32_t offset, length;
        NTSTATUS expect;
    } reads[] = {
        {252, 4, STATUS_SUCCESS}, {253, 4, STATUS_UNSUCCESSFUL}, {0, 256, STATUS_SUCCESS},
        {0, 0, STATUS_UNSUCCESSFUL}, {0xFFFFFFFFu, 2, STATUS_UNSUCCESSFUL}, {2, 0xFFFFFFFFu, STATUS_UNSUCCESSFUL},
    };
    for (auto &c : reads) {
        EXPECT_EQ(owner.call(VRANT_GET_PCI_CONTENTS, {0, c.offset, c.length, m.addr(0)}), c.expect) << c.offset;
        if (c.expect != STATUS_SUCCESS) {
            EXPECT_EQ(owner.last_error(), 1u);
        }
    }
    EXPECT_EQ(m.word(11) >> 16, 518u);
    EXPECT_EQ(owner.call(VRANT_GET_PCI_CONTENTS, {0, 0, 4, 0}), STATUS_UNSUCCESSFUL);
    uint8_t board_cfg[256];
    m.word(100) = 0x20;
    ASSERT_EQ(owner.call(VRANT_SET_PCI_CONTENTS, {0, 0x0D, 1, m.addr(400)}), STATUS_SUCCESS);
    bd_pci_read(rig.board(0), 0, board_cfg, 256);
    EXPECT_EQ(board_cfg[0x0D], 0x20);
    bd_faults f;
    bd_faults_default(&f);
    f.pci_write_limit = 16;
    bd_set_faults(rig.board(0), &f);
    m.word(100) = 0x30;
    EXPECT_EQ(owner.call(VRANT_SET_PCI_CONTENTS, {0, 0x0D, 1, m.addr(400)}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(owner.last_error(), 5u);
    bd_pci_read(rig.board(0), 0, board_cfg, 256);
    EXPECT_EQ(board_cfg[0x0D], 0x20) << "the saved configuration is back";
    ASSERT_EQ(owner.call(VRANT_GET_PCI_CONTENTS, {0, 0x0C, 4, m.addr(0)}), STATUS_SUCCESS);
    EXPECT_EQ(m.word(0) >> 8 & 0xFF, 0x20u);
    bd_faults_default(&f);
    bd_set_faults(rig.board(0), &f);
    ASSERT_EQ(w32_set_user_admin(0), 1);
    EXPECT_EQ(owner.call(VRANT_SET_PCI_CONTENTS, {0, 0x0D, 1, m.addr(400)}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(owner.last_error(), 4u);
    ASSERT_EQ(w32_set_user_admin(1), 1);
    bd_pci_read(rig.board(0), 0, board_cfg, 256);
    EXPECT_EQ(board_cfg[0x0D], 0x20);
}

}  // namespace
