// The "wemb" device: registration, the record its open builds from the device parameters, the
// error-diffusion tables it loads into the engine's RAMs, the page operations with the row path,
// and the maintenance actions that run at open.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/inkjet/flab.h"
#include "pfvra/inkjet/ink_pass.h"
#include "pfvra/inkjet/ink_text.h"
#include "pfvra/inkjet/taffo.h"
#include "pfvra/inkjet/wemb.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/os/os.h"
#include "pfvra/si/card.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_xfer.h"

namespace {

const f64 RES_1200 = 47.24409448818898, RES_600 = 23.62204724409449;
const f64 RENDER_X = 15.748031496062993, RENDER_Y = 11.811023622047244;
const u32 TABLE_KIND = 0x856c6480u;   // the table-driven block: per-channel lookup, four-byte results
const u32 SAMPLE_32 = 0xe40050c5u;    // byte transfer source port: 32-bit samples, top byte out

enum { ACT_NONE, ACT_CLEAN, ACT_CHANGE_HEAD, ACT_EJECT, ACT_POWER_OFF, ACT_CHART, ACT_STRIP_FILE, ACT_SEND_COMMAND };
const char *const ACTION_PARAMS[] = {nullptr,    "head_clean", "change_head_or_ink", "EjectPaperC",
                                     "PowerOff", "pass_thru_binary_hs_chart", "ZOZ_pass_thru", "send_command"};
// The RAMs in loading order and the table each takes (T0..T11).
const struct {
    u32 ram;
    int table;
} RAM_ORDER[WEMB_RAMS] = {{16, 4}, {24, 5}, {17, 8}, {25, 9}, {18, 10}, {26, 11},
                          {19, 2}, {27, 3}, {20, 0}, {28, 1}, {21, 6}, {29, 7}};


command_queue *queue(void) { return si_queue(SI_QUEUE_MAIN); }
u32 addr(const void *p) { return (u32)(uintptr_t)p; }
i32 line_dots(const wemb_device *d) { return WEMB_DOTS / d->x_divisor; }
// Whole multiples: a ratio a rounding step below an integer is that integer.
i32 ratio(f64 a, f64 b) { return (i32)(a / b + 1e-9); }

int send_row_at(wemb_device *d, u32 row);
int shading_tables(wemb_device *d);
int alloc_buffers(wemb_device *d);
void setup_registers(const wemb_device *d);
int page_commands(wemb_device *d);

void free_block(u32 *&p, u32 &tag)
{
    if (p)
        elm_free(p, tag);
    p = nullptr;
}

void free_buffers(wemb_device *d)
{
    free_block(d->row, d->row_tag);
    for (int g = 0; g < 2; g++) {
        free_block(d->lanes[g], d->lanes_tag[g]);
        free_block(d->shaded[g], d->shaded_tag[g]);
    }
    free_block(d->card_shading, d->card_shading_tag);
}

void release_converters(wemb_device *d)
{
    for (csc_converter *&c : d->conv) {
        if (c)
            csc_release(c);
        c = nullptr;
    }
}

void record_free(wemb_device *d)
{
    if (!d)
        return;
    free_buffers(d);
    release_converters(d);
    if (d->color_map)
        csc_release(d->color_map);
    wemb_shading_free(&d->shading);
    lib_free(d->action_text);
    lib_free(d);
}

// A text file the printer reads line by line, or null when it does not open (nothing raised
// unless an error was pending).
stream *open_text(const char *name)
{
    int pending = err_pending();
    stream *s = stream_open(rip.general_chain, name, "rb");
    if (!s && !pending && err_code() != ERR_NO_MEMORY)
        err_clear();
    return s;
}

// Closes a file read to its end: 1, or 0 with 605000 when reading or closing failed.
int close_text(stream *s, int ok, const char *name)
{
    if (stream_close(s) != 0 && ok)
        return err_issue_s(ERR_HT_FILE, name), 0;
    return ok;
}

// ---- Error-diffusion tables ----
void load_rams(const u8 tables[WEMB_RAMS][256])
{
    for (const auto &r : RAM_ORDER) {
        si_reg_write(WEMB_REG_RAM, r.ram);
        for (u32 i = 0; i < 256; i++) {
            si_reg_write(WEMB_REG_RAM_INDEX, i);
            si_reg_write(WEMB_REG_RAM_VALUE, tables[r.table][i]);
        }
    }
    si_reg_write(WEMB_REG_RAM, 0);
}

// The RAM load file, in the current folder or else the library folder.
int ram_file_tables(u8 tables[WEMB_RAMS][256])
{
    const char *name = "ram_load";
    stream *s = open_text(name);
    if (!s && !err_pending())
        s = open_text(name = "[pf]ram_load");
    if (!s)
        return err_pending() ? 0 : (err_issue_s(WEMB_ERR_RAM_FILE, "ram_load"), 0);
    return close_text(s, wemb_ram_file_read(s, name, tables), name);
}

void setup_registers(const wemb_device *d)
{
    u32 lines = (u32)(d->y_replication * d->rec.height + 31);
    si_reg_write(WEMB_REG_SETUP, (si_reg_read(WEMB_REG_SETUP) & 0xffu) | 0x40u);
    si_reg_write(WEMB_REG_SETUP, si_reg_read(WEMB_REG_SETUP) & 0xbfu);
    si_reg_write(16, 255);
    si_reg_write(17, 53);
    si_reg_write(18, lines & 0xffu);
    si_reg_write(19, (lines >> 8) & 0xffu);
    si_reg_write(14, 127);
    si_reg_write(15, 127);
    si_reg_write(20, 5);
    si_reg_write(WEMB_REG_SETUP, ((u32)(2 * d->x_divisor - 2) & 0xffu) | (si_reg_read(WEMB_REG_SETUP) & 0xe1u));
}

// ---- Parameters and geometry ----
int param_error(const char *name) { return err_issue_s(WEMB_ERR_PARAM, name), 0; }

int read_params(wemb_device *d)
{
    f64 v;
    d->dummy_mode = ink_param_present("dunny_mode");
    d->print_passes = 2;
    if (ink_param_present("print_passes")) {
        if (!ink_param_number("print_passes", &v) || (v != 1 && v != 2 && v != 4 && v != 8))
            return param_error("print_passes");
        d->print_passes = (u8)v;
    }
    if (ink_param_present("lf_adjust")) {
        if (!ink_param_number("lf_adjust", &v) || v < -128 || v > 127 || v != std::floor(v))
            return param_error("lf_adjust");
        d->lf_adjust = (i8)v;
    }
    d->fixing = 1;
    if (ink_param_present("fixing")) {
        const char *t = ink_param_text("fixing");
        if (!t || (strcmp(t, "on") && strcmp(t, "off")))
            return param_error("fixing");
        d->fixing = !strcmp(t, "on");
    }
    d->resolution_x = ink_param_number("resolution_x", &v) ? v : RES_1200;
    d->resolution_y = ink_param_number("resolution_y", &v) ? v : RES_600;
    d->render_resolution_x = ink_param_number("render_resolution_x", &v) ? v : RENDER_X;
    d->render_resolution_y = ink_param_number("render_resolution_y", &v) ? v : RENDER_Y;
    // Taken as given, but a divisor or replication below 1 (or a resolution that is not a
    // number above 0) cannot make a page.
    if (!(d->resolution_x > 0) || !(d->render_resolution_x > 0) || ratio(d->resolution_x, d->render_resolution_x) < 1)
        return param_error("render_resolution_x");
    if (!(d->resolution_y > 0) || !(d->render_resolution_y > 0) || ratio(d->resolution_y, d->render_resolution_y) < 1)
        return param_error("render_resolution_y");
    d->x_divisor = ratio(d->resolution_x, d->render_resolution_x);
    d->y_replication = ratio(d->resolution_y, d->render_resolution_y);
    if (d->x_divisor > WEMB_DOTS)
        return param_error("render_resolution_x");
    const char *j = ink_param_text("override_jpeg");
    d->jpeg_override = j && !strncmp(j, "sw", 2) ? 1 : j && !strncmp(j, "hw", 2) ? 2 : 0;
    return 1;
}

// The image area on the paper, its orientation, the page's size and matrix, and the margins.
int geometry(wemb_device *d)
{
    device_record &r = d->rec;
    f64 x0 = 0, y0 = 0, x1 = 0, y1 = 0, v;
    ink_param_number("image_area_min_x", &x0), ink_param_number("image_area_min_y", &y0);
    ink_param_number("image_area_max_x", &x1), ink_param_number("image_area_max_y", &y1);
    f64 pw = ink_param_number("paper_width", &v) && v > 0 ? v : x1 + 5;
    f64 ph = ink_param_number("paper_height", &v) && v > 0 ? v : y1 + 5;
    x0 = x0 < 5 ? 5 : x0, y0 = y0 < 5 ? 5 : y0;
    x1 = x1 > pw - 5 ? pw - 5 : x1, y1 = y1 > ph - 5 ? ph - 5 : y1;
    f64 aw = (i32)(x1 - x0), ah = (i32)(y1 - y0);
    if (aw <= 0 || ah <= 0)
        return param_error("image_area_max_x");
    f64 rx = d->resolution_x, ry = d->resolution_y, rrx = d->render_resolution_x, rry = d->render_resolution_y;
    f64 big = pw > ph ? pw : ph;
    f64 *m = r.default_matrix;
    if ((big > 297 && ph > pw) || (big <= 297 && ph <= pw)) {
        r.width = (i32)(rx * aw / d->x_divisor);
        r.height = (i32)(ah * ry / d->y_replication);
        m[0] = rrx, m[1] = 0, m[2] = 0, m[3] = -rry, m[4] = -rrx * x0, m[5] = rry * y0 + r.height;
        d->leading_margin = (i32)(ph - y1 - 5), d->trailing_margin = (i32)(y0 - 5);
        d->left_offset = (i32)(x0 - 5), d->right_offset = (i32)(pw - x1 - 5);
    } else {
        r.width = (i32)(ah * rx / d->x_divisor);
        r.height = (i32)(aw * ry / d->y_replication);
        m[0] = 0, m[1] = -rry, m[2] = -rrx, m[3] = 0, m[4] = rrx * y0 + r.width, m[5] = rry * x0 + r.height;
        d->leading_margin = (i32)(pw - x1 - 5), d->trailing_margin = (i32)(x0 - 5);
        d->left_offset = (i32)(ph - y1 - 5), d->right_offset = (i32)(y0 - 5);
    }
    if (r.width > line_dots(d))
        r.width = line_dots(d);
    if (r.width <= 0 || r.height <= 0)
        return param_error("image_area_max_x");
    r.x_resolution = (f32)(rx / d->x_divisor);
    r.y_resolution = (f32)(ry / d->y_replication);
    return 1;
}

int new_record(wemb_device *d)
{
    device_record &r = d->rec;
    static const device_ops ops = {
        [](device_record *dev, int converted, const char *) { return wemb_begin_page((wemb_device *)dev, converted); },
        [](device_record *dev, edil_band_buffer *band) { return wemb_put_band((wemb_device *)dev, (card_buffer *)band); },
        [](device_record *dev, int *repeat) { return wemb_end_page((wemb_device *)dev, repeat); },
        [](device_record *dev) { return ((wemb_device *)dev)->pages; },
        [](device_record *dev) { wemb_abort_page((wemb_device *)dev); },
        [](device_record *dev) { return wemb_destroy((wemb_device *)dev); },
        [](device_record *dev, edil_band_state *band) { return wemb_next_band_buffer((wemb_device *)dev, band); }};
    r.type_name = "wemb";
    r.ops = &ops;
    r.band_rows = 1;
    r.tone_step = 0.00390625f;
    if (!read_params(d) || !geometry(d))
        return 0;
    r.quality = pri_get_quality();
    r.antialias_samples = pri_get_antialias(r.x_resolution, r.y_resolution, r.quality, 1);
    r.flatness = pri_get_flatness_tolerance(r.x_resolution, r.y_resolution, r.quality, r.antialias_samples);
    r.render_colour_mode = 1;
    r.render_space = 4;
    if (const char *map = ink_param_text("output_color_map")) {
        if (!(d->color_map = pri_load_color_map(map)))
            return 0;
        int in = csc_input_channels(d->color_map), out = csc_output_channels(d->color_map);
        if (in != 3 || out != 3)
            return err_issue_ssdd(WEMB_ERR_COLOR_MAP, "output_color_map", map, in, out), 0;
        r.render_space = csc_input_space(d->color_map);
    }
    if (ink_param_present("halftone_screen"))
        return err_issue_s(WEMB_ERR_SCREEN, "halftone_screen"), 0;
    return 1;
}

// ---- Actions ----
// The first action parameter present in table order wins.
int read_action(wemb_device *d)
{
    d->action = ACT_NONE;
    for (int a = ACT_CLEAN; a <= ACT_SEND_COMMAND && !d->action; a++)
        if (ink_param_present(ACTION_PARAMS[a]))
            d->action = a;
    const char *t = nullptr;
    if (d->action == ACT_CLEAN) {
        t = "A";
        if (ink_param_present("head_clean_color")) {
            t = ink_param_text("head_clean_color");
            static const char *const OK[] = {"c", "C", "m", "M", "Y", "K"};
            int found = 0;
            for (const char *o : OK)
                found |= t && !strcmp(t, o);
            if (!found)
                return param_error("head_clean_color");
        }
    } else if (d->action == ACT_SEND_COMMAND) {
        t = ink_param_text("send_command");
        t = t ? t : "";
    } else if (d->action == ACT_CHART) {
        t = ink_param_text("pass_thru_binary_hs_chart");
        t = t ? t : "";
    }
    if (t && !(d->action_text = lib_strdup(t)))
        return err_no_memory(), 0;
    return 1;
}

// The raw command: the parameter's text as bytes when the parameter carries a non-zero number,
// otherwise a file whose lines together give the bytes.
int action_send_command(wemb_device *d)
{
    const char *arg = d->action_text;
    f64 flag = 0;
    const char *ignored;
    pri_get_param("send_command", &ignored, &flag);
    u8 bytes[256];
    u32 count = 0;
    if (flag != 0) {
        if (!wemb_hex_line(arg, strlen(arg), bytes, &count))
            return err_issue_ss(WEMB_ERR_BAD_BYTE, "send_command", "wemb_send_command_string"), 0;
    } else {
        if (!cnf_check(arg, "r"))
            return 0;
        stream *s = open_text(arg);
        if (!s)
            return err_pending() ? 0 : (err_issue_s(WEMB_ERR_COMMAND_FILE, arg), 0);
        if (!close_text(s, wemb_command_file_read(s, arg, bytes, &count), arg))
            return 0;
    }
    if (!count)
        return err_issue_ss(WEMB_ERR_EMPTY_COMMAND, "send_command", "wemb_send_command_string"), 0;
    return wemb_send_command(d, WEMB_CMD_RAW, bytes, count);
}

// A page that failed part way: the engine is told the page ends; the card is reset only when
// the work queued for the page does not finish (a reset costs the board's whole set-up).
int page_failed(wemb_device *d)
{
    wemb_abort_page(d);
    if (!si_wait_all())
        si_abort();
    return 0;
}

// A chart page: six one-bit planes of one size, each line of each plane in a raster block of its
// own, one engine line of 1728 bytes (one bit per dot) with error diffusion off.
int action_chart(wemb_device *d)
{
    ink_chart c;
    if (!ink_chart_open(&c, d->action_text, 1))
        return 0;
    const i32 keep = d->x_divisor;
    d->x_divisor = 8;   // 13824 dots of one bit
    const u32 last = c.height ? c.height - 1 : 0, bytes = WEMB_DOTS / 8;
    const int begun = page_commands(d);
    int ok = begun;
    if (ok) {
        si_reg_write(16, 255);
        si_reg_write(17, 53);
        si_reg_write(18, last & 0xffu);
        si_reg_write(19, (last >> 8) & 0xffu);
        si_reg_write(WEMB_REG_SETUP, si_reg_read(WEMB_REG_SETUP) & 0xe1u);
        si_reg_write(WEMB_REG_MODE, (si_reg_read(WEMB_REG_MODE) & 0xffu) | 0x40u);
    }
    for (u32 y = 0; ok && y < c.height; y++) {
        if (rip_aborted()) {
            ok = (err_issue(WEMB_ERR_ABORT), 0);
            break;
        }
        ok = ink_chart_read(&c, y);
        for (int k = 0; ok && k < WEMB_INKS; k++) {
            u32 tag;
            u8 *b = (u8 *)elm_malloc_board((i32)(bytes + 12), 4, &tag);
            if (!(ok = b != nullptr))
                break;
            wemb_block_bytes(d, WEMB_CMD_RASTER, nullptr, (u32)k, b, 12);
            memcpy(b + 12, c.line[k], bytes);   // zero beyond the plane's width
            ok = wemb_send_block(b, tag, bytes + 12, 0, nullptr);
        }
    }
    int repeat;
    ok = (ok && wemb_end_page(d, &repeat)) || (begun && page_failed(d));
    d->x_divisor = keep;
    ink_chart_close(&c);
    return ok;
}

// A page from a strip file: the file's geometry and rows, each strip decoded into the strip
// buffer and its rows sent as the rendered rows are.  Its pixels are device colours already.
int action_strip_file(wemb_device *d)
{
    ink_strips s;
    if (!ink_strips_open(&s))
        return 0;
    d->rec.width = s.width, d->rec.height = s.height;
    d->render_resolution_x = s.x_resolution, d->render_resolution_y = s.y_resolution;
    int ok = ink_strips_geometry(&s, d->resolution_x, d->resolution_y, &d->x_divisor, &d->y_replication) &&
             shading_tables(d) && alloc_buffers(d);
    const int host = d->host_decoded = ok && wemb_host_decoding(card_revision, d->jpeg_override, s.quality, s.lcc);
    d->host_colours = card_revision < 0x200;   // older cards take converted pages as they come
    const int begun = ok = ok && wemb_begin_page(d, 1);
    if (ok)
        setup_registers(d);
    auto row = [](void *device, u32 address) { return send_row_at((wemb_device *)device, address); };
    ok = ok && ink_strips_page(&s, host, row, d);
    int repeat;
    ok = (ok && wemb_end_page(d, &repeat)) || (begun && page_failed(d));
    d->host_colours = 0;
    ink_strips_close(&s);
    return ok;
}

int run_action(wemb_device *d)
{
    // Engine maintenance changes the machine: a confined job may not ask for it.
    if (d->action != ACT_NONE && cnf_on())
        return param_error(ACTION_PARAMS[d->action]);
    switch (d->action) {
    case ACT_CLEAN:
        return wemb_send_command(d, WEMB_CMD_CLEAN_COLOUR, d->action_text, 0) &&
               wemb_send_command(d, WEMB_CMD_CLEAN, nullptr, 0);
    case ACT_CHANGE_HEAD: return wemb_send_command(d, WEMB_CMD_CHANGE_HEAD, nullptr, 0);
    case ACT_EJECT: return wemb_send_command(d, WEMB_CMD_EJECT, nullptr, 0);
    case ACT_POWER_OFF: return wemb_send_command(d, WEMB_CMD_POWER_OFF, nullptr, 0);
    case ACT_SEND_COMMAND: return action_send_command(d);
    case ACT_CHART: return action_chart(d);
    case ACT_STRIP_FILE: return action_strip_file(d);
    default: return 1;
    }
}

// The head-shading tables (the defaults, or the file the parameter names) and their card form:
// per group and table 256 entries of 8 bytes whose first word holds, in byte lane l, the value of
// the group's ink l.
int shading_tables(wemb_device *d)
{
    const char *name = ink_param_text("head_shade_tables");
    if (name && !cnf_check(name, "r"))
        return 0;
    if (!wemb_load_head_shading(name, &d->shading))
        return 0;
    i32 n = d->shading.valid;
    u32 *t = (u32 *)elm_malloc_board(2 * n * 2048, 16, &d->card_shading_tag);
    if (!t)
        return 0;
    d->card_shading = t;
    for (int g = 0; g < 2; g++)
        for (i32 k = 0; k < n; k++) {
            u32 *e = t + ((size_t)g * (size_t)n + (size_t)k) * 512;
            const u8 *ink[3];
            for (int l = 0; l < 3; l++)
                ink[l] = wemb_shading_table(&d->shading, 3 * g + l, k);
            for (u32 v = 0; v < 256; v++)
                e[2 * v] = ink[0][v] | (u32)ink[1][v] << 8 | (u32)ink[2][v] << 16, e[2 * v + 1] = 0;
        }
    return 1;
}

int alloc_buffers(wemb_device *d)
{
    i32 bytes = 4 * d->rec.width;
    if (!(d->row = (u32 *)elm_malloc_board(bytes, 16, &d->row_tag)))
        return 0;
    for (int g = 0; g < 2; g++)
        if (!(d->lanes[g] = (u32 *)elm_malloc_board(bytes, 16, &d->lanes_tag[g])) ||
            !(d->shaded[g] = (u32 *)elm_malloc_board(bytes + 4, 16, &d->shaded_tag[g])))
            return 0;
    memset(d->row, 0xff, (size_t)bytes);
    return 1;
}

int on_engine_board(void) { return si_board_open() && si_board_type() == 512; }

// The raster block of one engine line: six slices of a raster header and the line's bytes (zero
// where nothing is written).
u8 *line_block(wemb_device *d, u32 *tag, u32 *length)
{
    u32 slice = (u32)line_dots(d) + 12;
    u8 *b = (u8 *)elm_malloc_board((i32)(WEMB_INKS * slice), 4, tag);
    if (!b)
        return nullptr;
    memset(b, 0, (size_t)WEMB_INKS * slice);
    for (u32 k = 0; k < WEMB_INKS; k++)
        wemb_block_bytes(d, WEMB_CMD_RASTER, nullptr, k, b + k * slice, 12);
    *length = WEMB_INKS * slice;
    return b;
}

int page_commands(wemb_device *d)
{
    u8 lf = (u8)d->lf_adjust;
    return wemb_send_command(d, WEMB_CMD_PAGE, nullptr, 0) && wemb_send_command(d, WEMB_CMD_MEDIA, nullptr, 0) &&
           wemb_send_command(d, WEMB_CMD_LF_ADJUST, &lf, 0) && wemb_send_command(d, WEMB_CMD_LEADING, nullptr, 0);
}

}  // namespace

// Only cards before revision 0x200 decode on the host, unless "override_jpeg" asks for the card;
// then for fine quality, for strips coded with the colour transform (the library turns the
// colours back itself), or when "override_jpeg" asks for it.
int wemb_host_decoding(u32 revision, int jpeg_override, int quality, int lcc)
{
    if (revision >= 0x200 || jpeg_override == 2)
        return 0;
    return quality > 80 || lcc || jpeg_override == 1;
}

// ---- Error-diffusion tables ----
int wemb_weight_tables(const u8 w[8], u8 t[WEMB_RAMS][256])
{
    u32 sum = 0;
    for (int k = 0; k < 7; k++)
        sum += w[k];
    sum &= 0xffu;
    if (!sum || w[7] > 6)
        return 0;
    memset(t, 0, WEMB_RAMS * 256);
    for (u32 j = 0; j < 256; j++) {
        if (j == 128)
            continue;
        u32 h = j < 128 ? j : 256 - j, total = 0;
        u8 dk[7];
        for (int k = 0; k < 7; k++)
            total += dk[k] = (u8)((w[k] * h) / sum);
        if ((total & 0xffu) != (h & 0xffu))
            dk[w[7]] = (u8)(dk[w[7]] + (h - total));
        if (j > 128)
            for (u8 &x : dk)
                x = (u8)(-x & 0x3f);
        auto hi = [&](int k) { return (u8)((dk[k] >> 4) & 3); };
        t[0][j] = (u8)(hi(0) | hi(1) << 2);
        t[1][j] = (u8)(hi(5) | hi(6) << 2);
        t[2][j] = dk[0] & 15;
        t[3][j] = dk[5] & 15;
        t[4][j] = dk[2] & 15;
        t[5][j] = dk[3] & 15;
        t[6][j] = dk[1] & 15;
        t[7][j] = dk[6] & 15;
        t[8][j] = hi(2);
        t[9][j] = (u8)(hi(3) | hi(4) << 2);
        t[11][j] = dk[4] & 15;
    }
    return 1;
}

// One line of hexadecimal byte tokens separated by spaces and commas, added to bytes[*count];
// 0 for a bad token or more than 256 bytes.
int wemb_hex_line(const char *line, size_t n, u8 *bytes, u32 *count)
{
    size_t i = 0;
    while (i < n) {
        while (i < n && strchr(" ,\t\r", line[i]))
            i++;
        size_t start = i;
        while (i < n && isxdigit((unsigned char)line[i]))
            i++;
        if (i == start) {
            if (i == n)
                break;
            return 0;
        }
        if (i - start > 2 || (i < n && !strchr(" ,\t\r", line[i])) || *count == 256)
            return 0;
        bytes[(*count)++] = (u8)strtoul(std::string(line + start, i - start).c_str(), nullptr, 16);
    }
    return 1;
}

int wemb_ram_file_read(stream *s, const char *name, u8 tables[WEMB_RAMS][256])
{
    ink_text t;
    ink_text_start(&t, s, name);
    int got = 0, r = 1;
    while (got < WEMB_RAMS * 256 && (r = ink_text_next(&t)) == 1) {
        const char *p = t.line;
        unsigned v;
        int used = 0;
        while (got < WEMB_RAMS * 256 && sscanf(p, " %x%n", &v, &used) == 1 && v <= 255) {
            tables[RAM_ORDER[got / 256].table][got % 256] = (u8)v;
            got++;
            p += used;
        }
        if (got < WEMB_RAMS * 256 && !ink_rest_blank(p))
            break;
    }
    if (r >= 0 && got < WEMB_RAMS * 256)
        err_issue_s(ERR_HT_FILE, name);
    return got == WEMB_RAMS * 256;
}

int wemb_command_file_read(stream *s, const char *name, u8 bytes[256], u32 *count)
{
    ink_text t;
    ink_text_start(&t, s, name);
    int r, ok = 1;
    while (ok && (r = ink_text_next(&t)) == 1)
        ok = wemb_hex_line(t.line, (size_t)t.length, bytes, count) || (err_issue_s(WEMB_ERR_COMMAND_LINE, name), 0);
    return ok && r == 0;
}

// The engine's set-up registers, then the twelve RAMs from the weights (w0..w6 and the remainder
// index) or, without them, from the RAM load file.
int wemb_ed_tables(wemb_device *d, const char *weights_text)
{
    setup_registers(d);
    u8 tables[WEMB_RAMS][256];
    if (weights_text) {
        int v[8], n = sscanf(weights_text, "%d %d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                             &v[7]);
        for (int k = 0; k < 8 && n == 8; k++)
            d->ed_weights[k] = (u8)v[k];
        if (n != 8 || d->ed_weights[7] > 6)
            return err_issue_s(WEMB_ERR_WEIGHTS, "halftone_ed_weights"), 0;
        if (!wemb_weight_tables(d->ed_weights, tables))
            return err_issue_s(WEMB_ERR_WEIGHTS_ZERO, "halftone_ed_weights"), 0;
    } else if (!ram_file_tables(tables)) {
        return 0;
    }
    load_rams(tables);
    return 1;
}

// ---- Page operations ----
int wemb_begin_page(wemb_device *d, int converted)
{
    d->first_call = 1;
    // The six-ink chain is the one "taffo" builds: render colours (through the output colour
    // map) to the six inks, picked by two card converters.
    release_converters(d);
    taffo_device chain{};
    chain.color_map = d->color_map;
    if (!taffo_colour_chain(&chain, converted))
        return 0;
    d->conv[0] = chain.conv[0], d->conv[1] = chain.conv[1];
    d->rows_done = 0;
    d->table_index = 0;
    return page_commands(d);
}

edil_band_state *wemb_next_band_buffer(wemb_device *d, edil_band_state *band)
{
    if (d->first_call) {
        d->first_call = 0;
        band->line = d->row;
        return band;
    }
    if (!wemb_send_row(d))
        return nullptr;
    if (++d->rows_done >= d->rec.height) {
        band->line = nullptr;
        return nullptr;
    }
    band->line = d->row;
    return band;
}

// The row in the row buffer: converted into the two lane buffers, then for each copy head-shaded
// through the line's tables and packed ink by ink into one raster block, which goes to the
// engine once the card has filled it.
namespace {

// The row at card address row (width 32-bit pixels) as engine lines.
int send_row_at(wemb_device *d, u32 row)
{
    if (!si_wait_all())
        return 0;
    i32 n = line_dots(d), x = (i32)(d->left_offset * d->render_resolution_x), w = d->rec.width;
    x = x > n ? n : x < 0 ? 0 : x;
    if (x + w > n)
        w = n - x;
    command_queue *q = queue();
    for (int g = 0; w > 0 && g < 2; g++) {
        if (d->host_colours) {   // straight into the lane buffers, which the card reads next
            const u8 *p = (const u8 *)(uintptr_t)row;
            u8 *o = (u8 *)d->lanes[g];
            const u8 *const in[3] = {p, p + 1, p + 2};
            u8 *const out[3] = {o, o + 1, o + 2};
            if (!csc_convert(d->conv[g], w, in, out, 4, 4))
                return 0;
        } else if (!sds_csc_emit(d->conv[g], q, row, 1, addr(d->lanes[g]), 1, (u32)w)) {
            return 0;
        }
    }
    // The renderer draws the next row into the row buffer once this returns: the row must be in
    // the lane buffers by then.
    if (!si_wait_all())
        return 0;
    u32 slice = (u32)n + 12;
    for (i32 c = 0; c < d->y_replication; c++) {
        u32 tag, length;
        u8 *block = line_block(d, &tag, &length);
        if (!block)
            return 0;
        int ok = 1;
        for (int g = 0; ok && w > 0 && g < 2; g++) {
            const u32 *table = d->card_shading + ((size_t)g * (size_t)d->shading.valid + (size_t)d->table_index) * 512;
            ok = sds_table_block(q, addr(d->lanes[g]), addr(d->shaded[g]), (u32)w, 0, 0, 0, addr(table), TABLE_KIND);
            command_entry *e = ok ? si_queue_reserve(q, 3) : nullptr;
            ok = e != nullptr;
            for (int l = 0; ok && l < 3; l++)
                e[l] = command_entry{{0x90000000u | (u32)w, 0xcd0000c0u, addr(d->shaded[g]) + (u32)l, SAMPLE_32,
                                      0xe40030c0u, addr(block + (3 * g + l) * slice + 12 + (u32)x), 0, 0}};
            if (ok)
                si_queue_commit(q, 3);
        }
        if (!ok) {
            si_wait_all();
            elm_free(block, tag);
            return 0;
        }
        if (!wemb_send_block(block, tag, length, 1, nullptr))
            return 0;
        d->table_index = (d->table_index + 1) % d->shading.valid;
    }
    return 1;
}

}  // namespace

int wemb_send_row(wemb_device *d) { return send_row_at(d, addr(d->row)); }

// Bands handed over whole go row by row through the row buffer.
int wemb_put_band(wemb_device *d, card_buffer *band)
{
    u32 row_bytes = (u32)d->rec.width * 4, rows = band->size / row_bytes;
    const u8 *px = si_wait_all() ? (const u8 *)card_buffer_pixels(band) : nullptr;
    int ok = px != nullptr;
    for (u32 i = 0; ok && i < rows && d->rows_done < d->rec.height; i++) {
        memcpy(d->row, px + (size_t)i * row_bytes, row_bytes);
        ok = wemb_send_row(d);
        d->rows_done++;
    }
    if (px)
        card_buffer_unpixels(band);
    card_buffer_drop(band);
    return ok;
}

int wemb_end_page(wemb_device *d, int *repeat)
{
    if (repeat)
        *repeat = 0;
    for (int i = 0; i < WEMB_BLANK_LINES; i++) {
        u32 tag, length;
        u8 *b = line_block(d, &tag, &length);
        if (!b || !wemb_send_block(b, tag, length, 1, nullptr))
            return 0;
    }
    if (!wemb_send_command(d, WEMB_CMD_TRAILING, nullptr, 0))
        return 0;
    d->pages++;
    return 1;
}

void wemb_abort_page(wemb_device *d)
{
    u32 tag, length, seq;
    u8 *b = wemb_build_block(d, WEMB_CMD_PAGE, nullptr, 0, &tag, &length);
    if (b && wemb_send_block(b, tag, length, 0, &seq))
        si_wait_sequence(seq);
}

int wemb_destroy(wemb_device *d)
{
    int ok = si_wait_all();
    record_free(d);
    return ok;
}

// ---- Registration and opening ----
// A bare record (flag 0) runs no maintenance action: only the opening that prints does.
device_record *wemb_open(int flag, void *, void *)
{
    if (!on_engine_board())
        return err_issue(WEMB_ERR_BOARD), nullptr;
    if (ink_param_present("disable_error_diffusion"))
        si_reg_write(WEMB_REG_MODE, (si_reg_read(WEMB_REG_MODE) & 0xffu) | 0x40u);
    if (ink_param_present("dunny_mode")) {
        si_reg_write(WEMB_REG_MODE, (si_reg_read(WEMB_REG_MODE) & 0xffu) | 0x80u);
    } else {
        while (!wemb_link_ready()) {
            if (rip_aborted())
                return err_issue(WEMB_ERR_ABORT), nullptr;
            os_sleep(100);
        }
    }
    wemb_device *d = (wemb_device *)lib_calloc_or_fail(1, sizeof *d);
    if (!d)
        return nullptr;
    int ok = new_record(d) && wemb_ed_tables(d, ink_param_text("halftone_ed_weights"));
    if (ok && ink_param_present("status_test")) {
        unsigned hex = 0;
        int dec = 0;
        const char *t = ink_param_text("status_test");
        u32 v[2];
        ok = (t && sscanf(t, "%x,%d", &hex, &dec) == 2) || param_error("status_test");
        v[0] = hex, v[1] = (u32)dec;
        ok = ok && wemb_send_command(d, WEMB_CMD_STATUS_TEST, v, 0);
    }
    ok = ok && read_action(d);
    if (ok && d->action == ACT_NONE)
        ok = shading_tables(d) && alloc_buffers(d);
    else if (ok && flag)
        ok = run_action(d);
    if (!ok) {
        si_wait_all();
        record_free(d);
        return nullptr;
    }
    return &d->rec;
}

int wemb_register_device(void)
{
    card_family_set("wemb", wemb_board_select, wemb_board_deselect, nullptr);
    card_family_set_close("wemb", wemb_close_all);
    return pri_register_device("wemb", "printer", wemb_open, nullptr, nullptr);
}
