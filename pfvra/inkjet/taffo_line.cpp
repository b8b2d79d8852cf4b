// The line pipeline of "taffo": every render row becomes, on the card, two groups of three inks
// (inks 0-2 and 3-5 in byte lanes 0-2 of 32-bit words), each group head-shaded through the
// line's shading tables and packed into one raster download whose lanes go to the engine one at a
// time; then the engine prints the line from one of its two line buffers while the next fills.
//
// All card work goes on the main queue, after the renderer's work on the band it converts; each
// transfer is gated on the queue position reached when it was added.
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/icc/icc.h"
#include "pfvra/inkjet/taffo.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/os/os.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_xfer.h"

namespace {

const char TAGS[TAFFO_INKS + 1] = "CDMNYK";
const u32 BUFFER_STRIDE = 0x4000u;

command_queue *queue(void) { return si_queue(SI_QUEUE_MAIN); }
u32 addr(const void *p) { return (u32)(uintptr_t)p; }
i32 line_words(const taffo_device *d) { return TAFFO_DOTS / d->x_divisor; }

const taffo_raster_entry *entry_of(const taffo_device *d, int ink, i32 line)
{
    return taffo_raster_entry_of(d->halftone, ink, line);
}

// Whether some ink of the group has an entry of that direction among `lines` lines from the
// line counter on.
int group_uses(const taffo_device *d, int group, int direction, int lines)
{
    u32 mask = 7u << (3 * group);
    return taffo_select_kind(d->halftone, d->line_counter, direction, &mask, lines);
}

// The lanes of the group's inks whose entry for this line has that direction.
u32 lanes_of(const taffo_device *d, int group, int direction)
{
    u32 mask = 7u << (3 * group);
    taffo_select_kind(d->halftone, d->line_counter, direction, &mask, 1);
    return (mask >> (3 * group)) & 7u;
}

void put_le(u8 *p, u32 v, int n)
{
    for (int i = 0; i < n; i++)
        p[i] = (u8)(v >> (8 * i));
}

// ---- Completion routines ----
int release_band_done(command_entry *, void *object)
{
    card_buffer *b = (card_buffer *)object;
    if (b->ops->unmap)
        b->ops->unmap(b);
    card_buffer_drop(b);
    return 1;
}
void release_band_drop(command_entry *e, void *object) { release_band_done(e, object); }
const si_callback band_release = {"taffo band", release_band_done, release_band_drop};

int kernel_done(command_entry *, void *object) { return sds_kernel_release((sds_kernel *)object), 1; }
void kernel_drop(command_entry *, void *object) { sds_kernel_release((sds_kernel *)object); }
const si_callback kernel_release = {"taffo kernel", kernel_done, kernel_drop};

struct card_block {
    void *address;
    u32 tag;
};
int block_done(command_entry *, void *object)
{
    card_block *b = (card_block *)object;
    elm_free(b->address, b->tag);
    lib_free(b);
    return 1;
}
void block_drop(command_entry *e, void *object) { block_done(e, object); }
const si_callback block_release = {"taffo block", block_done, block_drop};

const si_xfer_callback raster_free = {
    "taffo raster",
    [](u32 data, void *object) -> int { return elm_free((void *)(uintptr_t)data, (u32)(uintptr_t)object), 1; },
    [](u32 data, void *object) { elm_free((void *)(uintptr_t)data, (u32)(uintptr_t)object); },
};

void release_band(card_buffer *band)
{
    if (band)
        release_band_done(nullptr, band);
}

// ---- Per-line steps ----
// The right-to-left copy of a group's forward line: a one-tap kernel walking backwards.
int reverse_line(taffo_device *d, int g)
{
    static const double one = 1.0;
    sds_kernel *k = nullptr;
    if (!sds_kernel_create(&one, 1, 1, 0.0, -1.0, 0, 0, 0, &k))
        return 0;
    if (!k)
        return err_issue(SDS_ERR_SOFTWARE), 0;
    // Start (n - 1 + 0.5, -0.5) walking backwards: output i is pixel n - 1 - i of the line.
    u32 n = (u32)line_words(d), v[4];
    sds_fixed_24(n - 1 + 0.5, &v[0], &v[1]);
    sds_fixed_24(-0.5, &v[2], &v[3]);
    k->card[0] = (k->card[0] & 0xff000000u) | (v[0] & 0xffffffu);
    k->card[1] = v[1];
    k->card[2] = v[2] & 0xffffffu;
    k->card[3] = v[3];
    card_block *rows = (card_block *)lib_calloc_or_fail(1, sizeof *rows);
    u32 *table = rows ? (u32 *)elm_malloc_board(8, 4, &rows->tag) : nullptr;
    if (!table) {
        lib_free(rows);
        sds_kernel_release(k);
        return 0;
    }
    rows->address = table;
    table[0] = table[1] = addr(d->line[0][g]) - 4;   // the card's row words name pixel -1
    command_queue *q = queue();
    command_entry *e = si_queue_reserve(q, 2);
    if (!e) {
        block_done(nullptr, rows);
        sds_kernel_release(k);
        return 0;
    }
    e[0] = command_entry{{0x50100000u | n, k->control, addr(k->card), addr(table), 0, addr(d->line[1][g]), 0, 0}};
    si_entry_callback(q, &e[0], si_callback_id(&kernel_release), k);
    si_entry_null(&e[1], 0, 0);
    si_entry_callback(q, &e[1], si_callback_id(&block_release), rows);
    si_queue_commit(q, 2);
    return 1;
}

// The line's head-shading tables of both groups into the shading buffers (each 32-bit entry
// twice: the table-driven block reads 8-byte entries).
int queue_shading_rows(taffo_device *d)
{
    command_queue *q = queue();
    command_entry *e = si_queue_reserve(q, 2);
    if (!e)
        return 0;
    for (int g = 0; g < 2; g++)
        e[g] = command_entry{{0x90000200u, 0x8d000080u, addr(taffo_shading_table(d->head_shading, g, d->line_counter)),
                              0xe400b085u, 0xe4003080u, addr(d->shade[g]), 0, 0}};
    si_queue_commit(q, 2);
    return 1;
}

void lane_headers(const taffo_device *d, int g, u8 *block)
{
    u32 n = (u32)line_words(d), base = d->double_buffer ? 0x10000u : 0;
    for (int l = 0; l < 3; l++) {
        u32 k = (u32)(3 * g + l);
        const taffo_raster_entry *e = entry_of(d, (int)k, d->line_counter);
        int rev = e && e->direction == 1;
        u8 h[12];
        h[0] = rev ? 2 : 1;
        put_le(h + 1, n + 8, 3);
        put_le(h + 4, 27648 * k + (rev ? 27644u : 0u), 4);
        put_le(h + 8, base + 6920 * k + (rev ? 6916u : 8u), 4);
        for (int j = 0; j < 12; j++)
            block[4 * j + l] = h[j];
    }
}

int send_group_line(taffo_device *d, int g)
{
    u32 tag, count;
    u8 *block = taffo_build_download(d, TAFFO_DL_RASTER, 0, 0, &tag, &count);
    if (!block)
        return 0;
    lane_headers(d, g, block);
    command_queue *q = queue();
    u32 n = (u32)line_words(d);
    int ok = 1;
    for (int dir = 0; ok && dir < 2; dir++) {
        u32 lanes = lanes_of(d, g, dir);
        if (lanes)
            ok = sds_queue_transfer(q, addr(d->line[dir][g]), addr(block + 48), n, addr(d->shade[g]), lanes);
    }
    if (ok) {
        command_entry *e = si_queue_reserve(q, 1);
        if ((ok = e != nullptr)) {
            *e = command_entry{{0xa0080000u, 0x8b8b8b80u, 0, 0, 0, 0, 0, 0}};
            si_queue_commit(q, 1);
        }
    }
    for (int l = 0; ok && l < 3; l++) {
        int k = 3 * g + l;
        u8 matrix = d->halftone->ink[k].matrix;
        if (matrix != d->current_matrix) {
            ok = taffo_send_download(d, TAFFO_DL_THRESHOLD, matrix, (u32)d->line_counter % 64, 0, 0);
            d->current_matrix = matrix;
        }
        const taffo_raster_entry *e = entry_of(d, k, d->line_counter);
        if (ok && e && e->mask != d->current_mask) {
            ok = taffo_send_download(d, TAFFO_DL_MASK, e->mask, 0, 0, 0);
            d->current_mask = e->mask;
        }
        u32 seq, lane_count = (count & ~0x0f000000u) | (1u << (24 + l));
        if (ok && !si_transfer_add(q, &seq, addr(block), lane_count, si_queue_position(q),
                                   l == 2 ? si_xfer_callback_id(&raster_free) : 0,
                                   l == 2 ? (void *)(uintptr_t)tag : nullptr))
            ok = 0;
        if (ok && l == 2)
            return 1;   // the last lane frees the block
    }
    // The lanes already added read the block: it goes once they are done.
    si_wait_all();
    elm_free(block, tag);
    return 0;
}

int emit_copies(taffo_device *d)
{
    for (i32 c = 0; c < d->y_replication; c++) {
        if (!queue_shading_rows(d))
            return 0;
        d->current_matrix = 255;
        if (!send_group_line(d, 0) || !send_group_line(d, 1) ||
            !taffo_send_download(d, TAFFO_DL_COMMAND, d->double_buffer ? 0x10000u : 0, TAFFO_LINE_WORDS, 0, 0))
            return 0;
        d->double_buffer ^= 1;
        d->line_counter++;
    }
    return 1;
}

void release_converters(taffo_device *d)
{
    for (csc_converter *&c : d->conv) {
        if (c)
            csc_release(c);
        c = nullptr;
    }
}

// The six-ink chain followed by a 6-to-3 converter taking its channels from..from+2 (on the
// chain's output bounds) to the outputs.
csc_converter *pick(csc_converter *chain, int from, const char *space)
{
    static const int out[3] = {0, 1, 2};
    const int in[3] = {from, from + 1, from + 2};
    csc_converter *c = csc_new(6, 3);
    if (!c || !csc_set_input_space_named(c, space, 6, csc_output_bounds(chain)) ||
        !csc_add_copy(c, 3, in, out) || !csc_build(c)) {
        csc_release(c);
        return nullptr;
    }
    csc_converter *r = csc_concat(chain, c);
    csc_release(c);
    return r;
}

}  // namespace

void taffo_init_engine_memory(void)
{
    for (u32 b = 0; b < 3; b++) {
        u32 base = TAFFO_REG_LINES + BUFFER_STRIDE * b;
        for (u32 i = 0; i < TAFFO_LINE_WORDS; i++)
            si_reg_write(base + i, 0x100);
        for (u32 k = 0; k < TAFFO_INKS; k++) {
            si_reg_write(base + TAFFO_SEGMENT * k, '?');
            si_reg_write(base + TAFFO_SEGMENT * k + 1, (u32)TAGS[k]);
        }
    }
}

void taffo_page_registers(taffo_device *d)
{
    os_fpga_hands_off(520);
    u32 r0 = si_reg_read(0) | ((u32)(d->x_divisor - 1) << 7 & 0xffffu) | (d->dummy_mode ? 0x8000u : 0);
    si_reg_write(0, r0);
    (void)si_reg_read(4);
    si_reg_write(4, 63);
    si_reg_write(7, si_reg_read(7) | 0x1ffu);
    for (u32 r = TAFFO_REG_WORK; r < TAFFO_REG_WORK_END; r++)
        si_reg_write(r, 0);
    os_fpga_ecp_ready(520);
}

void taffo_free_line_buffers(taffo_device *d)
{
    for (int k = 0; k < 2; k++)
        for (int g = 0; g < 2; g++) {
            if (d->line[k][g])
                elm_free(d->line[k][g], d->line_tag[k][g]);
            d->line[k][g] = nullptr;
        }
    for (int g = 0; g < 2; g++) {
        if (d->shade[g])
            elm_free(d->shade[g], d->shade_tag[g]);
        d->shade[g] = nullptr;
    }
}

// Buffers of an earlier page are freed once the card is done with them.
int taffo_alloc_line_buffers(taffo_device *d)
{
    if (d->line[0][0] || d->shade[0]) {
        si_wait_all();
        taffo_free_line_buffers(d);
    }
    i32 bytes = 4 * line_words(d);
    for (int k = 0; k < 2; k++)
        for (int g = 0; g < 2; g++) {
            if (!(d->line[k][g] = (u32 *)elm_malloc_board(bytes, 16, &d->line_tag[k][g])))
                return 0;
            memset(d->line[k][g], 0, (size_t)bytes);
        }
    for (int g = 0; g < 2; g++)
        if (!(d->shade[g] = (u32 *)elm_malloc_board(2048, 2048, &d->shade_tag[g])))
            return 0;
    return 1;
}

void taffo_release_chain(taffo_device *d) { release_converters(d); }

// Render colours to six inks (through the output colour map, or onto 0..255 by the interface
// map), then "CCMMYK.CSC"; the two card converters pick inks 0-2 and 3-5.  The output colour map
// serves every page of the device.
int taffo_colour_chain(taffo_device *d, int converted)
{
    si_wait_all();
    release_converters(d);
    csc_converter *p = nullptr;
    if (converted) {
        if ((p = d->color_map))
            csc_retain(p);
    } else {
        csc_converter *front = csc_render_to_device();
        if (!front)
            return 0;
        csc_converter *tail = d->color_map;
        if (tail) {
            csc_retain(tail);
        } else {
            static const int ch[3] = {0, 1, 2};
            static const csc_bound bytes[3] = {{0, 255}, {0, 255}, {0, 255}};
            // The render colours' device space carries over (a named space of its own would not
            // join the converter in front).
            tail = csc_new(3, 3);
            if (!tail || !csc_set_input_space(tail, csc_output_space(front)) ||
                !csc_add_range_map(tail, 3, ch, bytes) || !csc_build(tail)) {
                csc_release(tail);
                csc_release(front);
                return 0;
            }
        }
        p = csc_concat(front, tail);
        csc_release(front);
        csc_release(tail);
        if (!p)
            return 0;
    }
    // The six-ink table as named, else the one beside the library.
    int pending = err_pending();
    csc_converter *table = csc_load_file("CCMMYK.CSC");
    if (!table && err_code() != 902025) {
        if (!pending)
            err_clear();
        table = csc_load_file("[pf]CCMMYK.CSC");
    }
    if (!table) {
        csc_release(p);
        return 0;
    }
    int in = csc_input_channels(table), out = csc_output_channels(table);
    if (in != 3 || out != 6) {
        csc_release(table);
        csc_release(p);
        return err_issue_sdddd(TAFFO_ERR_SIX_INK, "CCMMYK.CSC", in, out, 3, 6), 0;
    }
    csc_converter *chain = p ? csc_concat(p, table) : table;
    if (p) {
        csc_release(p);
        csc_release(table);
    }
    if (!chain)
        return 0;
    d->conv[0] = pick(chain, 0, "TAFFO_CCMMap");
    d->conv[1] = d->conv[0] ? pick(chain, 3, "TAFFO_MYKMap") : nullptr;
    csc_release(chain);
    for (csc_converter *c : d->conv) {
        int hardware = 0;
        if (!c || !sds_csc_setup(c, 4, &hardware))
            return release_converters(d), 0;
        if (!hardware)
            return release_converters(d), err_issue(SDS_ERR_SOFTWARE), 0;
    }
    return 1;
}

// One render row at card address row.  The row is cut to the engine line; a row that starts
// beyond it converts nothing and prints blank.
int taffo_emit_line(taffo_device *d, u32 row, card_buffer *band)
{
    i32 n = line_words(d), x = (i32)(d->left_offset * d->render_resolution_x), w = d->rec.width;
    if (x > n)
        x = n;
    if (x + w > n)
        w = n - x;
    command_queue *q = queue();
    int ok = 1;
    for (int g = 0; ok && g < 2; g++) {
        if (w > 0 && row)
            ok = sds_csc_emit(d->conv[g], q, row, 1, addr(d->line[0][g] + x), 1, (u32)w);
        if (ok && g == 1 && band) {
            ok = si_queue_callback(q, si_callback_id(&band_release), band, 0, 0);
            if (ok)
                band = nullptr;
        }
        if (ok && group_uses(d, g, 1, d->y_replication))
            ok = reverse_line(d, g);
    }
    if (!ok) {
        release_band(band);
        return 0;
    }
    return emit_copies(d);
}

// One chart line: each plane's bytes straight into the engine line buffer, then printed.
int taffo_hs_chart_line(taffo_device *d, u8 *const planes[TAFFO_INKS], i32 width)
{
    u32 base = TAFFO_REG_LINES + (d->double_buffer ? BUFFER_STRIDE : 0);
    i32 bytes = (width + 7) / 8;
    for (int k = 0; k < TAFFO_INKS; k++)
        for (i32 i = 0; i < bytes && i < TAFFO_DOTS / 8; i++)
            si_reg_write(base + 2 + TAFFO_SEGMENT * (u32)k + (u32)i, (u32)(i32)(int8_t)planes[k][i]);
    if (!taffo_send_download(d, TAFFO_DL_COMMAND, d->double_buffer ? 0x10000u : 0, TAFFO_LINE_WORDS, 0, 0))
        return 0;
    d->double_buffer ^= 1;
    d->line_counter++;
    return 1;
}
