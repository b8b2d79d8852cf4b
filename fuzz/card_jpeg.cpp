// Feeds damaged JPEG data to the simulated card's decoder, or to the host decoding step that
// runs when the card cannot take a set.  Input: a flags byte (bit 0 Huffman lookups in the page,
// else the card's own tables; bits 1-2 one, three or four components; bit 3 components 0 and 3
// sampled 2 x 1; bit 4 the host step instead of the card, bits 5-6 its scale 1, 2, 4 or 8), the
// picture's width and height (1-64), then entropy-coded data (a whole stream is cut after its
// scan header).  Whatever the data, the card decodes, or stops with board event bit 3; the host
// step decodes or fails with its error pending.  Neither writes outside the picture's pixels.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/si/hwops.h"
#include "pfvra/si/sds_jpeg.h"
#include "platform/board/bd_command.h"
#include "platform/board/board.h"

static const uint32_t VIEW = 0x62000000u, CARD = VIEW + BD_CARD_MEMORY, MEMORY = 1u << 20;
static const uint32_t PAGE = 0x1000, OUT = 0x10000, GUARD_END = 0x30000, INPUT = 0x40000;

static bd_board *board(void)
{
    static bd_board *b = [] {
        bd_config c{518, MEMORY, -1, 0, 0};
        return bd_create(&c);
    }();
    return b;
}

// Pages of the standard tables with quantisation values 1..64: card lookups, or factors only.
static const uint8_t *page(int own)
{
    static uint8_t pages[2][BD_JPEG_PAGE];
    static int made;
    if (!made) {
        static uint16_t q[64];
        for (int i = 0; i < 64; i++)
            q[i] = (uint16_t)(i + 1);
        jpeg_table_entry e{};
        e.direction = 0, e.scale = 1;
        e.quant[0] = e.quant[1] = q;
        e.huff[0] = (uint8_t *)jpeg_std_dc_luminance, e.huff[1] = (uint8_t *)jpeg_std_ac_luminance;
        e.huff[2] = (uint8_t *)jpeg_std_dc_chrominance, e.huff[3] = (uint8_t *)jpeg_std_ac_chrominance;
        for (int k = 0; k < 2; k++) {
            e.standard_huff = !k;
            if (!sds_jpeg_page_build(&e, pages[k]))
                abort();
        }
        made = 1;
    }
    return pages[own];
}

// The entropy-coded data of a whole stream: what follows its first scan header.
static size_t scan_data(const uint8_t *d, size_t n)
{
    if (n < 2 || d[0] != 0xff || d[1] != 0xd8)
        return 0;
    for (size_t i = 2; i + 3 < n; i++)
        if (d[i] == 0xff && d[i + 1] == 0xda)
            return i + 2 + (size_t)(d[i + 2] << 8 | d[i + 3]);
    return 0;
}

// The host decoding step over the data: a set of the standard tables at quality 75 with the
// frame the flags give, decoded into width x height 32-bit pixels (fewer at a scale) with guard
// bytes behind them.
static void host_step(int flags, int w, int h, const uint8_t *data, size_t size)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);
    if (!rip.pool)
        abort();
    static const int comps[4] = {1, 3, 4, 3};
    int n = comps[flags >> 1 & 3], scale = 1 << (flags >> 5 & 3);
    jpeg_info *set = jpeg_info_build(w, 75, n == 4, 0, 0);
    if (!set)
        abort();
    set->direction = 0;
    set->height = h;
    set->components = set->scan_components = n;
    set->component[0].h_samp = (flags & 8) && n > 1 ? 2 : 1;
    if (n == 4)
        set->component[3].h_samp = set->component[0].h_samp;
    set->scale_denominator = scale;
    hwops_jpeg_install();
    uint32_t pixels = (uint32_t)((w + scale - 1) / scale * ((h + scale - 1) / scale)), guard = 64;
    std::vector<uint8_t> out(4 * (pixels + guard), 0xa5);
    std::vector<uint8_t> in(data, data + size);
    stream_buffer src{}, dst{};
    src.data = in.data();
    src.bits = (uint32_t)(8 * size);
    dst.data = out.data();
    dst.bits = 32 * pixels;
    hwops_step step{};
    step.type = HWOPS_JPEG_DECODE;
    step.object = set;
    step.arg[0] = 0x5a5a5a5au;
    int ok = hwops_get_type(HWOPS_JPEG_DECODE)->software(&step, &src, &dst, src.bits, 0);
    if (!ok && !err_pending())
        abort();   // a failure without its reason
    err_clear();
    for (size_t i = 4 * pixels; i < out.size(); i++)
        if (out[i] != 0xa5)
            abort();
    jpeg_info_release(set);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bd_board *b = board();
    if (!b || size < 3)
        return 0;
    int flags = data[0], w = (data[1] & 63) + 1, h = (data[2] & 63) + 1;
    data += 3, size -= 3;
    size_t skip = scan_data(data, size);
    data += skip < size ? skip : size, size -= skip < size ? skip : size;
    if (flags & 16) {
        host_step(flags, w, h, data, size);
        return 0;
    }
    if (size > MEMORY - INPUT)
        size = MEMORY - INPUT;
    bd_setup_standalone(b, VIEW);
    uint8_t *mem = bd_card_memory(b, nullptr);
    memcpy(mem + PAGE, page(flags & 1), BD_JPEG_PAGE);
    memset(mem + OUT, 0xa5, GUARD_END - OUT);
    memcpy(mem + INPUT, data, size);
    static const uint32_t comps[4] = {0, BD_CODEC_MULTI, BD_CODEC_MULTI | BD_CODEC_FOUR, BD_CODEC_MULTI};
    uint32_t mode = BD_CODEC_BASE | BD_CODEC_DECODE | ((flags & 1) ? BD_CODEC_PAGE_HUFF : 0) | comps[flags >> 1 & 3];
    if ((flags & 8) && (mode & BD_CODEC_MULTI))
        mode |= BD_CODEC_H2;
    uint32_t kind = (mode & BD_CODEC_MULTI) ? 0xc56c00c0u : 0xc56c0040u;
    uint32_t e[3][8] = {
        {0xa8010000u, 0x80u, bd_reg_word(BD_REG_DEC_SIZE), (uint32_t)(w - 1) << 16 | (uint32_t)(h - 1)},
        {0xa8010000u, 0x80u, bd_reg_word(BD_REG_COUNT), (uint32_t)size},
        {(BD_OP_CODEC << 24) + mode + BD_CMD_LONG, kind, CARD + INPUT, CARD + PAGE, 0, CARD + OUT},
    };
    memcpy(mem, e, sizeof e);
    bd_set_word(b, BD_W_Q0, CARD);
    bd_set_word(b, BD_W_Q0 + 1, 3);
    bd_set_word(b, BD_W_QCTL, 0x00010002u);
    bd_run_until_idle(b, 16);
    // Only the picture's pixels may have changed (a one-component picture: byte 0 of each).  The
    // bytes after the picture are compared as a block: a loop over each of them would cost more
    // than the decoding.
    static uint8_t guard[GUARD_END - OUT];
    if (!guard[0])
        memset(guard, 0xa5, sizeof guard);
    uint32_t picture = 4 * (uint32_t)(w * h);
    if (memcmp(mem + OUT + picture, guard, GUARD_END - OUT - picture) != 0)
        abort();
    for (uint32_t px = 0; !(mode & BD_CODEC_MULTI) && px < (uint32_t)(w * h); px++)
        if (memcmp(mem + OUT + 4 * px + 1, guard, 3) != 0)
            abort();
    return 0;
}
