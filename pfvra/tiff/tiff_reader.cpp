// The image reader "tiff": probing and accepting a file, the shared state of an open file and its
// description, the colour map and the converters, and the image-source operations.
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/images.h"
#include "pfvra/images/raster.h"
#include "pfvra/tiff/tiff_private.h"

// Open files, oldest first.
static tiff_file_state *file_list_head, *file_list_tail;

// Only states whose set-up succeeded are appended, so find_open cannot hand out a half-built one.
static void list_append(tiff_file_state *fs)
{
    fs->prev = file_list_tail;
    fs->next = nullptr;
    if (file_list_tail)
        file_list_tail->next = fs;
    else
        file_list_head = fs;
    file_list_tail = fs;
}

static void list_remove(tiff_file_state *fs)
{
    if (fs->prev)
        fs->prev->next = fs->next;
    else if (file_list_head == fs)
        file_list_head = fs->next;
    if (fs->next)
        fs->next->prev = fs->prev;
    else if (file_list_tail == fs)
        file_list_tail = fs->prev;
    fs->next = fs->prev = nullptr;
}

// A state may be missing from the list when it is freed: its set-up failed, or tiff_image_register
// emptied the list while it was open.
static int in_list(const tiff_file_state *fs)
{
    for (const tiff_file_state *p = file_list_head; p; p = p->next)
        if (p == fs)
            return 1;
    return 0;
}

// ---- the file state ----

static void tfs_free(tiff_file_state *fs)
{
    if (in_list(fs))
        list_remove(fs);
    // The TIFF handle goes before the stream it reads through, and the cached blocks before the
    // table that holds their pointers. jpeg_tables belongs to the library and goes with the
    // handle, so it is not freed here. fs->file is set at the end of a successful open, so a
    // failed one leaves the stream to the caller.
    lib_free(fs->info);
    if (fs->tif)
        TIFFClose(fs->tif);
    raster_image_release(fs->raster);
    tj_close(fs->seq);
    tb_cache_drop(fs);
    lib_free(fs->cache);
    lib_free(fs->name);
    lib_free(fs->colour_map);
    csc_release(fs->custom);
    csc_release(fs->per_file);
    if (fs->file)
        stream_close(fs->file);
    lib_free(fs);
}

void tfs_unref(tiff_file_state *fs)
{
    if (fs && --fs->refcount <= 0)
        tfs_free(fs);
}

// ---- acceptance and set-up ----

// Colour channels and the raster strip kind of a photometric interpretation; 0 channels when the
// reader does not take it.
static i32 photometric_channels(u16 p, i32 *kind)
{
    // Each return is a comma expression: the strip kind is stored, then the number after the comma
    // is returned. Palette gives 1 channel, the index, but strip kind 1, since its pixels are
    // delivered as RGB.
    switch (p) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
        return *kind = 0, 1;
    case PHOTOMETRIC_RGB:
        return *kind = 1, 3;
    case PHOTOMETRIC_PALETTE:
        return *kind = 1, 1;
    case PHOTOMETRIC_SEPARATED:
        return *kind = 0, 4;
    case PHOTOMETRIC_YCBCR:
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
        return *kind = 2, 3;
    default:
        return *kind = 0, 0;
    }
}

// A file without PhotometricInterpretation is read as grey with one colour sample and as RGB with
// three or more (the extra samples not counted).
static u16 photometric_of(TIFF *t, u16 samples, u16 extras)
{
    u16 p;
    if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &p))
        return p;
    i32 colours = (i32)samples - extras;
    return colours >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
}

static int bits_ok(u16 b) { return b == 1 || b == 2 || b == 4 || b == 8 || b == 12 || b == 16; }

// Palette entry k covers the widened sample values from the end of entry k - 1's run up to
// min(255, floor(255 k / (n - 1)) + floor(floor(255 / (n - 1)) / 2)), n = 2^bits entries; each
// colour value is the high byte of the ColorMap's 16-bit value.
static int build_colour_map(tiff_file_state *fs)
{
    u16 *r, *g, *b;
    if (!TIFFGetField(fs->tif, TIFFTAG_COLORMAP, &r, &g, &b))
        return err_issue_s(TIFF_ERR_NO_COLOUR_MAP, fs->name), 0;
    if (!(fs->colour_map = (u8 *)lib_alloc_or_fail(256 * 4)))
        return 0;
    u8 *m = fs->colour_map;
    // With 4 bits n is 16 and the step 17, so entry 0 covers 0 to 8, entry 1 covers 9 to 25 (17 +
    // 8) and entry 15 is cut from 263 to 255. With 8 bits each index stands for itself. accept has
    // limited bits to 8, so n is at most 256.
    i32 n = 1 << fs->bits, pos = 0;
    for (i32 k = 0; k < n && pos < 256; k++) {
        i32 end = fs->bits == 8 ? k : 255 * k / (n - 1) + (255 / (n - 1)) / 2;
        if (end > 255)
            end = 255;
        for (; pos <= end; pos++) {
            m[4 * pos] = (u8)(r[k] >> 8);
            m[4 * pos + 1] = (u8)(g[k] >> 8);
            m[4 * pos + 2] = (u8)(b[k] >> 8);
            m[4 * pos + 3] = 255;
        }
    }
    return 1;
}

// Resolution in pixels per mm, computed in single precision as the file's values are.
static void resolution(TIFF *t, image_description *d)
{
    f32 xr = 0, yr = 0;
    u16 unit = RESUNIT_INCH;
    const f32 dpi72 = 2.8346457f;
    // Zero, negative, infinite and NaN values count as no resolution, and the image then gets 72
    // pixels per inch both ways.
    int have = TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr) && TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr) &&
               xr > 0 && yr > 0 && std::isfinite(xr) && std::isfinite(yr);
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    f32 x = dpi72, y = dpi72;
    if (have && unit == RESUNIT_INCH) {
        x = xr * 0.03937007874015748f;
        y = yr * 0.03937007874015748f;
    } else if (have && unit == RESUNIT_CENTIMETER) {
        x = xr * 0.1f;
        y = yr * 0.1f;
    } else if (have) {
        // Without a known unit the two values give just the pixel shape: x stays at 72 per inch,
        // and a file with 1 by 2 gets twice that for y, about 5.67 per mm.
        y = dpi72 * yr / xr;
    }
    d->pixels_per_mm_x = x;
    d->pixels_per_mm_y = y;
}

// The first associated or unassociated alpha among the extra samples.
static int find_alpha(tiff_file_state *fs, u16 count, const u16 *values)
{
    for (u16 i = 0; i < count; i++)
        if (values[i] == EXTRASAMPLE_ASSOCALPHA || values[i] == EXTRASAMPLE_UNASSALPHA) {
            // Extra samples follow the colour samples, so for grey with an unspecified extra
            // before the alpha the index is 1 + 1 = 2. An index of 4 or more is refused, which
            // rules out alpha on CMYK data. The search stops at the first alpha, and having none
            // is no error.
            i32 index = fs->channels + i;
            if (index >= 4 || index >= fs->samples)
                return err_issue_s(TIFF_ERR_ALPHA_INDEX, fs->name), 0;
            fs->alpha = 1;
            fs->associated = values[i] == EXTRASAMPLE_ASSOCALPHA;
            fs->alpha_index = index;
            return 1;
        }
    return 1;
}

static u16 defaulted16(TIFF *t, ttag_t tag)
{
    u16 v = 0;
    TIFFGetFieldDefaulted(t, tag, &v);
    return v;
}

// The tests of the acceptance table, in its order, and the reader's own limits.
static int accept(tiff_file_state *fs, u16 extra_count, const u16 *extras)
{
    const char *name = fs->name;
    // The photometric test keeps later lookups in space_of_photometric within its ten entries, and
    // both tests of bits must precede build_colour_map, which shifts by them. A failed test issues
    // its error and returns 0 through a comma expression.
    if (!fs->channels)
        return err_issue_sd(TIFF_ERR_PHOTOMETRIC, name, fs->photometric), 0;
    if (fs->photometric == PHOTOMETRIC_SEPARATED && defaulted16(fs->tif, TIFFTAG_INKSET) != INKSET_CMYK)
        return err_issue_s(TIFF_ERR_INK_SET, name), 0;
    if (!bits_ok(fs->bits))
        return err_issue_sd(TIFF_ERR_BITS, name, fs->bits), 0;
    if (fs->samples < fs->channels)
        return err_issue_sd(TIFF_ERR_PHOTOMETRIC, name, fs->photometric), 0;
    if (!find_alpha(fs, extra_count, extras))
        return 0;
    if (fs->photometric == PHOTOMETRIC_PALETTE && fs->bits > 8)
        return err_issue_sd(TIFF_ERR_PALETTE_BITS, name, fs->bits), 0;
    if (fs->photometric == PHOTOMETRIC_PALETTE && !build_colour_map(fs))
        return 0;
    if (fs->compression == COMPRESSION_JPEG && fs->samples > 10)
        return err_issue_sdd(TIFF_ERR_JPEG_SAMPLES, name, fs->samples, 10), 0;
    if (fs->compression == COMPRESSION_JPEG && fs->planar != PLANARCONFIG_CONTIG)
        return err_issue_s(TIFF_ERR_JPEG_PLANES, name), 0;
    return 1;
}

// Rounds v up to a multiple of m: 101 with 2 gives 102, and an m of 1 or less leaves v alone.
static i32 raise_to(i32 v, i32 m) { return m > 1 ? (v + m - 1) / m * m : v; }

static int too_large(tiff_file_state *fs, u64 bytes)
{
    return err_issue_sddd(TIFF_ERR_TOO_LARGE, fs->name, fs->width, fs->height,
                          bytes > 0x7FFFFFFF ? 0x7FFFFFFF : (i32)bytes), 0;
}

// Blocks: tiles, or strips as wide as the image.  Every size below is checked against the
// reader's limits before anything is allocated from it.
static int block_geometry(tiff_file_state *fs)
{
    TIFF *t = fs->tif;
    fs->tiled = TIFFIsTiled(t);
    if (fs->tiled) {
        u32 tw = 0, tl = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
        if (tw < 1 || tl < 1 || tw > TIFF_MAX_SIDE || tl > TIFF_MAX_SIDE)
            return too_large(fs, (u64)tw * tl);
        fs->block_width = (i32)tw;
        fs->block_length = (i32)tl;
    } else {
        u32 rps = 0;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
        // Subsampled YCbCr strips hold whole units, so both sides are rounded up to the unit. A
        // rows-per-strip of 0 or more than the height, such as the library's default of all ones,
        // means one strip for the image.
        fs->block_width = raise_to(fs->width, fs->sub_h);
        fs->block_length = raise_to(rps < 1 || rps > (u32)fs->height ? fs->height : (i32)rps, fs->sub_v);
    }
    // The counts round up, so partial blocks at the right and bottom edges are included: 1000 rows
    // in strips of 64 give 16.
    fs->block_columns = (i32)(((i64)fs->width + fs->block_width - 1) / fs->block_width);
    fs->block_rows = (i32)(((i64)fs->height + fs->block_length - 1) / fs->block_length);
    u64 per_plane = (u64)fs->block_columns * (u64)fs->block_rows;
    u64 have = fs->tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    // With separate planes the file must hold a full set of blocks for each sample, unread extra
    // ones too: 16 strips a plane and 3 samples need 48. Fewer are refused, more are accepted.
    u64 planes = fs->planar == PLANARCONFIG_CONTIG ? 1 : fs->samples;
    if (per_plane > 0x7FFFFFFF || per_plane * planes > have)
        return err_issue_sd(TIFF_ERR_BLOCK_PLACE, fs->name, (i32)(have < 0x7FFFFFFF ? have : 0x7FFFFFFF)), 0;
    fs->blocks_per_plane = (i32)per_plane;
    // Contiguous strips that the TIFF library decodes are read whole only when small (the
    // whole-image path reads them by scanline): their rows are what must fit.
    u64 row = ((u64)fs->block_width * fs->samples * fs->bits + 7) / 8;
    int by_rows = !fs->tiled && fs->planar == PLANARCONFIG_CONTIG && fs->compression != COMPRESSION_JPEG &&
                  fs->sub_h == 1 && fs->sub_v == 1;
    // Three sizes are held to the limit: the library's decoded data, the samples packed by rows,
    // and the delivered pixels at 4 bytes each. A 100-pixel row of three 8-bit samples takes 300
    // bytes packed and 400 as pixels.
    u64 raw = by_rows ? row : fs->tiled ? TIFFTileSize64(t) : TIFFStripSize64(t);
    u64 canonical = by_rows ? row : row * (u64)fs->block_length;
    u64 pixels = by_rows ? (u64)fs->block_width * 4 : (u64)fs->block_width * fs->block_length * 4;
    if (raw == 0 || raw > TIFF_MAX_BLOCK_BYTES || canonical > TIFF_MAX_BLOCK_BYTES ||
        pixels > TIFF_MAX_BLOCK_BYTES)
        return too_large(fs, raw > canonical ? raw : canonical);
    return 1;
}

// Which samples are read, where they lie in a canonical block, and the alpha-not-last case.
static void sample_places(tiff_file_state *fs)
{
    fs->logical = fs->channels + fs->alpha;
    // Grey with an unspecified extra and then alpha shows the two layouts. Contiguous data keeps
    // one plane and takes samples 0 and 2 of each pixel. Separate data maps planes 0 and 2 of the
    // file to planes 0 and 1 of the block, and the unspecified plane is left out.
    if (fs->planar == PLANARCONFIG_CONTIG || fs->compression == COMPRESSION_JPEG) {
        fs->planes_read = 1;
        fs->plane_index[0] = 0;
        for (i32 k = 0; k < fs->channels; k++)
            fs->lplane[k] = 0, fs->lsample[k] = (u8)k;
        if (fs->alpha)
            fs->lplane[fs->channels] = 0, fs->lsample[fs->channels] = (u8)fs->alpha_index;
        return;
    }
    fs->planes_read = fs->logical;
    for (i32 k = 0; k < fs->channels; k++)
        fs->plane_index[k] = (u16)k;
    if (fs->alpha)
        fs->plane_index[fs->channels] = (u16)fs->alpha_index;
    for (i32 k = 0; k < fs->logical; k++)
        fs->lplane[k] = (u8)k, fs->lsample[k] = 0;
}

static const i32 space_of_photometric[10] = {CSC_MONO, CSC_MONO, CSC_RGB, CSC_RGB, 0,
                                             CSC_RGB_LINEAR, CSC_YCBCR, 0, CSC_LAB, CSC_LAB};

static void file_description(tiff_file_state *fs)
{
    image_description *d = &fs->file_desc;
    image_description_init(d, fs->width, fs->height);
    resolution(fs->tif, d);
    d->flags = IMAGE_RANDOM | IMAGE_FROM_READER | IMAGE_BLOCK_READER;
    if (fs->alpha)
        d->flags |= IMAGE_ALPHA | (fs->associated ? IMAGE_ASSOCIATED : 0);
    d->row_order = 1;
    d->color_space = space_of_photometric[fs->photometric];
    d->rows_per_block = fs->block_length < fs->height ? fs->block_length : 1;
    d->columns_per_block = fs->block_width < fs->width ? fs->block_width : 1;
    d->type_name = "tiff";
    d->jpeg_quality = 75;
    d->bits_per_pixel = fs->bits * fs->samples;
    d->num_channels = fs->samples;
}

// ---- the file's own colour converter ----

struct custom_params {
    f32 black[3], white[3], range[3];
    i32 ycbcr;
    f32 luma[3];
};

static f32 scaled(const custom_params *p, int i, f32 v)
{
    // Maps black to 0 and white to range / 255. Chroma with black 128, white 255 and range 127 is
    // centred on zero: v = 1 gives 127 / 255, about 0.498, and v = 0 gives about -0.502. White
    // must differ from black, which refbw_usable checks for the file's values.
    return (255 * v - p->black[i]) * p->range[i] / ((p->white[i] - p->black[i]) * 255);
}

// Channel ranges from ReferenceBlackWhite, then for YCbCr the TIFF relation back to RGB.
static int custom_fn(void *data, const f32 *in, f32 *out, int release)
{
    custom_params *p = (custom_params *)data;
    // With release set the call frees the parameters and reads neither in nor out.
    if (release) {
        lib_free(p);
        return 1;
    }
    f32 a = scaled(p, 0, in[0]), b = scaled(p, 1, in[1]), c = scaled(p, 2, in[2]);
    if (!p->ycbcr) {
        out[0] = a, out[1] = b, out[2] = c;
        return 1;
    }
    f32 lr = p->luma[0], lg = p->luma[1], lb = p->luma[2];
    f32 r = a + (2 - 2 * lr) * c;
    f32 bl = a + (2 - 2 * lb) * b;
    // Luma is lr r + lg g + lb b; solving that for green with the unclamped red and blue gives
    // this form, hence the division by lg, which custom_converter keeps from being 0. Clamping
    // comes last so that it does not shift green.
    f32 g = ((1 - lr - lb) * a - lb * (2 - 2 * lb) * b - lr * (2 - 2 * lr) * c) / lg;
    out[0] = r < 0 ? 0 : r > 1 ? 1 : r;
    out[1] = g < 0 ? 0 : g > 1 ? 1 : g;
    out[2] = bl < 0 ? 0 : bl > 1 ? 1 : bl;
    return 1;
}

static int refbw_usable(const f32 *rb)
{
    for (int i = 0; i < 3; i++)
        if (!std::isfinite(rb[2 * i]) || !std::isfinite(rb[2 * i + 1]) || rb[2 * i + 1] == rb[2 * i])
            return 0;
    return 1;
}

// RGB and palette data with a ReferenceBlackWhite other than (0, 255, 0, 255, 0, 255), and YCbCr
// data with other coefficients or ranges, get a converter of the file's own into RGB.  Values that
// would divide by zero (white equal to black, a green luma of 0) are ignored.
static int custom_converter(tiff_file_state *fs)
{
    static const f32 rgb_default[6] = {0, 255, 0, 255, 0, 255};
    static const f32 ycc_default[6] = {0, 255, 128, 255, 128, 255};
    int ycbcr = fs->photometric == PHOTOMETRIC_YCBCR;
    if (fs->photometric != PHOTOMETRIC_RGB && fs->photometric != PHOTOMETRIC_PALETTE && !ycbcr)
        return 1;
    const f32 *def = ycbcr ? ycc_default : rgb_default;
    int rb = fs->has_refbw && refbw_usable(fs->refbw) && memcmp(fs->refbw, def, sizeof rgb_default) != 0;
    const f32 *c = fs->ycbcr_coef;
    // The coefficients are zero for data other than YCbCr, so coef_ok is false there and the
    // default luma is copied, which custom_fn then ignores. For YCbCr, 0.299, 0.587 and 0.114 lie
    // inside the tolerance below and ask for no converter; 0.2126, 0.7152 and 0.0722 lie outside.
    int coef_ok = std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]) && c[1] != 0;
    int coef = ycbcr && coef_ok &&
               (c[0] < 0.298f || c[0] > 0.3f || c[1] < 0.586f || c[1] > 0.588f || c[2] < 0.113f || c[2] > 0.115f);
    if (!rb && !coef)
        return 1;
    custom_params *p = (custom_params *)lib_calloc_or_fail(1, sizeof(custom_params));
    if (!p)
        return 0;
    const f32 *range = rb ? fs->refbw : def;
    for (int i = 0; i < 3; i++) {
        p->black[i] = range[2 * i];
        p->white[i] = range[2 * i + 1];
        p->range[i] = ycbcr && i ? 127 : 255;
    }
    p->ycbcr = ycbcr;
    static const f32 luma_default[3] = {0.299f, 0.587f, 0.114f};
    memcpy(p->luma, coef_ok ? c : luma_default, sizeof p->luma);
    static const int ch[3] = {0, 1, 2};
    static const csc_bound unit[CSC_CHANNELS] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
    csc_converter *cv = csc_new(3, 3);
    if (!cv) {
        lib_free(p);
        return 0;
    }
    // Until this call succeeds p must be freed by hand. After it, releasing cv frees p through
    // custom_fn, so the later failure path must not free it as well.
    if (!csc_add_mv_func(cv, 3, ch, 3, ch, custom_fn, p, unit, 8, 1)) {
        lib_free(p);
        csc_release(cv);
        return 0;
    }
    if (!csc_set_output_space(cv, CSC_RGB) || !csc_build(cv)) {
        csc_release(cv);
        return 0;
    }
    fs->custom = cv;
    // The converter already ends in RGB, so 0 replaces the space number set_up stored and
    // choose_converter relies on the converter instead.
    fs->space = 0;
    return 1;
}

// Steps 1 to 7 of the set-up: fields, acceptance, blocks, colour map, samples, description.
static int set_up(tiff_file_state *fs)
{
    TIFF *t = fs->tif;
    u32 w = 0, h = 0;
    u16 extra_count = 0;
    u16 *extras = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetFieldDefaulted(t, TIFFTAG_IMAGELENGTH, &h);
    fs->samples = defaulted16(t, TIFFTAG_SAMPLESPERPIXEL);
    fs->planar = defaulted16(t, TIFFTAG_PLANARCONFIG);
    fs->compression = defaulted16(t, TIFFTAG_COMPRESSION);
    fs->bits = defaulted16(t, TIFFTAG_BITSPERSAMPLE);
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extras);
    fs->photometric = photometric_of(t, fs->samples, extra_count);
    fs->channels = photometric_channels(fs->photometric, &fs->strip_kind);
    fs->sub_h = fs->sub_v = 1;
    // The sides are checked as unsigned values before they are stored as i32; on failure they are
    // cut to 0x7FFFFFFF just for the error text.
    if (w < 1 || h < 1 || w > TIFF_MAX_SIDE || h > TIFF_MAX_SIDE) {
        fs->width = (i32)(w > 0x7FFFFFFF ? 0x7FFFFFFF : w);
        fs->height = (i32)(h > 0x7FFFFFFF ? 0x7FFFFFFF : h);
        return too_large(fs, 0);
    }
    fs->width = (i32)w;
    fs->height = (i32)h;
    if (!accept(fs, extra_count, extras))
        return 0;
    // For JPEG data the factors stay 1 x 1. For the rest they must be known before block_geometry,
    // which rounds strips to them. Subsampled data is taken with three 8-bit samples and no extra
    // one.
    if (fs->photometric == PHOTOMETRIC_YCBCR && fs->compression != COMPRESSION_JPEG) {
        TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &fs->sub_h, &fs->sub_v);
        if ((fs->sub_h != 1 && fs->sub_h != 2 && fs->sub_h != 4) || (fs->sub_v != 1 && fs->sub_v != 2 && fs->sub_v != 4))
            return err_issue_sd(TIFF_ERR_PHOTOMETRIC, fs->name, fs->photometric), 0;
        if ((fs->sub_h > 1 || fs->sub_v > 1) && (fs->bits != 8 || fs->samples != 3))
            return err_issue_sd(TIFF_ERR_BITS, fs->name, fs->bits), 0;
    }
    if (!block_geometry(fs))
        return 0;
    sample_places(fs);
    fs->space = space_of_photometric[fs->photometric];
    if (fs->photometric == PHOTOMETRIC_YCBCR) {
        f32 *coef = nullptr;
        TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRCOEFFICIENTS, &coef);
        if (coef)
            memcpy(fs->ycbcr_coef, coef, sizeof fs->ycbcr_coef);
    }
    f32 *rb = nullptr;
    if (TIFFGetField(t, TIFFTAG_REFERENCEBLACKWHITE, &rb) && rb) {
        memcpy(fs->refbw, rb, sizeof fs->refbw);
        fs->has_refbw = 1;
    }
    file_description(fs);
    if (fs->compression == COMPRESSION_JPEG) {
        u32 n = 0;
        void *data = nullptr;
        if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &n, &data) && data && n) {
            fs->jpeg_tables = (const u8 *)data;
            fs->jpeg_tables_length = n;
        }
    }
    // 0 is a real row, column and strip, so -1 marks nothing cached and nothing failed.
    fs->cache_row = -1;
    fs->bad_row = fs->bad_column = fs->bad_strip = -1;
    if (!(fs->cache = (u8 **)lib_calloc_or_fail((u32)fs->block_columns, sizeof(u8 *))))
        return 0;
    return custom_converter(fs);
}

// ---- sources ----

static const image_source_ops *source_ops(void);

static int converter_fits(tiff_file_state *fs, csc_converter *conv)
{
    // A converter takes the delivered pixels, not the file's samples: grey needs 1 input channel,
    // while palette and CMYK need 3 like RGB.
    if (!conv)
        return 1;
    i32 want = fs->channels == 1 && fs->photometric != PHOTOMETRIC_PALETTE ? 1 : 3;
    i32 have = csc_input_channels(conv);
    if (have != want)
        return err_issue_sdd(TIFF_ERR_CONVERTER, fs->name, have, want), 0;
    return 1;
}

// A new source on the file state, taking over one reference on `conv` (given back on failure).
static tiff_source *source_new(tiff_file_state *fs, csc_converter *conv, i32 space)
{
    tiff_source *s = converter_fits(fs, conv) ? (tiff_source *)lib_calloc_or_fail(1, sizeof(tiff_source)) : nullptr;
    if (!s) {
        csc_release(conv);
        return nullptr;
    }
    s->base.kind = 0;
    s->base.name = fs->name;
    s->base.refcount = 1;
    s->base.ops = source_ops();
    s->fs = fs;
    fs->refcount++;
    s->block_row = -1;
    s->caller_conv = conv;
    s->caller_space = space;
    s->next = fs->sources;
    fs->sources = s;
    return s;
}

static tiff_source *of(image_source *s) { return (tiff_source *)s; }

static int src_info(image_source *s, image_description *out)
{
    *out = of(s)->fs->file_desc;
    return 1;
}

// A second begin on an active source replaces its request but does not count again, so one
// src_use_end closes the use. When the state is already prepared, the new request does not change
// its scale or path.
static int src_use_begin(image_source *s, const image_description *request)
{
    tiff_source *src = of(s);
    src->request = *request;
    if (!src->active) {
        src->active = 1;
        src->fs->uses++;
    }
    return 1;
}

// The source's row converter: its own from the caller's space or converter, else a reference on
// the file's converter of this use period.
static int choose_converter(tiff_source *src)
{
    tiff_file_state *fs = src->fs;
    if (src->row_conv)
        return 1;
    if (src->caller_space || src->caller_conv)
        return (src->row_conv = csc_to_render_converter(src->caller_space, src->caller_conv)) != nullptr;
    if (!fs->per_file && !(fs->per_file = csc_to_render_converter(fs->space, fs->custom)))
        return 0;
    csc_retain(fs->per_file);
    src->row_conv = fs->per_file;
    return 1;
}

static int src_prepare(image_source *s, image_description *out)
{
    tiff_source *src = of(s);
    // The first prepare of a use period fixes scale and path for all sources on the file; later
    // ones copy the result. Sources that should share in the choice must begin their use before
    // it.
    if (!src->fs->prepared && !tiff_prepare_state(src))
        return 0;
    if (!choose_converter(src))
        return 0;
    if (out)
        *out = src->fs->delivered;
    return 1;
}

static int src_use_end(image_source *s)
{
    tiff_source *src = of(s);
    tiff_file_state *fs = src->fs;
    int ok = 1;
    // Waiting rows are decoded first, while the row converter and the period's scale are still in
    // place. A failure is returned, but the clean-up below runs all the same.
    if (src->pending)
        ok = trq_decode_pending(src);
    if (src->active) {
        src->active = 0;
        // The last active source ends the period: the shared converter goes and prepared falls to
        // 0, so the next use chooses scale and path afresh. A whole-image raster stays.
        if (--fs->uses <= 0) {
            fs->uses = 0;
            csc_release(fs->per_file);
            fs->per_file = nullptr;
            fs->prepared = 0;
            tseq_reset(fs);
        }
    }
    csc_release(src->row_conv);
    src->row_conv = nullptr;
    return ok;
}

static int src_rows_done(image_source *s)
{
    tiff_source *src = of(s);
    if (src->fs->raster)
        return raster_image_flush(src->fs->raster);
    if (src->pending)
        return trq_decode_pending(src);
    src->block_row = -1;
    return 1;
}

// The clone shares the file state and the caller's converter but begins inactive with an empty
// request, so it needs its own src_use_begin. source_new takes over a reference on the converter,
// hence the retain first.
static image_source *src_clone(image_source *s)
{
    tiff_source *src = of(s);
    if (src->caller_conv)
        csc_retain(src->caller_conv);
    tiff_source *c = source_new(src->fs, src->caller_conv, src->caller_space);
    return c ? &c->base : nullptr;
}

static void src_destroy(image_source *s)
{
    tiff_source *src = of(s);
    tiff_file_state *fs = src->fs;
    // Ending the use first decodes what is pending and settles the use count if the holder never
    // did; trq_drop_pending then deals with what is left. fs is kept in a local because src is
    // freed before its reference on the state is given back, which may free the state.
    src_use_end(s);
    trq_drop_pending(src);
    trq_free_spares(src);
    csc_release(src->caller_conv);
    for (tiff_source **at = &fs->sources; *at; at = &(*at)->next)
        if (*at == src) {
            *at = src->next;
            break;
        }
    lib_free(src);
    tfs_unref(fs);
}

static card_buffer *src_get_row(image_source *s, i32 row, i32 first, i32 count, i32 direction)
{
    tiff_source *src = of(s);
    tiff_file_state *fs = src->fs;
    if ((!fs->prepared || !src->row_conv) && !src_prepare(s, nullptr))
        return nullptr;
    const image_description *d = &fs->delivered;
    // The limits are those of the delivered image: a file 1001 pixels wide at divisor 4 has 251.
    // Comparing count with width - first avoids the overflow that first + count could have.
    if (row < 0 || row >= d->height || first < 0 || count < 1 || count > d->width - first)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first, count), nullptr;
    if (fs->raster)
        return raster_image_strip(fs->raster, row, first, count, direction, src->row_conv);
    if (fs->path == 2)
        return tseq_get_row(src, row, first, count);
    return trq_get_row(src, row, first, count);
}

static const image_source_ops tiff_source_ops = {
    src_info, src_use_begin, src_prepare, tiff_properties, src_use_end,
    src_rows_done, src_clone, src_destroy, src_get_row, image_no_leaf,
};

static const image_source_ops *source_ops(void) { return &tiff_source_ops; }

// ---- prepare ----

u32 tiff_whole_image_bytes = TIFF_WHOLE_IMAGE_BYTES;

void tiff_set_whole_image_bytes(u32 bytes) { tiff_whole_image_bytes = bytes; }

// Scale divisor of JPEG data: 8, 4 or 2 when the consumers need at most about an eighth, a quarter
// or a half of the file's resolution (0.8 times the largest ratio), else 1.  A request without a
// resolution asks for the file's.
static i32 scale_divisor(tiff_file_state *fs, f64 want_x, f64 want_y)
{
    if (fs->compression != COMPRESSION_JPEG || fs->raster || want_x <= 0 || want_y <= 0)
        return 1;
    // A file at 12 pixels per mm wanted at 3 gives 0.8 * 0.25 = 0.2 and divisor 4; wanted at 6 it
    // gives 0.4 and divisor 2. The larger ratio counts, so the more demanding axis decides.
    f64 g = 0.8 * fmax(want_x / fs->file_desc.pixels_per_mm_x, want_y / fs->file_desc.pixels_per_mm_y);
    return g <= 0.125 ? 8 : g <= 0.25 ? 4 : g <= 0.5 ? 2 : 1;
}

static i32 ceil_div(i32 v, i32 d) { return (v + d - 1) / d; }

int tiff_prepare_state(tiff_source *src)
{
    tiff_file_state *fs = src->fs;
    f32 quality = 0;
    f64 want_x = 0, want_y = 0;
    int bit2 = 0, random = fs->uses > 1, any = 0;
    for (tiff_source *s = fs->sources; s; s = s->next) {
        if (!s->active)
            continue;
        const image_description *r = &s->request;
        any = 1;
        // The highest demands among the active sources win, so one delivered image serves them
        // all. With none active the wanted resolutions stay 0 and the scale is 1.
        quality = r->jpeg_quality > quality ? r->jpeg_quality : quality;
        want_x = r->pixels_per_mm_x > want_x ? r->pixels_per_mm_x : want_x;
        want_y = r->pixels_per_mm_y > want_y ? r->pixels_per_mm_y : want_y;
        bit2 |= (r->flags & IMAGE_FROM_READER) != 0;
        random |= (r->flags & IMAGE_RANDOM) != 0;
    }
    image_description *d = &fs->delivered;
    *d = fs->file_desc;
    if (!bit2)
        d->flags &= (u16)~IMAGE_FROM_READER;
    if (!random && any)
        d->flags &= (u16)~IMAGE_RANDOM;
    if (quality > 0)
        d->jpeg_quality = quality;
    i32 div = fs->divisor = scale_divisor(fs, want_x, want_y);
    fs->path = 0;
    // Measured after scaling: a strip of 2000 x 64 pixels makes 512000 bytes and reaches the
    // default limit, while at divisor 2 it makes 1000 x 32 x 4 = 128000 and stays on the block
    // path.
    u64 block = (u64)ceil_div(fs->block_width, div) * (u64)ceil_div(fs->block_length, div) * 4;
    if (fs->raster) {
        fs->path = 1;
    } else if (block >= tiff_whole_image_bytes) {
        // The sequential path keeps one running decoder, so it is chosen for a single block column
        // and one consumer that does not ask for random access.
        if (fs->compression == COMPRESSION_JPEG && fs->block_columns == 1 && !(d->flags & IMAGE_RANDOM)) {
            fs->path = 2;
            tseq_reset(fs);
        } else {
            // The raster outlives this use and later ones take it as it is, so it is made at full
            // size even when this use would do with less.
            fs->divisor = div = 1;
            if (!tw_decode_whole(fs))
                return 0;
            fs->path = 1;
        }
    } else if (fs->compression == COMPRESSION_JPEG && !tj_check_tables(fs)) {
        return 0;
    }
    if (fs->raster) {
        i32 rows, cols;
        raster_image_strip_rows(fs->raster, &rows, &cols);
        d->rows_per_block = rows;
        d->columns_per_block = cols;
    } else if (fs->path == 2) {
        d->rows_per_block = d->columns_per_block = 1;
    }
    // A width of 1001 at divisor 4 becomes 251, and the matrix, box and last row must follow or
    // they would still describe the file's size. Rows or columns per block of 1 stay 1.
    if (div > 1) {
        d->width = ceil_div(fs->width, div);
        d->height = ceil_div(fs->height, div);
        d->pixels_per_mm_x /= div;
        d->pixels_per_mm_y /= div;
        if (d->rows_per_block > 1)
            d->rows_per_block = ceil_div(fs->block_length, div);
        if (d->columns_per_block > 1)
            d->columns_per_block = ceil_div(fs->block_width, div);
        d->matrix[0] = d->width;
        d->matrix[3] = -d->height;
        d->matrix[5] = d->height;
        d->box[2] = d->width;
        d->box[3] = d->height;
        d->last_row = d->height - 1;
    }
    // Blocks cached by an earlier period may have been decoded at another divisor, and their
    // layout would no longer fit.
    tb_cache_drop(fs);
    fs->prepared = 1;
    return 1;
}

// ---- open ----

static tiff_file_state *find_open(const stream_id *info)
{
    for (tiff_file_state *fs = file_list_head; fs; fs = fs->next)
        if (!stream_info_differs(fs->info, info))
            return fs;
    return nullptr;
}

// Takes over info at once, but file just on success: every failure leaves the stream open for the
// caller.
static int open_new(image_source **out, stream *file, const char *name, stream_id *info,
                    csc_converter *conv, int space)
{
    tiff_file_state *fs = (tiff_file_state *)lib_calloc_or_fail(1, sizeof(tiff_file_state));
    if (!fs) {
        lib_free(info);
        return 2;
    }
    fs->refcount = 1;
    fs->info = info;
    fs->divisor = 1;
    if (!(fs->name = lib_strdup(name ? name : ""))) {
        err_no_memory();
        tfs_free(fs);
        return 2;
    }
    i32 here = stream_tell(file);
    stream_seek(file, 0, SEEK_END);
    i32 end = stream_tell(file);
    stream_seek(file, here, SEEK_SET);
    fs->file_size = end > 0 ? (u64)end : 0;
    if (!(fs->tif = tiff_client_open(fs->name, "r", file, 0, 0))) {
        if (!err_pending())
            err_issue_s(TIFF_ERR_LIBRARY, fs->name);
        tfs_free(fs);
        return 2;
    }
    if (!set_up(fs)) {
        tfs_free(fs);
        return 2;
    }
    if (conv)
        csc_retain(conv);
    tiff_source *src = source_new(fs, conv, space);
    if (!src) {
        tfs_free(fs);
        return 2;
    }
    fs->file = file;
    list_append(fs);
    fs->refcount--;   // the creator's reference: the source holds the state now
    *out = &src->base;
    return 0;
}

// A TIFF or BigTIFF header: byte order mark and version 42 or 43.
static int tiff_magic(stream *file)
{
    u8 h[4];
    if (stream_read(h, 1, 4, file) != 4)
        return 0;
    int ii = h[0] == 'I' && h[1] == 'I', mm = h[0] == 'M' && h[1] == 'M';
    // The version is read in the file's byte order: 2A 00 after II and 00 2A after MM both give
    // 42. A file shorter than four bytes is no TIFF file.
    u32 version = ii ? (u32)(h[2] | h[3] << 8) : (u32)(h[2] << 8 | h[3]);
    return (ii || mm) && (version == 42 || version == 43);
}

// The open callback of the registry: 0 opened, 1 not a TIFF file, 2 failure.  Only the header's
// first four bytes decide whether the file is a TIFF file: one that has them but that the TIFF
// library cannot open is a damaged TIFF file and fails with the library's error.
int tiff_open_file(image_source **out, stream *file, const char *name, const char *, csc_converter *conv,
                   int space)
{
    if (stream_seek(file, 0, SEEK_SET) != 0) {
        stream_check_error(file);
        return 2;
    }
    int magic = tiff_magic(file);
    // The stream goes back to the start whatever the header says, so another reader can probe it
    // after a result of 1.
    if (stream_seek(file, 0, SEEK_SET) != 0) {
        stream_check_error(file);
        return 2;
    }
    if (!magic)
        return 1;
    stream_id *info = stream_info(file);
    if (!info) {
        stream_check_error(file);
        return 2;
    }
    tiff_file_state *fs = find_open(info);
    if (fs) {
        lib_free(info);
        if (conv)
            csc_retain(conv);
        tiff_source *src = source_new(fs, conv, space);
        if (!src)
            return 2;
        // The open state reads through its own stream, so the new one is closed, but not before
        // the source exists: on failure it stays with the caller.
        stream_close(file);
        *out = &src->base;
        return 0;
    }
    return open_new(out, file, name, info, conv, space);
}

int tiff_image_register(void)
{
    // Empties the list without freeing what is on it, so this belongs before the first open.
    file_list_head = file_list_tail = nullptr;
    return image_handler_register("tiff", IMAGE_KIND_FILE, tiff_open_file);
}
