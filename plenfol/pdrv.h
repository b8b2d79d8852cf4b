// The printer graphics driver's own records and functions: the PDEV (pdrv_job), the chunked byte
// streams that hold a page's script text and image data, the page nodes, the document records, the
// spool buffer and the statement formatter.
//
// Memory: every record comes from the PDEV's private heap (pdrv_heap), which the driver destroys
// with the PDEV; the PDEV record and stream chunk data come from pdrv_global_alloc.  Any failing
// write to the spooler sets the abort bit; from then on nothing more is written.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "pfzlv/prd/prd.h"
#include "plenfol/plenfol.h"

// ---- Memory ----

struct pdrv_heap;
pdrv_heap *pdrv_heap_create(void);
void pdrv_heap_destroy(pdrv_heap *heap);
void *pdrv_heap_alloc(pdrv_heap *heap, size_t n);    // zeroed; null when memory runs out
void pdrv_heap_free(pdrv_heap *heap, void *p);
void *pdrv_global_alloc(size_t n);                    // zeroed
void pdrv_global_free(void *p);
// Tests: the n-th allocation of the driver from now fails (0: none); the number made so far.
void pdrv_fail_at(int n);
long pdrv_alloc_count(void);

// ---- Streams ----

#define PDRV_CHUNK_SIZE 0x10000u
#define PDRV_TAG_SCRIPT 0x73706F44u   // 'Dops'
#define PDRV_TAG_IMAGE 0x69706F44u    // 'Dopi'

struct pdrv_chunk {
    uint32_t start;
    uint8_t *data;
    uint32_t used;
    pdrv_chunk *next;
};

struct pdrv_stream {
    uint32_t chunk_size;
    pdrv_heap *heap;
    pdrv_chunk *first;
    pdrv_chunk *last;
    uint32_t tag;
};

pdrv_stream *pdrv_stream_create(pdrv_heap *heap, uint32_t tag);
long pdrv_stream_append(pdrv_stream *s, const void *data, uint32_t count);
long pdrv_stream_read(const pdrv_stream *s, uint32_t offset, void *dst, uint32_t count);
void pdrv_stream_reset(pdrv_stream *s);
void pdrv_stream_free(pdrv_stream *s);
pdrv_chunk *pdrv_stream_add_chunk(pdrv_stream *s);
pdrv_chunk *pdrv_stream_find_chunk(const pdrv_stream *s, uint32_t offset);

// ---- Pages and documents ----

struct pdrv_image;   // an embedded image waiting to be spliced into its page

#define PDRV_PAGE_MARKED 0x1u
#define PDRV_PAGE_COLOUR 0x2u

struct pdrv_page {
    pdrv_page *next;
    pdrv_image *first_image;
    uint32_t start;
    uint32_t flags;
    uint32_t length;
    pdrv_image *last_image;
};

#define PDRV_DOC_HEADER 0x1u
#define PDRV_DOC_KEYED 0x2u
#define PDRV_DOC_KEYS_WRITTEN 0x4u

struct pdrv_document {
    pdrv_document *next;
    char settings[512];
    char extra_header[512];
    char color_space[16];
    uint32_t flags;
    void *fonts;
    pdrv_page *pages;
    float box_right, box_left, box_top, box_bottom;   // millimetres
};

// ---- The PDEV ----

#define PDRV_MAGIC 0x4F705044u

// Job flags
#define PDRV_JOB_CONTINUED 0x1u
#define PDRV_JOB_TURNED 0x2u
#define PDRV_JOB_SETTINGS 0x4u
#define PDRV_JOB_NUP_CHANGED 0x8u
#define PDRV_JOB_STARTED 0x10u
#define PDRV_JOB_DOC 0x20u
#define PDRV_JOB_RAW 0x40u
#define PDRV_JOB_REVERSE 0x80u
#define PDRV_JOB_DUPLEX 0x100u
#define PDRV_JOB_PLACED 0x200u

// Page-state flags
#define PDRV_SHEET_OPEN 0x1u
#define PDRV_GROUP_OPEN 0x2u
#define PDRV_SUBPAGE_OPEN 0x4u
#define PDRV_BRACKET_OPEN 0x8u
#define PDRV_IN_BLIT 0x10u

#define PDRV_SPOOL_SIZE 4096u

// The selected paper: its shown name and its record's values (micrometres).
struct pdrv_paper {
    WCHAR name[32];
    int32_t dmpaper, width, height, orientation;
    int32_t margin_top, margin_bottom, margin_left, margin_right;
    int32_t rotated;
    uint32_t string_id;
    int32_t gap_across, gap_down;
    uint32_t tray_mask, media_mask;
};

// The page geometry and sheet layout.
struct pdrv_layout {
    int pages_per_sheet;
    int32_t paper_w, paper_h, print_w, print_h;     // micrometres
    float mm_px_x, mm_px_y;                         // millimetres per device pixel
    int32_t px_w, px_h;                             // printable size in pixels
    int orientation;                                // 2 wider than high, else 1
    float nup_scale, user_scale, eff_scale, eff_recip;
    int16_t columns, rows;
    float advance_x, advance_y, origin_x, origin_y; // millimetres
    int nup_rotated;
    int32_t gap_x, gap_y;                           // micrometres
};

struct pdrv_saved_layout {
    int32_t px_w, px_h;
    float nup_scale, user_scale, eff_scale, eff_recip;
    float origin_x, origin_y;
};

// What the interpreter holds at the start of every page section, mirrored by the driver.
struct pdrv_attrs {
    float opacity;
    int antialias;
    int dash;
    int draw_style;       // 1 odd-even, 2 nonzero, 3 stroked
    int join;             // 1 round, 2 bevel, 3 miter
    int cap;              // 1 round, 2 projected, 3 butt
    float miter_limit;
    float line_width;
    int colour_known;
    uint8_t colour[3];
    int font_selected;
    int dash_off;
};

// A solid axis-aligned rectangle fill kept back to be merged with its neighbours.
struct pdrv_pending {
    int on;
    uint32_t clip_state;
    int clip_number;
    FIX left, top, right, bottom;   // 28.4, rounded down to quarter pixels
    ULONG colour;
    MIX mix;
    int count;
};

// The per-sheet clip cache: GDI's unique clip numbers, sorted, with the number each got here.
struct pdrv_clip_entry {
    pdrv_clip_entry *next;
    ULONG uniq;
    int number;
};

// The text state of the sheet (fonts selected, size, direction).
#define PDRV_TEXT_STYLE 0x1u
#define PDRV_TEXT_MIRRORED 0x2u
#define PDRV_TEXT_OUTLINE 0x4u
struct pdrv_text_state {
    uint32_t flags;
    int32_t size_x, size_y;
    ULONG font_uniq;
    ULONG_PTR tt_uniq, file;
    FLONG type;
    int font_index;
    float sine, cosine;
    int selected;
};

// What the blit writers remember of the call's source: two colours found, their values.
struct pdrv_source_info {
    int two;
    ULONG values[2];
    int mono;              // the two colours are pure black and white
    uint32_t colour[2];    // 0x00BBGGRR
};

struct pdrv_job {
    uint32_t magic;
    prd_devmode dm;
    prd_device_settings *settings;
    prd_data_file *data;
    uint32_t flags;
    char device_name[32];
    pdrv_document *documents;
    pdrv_layout lay;
    pdrv_saved_layout saved;
    int rotation;                 // 0, 1 or -1 after an orientation change
    int sheets;                   // sheets started in the current document
    int nup_index;                // logical page within the current n-up sheet
    uint32_t page_state;
    pdrv_stream *dops;
    pdrv_stream *dopi;
    uint32_t dops_len, dopi_len;
    pdrv_attrs attrs;
    uint32_t clip_state;
    int clip_number;
    RECTL clip_rect;
    pdrv_clip_entry *clip_cache, *clip_last;
    int clip_next;
    pdrv_pending pending;
    pdrv_text_state text;
    int stretched;                // the blit in progress also uses the page and is scaled
    pdrv_heap *heap;
    HDEV hdev;
    HANDLE printer;
    HMODULE module;
    HSURF surface;
    HPALETTE palette;
    int abort;
    pdrv_paper paper;
    int res_x, res_y;             // dots per inch across and down the (turned) page
    WCHAR *doc_name;
    struct {
        uint32_t capacity, pos, count;
        uint8_t bytes[PDRV_SPOOL_SIZE];
    } spool;
    uint32_t magic_end;
};

int pdrv_valid_pdev(const void *pdev);
// The PDEV of a surface the engine passes (null and ERROR_INVALID_PARAMETER when not valid).
pdrv_job *pdrv_of_surface(SURFOBJ *so);
// The module whose string table holds the paper names.
HMODULE pdrv_strings(const pdrv_job *j);

// Page geometry from the PDEV's paper and device mode (also clears the job flags and page state).
void pdrv_setup_geometry(pdrv_job *j);

// ---- The formatter and emitters ----

int pdrv_format(char *buf, size_t size, const char *format, ...);
int pdrv_vformat(char *buf, size_t size, const char *format, va_list ap);
long pdrv_emit(pdrv_job *j, const void *data, uint32_t length);
long pdrv_emitf(pdrv_job *j, const char *format, ...);
long pdrv_emits(pdrv_job *j, const char *text);
pdrv_page *pdrv_new_page_node(pdrv_job *j);
// The page node drawing calls add to, made when missing.
pdrv_page *pdrv_current_page(pdrv_job *j);

// ---- Spool output ----

int pdrv_spool_buffered_write(pdrv_job *j, const void *data, uint32_t count);
long pdrv_spool_printf(pdrv_job *j, const char *format, ...);
int pdrv_spool_puts(pdrv_job *j, const char *text);
int pdrv_spool_flush(pdrv_job *j);
int pdrv_spool_write_direct(pdrv_job *j, const void *data, uint32_t count);
long pdrv_spool_write(pdrv_job *j, const pdrv_stream *s, uint32_t offset, uint32_t count);
int pdrv_emit_page_marker(pdrv_job *j, int final);

// ---- Documents and pages ----

pdrv_document *pdrv_new_document(pdrv_job *j);
int pdrv_load_document_settings(pdrv_job *j);
int pdrv_write_job_header(pdrv_job *j, pdrv_document *d);
int pdrv_write_prologue(pdrv_job *j);
int pdrv_end_page_group(pdrv_job *j, int final);
int pdrv_write_documents(pdrv_job *j);
void pdrv_layout_nup(pdrv_job *j);
int pdrv_best_nup_grid(int n, double w, double h, double gx, double gy, double page_w, double page_h,
                       double *best, int *rows, int *cols);
void pdrv_nup_origin(pdrv_job *j, double a, double b);
int pdrv_emit_placement(pdrv_job *j);
void pdrv_reset_page_state(pdrv_job *j);
int pdrv_set_bracket(pdrv_job *j, int on);
void pdrv_free_job(pdrv_job *j);
void pdrv_free_document(pdrv_job *j, pdrv_document *d);

// ---- Escapes ----

// The offset of a JFIF application segment within the first 4096 bytes, or -1.
int pdrv_find_jfif(const uint8_t *data, uint32_t size);

// ---- Clip regions ----

#define PDRV_CLIP_ACTIVE 0x1u
#define PDRV_CLIP_CACHED 0x2u
#define PDRV_CLIP_SOURCE 0x4u
#define PDRV_CLIP_RECT 0x8u
#define PDRV_CLIP_TOP 0x10u
#define PDRV_CLIP_BOTTOM 0x20u

int pdrv_emit_clip(pdrv_job *j, CLIPOBJ *clip, const RECTL *bounds);
// The ending of a statement under the call's clip: " in clp[n];\n", " in clpx;\n" or ";\n".
long pdrv_emit_clip_ending(pdrv_job *j);
int pdrv_clip_cache_lookup(pdrv_job *j, ULONG uniq);
void pdrv_clip_cache_clear(pdrv_job *j);
int pdrv_emit_clip_rects(pdrv_job *j, CLIPOBJ *clip, int all);

// ---- Paths, attributes, colours ----

int pdrv_emit_path(pdrv_job *j, PATHOBJ *path, int close, int stroke);
int pdrv_set_antialias(pdrv_job *j, int on);
int pdrv_set_opacity(pdrv_job *j, int one);
int pdrv_set_draw_style(pdrv_job *j, int style);   // 1 odd-even, 2 nonzero, 3 stroked
int pdrv_set_join(pdrv_job *j, int join);         // 1 round, 2 bevel, 3 miter
int pdrv_set_cap(pdrv_job *j, int cap);           // 1 round, 2 projected, 3 butt
int pdrv_set_width(pdrv_job *j, float pixels);
int pdrv_set_miter_limit(pdrv_job *j, float limit);
int pdrv_set_dash_off(pdrv_job *j);
int pdrv_emit_rect(pdrv_job *j, LONG x, LONG y, LONG w, LONG h);
int pdrv_emit_line_attrs(pdrv_job *j, LINEATTRS *la, XFORMOBJ *xo);
int pdrv_set_colour(pdrv_job *j, int r, int g, int b);
// Writes a pending rectangle fill (every drawing call does before its own statements).
int pdrv_flush_pending(pdrv_job *j);
// Marks the current page as drawn on; false when no page can take marks.
int pdrv_mark_page(pdrv_job *j);

// Shape flags of the mix writer.
#define PDRV_SHAPE_PATH 0x1u
#define PDRV_SHAPE_SAVED 0x2u
#define PDRV_SHAPE_TEXT 0x4u
#define PDRV_SHAPE_PAGE 0x8u
int pdrv_emit_composite(pdrv_job *j, BRUSHOBJ *brush, POINTL *origin, uint32_t *shape, int fg, int bg);

// ---- Raster operations ----

// The operands (1 source, 2 brush, 4 page, 8 a black or white fill) and the expression of a
// ternary operation code.
int pdrv_rop3_row(int code, char *text, size_t size);

// ---- Images ----

#define PDRV_IMG_PACKED 0x1u
#define PDRV_IMG_TILE 0x2u
#define PDRV_IMG_PLACED 0x4u
#define PDRV_IMG_JOINED 0x8u
#define PDRV_IMG_REUSED 0x10u
#define PDRV_IMG_MONO 0x40u
#define PDRV_IMG_ALPHA 0x80u
#define PDRV_IMG_CLIPRECT 0x100u
#define PDRV_IMG_CLIPBOTTOM 0x200u
#define PDRV_IMG_RECLIP 0x400u
#define PDRV_IMG_JPEG 0x800u
#define PDRV_IMG_PNG 0x1000u
#define PDRV_IMG_STRETCHED 0x2000u

#define PDRV_MATCH_PLACED 0x1u
#define PDRV_MATCH_JOIN 0x2u
#define PDRV_MATCH_CHECKSUM 0x4u
#define PDRV_MATCH_NEVER 0x8u

struct pdrv_image {
    pdrv_image *next;
    uint32_t splice;
    uint32_t data_offset, data_length;
    uint32_t checksum;
    ULONG source_id;
    int index;
    int32_t width, height;
    int pixel_class;          // 24, 1, or 0 for compressed data
    uint32_t runs;
    float largest_scale;
    int mode;                 // 0 hexadecimal, 1 packed one-bit, 2 packed colour, 3 compressed
    uint32_t flags;
    int32_t left;
    float scale_x, scale_y, eff_scale;
    int32_t top, bottom;      // flipped
    int clip_id;
    RECTL clip;
    RECTL source;             // origin x, y, width, height
    ULONG off_value;
};

// One image region to embed.
struct pdrv_image_req {
    LONG x, y;                // region origin in the source (wrapping)
    LONG src_w, src_h;
    LONG w, h;                // region size
    LONG step_x, step_y;      // 1 or -1
    const uint8_t *bits;
    int bpp;                  // 1, 4, 8, 16, 24, 32; 0 compressed
    LONG stride;              // row stride, or the data size of compressed data
    XLATEOBJ *xlate;
    int type;                 // 1 colour, 2 one-bit
    ULONG off_value;
    float largest_scale;
    ULONG source_id;
    uint32_t match;
    LONG target_left;
    float scale_x, scale_y;
    LONG target_bottom, target_top;   // flipped
    uint32_t flags;
    ULONG format;             // the source format (RLE, JPEG, PNG need it)
};

uint32_t pdrv_image_checksum(LONG x0, LONG y0, LONG x1, LONG y1, const uint8_t *bits, int bpp, LONG stride,
                             uint32_t previous);
// PackBits coding of one row; the coded length, or -1 when it does not fit into room.
long pdrv_packbits(const uint8_t *row, uint32_t n, uint8_t *out, uint32_t room, uint32_t *runs);
// Expands an RLE4 or RLE8 bitmap into rows of 4 or 8 bits (bounded by the bitmap); the buffer comes
// from the heap, or null.
uint8_t *pdrv_expand_rle(pdrv_job *j, const uint8_t *data, uint32_t size, ULONG format, LONG width, LONG height,
                         LONG *stride);
// Pixel density of JPEG or PNG data in dots per millimetre.
void pdrv_image_density(const uint8_t *data, uint32_t size, int png, float *x, float *y);
int pdrv_write_image_data(pdrv_job *j, const pdrv_image_req *r);
int pdrv_emit_image(pdrv_job *j, pdrv_image *img);
void pdrv_free_images(pdrv_job *j, pdrv_page *p);
int pdrv_emit_colour_keys(pdrv_job *j, pdrv_document *d);

// ---- Brushes and sources ----

// The realised brush: an 84-byte head then the data.
#define PDRV_RB_SOLID 0x1u
#define PDRV_RB_MASK 0x2u
#define PDRV_RB_NO_TABLE 0x4u
struct pdrv_rbrush {
    ULONG hatch;
    ULONG pattern_id;
    uint32_t kind;
    uint16_t red, green, blue;
    int32_t width, height;
    ULONG format;
    LONG stride;
    uint8_t *bits;
    ULONG table_count, table_offset;
    XLATEOBJ xlate;
    ULONG table_count2;
    ULONG *table;
    ULONG mask_size, mask_offset;
    LONG mask_stride;
};

// The blit entry points' common parts: the PDEV (null with the call's answer in *result when
// there is nothing to do), the end of a call, a rectangle with its edges in order, the pixel value
// at x of a row (all four bytes of 32-bit pixels), and the clip of a call drawing a source (the
// part-image rule first).
pdrv_job *pdrv_blit_call(SURFOBJ *target, BOOL *result);
BOOL pdrv_blit_done(pdrv_job *j, int ok);
RECTL pdrv_normalised(const RECTL &r);
ULONG pdrv_pixel(const uint8_t *row, int bpp, LONG x);
void pdrv_source_clip(pdrv_job *j, SURFOBJ *src, CLIPOBJ *clip, const RECTL *target, const RECTL *source);

// Solid colour of a brush, realising it when needed; 0 when it cannot be realised.
pdrv_rbrush *pdrv_prepare_brush(pdrv_job *j, BRUSHOBJ *brush);
// Writes a brush (solid colour or tile) with the default area statement; 2 for a one-bit pattern,
// 1 otherwise, 0 on failure.
int pdrv_write_brush(pdrv_job *j, BRUSHOBJ *brush, POINTL *origin, const char *area);
int pdrv_write_mask_tile(pdrv_job *j, BRUSHOBJ *brush, POINTL *origin);
int pdrv_source_bpp(ULONG format);
void pdrv_analyse_source(SURFOBJ *src, const RECTL *r, XLATEOBJ *xlate, pdrv_source_info *info);
// Writes a source bitmap region to the target t ("src", "page:", "mask").
int pdrv_write_source(pdrv_job *j, SURFOBJ *src, XLATEOBJ *xlate, const RECTL *target, const RECTL *source,
                      const char *t, const char *shape, int clip_end, const pdrv_source_info *info, uint32_t match,
                      int alpha);
int pdrv_write_mask(pdrv_job *j, SURFOBJ *mask, const RECTL *target, const RECTL *source, const POINTL *at,
                    const char *t, int clip_end);
// The part-image clip rule: the clip to use for a call drawing src at target from source.
CLIPOBJ *pdrv_part_image_clip(SURFOBJ *src, CLIPOBJ *clip, const RECTL *target, const RECTL *source, CLIPOBJ *room,
                              int *no_bounds);
int pdrv_emit_rop3(pdrv_job *j, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, XLATEOBJ *xlate, const RECTL *target,
                   const RECTL *source, const POINTL *mask_at, BRUSHOBJ *brush, POINTL *origin, ULONG rop4);

// ---- Text ----

struct pdrv_font;
int pdrv_emit_font_select(pdrv_job *j, FONTOBJ *font, STROBJ *string);
int pdrv_download_fonts(pdrv_job *j, pdrv_document *d);
void pdrv_free_fonts(pdrv_job *j, pdrv_document *d);
int32_t pdrv_isqrt_hypot(int32_t a, int32_t b);
