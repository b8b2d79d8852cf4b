// JPEG table sets: one counted record describing a JPEG frame and scan with its quantisation and
// Huffman tables, shared by every JPEG coding in the system (the raster images' strips, the JPEG,
// TIFF and FlashPix files, the copier and the card).  A set is built for compression from a
// quality number, or parsed from the header of a stream; it writes the frame and scan header that
// matches it, and it turns into compression and decompression contexts of the JPEG library.
//
// Every call into the JPEG library goes through a guarded call below: a library error records
// error 1101010 + the library's message code with the library's text, and the call returns its
// failure value; the process never ends.  A context stays usable after a failure only through
// jpeg_try_abort (or is destroyed).
//
// Memory: sets, tables and the coders' buffers come from the library pool.  The JPEG library's
// own working memory comes from its default memory manager: the shared system library does not
// let its host memory interface be replaced.  Decoding contexts are bounded (working memory and
// scan count) so that a hostile stream fails instead of exhausting memory or time.
//
// Ownership: a set is owned by its references (refcount); the last jpeg_info_release frees the
// tables, any parked coder (coder_release) and any card colour matrix (matrix_release).  Contexts
// made by jpeg_info_decoder and jpeg_info_encoder belong to the caller, which may park one in a
// set's coder field with the matching release function.
#pragma once
#include "pfvra/base/pf_types.h"

struct jpeg_common_struct;
struct jpeg_compress_struct;
struct jpeg_decompress_struct;

// Errors
#define JPEG_ERR_NOT_TABLES 605119   // a tables stream holds an image
#define JPEG_ERR_NO_COMPONENT 605120 // a scan names a component the frame lacks
#define JPEG_ERR_NO_SOS 1101002      // coder output without a start-of-scan segment
#define JPEG_ERR_SIZE 1101003        // frame size outside 1..65535 (width, height)
#define JPEG_ERR_LIBRARY 1101010     // + the JPEG library's message code (its text)

#define JPEG_MAX_COMPONENTS 10
#define JPEG_INFO_MAX_SIZE 65535     // frame sizes are 16-bit fields

struct jpeg_component {
    i32 id;
    i32 reserved;
    i32 h_samp, v_samp;
    i32 quant_table, ac_table, dc_table;
};

struct jpeg_info {
    i32 refcount;
    i32 direction;                // 1 compression, 0 decompression
    i32 sof_marker;               // 192 sequential, 194 progressive, 201 arithmetic
    i32 width;
    i32 height;                   // rows (for strips: rows per strip)
    i32 mcu_width;                // width rounded up to whole MCUs
    i32 mcu_height;
    i32 precision;                // 8
    i32 components;
    i32 scan_components;
    jpeg_component component[JPEG_MAX_COMPONENTS];
    i32 scan_order[JPEG_MAX_COMPONENTS];  // component index per scan position
    u16 *quant[4];                // 64 entries in natural order, or null
    u8 *ac_huff[4];               // 16 counts then the symbols, or null
    u8 *dc_huff[4];
    u16 restart_interval;         // MCUs between restart markers, 0 for none
    u8 Ss, Se, Ah, Al;
    i32 card_color_transform;     // RGB data turned to and from YCbCr on the way
    i32 alpha_component;          // the fourth component carries alpha
    i32 scale_denominator;        // decoding scale 1, 2, 4 or 8
    i32 finalised;
    i32 reserved;
    i32 has_matrix;               // a card colour matrix is attached
    void *coder;                  // a parked context, or null
    void (*coder_release)(void *coder);
    void *matrix;                 // the card colour matrix, or null
    void (*matrix_release)(void *matrix);
};

// What the card layer does when a set is finalised: builds or finds its card-side tables (and
// pads the MCU sizes to its own rule), and attaches the colour matrix of the set's direction when
// card_color_transform is set.  Without a card layer only the MCU sizes are padded.
struct jpeg_card_hooks {
    int (*tables)(jpeg_info *set);   // 1/0
    int (*matrix)(jpeg_info *set);   // 1/0; sets matrix, matrix_release and has_matrix
};
void jpeg_set_card_hooks(const jpeg_card_hooks *hooks);  // null: software only

// Table sets
jpeg_info *jpeg_info_new(int width, f32 quality, int alpha, int c, int f);
jpeg_info *jpeg_info_build(int width, f32 quality, int alpha, int c, int f);
jpeg_info *jpeg_info_parse(const u8 *tables, u32 tables_length, const u8 *data, u32 data_length);
jpeg_info *jpeg_info_copy(const jpeg_info *set);
jpeg_info *jpeg_info_copy_flip(const jpeg_info *set);
void jpeg_info_release(jpeg_info *set);
int jpeg_info_finalise(jpeg_info *set);
// The software rule for the MCU sizes: the frame rounded up to whole MCUs of the largest sampling.
void jpeg_info_pad_mcu(jpeg_info *set);
int jpeg_info_write_header(const jpeg_info *set, u8 **out, u32 *length);  // pool block

// Contexts of the JPEG library made from a set.  What the caller's samples are is its own
// argument, never a property of the set that depends on whether a board is open: the set's
// components as they are coded (YCbCr, YC1C2, grey, alpha ...), or, for three components, RGB
// that the coder turns into YCbCr and back.  A card colour matrix attached to the set changes
// only what the card does.
enum jpeg_samples { JPEG_SAMPLES_CODED = 0, JPEG_SAMPLES_RGB = 1 };
// The samples the set's own builders give its coders: RGB for three components with the colour
// transform, else the coded components.
jpeg_samples jpeg_info_samples(const jpeg_info *set);
jpeg_decompress_struct *jpeg_info_decoder(jpeg_info *set);
jpeg_compress_struct *jpeg_info_encoder(jpeg_info *set, jpeg_samples samples);
// The samples an encoder takes (for a parked encoder used again), and those a decoder gives once
// its header is read.
void jpeg_encoder_set_samples(jpeg_compress_struct *e, jpeg_samples samples);
void jpeg_decoder_set_samples(jpeg_decompress_struct *d, jpeg_samples samples);
void jpeg_decoder_release(void *context);
void jpeg_encoder_release(void *context);
// The data a decoder reads after its first piece (the header or a tables stream); the caller's
// bytes must outlive the reading.  After both pieces the decoder reads EOI markers for ever.
void jpeg_decoder_set_data(jpeg_decompress_struct *d, const u8 *data, u32 length);
// Instead of one piece of data, the decoder reads what feed hands it: each call sets the next
// piece (the caller's bytes, valid until the next call) and answers 1, or answers 0 at the end
// of the data, after which the decoder reads EOI markers.
typedef int (*jpeg_feed_fn)(void *user, const u8 **data, u32 *length);
void jpeg_decoder_set_feed(jpeg_decompress_struct *d, jpeg_feed_fn feed, void *user);
// The header bytes the parser consumed (start of the data up to its first coded byte).
const u8 *jpeg_decoder_header(jpeg_decompress_struct *d, u32 *length);
// An encoder's output of the image just finished: the coded bytes after the headers, ending with
// EOI (pool block, now the caller's), or the whole output when the cut is off.
int jpeg_encoder_take_output(jpeg_compress_struct *e, u8 **data, u32 *length);
const u8 *jpeg_encoder_header(jpeg_compress_struct *e, u32 *length);  // the cut-off headers
void jpeg_encoder_set_cut(jpeg_compress_struct *e, int cut);

// Quantisation and Huffman tables
void jpeg_quality_table(u16 out[64], f32 quality);
void jpeg_quant_table_scaled(u16 out[64], f32 quality, int luminance);
u8 *jpeg_huff_table_dup(const u8 *table);     // null after 902025
int jpeg_huff_table_compare(const u8 *a, const u8 *b);
u32 jpeg_huff_table_size(const u8 *table);
u16 *jpeg_quant_table_dup(const u16 *table);  // null after 902025
// The standard tables (Annex K of the JPEG standard): quantisation in natural order, Huffman as
// 16 counts and symbols.
extern const u16 jpeg_std_luminance_quant[64];
extern const u16 jpeg_std_chrominance_quant[64];
extern const u8 jpeg_std_dc_luminance[16 + 12];
extern const u8 jpeg_std_dc_chrominance[16 + 12];
extern const u8 jpeg_std_ac_luminance[16 + 162];
extern const u8 jpeg_std_ac_chrominance[16 + 162];

// Guarded calls: 1 on success (the library's own result for the counting calls), else 0 (-1 for
// the counting calls, null for the table allocations) with the library's error recorded.
int jpeg_try_create_decompress(jpeg_decompress_struct *d);
int jpeg_try_create_compress(jpeg_compress_struct *e);
void *jpeg_try_alloc_quant_table(jpeg_common_struct *c);  // a JQUANT_TBL of the context
void *jpeg_try_alloc_huff_table(jpeg_common_struct *c);   // a JHUFF_TBL of the context
int jpeg_try_set_defaults(jpeg_compress_struct *e);
int jpeg_try_start_compress(jpeg_compress_struct *e, int write_all_tables);
int jpeg_try_write_scanlines(jpeg_compress_struct *e, u8 **rows, u32 count);
int jpeg_try_finish_compress(jpeg_compress_struct *e);
int jpeg_try_abort(jpeg_common_struct *c);
int jpeg_try_start_decompress(jpeg_decompress_struct *d);
int jpeg_try_read_scanlines(jpeg_decompress_struct *d, u8 **rows, u32 count);
// Up to count rows in one guarded call, as many library calls as it takes (the library hands out
// what one pass decodes); fewer only at the image's end or when the source has no more data.
int jpeg_try_read_all_scanlines(jpeg_decompress_struct *d, u8 **rows, u32 count);
int jpeg_try_calc_output_dimensions(jpeg_decompress_struct *d);
// Raw component rows (raw_data_out set): one array of row pointers per component.
int jpeg_try_read_raw_data(jpeg_decompress_struct *d, u8 ***planes, u32 rows);
int jpeg_try_finish_decompress(jpeg_decompress_struct *d);
int jpeg_try_destroy_compress(jpeg_compress_struct *e);
int jpeg_try_destroy_decompress(jpeg_decompress_struct *d);
int jpeg_try_read_header(jpeg_decompress_struct *d, int require_image);
int jpeg_try_suppress_tables(jpeg_compress_struct *e, int suppress);
int jpeg_try_write_tables(jpeg_compress_struct *e);
