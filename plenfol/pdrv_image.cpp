// Embedded images: every bitmap that reaches the page is encoded into the image stream ('Dopi')
// once per page (identical images are reused, bands of one image joined), and its definition is
// spliced into the page text in front of the statement that first uses it when the page goes out.
// Also the parallelogram, alpha-blended and colour-keyed blits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "plenfol/pdrv.h"
#include "platform/win32/w32_base.h"

namespace {

// Table for the reflected CRC-32 polynomial 0xEDB88320, one entry per byte value. The initialiser
// of crc_ready fills it during static initialisation, and crc_update does not test that flag, so
// no other static initialiser may ask for a checksum.
uint32_t crc_table[256];
bool crc_ready = [] {
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
    return true;
}();

// Continues a running CRC without inverting it at either end, so calls can be chained over rows.
// The results are only compared with each other and are not standard CRC-32 values.
uint32_t crc_update(uint32_t c, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        c = crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c;
}

const char *space_name(const pdrv_job *j, char *buf, size_t size);

// A modulo that stays within 0 to n - 1 for negative positions too, which mirrored steps and tiled
// sources need: wrap(-1, 8) is 7. A size of 0 or less gives 0.
LONG wrap(LONG v, LONG n) { return n > 0 ? ((v % n) + n) % n : 0; }

// The stride is turned into an unsigned size, so rows must run downward in memory with a positive
// stride, and y must already lie inside the source.
ULONG pixel_at(const uint8_t *bits, LONG stride, int bpp, LONG x, LONG y)
{
    return pdrv_pixel(bits + (size_t)y * (size_t)stride, bpp, x);
}

const char hex_digits[] = "0123456789ABCDEF";

// Cuts a stream back to length n (the bytes of a discarded image).
void stream_cut(pdrv_stream *s, uint32_t n)
{
    // Looks up the chunk that holds the last byte to keep; for n = 0 it asks for offset 0, so that
    // chunk stays and is merely emptied. Only chunks change here: the caller must also put
    // j->dopi_len back to n.
    pdrv_chunk *c = pdrv_stream_find_chunk(s, n ? n - 1 : 0);
    if (!c)
        return;
    c->used = n - c->start;
    for (pdrv_chunk *k = c->next; k;) {
        pdrv_chunk *next = k->next;
        pdrv_global_free(k->data);
        pdrv_heap_free(s->heap, k);
        k = next;
    }
    c->next = nullptr;
    s->last = c;
}

// Whether two ranges of the image stream hold the same bytes.
bool same_bytes(const pdrv_stream *s, uint32_t a, uint32_t b, uint32_t n)
{
    // Compares in steps of 512 bytes, because the ranges may span chunks. A short or failed read
    // counts as a difference, so the worst outcome is an image stored twice.
    uint8_t x[512], y[512];
    for (uint32_t done = 0; done < n;) {
        uint32_t k = n - done < sizeof x ? n - done : (uint32_t)sizeof x;
        if (pdrv_stream_read(s, a + done, x, k) != (long)k || pdrv_stream_read(s, b + done, y, k) != (long)k ||
            memcmp(x, y, k) != 0)
            return false;
        done += k;
    }
    return true;
}

// Encodes the rows of a region and appends them to the image stream; the bytes written or -1.
long encode_rows(pdrv_job *j, const pdrv_image_req &r, const uint8_t *bits, int bpp, LONG stride, int mode,
                 uint32_t flags, LONG y0, LONG h, uint32_t *runs)
{
    // Each row is built alone and appended at once, so the end of one band is a valid place for
    // the next band's rows. y0 and h are passed separately from r, and the rows come from stepping
    // r.step_y, which may run backwards.
    bool one = r.type == 2, alpha = (flags & PDRV_IMG_ALPHA) != 0, packed = mode == 1 || mode == 2;
    // One-bit rows are padded to whole bytes (10 pixels take 2 bytes); the others take 3 bytes a
    // pixel, or 4 with alpha. The hex form needs two characters for each byte, so its row buffer
    // is twice as large.
    uint32_t row_bytes = one ? (uint32_t)(r.w + 7) / 8 : (uint32_t)r.w * (alpha ? 4 : 3);
    // Space for a packed row that hardly shrinks: the data, some count bytes and a reserve. A row
    // of 300 bytes gets 300 + 8 * 3 + 64 = 388. pdrv_packbits fails rather than write past it.
    uint32_t room = row_bytes + 8 * (row_bytes / 126 + 1) + 64;
    auto *row = (uint8_t *)pdrv_heap_alloc(j->heap, packed ? row_bytes : 2 * row_bytes);
    auto *coded = packed ? (uint8_t *)pdrv_heap_alloc(j->heap, room) : nullptr;
    if (!row || (packed && !coded)) {
        pdrv_heap_free(j->heap, row);
        pdrv_heap_free(j->heap, coded);
        return -1;
    }
    bool mono_job = j->dm.pub.dmColor == DMCOLOR_MONOCHROME;
    bool colour_seen = false;
    long total = 0;
    for (LONG k = 0; k < h; k++) {
        LONG y = wrap(y0 + k * r.step_y, r.src_h);
        uint32_t n = 0;
        int prev[4] = {0, 0, 0, 0};
        LONG x = r.x;
        for (LONG done = 0; done < r.w;) {
            if (one) {
                // Eight pixels make one byte, the leftmost in the top bit. The last byte is filled
                // from the pixels that follow the region, wrapped at the source width, so for r.w
                // = 10 the second byte also samples positions 10 to 15.
                unsigned v = 0;
                for (int b = 0; b < 8; b++) {
                    ULONG p = pixel_at(bits, stride, bpp, wrap(x + b * r.step_x, r.src_w), y);
                    v = v << 1 | (p != r.off_value ? 1u : 0u);
                }
                if (packed) {
                    row[n++] = (uint8_t)v;
                } else {
                    row[n++] = (uint8_t)hex_digits[v >> 4];
                    row[n++] = (uint8_t)hex_digits[v & 15];
                }
                x += 8 * r.step_x;
                done += 8;
                continue;
            }
            ULONG p = pixel_at(bits, stride, bpp, wrap(x, r.src_w), y);
            int c[4];
            // Alpha pixels are read directly as alpha, red, green, blue from the top byte down and
            // skip the colour translation. Translated colours have red in the lowest byte. Both
            // end up as red, green, blue in c, with alpha last.
            if (alpha) {
                c[0] = (int)(p >> 16) & 0xFF, c[1] = (int)(p >> 8) & 0xFF, c[2] = (int)p & 0xFF, c[3] = (int)(p >> 24);
            } else {
                ULONG t = XLATEOBJ_iXlate(r.xlate, p);
                c[0] = (int)t & 0xFF, c[1] = (int)(t >> 8) & 0xFF, c[2] = (int)(t >> 16) & 0xFF, c[3] = 0;
            }
            // A monochrome job turns colours to grey with weights that sum to 1000, rounded: pure
            // red gives (255 * 299 + 500) / 1000 = 76. Alpha is left alone, and such a job never
            // marks the page as coloured.
            if (mono_job)
                c[0] = c[1] = c[2] = (c[1] * 587 + c[0] * 299 + c[2] * 114 + 500) / 1000;
            else if (c[0] != c[1] || c[1] != c[2])
                colour_seen = true;
            int channels = alpha ? 4 : 3;
            for (int i = 0; i < channels; i++) {
                int v = c[i];
                // Mode 2 stores each channel as its difference from the pixel to the left, modulo
                // 256, starting from 0 in every row: 10, 12, 9 becomes 10, 2, 253. Flat areas turn
                // into zeros, which pack into long runs.
                if (mode == 2) {
                    v = (c[i] - prev[i]) & 0xFF;
                    prev[i] = c[i];
                }
                if (packed) {
                    row[n++] = (uint8_t)v;
                } else {
                    row[n++] = (uint8_t)hex_digits[v >> 4];
                    row[n++] = (uint8_t)hex_digits[v & 15];
                }
            }
            x += r.step_x;
            done++;
        }
        const uint8_t *out = row;
        if (packed) {
            long m = pdrv_packbits(row, n, coded, room, runs);
            // After a failure the rows already appended stay in the stream and j->dopi_len has
            // moved on; pdrv_write_image_data cuts both back.
            if (m < 0) {
                pdrv_emits(j, "\n/* RLE Encoding Error */\n");
                total = -1;
                break;
            }
            out = coded, n = (uint32_t)m;
        }
        if (pdrv_stream_append(j->dopi, out, n) != (long)n) {
            total = -1;
            break;
        }
        j->dopi_len += n;
        total += n;
    }
    // The mark is set even if the rows are later dropped as a duplicate. That is harmless to the
    // result, since the earlier image had the same colours.
    if (colour_seen)
        if (pdrv_page *p = pdrv_current_page(j))
            p->flags |= PDRV_PAGE_COLOUR;
    pdrv_heap_free(j->heap, row);
    pdrv_heap_free(j->heap, coded);
    return total;
}

// The list is singly linked, so the walk finds the predecessor, which becomes last_image when the
// tail goes. Only the record is freed; the encoded bytes remain in the image stream.
void free_image(pdrv_job *j, pdrv_page *p, pdrv_image *img)
{
    pdrv_image **at = &p->first_image, *prev = nullptr;
    while (*at && *at != img)
        prev = *at, at = &(*at)->next;
    if (*at)
        *at = img->next;
    if (p->last_image == img)
        p->last_image = prev;
    pdrv_heap_free(j->heap, img);
}

// Serves densities without a unit, which only tell the pixel shape: 2 by 3 gives 1.5. A zero or a
// ratio beyond about 1:15 either way is taken as square pixels.
float density_ratio(double x, double y)
{
    if (x == 0 || y == 0)
        return 1;
    double r = y / x;
    return r > 15 || r < 0.06666667 ? 1.0f : (float)r;
}

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

} // namespace

// Folds the rows y0 to y1 - 1 into c and returns it, or c unchanged for an empty region, so calls
// can be chained row by row.
uint32_t pdrv_image_checksum(LONG x0, LONG y0, LONG x1, LONG y1, const uint8_t *bits, int bpp, LONG stride,
                             uint32_t c)
{
    if (!bits || x1 <= x0 || y1 <= y0)
        return c;
    // Whole bytes are summed, so neighbours sharing an edge byte count too. Columns 3 to 9 at 1
    // bit start at byte 0 and take (7 + 7) / 8 + 1 = 2 bytes. The extra byte is cut off where it
    // would pass the stride.
    size_t from = (size_t)x0 * bpp / 8, n = ((size_t)(x1 - x0) * bpp + 7) / 8 + (((size_t)x0 * bpp) % 8 ? 1 : 0);
    if (from + n > (size_t)stride)
        n = (size_t)stride > from ? (size_t)stride - from : 0;
    for (LONG y = y0; y < y1; y++)
        c = crc_update(c, bits + (size_t)y * (size_t)stride + from, n);
    return c;
}

// PackBits coding: a count byte of 0 to 127 precedes that many plus one literal bytes, and a
// negative count c repeats the next byte 1 - c times. Returns the coded length, or -1 when room is
// too small; runs, if given, is increased by the number of repeats written.
long pdrv_packbits(const uint8_t *row, uint32_t n, uint8_t *out, uint32_t room, uint32_t *runs)
{
    uint32_t o = 0, lit = 0, lit_at = 0;
    // Writes the pending literal, which is kept only as a start and a length in row. This works
    // because add is called for consecutive positions until the next flush.
    auto flush = [&]() -> bool {
        if (!lit)
            return true;
        if (o + 1 + lit > room)
            return false;
        out[o++] = (uint8_t)(lit - 1);
        memcpy(out + o, row + lit_at, lit);
        o += lit;
        lit = 0;
        return true;
    };
    // A literal is flushed as soon as it reaches 128 bytes, so its count byte never exceeds 127.
    auto add = [&](uint32_t at) -> bool {
        if (!lit)
            lit_at = at;
        lit++;
        return lit < 128 || flush();
    };
    uint32_t i = 0;
    while (i < n) {
        uint32_t run = 1;
        // Runs stop at 128, whose count byte is -127; -128, which PackBits reserves, is never
        // written.
        while (i + run < n && run < 128 && row[i + run] == row[i])
            run++;
        if (run >= 2) {
            // A pair between single bytes is cheaper inside the open literal. The row 1 2 2 3 4
            // becomes one literal of 6 bytes, while literal, run, literal would take 2 + 2 + 3 =
            // 7.
            bool single_after = i + 2 < n && (i + 3 >= n || row[i + 3] != row[i + 2]);
            if (run == 2 && lit && lit <= 126 && single_after) {
                if (!add(i) || !add(i + 1) || !add(i + 2))
                    return -1;
                i += 3;
                continue;
            }
            // The pending literal comes before this run in the row, so it must be written first.
            if (!flush() || o + 2 > room)
                return -1;
            // Five bytes of 7 give the count 1 - 5 = -4, stored as FC 07.
            out[o++] = (uint8_t)(int8_t)(1 - (int)run);
            out[o++] = row[i];
            if (runs)
                (*runs)++;
            i += run;
        } else {
            if (!add(i))
                return -1;
            i++;
        }
    }
    return flush() ? (long)o : -1;
}

// Unpacks a run-length bitmap into tightly packed rows, in the order the data holds them. The
// caller owns the result and frees it on j->heap; null means a bad size or no memory, and *stride
// is then left untouched.
uint8_t *pdrv_expand_rle(pdrv_job *j, const uint8_t *d, uint32_t size, ULONG format, LONG width, LONG height,
                         LONG *stride)
{
    int bits = format == BMF_4RLE ? 4 : 8;
    if (width <= 0 || height <= 0)
        return nullptr;
    // Rows are padded to bytes only, not to 32 bits: 5 pixels of 4 bits take (20 + 7) / 8 = 3
    // bytes.
    LONG s = (LONG)(((int64_t)bits * width + 7) / 8);
    auto *out = (uint8_t *)pdrv_heap_alloc(j->heap, (size_t)s * (size_t)height);
    if (!out)
        return nullptr;
    *stride = s;
    auto put = [&](LONG x, LONG y, unsigned v) {
        if (x < 0 || x >= width || y < 0 || y >= height)
            return;  // values beyond the row (or past the last row) are dropped
        uint8_t *p = out + (size_t)y * s;
        // With 4 bits, an even x is the high half of the byte; the other half must be kept, as it
        // belongs to the neighbouring pixel.
        if (bits == 8)
            p[x] = (uint8_t)v;
        else
            p[x >> 1] = (uint8_t)((x & 1) ? (p[x >> 1] & 0xF0) | (v & 15) : (p[x >> 1] & 0x0F) | (v << 4));
    };
    LONG x = 0, y = 0;
    uint32_t i = 0;
    while (i + 1 < size && y < height) {
        unsigned n = d[i], v = d[i + 1];
        i += 2;
        // A count followed by a value. In 4-bit data the two halves of the value alternate, so 3
        // and 0x5A give the pixels 5, 10, 5.
        if (n) {
            for (unsigned k = 0; k < n && x < width; k++, x++)
                put(x, y, bits == 8 ? v : (k & 1) ? v & 15 : v >> 4);
            continue;
        }
        // A count of 0 makes the second byte an escape: 0 ends the row, 1 ends the bitmap, 2 moves
        // the position right and on by rows, and 3 or more announces that many literal pixels.
        if (v == 0) {
            x = 0, y++;
        } else if (v == 1) {
            break;
        } else if (v == 2) {
            if (i + 1 >= size)
                break;
            x += d[i], y += d[i + 1];
            i += 2;
        } else {
            // Literal pixels are padded to an even number of bytes: 5 pixels of 4 bits occupy 3
            // bytes plus one of padding. The check covers the data bytes only; a missing pad byte
            // at the end just ends the loop.
            uint32_t bytes = bits == 8 ? v : (v + 1) / 2;
            if (i + bytes > size)
                break;
            for (unsigned k = 0; k < v; k++, x++)
                put(x, y, bits == 8 ? d[i + k] : (k & 1) ? d[i + k / 2] & 15 : d[i + k / 2] >> 4);
            i += bytes + (bytes & 1);
        }
    }
    return out;
}

// A density of 0 in the data counts as none (the image would be drawn without size).
void pdrv_image_density(const uint8_t *d, uint32_t size, int png, float *x, float *y)
{
    // Densities are in pixels per millimetre, and the default equals 72 per inch (72 *
    // 0.03937008).
    const float base = 2.8346457f;
    *x = *y = base;
    if (!d)
        return;
    if (!png) {
        // Offsets count from the segment's marker: the unit is at 11, the horizontal density at 12
        // and the vertical one at 14, both big-endian, so 16 bytes must be present. Unit 1 is per
        // inch and 2 per centimetre; 300 per inch becomes 11.811.
        int at = pdrv_find_jfif(d, size);
        if (at <= 0 || (uint32_t)at + 16 > size)
            return;
        int units = d[at + 11];
        double dx = d[at + 12] << 8 | d[at + 13], dy = d[at + 14] << 8 | d[at + 15];
        if ((units == 1 || units == 2) && dx > 0 && dy > 0) {
            double f = units == 1 ? 0.03937008 : 0.1;
            *x = (float)(dx * f), *y = (float)(dy * f);
        } else {
            *y = density_ratio(dx, dy) * base;
        }
        return;
    }
    // Walks the PNG chunks after the 8-byte signature. Each has a 4-byte length, a 4-byte type,
    // its data and a 4-byte checksum, hence len + 12. Testing len against what remains keeps the
    // reads inside the data and stops the offset from wrapping round.
    for (uint32_t at = 8; at + 12 <= size;) {
        uint32_t len = be32(d + at);
        if (len > size - at - 12)
            return;
        if (memcmp(d + at + 4, "pHYs", 4) == 0) {
            if (len < 9)
                return;
            // Unit 1 means pixels per metre, so 2835 becomes 2.835 per millimetre. With another
            // unit only the ratio of the two values is used, applied to y.
            double dx = be32(d + at + 8), dy = be32(d + at + 12);
            if (d[at + 16] == 1 && dx > 0 && dy > 0)
                *x = (float)(dx * 0.001), *y = (float)(dy * 0.001);
            else
                *y = density_ratio(dx, dy) * base;
            return;
        }
        at += len + 12;
    }
}

// Stores the data and its record; pdrv_emit_image writes the script later. A result of 0 or more
// is the index of a new image, -1 a failure, -2 a band added to the last image, and -3 or less an
// earlier image to use again, with index -result - 3.
int pdrv_write_image_data(pdrv_job *j, const pdrv_image_req *req)
{
    pdrv_image_req r = *req;
    pdrv_page *page = pdrv_current_page(j);
    if (!page || !j->dopi || r.w <= 0 || r.h <= 0 || r.src_w <= 0 || r.src_h <= 0)
        return -1;
    bool compressed = r.format == BMF_JPEG || r.format == BMF_PNG;
    const uint8_t *bits = r.bits;
    uint8_t *expanded = nullptr;
    int bpp = r.bpp;
    LONG stride = r.stride;
    if (r.format == BMF_4RLE || r.format == BMF_8RLE) {
        // For run-length and compressed sources r.stride holds the size of the data in bytes, not
        // a row length; the real stride comes from the expansion.
        expanded = pdrv_expand_rle(j, r.bits, (uint32_t)r.stride, r.format, r.src_w, r.src_h, &stride);
        if (!expanded)
            return -1;
        bits = expanded, bpp = r.format == BMF_4RLE ? 4 : 8;
    }
    // Releases the expanded bitmap on every way out of the function.
    struct cleanup {
        pdrv_job *j;
        uint8_t *p;
        ~cleanup() { pdrv_heap_free(j->heap, p); }
    } keep{j, expanded};
    // The mode fixes the stored form: 0 is hex text, 1 packed one-bit rows, 2 packed rows of pixel
    // differences, and 3 JPEG or PNG data copied unchanged.
    int mode = compressed ? 3 : !(r.flags & PDRV_IMG_PACKED) ? 0 : r.type == 2 ? 1 : 2;
    int pixel_class = compressed ? 0 : r.type == 2 ? 1 : 24;
    uint32_t flags = r.flags;
    if (compressed)
        flags |= r.format == BMF_JPEG ? PDRV_IMG_JPEG : PDRV_IMG_PNG;
    if (pixel_class != 24)
        flags &= ~PDRV_IMG_ALPHA;
    LONG H = j->lay.px_h;

    // The call's clip.
    int clip_id = -1;
    // clip_id is the number of a cached clip, -2 for a plain rectangle and -1 for anything else.
    bool rect_clip = (j->clip_state & PDRV_CLIP_ACTIVE) && (j->clip_state & PDRV_CLIP_RECT);
    if ((j->clip_state & PDRV_CLIP_ACTIVE) && (j->clip_state & PDRV_CLIP_CACHED))
        clip_id = j->clip_number;
    else if (rect_clip)
        clip_id = -2;
    uint32_t match = r.match;
    pdrv_image *last = page->last_image;
    // A join is only considered under a rectangular clip with the same left and right edges as the
    // last one, where this band starts at the clip's top and the last band reached its clip's
    // bottom. Otherwise the two clips would not meet without a gap.
    if ((match & PDRV_MATCH_JOIN) &&
        !(rect_clip && H - j->clip_rect.top == r.target_top && last && (last->flags & PDRV_IMG_CLIPBOTTOM) &&
          last->clip.left == j->clip_rect.left && last->clip.right == j->clip_rect.right))
        match &= ~PDRV_MATCH_JOIN;
    if (rect_clip) {
        flags |= PDRV_IMG_CLIPRECT;
        if (H - j->clip_rect.bottom == r.target_bottom)
            flags |= PDRV_IMG_CLIPBOTTOM;
    }

    // Checksum of the region (the translation table first when the source is indexed).
    uint32_t sum = 0xFFFFFFFFu;
    if (compressed) {
        sum = crc_update(sum, bits, (size_t)r.stride);
    } else {
        // Equal pixel indices mean different pictures under different palettes, so the palette
        // goes into the sum as well.
        if (r.xlate && (r.xlate->flXlate & XO_TABLE) && r.xlate->pulXlate && r.xlate->iSrcType == PAL_INDEXED)
            sum = crc_update(sum, (const uint8_t *)r.xlate->pulXlate, (size_t)r.xlate->cEntries * 4);
        // A tiled region is summed only up to the source's right edge: with width 8, start 6 and 4
        // columns, that is columns 6 and 7. The later byte comparison covers the full rows.
        LONG x0 = wrap(r.x, r.src_w), x1 = x0 + r.w > r.src_w ? r.src_w : x0 + r.w;
        for (LONG k = 0; k < r.h; k++) {
            LONG y = wrap(r.y + k * r.step_y, r.src_h);
            sum = pdrv_image_checksum(x0, y, x1, y + 1, bits, bpp, stride, sum);
        }
    }
    bool mono = (flags & PDRV_IMG_MONO) != 0, stretched = (flags & PDRV_IMG_STRETCHED) != 0;

    // A further band of the page's last image.
    if ((match & PDRV_MATCH_JOIN) && last && (last->flags & PDRV_IMG_PLACED) && !(last->flags & PDRV_IMG_REUSED) &&
        last->width == r.w && last->left == r.target_left && last->scale_x == r.scale_x &&
        (clip_id == -2 || last->clip_id == clip_id) && last->mode == mode && last->pixel_class == pixel_class &&
        last->off_value == r.off_value && ((last->flags & PDRV_IMG_MONO) != 0) == mono &&
        ((last->flags & PDRV_IMG_STRETCHED) != 0) == stretched && last->bottom == r.target_top &&
        last->data_offset + last->data_length == j->dopi_len) {
        // Counted in a copy, so that a failed band leaves the last image's record as it was. The
        // rows are encoded with that image's flags, which keeps the number of channels the same
        // throughout its data.
        uint32_t runs = last->runs;
        long n = compressed ? -1 : encode_rows(j, r, bits, bpp, stride, mode, last->flags, r.y, r.h, &runs);
        if (n < 0) {
            stream_cut(j->dopi, last->data_offset + last->data_length);
            j->dopi_len = last->data_offset + last->data_length;
            return -1;
        }
        if (r.largest_scale > last->largest_scale)
            last->largest_scale = r.largest_scale;
        last->checksum = sum;
        // The image no longer stands for a single source bitmap, so it must not be found by the
        // source's number any more.
        last->source_id = 0;
        last->height += r.h;
        last->flags |= PDRV_IMG_JOINED;
        last->bottom = r.target_bottom;
        last->runs = runs;
        last->data_length += (uint32_t)n;
        // The clip grows downward with the band. PDRV_IMG_RECLIP makes pdrv_emit_image set the
        // larger rectangle before the image is drawn.
        if (rect_clip) {
            last->flags |= PDRV_IMG_RECLIP;
            last->clip.bottom = j->clip_rect.bottom;
            if (flags & PDRV_IMG_CLIPBOTTOM)
                last->flags |= PDRV_IMG_CLIPBOTTOM;
        }
        return -2;
    }

    // The data, then a look for an identical earlier image (compared byte for byte, not by checksum
    // alone: a checksum collision must not draw the wrong picture).
    uint32_t at = j->dopi_len, runs = 0;
    long n;
    if (compressed) {
        n = pdrv_stream_append(j->dopi, bits, (uint32_t)r.stride);
        if (n >= 0)
            j->dopi_len += (uint32_t)n;
    } else {
        n = encode_rows(j, r, bits, bpp, stride, mode, flags, r.y, r.h, &runs);
    }
    if (n < 0) {
        stream_cut(j->dopi, at);
        j->dopi_len = at;
        return -1;
    }
    if (!(match & PDRV_MATCH_NEVER))
        for (pdrv_image *e = page->first_image; e; e = e->next) {
            // A shared source number may stand in for an equal checksum unless the caller insists
            // on the checksum. Either way size, region, mode and the encoded bytes must agree,
            // since a bitmap can change under the same number.
            bool id = !(match & PDRV_MATCH_CHECKSUM) && r.source_id && e->source_id == r.source_id;
            if (e->width != r.w || e->height != r.h || (e->checksum != sum && !id) || e->pixel_class != pixel_class ||
                ((e->flags & PDRV_IMG_MONO) != 0) != mono || e->source.left != r.x || e->source.top != r.y ||
                e->source.right != r.src_w || e->source.bottom != r.src_h || e->mode != mode ||
                e->data_length != (uint32_t)n || !same_bytes(j->dopi, e->data_offset, at, (uint32_t)n))
                continue;
            stream_cut(j->dopi, at);
            j->dopi_len = at;
            if (r.largest_scale > e->largest_scale)
                e->largest_scale = r.largest_scale;
            // Bars later bands from joining this image, since growing it would also change the
            // place that used it first.
            e->flags |= PDRV_IMG_REUSED;
            // Shifted by 3 to stay clear of -1 and -2: index 0 gives -3, index 2 gives -5.
            return -e->index - 3;
        }
    auto *img = (pdrv_image *)pdrv_heap_alloc(j->heap, sizeof(pdrv_image));
    if (!img) {
        stream_cut(j->dopi, at);
        j->dopi_len = at;
        return -1;
    }
    if (match & PDRV_MATCH_PLACED)
        flags |= PDRV_IMG_PLACED;
    // Remembers the current end of the page text as the place for the definition, so the caller
    // must write the statement that uses the image after this call.
    img->splice = j->dops_len;
    img->data_offset = at;
    img->data_length = (uint32_t)n;
    img->checksum = sum;
    img->source_id = r.source_id;
    img->index = page->last_image ? page->last_image->index + 1 : 0;
    img->width = r.w;
    img->height = r.h;
    img->pixel_class = pixel_class;
    img->runs = runs;
    img->largest_scale = r.largest_scale;
    img->mode = mode;
    img->flags = flags;
    img->left = r.target_left;
    img->scale_x = r.scale_x;
    img->scale_y = r.scale_y;
    // Copied, because the image is written out later and must use the scale in force now.
    img->eff_scale = j->lay.eff_scale;
    img->top = r.target_top;
    img->bottom = r.target_bottom;
    img->clip_id = clip_id;
    if (rect_clip)
        img->clip = j->clip_rect;
    // Not a true rectangle: right and bottom hold the source's full size. The reuse test compares
    // the same four values.
    img->source = {r.x, r.y, r.src_w, r.src_h};
    img->off_value = r.off_value;
    if (page->last_image)
        page->last_image->next = img;
    else
        page->first_image = img;
    page->last_image = img;
    return img->index;
}

namespace {

// The placement bracket: the interpreter draws an image upward from its origin, top row first, so
// the origin is the target's lower left corner.
int emit_placement(pdrv_job *j, const pdrv_image *img)
{
    float sy = img->scale_y;
    // Recomputed from the target, since joined bands have changed height and bottom: from 500 down
    // to 300 with 100 rows gives 2. Compressed images keep the requested scale, which includes
    // their density.
    if (!(img->flags & (PDRV_IMG_JPEG | PDRV_IMG_PNG)))
        sy = (float)(img->top - img->bottom) / (float)img->height;
    float sx = img->scale_x;
    // Above 1.5 output pixels for each image row, and if not marked as stretched, the box filter
    // is used without further arguments.
    bool fine = sy * img->eff_scale * 10 > 15 && !(img->flags & PDRV_IMG_STRETCHED);
    return pdrv_spool_puts(j, "sx();\n") &&
           pdrv_spool_printf(j, "translate(%d,%d);\nscale(%F,%F);\n", img->left, img->bottom, &sx, &sy) >= 0 &&
           pdrv_spool_printf(j, "gt(\"box\"%s);\n", fine ? "" : ",1,1,0") >= 0;
}

} // namespace

// Writes the definition in the order the script needs: placement, load statement, the data it
// reads, then any new clip. Returns 0 as soon as a write fails or falls short.
int pdrv_emit_image(pdrv_job *j, pdrv_image *img)
{
    if ((img->flags & PDRV_IMG_PLACED) && !emit_placement(j, img))
        return 0;
    if (img->mode == 3) {
        if (pdrv_spool_printf(j, "load_local_file(\"image_%d\",read_data,read_data_init());\n", img->index) < 0)
            return 0;
    } else {
        float res = (img->flags & PDRV_IMG_TILE) ? img->eff_scale : 1.0f;
        bool mono = (img->flags & PDRV_IMG_MONO) != 0;
        const char *layout = img->pixel_class == 1 ? (mono ? "\"none\",1,1" : "\"nonpremultiplied\",0,1")
                             : (img->flags & PDRV_IMG_ALPHA) ? "\"premultiplied\",3,8"
                                                             : "\"none\",3,8";
        const char *coding = "";
        if (img->mode == 1 || img->mode == 2) {
            double f = (double)img->largest_scale * img->eff_scale;
            // B is the unpacked size in bytes: 100 by 50 pixels of 24 bits give (2400 + 7) * 50 /
            // 8 = 15043. At f = 1 that is below 20000, so the "h" variant is chosen. L is at least
            // 1 to keep the division defined.
            double B = (double)(((int64_t)img->pixel_class * img->width + 7) * img->height / 8);
            double R = img->runs, L = img->data_length ? img->data_length : 1;
            bool h = B > 0 && (f * f * 20000 > B || (R * 12800 * f / B > 25 && B * 10 * f / L > 48));
            coding = img->mode == 1 ? (h ? "rh" : "r") : (h ? "rdh" : "rd");
        }
        char name[20];
        if (mono)
            memcpy(name, "mono", 5);
        else
            space_name(j, name, sizeof name);
        if (pdrv_spool_printf(j, "img[%d]=load_image(%d,%d,%F,%F,%s,", img->index, img->width, img->height, &res,
                              &res, layout) < 0 ||
            pdrv_spool_printf(j, "\"%s\",\"%S\",read_data,read_data_init());\n", coding, name) < 0)
            return 0;
    }
    bool packed = img->mode != 0;
    // The count is in bytes of image data, so the hex form halves its length: 20 characters are
    // announced as 10. The packed form is raw binary and starts right after the asterisk.
    if ((packed ? pdrv_spool_printf(j, "#data %u\n*", img->data_length)
                : pdrv_spool_printf(j, "#hex %u\n", img->data_length / 2)) < 0 ||
        pdrv_spool_write(j, j->dopi, img->data_offset, img->data_length) != (long)img->data_length ||
        !pdrv_spool_puts(j, "\n#end_data\n"))
        return 0;
    if (img->mode == 3 && pdrv_spool_printf(j, "img[%d]=image(\"image_%d\");\n", img->index, img->index) < 0)
        return 0;
    // Leaves the placement bracket, sets the grown clip and places the image again, as the earlier
    // clip covered only the first band. Script coordinates run upward: with H = 1000, a clip from
    // 100 to 300 becomes y 700 with height 200.
    if (img->flags & PDRV_IMG_RECLIP) {
        const RECTL &c = img->clip;
        LONG H = j->lay.px_h;
        if (!pdrv_spool_puts(j, "rx();\n") ||
            pdrv_spool_printf(j, "rect(%d,%d,%d,%d);\n", c.left, H - c.bottom, c.right - c.left, c.bottom - c.top) < 0 ||
            !pdrv_spool_puts(j, "clpx=d(p());\n") || !emit_placement(j, img))
            return 0;
    }
    return 1;
}

void pdrv_free_images(pdrv_job *j, pdrv_page *p)
{
    while (p->first_image)
        free_image(j, p, p->first_image);
}

// Script functions for the colour key. The largest of the three channel differences is held
// against fuzz, and below it the pixel turns transparent; with 0.01, a difference of 2/255
// vanishes and 3/255 stays. DrvTransparentBlt refers to cromakey and distfunc by name, so the
// names must agree.
const char colour_key_text[] =
    "static mapping;\n"
    "static cromo(color, fuzz, key)\n"
    "{\n"
    "    auto opacity;\n"
    "    opacity = abs(color[0] - key[0]);\n"
    "    if (abs(color[1] - key[1]) > opacity)\n"
    "        opacity = abs(color[1] - key[1]);\n"
    "    if (abs(color[2] - key[2]) > opacity)\n"
    "        opacity = abs(color[2] - key[2]);\n"
    "    if (opacity < fuzz)\n"
    "        color[3] = 0;\n"
    "}\n"
    "static cromakey(arg, inchan, outchan)\n"
    "{\n"
    "    auto i;\n"
    "    outchan[0] = inchan[0];\n"
    "    outchan[1] = inchan[1];\n"
    "    outchan[2] = inchan[2];\n"
    "    outchan[3] = 1;\n"
    "    cromo(outchan, arg.fuzz, arg.color);\n"
    "}\n"
    "static xs=0.02, ys=0.2;\n"
    "static distfunc(chan, s, arg)\n"
    "{\n"
    "    auto c, c1, px, py, mx;\n"
    "    if (arg == NULL)\n"
    "   return s;\n"
    "    c = arg.color[chan];\n"
    "    c1 = (floor((c * 16) + 0.5)) / 16;\n"
    "    px = c - xs/2 + (1 - (xs/ys) * (1-ys)) * (xs/ys) * (c-c1);\n"
    "    mx = 1-xs-(xs*xs/ys);\n"
    "    if (px < 0)\n"
    "   px = 0;\n"
    "    else if (px > mx)\n"
    "   px = mx;\n"
    "    py = (1-ys) * px;\n"
    "    if (s < px)\n"
    "   return (1-ys) * s;\n"
    "    else if (s > px+xs)\n"
    "   return ((1-ys) * s) + ys;\n"
    "    else\n"
    "   return (ys/xs) * (s-px) + py;\n"
    "}\n";

int pdrv_emit_colour_keys(pdrv_job *j, pdrv_document *d)
{
    if (!d || !(d->flags & PDRV_DOC_KEYED) || (d->flags & PDRV_DOC_KEYS_WRITTEN))
        return 1;
    // Set before writing, so the functions are sent at most once per document, even after a failed
    // write.
    d->flags |= PDRV_DOC_KEYS_WRITTEN;
    return pdrv_spool_puts(j, colour_key_text);
}

namespace {

// The common start of the alpha and colour-key blits: 1 to go on, 0 when the call failed, -1 when
// no page takes marks.
int begin_blend(pdrv_job *j, SURFOBJ *src, CLIPOBJ *clip, const RECTL *dest, const RECTL *source)
{
    if (!pdrv_mark_page(j))
        return -1;
    if (!pdrv_flush_pending(j))
        return 0;
    j->clip_state |= PDRV_CLIP_SOURCE;
    pdrv_source_clip(j, src, clip, dest, source);
    return pdrv_set_antialias(j, 0);
}

const char *space_name(const pdrv_job *j, char *buf, size_t size)
{
    const char *s = j->dm.priv.color_space_name[0] ? j->dm.priv.color_space_name : "RGB";
    // The length is bounded by the field, which may be filled without a terminator. Longer names
    // are cut to size - 1 characters, so size must be at least 1.
    size_t n = strnlen(s, sizeof j->dm.priv.color_space_name);
    if (n >= size)
        n = size - 1;
    memcpy(buf, s, n);
    buf[n] = 0;
    return buf;
}

// Rounds to the integer thousandths that %T expects: 2.5 becomes 2500 and is printed as "2.5".
int32_t thousandths(double v) { return (int32_t)std::floor(v * 1000 + 0.5); }

} // namespace

extern "C" {

// Draws the source as a parallelogram given by its upper left, upper right and lower left corners
// (a, b, c). The script's origin goes to c, then the axes are turned, sheared and scaled; a mask,
// if given, is stored as a second image that limits the first.
BOOL DrvPlgBlt(SURFOBJ *target, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, COLORADJUSTMENT *adjust, POINTL *ht,
               XLATEOBJ *xlate, POINTL *brush_origin, POINTFIX *points, RECTL *source, POINTL *mask_at, ULONG mode)
{
    (void)adjust, (void)ht, (void)brush_origin, (void)mode;
    BOOL result;
    pdrv_job *j = pdrv_blit_call(target, &result);
    if (!j)
        return result;
    if (!src || !points || !source)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    int bpp = pdrv_source_bpp(src->iBitmapFormat);
    if (bpp < 0)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    if (!pdrv_mark_page(j))
        return TRUE;
    if (!pdrv_flush_pending(j))
        return pdrv_blit_done(j, 0);
    LONG H = j->lay.px_h;
    // The points are 28.4 fixed point, hence the division by 16, and y is flipped to run upward.
    // The box below is turned back to downward coordinates and rounded outward to cover every
    // touched pixel.
    double ax = points[0].x / 16.0, ay = H - points[0].y / 16.0, bx = points[1].x / 16.0, by = H - points[1].y / 16.0;
    double cx = points[2].x / 16.0, cy = H - points[2].y / 16.0;
    RECTL box = {(LONG)std::floor(std::min({ax, bx, cx})), (LONG)std::floor(H - std::max({ay, by, cy})),
                 (LONG)std::ceil(std::max({ax, bx, cx})), (LONG)std::ceil(H - std::min({ay, by, cy}))};
    CLIPOBJ room;
    int no_bounds;
    CLIPOBJ *c = pdrv_part_image_clip(src, clip, &box, source, &room, &no_bounds);
    j->clip_state |= PDRV_CLIP_SOURCE;
    pdrv_emit_clip(j, c, no_bounds ? nullptr : &box);
    double len = std::sqrt((bx - ax) * (bx - ax) + (by - ay) * (by - ay));
    if (len == 0)
        return pdrv_blit_done(j, 1);
    // The cosine and sine of the base a to b. For a = (0,100), b = (100,100), c = (20,0) they are
    // 1 and 0, so u = -20 and v = 100, a shear of -0.2. A 50 by 50 source is then scaled by 2 both
    // ways.
    double co = (bx - ax) / len, si = (by - ay) / len;
    // C to A in the turned frame: along the base (shear) and across it (height).
    double u = (ax - cx) * co + (ay - cy) * si, v = -(ax - cx) * si + (ay - cy) * co;
    // All corners on one line enclose no area: nothing is drawn, the call succeeds, and u / v
    // below is never a division by zero.
    if (v == 0)
        return pdrv_blit_done(j, 1);
    RECTL s = pdrv_normalised(*source);
    bool packed_data = src->iBitmapFormat == BMF_JPEG || src->iBitmapFormat == BMF_PNG;
    // JPEG and PNG data cannot be cut to a part here, so the whole image is placed whatever the
    // source rectangle says.
    LONG sw = packed_data ? src->sizlBitmap.cx : s.right - s.left, sh = packed_data ? src->sizlBitmap.cy : s.bottom - s.top;
    if (sw <= 0 || sh <= 0)
        return SetLastError(ERROR_INVALID_PARAMETER), pdrv_blit_done(j, 0);
    float scx = (float)(len / sw), scy = (float)(v / sh);
    if (packed_data) {
        float dx, dy;
        pdrv_image_density((const uint8_t *)src->pvBits, src->cjBits, src->iBitmapFormat == BMF_PNG, &dx, &dy);
        scx *= dx, scy *= dy;
    }
    if (!pdrv_set_antialias(j, 0) || !pdrv_set_draw_style(j, 2) || pdrv_emits(j, "sx();\n") < 0 ||
        pdrv_emitf(j, "translate(%T,%T);\n", thousandths(cx), thousandths(cy)) < 0 ||
        pdrv_emitf(j, "concat_matrix([struct a=%T,b=%T,c=%T,d=%T,tx=0,ty=0]);\n", thousandths(co), thousandths(si),
                   thousandths(-si), thousandths(co)) < 0 ||
        pdrv_emitf(j, "concat_matrix([struct a=1,b=0,c=%T,d=1,tx=0,ty=0]);\n", thousandths(u / v)) < 0 ||
        pdrv_emitf(j, "scale(%F,%F);\n", &scx, &scy) < 0)
        return pdrv_blit_done(j, 0);
    bool rle = src->iBitmapFormat == BMF_4RLE || src->iBitmapFormat == BMF_8RLE;
    // Plain bitmaps are read through pvScan0 with the stride as an unsigned size, so the rectangle
    // must lie inside the bitmap and lDelta must be positive and cover a full row.
    if (!packed_data && !rle && (s.left < 0 || s.top < 0 || s.right > src->sizlBitmap.cx || s.bottom > src->sizlBitmap.cy ||
                                 !src->pvScan0 || src->lDelta < ddi_stride(src->iBitmapFormat, src->sizlBitmap.cx)))
        return SetLastError(ERROR_INVALID_PARAMETER), pdrv_blit_done(j, 0);
    pdrv_image_req r = {};
    r.x = packed_data ? 0 : s.left, r.y = packed_data ? 0 : s.top, r.src_w = src->sizlBitmap.cx, r.src_h = src->sizlBitmap.cy;
    r.w = sw, r.h = sh, r.step_x = 1, r.step_y = 1;
    r.bits = (const uint8_t *)(packed_data || rle ? src->pvBits : src->pvScan0);
    r.bpp = bpp, r.stride = packed_data || rle ? (LONG)src->cjBits : src->lDelta;
    r.xlate = xlate, r.type = bpp == 1 ? 2 : 1, r.largest_scale = std::max(scx, scy), r.source_id = src->iUniq;
    // Without joining or reuse the result is either a new index or -1, which is why n < 0 can be
    // treated as a plain failure below.
    r.match = PDRV_MATCH_NEVER, r.target_left = box.left, r.scale_x = scx, r.scale_y = scy;
    r.target_top = H - box.top, r.target_bottom = H - box.bottom;
    r.flags = PDRV_IMG_PACKED | (bpp == 1 ? PDRV_IMG_MONO : 0);
    r.format = src->iBitmapFormat;
    int n = pdrv_write_image_data(j, &r);
    if (n < 0 || pdrv_emitf(j, "src = d(img[%d]);\n", n) < 0)
        return pdrv_blit_done(j, 0);
    if (mask) {
        if (mask->iBitmapFormat != BMF_1BPP || !mask->pvScan0 || mask->lDelta < ddi_stride(BMF_1BPP, mask->sizlBitmap.cx))
            return SetLastError(ERROR_INVALID_PARAMETER), pdrv_blit_done(j, 0);
        // Starts from the source's request, so size, steps, target and the ban on reuse stay
        // equal. With off_value 0 the set mask bits become opaque, and without PDRV_IMG_MONO the
        // image is loaded as an opacity mask.
        pdrv_image_req m = r;
        POINTL p = mask_at ? *mask_at : POINTL{0, 0};
        m.x = p.x, m.y = p.y, m.src_w = mask->sizlBitmap.cx, m.src_h = mask->sizlBitmap.cy;
        m.bits = (const uint8_t *)mask->pvScan0, m.bpp = 1, m.stride = mask->lDelta, m.xlate = nullptr, m.type = 2;
        m.off_value = 0, m.source_id = mask->iUniq, m.flags = PDRV_IMG_PACKED, m.format = BMF_1BPP;
        int k = pdrv_write_image_data(j, &m);
        if (k < 0 || pdrv_emitf(j, "src in=d(img[%d]);\n", k) < 0)
            return pdrv_blit_done(j, 0);
    }
    return pdrv_blit_done(j, pdrv_emits(j, "page:=src") >= 0 && pdrv_emit_clip_ending(j) >= 0 && pdrv_emits(j, "rx();\n") >= 0);
}

// A constant alpha of 255 draws straight onto the page. Any other value first draws into src, then
// lays that over the page with the constant as opacity, and restores full opacity at the end.
BOOL DrvAlphaBlend(SURFOBJ *target, SURFOBJ *src, CLIPOBJ *clip, XLATEOBJ *xlate, RECTL *dest, RECTL *source,
                   BLENDOBJ *blend)
{
    BOOL result;
    pdrv_job *j = pdrv_blit_call(target, &result);
    if (!j)
        return result;
    if (!src || !dest || !source || !blend)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    int go = begin_blend(j, src, clip, dest, source);
    // A page that takes no marks is a success with nothing to do, unlike a failed step.
    if (go <= 0)
        return go < 0 ? TRUE : pdrv_blit_done(j, 0);
    RECTL t = pdrv_normalised(*dest);
    int constant = blend->BlendFunction.SourceConstantAlpha;
    // The source's own alpha counts only in a 32-bit bitmap, as other formats have no room for it.
    bool per_pixel = (blend->BlendFunction.AlphaFormat & AC_SRC_ALPHA) && src->iBitmapFormat == BMF_32BPP;
    if (!pdrv_write_source(j, src, xlate, dest, source, constant == 255 ? "page:" : "src", "d(p())", constant == 255,
                           nullptr, 0, per_pixel))
        return pdrv_blit_done(j, 0);
    if (constant == 255)
        return pdrv_blit_done(j, 1);
    LONG H = j->lay.px_h;
    // 128 becomes about 0.502. The value goes through a variable because %F takes a pointer to a
    // float.
    float a = (float)constant / 255.0f;
    j->attrs.opacity = 1;
    return pdrv_blit_done(j, pdrv_emitf(j, "rect(%d,%d,%d,%d);\n", t.left, H - t.bottom, t.right - t.left, t.bottom - t.top) >= 0 &&
                             pdrv_emitf(j, "go(%F);\n", &a) >= 0 && pdrv_emits(j, "page:=src in d(p())") >= 0 &&
                             pdrv_emit_clip_ending(j) >= 0 && pdrv_emits(j, "go(1);\n") >= 0);
}

BOOL DrvTransparentBlt(SURFOBJ *target, SURFOBJ *src, CLIPOBJ *clip, XLATEOBJ *xlate, RECTL *dest, RECTL *source,
                       ULONG key, ULONG reserved)
{
    (void)reserved;
    BOOL result;
    pdrv_job *j = pdrv_blit_call(target, &result);
    if (!j)
        return result;
    if (!src || !dest || !source)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    int go = begin_blend(j, src, clip, dest, source);
    if (go <= 0)
        return go < 0 ? TRUE : pdrv_blit_done(j, 0);
    RECTL t = pdrv_normalised(*dest);
    j->stretched = 1;
    if (!pdrv_write_source(j, src, xlate, dest, source, "src", "d(p())", 0, nullptr, 0, 0))
        return pdrv_blit_done(j, 0);
    // Requests the colour-key functions, which pdrv_emit_colour_keys writes only for documents
    // with this flag.
    j->documents->flags |= PDRV_DOC_KEYED;
    // The key is a pixel value of the source, so it takes the same translation as the pixels do.
    // The result has red in the lowest byte and is scaled to 0 to 1, the range that fuzz is
    // measured in.
    ULONG c = XLATEOBJ_iXlate(xlate, key);
    float rgb[3] = {(float)(c & 0xFF) / 255, (float)((c >> 8) & 0xFF) / 255, (float)((c >> 16) & 0xFF) / 255};
    char space[20];
    space_name(j, space, sizeof space);
    LONG H = j->lay.px_h;
    // Builds the colour map from the key, then paints src through it inside the target rectangle.
    // The first failed statement ends the chain and fails the call.
    return pdrv_blit_done(
        j, pdrv_emitf(j, "mapping = make_cmap(\"%S\", NULL, \"%S\", NULL, cromakey,\n", space, space) >= 0 &&
               pdrv_emitf(j, "        [struct fuzz=0.01, color=[array %F,%F,%F]],\n", &rgb[0], &rgb[1], &rgb[2]) >= 0 &&
               pdrv_emits(j, "        NULL, [set 0,1,2,3], 16, distfunc);\n") >= 0 &&
               pdrv_emitf(j, "rect(%d,%d,%d,%d);\n", t.left, H - t.bottom, t.right - t.left, t.bottom - t.top) >= 0 &&
               pdrv_emits(j, "page:=cmap(src, mapping, 1) in d(p())") >= 0 && pdrv_emit_clip_ending(j) >= 0);
}

} // extern "C"
