// Opening a TrueType font or collection: the directory, the tables read at open and checked
// against each other, the family search in collections, fonts that need their instructions,
// the font description, closing, and the driver's glyph handles.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/ros/ros.h"
#include "pfvra/ttf/ttf_private.h"
#include "platform/win32/win32.h"

const char ttf_tags[TT_TABLE_COUNT][5] = {"cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name",
                                          "post", "OS/2", "cvt ", "fpgm", "hdmx", "kern", "LTSH", "mort",
                                          "prep", "VDMX", "PCLT", "vhea", "vmtx", "GSUB"};

// At most this many table records are examined: the directory is one read of 812 bytes.
#define DIRECTORY_RECORDS 50
#define DIRECTORY_BYTES (12 + 16 * DIRECTORY_RECORDS)
// A collection of more fonts than this is refused.
#define MAX_COLLECTION_FONTS 65535u

// ---- Reading ----

int ttf_read_at(void *buffer, stream *file, u32 length, u32 offset, const char *)
{
    if (offset > (u32)INT32_MAX || stream_seek(file, (i32)offset, 0) != 0)
        return TTF_READ_NONE;
    if (length == 0)
        return TTF_READ_OK;
    u32 got = stream_read(buffer, 1, length, file);
    return got == length ? TTF_READ_OK : got > 0 ? TTF_READ_SHORT : TTF_READ_NONE;
}

// The error argument of a tag: the control value table's is given without its blank.
static const char *tag_text(i32 tag) { return tag == TT_CVT ? "cvt" : ttf_tags[tag]; }

int ttf_table_error(ttf_font *f, i32 tag) { return err_issue_ss(ERR_TTF_TABLE_READ, f->name, tag_text(tag)), 0; }

static int bad_table(ttf_font *f, const char *tag) { return err_issue_ss(ERR_TTF_BAD_TABLE, f->name, tag), 0; }

// A table (at most `cap` bytes of it when cap is not 0) in a new pool block.  A table that
// reaches past the end of the file cannot be read.
u8 *ttf_read_table(ttf_font *f, i32 tag, u32 cap)
{
    const ttf_table &t = f->tables[tag];
    u32 length = cap && t.length > cap ? cap : t.length;
    if (t.offset > f->file_length || length > f->file_length - t.offset)
        return ttf_table_error(f, tag), nullptr;
    u8 *data = (u8 *)lib_alloc_or_fail(length);
    if (data && ttf_read_at(data, f->file, length, t.offset, f->name) != TTF_READ_OK) {
        lib_free(data);
        return ttf_table_error(f, tag), nullptr;
    }
    return data;
}

// A fixed-size part of a table at the start of the table into `out`; the table must hold it.
static int read_fixed(ttf_font *f, i32 tag, u8 *out, u32 length)
{
    const ttf_table &t = f->tables[tag];
    if (t.length < length)
        return bad_table(f, ttf_tags[tag]);
    if (t.offset > f->file_length || length > f->file_length - t.offset ||
        ttf_read_at(out, f->file, length, t.offset, f->name) != TTF_READ_OK)
        return ttf_table_error(f, tag);
    return 1;
}

// ---- The directory ----

struct directory {
    u8 bytes[DIRECTORY_BYTES];
    u32 records;   // records examined: min(numTables, 50)
};

// Reads the directory at `offset`: 0 read, 1 too short to be a font directory, 2 unreadable.
static int read_directory(ttf_font *f, u32 offset, directory *d)
{
    u32 room = f->file_length > offset ? f->file_length - offset : 0;
    u32 want = room < DIRECTORY_BYTES ? room : DIRECTORY_BYTES;
    if (want < 12)
        return want == 0 ? 2 : 1;
    memset(d->bytes, 0, sizeof d->bytes);
    if (ttf_read_at(d->bytes, f->file, want, offset, f->name) != TTF_READ_OK)
        return 2;
    u32 n = ttf_u16(d->bytes + 4);
    d->records = n < DIRECTORY_RECORDS ? n : DIRECTORY_RECORDS;
    return 12 + 16 * d->records <= want ? 0 : 1;
}

static const u8 *find_record(const directory *d, const char *tag)
{
    for (u32 i = 0; i < d->records; i++)
        if (memcmp(d->bytes + 12 + 16 * i, tag, 4) == 0)
            return d->bytes + 12 + 16 * i;
    return nullptr;
}

static bool is_truetype(const directory *d) { return find_record(d, "cmap") && find_record(d, "glyf"); }

// Locates the 22 tables; a missing required table fails with 605034.
static int locate_tables(ttf_font *f, const directory *d)
{
    for (i32 i = 0; i < TT_TABLE_COUNT; i++) {
        const u8 *r = find_record(d, ttf_tags[i]);
        if (!r && i < TT_REQUIRED_TABLES)
            return err_issue_ss(ERR_TTF_MISSING_TABLE, f->name, ttf_tags[i]), 0;
        f->tables[i] = r ? ttf_table{ttf_u32(r + 8), ttf_u32(r + 12)} : ttf_table{0, 0};
    }
    return 1;
}

// ---- Collections ----

// The family a "[font]" name asks for (the text after "[font]" and one "@"; or the value of its
// "family" property), in `out`; false when the name does not begin with "[font]".
static bool font_family(const char *name, char *out, size_t room)
{
    if (strncmp(name, "[font]", 6) != 0)
        return false;
    const char *p = name + 6;
    if (*p == '@')
        p++;
    while (*p == ' ' || *p == '\t')
        p++;
    const char *end = p + strlen(p);
    if (strncmp(p, "family", 6) == 0) {
        p += 6;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '=')
            p++;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '@')
            p++;
        const char *semi = strchr(p, ';');
        end = semi ? semi : p + strlen(p);
    }
    size_t n = (size_t)(end - p) < room - 1 ? (size_t)(end - p) : room - 1;
    memcpy(out, p, n);
    out[n] = 0;
    return true;
}

// The family as UTF-16 in the file's byte order, from the library's local text encoding.
static u32 family_utf16be(const char *family, u8 *out, u32 room_units)
{
    int number = 0, fam = 0, id = 0;
    ros_local_encoding((int)GetACP(), &number, &fam, &id);
    u16 units[256];
    int count = (int)(room_units < 256 ? room_units : 256);
    ROS_convert_to_UNICODE(family, count, (int)strlen(family), fam, id, &count, units);
    for (int i = 0; i < count; i++)
        out[2 * i] = (u8)(units[i] >> 8), out[2 * i + 1] = (u8)units[i];
    return (u32)count * 2;
}

// Whether the naming table of the font whose tables are located in f has a full name (name ID 4)
// equal to the family, as bytes or as UTF-16.  0 no, 1 yes, -1 failed (error recorded).
static int has_full_name(ttf_font *f, const char *family, const u8 *wide, u32 wide_length)
{
    const ttf_table &t = f->tables[TT_NAME];
    u8 *name = ttf_read_table(f, TT_NAME, 0);
    if (!name)
        return -1;
    int found = 0;
    u32 family_length = (u32)strlen(family);
    u32 count = t.length >= 6 ? ttf_u16(name + 2) : 0, storage = t.length >= 6 ? ttf_u16(name + 4) : 0;
    for (u32 i = 0; i < count && 6 + 12 * (i + 1) <= t.length && !found; i++) {
        const u8 *r = name + 6 + 12 * i;
        u32 length = ttf_u16(r + 8), at = storage + ttf_u16(r + 10);
        if (ttf_u16(r + 6) != 4 || at > t.length || length > t.length - at)
            continue;
        found = (length == family_length && memcmp(name + at, family, length) == 0) ||
                (length == wide_length && memcmp(name + at, wide, length) == 0);
    }
    lib_free(name);
    return found;
}

// The family search: the first font of the collection with that full name, else the last one
// (whose directory d holds on entry).
static int search_family(ttf_font *f, const char *family, const u8 *offsets, u32 count, directory *d)
{
    u8 wide[512];
    u32 wide_length = family_utf16be(family, wide, 256);
    directory each;
    for (u32 i = 0; i < count; i++) {
        u32 base = ttf_u32(offsets + 4 * i);
        if (read_directory(f, base, &each) != 0)
            return err_issue_s(ERR_TTF_DIRECTORY, f->name), FH_OPEN_BROKEN;
        if (!locate_tables(f, &each))
            return FH_OPEN_BROKEN;
        int match = has_full_name(f, family, wide, wide_length);
        if (match < 0)
            return FH_OPEN_BROKEN;
        if (match) {
            f->base = base;
            *d = each;
            return FH_OPEN_OK;
        }
    }
    return locate_tables(f, d) ? FH_OPEN_OK : FH_OPEN_BROKEN;
}

// Picks the font of a collection: the first whose full name is the family of a "[font]" name,
// else the last.  Leaves the chosen font's directory in d, its offset in f->base and its tables
// located.  The last font decides whether the collection is one of TrueType fonts.
static int pick_from_collection(ttf_font *f, const u8 *header, directory *d)
{
    u32 count = ttf_u32(header + 8);
    if (count == 0 || count > MAX_COLLECTION_FONTS || 12 + 4 * (u64)count > f->file_length)
        return bad_table(f, "ttcf"), FH_OPEN_BROKEN;
    u8 *offsets = (u8 *)lib_alloc_or_fail(4 * count);
    if (!offsets)
        return FH_OPEN_BROKEN;
    int answer = FH_OPEN_BROKEN;
    char family[256];
    if (ttf_read_at(offsets, f->file, 4 * count, 12, f->name) != TTF_READ_OK) {
        err_issue_s(ERR_TTF_DIRECTORY, f->name);
    } else if (int r = read_directory(f, f->base = ttf_u32(offsets + 4 * (count - 1)), d); r == 2) {
        err_issue_s(ERR_TTF_DIRECTORY, f->name);
    } else if (r == 1 || !is_truetype(d)) {
        answer = FH_OPEN_NOT_MINE;
    } else if (!font_family(f->name, family, sizeof family)) {
        answer = locate_tables(f, d) ? FH_OPEN_OK : FH_OPEN_BROKEN;
    } else {
        answer = search_family(f, family, offsets, count, d);
    }
    lib_free(offsets);
    return answer;
}

// ---- Tables read at open ----

static int read_maxp(ttf_font *f)
{
    u8 b[32];
    if (!read_fixed(f, TT_MAXP, b, sizeof b))
        return 0;
    f->num_glyphs = ttf_u16(b + 4);
    f->max_points = ttf_u16(b + 6);
    f->max_contours = ttf_u16(b + 8);
    f->max_composite_points = ttf_u16(b + 10);
    f->max_twilight_points = ttf_u16(b + 16);
    f->max_storage = ttf_u16(b + 18);
    f->max_function_defs = ttf_u16(b + 20);
    f->max_instruction_defs = ttf_u16(b + 22);
    f->stack_size = (u32)ttf_u16(b + 24) + 1;
    f->max_component_depth = ttf_u16(b + 30);
    if (f->max_composite_points < f->max_points)
        f->max_composite_points = f->max_points;
    return f->num_glyphs > 0 ? 1 : bad_table(f, "maxp");
}

static int read_head(ttf_font *f, int *long_offsets)
{
    u8 b[54];
    if (!read_fixed(f, TT_HEAD, b, sizeof b))
        return 0;
    f->units_per_em = ttf_u16(b + 18);
    f->mac_style = ttf_u16(b + 44);
    *long_offsets = ttf_i16(b + 50) != 0;
    return f->units_per_em >= 16 && f->units_per_em <= 16384 ? 1 : bad_table(f, "head");
}

// Glyph offsets from "loca": absolute, each kept inside "glyf".
static int read_loca(ttf_font *f, int long_offsets)
{
    u32 n = (u32)f->num_glyphs + 1, size = long_offsets ? 4 : 2;
    if (f->tables[TT_LOCA].length < n * size)
        return bad_table(f, "loca");
    u8 *loca = ttf_read_table(f, TT_LOCA, n * size);
    if (!loca)
        return 0;
    f->glyph_offsets = (u32 *)lib_alloc_or_fail(n * 4);
    const ttf_table &glyf = f->tables[TT_GLYF];
    u32 in_file = glyf.offset <= f->file_length ? f->file_length - glyf.offset : 0;
    u32 glyf_length = glyf.length < in_file ? glyf.length : in_file;
    f->glyf_end = glyf.offset + glyf_length;
    for (u32 i = 0; f->glyph_offsets && i < n; i++) {
        u32 at = long_offsets ? ttf_u32(loca + 4 * i) : 2u * ttf_u16(loca + 2 * i);
        f->glyph_offsets[i] = glyf.offset + (at < glyf_length ? at : glyf_length);
    }
    lib_free(loca);
    return f->glyph_offsets != nullptr;
}

// Horizontal or vertical metrics: `count` long metrics at the start of the table, then one
// bearing per further glyph.
static int read_metrics(ttf_font *f, i32 header_tag, i32 tag, i16 **advances, i16 **bearings)
{
    u8 b[36];
    if (!read_fixed(f, header_tag, b, sizeof b))
        return 0;
    if (header_tag == TT_HHEA) {
        f->ascender = ttf_i16(b + 4);
        f->descender = ttf_i16(b + 6);
        f->line_gap = ttf_i16(b + 8);
    }
    u32 ng = f->num_glyphs, count = ttf_u16(b + 34);
    u32 need = count >= ng ? 4 * ng : 4 * count + 2 * (ng - count);
    if (count == 0)
        return bad_table(f, ttf_tags[header_tag]);
    if (f->tables[tag].length < need)
        return bad_table(f, ttf_tags[tag]);
    u8 *t = ttf_read_table(f, tag, need);
    *advances = (i16 *)lib_alloc_or_fail(ng * 2);
    *bearings = (i16 *)lib_alloc_or_fail(ng * 2);
    bool ok = t && *advances && *bearings;
    for (u32 i = 0; ok && i < ng; i++) {
        u32 last = count - 1;
        (*advances)[i] = ttf_i16(t + 4 * (i < count ? i : last));
        (*bearings)[i] = i < count ? ttf_i16(t + 4 * i + 2) : ttf_i16(t + 4 * count + 2 * (i - count));
    }
    lib_free(t);
    return ok;
}

static int read_vertical(ttf_font *f)
{
    if (!f->tables[TT_VHEA].length || !f->tables[TT_VMTX].length)
        return 1;
    f->y_max = (i16 *)lib_calloc_or_fail(f->num_glyphs, 2);
    return f->y_max && read_metrics(f, TT_VHEA, TT_VMTX, &f->advance_heights, &f->top_side_bearings);
}

// A program's bytes; the control value program reports its failure as 604033.
static u8 *read_program(ttf_font *f, i32 tag)
{
    const ttf_table &t = f->tables[tag];
    bool inside = t.offset <= f->file_length && t.length <= f->file_length - t.offset;
    u8 *code = inside ? (u8 *)lib_alloc_or_fail(t.length) : nullptr;
    if (code && ttf_read_at(code, f->file, t.length, t.offset, f->name) == TTF_READ_OK)
        return code;
    lib_free(code);
    if (inside && !code)
        return nullptr;
    if (tag == TT_PREP)
        return err_issue_ss(ERR_TTF_PREP_READ, f->name, "CVT"), nullptr;
    return ttf_table_error(f, tag), nullptr;
}

// The control values and both programs, then the interpreter's set-up with the font program.
static int read_hinting(ttf_font *f)
{
    ttf_hint_font &h = f->hint;
    h = ttf_hint_font{};
    h.name = f->name;
    h.units_per_em = f->units_per_em;
    h.max_points = f->max_points;
    h.max_contours = f->max_contours;
    h.max_composite_points = f->max_composite_points;
    h.max_component_depth = f->max_component_depth;
    h.max_twilight_points = f->max_twilight_points;
    h.max_storage = f->max_storage;
    h.max_function_defs = f->max_function_defs;
    h.max_instruction_defs = f->max_instruction_defs;
    h.stack_size = f->stack_size;
    if (f->tables[TT_CVT].length >= 2) {
        u8 *raw = ttf_read_table(f, TT_CVT, 0);
        if (!raw)
            return 0;
        h.cvt_count = f->tables[TT_CVT].length / 2;
        f->cvt = (i16 *)raw;   // converted in place
        for (u32 i = 0; i < h.cvt_count; i++)
            f->cvt[i] = ttf_i16(raw + 2 * i);
        h.cvt = f->cvt;
    }
    if (f->tables[TT_FPGM].length) {
        if (!(f->fpgm = read_program(f, TT_FPGM)))
            return 0;
        h.fpgm = f->fpgm;
        h.fpgm_length = f->tables[TT_FPGM].length;
    }
    if (f->tables[TT_PREP].length) {
        if (!(f->prep = read_program(f, TT_PREP)))
            return 0;
        h.prep = f->prep;
        h.prep_length = f->tables[TT_PREP].length;
    }
    if (ttf_hint_setup(&h))
        return 1;
    if (!err_pending())
        err_issue_s(ERR_TTF_FONT_PROGRAM, f->name);
    return 0;
}

// Fonts whose glyphs come out right only through their instructions: by OS/2 vendor "DYNA", or
// by the full-width family record of a well-known Japanese font.
static int read_os2_vendor(ttf_font *f)
{
    if (!f->tables[TT_OS2].length)
        return 1;
    u8 *os2 = ttf_read_table(f, TT_OS2, 86);
    if (!os2)
        return 0;
    u32 length = f->tables[TT_OS2].length < 86 ? f->tables[TT_OS2].length : 86;
    if (length >= 62 && memcmp(os2 + 58, "DYNA", 4) == 0)
        f->tricky = 1;
    lib_free(os2);
    return 1;
}

static const u8 tricky_family[10] = {0xFF, 0x2D, 0xFF, 0x33, 0x00, 0x20, 0x66, 0x0E, 0x67, 0x1D};

// The naming table: its records must lie inside it; a tricky family record ends the walk.
static int check_names(ttf_font *f, const u8 *name, u32 length)
{
    if (length <= 5)
        return err_issue_s(ERR_TTF_NAME_SHORT, f->name), 0;
    u32 count = ttf_u16(name + 2), storage = ttf_u16(name + 4);
    if (6 + 12 * count > length)
        return err_issue_s(ERR_TTF_NAME_RECORDS, f->name), 0;
    for (u32 i = 0; i < count; i++) {
        const u8 *r = name + 6 + 12 * i;
        u32 size = ttf_u16(r + 8), at = storage + ttf_u16(r + 10);
        if (at > length || size > length - at)
            return err_issue_s(ERR_TTF_NAME_RECORDS, f->name), 0;
        if (ttf_u16(r + 6) == 1 && size == 10 && memcmp(name + at, tricky_family, 10) == 0) {
            f->tricky = 1;
            break;
        }
    }
    return 1;
}

// ---- Driver slots of this file ----

static void ttf_close(fh_font *font)
{
    ttf_font *f = ttf_of(font);
    ttf_hint_free(&f->hint);
    lib_free(f->cvt);
    lib_free(f->fpgm);
    lib_free(f->prep);
    lib_free(f->kern_horizontal);
    lib_free(f->kern_vertical);
    lib_free(f->vertical_substitutes);
    lib_free(f->glyph_offsets);
    lib_free(f->advance_widths);
    lib_free(f->left_side_bearings);
    lib_free(f->x_min);
    lib_free(f->advance_heights);
    lib_free(f->top_side_bearings);
    lib_free(f->y_max);
    ttf_free_scratch(f);
    lib_free(f->name);
    lib_free(f);
}

static int ttf_info(fh_font *font, font_description *out)
{
    ttf_font *f = ttf_of(font);
    font_description d = {};
    strcpy(d.type, "TrueType");
    strcpy(d.format_name, "TrueType");
    d.ascender = (f64)f->ascender / f->units_per_em;
    d.descender = (f64)f->descender / f->units_per_em;
    d.ascender_units = f->ascender;
    d.descender_units = f->descender;
    d.line_gap = f->line_gap;
    d.units_per_em = f->units_per_em;
    d.win_ascent = f->ascender;
    d.win_descent = -f->descender;
    if (f->tables[TT_OS2].length) {
        u8 *os2 = ttf_read_table(f, TT_OS2, 86);
        if (!os2)
            return 0;
        u32 n = f->tables[TT_OS2].length;
        if (n >= 30)
            d.strikeout_width = ttf_i16(os2 + 26), d.strikeout_pos = ttf_i16(os2 + 28);
        if (n >= 42)
            memcpy(d.panose, os2 + 32, 10);
        if (n >= 78)
            d.win_ascent = ttf_u16(os2 + 74), d.win_descent = ttf_u16(os2 + 76);
        lib_free(os2);
    }
    u8 *post = ttf_read_table(f, TT_POST, 32);
    if (!post)
        return 0;
    if (f->tables[TT_POST].length >= 12) {
        d.italic_angle = (f64)(i32)ttf_u32(post + 4) / 65536.0;
        d.underline_pos = ttf_i16(post + 8);
        d.underline_width = ttf_i16(post + 10);
    }
    lib_free(post);
    *out = d;
    return 1;
}

static fh_glyph ttf_glyph(fh_font *font, i32 slot, i32, int)
{
    ttf_font *f = ttf_of(font);
    if (slot < 0 || slot >= f->num_glyphs)
        return err_issue_sd(ERR_TTF_BAD_SLOT, f->name, slot), nullptr;
    return &f->glyph_offsets[slot];
}

static void ttf_release_glyph(fh_font *, fh_glyph) {}

static int ttf_glyph_count(fh_font *font, i32 *out)
{
    *out = ttf_of(font)->num_glyphs;
    return 1;
}

static const font_driver_ops ttf_ops = {ttf_info,         ttf_kern,        ttf_close,           ttf_glyph,
                                        ttf_release_glyph, ttf_char_metrics, ttf_raw_metrics,     ttf_glyph_path,
                                        ttf_glyph_bitmap, ttf_glyph_sorted_path, ttf_glyph_alpha, ttf_glyph_count};

const fh_driver ttf_font_driver = {"TrueType", ttf_open, nullptr};

// ---- Opening ----

static u32 file_length(stream *file)
{
    if (stream_seek(file, 0, 2) != 0)
        return 0;
    i32 n = stream_tell(file);
    return n > 0 ? (u32)n : 0;
}

// Every table the font keeps, in the order the checks depend on.
static int read_tables(ttf_font *f)
{
    int long_offsets = 0;
    if (!read_maxp(f) || !read_head(f, &long_offsets))
        return 0;
    u8 *name = ttf_read_table(f, TT_NAME, 0);
    if (!name)
        return 0;
    u32 name_length = f->tables[TT_NAME].length;
    int ok = check_names(f, name, name_length) && ttf_read_cmap(f, name, name_length);
    lib_free(name);
    if (!ok || !read_loca(f, long_offsets))
        return 0;
    f->head.ops = &ttf_ops;
    f->head.fill_rule = 1;
    f->head.default_slot = 0;
    f->head.units_per_em = f->units_per_em;
    if (!read_metrics(f, TT_HHEA, TT_HMTX, &f->advance_widths, &f->left_side_bearings))
        return 0;
    if (!(f->x_min = (i16 *)lib_calloc_or_fail(f->num_glyphs, 2)))
        return 0;
    return ttf_read_substitutes(f) && read_vertical(f) && read_os2_vendor(f) && read_hinting(f);
}

// Opens the font: 1 when the file is not TrueType, 2 when it is but cannot be used.
static int open_font(ttf_font *f)
{
    u8 header[12];
    int r = f->file_length >= 12 ? ttf_read_at(header, f->file, 12, 0, f->name) : TTF_READ_SHORT;
    if (r == TTF_READ_NONE)
        return err_issue_s(ERR_TTF_DIRECTORY, f->name), FH_OPEN_BROKEN;
    if (r == TTF_READ_SHORT)
        return FH_OPEN_NOT_MINE;
    directory *d = (directory *)lib_alloc_or_fail(sizeof(directory));
    if (!d)
        return FH_OPEN_BROKEN;
    int answer;
    if (memcmp(header, "ttcf", 4) == 0) {
        answer = pick_from_collection(f, header, d);
    } else {
        r = read_directory(f, 0, d);
        answer = r == 2 ? (err_issue_s(ERR_TTF_DIRECTORY, f->name), FH_OPEN_BROKEN)
                 : r == 1 || !is_truetype(d) ? FH_OPEN_NOT_MINE
                 : locate_tables(f, d)       ? FH_OPEN_OK
                                             : FH_OPEN_BROKEN;
    }
    lib_free(d);
    if (answer == FH_OPEN_OK && !read_tables(f))
        answer = FH_OPEN_BROKEN;
    return answer;
}

int ttf_open(fh_font **out, stream *file, layer *, const char *name)
{
    *out = nullptr;
    ttf_font *f = (ttf_font *)lib_calloc_or_fail(1, sizeof(ttf_font));
    if (!f)
        return FH_OPEN_BROKEN;
    f->file = file;
    f->name = lib_strdup(name);
    if (!f->name) {
        lib_free(f);
        return err_no_memory(), FH_OPEN_BROKEN;
    }
    f->file_length = file_length(file);
    int answer = open_font(f);
    if (answer != FH_OPEN_OK) {
        lib_free(f->head.codes);
        ttf_close(&f->head);
        return answer;
    }
    *out = &f->head;
    return FH_OPEN_OK;
}
