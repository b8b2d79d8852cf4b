// The local file store and its chain layer.  See lfile.h for the rules.
//
// Entry states (use): -2 made and never opened, -1 open for writing, 0 closed, n > 0 open by n
// readers.  size -1 marks a free entry.  Every block that exists holds zeros where nothing was
// written inside the file, so a read never sees stale bytes.
#include "pfvra/lf/lfile.h"

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

#include <climits>
#include <cstdio>
#include <cstring>

#define ERR_NO_TEMP 601018
#define ERR_READING_WRITTEN 610006
#define ERR_SECOND_WRITE 610007
#define ERR_NOT_READABLE 610008
#define ERR_NOT_WRITABLE 610009
#define ERR_BAD_POSITION 610004
#define ERR_TOO_LARGE 610010
#define ERR_WRITE_MEMORY 902000
#define ERR_BAD_ORIGIN 1301009
#define ERR_BAD_MODE 1301073
#define LFILE_TAG 0x4C46494Cu

// An entry owns its name, its block array and each block; free_entry releases them together.
struct lfile {
    i32 size;       // -1: free entry
    i32 doomed;
    i32 use;
    char *name;
    i32 level;
    // Creation order: settles ties in lookup and identifies the file in lf_info.
    i32 serial;
    i32 capacity;   // slots in blocks
    u8 **blocks;    // null slot: never written, reads as zeros
};

struct lstream {
    // Has to stay first, because ls() casts the general stream pointer to this type.
    stream s;
    // An index, not a pointer, since free_slot may move the table while streams are open.
    i32 index;
    // May be negative or past the end after a seek; reads and writes check it.
    i32 pos;
    i32 err;
    i32 err_named;  // the recorded error carries the file's name
    // Set by a read that cannot deliver one whole item, cleared by a write or a seek.
    i32 at_end;
};

static struct {
    i32 block_size;
    lfile *table;
    i32 table_len;
    i32 serial;
} store;

static void free_entry(lfile *f)
{
    for (i32 i = 0; i < f->capacity; i++)
        lib_free(f->blocks[i]);
    lib_free(f->blocks);
    lib_free(f->name);
    *f = {};
    // Comes after the clearing, which leaves size 0: that would pass for an empty file with a null
    // name.
    f->size = -1;
}

// Dooms the entry and frees it at once when no stream has it open.
static void delete_entry(lfile *f)
{
    f->doomed = 1;
    // With a reader or writer still on it, the entry stays and lf_close frees it.
    if (f->use == 0 || f->use == -2)
        free_entry(f);
}

static bool visible(const lfile &f) { return f.size >= 0 && !f.doomed; }

// Highest level first; among equal levels the first made.
static lfile *lookup(const char *name)
{
    // With "t" made at levels 1 and 3, the one of level 3 is found; after lfile_delete(2) the one
    // of level 1 shows again. The visible test has to precede strcmp because free entries have no
    // name.
    lfile *best = nullptr;
    for (i32 i = 0; i < store.table_len; i++) {
        lfile &f = store.table[i];
        if (visible(f) && strcmp(f.name, name) == 0 &&
            (!best || f.level > best->level || (f.level == best->level && f.serial < best->serial)))
            best = &f;
    }
    return best;
}

int lfile_exists(const char *name) { return lookup(name) != nullptr; }

static lfile *find_at(const char *name, int level)
{
    for (i32 i = 0; i < store.table_len; i++)
        if (visible(store.table[i]) && store.table[i].level == level && strcmp(store.table[i].name, name) == 0)
            return &store.table[i];
    return nullptr;
}

int lfile_init(void)
{
    // Forgets the table without freeing it, so lfile_exit must come before a second call.
    store = {};
    store.block_size = LFILE_BLOCK_SIZE;
    void *probe = lib_alloc(LFILE_BLOCK_SIZE);
    if (!probe)
        return err_no_memory(), 0;
    lib_free(probe);
    return 1;
}

void lfile_exit(void)
{
    // Frees open files too, so streams must be closed first: their index would point into a table
    // that is gone.
    for (i32 i = 0; i < store.table_len; i++)
        if (store.table[i].size >= 0)
            free_entry(&store.table[i]);
    lib_free(store.table);
    store.table = nullptr;
    store.table_len = 0;
}

static lfile *free_slot(void)
{
    for (i32 i = 0; i < store.table_len; i++)
        if (store.table[i].size < 0)
            return &store.table[i];
    // The table grows 4, 8, 16 and so on. Growing may move it, so pointers and references to
    // entries do not outlive a call of lfile_create.
    i32 len = store.table_len ? store.table_len * 2 : 4;
    if (len > 0x100000)
        return err_no_memory(), nullptr;
    lfile *t = (lfile *)lib_realloc(store.table, (u32)len * (u32)sizeof(lfile));
    if (!t)
        return err_no_memory(), nullptr;
    for (i32 i = store.table_len; i < len; i++)
        t[i] = {}, t[i].size = -1;
    store.table = t;
    lfile *f = &t[store.table_len];
    store.table_len = len;
    return f;
}

int lfile_create(const char *name, int level)
{
    // The old file goes first and is not brought back if the creation then fails. Streams still
    // reading it keep the doomed entry.
    if (lfile *old = find_at(name, level))
        delete_entry(old);
    lfile *f = free_slot();
    if (!f)
        return 0;
    // The slot still reads as free here, so a failed copy leaves nothing to undo.
    char *copy = lib_strdup(name);
    if (!copy)
        return err_no_memory(), 0;
    *f = {};
    f->name = copy;
    f->use = -2;
    f->level = level;
    f->serial = store.serial++;
    return 1;
}

int lfile_remove(const char *name, int level)
{
    lfile *f = find_at(name, level);
    if (!f)
        return err_cannot_open(name), 0;
    delete_entry(f);
    return 1;
}

int lfile_delete(int level)
{
    // Takes the given level and all deeper ones: lfile_delete(2) removes levels 2 and 3 and keeps
    // 1.
    for (i32 i = 0; i < store.table_len; i++)
        if (visible(store.table[i]) && store.table[i].level >= level)
            delete_entry(&store.table[i]);
    return 1;
}

// The layer ------------------------------------------------------------------------------------

static lstream *ls(stream *s) { return (lstream *)s; }
static lfile &entry_of(stream *s) { return store.table[ls(s)->index]; }

// Stream errors are only noted here; lf_check_error raises them. A later error replaces an earlier
// one.
static void record(stream *s, i32 code, bool named)
{
    ls(s)->err = code;
    ls(s)->err_named = named;
}

static stream *lf_open(layer *l, const char *name, const char *mode)
{
    lfile *f = lookup(name);
    if (!f) {
        if (!l->next)
            return err_cannot_open(name), nullptr;
        return layer_pass(l, name, mode);
    }
    bool rd = !strcmp(mode, "r") || !strcmp(mode, "rb");
    bool wr = !strcmp(mode, "w") || !strcmp(mode, "wb");
    if (!rd && !wr)
        return err_issue_s(ERR_BAD_MODE, mode), nullptr;
    // Negative covers both a file never written and one still being written; a write, in turn,
    // needs the state -2, which no file returns to.
    if (rd && f->use < 0)
        return err_issue_s(ERR_READING_WRITTEN, name), nullptr;
    if (wr && f->use != -2)
        return err_issue_s(ERR_SECOND_WRITE, name), nullptr;
    stream *s = stream_alloc(&lfile_ops, sizeof(lstream), nullptr);
    if (!s)
        return nullptr;
    // Changed only once the stream exists, so a failed allocation leaves the file as it was.
    f->use = rd ? f->use + 1 : -1;
    ls(s)->index = (i32)(f - store.table);
    return s;
}

static int lf_close(stream *s)
{
    lfile &f = entry_of(s);
    f.use = f.use == -1 ? 0 : f.use - 1;
    // The last close of a doomed file frees it, as delete_entry had to leave it.
    if (f.use == 0 && f.doomed)
        free_entry(&f);
    stream_free(s);
    return 0;
}

static u32 lf_read(void *dst, u32 size, u32 count, stream *s)
{
    lfile &f = entry_of(s);
    lstream *c = ls(s);
    if (f.use <= 0)
        return record(s, ERR_NOT_READABLE, true), 0;
    if (c->pos < 0)
        return record(s, ERR_BAD_POSITION, true), 0;
    if (size == 0 || count == 0)
        return 0;
    u32 left = c->pos < f.size ? (u32)(f.size - c->pos) : 0;
    // Whole items only: with 10 bytes left, size 4 and count 5 give 2 items and pos moves by 8.
    // The next such read finds 2 bytes, delivers none and sets at_end. Dividing also keeps items *
    // size within 32 bits.
    u32 items = left / size < count ? left / size : count;
    if (items == 0) {
        c->at_end = 1;
        return 0;
    }
    u32 bytes = items * size, done = 0;
    while (done < bytes) {
        u32 at = (u32)c->pos + done, b = at / LFILE_BLOCK_SIZE, off = at % LFILE_BLOCK_SIZE;
        u32 take = LFILE_BLOCK_SIZE - off < bytes - done ? LFILE_BLOCK_SIZE - off : bytes - done;
        if ((i32)b < f.capacity && f.blocks[b])
            memcpy((u8 *)dst + done, f.blocks[b] + off, take);
        else
            memset((u8 *)dst + done, 0, take);
        done += take;
    }
    c->pos += (i32)bytes;
    return items;
}

// Grows the block array to at least `need` slots: 16 first, then doubling.
static int grow_blocks(lfile &f, u32 need)
{
    if ((u32)f.capacity >= need)
        return 1;
    u32 cap = f.capacity ? (u32)f.capacity : 16;
    while (cap < need)
        cap *= 2;
    u8 **b = (u8 **)lib_realloc(f.blocks, cap * (u32)sizeof(u8 *));
    if (!b)
        return 0;
    // The new slots must be null, since any other value is taken for a block. For a need of 40
    // slots the capacity goes 16, 32, 64.
    memset(b + f.capacity, 0, (cap - (u32)f.capacity) * sizeof(u8 *));
    f.blocks = b;
    f.capacity = (i32)cap;
    return 1;
}

// Writes at pos.  A file cannot grow beyond 2 GiB - 1 bytes (610010): the position must stay a
// valid 32-bit offset.
static u32 lf_write(const void *src, u32 size, u32 count, stream *s)
{
    lfile &f = entry_of(s);
    lstream *c = ls(s);
    if (f.use != -1)
        return record(s, ERR_NOT_WRITABLE, true), 0;
    if (c->pos < 0)
        return record(s, ERR_BAD_POSITION, true), 0;
    c->at_end = 0;
    // Multiplied in 64 bits, so a huge size and count cannot wrap round and slip past the limit
    // below.
    u64 bytes = (u64)size * count;
    if (bytes == 0)
        return count;
    if ((u64)c->pos + bytes > INT_MAX)
        return record(s, ERR_TOO_LARGE, true), 0;
    u32 end = (u32)c->pos + (u32)bytes;
    if (!grow_blocks(f, (end + LFILE_BLOCK_SIZE - 1) / LFILE_BLOCK_SIZE))
        return record(s, ERR_WRITE_MEMORY, false), 0;
    // A gap after the old end reads as zeros: clear the rest of the old end's block.
    u32 old_end = (u32)f.size, ob = old_end / LFILE_BLOCK_SIZE;
    // With old end 500 and pos 3000, stop is 2000 and 1500 bytes are cleared. The position test
    // must come first: at old end 32000 with 16 slots, ob is 16, outside the array unless this
    // write has grown it.
    if ((u32)c->pos > old_end && f.blocks[ob]) {
        u32 stop = (ob + 1) * LFILE_BLOCK_SIZE < (u32)c->pos ? (ob + 1) * LFILE_BLOCK_SIZE : (u32)c->pos;
        memset(f.blocks[ob] + old_end % LFILE_BLOCK_SIZE, 0, stop - old_end);
    }
    u32 done = 0;
    while (done < bytes) {
        u32 at = (u32)c->pos + done, b = at / LFILE_BLOCK_SIZE, off = at % LFILE_BLOCK_SIZE;
        u32 take = LFILE_BLOCK_SIZE - off < bytes - done ? LFILE_BLOCK_SIZE - off : (u32)bytes - done;
        // On failure pos and size keep their old values, although earlier blocks of this write are
        // already filled.
        if (!f.blocks[b] && !(f.blocks[b] = (u8 *)lib_calloc(1, LFILE_BLOCK_SIZE)))
            return record(s, ERR_WRITE_MEMORY, false), 0;
        memcpy(f.blocks[b] + off, (const u8 *)src + done, take);
        done += take;
    }
    c->pos = (i32)end;
    if (c->pos > f.size)
        f.size = c->pos;
    return count;
}

static int lf_seek(stream *s, i32 offset, int whence)
{
    lstream *c = ls(s);
    c->at_end = 0;
    i64 to;
    switch (whence) {
    // Computed in 64 bits so the sum cannot overflow. A negative result is stored and reported as
    // success: size 100 with offset -120 gives -20, and the next read or write records the error.
    case 0: to = offset; break;
    case 1: to = (i64)c->pos + offset; break;
    case 2: to = (i64)entry_of(s).size + offset; break;
    default: return record(s, ERR_BAD_ORIGIN, false), -1;
    }
    if (to < INT_MIN || to > INT_MAX)
        return record(s, ERR_BAD_POSITION, true), -1;
    c->pos = (i32)to;
    return 0;
}

static i32 lf_tell(stream *s) { return ls(s)->pos; }
static int lf_eof(stream *s) { return ls(s)->at_end; }

static int lf_check_error(stream *s)
{
    lstream *c = ls(s);
    if (!c->err)
        return 0;
    // The name is still there, because an entry with an open stream is not freed before its close.
    // The error is not cleared, so each further call raises it again.
    if (c->err_named)
        err_issue_s(c->err, entry_of(s).name);
    else
        err_issue(c->err);
    return 1;
}

static stream_id *lf_info(stream *s)
{
    // The serial differs for each file made, so a file remade under the same name gets another
    // identity.
    stream_id *id = stream_id_tagged(LFILE_TAG, (u32)entry_of(s).serial);
    if (!id)
        record(s, ERR_WRITE_MEMORY, false);
    return id;
}

// The extern declaration in the header gives this const table external linkage. Its entries are
// positional and must follow the order of file_ops.
const file_ops lfile_ops = {
    lf_open,        lf_close, lf_read,         lf_write, lf_seek,         lf_tell,
    lf_check_error, stream_sync_read_start, stream_sync_write_start, stream_sync_wait,
    stream_sync_poll, lf_info, stream_answer_0, lf_eof,  stream_answer_0, layer_pass_temp,
};
