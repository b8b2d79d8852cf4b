// ICC profiles of version 2, read only: the header and tag table of a profile, its tags decoded by
// type, and the converters built from them between the profile's device side and its profile
// connection space (PCS), in the direction, rendering intent and tag family a caller asks for.
//
// Invariants:
// - Numbers in a profile are big-endian and are converted on reading; s15Fixed16 numbers are
//   divided by 65536.
// - Nothing is read from outside the profile's bytes: every tag's offset and size are checked
//   against the file before anything is allocated or read, and a tag shorter than the data its
//   own counts announce is refused, so memory and time stay bounded by the file's size.
// - A profile record lives only while a converter is built; the converter holds nothing of it.
#pragma once
#include "pfvra/csc/csc.h"

struct layer;
struct stream;

// Request flags: bits 0-3 the direction or tag family, 4-7 the intent preference of printer
// profiles, 8-12 the device class the caller expects (0 accepts any).
#define ICC_USUAL 0x0         // scanner: device to PCS; others: PCS to device (abstract: PCS to PCS)
#define ICC_REVERSE 0x2       // the other direction
#define ICC_PREVIEW 0x4       // printer preview tags
#define ICC_GAMUT 0x8         // printer gamut tag
#define ICC_RELATIVE 0x20     // relative colorimetric first
#define ICC_ABSOLUTE 0x40     // absolute colorimetric first
#define ICC_SATURATION 0x80   // saturation first
#define ICC_SCANNER 0x100
#define ICC_PRINTER 0x200
#define ICC_MONITOR 0x400
#define ICC_ABSTRACT 0x1000
#define ICC_CLASS_MASK 0x1F00

// Error codes raised here (the first argument is always the file name).
#define ICC_ERR_OPEN 601002
#define ICC_ERR_SCANNER_GREY 605209
#define ICC_ERR_SCANNER_TAGS 605210
#define ICC_ERR_MONITOR_GREY 605211
#define ICC_ERR_MONITOR_TAGS 605212
#define ICC_ERR_LINK 605213
#define ICC_ERR_NAMED 605214
#define ICC_ERR_CLASS 605215
#define ICC_ERR_PRINTER_TAGS 605216
#define ICC_ERR_B2A_SHAPE 605217
#define ICC_ERR_GAMUT_INPUTS 605218
#define ICC_ERR_GAMUT_OUTPUTS 605219
#define ICC_ERR_A2B_SHAPE 605220
#define ICC_ERR_PREVIEW_INPUTS 605221
#define ICC_ERR_PREVIEW_OUTPUTS 605222
#define ICC_ERR_SHORT 605223          // a seek or read falls short, or a tag lies outside the file
#define ICC_ERR_PCS 605224
#define ICC_ERR_COLORANT_MISSING 605225
#define ICC_ERR_COLORANT_TYPE 605226
#define ICC_ERR_SINGULAR 605227
#define ICC_ERR_TAG_MISSING 605228    // tone curve or table tag absent (or unreadable)
#define ICC_ERR_TRC_TYPE 605229
#define ICC_ERR_LUT_READ 605230
#define ICC_ERR_LUT_TYPE 605231
#define ICC_ERR_WHITE_READ 605232
#define ICC_ERR_WHITE_MISSING 605233
#define ICC_ERR_WHITE_TYPE 605234
#define ICC_ERR_VERSION 605235
#define ICC_ERR_TAG_UNUSABLE 605238   // a tag's dimensions or values cannot be used (with its name)

// Four-letter signatures as big-endian words.
constexpr u32 icc_sig(const char s[5])
{
    return (u32)(u8)s[0] << 24 | (u32)(u8)s[1] << 16 | (u32)(u8)s[2] << 8 | (u32)(u8)s[3];
}

typedef void (*icc_warn_fn)(const char *text);

// The 128-byte header, in host order.
struct icc_header {
    u32 size, cmm, version, device_class, colour_space, pcs;
    u16 date[6];
    u32 magic, platform, flags, manufacturer, model;
    u32 attributes[2];
    u32 intent;
    f32 illuminant[3];
    u32 creator;
};

struct icc_tag_entry { u32 sig, offset, size; };

// One opened profile (owner: whoever holds a reference; the last release closes the stream when
// the profile owns it).
struct icc_profile {
    char *name;
    i32 refs;
    stream *s;
    i32 owns_stream;
    i32 offset;          // of the profile within the file
    u32 length;          // bytes of the file from the offset on
    u32 tag_count;
    icc_header header;
    icc_tag_entry *tags;
    i32 pcs;             // CSC_LAB, CSC_XYZ or CSC_SRGB
    csc_bound pcs_bounds[3];
};

// A decoded tag (owner: the caller of icc_find_tag, who frees it with icc_tag_free).
struct icc_tag {
    u32 type;
    u32 size;
    u32 count;             // "XYZ " triples, "curv" entries
    f32 (*xyz)[3];
    u16 *curve;
    char *text;            // "desc" and "text", always ending with NUL
    // "mft1" (bits 8) and "mft2" (bits 16): channel counts, grid points per side, the matrix and
    // the tables as 16-bit values (the bytes of an 8-bit table widened).
    i32 bits, in, out, grid, in_entries, out_entries;
    f32 matrix[9];
    u16 *in_tables, *clut, *out_tables;
};

// Loading
csc_converter *icc_load_profile(layer *fs, const char *name, i32 offset, u32 flags, int *result,
                                int *not_icc, icc_warn_fn warn);

// Colour tables by name: an ICC profile when the file is one, else a colour table file (".csc").
// The default file system is the library's general chain.
csc_converter *csc_load(layer *fs, const char *name, int flags, int *result);
csc_converter *csc_load_file(const char *name);
csc_converter *csc_load_file_from(layer *fs, const char *name);

// Profiles and tags
icc_profile *icc_open_profile(layer *fs, const char *name, i32 offset, int *not_icc);
void icc_retain_profile(icc_profile *p);
void icc_release_profile(icc_profile *p);
const icc_header *icc_profile_header(const icc_profile *p);
u32 icc_tag_count(const icc_profile *p);
u32 icc_tag_signature(const icc_profile *p, u32 index);
int icc_has_tag(const icc_profile *p, u32 sig);
int icc_find_tag(icc_profile *p, u32 sig, icc_tag **tag, icc_warn_fn warn);
void icc_tag_free(icc_tag *t);

// Stage builders used by the class builders
int icc_lut_pcs_bounds(const icc_profile *p, const icc_tag *t, csc_bound *bounds);
int icc_add_lut(csc_converter *c, icc_profile *p, u32 sig, icc_tag *tag, const csc_bound *in,
                const csc_bound *out, icc_warn_fn warn);
int icc_add_curve(csc_converter *c, icc_profile *p, u32 sig, int ch, int inverse, icc_warn_fn warn);
int icc_add_colorant_matrix(csc_converter *c, icc_profile *p, int inverse);
int icc_add_trc_matrix(csc_converter *c, icc_profile *p, int forward, icc_warn_fn warn);
int icc_pcs_adapt(icc_profile *p, csc_converter *c, int mode, const csc_bound *lut);
csc_converter *icc_white_scaling(icc_profile *p, int direction);
