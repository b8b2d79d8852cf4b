// "zlv": registration, the copier board hooks, opening the device from its parameters, the toner
// conversions and the framestore status line.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/copier/cop_private.h"
#include "pfvra/copier/cops.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu_link.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"

// Turns job parameters and the copier's answers into the cop_printer record that the page code
// runs on. Selecting a copier board registers the status provider and starts the link; cop_open
// then needs such a board, begins a link job and works out margins, ring, batch and slot sizes
// before it allocates card memory. Failures before the job begins only free the record, while
// later ones go through fail_open, which also ends the job. The page code reports its sizes
// through cop_status_set into three atomics that cop_framestore_status may read from another
// thread.
const int cop_plane_channel[COP_PLANES] = {1, 0, 2, 3};

namespace {

// Module-wide numbers of the framestore status line, read by status threads.
std::atomic<i32> st_uncompressed{0}, st_compressed{0};
// Resolutions are in dots per mm: 400 / 25.4 = 15.748 and 200 / 25.4 = 7.874.
std::atomic<f32> st_quality{0};

// 11.811... dots per mm is 300 dpi: below it the copier prints across at 200 dpi.
const f64 LOW_RESOLUTION_LIMIT = 11.811023622047244;
const f32 RES_400 = 15.748031f, RES_200 = 7.874016f;

int copier_type(int type) { return type == 517 || type == 518 || type == 523; }

// Succeeds only for a parameter given as a number; one given as text counts as absent, and *out
// then keeps its value. param_text is the counterpart, which lets cop_open accept "compression" in
// either form.
int param_number(const char *name, f64 *out)
{
    const char *text = nullptr;
    f64 n = 0;
    if (!pri_get_param(name, &text, &n) || text)
        return 0;
    *out = n;
    return 1;
}

int param_text(const char *name, const char **out)
{
    const char *text = nullptr;
    if (!pri_get_param(name, &text, nullptr) || !text)
        return 0;
    *out = text;
    return 1;
}

// Carries the visitor and its data through the single user pointer that ipu_link_status_fields
// hands back to info_field.
struct info_visit {
    device_visitor_fn visitor;
    void *data;
};

int info_field(void *user, const char *key, const char *value, int, int)
{
    info_visit *v = (info_visit *)user;
    return v->visitor(v->data, key, value, 0);
}

int info_adapter(device_visitor_fn visitor, void *data) { return cop_device_info((int (*)(void *, const char *, const char *, f64))visitor, data); }

int count_planes(int mask)
{
    int n = 0;
    for (int p = 0; p < COP_PLANES; p++)
        n += (mask >> cop_plane_channel[p]) & 1;
    return n;
}

// The flag makes a second call harmless. cop_record_free does not end the job, so this has to run
// before the record goes.
void end_job(cop_printer *d)
{
    if (d->job_open)
        ipu_link_end_job();
    d->job_open = 0;
}

// Fails an open after the job was begun: the job ends and the record goes.
device_record *fail_open(cop_printer *d)
{
    end_job(d);
    cop_record_free(d);
    return nullptr;
}

// A map with 4 output channels already yields toner values, so it replaces the built-in toner
// conversion and its input space becomes the render space. Any other map serves as the render
// converter, with the toner conversion still to follow.
int load_map(cop_printer *d, const char *name)
{
    csc_converter *c = pri_load_color_map(name);
    if (!c)
        return 0;
    if (csc_output_channels(c) == 4) {
        d->map4 = c;
        d->rec.render_space = csc_input_space(c);
    } else {
        d->rec.render_converter = c;
    }
    return 1;
}

// Pages the copier still expects from an earlier job are sent empty before this job prints.
int flush_leftover(cop_printer *d)
{
    const copier_protocol_ops *t = cop_ops();
    i32 left = t->count_query();
    if (left < 1)
        return 1;
    if (!t->begin_page())
        return 0;
    // A copier whose count never falls would take empty pages for ever: past the pages it asked
    // for and a few more, the open fails as a link fault.
    i32 rounds = left + COP_MAX_REPEATS;
    while (t->count_query() > 0 && !rip_aborted()) {
        if (rounds-- == 0) {
            t->finish_page();
            return err_issue(COP_ERR_LINK), 0;
        }
        if (!cop_flush_copier(d) || !cop_wait_idle(d))
            return 0;
    }
    return t->finish_page();
}

// With flag 0 the open stops after the basic settings: no paper is chosen and no ring or card
// memory is set up, though the link job has begun.
device_record *cop_open(int flag, void *, void *)
{
    if (!si_board_open() || !copier_type(si_board_type()))
        return err_issue(COP_ERR_NOT_COPIER), nullptr;
    cop_printer *d = (cop_printer *)lib_calloc_or_fail(1, sizeof *d);
    if (!d)
        return nullptr;
    device_record &r = d->rec;
    static const device_ops ops = {cop_begin_page, nullptr, cop_end_page, [](device_record *) { return 0; },
                                   cop_abort_page, cop_destroy, cop_next_band_buffer};
    r.type_name = "zlv";
    r.ops = &ops;
    // One scanline per band: cop_next_band_buffer converts exactly one line on each call.
    r.band_rows = 1;
    f64 v = 0;
    r.x_resolution = param_number("render_resolution_x", &v) && v < LOW_RESOLUTION_LIMIT ? RES_200 : RES_400;
    r.y_resolution = RES_400;
    r.dot_gain = param_number("dot_gain", &v) ? (f32)v : 0.1f;
    r.tone_step = 0.00390625f;
    r.quality = pri_get_quality();
    r.antialias_samples = pri_get_antialias(r.x_resolution, r.y_resolution, r.quality, 1);
    r.flatness = pri_get_flatness_tolerance(r.x_resolution, r.y_resolution, r.quality, r.antialias_samples);
    r.render_colour_mode = 1;
    const char *text = nullptr;
    if (param_text("output_color_map", &text)) {
        if (!load_map(d, text))
            return cop_record_free(d), nullptr;
    } else if (!(r.render_converter = csc_space_converter(CSC_LAB, CSC_RGB_LINEAR, 0))) {
        return cop_record_free(d), nullptr;
    }
    if (!ipu_link_begin_job())
        return cop_record_free(d), nullptr;
    d->job_open = 1;
    const copier_protocol_ops *t = cop_ops();
    si_reg_write(4, 0);
    d->copies = 1;
    if (param_number("num_copies", &v) && v >= 1) {
        // The cap is applied before the cast because a double outside the range of i32 has no
        // defined conversion.
        d->copies = v < 1e6 ? (i32)v : 1000000;
        int limited = 1;
        int most = t->max_copies(&limited);
        // A copier that allows no copies at all still prints one.
        if (limited && most < d->copies)
            d->copies = most > 1 ? most : 1;
    }
    // The finite and magnitude tests keep the rounded value within int. The result has one bit per
    // channel, bit 3 being black, and without a usable parameter all four toners are on.
    d->toner_mask = param_number("toner_mask", &v) && std::isfinite(v) && std::fabs(v) < 1e6
                        ? t->map_code((int)std::lround(v)) & 15
                        : 15;
    d->planes = count_planes(d->toner_mask);
    d->compressed = 1;
    if (param_text("compression", &text))
        d->compressed = strcmp(text, "none") != 0;
    else if (param_number("compression", &v))
        d->compressed = v != 0;
    if (t->capability(IPU_CAP_DUPLEX) && param_text("duplex", &text))
        d->duplex = !strcmp(text, "short") ? 1 : !strcmp(text, "long") ? 2 : 0;
    d->batch_limit = d->duplex ? t->constant() : 0;
    if (param_text("render_filename", &text) && !(d->render_file = lib_strdup(text)))
        return err_no_memory(), fail_open(d);
    f64 pass = 0;
    if (param_number("cmyk_pass_thru", &pass) || param_text("cmyk_pass_thru", &text)) {
        if (flag)
            return err_issue(COP_ERR_PASS_THRU), fail_open(d);
        return &r;
    }
    if (!flag)
        return &r;
    int rwup_cap = t->capability(IPU_CAP_RENDER_WHILE_PRINTING);
    // The parameter can switch render-while-printing off, but cannot switch it on without the
    // capability.
    d->rwup = param_number("rwup", &v) ? (v != 0 && rwup_cap) : rwup_cap;
    if (!t->choose_paper(r.x_resolution, r.y_resolution, &r.width, &r.height, &d->left, &d->top, r.default_matrix,
                         d->paper))
        return fail_open(d);
    // A protocol that chose no printable area leaves nothing to render.
    if (r.width < 1 || r.height < 1 || d->left < 0 || d->top < 0)
        return err_issue_dd(IPU2_ERR_PAPER_SIZE, (i32)d->paper[0], (i32)d->paper[1]), fail_open(d);
    // Dots divided by dots per mm gives mm: at 15.748 dots per mm, 4677 dots stay just under 297
    // and 4678 go over.
    if (r.width / r.x_resolution > 297)
        d->rwup = 0;
    // The right margin is what the paper leaves after the left margin and the printable width.
    // Paper of 297 mm is 4677 dots, so with a width of 4600 and a left margin of 30 it is 47.
    // Rounding or an oversized area could make it negative, hence the clamps below.
    d->right = (i32)(d->paper[0] * r.x_resolution + 0.5f - (f32)r.width - (f32)d->left);
    d->bottom = (i32)(d->paper[1] * r.y_resolution + 0.5f - (f32)r.height - (f32)d->top);
    d->right = d->right > 0 ? d->right : 0;
    d->bottom = d->bottom > 0 ? d->bottom : 0;
    d->stride = d->left + r.width + d->right;
    // Rounds up, so a page of 6614 lines has 827 blocks, the last one holding 6 lines.
    d->blocks = (r.height + 7) / 8;
    d->job.paper_width = d->paper[0];
    d->job.paper_height = d->paper[1];
    d->paper_allowed = t->paper_allowed(d->paper[0], d->paper[1]) != 0;
    // No pairing for a single duplex copy, nor for three copies rendered while printing unless the
    // copier has the capability for it.
    d->pairing = d->paper_allowed && !(d->duplex && d->copies < 2) &&
                 !(d->copies == 3 && d->rwup && rwup_cap && !t->capability(IPU_CAP_NO_PAIRING_FOR_THREE));
    // This needs the final copies, rwup and pairing, so it must stay below every line that adjusts
    // them.
    cop_settings s = {d->copies, d->duplex, d->rwup, d->toner_mask, d->batch_limit, d->pairing, 0, 0};
    cop_ring_and_batch(&s);
    d->ring = s.ring;
    d->batch = s.batch;
    for (cop_frame &f : d->frame)
        f.quality = r.quality;
    d->budget = cop_block_budget_for(r.quality, r.width, d->left, d->right, d->compressed);
    if (!cop_alloc_dma(d))
        return fail_open(d);
    if (!flush_leftover(d) || !cop_reclaim_register(d))
        return fail_open(d);
    // Set only after registration succeeded, so that cop_record_free unregisters nothing that was
    // never registered.
    d->reclaim_on = 1;
    si_set_word(64, si_word(64) | 0x20000000u);
    return &r;
}

}  // namespace

const copier_protocol_ops *cop_ops(void) { return ipu_current_table(); }

// Also runs on records from failed opens, where many fields are still null. The wait comes first
// because queued coding writes into slots and sizes that cop_page_free releases. Ending the job is
// left to the caller.
void cop_record_free(cop_printer *d)
{
    // A page that failed part-way may still have coding queued that reports into its writers.
    if (d->page_open && si_board_open())
        si_wait_all();
    if (d->reclaim_on)
        cop_reclaim_unregister(d);
    d->reclaim_on = 0;
    cop_page_free(d);
    cop_free_dma(d);
    for (cop_frame &f : d->frame)
        cop_frame_free(&f);
    csc_release(d->device_conv);
    csc_release(d->map4);
    csc_release(d->rec.render_converter);
    lib_free(d->render_file);
    lib_free(d->options);
    lib_free(d);
}

// The card's copier-link error bits (register 2 bits 8-11) are clear, or the copier tolerates them.
int cop_link_ok(void)
{
    return !(si_reg_read(2) & 0xf00u) || cop_ops()->capability(IPU_CAP_LINK_ERRORS_TOLERATED);
}

// The uncompressed size is stored last with release order and loaded first with acquire order, so
// a reader that sees it also sees the other two values of that update or newer ones.
void cop_status_set(i32 uncompressed, i32 compressed, f32 quality)
{
    st_quality.store(quality, std::memory_order_relaxed);
    st_compressed.store(compressed, std::memory_order_relaxed);
    st_uncompressed.store(uncompressed, std::memory_order_release);
}

// Planes are kept in the order magenta, cyan, yellow, black, while mask bits follow the channel
// order cyan, magenta, yellow, black; the table translates. A black-only page keeps just channel
// 3, and only if the mask allows it.
int cop_plane_wanted(const cop_printer *d, int p, int black_only)
{
    int ch = cop_plane_channel[p];
    return ((d->toner_mask >> ch) & 1) && (!black_only || ch == 3);
}

void cop_ring_and_batch(cop_settings *s)
{
    int copies = s->copies > 0 ? s->copies : 1;
    s->ring = !s->rwup ? 4 : s->toner_mask == 8 ? 12 : 10;
    if (s->rwup) {
        // One copy with a ring of 10 gives k = 6; a batch limit of 10 gives g = 20, so the batch
        // is 6 / 2 = 3. A batch limit below the number of copies makes g 0 and the batch 1.
        int k = (copies * s->ring - 4) / copies;
        k = k >= 3 ? k : 2;
        int g = 2 * (s->batch_limit / copies);
        s->batch = g > 0 && g != 2 ? (k < g ? k : g) / 2 : 1;
    } else {
        int h = s->pairing && copies == 1 ? 2 : 1;
        int j = s->batch_limit < copies ? 1 : s->batch_limit / copies;
        // In effect the smaller of h and j: one paired copy with a batch limit of 6 has h = 2 and
        // j = 6, so the batch is 2.
        s->batch = h < j ? h : s->batch_limit < copies ? 1 : j;
    }
    if (s->batch < 1)
        s->batch = 1;
}

i32 cop_block_budget_for(f64 quality, i32 width, i32 left, i32 right, int compressed)
{
    if (!compressed)
        return 8 * width;
    f64 x = (quality + 10) / 85;
    // Margins weigh far less than printed pixels because they stay white. Adding 3 and clearing
    // the low bits rounds up to a multiple of 4: quality 75, width 4600 and margins totalling 80
    // give 28315, so a slot of 28316 bytes.
    f64 b = std::trunc(8 * x * ((left + right) * 0.011832264957264959 + width * 0.7692307692307692)) + 3;
    return (i32)b & ~3;
}

// Only the starting size of a plane's buffer, which pack_block enlarges when needed, so it assumes
// 0.4 bytes per pixel where a slot allows 0.77. It is never less than one slot.
u32 cop_plane_estimate(const cop_printer *d)
{
    f64 x = (d->rec.quality + 10) / 85;
    f64 n = std::trunc(8 * x * ((d->left + d->right) * 0.011832264957264959 + d->rec.width * 0.4) * d->blocks) + 3;
    u32 room = (u32)n & ~3u;
    return room > (u32)d->budget ? room : (u32)d->budget;
}

// Interpolates between the eight corners of the RGB cube; index bits 4, 2 and 1 stand for red,
// green and blue. Pure red picks corner 4, full magenta and yellow, while a grey of 0.5 averages
// all corners to 111.6 cyan and 31.9 black. Inputs may stray to -0.5 or 1.5, where the formula
// extrapolates and outputs can leave 0..255.
void cop_rgb_to_cmyk(const f32 in[3], f32 out[4])
{
    static const f32 corner[8][4] = {{0.5f, 0.5f, 0.5f, 1}, {1, 1, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 0},
                                     {0, 1, 1, 0},          {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}};
    f32 t[3];
    for (int c = 0; c < 3; c++)
        t[c] = in[c] < -0.5f ? -0.5f : in[c] > 1.5f ? 1.5f : in[c];
    for (int k = 0; k < 4; k++) {
        f32 v = 0;
        for (int i = 0; i < 8; i++)
            v += (i & 4 ? t[0] : 1 - t[0]) * (i & 2 ? t[1] : 1 - t[1]) * (i & 1 ? t[2] : 1 - t[2]) * corner[i][k];
        out[k] = 255 * v;
    }
}

void cop_rgb_to_black(const f32 in[3], f32 out[4])
{
    f32 l = 0.299f * in[0] + 0.587f * in[1] + 0.114f * in[2];
    // Guards the power against a negative base, which would give a not-a-number. A luminance of
    // 0.5 becomes 0.379 and so 158 of 255 black.
    f32 g = l > 0 ? std::pow(l, 1.4f) : 0;
    g = g < 0 ? 0 : g > 1 ? 1 : g;
    out[0] = out[1] = out[2] = 0;
    out[3] = (1 - g) * 255;
}

int cop_framestore_status(int, i64, char *out, int room)
{
    if (room < 100)
        return 0;
    i32 raw = st_uncompressed.load(std::memory_order_acquire);
    i32 coded = st_compressed.load(std::memory_order_relaxed);
    f32 q = st_quality.load(std::memory_order_relaxed);
    if (raw == 0) {
        out[0] = 0;
        return 0;
    }
    int n = snprintf(out, (size_t)room, "framestore: compression:%s uncompressed:%d", coded ? "jpeg" : "none", raw);
    // A coded size of -1 marks a page still being coded: the line says jpeg but leaves out the
    // size and ratio. With 8000000 raw and 1000000 coded bytes the ratio reads 8.0:1.
    if (n > 0 && n < room && coded != 0 && coded != -1)
        n += snprintf(out + n, (size_t)(room - n), " compressed:%d ratio:%.1f:1 quality:%3.1f", coded,
                      (f64)raw / coded, (f64)q);
    // The newline is added only where it and the terminator both fit. The length returned excludes
    // the terminator, also when the text was cut.
    if (n > 0 && n < room - 1)
        out[n++] = '\n', out[n] = 0;
    return n < room ? n : room - 1;
}

int cop_register_device(void)
{
    card_family_set("zlv", cop_board_select, cop_board_deselect, cop_scanner_register);
    return pri_register_device("zlv", "printer", cop_open, info_adapter, nullptr);
}

// Returns 1 only with both the status provider and the link in place; if the link does not start,
// the provider is removed again.
int cop_board_select(void)
{
    if (!pri_find_device("zlv", 1))
        return 0;
    if (!st_register(cop_framestore_status))
        return 0;
    if (!ipu_link_start()) {
        st_unregister(cop_framestore_status);
        return 0;
    }
    return 1;
}

void cop_board_deselect(void)
{
    st_unregister(cop_framestore_status);
    ipu_link_stop();
}

// Without an open copier board this reports success and visits nothing.
int cop_device_info(int (*visitor)(void *, const char *, const char *, f64), void *user)
{
    if (!si_board_open() || !copier_type(si_board_type()))
        return 1;
    info_visit v = {(device_visitor_fn)visitor, user};
    return ipu_link_status_fields(info_field, &v);
}
