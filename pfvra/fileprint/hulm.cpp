// "hulm": the wide-format printer of board 514.  Pages render at 360 dpi into one line buffer in
// card memory; the card converts each line to cyan, magenta, yellow and black, halftones each
// plane against the screens' threshold cells, and the transfer ring sends the printer the same
// raster stream the file printer "sorvel" writes: page-control commands, per line four rows
// (black, cyan, magenta, yellow) each followed by four zero bytes, and the page's end.
//
// Memory the card reads or writes is released only by the completion of the transfer that sends
// it, or after waiting for every queue (destroy).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/fileprint/fpr.h"
#include "pfvra/fileprint/hulm.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/scr/scr.h"
#include "pfvra/si/card.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_xfer.h"

namespace {

struct hulm_device {
    device_record rec;          // first: the record the renderer reads
    f64 res_x, res_y;           // the parameters, dots per mm
    i32 x_offset, y_offset;
    csc_converter *device_conv;
    scr_set *screen;
    i32 lines_sent;
    i32 pages;
    // card side
    u8 *threshold[4];           // per screen channel: cell height x cell width bytes, host pool
    i32 cell_w[4], cell_h[4];
    u32 *band;                  // 4 x width bytes, card memory
    u32 band_tag;
    u32 *cmyk;                  // 4 x width bytes, card memory
    u32 cmyk_tag;
    u8 *channel;                // width bytes, host pool
    i32 first_buffer;
    i32 page_open;
};

u32 addr(const void *p) { return (u32)(uintptr_t)p; }
int in_card(u32 tag) { return (tag & ELM_TAG_NONE) == ELM_TAG_CARD; }

// The completion of a transfer gives its card memory back; the object is the block's tag.
int free_sent(u32 data, void *object)
{
    elm_free((void *)(uintptr_t)(data & ~3u), (u32)(uintptr_t)object);
    return 1;
}
void drop_sent(u32 data, void *object) { free_sent(data, object); }
const si_xfer_callback sent_callback = {"hulm-sent", free_sent, drop_sent};

// bytes go into a fresh block of card memory that the transfer ring sends after everything
// queued on the main queue so far; offset: where the bytes start in the block.
int send_block(void *block, u32 tag, u32 offset, u32 length)
{
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    u32 id = si_xfer_callback_id(&sent_callback), seq;
    if (id && si_transfer_add(q, &seq, addr(block) + offset, length, si_queue_position(q), id,
                              (void *)(uintptr_t)tag))
        return 1;
    si_wait_all();
    elm_free(block, tag);
    return 0;
}

const char *const COMMANDS[16] = {
    nullptr,      "\x1b%-1B", "\x1b%1A", "\x1b*r-4U", "\x1b*t360R", "\x1b*p0X", "\x1b*p0Y", "\x1b*b0M",
    nullptr,      nullptr,    nullptr,   nullptr,     "\x1b*p0Y",   "\x1b*rC", "\x1b%0B", "PG;",
};

int send_command(int number)
{
    const char *text = COMMANDS[number];
    u32 n = (u32)strlen(text), tag;
    void *m = elm_malloc_board((i32)((n + 3) & ~3u), 4, &tag);
    if (!m)
        return 0;
    memcpy(m, text, n);
    return send_block(m, tag, 0, n);
}

int send_commands(const int *numbers, int count)
{
    for (int i = 0; i < count; i++)
        if (!send_command(numbers[i]))
            return 0;
    return 1;
}

void free_card_side(hulm_device *d)
{
    pool *ehm = ehm_pool();
    for (u8 *&t : d->threshold) {
        if (t && ehm)
            pool_free(ehm, t);
        t = nullptr;
    }
    if (d->channel && ehm)
        pool_free(ehm, d->channel);
    d->channel = nullptr;
    if (d->band)
        elm_free(d->band, d->band_tag);
    if (d->cmyk)
        elm_free(d->cmyk, d->cmyk_tag);
    d->band = d->cmyk = nullptr;
}

// Where line y's threshold row starts: the cell's brick shift along x moves each band of cell
// rows further along, as the host's halftoning does.  A shift along y (rows moving per band of
// columns) cannot be tiled from one row and is left out.
i32 start_column(const hulm_device *d, i32 ch, i32 y)
{
    const scr_sep &s = d->screen->seps[ch];
    i64 t = d->screen->replication, w = d->cell_w[ch], h = d->cell_h[ch];
    if (!s.axis && s.shift != 0)
        return 0;
    return (i32)((i64)std::floor((s.w - s.shift) * (f64)t * (f64)(y / h) + 0.5) % w);
}

// One line: the band converted into the ink line, then per plane the channel gathered into the
// channel buffer and thresholded into the record's data, and the four records sent.
int send_line(hulm_device *d)
{
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    u32 width = (u32)d->rec.width;
    if (!si_wait_all())
        return 0;
    if (!sds_csc_emit(d->device_conv, q, addr(d->band), in_card(d->band_tag), addr(d->cmyk), in_card(d->cmyk_tag),
                      width)) {
        si_queue_wait(q, si_queue_position(q));
        return 0;
    }
    u32 n = (width + 7) / 8;
    char header[16];
    int h = snprintf(header, sizeof header, "\x1b*b%uV", n);
    u32 r = n + (u32)h + 4, tag;
    u8 *m = (u8 *)elm_malloc_board((i32)(4 * r + 16), 4, &tag);
    if (!m)
        return 0;
    // The four records lie from byte 1 to byte 4r: all of them start cleared, the last record's
    // four trailing zero bytes included (the block may hold an earlier page's bytes).
    memset(m, 0, 4 * r + 1);
    for (u32 p = 0; p < 4; p++) {
        u8 *rec = m + 1 + p * r;
        memcpy(rec, header, (size_t)h);
        if (p == 3)
            rec[h - 1] = 'W';
        u32 ch = (p + 3) % 4;
        command_entry *e = si_queue_reserve(q, 4);
        if (!e) {
            si_wait_all();
            elm_free(m, tag);
            return 0;
        }
        memset(e, 0, 4 * sizeof *e);
        e[0].w[0] = 0x90000000u + width;
        e[0].w[1] = 0xCD0000C0u;
        e[0].w[2] = addr(d->cmyk) + ch;
        e[0].w[3] = 0xE400304Du;
        e[0].w[4] = 0xE40030C0u;
        e[0].w[5] = addr(d->channel);
        si_entry_reg(&e[1], 0x64, 0xE40030C5u);
        si_entry_reg(&e[2], 0xB4, 0xE40000C8u);
        i32 row = d->lines_sent % d->cell_h[ch], col = start_column(d, (i32)ch, d->lines_sent);
        e[3].w[0] = 0x70180000u + width;
        e[3].w[1] = 0xD5C600D0u;
        e[3].w[2] = addr(d->channel);
        e[3].w[3] = addr(d->threshold[ch] + (size_t)row * 2 * (size_t)d->cell_w[ch] + (size_t)col);
        e[3].w[4] = (u32)d->cell_w[ch];
        e[3].w[5] = addr(rec + h);
        si_queue_commit(q, 4);
    }
    if (!send_block(m, tag, 1, 4 * r))
        return 0;
    d->lines_sent++;
    return 1;
}

// The conversion of the device: "Printer RGB" after the render-to-device converter unless the
// pixels come converted, a range map onto 0..1, grey removal on a grid of 8, ready for the card.
int make_conversion(hulm_device *d, int converted)
{
    csc_release(d->device_conv);
    d->device_conv = nullptr;
    csc_converter *front = converted ? nullptr : csc_render_to_device();
    if (!converted && !front)
        return 0;
    csc_converter *c = fpr_ink_converter(front, "Printer RGB", fpr_ucr_fn, 8);
    int ok = c != nullptr;
    if (ok && front) {
        csc_converter *both = csc_concat(front, c);
        csc_release(c);
        c = both;
        ok = c != nullptr;
    }
    csc_release(front);
    int hardware = 0;
    if (ok && (!sds_csc_setup(c, 4, &hardware) || !hardware)) {
        if (!err_pending())
            err_issue(SDS_ERR_SOFTWARE);
        ok = 0;
    }
    if (!ok) {
        csc_release(c);
        return 0;
    }
    d->device_conv = c;
    return 1;
}

int hulm_begin_page(device_record *dev, int converted, const char *)
{
    hulm_device *d = (hulm_device *)dev;
    static const int first[7] = {1, 2, 3, 4, 5, 6, 7};
    d->page_open = 0;
    if (!make_conversion(d, converted) || !send_commands(first, 7))
        return 0;
    d->lines_sent = 0;
    d->first_buffer = 1;
    d->page_open = 1;
    return 1;
}

int hulm_put_band(device_record *, edil_band_buffer *) { return 0; }

int hulm_end_page(device_record *dev, int *repeat)
{
    hulm_device *d = (hulm_device *)dev;
    static const int last[4] = {12, 13, 14, 15};
    if (repeat)
        *repeat = 0;
    d->page_open = 0;
    if (!send_commands(last, 4))
        return 0;
    d->pages++;
    return 1;
}

int hulm_query(device_record *) { return 0; }

void hulm_abort_page(device_record *dev)
{
    int repeat;
    hulm_end_page(dev, &repeat);
}

int hulm_destroy(device_record *dev)
{
    hulm_device *d = (hulm_device *)dev;
    int ok = si_board_open() ? si_wait_all() : 1;
    csc_release(d->device_conv);
    csc_release(dev->render_converter);
    scr_release(d->screen);
    free_card_side(d);
    lib_free(d);
    return ok;
}

// The first call of a page hands out the line buffer; each later one sends the line it holds and
// hands it out again, until the page's lines are sent.
edil_band_state *hulm_next_band_buffer(device_record *dev, edil_band_state *band)
{
    hulm_device *d = (hulm_device *)dev;
    if (!d->page_open)
        return nullptr;
    if (d->first_buffer) {
        d->first_buffer = 0;
        band->line = d->band;
        return band;
    }
    if (!send_line(d)) {
        d->page_open = 0;
        return nullptr;
    }
    if (d->lines_sent >= dev->height) {
        band->line = nullptr;
        return nullptr;
    }
    band->line = d->band;
    return band;
}

const device_ops hulm_ops = {hulm_begin_page, hulm_put_band, hulm_end_page,        hulm_query,
                             hulm_abort_page, hulm_destroy,  hulm_next_band_buffer};

int read_resolution(const char *name, f64 *out)
{
    *out = FPR_DEFAULT_RESOLUTION;
    fpr_number(name, out);
    if (!fpr_is_360(*out))
        return err_issue_sg(FPR_ERR_RESOLUTION, name, *out), 0;
    return 1;
}

int read_screens(hulm_device *d)
{
    f64 freq = d->res_x * 0.5;
    if (fpr_number("halftone_freq", &freq) && !(freq > 0))
        return err_issue_sg(HULM_ERR_FREQUENCY, "halftone_freq", freq), 0;
    const char *name = nullptr;
    scr_file *f = nullptr;
    if (pri_get_param("halftone_cells", &name, nullptr) && name) {
        if (!cnf_check(name, "rb"))
            return 0;
        if (!(f = scr_read_file(name))) {
            if (err_replaceable())
                err_issue_s(HULM_ERR_SCREEN_FILE, name);
            return 0;
        }
    } else {
        if (!(name = scr_screen_file_name(0)))
            return err_clear(), err_issue(HULM_ERR_NO_SCREEN), 0;
        if (!(f = scr_read_file_from(rip.general_chain, name))) {
            if (err_replaceable())
                err_issue_s(HULM_ERR_DEFAULT_SCREEN, name);
            return 0;
        }
    }
    d->screen = scr_create(f, freq, d->res_x, 4, nullptr);
    scr_file_release(f);
    if (!d->screen)
        return 0;
    // Each channel's cell as the card tiles it, t x t magnified, every row twice over: a brick
    // shift along x starts the row further in (the card tiles from where the row begins).
    pool *ehm = ehm_pool();
    if (!ehm)
        return err_no_memory(), 0;
    i32 t = d->screen->replication;
    for (int c = 0; c < 4; c++) {
        const scr_sep &s = d->screen->seps[c];
        i32 w = s.w * t, h = s.h * t;
        u8 *cell = (u8 *)pool_alloc(ehm, (u32)(2 * w * h));
        if (!cell)
            return err_no_memory(), 0;
        for (i32 y = 0; y < h; y++)
            for (i32 x = 0; x < 2 * w; x++)
                cell[y * 2 * w + x] = s.thresholds[(y / t) * s.w + (x % w) / t];
        d->threshold[c] = cell;
        d->cell_w[c] = w;
        d->cell_h[c] = h;
    }
    return 1;
}

device_record *hulm_open(int flag, void *, void *)
{
    if (flag == 0)
        return nullptr;   // no bare record: the device holds card memory from its open
    if (!si_board_open() || si_board_type() != 514)
        return err_issue(HULM_ERR_BOARD), nullptr;
    hulm_device *d = (hulm_device *)lib_calloc_or_fail(1, sizeof *d);
    if (!d)
        return nullptr;
    device_record &r = d->rec;
    r.type_name = "hulm";
    r.ops = &hulm_ops;
    r.band_rows = 1;
    r.x_resolution = r.y_resolution = 14.173228f;
    r.tone_step = 0.00390625f;
    r.flatness = 1.0f;
    r.quality = pri_get_quality();
    r.render_colour_mode = 1;
    const char *map = nullptr;
    pri_paper paper;
    i32 index = -1;
    int ok = read_resolution("resolution_x", &d->res_x) && read_resolution("resolution_y", &d->res_y) &&
             fpr_paper_from_area(&paper) &&
             pri_place_image(&r.width, &r.height, &d->x_offset, &d->y_offset, r.default_matrix, &index,
                             r.x_resolution, r.y_resolution, 1, &paper, nullptr, nullptr);
    if (ok && index < 0)
        ok = pri_place_error();
    if (ok)
        r.width = r.width / 8 * 8 + 8;
    if (ok && pri_get_param("output_color_map", &map, nullptr) && map)
        ok = (r.render_converter = pri_load_color_map(map)) != nullptr;
    else if (ok)
        ok = (r.render_converter = csc_space_converter(CSC_LAB, CSC_RGB_LINEAR, 0)) != nullptr;
    ok = ok && read_screens(d);
    ok = ok && (d->band = (u32 *)elm_malloc_nolimit(4 * r.width, 16, &d->band_tag)) != nullptr &&
         (d->cmyk = (u32 *)elm_malloc_nolimit(4 * r.width, 16, &d->cmyk_tag)) != nullptr;
    if (ok && !(d->channel = (u8 *)pool_alloc(ehm_pool(), (u32)r.width)))
        ok = (err_no_memory(), 0);
    if (!ok) {
        hulm_destroy(&r);
        return nullptr;
    }
    return &r;
}

}  // namespace

int hulm_register_device(void)
{
    card_family_set("hulm", hulm_board_select, hulm_board_deselect, nullptr);
    card_family_set_close("hulm", hulm_close_all);
    return pri_register_device("hulm", "printer", hulm_open, nullptr, nullptr);
}

void hulm_close_all(void) {}

// The printer's status reaches the driver through the transfer status bits 24 (a status byte is
// ready) and 30 (the printer can send): both are enabled, so the first collection can begin.
int hulm_board_select(void)
{
    si_set_word(32, si_word(32) | 0x840000u);
    si_set_word(35, si_word(35) | HULM_STATUS_EVENTS);
    return pri_find_device("hulm", 1);
}

// Closing the board gives the earlier default back (the card layer restores the device order).
void hulm_board_deselect(void) {}
