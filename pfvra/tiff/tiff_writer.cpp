// The file output device "tiff": its parameters, the alignments of the page, the tags of each
// page's file and the page's life.  Rows are packed and written in tiff_pack.cpp.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/scr/scr.h"
#include "pfvra/tiff/tiff_writer.h"

// ---- parameters ----

struct named_value {
    const char *name;
    i32 value;
};

// The entry with a null name ends the table; table_param walks until it meets it, so new names go
// before it.
static const named_value compressions[] = {{"none", COMPRESSION_NONE}, {"jpeg", COMPRESSION_JPEG},
                                           {"packbits", COMPRESSION_PACKBITS}, {"fax3", COMPRESSION_CCITTFAX3},
                                           {"fax4", COMPRESSION_CCITTFAX4}, {nullptr, 0}};
static const named_value organizations[] = {{"stripped", 0}, {"tiled", 1}, {nullptr, 0}};
static const named_value photometrics[] = {
    {"minisblack", PHOTOMETRIC_MINISBLACK}, {"miniswhite", PHOTOMETRIC_MINISWHITE}, {"rgb", PHOTOMETRIC_RGB},
    {"separated", PHOTOMETRIC_SEPARATED}, {"ycbcr", PHOTOMETRIC_YCBCR}, {"lab", PHOTOMETRIC_CIELAB},
    {"labicc", PHOTOMETRIC_ICCLAB}, {"palette", PHOTOMETRIC_PALETTE}, {nullptr, 0}};
// read_choices splits this value in two: nonzero means there is an alpha sample, and 1 means the
// colour is multiplied by it.
static const named_value alphas[] = {{"none", 0}, {"associated", 1}, {"unassociated", 2}, {nullptr, 0}};
// The value is the contiguous flag itself, so 1 stands for interleaved samples and 0 for separate
// planes.
static const named_value planars[] = {{"meshed", 1}, {"separate", 0}, {nullptr, 0}};

// Null stands for a parameter that is not given, and callers take it as a request for their
// default.
static const char *text_param(const char *name)
{
    const char *t = nullptr;
    return pri_get_param(name, &t, nullptr) ? t : nullptr;
}

// Callers with a default store it in *v beforehand and ignore the result. Those that pass an unset
// variable, as block_size does, must test the result before reading it.
static int number_param(const char *name, f64 *v) { return pri_get_param(name, nullptr, v) && !std::isnan(*v); }

// A value from its table (matched exactly), the default when the parameter is not given.
static int table_param(const char *name, const named_value *table, i32 fallback, i32 *out)
{
    const char *t = text_param(name);
    if (!t) {
        *out = fallback;
        return 1;
    }
    for (const named_value *v = table; v->name; v++)
        if (strcmp(v->name, t) == 0) {
            *out = v->value;
            return 1;
        }
    // The comma raises the error and then returns 0, a form used throughout the checks below. *out
    // stays unset here, so a caller has to stop on 0.
    return err_issue_ss(TIFFW_ERR_VALUE, name, t), 0;
}

// Halves round upward: 2.5 gives 3 and -2.5 gives -2. The limits come first because converting a
// double outside the range of i32 is undefined.
static i32 nearest(f64 v) { return v > 2e9 ? 2000000000 : v < -2e9 ? -2000000000 : (i32)floor(v + 0.5); }

// Rounds up to a multiple of m, for example 100 with m = 16 gives 115 / 16 * 16 = 112. A step of 1
// or less leaves v alone, and 0 stays 0, which keeps an unset block length unset.
static i32 raise_to(i32 v, i32 m) { return m > 1 ? (v + m - 1) / m * m : v; }

// Reads the choices that do not depend on the page size. Compression comes first because the
// defaults of bits_per_sample and photometric follow from it, and the photometric then fixes the
// sample counts that block_size and the later checks use.
static int read_choices(tiff_device *d)
{
    i32 compression, tiled, photometric, alpha, contiguous;
    if (!table_param("compression", compressions, COMPRESSION_NONE, &compression) ||
        !table_param("organization", organizations, 0, &tiled))
        return 0;
    // Fax coding is for bilevel images: one sample of 1 bit, by default white as 0.
    const bool fax = compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
    f64 bits = fax ? 1 : 8;
    number_param("bits_per_sample", &bits);
    d->bits = nearest(bits);
    if (d->bits != 1 && d->bits != 2 && d->bits != 4 && d->bits != 8)
        return err_issue_sd(TIFFW_ERR_BITS, "bits_per_sample", d->bits), 0;
    if (!table_param("photometric", photometrics, fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB, &photometric))
        return 0;
    d->compression = (u16)compression;
    d->tiled = tiled;
    d->photometric = (u16)photometric;
    // rendered_channels is what the page is drawn in and written_samples what the file holds,
    // alpha not counted. They differ for palette output, which is drawn in three channels and
    // stored as one index.
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        d->rendered_channels = d->written_samples = 1;
        break;
    case PHOTOMETRIC_PALETTE:
        d->rendered_channels = 3, d->written_samples = 1;
        break;
    case PHOTOMETRIC_SEPARATED:
        d->rendered_channels = d->written_samples = 4;
        break;
    default:
        d->rendered_channels = d->written_samples = 3;
    }
    // Separated output skips the output_alpha parameter altogether, so its pixel stays at four
    // samples.
    alpha = 0;
    if (photometric != PHOTOMETRIC_SEPARATED && !table_param("output_alpha", alphas, 0, &alpha))
        return 0;
    d->alpha = alpha != 0;
    d->associated = alpha == 1;
    // The fax defaults can be overridden by explicit parameters, so the combination is checked
    // once all three values are known.
    if (fax && (d->bits != 1 || d->written_samples != 1 || d->alpha))
        return err_issue_s(TIFFW_ERR_FAX, "compression"), 0;
    if (!table_param("planar_config", planars, 1, &contiguous))
        return 0;
    d->contiguous = contiguous;
    return 1;
}

// Separated rows are a whole number of 16-bit words per plane row.
static void separated_width(tiff_device *d)
{
    if (d->photometric != PHOTOMETRIC_SEPARATED)
        return;
    // Meshed pixels have four samples, so at 1 bit a pixel is 4 bits and four of them fill a word;
    // at 2 bits it takes two, and from 4 bits up one is enough. A separate plane holds one sample
    // per pixel and needs 16 / bits. A meshed 1-bit width of 1001 becomes 1004.
    i32 m = d->contiguous ? (d->bits == 1 ? 4 : d->bits == 2 ? 2 : 1) : 16 / d->bits;
    d->width = raise_to(d->width, m);
}

// The same step as in separated_width, for halftone_set_up to keep when it widens the page again.
// The two formulas have to stay equal.
static i32 separated_step(const tiff_device *d)
{
    if (d->photometric != PHOTOMETRIC_SEPARATED)
        return 1;
    return d->contiguous ? (d->bits == 1 ? 4 : d->bits == 2 ? 2 : 1) : 16 / d->bits;
}

// Runs after separated_width, so that the default block width is the width already raised. A size
// that rounds below 1 counts as not given.
static int block_size(tiff_device *d)
{
    f64 v;
    d->block_width = d->width;
    if (d->tiled && number_param("tile_pixels", &v) && nearest(v) >= 1)
        d->block_width = nearest(v);
    // 0 marks a length not yet chosen. It survives this function only for JPEG without an explicit
    // length, and jpeg_set_up then fills it in.
    d->block_length = 0;
    if (number_param(d->tiled ? "tile_lines" : "strip_lines", &v) && nearest(v) >= 1)
        d->block_length = nearest(v);
    else if (d->compression != COMPRESSION_JPEG) {
        // Counts samples, not bytes, whatever the bit depth. RGB without alpha at width 1000 has
        // 3000 samples per row, giving (8192 + 2999) / 3000 = 3 rows.
        i32 per_row = (d->written_samples + d->alpha) * d->block_width;   // about 8 KB of samples
        d->block_length = (8192 + per_row - 1) / per_row;
    }
    if (d->block_width > TIFF_MAX_SIDE || d->block_length > TIFF_MAX_SIDE)
        return err_issue_dd(FILEDEV_ERR_TOO_LARGE, d->block_width, d->block_length), 0;
    return 1;
}

// Output colour: the converter, space or separated conversion that becomes the device's.
static int output_colour(tiff_device *d)
{
    // Indexed by the numeric value of the photometric tag. Places 4 and 7 are fillers, as the
    // photometrics table offers no such value. Separated output sits at 5 with Lab as its space,
    // and is passed as three channels although the file gets four samples.
    static const i32 space_of[10] = {CSC_MONO, CSC_MONO, CSC_RGB, CSC_RGB, 0, CSC_LAB, CSC_YCBCR, 0, CSC_LAB, CSC_LAB};
    return tiff_device_colour(&d->frame.rec, d->rendered_channels == 1 ? 1 : 3, space_of[d->photometric],
                              d->photometric == PHOTOMETRIC_SEPARATED, TIFFW_ERR_COLOR_TAG, nullptr);
}

// Sets the factors by which chrominance is reduced. Other kinds of data keep 1 x 1 and their
// subsampling parameters are not read; ICC Lab is subsampled under JPEG only.
static int subsampling(tiff_device *d)
{
    d->sub_h = d->sub_v = 1;
    int jpeg = d->compression == COMPRESSION_JPEG;
    if (d->photometric != PHOTOMETRIC_YCBCR && !(d->photometric == PHOTOMETRIC_ICCLAB && jpeg))
        return 1;
    // The defaults are 2 x 1 for JPEG and 2 x 2 for other YCbCr data.
    f64 h = 2, v = jpeg ? 1 : 2;
    number_param("h_subsampling", &h);
    number_param("v_subsampling", &v);
    d->sub_h = nearest(h);
    d->sub_v = nearest(v);
    if (d->sub_h != 1 && d->sub_h != 2 && d->sub_h != 4)
        return err_issue_sd(TIFFW_ERR_SUBSAMPLING, "horizontal", d->sub_h), 0;
    if (d->sub_v != 1 && d->sub_v != 2 && d->sub_v != 4)
        return err_issue_sd(TIFFW_ERR_SUBSAMPLING, "vertical", d->sub_v), 0;
    // TIFF requires the vertical factor of YCbCr not to exceed the horizontal one, so 2 x 1 passes
    // and 1 x 2 is refused.
    if (d->sub_v > d->sub_h)
        return err_issue_sdd(TIFFW_ERR_SUB_ORDER, "v_subsampling", d->sub_v, d->sub_h), 0;
    return 1;
}

// Needs the factors from subsampling. Besides checking the bit depth it enlarges the page and its
// blocks, so it has to run before jpeg_set_up and before the blocks are counted.
static int bit_rules(tiff_device *d)
{
    u16 p = d->photometric;
    if ((p == PHOTOMETRIC_YCBCR || p == PHOTOMETRIC_CIELAB || p == PHOTOMETRIC_ICCLAB) && d->bits != 8)
        return err_issue_sd(TIFFW_ERR_BITS_COLOUR, "bits_per_sample", d->bits), 0;
    if (p == PHOTOMETRIC_PALETTE && d->bits != 8)
        return err_issue_sd(TIFFW_ERR_BITS_PALETTE, "bits_per_sample", d->bits), 0;
    // Each chrominance sample must cover a full group of pixels: with a horizontal factor of 4, a
    // width of 1001 becomes 1004. A block length of 0 is left as the mark for jpeg_set_up.
    if (d->sub_h > 1 || d->sub_v > 1) {
        d->width = raise_to(d->width, d->sub_h);
        d->block_width = raise_to(d->block_width, d->sub_h);
        d->height = raise_to(d->height, d->sub_v);
        if (d->block_length)
            d->block_length = raise_to(d->block_length, d->sub_v);
    }
    // CIELab alpha is stored as unassociated even when associated was asked for; set_tags picks
    // the extra sample tag from this flag.
    if (p == PHOTOMETRIC_CIELAB && d->alpha)
        d->associated = 0;
    return 1;
}

// ---- custom JPEG tables ----

// Whitespace-separated integers 0..255 (decimal, octal with a leading 0, hexadecimal with 0x).
static int parse_numbers(const char *text, u32 *out, u32 max, u32 *count)
{
    *count = 0;
    // Empty text succeeds with a count of 0, so callers have to check the count. On failure the
    // numbers read so far remain in out.
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            p++;
        if (!*p)
            return 1;
        char *end;
        unsigned long v = strtoul(p, &end, 0);
        // strtoul accepts a sign and wraps negative numbers round, so signs are refused by hand.
        // end == p means that no digits were found.
        if (end == p || v > 255 || *count >= max || *p == '-' || *p == '+')
            return 0;
        out[(*count)++] = (u32)v;
        p = end;
        // A number must end at white space or at the end of the text, so "12,13" and "12abc" fail
        // instead of being read as 12.
        if (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            return 0;
    }
}

// Replaces one quantisation table of the set by the 64 numbers of a parameter; without the
// parameter the table stays as it is. The 65th place in v lets a list that is one too long be read
// and then refused by its count.
static int custom_quant(jpeg_info *set, const char *name, int slot)
{
    const char *t = text_param(name);
    if (!t)
        return 1;
    u32 v[65], n;
    if (!parse_numbers(t, v, 65, &n) || n != 64)
        return err_issue_s(TIFFW_ERR_QUANT, t), 0;
    u16 q[64];
    for (int i = 0; i < 64; i++) {
        // The coder divides by these values, so a zero entry cannot be used.
        if (v[i] == 0)
            return err_issue_s(TIFFW_ERR_QUANT, t), 0;
        q[i] = (u16)v[i];
    }
    // The copy is made before the old table is freed, so a failed allocation leaves the set with a
    // table it still owns.
    u16 *copy = jpeg_quant_table_dup(q);
    if (!copy)
        return 0;
    lib_free(set->quant[slot]);
    set->quant[slot] = copy;
    return 1;
}

// The text holds 16 counts, the number of codes of each length from 1 to 16 bits, followed by the
// symbols in code order. Counts that add up to 12 therefore need exactly 28 numbers.
static int custom_huffman(u8 **slot, const char *name)
{
    const char *t = text_param(name);
    if (!t)
        return 1;
    u32 v[16 + 256 + 1], n;
    // Fewer than 16 numbers must be refused here, because the sum below reads all 16 counts.
    if (!parse_numbers(t, v, 16 + 256 + 1, &n) || n < 16)
        return err_issue_s(TIFFW_ERR_HUFFMAN, t), 0;
    u32 symbols = 0;
    for (int i = 0; i < 16; i++)
        symbols += v[i];
    // The limit of 256 symbols also keeps the copy below within table.
    if (symbols == 0 || symbols > 256 || n != 16 + symbols)
        return err_issue_s(TIFFW_ERR_HUFFMAN, t), 0;
    u8 table[16 + 256];
    for (u32 i = 0; i < n; i++)
        table[i] = (u8)v[i];
    u8 *copy = jpeg_huff_table_dup(table);
    if (!copy)
        return 0;
    lib_free(*slot);
    *slot = copy;
    return 1;
}

// The table set for the file's data: components of the written samples and alpha, component 0
// sampled h x v, chrominance tables for YCbCr and Lab data only, the custom tables.
static int jpeg_set_up(tiff_device *d)
{
    if (d->bits != 8)
        return err_issue_sd(TIFFW_ERR_BITS_JPEG, "bits_per_sample", d->bits), 0;
    if (!d->contiguous)
        return err_issue_s(TIFFW_ERR_PLANAR_JPEG, "planar_config"), 0;
    if (d->photometric == PHOTOMETRIC_PALETTE || d->photometric == PHOTOMETRIC_SEPARATED)
        return err_issue_s(TIFFW_ERR_PHOTOMETRIC_JPEG, "photometric"), 0;
    int colour_data = d->photometric != PHOTOMETRIC_YCBCR && d->photometric != PHOTOMETRIC_CIELAB &&
                      d->photometric != PHOTOMETRIC_ICCLAB;
    // The device holds the set from this point, so the early returns below need not release it;
    // tiff_destroy_device does.
    jpeg_info *set = d->jpeg = jpeg_info_new(d->tiled ? d->block_width : d->width, d->frame.rec.quality, d->alpha,
                                             colour_data, 1);
    if (!set)
        return 0;
    set->card_color_transform = 0;
    int chroma = !colour_data;
    set->components = set->scan_components = d->written_samples + d->alpha;
    // Component 0 and alpha are at full resolution and so carry the h x v factors, while the
    // others get 1 x 1. YCbCr with alpha at 2 x 1 gives 2x1, 1x1, 1x1, 2x1. Alpha also shares the
    // luminance tables.
    for (int i = 0; i < set->components; i++) {
        jpeg_component *k = &set->component[i];
        int is_alpha = d->alpha && i == set->components - 1;
        int first = i == 0 || is_alpha;
        k->id = i;
        k->h_samp = first ? d->sub_h : 1;
        k->v_samp = first ? d->sub_v : 1;
        k->quant_table = k->ac_table = k->dc_table = chroma && !first ? 1 : 0;
        set->scan_order[i] = i;
    }
    if (!custom_quant(set, "jpeg_luma_q", 0) || !custom_huffman(&set->ac_huff[0], "jpeg_luma_hac") ||
        !custom_huffman(&set->dc_huff[0], "jpeg_luma_hdc"))
        return 0;
    if (chroma && (!custom_quant(set, "jpeg_chroma_q", 1) || !custom_huffman(&set->ac_huff[1], "jpeg_chroma_hac") ||
                   !custom_huffman(&set->dc_huff[1], "jpeg_chroma_hdc")))
        return 0;
    // Without a chrominance quantisation table the selection of table 1 made above would point at
    // nothing, so Lab and YCbCr data fall back to table 0 as well.
    if (!chroma || !set->quant[1]) {
        // RGB and grey data code every component on the luminance tables.
        for (int i = 0; i < set->components; i++)
            set->component[i].quant_table = set->component[i].ac_table = set->component[i].dc_table = 0;
    }
    if (!d->block_length)
        d->block_length = set->height;
    // A strip must end on a whole row of MCUs, which are 8 x sub_v lines high: 20 lines become 24
    // when sub_v is 1 and 32 when it is 2.
    d->block_length = raise_to(d->block_length, 8 * d->sub_v);
    if (d->tiled) {
        // Whole MCUs, and tiles a multiple of 16 as every TIFF tile must be.
        d->block_width = raise_to(raise_to(d->block_width, 8 * d->sub_h), 16);
        d->block_length = raise_to(d->block_length, 16);
    }
    // In a JPEG file each strip or tile is coded as an image of its own, so the set gets the size
    // of a block and not of the page.
    set->width = d->tiled ? d->block_width : d->width;
    set->height = d->block_length;
    set->alpha_component = d->alpha;
    if (!jpeg_info_finalise(set))
        return 0;
    // Tiles take over the MCU-aligned size held by the finished set, so that the tile tags and the
    // coded data agree.
    if (d->tiled) {
        d->block_width = set->mcu_width;
        d->block_length = set->mcu_height;
        set->width = d->block_width;
        set->height = d->block_length;
    }
    return 1;
}

// ---- halftoning ----

static int halftone_set_up(tiff_device *d)
{
    // Without the halftone_cells parameter nothing changes and the threshold is used instead. Past
    // the 1-bit test the data is neither JPEG nor subsampled, since those need 8 bits, so changing
    // the sizes here cannot upset the JPEG set.
    const char *name = nullptr;
    f64 index = 0;
    if (!pri_get_param("halftone_cells", &name, &index))
        return 1;
    d->halftone = 1;
    if (d->bits != 1)
        return err_issue_sd(TIFFW_ERR_BITS_HALFTONE, "bits_per_sample", d->bits), 0;
    if (fabs(d->resolution_x - d->resolution_y) > 0.001)
        return err_issue_sgg(TIFFW_ERR_HALFTONE_RES, "resolution_x, resolution_y", d->resolution_x, d->resolution_y), 0;
    // Removes the remaining difference of up to 0.001, so that later steps work with one
    // resolution.
    d->resolution_x = d->resolution_y;
    d->frequency = d->resolution_y / 2;
    number_param("halftone_freq", &d->frequency);
    // Written as a negation so that a NaN is refused too.
    if (!(d->frequency > 0))
        return err_issue_sg(TIFFW_ERR_FREQUENCY, "halftone_freq", d->frequency), 0;
    f64 r = 1;
    number_param("halftone_reduction_factor", &r);
    d->reduction = nearest(r);
    if (d->reduction < 1 || d->reduction >= d->block_width)
        return err_issue_sdd(TIFFW_ERR_REDUCTION, "halftone_reduction_factor", d->reduction, d->block_width), 0;
    // The sizes must divide by the reduction, as the page is rendered that many times smaller. If
    // raising a width is needed, the step also takes in the separated word step: meshed 1-bit at
    // width 1000 with reduction 3 uses 3 * 4 = 12 and gives 1008, a multiple of both.
    i32 step = d->reduction * d->sub_h;
    if (d->width % d->reduction || d->block_width % d->reduction)
        step *= separated_step(d);
    d->width = raise_to(d->width, step);
    d->block_width = raise_to(d->block_width, step);
    d->height = raise_to(d->height, d->reduction * d->sub_v);
    if (d->block_length)
        d->block_length = raise_to(d->block_length, d->reduction * d->sub_v);
    d->screens = tiff_screen_set(name, index, d->frequency, d->resolution_y, d->written_samples + d->alpha);
    return d->screens != nullptr;
}

// ---- open ----

static int text_tags(tiff_device *d)
{
    // The order matches text_tag in set_tags, where index 2 is the software entry that has a
    // default.
    static const char *const names[6] = {"document_name", "image_description", "software",
                                         "date_time", "artist", "host_computer"};
    for (int i = 0; i < 6; i++) {
        const char *t = text_param(names[i]);
        if (t && !(d->tags[i] = lib_strdup(t)))
            return err_no_memory(), 0;
    }
    return 1;
}

// The frame's record for the rendered page: sizes and resolutions reduced by r, the matrix for
// them, the sample step, the dot gain.
static void frame_fields(tiff_device *d)
{
    device_record *r = &d->frame.rec;
    tiff_reduced_frame(r, d->frame.area, d->resolution_x, d->resolution_y, d->width, d->height, d->reduction,
                       d->halftone, d->bits);
    // Uses the resolutions that tiff_reduced_frame has just stored, and the flatness in turn uses
    // the sample count found here, so these three steps keep their order.
    r->antialias_samples = pri_get_antialias(r->x_resolution, r->y_resolution, r->quality, d->bits == 8);
    r->flatness = pri_get_flatness_tolerance(r->x_resolution, r->y_resolution, r->quality, r->antialias_samples);
}

// Settles everything that holds for the whole job. Each step works on sizes left by the one
// before: separated rounding, block size, subsampling units, JPEG or tile alignment, then the
// halftone reduction. The block counts, the size limit and the buffers come last because they need
// the final values.
static int tiff_open_device(file_device *dev)
{
    tiff_device *d = (tiff_device *)dev;
    d->resolution_x = dev->resolution_x;
    d->resolution_y = dev->resolution_y;
    d->width = dev->rec.width;
    d->height = dev->rec.height;
    d->reduction = 1;
    d->threshold = 128;
    if (!read_choices(d))
        return 0;
    separated_width(d);
    if (!block_size(d))
        return 0;
    if (!output_colour(d) || !subsampling(d) || !bit_rules(d))
        return 0;
    if (d->compression == COMPRESSION_JPEG && !jpeg_set_up(d))
        return 0;
    // TIFF tile sides are multiples of 16; jpeg_set_up has already seen to this for JPEG tiles.
    if (d->tiled && d->compression != COMPRESSION_JPEG) {
        d->block_width = raise_to(d->block_width, 16);
        if (d->block_length)
            d->block_length = raise_to(d->block_length, 16);
    }
    if (!text_tags(d) || !halftone_set_up(d))
        return 0;
    if (!d->halftone) {
        f64 t = 128;
        number_param("threshold", &t);
        // Clamped to the range of an 8-bit sample, so 300 becomes 255. Halftoned pages skip this
        // and keep 128.
        d->threshold = t > 255 ? 255 : t < 0 ? 0 : nearest(t);
    }
    const char *cmyk_map = text_param("cmyk_from_linear_map");
    if (d->photometric == PHOTOMETRIC_SEPARATED && cmyk_map && !(d->cmyk_map = lib_strdup(cmyk_map)))
        return err_no_memory(), 0;
    // A partly filled block at the right or bottom edge counts as one: width 1000 in tiles of 256
    // gives 4 columns. The length is no longer 0, as block_size or jpeg_set_up has filled it in.
    d->block_columns = (d->width + d->block_width - 1) / d->block_width;
    d->block_rows = (d->height + d->block_length - 1) / d->block_length;
    // The uncompressed page is held below 2 GiB, computed in 64 bits so that the product cannot
    // wrap. With four 8-bit samples, 23000 x 23000 is 2116000000 bytes and passes, while 23100 x
    // 23100 is 2134440000 and is refused.
    u64 bytes = (u64)d->width * d->height * (u64)(d->written_samples + d->alpha) * (u64)d->bits / 8;
    if (bytes > 0x7F000000u)
        return err_issue_dd(TIFFW_ERR_TOO_LARGE, d->width, d->height), 0;
    int sub = d->sub_h > 1 || d->sub_v > 1;
    // CIELab has to be excluded by name: bit_rules clears its associated flag, so the test for
    // unassociated alpha would let it through.
    d->direct = !d->tiled && d->written_samples == 3 && d->alpha && !d->associated && d->contiguous && d->bits == 8 &&
                !sub && !d->halftone && d->compression != COMPRESSION_JPEG && d->photometric != PHOTOMETRIC_CIELAB;
    d->blocked = d->tiled || d->compression == COMPRESSION_JPEG || sub || !d->contiguous;
    d->row_strips = !d->blocked && d->block_length == 1 && d->compression == COMPRESSION_NONE;
    // Gathered rows of four 8-bit samples (premultiplied or separated) are already the file's
    // form: pix_convert_row would copy them unchanged.
    u16 ph = d->photometric;
    // With blocked and direct ruled out, three samples plus alpha can only mean associated alpha
    // here, and four without alpha can only be separated data.
    d->packed_as_rendered = !d->blocked && !d->direct && d->bits == 8 && d->written_samples + d->alpha == 4 &&
                            !d->halftone && ph != PHOTOMETRIC_PALETTE && ph != PHOTOMETRIC_CIELAB &&
                            ph != PHOTOMETRIC_MINISWHITE;
    // Uncompressed subsampled data is stored in units that span sub_v rows, so those rows have to
    // be gathered together.
    d->rows_per_gather = d->compression == COMPRESSION_JPEG ? 1 : d->sub_v;
    frame_fields(d);
    return tiffw_buffers(d);
}

// The TIFF is closed first, while the device's tables and buffers still exist, because closing may
// still write. Pointers freed here are cleared so that they are not left dangling.
static void tiff_destroy_device(file_device *dev)
{
    tiff_device *d = (tiff_device *)dev;
    if (d->tif) {
        TIFFClose(d->tif);
        d->tif = nullptr;
    }
    for (auto &t : d->tags) {
        lib_free(t);
        t = nullptr;
    }
    lib_free(d->colour_map);
    jpeg_info_release(d->jpeg);
    lib_free(d->jpeg_tables);
    lib_free(d->jpeg_header);
    scr_release(d->screens);
    tiff_separation_release(&d->sep);
    lib_free(d->cmyk_map);
    d->cmyk_map = nullptr;
    tiffw_free_buffers(d);
    d->colour_map = nullptr;
    d->jpeg = nullptr;
    d->jpeg_tables = d->jpeg_header = nullptr;
    d->screens = nullptr;
}

// ---- pages ----

// The 210-colour cube of palette output: index = red level × 35 + green level × 5 + blue level.
static int colour_cube(tiff_device *d)
{
    // The map is the same for every page, so it is built once and kept until the device is
    // destroyed.
    if (d->colour_map)
        return 1;
    if (!(d->colour_map = (u16 *)lib_calloc_or_fail(3 * 256, sizeof(u16))))
        return 0;
    // Three runs of 256 entries, as an 8-bit colour map needs. Entries 210 to 255 stay zero from
    // the allocation.
    u16 *r = d->colour_map, *g = r + 256, *b = g + 256;
    for (int i = 0; i < 210; i++) {
        // Six red, seven green and five blue levels are spread over 0 to 65535. Index 100 has red
        // level 2, green level 6 and blue level 0, which gives 26214, 65535 and 0. Multiplying
        // before dividing keeps the fractions.
        r[i] = (u16)(i / 35 * 65535 / 5);
        g[i] = (u16)(i / 5 % 7 * 65535 / 6);
        b[i] = (u16)(i % 5 * 65535 / 4);
    }
    return 1;
}

// Writes the tags of one page. The chain stops at the first refusal, and ok carries that through
// the later groups.
static int set_tags(tiff_device *d)
{
    TIFF *t = d->tif;
    int samples = d->written_samples + d->alpha;
    int ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, (u32)d->width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, (u32)d->height) &&
             TIFFSetField(t, TIFFTAG_PLANARCONFIG, d->contiguous ? PLANARCONFIG_CONTIG : PLANARCONFIG_SEPARATE) &&
             TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, (u16)d->bits) && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, d->photometric) &&
             TIFFSetField(t, TIFFTAG_COMPRESSION, d->compression) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, (u16)samples) &&
             TIFFSetField(t, TIFFTAG_XRESOLUTION, (f32)(d->resolution_x * 10)) &&
             TIFFSetField(t, TIFFTAG_YRESOLUTION, (f32)(d->resolution_y * 10)) &&
             TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    if (ok && d->alpha) {
        u16 extra = d->associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        ok = TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (ok)
        ok = d->tiled ? TIFFSetField(t, TIFFTAG_TILEWIDTH, (u32)d->block_width) &&
                            TIFFSetField(t, TIFFTAG_TILELENGTH, (u32)d->block_length)
                      : TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, (u32)d->block_length);
    // Setting the compression above is what makes the library know these JPEG tags, so they must
    // follow it. Mode 0 keeps the library from writing tables of its own in place of the ones
    // given here.
    if (ok && d->compression == COMPRESSION_JPEG)
        ok = TIFFSetField(t, TIFFTAG_JPEGTABLESMODE, 0) && TIFFSetField(t, TIFFTAG_JPEGTABLES, d->jpeg_tables_length, d->jpeg_tables);
    static const ttag_t text_tag[6] = {TIFFTAG_DOCUMENTNAME, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_SOFTWARE,
                                       TIFFTAG_DATETIME, TIFFTAG_ARTIST, TIFFTAG_HOSTCOMPUTER};
    char software[1024];
    const char *platform = rip.platform_name ? rip.platform_name : "";
    if (strlen(platform) >= 996)
        snprintf(software, sizeof software, "Plenfold [%%s, %%f]");
    else
        snprintf(software, sizeof software, "Plenfold [%s, %f]", platform, rip.platform_number);
    for (int i = 0; ok && i < 6; i++) {
        // Only the software tag has a built-in text; the other tags are left out when their
        // parameter is not given.
        const char *v = i == 2 && !d->tags[2] ? software : d->tags[i];
        if (v)
            ok = TIFFSetField(t, text_tag[i], v);
    }
    if (ok && d->photometric == PHOTOMETRIC_PALETTE)
        ok = colour_cube(d) && TIFFSetField(t, TIFFTAG_COLORMAP, d->colour_map, d->colour_map + 256, d->colour_map + 512);
    int sub = d->sub_h > 1 || d->sub_v > 1;
    // YCbCr files state the factors even at 1 x 1, because a reader assumes 2 x 2 when the tag is
    // absent.
    if (ok && (d->photometric == PHOTOMETRIC_YCBCR || (d->photometric == PHOTOMETRIC_ICCLAB && sub)))
        ok = TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, (u16)d->sub_h, (u16)d->sub_v) &&
             TIFFSetField(t, TIFFTAG_YCBCRPOSITIONING, YCBCRPOSITION_CENTERED);
    // The white point and primaries describe uncalibrated RGB, so they are written only when no
    // converter defines the colours in another way.
    if (ok && !d->frame.rec.render_converter && d->frame.rec.render_space == CSC_RGB && d->photometric == PHOTOMETRIC_RGB) {
        static const f32 rbw[6] = {0, 255, 0, 255, 0, 255}, white[2] = {0.3127f, 0.329f};
        static const f32 prim[6] = {0.63f, 0.34f, 0.31f, 0.595f, 0.155f, 0.07f};
        ok = TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, rbw) && TIFFSetField(t, TIFFTAG_WHITEPOINT, white) &&
             TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, prim);
    }
    if (ok && !d->frame.rec.render_converter && d->frame.rec.render_space == CSC_YCBCR && d->photometric == PHOTOMETRIC_YCBCR) {
        // The chrominance pairs start at 128, the value of an 8-bit chrominance sample that
        // carries no colour.
        static const f32 rbw[6] = {0, 255, 128, 255, 128, 255}, white[2] = {0.31f, 0.3162f};
        static const f32 prim[6] = {0.67f, 0.33f, 0.21f, 0.71f, 0.14f, 0.08f};
        ok = TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, rbw) && TIFFSetField(t, TIFFTAG_WHITEPOINT, white) &&
             TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, prim);
    }
    if (!ok && !err_pending())
        err_issue_s(TIFF_ERR_LIBRARY, "TIFFSetField");
    return ok;
}

static int tiff_begin(file_device *dev, int converted)
{
    tiff_device *d = (tiff_device *)dev;
    stream *s = stream_open(rip.general_chain, dev->write_name, "wb");
    if (!s)
        return err_issue_s(TIFFW_ERR_CREATE, dev->file_name), 0;
    // Until this succeeds the stream belongs to this function and is closed here; afterwards
    // TIFFClose is the one call made to end it.
    if (!(d->tif = tiff_client_open(dev->file_name, "w", s, 1, 1))) {
        stream_close(s);
        return 0;
    }
    d->converted = converted;
    // The device is reused from page to page, so the row counts start afresh with each file.
    d->row_counter = 0;
    d->gathered = 0;
    // The JPEG preparation has to come first, because set_tags passes d->jpeg_tables to the
    // library.
    int ok = (d->compression != COMPRESSION_JPEG || tiffw_jpeg_prepare(d)) && set_tags(d);
    if (ok && d->photometric == PHOTOMETRIC_SEPARATED && !d->sep.ready)   // made at the first page, kept
        ok = tiff_separation_make(&d->sep, "cmyk_from_linear_map", d->cmyk_map, converted);
    if (!ok) {
        // Closing can itself write, so the outstanding writes are collected after it. The cleared
        // pointer keeps tiff_abort and tiff_destroy_device from closing the file a second time.
        TIFFClose(d->tif);
        d->tif = nullptr;
        tiff_ring_collect_all();
        return 0;
    }
    return 1;
}

// The TIFF library does not report what its close procedure answers: the directory is written
// and every write collected first, and an error raised by the close itself fails the page.
static int tiff_end(file_device *dev)
{
    tiff_device *d = (tiff_device *)dev;
    int before = err_pending();
    // The rows still held by the device must reach the library before the directory is flushed.
    int ok = tiffw_finish(d);
    if (d->tif) {
        TIFF *t = d->tif;
        d->tif = nullptr;
        // After an earlier failure the flush is skipped, but the file is still closed below.
        if (ok)
            ok = TIFFFlush(t) == 1 && tiff_ring_collect_all() == 0;
        TIFFClose(t);
    }
    // Catches errors raised since entry that no return value showed. An error that was already
    // pending on entry does not fail the page by itself.
    if (!before && err_pending())
        ok = 0;
    if (!ok && !err_pending())
        err_issue_s(FILEDEV_ERR_WRITE, dev->file_name ? dev->file_name : "");
    return ok;
}

// Ends a page without tiffw_finish, so gathered rows are dropped. It does nothing when tiff_begin
// failed or tiff_end has already closed the file.
static void tiff_abort(file_device *dev)
{
    tiff_device *d = (tiff_device *)dev;
    if (d->tif) {
        TIFFClose(d->tif);
        d->tif = nullptr;
    }
}

// The handlers cast the file_device they receive to tiff_device, so the size given here must be
// that of the whole tiff_device.
static const file_writer tiff_writer = {
    "tiff", "pf%s.tiff", TIFFW_ERR_CREATE, sizeof(tiff_device), CSC_RGB, 1, 1, 1,
    tiff_open_device, tiff_begin, tiffw_row, tiff_end, tiff_abort, tiff_destroy_device,
};

int tiff_device_register(void) { return filedev_register<tiff_writer>(); }
