// Card image resampling: the resampling command sequence for one band of a transformed image, and
// the render budget the renderer plans its card memory with.
#pragma once
#include "pfvra/base/pf_types.h"

struct command_queue;
struct sds_kernel;

#define HWIMG_ERR_NO_ROW 301019   // a band needs a source line the row cache was not given

// What one band's resampling needs: the kernel (built with the image's 2 x 2 inverse transform),
// the row table (card address of the entry of line 0: the word at table + 4r names pixel -1 of
// line r), the band's start in source coordinates, and the output.
struct hwimg_band {
    sds_kernel *kernel;
    u32 table;
    double x, y;          // source position of the band's first pixel
    int pad_before;       // the table starts with a pad row before the window's first line
    int edge;             // rows carry replicated edge words
    int premultiplied;    // weight premultiplied pixels, then unpremultiply the result
    u32 words;            // output pixels
    u32 destination;      // card address of the output
};

// Queues the start point (four 3-byte immediate writes into the kernel's block), the resampling
// entry and, for premultiplied images, the unpremultiply pass over the result.  1, or 0 when no
// entries could be had (error recorded).
int hwimg_emit(command_queue *q, const hwimg_band *band);

// Bytes of card memory the renderer may plan with: after the queues are idle, 85 % of the free
// card memory, and of that 80 % on chips of revision 0x100 and below.  out (optional) is cleared.
u32 card_render_budget(u32 *out);
// The arithmetic of card_render_budget for free bytes and a revision code.
u32 hwimg_budget_of(u32 free_bytes, u32 revision);

// ---- Row cache ----
// The rows of a transformed image that the card reads while the renderer walks its bands: a
// window of lines, each entered into a row table in card memory (padded copies where a line needs
// a replicated word before or after its pixels), loaded as the bands need them and dropped as the
// bands move on.  The table always has a pad row before and after the window (the first and last
// loaded lines repeated), so kernel rows past the window read an edge line, never a stray address.
struct card_buffer;
struct hwimg_row {
    card_buffer *source;  // counted row source; null: empty slot
    i32 start_x;          // first pixel of the row
    u32 length;           // pixels
    u32 address;          // card address of the row's pixel start_x in use; 0: not loaded
    int card;             // the address is the source's card address (unmap when done)
    u8 *padded;           // copy with edge words, or null
    u32 padded_tag;
};
struct hwimg_range {
    int set;
    i32 low, high;
};
struct hwimg_cache {
    u32 capacity;         // lines of the window (rows needed + 2)
    i32 height;           // lines of the image
    int up;               // the bands go up the image (lines decreasing)
    int edge;             // edge extension
    int premultiplied;
    i32 first, last;      // window lines; table null: no window yet
    i32 low, high;        // loaded lines (low > high: none)
    command_queue *queue;
    sds_kernel *kernel;
    u32 *table;           // window + 2 entries
    u32 table_tag;
    hwimg_range before, after;   // lines needing a word before / after their pixels
    hwimg_row *rows;      // mask + 1 slots, slot = line & mask
    u32 mask;
    u64 held, held_peak;  // pixels of the rows entered now, and the most at once
};
// A cache for an image of height lines whose kernel (width columns of height taps, weights
// normalised here to sum 1) maps device pixels through the 2 x 2 inverse transform t; row_slots is
// the row capacity (a power of two).  Answers 1 with *out null when the card cannot take the
// kernel (more than 16 taps a side): the software painter is then used.
int hwimg_cache_create(const double *weights, int width, int height, const double t[4], i32 image_height,
                       u32 rows_needed, u32 row_slots, int edge, int premultiplied, int up, hwimg_cache **out);
void hwimg_cache_free(hwimg_cache *c);
// Enters a decoded row (its line, first pixel, pixels, counted source; a reference is taken).
int hwimg_cache_strip(hwimg_cache *c, i32 line, i32 start_x, u32 length, card_buffer *source);
void hwimg_note_lines(hwimg_cache *c, i32 line, int before, int after);
// The band of words pixels from source position (x, y), rows needed up to v (the band's far edge):
// a new card buffer the card fills, or null (error recorded).
card_buffer *hwimg_strip_for_band(hwimg_cache *c, double x, double y, double v, u32 words);
// Drops one line, or every line when line is negative.
void hwimg_drop_lines(hwimg_cache *c, i32 line);

// ---- Painter choice ----
// What the choice needs of a transformed image (the renderer fills it from its render object).
struct hwimg_image {
    int method;                // resampling method; 3 nearest pixel
    int kernel_width, kernel_height;
    const double *weights;     // kernel_width groups of kernel_height weights
    int edge;                  // edge extension
    int premultiplied;
    int up;                    // bands go up the image
    double t[4];               // 2 x 2 inverse transform
    double scale_x, scale_y;   // axis scales (device pixels per source pixel)
    i32 width, height;         // source size
    u32 rows_needed, row_slots;
};
enum { HWIMG_PAINT_SOFTWARE = 0, HWIMG_PAINT_FAST_COPY = 1, HWIMG_PAINT_CARD = 2 };
// Whether an axis maps source pixels one to one: a positive scale whose scaled size differs from
// the size by less than half a pixel.
int hwimg_scale_is_unity(double scale, i32 size);
// The painter for an image: the fast copy for nearest-pixel resampling at unit scale without edge
// extension (no cache); else the card painter with a row cache when the card takes the kernel;
// else the software painter.  0 when memory ran out (error recorded).
int hwimg_choose_painter(const hwimg_image *img, int *painter, hwimg_cache **cache);
// The band of a fast copy: words pixels of a row source from pixel x (its first pixel start_x)
// into a new card buffer, the source released behind the copy.  Null after an error.
card_buffer *hwimg_copy_row(command_queue *q, card_buffer *row, i32 start_x, i32 x, u32 words);
