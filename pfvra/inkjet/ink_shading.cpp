// Head-shading table files ("#!CHSLUT") and the two in-memory forms built from them: the grouped
// 32-bit tables of "taffo" and the per-ink byte tables of "wemb".
//
// File grammar (lines of at most 255 characters):
//   file      := "#!CHSLUT" NL { hash-line | empty-line | table }
//   hash-line := "#[VALID_TABLES" word n NL | "#" comment NL
//   table     := ink-name table-number NL  16 x data-line   (hash and empty lines may come between)
//   data-line := row ":" 16 values          (wemb: row, any one character, 16 values)
// The two forms differ in their limits and in a few error numbers; one parser serves both through
// a small description of the form.
#include <cstdio>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/inkjet/ink_tables.h"
#include "pfvra/inkjet/ink_text.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/sqm/pool.h"

namespace {

const char *const INK_NAMES[INK_COUNT] = {"CYAN+", "CYAN-", "MAGENTA+", "MAGENTA-", "YELLOW", "BLACK"};

// What differs between the two forms.
struct shading_form {
    i32 most_valid;          // n lies in 1 .. most_valid
    i32 tables;              // table numbers lie in 0 .. tables - 1
    int key_length;          // characters of "#[VALID_TABLES" that recognise the key
    int wemb_data;           // data lines "%3d%c..." instead of "%3d:..."
    int err_empty;           // an empty file
    int err_short;           // the file ends before 16 data lines
    void (*set_valid)(void *target, i32 n);
    void (*put)(void *target, int ink, i32 table, i32 entry, u8 value);
};

void taffo_set_valid(void *target, i32 n) { ((u8 *)target)[0] = (u8)n; }

// Lane ink % 3 of entry v in the ink's group.
void taffo_put(void *target, int ink, i32 table, i32 entry, u8 value)
{
    u8 *b = (u8 *)target + 4 + (ink / 3) * TAFFO_SHADING_GROUP_BYTES + table * 1024 + entry * 4;
    b[ink % 3] = value;
}

void wemb_set_valid(void *target, i32 n) { ((wemb_shading *)target)->valid = n; }

void wemb_put(void *target, int ink, i32 table, i32 entry, u8 value)
{
    ((wemb_shading *)target)->tables[(ink * WEMB_SHADING_TABLES + table) * 256 + entry] = value;
}

const shading_form TAFFO_FORM = {255, TAFFO_SHADING_TABLES, 14, 0, ERR_HS_EMPTY, ERR_HS_DATA,
                                 taffo_set_valid, taffo_put};
const shading_form WEMB_FORM = {WEMB_SHADING_TABLES, WEMB_SHADING_TABLES, 13, 1, ERR_HS_WEMB_EMPTY, ERR_HS_EMPTY,
                                wemb_set_valid, wemb_put};

int fail_at(int code, const ink_text *t) { return err_issue_sd(code, t->name, t->number), 0; }

// hash-line: the valid-tables key sets n ("%s %d", 1 .. most_valid); other "#" lines are comments.
int hash_line(const shading_form &f, void *target, const ink_text *t)
{
    if (strncmp(t->line, "#[VALID_TABLES", f.key_length) != 0)
        return 1;
    const char *p = t->line + strcspn(t->line, " \t\v\f");
    i32 n;
    if (!ink_read_ints(p, &n, 1, 1, f.most_valid))
        return fail_at(ERR_HS_VALID_TABLES, t);
    f.set_valid(target, n);
    return 1;
}

// The ink name and table number of a table line: "%s %d".
int table_line(const shading_form &f, const ink_text *t, int *ink, i32 *table)
{
    const char *p = t->line;
    while (*p == ' ' || *p == '\t')
        p++;
    size_t word = strcspn(p, " \t\v\f");
    long number;
    char *end;
    if (!word || !p[word])
        return fail_at(ERR_HS_TABLE_LINE, t);
    number = strtol(p + word, &end, 10);
    if (end == p + word || !ink_rest_blank(end))
        return fail_at(ERR_HS_TABLE_LINE, t);
    *ink = -1;
    for (int i = 0; i < INK_COUNT; i++)
        if (strlen(INK_NAMES[i]) == word && !strncmp(p, INK_NAMES[i], word))
            *ink = i;
    if (*ink < 0)
        return fail_at(ERR_HS_INK, t);
    if (number < 0 || number >= f.tables)
        return fail_at(ERR_HS_TABLE_NUMBER, t);
    *table = (i32)number;
    return 1;
}

// data-line: a row number (not used), ':' (wemb: any character) and 16 values 0-255.
int data_line(const shading_form &f, const ink_text *t, i32 values[16])
{
    int row, used = -1, got;
    char sep;
    i32 *v = values;
    if (f.wemb_data)
        got = sscanf(t->line, "%3d%c%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%n", &row, &sep, &v[0], &v[1],
                     &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13],
                     &v[14], &v[15], &used) - 1;
    else
        got = sscanf(t->line, "%3d:%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%4d%n", &row, &v[0], &v[1], &v[2],
                     &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14],
                     &v[15], &used);
    if (got != 17 || used < 0 || !ink_rest_blank(t->line + used))
        return 0;
    for (int i = 0; i < 16; i++)
        if (v[i] < 0 || v[i] > 255)
            return 0;
    return 1;
}

// The next line that is neither empty nor "#" (valid-table keys among them are applied):
// 1, 0 at the end of the file, -1 after the error.
int next_content(const shading_form &f, void *target, ink_text *t)
{
    for (;;) {
        int r = ink_text_next(t);
        if (r <= 0)
            return r;
        if (t->length == 0)
            continue;
        if (t->line[0] != '#')
            return 1;
        if (!hash_line(f, target, t))
            return -1;
    }
}

// table: 16 data lines giving entries 16 r .. 16 r + 15 of the ink's table.
int table_data(const shading_form &f, void *target, ink_text *t, int ink, i32 table)
{
    for (i32 r = 0; r < 16; r++) {
        int got = next_content(f, target, t);
        if (got < 0)
            return 0;
        i32 v[16];
        if (got == 0)
            return err_issue_sd(f.err_short, t->name, t->number), 0;
        if (!data_line(f, t, v))
            return fail_at(ERR_HS_DATA, t);
        for (int i = 0; i < 16; i++)
            f.put(target, ink, table, 16 * r + i, (u8)v[i]);
    }
    return 1;
}

int parse(const shading_form &f, void *target, stream *s, const char *name)
{
    ink_text t;
    ink_text_start(&t, s, name);
    int got = ink_text_next(&t);
    if (got < 0)
        return 0;
    if (got == 0)
        return err_issue_sd(f.err_empty, name, 1), 0;
    if (strcmp(t.line, "#!CHSLUT") != 0 || !t.newline)
        return fail_at(ERR_HS_MAGIC, &t);
    while ((got = next_content(f, target, &t)) > 0) {
        int ink;
        i32 table;
        if (!table_line(f, &t, &ink, &table) || !table_data(f, target, &t, ink, table))
            return 0;
    }
    return got == 0;
}

// Opens the file (601005), parses it, closes it (602001).
int read_file(const shading_form &f, void *target, const char *name)
{
    if (!cnf_check(name, "rb"))
        return 0;
    stream *s = stream_open(rip.general_chain, name, "rb");
    if (!s && err_replaceable())
        err_issue_s(ERR_HS_OPEN, name);
    if (!s)
        return 0;
    int ok = parse(f, target, s, name);
    if (stream_close(s) != 0 && ok)
        ok = (err_issue_s(ERR_HS_CLOSE, name), 0);
    return ok;
}

void *ehm_block(u32 bytes)
{
    void *b = ehm_pool() ? pool_alloc(ehm_pool(), bytes) : nullptr;
    if (!b)
        err_no_memory();
    return b;
}

}  // namespace

// ---- taffo ----

void taffo_shading_defaults(u8 *block)
{
    memset(block, 0, TAFFO_SHADING_BYTES);
    block[0] = TAFFO_SHADING_DEFAULT_COUNT;
    for (int g = 0; g < 2; g++)
        for (i32 t = 0; t < TAFFO_SHADING_TABLES; t++)
            for (i32 v = 0; v < 256; v++) {
                u8 *e = block + 4 + g * TAFFO_SHADING_GROUP_BYTES + t * 1024 + v * 4;
                e[0] = e[1] = e[2] = (u8)v;
            }
}

int taffo_shading_parse(u8 *block, stream *s, const char *name) { return parse(TAFFO_FORM, block, s, name); }

u8 *taffo_load_head_shading(const char *file_name)
{
    u8 *block = (u8 *)ehm_block(TAFFO_SHADING_BYTES);
    if (!block)
        return nullptr;
    taffo_shading_defaults(block);
    if (file_name && !read_file(TAFFO_FORM, block, file_name)) {
        taffo_shading_free(block);
        return nullptr;
    }
    return block;
}

void taffo_shading_free(u8 *block)
{
    if (block && ehm_pool())
        pool_free(ehm_pool(), block);
}

i32 taffo_shading_index(const u8 *block, i32 line)
{
    u32 n = block[0] ? block[0] : 1;
    return (i32)((u32)line % n);
}

const u32 *taffo_shading_table(const u8 *block, int group, i32 line)
{
    return (const u32 *)(block + 4 + group * TAFFO_SHADING_GROUP_BYTES + taffo_shading_index(block, line) * 1024);
}

// ---- wemb ----

void wemb_shading_defaults(wemb_shading *s)
{
    s->valid = WEMB_SHADING_TABLES;
    for (i32 t = 0; t < INK_COUNT * WEMB_SHADING_TABLES; t++)
        for (i32 v = 0; v < 256; v++)
            s->tables[t * 256 + v] = (u8)v;
}

int wemb_shading_parse(wemb_shading *s, stream *in, const char *name) { return parse(WEMB_FORM, s, in, name); }

int wemb_load_head_shading(const char *file_name, wemb_shading *out)
{
    wemb_shading s = {0, (u8 *)ehm_block(WEMB_SHADING_BYTES)};
    if (!s.tables)
        return 0;
    wemb_shading_defaults(&s);
    if (file_name && !read_file(WEMB_FORM, &s, file_name)) {
        wemb_shading_free(&s);
        return 0;
    }
    *out = s;
    return 1;
}

void wemb_shading_free(wemb_shading *s)
{
    if (s->tables && ehm_pool())
        pool_free(ehm_pool(), s->tables);
    s->tables = nullptr;
    s->valid = 0;
}

const u8 *wemb_shading_table(const wemb_shading *s, int ink, i32 line)
{
    u32 n = s->valid > 0 ? (u32)s->valid : 1;
    return s->tables + (ink * WEMB_SHADING_TABLES + (i32)((u32)line % n)) * 256;
}
