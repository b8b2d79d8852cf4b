// The "photocd" image reader.  A pack is probed by its attribute sector; each consumer gets the
// smallest level that meets its resolution.  Rows of the plain levels come straight from their
// sectors with the chroma enlarged; 4Base and 16Base rows are the level below enlarged plus a
// residual row, found through the row tables and the sync search and decoded with the pack's code
// trees.  Sectors are read in windows of at least 15 sectors from the one a row needs; the lower
// rows a row was built from are kept for the rows that follow.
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
#include "pfvra/pcd/pcd_read.h"
#include "pfvra/si/card_buffer.h"

#define PCD_WINDOW_SECTORS 15

// Packs with at least one source, newest first. Opening the same file again finds its pack here
// and shares the stream, tables and windows.
static pcd_file *open_packs;

// ---- sector windows ----

// The bytes of sectors [sector, sector + need) (fewer at the end of the file: *have tells), from
// the window of that kind, read again when it does not hold them.
static const u8 *window_bytes(pcd_file *f, int kind, u32 sector, u32 need, u32 *have)
{
    // Window 0 serves the plain levels, 1 the 4Base luma, 2 the 16Base luma and 3 both 16Base
    // chroma planes. The returned pointer lasts only until the next call for the same window,
    // which may read over it, so callers copy what they still need.
    pcd_window &w = f->window[kind];
    u32 total = (f->file_size + PCD_SECTOR - 1) / PCD_SECTOR;
    if (sector >= total)
        return err_issue_sdd(PCD_ERR_READ, f->name, (i32)sector, (i32)sector), nullptr;
    u32 end = sector + need < total ? sector + need : total;
    if (!(w.buf && sector >= w.first && end <= w.first + w.count)) {
        u32 count = need > PCD_WINDOW_SECTORS ? need : PCD_WINDOW_SECTORS;
        count = sector + count < total ? count : total - sector;
        if (!w.buf && !(w.buf = (u8 *)lib_alloc_or_fail(PCD_WINDOW_SECTORS * PCD_SECTOR)))
            return nullptr;
        if (count > PCD_WINDOW_SECTORS) {
            u8 *b = (u8 *)lib_realloc(w.buf, count * PCD_SECTOR);
            if (!b)
                return err_no_memory(), nullptr;
            w.buf = b;
        }
        // Emptied before the read, so that a read that fails leaves a window that matches no
        // request.
        w.count = 0;
        u32 bytes = (f->file_size - sector * PCD_SECTOR) < count * PCD_SECTOR ? f->file_size - sector * PCD_SECTOR
                                                                                 : count * PCD_SECTOR;
        if (stream_seek(f->file, (i32)(sector * PCD_SECTOR), SEEK_SET) != 0 ||
            stream_read(w.buf, 1, bytes, f->file) != bytes) {
            if (!stream_check_error(f->file))
                err_issue_sdd(PCD_ERR_READ_SHORT, f->name, (i32)sector, (i32)(sector + count - 1));
            return nullptr;
        }
        // The file may end inside its last sector: 5000 bytes make 3 sectors, the last with 904
        // bytes of data and 1144 of zeros. *have counts the data only, so decoding stops before
        // the padding.
        memset(w.buf + bytes, 0, count * PCD_SECTOR - bytes);
        w.first = sector;
        w.count = count;
        w.bytes = bytes;
    }
    u32 from = (sector - w.first) * PCD_SECTOR;
    *have = w.bytes > from ? w.bytes - from : 0;
    return w.buf + from;
}

static int read_bytes(pcd_file *f, int kind, u64 offset, u32 n, const u8 **out)
{
    u32 sector = (u32)(offset / PCD_SECTOR), have;
    u32 need = (u32)((offset % PCD_SECTOR + n + PCD_SECTOR - 1) / PCD_SECTOR);
    const u8 *p = window_bytes(f, kind, sector, need, &have);
    if (!p)
        return 0;
    if (have < offset % PCD_SECTOR + n)
        return err_issue_sdd(PCD_ERR_READ_SHORT, f->name, (i32)sector, (i32)(sector + need - 1)), 0;
    *out = p + offset % PCD_SECTOR;
    return 1;
}

// ---- tables ----

static int read_table_sectors(pcd_file *f, u32 sector, u32 count, u8 *out, int error)
{
    u32 n = count * PCD_SECTOR;
    if ((u64)(sector + count) * PCD_SECTOR > f->file_size ||
        stream_seek(f->file, (i32)(sector * PCD_SECTOR), SEEK_SET) != 0 ||
        stream_read(out, 1, n, f->file) != n) {
        if (!stream_check_error(f->file))
            err_issue_s(error, f->name);
        return 0;
    }
    return 1;
}

static int load_4base(pcd_file *f)
{
    if (f->decoder[0])
        return 1;
    u8 *buf = (u8 *)lib_alloc_or_fail(PCD_SECTOR);
    if (!buf)
        return 0;
    int ok = read_table_sectors(f, PCD_SECTOR_4BASE_ROWS, 1, buf, PCD_ERR_ROWS_4BASE);
    // An entry covers a group of 4 rows, so 256 entries of 2 bytes serve the 1024 rows; they count
    // from sector 384.
    for (int r = 0; ok && r < 1024; r++)
        f->rows4[r] = 384 + ((u32)buf[2 * (r / 4)] << 8 | buf[2 * (r / 4) + 1]);
    ok = ok && read_table_sectors(f, PCD_SECTOR_4BASE_TABLE, 1, buf, PCD_ERR_TABLE_4BASE);
    int damaged = 0;
    if (ok && !(f->decoder[0] = pcd_build_decoder(buf[0] + 1, buf, PCD_SECTOR, &damaged)))
        ok = damaged ? err_issue_s(PCD_ERR_TABLE_4BASE, f->name), 0 : 0;
    if (ok && !f->positions[0])
        ok = (f->positions[0] = (u32 *)lib_alloc_or_fail(1024 * PCD_ROW_SLOTS * 4)) != nullptr;
    if (ok)
        memset(f->known[0], 0, sizeof f->known[0]);   // the table itself is written as rows are found
    lib_free(buf);
    return ok;
}

static int load_16base(pcd_file *f)
{
    if (f->decoder[1])
        return 1;
    u8 *buf = (u8 *)lib_alloc_or_fail(2 * PCD_SECTOR);
    if (!buf)
        return 0;
    int ok = read_table_sectors(f, f->s16 + 10, 2, buf, PCD_ERR_ROWS_16BASE);
    // Entries alternate: even ones locate a pair of luma rows, odd ones a chroma row, as
    // row_sector reads them.
    for (int i = 0; ok && i < 2048; i++)
        f->rows16[i] = (u32)buf[2 * i] << 8 | buf[2 * i + 1];
    ok = ok && read_table_sectors(f, f->s16 + 12, 2, buf, PCD_ERR_TABLE_16BASE);
    u32 at = 0;
    for (int t = 0; ok && t < 3; t++) {
        int damaged = 0;
        // The tables of the three trees lie one behind the other, 1 + 4n bytes each: with 46 codes
        // in the first, the second begins at byte 185.
        u32 n = buf[at] + 1u;
        if (!(f->decoder[1 + t] = pcd_build_decoder((i32)n, buf + at, 2 * PCD_SECTOR - at, &damaged))) {
            ok = damaged ? err_issue_s(PCD_ERR_TABLE_16BASE, f->name), 0 : 0;
            break;
        }
        at += 1 + 4 * n;
        // Reaching the end is an error only while another table is still to come.
        if (at >= 2 * PCD_SECTOR)
            ok = t == 2 ? ok : (err_issue_s(PCD_ERR_TABLE_16BASE, f->name), 0);
    }
    static const u32 rows[3] = {2048, 1024, 1024};
    for (int p = 0; ok && p < 3; p++) {
        if (!f->positions[1 + p])
            ok = (f->positions[1 + p] = (u32 *)lib_alloc_or_fail(rows[p] * PCD_ROW_SLOTS * 4)) != nullptr;
        if (ok)
            memset(f->known[1 + p], 0, sizeof f->known[1 + p]);
    }
    lib_free(buf);
    return ok;
}

int pcd_load_tables(pcd_file *f, int level)
{
    // The levels build on each other: 16Base and 64Base need the 4Base tables too, and the plain
    // levels need none.
    if (level >= PCD_LEVEL_4BASE && !load_4base(f))
        return 0;
    return level < PCD_LEVEL_16BASE || load_16base(f);
}

// ---- residual rows ----

// Which stream, code tree and cache a residual plane uses: 0 4Base luma, 1 16Base luma, 2 and 3
// the 16Base chroma planes.
static u32 row_sector(const pcd_file *f, int which, i32 row)
{
    switch (which) {
    case 0:
        return f->rows4[row];
    case 1:
        // Luma rows 10 and 11 both use entry 10, and chroma row 5 uses entry 11 beside it.
        return f->s16 + f->rows16[2 * (row / 2)];
    default:
        return f->s16 + f->rows16[2 * row + 1];
    }
}

static u32 plane_header(int which, i32 row)
{
    // The header holds the plane in the top 3 bits and the row in bits 1 to 12; plane 4, row 5
    // gives 800A hex. Bit 0 is not compared by pcd_find_sync.
    u32 plane = which < 2 ? PCD_PLANE_LUMA : which == 2 ? PCD_PLANE_C1 : PCD_PLANE_C2;
    return plane << 13 | (u32)row << 1;
}

i32 pcd_row_values(int which) { return which == 1 ? 3072 : 1536; }

// Locates a residual row. The first request searches for it, decodes all of it into out, which
// must hold the whole row, and notes where each chunk starts. Later requests return the noted
// start of the chunk holding first_column, with decoded 0, and leave the decoding to the caller.
int pcd_find_row(pcd_file *f, int which, i32 row, i32 first_column, u8 *out, pcd_row_start *start)
{
    u32 *pos = f->positions[which] + (size_t)row * PCD_ROW_SLOTS;
    u32 sector = row_sector(f, which, row), have;
    i32 values = pcd_row_values(which), chunk = values / PCD_CHUNKS;
    int kind = 1 + (which < 2 ? which : 2);
    if (f->known[which][row / 8] >> (row % 8) & 1) {
        i32 k = first_column / chunk;
        // The last chunk also takes the remainder of the division, so k must not run past it.
        k = k < PCD_CHUNKS ? k : PCD_CHUNKS - 1;
        start->sector = pos[PCD_CHUNKS];
        start->bit = pos[k];
        start->column = k * chunk;
        start->decoded = 0;
        return 1;
    }
    // The row may begin several sectors after its group's first (rows of a group follow each
    // other): the search sees a whole window from that sector, as the first read of the pack
    // does, and not only what is left of a window an earlier row read.
    const u8 *p = window_bytes(f, kind, sector, PCD_WINDOW_SECTORS, &have);
    if (!p)
        return 0;
    i64 bit = pcd_find_sync(p, have, 0, plane_header(which, row));
    if (bit < 0)
        return err_issue_sdd(PCD_ERR_RESIDUAL, f->name, which, row), 0;
    // Positions count from the sector the row's first code lies in.
    u32 skip = (u32)(bit / 8 / PCD_SECTOR);
    sector += skip;
    bit -= (i64)skip * PCD_SECTOR * 8;
    // Four sectors hold any row: 3072 codes of 16 bits are 6144 bytes, and the start lies at most
    // 2047 bytes into the first sector.
    if (!(p = window_bytes(f, kind, sector, 4, &have)))
        return 0;
    const i16 *dec = f->decoder[which == 0 ? 0 : which];
    u32 at = (u32)bit;
    for (i32 k = 0; k < PCD_CHUNKS; k++) {
        i32 n = k < PCD_CHUNKS - 1 ? chunk : values - k * chunk;
        u32 used;
        pos[k] = at;
        if (!pcd_huffman_decode(p + at / 8, p + have, (i32)(at & 7), n, out + k * chunk, dec, &used))
            return err_issue_sdd(PCD_ERR_RESIDUAL, f->name, which, row), 0;
        // The count in used begins at the start of the byte that holds bit `at`, so that byte is
        // the base: at 13 and used 20 give 8 + 20 = 28.
        at = (at & ~7u) + used;
    }
    // The row is marked known only after all its chunks are decoded, so a row that failed part way
    // is searched for again next time.
    pos[PCD_CHUNKS] = sector;
    f->known[which][row / 8] |= (u8)(1u << (row % 8));
    start->sector = sector;
    start->bit = pos[0];
    start->column = 0;
    start->decoded = 1;
    return 1;
}

// A whole residual row into out (values as signed bytes).
static int residual_row(pcd_file *f, int which, i32 row, u8 *out)
{
    pcd_row_start st;
    // A row found for the first time is already decoded in out; a known one is decoded below from
    // its noted start at column 0.
    if (!pcd_find_row(f, which, row, 0, out, &st))
        return 0;
    if (st.decoded)
        return 1;
    u32 have;
    const u8 *p = window_bytes(f, 1 + (which < 2 ? which : 2), st.sector, 4, &have);
    u32 used;
    if (!p || !pcd_huffman_decode(p + st.bit / 8, p + have, (i32)(st.bit & 7), pcd_row_values(which), out,
                                  f->decoder[which], &used))
        return p ? err_issue_sdd(PCD_ERR_RESIDUAL, f->name, which, row), 0 : 0;
    return 1;
}

// ---- rows of the levels ----

static u8 *cached(pcd_source *s, int kind, i32 row)
{
    for (auto &c : s->cache)
        if (c.kind == kind && c.row == row) {
            c.used = ++s->clock;
            return c.data;
        }
    return nullptr;
}

static void cache_drop(pcd_source *s, int kind, i32 row)
{
    for (auto &c : s->cache)
        if (c.kind == kind && c.row == row)
            c.kind = -1;
}

static u8 *cache_slot(pcd_source *s, int kind, i32 row)
{
    // The least recently used slot is taken, untouched ones (used 0) first. The row is entered
    // before its samples are made, so a caller that fails afterwards must call cache_drop, and a
    // pointer from an earlier call may now show another row.
    pcd_cached_row *best = &s->cache[0];
    for (auto &c : s->cache)
        if (c.used < best->used)
            best = &c;
    best->kind = -1;
    if (!best->data && !(best->data = (u8 *)lib_alloc_or_fail(3072)))
        return nullptr;
    best->kind = kind;
    best->row = row;
    best->used = ++s->clock;
    return best->data;
}

// Luma row r of a plain level.
static int plain_luma(pcd_file *f, int level, i32 r, const u8 **out)
{
    i32 w = pcd_levels[level].width;
    // Two luma rows of w bytes are followed by half a row of each chroma plane, 3w bytes per pair.
    // On Base, row 5 starts 2 * 2304 + 768 = 5376 bytes after the start of the level's first
    // sector.
    u64 at = (u64)pcd_plain_sector[level] * PCD_SECTOR + (u64)(r / 2) * 3 * w + (u64)(r % 2) * w;
    return read_bytes(f, 0, at, (u32)w, out);
}

// Chroma plane c (0, 1) of row pair p of a plain level.
static int plain_chroma(pcd_file *f, int level, i32 p, int c, const u8 **out)
{
    i32 w = pcd_levels[level].width;
    // Clamped to the last pair, so callers may ask for the pair after the bottom one.
    p = p < pcd_levels[level].height / 2 ? p : pcd_levels[level].height / 2 - 1;
    u64 at = (u64)pcd_plain_sector[level] * PCD_SECTOR + (u64)p * 3 * w + 2 * (u64)w + (u64)c * (w / 2);
    return read_bytes(f, 0, at, (u32)(w / 2), out);
}

static void add_residual(u8 *row, const u8 *res, i32 n)
{
    for (i32 i = 0; i < n; i++) {
        // The residual byte is signed: FE hex lowers a sample by 2. Sums are held to 0..255
        // instead of wrapping.
        i32 v = row[i] + (i8)res[i];
        row[i] = (u8)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

// Cache keys; the chroma kinds are reached by adding the plane number, so the members of both
// pairs must stay next to each other, in order.
enum { ROW_LUMA4, ROW_CHROMA16_1, ROW_CHROMA16_2, ROW_LUMA16, ROW_CHROMA64_1, ROW_CHROMA64_2 };

// A 1536-wide row built on Base: its rows a and b (copies: the window may move) enlarged
// `factor` times, plus residual row `row` of plane `which`; kept as `kind`.
static u8 *on_base(pcd_source *s, int kind, i32 row, const u8 *a, const u8 *b, i32 factor, int which)
{
    u8 *out = cache_slot(s, kind, row);
    if (!out)
        return nullptr;
    pcd_enlarge(row, factor, 1536, 1024, a, b, out);
    // The slot already bears this row's key, so it is dropped on failure, or the enlarged row
    // without its residuals would be served later.
    if (!residual_row(s->pack, which, row, s->residual)) {
        cache_drop(s, kind, row);
        return nullptr;
    }
    add_residual(out, s->residual, 1536);
    return out;
}

static u8 *luma4(pcd_source *s, i32 r)
{
    if (u8 *c = cached(s, ROW_LUMA4, r))
        return c;
    const u8 *a, *b;
    // Held on the stack because s->lower may be in use: luma16 keeps its first 4Base row there
    // while it asks for the second.
    u8 lower[2][768];
    if (!plain_luma(s->pack, 2, r / 2, &a))
        return nullptr;
    memcpy(lower[0], a, 768);
    // The last two rows have no Base row below theirs and use row 511 twice.
    if (!plain_luma(s->pack, 2, r / 2 + 1 < 512 ? r / 2 + 1 : 511, &b))
        return nullptr;
    memcpy(lower[1], b, 768);
    return on_base(s, ROW_LUMA4, r, lower[0], lower[1], 2, 0);
}

static u8 *chroma16(pcd_source *s, int c, i32 k)
{
    if (u8 *x = cached(s, ROW_CHROMA16_1 + c, k))
        return x;
    const u8 *a, *b;
    u8 lower[2][384];
    if (!plain_chroma(s->pack, 2, k / 4, c, &a))
        return nullptr;
    memcpy(lower[0], a, 384);
    if (!plain_chroma(s->pack, 2, k / 4 + 1, c, &b))
        return nullptr;
    memcpy(lower[1], b, 384);
    // Base chroma is 384 x 256, so it is enlarged 4 times to 1536 x 1024; plane 2 + c selects the
    // stream and tree of its residuals.
    return on_base(s, ROW_CHROMA16_1 + c, k, lower[0], lower[1], 4, 2 + c);
}

static u8 *luma16(pcd_source *s, i32 r)
{
    if (u8 *c = cached(s, ROW_LUMA16, r))
        return c;
    u8 *a = luma4(s, r / 2);
    if (!a)
        return nullptr;
    memcpy(s->lower, a, 1536);
    u8 *b = luma4(s, r / 2 + 1 < 1024 ? r / 2 + 1 : 1023);
    if (!b)
        return nullptr;
    memcpy(s->lower + 1536, b, 1536);
    // luma4 also decodes into s->residual, so this row's residuals are read after both calls. No
    // slot is taken yet, so a failure needs no cache_drop.
    if (!residual_row(s->pack, 1, r, s->residual))
        return nullptr;
    u8 *out = cache_slot(s, ROW_LUMA16, r);
    if (!out)
        return nullptr;
    pcd_enlarge(r, 2, 3072, 2048, s->lower, s->lower + 1536, out);
    add_residual(out, s->residual, 3072);
    return out;
}

// A 64Base chroma row at 3072 wide: the 16Base chroma enlarged, plus the extension's residuals.
static u8 *chroma64(pcd_source *s, int c, i32 q)
{
    int kind = ROW_CHROMA64_1 + c;
    if (u8 *x = cached(s, kind, q))
        return x;
    u8 a[1536];
    u8 *p = chroma16(s, c, q / 2);
    if (!p)
        return nullptr;
    memcpy(a, p, 1536);
    u8 *b = chroma16(s, c, q / 2 + 1 < 1024 ? q / 2 + 1 : 1023);
    if (!b)
        return nullptr;
    // Row b was used most recently, so the slot taken here is another one as long as the cache has
    // two or more.
    u8 *out = cache_slot(s, kind, q);
    if (!out)
        return nullptr;
    pcd_enlarge(q, 2, 3072, 2048, a, b, out);
    if (!pcd_extension_add(s->pack, 1 + c, q, 0, 3072, out)) {
        cache_drop(s, kind, q);
        return nullptr;
    }
    return out;
}

static int extract64(pcd_source *s, i32 r, i32 first, i32 count, u8 *planes[3])
{
    u8 *a = luma16(s, r / 2);
    if (!a)
        return 0;
    // luma16 fills s->lower itself, so the first row waits in s->luma64.
    memcpy(s->luma64, a, 3072);
    u8 *b = luma16(s, r / 2 + 1 < 2048 ? r / 2 + 1 : 2047);
    if (!b)
        return 0;
    pcd_enlarge(r, 2, 6144, 4096, s->luma64, b, s->work);
    if (!pcd_extension_add(s->pack, 0, r, 0, 6144, s->work))
        return 0;
    memcpy(planes[0], s->work + first, (size_t)count);
    for (int c = 0; c < 2; c++) {
        u8 *x = chroma64(s, c, r / 2);
        if (!x)
            return 0;
        memcpy(s->row64, x, 3072);
        u8 *y = chroma64(s, c, r / 2 + 1 < 2048 ? r / 2 + 1 : 2047);
        if (!y)
            return 0;
        pcd_enlarge(r, 2, 6144, 4096, s->row64, y, s->work);
        memcpy(planes[1 + c], s->work + first, (size_t)count);
    }
    return 1;
}

// The three planes of `count` samples of row r from column `first` at the source's level.
static int extract(pcd_source *s, i32 r, i32 first, i32 count, u8 *planes[3])
{
    pcd_file *f = s->pack;
    int level = s->level;
    i32 w = pcd_levels[level].width, h = pcd_levels[level].height;
    u8 *row = s->work;
    // Plain rows share window 0, so the luma is copied out before the chroma is read, and the
    // first chroma row before the second.
    if (level <= PCD_LEVEL_BASE) {
        const u8 *y;
        if (!plain_luma(f, level, r, &y))
            return 0;
        memcpy(planes[0], y + first, (size_t)count);
        for (int c = 0; c < 2; c++) {
            const u8 *a, *b;
            if (!plain_chroma(f, level, r / 2, c, &a))
                return 0;
            memcpy(s->lower, a, (size_t)w / 2);
            if (!plain_chroma(f, level, r / 2 + 1, c, &b))
                return 0;
            // The whole row is enlarged and the wanted columns cut from it, so part of a row
            // equals the same columns of a full one.
            pcd_enlarge(r, 2, w, h, s->lower, b, row);
            memcpy(planes[1 + c], row + first, (size_t)count);
        }
        return 1;
    }
    if (level == PCD_LEVEL_4BASE) {
        u8 *y = luma4(s, r);
        if (!y)
            return 0;
        memcpy(planes[0], y + first, (size_t)count);
        // 4Base adds residuals to the luma only; its chroma is the Base chroma enlarged 4 times.
        for (int c = 0; c < 2; c++) {
            const u8 *a, *b;
            if (!plain_chroma(f, PCD_LEVEL_BASE, r / 4, c, &a))
                return 0;
            memcpy(s->lower, a, 384);
            if (!plain_chroma(f, PCD_LEVEL_BASE, r / 4 + 1, c, &b))
                return 0;
            pcd_enlarge(r, 4, w, h, s->lower, b, row);
            memcpy(planes[1 + c], row + first, (size_t)count);
        }
        return 1;
    }
    if (level == PCD_LEVEL_64BASE)
        return extract64(s, r, first, count, planes);
    u8 *y = luma16(s, r);
    if (!y)
        return 0;
    memcpy(planes[0], y + first, (size_t)count);
    for (int c = 0; c < 2; c++) {
        u8 *a = chroma16(s, c, r / 2);
        if (!a)
            return 0;
        memcpy(s->lower, a, 1536);
        u8 *b = chroma16(s, c, r / 2 + 1 < 1024 ? r / 2 + 1 : 1023);
        if (!b)
            return 0;
        pcd_enlarge(r, 2, w, h, s->lower, b, row);
        memcpy(planes[1 + c], row + first, (size_t)count);
    }
    return 1;
}

// ---- sources ----

static void pack_release(pcd_file *f)
{
    // Only the last source frees the pack. A pack whose opening failed is not in the list yet, and
    // the search then simply finds nothing.
    if (!f || --f->source_count > 0)
        return;
    for (pcd_file **p = &open_packs; *p; p = &(*p)->next)
        if (*p == f) {
            *p = f->next;
            break;
        }
    pcd_extension_free(f);
    if (f->file)
        stream_close(f->file);
    for (auto &w : f->window)
        lib_free(w.buf);
    for (auto *d : f->decoder)
        lib_free(d);
    for (auto *p : f->positions)
        lib_free(p);
    lib_free(f->identity);
    lib_free(f->name);
    lib_free(f);
}

// A source stops using a level.  The 64Base extension goes with its last use: a pack that stays
// open for other sources reads it again when a later use asks for 64Base, so an extension
// written or changed meanwhile is the one read.
static void level_use_end(pcd_file *f, int level)
{
    if (level < 0 || f->level_uses[level] <= 0)
        return;
    if (--f->level_uses[level] == 0 && level == PCD_LEVEL_64BASE && f->extension) {
        pcd_extension_free(f);
        // Back at 16Base, pcd_find_extension will search again; it does so for that level alone.
        f->highest_level = PCD_LEVEL_16BASE;
    }
}

static void pcd_destroy(image_source *src)
{
    pcd_source *s = (pcd_source *)src;
    // The use ends first, as pack_release may free the pack.
    level_use_end(s->pack, s->level);
    for (auto &c : s->cache)
        lib_free(c.data);
    lib_free(s->planes);
    csc_release(s->converter);
    pack_release(s->pack);
    lib_free(s);
}

static int pcd_info(image_source *src, image_description *out)
{
    *out = ((pcd_source *)src)->description;
    return 1;
}

void pcd_matrix(int rotation, i32 w, i32 h, f64 m[6])
{
    // The codes stand for zero, plus or minus the width (1) and plus or minus the height (2).
    // Rotation 0 on Base gives 768 0 0 -512 0 512, which maps the unit square to rows counted from
    // the top.
    static const int k[4][6] = {{1, 0, 0, -2, 0, 2}, {0, 2, 1, 0, 0, 0}, {-1, 0, 0, 2, 1, 0}, {0, -2, -1, 0, 1, 2}};
    for (int i = 0; i < 6; i++) {
        int v = k[rotation & 3][i];
        m[i] = v == 1 ? w : v == -1 ? -w : v == 2 ? h : v == -2 ? -h : 0;
    }
}

static void describe_level(pcd_source *s, int level)
{
    const pcd_file *f = s->pack;
    image_description &d = s->description;
    d = f->description;
    d.width = pcd_levels[level].width;
    d.height = pcd_levels[level].height;
    d.pixels_per_mm_x = d.pixels_per_mm_y = pcd_levels[level].pixels_per_mm;
    pcd_matrix(f->rotation, d.width, d.height, d.matrix);
    d.box[2] = d.width;
    d.box[3] = d.height;
}

int pcd_choose_level(const pcd_file *f, f64 x, f64 y)
{
    f64 have = pcd_levels[f->highest_level].pixels_per_mm;
    // The levels rise in density, so the first that meets both directions is the smallest: 3 by 2
    // pixels per mm gives Base (5.12). A request at or above the top density in either direction
    // gets the top level.
    if (x < have && y < have) {
        for (int l = 0; l <= f->highest_level; l++)
            if (pcd_levels[l].pixels_per_mm >= x && pcd_levels[l].pixels_per_mm >= y)
                return l;
    }
    return f->highest_level;
}

static int pcd_use_begin(image_source *src, const image_description *request)
{
    pcd_source *s = (pcd_source *)src;
    int level = request ? pcd_choose_level(s->pack, request->pixels_per_mm_x, request->pixels_per_mm_y)
                        : s->pack->highest_level;
    // The extension is looked for only when a request exceeds 16Base in either direction, so other
    // uses do not open its files. Once it is attached, highest_level lets pcd_choose_level return
    // 64Base directly.
    if (level == PCD_LEVEL_16BASE && request &&
        (request->pixels_per_mm_x > pcd_levels[level].pixels_per_mm ||
         request->pixels_per_mm_y > pcd_levels[level].pixels_per_mm) &&
        pcd_find_extension(s->pack))
        level = PCD_LEVEL_64BASE;
    // The new use counts before the old one ends, so a source that stays at 64Base keeps its
    // extension.
    int old = s->level;
    s->pack->level_uses[level]++;
    level_use_end(s->pack, old);
    s->level = level;
    describe_level(s, level);
    return 1;
}

static int pcd_prepare(image_source *src, image_description *out)
{
    pcd_source *s = (pcd_source *)src;
    if (s->level < 0)
        pcd_use_begin(s, nullptr);
    s->description.rows_per_block = 10;
    s->description.columns_per_block = 1;
    if (out)
        *out = s->description;
    return pcd_load_tables(s->pack, s->level);
}

static card_buffer *pcd_get_row(image_source *src, i32 row, i32 first, i32 count, i32)
{
    pcd_source *s = (pcd_source *)src;
    if (s->level < 0 && !pcd_prepare(s, nullptr))
        return nullptr;
    const image_description &d = s->description;
    // Written as a subtraction so that large values of first and count cannot overflow a sum.
    if (row < 0 || row >= d.height || first < 0 || count < 0 || first > d.width - count)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first, count), nullptr;
    // The level may have changed through pcd_use_begin since the last prepare, so the tables are
    // asked for again; loaded ones return at once.
    if (!pcd_load_tables(s->pack, s->level))
        return nullptr;
    card_buffer *b = pixel_strip_new(0, (u32)count);
    if (!b)
        return nullptr;
    u8 *planes[3] = {s->planes, s->planes + 6144, s->planes + 2 * 6144};
    if (!extract(s, row, first, count, planes)) {
        card_buffer_drop(b);
        return nullptr;
    }
    // Luma goes in the lowest byte, the two chroma planes above it, and the top byte is full;
    // rsw_convert then works on these cards.
    for (i32 i = 0; i < count; i++)
        b->data[i] = planes[0][i] | (u32)planes[1][i] << 8 | (u32)planes[2][i] << 16 | 0xFF000000u;
    if (!rsw_convert(s->converter, b->data, count)) {
        card_buffer_drop(b);
        return nullptr;
    }
    return b;
}

static image_source *pcd_clone(image_source *src);

static const image_source_ops pcd_ops = {
    pcd_info, pcd_use_begin, pcd_prepare, image_no_properties, image_nothing,
    image_nothing, pcd_clone, pcd_destroy, pcd_get_row, image_no_leaf,
};

static pcd_source *source_new(pcd_file *f, csc_converter *converter)
{
    pcd_source *s = (pcd_source *)lib_calloc_or_fail(1, sizeof(pcd_source));
    if (!s)
        return nullptr;
    s->refcount = 1;
    s->ops = &pcd_ops;
    s->name = f->name;
    s->pack = f;
    s->level = -1;
    s->description = f->description;
    // Zeroed memory would read as the key of 4Base luma row 0 with no samples behind it.
    for (auto &c : s->cache)
        c.kind = -1;
    if (!(s->planes = (u8 *)lib_alloc_or_fail(3 * 6144))) {
        lib_free(s);
        return nullptr;
    }
    // The source takes over the caller's reference to the converter only here, and the pack counts
    // the source only now. On a null return the caller still owns the reference and the pack is
    // unchanged.
    s->converter = converter;
    f->source_count++;
    return s;
}

static image_source *pcd_clone(image_source *src)
{
    pcd_source *s = (pcd_source *)src;
    // The new source's own reference, given back if it cannot be made. The clone shares pack and
    // converter but begins without a level and with an empty cache.
    csc_retain(s->converter);
    pcd_source *c = source_new(s->pack, s->converter);
    if (!c)
        csc_release(s->converter);
    return c;
}

static csc_converter *source_converter(const char *name, csc_converter *cmap, int space)
{
    if (cmap && csc_input_channels(cmap) != 3)
        return err_issue_sdd(PCD_ERR_COLOUR_MAP, name, csc_input_channels(cmap), 3), nullptr;
    return csc_to_render_converter(cmap || space ? space : CSC_YC1C2, cmap);
}

// ---- opening ----

static u32 stream_size(stream *s)
{
    if (stream_seek(s, 0, SEEK_END) != 0)
        return 0;
    i32 end = stream_tell(s);
    return end > 0 ? (u32)end : 0;
}

// Returns 0 with a source, 1 when the file is not a pack, 2 on an error. The stream is taken over
// only on 0; otherwise it stays open for the registry.
static int pcd_image_open(image_source **out, stream *file, const char *name, const char *, csc_converter *cmap,
                          int space)
{
    name = name ? name : "";
    stream_id *id = stream_info(file);
    if (!id)
        return stream_check_error(file) ? 2 : (err_no_memory(), 2);
    // The pack already has a stream on this file, so on success the new one is closed, and both
    // sources then share windows and tables.
    for (pcd_file *f = open_packs; f; f = f->next)
        if (!stream_info_differs(f->identity, id)) {
            lib_free(id);
            csc_converter *c = source_converter(name, cmap, space);
            pcd_source *s = c ? source_new(f, c) : nullptr;
            if (!s) {
                csc_release(c);
                return 2;
            }
            stream_close(file);
            *out = s;
            return 0;
        }
    u8 *sector = (u8 *)lib_alloc_or_fail(PCD_SECTOR);
    if (!sector) {
        lib_free(id);
        return 2;
    }
    bool probe = stream_seek(file, 0, SEEK_SET) == 0 && stream_read(sector, 1, PCD_SECTOR, file) == PCD_SECTOR;
    // Tests what pcd_sector_header writes: 32 bytes FF, the type at 48 and the number at 52.
    for (int i = 0; probe && i < 32; i++)
        probe = sector[i] == 0xFF;
    probe = probe && sector[48] == 5 && sector[52] == 0;
    if (!probe) {
        lib_free(sector);
        lib_free(id);
        // Not a failure: the error is cleared and the stream rewound, so another reader can try
        // the file.
        err_clear();
        stream_seek(file, 0, SEEK_SET);
        return 1;
    }
    // Bits 2 and 3 give the top level, counted from Base, and bits 0 and 1 the rotation: 09 hex is
    // 16Base, rotation 1.
    int code = sector[72] >> 2 & 3;
    if (code == 3) {
        lib_free(sector);
        lib_free(id);
        return err_issue_s(PCD_ERR_LEVEL_CODE, name), 2;
    }
    pcd_file *f = (pcd_file *)lib_calloc_or_fail(1, sizeof(pcd_file));
    if (!f) {
        lib_free(sector);
        lib_free(id);
        return 2;
    }
    f->identity = id;
    f->file = file;
    f->rotation = sector[72] & 3;
    f->highest_level = PCD_LEVEL_BASE + code;
    // Payload bytes are stored four times over from offset 64, so consecutive ones lie 4 apart,
    // here with the high byte first.
    f->s16 = (u32)sector[76] << 8 | sector[80];
    f->e16 = (u32)sector[84] << 8 | sector[88];
    lib_free(sector);
    f->file_size = stream_size(file);
    image_description &d = f->description;
    const pcd_level &top = pcd_levels[f->highest_level];
    image_description_init(&d, top.width, top.height);
    d.pixels_per_mm_x = top.width / 150.0;
    d.pixels_per_mm_y = top.height / 100.0;
    pcd_matrix(f->rotation, top.width, top.height, d.matrix);
    d.flags = IMAGE_RANDOM | IMAGE_FROM_READER;
    d.color_space = CSC_YC1C2;
    d.bits_per_pixel = 24;
    d.num_channels = 3;
    d.type_name = "PhotoCD";
    csc_converter *c = nullptr;
    pcd_source *s = nullptr;
    if ((f->name = lib_strdup(name)) && (c = source_converter(name, cmap, space)))
        s = source_new(f, c);
    if (!f->name)
        err_no_memory();
    if (!s) {
        csc_release(c);
        f->file = nullptr;   // the registry closes the stream
        // A count of 1 makes pack_release take the last-source path and free the half-built pack.
        f->source_count = 1;
        pack_release(f);
        return 2;
    }
    // Listed only when complete, so a later open does not find a pack that failed.
    f->next = open_packs;
    open_packs = f;
    *out = s;
    return 0;
}

int pcd_image_register(void)
{
    // Forgets any packs still listed, so this must run before images are opened.
    open_packs = nullptr;
    return image_handler_register("photocd", IMAGE_KIND_FILE, pcd_image_open);
}

pcd_file *pcd_open_packs(void) { return open_packs; }
