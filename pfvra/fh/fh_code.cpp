// Code tables: character codes to glyph slots, open addressing with linear probing.
//
// The home of a code is (code × 32771) mod size; a lookup walks forward (wrapping) until it meets
// the code or an empty entry {0xFFFF, 0xFFFF}.  The size is a prime from the table below, chosen
// so that the table stays at most 80 % full; so every probe run ends at an empty entry.
#include "pfvra/fh/fh_private.h"

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

static constexpr i32 primes[] = {11,   19,   31,   43,   61,    89,    127,   179,   251,   359,   509,   719,  1021,
                             1447, 2039, 2887, 4093, 5791,  8191,  11579, 16381, 23167, 32749, 46337, 65521};
#define FH_LARGEST_SIZE 92671   // room for all 65536 codes

i32 fh_prime_size(i32 n)
{
    i32 v = (i32)(((i64)n * 10) / 8);
    for (i32 p : primes)
        if (p >= v)
            return p;
    return FH_LARGEST_SIZE;
}

static bool empty(const fh_code_entry &e) { return e.code == FH_CODE_EMPTY && e.slot == FH_CODE_EMPTY; }

// The home of a code.  The table sizes are few and known: each has a slot in a small table found
// by multiplying the size (the multiplier sends the 26 sizes to 26 different slots), holding
// ceil(2^64 / size), with which the remainder is two multiplications and no division.  Other
// sizes divide.
struct fh_size_magic {
    u32 size;
    u64 magic;
};

static constexpr u32 size_slot(u32 size) { return (size * 0x7e3f1be5u) >> 26; }

struct fh_magic_table {
    fh_size_magic at[64];
    constexpr fh_magic_table() : at{}
    {
        for (i32 p : primes)
            at[size_slot((u32)p)] = {(u32)p, ~0ull / (u32)p + 1};
        at[size_slot(FH_LARGEST_SIZE)] = {FH_LARGEST_SIZE, ~0ull / FH_LARGEST_SIZE + 1};
    }
};
static constexpr fh_magic_table magic_of;

static constexpr bool sizes_apart()
{
    i32 found = 0;
    for (const fh_size_magic &m : magic_of.at)
        found += m.size != 0;
    return found == (i32)(sizeof primes / sizeof primes[0]) + 1;
}
static_assert(sizes_apart(), "two table sizes share a slot of the remainder table");

[[gnu::always_inline]] static inline i32 home(i32 code, i32 size)
{
    u32 x = (u32)code * 32771u;
    const fh_size_magic &m = magic_of.at[size_slot((u32)size)];
    if (m.size == (u32)size)
        return (i32)(((unsigned __int128)(m.magic * x) * m.size) >> 64);
    return (i32)(x % (u32)size);
}

fh_code_table *fh_code_table_new(i32 size)
{
    fh_code_table *t = (fh_code_table *)lib_alloc_or_fail(sizeof(fh_code_table) + (u32)size * sizeof(fh_code_entry));
    if (!t)
        return nullptr;
    t->size = size;
    t->used = 0;
    for (i32 i = 0; i < size; i++)
        t->entries[i] = {FH_CODE_EMPTY, FH_CODE_EMPTY};
    return t;
}

// The slot of `code`, or -1; *pos (when given) receives where the code is or would go.
i32 fh_code_lookup(i32 code, const fh_code_table *t, i32 *pos)
{
    if (!t || t->size <= 0) {
        if (pos)
            *pos = -1;
        return -1;
    }
    i32 p = home(code, t->size);
    for (i32 n = 0; n < t->size; n++) {
        const fh_code_entry &e = t->entries[p];
        if (empty(e))
            break;
        if (e.code == (u16)code) {
            if (pos)
                *pos = p;
            return e.slot;
        }
        p = p + 1 == t->size ? 0 : p + 1;
    }
    if (pos)
        *pos = p;
    return -1;
}

i32 fh_code_of_slot(i32 slot, const fh_code_table *t)
{
    for (i32 i = 0; t && i < t->size; i++)
        if (!empty(t->entries[i]) && t->entries[i].slot == (u16)slot)
            return t->entries[i].code;
    return -1;
}

// Enters a code that is not in the table yet; the table has room (the size rule).
void fh_code_insert(fh_code_table *t, i32 code, i32 slot)
{
    i32 pos;
    if (fh_code_lookup(code, t, &pos) >= 0 || pos < 0)
        return;
    fh_lookups_changed();
    t->entries[pos] = {(u16)code, (u16)slot};
    t->used++;
}

// A new hashed table of `size` entries (0: the size rule for the entries) holding t's entries, a
// code met twice keeping its first slot; t is freed.  Null after 902025, t then kept.
fh_code_table *fh_code_table_rehash(fh_code_table *t, i32 size)
{
    fh_lookups_changed();
    i32 count = 0;
    for (i32 i = 0; i < t->size; i++)
        count += !empty(t->entries[i]);
    if (size <= 0)
        size = fh_prime_size(count > t->used ? count : t->used);
    fh_code_table *n = fh_code_table_new(size);
    if (!n)
        return nullptr;
    for (i32 i = 0; i < t->size; i++)
        if (!empty(t->entries[i]))
            fh_code_insert(n, t->entries[i].code, t->entries[i].slot);
    lib_free(t);
    return n;
}

// Deletion for linear probing: the entries that follow the hole in its probe run move back into
// it when their home does not lie cyclically in (hole, their position].
void fh_code_delete_at(fh_code_table *t, i32 pos)
{
    fh_lookups_changed();
    i32 size = t->size;
    t->entries[pos] = {FH_CODE_EMPTY, FH_CODE_EMPTY};
    t->used--;
    for (i32 j = pos + 1 == size ? 0 : pos + 1; !empty(t->entries[j]); j = j + 1 == size ? 0 : j + 1) {
        i32 h = home(t->entries[j].code, size);
        bool stays = pos <= j ? (pos < h && h <= j) : (pos < h || h <= j);
        if (stays)
            continue;
        t->entries[pos] = t->entries[j];
        t->entries[j] = {FH_CODE_EMPTY, FH_CODE_EMPTY};
        pos = j;
    }
}

// Removes every code whose slot is first_slot or above: in place when the size rule keeps the
// table's size, else by rebuilding it smaller (a rebuild that fails keeps the larger table).
void fh_code_drop_from(typeface *tf, i32 first_slot)
{
    fh_lookups_changed();
    fh_code_table *t = tf->font->codes;
    i32 keep = 0;
    for (i32 i = 0; i < t->size; i++)
        keep += !empty(t->entries[i]) && t->entries[i].slot < first_slot;
    if (fh_prime_size(keep) != t->size) {
        int had_error = err_pending();
        fh_code_table *n = fh_code_table_new(fh_prime_size(keep));
        if (n) {
            for (i32 i = 0; i < t->size; i++)
                if (!empty(t->entries[i]) && t->entries[i].slot < first_slot)
                    fh_code_insert(n, t->entries[i].code, t->entries[i].slot);
            lib_free(t);
            tf->font->codes = n;
            return;
        }
        if (!had_error)
            err_clear();   // nothing lost: the larger table still works
    }
    for (i32 i = 0; i < t->size; i++)
        while (!empty(t->entries[i]) && t->entries[i].slot >= first_slot)
            fh_code_delete_at(t, i);
}
