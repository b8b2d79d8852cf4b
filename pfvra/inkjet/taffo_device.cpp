// The "taffo" device: registration and board selection, the record its open builds from the
// device parameters, the page operations and the maintenance actions that run at open.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/inkjet/flab.h"
#include "pfvra/inkjet/ink_pass.h"
#include "pfvra/inkjet/ink_text.h"
#include "pfvra/inkjet/taffo.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/os/os.h"
#include "pfvra/pri/pri_place.h"
#include "pfvra/si/card.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"

namespace {

// Dots per mm: 1200 / 25.4 and 600 / 25.4 for the engine, and 400 / 25.4 by 300 / 25.4 as the
// default rendering grid. With the defaults new_record gets an x divisor of 1200 / 400 = 3 and a y
// replication of 600 / 300 = 2.
const f64 RES_1200 = 47.24409448818898, RES_600 = 23.62204724409449;
const f64 RENDER_X = 15.748031496062993, RENDER_Y = 11.811023622047244;
const u32 FILE_LIMIT = 1u << 20;   // command and ROM files are read whole, up to this size

// The values index ACTION_PARAMS and, up to ACT_LF_PRINT, the SIMPLE table in run_action, so all
// three must keep the same order. The order also decides which action wins when a job names
// several.
enum {
    ACT_NONE, ACT_CLEAN, ACT_CHANGE_HEAD, ACT_EJECT, ACT_POWER_OFF, ACT_SLEEP, ACT_WAKE_UP, ACT_TEST_PRINT,
    ACT_LF_PRINT, ACT_LF_ADJUST, ACT_WRITE_LCD, ACT_REGISTRATION, ACT_LINEFEED, ACT_ROM_WRITE, ACT_SEND_COMMAND,
    ACT_CHART, ACT_STRIP_FILE
};
const char *const ACTION_PARAMS[] = {nullptr,      "head_clean",          "change_head_or_ink", "EjectPaperC",
                                     "PowerOff",   "Sleep",               "WakeUp",             "TestPrint",
                                     "LFPrint",    "LFAdjust",            "write_lcd",          "head_registration",
                                     "linefeed_adjustment", "ROM_write", "send_command", "pass_thru_binary_hs_chart",
                                     "ZOZ_pass_thru"};


// An absent parameter (null) is no error: *to keeps its value and the result is 1. A result of 0
// means memory ran out, and the error is already raised.
int dup_text(char **to, const char *from)
{
    if (!from)
        return 1;
    return (*to = lib_strdup(from)) ? 1 : (err_no_memory(), 0);
}

// An absent or unknown text gives 0, which is also the code of the first name in both tables used
// here ("roll", "normal"), so such a text acts as that default.
u8 code_of(const char *t, const char *const *names, const u8 *codes, int n)
{
    for (int i = 0; t && i < n; i++)
        if (!strcmp(t, names[i]))
            return codes[i];
    return 0;
}

// Also takes a record that taffo_open gave up on halfway. The record starts zeroed, so whatever
// was not reached is still null here; when new_record fails, for instance, the halftone set and
// the head-shading tables are.
void record_free(taffo_device *d)
{
    if (!d)
        return;
    taffo_free_line_buffers(d);
    taffo_release_chain(d);
    if (d->color_map)
        csc_release(d->color_map);
    taffo_halftone_free(d->halftone);
    taffo_shading_free(d->head_shading);
    lib_free(d->action_text);
    lib_free(d->color_map_name);
    lib_free(d->head_shade_name);
    lib_free(d->halftone_name);
    lib_free(d);
}

// A whole file as text (null: it does not open; *failed when it opened but could not be read).
char *read_file(const char *name, u32 *length, int *failed)
{
    *failed = 0;
    // Notes whether an error was already waiting before the open. Just the failed open's own error
    // is cleared below, and an earlier one stays for the caller.
    int pending = err_pending();
    stream *s = stream_open(rip.general_chain, name, "rb");
    if (!s) {
        if (!pending)
            err_clear();
        return nullptr;
    }
    char *buf = (char *)lib_alloc(FILE_LIMIT + 1);
    // Asks for one byte more than the limit, so that a file of exactly FILE_LIMIT bytes can be
    // told from a longer one. A file that passes the check below leaves at least one byte of the
    // buffer free for the terminator.
    u32 n = buf ? stream_read(buf, 1, FILE_LIMIT + 1, s) : 0;
    int closed = stream_close(s) == 0;
    if (!buf || n > FILE_LIMIT || !closed) {
        lib_free(buf);
        *failed = 1;
        return !buf ? (err_no_memory(), nullptr) : (err_issue_s(closed ? TAFFO_ERR_FILE_FORMAT : TAFFO_ERR_FILE_CLOSE, name), nullptr);
    }
    buf[n] = 0;
    *length = n;
    return buf;
}

// `file` just picks the error: a bad line of a file is reported under the file's name, a bad
// parameter text under "send_command". A blank line gives no bytes and counts as success without
// anything being sent.
int send_raw_line(taffo_device *d, const char *line, size_t n, const char *file)
{
    u8 bytes[256];
    u32 count;
    if (!taffo_hex_command(line, n, bytes, &count))
        return file ? err_issue_s(TAFFO_ERR_FILE_FORMAT, file) : err_issue_s(TAFFO_ERR_SEND_COMMAND, "send_command"), 0;
    return !count || taffo_send_command(d, TAFFO_CMD_RAW, 0, bytes, count, 0);
}

// Raw commands: a file of lines of hexadecimal bytes, or the parameter's text itself as one.
int action_send_command(taffo_device *d)
{
    const char *arg = d->action_text ? d->action_text : "";
    u32 n = 0;
    int failed;
    // A text that may not be read as a file, or does not open as one, is taken as the command
    // itself. A file that opened but could not be read ends the action instead, so its name is
    // never parsed as hexadecimal bytes.
    char *file = cnf_check(arg, "r") ? read_file(arg, &n, &failed) : (err_clear(), failed = 0, nullptr);
    if (failed)
        return 0;
    if (!file)
        return send_raw_line(d, arg, strlen(arg), nullptr);
    int ok = 1;
    // Steps over each newline. For "1B 40\n0C" (n = 8) the lines start at 0 and 6, and the last
    // step goes to 9, past the end, which stops the loop although no final newline was there.
    for (char *line = file; ok && line < file + n;) {
        char *nl = (char *)memchr(line, '\n', (size_t)(file + n - line));
        size_t len = nl ? (size_t)(nl - line) : (size_t)(file + n - line);
        ok = send_raw_line(d, line, len, arg);
        line += len + 1;
    }
    lib_free(file);
    return ok;
}

// "<file> <byte> <address>": the ROM header, then each line of the file as a raw command.
int action_rom_write(taffo_device *d)
{
    char name[256];
    unsigned byte, address;
    // The width 255 leaves room for the terminator in name[256]. The name ends at the first white
    // space, so a path with spaces cannot be given. Both numbers are read as hexadecimal, and the
    // low 8 bits of the first one are used.
    if (!d->action_text || sscanf(d->action_text, "%255s %x %x", name, &byte, &address) != 3)
        return err_issue_s(TAFFO_ERR_SEND_COMMAND, "ROM_write"), 0;
    u32 n = 0;
    int failed;
    // Unlike action_send_command there is no fallback to the text: a file that is refused or does
    // not open fails the action.
    if (!cnf_check(name, "r"))
        return 0;
    char *file = read_file(name, &n, &failed);
    if (!file)
        return failed ? 0 : (err_issue_s(TAFFO_ERR_FILE_OPEN, d->action_text), 0);
    u8 b = (u8)byte;
    int ok = n > 0 || (err_issue_s(TAFFO_ERR_FILE_FORMAT, name), 0);
    // The header is built from the byte count of the whole file, so the loop below has to send
    // exactly n bytes, newlines included.
    ok = ok && taffo_send_command(d, TAFFO_CMD_ROM_HEADER, 0, &b, n, address);
    // The file's bytes go out as they are, not as hexadecimal text. A piece ends after a newline
    // or at 255 bytes, which keeps it within the 256 bytes a raw command may hold: a line of 600
    // bytes goes as 255, 255 and 90. Each piece has at least one byte, so the loop always
    // advances.
    for (char *line = file; ok && line < file + n;) {
        char *nl = (char *)memchr(line, '\n', (size_t)(file + n - line));
        size_t len = nl ? (size_t)(nl - line) + 1 : (size_t)(file + n - line);
        if (len > 255)
            len = 255;
        ok = taffo_send_command(d, TAFFO_CMD_RAW, 0, line, (u32)len, 0);
        line += len;
    }
    lib_free(file);
    return ok;
}

// A chart page: the six one-bit planes written line by line straight into the engine's line
// buffers.
int action_chart(taffo_device *d)
{
    ink_chart c;
    if (!ink_chart_open(&c, d->action_text, 0))
        return 0;
    int ok = taffo_begin_page(d, 1);
    for (u32 y = 0; ok && y < c.height; y++) {
        // Checked once per row, so an abort takes effect between two chart lines. The chart is
        // still closed below, but the page is neither ended nor counted.
        if (rip_aborted()) {
            ok = (err_issue(TAFFO_ERR_ABORT), 0);
            break;
        }
        ok = ink_chart_read(&c, y) && taffo_hs_chart_line(d, c.line, (i32)c.width);
    }
    int repeat;
    ok = ok && taffo_end_page(d, &repeat);
    ink_chart_close(&c);
    return ok;
}

// A page from a strip file: the file's geometry, each strip decoded on the card into the strip
// buffer and its rows sent as engine lines.  Its pixels are device colours already.
int action_strip_file(taffo_device *d)
{
    ink_strips s;
    if (!ink_strips_open(&s))
        return 0;
    // The strip file's own geometry replaces what new_record worked out from the parameters.
    d->rec.width = s.width, d->rec.height = s.height;
    d->render_resolution_x = s.x_resolution, d->render_resolution_y = s.y_resolution;
    auto row = [](void *device, u32 address) { return taffo_emit_line((taffo_device *)device, address, nullptr); };
    // The geometry must come before taffo_begin_page: it sets x_divisor, and a raster download is
    // sized as TAFFO_DOTS / x_divisor plus 12 words (13824 / 3 + 12 = 4620 for a divisor of 3).
    int ok = ink_strips_geometry(&s, d->resolution_x, d->resolution_y, &d->x_divisor, &d->y_replication) &&
             taffo_begin_page(d, 1) && ink_strips_page(&s, 0, row, d);
    int repeat;
    ok = ok && taffo_end_page(d, &repeat);
    ink_strips_close(&s);
    return ok;
}

int run_action(taffo_device *d)
{
    // Indexed by action, with fillers for ACT_NONE and ACT_CLEAN. It ends at ACT_LF_PRINT, and
    // each later action has its own case below; a new action without a case would make the default
    // branch read past the table.
    static const int SIMPLE[] = {0, 0, TAFFO_CMD_CHANGE_HEAD, TAFFO_CMD_EJECT, TAFFO_CMD_POWER_OFF, TAFFO_CMD_SLEEP,
                                 TAFFO_CMD_WAKE_UP, TAFFO_CMD_TEST_PRINT, TAFFO_CMD_LF_PRINT};
    // Engine maintenance changes the machine: a confined job may not ask for it.
    if (d->action != ACT_NONE && cnf_on())
        return err_issue_s(TAFFO_ERR_SEND_COMMAND, ACTION_PARAMS[d->action]), 0;
    switch (d->action) {
    case ACT_NONE: return 1;
    case ACT_CLEAN:
        // The colour goes first and the cleaning starts only if that command succeeded.
        return taffo_send_command(d, TAFFO_CMD_CLEAN_COLOUR, 0, d->action_text, 0, 0) &&
               taffo_send_command(d, TAFFO_CMD_CLEAN, 0, nullptr, 0, 0);
    case ACT_LF_ADJUST: {
        f64 v = 0;
        ink_param_number("LFAdjust", &v);
        // The value must fit one signed byte, and anything outside becomes 0, so 200 is sent as 0.
        // The command builder reads the object as an f64 and drops the fraction: -3.7 goes out as
        // -3, the byte 0xFD.
        f64 b = v >= -128 && v <= 127 ? v : 0;
        return taffo_send_command(d, TAFFO_CMD_LF_ADJUST, 0, &b, 0, 0);
    }
    case ACT_WRITE_LCD: return taffo_send_command(d, TAFFO_CMD_DISPLAY, 0, d->action_text ? d->action_text : "", 0, 0);
    case ACT_REGISTRATION: return taffo_send_command(d, TAFFO_CMD_REGISTRATION, 0, d->action_text, 0, 0);
    case ACT_LINEFEED: return taffo_send_command(d, TAFFO_CMD_LINEFEED, 0, d->action_text, 0, 0);
    case ACT_ROM_WRITE: return action_rom_write(d);
    case ACT_SEND_COMMAND: return action_send_command(d);
    case ACT_STRIP_FILE: return action_strip_file(d);
    case ACT_CHART: return action_chart(d);
    default: return taffo_send_command(d, SIMPLE[d->action], 0, nullptr, 0, 0);
    }
}

// The action parameters in table order: the last one present wins.
int read_action(taffo_device *d)
{
    for (int a = ACT_CLEAN; a <= ACT_STRIP_FILE; a++)
        if (ink_param_present(ACTION_PARAMS[a]))
            d->action = a;
    lib_free(d->action_text);
    d->action_text = nullptr;
    const char *t = nullptr;
    switch (d->action) {
    case ACT_CLEAN: {
        t = ink_param_text("head_clean_color");
        static const char OK[] = "cCmMYKA";
        static const char *const LETTER[] = {"c", "C", "m", "M", "Y", "K", "A"};
        // Only the first letter counts, and case matters: "Cyan" selects "C", while "yellow" is
        // not in the list and falls back to "A". The test of *t is needed because strchr also
        // finds the terminator, which would index past LETTER.
        t = t && *t && strchr(OK, *t) ? LETTER[strchr(OK, *t) - OK] : "A";
        break;
    }
    case ACT_WRITE_LCD: t = ink_param_text("write_lcd"); t = t ? t : ""; break;
    // The default has as many numbers as the command builder scans for: two here, six for the line
    // feeds.
    case ACT_REGISTRATION: t = ink_param_text("head_registration"); t = t ? t : "0 0"; break;
    case ACT_LINEFEED: t = ink_param_text("linefeed_adjustment"); t = t ? t : "0 0 0 0 0 0"; break;
    case ACT_ROM_WRITE:
        t = ink_param_text("ROM_write");
        // Without a text the action is dropped altogether. An action earlier in the table that was
        // also asked for has been overwritten by now and does not run either.
        if (!t || !*t)
            d->action = ACT_NONE;
        break;
    case ACT_SEND_COMMAND: t = ink_param_text("send_command"); break;
    case ACT_CHART: t = ink_param_text("pass_thru_binary_hs_chart"); break;
    default: break;
    }
    return dup_text(&d->action_text, t);
}

int read_params(taffo_device *d)
{
    f64 v;
    d->halftone_name = nullptr;
    // The record holds its own copies, which record_free releases, also when a later step of the
    // opening fails.
    if (!dup_text(&d->halftone_name, ink_param_text("edc_filename")) || !dup_text(&d->color_map_name, ink_param_text("output_color_map")) ||
        !dup_text(&d->head_shade_name, ink_param_text("head_shade_tables")))
        return 0;
    d->eddy_compatible = ink_param_present("eddy_compatible");
    d->dummy_mode = ink_param_present("dunny_mode");
    d->print_passes = 4;
    // Just the pass counts for which the engine's media command has a code are taken; 3, for
    // example, leaves the default of 4.
    if (ink_param_number("print_passes", &v) && (v == 1 || v == 2 || v == 4 || v == 8))
        d->print_passes = (u8)v;
    static const char *const SOURCES[] = {"roll", "cut", "manual"};
    static const u8 SOURCE_CODES[] = {0, 8, 16};
    d->paper_source = code_of(ink_param_text("paper_source"), SOURCES, SOURCE_CODES, 3);
    static const char *const MEDIA[] = {"normal", "sticker film", "film", "double side"};
    static const u8 MEDIA_CODES[] = {0, 4, 8, 16};
    d->media = code_of(ink_param_text("media_type"), MEDIA, MEDIA_CODES, 4);
    const char *fix = ink_param_text("fixing");
    d->fixing = !(fix && !strcmp(fix, "off"));
    d->resolution_x = RES_1200;
    // The engine resolution across must match one of the two constants almost exactly. A rounded
    // value such as 23.622 is off by about 0.00005, so it is ignored and 1200 dpi stays.
    if (ink_param_number("resolution_x", &v) && (std::fabs(v - RES_1200) < 1e-9 || std::fabs(v - RES_600) < 1e-9))
        d->resolution_x = v;
    d->resolution_y = ink_param_number("resolution_y", &v) && v > 0 ? v : RES_600;
    // A rendering resolution above the engine's is ignored, because each rendered pixel covers a
    // whole number of engine dots, at least one.
    d->render_resolution_x = ink_param_number("render_resolution_x", &v) && v > 0 && v <= d->resolution_x ? v : RENDER_X;
    d->render_resolution_y = ink_param_number("render_resolution_y", &v) && v > 0 && v <= d->resolution_y ? v : RENDER_Y;
    return read_action(d);
}

// Whole multiples: a ratio a rounding step below an integer is that integer.
i32 ratio(f64 a, f64 b) { return (i32)(a / b + 1e-9); }

int new_record(taffo_device *d)
{
    device_record &r = d->rec;
    if (!read_params(d))
        return 0;
    // One static table serves all records of this type. The casts from device_record to
    // taffo_device hold because rec is the first member of taffo_device.
    static const device_ops ops = {
        [](device_record *dev, int converted, const char *) { return taffo_begin_page((taffo_device *)dev, converted); },
        [](device_record *dev, edil_band_buffer *band) { return taffo_put_band((taffo_device *)dev, (card_buffer *)band); },
        [](device_record *dev, int *repeat) { return taffo_end_page((taffo_device *)dev, repeat); },
        [](device_record *dev) { return ((taffo_device *)dev)->pages; },
        [](device_record *dev) { taffo_abort_page((taffo_device *)dev); },
        [](device_record *dev) { return taffo_destroy((taffo_device *)dev); },
        nullptr};
    r.type_name = "taffo";
    r.ops = &ops;
    // One row per band: taffo_put_band asks for the card address of row 0 and emits a single line.
    r.band_rows = 1;
    r.tone_step = 0.00390625f;
    d->x_divisor = ratio(d->resolution_x, d->render_resolution_x);
    d->y_replication = ratio(d->resolution_y, d->render_resolution_y);
    if (d->x_divisor < 1)
        d->x_divisor = 1;
    // Can happen when resolution_y is set below the default rendering resolution: 10 / 11.81
    // truncates to 0, and the division below would then be by zero.
    if (d->y_replication < 1)
        d->y_replication = 1;
    // The resolution the renderer gets is recomputed from the whole divisor and may differ from
    // the one asked for. At 1200 dpi a wish for 20 dots per mm gives 47.24 / 20 = 2.36, so the
    // divisor is 2 and rendering runs at 23.62.
    r.x_resolution = (f32)(d->resolution_x / d->x_divisor);
    r.y_resolution = (f32)(d->resolution_y / d->y_replication);
    r.quality = pri_get_quality();
    r.antialias_samples = pri_get_antialias(r.x_resolution, r.y_resolution, r.quality, 1);
    r.flatness = pri_get_flatness_tolerance(r.x_resolution, r.y_resolution, r.quality, r.antialias_samples);
    r.render_colour_mode = 1;
    f64 x0 = 0, y0 = 0, x1 = 0, y1 = 0, v;
    ink_param_number("image_area_min_x", &x0), ink_param_number("image_area_min_y", &y0);
    ink_param_number("image_area_max_x", &x1), ink_param_number("image_area_max_y", &y1);
    d->paper_width = ink_param_number("paper_width", &v) && v > 0 ? v : x1 + 5;
    d->paper_height = ink_param_number("paper_height", &v) && v > 0 ? v : y1 + 5;
    f32 w = (f32)(x1 - x0), h = (f32)(y1 - y0);
    // Portrait paper up to 297 mm high has its image area turned: on 210 x 297 an area of 200 x
    // 287 is placed as 287 x 200. Paper of 297 x 420 is left as it is.
    if (d->paper_width < d->paper_height && d->paper_height <= 297)
        std::swap(w, h);
    pri_paper custom = {w, h, 0, 0, w, h, "CUSTOM", 0};
    i32 xo, yo, index = 0;
    if (!pri_place_image(&r.width, &r.height, &xo, &yo, r.default_matrix, &index, r.x_resolution, r.y_resolution, 1,
                         &custom, nullptr, nullptr))
        return 0;
    // The placement call can succeed and still leave a negative index; that is turned into a
    // placement error here.
    if (index < 0)
        return pri_place_error(), 0;
    // Cuts to whole mm and never goes below 0. With a paper height of 297 and y1 = 280.5 the
    // leading margin is 11.5, kept as 11; with y0 = 3 the trailing margin is -2, kept as 0.
    auto margin = [](f64 m) { return m < 0 ? 0 : (i32)m; };
    d->leading_margin = margin(d->paper_height - y1 - 5);
    d->trailing_margin = margin(y0 - 5);
    d->left_offset = margin(x0 - 5);
    r.render_space = 5;
    if (d->color_map_name) {
        // Stored in the record before the channel check, so that record_free releases the map when
        // the check fails.
        if (!(d->color_map = pri_load_color_map(d->color_map_name)))
            return 0;
        int in = csc_input_channels(d->color_map), out = csc_output_channels(d->color_map);
        if (in != 3 || out != 3)
            return err_issue_ssdd(TAFFO_ERR_COLOR_MAP, "output_color_map", d->color_map_name, in, out), 0;
        // With a map the renderer works in the map's input space instead of the default set above.
        r.render_space = csc_input_space(d->color_map);
    }
    return 1;
}

// The halftone set and the head-shading tables: the defaults, or the files the parameters name.
int tables(taffo_device *d)
{
    // Both names are checked before either table is loaded; a null name stands for the built-in
    // default and needs no check.
    for (const char *name : {d->halftone_name, d->head_shade_name})
        if (name && !cnf_check(name, "r"))
            return 0;
    return (d->halftone = taffo_init_halftone(d->halftone_name, d->eddy_compatible)) &&
           (d->head_shading = taffo_load_head_shading(d->head_shade_name));
}

// The board type is asked for only once a board is known to be open.
int on_engine_board(void) { return si_board_open() && si_board_type() == 520; }

}  // namespace

// One line of hexadecimal tokens (at most 8 digits each; the low byte counts) separated by spaces,
// commas, tabs or a carriage return into at most 256 command bytes.
int taffo_hex_command(const char *line, size_t n, u8 *out, u32 *count)
{
    *count = 0;
    size_t i = 0;
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == ',' || line[i] == '\t' || line[i] == '\r'))
            i++;
        // Reached after trailing separators or on a blank line; the latter returns 1 with a count
        // of 0.
        if (i == n)
            break;
        size_t start = i;
        while (i < n && isxdigit((unsigned char)line[i]))
            i++;
        // A token is 1 to 8 hexadecimal digits followed by a separator or the end of the line, so
        // "0x1B" and "1G" are refused. Eight digits are what the 32-bit value below can hold.
        if (i == start || i - start > 8 || (i < n && line[i] != ' ' && line[i] != ',' && line[i] != '\t' && line[i] != '\r'))
            return 0;
        if (*count == 256)
            return 0;
        u32 v = 0;
        for (size_t j = start; j < i; j++)
            v = v << 4 | (u32)(isdigit((unsigned char)line[j]) ? line[j] - '0' : (tolower((unsigned char)line[j]) - 'a' + 10));
        // Keeps the low byte: "1B,5b 14B" becomes the bytes 1B 5B 4B.
        out[(*count)++] = (u8)v;
    }
    return 1;
}

// ---- Page operations ----
int taffo_begin_page(taffo_device *d, int converted)
{
    if (!taffo_alloc_line_buffers(d) || !taffo_colour_chain(d, converted))
        return 0;
    // The flag is set by the status poller on the board worker thread. There is no time limit: the
    // wait ends when the engine attaches or the job is aborted. dummy_mode skips just this wait;
    // the commands below are still sent.
    while (!d->dummy_mode && !taffo_engine_attached()) {
        if (rip_aborted())
            return err_issue(TAFFO_ERR_ABORT), 0;
        os_sleep(100);
    }
    taffo_page_registers(d);
    d->double_buffer = 0;
    // 255 marks mask and matrix as not loaded, so nothing from an earlier page counts as present
    // in the engine.
    d->current_mask = 255;
    d->current_matrix = 255;
    d->line_counter = 0;
    // Page start comes first, then what describes the page. Each send waits for the engine to be
    // ready again, and the first failure stops the sequence.
    for (int c : {TAFFO_CMD_PAGE, TAFFO_CMD_SOURCE, TAFFO_CMD_MEDIA, TAFFO_CMD_LEADING})
        if (!taffo_send_command(d, c, 0, nullptr, 0, 0))
            return 0;
    return 1;
}

int taffo_put_band(taffo_device *d, card_buffer *band)
{
    u32 address = 0;
    // A band without a card_address operation goes on with address 0. If the address cannot be
    // had, the band is dropped here, since taffo_emit_line will not see it.
    if (band->ops->card_address && !band->ops->card_address(band, 0, &address)) {
        card_buffer_drop(band);
        return 0;
    }
    return taffo_emit_line(d, address, band);
}

int taffo_end_page(taffo_device *d, int *repeat)
{
    // A page counts only once its trailing margin command went through; on failure neither pages
    // nor *repeat is touched.
    if (!taffo_send_command(d, TAFFO_CMD_TRAILING, 0, nullptr, 0, 0))
        return 0;
    d->pages++;
    *repeat = 0;
    return 1;
}

// Sends the same closing command as a normal end, but the page is not counted and the result is
// ignored, as the caller expects none. If the library is aborting and the engine is busy, the send
// gives up instead of waiting.
void taffo_abort_page(taffo_device *d) { taffo_send_command(d, TAFFO_CMD_TRAILING, 0, nullptr, 0, 0); }

int taffo_destroy(taffo_device *d)
{
    // Queued card work may still use the record's card blocks, so it has to finish before they are
    // freed. The record is freed even if the wait reports a failure, which is then passed on as
    // the result.
    int ok = si_wait_all();
    record_free(d);
    return ok;
}

// ---- Registration and opening ----
// A bare record (flag 0) runs no maintenance action: only the opening that prints does.
device_record *taffo_open(int flag, void *, void *)
{
    if (!on_engine_board())
        return err_issue(TAFFO_ERR_BOARD), nullptr;
    // Zeroed memory is what lets record_free run after a failure at any later step.
    taffo_device *d = (taffo_device *)lib_calloc_or_fail(1, sizeof *d);
    if (!d)
        return nullptr;
    if (!new_record(d) || !tables(d)) {
        record_free(d);
        return nullptr;
    }
    // Comes before the action, because chart and strip file actions already print a page from
    // here. A failed action fails the opening; after a successful one the record is returned as
    // usual.
    taffo_init_engine_memory();
    if (flag && !run_action(d)) {
        record_free(d);
        return nullptr;
    }
    return &d->rec;
}

int taffo_register_device(void)
{
    // Ties the board family to the selection functions, which start and stop the status poller
    // that taffo_begin_page relies on. Selection itself looks up the "taffo" device, so both
    // registrations are needed.
    card_family_set("taffo", taffo_board_select, taffo_board_deselect, nullptr);
    return pri_register_device("taffo", "printer", taffo_open, nullptr, nullptr);
}
