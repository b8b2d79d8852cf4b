// TIFF properties: the tags a file holds, reported by name in table order, with value names for
// the tags that have them.
#include <cstdio>
#include <cstring>

#include "pfvra/tiff/tiff_private.h"

// Reports the tags of an open TIFF file to a visitor, driven by one table whose rows give a tag
// number, a name, a kind of value and, for some, names for the values. tiff_properties walks the
// table, visit_tag fetches one value in the C type of its kind, and name_of or format_tag turns it
// into text. A tag the file does not hold is passed over. The visitor's result steers the walk,
// and 0 ends it at once. No state is kept between calls.
enum { T16 = 0, T32 = 1, TTEXT = 2, TFLOAT = 3, TFORMAT = 4 };

struct value_name {
    i32 value;
    const char *name;
};

// `type` must match what the TIFF library stores for the tag: TIFFGetField writes through an
// untyped pointer argument, so a T16 row on a 32-bit tag would have it write four bytes into a
// two-byte variable.
struct tag_name {
    i32 tag;
    const char *name;
    i32 type;
    const value_name *values;   // ends with a null name
};

// The values are bit flags and name_of compares the whole number, so a file with 3 (1 and 2
// together) gets no name and the visitor sees just the number.
static const value_name subfile_names[] = {{1, "reducedimage"}, {2, "multipage"}, {4, "transparencymask"}, {0, nullptr}};
static const value_name compression_names[] = {
    {1, "none"}, {2, "rle"}, {3, "fax3"}, {4, "fax4"}, {5, "lzw"}, {7, "jpeg"}, {32766, "next"},
    {32771, "rle/w"}, {32773, "packbits"}, {32809, "thunderscan"}, {0, nullptr}};
static const value_name photometric_names[] = {
    {0, "miniswhite"}, {1, "minisblack"}, {2, "RGB"}, {3, "palette"}, {4, "transparencymask"},
    {5, "CMYK"}, {6, "YCbCr"}, {8, "L*a*b*"}, {9, "L*a*b*(ICC)"}, {0, nullptr}};
static const value_name threshold_names[] = {{1, "bilevel"}, {2, "halftone"}, {3, "errordiffuse"}, {0, nullptr}};
static const value_name planar_names[] = {{1, "contig"}, {2, "separate"}, {0, nullptr}};
static const value_name g3_names[] = {{1, "2dencoding"}, {2, "uncompressed"}, {4, "fillbits"}, {0, nullptr}};
static const value_name g4_names[] = {{2, "uncompressed"}, {0, nullptr}};
static const value_name extra_names[] = {{0, "unspecified"}, {1, "assocalpha"}, {2, "unassocalpha"}, {0, nullptr}};
static const value_name clean_names[] = {{0, "clean"}, {1, "regenerated"}, {2, "unclean"}, {0, nullptr}};
static const value_name position_names[] = {{1, "centered"}, {2, "cosited"}, {0, nullptr}};

static const tag_name tiff_tag_names[] = {
    {254, "subfile_type", T32, subfile_names},
    {258, "bits_per_sample", T16, nullptr},
    {259, "compression", T16, compression_names},
    {262, "photometric", T16, photometric_names},
    {263, "thresholding", T16, threshold_names},
    {269, "document_name", TTEXT, nullptr},
    {315, "artist", TTEXT, nullptr},
    {306, "date_time", TTEXT, nullptr},
    {305, "software", TTEXT, nullptr},
    {316, "host_computer", TTEXT, nullptr},
    {270, "image_description", TTEXT, nullptr},
    {271, "make", TTEXT, nullptr},
    {272, "model", TTEXT, nullptr},
    {277, "samples_per_pixel", T16, nullptr},
    {278, "rows_per_strip", T32, nullptr},
    {284, "planar_config", T16, planar_names},
    {286, "x_position", TFLOAT, nullptr},
    {287, "y_position", TFLOAT, nullptr},
    {285, "page_name", TTEXT, nullptr},
    {292, "group3_options", T32, g3_names},
    {293, "group4_options", T32, g4_names},
    {317, "predictor", T16, nullptr},
    {318, "whitepoint", TFORMAT, nullptr},
    {319, "primary_chromaticities", TFORMAT, nullptr},
    {338, "extra_samples", TFORMAT, extra_names},
    {326, "bad_fax_lines", T32, nullptr},
    {327, "clean_fax_data", T16, clean_names},
    {328, "consecutive_bad_fax_lines", T32, nullptr},
    {322, "tile_width", T32, nullptr},
    {323, "tile_length", T32, nullptr},
    {32998, "tile_depth", T32, nullptr},
    {337, "target_printer", TTEXT, nullptr},
    {529, "ycbcr_coefficients", TFORMAT, nullptr},
    {531, "ycbcr_positioning", T16, position_names},
    {532, "reference_blackwhite", TFORMAT, nullptr},
    {-1, nullptr, 0, nullptr},
};

static const char *name_of(const value_name *names, i32 v)
{
    // A null table and a value without an entry both end in null. The end is told by the null
    // name, not the value, so 0 can be a real entry, as in extra_names.
    for (const value_name *n = names; n && n->name; n++)
        if (n->value == v)
            return n->name;
    return nullptr;
}

// The formatted text of a tag: floats joined by spaces, or the extra samples' names.  0 when the
// file does not hold the tag.
static int format_tag(TIFF *t, const tag_name *row, char *text, size_t size)
{
    text[0] = 0;
    if (row->tag == TIFFTAG_EXTRASAMPLES) {
        u16 n = 0, *v = nullptr;
        if (!TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &n, &v) || !v)
            return 0;
        size_t at = 0;
        // snprintf returns the length it wanted, so `at` can pass `size` after a cut; the test
        // then ends the loop before size - at could wrap around. Values 1 and 2 give "assocalpha
        // unassocalpha".
        for (u16 i = 0; i < n && at + 1 < size; i++) {
            const char *nm = name_of(row->values, v[i]);
            int w = nm ? snprintf(text + at, size - at, "%s%s", i ? " " : "", nm)
                       : snprintf(text + at, size - at, "%s%d", i ? " " : "", v[i]);
            at += w > 0 ? (size_t)w : 0;
        }
        return 1;
    }
    f32 *v = nullptr;
    if (!TIFFGetField(t, (u32)row->tag, &v) || !v)
        return 0;
    // The library hands back a bare pointer to floats, so the count comes from the tag: two for
    // the white point, three for the coefficients, six for the rows that reach the default. A new
    // TFORMAT row needs a case of its own here unless it has six.
    switch (row->tag) {
    case TIFFTAG_WHITEPOINT:
        snprintf(text, size, "%g %g", v[0], v[1]);
        break;
    case TIFFTAG_YCBCRCOEFFICIENTS:
        snprintf(text, size, "%g %g %g", v[0], v[1], v[2]);
        break;
    default:
        snprintf(text, size, "%g %g %g %g %g %g", v[0], v[1], v[2], v[3], v[4], v[5]);
    }
    return 1;
}

// Visits one row when the file holds its tag: 1 to go on, 0 when the visit stops the walk.
static int visit_tag(TIFF *t, const tag_name *row, image_property_fn visit, void *user)
{
    char text[512];
    switch (row->type) {
    case T16: {
        u16 v;
        if (!TIFFGetField(t, (u32)row->tag, &v))
            return 1;
        return visit(user, row->name, name_of(row->values, v), v);
    }
    case T32: {
        u32 v;
        if (!TIFFGetField(t, (u32)row->tag, &v))
            return 1;
        return visit(user, row->name, name_of(row->values, (i32)v), v);
    }
    case TTEXT: {
        const char *s = nullptr;
        if (!TIFFGetField(t, (u32)row->tag, &s) || !s)
            return 1;
        return visit(user, row->name, s, 0);
    }
    case TFLOAT: {
        f32 v;
        if (!TIFFGetField(t, (u32)row->tag, &v))
            return 1;
        return visit(user, row->name, nullptr, v);
    }
    default:
        if (!format_tag(t, row, text, sizeof text))
            return 1;
        // The text is on this call's stack, so the visitor must copy what it wants to keep.
        return visit(user, row->name, text, 0);
    }
}

int tiff_properties(image_source *s, image_property_fn visit, void *user)
{
    TIFF *t = ((tiff_source *)s)->fs->tif;
    for (const tag_name *row = tiff_tag_names; row->tag >= 0; row++)
        if (!visit_tag(t, row, visit, user))
            return 0;
    return 1;
}
