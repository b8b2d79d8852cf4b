// Canonical blocks: reading a strip or tile (every plane read, YCbCr units widened, JPEG data
// decoded at the scale divisor), the cache of one block row, and the one routine that turns
// canonical samples into delivered pixels.
#include <algorithm>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/pix/pix.h"
#include "pfvra/tiff/tiff_private.h"

static i32 ceil_div(i32 v, i32 d) { return (v + d - 1) / d; }

static int expands_units(const tiff_file_state *fs) { return fs->sub_h > 1 || fs->sub_v > 1; }

void tb_layout(const tiff_file_state *fs, tiff_block_layout *l, i32 rows)
{
    i32 d = fs->divisor;
    int jpeg = fs->compression == COMPRESSION_JPEG;
    int separate = !jpeg && fs->planar != PLANARCONFIG_CONTIG;
    l->planes = separate ? fs->planes_read : 1;
    l->samples = separate ? 1 : fs->samples;
    l->bits = jpeg || expands_units(fs) ? 8 : fs->bits;
    l->width = jpeg ? ceil_div(fs->block_width, d) : fs->block_width;
    l->rows = rows > 0 ? rows : jpeg ? ceil_div(fs->block_length, d) : fs->block_length;
    l->row_bytes = (u32)(((u64)l->width * l->samples * l->bits + 7) / 8);
    l->plane_bytes = l->row_bytes * (u32)l->rows;
}

// The block's place in the file: its data must lie inside the file before anything is read or
// allocated for it.  A block without data (byte count 0) reads as zeros.
int tb_check_block(tiff_file_state *fs, u32 block, u64 *count)
{
    u64 n = TIFFGetStrileByteCount(fs->tif, block);
    u64 at = TIFFGetStrileOffset(fs->tif, block);
    if (n && (at > fs->file_size || n > fs->file_size - at))
        return err_issue_sd(TIFF_ERR_BLOCK_PLACE, fs->name, (i32)block), 0;
    *count = n;
    return 1;
}

static u32 block_index(const tiff_file_state *fs, i32 block_row, i32 column, i32 plane)
{
    return (u32)(column + block_row * fs->block_columns + plane * fs->blocks_per_plane);
}

// One plane of one block as the TIFF library decodes it, into `dst` of `size` bytes.
static int read_encoded(tiff_file_state *fs, u32 index, u8 *dst, u32 size)
{
    u64 count;
    if (!tb_check_block(fs, index, &count))
        return 0;
    if (!count)
        return 1;
    tmsize_t n = fs->tiled ? TIFFReadEncodedTile(fs->tif, index, dst, size)
                           : TIFFReadEncodedStrip(fs->tif, index, dst, size);
    if (n <= 0)
        return err_pending() ? 0 : (err_issue_s(TIFF_ERR_SHORT_BLOCK, fs->name), 0);
    return 1;
}

// Contiguous YCbCr units (h x v luma samples, then Cb and Cr) widened to full pixels.
static void widen_units(const tiff_file_state *fs, const u8 *raw, u32 raw_size, u8 *dst, const tiff_block_layout *l)
{
    i32 h = fs->sub_h, v = fs->sub_v;
    i32 across = ceil_div(l->width, h), down = ceil_div(l->rows, v);
    u32 unit = (u32)(h * v + 2);
    for (i32 uy = 0; uy < down; uy++)
        for (i32 ux = 0; ux < across; ux++) {
            u32 at = ((u32)uy * (u32)across + (u32)ux) * unit;
            if (at + unit > raw_size)
                return;
            const u8 *u = raw + at;
            for (i32 j = 0; j < v; j++)
                for (i32 i = 0; i < h; i++) {
                    i32 x = ux * h + i, y = uy * v + j;
                    if (x >= l->width || y >= l->rows)
                        continue;
                    u8 *p = dst + (u32)y * l->row_bytes + (u32)x * 3;
                    p[0] = u[j * h + i];
                    p[1] = u[h * v];
                    p[2] = u[h * v + 1];
                }
        }
}

// Separate chroma planes: each sample repeated over its h x v area.
static void widen_plane(const tiff_file_state *fs, const u8 *raw, u8 *dst, const tiff_block_layout *l)
{
    i32 across = ceil_div(l->width, fs->sub_h);
    for (i32 y = 0; y < l->rows; y++)
        for (i32 x = 0; x < l->width; x++)
            dst[(u32)y * l->row_bytes + (u32)x] = raw[(u32)(y / fs->sub_v) * (u32)across + (u32)(x / fs->sub_h)];
}

static int read_units(tiff_file_state *fs, i32 block_row, i32 column, const tiff_block_layout *l, u8 *dst)
{
    u64 raw_size = fs->tiled ? TIFFTileSize64(fs->tif) : TIFFStripSize64(fs->tif);
    u32 chroma = (u32)(ceil_div(l->width, fs->sub_h) * ceil_div(l->rows, fs->sub_v));
    if (raw_size < chroma)
        raw_size = chroma;
    u8 *raw = (u8 *)lib_calloc_or_fail(1, (u32)raw_size);
    int ok = raw != nullptr;
    for (i32 p = 0; ok && p < l->planes; p++) {
        u32 index = block_index(fs, block_row, column, fs->plane_index[p]);
        u8 *plane = dst + (u32)p * l->plane_bytes;
        if (l->planes == 1) {
            ok = read_encoded(fs, index, raw, (u32)raw_size);
            if (ok)
                widen_units(fs, raw, (u32)raw_size, plane, l);
        } else if (p == 0) {
            ok = read_encoded(fs, index, plane, l->plane_bytes);
        } else {
            memset(raw, 0, chroma);
            ok = read_encoded(fs, index, raw, chroma);
            if (ok)
                widen_plane(fs, raw, plane, l);
        }
    }
    lib_free(raw);
    return ok;
}

// Whether the block's data could decode to `total` bytes: no compression the TIFF library knows
// expands more than 4096 times (a blank fax row of a few bits is about the most), so a small
// damaged file cannot make the reader allocate large blocks.
static int plausible(tiff_file_state *fs, i32 block_row, i32 column, u64 total)
{
    u64 data = 0;
    for (i32 p = 0; p < fs->planes_read && (fs->planar != PLANARCONFIG_CONTIG || p == 0); p++) {
        u64 n;
        if (!tb_check_block(fs, block_index(fs, block_row, column, fs->plane_index[p]), &n))
            return 0;
        data += n;
    }
    if (total > (1u << 20) + data * 4096)
        return err_issue_s(TIFF_ERR_SHORT_BLOCK, fs->name), 0;
    return 1;
}

u8 *tb_read_block(tiff_file_state *fs, i32 block_row, i32 column, tiff_block_layout *l)
{
    tb_layout(fs, l, 0);
    u64 total = (u64)l->plane_bytes * (u64)l->planes;
    if (total > TIFF_MAX_BLOCK_BYTES || total == 0)
        return err_issue_sddd(TIFF_ERR_TOO_LARGE, fs->name, fs->width, fs->height, (i32)(total > 0x7FFFFFFF ? 0x7FFFFFFF : total)),
               nullptr;
    if (!plausible(fs, block_row, column, total))
        return nullptr;
    u8 *dst = (u8 *)lib_calloc_or_fail(1, (u32)total);
    if (!dst)
        return nullptr;
    int ok;
    if (fs->compression == COMPRESSION_JPEG)
        ok = tj_decode_block(fs, (i32)block_index(fs, block_row, column, 0), l, dst);
    else if (expands_units(fs))
        ok = read_units(fs, block_row, column, l, dst);
    else {
        ok = 1;
        for (i32 p = 0; ok && p < l->planes; p++)
            ok = read_encoded(fs, block_index(fs, block_row, column, fs->plane_index[p]), dst + (u32)p * l->plane_bytes,
                              l->plane_bytes);
    }
    if (!ok) {
        lib_free(dst);
        return nullptr;
    }
    return dst;
}

// ---- the block row cache ----

void tb_cache_drop(tiff_file_state *fs)
{
    for (i32 j = 0; fs->cache && j < fs->block_columns; j++) {
        lib_free(fs->cache[j]);
        fs->cache[j] = nullptr;
    }
    fs->cache_bytes = 0;
    fs->cache_row = -1;
}

// The canonical block of (block row, column), decoded once for the block row; past the cache's
// budget the other columns' blocks are let go first.  The cache owns the answer.
u8 *tb_cached_block(tiff_file_state *fs, i32 block_row, i32 column, tiff_block_layout *l)
{
    if (fs->cache_row != block_row) {
        tb_cache_drop(fs);
        fs->cache_row = block_row;
    }
    if (fs->cache[column]) {
        tb_layout(fs, l, 0);
        return fs->cache[column];
    }
    // A block that failed once fails again at once: its rows are asked one by one.
    if (block_row == fs->bad_row && column == fs->bad_column)
        return err_issue_s(TIFF_ERR_SHORT_BLOCK, fs->name), nullptr;
    u8 *b = tb_read_block(fs, block_row, column, l);
    if (!b) {
        if (err_code() != ERR_NO_MEMORY) {   // the data, not the moment, is at fault
            fs->bad_row = block_row;
            fs->bad_column = column;
        }
        return nullptr;
    }
    u32 size = l->plane_bytes * (u32)l->planes;
    if (fs->cache_bytes + (u64)size > TIFF_CACHE_BYTES) {
        tb_cache_drop(fs);
        fs->cache_row = block_row;
    }
    fs->cache[column] = b;
    fs->cache_bytes += size;
    return b;
}

// ---- pixels ----

// Sample `index` of a row, as 8 bits: 1, 2 and 4 bits widened evenly, 12 bits and 16 bits (host
// order) their top 8 bits.
static inline u8 sample8(const u8 *row, u32 index, i32 bits)
{
    switch (bits) {
    case 8:
        return row[index];
    case 16: {
        u16 v;
        memcpy(&v, row + 2 * (size_t)index, 2);
        return (u8)(v >> 8);
    }
    case 1:
        return (row[index >> 3] >> (7 - (index & 7)) & 1) ? 255 : 0;
    case 2:
        return (u8)(85 * (row[index >> 2] >> (6 - 2 * (index & 3)) & 3));
    case 4:
        return (u8)(17 * (row[index >> 1] >> (4 - 4 * (index & 1)) & 15));
    default: {  // 12
        u32 bit = index * 12;
        const u8 *p = row + (bit >> 3);
        return (bit & 7) ? (u8)(p[0] << 4 | p[1] >> 4) : p[0];
    }
    }
}

enum { RULE_PLAIN, RULE_PALETTE, RULE_CMYK };

// Whether tb_pixels may take bytes straight from one row: 8-bit samples of one plane, colour
// first (three channels or one) and a last alpha sample if any, no colour rule, not associated.
static bool bytes_in_order(const tiff_file_state *fs, const tiff_block_layout *l)
{
    if (l->bits != 8 || fs->photometric == PHOTOMETRIC_PALETTE || fs->photometric == PHOTOMETRIC_SEPARATED ||
        fs->photometric == PHOTOMETRIC_MINISWHITE || fs->photometric == PHOTOMETRIC_CIELAB || fs->associated ||
        fs->channels != 3 || fs->logical != 3 + (fs->alpha ? 1 : 0) || l->samples != fs->logical)
        return false;
    for (i32 k = 0; k < fs->logical; k++)
        if (fs->lplane[k] != fs->lplane[0] || fs->lsample[k] != k) return false;
    return true;
}

// tb_pixels for bytes_in_order: the same pixels, three or four bytes at a time (those inside the
// block a row at once, the ones past its edge repeating its last).
static void pixels_in_order(const tiff_file_state *fs, const tiff_block_layout *l, const u8 *row, i32 x, i32 n,
                            u32 *out)
{
    const i32 step = fs->logical;
    const u32 opaque = fs->alpha ? 0 : 0xFF000000u;
    i32 inside = x < l->width ? std::min(n, l->width - x) : 0;
    if (inside > 0) {
        if (step == 4)
            memcpy(out, row + 4 * (size_t)x, 4 * (size_t)inside);   // colour and alpha, as delivered
        else
            pix_expand_3(row + 3 * (size_t)x, (u8 *)out, (u32)inside, opaque);
    }
    for (i32 i = inside < 0 ? 0 : inside; i < n; i++) {
        const u8 *s = row + (size_t)(x + i < l->width ? x + i : l->width - 1) * (size_t)step;
        out[i] = (s[0] | (u32)s[1] << 8 | (u32)s[2] << 16 | (fs->alpha ? (u32)s[3] << 24 : 0)) | opaque;
    }
}

// n pixels from pixel x of row y of a canonical block (x clamped into the block), as delivered:
// see the invariants in tiff_private.h.
void tb_pixels(const tiff_file_state *fs, const tiff_block_layout *l, const u8 *block, i32 y, i32 x, i32 n,
               u32 *out)
{
    if (y >= l->rows)
        y = l->rows - 1;
    const i32 ch = fs->channels, logical = fs->logical;
    const int rule = fs->photometric == PHOTOMETRIC_PALETTE ? RULE_PALETTE
                     : fs->photometric == PHOTOMETRIC_SEPARATED ? RULE_CMYK : RULE_PLAIN;
    const int invert = fs->photometric == PHOTOMETRIC_MINISWHITE, lab = fs->photometric == PHOTOMETRIC_CIELAB;
    const u8 *rows[TIFF_MAX_LOGICAL];
    for (i32 k = 0; k < logical; k++)
        rows[k] = block + fs->lplane[k] * l->plane_bytes + (u32)y * l->row_bytes;
    if (bytes_in_order(fs, l))
        return pixels_in_order(fs, l, rows[0], x, n, out);
    for (i32 i = 0; i < n; i++) {
        i32 px = x + i < l->width ? x + i : l->width - 1;
        u8 v[TIFF_MAX_LOGICAL];
        for (i32 k = 0; k < logical; k++)
            v[k] = sample8(rows[k], (u32)px * (u32)l->samples + fs->lsample[k], l->bits);
        u8 a = fs->alpha ? v[ch] : 255;
        u32 p;
        if (invert)
            v[0] = (u8)~v[0];
        if (lab)
            v[1] ^= 0x80, v[2] ^= 0x80;
        if (rule == RULE_PALETTE) {
            const u8 *m = fs->colour_map + 4 * v[0];
            p = m[0] | (u32)m[1] << 8 | (u32)m[2] << 16;
        } else if (rule == RULE_CMYK) {
            u32 k = v[3], room = 255 - k, c[3];
            for (int j = 0; j < 3; j++) {
                u32 s = k + pix_mul_table[v[j]][room];
                c[j] = 255 - (s > 255 ? 255 : s);
            }
            p = c[0] | c[1] << 8 | c[2] << 16;
            a = 255;
        } else {
            p = v[0] | (ch > 1 ? (u32)v[1] << 8 | (u32)v[2] << 16 : 0);
        }
        if (fs->associated && a != 255) {
            const u8 *dv = pix_div_table[a];
            p = dv[p & 255] | (u32)dv[p >> 8 & 255] << 8 | (u32)dv[p >> 16 & 255] << 16;
        }
        out[i] = p | (u32)a << 24;
    }
}

// Whether whole-image rows can be held as read (the file's bits, colour channels and alpha): one
// plane, no colour rule, nothing but colour and a last alpha sample, plain colour.
int tb_plain_rows(const tiff_file_state *fs)
{
    int one_plane = fs->planar == PLANARCONFIG_CONTIG || fs->compression == COMPRESSION_JPEG || fs->samples == 1;
    if (!one_plane || fs->photometric == PHOTOMETRIC_PALETTE || fs->photometric == PHOTOMETRIC_SEPARATED ||
        fs->photometric == PHOTOMETRIC_CIELAB || fs->associated)
        return 0;
    if (fs->samples != fs->logical || fs->samples > 4 || (fs->alpha && fs->alpha_index != fs->samples - 1))
        return 0;
    return !(fs->photometric == PHOTOMETRIC_MINISWHITE && fs->alpha);
}

// A row held as read: MinIsWhite samples inverted, 16-bit samples put high byte first.
void tb_plain_fixup(const tiff_file_state *fs, u8 *row, i32 samples_in_row)
{
    tiff_block_layout l;
    tb_layout(fs, &l, 1);
    u32 bytes = (u32)(((u64)samples_in_row * (u64)l.bits + 7) / 8);
    if (fs->photometric == PHOTOMETRIC_MINISWHITE)
        pix_invert_bytes(row, bytes);
    if (l.bits == 16)
        for (u32 i = 0; i + 1 < bytes; i += 2) {
            u16 v;
            memcpy(&v, row + i, 2);
            row[i] = (u8)(v >> 8);
            row[i + 1] = (u8)v;
        }
}
