// Image builtins of scripts: image files opened as "image" objects and described, images built
// from pixel data a script function delivers piece by piece, local files written the same way,
// inline data blocks read from the script text ("#data", "#hex", "#end_data"), and the image
// filters (gradient, convolution, unsharp mask) over any drawable object.
//
// Inline data is outside input: a block's declared count never sizes more than one buffer of at
// most 4000 bytes, header lines are read into a fixed 100-byte buffer, and every read checks what
// it got.
#include <cmath>
#include <cstring>

#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/general/gen_str.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/gob_filter.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/paint.h"
#include "pfvra/images/images.h"
#include "pfvra/images/raster.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/kvf/kvf_objects.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pix/pix.h"
#include "pfvra/pri/pri.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_obj.h"

#define ERR_KVF_CHSET_TYPE 1301115       // a channel set argument that is no set (argument)
#define ERR_KVF_CHSET_MEMBER 1301116     // a member that is no int from 0 to 3 (argument)
#define ERR_KVF_GRAD_EMPTY 1301117       // gradient: an empty array of kernels
#define ERR_KVF_GRAD_NOT_ARRAY 1301118   // a kernel that is no array (index)
#define ERR_KVF_GRAD_FEW 1301119         // a kernel of fewer than 4 numbers (index)
#define ERR_KVF_GRAD_SIZES 1301120       // kernels of different sizes (index)
#define ERR_KVF_GRAD_SQUARE 1301121      // a kernel whose count is no square (index)
#define ERR_KVF_GRAD_SCALE 1301122       // a scale not above 0 (argument)
#define ERR_KVF_CONV_EMPTY 1301123       // an empty kernel array
#define ERR_KVF_CONV_SQUARE 1301124      // a kernel array whose count is no square (count)
#define ERR_KVF_CONV_X 1301125           // "x" absent or no array
#define ERR_KVF_CONV_X_EMPTY 1301126
#define ERR_KVF_CONV_Y 1301127
#define ERR_KVF_CONV_Y_EMPTY 1301128
#define ERR_KVF_CONV_F 1301129
#define ERR_KVF_CONV_F_COUNT 1301130     // "f" of the wrong length (product)
#define ERR_KVF_CONV_X_VALUE 1301131     // (index)
#define ERR_KVF_CONV_VALUE 1301132       // an array kernel element that is no number (index)
#define ERR_KVF_GRAD_VALUE 1301133       // (kernel index)
#define ERR_KVF_CONV_X_RANGE 1301134     // (index)
#define ERR_KVF_CONV_X_ORDER 1301135
#define ERR_KVF_CONV_X_REPEAT 1301136
#define ERR_KVF_CONV_Y_VALUE 1301137
#define ERR_KVF_CONV_Y_RANGE 1301138
#define ERR_KVF_CONV_Y_ORDER 1301139
#define ERR_KVF_CONV_Y_REPEAT 1301140
#define ERR_KVF_CONV_F_VALUE 1301141
#define ERR_KVF_USM_RADIUS 1301142
#define ERR_KVF_USM_AMOUNT 1301143
#define ERR_KVF_USM_HIGH 1301144
#define ERR_KVF_CONV_RADIUS 1301145      // (argument)
#define ERR_KVF_DATA_EXCESS 1301161      // data left after the last row
#define ERR_KVF_DATA_SHORT 1301178       // the data ended before the last row
#define ERR_KVF_DATA_PIECE 1301179       // a piece that is no string or mem (its type)
#define ERR_KVF_IMAGE_CMAP 1301181       // a converter without an output space
#define ERR_KVF_NO_SOURCE 1301185        // read_data_init with no script source running
#define ERR_KVF_DATA_STATE 1301186       // read_data given something else than its state
#define ERR_KVF_FOUR_CHANNELS 1301204    // four channels outside CMYK_image_setter
#define ERR_KVF_SETTER_CHANNELS 1301205  // CMYK_image_setter with fewer than four channels
#define ERR_KVF_KERNEL_CALL 201031       // a kernel function failed (message)
#define ERR_KVF_KERNEL_NUMBER 201032     // a kernel function answered no number (value)
#define ERR_KVF_SHORT_WRITE 604011       // a local file took fewer bytes than given (name)
#define ERR_KVF_INLINE_HEADER 605194     // a header that is not a data header here (text)
#define ERR_KVF_INLINE_LINE 605195       // a header not at a line start, too long or unended
#define ERR_KVF_INLINE_SHORT 605001      // the file ends inside a block (name)
#define ERR_KVF_INLINE_HEX 605201        // a character in a "#hex" block that is no digit (code)
#define ERR_KVF_CALL 801000              // a script function failed (message)

namespace {

// ---- small helpers

qel_rc fail_code(int code) { return err_issue(code), kvf_lib_error(); }

int set_int(qel_obj *s, const char *key, i32 v)
{
    qel_obj *k = qel_new_cname(key);
    qel_obj *o = k ? qel_new_int(v) : nullptr;
    qel_rc rc = o ? qel_assign(s, k, o) : qel_rc::fail;
    qel_unref(o);
    qel_unref(k);
    return rc == qel_rc::ok;
}

int set_text(qel_obj *s, const char *key, const char *text)
{
    qel_obj *k = qel_new_cname(key);
    qel_obj *o = k ? qel_new_string(text, (u32)strlen(text)) : nullptr;
    qel_rc rc = o ? qel_assign(s, k, o) : qel_rc::fail;
    qel_unref(o);
    qel_unref(k);
    return rc == qel_rc::ok;
}

// The switch that follows a channel set is off only for the integer 0 and null.
int switch_value(qel_obj *o)
{
    if (o == qel_null)
        return 0;
    qel_int *i = qel_as_int(o);
    return !i || i->value != 0;
}

// The channel set and switch from args[at] on: channel c sets bit 3 - c; 15 and 1 when absent.
// Answers 1, or 0 after the message.
int channel_args(qel_obj **args, int argc, int at, i32 *mask, i32 *sw)
{
    *mask = 15, *sw = 1;
    if (at >= argc)
        return 1;
    qel_set *s = qel_as_set(args[at]);
    if (!s)
        return err_issue_d(ERR_KVF_CHSET_TYPE, at + 1), kvf_lib_error(), 0;
    i32 m = 0;
    u32 pos = 0;
    qel_obj *e;
    while (qel_set_next(s, &pos, &e)) {
        qel_int *i = qel_as_int(e);
        if (!i || i->value < 0 || i->value > 3)
            return err_issue_d(ERR_KVF_CHSET_MEMBER, at + 1), kvf_lib_error(), 0;
        m |= 1 << (3 - i->value);
    }
    *mask = m;
    if (at + 1 < argc)
        *sw = switch_value(args[at + 1]);
    return 1;
}

// Calls a script function with one argument; *out gets the answer (one reference).  1, or 0
// with 801000 and the function's message.
int call_data_fn(qel_obj *fn, qel_obj *arg, qel_obj **out)
{
    *out = nullptr;
    if (const char *m = qel_funcall(fn, "o=o", out, arg))
        return err_issue_s(ERR_KVF_CALL, m), 0;
    return 1;
}

// The bytes of a delivered piece: a string's characters or a mem object's elements; 0 for any
// other object (null included).
int piece_bytes(qel_obj *o, const u8 **p, u32 *n)
{
    if (qel_string *s = qel_as_string(o))
        return *p = (const u8 *)s->text, *n = s->len, 1;
    if (qel_mem *m = qel_as_mem(o)) {
        u64 bytes = (u64)m->length * m->access;
        if (bytes > 0x7FFFFFFFu)
            return 0;
        return *p = (const u8 *)m->base, *n = (u32)bytes, 1;
    }
    return 0;
}

// ---- image and image_info

qel_rc bi_image(qel_obj **args, int argc, qel_func *self)
{
    if (argc < 1 || argc > 2)
        return qel_argcount(argc, self, 2);
    qel_string *name = qel_as_string(args[0]);
    if (!name)
        return qel_argerror(args, 0, self);
    int space = 0;
    csc_converter *conv = nullptr;
    if (argc == 2) {
        if (qel_string *s = qel_as_string(args[1])) {
            if ((space = csc_space_by_name(s->text)) <= 0)
                return qel_argerror(args, 1, self);
        } else if ((conv = kvf_cmap_of(args[1]))) {
            if (csc_output_space(conv) <= 0)
                return fail_code(ERR_KVF_IMAGE_CMAP);
        } else {
            return qel_argerror(args, 1, self);
        }
    }
    if (!kvf_check_path(name->text, "rb"))
        return kvf_lib_error();
    image_source *src = image_handler_open(IMAGE_KIND_FILE, name->text, nullptr, conv, space);
    if (!src)
        return kvf_lib_fail();
    return qel_ret_with_decref(kvf_new_image(src));
}

int visit_property(void *user, const char *name, const char *text, f64 value)
{
    return kvf_set_field((qel_obj *)user, name, text, value);
}

const char *alpha_name(u16 flags)
{
    if (!(flags & IMAGE_ALPHA))
        return "None";
    if (flags & IMAGE_BILEVEL)
        return "Bilevel";
    return flags & IMAGE_ASSOCIATED ? "Associated" : "Unassociated";
}

// The description struct of an open source; null with the error set.
qel_obj *describe(image_source *src)
{
    image_description d;
    if (!src->ops->info(src, &d))
        return nullptr;
    f64 ppx = d.pixels_per_mm_x > 0 ? d.pixels_per_mm_x : IMAGE_DEFAULT_RESOLUTION;
    f64 ppy = d.pixels_per_mm_y > 0 ? d.pixels_per_mm_y : IMAGE_DEFAULT_RESOLUTION;
    f64 wmm = (d.flags & IMAGE_PHYSICAL) ? d.width_mm : d.width / ppx;
    f64 hmm = (d.flags & IMAGE_PHYSICAL) ? d.height_mm : d.height / ppy;
    // Rows running along the page's y axis: each x and y pair is named the other way round.
    int turned = d.matrix[0] == 0;
    const char *space = csc_space_name(d.color_space);
    qel_obj *s = qel_new_struct();
    int ok = s && set_text(s, "type", d.type_name ? d.type_name : "") &&
             kvf_set_float_field(s, turned ? "height_mm" : "width_mm", wmm) &&
             kvf_set_float_field(s, turned ? "width_mm" : "height_mm", hmm) &&
             set_int(s, turned ? "height_pixels" : "width_pixels", d.width) &&
             set_int(s, turned ? "width_pixels" : "height_pixels", d.height) &&
             kvf_set_float_field(s, turned ? "pixels_per_mm_y" : "pixels_per_mm_x", ppx) &&
             kvf_set_float_field(s, turned ? "pixels_per_mm_x" : "pixels_per_mm_y", ppy) &&
             set_int(s, "fully_opaque", !(d.flags & IMAGE_ALPHA)) &&
             set_text(s, "alpha", alpha_name(d.flags)) && set_text(s, "color_space_tag", space ? space : "") &&
             set_int(s, "num_channels", d.num_channels) && set_int(s, "bits_per_pixel", d.bits_per_pixel);
    if (!ok) {
        qel_unref(s);
        return err_no_memory(), nullptr;
    }
    if (!src->ops->properties(src, visit_property, s)) {
        qel_unref(s);
        if (!err_pending())
            err_no_memory();
        return nullptr;
    }
    return s;
}

qel_rc bi_image_info(qel_obj **args, int argc, qel_func *self)
{
    if (argc != 1)
        return qel_argcount(argc, self, 1);
    image_source *src = (image_source *)kvf_unwrap(args[0], KVF_WRAP_IMAGE);
    int opened = 0;
    if (!src) {
        qel_string *name = qel_as_string(args[0]);
        if (!name)
            return qel_argerror(args, 0, self);
        if (!kvf_check_path(name->text, "rb"))
            return kvf_lib_error();
        if (!(src = image_handler_open(IMAGE_KIND_FILE, name->text, nullptr, nullptr, 0)))
            return kvf_lib_fail();
        opened = 1;
    }
    qel_obj *s = describe(src);
    if (opened)
        image_source_release(src);
    if (!s)
        return kvf_lib_fail();
    return qel_ret_with_decref(s);
}

// ---- the image source of load_image

struct script_image : image_source {
    raster_image *raster;
    image_description description;
    csc_converter *cmap;     // the caller's converter, or null
    csc_converter *to_render; // made on the first row
    i32 space;               // the caller's space (0 with a converter)
    int coverage;            // no colour channels: the image is the coverage of the paint
};

void script_image_destroy(image_source *src)
{
    script_image *s = (script_image *)src;
    raster_image_release(s->raster);
    csc_release(s->cmap);
    csc_release(s->to_render);
    lib_free(s);
}

int script_image_info(image_source *src, image_description *out)
{
    *out = ((script_image *)src)->description;
    return 1;
}

int script_image_begin(image_source *, const image_description *) { return 1; }

int script_image_prepare(image_source *src, image_description *out)
{
    script_image *s = (script_image *)src;
    *out = s->description;
    raster_image_strip_rows(s->raster, &out->rows_per_block, &out->columns_per_block);
    return 1;
}

int script_image_rows_done(image_source *src) { return raster_image_flush(((script_image *)src)->raster); }

card_buffer *script_image_row(image_source *src, i32 row, i32 first, i32 count, i32 direction)
{
    script_image *s = (script_image *)src;
    if (!s->to_render && !(s->to_render = csc_to_render_converter(s->space, s->cmap)))
        return nullptr;
    return raster_image_strip(s->raster, row, first, count, direction, s->to_render);
}

// A coverage image paints the current paint through its coverage: the paint filled over the page
// in the image leaf.  Images with colour take the general image leaf.
int script_image_leaf(image_source *src, const f64 m[6], const box *, const void *style, gob_node **out)
{
    *out = nullptr;
    if (!((script_image *)src)->coverage)
        return 1;
    int aa = kvf_antialias();
    gob_node *leaf = gob_image_leaf(src, m, style, aa, nullptr);
    if (!leaf)
        return 0;
    paint *p = gc_make_paint();
    gob_node *fill = p ? gob_fill_paint(p, aa) : nullptr;
    if (!fill) {
        gob_release(leaf);
        return 0;
    }
    *out = gob_composite(fill, GOB_IN, leaf, csc_render_space());
    gob_release(fill);
    gob_release(leaf);
    return *out != nullptr;
}

const image_source_ops script_image_ops = {
    script_image_info, script_image_begin, script_image_prepare, image_no_properties, image_nothing,
    script_image_rows_done, image_clone_count, script_image_destroy, script_image_row, script_image_leaf,
};

// Rows of a load_image call decoded from the pieces as they come: runs and rows may continue
// from one piece into the next.
struct row_filler {
    raster_image *img;
    u8 *row;            // the row being filled, or null
    u32 row_bytes, filled;
    i32 rows, height;
    int packbits, differenced;
    int run;            // 0 at a count byte, 1 inside literal bytes, 2 before a repeated byte
    u32 run_left;
    i32 bits, samples, width;
    u8 *setter_row;     // "CMYK_image_setter": rows gather here and go in converted, else null
    int alpha, premultiplied;
    // Rows kept coded: the coded bytes of up to eight rows gather in block (the rows are still
    // decoded into scratch, to find where each ends) and go into the image as one block.
    u8 *scratch;
    u8 *block;
    u32 block_used, block_room;
};

// Appends coded bytes to the block being gathered.
int block_append(row_filler *f, const u8 *p, u32 n)
{
    if (f->block_used + n > f->block_room) {
        u64 room = (u64)f->block_room * 2 + n;
        if (room > 0x7FFFFFFF)
            return err_no_memory(), 0;
        u8 *b = (u8 *)lib_alloc_or_fail((u32)room);
        if (!b)
            return 0;
        memcpy(b, f->block, f->block_used);
        lib_free(f->block);
        f->block = b;
        f->block_room = (u32)room;
    }
    memcpy(f->block + f->block_used, p, n);
    f->block_used += n;
    return 1;
}

// Eight coded rows (fewer at the end of the image) go into the image as one block.
int block_done(row_filler *f)
{
    int ok = raster_image_add_block(f->img, f->block, f->block_used, f->differenced);
    f->block_used = 0;
    return ok;
}

// A complete row of four inks converted by the image setter's conversion into the image's next
// line of 4-byte pixels.
int setter_row_done(row_filler *f)
{
    u8 *px = img_setter_row_convert(f->setter_row, (u32)f->width, (u32)f->bits, f->alpha, f->premultiplied);
    u8 *line = nullptr;
    int ok = px && raster_image_next_line(f->img, &line) && line;
    if (ok)
        memcpy(line, px, 4 * (size_t)f->width);
    else if (px && !err_pending())
        err_issue(RASTER_ERR_OUTSIDE);
    lib_free(px);
    return ok;
}

// Decodes one piece.  1, or 0 with the error set (1301180 for a run past its row, 1301161 for
// bytes after the last row).
int fill_rows(row_filler *f, const u8 *p, u32 n)
{
    u32 at = 0;
    while (at < n) {
        if (f->rows >= f->height)
            return err_issue(ERR_KVF_DATA_EXCESS), 0;
        if (!f->row && f->scratch)
            f->row = f->scratch;
        else if (!f->row && f->setter_row)
            f->row = f->setter_row;
        else if (!f->row && (!raster_image_next_line(f->img, &f->row) || !f->row))
            return err_pending() ? 0 : (err_issue(RASTER_ERR_OUTSIDE), 0);
        u32 room = f->row_bytes - f->filled, from = at;
        if (!f->packbits) {
            u32 k = n - at < room ? n - at : room;
            memcpy(f->row + f->filled, p + at, k);
            f->filled += k, at += k;
        } else if (f->run == 0) {
            u32 c = p[at++];
            f->run_left = c < 128 ? c + 1 : 257 - c;
            f->run = c < 128 ? 1 : 2;
            if (f->run_left > room)
                return err_issue(RASTER_ERR_RUN_LENGTH), 0;
            if (f->block && !block_append(f, p + from, 1))
                return 0;
            continue;
        } else if (f->run == 1) {
            u32 k = n - at < f->run_left ? n - at : f->run_left;
            memcpy(f->row + f->filled, p + at, k);
            f->filled += k, at += k, f->run_left -= k;
            if (!f->run_left)
                f->run = 0;
        } else {
            memset(f->row + f->filled, p[at++], f->run_left);
            f->filled += f->run_left;
            f->run = 0;
        }
        if (f->block && !block_append(f, p + from, at - from))
            return 0;
        if (f->filled == f->row_bytes && f->block) {
            f->row = nullptr, f->filled = 0;
            ++f->rows;
            if ((f->rows % 8 == 0 || f->rows == f->height) && !block_done(f))
                return 0;
        } else if (f->filled == f->row_bytes) {
            if (f->differenced)
                pix_undo_horizontal_diff(f->row, f->bits, f->samples, f->width);
            f->row = nullptr, f->filled = 0;
            if (f->setter_row && !setter_row_done(f))
                return 0;
            if (++f->rows == f->height) {
                u8 *none;
                if (!raster_image_next_line(f->img, &none))  // completes the image
                    return 0;
            }
        }
    }
    return 1;
}

const char *const ENCODINGS[] = {"", "r", "d", "rd", "rdh", "rdf", "rh"};

// The compression quality of a strip-coded image: the device's quality, raised for images
// drawn larger than their pixels.
f32 image_quality(void)
{
    device_record *dev = pri_current_device();
    f64 qd = dev ? dev->quality : pri_get_quality();
    const f64 *m = mtx_current();
    f64 det = fabs(m[0] * m[3] - m[1] * m[2]);
    if (det >= 1 && qd > 0)
        return (f32)(100 * pow(qd / 100, 1 / sqrt(det)));
    return (f32)qd;
}

i32 colour_class(i32 space)
{
    if (space == CSC_LAB || space == CSC_YC1C2 || space == CSC_YCBCR)
        return 2;
    return space >= CSC_RGB && space <= CSC_RGB_NIF ? 1 : 0;
}

qel_rc bi_load_image(qel_obj **args, int argc, qel_func *self)
{
    if (argc < 10 || argc > 11)
        return qel_argcount(argc, self, 11);
    qel_int *w = qel_as_int(args[0]), *h = qel_as_int(args[1]);
    if (!w || w->value <= 0)
        return qel_argerror(args, 0, self);
    if (!h || h->value <= 0)
        return qel_argerror(args, 1, self);
    f64 res[2];
    for (int i = 0; i < 2; i++)
        if (!kvf_number(args[2 + i], &res[i]) || !(res[i] > 0) || !std::isfinite(res[i]))
            return qel_argerror(args, 2 + i, self);
    static const int alphas[] = {KW_NONE, KW_NONPREMULTIPLIED, KW_PREMULTIPLIED};
    int alpha = kvf_which_keyword(args[4], alphas, 3);
    if (alpha < 0)
        return qel_argerror(args, 4, self);
    qel_int *ch = qel_as_int(args[5]);
    if (!ch || ch->value < 0 || ch->value > 4 || (ch->value == 0 && alpha == 0))
        return qel_argerror(args, 5, self);
    qel_int *bits = qel_as_int(args[6]);
    if (!bits || !(bits->value == 1 || bits->value == 2 || bits->value == 4 || bits->value == 8 ||
                   bits->value == 12 || bits->value == 16))
        return qel_argerror(args, 6, self);
    qel_string *enc = qel_as_string(args[7]);
    int encoding = -1;
    for (int i = 0; enc && i < (int)(sizeof ENCODINGS / sizeof *ENCODINGS); i++)
        if (strcmp(enc->text, ENCODINGS[i]) == 0)
            encoding = i;
    if (encoding < 0)
        return qel_argerror(args, 7, self);
    i32 space = 0;
    csc_converter *conv = kvf_cmap_of(args[8]);
    if (!conv) {
        qel_string *s = qel_as_string(args[8]);
        if (!s || (space = csc_space_by_name(s->text)) <= 0)
            return qel_argerror(args, 8, self);
    }
    if (!qel_as_func(args[9]))
        return qel_argerror(args, 9, self);
    if (ch->value == 4 && space != CSC_CMYK_IMAGE_SETTER)
        return fail_code(ERR_KVF_FOUR_CHANNELS);
    if (space == CSC_CMYK_IMAGE_SETTER && ch->value < 4)
        return fail_code(ERR_KVF_SETTER_CHANNELS);

    // Coded rows are decoded here, and the raster image codes its own strips when large; with
    // "h" or "f" the rows of a strip-coded image go in still coded, eight rows a block.  An image
    // of four inks holds its rows converted: three channels of "CMY" with opacity.
    int setter = space == CSC_CMYK_IMAGE_SETTER;
    i32 sampling = ch->value == 3 && alpha == 0 && bits->value == 8 ? colour_class(space) : 0;
    raster_image *img = setter ? raster_image_new(w->value, h->value, 8, 3, 1, 0, 0, 0, image_quality(), nullptr, 0)
                               : raster_image_new(w->value, h->value, bits->value, ch->value, alpha != 0,
                                                  alpha == 2, alpha == 0, 0, image_quality(), nullptr, sampling);
    if (!img)
        return kvf_lib_fail();
    script_image *src = (script_image *)lib_calloc_or_fail(1, sizeof(script_image));
    if (!src) {
        raster_image_release(img);
        return kvf_no_memory();
    }
    src->refcount = 1;
    src->ops = &script_image_ops;
    src->name = "";
    src->raster = img;
    src->space = setter ? CSC_CMY : space;
    src->coverage = ch->value == 0;
    src->cmap = conv;
    csc_retain(conv);
    image_description *d = &src->description;
    image_description_init(d, w->value, h->value);
    d->pixels_per_mm_x = res[0], d->pixels_per_mm_y = res[1];
    // Rows leave the source converted into the render space (to_render), as a reader's do: the
    // image leaf must not convert them again.
    d->flags = (u16)(IMAGE_FROM_READER | IMAGE_RANDOM | (alpha ? IMAGE_ALPHA : 0) | (alpha == 2 ? IMAGE_ASSOCIATED : 0));
    d->color_space = space ? src->space : csc_output_space(conv);
    d->type_name = "KVF Image";
    d->bits_per_pixel = bits->value * (ch->value + (alpha != 0));
    d->num_channels = ch->value + (alpha != 0);
    if (setter) {
        d->flags = IMAGE_FROM_READER | IMAGE_RANDOM | IMAGE_ALPHA;
        d->bits_per_pixel = 32;
        d->num_channels = 4;
    }

    row_filler f{};
    f.img = img;
    f.row_bytes = (u32)raster_image_row_bytes(img);
    f.height = h->value;
    f.packbits = strchr(ENCODINGS[encoding], 'r') != nullptr;
    f.differenced = strchr(ENCODINGS[encoding], 'd') != nullptr;
    f.bits = bits->value, f.samples = ch->value + (alpha != 0), f.width = w->value;
    f.alpha = alpha != 0, f.premultiplied = alpha == 2;
    qel_obj *fn = args[9], *arg = argc == 11 ? args[10] : qel_null;
    int ok = 1;
    if (setter) {
        f.row_bytes = (u32)(((u64)f.samples * (u64)f.width * (u64)f.bits + 7) / 8);
        ok = (f.setter_row = (u8 *)lib_alloc_or_fail(f.row_bytes)) != nullptr;
    }
    i32 strip_rows, strip_columns;
    if (!setter && strpbrk(ENCODINGS[encoding], "hf") && raster_image_strip_rows(img, &strip_rows, &strip_columns) &&
        strip_rows == 8) {
        f.block_room = 8 * f.row_bytes + 64;
        ok = (f.scratch = (u8 *)lib_alloc_or_fail(f.row_bytes)) && (f.block = (u8 *)lib_alloc_or_fail(f.block_room));
    }
    // Pieces until the last row, then one more call that must answer null.
    while (ok) {
        qel_obj *piece;
        if (!call_data_fn(fn, arg, &piece)) {
            ok = 0;
            break;
        }
        const u8 *p;
        u32 n;
        if (!piece || piece == qel_null) {
            qel_unref(piece);
            if (f.rows < f.height)
                ok = (err_issue(ERR_KVF_DATA_SHORT), 0);
            break;
        }
        if (!piece_bytes(piece, &p, &n))
            ok = (err_issue_s(ERR_KVF_DATA_PIECE, qel_type_name(piece)), 0);
        else if (f.rows >= f.height)
            ok = (err_issue(ERR_KVF_DATA_EXCESS), 0);
        else
            ok = fill_rows(&f, p, n);
        qel_unref(piece);
    }
    lib_free(f.setter_row);
    lib_free(f.scratch);
    lib_free(f.block);
    if (!ok) {
        image_source_release(src);
        return kvf_lib_fail();
    }
    return qel_ret_with_decref(kvf_new_image(src));
}

// ---- load_local_file

qel_rc bi_load_local_file(qel_obj **args, int argc, qel_func *self)
{
    if (argc < 2 || argc > 3)
        return qel_argcount(argc, self, 3);
    qel_string *name = qel_as_string(args[0]);
    if (!name)
        return qel_argerror(args, 0, self);
    if (!qel_as_func(args[1]))
        return qel_argerror(args, 1, self);
    if (!kvf_check_path(name->text, "wb"))
        return kvf_lib_error();
    // The file belongs to the section it is made in and goes when that section ends.
    const int level = kvf_save_level();
    if (!lfile_create(name->text, level))
        return kvf_lib_fail();
    stream *out = stream_open(rip.general_chain, name->text, "wb");
    int ok = out != nullptr;
    qel_obj *arg = argc == 3 ? args[2] : qel_null;
    while (ok) {
        qel_obj *piece;
        if (!(ok = call_data_fn(args[1], arg, &piece)))
            break;
        if (!piece || piece == qel_null) {
            qel_unref(piece);
            break;
        }
        const u8 *p;
        u32 n;
        if (!piece_bytes(piece, &p, &n))
            ok = (err_issue_s(ERR_KVF_DATA_PIECE, qel_type_name(piece)), 0);
        else if (n && stream_write(p, 1, n, out) != n)
            ok = (err_issue_s(ERR_KVF_SHORT_WRITE, name->text), 0);
        qel_unref(piece);
    }
    if (out && stream_close(out) != 0 && ok)
        ok = (err_issue_s(ERR_KVF_SHORT_WRITE, name->text), 0);
    if (!ok) {
        // The message is taken first: removing the half-written file must not replace it.
        qel_rc rc = kvf_lib_fail();
        lfile_remove(name->text, level);
        err_clear();
        return rc;
    }
    return qel_ret_no_decref(qel_null);
}

// ---- inline data

// The read-data state: file, bytes left in the block (-1 before the first header, 0 between
// blocks, -2 after the end), separate-file flag, block kind (1 raw, 0 hex), buffer size.
enum { RD_FILE, RD_LEFT, RD_SEPARATE, RD_KIND, RD_SIZE, RD_COUNT };
constexpr i32 RD_FIRST_SIZE = 120, RD_MAX_SIZE = 4000, RD_HEADER_MAX = 99;

qel_rc bi_read_data_init(qel_obj **args, int argc, qel_func *self)
{
    if (argc > 1)
        return qel_argcount(argc, self, 1);
    qel_obj *file;
    int separate = argc == 1;
    if (separate) {
        if (!qel_as_file(args[0]))
            return qel_argerror(args, 0, self);
        file = args[0];
    } else if (!(file = qel_current_file())) {
        return fail_code(ERR_KVF_NO_SOURCE);
    }
    qel_array *a = (qel_array *)qel_new_array();
    const i32 values[RD_COUNT] = {0, -1, separate, 1, RD_FIRST_SIZE};
    int ok = a != nullptr && qel_array_push(a, file) == qel_rc::ok;
    for (int i = RD_LEFT; ok && i < RD_COUNT; i++) {
        qel_obj *v = qel_new_int(values[i]);
        ok = v && qel_array_push(a, v) == qel_rc::ok;
        qel_unref(v);
    }
    if (!ok) {
        qel_unref(a);
        return qel_rc::fail;
    }
    return qel_ret_with_decref(a);
}

struct data_reader {
    qel_array *state;
    qel_file *file;
    i32 left, separate, kind, size;
    int at_start;   // nothing has been read from a separate file yet
    i32 lines;      // line ends read (the running script's parser counts them in its positions)
};

int state_int(qel_array *a, int i, i32 *out)
{
    qel_int *v = qel_as_int(a->elems[i]);
    return v ? (*out = v->value, 1) : 0;
}

int store_state(data_reader *r)
{
    const i32 v[RD_COUNT] = {0, r->left, r->separate, r->kind, r->size};
    for (int i = RD_LEFT; i < RD_COUNT; i++) {
        qel_obj *k = qel_new_int(i), *o = k ? qel_new_int(v[i]) : nullptr;
        qel_rc rc = o ? qel_assign(r->state, k, o) : qel_rc::fail;
        qel_unref(k);
        qel_unref(o);
        if (rc != qel_rc::ok)
            return 0;
    }
    return 1;
}

int rd_getc(data_reader *r)
{
    r->at_start = 0;
    int c = r->file->ops->getch(r->file->handle);
    r->lines += c == '\n';
    return c;
}

const char *file_label(data_reader *r)
{
    qel_string *s = qel_as_string(r->file->fname);
    return s ? s->text : "inline data";
}

// Reads the next header and starts its block or ends the data.  1, or 0 with the error set.
int read_header(data_reader *r)
{
    int first = r->left == -1;
    int may_start = first && r->separate && r->at_start;
    int c, skipped = 0, last = 0;
    // Blanks and line feeds before the header; the last one skipped must be a line feed.
    while ((c = rd_getc(r)) == ' ' || c == '\t' || c == '\r' || c == '\n') {
        skipped = 1;
        last = c == '\r' ? '\n' : c == '\t' ? ' ' : c;
    }
    if (c < 0)
        return err_issue_s(ERR_KVF_INLINE_LINE, "the end of the file"), 0;
    if (skipped ? last != '\n' : !may_start)
        return err_issue_s(ERR_KVF_INLINE_LINE, "a header that does not begin a line"), 0;
    char line[RD_HEADER_MAX + 1];
    int n = 0;
    for (;; c = rd_getc(r)) {
        if (c < 0)
            return err_issue_s(ERR_KVF_INLINE_LINE, "a header without its line end"), 0;
        if (c == '\n' || c == '\r')
            break;
        if (n == RD_HEADER_MAX)
            return err_issue_s(ERR_KVF_INLINE_LINE, "a header line of more than 99 characters"), 0;
        line[n++] = c == '\t' ? ' ' : (char)c;
    }
    line[n] = 0;
    if (strncmp(line, "#end_data", 9) == 0 && strspn(line + 9, " ") == strlen(line + 9)) {
        if (first)
            return err_issue_s(ERR_KVF_INLINE_HEADER, line), 0;
        r->left = -2;
        return 1;
    }
    int raw = strncmp(line, "#data ", 6) == 0;
    if (!raw && strncmp(line, "#hex ", 5) != 0)
        return err_issue_s(ERR_KVF_INLINE_HEADER, line), 0;
    const char *p = line + (raw ? 6 : 5);
    p += strspn(p, " ");
    i64 count = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++, digits++)
        if ((count = count * 10 + (*p - '0')) > 0x7FFFFFFF)
            return err_issue_s(ERR_KVF_INLINE_HEADER, line), 0;
    p += strspn(p, " ");
    if (!digits || *p)
        return err_issue_s(ERR_KVF_INLINE_HEADER, line), 0;
    if (raw) {
        while ((c = rd_getc(r)) == ' ' || c == '\t' || c == '\r' || c == '\n') {}
        if (c != '*')
            return c < 0 ? (err_issue_s(ERR_KVF_INLINE_SHORT, file_label(r)), 0)
                         : (err_issue_s(ERR_KVF_INLINE_HEADER, line), 0);
    }
    r->kind = raw;
    r->left = (i32)count;
    return 1;
}

int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Up to want bytes of the current block into buf; answers the count, or -1 with the error set.
i32 fill_from_block(data_reader *r, u8 *buf, i32 want)
{
    if (r->kind) {
        i32 got = 0;
        while (got < want) {
            long k;
            if (r->file->ops->read) {
                k = r->file->ops->read(buf + got, 1, want - got, r->file->handle);
                if (k > 0)
                    r->lines += (i32)gen_count_byte(buf + got, (size_t)k, '\n');
            } else {
                int c = rd_getc(r);
                k = c < 0 ? 0 : (buf[got] = (u8)c, 1);
            }
            if (k <= 0)
                return err_issue_s(ERR_KVF_INLINE_SHORT, file_label(r)), -1;
            got += (i32)k;
        }
        return got;
    }
    for (i32 i = 0; i < want; i++) {
        int v[2];
        for (int half = 0; half < 2; half++) {
            int c;
            while ((c = rd_getc(r)) == ' ' || c == '\t' || c == '\r' || c == '\n') {}
            if (c < 0)
                return err_issue_s(ERR_KVF_INLINE_SHORT, file_label(r)), -1;
            if ((v[half] = hex_value(c)) < 0)
                return err_issue_d(ERR_KVF_INLINE_HEX, c), -1;
        }
        buf[i] = (u8)(v[0] << 4 | v[1]);
    }
    return want;
}

qel_rc answer_bytes(u8 *buf, i32 n)
{
    qel_obj *m = qel_new_mem(buf, (u32)n, 1, lib_free);
    if (!m) {
        lib_free(buf);
        return qel_rc::fail;
    }
    return qel_ret_with_decref(m);
}

qel_rc bi_read_data(qel_obj **args, int argc, qel_func *self)
{
    if (argc != 1)
        return qel_argcount(argc, self, 1);
    data_reader r{};
    r.state = qel_as_array(args[0]);
    if (!r.state || r.state->len != RD_COUNT || !(r.file = qel_as_file(r.state->elems[RD_FILE])) ||
        !state_int(r.state, RD_LEFT, &r.left) || !state_int(r.state, RD_SEPARATE, &r.separate) ||
        !state_int(r.state, RD_KIND, &r.kind) || !state_int(r.state, RD_SIZE, &r.size) || r.left < -2 ||
        r.size < 1 || r.size > RD_MAX_SIZE)
        return fail_code(ERR_KVF_DATA_STATE);
    if (r.left == -2)
        return qel_ret_no_decref(qel_null);
    if (r.file->flags & QEL_F_TYPE)
        return qel_fail("attempt to use closed file");
    // A separate file's first header may stand at its very start.
    r.at_start = r.left == -1 && r.separate &&
                 (!r.file->ops->seek || r.file->ops->seek(r.file->handle, 0, SEEK_CUR) == 0);
    u8 *buf = nullptr;
    i32 cap = 0, used = 0;
    int ok = 1;
    while (ok) {
        if (r.left == -1 || r.left == 0) {
            if (!(ok = read_header(&r)))
                break;
            if (r.left == -2)
                break;
            if (r.left == 0)
                continue;
        }
        if (!buf) {
            cap = r.size > r.left ? r.size : r.left;
            if (cap > RD_MAX_SIZE)
                cap = RD_MAX_SIZE;
            if (!(buf = (u8 *)lib_alloc_or_fail((u32)cap))) {
                ok = 0;
                break;
            }
        }
        i32 want = cap - used < r.left ? cap - used : r.left;
        i32 got = fill_from_block(&r, buf + used, want);
        if (got < 0) {
            ok = 0;
            break;
        }
        used += got, r.left -= got;
        if (used == cap) {
            r.size = r.size * 2 > RD_MAX_SIZE ? RD_MAX_SIZE : r.size * 2;
            break;
        }
    }
    // The lines this call read from the running script count in its later positions.
    if (!r.separate)
        r.file->lines_elsewhere += r.lines;
    if (!ok || !store_state(&r)) {
        lib_free(buf);
        return ok ? kvf_no_memory() : kvf_lib_fail();
    }
    if (!used) {
        lib_free(buf);
        return qel_ret_no_decref(qel_null);
    }
    return answer_bytes(buf, used);
}

// ---- filters

// The drawn tree of any drawable object, the node a filter puts over it, and the answer: the
// object itself when the filter changes nothing, else a new "gob".
template <class F>
qel_rc answer_filtered(qel_obj *object, F make)
{
    gc_state *s = gc_current();
    if (!s)
        return err_issue_s(ERR_API_NO_DEVICE, "filter"), kvf_lib_error();
    qel_obj *g = qel_to_gob(object);
    if (!g)
        return qel_rc::fail;
    gob *d = gob_handle_draw(kvf_gob_of(g));
    if (!d) {
        qel_unref(g);
        return kvf_lib_fail();
    }
    gob_node *n = make((gob_node *)d->body, s->colour_space);
    qel_rc rc;
    if (!n) {
        rc = kvf_lib_fail();
    } else if (n == d->body) {
        rc = qel_ret_no_decref(object);
    } else {
        gob *r = gob_handle_new(GOB_DRAWN, n);
        rc = r ? qel_ret_with_decref(kvf_new_gob(r)) : kvf_lib_fail();
    }
    gob_handle_release(d);
    qel_unref(g);
    return rc;
}

// Numbers of an array into a new pool block; 1, or 0 after raising code with the index of the
// first element that is no number.
// An int or a float that is a number: a weight or position of NaN or infinity would make a
// filter's sums meaningless, so it is refused like any other non-number.
int finite_number(const qel_obj *o, f64 *v) { return kvf_number(o, v) && std::isfinite(*v); }

int array_numbers(const qel_array *a, f64 *out, int code, i32 code_arg)
{
    for (u32 i = 0; i < a->len; i++)
        if (!finite_number(a->elems[i], &out[i]))
            return err_issue_d(code, code_arg < 0 ? (i32)i : code_arg), 0;
    return 1;
}

i32 square_side(u32 n)
{
    i32 k = (i32)std::lround(std::sqrt((f64)n));
    return (u64)k * (u64)k == n ? k : -1;
}

qel_rc bi_gradient(qel_obj **args, int argc, qel_func *self)
{
    qel_array *ks = argc > 1 ? qel_as_array(args[1]) : nullptr;
    int at = ks ? 2 : 1;
    if (argc < at + 1 || argc > at + 3)
        return qel_argcount(argc, self, at + 1);
    f64 scale;
    if (!kvf_number(args[at], &scale) || !(scale > 0) || !std::isfinite(scale))
        return err_issue_d(ERR_KVF_GRAD_SCALE, at + 1), kvf_lib_error();
    i32 mask, sw;
    if (!channel_args(args, argc, at + 1, &mask, &sw))
        return qel_rc::fail;
    i32 count = 0, side = 0;
    f64 *kernels = nullptr;
    if (ks) {
        if (ks->len == 0)
            return fail_code(ERR_KVF_GRAD_EMPTY);
        u32 len0 = 0;
        for (u32 i = 0; i < ks->len; i++) {
            qel_array *k = qel_as_array(ks->elems[i]);
            if (!k)
                return err_issue_d(ERR_KVF_GRAD_NOT_ARRAY, (i32)i), kvf_lib_error();
            if (k->len < 4)
                return err_issue_d(ERR_KVF_GRAD_FEW, (i32)i), kvf_lib_error();
            if (i == 0)
                len0 = k->len;
            else if (k->len != len0)
                return err_issue_d(ERR_KVF_GRAD_SIZES, (i32)i), kvf_lib_error();
            if (square_side(k->len) < 0)
                return err_issue_d(ERR_KVF_GRAD_SQUARE, (i32)i), kvf_lib_error();
        }
        side = square_side(len0);
        count = (i32)ks->len;
        // The filter module refuses sizes beyond what its nodes keep; checked before allocating.
        if ((u64)count * len0 > GOB_KERNEL_MAX_CELLS)
            return err_issue_sd(ERR_GOB_FILTER_SIZE, "gradient", count), kvf_lib_error();
        if (!(kernels = (f64 *)lib_alloc_or_fail((u32)count * len0 * sizeof(f64))))
            return kvf_no_memory();
        for (i32 i = 0; i < count; i++)
            if (!array_numbers(qel_as_array(ks->elems[i]), kernels + (size_t)i * len0, ERR_KVF_GRAD_VALUE, i)) {
                lib_free(kernels);
                return kvf_lib_error();
            }
    }
    qel_rc rc = answer_filtered(args[0], [&](gob_node *n, i32 space) {
        return gob_gradient(n, count, side, kernels, scale, mask, sw, mtx_current(), space);
    });
    lib_free(kernels);
    return rc;
}

// A script function as a kernel: f(x, y, data) or f(seven numbers, data).  The first failure is
// kept; later samples answer 0.
struct kernel_call {
    qel_obj *fn, *data;
    int failed;
};

f64 kernel_answer(kernel_call *k, const char *m, qel_obj *r)
{
    f64 v = 0;
    if (m) {
        err_issue_s(ERR_KVF_KERNEL_CALL, m);
        k->failed = 1;
    } else if (!finite_number(r, &v)) {
        char b[32];
        err_issue_s(ERR_KVF_KERNEL_NUMBER, qel_objname(b, r));
        k->failed = 1;
        v = 0;
    }
    qel_unref(r);
    return v;
}

f64 kernel_point(void *data, f64 x, f64 y)
{
    kernel_call *k = (kernel_call *)data;
    if (k->failed)
        return 0;
    qel_obj *r = nullptr;
    const char *m = qel_funcall(k->fn, "o=ffo", &r, x, y, k->data);
    return kernel_answer(k, m, r);
}

f64 kernel_integral(void *data, const f64 c[2], const f64 hx[2], const f64 hy[2], f64 area)
{
    kernel_call *k = (kernel_call *)data;
    if (k->failed)
        return 0;
    qel_obj *r = nullptr;
    const char *m = qel_funcall(k->fn, "o=fffffffo", &r, c[0], c[1], hx[0], hx[1], hy[0], hy[1], area, k->data);
    return kernel_answer(k, m, r);
}

// A general table's positions: numbers within radius (1e-6 slack), never falling, never more
// than two equal in a row; zero-weight ends at -radius and +radius are added around them.
int read_positions(qel_array *a, f64 radius, f64 *out, const int codes[4])
{
    for (u32 i = 0; i < a->len; i++) {
        f64 v;
        if (!finite_number(a->elems[i], &v))
            return err_issue_d(codes[0], (i32)i), 0;
        if (v < -radius - 1e-6 || v > radius + 1e-6)
            return err_issue_d(codes[1], (i32)i), 0;
        if (i > 0 && v < out[i] - 1e-6)
            return err_issue_d(codes[2], (i32)i), 0;
        if (i > 1 && v == out[i] && out[i] == out[i - 1])
            return err_issue_d(codes[3], (i32)i), 0;
        out[i + 1] = v;
    }
    out[0] = -radius;
    out[a->len + 1] = radius;
    return 1;
}

qel_rc bi_convolve(qel_obj **args, int argc, qel_func *self)
{
    if (argc < 3)
        return qel_argcount(argc, self, 3);
    qel_obj *kernel = args[1];
    int is_fn = qel_as_func(kernel) != nullptr;
    int at = is_fn ? 3 : 2;
    if (argc < at + 1)
        return qel_argcount(argc, self, at + 1);
    static const int methods[] = {KW_SAMPLE, KW_INTEGRATE, KW_SAMPLE_INTEGRAL};
    int method = 0;
    if (qel_as_string(args[at])) {
        if ((method = kvf_which_keyword(args[at], methods, 3)) < 0 || (method == 2 && !is_fn))
            return qel_argerror(args, at, self);
        if (++at >= argc)
            return qel_argcount(argc, self, at + 1);
    }
    f64 radius, target = 1.0;
    if (!kvf_number(args[at], &radius))
        return qel_argerror(args, at, self);
    if (!(radius > 0) || !std::isfinite(radius))
        return err_issue_d(ERR_KVF_CONV_RADIUS, at + 1), kvf_lib_error();
    at++;
    if (at < argc && kvf_number(args[at], &target))
        at++;
    if (argc > at + 2)
        return qel_argcount(argc, self, at + 2);
    i32 mask, sw;
    if (!channel_args(args, argc, at, &mask, &sw))
        return qel_rc::fail;
    int super = method == 1;
    if (is_fn) {
        kernel_call k{kernel, args[2], 0};
        qel_rc rc = answer_filtered(args[0], [&](gob_node *n, i32 space) -> gob_node * {
            gob_node *r = method == 2
                              ? gob_convolve_integral_func(n, kernel_integral, &k, radius, mask, sw, target,
                                                           mtx_current(), space)
                              : gob_convolve_func(n, kernel_point, &k, radius, super, mask, sw, target,
                                                  mtx_current(), space);
            if (r && k.failed) {  // the failure's error is pending
                if (r != n)
                    gob_handle_release(gob_handle_new(GOB_DRAWN, r));
                return (gob_node *)nullptr;
            }
            return r;
        });
        return rc;
    }
    if (qel_array *a = qel_as_array(kernel)) {
        if (a->len == 0)
            return fail_code(ERR_KVF_CONV_EMPTY);
        i32 side = square_side(a->len);
        if (side < 0)
            return err_issue_d(ERR_KVF_CONV_SQUARE, (i32)a->len), kvf_lib_error();
        if (a->len > GOB_KERNEL_MAX_CELLS)
            return err_issue_sd(ERR_GOB_FILTER_SIZE, "table size", side), kvf_lib_error();
        f64 *t = (f64 *)lib_alloc_or_fail(a->len * (u32)sizeof(f64));
        if (!t)
            return kvf_no_memory();
        if (!array_numbers(a, t, ERR_KVF_CONV_VALUE, -1)) {
            lib_free(t);
            return kvf_lib_error();
        }
        qel_rc rc = answer_filtered(args[0], [&](gob_node *n, i32 space) {
            return gob_convolve_regular_table(n, side, t, radius, super, mask, sw, target, mtx_current(), space);
        });
        lib_free(t);
        return rc;
    }
    if (!qel_as_struct(kernel))
        return qel_argerror(args, 1, self);
    qel_obj *xo = nullptr, *yo = nullptr, *fo = nullptr;
    {
        qel_struct *s = qel_as_struct(kernel);
        u32 pos = 0;
        qel_obj *key, *value;
        while (qel_struct_next(s, &pos, &key, &value)) {
            qel_string *k = qel_as_string(key);
            if (!k || k->len != 1)
                continue;
            if (k->text[0] == 'x')
                xo = value;
            else if (k->text[0] == 'y')
                yo = value;
            else if (k->text[0] == 'f')
                fo = value;
        }
    }
    qel_array *xs = qel_as_array(xo), *ys = qel_as_array(yo), *fs = qel_as_array(fo);
    if (!xs)
        return fail_code(ERR_KVF_CONV_X);
    if (!xs->len)
        return fail_code(ERR_KVF_CONV_X_EMPTY);
    if (!ys)
        return fail_code(ERR_KVF_CONV_Y);
    if (!ys->len)
        return fail_code(ERR_KVF_CONV_Y_EMPTY);
    if (!fs)
        return fail_code(ERR_KVF_CONV_F);
    u64 cells = (u64)xs->len * ys->len;
    if (cells > GOB_KERNEL_MAX_CELLS)
        return err_issue_sd(ERR_GOB_FILTER_SIZE, "table size", (i32)xs->len), kvf_lib_error();
    if (fs->len != cells)
        return err_issue_d(ERR_KVF_CONV_F_COUNT, (i32)cells), kvf_lib_error();
    i32 nx = (i32)xs->len + 2, ny = (i32)ys->len + 2;
    f64 *px = (f64 *)lib_alloc_or_fail((u32)(nx + ny) * sizeof(f64));
    f64 *table = px ? (f64 *)lib_calloc_or_fail((u32)(nx * ny), sizeof(f64)) : nullptr;
    if (!table) {
        lib_free(px);
        return kvf_no_memory();
    }
    f64 *py = px + nx;
    static const int xcodes[4] = {ERR_KVF_CONV_X_VALUE, ERR_KVF_CONV_X_RANGE, ERR_KVF_CONV_X_ORDER, ERR_KVF_CONV_X_REPEAT};
    static const int ycodes[4] = {ERR_KVF_CONV_Y_VALUE, ERR_KVF_CONV_Y_RANGE, ERR_KVF_CONV_Y_ORDER, ERR_KVF_CONV_Y_REPEAT};
    int ok = read_positions(xs, radius, px, xcodes) && read_positions(ys, radius, py, ycodes);
    for (u32 i = 0; ok && i < fs->len; i++) {
        f64 v;
        if (!finite_number(fs->elems[i], &v))
            ok = (err_issue_d(ERR_KVF_CONV_F_VALUE, (i32)i), 0);
        else
            table[(size_t)(i / xs->len + 1) * nx + i % xs->len + 1] = v;
    }
    qel_rc rc = ok ? answer_filtered(args[0], [&](gob_node *n, i32 space) {
        return gob_convolve_general_table(n, nx, ny, px, py, table, radius, super, mask, sw, target,
                                          mtx_current(), space);
    })
                   : kvf_lib_error();
    lib_free(table);
    lib_free(px);
    return rc;
}

qel_rc bi_unsharp_mask(qel_obj **args, int argc, qel_func *self)
{
    if (argc < 4 || argc > 8)
        return qel_argcount(argc, self, 4);
    f64 radius, amount, low = 0, high = 1.0;
    if (!kvf_number(args[2], &radius))
        return qel_argerror(args, 2, self);
    if (!kvf_number(args[3], &amount))
        return qel_argerror(args, 3, self);
    if (!(radius > 0) || !std::isfinite(radius))
        return fail_code(ERR_KVF_USM_RADIUS);
    if (!(amount > 0) || !std::isfinite(amount))
        return fail_code(ERR_KVF_USM_AMOUNT);
    int at = 4;
    if (argc > 4 && kvf_number(args[4], &low)) {
        if (argc < 6)
            return fail_code(ERR_KVF_USM_HIGH);
        if (!kvf_number(args[5], &high))
            return qel_argerror(args, 5, self);
        at = 6;
    }
    if (argc > at + 2)
        return qel_argcount(argc, self, at + 2);
    i32 mask, sw;
    if (!channel_args(args, argc, at, &mask, &sw))
        return qel_rc::fail;
    const f64 *m = mtx_current();
    if (switch_value(args[1])) {
        device_record *dev = pri_current_device();
        if (!dev)
            return err_issue_s(ERR_API_NO_DEVICE, "unsharp_mask"), kvf_lib_error();
        m = dev->default_matrix;
    }
    return answer_filtered(args[0], [&](gob_node *n, i32 space) {
        return gob_unsharp_mask(n, radius, amount, low, high, mask, sw, m, space);
    });
}

}  // namespace

const kvf_builtin kvf_image_builtins[] = {
    {"image", bi_image, nullptr, nullptr, KVF_IN_DRAWING},
    {"image_info", bi_image_info, nullptr, nullptr, KVF_IN_CLASS | KVF_IN_DOCUMENT | KVF_IN_DRAWING},
    {"load_image", bi_load_image, nullptr, nullptr, KVF_IN_DOCUMENT | KVF_IN_DRAWING},
    {"load_local_file", bi_load_local_file, nullptr, nullptr,
     KVF_IN_DEVICE | KVF_IN_CLASS | KVF_IN_DOCUMENT | KVF_IN_DRAWING},
    {"read_data_init", bi_read_data_init, nullptr, nullptr,
     KVF_IN_DEVICE | KVF_IN_CLASS | KVF_IN_DOCUMENT | KVF_IN_DRAWING},
    {"read_data", bi_read_data, nullptr, nullptr, KVF_IN_DEVICE | KVF_IN_CLASS | KVF_IN_DOCUMENT | KVF_IN_DRAWING},
    {"gradient", bi_gradient, nullptr, nullptr, KVF_IN_DRAWING},
    {"convolve", bi_convolve, nullptr, nullptr, KVF_IN_DRAWING},
    {"unsharp_mask", bi_unsharp_mask, nullptr, nullptr, KVF_IN_DRAWING},
    {nullptr, nullptr, nullptr, nullptr, 0},
};
