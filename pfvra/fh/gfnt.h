// Native typeface files ("GFNT" text files whose glyphs are small drawing programs) and the line
// and word reader they share with the glyph-image reader.
//
// The reader: lines end with a newline; a backslash right before the newline joins the next line;
// a line whose first non-blank character is '#' is a comment; a line is at most 4095 bytes (a
// longer one is refused with 605118).  Words are separated by blanks, the end of a line is a word
// of its own (token 0), a word in double quotes may hold spaces.  Every word is classified: a
// keyword of the fixed vocabulary (its token number), a number, another word, or the end of file.
//
// The driver ("gfnt" in the handler table, after TrueType) reads the header at open and each
// glyph's record and drawing program at its first use.  A file of up to GFNT_HELD_MAX bytes is
// held whole (opening reads its first GFNT_OPEN_HELD bytes and more only as far as it reads, the
// rest comes at the first glyph or kern pair), its lines read where they stand; glyph table
// entries, records, path nodes and outlines written in their plain forms are read straight from
// those bytes, and any other text (and every malformed one, for its error) by the word reader.
// A program is read into a tree of nodes once; reading is bounded: nesting deeper than
// GFNT_MAX_DEPTH (which also stops a program that names itself), more than GFNT_MAX_NODES nodes
// per glyph, or a coordinate beyond GFNT_COORD_LIMIT glyph units is refused with a numbered error
// and leaves no glyph.
//
// Ownership: a native font object owns its name copy, tables, graphics-state records and glyph
// trees; the stream belongs to the typeface.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_driver.h"
#include "pfvra/gob/path.h"

struct stream;
struct path;
struct path_builder;
struct path_component;
struct typeface_list;

// Errors of native typeface files and glyph images
#define ERR_GFNT_NO_DATA 605101          // no pixel data block at the data offset (name)
#define ERR_GFNT_ROW 605103              // a row cannot be read for random access (name, row, data offset)
#define ERR_GFNT_CODE_RANGE 605104       // a code listed after the glyph count is used up (name)
#define ERR_GFNT_GLYPH 605105            // malformed glyph record (name, slot)
#define ERR_GFNT_IMAGE_NODE 605106       // (name, offset)
#define ERR_GFNT_CHOICE_NODE 605107      // (name, offset)
#define ERR_GFNT_CHAR_NODE 605108        // (name, offset)
#define ERR_GFNT_TRANSFORM_NODE 605109   // (name, offset)
#define ERR_GFNT_NODE 605110             // unknown node word or unreachable offset (name, offset)
#define ERR_GFNT_OUTLINE 605111          // malformed outline (name, line offset)
#define ERR_GFNT_NATIVE_CHAR 605112      // a native font named in a "char" node (name)
#define ERR_GFNT_GC_DEPTH 605113         // "gc" inheritance deeper than 9 (name, line offset)
#define ERR_GFNT_GC 605114               // malformed graphics-state block (name, line offset)
#define ERR_GFNT_KERN_CLASSES 605115     // kern pairs without kern classes (name)
#define ERR_GFNT_KERN 605116             // malformed kern section (name)
#define ERR_GFNT_LONG_LINE 605118        // a line longer than 4095 bytes (name, line offset)
#define ERR_GFNT_DEPTH 605121            // program nesting too deep, or a program that names itself (name, offset)
#define ERR_GFNT_COMPOSITE 605140        // malformed "composite" node (name, offset)
#define ERR_GFNT_IMAGE_BLOCK 605202      // no file identity, or a malformed image block (name, offset text)
#define ERR_GFNT_TOO_LARGE 605256        // a glyph program of too many nodes (name, offset)
#define ERR_GFNT_BOUNDS 605257           // a coordinate outside the drawing bounds (name, line offset)
#define ERR_GFNT_COUNT 605258            // a glyph count or image size beyond the reader's limits (name, value)
#define ERR_GFNT_SEEK 604023             // the data offset cannot be reached (name, offset)
#define ERR_GFNT_CHOICE_RANGE 1301043    // choice number out of range (choice, state number, count)
#define ERR_GFNT_NO_CHOICE 1301086       // missing choice alternative (choice, state number)
#define ERR_GFNT_OFFSET_TEXT 1302016     // an image offset that cannot be written as text

#define GFNT_MAX_DEPTH 32
#define GFNT_MAX_NODES 4096
#define GFNT_COORD_LIMIT 8388608.0       // glyph units (1024 em)
#define GFNT_MAX_GLYPHS 65535
#define GFNT_LINE_MAX 4095
#define GFNT_HELD_MAX (32 << 20)     // a file up to this size is held whole
#define GFNT_OPEN_HELD (16 << 10)    // what opening reads of a larger file first,
#define GFNT_OPEN_ROOM (64 << 10)    // into a block of this size (more is read there as needed)

// Word classes besides the keywords' token numbers.
#define GFNT_OTHER 1000
#define GFNT_EOF 1001
#define GFNT_NUMBER 1002

// Token numbers of the keywords the readers use (their place in the vocabulary).
enum gfnt_token {
    GK_NEWLINE, GK_OPEN, GK_CLOSE, GK_FONT_INFO, GK_LANGUAGE, GK_LANGUAGE_NO, GK_COPYRIGHT,
    GK_DESCRIPTIVE_NAME, GK_EQUIVALENCES, GK_POSTSCRIPT_NAME, GK_TRUETYPE_NAME, GK_PANOSE1, GK_PANOSE2,
    GK_FAMILY, GK_SUBFAMILY, GK_UNIQUE_NAME, GK_VERSION, GK_FIXED_PITCH, GK_DEFAULT_GCS, GK_ASCENDER,
    GK_DESCENDER, GK_LEFT_EXTENT, GK_RIGHT_EXTENT, GK_NGLYPHS, GK_GLYPH_TABLE, GK_GLYPH, GK_GOB, GK_HORIZ,
    GK_VERT, GK_CODE, GK_KERN, GK_SET, GK_GC, GK_IS, GK_GCNUM, GK_C, GK_O, GK_DS, GK_OE, GK_NZW, GK_WC,
    GK_S, GK_SW, GK_ML, GK_JOIN, GK_MITER, GK_BEVEL, GK_ROUND, GK_CAP, GK_BUTT, GK_PROJ, GK_DASH,
    GK_CHOICE_NUM, GK_AA, GK_PATH, GK_IMAGE, GK_COMPOSITE, GK_CHOICE, GK_CHAR, GK_TRANSFORM, GK_OVER,
    GK_IN, GK_OUT, GK_ATOP, GK_XOR, GK_PLUSC, GK_PLUSW, GK_EDGES, GK_M, GK_L, GK_IMAGE_DATA, GK_PIXELS,
    GK_SCANLINES, GK_WIDTH, GK_HEIGHT, GK_ALPHA, GK_NONE, GK_NON_PREMULT, GK_SAMPLE_BITS, GK_CS, GK_XYZ,
    GK_LAB, GK_RGB, GK_RGB_LINEAR, GK_CMY, GK_MONO, GK_DATA, GK_BINARY, GK_HEX, GK_COUNT
};

// The keyword table (start-up and shutdown) and its lookup: the token number, or GFNT_OTHER.
int fh_gfnt_keywords_init(void);
void fh_gfnt_keywords_free(void);
i32 gfnt_keyword(const char *word, i32 length);
u32 gfnt_keyword_hash(const char *word, i32 length);
const char *gfnt_keyword_text(i32 token);

// The line and word reader over one stream, or over the whole file held in memory.
struct gfnt_reader {
    stream *file;
    const char *name;     // for messages
    const char *bytes;    // the file in memory (a 0 after its last byte), or null: read the stream
    i32 size;
    i32 line_offset;      // file offset of the current line's start
    i32 next_offset;      // file offset after the current line
    i32 length, pos;      // the current line and the cursor in it
    i32 started;          // a line has been read
    i32 eof;
    i32 failed;           // an error was recorded (over-long line, read error)
    i32 short_of_file;    // `bytes` hold the file's first `size` bytes only (gfnt_reader_memory_part)
    i32 whole;            // the file's size (gfnt_reader_memory_part)
    i32 capacity;         // the bytes `store` has room for (and 16 more)
    char *store;          // `bytes`, where the rest is read (gfnt_reader_memory_part)
    char word[GFNT_LINE_MAX + 1];
    i32 word_length;
    i32 quoted;           // the word was in double quotes
    const char *line;     // the current line: in `bytes`, or in `join` when joined or read from the stream
    const char *room;     // where the line's storage ends (a word may be read in blocks up to it)
    char join[GFNT_LINE_MAX + 2];
};

void gfnt_reader_init(gfnt_reader *r, stream *file, const char *name);
// Reads from the file's bytes in memory (size bytes and a 0 after them) instead of the stream.
void gfnt_reader_memory(gfnt_reader *r, const char *bytes, i32 size);
// The same over a pool block with room for `capacity` bytes and 16 more, of which none are read yet,
// for a file of `whole` bytes: the reader reads the file into it from the stream as far as
// reading goes (its held bytes end at a line's end and are followed by 16 zeros), moving to a
// block for the whole file when more is needed, so that it reads as over the whole file.  The
// block (store) is its owner's to free.
void gfnt_reader_memory_part(gfnt_reader *r, char *store, i32 capacity, i32 whole);
// Holds the file's bytes up to `upto` at least (its whole when less remains): 1, or 0 when the
// stream or the pool fails (a reason recorded only when they give one).
int gfnt_reader_hold(gfnt_reader *r, i64 upto);
// Positions the reader at the line that starts at `offset`; 0 when the stream cannot seek there.
int gfnt_seek(gfnt_reader *r, i32 offset);
// The place of the cursor, and a return to it after reading elsewhere in the file.
struct gfnt_mark {
    i32 line_offset, pos;
};
gfnt_mark gfnt_tell(const gfnt_reader *r);
int gfnt_return(gfnt_reader *r, gfnt_mark m);
// The next word: its class; the text in r->word (empty for the newline and the end of file).
i32 gfnt_next(gfnt_reader *r);
// The next word that is not the newline.
i32 gfnt_next_skip_lines(gfnt_reader *r);
// The current word as a number: 1, or 0 when no character of it converts.
int gfnt_int(const gfnt_reader *r, i64 *out);
// gfnt_next, and for a number word whether gfnt_int reads it (*is_int) and its value.
i32 gfnt_next_int(gfnt_reader *r, i64 *out, int *is_int);
int gfnt_float(const gfnt_reader *r, f64 *out);
// Reads the rest of the line as numbers into out (at most room); the count, or -1 when a word is
// no number.
i32 gfnt_numbers(gfnt_reader *r, f64 *out, i32 room);

// The driver.
extern const fh_driver gfnt_driver;
int fh_gfnt_open(fh_font **out, stream *file, layer *fs, const char *name);

// A graphics-state block as read: values with flags of what it sets, and for each property the
// device state it borrows (-1 when its own value).
struct gfnt_gc {
    fh_default_gc v;
    i32 device[10];       // per property bit (colour .. antialiasing): the device state, or -1
    f32 dash_store[32];
};

// A node of a drawing program.
#define GFNT_NODE_PATH 1
#define GFNT_NODE_IMAGE 2
#define GFNT_NODE_COMPOSITE 3
#define GFNT_NODE_CHOICE 4
#define GFNT_NODE_CHAR 5
#define GFNT_NODE_TRANSFORM 6
struct gfnt_node {
    i32 kind;
    i32 offset;             // where the node starts in the file
    f64 m[6];               // a, b, c, d, tx, ty
    path *outline;          // path: in glyph units under m (one reference)
    const gfnt_gc *gc;      // path and char: the font's record
    i32 image_offset;       // image
    i32 op, space;          // composite: operator code, colour space number (0: none given)
    i32 state;              // choice: the device state that chooses
    i32 count;              // children
    gfnt_node **kids;       // composite 2, choice count (entries may be null), transform 1
    typeface_list *font;    // char: one reference
    i32 code, vertical;
};

// A glyph handle of the native driver.
struct gfnt_glyph {
    f32 horiz[4];           // origin x, y and advance x, y (glyph units)
    f32 vert[4];
    gfnt_node *program;
};

// A sub-path of a plainly written outline as it is read: its box, its mark and whether a line
// back to its start was added.
struct gfnt_part {
    path_box box;
    u8 mark, closing_line_added;
};

// The native font object.
struct gfnt_font {
    fh_font head;
    stream *file;
    path_builder *builder;  // where outlines are made (empty between them)
    f32 *contour;           // plainly written outlines: the points of its sub-paths (pairs),
    u8 *contour_kinds;      // their segment kinds, one sub-path after another,
    path_part_size *part_sizes;   // and per sub-path finished so far its sizes,
    gfnt_part *parts;       // box and marks; kept from glyph to glyph
    i32 contour_cap, parts_cap;   // points (and kinds); parts
    char *name;
    i32 glyphs;
    i32 *records;           // per glyph: offset of its "gob" line
    i32 default_count;
    gfnt_gc **defaults;     // per state number (entries may be null): records of the cache
    i32 kern_offset;        // 0 when none or dropped
    i32 kern_read[2];       // per direction: read (1) or failed (-1)
    i32 class_count_max;
    i32 **classes;          // per glyph: a list (count first) of kern classes, or null
    i32 *pairs[2];          // per direction: {class1, class2, dx, dy} entries, open addressing
    i32 pair_cap[2], pair_used[2];
    i32 gc_cap, gc_used;
    gfnt_gc **gc_table;     // the graphics-state cache, keyed by offset
    i32 *gc_keys;
    font_description description;
    gfnt_reader reader;     // over the file's bytes in memory (files up to GFNT_HELD_MAX bytes,
                            // in reader.store), or over the stream
};

// The default graphics states for fh_font_default_gcs.
int gfnt_default_gcs(fh_font *font, i32 *count, const fh_default_gc *const **records);
// Graphics-state records by offset (read once, then from the cache).
const gfnt_gc *gfnt_gc_at(gfnt_font *f, i32 offset, i32 depth);
void gfnt_tree_free(gfnt_node *n);
// The glyph record of a slot with its program tree; null with the error set.
gfnt_glyph *gfnt_glyph_read(gfnt_font *f, i32 slot);

// Drawing: the object tree of a native glyph at the pen position (x, y) for the renderer's text
// leaf (installed as the text hooks' draw call).
struct gob_node;
struct fh_char;
gob_node *fh_char_draw(fh_char *c, f32 x, f32 y, int hold, int antialiased);

// Glyph images: the "gfi" reader of image handler kind 2.
int gfi_image_register(void);
