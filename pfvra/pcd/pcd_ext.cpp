// The 64Base extension of a 16Base pack: found beside the pack's folder as
// "<parent>/ipe/<pack name up to its first dot>/64base/info.ic".  "info.ic" lists the three
// components (their area in 64Base pixels, block width, row index and code table) and the files
// that hold the blocks of residuals.  A pack without an extension, or with one that cannot be
// used, stays at 16Base and leaves no error behind.
#include <cstdio>
#include <cstring>
#include <string>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/pcd/pcd_read.h"

#define EXT_INDEX_ROWS 256
#define EXT_TABLE_BYTES 1200
// Index entries name a file with 12 bits, 0 to 4095, so files of a longer list could not be
// addressed.
#define EXT_MAX_FILES 4096

struct pcd_component {
    i32 present;
    i32 width, height, x, y, block;   // in the component's own pixels
    i32 blocks;                       // per row
    u32 index_offset;
    i16 *decoder;
    i32 index_first;                  // first row of the index window, -1 none
    i32 index_rows;
    u8 *index;                        // index_rows x blocks entries of 6 bytes
};

struct pcd_extension {
    stream *info;
    char *info_name;
    pcd_component component[3];
    i32 file_count;
    stream **files;
    // As listed in info.ic; bounds a block that has no later neighbour in its file.
    u32 *lengths;
    u8 scratch[6144 + 2 * 6144 + 8];   // a block's values, then its coded bytes
};

static bool separator(char c) { return c == '/' || c == '\\'; }
static u32 be16(const u8 *p) { return (u32)p[0] << 8 | p[1]; }
static u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

std::string pcd_extension_path(const char *path)
{
    std::string p = path ? path : "";
    size_t slash = std::string::npos;
    for (size_t i = 0; i < p.size(); i++)
        if (separator(p[i]))
            slash = i;
    std::string folder = slash == std::string::npos ? "" : p.substr(0, slash);
    std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
    // With no folder in the name the parent is "..": "img0001.pcd" gives
    // "../ipe/img0001/64base/info.ic", while "/disc/images/img0001.pcd" gives
    // "/disc/ipe/img0001/64base/info.ic".
    std::string parent;
    if (slash == std::string::npos) {
        parent = "..";
    } else {
        size_t up = std::string::npos;
        for (size_t i = 0; i < folder.size(); i++)
            if (separator(folder[i]))
                up = i;
        parent = up == std::string::npos ? "" : folder.substr(0, up);
    }
    std::string stem = file.substr(0, file.find('.'));
    return (parent.empty() ? "" : parent + "/") + "ipe/" + stem + "/64base/info.ic";
}

// Takes an extension at any stage of building: pointers not yet set are null from the zeroed
// allocation, and the info stream belongs to it from the start.
static void extension_free(pcd_extension *x)
{
    if (!x)
        return;
    if (x->info)
        stream_close(x->info);
    for (i32 i = 0; x->files && i < x->file_count; i++)
        if (x->files[i])
            stream_close(x->files[i]);
    for (auto &c : x->component) {
        lib_free(c.decoder);
        lib_free(c.index);
    }
    lib_free(x->files);
    lib_free(x->lengths);
    lib_free(x->info_name);
    lib_free(x);
}

// highest_level is not touched here: level_use_end lowers it after this call, or the pack would
// offer 64Base without an extension.
void pcd_extension_free(pcd_file *f)
{
    extension_free(f->extension);
    f->extension = nullptr;
}

static int read_at(stream *s, u32 offset, void *buf, u32 n)
{
    return stream_seek(s, (i32)offset, SEEK_SET) == 0 && stream_read(buf, 1, n, s) == n;
}

// The index window holding `row` of a component: 256 rows from the row (or ending at it when
// reading upwards), within the component's height.
static int index_window(pcd_extension *x, pcd_component *c, i32 row)
{
    if (c->index && row >= c->index_first && row < c->index_first + c->index_rows)
        return 1;
    i32 first = row, rows = c->height - first < EXT_INDEX_ROWS ? c->height - first : EXT_INDEX_ROWS;
    u32 n = (u32)rows * (u32)c->blocks * 6 + 6;
    if (!c->index && !(c->index = (u8 *)lib_alloc_or_fail((u32)EXT_INDEX_ROWS * (u32)c->blocks * 6 + 6)))
        return 0;
    c->index_first = -1;
    // The first try asks for one entry more than the rows need; when the index ends the file that
    // entry does not exist, and the second try reads just the rows.
    if (!read_at(x->info, c->index_offset + (u32)first * (u32)c->blocks * 6, c->index, n) &&
        !read_at(x->info, c->index_offset + (u32)first * (u32)c->blocks * 6, c->index, n - 6)) {
        if (!stream_check_error(x->info))
            err_issue_s(PCD_ERR_ROW_INDEX, x->info_name);
        return 0;
    }
    c->index_first = first;
    c->index_rows = rows;
    return 1;
}

// Returns 0 only when memory runs out; an entry that cannot be used gives 1 with *usable cleared,
// and the pack then stays at 16Base.
static int read_component(pcd_extension *x, const u8 *e, pcd_component *c, int *usable)
{
    if (e[3] != 1)
        return *usable = 0, 1;
    c->width = (i32)be16(e + 4);
    c->height = (i32)be16(e + 6);
    c->x = (i32)be16(e + 8);
    c->y = (i32)be16(e + 10);
    c->block = (i32)be16(e + 12);
    c->index_offset = be32(e + 14);
    u32 table = be32(e + 18);
    // Zero sizes are refused because block divides below, a block over 6144 would overrun the
    // scratch space, and the area must lie within the 6144 x 4096 frame.
    if (!c->width || !c->height || !c->block || c->block > 6144 || c->x + c->width > 6144 || c->y + c->height > 4096)
        return *usable = 0, 1;
    // Rounded up: width 3000 in blocks of 1024 gives 3, the last one 952 wide.
    c->blocks = (c->width + c->block - 1) / c->block;
    u8 *t = (u8 *)lib_alloc_or_fail(EXT_TABLE_BYTES);
    if (!t)
        return 0;
    stream_seek(x->info, (i32)table, SEEK_SET);
    u32 got = stream_read(t, 1, EXT_TABLE_BYTES, x->info);
    int damaged = 1;
    // The read may stop short at the end of the file, so the bytes obtained must cover the count
    // byte and every code it announces.
    if (got >= 5 && got >= 1 + 4u * (t[0] + 1u))
        c->decoder = pcd_build_decoder(t[0] + 1, t, got, &damaged);
    lib_free(t);
    if (!c->decoder)
        return damaged ? (*usable = 0, 1) : 0;
    // Loading the first rows now shows whether the index can be read before the pack is raised to
    // 64Base.
    if (!index_window(x, c, 0)) {
        err_clear();
        return *usable = 0, 1;
    }
    c->present = 1;
    return 1;
}

// The three components' areas agree: chroma at the luma's offsets and half its size.
static bool areas_agree(const pcd_component *c)
{
    for (int k = 1; k < 3; k++)
        if (c[k].x * 2 != c[0].x || c[k].y * 2 != c[0].y || c[k].width * 2 != c[0].width ||
            c[k].height * 2 != c[0].height)
            return false;
    return true;
}

// The names come from info.ic and are joined to its folder, so a name that could lead elsewhere is
// refused: an empty one, ".", or one with "..", a separator or a colon.
static bool plain_name(const char *n)
{
    if (!*n || !strcmp(n, ".") || strstr(n, ".."))
        return false;
    for (const char *p = n; *p; p++)
        if (separator(*p) || *p == ':')
            return false;
    return true;
}

static int open_files(pcd_extension *x, const std::string &folder, u32 list, int *usable)
{
    u8 head[2];
    if (!read_at(x->info, list, head, 2))
        return *usable = 0, 1;
    i32 n = (i32)be16(head);
    if (n < 1 || n > EXT_MAX_FILES)
        return *usable = 0, 1;
    x->files = (stream **)lib_calloc_or_fail((u32)n, sizeof(stream *));
    x->lengths = (u32 *)lib_calloc_or_fail((u32)n, 4);
    if (!x->files || !x->lengths)
        return 0;
    // Set after both arrays exist, with null streams throughout, so extension_free can close the
    // files opened so far when a later one fails.
    x->file_count = n;
    for (i32 i = 0; i < n; i++) {
        u8 e[16];
        if (!read_at(x->info, list + 2 + 16 * (u32)i, e, 16))
            return *usable = 0, 1;
        char name[13];
        // The 12-byte field may be full, with no ending zero, so one is added; capitals become
        // small letters before the file is opened.
        memcpy(name, e, 12);
        name[12] = 0;
        for (char *p = name; *p; p++)
            *p = (char)(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
        if (!plain_name(name))
            return *usable = 0, 1;
        x->lengths[i] = be32(e + 12);
        std::string path = folder + "/" + name;
        if (!(x->files[i] = stream_open(rip.general_chain, path.c_str(), "rb")))
            return *usable = 0, 1;
    }
    return 1;
}

int pcd_find_extension(pcd_file *f)
{
    // Only a 16Base pack is searched for; one already at 64Base has its extension, and lower packs
    // get none.
    if (f->highest_level != PCD_LEVEL_16BASE)
        return f->highest_level == PCD_LEVEL_64BASE;
    std::string path = pcd_extension_path(f->name);
    stream *info = stream_open(rip.general_chain, path.c_str(), "rb");
    if (!info) {
        err_clear();
        return 0;
    }
    pcd_extension *x = (pcd_extension *)lib_calloc_or_fail(1, sizeof(pcd_extension));
    if (!x) {
        stream_close(info);
        return 0;
    }
    x->info = info;
    for (auto &c : x->component)
        c.index_first = -1;
    // Two results are kept apart: usable 0 with ok 1 means the extension does not fit and errors
    // are cleared below, while ok 0 means memory ran out and the error stays.
    int usable = (x->info_name = lib_strdup(path.c_str())) != nullptr, ok = usable;
    if (!usable)
        err_no_memory();
    u8 head[60];
    if (usable && !read_at(info, 0, head, 60))
        usable = 0;
    if (usable) {
        u32 dir = be32(head + 44), list = be32(head + 48);
        u8 count[2];
        if (!read_at(info, dir, count, 2))
            usable = 0;
        u32 at = dir + 2;
        for (u32 i = 0, n = usable ? be16(count) : 0; usable && ok && i < n; i++) {
            u8 e[22];
            // The first two bytes give the entry's size; a size of zero would keep the loop on the
            // same entry.
            if (!read_at(info, at, e, 22) || be16(e) == 0) {
                usable = 0;
                break;
            }
            if (e[2] <= 2 && !x->component[e[2]].present)
                ok = read_component(x, e, &x->component[e[2]], &usable);
            at += be16(e);
            if (x->component[0].present && x->component[1].present && x->component[2].present)
                break;
        }
        usable = usable && ok && x->component[0].present && x->component[1].present && x->component[2].present &&
                 areas_agree(x->component);
        std::string folder = path.substr(0, path.rfind('/'));
        if (usable)
            ok = open_files(x, folder, list, &usable);
    }
    if (!usable || !ok) {
        extension_free(x);
        if (ok)
            err_clear();
        return 0;
    }
    // The pack changes only here, after everything has been opened, so a failed search leaves it
    // at 16Base.
    f->extension = x;
    f->highest_level = PCD_LEVEL_64BASE;
    return 1;
}

// ---- residuals ----

// Adds the residuals of component k's row `row` (in the component's pixels, counted from the top
// of the level) to out, which holds columns [first, first + count) of that level's row.
int pcd_extension_add(pcd_file *f, int k, i32 row, i32 first, i32 count, u8 *out)
{
    pcd_extension *x = f->extension;
    u8 *values = x->scratch;
    pcd_component *c = &x->component[k];
    // Rows and columns outside the component's area carry no residuals: out keeps its enlarged
    // samples and the call succeeds.
    i32 ar = row - c->y;
    if (ar < 0 || ar >= c->height)
        return 1;
    i32 from = first > c->x ? first - c->x : 0, to = first + count - c->x;
    to = to < c->width ? to : c->width;
    if (from >= to)
        return 1;
    if (!index_window(x, c, ar))
        return 0;
    const u8 *index = c->index + (size_t)(ar - c->index_first) * c->blocks * 6;
    for (i32 b = from / c->block; b * c->block < to; b++) {
        // An entry holds the file number in the low 4 bits of byte 0 and in byte 1, then a 4-byte
        // offset: 01 02 00 00 10 00 means file 258, offset 4096.
        const u8 *e = index + 6 * b;
        i32 file = (i32)((e[0] & 15) << 8 | e[1]);
        u32 offset = be32(e + 2);
        if (file >= x->file_count)
            return err_issue_sdd(PCD_ERR_BLOCK, x->info_name, (i32)offset, file), 0;
        i32 n = c->width - b * c->block < c->block ? c->width - b * c->block : c->block;
        u32 end = x->lengths[file];
        const u8 *next = b + 1 < c->blocks ? e + 6 : nullptr;
        // A block ends where the next one of the row begins if that lies further on in the same
        // file, else at the file's listed length.
        if (next && (i32)((next[0] & 15) << 8 | next[1]) == file && be32(next + 2) > offset)
            end = be32(next + 2);
        // Codes take at most 2 bytes a value, so n * 2 + 8 bytes are enough and fit behind the
        // values in scratch even for a block of 6144.
        u32 want = (u32)n * 2 + 8;
        // The first 6 bytes of a block are skipped: offset 400 and end 1000 leave 594.
        u32 have = end > offset + 6 ? end - offset - 6 : 0;
        have = have < want ? have : want;
        u8 *data = values + 6144;
        stream *s = x->files[file];
        if (!have || !read_at(s, offset + 6, data, have)) {
            if (!stream_check_error(s))
                err_issue_sd(PCD_ERR_BLOCK_SHORT, x->info_name, (i32)offset);
            return 0;
        }
        u32 used;
        // Codes can only be decoded in sequence, so the whole block is decoded even when the
        // caller wants part of it. On failure out may already hold residuals of earlier blocks, so
        // callers must discard it.
        if (!pcd_huffman_decode(data, data + have, 0, n, values, c->decoder, &used))
            return err_issue_sdd(PCD_ERR_RESIDUAL, x->info_name, 5 + k, row), 0;
        for (i32 i = 0; i < n; i++) {
            i32 col = c->x + b * c->block + i - first;
            if (col < 0 || col >= count)
                continue;
            i32 v = out[col] + (i8)values[i];
            out[col] = (u8)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    return 1;
}
