// The halftone set of "taffo": its default, the halftone set file, the error-diffusion masks and
// the rules by which an engine line picks its matrix row, raster entry and direction.
//
// File grammar (lines of at most 255 characters; "#" and empty lines are skipped where blocks
// may start):
//   file     := [ "[Rasters]" { ink-block } ] [ "[EDMasks]" { mask } ] "[ThresholdMatricies]" { matrix }
//   ink-block:= ink-name NL  matrix-number NL  1..64 x ( ("F" | "R") mask-number NL )  (empty | "#") NL
//   mask     := mask-number NL  w0 .. w6 remainder-index NL
//   matrix   := matrix-number NL  { 16 values NL }   ending at an empty or "#" line or the end
// Headers come in this order, each at most once; the file ends inside the matrix section.  All
// faults are 605000 with the file name and the line number, except weights that add up to 0
// (605010) and over-long lines (605018).
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/inkjet/ink_tables.h"
#include "pfvra/inkjet/ink_text.h"
#include "pfvra/mswin32/confine.h"

namespace {

const char *const INK_NAMES[INK_COUNT] = {"CYAN+", "CYAN-", "MAGENTA+", "MAGENTA-", "YELLOW", "BLACK"};
const char *const HEADERS[3] = {"[Rasters]", "[EDMasks]", "[ThresholdMatricies]"};
const i32 DEFAULT_WEIGHTS[7] = {31, 8, 1, 6, 8, 6, 1};
const i32 DEFAULT_REMAINDER = 4;
const i32 MOST_WEIGHT = 65535;   // keeps 2 e w within 32 bits with room to spare

// Section readers answer 1 when they stopped at a line starting with '[' (held in the reader),
// 0 at the end of the file and -1 after the error.
struct ht_reader {
    taffo_halftone_set *set;
    ink_text t;
    int eddy;
};

int bad(const ht_reader *r) { return err_issue_sd(ERR_HT_FILE, r->t.name, r->t.number), -1; }

// The next line that is neither empty nor "#": 1, 0 at the end, -1 after the error.
int next_content(ht_reader *r)
{
    int got;
    while ((got = ink_text_next(&r->t)) > 0 && ink_text_blank_or_comment(&r->t))
        ;
    return got;
}

// The next line whatever it holds; the end of the file here is a fault.
int next_any(ht_reader *r)
{
    int got = ink_text_next(&r->t);
    return got == 0 ? bad(r) : got;
}

// ink-name: the line is the beginning of an ink name; the first such name in ink order.
int ink_of(const char *line, size_t length)
{
    for (int i = 0; i < INK_COUNT; i++)
        if (length <= strlen(INK_NAMES[i]) && !strncmp(INK_NAMES[i], line, length))
            return i;
    return -1;
}

// ink-block after its name line: the matrix number, then entries until an empty or "#" line.
int ink_block(ht_reader *r, int ink)
{
    taffo_ink_rasters *k = &r->set->ink[ink];
    i32 matrix;
    if (next_any(r) < 0 || !ink_read_ints(r->t.line, &matrix, 1, 0, TAFFO_MATRICES - 1))
        return bad(r);
    k->matrix = (u8)matrix;
    k->count = 0;
    for (;;) {
        if (next_any(r) < 0)
            return -1;
        if (ink_text_blank_or_comment(&r->t))
            return k->count ? 1 : bad(r);
        char d = r->t.line[0];
        i32 mask;
        if ((d != 'F' && d != 'R') || k->count == TAFFO_ENTRIES ||
            !ink_read_ints(r->t.line + 1, &mask, 1, 0, TAFFO_MASKS - 1))
            return bad(r);
        k->entry[k->count].direction = d == 'F' ? TAFFO_FORWARD : TAFFO_REVERSE;
        k->entry[k->count].mask = (u8)mask;
        k->count++;
    }
}

int rasters(ht_reader *r)
{
    int got;
    while ((got = next_content(r)) > 0) {
        if (r->t.line[0] == '[')
            return 1;
        int ink = ink_of(r->t.line, (size_t)r->t.length);
        if (ink < 0)
            return bad(r);
        if (ink_block(r, ink) < 0)
            return -1;
    }
    return got;
}

// mask: its number (0-63), then seven weights and the remainder index (0-6).
int masks(ht_reader *r)
{
    int got;
    while ((got = next_content(r)) > 0) {
        if (r->t.line[0] == '[')
            return 1;
        i32 number, w[8];
        if (!ink_read_ints(r->t.line, &number, 1, 0, TAFFO_MASKS - 1))
            return bad(r);
        if (next_any(r) < 0 || !ink_read_ints(r->t.line, w, 8, 0, MOST_WEIGHT) || w[7] > 6)
            return bad(r);
        if (!(w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6]))
            return err_issue_sd(ERR_HS_TABLE_LINE, r->t.name, r->t.number), -1;
        if (!taffo_make_ed_mask(r->set->mask[number], w, w[7], r->eddy, r->t.name))
            return -1;
        r->set->mask_exists |= 1ull << number;
    }
    return got;
}

// matrix: its number, then rows of 64 values given as four lines of 16; at most 64 rows.  The
// section is the last one: a line starting with '[' in it is a fault.
int matrices(ht_reader *r)
{
    int got = next_content(r);
    while (got > 0) {
        i32 number;
        if (r->t.line[0] == '[' || !ink_read_ints(r->t.line, &number, 1, 0, TAFFO_MATRICES - 1))
            return bad(r);
        u8 *m = r->set->matrix[number];
        memset(m, 128, TAFFO_MATRIX_BYTES);
        r->set->matrix_exists |= 1ull << number;
        i32 lines = 0;
        while ((got = ink_text_next(&r->t)) > 0 && !ink_text_blank_or_comment(&r->t)) {
            i32 v[16];
            if (lines == TAFFO_MATRIX_BYTES / 16 || r->t.line[0] == '[' || !ink_read_ints(r->t.line, v, 16, 0, 255))
                return bad(r);
            for (int i = 0; i < 16; i++)
                m[lines * 16 + i] = (u8)v[i];
            lines++;
        }
        if (got > 0)
            got = next_content(r);
    }
    return got;
}

// Every ink's entries name existing masks, and an ink with entries an existing matrix.
int cross_check(ht_reader *r)
{
    const taffo_halftone_set *s = r->set;
    for (int i = 0; i < INK_COUNT; i++) {
        const taffo_ink_rasters *k = &s->ink[i];
        if (k->count && !(s->matrix_exists >> k->matrix & 1))
            return bad(r);
        for (int e = 0; e < k->count; e++)
            if (!(s->mask_exists >> k->entry[e].mask & 1))
                return bad(r);
    }
    return 1;
}

u16 count_of(u64 exists)
{
    u16 n = 0;
    for (int i = 0; i < 64; i++)
        if (exists >> i & 1)
            n = (u16)(i + 1);
    return n;
}

int (*const SECTIONS[3])(ht_reader *) = {rasters, masks, matrices};

}  // namespace

int taffo_make_ed_mask(u8 *mask, const i32 weights[7], i32 remainder, int eddy, const char *name)
{
    i32 sum = 0;
    for (int k = 0; k < 7; k++)
        sum += weights[k];
    if (sum == 0)
        return err_issue_sd(ERR_HS_TABLE_LINE, name ? name : "", 0), 0;
    if (remainder < 0 || remainder > 6)
        return err_issue_s(ERR_HT_FILE, name ? name : ""), 0;
    for (i32 e = -128; e < 128; e++) {
        i32 d[7], total = 0;
        for (int k = 0; k < 7; k++) {
            d[k] = weights[k] * e * 2 / sum;
            total += d[k];
        }
        d[remainder] += 2 * e - total;
        for (int k = 0; k < 7; k++) {
            if (eddy)
                d[k] = d[k] < 0 ? (i32)((u32)d[k] | ~0x3fu) : (d[k] & 0x3f);
            mask[256 * k + (e & 0xff)] = (u8)d[k];
        }
    }
    return 1;
}

int taffo_halftone_defaults(taffo_halftone_set *set, int eddy)
{
    memset(set, 0, sizeof *set);
    memset(set->matrix[0], 128, TAFFO_MATRIX_BYTES);
    if (!taffo_make_ed_mask(set->mask[0], DEFAULT_WEIGHTS, DEFAULT_REMAINDER, eddy, nullptr))
        return 0;
    set->matrix_exists = set->mask_exists = 1;
    set->matrix_count = set->mask_count = 1;
    for (taffo_ink_rasters &k : set->ink) {
        k.count = 1;
        k.entry[0] = {TAFFO_FORWARD, 0};
    }
    return 1;
}

int taffo_halftone_parse(taffo_halftone_set *set, stream *s, const char *name, int eddy)
{
    ht_reader r = {set, {}, eddy};
    ink_text_start(&r.t, s, name);
    int section = -1;
    int got = next_content(&r);
    while (got > 0) {
        int h = 0;
        while (h < 3 && strcmp(r.t.line, HEADERS[h]) != 0)
            h++;
        if (h == 3 || h <= section)
            return bad(&r), 0;
        section = h;
        got = SECTIONS[h](&r);
    }
    if (got < 0)
        return 0;
    if (section != 2)
        return bad(&r), 0;
    set->matrix_count = count_of(set->matrix_exists);
    set->mask_count = count_of(set->mask_exists);
    return cross_check(&r) > 0;
}

taffo_halftone_set *taffo_init_halftone(const char *file_name, int eddy)
{
    taffo_halftone_set *set = (taffo_halftone_set *)lib_alloc_or_fail(sizeof *set);
    if (!set)
        return nullptr;
    int ok = taffo_halftone_defaults(set, eddy);
    if (ok && file_name) {
        int allowed = cnf_check(file_name, "rb");
        stream *s = allowed ? stream_open(rip.general_chain, file_name, "rb") : nullptr;
        if (allowed && !s && err_replaceable())
            err_issue_s(ERR_HT_OPEN, file_name);
        ok = s && taffo_halftone_parse(set, s, file_name, eddy);
        if (s && stream_close(s) != 0 && ok)
            ok = (err_issue_s(ERR_HT_CLOSE, file_name), 0);
    }
    if (!ok) {
        lib_free(set);
        return nullptr;
    }
    return set;
}

void taffo_halftone_free(taffo_halftone_set *set) { lib_free(set); }

i32 taffo_matrix_row(i32 line) { return (i32)((u32)line % TAFFO_MATRIX_SIDE); }

const taffo_raster_entry *taffo_raster_entry_of(const taffo_halftone_set *set, int ink, i32 line)
{
    const taffo_ink_rasters *k = &set->ink[ink];
    return &k->entry[k->count ? (u32)line % k->count : 0];
}

int taffo_select_kind(const taffo_halftone_set *set, i32 line, i32 direction, u32 *ink_mask, i32 lines)
{
    for (int i = 0; i < INK_COUNT; i++) {
        if (!(*ink_mask >> i & 1))
            continue;
        const taffo_ink_rasters *k = &set->ink[i];
        bool found = false;
        // The entries repeat with the count, so more lines than entries look at nothing new.
        i32 look = k->count && lines > 0 ? (lines < k->count ? lines : k->count) : 0;
        for (i32 j = 0; j < look && !found; j++)
            found = k->entry[((u32)line + (u32)j) % k->count].direction == direction;
        if (!found)
            *ink_mask &= ~(1u << i);
    }
    return *ink_mask != 0;
}
