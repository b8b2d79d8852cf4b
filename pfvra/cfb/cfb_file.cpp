// Compound files: opening, the allocation tables, chains, the directory, streams and commit.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "pfvra/cfb/cfb_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/ros/ros.h"

// Reads and writes compound files through one buffered stream, with the allocation tables and the
// directory held in memory. Stream data passes through cfb_chain_io, which follows a chain,
// extends it when writing, and hands runs of sectors to read_at or write_at; mini sectors go
// through root_io, which calls cfb_chain_io again for the root entry's regular chain. In a written
// file, tables, directory and header contents reach the disk only in commit, run by a flush or by
// closing the last handle. Failures are either raised at once or kept as a state in f->error,
// which blocks later reads and writes.
static const u8 k_signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

u32 cfb_le32(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
u16 cfb_le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
void cfb_put16(u8 *p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
void cfb_put32(u8 *p, u32 v)
{
    cfb_put16(p, v);
    cfb_put16(p + 2, v >> 16);
}

// The pointer goes into f->dir, which grow_directory may move, so it must be fetched again after a
// call that can create an entry.
u8 *cfb_entry(cfb_file *f, i32 i) { return f->dir + (size_t)i * CFB_ENTRY; }

// The first state is kept, so an error that follows from an earlier one does not hide its cause.
void cfb_set_error(cfb_file *f, u16 state)
{
    if (!f->error)
        f->error = state;
}

// FILETIME of now: 100-ns steps since 1601-01-01 UTC.
void cfb_now(cfb_filetime *out)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 11644473600 is the number of seconds from 1601 to 1970; the sum is scaled to 100-ns steps,
    // so the nanoseconds are divided by 100.
    u64 t = ((u64)ts.tv_sec + 11644473600ull) * 10000000ull + (u64)ts.tv_nsec / 100;
    out->low = (u32)t;
    out->high = (u32)(t >> 32);
}

// ---- sector I/O ----

// Seeks only when the stream is elsewhere: a seek empties the stream's buffer, and consecutive
// sectors are transferred back to back.
static int seek_to(cfb_file *f, u32 offset)
{
    if (f->at == offset)
        return 1;
    // The position is forgotten before the seek, so a seek that fails cannot leave f->at naming a
    // place where the stream is not.
    f->at = CFB_FREE;
    // The comma operator makes the result 0 whatever the left side gives; the || raises the
    // general write error only when the stream had no error of its own to raise.
    if (stream_seek(f->s, (i32)offset, SEEK_SET) != 0)
        return stream_check_error(f->s) || err_issue(CFB_ERR_WRITE_FAILED), 0;
    f->at = offset;
    return 1;
}

// Reads length bytes at a file offset; a short read of a file being read is corruption.
static int read_at(cfb_file *f, u32 offset, void *buf, u32 length)
{
    if (!seek_to(f, offset))
        return 0;
    // A stream error is raised as it is; a short count without one means that the file ended
    // inside the data, which becomes state 5.
    if (stream_read(buf, 1, length, f->s) != length) {
        f->at = CFB_FREE;
        if (!stream_check_error(f->s))
            cfb_set_error(f, 5);
        return 0;
    }
    f->at = offset + length;
    return 1;
}

// Writes length bytes at a file offset, first filling any gap after the file's end with zeros
// (sectors are allocated in order but written whenever their owner writes).
static int write_at(cfb_file *f, u32 offset, const void *buf, u32 length)
{
    // Example: the first data sector of a new file is sector 2, at offset 1536, while the file
    // ends at 512 after the header. The gap of 1024 bytes is filled by two passes of zeros, which
    // hold the places of sectors 0 and 1 until commit writes them.
    if (offset > f->file_end) {
        static const u8 zeros[CFB_SECTOR] = {};
        if (!seek_to(f, f->file_end))
            return 0;
        for (u32 gap = offset - f->file_end; gap > 0;) {
            u32 n = gap < CFB_SECTOR ? gap : CFB_SECTOR;
            // While a write is under way the position counts as unknown, so after a failure the
            // next transfer has to seek.
            f->at = CFB_FREE;
            if (stream_write(zeros, 1, n, f->s) != n)
                return stream_check_error(f->s) || err_issue(CFB_ERR_WRITE_FAILED), 0;
            gap -= n;
        }
        // Both values are set only once the whole gap is filled; f->at then equals offset and the
        // seek below does nothing.
        f->file_end = offset;
        f->at = offset;
    }
    if (!seek_to(f, offset))
        return 0;
    f->at = CFB_FREE;
    if (stream_write(buf, 1, length, f->s) != length)
        return stream_check_error(f->s) || err_issue(CFB_ERR_WRITE_FAILED), 0;
    f->at = offset + length;
    // The end only moves forward: commit goes back to write the tables and the header without
    // shortening it.
    if (offset + length > f->file_end)
        f->file_end = offset + length;
    return 1;
}

// Sector 0 starts right behind the 512-byte header, so sector 2 lies at 512 + 2 * 512 = 1536.
static u32 sector_offset(u32 sector) { return CFB_SECTOR + sector * CFB_SECTOR; }

// ---- allocation (written files: sectors in order) ----

static int grow_u32(u32 **array, u32 old_count, u32 new_count)
{
    // The caller's pointer is replaced only on success, so a failure leaves the old array in place
    // for free_file.
    u32 *p = (u32 *)lib_realloc(*array, new_count * 4);
    if (!p)
        return err_no_memory(), 0;
    // Slots not yet handed out must read as free, since commit writes whole table sectors from
    // this array.
    for (u32 i = old_count; i < new_count; i++)
        p[i] = CFB_FREE;
    *array = p;
    return 1;
}

// A new FAT sector at the next sector, the first one it describes; beyond the header's 109 a
// table-list extension sector follows it when the last one is full.
static int add_fat_sector(cfb_file *f)
{
    // One call may take two sectors, the table and an extension, so room for both is required
    // before anything changes.
    u32 k = f->num_fat, at = f->sectors;
    if (at + 2 > CFB_MAX_SECTORS)
        return err_issue(CFB_ERR_WRITE_FAILED), 0;
    // The header lists tables 0 to 108. Table 109 needs the first extension sector, and each
    // further 127 need another: k = 109 and k = 236 give true, 110 to 235 give false.
    int extension = k >= 109 && (k - 109) % 127 == 0;
    // The arrays grow before any count is changed, so a failure here leaves num_fat, num_difat and
    // sectors consistent.
    if (!grow_u32(&f->fat, k * 128, (k + 1) * 128) || !grow_u32(&f->fat_sectors, k, k + 1))
        return 0;
    if (extension && !grow_u32(&f->difat_sectors, f->num_difat, f->num_difat + 1))
        return 0;
    // alloc_sector calls this only when every described sector is used, so `at` equals k * 128 and
    // its entry lies in the table just added.
    f->fat[at] = CFB_FAT_SECTOR;
    f->fat_sectors[k] = at;
    f->num_fat = k + 1;
    f->sectors = at + 1;
    if (extension) {
        f->fat[at + 1] = CFB_DIFAT_SECTOR;
        f->difat_sectors[f->num_difat++] = at + 1;
        f->sectors = at + 2;
    }
    return 1;
}

// Hands out the next sector number, already marked as the end of a chain, or CFB_FREE on failure.
// Linking it to a predecessor is the caller's work, and nothing is written to the file here.
static u32 alloc_sector(cfb_file *f)
{
    // Example: with one table and 128 sectors used, sector 128 becomes the second table and the
    // caller receives 129. Chains can therefore skip a number even in a file written in order.
    if (f->sectors >= f->num_fat * 128 && !add_fat_sector(f))
        return CFB_FREE;
    if (f->sectors >= f->num_fat * 128 && !add_fat_sector(f))   // the extension took the last one
        return CFB_FREE;
    u32 s = f->sectors++;
    f->fat[s] = CFB_END;
    return s;
}

// Only the number is reserved here; the 64 bytes come into being when root_io writes them at m *
// 64 in the mini stream. The table grows by 128 entries, one sector's worth.
static u32 alloc_mini_sector(cfb_file *f)
{
    if (f->mini_used >= f->minifat_count) {
        if (!grow_u32(&f->minifat, f->minifat_count, f->minifat_count + 128))
            return CFB_FREE;
        f->minifat_count += 128;
    }
    u32 m = f->mini_used++;
    f->minifat[m] = CFB_END;
    return m;
}

// ---- chains ----

// The next sector of a chain, or CFB_END; a link that cannot be there sets error state 5 and
// answers CFB_FREE.
static u32 next_in(cfb_file *f, const u32 *table, u32 count, u32 limit, u32 s)
{
    // The sector number may come from the file, so it is checked before it indexes the table.
    if (s >= count) {
        cfb_set_error(f, 5);
        return CFB_FREE;
    }
    u32 n = table[s];
    if (n == CFB_END)
        return n;
    // The special markers other than the chain's end are very large values, so this test refuses
    // them together with links beyond the limit.
    if (n >= limit) {
        cfb_set_error(f, 5);
        return CFB_FREE;
    }
    return n;
}

// Sectors a chain may use: regular ones within the file (and the table), mini ones within the
// mini stream's chain.
static u32 regular_limit(cfb_file *f) { return f->writable ? f->num_fat * 128 : f->sectors < f->num_fat * 128 ? f->sectors : f->num_fat * 128; }

static u32 mini_limit(cfb_file *f)
{
    // When writing, a mini sector is allocated before root_io raises the root's size, so the
    // table's length is the bound, not that size.
    if (f->writable)
        return f->minifat_count;
    // Only whole mini sectors count: a root size of 1000 allows 15 of them.
    u32 root = cfb_le32(cfb_entry(f, 0) + DE_SIZE) / CFB_MINI;
    return root < f->minifat_count ? root : f->minifat_count;
}

// Bytes of the mini stream (the root entry's chain); writing grows its size to whole mini sectors.
static int root_io(cfb_file *f, u32 offset, u8 *buf, u32 length, int write)
{
    // The first write to the mini stream allocates its first sector, so the start is passed as a
    // local and stored back in the root entry.
    u32 start = cfb_le32(cfb_entry(f, 0) + DE_START);
    // The recursion is one level deep because this call uses regular sectors. The cache in the
    // file lets successive mini transfers go on from the last sector instead of walking from the
    // start.
    int ok = cfb_chain_io(f, &start, 0, offset, buf, length, write, &f->root_cache);
    u8 *root = cfb_entry(f, 0);
    cfb_put32(root + DE_START, start);
    // Example: 10 bytes at offset 64 end at 74, which rounds up to a size of 128.
    u32 end = (offset + length + CFB_MINI - 1) / CFB_MINI * CFB_MINI;
    if (ok && write && end > cfb_le32(root + DE_SIZE))
        cfb_put32(root + DE_SIZE, end);
    return ok;
}

// Transfers length bytes at an offset of the chain that begins at *start: it walks to the sector
// holding the offset, then joins neighbouring sector numbers into single transfers. A write
// lengthens the chain as needed and may set *start, which the caller must store in the entry.
// Returns 1, or 0 with an error raised or a state set.
int cfb_chain_io(cfb_file *f, u32 *start, int mini, u32 offset, u8 *buf, u32 length, int write,
                 cfb_chain_cache *cache)
{
    u32 unit = mini ? CFB_MINI : CFB_SECTOR;
    // A reference to the file's own pointer, so lookups made after an allocation see the table at
    // its new address.
    u32 *&table = mini ? f->minifat : f->fat;
    // An empty transfer allocates nothing, so an empty stream keeps CFB_END as its start.
    if (length == 0)
        return 1;
    if (*start == CFB_END) {
        if (!write)
            return cfb_set_error(f, 5), 0;
        // Writing to an empty chain creates its first sector; reading from one means that the
        // stream claims bytes it does not have.
        u32 s = mini ? alloc_mini_sector(f) : alloc_sector(f);
        if (s == CFB_FREE)
            return 0;
        *start = s;
        // What the cache held cannot belong to the chain that starts here.
        if (cache)
            cache->offset = CFB_FREE;
    }
    u32 count = mini ? f->minifat_count : f->num_fat * 128;
    u32 limit = mini ? mini_limit(f) : regular_limit(f);
    // The start comes from a directory entry or the header and is checked before it is used as a
    // table index.
    if (*start >= limit)
        return cfb_set_error(f, 5), 0;
    // From the cache when it is at or before the offset, else from the chain's start.
    u32 sector = *start, at = 0;
    // Links lead only forwards, so a cached sector behind the offset is no help. The cache must
    // belong to this same chain.
    if (cache && cache->offset != CFB_FREE && cache->offset <= offset)
        sector = cache->sector, at = cache->offset;
    u32 steps = 0, most = mini ? f->minifat_count + 1 : f->num_fat * 128 + 1;
    // Gives the sector after s, or CFB_FREE on failure. At the chain's end a write appends a new
    // sector, while a read sets state 5, because the data asked for should have been there.
    auto step = [&](u32 s) -> u32 {
        if (++steps > most) {
            cfb_set_error(f, 5);
            return CFB_FREE;
        }
        u32 n = next_in(f, table, count, limit, s);
        if (n == CFB_END && write) {
            n = mini ? alloc_mini_sector(f) : alloc_sector(f);
            if (n == CFB_FREE)
                return n;
            // the tables may have moved
            u32 *t = mini ? f->minifat : f->fat;
            // The new sector already carries the end mark, so this one store leaves a complete
            // chain.
            t[s] = n;
            // The bounds grow with the table; with the old ones the next step would reject the
            // sector just added.
            count = mini ? f->minifat_count : f->num_fat * 128;
            limit = mini ? mini_limit(f) : regular_limit(f);
        } else if (n == CFB_END) {
            cfb_set_error(f, 5);
            return CFB_FREE;
        }
        return n;
    };
    // Example: for offset 1300 in 512-byte sectors, `at` goes to 512 and 1024 and stops, leaving
    // `in` at 276. A write that starts exactly at the chain's end steps once more here and so
    // appends a sector.
    while (at + unit <= offset) {
        sector = step(sector);
        if (sector == CFB_FREE)
            return 0;
        at += unit;
    }
    u32 in = offset - at;
    while (length > 0) {
        // A run of consecutive sectors from `sector`.
        u32 first = sector, run = unit - in;
        // The run grows only until it covers the length, so a write that ends on a sector boundary
        // does not allocate a sector beyond it.
        while (run < length) {
            u32 n = step(sector);
            if (n == CFB_FREE)
                return 0;
            // A break in the numbering ends the run. Example: 1536 bytes over sectors 126, 127 and
            // 129 are moved as 1024 bytes, then 512.
            if (n != sector + 1) {
                // The cache records the last sector of the run and that sector's offset in the
                // chain, not the position where the transfer ends.
                if (cache)
                    cache->offset = at + (sector - first) * unit, cache->sector = sector;
                u32 bytes = run;
                int ok;
                if (mini) {
                    // Neighbouring mini sectors are contiguous within the mini stream, so the run
                    // is one range there even if the regular sectors beneath it are scattered.
                    ok = root_io(f, first * CFB_MINI + in, buf, bytes, write);
                } else {
                    ok = write ? write_at(f, sector_offset(first) + in, buf, bytes)
                               : read_at(f, sector_offset(first) + in, buf, bytes);
                }
                if (!ok)
                    return 0;
                buf += bytes;
                length -= bytes;
                // `at` becomes the chain offset of sector n, counted in whole sectors from the
                // start of the run; later runs begin at the start of their sector, hence `in` is
                // cleared.
                at += (sector - first + 1) * unit;
                in = 0;
                sector = n;
                first = n;
                run = unit;
                continue;
            }
            sector = n;
            run += unit;
        }
        // The run now covers all that is left, so this is the last transfer.
        u32 bytes = length;
        if (cache)
            cache->offset = at + (sector - first) * unit, cache->sector = sector;
        int ok;
        if (mini) {
            ok = root_io(f, first * CFB_MINI + in, buf, bytes, write);
        } else {
            ok = write ? write_at(f, sector_offset(first) + in, buf, bytes) : read_at(f, sector_offset(first) + in, buf, bytes);
        }
        if (!ok)
            return 0;
        length = 0;
    }
    return 1;
}

// The length in sectors of a chain when it is sound (no loop, every link inside `limit`), else
// CFB_FREE.  `seen` is a bitmap of limit bits.
static u32 chain_length(cfb_file *f, const u32 *table, u32 count, u32 limit, u32 start, u8 *seen)
{
    // The bitmap costs one bit a sector and finds a loop at the first sector met twice.
    memset(seen, 0, (limit + 7) / 8);
    u32 n = 0;
    for (u32 s = start; s != CFB_END; s = table[s]) {
        // The range tests come first because they guard both the bitmap and the table lookup in
        // the loop header.
        if (s >= limit || s >= count || (seen[s / 8] & (1 << (s % 8))))
            return CFB_FREE;
        seen[s / 8] |= (u8)(1 << (s % 8));
        n++;
    }
    return n;
}

// Checks before a stream is read that its chain is sound and long enough for the size in its
// entry. Files being written pass unchecked, and an empty stream's start is not looked at.
static int check_chain(cfb_file *f, int mini, u32 start, u32 size)
{
    if (f->writable)
        return 1;
    if (size == 0)
        return 1;
    u32 limit = mini ? mini_limit(f) : regular_limit(f);
    // limit / 8 + 1 bytes are enough for the rounded-up bitmap and are not zero when the limit is.
    u8 *seen = (u8 *)lib_alloc_or_fail(limit / 8 + 1);
    if (!seen)
        return 0;
    u32 n = chain_length(f, mini ? f->minifat : f->fat, mini ? f->minifat_count : f->num_fat * 128, limit, start, seen);
    lib_free(seen);
    // Example: a mini stream of 1000 bytes needs 16 mini sectors (1024 bytes); 15 give 960 and are
    // refused. A chain longer than needed is accepted. The product is taken in 64 bits so that it
    // cannot wrap.
    if (n == CFB_FREE || (u64)n * (mini ? CFB_MINI : CFB_SECTOR) < size)
        return cfb_set_error(f, 5), 0;
    return 1;
}

// ---- names ----

static int name_to_utf16(const char *name, u16 out[32], i32 *chars)
{
    // 31 characters and the terminator fill the 32 units of `out`.
    i32 len = (i32)strlen(name);
    if (len > 31)
        return err_issue_s(CFB_ERR_NAME, name), 0;
    int count = 31;
    ROS_convert_to_UNICODE(name, len, len, ROS_ASCII, 0, &count, out);
    out[count] = 0;
    *chars = count;
    return 1;
}

static void name_of_entry(const u8 *e, char out[CFB_NAME_MAX])
{
    u16 units[32];
    // The stored length counts bytes including the terminator: 22 for "Root Entry" gives 11 units,
    // then 10 characters. A length of 0 must not wrap below zero, and a larger one from a damaged
    // file is cut to 31 to fit `units`.
    u32 n = cfb_le16(e + DE_NAME_LEN) / 2;
    n = n > 0 ? n - 1 : 0;
    if (n > 31)
        n = 31;
    for (u32 i = 0; i < n; i++)
        units[i] = cfb_le16(e + DE_NAME + 2 * i);
    // One byte of the name is held back for the terminator.
    int size = CFB_NAME_MAX - 1;
    ROS_convert_from_UNICODE(units, (int)n, ROS_ASCII, 0, 0, &size, out);
    out[size < 0 ? 0 : size] = 0;
}

// Covers ASCII and Latin-1 letters: 0xE9 becomes 0xC9. 0xF7 is the division sign, not a letter,
// and 0xFF has no capital within Latin-1, so both stay as they are.
static u16 upper(u16 c) { return (c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) ? (u16)(c - 0x20) : c; }

// The format's order of sibling names: shorter first, then by upper-cased code units.
static int compare_name(const u16 *a, i32 a_chars, const u8 *e)
{
    i32 b_chars = cfb_le16(e + DE_NAME_LEN) / 2 - 1;
    // Length decides before spelling, so "b" comes before "AA". Past this test both names have the
    // same length, at most 31, and the loop stays inside the entry's name field.
    if (a_chars != b_chars)
        return a_chars < b_chars ? -1 : 1;
    for (i32 i = 0; i < a_chars; i++) {
        u16 x = upper(a[i]), y = upper(cfb_le16(e + DE_NAME + 2 * i));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// ---- the directory ----

static int grow_directory(cfb_file *f)
{
    // Twelve entries of 128 bytes are three whole sectors. The block may move, so pointers from
    // cfb_entry are stale after this call.
    i32 cap = f->capacity + 12;
    u8 *d = (u8 *)lib_realloc(f->dir, (u32)cap * CFB_ENTRY);
    if (!d)
        return err_no_memory(), 0;
    memset(d + (size_t)f->capacity * CFB_ENTRY, 0, 12 * CFB_ENTRY);
    f->dir = d;
    f->capacity = cap;
    return 1;
}

// Appends an entry and returns its index, because a pointer would not survive the next growth. The
// entry is not yet part of the tree: find_child stores the index in the link where its search
// ended.
static i32 new_entry(cfb_file *f, const u16 *name, i32 chars, int type, const u8 *class_id)
{
    if (f->entries == f->capacity && !grow_directory(f))
        return -1;
    i32 i = f->entries++;
    u8 *e = cfb_entry(f, i);
    memset(e, 0, CFB_ENTRY);
    for (i32 k = 0; k < chars; k++)
        cfb_put16(e + DE_NAME + 2 * k, name[k]);
    // The length is in bytes and includes the terminator: 10 characters give 22.
    cfb_put16(e + DE_NAME_LEN, (u32)(2 * chars + 2));
    e[DE_TYPE] = (u8)type;
    e[DE_COLOUR] = 1;
    cfb_put32(e + DE_LEFT, CFB_NONE);
    cfb_put32(e + DE_RIGHT, CFB_NONE);
    cfb_put32(e + DE_CHILD, CFB_NONE);
    // Class id and times go into the entry only for storages and the root; a stream's class id is
    // kept in its own header, see stream_header.
    if (type != DE_STREAM) {
        if (class_id)
            memcpy(e + DE_CLSID, class_id, 16);
        cfb_filetime t;
        cfb_now(&t);
        cfb_put32(e + DE_CTIME, t.low);
        cfb_put32(e + DE_CTIME + 4, t.high);
        cfb_put32(e + DE_MTIME, t.low);
        cfb_put32(e + DE_MTIME + 4, t.high);
    }
    // CFB_END marks an empty chain, which cfb_chain_io replaces at the first write. A storage has
    // no data chain and gets 0.
    cfb_put32(e + DE_START, type == DE_STORAGE ? 0 : CFB_END);
    return i;
}

// Finds the child of `parent` named `name` of `type`; a writable file creates it (*created 1).
// -1 when there is none (error 607000) or on failure (error recorded).
static i32 find_child(cfb_file *f, i32 parent, const char *name, int type, const u8 *class_id, int *created)
{
    u16 wanted[32];
    i32 chars;
    *created = 0;
    if (!name_to_utf16(name, wanted, &chars))
        return -1;
    // `link` points at the field that holds the next index, not at the entry, so the place where
    // the search fails is also the place where a new entry is hung.
    u8 *link = cfb_entry(f, parent) + DE_CHILD;
    for (i32 steps = 0;; steps++) {
        u32 i = cfb_le32(link);
        if (i == CFB_NONE) {
            if (!f->writable)
                return err_issue_s(CFB_ERR_NOT_FOUND, name), -1;
            // link points into f->dir: remember where before the array may move
            size_t at = (size_t)(link - f->dir);
            i32 n = new_entry(f, wanted, chars, type, class_id);
            if (n < 0)
                return -1;
            cfb_put32(f->dir + at, (u32)n);
            *created = 1;
            return n;
        }
        // Indexes and links may come from a damaged file: the first test keeps the entry inside
        // the directory, the second ends a search that runs in a circle.
        if (i >= (u32)f->entries || steps > f->entries) {
            cfb_set_error(f, 5);
            return err_issue_s(CFB_ERR_CORRUPT, "STS"), -1;
        }
        u8 *e = cfb_entry(f, (i32)i);
        int c = compare_name(wanted, chars, e);
        // The type must match as well. On an equal name of another type the search goes left, and
        // insertion takes the same path, so a storage and a stream may share a name and both can
        // be found.
        if (c == 0 && e[DE_TYPE] == type)
            return (i32)i;
        link = e + (c <= 0 ? DE_LEFT : DE_RIGHT);
    }
}

// ---- opening ----

static void free_file(cfb_file *f)
{
    // A stream handed to cfb_open still belongs to its caller and is left open.
    if (f->owns && f->s)
        stream_close(f->s);
    lib_free(f->fat);
    lib_free(f->fat_sectors);
    lib_free(f->difat_sectors);
    lib_free(f->minifat);
    lib_free(f->dir);
    lib_free(f);
}

static int load_tables(cfb_file *f, const u8 *h)
{
    u32 num_fat = cfb_le32(h + 44);
    u32 first_difat = cfb_le32(h + 68), num_difat = cfb_le32(h + 72);
    // The counts are checked against the file's size before memory is taken for them. Example: 300
    // tables need two extension sectors, since 109 + 127 = 236 is too few and 109 + 254 = 363 is
    // enough.
    if (num_fat > f->sectors || num_difat > f->sectors || (num_fat > 109 && (u64)num_difat * 127 + 109 < num_fat))
        return cfb_set_error(f, 5), 0;
    if (num_fat == 0)
        return cfb_set_error(f, 5), 0;
    f->fat_sectors = (u32 *)lib_alloc_or_fail(num_fat * 4);
    f->fat = (u32 *)lib_alloc_or_fail(num_fat * CFB_SECTOR);
    if (!f->fat_sectors || !f->fat)
        return 0;
    // The header's list starts at byte 76, and its 109 entries end exactly at byte 512.
    for (u32 k = 0; k < num_fat && k < 109; k++)
        f->fat_sectors[k] = cfb_le32(h + 76 + 4 * k);
    // The table list's extension: a chain of sectors, each 127 entries and the next link.
    u32 s = first_difat, k = 109;
    u8 sector[CFB_SECTOR];
    for (u32 n = 0; n < num_difat && k < num_fat; n++) {
        if (s >= f->sectors || n > f->sectors)
            return cfb_set_error(f, 5), 0;
        if (!read_at(f, sector_offset(s), sector, CFB_SECTOR))
            return 0;
        for (u32 j = 0; j < 127 && k < num_fat; j++)
            f->fat_sectors[k++] = cfb_le32(sector + 4 * j);
        // 127 entries take 508 bytes; the last four hold the number of the next extension sector.
        s = cfb_le32(sector + 508);
    }
    if (k < num_fat)
        return cfb_set_error(f, 5), 0;
    for (u32 i = 0; i < num_fat; i++) {
        if (f->fat_sectors[i] >= f->sectors)
            return cfb_set_error(f, 5), 0;
        if (!read_at(f, sector_offset(f->fat_sectors[i]), sector, CFB_SECTOR))
            return 0;
        for (u32 j = 0; j < 128; j++)
            f->fat[i * 128 + j] = cfb_le32(sector + 4 * j);
    }
    // The count is set only after all entries are read, since regular_limit and the chain walks
    // rely on it.
    f->num_fat = num_fat;
    return 1;
}

// Reads a whole chain of regular sectors into a new block (its length through *bytes).
static u8 *read_chain(cfb_file *f, u32 start, u32 *bytes)
{
    u32 limit = regular_limit(f);
    u8 *seen = (u8 *)lib_alloc_or_fail(limit / 8 + 1);
    if (!seen)
        return nullptr;
    // The chain is measured first, which bounds the block by the file's size and lets the copy
    // loop below follow the links without checks.
    u32 n = start == CFB_END ? 0 : chain_length(f, f->fat, f->num_fat * 128, limit, start, seen);
    lib_free(seen);
    if (n == CFB_FREE)
        return cfb_set_error(f, 5), nullptr;
    // An empty chain still yields a block, so a null result means failure and nothing else.
    u8 *data = (u8 *)lib_alloc_or_fail(n ? n * CFB_SECTOR : 1);
    if (!data)
        return nullptr;
    u32 s = start;
    for (u32 i = 0; i < n; i++, s = f->fat[s])
        if (!read_at(f, sector_offset(s), data + i * CFB_SECTOR, CFB_SECTOR)) {
            lib_free(data);
            return nullptr;
        }
    *bytes = n * CFB_SECTOR;
    return data;
}

static int load_directory(cfb_file *f)
{
    u32 bytes = 0;
    u8 *d = read_chain(f, f->first_dir, &bytes);
    if (!d)
        return 0;
    f->dir = d;
    f->capacity = (i32)(bytes / CFB_ENTRY);
    f->entries = f->capacity;
    // Unused entries at the end are dropped. Those in the middle stay, because an entry's index is
    // its position and the links refer to it.
    while (f->entries > 0 && cfb_entry(f, f->entries - 1)[DE_TYPE] == 0)
        f->entries--;
    if (f->entries == 0 || cfb_entry(f, 0)[DE_TYPE] != DE_ROOT)
        return cfb_set_error(f, 5), 0;
    return 1;
}

// Must run after load_tables and load_directory: it follows a regular chain and then checks the
// root entry's start and size.
static int load_minifat(cfb_file *f)
{
    u32 bytes = 0;
    u8 *m = read_chain(f, f->first_minifat, &bytes);
    if (!m)
        return 0;
    f->minifat_count = bytes / 4;
    f->minifat = (u32 *)lib_alloc_or_fail(bytes ? bytes : 4);
    if (f->minifat)
        for (u32 i = 0; i < f->minifat_count; i++)
            f->minifat[i] = cfb_le32(m + 4 * i);
    lib_free(m);
    if (!f->minifat)
        return 0;
    // The mini stream's own chain must be sound and cover its size.
    u8 *root = cfb_entry(f, 0);
    return check_chain(f, 0, cfb_le32(root + DE_START), cfb_le32(root + DE_SIZE));
}

// Does not count itself: open_file_object has already set the handle count to 1 for the root.
static cfb_storage *root_handle(cfb_file *f)
{
    cfb_storage *r = (cfb_storage *)lib_calloc_or_fail(1, sizeof(cfb_storage));
    if (!r)
        return nullptr;
    r->entry = 0;
    r->file = f;
    name_of_entry(cfb_entry(f, 0), r->name);
    return r;
}

static cfb_storage *open_for_reading(cfb_file *f, u8 *class_id)
{
    u8 h[CFB_SECTOR];
    // Accepts only the signature, the little-endian mark, major version 3 and the shifts 9 and 6,
    // that is 512-byte sectors and 64-byte mini sectors. A mismatch returns null without raising
    // an error here.
    if (stream_seek(f->s, 0, SEEK_SET) != 0 || stream_read(h, 1, CFB_SECTOR, f->s) != CFB_SECTOR ||
        memcmp(h, k_signature, 8) != 0 || cfb_le16(h + 28) != 0xFFFE || cfb_le16(h + 26) != 3 ||
        cfb_le16(h + 30) != 9 || cfb_le16(h + 32) != 6)
        return nullptr;
    if (stream_seek(f->s, 0, SEEK_END) != 0)
        return nullptr;
    i32 size = stream_tell(f->s);
    // The seeks above bypassed seek_to, so the first transfer must seek for itself.
    f->at = CFB_FREE;
    if (size < (i32)CFB_SECTOR)
        return nullptr;
    // A partial last sector counts: 1300 bytes give (1300 - 512 + 511) / 512 = 2. Bytes that exist
    // in it can be read, and a read past them fails in read_at.
    f->sectors = ((u32)size - CFB_SECTOR + CFB_SECTOR - 1) / CFB_SECTOR;
    f->first_dir = cfb_le32(h + 48);
    f->first_minifat = cfb_le32(h + 60);
    f->num_minifat_sectors = cfb_le32(h + 64);
    // The order matters: the directory is found through the tables, and the mini table's check
    // needs the root entry.
    if (!load_tables(f, h) || !load_directory(f) || !load_minifat(f)) {
        // The loaders may leave only a state behind; it is raised here because no stream handle
        // exists yet for cfb_check_error.
        if (f->error && !err_pending())
            err_issue_s(CFB_ERR_CORRUPT, "STS");
        return nullptr;
    }
    u8 *stored = cfb_entry(f, 0) + DE_CLSID;
    static const u8 zero[16] = {};
    if (class_id && memcmp(class_id, zero, 16) != 0 && memcmp(class_id, stored, 16) != 0)
        return err_issue_s(CFB_ERR_ROOT_CLASS, ""), nullptr;
    if (class_id)
        memcpy(class_id, stored, 16);
    memcpy(f->class_id, stored, 16);
    return root_handle(f);
}

static cfb_storage *open_for_writing(cfb_file *f, const u8 *class_id)
{
    f->writable = 1;
    f->fat = (u32 *)lib_alloc_or_fail(128 * 4);
    f->fat_sectors = (u32 *)lib_alloc_or_fail(4);
    if (!f->fat || !f->fat_sectors)
        return nullptr;
    for (u32 i = 0; i < 128; i++)
        f->fat[i] = CFB_FREE;
    // Sector 0 is the first table and sector 1 the directory's first, so data starts at sector 2.
    // Both are only reserved here and are written by commit.
    f->fat[0] = CFB_FAT_SECTOR;
    f->fat[1] = CFB_END;
    f->fat_sectors[0] = 0;
    f->num_fat = 1;
    f->sectors = 2;
    f->first_dir = 1;
    f->first_minifat = CFB_END;
    if (!grow_directory(f))
        return nullptr;
    u16 root[32];
    i32 chars;
    // The root must be the first entry created, since the rest of the code takes entry 0 as the
    // root.
    if (!name_to_utf16("Root Entry", root, &chars) || new_entry(f, root, chars, DE_ROOT, class_id) < 0)
        return nullptr;
    if (class_id)
        memcpy(f->class_id, class_id, 16);
    // The header's place is taken at once; its contents follow at commit.
    u8 h[CFB_SECTOR] = {};
    if (!write_at(f, 0, h, CFB_SECTOR))
        return nullptr;
    return root_handle(f);
}

static cfb_storage *open_file_object(stream *s, const char *mode, u8 *class_id, int owns)
{
    cfb_file *f = (cfb_file *)lib_calloc_or_fail(1, sizeof(cfb_file));
    if (!f)
        return nullptr;
    f->s = s;
    f->handles = 1;
    f->at = CFB_FREE;
    f->root_cache.offset = CFB_FREE;
    cfb_storage *root = mode && mode[0] == 'w' ? open_for_writing(f, class_id) : open_for_reading(f, class_id);
    if (!root) {
        f->owns = 0;   // the callers close the stream
        free_file(f);
        return nullptr;
    }
    // Ownership is taken only after success; until then a failure leaves the stream for
    // cfb_open_path, or the caller of cfb_open, to close.
    f->owns = owns;
    return root;
}

cfb_storage *cfb_open(stream *s, const char *mode, u8 *class_id) { return open_file_object(s, mode, class_id, 0); }

cfb_storage *cfb_open_path(layer *chain, const char *path, const char *mode, u8 *class_id)
{
    int write = mode && mode[0] == 'w';
    // The file is created readable too, because cfb_read also serves streams of a file being
    // written once their data is in sectors.
    stream *s = stream_open(chain, path, write ? "wb+" : "rb");
    if (!s)
        return nullptr;
    cfb_storage *r = open_file_object(s, mode, class_id, 1);
    if (!r)
        stream_close(s);
    return r;
}

cfb_storage *cfb_open_storage(cfb_storage *parent, const char *name, u8 *class_id)
{
    cfb_file *f = parent->file;
    int created;
    // In a file being written, a name that is not found is created, so one call serves both to
    // open and to make a storage.
    i32 i = find_child(f, parent->entry, name, DE_STORAGE, class_id, &created);
    if (i < 0)
        return nullptr;
    u8 *stored = cfb_entry(f, i) + DE_CLSID;
    static const u8 zero[16] = {};
    if (class_id && !created && memcmp(class_id, zero, 16) != 0 && memcmp(class_id, stored, 16) != 0)
        return err_issue_s(CFB_ERR_CLASS, name), nullptr;
    cfb_storage *st = (cfb_storage *)lib_calloc_or_fail(1, sizeof(cfb_storage));
    if (!st)
        return nullptr;
    if (class_id)
        memcpy(class_id, stored, 16);
    st->entry = i;
    st->file = f;
    name_of_entry(cfb_entry(f, i), st->name);
    // Counted after the last possible failure, so the error returns above need not undo it.
    f->handles++;
    return st;
}

// ---- streams ----

static u32 stream_size(cfb_stream *s) { return cfb_le32(cfb_entry(s->file, s->entry) + DE_SIZE); }

u32 cfb_stream_size(cfb_stream *s)
{
    u32 n = stream_size(s);
    // A size smaller than the header answers 0 instead of wrapping round.
    return n > s->base ? n - s->base : 0;
}

// Runs while base and position are still 0, so the header is read or written as ordinary stream
// data. Setting base to 28 afterwards hides it from seek, tell and cfb_stream_size, although the
// entry's size includes it.
static int stream_header(cfb_stream *s, const u8 *class_id, int created)
{
    u8 h[28];
    if (created) {
        cfb_put16(h, 0xFFFE);
        cfb_put16(h + 2, 0);
        cfb_put32(h + 4, 0x00020004);
        memcpy(h + 8, class_id, 16);
        cfb_put32(h + 24, 1);
        if (cfb_write(h, 1, 28, s) != 28)
            return 0;
    } else {
        if (cfb_read(h, 1, 28, s) != 28 || cfb_le16(h) != 0xFFFE || cfb_le16(h + 2) > 1) {
            // The failed read may have left a state on the shared file; it is replaced by an error
            // for this stream alone.
            s->file->error = 0;
            return err_issue_s(CFB_ERR_STREAM_HEADER, s->name), 0;
        }
        static const u8 zero[16] = {};
        if (memcmp(class_id, zero, 16) != 0 && memcmp(class_id, h + 8, 16) != 0)
            return err_issue_s(CFB_ERR_STREAM_CLASS, s->name), 0;
    }
    s->base = 28;
    s->position = 28;
    return 1;
}

cfb_stream *cfb_open_stream(cfb_storage *parent, const char *name, const u8 *class_id)
{
    cfb_file *f = parent->file;
    int created;
    i32 i = find_child(f, parent->entry, name, DE_STREAM, nullptr, &created);
    if (i < 0)
        return nullptr;
    u8 *e = cfb_entry(f, i);
    u32 size = cfb_le32(e + DE_SIZE);
    // The size tells which table the chain is in: below the cutoff the mini table, otherwise the
    // FAT.
    if (!created && !check_chain(f, size < CFB_CUTOFF, cfb_le32(e + DE_START), size)) {
        if (!err_pending())
            err_issue_s(CFB_ERR_CORRUPT, "STS");
        f->error = 0;   // the file stays usable for its other streams
        return nullptr;
    }
    cfb_stream *s = (cfb_stream *)lib_calloc_or_fail(1, sizeof(cfb_stream));
    if (!s)
        return nullptr;
    s->entry = i;
    s->file = f;
    s->cache_offset = CFB_FREE;
    name_of_entry(e, s->name);
    // A new stream collects its bytes in memory because its final size, which decides between mini
    // and regular sectors, is not known yet. A stream opened again has no such buffer.
    if (created && !(s->small = (u8 *)lib_calloc_or_fail(1, CFB_CUTOFF))) {
        lib_free(s);
        return nullptr;
    }
    // Counted before the header is handled, because cfb_close_stream on the failure path takes the
    // count back.
    f->handles++;
    if (class_id && !stream_header(s, class_id, created)) {
        cfb_close_stream(s);
        return nullptr;
    }
    return s;
}

// A buffered small stream's bytes go to regular sectors from offset 0.
static int move_to_sectors(cfb_stream *s)
{
    cfb_file *f = s->file;
    u8 *e = cfb_entry(f, s->entry);
    u32 size = cfb_le32(e + DE_SIZE);
    u32 start = CFB_END;
    int ok = cfb_chain_io(f, &start, 0, 0, s->small, size, 1, nullptr);
    e = cfb_entry(f, s->entry);
    // The start is stored even after a failure, so that sectors already allocated stay attached to
    // their entry.
    cfb_put32(e + DE_START, start);
    lib_free(s->small);
    // A null buffer is what tells cfb_read and cfb_write that the data is now in sectors.
    s->small = nullptr;
    if (!ok)
        cfb_set_error(f, 4);
    return ok;
}

// A buffered small stream goes into the mini stream.
static int write_small(cfb_stream *s)
{
    cfb_file *f = s->file;
    u32 size = stream_size(s);
    u32 start = CFB_END;
    // An empty stream takes no mini sector and keeps CFB_END as its start.
    int ok = size == 0 || cfb_chain_io(f, &start, 1, 0, s->small, size, 1, nullptr);
    cfb_put32(cfb_entry(f, s->entry) + DE_START, start);
    lib_free(s->small);
    s->small = nullptr;
    return ok;
}

u32 cfb_read(void *buffer, u32 size, u32 count, cfb_stream *s)
{
    cfb_file *f = s->file;
    if (f->error || size == 0)
        return 0;
    if (s->small)
        return cfb_set_error(f, 2), 0;
    u32 total = stream_size(s);
    if (s->position >= total)
        return 0;
    u64 want = (u64)size * count;
    u32 avail = total - s->position;
    // Only whole elements are read: with 18 bytes left, ten elements of 4 bytes give 18 / 4 * 4 =
    // 16 bytes and a result of 4.
    u32 n = want < avail ? (u32)want : avail / size * size;
    if (n == 0)
        return 0;
    u8 *e = cfb_entry(f, s->entry);
    u32 start = cfb_le32(e + DE_START);
    cfb_chain_cache cache{s->cache_offset, s->cache_sector};
    int mini = total < CFB_CUTOFF;
    // The stream's cache holds regular sectors only, so a mini chain is walked from its start each
    // time.
    if (!cfb_chain_io(f, &start, mini, s->position, (u8 *)buffer, n, 0, mini ? nullptr : &cache))
        return 0;
    s->cache_offset = cache.offset, s->cache_sector = cache.sector;
    s->position += n;
    return n / size;
}

u32 cfb_write(const void *buffer, u32 size, u32 count, cfb_stream *s)
{
    cfb_file *f = s->file;
    if (f->error || size == 0)
        return 0;
    if (!f->writable)
        return cfb_set_error(f, 1), 0;
    u64 n64 = (u64)size * count;
    // Positions stay within 31 bits because cfb_tell returns them as signed numbers; the sum is
    // taken in 64 bits so that it cannot wrap first.
    if (n64 + s->position > 0x7FFFFFFFu)
        return cfb_set_error(f, 5), 0;
    u32 n = (u32)n64, end = s->position + n, total = stream_size(s);
    // Overwriting bytes inside the stream leaves its size alone.
    u32 new_size = end > total ? end : total;
    if (s->small) {
        // The test also keeps the copy inside the 4096-byte buffer. The buffer starts out zeroed,
        // so bytes skipped by a seek past the end read as zeros.
        if (new_size < CFB_CUTOFF) {
            memcpy(s->small + s->position, buffer, n);
            s->position = end;
            cfb_put32(cfb_entry(f, s->entry) + DE_SIZE, new_size);
            return count;
        }
        // Example: 200 bytes written at 4000 would end at 4200. The 4000 buffered bytes go to
        // eight regular sectors, and the code below then writes 96 bytes into the eighth and 104
        // into a ninth.
        if (!move_to_sectors(s))
            return 0;
    } else if (total < CFB_CUTOFF && !(total == 0 && end >= CFB_CUTOFF)) {
        // a small stream opened again: only writes that keep it below the cutoff
        if (end >= CFB_CUTOFF)
            return cfb_set_error(f, 3), 0;
        u32 start = cfb_le32(cfb_entry(f, s->entry) + DE_START);
        if (!cfb_chain_io(f, &start, 1, s->position, (u8 *)buffer, n, 1, nullptr))
            return 0;
        // An empty stream gets its first mini sector in this call, so the start may have changed.
        cfb_put32(cfb_entry(f, s->entry) + DE_START, start);
        s->position = end;
        cfb_put32(cfb_entry(f, s->entry) + DE_SIZE, new_size);
        return count;
    }
    u32 start = cfb_le32(cfb_entry(f, s->entry) + DE_START);
    cfb_chain_cache cache{s->cache_offset, s->cache_sector};
    int ok = cfb_chain_io(f, &start, 0, s->position, (u8 *)buffer, n, 1, &cache);
    u8 *e = cfb_entry(f, s->entry);
    // Stored before the result is looked at, for the same reason as in move_to_sectors; size and
    // position advance only on success.
    cfb_put32(e + DE_START, start);
    if (!ok)
        return 0;
    s->cache_offset = cache.offset, s->cache_sector = cache.sector;
    s->position = end;
    cfb_put32(e + DE_SIZE, new_size);
    return count;
}

void cfb_seek(cfb_stream *s, i32 offset, int whence)
{
    if (s->file->error)
        return;
    // An offset from the start counts from behind the stream header: with base 28, seeking to 0
    // sets position 28 and cfb_tell answers 0. The end is the entry's full size.
    i64 to = whence == 0 ? (i64)offset + s->base : whence == 1 ? (i64)s->position + offset : (i64)offset + stream_size(s);
    // A target inside the header or beyond 31 bits is ignored and the position stays. One past the
    // end of the data is allowed.
    if (to < s->base || to > 0x7FFFFFFF)
        return;
    s->position = (u32)to;
}

i32 cfb_tell(cfb_stream *s) { return s->file->error ? -1 : (i32)(s->position - s->base); }

int cfb_check_error(cfb_stream *s)
{
    static const struct {
        u16 state;
        i32 code;
    } k_codes[] = {{1, CFB_ERR_READ_ONLY}, {2, CFB_ERR_BUFFERED}, {3, CFB_ERR_SMALL_REOPENED}, {4, CFB_ERR_MOVE_SMALL}};
    cfb_file *f = s->file;
    // Without a state on the file, an error of the underlying stream may still be waiting to be
    // raised.
    if (!f->error)
        return stream_check_error(f->s);
    if (f->error == 5)
        return err_issue_s(CFB_ERR_CORRUPT, "STS"), 1;
    // The state is not cleared, so each further call raises the error again.
    for (const auto &c : k_codes)
        if (c.state == f->error)
            return err_issue_s(c.code, s->name), 1;
    return err_issue_s(CFB_ERR_STATE, s->name), 1;
}

void cfb_close_stream(cfb_stream *s)
{
    if (!s)
        return;
    cfb_file *f = s->file;
    // There is no result to return, so a failure is left as a state, which makes the later commit
    // refuse and cfb_close_storage report it.
    if (s->small && !write_small(s))
        cfb_set_error(f, 4);
    lib_free(s->small);
    f->handles--;
    lib_free(s);
}

// ---- commit ----

static int write_table(cfb_file *f, u32 *start, const u32 *table, u32 entries)
{
    // Rounded up to whole sectors: 130 entries give 1024 bytes, whose last 126 entries are filled
    // as free.
    u32 bytes = (entries + 127) / 128 * CFB_SECTOR;
    u8 *buf = (u8 *)lib_alloc_or_fail(bytes ? bytes : 1);
    if (!buf)
        return 0;
    for (u32 i = 0; i < bytes / 4; i++)
        cfb_put32(buf + 4 * i, i < entries ? table[i] : CFB_FREE);
    int ok = cfb_chain_io(f, start, 0, 0, buf, bytes, 1, nullptr);
    lib_free(buf);
    return ok;
}

// Writes everything that was kept in memory. The order is fixed: writing the mini table and the
// directory still allocates sectors, so the FAT can follow only after them, and the header, which
// points to all of them, comes last. A second commit reuses the chains of the first.
static int commit(cfb_file *f)
{
    // A file with a state set is not written at all, so its header keeps what the last commit, if
    // there was one, put there.
    if (f->error)
        return err_issue_s(f->error == 5 ? CFB_ERR_CORRUPT : CFB_ERR_MOVE_SMALL, f->error == 5 ? "STS" : ""), 0;
    // The mini FAT (its sectors are allocated now), then the directory as whole sectors.
    if (f->mini_used > 0) {
        if (!write_table(f, &f->first_minifat, f->minifat, f->mini_used))
            return 0;
        f->num_minifat_sectors = (f->mini_used + 127) / 128;
    }
    // Example: 5 entries are 640 bytes and become 1024, so the loop below fills three unused
    // entries.
    u32 dir_bytes = ((u32)f->entries * CFB_ENTRY + CFB_SECTOR - 1) / CFB_SECTOR * CFB_SECTOR;
    while ((u32)f->capacity * CFB_ENTRY < dir_bytes)
        if (!grow_directory(f))
            return 0;
    // Unused entries are all zero except for the three links, where 0 would mean the root entry.
    for (i32 i = f->entries; (u32)i * CFB_ENTRY < dir_bytes; i++) {
        u8 *e = cfb_entry(f, i);
        memset(e, 0, CFB_ENTRY);
        cfb_put32(e + DE_LEFT, CFB_NONE);
        cfb_put32(e + DE_RIGHT, CFB_NONE);
        cfb_put32(e + DE_CHILD, CFB_NONE);
    }
    if (!cfb_chain_io(f, &f->first_dir, 0, 0, f->dir, dir_bytes, 1, nullptr))
        return 0;
    // The FAT: every allocation has been made.
    u8 sector[CFB_SECTOR];
    for (u32 k = 0; k < f->num_fat; k++) {
        for (u32 j = 0; j < 128; j++)
            cfb_put32(sector + 4 * j, f->fat[k * 128 + j]);
        if (!write_at(f, sector_offset(f->fat_sectors[k]), sector, CFB_SECTOR))
            return 0;
    }
    for (u32 d = 0; d < f->num_difat; d++) {
        for (u32 j = 0; j < 127; j++) {
            // Extension sector d continues the list where the header and the sectors before it
            // stop: d = 1, j = 0 is table 236.
            u32 k = 109 + d * 127 + j;
            cfb_put32(sector + 4 * j, k < f->num_fat ? f->fat_sectors[k] : CFB_FREE);
        }
        cfb_put32(sector + 508, d + 1 < f->num_difat ? f->difat_sectors[d + 1] : CFB_END);
        if (!write_at(f, sector_offset(f->difat_sectors[d]), sector, CFB_SECTOR))
            return 0;
    }
    u8 h[CFB_SECTOR] = {};
    memcpy(h, k_signature, 8);
    cfb_put16(h + 24, 0x3E);
    cfb_put16(h + 26, 3);
    cfb_put16(h + 28, 0xFFFE);
    cfb_put16(h + 30, 9);
    cfb_put16(h + 32, 6);
    cfb_put32(h + 44, f->num_fat);
    cfb_put32(h + 48, f->first_dir);
    cfb_put32(h + 56, CFB_CUTOFF);
    cfb_put32(h + 60, f->first_minifat);
    cfb_put32(h + 64, f->num_minifat_sectors);
    cfb_put32(h + 68, f->num_difat ? f->difat_sectors[0] : CFB_END);
    cfb_put32(h + 72, f->num_difat);
    for (u32 k = 0; k < 109; k++)
        cfb_put32(h + 76 + 4 * k, k < f->num_fat ? f->fat_sectors[k] : CFB_FREE);
    if (!write_at(f, 0, h, CFB_SECTOR))
        return err_pending() || err_issue_s(CFB_ERR_WRITE_FAILED, ""), 0;
    // Pushes buffered data out now, so that a late write failure is still reported by this commit.
    if (stream_sync(f->s) != 0)
        return stream_check_error(f->s) || err_issue_s(CFB_ERR_WRITE_FAILED, ""), 0;
    return 1;
}

int cfb_flush_stream(cfb_stream *s)
{
    cfb_file *f = s->file;
    // Only this stream's buffer is written out; other buffered streams wait for their own flush or
    // close. Afterwards the stream is treated like a small one opened again, so once it holds data
    // it can no longer grow to the cutoff.
    if (s->small && !write_small(s))
        return cfb_set_error(f, 4), 0;
    return !f->writable || commit(f);
}

int cfb_close_storage(cfb_storage *s)
{
    if (!s)
        return 1;
    cfb_file *f = s->file;
    lib_free(s);
    // Handles closed before the last one release only themselves, so the order in which storages
    // and streams are closed is free as long as a storage comes last.
    if (--f->handles > 0)
        return 1;
    int ok = !f->writable || commit(f);
    if (f->owns && f->s) {
        // A failed close raises an error only if commit succeeded, so the first failure remains
        // the one reported.
        if (stream_close(f->s) != 0 && ok) {
            err_issue_s(CFB_ERR_WRITE_FAILED, "");
            ok = 0;
        }
        // Cleared so that free_file does not close the stream a second time.
        f->s = nullptr;
    }
    free_file(f);
    return ok;
}
