// "zlv" as a scanner: the shared scan state, the sources the registry opens, the set-up that
// settles the region, resolution and feeder checks, the card program that codes the copier's
// lines strip by strip, and the raster image the sources read.
#include <cstring>

#include "pfvra/copier/cops.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/icc/icc.h"
#include "pfvra/images/images.h"
#include "pfvra/images/raster.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu_link.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/os/os.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_private.h"
#include "platform/board/bd_command.h"

namespace {

const f64 FULL_PPM = 15.748031496062993;   // 400 dots per inch
const f64 HALF_PPM = 7.874015748031496;    // 200 dots per inch
const u32 VIEW_MODE_WORD = 32;             // board-view word whose bit 5 routes the link to scanning
const u32 PAGE_POLL_MS = 20;                // how often the wait for the page looks at the copier
const u32 PAGE_STALL_MS = 10000;           // the card gets no further once the copier has finished

struct cops_source {
    image_source head;
    image_description requested;
    int asked;                   // use_begin stored a request
    int linked;                  // in the list of open sources
    csc_converter *colour_map;   // the open arguments
    int space;
    csc_converter *converter;    // into the render space, made at set-up
    cops_source *next;
};

struct scan_state {
    int scanned;
    cops_source *sources;
    int counted;
    csc_converter *scan_converter;   // shared by the sources opened without a colour map
    int table_read;                  // ... made from the scan table (else the RGB stand-in)
    csc_converter *table;            // the scan table as read, while it serves
    csc_converter *grey_converter;   // shared by one-channel sources opened without a colour map
    image_description def, cur;
    f64 quality;
    int channels;
    raster_image *image;
    int half;                        // the image holds every other column of the default grid
    int feeder;                      // the last scan's document feeder state: 0 empty
};
scan_state st;
cops_report last;

u32 addr(const void *p) { return (u32)(uintptr_t)p; }

int monochrome(int space) { return space >= CSC_MONO && space <= CSC_MONO_NIF; }

void default_description(image_description *d)
{
    image_description_init(d, COPS_WIDTH, COPS_HEIGHT);
    d->pixels_per_mm_x = d->pixels_per_mm_y = 15.748031;
    f64 m[6] = {COPS_WIDTH, 0, 0, -COPS_HEIGHT, 0, COPS_HEIGHT};
    memcpy(d->matrix, m, sizeof m);
    d->flags = IMAGE_RANDOM | IMAGE_FROM_READER | IMAGE_BLOCK_READER;
    d->row_order = 0;
    d->color_space = 0;
    d->rows_per_block = 8;
    d->columns_per_block = 1;
    d->type_name = "zlv";
}

void release_converter(csc_converter **c)
{
    if (*c)
        csc_release(*c);
    *c = nullptr;
}

// ---- The set-up ----

struct scan_plan {
    i32 width, height, channels;
    f64 ppm_x, quality;
    int half;
    const char *feeder_text;
    int page;
};

const copier_protocol_ops *ops(void) { return ipu_current_table(); }

int out_of_memory(void) { return err_code() == ERR_NO_MEMORY || err_code() == ELM_ERR_FULL; }

// A table followed by the way from its output space into the render space.  (Asked for a table
// whose ends are numbered spaces, the render converter would give the way between the spaces and
// leave the table's own stages out.)
csc_converter *table_into_render(csc_converter *table)
{
    int out = csc_output_space(table);
    if (out <= 0)
        return csc_to_render_converter(0, table);
    csc_converter *rest = csc_to_render_converter(out, nullptr);
    csc_converter *joined = rest ? csc_concat(table, rest) : nullptr;
    if (rest)
        csc_release(rest);
    return joined;
}

// A one-channel scan through the scan table or a scanner colour map: the copier's grey, widened
// to three channels, goes through the table's own stages, and what comes out is made one grey
// again as the copier makes its grey of red, green and blue (77, 150 and 29 parts in 256); a
// map's Lab is taken back into "RGB" for that.  That grey is taken as a grey of "mono", as a scan
// without the table takes the copier's grey, and goes into the render space from there.  So a
// table or map of straight curves leaves a grey page as it is, where the output taken into the
// grey space by colour would make it lighter.
csc_converter *grey_through(csc_converter *table)
{
    static const int ch[3] = {0, 1, 2}, first[1] = {0}, rest[2] = {1, 2};
    static const f32 gains[3] = {1, 1, 1}, luma[3] = {77 / 256.0f, 150 / 256.0f, 29 / 256.0f};
    static const f32 neutral[4] = {0, 0, 0, 0};
    static const csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    const csc_bound numeric[3] = {{0, 255}, {0, 255}, {0, 255}};
    const csc_bound *mono = csc_space_bounds(CSC_MONO);
    const csc_bound chroma[2] = {mono[1], mono[2]};
    csc_converter *widen = csc_new(1, 3), *narrow = csc_new(3, 3), *into = csc_to_render_converter(CSC_MONO, nullptr);
    csc_converter *half = nullptr, *grey = nullptr, *joined = nullptr;
    int ok = widen && narrow && into && csc_set_input_space_named(widen, "numeric", 1, numeric) &&
             (csc_input_space(table) <= 0 || csc_set_output_space(widen, csc_input_space(table))) &&
             csc_add_matrix(widen, 1, ch, 3, ch, 0, gains, numeric, 0, 0, 0) &&
             csc_add_range_map(widen, 3, ch, csc_input_bounds(table)) && csc_build(widen);
    int out = csc_output_space(table);
    if (out > 0)
        ok = ok && csc_set_input_space(narrow, out == CSC_LAB ? CSC_RGB : out);
    else
        ok = ok && csc_set_input_space_named(narrow, "scan table", 3, csc_output_bounds(table));
    ok = ok && csc_add_range_map(narrow, 3, ch, unit) && csc_add_matrix(narrow, 3, ch, 1, first, 0, luma, unit, 0, 1, 0) &&
         csc_add_range_map(narrow, 1, first, mono) && csc_add_matrix(narrow, 1, first, 2, rest, 1, neutral, chroma, 0, 0, 0) &&
         csc_set_output_space(narrow, CSC_MONO) && csc_build(narrow);
    if (ok)
        ok = (half = csc_concat(widen, table)) && (grey = csc_concat(half, narrow)) && (joined = csc_concat(grey, into));
    for (csc_converter *c : {widen, narrow, into, half, grey})
        if (c)
            csc_release(c);
    return ok ? joined : nullptr;
}

// The scan table: the copier's own colours into the render space, read once while sources are
// open.  Without the file the RGB converter stands in (the scanner's values taken as RGB).
csc_converter *scan_table(void)
{
    if (st.scan_converter)
        return st.scan_converter;
    int pending = err_pending();
    csc_converter *table = csc_load_file_from(rip.system_chain, COPS_SCAN_TABLE);
    st.table_read = table != nullptr;
    // A table that is missing or unreadable leaves the stand-in; one that memory ran out for fails
    // the scan rather than quietly giving other colours.
    if (!table && !pending && out_of_memory())
        return nullptr;
    if (!table && !pending)
        err_clear();
    st.scan_converter = table ? table_into_render(table) : csc_to_render_converter(CSC_RGB, nullptr);
    st.table = table;
    return st.scan_converter;
}

// A one-channel scan through a converter of three inputs: a matrix stage on the custom space
// "numeric" (0 to 255) copies the grey value into three channels, which take the next converter's
// input ranges.
csc_converter *grey_into(csc_converter *next)
{
    static const int ch[3] = {0, 1, 2};
    static const f32 gains[3] = {1, 1, 1};
    const csc_bound numeric[3] = {{0, 255}, {0, 255}, {0, 255}};
    csc_converter *c = csc_new(1, 3), *joined = nullptr;
    int ok = c && csc_set_input_space_named(c, "numeric", 1, numeric) &&
             (csc_input_space(next) <= 0 || csc_set_output_space(c, csc_input_space(next))) &&
             csc_add_matrix(c, 1, ch, 3, ch, 0, gains, numeric, 0, 0, 0) &&
             csc_add_range_map(c, 3, ch, csc_input_bounds(next)) && csc_build(c);
    if (ok)
        joined = csc_concat(c, next);
    if (c)
        csc_release(c);
    return joined;
}

// Each source's converter into the render space: through its colour map when it was opened with
// one, else through the scan table; a one-channel scan is widened to three channels first, and
// through a table or a map it is made one grey again as the copier makes it.  With neither map nor
// table a one-channel scan goes into the render space as grey.
int make_converters(void)
{
    for (cops_source *s = st.sources; s; s = s->next) {
        release_converter(&s->converter);
        int mapped = s->colour_map || s->space;
        csc_converter *base = mapped ? csc_to_render_converter(s->space, s->colour_map) : scan_table();
        if (!base)
            return 0;
        if (!mapped)
            csc_retain(base);
        if (st.channels == 1 && !mapped && !st.table_read) {
            s->converter = csc_to_render_converter(CSC_MONO, nullptr);
        } else if (st.channels == 1 && !mapped) {
            if (!st.grey_converter)
                st.grey_converter = grey_through(st.table);
            if (st.grey_converter)
                csc_retain(s->converter = st.grey_converter);
        } else if (st.channels == 1 && s->colour_map && csc_input_channels(s->colour_map) > 1) {
            s->converter = grey_through(s->colour_map);
        } else if (st.channels == 1 && csc_input_channels(base) > 1)
            s->converter = grey_into(base);
        else
            csc_retain(s->converter = base);
        csc_release(base);
        if (!s->converter)
            return 0;
    }
    return 1;
}

int set_up(scan_plan *p)
{
    st.cur = st.def;
    st.counted = 0;
    st.channels = monochrome(csc_render_space()) ? 1 : 3;
    i32 height = 0;
    f64 quality = 0, ppm = 0;
    int keep_reader_bit = 0;
    for (cops_source *s = st.sources; s; s = s->next) {
        st.counted++;
        const image_description &r = s->requested;
        if (!s->asked) {
            height = COPS_HEIGHT;
            continue;
        }
        keep_reader_bit |= (r.flags & IMAGE_FROM_READER) != 0;
        i32 end = r.box[3] > 0 ? r.box[3] : COPS_HEIGHT;
        height = end > height ? end : height;
        quality = r.jpeg_quality > quality ? r.jpeg_quality : quality;
        ppm = r.pixels_per_mm_x > ppm ? r.pixels_per_mm_x : ppm;
    }
    if (!make_converters())
        return 0;
    st.cur.flags = (u16)(keep_reader_bit ? st.cur.flags | IMAGE_FROM_READER : st.cur.flags & ~IMAGE_FROM_READER);
    p->width = COPS_WIDTH;
    p->height = height < 1 ? 1 : height > COPS_HEIGHT ? COPS_HEIGHT : height;
    p->quality = quality > 0 ? (quality > 100 ? 100 : quality) : 75;
    p->ppm_x = ppm > 0 ? ppm : FULL_PPM;
    p->channels = st.channels;
    if (!ipu_link_acquire())
        return 0;
    u64 budget = (u64)os_lockable_pages() * 4096 / 2;
    u64 need = (u64)(st.channels == 1 ? 1 : 4) * (u64)p->height * (u64)p->width / 3;
    p->half = p->ppm_x <= HALF_PPM || budget < need || (ops()->capability(6) && st.channels == 3);
    if (p->half) {
        p->ppm_x /= 2;
        p->width = cops_half_width(p->width);
    }
    const char *text = nullptr;
    f64 number = 0, page = 0;
    int feeder = pri_get_param("document_feeder", &text, &number) && text && strcmp(text, "not_selected");
    p->feeder_text = feeder ? text : "not_selected";
    p->page = pri_get_param("page_number", nullptr, &page) ? (int)page : 1;
    int ok = 1;
    if (feeder && p->page == 1) {
        if (!ops()->capability(7))
            ok = err_fail(COPS_ERR_NO_FEEDER);
        else if (!ops()->capability(8))
            ok = err_fail(COPS_ERR_FEEDER_FAULT);
        else if (!ops()->capability(9))
            ok = err_fail(COPS_ERR_FEEDER_EMPTY);
    }
    ipu_link_release();
    return ok;
}

// ---- The scan ----

// Memory of one scan; free_scan gives back whatever is held.
struct scan_memory {
    u8 *out = nullptr;           // output buffer (locked), 4096-aligned
    u32 out_main = 0;            // its size
    u32 *word = nullptr;         // the card word: where the codec writes next
    u32 word_tag = 0;
    u8 *strip[2] = {nullptr, nullptr};
    u32 strip_tag[2] = {0, 0};
    command_entry *program = nullptr;
    u32 program_tag = 0;
    u32 *coded = nullptr;        // bytes the codec produced per strip
    u32 coded_tag = 0;
    i32 lines = 0, strips = 0;
};

void free_buffers(scan_memory *m)
{
    for (int i = 0; i < 2; i++)
        if (m->strip[i])
            elm_free(m->strip[i], m->strip_tag[i]), m->strip[i] = nullptr;
    if (m->program)
        elm_free(m->program, m->program_tag), m->program = nullptr;
}

void free_scan(scan_memory *m)
{
    free_buffers(m);
    if (m->coded)
        elm_free(m->coded, m->coded_tag), m->coded = nullptr;
    if (m->word)
        elm_free(m->word, m->word_tag), m->word = nullptr;
    if (m->out)
        si_free_locked(m->out, m->out_main);
    m->out = nullptr;
}

// The output buffer: lines x line bytes / r for the smallest r from 3 that fits half the lockable
// budget and can be had, rounded down to pages, in locked memory the card writes; lines are those
// the card codes, whole strips.  The codec writes nothing past its end (register 0xbe), so a page
// that codes longer shows as overflow.
int output_buffer(scan_memory *m, const scan_plan *p)
{
    u64 line = (u64)p->width * (p->channels == 1 ? 1 : 4), expected = (u64)m->strips * (u64)m->lines * line;
    u64 half_budget = (u64)os_lockable_pages() * 4096 / 2;
    u32 r = 3;
    while (r <= 9 && expected / r > half_budget)
        r++;
    for (; r <= 9; r++) {
        u64 size = expected / r & ~4095ull;
        m->out_main = (u32)(size < 4096 ? 4096 : size);
        if ((m->out = (u8 *)si_alloc_locked(m->out_main, 4096)) != nullptr)
            return 1;
        err_clear();
    }
    return err_no_memory(), 0;
}

// Per strip 9 entries, and at most 24 around them (the codec's start and mode entries included).
u32 program_entries(i32 strips) { return (u32)strips * 9 + 24; }

// Strip buffers and the program's buffer in card memory, for the largest strip height from 200
// lines down to 40 that fits.
int card_buffers(scan_memory *m, const scan_plan *p)
{
    u32 line = (u32)p->width * 4;
    for (i32 lines = 200; lines >= 40; lines -= 8) {
        i32 strips = (p->height + lines - 1) / lines;
        u32 bytes = (u32)lines * line;
        m->strip[0] = (u8 *)elm_malloc_board(-(i32)bytes, 4096, &m->strip_tag[0]);
        m->strip[1] = m->strip[0] ? (u8 *)elm_malloc_board(-(i32)bytes, 4096, &m->strip_tag[1]) : nullptr;
        m->program = m->strip[1] ? (command_entry *)elm_malloc_board(-(i32)(program_entries(strips) * 32), 32, &m->program_tag)
                                 : nullptr;
        m->coded = m->program ? (u32 *)elm_malloc_nolimit(-(i32)(4 * strips), 4, &m->coded_tag) : nullptr;
        if (m->coded) {
            m->lines = lines;
            m->strips = strips;
            err_clear();
            return 1;
        }
        free_buffers(m);
    }
    return err_pending() ? 0 : err_no_memory(), 0;
}

// The coder's table set for strips of `lines` lines.
jpeg_info *strip_coder(const scan_plan *p, f64 quality, i32 lines)
{
    jpeg_info *set = jpeg_info_new(p->width, (f32)quality, 0, 1, 0);   // every component at full size
    if (!set)
        return nullptr;
    if (p->channels == 1)
        set->components = set->scan_components = 1;
    set->height = lines;
    set->restart_interval = (u16)cops_restart_interval((p->width + 7) / 8);
    return set;
}

void reg_entry(command_entry *e, u32 reg, u32 value) { si_entry_reg(e, reg, value); }

void read_entry(command_entry *e, u32 reg, u32 target)
{
    *e = command_entry{{0xa9000000u, 0x80u, 0x9f000000u | reg << 16, target, 0, 0, 0, 0}};
}

// The card program.  The first strip's scan transfer goes ahead; then per strip, the strip
// buffers taken in turn: a sync entry (the strip is in), the next strip's scan transfer into the
// other buffer (so the copier's lines keep coming while the codec works), the codec's output
// position copied into its entry, the codec over the strip just taken, and the codec's next
// position and byte count read back.  Answers the entries written.
u32 build_program(scan_memory *m, const scan_plan *p, jpeg_info *set, const jpeg_card_tables *t)
{
    command_entry *e = m->program;
    u32 n = 0, line = (u32)p->width * 4, bytes = (u32)m->lines * line;
    u32 mode = p->channels == 1 ? BD_SCAN_GREY : BD_SCAN_RGB;
    auto scan_into = [&](i32 strip) {
        reg_entry(&e[n++], 0x28, bytes + 0x3000000u);
        e[n++] = command_entry{{bd_scan_word(mode), 0xc10024c8u, 0, 0, bytes, addr(m->strip[strip & 1]), 0, 0}};
    };
    if (card_revision < 0x300)
        n += (u32)si_cmd_codec_start(&e[n], t->page);
    reg_entry(&e[n++], BD_REG_OUT_SIZE, m->out_main);
    reg_entry(&e[n++], BD_REG_OUT_LIMIT, addr(m->out) + m->out_main);
    scan_into(0);
    if (t->flags & SDS_JT_SRC_PORT)
        reg_entry(&e[n++], BD_REG_A_PORT, t->src_port);
    if (t->flags & SDS_JT_SAMPLING) {
        reg_entry(&e[n++], BD_REG_SAMPLING, t->sampling95);
        reg_entry(&e[n++], BD_REG_CHROMA, t->sampling97);
    }
    reg_entry(&e[n++], BD_REG_RESTART, set->restart_interval);
    u32 count = (u32)p->width * (u32)m->lines * (u32)(p->channels == 1 ? 1 : 3);
    u32 codec = (BD_OP_CODEC << 24) + BD_CODEC_ENCODE + (t->flags & SDS_JT_SAMPLING ? BD_CODEC_SAMPLING : 0u) + t->mode +
                BD_CMD_LONG;
    for (i32 i = 0; i < m->strips; i++) {
        e[n++] = command_entry{{BD_SYNC_WORD, 0x80u, 0, 0, 0, 0, 0, 0}};
        if (i + 1 < m->strips)
            scan_into(i + 1);
        command_entry *code = &e[n + 3];
        si_entry_transfer(&e[n++], SI_XFER_BYTES, addr(m->word), addr(&code->w[5]), 4);
        reg_entry(&e[n++], BD_REG_ENC_SIZE, (u32)(p->width - 1) << 16 | (u32)(m->lines - 1));
        reg_entry(&e[n++], BD_REG_COUNT, count);
        e[n++] = command_entry{{codec, t->kind, addr(m->strip[i & 1]) + t->byte_offset, t->page, 0, 0, 0, 0}};
        read_entry(&e[n++], BD_REG_CODED_END, addr(m->word));
        read_entry(&e[n++], BD_REG_CODED, addr(&m->coded[i]));
    }
    reg_entry(&e[n++], BD_REG_OUT_LIMIT, 0);
    if (card_revision < 0x300)
        n += (u32)si_cmd_codec_mode(&e[n]);
    return n;
}

// Waits until the card has passed the program at `end` while the copier scans.  A condition that
// stops the scan (a jam, an open cover), an abort, or a copier that has finished while the card
// gets no further for a while ends the wait with an error: the rest of the page will not come.
int wait_for_page(command_queue *q, u32 end)
{
    u32 seen = si_queue_done_position(q), still = 0;
    for (;;) {
        u32 done = si_queue_done_position(q);
        if (si_seq_diff(done, end) >= 0)
            return si_queue_wait(q, end);
        if (rip_aborted())
            return err_fail(IPU_ERR_ABORT);
        int stopped = ipu_scan_condition();
        if (stopped)
            return err_fail(stopped);
        if (done != seen)
            seen = done, still = 0;
        else if (!ops()->job_under_way() && (still += PAGE_POLL_MS) >= PAGE_STALL_MS)
            return err_fail(IPU2_ERR_SCAN_STOPPED);
        os_sleep(PAGE_POLL_MS);
    }
}

// One pass of the card and the copier over the page; 1 with the data in m->out.
int run_program(scan_memory *m, const scan_plan *p, u32 entries)
{
    command_queue *q = si_queue(0);
    *m->word = addr(m->out);
    memset(m->coded, 0, (size_t)m->strips * 4);
    u32 saved = si_word(VIEW_MODE_WORD);
    si_reg_write(BD_REG_SCAN_WIDTH, (u32)p->width);
    si_reg_write(BD_REG_SCAN_HEIGHT, (u32)p->height);
    si_reg_write(4, 2);
    si_set_word(VIEW_MODE_WORD, saved | 0x20u);
    int ok = si_queue_redirect(q, addr(m->program));
    u32 end = si_queue_done_position(q) + entries;
    if (ok) {
        si_set_word(si_qword(0, 1), end);
        int feeder = 0;
        int short_page = p->height <= COPS_SHORT_LINES;
        ok = ipu_scan_page(p->channels == 1 ? 0 : 7, p->half, p->feeder_text, p->page, &feeder, short_page);
        st.feeder = feeder;
        ok = ok && wait_for_page(q, end);
        if (!ok)
            ipu_link_abort_card();
    }
    si_reg_write(4, 0);
    int pending = err_pending();
    si_queue_redirect(q, 0);
    if (!pending && err_pending() && ok)
        ok = 0;
    si_set_word(VIEW_MODE_WORD, saved);
    return ok;
}

// The coded strips lie one after the other, each from a 4-byte boundary: the gap after each is
// filled with 0xFF and ends with the end-of-image marker, so every strip reads as one stream.
int close_strips(scan_memory *m, u32 *length)
{
    u32 total = *m->word - addr(m->out), at = 0;
    if (total > m->out_main)
        return err_fail(RASTER_ERR_UNUSABLE);
    for (i32 i = 0; i < m->strips; i++) {
        u32 n = m->coded[i], next = at + ((n + 3) & ~3u);
        if (n < 2 || next > total)
            return err_fail(RASTER_ERR_UNUSABLE);
        memset(m->out + at + n - 1, 0xff, next - (at + n - 1));
        m->out[next - 1] = 0xd9;
        at = next;
    }
    *length = at;
    return 1;
}

// The restart markers count again from 0 in every 8-line band: each band is decoded as a stream
// of its own, which expects its markers numbered from the first.
void renumber_markers(u8 *d, u32 length, u32 per_band)
{
    u32 k = 0;
    for (u32 p = 0; p + 1 < length; p++) {
        if (d[p] != 0xff || d[p + 1] < 0xd0 || d[p + 1] > 0xd9 || d[p + 1] == 0xd8)
            continue;
        if (d[p + 1] != 0xd9)
            d[p + 1] = (u8)(0xd0 + (k & 7));
        k = k + 1 == per_band ? 0 : k + 1;
        p++;
    }
}


// The image reads the strips with the coder's tables in the software's own MCU layout (the card's
// preparation pads the coder's set to the card's rule).
int build_image(const scan_plan *p, u8 *data, u32 length)
{
    jpeg_info *d = strip_coder(p, p->quality, RASTER_STRIP_ROWS);
    if (!d)
        return lib_free(data), 0;
    d->direction = 0;
    raster_image *img = raster_image_new(p->width, (p->height + 7) & ~7, 8, p->channels, 0, 0, 1, st.counted,
                                         (f32)p->quality, d, 0);
    jpeg_info_release(d);
    if (!img)
        return lib_free(data), 0;
    if (!raster_image_add_jpeg_stream(img, data, length, (p->height + 7) / 8)) {
        raster_image_release(img);
        return 0;
    }
    st.image = img;
    return 1;
}

int scan(scan_plan *p)
{
    scan_memory m;
    last = cops_report{};
    if (!card_buffers(&m, p) || !output_buffer(&m, p))
        return free_scan(&m), 0;
    u32 tag = 0;
    if (!(m.word = (u32 *)elm_malloc_nolimit(-4, 4, &tag)))
        return free_scan(&m), 0;
    m.word_tag = tag;
    if (!ipu_link_acquire())
        return free_scan(&m), 0;
    int ok = 0;
    jpeg_info *set = nullptr;
    for (;;) {
        last.attempts++;
        err_clear();
        jpeg_card_tables *t = nullptr;
        ok = (set = strip_coder(p, p->quality, m.lines)) && hwops_jpeg_prepare(set) && sds_jpeg_tables(set, &t);
        if (ok && !t)
            ok = err_fail(SDS_ERR_SOFTWARE);
        int full = 0;
        if (ok) {
            u32 n = build_program(&m, p, set, t);
            ok = run_program(&m, p, n);
            full = ok && *m.word - addr(m.out) > m.out_main;
        }
        if (t)
            sds_jpeg_tables_release(t);
        if (!full)
            break;
        // The coded page did not fit the output buffer: again, coarser, until the quality is gone.
        last.overflows++;
        jpeg_info_release(set);
        set = nullptr;
        if (p->quality - 10 <= 0) {
            ok = err_fail(COPS_ERR_OVERFLOW);
            break;
        }
        p->quality -= 10;
    }
    ipu_link_release();
    u32 length = 0;
    ok = ok && close_strips(&m, &length);
    if (ok)
        renumber_markers(m.out, length, (u32)((p->width + 7) / 8 / cops_restart_interval((p->width + 7) / 8)));
    u8 *data = nullptr;
    if (ok && !(data = (u8 *)lib_alloc_or_fail(length)))
        ok = 0;
    if (ok)
        memcpy(data, m.out, length);
    i32 lines = m.lines;
    free_scan(&m);
    ok = ok && build_image(p, data, length);
    jpeg_info_release(set);
    if (ok)
        last = cops_report{p->channels, p->width, p->height, lines, last.attempts, last.overflows, p->ppm_x, p->quality, length};
    return ok;
}

int scan_page(void)
{
    scan_plan p{};
    if (!set_up(&p) || !scan(&p))
        return 0;
    st.cur.width = p.width;
    st.cur.height = p.height;
    st.cur.pixels_per_mm_x = p.ppm_x;
    st.cur.jpeg_quality = (f32)p.quality;
    // The page keeps its place: only the scale across follows the resolution scanned at.
    if (p.half)
        st.cur.matrix[0] /= 2;
    st.cur.num_channels = p.channels;
    st.half = p.half;
    st.cur.bits_per_pixel = 8 * p.channels;
    st.scanned = 1;
    return 1;
}

// ---- The sources ----

void close_source(cops_source *s)
{
    if (s->linked) {
        for (cops_source **at = &st.sources; *at; at = &(*at)->next)
            if (*at == s) {
                *at = s->next;
                break;
            }
        s->linked = 0;
        s->next = nullptr;
        if (!st.sources) {
            raster_image_release(st.image);
            st.image = nullptr;
            st.scanned = 0;
            release_converter(&st.scan_converter);
            release_converter(&st.table);
            release_converter(&st.grey_converter);
        }
    }
    release_converter(&s->converter);
}

int src_info(image_source *, image_description *out) { return *out = st.def, 1; }

int src_use_begin(image_source *src, const image_description *request)
{
    cops_source *s = (cops_source *)src;
    if (!s->linked) {
        s->next = st.sources;
        st.sources = s;
        s->linked = 1;
    }
    if (request) {
        s->requested = *request;
        s->asked = 1;
    }
    return 1;
}

int src_prepare(image_source *src, image_description *out)
{
    if (!((cops_source *)src)->linked)
        src_use_begin(src, nullptr);
    if (!st.scanned && !scan_page())
        return 0;
    *out = st.cur;
    return 1;
}

int src_properties(image_source *, image_property_fn visit, void *user)
{
    return visit(user, "document_feeder", st.feeder ? "loaded" : "empty", 0);
}

int src_use_end(image_source *src) { return close_source((cops_source *)src), 1; }

int src_rows_done(image_source *) { return st.image ? raster_image_flush(st.image) : 1; }

void src_destroy(image_source *src)
{
    cops_source *s = (cops_source *)src;
    close_source(s);
    if (s->colour_map)
        csc_release(s->colour_map);
    lib_free(s);
}

// Rows come on the default pixel grid, which is what info describes: after a half-width scan each
// scanned pixel stands for two.  A consumer that reads ahead past the region scanned (the page
// below it was not asked for) gets the region's last row again.
card_buffer *src_get_row(image_source *src, i32 row, i32 first_column, i32 count, i32 direction)
{
    cops_source *s = (cops_source *)src;
    if (!st.image)
        return err_issue(RASTER_ERR_UNUSABLE), nullptr;
    if (row >= st.cur.height && row < COPS_HEIGHT)
        row = st.cur.height - 1;
    if (!st.half)
        return raster_image_strip(st.image, row, first_column, count, direction, s->converter);
    if (first_column < 0 || count < 1)
        return err_issue(RASTER_ERR_OUTSIDE), nullptr;
    i32 first = first_column / 2, last = (first_column + count - 1) / 2;
    last = last < st.cur.width - 1 ? last : st.cur.width - 1;
    if (first > last)
        return err_issue(RASTER_ERR_OUTSIDE), nullptr;
    card_buffer *scanned = raster_image_strip(st.image, row, first, last - first + 1, direction, s->converter);
    u32 *px = scanned ? card_buffer_pixels(scanned) : nullptr;
    card_buffer *out = px ? pixel_strip_new(sizeof(card_buffer), (u32)count) : nullptr;
    for (i32 i = 0; out && i < count; i++) {
        i32 k = (first_column + i) / 2;
        out->data[i] = px[(k < last ? k : last) - first];
    }
    if (px)
        card_buffer_unpixels(scanned);
    card_buffer_drop(scanned);
    return out;
}

const image_source_ops source_ops = {src_info,        src_use_begin, src_prepare,  src_properties,
                                     src_use_end,     src_rows_done, image_clone_count, src_destroy,
                                     src_get_row,     image_no_leaf};

int open_scanner(image_source **out, stream *, const char *name, const char *, csc_converter *colour_map, int space)
{
    if (name && strcmp(name, "zlv"))
        return 1;
    cops_source *s = (cops_source *)lib_calloc(1, sizeof(cops_source));
    if (!s)
        return err_no_memory(), 2;
    s->head.name = "zlv";
    s->head.refcount = 1;
    s->head.ops = &source_ops;
    s->colour_map = colour_map;
    if (colour_map)
        csc_retain(colour_map);
    s->space = space;
    *out = &s->head;
    return 0;
}

}  // namespace

i32 cops_restart_interval(i32 mcus)
{
    i32 least = mcus < 4 ? mcus : 4;
    for (i32 d = least < 1 ? 1 : least; d < mcus; d++)
        if (mcus % d == 0)
            return d;
    return mcus < 1 ? 1 : mcus;
}

i32 cops_half_width(i32 width) { return width < COPS_WIDTH ? (width + 1) / 2 : width / 2; }

const cops_report *cops_last_scan(void) { return &last; }

int cop_scanner_register(void)
{
    for (cops_source *s = st.sources; s; s = s->next)
        s->linked = 0;
    raster_image_release(st.image);
    release_converter(&st.scan_converter);
    release_converter(&st.table);
    release_converter(&st.grey_converter);
    st = scan_state{};
    st.channels = 3;
    default_description(&st.def);
    st.cur = st.def;
    return image_handler_register("zlv", IMAGE_KIND_SCANNER, open_scanner);
}
