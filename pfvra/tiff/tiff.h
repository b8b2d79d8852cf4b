// TIFF files: the file layer that opens TIFF files through the TIFF library over the library's
// own streams, the image reader "tiff" (image handler kind 0) and the file output device "tiff".
//
// Start-up: tiff_image_register after image_handlers_start (fourth in the readers' order),
// tiff_device_register with the file devices (first of them), tiff_set_handlers once after the
// readers are registered.  Nothing needs undoing at shutdown: the reader's list of open files
// empties as its sources are released.
//
// Every error the TIFF library reports becomes error 1102000 with the library's text ("module:
// message"); its warnings are dropped.  The TIFF library keeps its own working memory (the shared
// system library does not let its memory routines be replaced); each handle opened here limits
// a single allocation of the library to TIFF_MAX_LIBRARY_ALLOC bytes.
#pragma once
#include "pfvra/base/pf_types.h"

struct stream;
struct tiff;
typedef struct tiff TIFF;

// Errors
#define TIFF_ERR_LIBRARY 1102000       // any error of the TIFF library (its text)
#define TIFF_ERR_SHORT_BLOCK 605087    // block data shorter than its byte count (name)
#define TIFF_ERR_NO_SCANLINE 605088    // a JPEG strip gives no scanline (name, strip)
#define TIFF_ERR_JPEG_TABLES 605089    // JPEGTables are not a tables-only stream (name)
#define TIFF_ERR_JPEG_SAMPLES 605092   // JPEG data with too many samples (name, samples, 10)
#define TIFF_ERR_JPEG_PLANES 605093    // JPEG data in separate planes (name)
#define TIFF_ERR_INK_SET 605094        // separated data that is not CMYK (name)
#define TIFF_ERR_PHOTOMETRIC 605095    // photometric interpretation not read (name, value)
#define TIFF_ERR_NO_COLOUR_MAP 605096  // palette without ColorMap (name)
#define TIFF_ERR_ALPHA_INDEX 605098    // alpha sample at index 4 or more (name)
#define TIFF_ERR_BITS 605163           // bits per sample not read (name, bits)
#define TIFF_ERR_TOO_LARGE 605164      // image or block beyond the reader's limits (name, w, h, bytes)
#define TIFF_ERR_BLOCK_PLACE 605165    // a block's data lies outside the file (name, block)
#define TIFF_ERR_JPEG_SHAPE 605166     // a JPEG block does not match the image (name, block, comps, want)
#define TIFF_ERR_PALETTE_BITS 605017   // palette with more than 8 bits per sample (name, bits)
#define TIFF_ERR_CONVERTER 1301033     // caller's converter channels (name, count, expected)

// Limits of the reader: sides of an image, and the bytes of one decoded block.
#define TIFF_MAX_SIDE (1 << 24)
#define TIFF_MAX_BLOCK_BYTES (256u << 20)
#define TIFF_MAX_LIBRARY_ALLOC (256 << 20)

// File layer
int tiff_set_handlers(void);
// Opens `name` through the default file system ("r" or "w") as a TIFF handle that owns its
// stream; null after an error.
TIFF *tiff_file_open(const char *name, const char *mode);
// A handle over an open stream: `owning` handles close the stream when they close, the reader's
// leave it open; `writer` handles write through the write-behind ring.
TIFF *tiff_client_open(const char *name, const char *mode, stream *s, int owning, int writer);
// Reports a TIFF library error from this layer itself ("module: text").
void tiff_report(const char *module, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Reader
int tiff_image_register(void);

// Writer
int tiff_device_register(void);

// The built-in separation of separated output (also the EPS writer's): linear RGB (bytes 0..2 of
// 4-byte pixels) into CMYK 4-byte pixels, trilinear between the RGB cube's corners (black gives
// black ink only, each primary and secondary its own inks, white none), which comes to
// K = C'M'Y' / 255^2 (rounded in two steps) and C = C' - K for the inks C' = 255 - R and so on.
// src may be dst.
void tiff_cmyk_row(const u8 *src, u8 *dst, i32 n);
// Shared by the TIFF and EPS devices.
// The halftone screens of `halftone_cells`: the screen file named, or the default screen file of
// the given index, built into a set for the frequency and resolution (both per mm); null after an
// error.
struct scr_set *tiff_screen_set(const char *name, f64 index, f64 frequency, f64 resolution, i32 channels);
// The frame's fields of a page rendered at 1/r of its resolution: size, resolutions, the default
// matrix over the image area, dot gain, the sample step (1/256 halftoned, else 1/2^bits).
void tiff_reduced_frame(struct device_record *r, const f64 area[4], f64 res_x, f64 res_y, i32 width,
                        i32 height, i32 reduction, i32 halftone, i32 bits);
// The device converter of separated output: Lab into linear RGB with its channels on 0..255
// (the device colour space is then 0, custom); null after an error.
struct csc_converter *tiff_cmyk_device_converter(void);
// The separation of a device's CMYK output, made at its first page and kept.  With a colour
// table file (linear RGB to CMYK) `conv` gives the CMYK samples itself; else the built-in
// separation runs after `conv`, which takes rendered rows into its linear RGB (null when the rows
// need nothing).
struct tiff_separation {
    struct csc_converter *conv;
    i32 from_file;
    i32 ready;
};
// Makes the separation: the file `map` when named (3 inputs and 4 outputs, else 702027 with
// `param`), loaded through the default file system, else the built-in one; either is used alone
// for rows already in the device space (`converted`), else joined after the render-to-device
// converter.  1, or 0 after an error with nothing kept.
int tiff_separation_make(struct tiff_separation *sep, const char *param, const char *map, int converted);
// Rendered 4-byte pixels into CMYK 4-byte pixels; src and dst do not overlap.
int tiff_separate(const struct tiff_separation *sep, const u8 *src, u8 *dst, i32 n);
void tiff_separation_release(struct tiff_separation *sep);
// The device colour of a file device, read from its parameters: the `output_color_map` file (3
// inputs, `map_outputs` outputs) as the converter in space 0; else the `output_color_tag` space
// (an unknown name raises `tag_error` with the device's name when given, the parameter and the
// name); else `space`, or for CMYK output space 0 with the separated output's device converter.
int tiff_device_colour(struct device_record *r, i32 map_outputs, i32 space, i32 cmyk, i32 tag_error,
                       const char *device);
// The `output_color_map` file as a device converter: 3 inputs and `outputs` outputs, else 702027
// with `param`; null after an error.
struct csc_converter *tiff_output_map(const char *param, const char *map, i32 outputs);
