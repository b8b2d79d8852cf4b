// The "png" file device: each page becomes an 8-bit RGBA PNG file (colour type 6, no interlace;
// RGB, colour type 2, when the page's alpha is not wanted):
// signature, IHDR, pHYs, a tEXt naming the software, the rows filtered (one filter for the page,
// or the cheapest per row) and deflated into IDAT chunks of 16384 bytes, then IEND.
//
// Memory per page is fixed: three rows and the chunk buffer.  The rows make one deflate stream
// without a flush between them (a flush per row would only add bytes), finished at the end of
// the page.  Every write is checked: a short write of any chunk fails the row or the page, so a
// file that could not be written completely is never reported as written.
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <zlib.h>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/filedev.h"
#include "pfvra/png/png.h"

enum { FILTER_NONE, FILTER_SUB, FILTER_UP, FILTER_AVERAGE, FILTER_PAETH, FILTER_ADAPTIVE };

static const u32 k_idat_size = 16384;
static const u32 k_lead = 4;  // zero bytes before each row: the widest filter distance

struct png_device : file_device {
    i32 filter_type;
    i32 level;                 // 0..9, or Z_DEFAULT_COMPRESSION
    u32 bpp;                   // bytes a pixel: 4 (RGBA, colour type 6) or 3 (RGB, type 2)
    u8 *idat;                  // collects deflate output; full, it becomes one IDAT chunk
    u8 *cur_row, *prev_row;    // k_lead zero bytes, then the row
    u8 *filtered;              // filter-type byte, then the filtered row
    z_stream deflater;
    i32 deflating;
};

static void put32(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// Length, type, data and the CRC over type and data.
static int write_chunk(png_device *d, const char *type, const u8 *data, u32 length)
{
    u8 head[8], tail[4];
    put32(head, length);
    memcpy(head + 4, type, 4);
    put32(tail, png_crc(png_crc(0xFFFFFFFFu, head + 4, 4), data, length) ^ 0xFFFFFFFFu);
    return filedev_write(d, head, 8) && (length == 0 || filedev_write(d, data, length)) &&
           filedev_write(d, tail, 4);
}

// ---- filters ----

static inline int distance(int a, int b) { return a > b ? a - b : b - a; }

static inline u8 paeth(u8 a, u8 b, u8 c)
{
    int p = a + b - c;
    int pa = distance(p, a), pb = distance(p, b), pc = distance(p, c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

#if defined(__SSE2__)
static inline __m128i load16(const u8 *p) { return _mm_loadu_si128((const __m128i *)p); }

static inline __m128i select16(__m128i mask, __m128i yes, __m128i no)
{
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// floor((a + b) / 2) of each byte: pavgb rounds up, so odd sums give their half back.
static inline __m128i average16(__m128i a, __m128i b)
{
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

static inline __m128i abs_epi16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Paeth's prediction of sixteen bytes.  The distances are worked in 16-bit lanes with p = a + b - c
// written out (|p - a| = |b - c|, |p - b| = |a - c|, |p - c| = |a + b - 2c|); the comparisons come
// back as byte masks that choose among the bytes themselves, ties in the order a, b, c.
static inline __m128i paeth16(__m128i a, __m128i b, __m128i c)
{
    const __m128i z = _mm_setzero_si128();
    __m128i not_a[2], not_b[2];
    for (int h = 0; h < 2; h++) {
        __m128i a16 = h ? _mm_unpackhi_epi8(a, z) : _mm_unpacklo_epi8(a, z);
        __m128i b16 = h ? _mm_unpackhi_epi8(b, z) : _mm_unpacklo_epi8(b, z);
        __m128i c16 = h ? _mm_unpackhi_epi8(c, z) : _mm_unpacklo_epi8(c, z);
        __m128i bc = _mm_sub_epi16(b16, c16), ac = _mm_sub_epi16(a16, c16);
        __m128i pa = abs_epi16(bc), pb = abs_epi16(ac), pc = abs_epi16(_mm_add_epi16(bc, ac));
        not_a[h] = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        not_b[h] = _mm_cmpgt_epi16(pb, pc);
    }
    __m128i b_or_c = select16(_mm_packs_epi16(not_b[0], not_b[1]), c, b);
    return select16(_mm_packs_epi16(not_a[0], not_a[1]), b_or_c, a);
}

// The two 64-bit halves of a psadbw accumulator added.
static inline u64 sum64(__m128i v) { return (u64)_mm_cvtsi128_si64(_mm_add_epi64(v, _mm_unpackhi_epi64(v, v))); }
#endif

// Filtering with `bpp` bytes between neighbours (3 for RGB, 4 for RGBA).  x and up point behind
// bpp zero bytes, so the left neighbours of the first pixel read 0.  Rows go sixteen bytes at a
// time where SSE2 is at hand; the bytes left over, or the whole row without it, one at a time.
template <u32 bpp>
struct row_filters {
    static inline int predict(int type, const u8 *x, const u8 *up, u32 i)
    {
        const u8 *left = x + i - bpp, *upper_left = up + i - bpp;
        switch (type) {
        case FILTER_SUB:
            return *left;
        case FILTER_UP:
            return up[i];
        case FILTER_AVERAGE:
            return (*left + up[i]) >> 1;
        case FILTER_PAETH:
            return paeth(*left, up[i], *upper_left);
        default:
            return 0;
        }
    }

#if defined(__SSE2__)
    template <int type>
    static inline __m128i predict16(const u8 *x, const u8 *up, u32 i)
    {
        switch (type) {
        case FILTER_SUB:
            return load16(x + i - bpp);
        case FILTER_UP:
            return load16(up + i);
        case FILTER_AVERAGE:
            return average16(load16(x + i - bpp), load16(up + i));
        default:
            return paeth16(load16(x + i - bpp), load16(up + i), load16(up + i - bpp));
        }
    }
#endif

    // out[i] = x[i] - prediction, modulo 256.
    template <int type>
    static void apply(const u8 *x, const u8 *up, u8 *out, u32 n)
    {
        u32 i = 0;
#if defined(__SSE2__)
        for (; i + 16 <= n; i += 16)
            _mm_storeu_si128((__m128i *)(out + i), _mm_sub_epi8(load16(x + i), predict16<type>(x, up, i)));
#endif
        for (; i < n; i++)
            out[i] = (u8)(x[i] - predict(type, x, up, i));
    }

    // The costs of None, Sub, Up and Average in one pass: the sum of the bytes, and the sums of
    // |x - prediction| taken as plain integers.
    static void plain_costs(const u8 *x, const u8 *up, u32 n, u64 cost[4])
    {
        u32 i = 0;
        cost[0] = cost[1] = cost[2] = cost[3] = 0;
#if defined(__SSE2__)
        const __m128i z = _mm_setzero_si128();
        __m128i s0 = z, s1 = z, s2 = z, s3 = z;
        for (; i + 16 <= n; i += 16) {
            __m128i v = load16(x + i), a = load16(x + i - bpp), b = load16(up + i);
            s0 = _mm_add_epi64(s0, _mm_sad_epu8(v, z));
            s1 = _mm_add_epi64(s1, _mm_sad_epu8(v, a));
            s2 = _mm_add_epi64(s2, _mm_sad_epu8(v, b));
            s3 = _mm_add_epi64(s3, _mm_sad_epu8(v, average16(a, b)));
        }
        cost[0] = sum64(s0), cost[1] = sum64(s1), cost[2] = sum64(s2), cost[3] = sum64(s3);
#endif
        const u8 *left = x - bpp;
        for (; i < n; i++) {
            int v = x[i], a = left[i], b = up[i];
            cost[0] += (u64)v;
            cost[1] += (u64)distance(v, a);
            cost[2] += (u64)distance(v, b);
            cost[3] += (u64)distance(v, (a + b) >> 1);
        }
    }

    // Filters the row with Paeth into out while summing its cost; gives up, answering 0, as soon
    // as the sum reaches `beat` (it can only grow), else answers 1 with the row filtered.
    static int paeth_below(const u8 *x, const u8 *up, u8 *out, u32 n, u64 beat)
    {
        u32 i = 0;
        u64 cost = 0;
#if defined(__SSE2__)
        const u32 stretch = 1024;   // bytes between looks at the sum
        while (i + 16 <= n) {
            u32 end = n - i < stretch ? n & ~15u : i + stretch;
            __m128i s = _mm_setzero_si128();
            for (; i < end; i += 16) {
                __m128i v = load16(x + i), p = predict16<FILTER_PAETH>(x, up, i);
                _mm_storeu_si128((__m128i *)(out + i), _mm_sub_epi8(v, p));
                s = _mm_add_epi64(s, _mm_sad_epu8(v, p));
            }
            cost += sum64(s);
            if (cost >= beat)
                return 0;
        }
#endif
        const u8 *left = x - bpp, *upper_left = up - bpp;
        for (; i < n; i++) {
            int p = paeth(left[i], up[i], upper_left[i]);
            out[i] = (u8)(x[i] - p);
            cost += (u64)distance(x[i], p);
        }
        return cost < beat;
    }

    // The adaptive choice: each filter costs the sum over the row of |x - prediction| as plain
    // integers (None: of the bytes themselves); the cheapest wins, ties keeping the earlier
    // filter.  Paeth, tried last, filters as it sums and stops once it can no longer win; when
    // it wins the row is already filtered into out.
    static int cheapest(const u8 *x, const u8 *up, u8 *out, u32 n, int *filtered)
    {
        u64 cost[4];
        plain_costs(x, up, n, cost);
        int best = 0;
        for (int t = 1; t < 4; t++)
            if (cost[t] < cost[best])
                best = t;
        *filtered = paeth_below(x, up, out, n, cost[best]);
        return *filtered ? FILTER_PAETH : best;
    }

    static void filter(const u8 *x, const u8 *up, u8 *out, int type, u32 n)
    {
        int filtered = 0;
        if (type == FILTER_ADAPTIVE)
            type = cheapest(x, up, out + 1, n, &filtered);
        out[0] = (u8)type;
        if (filtered)
            return;
        switch (type) {
        case FILTER_SUB:
            apply<FILTER_SUB>(x, up, out + 1, n);
            break;
        case FILTER_UP:
            apply<FILTER_UP>(x, up, out + 1, n);
            break;
        case FILTER_AVERAGE:
            apply<FILTER_AVERAGE>(x, up, out + 1, n);
            break;
        case FILTER_PAETH:
            apply<FILTER_PAETH>(x, up, out + 1, n);
            break;
        default:
            memcpy(out + 1, x, n);
            break;
        }
    }
};

// ---- deflating ----

static void reset_window(png_device *d)
{
    d->deflater.next_out = d->idat;
    d->deflater.avail_out = k_idat_size;
}

// Runs deflate with `flush` until the input is taken (and, finishing, the stream has ended);
// each time the chunk buffer fills it goes out as an IDAT chunk.
static int deflate_on(png_device *d, int flush)
{
    z_stream *z = &d->deflater;
    for (;;) {
        int r = deflate(z, flush);
        if (r == Z_STREAM_ERROR)
            return err_pending() || err_issue_s(FILEDEV_ERR_WRITE, d->file_name), 0;
        if (z->avail_out == 0) {
            if (!write_chunk(d, "IDAT", d->idat, k_idat_size))
                return 0;
            reset_window(d);
            continue;
        }
        if (flush == Z_FINISH ? r == Z_STREAM_END : z->avail_in == 0)
            return 1;
    }
}

// ---- the device's hooks ----

static void free_page(png_device *d)
{
    if (d->deflating)
        deflateEnd(&d->deflater);
    d->deflating = 0;
    lib_free(d->idat);
    lib_free(d->cur_row);
    lib_free(d->prev_row);
    lib_free(d->filtered);
    d->idat = d->cur_row = d->prev_row = d->filtered = nullptr;
}

static int png_open(file_device *dev)
{
    png_device *d = (png_device *)dev;
    static const char *const k_filters[6] = {"none", "sub", "up", "average", "paeth", "adaptive"};
    const char *text = nullptr;
    d->filter_type = FILTER_NONE;
    if (pri_get_param("filter_subtype", &text, nullptr) && text)
        for (int i = 0; i < 6; i++)
            if (strcmp(text, k_filters[i]) == 0)
                d->filter_type = i;
    f64 level;
    d->level = Z_DEFAULT_COMPRESSION;
    if (pri_get_param("compression_level", nullptr, &level) && level > -1 && level < 10)
        d->level = (i32)level;
    // Alpha as the file devices name it: "unassociated" (the default) keeps the page's alpha,
    // "none" writes RGB.
    d->bpp = 4;
    text = nullptr;
    if (pri_get_param("output_alpha", &text, nullptr) && text) {
        if (strcmp(text, "none") == 0)
            d->bpp = 3;
        else if (strcmp(text, "unassociated") != 0)
            return err_issue_ss(PNG_ERR_PARAMETER, "output_alpha", text), 0;
    }
    return 1;
}

// "Software", a zero byte, then "Plenfold [platform number]" or, for a long platform name,
// "Plenfold" alone.
static int write_text(png_device *d)
{
    char text[256];
    const char *platform = rip.platform_name;
    int n;
    if (platform && strlen(platform) + 31 < 256)
        n = snprintf(text, sizeof text, "Software Plenfold [%s %f]", platform, rip.platform_number);
    else
        n = snprintf(text, sizeof text, "Software Plenfold");
    text[8] = 0;
    return write_chunk(d, "tEXt", (const u8 *)text, (u32)n);
}

static int png_begin(file_device *dev, int)
{
    png_device *d = (png_device *)dev;
    u32 w = (u32)d->rec.width, h = (u32)d->rec.height;
    d->cur_row = (u8 *)lib_calloc_or_fail(w * d->bpp + k_lead, 1);
    d->prev_row = (u8 *)lib_calloc_or_fail(w * d->bpp + k_lead, 1);
    d->filtered = (u8 *)lib_alloc_or_fail(w * d->bpp + 1);
    d->idat = (u8 *)lib_alloc_or_fail(k_idat_size);
    if (!d->cur_row || !d->prev_row || !d->filtered || !d->idat)
        return free_page(d), 0;
    d->deflater = z_stream{};
    d->deflater.zalloc = png_zalloc;
    d->deflater.zfree = png_zfree;
    // Filtered rows are small values scattered around zero: deflate's filtered strategy (fewer
    // short matches, more literal coding) suits them better than the default one.
    int strategy = d->filter_type == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    if (deflateInit2(&d->deflater, d->level, Z_DEFLATED, 15, 8, strategy) != Z_OK) {
        if (!err_pending())
            err_no_memory();
        return free_page(d), 0;
    }
    d->deflating = 1;
    reset_window(d);
    static const u8 k_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    u8 ihdr[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, (u8)(d->bpp == 4 ? 6 : 2), 0, 0, 0};
    put32(ihdr, w);
    put32(ihdr + 4, h);
    u8 phys[9];
    put32(phys, (u32)((f64)d->rec.x_resolution * 1000));
    put32(phys + 4, (u32)((f64)d->rec.y_resolution * 1000));
    phys[8] = 1;
    if (!filedev_write(d, k_signature, 8) || !write_chunk(d, "IHDR", ihdr, 13) ||
        !write_chunk(d, "pHYs", phys, 9) || !write_text(d))
        return free_page(d), 0;
    return 1;
}

static int png_row(file_device *dev, const u8 *pixels, i32)
{
    png_device *d = (png_device *)dev;
    u32 w = (u32)d->rec.width, n = w * d->bpp;
    u8 *x = d->cur_row + k_lead, *up = d->prev_row + k_lead;
    if (d->bpp == 4) {
        memcpy(x, pixels, n);
        row_filters<4>::filter(x, up, d->filtered, d->filter_type, n);
    } else {
        for (u32 i = 0; i < w; i++)
            x[3 * i] = pixels[4 * i], x[3 * i + 1] = pixels[4 * i + 1], x[3 * i + 2] = pixels[4 * i + 2];
        row_filters<3>::filter(x, up, d->filtered, d->filter_type, n);
    }
    d->deflater.next_in = d->filtered;
    d->deflater.avail_in = n + 1;
    std::swap(d->cur_row, d->prev_row);
    return deflate_on(d, Z_NO_FLUSH);
}

static int png_end(file_device *dev)
{
    png_device *d = (png_device *)dev;
    int ok = deflate_on(d, Z_FINISH);
    u32 last = k_idat_size - d->deflater.avail_out;
    ok = ok && (last == 0 || write_chunk(d, "IDAT", d->idat, last));
    int ended = deflateEnd(&d->deflater) == Z_OK;
    d->deflating = 0;
    if (ok && !ended) {
        if (!err_pending())
            err_issue_s(FILEDEV_ERR_WRITE, d->file_name);
        ok = 0;
    }
    ok = ok && write_chunk(d, "IEND", nullptr, 0);
    free_page(d);
    return ok;
}

static void png_abort(file_device *dev) { free_page((png_device *)dev); }

static void png_destroy(file_device *dev) { free_page((png_device *)dev); }

static const file_writer png_writer = {
    "png", "pf%s.png", 601032, sizeof(png_device), 5, 0, 1, 0,
    png_open, png_begin, png_row, png_end, png_abort, png_destroy,
};

int png_device_register(void) { return filedev_register<png_writer>(filedev_info_none); }
