// The "jfif" image reader.  Opening walks the header up to the end of the start-of-scan segment:
// the markers a baseline or progressive decoder takes, the JFIF density, the Exif resolution, the
// first comment and the strip directory.  The image is then read strip by strip: a strip is a run
// of whole restart intervals that covers whole rows, found through the directory or by scanning
// for restart markers (files without a restart structure are one strip).  Each strip decodes on
// its own behind the frame's header, at the scale a consumer's resolution allows; the decoded
// strip a source holds serves every row inside it.
//
// Card mode (a board is open, the file is baseline with one interleaved scan, and a strip at the
// chosen scale is small): rows are handed out as lazily filled card buffers.  The first buffer of
// a strip that is used decodes, in one operation list, the window of restart intervals that
// covers the columns every pending row of that strip asks for, keeps only the rows' fields when
// they cover little of it, converts them and sends each row's part into its buffer.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/images.h"
#include "pfvra/images/raster.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/jfif/jfif.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/hwops.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_buffer.h"

// A decoded strip larger than this is refused as out of memory (the JPEG library's own working
// memory is bounded alike).
#define JFIF_MAX_STRIP_BYTES (256u << 20)
#define JFIF_SCAN_CHUNK 16384u
// Card mode takes files whose strip of 32-bit pixels at the chosen scale fits this many bytes.
#define JFIF_CARD_STRIP_BYTES 200000u
// The card's expansion of decoded pixels: neutral chroma and opaque alpha where no component goes.
#define JFIF_FILL 0xFF8080FFu

struct jfif_file {
    jfif_file *next;
    i32 refcount;
    stream_id *identity;
    stream *file;
    char *name;
    u32 file_size;
    u8 *header;                // SOI up to the end of the SOS segment
    u32 header_length;
    jpeg_info *set;            // the frame's tables, full height
    image_description description;
    char *comment;
    i32 rows_per_strip;        // whole image when there are no strips
    i32 intervals_per_strip;   // 0: the image is one strip
    i32 strip_count;
    u32 *offsets;              // one per restart interval plus one; 0 where not yet known
    i32 interval_count;
    i32 thumb_state;           // 1 no Exif segment, 3 a usable thumbnail, 4 Exif without one
    jpeg_info *thumb_set;      // the thumbnail's frame and tables
    u8 *thumb_data;            // its coded bytes behind its header (pool)
    u32 thumb_length;
};

// Decoded strips a source keeps for the rows that follow (and for consumers that come back): the
// thumbnail as converted pixels, the image's strips as their rows of samples (luma, then the two
// chroma rows, at half the width when the chroma is sampled so), which get_row converts straight
// into the row's buffer.
#define JFIF_HELD 4
struct jfif_held {
    i32 strip;                       // -1: empty
    u32 used;
    u8 *data;                        // pixels (thumbnail) or samples
    i32 halved;                      // samples: a chroma sample for every two pixels
    i32 width;                       // samples: pixels a row
    u32 stride;                      // samples: bytes from one row to the next
};

// Decoding on the host reads on from strip to strip: one decoder, set up once, decodes the
// strips that follow one another, fed with the file's bytes from the start of the strip where it
// began.  A strip asked for out of order starts a new one there.
#define JFIF_FEED_CHUNK 65536u
struct jfif_sequence {
    rsw_jpeg_rows *rows;             // null: none
    jpeg_info *set;                  // its set: the rows from its first strip to the end
    i32 next;                        // the strip it decodes next
    i32 scale;
    u32 at;                          // file offset of the next piece of data
    u8 *piece;                       // JFIF_FEED_CHUNK bytes
    i32 failed;                      // reading the file failed (the error is recorded)
    jfif_file *file;
};

struct jfif_source;

// A row asked for in card mode, kept by its buffer until the buffer goes.
struct jfif_request {
    jfif_request *next;        // the source's pending list
    jfif_source *source;       // a reference
    card_buffer *buffer;
    i32 strip, row, first, count;   // the row in the scaled image
    i32 pending;
};

struct jfif_source : image_source {
    jfif_file *file;
    csc_converter *converter;
    image_description description;   // at the chosen scale
    i32 scale;
    f64 want_x, want_y;              // highest resolutions requested
    i32 uses;
    jpeg_info *decode_set;           // at the chosen scale
    jfif_held held[JFIF_HELD];       // decoded strips, the full width as stride
    jfif_sequence sequence;          // host decoding in strip order
    u32 clock;
    i32 thumb;                       // serving the Exif thumbnail: its crop's offsets
    i32 thumb_x, thumb_y;
    i32 card;                        // card mode
    i32 columns_per_interval;        // full-resolution columns of a restart interval; 0: whole rows
    jfif_request *pending;           // card-mode rows not decoded yet
    jpeg_info *window_set;           // the set of the last window decoded
    card_buffer *window;             // that window's converted pixels, kept for the rows that follow
    i32 window_strip, window_scale, window_a, window_b;   // its strip, scale and intervals
};

static jfif_file *open_files;

static u32 be16(const u8 *p) { return (u32)p[0] << 8 | p[1]; }
static u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// ---- file state ----

static void file_release(jfif_file *f)
{
    if (!f || --f->refcount > 0)
        return;
    for (jfif_file **p = &open_files; *p; p = &(*p)->next)
        if (*p == f) {
            *p = f->next;
            break;
        }
    if (f->file)
        stream_close(f->file);
    jpeg_info_release(f->set);
    jpeg_info_release(f->thumb_set);
    lib_free(f->thumb_data);
    lib_free(f->identity);
    lib_free(f->name);
    lib_free(f->header);
    lib_free(f->comment);
    lib_free(f->offsets);
    lib_free(f);
}

// ---- header ----

struct header_walk {
    const u8 *jfif;            // APP0 "JFIF" data, or null
    u32 jfif_length;
    const u8 *exif;            // APP1 "Exif" data, or null
    u32 exif_length;
    u32 directory;             // offset of the strip directory's data, or 0
    u32 directory_length;
};

// Reads more of the file behind the header buffer: at least `need` bytes in all.
static int grow_header(jfif_file *f, u32 need, u32 *have)
{
    if (need <= *have)
        return 1;
    if (need > f->file_size)
        return stream_check_error(f->file) || err_issue_s(JFIF_ERR_SHORT, f->name), 0;
    u32 want = need + 4096 < f->file_size ? need + 4096 : f->file_size;
    u8 *b = (u8 *)lib_realloc(f->header, want);
    if (!b)
        return err_no_memory(), 0;
    f->header = b;
    if (stream_seek(f->file, (i32)*have, SEEK_SET) != 0 ||
        stream_read(b + *have, 1, want - *have, f->file) != want - *have)
        return stream_check_error(f->file) || err_issue_s(JFIF_ERR_SHORT, f->name), 0;
    *have = want;
    return 1;
}

static int walk_header(jfif_file *f, header_walk *w)
{
    u32 have = 0, at = 2;
    if (!grow_header(f, 4, &have))
        return 0;
    for (;;) {
        if (!grow_header(f, at + 2, &have))
            return 0;
        if (f->header[at] != 0xFF)
            return err_issue_s(JFIF_ERR_SEGMENT, f->name), 0;
        u8 m = f->header[at + 1];
        if (m == 0xFF) {
            at++;
            continue;
        }
        if (m == 0xD8) {
            at += 2;
            continue;
        }
        if (m == 0xC3)
            return err_issue_s(JFIF_ERR_LOSSLESS, f->name), 0;
        if (m >= 0xC5 && m <= 0xC7)
            return err_issue_s(JFIF_ERR_DIFFERENTIAL, f->name), 0;
        if (m >= 0xC9 && m <= 0xCF && m != 0xCC)
            return err_issue_s(JFIF_ERR_ARITHMETIC, f->name), 0;
        bool known = m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xC4 || m == 0xDA || m == 0xDB || m == 0xDC ||
                     m == 0xDD || (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
        if (!known)
            return err_issue_sd(JFIF_ERR_MARKER, f->name, m), 0;
        if (!grow_header(f, at + 4, &have))
            return 0;
        u32 length = be16(f->header + at + 2);
        if (length < 2)
            return err_issue_s(JFIF_ERR_SEGMENT, f->name), 0;
        if (!grow_header(f, at + 2 + length, &have))
            return 0;
        const u8 *data = f->header + at + 4;
        u32 n = length - 2;
        if (m == 0xE0 && n >= 14 && !memcmp(data, "JFIF", 5))
            w->jfif = data, w->jfif_length = n;   // pointers fixed up below: the buffer may move
        if (m == 0xE1 && n >= 6 && !memcmp(data, "Exif", 4) && !w->exif)
            w->exif = data, w->exif_length = n;
        if (m == 0xE0 && length > 11 && n >= 13 && !memcmp(data, "PLENFOLD", 9))
            w->directory = at + 4, w->directory_length = n;
        if (m == 0xFE && !f->comment) {
            if (!(f->comment = (char *)lib_alloc_or_fail(n + 1)))
                return 0;
            memcpy(f->comment, data, n);
            f->comment[n] = 0;
        }
        // Keep offsets rather than pointers while the buffer may still grow.
        if (w->jfif == data)
            w->jfif = (const u8 *)(uintptr_t)(at + 4);
        if (w->exif == data)
            w->exif = (const u8 *)(uintptr_t)(at + 4);
        at += 2 + length;
        if (m == 0xDA)
            break;
    }
    f->header_length = at;
    if (w->jfif)
        w->jfif = f->header + (uintptr_t)w->jfif;
    if (w->exif)
        w->exif = f->header + (uintptr_t)w->exif;
    return 1;
}

// ---- Exif resolution ----

struct tiff_view {
    const u8 *p;
    u32 n;
    bool little;
    u32 u16at(u64 at) const { return at + 2 <= n ? (little ? p[at] | p[at + 1] << 8 : be16(p + at)) : 0; }
    u32 u32at(u64 at) const
    {
        return at + 4 <= n ? (little ? p[at] | p[at + 1] << 8 | p[at + 2] << 16 | (u32)p[at + 3] << 24 : be32(p + at))
                           : 0;
    }
};

// What an Exif segment says: pixels per mm from IFD0's XResolution, YResolution and
// ResolutionUnit (all three present, the unit 2 or 3; else 0 and no thumbnail), and the JPEG
// thumbnail of IFD1 (Compression 6 with its offset and length inside the segment).
struct exif_info {
    f64 x, y;
    u32 thumb_offset, thumb_length;   // from the start of the segment's data; length 0: none
};

static exif_info exif_parse(const u8 *data, u32 n)
{
    exif_info out{0, 0, 0, 0};
    if (n < 14)
        return out;
    tiff_view t{data + 6, n - 6, false};
    if (t.p[0] == 'I' && t.p[1] == 'I')
        t.little = true;
    else if (!(t.p[0] == 'M' && t.p[1] == 'M'))
        return out;
    u32 ifd = t.u32at(4);
    if (ifd < 8 || (u64)ifd + 2 > t.n)
        return out;
    u32 count = t.u16at(ifd);
    f64 rx = -1, ry = -1;
    u32 unit = 0;
    for (u32 i = 0; i < count && (u64)ifd + 2 + 12 * i + 12 <= t.n; i++) {
        u64 e = (u64)ifd + 2 + 12 * i;
        u32 tag = t.u16at(e), value = t.u32at(e + 8);
        if (tag == 282 || tag == 283) {
            if ((u64)value + 8 > t.n)
                continue;
            u32 num = t.u32at(value), den = t.u32at((u64)value + 4);
            (tag == 282 ? rx : ry) = den ? (f64)num / den : -1;
        } else if (tag == 296) {
            unit = t.u16at(e + 8);
        }
    }
    if (rx < 0 || ry < 0 || (unit != 2 && unit != 3))
        return out;
    f64 k = unit == 2 ? 1 / 25.4 : 0.1;
    out.x = rx * k;
    out.y = ry * k;
    u32 ifd1 = t.u32at((u64)ifd + 2 + 12 * (u64)count);
    if (ifd1 < 8 || (u64)ifd1 + 2 > t.n)
        return out;
    u32 compression = 0, offset = 0, length = 0;
    count = t.u16at(ifd1);
    for (u32 i = 0; i < count && (u64)ifd1 + 2 + 12 * i + 12 <= t.n; i++) {
        u64 e = (u64)ifd1 + 2 + 12 * i;
        u32 tag = t.u16at(e), type = t.u16at(e + 2);
        u32 value = type == 3 ? t.u16at(e + 8) : t.u32at(e + 8);
        if (tag == 259)
            compression = value;
        else if (tag == 513)
            offset = value;
        else if (tag == 514)
            length = value;
    }
    if (compression == 6 && offset && length && (u64)offset + length <= t.n) {
        out.thumb_offset = offset + 6;
        out.thumb_length = length;
    }
    return out;
}

// The end of a stream's start-of-scan segment, or 0.
static u32 scan_start(const u8 *p, u32 n)
{
    u32 at = 2;
    while (at + 4 <= n && p[at] == 0xFF) {
        u8 m = p[at + 1];
        if (m == 0xFF) {
            at++;
            continue;
        }
        u32 end = at + 2 + be16(p + at + 2);
        if (m == 0xDA)
            return end <= n ? end : 0;
        at = end;
    }
    return 0;
}

// ---- strips ----

// The strip geometry of one interleaved scan with restart intervals.
static void strip_geometry(jfif_file *f)
{
    const jpeg_info *s = f->set;
    i32 h = f->description.height;
    f->rows_per_strip = h;
    f->intervals_per_strip = 0;
    f->strip_count = 1;
    i32 R = s->restart_interval;
    if (!R || (s->sof_marker != 192 && s->sof_marker != 193) || s->scan_components != s->components)
        return;
    i32 hmax = 1, vmax = 1;
    for (int i = 0; i < s->components; i++) {
        hmax = s->component[i].h_samp > hmax ? s->component[i].h_samp : hmax;
        vmax = s->component[i].v_samp > vmax ? s->component[i].v_samp : vmax;
    }
    if (s->components == 1)
        hmax = vmax = 1;   // a single-component scan codes 8 x 8 blocks
    i32 D = (s->width + 8 * hmax - 1) / (8 * hmax), fr;
    if (D < R) {
        if (R % D)
            return;
        fr = R;
    } else {
        if (D % R)
            return;
        fr = D;
    }
    i64 rows = (i64)fr * vmax * 8 / D;
    if (rows < 1 || rows > h)
        return;
    f->rows_per_strip = (i32)rows;
    f->intervals_per_strip = fr / R;
    f->strip_count = (i32)((h + rows - 1) / rows);
}

static int strip_tables(jfif_file *f, const header_walk &w)
{
    if (!f->intervals_per_strip)
        return 1;
    i64 n = (i64)f->strip_count * f->intervals_per_strip + 1;
    f->interval_count = (i32)(n - 1);
    if (!(f->offsets = (u32 *)lib_calloc_or_fail((u32)n, 4)))
        return 0;
    f->offsets[0] = f->header_length;
    if (!w.directory)
        return 1;
    const u8 *p = f->header + w.directory + 9;
    u32 k = be32(p), count = (w.directory_length - 13) / 4;
    if (!k || be32(p + 4) != f->header_length)
        return 1;
    u32 last = 0;
    for (u32 i = 0; i < count && (i64)i * k < n - 1; i++) {
        u32 v = be32(p + 4 + 4 * i);
        if (v <= last || v >= f->file_size)
            break;   // offsets must rise inside the file
        f->offsets[i * k] = last = v;
    }
    return 1;
}

// The offset of restart interval i, scanning forward for restart markers from the last one known.
static int interval_offset(jfif_file *f, i32 i, u32 *out)
{
    if (f->offsets[i]) {
        *out = f->offsets[i];
        return 1;
    }
    i32 j = i;
    while (!f->offsets[j])
        j--;
    u8 *buf = (u8 *)lib_alloc_or_fail(JFIF_SCAN_CHUNK + 1);
    if (!buf)
        return 0;
    u32 pos = f->offsets[j];
    int prev_ff = 0, ok = 1;
    while (ok && j < i) {
        u32 n = f->file_size - pos < JFIF_SCAN_CHUNK ? f->file_size - pos : JFIF_SCAN_CHUNK;
        if (!n || stream_seek(f->file, (i32)pos, SEEK_SET) != 0 || stream_read(buf, 1, n, f->file) != n) {
            ok = stream_check_error(f->file) ? 0 : (err_issue_ddd(RASTER_ERR_UNUSABLE, i, j, (i32)pos), 0);
            break;
        }
        for (u32 k = 0; k < n && j < i; k++) {
            u8 b = buf[k];
            if (prev_ff && b >= 0xD0 && b <= 0xD7) {
                f->offsets[++j] = pos + k + 1;
            } else if (prev_ff && b == 0xD9) {
                ok = (err_issue_ddd(RASTER_ERR_UNUSABLE, i, j, (i32)(pos + k)), 0);
                break;
            }
            prev_ff = b == 0xFF;
        }
        pos += n;
    }
    lib_free(buf);
    if (ok)
        *out = f->offsets[i];
    return ok;
}

// The coded bytes of restart intervals a to b (exclusive) of strip k, without the restart marker
// that ends them, followed by an end-of-image marker; a file without strips is one strip.
static int interval_bytes(jfif_file *f, i32 k, i32 a, i32 b, u8 **data, u32 *length)
{
    u32 start = f->header_length, end = f->file_size;
    if (f->intervals_per_strip) {
        if (!interval_offset(f, k * f->intervals_per_strip + a, &start))
            return 0;
        i32 next = k * f->intervals_per_strip + b;
        if (next < f->interval_count) {
            if (!interval_offset(f, next, &end))
                return 0;
            end -= 2;
        }
    }
    if (end < start)
        return err_issue_ddd(RASTER_ERR_UNUSABLE, k, (i32)start, (i32)end), 0;
    u32 n = end - start;
    u8 *buf = (u8 *)lib_alloc_or_fail(n + 2);
    if (!buf)
        return 0;
    if (stream_seek(f->file, (i32)start, SEEK_SET) != 0 || stream_read(buf, 1, n, f->file) != n) {
        if (!stream_check_error(f->file))
            err_issue_ddd(RASTER_ERR_UNUSABLE, k, (i32)start, (i32)end);
        lib_free(buf);
        return 0;
    }
    buf[n] = 0xFF, buf[n + 1] = 0xD9;
    *data = buf;
    *length = n + 2;
    return 1;
}

// ---- sources ----

static void source_drop_strip(jfif_source *s)
{
    for (auto &h : s->held) {
        lib_free(h.data);
        h.data = nullptr;
        h.strip = -1;
    }
}

static jfif_held *held_strip(jfif_source *s, i32 k)
{
    for (auto &h : s->held)
        if (h.strip == k && h.data) {
            h.used = ++s->clock;
            return &h;
        }
    return nullptr;
}

// Keeps a decoded strip in place of the one used longest ago.
static jfif_held *keep_strip(jfif_source *s, i32 k, u8 *data, i32 halved, i32 width, u32 stride)
{
    jfif_held *old = &s->held[0];
    for (auto &h : s->held)
        if (h.used < old->used)
            old = &h;
    lib_free(old->data);
    *old = jfif_held{k, ++s->clock, data, halved, width, stride};
    return old;
}

static void sequence_end(jfif_source *s);

static void jfif_destroy(image_source *src)
{
    jfif_source *s = (jfif_source *)src;
    sequence_end(s);
    source_drop_strip(s);
    jpeg_info_release(s->window_set);
    card_buffer_drop(s->window);
    jpeg_info_release(s->decode_set);
    csc_release(s->converter);
    file_release(s->file);
    lib_free(s);
}

static int jfif_info(image_source *src, image_description *out)
{
    *out = ((jfif_source *)src)->description;
    return 1;
}

static int jfif_use_begin(image_source *src, const image_description *request)
{
    jfif_source *s = (jfif_source *)src;
    if (s->uses++ == 0)
        s->want_x = s->want_y = 0;
    if (request) {
        s->want_x = request->pixels_per_mm_x > s->want_x ? request->pixels_per_mm_x : s->want_x;
        s->want_y = request->pixels_per_mm_y > s->want_y ? request->pixels_per_mm_y : s->want_y;
    }
    return 1;
}

static int jfif_use_end(image_source *src)
{
    jfif_source *s = (jfif_source *)src;
    if (s->uses > 0 && --s->uses == 0)
        sequence_end(s);
    return 1;
}

static i32 choose_scale(const jfif_file *f, f64 want_x, f64 want_y)
{
    if (!(want_x > 0) || !(want_y > 0))
        return 1;
    f64 r = f->description.pixels_per_mm_x / want_x, ry = f->description.pixels_per_mm_y / want_y;
    r = r < ry ? r : ry;
    r = r < 1 ? 1 : floor(r);
    static const i32 scales[3] = {8, 4, 2};
    for (i32 s : scales)
        if (s <= r)
            return s;
    return 1;
}

static void scaled_description(jfif_source *s)
{
    const jfif_file *f = s->file;
    image_description &d = s->description;
    d = f->description;
    i32 k = s->scale;
    d.width = (f->description.width + k - 1) / k;
    d.height = (f->description.height + k - 1) / k;
    d.pixels_per_mm_x /= k;
    d.pixels_per_mm_y /= k;
    d.matrix[0] = d.width;
    d.matrix[3] = -d.height;
    d.matrix[5] = d.height;
    d.rows_per_block = f->intervals_per_strip ? (f->rows_per_strip + k - 1) / k : d.rows_per_block;
    if (d.rows_per_block > d.height)
        d.rows_per_block = d.height;
    d.box[2] = d.width;
    d.box[3] = d.height;
}

// The centred part of the thumbnail with the image's aspect ratio: its size and offsets.
static void thumbnail_crop(const jfif_file *f, i32 *w, i32 *h, i32 *x, i32 *y)
{
    i32 tw = f->thumb_set->width, th = f->thumb_set->height;
    i32 iw = f->description.width, ih = f->description.height;
    *w = tw, *h = th, *x = *y = 0;
    if ((i64)tw * ih > (i64)th * iw) {
        *w = (i32)(((i64)th * iw + ih / 2) / ih);
        *w = *w > 0 ? *w : 1;
        *x = (tw - *w) / 2;
    } else {
        *h = (i32)(((i64)tw * ih + iw / 2) / iw);
        *h = *h > 0 ? *h : 1;
        *y = (th - *h) / 2;
    }
}

// Serving the thumbnail: chosen when its resolution in both directions exceeds the highest
// requested.
static int choose_thumbnail(jfif_source *s)
{
    const jfif_file *f = s->file;
    if (f->thumb_state != 3 || !(s->want_x > 0) || !(s->want_y > 0))
        return 0;
    i32 w, h, x, y;
    thumbnail_crop(f, &w, &h, &x, &y);
    f64 rx = f->description.pixels_per_mm_x * w / f->description.width;
    f64 ry = f->description.pixels_per_mm_y * h / f->description.height;
    if (!(rx > s->want_x && ry > s->want_y))
        return 0;
    image_description &d = s->description;
    d = f->description;
    d.width = w;
    d.height = h;
    d.pixels_per_mm_x = rx;
    d.pixels_per_mm_y = ry;
    d.matrix[0] = w;
    d.matrix[3] = -h;
    d.matrix[5] = h;
    d.rows_per_block = h;
    d.columns_per_block = 1;
    d.box[2] = w;
    d.box[3] = h;
    s->thumb_x = x;
    s->thumb_y = y;
    return 1;
}

static int decode_window(jfif_source *s, i32 k);

static int jfif_prepare(image_source *src, image_description *out)
{
    jfif_source *s = (jfif_source *)src;
    jfif_file *f = s->file;
    int thumb = choose_thumbnail(s);
    i32 scale = thumb ? 1 : choose_scale(f, s->want_x, s->want_y);
    if (thumb != s->thumb || scale != s->scale || !s->decode_set) {
        // Rows handed out at the old scale are decoded at that scale first; one that cannot be
        // fails its own buffer.
        while (s->pending) {
            if (!decode_window(s, s->pending->strip))
                err_clear();
        }
        jpeg_info *set = jpeg_info_copy(thumb ? f->thumb_set : f->set);
        if (!set)
            return 0;
        set->scale_denominator = scale;
        if (!thumb)
            set->height = f->rows_per_strip;
        jpeg_info_release(s->decode_set);
        s->decode_set = set;
        s->scale = scale;
        s->thumb = thumb;
        sequence_end(s);
        source_drop_strip(s);
        if (!thumb)
            scaled_description(s);
    }
    // Card mode: baseline, one interleaved scan, a small strip at this scale, no thumbnail.
    const jpeg_info *j = f->set;
    u64 strip = (u64)s->description.width * (u64)((f->rows_per_strip + scale - 1) / scale) * 4;
    s->card = !thumb && si_board_open() && j->sof_marker == 192 && j->scan_components == j->components &&
              strip <= JFIF_CARD_STRIP_BYTES;
    if (out)
        *out = s->description;
    return 1;
}

static int jfif_properties(image_source *src, image_property_fn visit, void *user)
{
    jfif_source *s = (jfif_source *)src;
    if (s->file->comment && !visit(user, "image_description", s->file->comment, 0))
        return 0;
    return 1;
}

// ---- host decoding ----

static void sequence_end(jfif_source *s)
{
    jfif_sequence &q = s->sequence;
    rsw_jpeg_rows_end(q.rows);
    jpeg_info_release(q.set);
    lib_free(q.piece);
    q = jfif_sequence{};
}

// The decoder's next piece of data: the file from where the last piece ended, up to its end.
static int sequence_feed(void *user, const u8 **data, u32 *length)
{
    jfif_sequence *q = (jfif_sequence *)user;
    jfif_file *f = q->file;
    if (q->failed || q->at >= f->file_size)
        return 0;
    u32 n = f->file_size - q->at < JFIF_FEED_CHUNK ? f->file_size - q->at : JFIF_FEED_CHUNK;
    if (stream_seek(f->file, (i32)q->at, SEEK_SET) != 0 || stream_read(q->piece, 1, n, f->file) != n) {
        if (!stream_check_error(f->file))
            err_issue_ddd(RASTER_ERR_UNUSABLE, q->next, (i32)q->at, (i32)f->file_size);
        q->failed = 1;
        return 0;
    }
    q->at += n;
    *data = q->piece;
    *length = n;
    return 1;
}

// A new decoder at strip k, for the rows from there to the end of the image.
static int sequence_start(jfif_source *s, i32 k)
{
    sequence_end(s);
    jfif_file *f = s->file;
    jfif_sequence &q = s->sequence;
    u32 start = f->header_length;
    if (f->intervals_per_strip && !interval_offset(f, k * f->intervals_per_strip, &start))
        return 0;
    q.file = f;
    q.next = k;
    q.scale = s->scale;
    q.at = start;
    if (!(q.set = jpeg_info_copy(s->decode_set)) || !(q.piece = (u8 *)lib_alloc_or_fail(JFIF_FEED_CHUNK))) {
        sequence_end(s);
        return 0;
    }
    q.set->height = f->description.height - k * f->rows_per_strip;
    if (!rsw_jpeg_rows_start(q.set, sequence_feed, &q, &q.rows)) {
        sequence_end(s);
        return 0;
    }
    return 1;
}

// Interleaves three rows of samples into 4-byte pixels (byte 3 opaque) converted through the
// source's converter: straight from the rows when the converter takes three channels.  halved:
// rows 1 and 2 hold a sample for every two pixels.
static int convert_row(jfif_source *s, const u8 *const planes[3], int halved, i32 n, u32 *out)
{
    csc_converter *c = s->converter;
    if (c && !csc_is_identity(c) && csc_input_channels(c) == 3 && csc_output_channels(c) <= 4)
        return halved ? csc_convert_planes_halved(c, n, planes, out, 0xFF) : csc_convert_planes(c, n, planes, out, 0xFF);
    for (i32 x = 0; x < n; x++) {
        i32 m = halved ? x / 2 : x;
        out[x] = planes[0][x] | (u32)planes[1][m] << 8 | (u32)planes[2][m] << 16 | 0xFF000000u;
    }
    return rsw_convert(c, out, n);
}

// Pixels count to count + first of a row of samples of strip h, converted into out.
static int convert_samples(jfif_source *s, const jfif_held *h, const u8 *row, i32 first, i32 count, u32 *out)
{
    const u8 *cb = row + h->width, *cr = cb + (h->halved ? (h->width + 1) / 2 : h->width);
    if (!h->halved) {
        const u8 *planes[3] = {row + first, cb + first, cr + first};
        return count <= 0 || convert_row(s, planes, 0, count, out);
    }
    // Pixel x takes chroma sample x / 2: an odd first pixel goes alone, and the rest start on a
    // sample's first pixel.
    if (first & 1 && count > 0) {
        const u8 *planes[3] = {row + first, cb + first / 2, cr + first / 2};
        if (!convert_row(s, planes, 1, 1, out))
            return 0;
        first++, count--, out++;
    }
    const u8 *planes[3] = {row + first, cb + first / 2, cr + first / 2};
    return count <= 0 || convert_row(s, planes, 1, count, out);
}

// Decodes strip k into rows of samples, going on with the decoder that stopped before it when
// there is one.
static jfif_held *decode_strip(jfif_source *s, i32 k)
{
    jfif_file *f = s->file;
    i32 rows = f->rows_per_strip;
    if (k == f->strip_count - 1)
        rows = f->description.height - k * f->rows_per_strip;
    u64 bytes = (u64)f->set->width * rows * 4;
    if (bytes > JFIF_MAX_STRIP_BYTES)
        return err_no_memory(), nullptr;
    jfif_sequence &q = s->sequence;
    if (!(q.rows && q.next == k && q.scale == s->scale) && !sequence_start(s, k))
        return nullptr;
    i32 scaled_rows = (rows + s->scale - 1) / s->scale, width = rsw_jpeg_rows_width(q.rows);
    u32 stride = 3 * (u32)width, size = (u32)scaled_rows * stride;
    u8 *px = (u8 *)lib_alloc_or_fail(size ? size : 4);
    int ok = px != nullptr, halved = 0;
    for (i32 y = 0; ok && y < scaled_rows; y++) {
        const u8 *planes[3];
        ok = rsw_jpeg_rows_next_halved(q.rows, planes, &halved) && !q.failed;
        if (ok) {
            i32 cw = halved ? (width + 1) / 2 : width;
            u8 *o = px + (size_t)y * stride;
            memcpy(o, planes[0], (size_t)width);
            memcpy(o + width, planes[1], (size_t)cw);
            memcpy(o + width + cw, planes[2], (size_t)cw);
        }
    }
    if (!ok) {
        sequence_end(s);
        lib_free(px);
        return nullptr;
    }
    if (++q.next >= f->strip_count)
        sequence_end(s);
    return keep_strip(s, k, px, halved, width, stride);
}

// The thumbnail, decoded and converted whole.
static jfif_held *decode_thumbnail(jfif_source *s)
{
    jpeg_info *set = s->decode_set;
    if ((u64)set->width * (u64)set->height * 4 > JFIF_MAX_STRIP_BYTES)
        return err_no_memory(), nullptr;
    i32 n = set->width * set->height;
    u32 *px = (u32 *)lib_calloc_or_fail((u32)n, 4);
    int ok = px && rsw_jpeg_decode(set, JPEG_SAMPLES_CODED, s->file->thumb_data, s->file->thumb_length, px);
    if (ok && s->file->set->components == 1)
        for (i32 i = 0; i < n; i++)
            px[i] |= 0x00808000u;
    if (!ok || !rsw_convert(s->converter, px, n)) {
        lib_free(px);
        return nullptr;
    }
    return keep_strip(s, 0, (u8 *)px, 0, set->width, 4 * (u32)set->width);
}

// ---- card mode ----

static void drop_request(void *argument)
{
    jfif_request *r = (jfif_request *)argument;
    if (r->pending)
        for (jfif_request **p = &r->source->pending; *p; p = &(*p)->next)
            if (*p == r) {
                *p = r->next;
                break;
            }
    image_source_release(r->source);
    lib_free(r);
}

// The set for a window of width full-resolution columns and rows rows at the source's scale: the
// last one made when it fits, else a new copy of the frame's set.
static jpeg_info *window_set(jfif_source *s, i32 width, i32 rows)
{
    jpeg_info *w = s->window_set;
    if (w && w->width == width && w->height == rows && w->scale_denominator == s->scale)
        return w;
    if (!(w = jpeg_info_copy(s->file->set)))
        return nullptr;
    w->width = width;
    w->height = rows;
    w->scale_denominator = s->scale;
    jpeg_info_release(s->window_set);
    s->window_set = w;
    return w;
}

// The requests of strip k as bit offsets and lengths in the decoded window (sw pixels a row, the
// window's first column sx0); the part of the window they cover, overlaps counted once.
static u64 window_fields(jfif_source *s, i32 k, i32 sx0, i32 sw, u32 *offsets, u32 *widths)
{
    i32 scaled_rows = (s->file->rows_per_strip + s->scale - 1) / s->scale;
    u32 n = 0;
    for (jfif_request *r = s->pending; r; r = r->next)
        if (r->strip == k) {
            offsets[n] = 32 * (u32)((r->row - k * scaled_rows) * sw + (r->first - sx0));
            widths[n++] = 32 * (u32)r->count;
        }
    // Covered bits: the union of the fields, walked in offset order (insertion sort: the
    // requests of one strip are few).
    u32 *o = offsets + n, *w = widths + n;   // scratch halves
    for (u32 i = 0; i < n; i++) {
        u32 j = i;
        for (; j > 0 && o[j - 1] > offsets[i]; j--)
            o[j] = o[j - 1], w[j] = w[j - 1];
        o[j] = offsets[i], w[j] = widths[i];
    }
    u64 covered = 0, end = 0;
    for (u32 i = 0; i < n; i++) {
        u64 from = o[i] > end ? o[i] : end, to = (u64)o[i] + w[i];
        if (to > from)
            covered += to - from;
        end = to > end ? to : end;
    }
    return covered;
}

// Decodes every pending row of strip k: the window of restart intervals that covers their
// columns, through one operation list (the card's codec when it takes the tables, else the host);
// when the rows cover less than 80 % of the window only their fields go on, then the colour
// conversion and each row's part into its buffer.  The decoded window stays in card memory: rows
// that come later and lie inside it are converted out of it without decoding again.  The buffers
// that were filled lose their producers; after a failure they are all unusable.
static int decode_window(jfif_source *s, i32 k)
{
    jfif_file *f = s->file;
    i32 sc = s->scale;
    i32 c0 = 0x7fffffff, c1 = 0, n = 0;
    for (jfif_request *r = s->pending; r; r = r->next)
        if (r->strip == k) {
            c0 = r->first < c0 ? r->first : c0;
            c1 = r->first + r->count > c1 ? r->first + r->count : c1;
            n++;
        }
    if (!n)
        return 1;
    i32 width = f->description.width, a = 0, b = f->intervals_per_strip, x0 = 0, x1 = width;
    i32 cpi = s->columns_per_interval;
    if (cpi > 0) {
        i32 last = c1 * sc < width ? c1 * sc : width;
        a = c0 * sc / cpi;
        b = (last + cpi - 1) / cpi;
        b = b > f->intervals_per_strip ? f->intervals_per_strip : b;
        x0 = a * cpi;
        x1 = b * cpi < width ? b * cpi : width;
    }
    i32 rows = k == f->strip_count - 1 ? f->description.height - k * f->rows_per_strip : f->rows_per_strip;
    i32 srows = (rows + sc - 1) / sc;
    hwops *l = nullptr;
    int ok = 1;
    if (s->window && s->window_strip == k && s->window_scale == sc && s->window_a <= a && b <= s->window_b) {
        // Inside the kept window.
        a = s->window_a, b = s->window_b;
        x0 = cpi > 0 ? a * cpi : 0;
        x1 = cpi > 0 && b * cpi < width ? b * cpi : width;
        i32 sw = (x1 - x0 + sc - 1) / sc;
        ok = (l = hwops_create_on_buffer(s->window, 0, 32 * (u32)sw * (u32)srows)) != nullptr;
    } else {
        card_buffer_drop(s->window);
        s->window = nullptr;
        i32 sw = (x1 - x0 + sc - 1) / sc;
        u8 *data = nullptr;
        u32 length = 0;
        jpeg_info *set = window_set(s, x1 - x0, rows);
        ok = set && interval_bytes(f, k, a, b, &data, &length);
        l = ok ? hwops_create(data, 0, 8 * length, [](void *p, void *) { lib_free(p); }, nullptr) : nullptr;
        if (ok && !l)
            lib_free(data);
        card_buffer *w = l ? card_buffer_new((u32)sw * (u32)srows, 0) : nullptr;
        ok = w && hwops_add_jpeg_decode(l, set, JFIF_FILL) && hwops_add_strip_sink(l, w, 0, 0, 4 * (u32)sw * (u32)srows);
        if (ok) {
            s->window = w;
            s->window_strip = k, s->window_scale = sc, s->window_a = a, s->window_b = b;
        } else {
            card_buffer_drop(w);
        }
    }
    i32 sx0 = x0 / sc, sw = (x1 - x0 + sc - 1) / sc;
    u32 *offsets = ok ? (u32 *)lib_alloc_or_fail(16 * (u32)n) : nullptr;
    u32 *widths = offsets ? offsets + 2 * n : nullptr;
    ok = offsets != nullptr;
    if (ok) {
        u64 covered = window_fields(s, k, sx0, sw, offsets, widths);
        if (covered * 5 < (u64)32 * (u64)sw * (u64)srows * 4)
            ok = hwops_add_fields(l, (u32)n, offsets, widths);
        ok = ok && hwops_add_csc(l, s->converter);
    }
    u32 i = 0;
    for (jfif_request *r = s->pending; ok && r; r = r->next)
        if (r->strip == k)
            ok = hwops_add_strip_sink(l, r->buffer, offsets[i++] / 8, 0, 4 * (u32)r->count);
    lib_free(offsets);
    if (l) {
        int ran = ok && hwops_run(l, 0, nullptr);
        ok = (ran ? hwops_complete(l) : hwops_finish(l)) && ran;
    }
    if (!ok && s->window_strip == k) {
        card_buffer_drop(s->window);
        s->window = nullptr;
    }
    for (jfif_request **p = &s->pending; *p;) {
        jfif_request *r = *p;
        if (r->strip != k) {
            p = &r->next;
            continue;
        }
        *p = r->next;
        r->pending = 0;
        si_card_buffer *cb = card_buffer_own(r->buffer);
        cb->producer = nullptr;
        if (!ok)
            cb->valid = 0;
    }
    return ok;
}

static int produce_rows(card_buffer *, void *argument)
{
    jfif_request *r = (jfif_request *)argument;
    return decode_window(r->source, r->strip);
}

// A card-mode row: a buffer filled when first used, with the other pending rows of its strip.
static card_buffer *card_row(jfif_source *s, i32 row, i32 first, i32 count)
{
    jfif_file *f = s->file;
    i32 scaled_rows = (f->rows_per_strip + s->scale - 1) / s->scale;
    jfif_request *r = (jfif_request *)lib_calloc_or_fail(1, sizeof(jfif_request));
    if (!r)
        return nullptr;
    card_buffer *b = card_buffer_create_lazy((u32)(count ? count : 1), produce_rows, r, drop_request);
    if (!b) {
        lib_free(r);
        return nullptr;
    }
    s->refcount++;
    *r = {s->pending, s, b, f->intervals_per_strip ? row / scaled_rows : 0, row, first, count, 1};
    s->pending = r;
    return b;
}

static card_buffer *jfif_get_row(image_source *src, i32 row, i32 first, i32 count, i32)
{
    jfif_source *s = (jfif_source *)src;
    if (!s->decode_set && !jfif_prepare(s, nullptr))
        return nullptr;
    const image_description &d = s->description;
    if (row < 0 || row >= d.height || first < 0 || count < 0 || first > d.width - count)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first, count), nullptr;
    jfif_file *f = s->file;
    if (s->card)
        return card_row(s, row, first, count);
    if (s->thumb) {
        const jfif_held *h = held_strip(s, 0);
        if (!h && !(h = decode_thumbnail(s)))
            return nullptr;
        const u32 *in = (const u32 *)h->data + (size_t)(row + s->thumb_y) * h->width + s->thumb_x + first;
        card_buffer *b = pixel_strip_new(0, (u32)count);
        if (b)
            memcpy(b->data, in, (size_t)count * 4);
        return b;
    }
    i32 scaled_rows = (f->rows_per_strip + s->scale - 1) / s->scale;
    i32 k = f->intervals_per_strip ? row / scaled_rows : 0;
    const jfif_held *h = held_strip(s, k);
    if (!h && !(h = decode_strip(s, k)))
        return nullptr;
    card_buffer *b = pixel_strip_new(0, (u32)count);
    if (b && !convert_samples(s, h, h->data + (size_t)(row - k * scaled_rows) * h->stride, first, count, b->data)) {
        card_buffer_drop(b);
        return nullptr;
    }
    return b;
}

static image_source *jfif_clone(image_source *src);

static const image_source_ops jfif_ops = {
    jfif_info, jfif_use_begin, jfif_prepare, jfif_properties, jfif_use_end,
    image_nothing, jfif_clone, jfif_destroy, jfif_get_row, image_no_leaf,
};

static jfif_source *source_new(jfif_file *f, csc_converter *converter)
{
    jfif_source *s = (jfif_source *)lib_calloc_or_fail(1, sizeof(jfif_source));
    if (!s)
        return nullptr;
    s->refcount = 1;
    s->ops = &jfif_ops;
    s->name = f->name;
    s->file = f;
    for (auto &h : s->held)
        h.strip = -1;
    s->scale = 1;
    s->converter = converter;
    s->description = f->description;
    if (f->intervals_per_strip > 1) {
        i32 hmax = 1;
        for (int i = 0; i < f->set->components; i++)
            hmax = f->set->component[i].h_samp > hmax ? f->set->component[i].h_samp : hmax;
        s->columns_per_interval = f->set->restart_interval * (f->set->components == 1 ? 1 : hmax) * 8;
    }
    f->refcount++;
    return s;
}

static image_source *jfif_clone(image_source *src)
{
    jfif_source *s = (jfif_source *)src;
    csc_retain(s->converter);
    jfif_source *c = source_new(s->file, s->converter);
    if (!c)
        csc_release(s->converter);
    return c;
}

static csc_converter *source_converter(const jfif_file *f, csc_converter *cmap, int space)
{
    if (cmap || space)
        return csc_to_render_converter(space, cmap);
    return csc_to_render_converter(f->set->components == 1 ? CSC_MONO_YCBCR : CSC_YCBCR, nullptr);
}

// ---- opening ----

static u32 stream_size(stream *s)
{
    if (stream_seek(s, 0, SEEK_END) != 0)
        return 0;
    i32 end = stream_tell(s);
    return end > 0 ? (u32)end : 0;
}

// Keeps the Exif thumbnail when its stream parses to a frame of the image's components; a
// thumbnail that does not is not used (state 4).
static int take_thumbnail(jfif_file *f, const u8 *p, u32 n)
{
    u32 start = scan_start(p, n);
    if (!start)
        return 1;
    jpeg_info *set = jpeg_info_parse(nullptr, 0, p, start);
    if (!set) {
        if (err_code() == ERR_NO_MEMORY)
            return 0;
        err_clear();
        return 1;
    }
    if (set->coder && set->coder_release)
        set->coder_release(set->coder);
    set->coder = nullptr;
    set->coder_release = nullptr;
    set->scale_denominator = 1;
    if (set->components != f->set->components) {
        jpeg_info_release(set);
        return 1;
    }
    if (!(f->thumb_data = (u8 *)lib_alloc_or_fail(n - start + 2))) {
        jpeg_info_release(set);
        return 0;
    }
    memcpy(f->thumb_data, p + start, n - start);
    f->thumb_data[n - start] = 0xFF, f->thumb_data[n - start + 1] = 0xD9;
    f->thumb_length = n - start + 2;
    f->thumb_set = set;
    f->thumb_state = 3;
    return 1;
}

static int set_up(jfif_file *f)
{
    header_walk w{};
    if (!walk_header(f, &w))
        return 0;
    f64 rx = IMAGE_DEFAULT_RESOLUTION, ry = IMAGE_DEFAULT_RESOLUTION;
    if (w.jfif) {
        u32 unit = w.jfif[7], dx = be16(w.jfif + 8), dy = be16(w.jfif + 10);
        if (unit == 1)
            rx = dx / 25.4, ry = dy / 25.4;
        else if (unit == 2)
            rx = dx * 0.1, ry = dy * 0.1;
        else if (unit == 0) {
            f64 ratio = dx > 0 && dy > 0 ? (f64)dy / dx : 1;
            ratio = ratio > 1.0 / 15 && ratio < 15 ? ratio : 1;
            rx = IMAGE_DEFAULT_RESOLUTION;
            ry = IMAGE_DEFAULT_RESOLUTION * ratio;
        } else {
            return err_issue_s(JFIF_ERR_UNITS, f->name), 0;
        }
    }
    exif_info exif{0, 0, 0, 0};
    f->thumb_state = 1;
    if (w.exif) {
        exif = exif_parse(w.exif, w.exif_length);
        rx = exif.x;
        ry = exif.y;
        f->thumb_state = 4;
    }
    if (!(rx > 0))
        rx = IMAGE_DEFAULT_RESOLUTION;
    if (!(ry > 0))
        ry = IMAGE_DEFAULT_RESOLUTION;
    if (!(f->set = jpeg_info_parse(nullptr, 0, f->header, f->header_length)))
        return 0;
    if (f->set->coder && f->set->coder_release)
        f->set->coder_release(f->set->coder);
    f->set->coder = nullptr;
    f->set->coder_release = nullptr;
    f->set->alpha_component = 0;
    f->set->card_color_transform = 0;
    f->set->scale_denominator = 1;
    if (f->set->components != 1 && f->set->components != 3)
        return err_issue_sd(JFIF_ERR_COMPONENTS, f->name, f->set->components), 0;
    image_description &d = f->description;
    image_description_init(&d, f->set->width, f->set->height);
    d.pixels_per_mm_x = rx;
    d.pixels_per_mm_y = ry;
    d.flags = IMAGE_RANDOM | IMAGE_FROM_READER | IMAGE_BLOCK_READER;
    d.color_space = f->set->components == 3 ? CSC_YCBCR : CSC_MONO_YCBCR;
    d.type_name = "jfif";
    d.bits_per_pixel = 8 * f->set->components;
    d.num_channels = f->set->components;
    strip_geometry(f);
    if (f->intervals_per_strip) {
        d.rows_per_block = f->rows_per_strip;
        i32 R = f->set->restart_interval, hmax = 1;
        for (int i = 0; i < f->set->components; i++)
            hmax = f->set->component[i].h_samp > hmax ? f->set->component[i].h_samp : hmax;
        i32 cols = f->intervals_per_strip > 1 ? R * hmax * 8 : 1;
        d.columns_per_block = cols > 32 ? 32 : cols;
    } else {
        i32 r = 10000 / d.width;
        r = r < d.height ? r : d.height;
        d.rows_per_block = r > 0 ? r : 1;
        d.columns_per_block = 1;
    }
    if (exif.thumb_length && !take_thumbnail(f, w.exif + exif.thumb_offset, exif.thumb_length))
        return 0;
    return strip_tables(f, w);
}

static int jfif_image_open(image_source **out, stream *file, const char *name, const char *, csc_converter *cmap,
                           int space)
{
    u8 probe[11];
    stream_seek(file, 0, SEEK_SET);
    u32 got = stream_read(probe, 1, 11, file);
    stream_seek(file, 0, SEEK_SET);
    if (got != 11 || probe[0] != 0xFF || probe[1] != 0xD8)
        return 1;
    stream_id *id = stream_info(file);
    if (!id)
        return 2;
    for (jfif_file *f = open_files; f; f = f->next)
        if (!stream_info_differs(f->identity, id)) {
            lib_free(id);
            csc_converter *c = source_converter(f, cmap, space);
            jfif_source *s = c ? source_new(f, c) : nullptr;
            if (!s) {
                csc_release(c);
                return 2;
            }
            stream_close(file);
            *out = s;
            return 0;
        }
    jfif_file *f = (jfif_file *)lib_calloc_or_fail(1, sizeof(jfif_file));
    if (!f) {
        lib_free(id);
        return 2;
    }
    f->identity = id;
    f->refcount = 1;   // the opener's, until the source holds it
    f->file = file;
    f->file_size = stream_size(file);
    if (!(f->name = lib_strdup(name ? name : "")))
        err_no_memory();
    csc_converter *c = nullptr;
    jfif_source *s = nullptr;
    if (f->name && set_up(f) && (c = source_converter(f, cmap, space)))
        s = source_new(f, c);
    if (!s) {
        csc_release(c);
        f->file = nullptr;   // the registry closes the stream
        file_release(f);
        return 2;
    }
    f->next = open_files;
    open_files = f;
    f->refcount--;
    *out = s;
    return 0;
}

int jfif_image_register(void)
{
    open_files = nullptr;
    return image_handler_register("jfif", IMAGE_KIND_FILE, jfif_image_open);
}
