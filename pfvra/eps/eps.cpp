// The EPS writer: header comments and a fixed image prologue, the image data as hexadecimal text
// or raw bytes, and a trailer, in one file or one file per colour channel.
//
// Rows are buffered per file in blocks of at least 4096 bytes and written with one overlapped
// write per block; raw data alternates between two buffers so that filling goes on while the last
// block is written, hexadecimal data is encoded into the second buffer.  Each file has at most one
// write in flight: the next flush collects it first.
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/eps/eps.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/filedev.h"
#include "pfvra/pix/pix.h"
#include "pfvra/pri/pri.h"
#include "pfvra/scr/scr.h"
#include "pfvra/tiff/tiff.h"

// One file per channel at most: a separated cmyk page needs four. This also sizes the destination
// arrays on the stack in pack().
#define EPS_MAX_FILES 4

// While pending is set, the write in flight still reads from second, so second must not be
// touched, swapped or freed before collect() has returned.
struct eps_output {
    char *name;          // this page's file name (pool)
    stream *file;
    filedev_whole whole; // a new file is made whole (appending writes in place)
    u8 *raw;             // rows being filled
    u8 *second;          // hexadecimal: the encoded rows; raw data: the block being written
    void *pending;       // the write in flight, or null
    // Bytes asked for by the write in flight; collect() takes any other count as a failed write.
    u32 pending_bytes;
};

// A rendered row passes through eps_row (separation to CMYK, repetition), pack (bits into raw) and
// flush (encoding or buffer swap, then the write). frame has to stay the first member, because
// every callback casts its file_device pointer to this type.
struct eps_device {
    file_device frame;
    i32 halftone;
    // The rendered row has frame.rec.width pixels instead; halftoning with a reduction factor
    // makes the two differ.
    i32 width, height;             // full file pixels
    i32 llx, lly, urx, ury;        // bounding box in points
    i32 bits, channels, files;
    i32 hex;
    i32 reduction;
    i32 append;
    i32 cmyk;
    char *title, *creator;         // control characters removed
    scr_set *screens;
    tiff_separation sep;           // made at the first page, kept
    char *cmyk_map;                // the colour table file of the separation, or null
    u8 *cmyk_row;                  // one rendered row as 4-byte CMYK pixels
    u8 *bit_rows;                  // halftoned composite data: one bit row per channel
    u32 row_bytes, encoded_row_bytes;
    i32 rows_per_buffer, rows_buffered;
    // Counts file rows, not rendered ones, so it goes up by reduction for each eps_row call; the
    // halftone takes its vertical position from it.
    i32 file_row;                  // rows written this page
    eps_output out[EPS_MAX_FILES];
};

// Null when the lookup fails and also when it succeeds without setting a text.
static const char *text_param(const char *name)
{
    const char *t = nullptr;
    return pri_get_param(name, &t, nullptr) ? t : nullptr;
}

// A NaN counts as not given. Callers load *v with their default beforehand and mostly ignore the
// answer.
static int number_param(const char *name, f64 *v) { return pri_get_param(name, nullptr, v) && !std::isnan(*v); }

// Halves round up: 2.5 gives 3 and -2.5 gives -2. The clamp comes first because converting a
// double outside the i32 range is undefined.
static i32 nearest(f64 v) { return v > 2e9 ? 2000000000 : v < -2e9 ? -2000000000 : (i32)floor(v + 0.5); }

// A copy of a header text without control characters, which would end the comment line and let
// the text run as PostScript.
static char *comment_text(const char *t)
{
    char *c = lib_strdup(t);
    if (!c)
        return err_no_memory(), nullptr;
    // Filters in place: w never gets ahead of r, so no unread character is overwritten. Bytes from
    // 128 up are kept, as the test is made unsigned.
    char *w = c;
    for (const char *r = c; *r; r++)
        if ((u8)*r >= 32 && *r != 127)
            *w++ = *r;
    *w = 0;
    return c;
}

// ---- open ----

// Bounding box in points from the image area in mm; at least one point wide and high.
static void bounding_box(eps_device *e)
{
    // The 0.05 point tolerance keeps rounding noise from widening the box by a whole point: a
    // right edge at 72.03 gives ceil(71.98) = 72, while one at 72.2 gives 73.
    const f64 pt = 72 / 25.4;
    const f64 *a = e->frame.area;
    e->llx = (i32)floor(a[0] * pt + 0.05);
    e->lly = (i32)floor(a[1] * pt + 0.05);
    e->urx = (i32)ceil(a[2] * pt - 0.05);
    e->ury = (i32)ceil(a[3] * pt - 0.05);
    // An empty side would put a zero into the header's scale operator and make the image matrix
    // singular. With ordered edges the rounded values can meet but not cross, so testing for
    // equality is enough.
    if (e->urx == e->llx)
        e->urx = e->llx + 1;
    if (e->ury == e->lly)
        e->ury = e->lly + 1;
}

// Sets bits, channels and cmyk, which halftoning, outputs and buffers rely on, so it has to run
// before them.
static int colour(eps_device *e)
{
    f64 bits = 8;
    number_param("bits_per_sample", &bits);
    e->bits = nearest(bits);
    if (e->bits != 1 && e->bits != 2 && e->bits != 4 && e->bits != 8)
        return err_issue_sd(EPS_ERR_BITS, "bits_per_sample", e->bits), 0;
    const char *cs = text_param("color_space");
    if (!cs || !strcmp(cs, "rgb"))
        e->channels = 3;
    else if (!strcmp(cs, "gray"))
        e->channels = 1;
    else if (!strcmp(cs, "cmyk"))
        e->channels = 4, e->cmyk = 1;
    else
        return err_issue_ss(EPS_ERR_COLOUR_SPACE, "color_space", cs), 0;
    // A cmyk file is still rendered with three RGB channels; eps_row separates each row into four
    // afterwards.
    return tiff_device_colour(&e->frame.rec, e->channels == 1 ? 1 : 3, e->channels == 1 ? CSC_MONO : CSC_RGB,
                              e->cmyk, EPS_ERR_COLOR_TAG, "EPS");
}

static int halftoning(eps_device *e)
{
    const char *name = nullptr;
    f64 index = 0;
    // Without a halftone the factor stays 1, so eps_row packs each rendered row exactly once.
    e->reduction = 1;
    if (!pri_get_param("halftone_cells", &name, &index))
        return 1;
    e->halftone = 1;
    f64 rx = e->frame.resolution_x, ry = e->frame.resolution_y;
    // bits_per_sample defaults to 8, so a halftoned file has to ask for 1 explicitly.
    if (e->bits != 1)
        return err_issue_sd(EPS_ERR_BITS_HALFTONE, "bits_per_sample", e->bits), 0;
    // One screen frequency and one reduction factor serve both directions, so the pixels must be
    // square; a difference of up to 0.001 is accepted and then evened out to resolution_y.
    if (fabs(rx - ry) > 0.001)
        return err_issue_sgg(EPS_ERR_HALFTONE_RES, "'resolution_x', 'resolution_y'", rx, ry), 0;
    e->frame.resolution_x = ry;
    f64 freq = ry / 2;
    number_param("halftone_freq", &freq);
    // Written as a negation so that a NaN is refused as well.
    if (!(freq > 0))
        return err_issue_sg(EPS_ERR_FREQUENCY, "halftone_freq", freq), 0;
    f64 r = 1;
    number_param("halftone_reduction_factor", &r);
    e->reduction = nearest(r);
    if (e->reduction < 1 || e->reduction > e->width)
        return err_issue_sdd(EPS_ERR_REDUCTION, "halftone_reduction_factor", e->reduction, e->width), 0;
    // Rounds the file size up to whole rendered pixels: width 1001 with factor 4 becomes 1004 / 4
    // * 4 = 1004, that is 251 groups of four. This must happen before record_fields and buffers
    // use the size.
    e->width = (e->width + e->reduction - 1) / e->reduction * e->reduction;
    e->height = (e->height + e->reduction - 1) / e->reduction * e->reduction;
    e->screens = tiff_screen_set(name, index, freq, ry, e->channels);
    return e->screens != nullptr;
}

// One file per channel when separated; a pattern without "%X" gets ".%X" behind it.
static int outputs(eps_device *e)
{
    f64 sep = 0;
    e->files = 1;
    if (!number_param("separated", &sep) || sep == 0)
        return 1;
    // A gray page still gets one file, and output_name then answers "eps" rather than a channel
    // letter.
    e->files = e->channels;
    char *p = e->frame.pattern;
    if (strstr(p, "%X"))
        return 1;
    size_t n = strlen(p);
    // Room for the three characters of ".%X" and the terminator, which the second memcpy brings
    // along. The old pattern is freed only after the copy, so a failed allocation leaves it in
    // place.
    char *q = (char *)lib_alloc_or_fail((u32)n + 4);
    if (!q)
        return 0;
    memcpy(q, p, n);
    memcpy(q + n, ".%X", 4);
    lib_free(p);
    e->frame.pattern = q;
    return 1;
}

static void record_fields(eps_device *e)
{
    device_record *r = &e->frame.rec;
    tiff_reduced_frame(r, e->frame.area, e->frame.resolution_x, e->frame.resolution_y, e->width, e->height,
                       e->reduction, e->halftone, e->bits);
    f64 unused;
    int asked = pri_get_param("antialias", nullptr, &unused);
    // A halftoned page is rendered without antialiasing unless the parameter was given. The
    // flatness below depends on this result, so the order matters.
    r->antialias_samples = e->halftone && !asked ? 0 : pri_get_antialias(r->x_resolution, r->y_resolution, r->quality, e->bits == 8);
    r->flatness = pri_get_flatness_tolerance(r->x_resolution, r->y_resolution, r->quality, r->antialias_samples);
}

static int buffers(eps_device *e)
{
    i32 per_file = e->files > 1 ? 1 : e->channels;
    // Computed in 64 bits so that the product cannot wrap before the limit is tested. A row is
    // padded to whole bytes: 3 channels of 1 bit at width 1001 are 3003 bits, hence 376 bytes.
    u64 rb = ((u64)per_file * e->bits * e->width + 7) / 8;
    if (rb > 0x4000000)
        return err_issue_dd(FILEDEV_ERR_TOO_LARGE, e->width, e->height), 0;
    e->row_bytes = (u32)rb;
    // The fewest rows that fill at least 4096 bytes: rows of 3000 bytes give 1 + 1 = 2, rows of
    // 4096 bytes give 1.
    e->rows_per_buffer = 1 + (i32)(4095 / rb);
    // Two digits per byte and one newline per started group of 40 bytes: 100 bytes need 200 + 3 =
    // 203. It must agree with the newline rule in hex_rows, or the encoded rows would overrun
    // second.
    e->encoded_row_bytes = e->hex ? 2 * e->row_bytes + (2 * e->row_bytes + 79) / 80 : e->row_bytes;
    u32 raw = e->row_bytes * (u32)e->rows_per_buffer, enc = e->encoded_row_bytes * (u32)e->rows_per_buffer;
    for (i32 i = 0; i < e->files; i++) {
        eps_output *o = &e->out[i];
        if (!(o->raw = (u8 *)lib_alloc_or_fail(raw)) || !(o->second = (u8 *)lib_alloc_or_fail(e->hex ? enc : raw)))
            return 0;
    }
    if (e->cmyk && !(e->cmyk_row = (u8 *)lib_alloc_or_fail((u32)e->frame.rec.width * 4)))
        return 0;
    // Only a halftoned multi-channel file in one piece needs separate bit planes before they are
    // interleaved. The stride, with its 8 spare bytes, must match the one pack() uses.
    if (e->halftone && e->files == 1 && e->channels > 1 &&
        !(e->bit_rows = (u8 *)lib_calloc_or_fail((u32)e->channels, (u32)(e->width + 7) / 8 + 8)))
        return 0;
    return 1;
}

static int eps_open(file_device *dev)
{
    eps_device *e = (eps_device *)dev;
    f64 append = 0;
    e->append = number_param("append_output", &append) && append != 0;
    bounding_box(e);
    // Taken before record_fields fits the record to the reduced frame; from here on e->width and
    // e->height hold the file's size.
    e->width = dev->rec.width;
    e->height = dev->rec.height;
    if (!colour(e))
        return 0;
    const char *title = text_param("title"), *creator = text_param("creator");
    if ((title && !(e->title = comment_text(title))) || (creator && !(e->creator = comment_text(creator))))
        return 0;
    if (!halftoning(e))
        return 0;
    const char *enc = text_param("data_encoding");
    if (enc && strcmp(enc, "hex") && strcmp(enc, "binary"))
        return err_issue_ss(EPS_ERR_ENCODING, "data_encoding", enc), 0;
    e->hex = !enc || !strcmp(enc, "hex");
    if (!outputs(e))
        return 0;
    // Copied because the separation is not made until the first page begins, in make_cmyk.
    const char *cmyk_map = text_param("cmyk_from_linear_map");
    if (e->cmyk && cmyk_map && !(e->cmyk_map = lib_strdup(cmyk_map)))
        return err_no_memory(), 0;
    record_fields(e);
    // Last, since the sizes depend on the channels, bits, rounded width, encoding and number of
    // files settled above.
    return buffers(e);
}

static void close_outputs(eps_device *e);

// Also closes the files of a page that was neither ended nor abandoned.
static void eps_destroy(file_device *dev)
{
    eps_device *e = (eps_device *)dev;
    // Has to come first: it waits for writes in flight, which still read from the buffers freed
    // below.
    close_outputs(e);
    lib_free(e->title);
    lib_free(e->creator);
    scr_release(e->screens);
    tiff_separation_release(&e->sep);
    lib_free(e->cmyk_map);
    lib_free(e->cmyk_row);
    lib_free(e->bit_rows);
    for (auto &o : e->out) {
        lib_free(o.raw);
        lib_free(o.second);
        lib_free(o.name);
    }
    e->title = e->creator = nullptr;
    e->screens = nullptr;
    e->cmyk_map = nullptr;
    e->cmyk_row = e->bit_rows = nullptr;
    for (auto &o : e->out)
        o.raw = o.second = nullptr, o.name = nullptr;
}

// ---- pages ----

static const char *output_name(const eps_device *e, i32 i)
{
    static const char *const rgb[3] = {"R", "G", "B"}, *const cmyk[4] = {"C", "M", "Y", "K"};
    if (e->files == 1)
        return "eps";
    // files is 1, 3 or 4, so a count other than 3 means cmyk here.
    return e->files == 3 ? rgb[i] : cmyk[i];
}

// Collects a file's write in flight: 1, or 0 after recording a short write.
static int collect(eps_output *o)
{
    if (!o->pending)
        return 1;
    u32 got = stream_wait(o->file, o->pending);
    // Cleared before the count is judged, so a failed write is not waited for a second time.
    o->pending = nullptr;
    if (got == o->pending_bytes)
        return 1;
    // The general write error is recorded only when the stream reports none of its own.
    if (!stream_check_error(o->file))
        err_issue_s(FILEDEV_ERR_WRITE, o->name);
    return 0;
}

static void close_outputs(eps_device *e)
{
    for (i32 i = 0; i < e->files; i++) {
        eps_output *o = &e->out[i];
        if (o->file) {
            // The answer is ignored because the page is being given up; the wait itself is needed
            // before the file can be closed. The 0 below says the file is not whole. After eps_end
            // the file pointers are null and only the names are left to free.
            collect(o);
            filedev_close_whole(&o->whole, o->file, o->name, 0);
        }
        o->file = nullptr;
        lib_free(o->name);
        o->name = nullptr;
    }
}

static int header(eps_device *e, stream *s)
{
    int composite = e->files == 1 && e->channels > 1;
    stream_printf(s, "%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: %d %d %d %d\n", e->llx, e->lly, e->urx, e->ury);
    if (e->files == 1 && e->cmyk)
        stream_printf(s, "%%%%DocumentProcessColors: Cyan Magenta Yellow Black\n");
    if (e->creator) {
        stream_printf(s, "%%%%Creator: %s\n", e->creator);
    } else {
        const char *platform = rip.platform_name ? rip.platform_name : "";
        if (strlen(platform) >= 996)
            stream_printf(s, "%%%%Creator: Plenfold [%%s, %%f]\n");
        else
            stream_printf(s, "%%%%Creator: Plenfold [%s, %f]\n", platform, rip.platform_number);
    }
    if (e->title)
        stream_printf(s, "%%%%Title: %s\n", e->title);
    // Scales the unit square to the bounding box; the matrix with "rows neg" takes rows from the
    // top down. image-str holds one row, rounded to bytes just as in buffers(), so each read-proc
    // call consumes one row. The single newline after the image operator ends that token, and raw
    // data must start right behind it. A composite file adds "false ncomponents" and uses
    // colorimage with one interleaved source.
    stream_printf(s,
                  "\n20 dict begin\n/rows %d def\n/cols %d def\n/ncomponents %d def\n/bitdepth %d def\n"
                  "/read-proc {currentfile exch read%sstring pop} def\n"
                  "/image-str cols ncomponents mul bitdepth mul 7 add 8 idiv string def\ngsave\n%d %d translate\n"
                  "%d %d scale\ncols rows bitdepth\n[cols 0 0 rows neg 0 rows]\n{image-str read-proc}%s\n%simage\n",
                  e->height, e->width, e->files > 1 ? 1 : e->channels, e->halftone ? 1 : e->bits, e->hex ? "hex" : "",
                  e->llx, e->lly, e->urx - e->llx, e->ury - e->lly, composite ? " false ncomponents" : "",
                  composite ? "color" : "");
    return stream_check_error(s) ? 0 : 1;
}

static int make_cmyk(eps_device *e, int converted)
{
    // Built once and kept for later pages, so the first page's converted value decides.
    if (e->sep.ready || !e->cmyk)
        return 1;
    return tiff_separation_make(&e->sep, "cmyk_from_linear_map", e->cmyk_map, converted);
}

// Appending to a file that does not exist yet creates it.
static stream *open_output(eps_device *e, eps_output *o)
{
    o->whole.placed = 0;
    if (!e->append)
        return filedev_open_whole(o->name, &o->whole);
    // A failed append is expected when the file is missing, so its error is dropped before the
    // file is created, but only if no earlier error was pending that would be lost with it.
    int before = err_pending();
    stream *s = stream_open(rip.general_chain, o->name, "ab");
    if (s)
        return s;
    if (!before)
        err_clear();
    return stream_open(rip.general_chain, o->name, "wb");
}

static int eps_begin(file_device *dev, int converted)
{
    eps_device *e = (eps_device *)dev;
    int ok = 1;
    for (i32 i = 0; ok && i < e->files; i++) {
        eps_output *o = &e->out[i];
        static const char *const keys[2] = {"%X", nullptr};
        const char *values[2] = {output_name(e, i), nullptr};
        ok = (o->name = pri_substitute_keys(dev->file_name, keys, values)) != nullptr;
        ok = ok && (o->file = open_output(e, o)) != nullptr;
        ok = ok && header(e, o->file);
    }
    ok = ok && make_cmyk(e, converted);
    e->rows_buffered = 0;
    e->file_row = 0;
    // Files already opened for this page are closed as not whole, and their names are freed.
    if (!ok) {
        close_outputs(e);
        return 0;
    }
    return 1;
}

// Every byte as two upper-case digits, a newline after every 40 bytes of a row and after its
// last bytes.
static u8 *hex_rows(const eps_device *e, const u8 *src, i32 rows, u8 *out)
{
    static const char digits[] = "0123456789ABCDEF";
    for (i32 y = 0; y < rows; y++) {
        const u8 *row = src + (size_t)y * e->row_bytes;
        for (u32 i = 0; i < e->row_bytes; i++) {
            *out++ = (u8)digits[row[i] >> 4];
            *out++ = (u8)digits[row[i] & 15];
            // A single test covers both cases, so a row of exactly 80 bytes gets two newlines and
            // no empty line.
            if (i % 40 == 39 || i + 1 == e->row_bytes)
                *out++ = '\n';
        }
    }
    return out;
}

static int flush(eps_device *e)
{
    i32 rows = e->rows_buffered;
    int ok = 1;
    for (i32 i = 0; i < e->files; i++) {
        eps_output *o = &e->out[i];
        // Must precede the encoding or swap below, as both reuse second. After a failure the loop
        // goes on, so the other files' writes are still collected.
        if (!collect(o)) {
            ok = 0;
            continue;
        }
        // eps_end can arrive with nothing buffered; then only the earlier writes are collected.
        if (!rows)
            continue;
        u32 n;
        if (e->hex) {
            n = (u32)(hex_rows(e, o->raw, rows, o->second) - o->second);
        } else {
            // The filled block becomes second and is written from there, while the block just
            // collected is filled next.
            u8 *t = o->raw;
            o->raw = o->second;
            o->second = t;
            n = e->row_bytes * (u32)rows;
        }
        o->pending = stream_write_start(o->second, 1, n, o->file);
        o->pending_bytes = n;
        if (!o->pending) {
            if (!stream_check_error(o->file))
                err_issue_s(FILEDEV_ERR_WRITE, o->name);
            ok = 0;
        }
    }
    e->rows_buffered = 0;
    return ok;
}

// One file row from rendered row `src` (4-byte pixels): into every file's buffer.
static void pack(eps_device *e, const u8 *src, i32 y)
{
    i32 rw = e->frame.rec.width, red = e->reduction;
    // raw is looked up afresh for each row because flush may have swapped it.
    u32 at = (u32)e->rows_buffered * e->row_bytes;
    u8 *dst[EPS_MAX_FILES];
    for (i32 i = 0; i < e->files; i++)
        dst[i] = e->out[i].raw + at;
    if (e->halftone) {
        // Separated channels and a single gray channel are screened straight into the file
        // buffers; a composite goes through bit_rows, with the file buffer passed as the combined
        // destination.
        u8 *planes[EPS_MAX_FILES];
        for (i32 c = 0; c < e->channels; c++)
            planes[c] = e->files > 1 ? dst[c] : e->channels > 1 ? e->bit_rows + (u32)c * ((u32)(e->width + 7) / 8 + 8) : dst[0];
        pix_halftone_row(e->screens, src, planes, e->files == 1 && e->channels > 1 ? dst[0] : nullptr, e->channels, 0, 0,
                         y, 0, rw, rw, red, 0);
        return;
    }
    pix_convert_params p = {};
    p.src = src;
    p.dst = dst;
    p.n = rw;
    p.width = e->width;
    p.samples = e->channels;
    // One file holds the samples of a pixel side by side; separated files take one sample each
    // through dst.
    p.chunky = e->files == 1;
    p.bits = e->bits;
    p.threshold = 128;
    pix_convert_row(&p);
}

static int eps_row(file_device *dev, const u8 *pixels, i32)
{
    eps_device *e = (eps_device *)dev;
    const u8 *src = pixels;
    if (e->cmyk) {
        i32 rw = dev->rec.width;
        if (!tiff_separate(&e->sep, pixels, e->cmyk_row, rw))
            return 0;
        src = e->cmyk_row;
    }
    // Separation is done once per rendered row, but packing is repeated for each file row: the
    // screen depends on file_row, so the repeated rows can differ.
    for (i32 k = 0; k < e->reduction; k++) {
        pack(e, src, e->file_row++);
        if (++e->rows_buffered == e->rows_per_buffer && !flush(e))
            return 0;
    }
    return 1;
}

static int eps_end(file_device *dev)
{
    eps_device *e = (eps_device *)dev;
    // Starts the write of the last, possibly partial, block; the loop below waits for it.
    int ok = flush(e);
    for (i32 i = 0; i < e->files; i++) {
        eps_output *o = &e->out[i];
        if (!o->file)
            continue;
        // Called even when ok is already 0, so no write stays in flight. The trailer may only
        // follow once the data has been written; its two operators undo the header's gsave and "20
        // dict begin".
        ok = collect(o) && ok;
        if (ok) {
            stream_printf(o->file, "\ngrestore\nend\n");
            ok = !stream_check_error(o->file);
        }
        // The comma expression yields 0 whichever call records the error.
        if (ok && stream_flush(o->file) != 0)
            ok = (stream_check_error(o->file) || err_issue_s(FILEDEV_ERR_WRITE, o->name), 0);
    }
    // Every file is put in place only when all of them are whole.
    for (i32 i = 0; i < e->files; i++) {
        eps_output *o = &e->out[i];
        // The close stands left of && so that each open file is closed whatever ok is; once one
        // close fails, the remaining files are closed as not whole and no more names are noted.
        if (o->file)
            ok = filedev_close_whole(&o->whole, o->file, o->name, ok) && ok;
        o->file = nullptr;
        if (ok)
            pri_note_output(o->name);
    }
    // The files are closed by now, so this only frees the names.
    close_outputs(e);
    return ok;
}

static void eps_abort(file_device *dev) { close_outputs((eps_device *)dev); }

static const file_writer eps_writer = {
    "eps", "pf%s.%X", 0, sizeof(eps_device), CSC_RGB, 1, 1, 1,
    eps_open, eps_begin, eps_row, eps_end, eps_abort, eps_destroy, 1,
};

int eps_device_register(void) { return filedev_register<eps_writer>(); }
