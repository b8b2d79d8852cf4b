// Image sources: the counted object through which every picture enters the library (image files,
// scanners, glyph images).  A reader's open returns one; the library core, the interpreter's
// image builtins and the renderer learn its geometry, announce how they will read it and fetch
// rows of 32-bit pixels through its ten operations.
//
// Calling order seen by a source: info at any time; per consumer clone (or a raised count),
// use_begin, prepare before the first row, get_row as often as needed, rows_done after a pass,
// use_end, then the release rule.
//
// Ownership: a source is owned by its references.  The release rule, the same everywhere: store
// count - 1 and call destroy when that is 0 or below.  clone may return the same source with its
// count raised or a new source on the same file state: callers always use the pointer it returns.
// A row buffer from get_row belongs to the caller, who drops it with card_buffer_drop.
#pragma once
#include "pfvra/base/pf_types.h"

struct box;
struct card_buffer;
struct gob_node;
struct image_source;

// Description flags
#define IMAGE_ALPHA 0x01          // the pixels carry alpha
#define IMAGE_RANDOM 0x02         // source: rows in any order; request: rows out of order or again
#define IMAGE_FROM_READER 0x04    // set by every reader
#define IMAGE_BLOCK_READER 0x08   // set by the readers that decode blocks (TIFF, JPEG, FlashPix)
#define IMAGE_PHYSICAL 0x10       // width_mm and height_mm are valid
#define IMAGE_ASSOCIATED 0x20     // associated (premultiplied) alpha
#define IMAGE_BILEVEL 0x40        // bilevel alpha (one transparent colour)

#define IMAGE_DEFAULT_RESOLUTION 2.834645669291339   // pixels per mm at 72 dots per inch

// What info and prepare fill, and what a consumer passes to use_begin as its request.
struct image_description {
    i32 width, height;           // pixels
    f64 pixels_per_mm_x;
    f64 pixels_per_mm_y;
    f64 matrix[6];               // unit square (y up) to pixels: readers give (w, 0, 0, -h, 0, h)
    u16 flags;
    i32 row_order;               // request: 1 downwards, 2 upwards; readers 0 or 1
    i32 color_space;             // of the delivered pixels
    i32 rows_per_block;          // natural unit when smaller than the image, else 1
    i32 columns_per_block;
    i32 box[4];                  // request: x0, y0, x1, y1 of the region needed
    i32 first_row, last_row;     // request: the consumer's current window
    const char *type_name;       // "GIF", "jfif", "tiff" ...
    f32 jpeg_quality;            // for strips of a held image; readers 75, requests raise it
    f32 width_mm, height_mm;     // valid with IMAGE_PHYSICAL
    i32 bits_per_pixel;          // in the file
    i32 num_channels;            // in the file
    i32 reserved;
};

typedef int (*image_property_fn)(void *user, const char *name, const char *text, f64 value);

// The ten operations, in slot order; 1 success, 0 failure (error recorded) unless said otherwise.
struct image_source_ops {
    int (*info)(image_source *src, image_description *out);
    int (*use_begin)(image_source *src, const image_description *request);
    int (*prepare)(image_source *src, image_description *out);
    int (*properties)(image_source *src, image_property_fn visit, void *user);
    int (*use_end)(image_source *src);
    int (*rows_done)(image_source *src);
    image_source *(*clone)(image_source *src);   // null on failure
    void (*destroy)(image_source *src);          // only through the release rule
    // count pixels of `row` from first_column; direction 1 downwards, 2 upwards.
    card_buffer *(*get_row)(image_source *src, i32 row, i32 first_column, i32 count, i32 direction);
    // The reader's own graphic-object node for drawing the source under a matrix, or *out null
    // for the general image leaf.  `where` may be null; `style` is the caller's transform style.
    int (*make_leaf)(image_source *src, const f64 matrix[6], const box *where, const void *style,
                     gob_node **out);
};

struct image_source {
    i32 kind;                    // 0
    const char *name;            // the name opened (owned by the reader's file state)
    i32 refcount;                // 1 when opened
    const image_source_ops *ops;
    // the reader's own fields follow
};

inline void image_source_release(image_source *src)
{
    if (!src)
        return;
    i32 n = src->refcount - 1;
    src->refcount = n;
    if (n <= 0)
        src->ops->destroy(src);
}

// A reader's starting description: 72 dpi, the unit-square matrix with row 0 on top, flags bit 2,
// quality 75, whole-image blocks and box.
void image_description_init(image_description *d, i32 width, i32 height);

// The image information the library core derives from a description: the pixel size is
// |a + c| by |b + d| rounded (exchanged when a is 0, a quarter turn); the size in mm is the pixel
// size over the resolutions, or width_mm and height_mm with IMAGE_PHYSICAL (exchanged likewise).
void image_description_size(const image_description *d, i32 *width, i32 *height, f64 *width_mm,
                            f64 *height_mm);

// The readers' own operations that answer with nothing: properties reports none, make_leaf
// leaves the general image leaf, use_end and rows_done succeed.
int image_no_properties(image_source *src, image_property_fn visit, void *user);
int image_no_leaf(image_source *src, const f64 matrix[6], const box *where, const void *style,
                  gob_node **out);
int image_nothing(image_source *src);
// clone by raising the count.
image_source *image_clone_count(image_source *src);
