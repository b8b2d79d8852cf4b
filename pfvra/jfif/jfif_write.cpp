// The "jfif" file device: each page becomes a baseline JPEG file coded in strips.  The file
// starts with room for SOI and the two APP0 segments (JFIF with its thumbnail, and the strip
// directory), then the tables, the comment and the frame and scan headers; each strip is coded on
// its own as soon as its rows are in and joined to the next by a restart marker, so that the
// whole is one interleaved scan any decoder reads.  The head of the file is written last, when
// the strip offsets and the thumbnail are known.
//
// Pixels arrive in the device space: YCbCr for three components, mono_YCbCr for one.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/filedev.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/jfif/jfif.h"
#include "pfvra/jpeg/jpeg_info.h"

// The JFIF segment's length field holds 16 + 3 × the thumbnail's pixels.
#define JFIF_MAX_THUMB_PIXELS ((65535 - 16) / 3)

// One object serves the whole device: tables, geometry and buffers are set once in jfif_open,
// while set, the row counters and marker start afresh in jfif_begin for each page. The code reads
// step, comment and set before it has ever assigned them, so the object must start out zeroed.
struct jpeg_device : file_device {
    i32 components;            // 1 or 3
    i32 h_samp, v_samp;        // of component 0
    i32 rows_per_strip;
    i32 restart_interval;      // MCUs
    i32 intervals_per_strip;
    i32 strip_count;
    i32 strip_rows;            // rows buffered in the current strip
    u32 *strip;                // width x rows_per_strip pixels
    // File position of each strip's first coded byte, filled in by write_strip and put in the
    // directory by write_head.
    u32 *offsets;              // strip_count entries
    i32 offsets_written;
    // Its height is the page's only while the header is written; after that it is the height of
    // one strip.
    jpeg_info *set;            // the page's table set
    u16 quant[2][64];
    u8 *huff[4];               // AC luma, AC chroma, DC luma, DC chroma
    i32 tw, th, step;          // thumbnail size and sampling step (0: none)
    // Used as a ring: sample row n goes to row n % 4, so a full block must be averaged before the
    // next sample row overwrites it.
    u32 *samples;              // 4 rows of 4·tw samples
    i32 sample_rows;           // sample rows taken so far
    u32 *thumb;                // tw x th pixels in the device space
    csc_converter *to_rgb;
    i32 marker;                // number of the next restart marker between strips
    char *comment;
};

// Big-endian, as JPEG segments need; the result points past the bytes written, so calls can be
// chained.
static u8 *put16(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
    return p + 2;
}

static u8 *put32(u8 *p, u32 v) { return put16(put16(p, v >> 16), v); }

// ---- parameters ----

// Whitespace-separated integers (decimal, 0x hexadecimal, 0 octal), each 0 to 255; `count` of
// them, or 16 counts and then as many values as they add up to when count is 0.
static int read_table(const char *name, u8 *out, u32 count, u32 *taken)
{
    const char *text = nullptr;
    if (!pri_get_param(name, &text, nullptr) || !text)
        return -1;
    u32 want = count ? count : 16, n = 0;
    const char *p = text;
    while (n < want) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            p++;
        if (!*p)
            return err_issue_s(JFIF_ERR_TABLE_SHORT, name), 0;
        char *end;
        long v = strtol(p, &end, 0);
        // The number must end at white space or at the end of the text, so "12,13" is refused
        // rather than read as 12.
        if (end == p || v < 0 || v > 255 || (*end && *end != ' ' && *end != '\t' && *end != '\n' && *end != '\r'))
            return err_issue_ss(JFIF_ERR_TABLE_VALUE, name, p), 0;
        out[n++] = (u8)v;
        p = end;
        // The 16 counts are in, so the final length is now known: counts adding up to 12 make want
        // 28. The limit of 256 keeps the values inside the caller's buffer.
        if (!count && n == 16) {
            u32 sum = 0;
            for (int i = 0; i < 16; i++)
                sum += out[i];
            if (sum > 256)
                return err_issue_ss(JFIF_ERR_TABLE_VALUE, name, p), 0;
            want = 16 + sum;
        }
    }
    *taken = n;
    return 1;
}

static int read_tables(jpeg_device *d)
{
    static const char *const q_names[2] = {"jpeg_luma_q", "jpeg_chroma_q"};
    u8 buf[16 + 256];
    u32 n;
    f64 quality = d->rec.quality > 0 ? d->rec.quality : 75;
    for (int t = 0; t < 2; t++) {
        int r = read_table(q_names[t], buf, 64, &n);
        if (r == 0)
            return 0;
        if (r < 0) {
            jpeg_quality_table(d->quant[t], (f32)quality);
        } else {
            // Table values are in natural order, since write_tables does the zigzag reordering. A
            // 0 is raised to 1 because coefficients are divided by these entries.
            for (int i = 0; i < 64; i++)
                d->quant[t][i] = buf[i] ? buf[i] : 1;
        }
    }
    static const char *const h_names[4] = {"jpeg_luma_hac", "jpeg_chroma_hac", "jpeg_luma_hdc", "jpeg_chroma_hdc"};
    static const u8 *const standard[4] = {jpeg_std_ac_luminance, jpeg_std_ac_chrominance, jpeg_std_dc_luminance,
                                          jpeg_std_dc_chrominance};
    for (int t = 0; t < 4; t++) {
        int r = read_table(h_names[t], buf, 0, &n);
        if (r == 0)
            return 0;
        // Both the standard and the given tables are duplicated, so jfif_destroy can free all four
        // alike.
        if (!(d->huff[t] = jpeg_huff_table_dup(r < 0 ? standard[t] : buf)))
            return 0;
    }
    return 1;
}

// ---- geometry ----

static void strip_geometry(jpeg_device *d)
{
    i32 width = d->rec.width, height = d->rec.height;
    i32 E = 8 * d->v_samp, F = 8 * d->h_samp;
    i32 M = (width + F - 1) / F;
    i32 G = 18000 / (E * F);
    i32 R = M, I = 1, J = 8;
    static const i32 primes[6] = {2, 3, 5, 7, 11, 13};
    while (R > 16) {
        int k = 0;
        while (k < 6 && R % primes[k])
            k++;
        if (k == 6)
            break;
        R /= primes[k];
        I *= primes[k];
        if (primes[k] == 2)
            J /= 2;
    }
    // Rounding L up to a multiple of J makes I * L a multiple of 8. Restart markers count modulo
    // 8, so the one after each such strip is then number 7 and the next strip can begin again at
    // 0. With M = 17 and G = 140, I = 1 and J = 8, so L goes from 9 to 16.
    i32 L = (G + M - 1) / M;
    if (I * L > 1 && J > 1)
        L = (L + J - 1) / J * J;
    // Strips over 120000 pixels fall back to a single MCU row coded as one interval; jfif_begin
    // and write_strip then number the markers from strip to strip instead.
    if ((i64)L * width * E > 120000)
        R = M, L = 1, I = 1;
    d->restart_interval = R;
    d->rows_per_strip = E * L < height ? E * L : height;
    d->intervals_per_strip = L * I;
    d->strip_count = (height + d->rows_per_strip - 1) / d->rows_per_strip;
}

// The thumbnail's step and size; the step grows until the JFIF segment can hold the thumbnail.
static void thumbnail_geometry(jpeg_device *d, i32 T)
{
    i32 w = d->rec.width, h = d->rec.height;
    // Each thumbnail pixel covers 4 x 4 samples, hence 4 * T. Rounding up keeps both sides within
    // T, and so within the single byte each has in the JFIF segment. A 1920 x 1080 page with T =
    // 128 gets s = 4 and a thumbnail of 120 x 67.
    i32 s = (h + 4 * T - 1) / (4 * T), sx = (w + 4 * T - 1) / (4 * T);
    s = s > sx ? s : sx;
    s = s > 0 ? s : 1;
    // A 2040 x 2040 page with T = 255 starts at s = 2 with 255 x 255 pixels, over the limit of
    // 21839, and ends at s = 4 with 127 x 127.
    while ((i64)(w / (4 * s)) * (h / (4 * s)) > JFIF_MAX_THUMB_PIXELS)
        s++;
    d->step = s;
    d->tw = w / (4 * s);
    d->th = h / (4 * s);
    // A page too narrow or too low for even one thumbnail pixel goes without; step 0 is what the
    // other functions test.
    if (!d->tw || !d->th)
        d->tw = d->th = d->step = 0;
}

// The order matters: the sampling factors feed strip_geometry, whose results size the buffers, and
// the render space must be set before the thumbnail's converter is made.
static int jfif_open(file_device *dev)
{
    jpeg_device *d = (jpeg_device *)dev;
    if (d->rec.width > JPEG_INFO_MAX_SIZE || d->rec.height > JPEG_INFO_MAX_SIZE)
        return err_issue_dd(JPEG_ERR_SIZE, d->rec.width, d->rec.height), 0;
    f64 v = 3;
    pri_get_param("num_components", nullptr, &v);
    d->components = v < 3 ? 1 : 3;
    d->h_samp = d->v_samp = 1;
    if (d->components == 3) {
        f64 h = 2, vv = 1;
        pri_get_param("h_subsampling", nullptr, &h);
        pri_get_param("v_subsampling", nullptr, &vv);
        auto ok = [](f64 x) { return x == 1 || x == 2 || x == 4; };
        // This leaves 1x1, 2x1, 2x2, 4x1 and 4x2. With one block for each chroma component, a
        // product of 8 makes 10 blocks, the most JPEG allows in an interleaved MCU.
        if (!ok(h) || !ok(vv) || h < vv || h * vv > 8)
            return err_issue_sgg(JFIF_ERR_SAMPLING, "JFIF 'h_subsampling, v_subsampling'", h, vv), 0;
        d->h_samp = (i32)h;
        d->v_samp = (i32)vv;
    }
    d->rec.render_space = d->components == 3 ? CSC_YCBCR : CSC_MONO_YCBCR;
    if (!read_tables(d))
        return 0;
    strip_geometry(d);
    f64 t;
    if (pri_get_param("thumbnail_size", nullptr, &t)) {
        // Written as a negated range so that a NaN is refused too.
        if (!(t >= 16 && t <= 255))
            return err_issue_sg(JFIF_ERR_THUMBNAIL, "JFIF 'thumbnail'", t), 0;
        thumbnail_geometry(d, (i32)t);
    }
    const char *text = nullptr;
    if (pri_get_param("image_description", &text, nullptr) && text && *text) {
        size_t n = strlen(text);
        if (!(d->comment = lib_strdup(text)))
            return err_no_memory(), 0;
        // The segment's 16-bit length counts its own 2 bytes, which leaves 65533 for the text.
        if (n > 65533)
            d->comment[65533] = 0;
    }
    d->strip = (u32 *)lib_alloc_or_fail((u32)d->rec.width * (u32)d->rows_per_strip * 4);
    d->offsets = (u32 *)lib_alloc_or_fail((u32)d->strip_count * 4);
    if (!d->strip || !d->offsets)
        return 0;
    if (d->step) {
        d->samples = (u32 *)lib_calloc_or_fail((u32)d->tw * 16, 4);
        d->thumb = (u32 *)lib_calloc_or_fail((u32)d->tw * (u32)d->th, 4);
        d->to_rgb = csc_space_converter(d->rec.render_space, CSC_RGB, 0);
        if (!d->samples || !d->thumb || !d->to_rgb)
            return 0;
    }
    return 1;
}

// ---- pages ----

static u32 head_length(const jpeg_device *d) { return 2 + 18 + 3u * d->tw * d->th + 17 + 4u * d->strip_count; }

// Writes at the stream's current position, so callers must seek first if they need another place.
static int write_at(jpeg_device *d, const u8 *p, u32 n) { return filedev_write(d, p, n); }

static int write_tables(jpeg_device *d)
{
    // Sized for the worst case: one DQT segment with two 65-byte tables, then one DHT segment with
    // four tables of an id, 16 counts and up to 256 values.
    u8 buf[4 + 2 * 65 + 4 + 4 * (17 + 256)];
    u8 *p = buf;
    *p++ = 0xFF, *p++ = 0xDB;
    p = put16(p, 132);
    // Natural order to zigzag order.
    static const u8 zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    for (int t = 0; t < 2; t++) {
        *p++ = (u8)t;
        for (int i = 0; i < 64; i++) {
            // zigzag[i] is the natural position of the i-th coefficient sent: entry 2 is 8, the
            // first coefficient of the second row. The tables are sent with 8-bit entries, hence
            // the cap at 255.
            u16 q = d->quant[t][zigzag[i]];
            *p++ = (u8)(q > 255 ? 255 : q);
        }
    }
    u32 sizes = 0;
    // Maps the DHT order to the huff array, which holds the AC tables first. In ids the high half
    // is the class (0 DC, 1 AC) and the low half the table number.
    static const int order[4] = {2, 3, 0, 1};   // DC 0, DC 1, AC 0, AC 1
    static const u8 ids[4] = {0x00, 0x01, 0x10, 0x11};
    for (int i = 0; i < 4; i++)
        sizes += 1 + jpeg_huff_table_size(d->huff[order[i]]);
    *p++ = 0xFF, *p++ = 0xC4;
    p = put16(p, 2 + sizes);
    for (int i = 0; i < 4; i++) {
        u32 n = jpeg_huff_table_size(d->huff[order[i]]);
        *p++ = ids[i];
        memcpy(p, d->huff[order[i]], n);
        p += n;
    }
    if (!write_at(d, buf, (u32)(p - buf)))
        return 0;
    if (d->comment) {
        u32 n = (u32)strlen(d->comment);
        u8 com[4];
        com[0] = 0xFF, com[1] = 0xFE;
        put16(com + 2, 2 + n);
        if (!write_at(d, com, 4) || !write_at(d, (const u8 *)d->comment, n))
            return 0;
    }
    return 1;
}

// Builds the coding parameters for one page, with its own copies of the tables, so releasing the
// set leaves the device's tables in place for the next page. The caller owns the one reference.
static jpeg_info *page_set(jpeg_device *d)
{
    jpeg_info *set = (jpeg_info *)lib_calloc_or_fail(1, sizeof(jpeg_info));
    if (!set)
        return nullptr;
    set->refcount = 1;
    set->direction = 1;
    set->sof_marker = 192;
    set->width = d->rec.width;
    set->height = d->rec.height;
    set->precision = 8;
    set->components = set->scan_components = d->components;
    for (int i = 0; i < d->components; i++) {
        jpeg_component *k = &set->component[i];
        k->id = i;
        // Only component 0 has sampling factors above 1; the chroma components use 1 x 1 and share
        // table set 1.
        k->h_samp = i ? 1 : d->h_samp;
        k->v_samp = i ? 1 : d->v_samp;
        k->quant_table = k->ac_table = k->dc_table = i ? 1 : 0;
        set->scan_order[i] = i;
    }
    set->restart_interval = (u16)d->restart_interval;
    set->Se = 63;
    set->scale_denominator = 1;
    // Stops at the first copy that fails; the half-filled set is then released as a whole.
    int ok = (set->quant[0] = jpeg_quant_table_dup(d->quant[0])) && (set->quant[1] = jpeg_quant_table_dup(d->quant[1]));
    for (int i = 0; ok && i < 2; i++)
        ok = (set->ac_huff[i] = jpeg_huff_table_dup(d->huff[i])) &&
             (set->dc_huff[i] = jpeg_huff_table_dup(d->huff[2 + i]));
    if (!ok) {
        jpeg_info_release(set);
        return nullptr;
    }
    return set;
}

static int jfif_begin(file_device *dev, int)
{
    jpeg_device *d = (jpeg_device *)dev;
    // Leaves a gap for the head, which write_head fills at the end of the page.
    if (stream_seek(d->file, (i32)head_length(d), SEEK_SET) != 0)
        return stream_check_error(d->file) || err_issue_s(FILEDEV_ERR_WRITE, d->file_name), 0;
    jpeg_info_release(d->set);
    if (!(d->set = page_set(d)) || !write_tables(d))
        return 0;
    u8 *header;
    u32 length;
    if (!jpeg_info_write_header(d->set, &header, &length))
        return 0;
    // The first two bytes are left out because SOI is written by write_head at the very start of
    // the file.
    int ok = write_at(d, header + 2, length - 2);
    lib_free(header);
    // The frame header now carries the full page height, so the set can be turned to strip height
    // for the encoder. It has to be finalised after this change, not before.
    d->set->height = d->rows_per_strip;
    if (!ok || !jpeg_info_finalise(d->set))
        return 0;
    d->strip_rows = 0;
    d->offsets_written = 0;
    d->sample_rows = 0;
    // Strips of several intervals hold a multiple of 8 of them, so the marker after each is always
    // 7. Strips of one interval have no markers inside, and the joining markers themselves count 0
    // to 7 and round again.
    d->marker = d->intervals_per_strip == 1 ? 0 : 7;
    if (d->thumb)
        memset(d->thumb, 0, (size_t)d->tw * d->th * 4);
    return 1;
}

// The last 4 sample rows become a thumbnail pixel row: each pixel the average of a 4 x 4 block.
static void average_block(jpeg_device *d)
{
    // sample_rows counts complete rows, so 4 gives thumbnail row 0. The page can yield one block
    // more than the thumbnail has rows: 1087 rows at step 4 give 272 sample rows or 68 blocks, but
    // th is 67, and the last block is dropped.
    i32 y = d->sample_rows / 4 - 1;
    if (y < 0 || y >= d->th)
        return;
    for (i32 x = 0; x < d->tw; x++) {
        u32 sum[4] = {0, 0, 0, 0};
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) {
                u32 v = d->samples[(size_t)r * 4 * d->tw + 4 * x + c];
                for (int k = 0; k < 4; k++)
                    sum[k] += v >> (8 * k) & 255;
            }
        u32 px = 0;
        // Sixteen bytes add up to at most 4080, so the shift by 4 divides by 16 and the result
        // fits its byte again.
        for (int k = 0; k < 4; k++)
            px |= (sum[k] >> 4) << (8 * k);
        d->thumb[(size_t)y * d->tw + x] = px;
    }
}

// Keeps every step-th pixel of every step-th row. A full block is averaged only when the next
// sample row arrives, so a block completed by the page's last sample row is left for jfif_end.
static void take_samples(jpeg_device *d, const u32 *row, i32 n)
{
    if (n % d->step)
        return;
    if (d->sample_rows > 0 && d->sample_rows % 4 == 0)
        average_block(d);
    u32 *out = d->samples + (size_t)(d->sample_rows % 4) * 4 * d->tw;
    for (i32 x = 0, i = 0; i < 4 * d->tw && x < d->rec.width; x += d->step, i++)
        out[i] = row[x];
    d->sample_rows++;
}

// Codes the buffered rows as one strip and writes it followed by its restart marker, or EOI
// after the page's last row.
static int write_strip(jpeg_device *d, jpeg_info *set, int last)
{
    // More strips than jfif_open counted would run past the offsets array and the room kept for
    // the directory.
    if (d->offsets_written >= d->strip_count)
        return err_issue_ddd(FILEDEV_ERR_BAND, d->strip_rows, d->rec.width, 0), 0;
    i32 at = stream_tell(d->file);
    if (at < 0)
        return stream_check_error(d->file) || err_issue_s(FILEDEV_ERR_WRITE, d->file_name), 0;
    d->offsets[d->offsets_written++] = (u32)at;
    u8 *data;
    u32 size;
    if (!rsw_jpeg_encode(set, JPEG_SAMPLES_CODED, d->strip, &data, &size))
        return 0;
    // The encoder's last two bytes are dropped and replaced by the marker chosen here, so that an
    // end marker does not cut the scan short between strips.
    int ok = size >= 2 && write_at(d, data, size - 2);
    lib_free(data);
    u8 marker[2] = {0xFF, (u8)(last ? 0xD9 : 0xD0 + d->marker)};
    if (!ok || !write_at(d, marker, 2))
        return 0;
    if (d->intervals_per_strip == 1)
        d->marker = (d->marker + 1) & 7;
    d->strip_rows = 0;
    return 1;
}

// Buffers one row of 4-byte pixels and codes the strip once it is full. The last strip gets EOI
// here only if it is a full one; 1080 rows in strips of 16 leave 8 rows, which jfif_end codes.
static int jfif_row(file_device *dev, const u8 *pixels, i32 row)
{
    jpeg_device *d = (jpeg_device *)dev;
    memcpy(d->strip + (size_t)d->strip_rows * d->rec.width, pixels, (size_t)d->rec.width * 4);
    d->strip_rows++;
    if (d->step)
        take_samples(d, (const u32 *)pixels, row);
    if (d->strip_rows == d->rows_per_strip)
        return write_strip(d, d->set, row == d->rec.height - 1);
    return 1;
}

static int write_head(jpeg_device *d)
{
    u32 n = head_length(d);
    u8 *buf = (u8 *)lib_alloc_or_fail(n);
    if (!buf)
        return 0;
    u8 *p = buf;
    *p++ = 0xFF, *p++ = 0xD8;
    *p++ = 0xFF, *p++ = 0xE0;
    p = put16(p, 16 + 3u * d->tw * d->th);
    memcpy(p, "JFIF", 5);
    p += 5;
    *p++ = 1, *p++ = 2, *p++ = 1;
    // Turns dots per millimetre into dots per inch, matching the unit byte 1 above, and clamps to
    // 1 to 65535 so that the field is never zero and does not wrap.
    f64 dx = floor(d->resolution_x * 25.4), dy = floor(d->resolution_y * 25.4);
    p = put16(p, dx > 65535 ? 65535 : dx < 1 ? 1 : (u32)dx);
    p = put16(p, dy > 65535 ? 65535 : dy < 1 ? 1 : (u32)dy);
    *p++ = (u8)d->tw, *p++ = (u8)d->th;
    int ok = 1;
    if (d->tw) {
        u32 count = (u32)d->tw * d->th;
        u8 *px = (u8 *)d->thumb;
        const u8 *in[3] = {px, px + 1, px + 2};
        u8 *out[3] = {px, px + 1, px + 2};
        // Converts in place, 4 bytes apart, then packs 3 bytes a pixel into the segment. The
        // thumbnail buffer holds RGB afterwards; jfif_begin clears it before the next page.
        ok = csc_convert(d->to_rgb, (i32)count, in, out, 4, 4);
        for (u32 i = 0; i < count; i++, p += 3)
            memcpy(p, px + 4 * i, 3);
    }
    *p++ = 0xFF, *p++ = 0xE0;
    p = put16(p, 15 + 4u * d->strip_count);
    memcpy(p, "PLENFOLD", 9);
    p += 9;
    p = put32(p, (u32)d->intervals_per_strip);
    // Strips that were never written get offset 0, so the directory keeps the length that
    // head_length counted.
    for (i32 i = 0; i < d->strip_count; i++)
        p = put32(p, i < d->offsets_written ? d->offsets[i] : 0);
    ok = ok && stream_seek(d->file, 0, SEEK_SET) == 0 && write_at(d, buf, n);
    lib_free(buf);
    // A failure that already raised its own error keeps it; the general write error covers the
    // rest.
    if (!ok && !err_pending())
        err_issue_s(FILEDEV_ERR_WRITE, d->file_name);
    return ok;
}

// Finishes the thumbnail and the short last strip before write_head, which needs both and moves
// the stream back to the start. The page's set is released whether or not the writing succeeded.
static int jfif_end(file_device *dev)
{
    jpeg_device *d = (jpeg_device *)dev;
    if (d->step && d->sample_rows > 0 && d->sample_rows % 4 == 0)
        average_block(d);
    int ok = 1;
    if (d->strip_rows > 0) {
        // The short strip needs its own height, so a copy is changed and finalised, leaving the
        // page's set as it was.
        jpeg_info *last = jpeg_info_copy(d->set);
        if (last) {
            last->height = d->strip_rows;
            ok = jpeg_info_finalise(last) && write_strip(d, last, 1);
            jpeg_info_release(last);
        } else {
            ok = 0;
        }
    }
    ok = ok && write_head(d);
    jpeg_info_release(d->set);
    d->set = nullptr;
    return ok;
}

static void jfif_abort(file_device *dev)
{
    jpeg_device *d = (jpeg_device *)dev;
    jpeg_info_release(d->set);
    // Cleared so that a later jfif_begin or jfif_destroy does not release the same set twice.
    d->set = nullptr;
}

static void jfif_destroy(file_device *dev)
{
    jpeg_device *d = (jpeg_device *)dev;
    jpeg_info_release(d->set);
    for (int i = 0; i < 4; i++)
        lib_free(d->huff[i]);
    lib_free(d->strip);
    lib_free(d->offsets);
    lib_free(d->samples);
    lib_free(d->thumb);
    lib_free(d->comment);
    csc_release(d->to_rgb);
}

// The size given must be that of jpeg_device, since each callback casts its file_device pointer to
// that type.
static const file_writer jfif_writer = {
    "jfif", "pf%s.jpg", 601032, sizeof(jpeg_device), CSC_YCBCR, 0, 1, 0,
    jfif_open, jfif_begin, jfif_row, jfif_end, jfif_abort, jfif_destroy,
};

int jfif_device_register(void) { return filedev_register<jfif_writer>(filedev_info_none); }
