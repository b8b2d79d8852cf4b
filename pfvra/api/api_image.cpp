// Exported calls for images, scanners and colour maps: image handles (gob kind 0) opened through
// the image handler registry or made over the caller's memory, their information and property
// lists, the names of readers and scanners, and colour maps made, applied and released.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/icc/icc.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/images.h"
#include "pfvra/images/raster.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/hwops.h"
#include "pfvra/twn/twn.h"

// A counted owner of one converter: new_cmap starts it at one reference, and PF_dec_ref_cmap
// releases the converter together with the last one.
struct cmap {
    csc_converter *converter;
    i32 refcount;
};

static gob *wrap_image(image_source *s)
{
    // A null source passes straight through, so the calls below can wrap an open without testing
    // it first.
    if (!s)
        return nullptr;
    gob *g = gob_handle_new(GOB_IMAGE, s);
    // Without a handle nobody else holds the source, so its reference is dropped here; on success
    // it stays with the handle.
    if (!g)
        image_source_release(s);
    return g;
}

// ---- opening images and scanners ----

PF_API gob *PF_image(const char *name)
{
    if (!name)
        return err_issue(ERR_API_NO_IMAGE_NAME), nullptr;
    return wrap_image(image_handler_open(IMAGE_KIND_FILE, name, nullptr, nullptr, 0));
}

PF_API gob *PF_image_cmap(const char *name, cmap *map)
{
    // One exit for all cases: the caller's reference to map is used up even when the name or the
    // map is refused, so an early return here would leak it.
    gob *g = nullptr;
    if (!name)
        err_issue(ERR_API_NO_IMAGE_NAME);
    else if (map && csc_output_space(map->converter) <= 0)
        err_issue(ERR_API_CMAP_NO_OUTPUT);
    else
        g = wrap_image(image_handler_open(IMAGE_KIND_FILE, name, nullptr, map ? map->converter : nullptr, 0));
    PF_dec_ref_cmap(map);
    return g;
}

// A scanner through the registry of scanner image handlers.  A name that no scanner has first
// registers the sources of the scanner source manager (once per start); a scanner that no
// handler takes is refused with the registry's numbered error.
static image_source *open_scanner(const char *name, csc_converter *c, int space)
{
    if (!twain_scanner_known(name) && !twain_register_sources())
        return nullptr;
    return image_handler_open(IMAGE_KIND_SCANNER, name, nullptr, c, space);
}

PF_API gob *PF_scan(const char *scanner) { return wrap_image(open_scanner(scanner, nullptr, 0)); }

PF_API gob *PF_scan_cmap(const char *scanner, cmap *map)
{
    if (!map)
        return PF_scan(scanner);
    csc_converter *c = map->converter;
    // Only converters that end in Lab are taken for scanners; the error names the space this one
    // gives instead.
    if (csc_output_space(c) != CSC_LAB) {
        const char *out = csc_output_space_name(c);
        return err_issue_s(ERR_API_CMAP_NOT_LAB, out ? out : ""), nullptr;
    }
    // A converter with a known input space is passed on only as that space's number; the converter
    // itself goes to the handler only when its input space has no number.
    int in = csc_input_space(c);
    return wrap_image(in > 0 ? open_scanner(scanner, nullptr, in) : open_scanner(scanner, c, 0));
}

// ---- images over the caller's memory ----

struct memory_source {
    // Must stay the first member: the mem_ functions cast the image_source pointer they are given
    // back to memory_source.
    image_source head;
    image_description description;
    // A copy of the caller's descriptor but not of the pixels: data still points at the caller's
    // memory, which has to stay valid as long as rows may be read.
    memory_image_desc desc;
    i32 space;                  // "CMYK_image_setter" images: "CMY", the space of their converted rows
    i32 setter;                 // four inks through the image setter's conversion
    csc_converter *to_render;   // null until the first row
};

// The card's image-setter conversion of `pixels` pixels of bits-bit samples (four inks, then
// opacity when alpha is set) from bit_offset bits into row: unpacked to bytes, each of the first
// three inks taken together with the fourth (k + x (1 - k)), opacity kept (255 without it; with
// premultiplied set the inks are divided by it first).  A pool block of 4-byte pixels that the
// caller frees, or null after the error.
static u8 *setter_pixels(const u8 *row, u64 bit_offset, u32 pixels, u32 bits, int alpha, int premultiplied)
{
    // Counted in 64 bits so that a large width cannot wrap before the test: 100 pixels with
    // opacity at 8 bits are 500 samples, 4000 bits.
    u64 samples = (u64)pixels * (alpha ? 5 : 4), length = samples * bits;
    // The limit keeps length within its 32-bit cast, and with at least four bits a pixel it also
    // keeps 4 * pixels below from wrapping.
    if (!pixels || length > 0x7FFFFFF8u)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, 0, 0, (i32)pixels), nullptr;
    // The start is split into whole bytes and leftover bits: an offset of 20 bits starts at byte
    // 2, bit 4.
    hwops *l = hwops_create(row + bit_offset / 8, (u32)(bit_offset % 8), (u32)length, nullptr, nullptr);
    if (!l)
        return nullptr;
    // The steps run in the order they are added, so unpacking to bytes has to come before the ink
    // conversion; the first failure ends the list.
    if (!hwops_add_unpack(l, bits, (u32)samples) || !hwops_add_cmyk(l, alpha, premultiplied) ||
        !hwops_run(l, 1, nullptr)) {
        hwops_finish(l);
        return nullptr;
    }
    u8 *data = nullptr;
    u32 n = 0;
    if (!hwops_take_result(l, &data, &n))
        return nullptr;
    // mem_row copies four bytes for each pixel out of this block, so a shorter result is refused
    // rather than read past its end.
    if (n < 4 * pixels) {
        lib_free(data);
        return err_issue_ddd(RASTER_ERR_OUTSIDE, 0, 0, (i32)pixels), nullptr;
    }
    return data;
}

// The same conversion for callers outside this file whose pixels start on a byte; the block
// returned is theirs to free with lib_free.
u8 *img_setter_row_convert(const u8 *bytes, u32 pixels, u32 bits, int has_alpha, int premultiplied)
{
    return setter_pixels(bytes, 0, pixels, bits, has_alpha, premultiplied);
}

static int mem_info(image_source *src, image_description *out)
{
    *out = ((memory_source *)src)->description;
    return 1;
}

// Nothing to prepare, as each row is read from the caller's memory when it is asked for.
static int mem_begin(image_source *, const image_description *) { return 1; }

// Frees the source and its converter only; the pixels belong to the caller. A source whose rows
// were not read has no converter yet.
static void mem_destroy(image_source *src)
{
    memory_source *m = (memory_source *)src;
    if (m->to_render)
        csc_release(m->to_render);
    lib_free(m);
}

// Sample i of a row of bits-bit samples, as 0..255.
static u32 sample(const u8 *row, u64 i, i32 bits)
{
    switch (bits) {
    case 8: return row[i];
    case 16: {
        // Copied out because a row may start at an odd address, where a direct 16-bit read is not
        // allowed everywhere.
        u16 v;
        memcpy(&v, row + 2 * i, 2);
        // Scaled with rounding: 32768 gives (8355840 + 32767) / 65535 = 128.
        return (v * 255u + 32767u) / 65535u;
    }
    default: {
        // Samples of 1, 2 or 4 bits lie high bits first and do not cross a byte. With 2 bits,
        // sample 1 starts at bit 2, is shifted down by 8 - 2 - 2 = 4 and masked with 3; its values
        // 0 to 3 become 0, 85, 170 and 255.
        u64 bit = i * (u64)bits;
        u32 v = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        return v * 255 / ((1u << bits) - 1);
    }
    }
}

// Makes a new strip of count 4-byte pixels: samples are brought to bytes, opacity is divided out
// where it was multiplied in, and the colours are then converted in place to the render space. The
// strip goes to the caller; each failure after it is made drops it first.
static card_buffer *mem_row(image_source *src, i32 row, i32 first, i32 count, i32)
{
    memory_source *m = (memory_source *)src;
    const memory_image_desc &d = m->desc;
    // Written as width - count because first + count could overflow. With width 100 and count 20,
    // first may be 80 at most.
    if (row < 0 || row >= d.height || first < 0 || count < 0 || first > d.width - count)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first, count), nullptr;
    // Made for the first row and kept for the later ones. It comes before the strip, so a failure
    // here has nothing to drop.
    if (!m->to_render && !(m->to_render = csc_to_render_converter(m->space, nullptr)))
        return nullptr;
    card_buffer *b = pixel_strip_new(0, (u32)count);
    if (!b)
        return nullptr;
    u8 *out = (u8 *)b->data;
    // Both factors are widened first, since the offset of a late row in a large image can pass 32
    // bits.
    const u8 *in = (const u8 *)d.data + (size_t)row * (size_t)d.row_bytes;
    i32 samples = d.channels + (d.alpha ? 1 : 0);
    // An empty strip skips this step, because setter_pixels treats zero pixels as an error.
    if (m->setter && count) {
        u8 *px = setter_pixels(in, (u64)first * (u64)samples * (u64)d.bits, (u32)count, (u32)d.bits, d.alpha != 0,
                               d.alpha == 2);
        if (!px) {
            card_buffer_drop(b);
            return nullptr;
        }
        memcpy(out, px, 4 * (size_t)count);
        lib_free(px);
    }
    for (i32 i = 0; !m->setter && i < count; i++) {
        // Index of the pixel's first sample in the row: with first 10, i 2 and four samples a
        // pixel it is 48.
        u64 base = (u64)(first + i) * (u64)samples;
        // Channels the image lacks stay 0, and a pixel without an opacity sample is fully opaque.
        u32 v[4] = {0, 0, 0, 255};
        for (i32 k = 0; k < d.channels && k < 3; k++)
            v[k] = sample(in, base + (u64)k, d.bits);
        // A single channel is repeated into all three colours.
        if (d.channels == 1)
            v[1] = v[2] = v[0];
        if (d.alpha)
            v[3] = sample(in, base + (u64)d.channels, d.bits);
        // Colour 64 at opacity 128 gives (16320 + 64) / 128 = 128. A colour above its opacity is
        // held at 255, and opacity 0 gives 0 instead of a division by zero.
        if (d.alpha == 2)   // premultiplied: the colours are multiplied by opacity
            for (int k = 0; k < 3; k++)
                v[k] = v[3] ? (v[k] > v[3] ? 255 : (v[k] * 255 + v[3] / 2) / v[3]) : 0;
        for (int k = 0; k < 4; k++)
            out[4 * i + k] = (u8)v[k];
    }
    // Input and output are the same interleaved bytes, four apart, so the strip is converted
    // without a second buffer.
    if (!csc_is_identity(m->to_render)) {
        const u8 *ins[4] = {out, out + 1, out + 2, out + 3};
        u8 *outs[4] = {out, out + 1, out + 2, out + 3};
        if (!csc_convert(m->to_render, count, ins, outs, 4, 4)) {
            card_buffer_drop(b);
            return nullptr;
        }
    }
    return b;
}

// mem_info fills two of the entries: the description is set once in PF_load_image and beginning a
// read does not change it.
static const image_source_ops memory_source_ops = {
    mem_info, mem_begin, mem_info, image_no_properties, image_nothing,
    image_nothing, image_clone_count, mem_destroy, mem_row, image_no_leaf,
};

PF_API gob *PF_load_image(const memory_image_desc *desc)
{
    // Writing the resolution tests as !(x > 0) refuses a NaN too, which x <= 0 would let through.
    if (!desc || !desc->data || desc->width <= 0 || desc->height <= 0 || desc->row_bytes <= 0 ||
        !(desc->x_resolution > 0) || !(desc->y_resolution > 0) || desc->alpha < 0 || desc->alpha > 2 ||
        (desc->bits != 1 && desc->bits != 2 && desc->bits != 4 && desc->bits != 8 && desc->bits != 16) ||
        desc->channels < 1 || desc->channels > 4)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_load_image"), nullptr;
    i32 space = csc_space_by_name(desc->colour_space);
    if (space <= 0)
        return err_issue_s(ERR_API_NO_CSPACE, desc->colour_space ? desc->colour_space : ""), nullptr;
    // Four channels and the image setter space go together: this test refuses four channels in
    // another space, the next one refuses that space with fewer.
    if (desc->channels == 4 && space != CSC_CMYK_IMAGE_SETTER)
        return err_issue(ERR_API_FOUR_CHANNELS), nullptr;
    if (space == CSC_CMYK_IMAGE_SETTER && desc->channels < 4)
        return err_issue(ERR_API_SETTER_CHANNELS), nullptr;
    // Compared in bits, so a row that ends inside a byte needs that whole byte: ten 1-bit pixels
    // do not fit a row_bytes of 1 (8 < 10) but fit 2.
    u64 bits = (u64)desc->width * (u64)(desc->channels + (desc->alpha ? 1 : 0)) * (u64)desc->bits;
    if ((u64)desc->row_bytes * 8 < bits)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_load_image"), nullptr;
    // Zeroed memory matters here: a null to_render tells mem_row to make the converter and
    // mem_destroy that there is none.
    memory_source *m = (memory_source *)lib_calloc_or_fail(1, sizeof *m);
    if (!m)
        return nullptr;
    m->head.name = "memory_image";
    // The one reference that wrap_image passes to the handle, or releases if no handle can be
    // made.
    m->head.refcount = 1;
    m->head.ops = &memory_source_ops;
    m->desc = *desc;
    m->setter = space == CSC_CMYK_IMAGE_SETTER;
    // setter_pixels folds the fourth ink into the other three, so the rows that reach the render
    // converter are CMY.
    m->space = m->setter ? CSC_CMY : space;
    image_description &d = m->description;
    image_description_init(&d, desc->width, desc->height);
    d.pixels_per_mm_x = desc->x_resolution;
    d.pixels_per_mm_y = desc->y_resolution;
    // Both cases set IMAGE_RANDOM, since mem_row works out each address from the row number and
    // needs no order of rows.
    if (desc->alpha)
        d.flags |= IMAGE_ALPHA | IMAGE_RANDOM;
    else
        d.flags |= IMAGE_RANDOM;
    d.color_space = m->space;
    d.type_name = "memory_image";
    // Describes the samples as stored, opacity included: RGB with opacity at 8 bits is 32 bits a
    // pixel and 4 channels.
    d.bits_per_pixel = desc->bits * (desc->channels + (desc->alpha ? 1 : 0));
    d.num_channels = desc->channels + (desc->alpha ? 1 : 0);
    return wrap_image(&m->head);
}

// ---- information and properties ----

static image_source *image_of(gob *g)
{
    // A null handle and one of another kind get the same error. The pointer returned is borrowed
    // from the handle and carries no reference of its own.
    if (!g || g->kind != GOB_IMAGE)
        return err_issue(ERR_API_NOT_IMAGE), nullptr;
    return (image_source *)g->body;
}

// The source's description with its size in pixels and millimetres into info; 0 after the error.
static int describe(image_source *s, image_description *d, image_info *info)
{
    if (!s->ops->info(s, d))
        return 0;
    image_description_size(d, &info->width_px, &info->height_px, &info->width_mm, &info->height_mm);
    // A longer type name is cut to the field and still ends in a zero; a missing one gives an
    // empty text.
    snprintf(info->type, sizeof info->type, "%s", d->type_name ? d->type_name : "");
    return 1;
}

static int fill_info(image_source *s, image_info *out)
{
    image_description d;
    return describe(s, &d, out);
}

PF_API int PF_image_info(gob *image, image_info *out)
{
    image_source *s = image_of(image);
    if (!s)
        return 0;
    if (!out)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_image_info"), 0;
    return fill_info(s, out);
}

PF_API int PF_image_file_info(const char *path, image_info *out)
{
    if (!path || !out)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_image_file_info"), 0;
    image_source *s = image_handler_open(IMAGE_KIND_FILE, path, nullptr, nullptr, 0);
    if (!s)
        return 0;
    // The source is open only for this question, so it is released whether or not the description
    // could be read.
    int ok = fill_info(s, out);
    image_source_release(s);
    return ok;
}

// The property list: pairs of pool texts ending in a null name.
struct property_list {
    char **items;
    i32 count, capacity;   // entries (names and values), room
    // Stays set after the first failure and turns later add_pair calls into no-ops, which lets
    // make_properties add its pairs in a row and test once at the end.
    int failed;
};

static int add_pair(property_list *l, const char *name, const char *value)
{
    if (l->failed)
        return 0;
    // Room for the new pair and one null after it. A block of 32 holds 15 pairs: with 30 entries
    // 33 > 32, and the next pair moves the list to a block of 64.
    if (l->count + 3 > l->capacity) {
        i32 cap = l->capacity ? l->capacity * 2 : 32;
        // The zeroed block supplies the null that ends the list, so no terminator is written.
        char **n = (char **)lib_calloc_or_fail((u32)cap, sizeof(char *));
        if (!n)
            return l->failed = 1, 0;
        if (l->items)
            memcpy(n, l->items, sizeof(char *) * (size_t)l->count);
        lib_free(l->items);
        l->items = n;
        l->capacity = cap;
    }
    // Both copies are made before either is stored, so a failure cannot leave a name without its
    // value.
    char *a = lib_strdup(name), *b = lib_strdup(value ? value : "");
    if (!a || !b) {
        lib_free(a), lib_free(b);
        return err_no_memory(), l->failed = 1, 0;
    }
    l->items[l->count++] = a;
    l->items[l->count++] = b;
    return 1;
}

static int visit_property(void *user, const char *name, const char *text, f64 value)
{
    char buf[64];
    // A property without text is a number. It can be printed into a local buffer because add_pair
    // copies it; more than 63 characters are cut off.
    if (!text) {
        snprintf(buf, sizeof buf, "%f", value);
        text = buf;
    }
    return add_pair((property_list *)user, name ? name : "", text);
}

static int make_properties(image_source *s, char ***list)
{
    if (!list)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "properties"), 0;
    *list = nullptr;
    image_description d;
    image_info info;
    if (!describe(s, &d, &info))
        return 0;
    i32 w = info.width_px, h = info.height_px;
    f64 wmm = info.width_mm, hmm = info.height_mm;
    const char *space = csc_space_name(d.color_space);
    // The flags are tried in this order: without IMAGE_ALPHA the other two are not looked at, and
    // bilevel wins over associated.
    const char *alpha = !(d.flags & IMAGE_ALPHA)        ? "None"
                        : (d.flags & IMAGE_BILEVEL)      ? "Bilevel"
                        : (d.flags & IMAGE_ASSOCIATED)   ? "Associated"
                                                         : "Unassociated";
    char v[8][64];
    snprintf(v[0], 64, "%d", w);
    snprintf(v[1], 64, "%d", h);
    snprintf(v[2], 64, "%f", wmm);
    snprintf(v[3], 64, "%f", hmm);
    snprintf(v[4], 64, "%f", d.pixels_per_mm_x);
    snprintf(v[5], 64, "%f", d.pixels_per_mm_y);
    snprintf(v[6], 64, "%d", d.bits_per_pixel);
    snprintf(v[7], 64, "%d", d.num_channels);
    // Twelve pairs that each image has come first; the source's own properties follow them.
    property_list l = {};
    add_pair(&l, "color_space_tag", space ? space : "");
    add_pair(&l, "alpha", alpha);
    add_pair(&l, "width_pixels", v[0]);
    add_pair(&l, "height_pixels", v[1]);
    add_pair(&l, "width_mm", v[2]);
    add_pair(&l, "height_mm", v[3]);
    add_pair(&l, "pixels_per_mm_x", v[4]);
    add_pair(&l, "pixels_per_mm_y", v[5]);
    add_pair(&l, "bits_per_pixel", v[6]);
    add_pair(&l, "type", d.type_name ? d.type_name : "");
    add_pair(&l, "fully_opaque", (d.flags & IMAGE_ALPHA) ? "0" : "1");
    add_pair(&l, "num_channels", v[7]);
    if (!l.failed && s->ops->properties && !s->ops->properties(s, visit_property, &l))
        l.failed = 1;
    // The part already built is freed, and an error is issued if none is pending, so that a 0 does
    // not come back without a reason.
    if (l.failed) {
        PF_free_image_properties(l.items);
        if (!err_pending())
            err_no_memory();
        return 0;
    }
    *list = l.items;   // the count + 3 rule keeps a null pair at the end
    // The number of pairs, half the number of texts in the list. The caller gives the list back
    // through PF_free_image_properties.
    return l.count / 2;
}

PF_API int PF_image_properties(gob *image, char ***list)
{
    image_source *s = image_of(image);
    return s ? make_properties(s, list) : 0;
}

PF_API int PF_image_file_properties(const char *path, char ***list)
{
    image_source *s = path ? image_handler_open(IMAGE_KIND_FILE, path, nullptr, nullptr, 0) : nullptr;
    // A null path is reported here; a failed open only returns 0, without a second error on top.
    if (!s)
        return path ? 0 : (err_issue(ERR_API_NO_IMAGE_NAME), 0);
    // The list holds copies of its texts and so outlives the source released next.
    int n = make_properties(s, list);
    image_source_release(s);
    return n;
}

PF_API int PF_scanner_properties(const char *scanner, char ***list)
{
    image_source *s = open_scanner(scanner, nullptr, 0);
    if (!s)
        return 0;
    int n = make_properties(s, list);
    image_source_release(s);
    return n;
}

PF_API int PF_free_image_properties(char **list)
{
    if (list) {
        // Stops at the first null, so a caller that clears an entry hides the texts after it from
        // this loop.
        for (char **p = list; *p; p++)
            lib_free(*p);
        lib_free(list);
    }
    return 1;
}

// ---- reader and scanner names ----

struct name_fill {
    int capacity, count;
    // Rows of 32 bytes, so a name is cut to 31 characters.
    char (*names)[32];
};

static int add_name(void *user, const char *name)
{
    name_fill *f = (name_fill *)user;
    if (f->names && f->count < f->capacity)
        snprintf(f->names[f->count], 32, "%s", name);
    // Without an array each name is counted; with one, counting stops at its capacity. Room for 2
    // and four names known gives 2.
    if (!f->names || f->count < f->capacity)
        f->count++;
    return 1;
}

static int names_of(int kind, int *count, char names[][32])
{
    if (!count)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "names"), 0;
    // *count is both input and output: the room in names on entry, the number written on return.
    // Calling with null names first gives the number of rows to provide.
    name_fill f = {names ? *count : 1 << 30, 0, names};
    if (!image_handler_names(kind, add_name, &f))
        return 0;
    *count = f.count;
    return 1;
}

PF_API int PF_image_file_types(int *count, char names[][32]) { return names_of(IMAGE_KIND_FILE, count, names); }

PF_API int PF_scanner_names(int *count, char names[][32])
{
    // Sources have to be registered before the names are listed, or they would be missing from the
    // list.
    if (!twain_register_sources())
        return 0;
    return names_of(IMAGE_KIND_SCANNER, count, names);
}

// ---- colour maps ----

static cmap *new_cmap(csc_converter *c)
{
    // Takes over the caller's reference to c: a null from a failed maker passes through, and c is
    // released if the map cannot be allocated.
    if (!c)
        return nullptr;
    cmap *m = (cmap *)lib_alloc_or_fail(sizeof *m);
    if (!m) {
        csc_release(c);
        return nullptr;
    }
    m->converter = c;
    m->refcount = 1;
    return m;
}

// Returns the map so that the extra reference can be passed directly to a call that uses one up,
// such as PF_cmap.
PF_API cmap *PF_inc_ref_cmap(cmap *map)
{
    if (map)
        map->refcount++;
    return map;
}

PF_API void PF_dec_ref_cmap(cmap *map)
{
    if (map && --map->refcount <= 0) {
        csc_release(map->converter);
        lib_free(map);
    }
}

PF_API cmap *PF_load_cmap(const char *path)
{
    if (!path)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_load_cmap"), nullptr;
    return new_cmap(csc_load_file(path));
}

PF_API cmap *PF_make_analytic_cmap(const char *from, const char *to)
{
    // When both names are unknown, only the first is reported.
    int a = csc_space_by_name(from), b = csc_space_by_name(to);
    if (a <= 0)
        return err_issue_s(ERR_API_CMAP_FROM, from ? from : ""), nullptr;
    if (b <= 0)
        return err_issue_s(ERR_API_CMAP_TO, to ? to : ""), nullptr;
    return new_cmap(csc_space_converter(a, b, 0));
}

// The caller's function behind a converter.  Masks: bit 3 the first channel ... bit 0 opacity.
struct cmap_callback {
    // One record for each callback converter, handed to it as data and freed by run_cmap_fn when
    // the converter lets go.
    PF_cmap_fn fn;
    void *user;
    int in_mask, out_mask;
};

static int run_cmap_fn(int release, void *data, f32 a, f32 b, f32 c, f32 *out, int)
{
    cmap_callback *r = (cmap_callback *)data;
    // The same function serves evaluation and release. On release the caller's function gets null
    // arrays and a last argument of 1, its chance to free user, before the record goes.
    if (release) {
        if (r->fn)
            r->fn(nullptr, nullptr, r->user, 1);
        lib_free(r);
        return 1;
    }
    const f32 values[3] = {a, b, c};
    float in[4] = {0, 0, 0, 0}, res[4] = {0, 0, 0, 0};
    int k = 0;
    // The converter passes its inputs packed together; they are spread to the channels the mask
    // names. With in_mask 10 (binary 1010), a goes to in[0], b to in[2], and the others stay 0.
    for (int ch = 0; ch < 4; ch++)
        if ((r->in_mask >> (3 - ch) & 1) && k < 3)
            in[ch] = values[k++];
    r->fn(in, res, r->user, 0);
    k = 0;
    // The reverse for results: with out_mask 3, res[2] and res[3] become out[0] and out[1].
    for (int ch = 0; ch < 4; ch++)
        if (r->out_mask >> (3 - ch) & 1)
            out[k++] = res[ch];
    return 1;
}

// Turns the mask round, so that bit 0 stands for the first channel: 8 becomes 1, and 14 (the three
// colours) becomes 7.
static int slot_mask(int mask)
{
    int m = 0;
    for (int ch = 0; ch < 4; ch++)
        if (mask >> (3 - ch) & 1)
            m |= 1 << ch;
    return m;
}

static int bits4(int mask) { return __builtin_popcount((unsigned)mask & 15); }

// A callback converter between two spaces (named, or given by bounds with space 0).
static cmap *callback_cmap(int in_space, const csc_bound *in_bounds, int out_space, const csc_bound *out_bounds,
                           PF_cmap_fn fn, void *user, int in_mask, int out_mask, PF_curve_fn curves)
{
    // At least one channel on each side, and at most three inputs because run_cmap_fn receives
    // only three values.
    if (!fn || bits4(in_mask) == 0 || bits4(in_mask) > 3 || bits4(out_mask) == 0)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "cmap masks"), nullptr;
    cmap_callback *r = (cmap_callback *)lib_calloc_or_fail(1, sizeof *r);
    if (!r)
        return nullptr;
    *r = {fn, user, in_mask & 15, out_mask & 15};
    int nin = bits4(in_mask), nout = bits4(out_mask);
    csc_converter *c = csc_new_callback(nin, nin, slot_mask(in_mask), nout, slot_mask(out_mask), 16, run_cmap_fn, r);
    if (!c)
        return nullptr;   // the converter released r through the callback
    csc_bound ob[4];
    // A named space supplies bounds for its three colours, and opacity is added as 0 to 1; a space
    // given by bounds has all four from the caller.
    if (out_space > 0) {
        const csc_bound *b = csc_space_bounds(out_space);
        for (int i = 0; i < 3; i++)
            ob[i] = b[i];
        ob[3] = {0, 1};
    } else {
        for (int i = 0; i < 4; i++)
            ob[i] = out_bounds[i];
    }
    int ok = in_space > 0 ? csc_set_input_space(c, in_space) : csc_set_input_space_named(c, "user", 4, in_bounds);
    if (ok && out_space > 0)
        ok = csc_set_output_space(c, out_space);
    if (ok && curves) {
        // A plain function pointer cannot carry curves with it, so the lambda finds it in this
        // per-thread variable, set just before the call.
        static thread_local PF_curve_fn curve_fn;
        curve_fn = curves;
        ok = csc_add_input_curves(
            c, [](int input, f32 value) -> f32 { return (f32)curve_fn(input, value); },
            in_space > 0 ? csc_space_bounds(in_space) : in_bounds);
    } else if (ok) {
        csc_set_last_stage_bounds(c, ob);
    }
    // Built last, once the spaces and the curves or bounds are in place.
    if (ok)
        ok = csc_build(c);
    if (!ok) {
        csc_release(c);
        return nullptr;
    }
    return new_cmap(c);
}

PF_API cmap *PF_make_cmap(const char *space, PF_cmap_fn fn, void *user_data, int in_mask, int out_mask)
{
    int s = csc_space_by_name(space);
    if (s <= 0)
        return err_issue_s(ERR_API_CMAP_SPACE, space ? space : ""), nullptr;
    // One space serves both sides, so the null bounds are not read.
    return callback_cmap(s, nullptr, s, nullptr, fn, user_data, in_mask, out_mask, nullptr);
}

PF_API cmap *PF_make_general_cmap(const char *in_space, const PF_channel_bounds *in_bounds, const char *out_space,
                                  const PF_channel_bounds *out_bounds, PF_cmap_fn fn, void *user_data, int in_mask,
                                  int out_mask, int, PF_curve_fn curves)
{
    int a = in_space ? csc_space_by_name(in_space) : 0, b = out_space ? csc_space_by_name(out_space) : 0;
    // A name that is missing or unknown is accepted as long as bounds are given; when both are
    // usable, the name wins.
    if (a <= 0 && !in_bounds)
        return err_issue(ERR_API_CMAP_NO_IN), nullptr;
    if (b <= 0 && !out_bounds)
        return err_issue(ERR_API_CMAP_NO_OUT), nullptr;
    csc_bound ib[4] = {}, obd[4] = {};
    for (int i = 0; i < 4; i++) {
        if (in_bounds)
            ib[i] = {(f32)in_bounds->min[i], (f32)in_bounds->max[i]};
        if (out_bounds)
            obd[i] = {(f32)out_bounds->min[i], (f32)out_bounds->max[i]};
    }
    return callback_cmap(a > 0 ? a : 0, ib, b > 0 ? b : 0, obd, fn, user_data, in_mask, out_mask, curves);
}

PF_API gob *PF_cmap(gob *g, cmap *map, int flag)
{
    gc_state *s = gc_current();
    if (s && s->colour_space == CSC_CMYK_IMAGE_SETTER)
        return err_issue(ERR_API_CMAP_SETTER), nullptr;   // neither argument is consumed
    if (!g || !map) {
        // Apart from the refusal above, g and map are used up even on failure, so whichever was
        // given is released here.
        gob_handle_release(g);
        PF_dec_ref_cmap(map);
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_cmap"), nullptr;
    }
    // Retained before the map's reference is dropped: if that was the last one, the converter
    // would otherwise be released while the new handle uses it.
    csc_retain(map->converter);
    gob *r = gob_handle_converter(PF_draw(g), map->converter, flag);
    PF_dec_ref_cmap(map);
    return r;
}

PF_API gob *PF_matrix_cmap(gob *g, const double m[20], int flag)
{
    // g is used up here too, even when only the matrix is missing.
    if (!g || !m) {
        gob_handle_release(g);
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_matrix_cmap"), nullptr;
    }
    f32 mf[20];
    for (int i = 0; i < 20; i++)
        mf[i] = (f32)m[i];
    gc_state *s = gc_current();
    return gob_handle_colour_matrix(PF_draw(g), mf, !flag, s ? s->colour_space : CSC_RGB);
}
