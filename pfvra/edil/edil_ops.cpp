// The back end's painters: what prepare_object installs for each operation and what each span
// painter queues.  Per-object set-up lives in the object's back-end slots:
//   slot 0  command base (opcode | mode bits)
//   slot 1  plusc / plusw colour word (0: none)
//   slot 3  colour matrix: the card matrix, or the host pixel cache
//
// Image objects (colour class 3) bring their pixels for each span in the object's row: a card
// buffer whose card address the command reads (pinned until the command completes), or host
// pixels copied into a block of the card's host pool that the command's completion frees.
#include <algorithm>
#include <array>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si_buffer.h"
#include "pfvra/si/si_mem.h"

#include <cmath>

static int host_colour_ops;   // tests: colour operations on the host even where the card could

void edil_set_host_colour_ops(int on)
{
    host_colour_ops = on;
}

int edil_host_colour_ops(void)
{
    return host_colour_ops;
}

static int card_colour_ops;   // tests: converters on the card's tables, faithful or not

void edil_set_card_colour_ops(int on)
{
    card_colour_ops = on;
}

// The command word of each operator, indexed by the operator.  A composite combines A, the line
// below, with B, the object: the object over the line is "B over A", the reversed operators put
// the line on top.  A raster operation's code goes in the low nibble of the composite opcodes.
// The first object of a layer replaces what the line held.
static constexpr std::array<u32, GOB_OP_FIRST_OF_LAYER + 1> composite_words = [] {
    std::array<u32, GOB_OP_FIRST_OF_LAYER + 1> w{};
    w[GOB_OVER] = edil_op(BD_OP_B_OVER_A);
    w[GOB_IN] = edil_op(BD_OP_B_IN_A);
    w[GOB_OUT] = edil_op(BD_OP_B_OUT_A);
    w[GOB_ATOP] = edil_op(BD_OP_B_ATOP_A);
    w[GOB_XOR] = edil_op(BD_OP_XOR);
    w[GOB_PLUSC] = edil_op(BD_OP_PLUS, BD_MODE_SATURATE);
    w[GOB_PLUSW] = edil_op(BD_OP_PLUS);
    w[GOB_ROVER] = edil_op(BD_OP_A_OVER_B);
    w[GOB_RIN] = edil_op(BD_OP_A_IN_B);
    w[GOB_ROUT] = edil_op(BD_OP_A_OUT_B);
    w[GOB_RATOP] = edil_op(BD_OP_A_ATOP_B);
    for (i32 op = GOB_R2_BLACK; op <= GOB_R2_WHITE; op++)
        w[op] = edil_op(EDIL_ROP_OPCODES | (u32)(op - GOB_R2_BLACK), BD_MODE_ROP);
    w[GOB_OP_FIRST_OF_LAYER] = edil_op(BD_OP_COPY);
    return w;
}();

// The operator whose operands are exchanged: A op B is B twin(op) A.
static i32 twin(i32 op)
{
    switch (op) {
    case GOB_OVER: return GOB_ROVER;
    case GOB_ROVER: return GOB_OVER;
    case GOB_IN: return GOB_RIN;
    case GOB_RIN: return GOB_IN;
    case GOB_OUT: return GOB_ROUT;
    case GOB_ROUT: return GOB_OUT;
    case GOB_ATOP: return GOB_RATOP;
    case GOB_RATOP: return GOB_ATOP;
    // Raster operations: the pen and the destination change places.
    case GOB_R2_MASKNOTPEN: return GOB_R2_MASKPENNOT;
    case GOB_R2_MASKPENNOT: return GOB_R2_MASKNOTPEN;
    case GOB_R2_NOTCOPYPEN: return GOB_R2_NOT;
    case GOB_R2_NOT: return GOB_R2_NOTCOPYPEN;
    case GOB_R2_NOP: return GOB_R2_COPYPEN;
    case GOB_R2_COPYPEN: return GOB_R2_NOP;
    case GOB_R2_MERGENOTPEN: return GOB_R2_MERGEPENNOT;
    case GOB_R2_MERGEPENNOT: return GOB_R2_MERGENOTPEN;
    }
    return op;
}

// The line's selector of a composite: the first object of a target replaces what is there, so
// the line is not read and partial coverage blends with transparency, never with what the
// memory held before.
static u32 line_selector(const lr_object *o)
{
    return o->node->operation == GOB_OP_FIRST_OF_LAYER ? BD_A_NONE : BD_A_ROW;
}

static bool is_rop(i32 op)
{
    return op >= GOB_R2_BLACK && op <= GOB_R2_WHITE;
}

static bool is_layer_end(const lr_object *o)
{
    return o->node->node_class == GOB_CONTROL && o->colour_class == 4;
}

static u32 slot_u32(const lr_object *o, int k)
{
    return (u32)(uintptr_t)o->backend[k];
}

static void set_slot(lr_object *o, int k, u32 v)
{
    o->backend[k] = (void *)(uintptr_t)v;
}

// ---- Sources and coverage of a span ----

// The opacity form of an opacity class (constant, ramp, pixel-source rows, image), whatever the
// coverage: classes 0-3 full coverage, 5-8 a coverage byte, 9-11 a 1-bit mask, 12-14 a coverage row.
static i32 opacity_form(i32 opacity_class)
{
    if (opacity_class >= 12 && opacity_class <= 14) return opacity_class - 12;
    if (opacity_class >= 9 && opacity_class <= 11) return opacity_class - 9;
    if (opacity_class >= 5 && opacity_class <= 8) return opacity_class - 5;
    return opacity_class;
}

// Source words and routing of a span by colour and opacity class; 0 when the back end has no
// source for the pair.
static int span_source(const lr_object *o, u32 *src, u32 *second, u32 *routing)
{
    i32 k = o->colour_class, form = opacity_form(o->opacity_class);
    if (k > 1 || form > 1) return err_fail(ERR_EDIL_NOT_BUILT);
    u32 c0 = o->start_colour & EDIL_PIXEL_COLOUR;
    u32 c1 = (k == 1 ? o->end_colour : o->start_colour) & EDIL_PIXEL_COLOUR;
    u32 a0 = o->start_opacity & EDIL_PIXEL_ALPHA;
    u32 a1 = (form == 1 ? o->end_opacity : o->start_opacity) & EDIL_PIXEL_ALPHA;
    *src = c0 | a0;
    *second = c1 | a1;
    *routing = bd_routing(line_selector(o), BD_B_RAMP, BD_COV_FULL);
    return 1;
}

// Up to four bytes in memory order as one word (the first byte lowest).
static u32 inline_bytes(const u8 *p, u32 count)
{
    u32 w = 0;
    for (u32 i = 0; i < count; i++) w |= (u32)p[i] << (8 * i);
    return w;
}

// Coverage of the span: full (classes 0-4), the object's coverage byte (5-8), a 1-bit mask from
// the glyph row at the glyph column (9-11; bit offset in the routing word's low bits), an 8-bit
// coverage row (12-14).  Short masks and rows travel inside the command; longer ones are copied
// into an operand chunk, since the glyph rows lie in memory the card does not reach.
static int span_coverage(const lr_object *o, u32 *routing, u32 *coverage)
{
    i32 form = o->opacity_class;
    if (form <= 4) {
        *routing |= BD_COV_CONST << 8;
        *coverage = 255;
        return 1;
    }
    if (form <= 8) {
        *routing |= BD_COV_CONST << 8;
        *coverage = o->glyph_row >> 24;
        return 1;
    }
    if (form > 14) {
        *coverage = 0;
        return 1;
    }
    const u8 *row = o->glyph_bits;
    u32 n = (u32)o->width, column = (u32)o->glyph_column;
    if (!row) return err_fail(ERR_EDIL_NOT_BUILT);
    if (form <= 11) {
        u32 offset = column & 7, bytes = (offset + n + 7) / 8;
        row += column >> 3;
        if (offset + n <= 32) {
            *routing |= BD_COV_BITS << 8 | offset;
            *coverage = inline_bytes(row, bytes);
            return 1;
        }
        u8 *copy = edil_operand_alloc(bytes);
        if (!copy) return 0;
        memcpy(copy, row, bytes);
        *routing |= BD_COV_BIT_ROW << 8 | offset;
        *coverage = edil_addr(copy);
        return 1;
    }
    row += column;
    if (n <= 4) {
        *routing |= BD_COV_BYTES << 8;
        *coverage = inline_bytes(row, n);
        return 1;
    }
    u8 *copy = edil_operand_alloc(n);
    if (!copy) return 0;
    memcpy(copy, row, n);
    *routing |= BD_COV_BYTE_ROW << 8;
    *coverage = edil_addr(copy);
    return 1;
}

// ---- Image rows ----

// Where the card reads a span's image row, and what the command's completion releases.
struct row_operand {
    u32 address;
    u32 callback;   // 0: nothing to release
    void *object;
};

static int operand_freed(command_entry *, void *object)
{
    pool_free(ehm_pool(), object);
    return 1;
}

static void operand_dropped(command_entry *, void *object)
{
    pool_free(ehm_pool(), object);
}

static const si_callback operand_callback = {"edil operand", operand_freed, operand_dropped};

// Releases an operand whose command was never queued.
static void release_operand(const row_operand &r)
{
    if (!r.callback) return;
    if (r.callback == si_cb_unmap_buffer()) {
        card_buffer *b = (card_buffer *)r.object;
        if (b->ops->unmap) b->ops->unmap(b);
        card_buffer_drop(b);
    } else {
        pool_free(ehm_pool(), r.object);
    }
}

// n pixels of a row buffer from pixel offset on: its card address, pinned until the command
// completes, or a copy in the card's host pool that the completion frees.
static int buffer_operand(card_buffer *b, u32 offset, u32 n, row_operand *r)
{
    *r = row_operand{0, 0, nullptr};
    if (!b) return err_fail(ERR_EDIL_NOT_BUILT);
    u32 a = 0;
    if (b->ops->card_address && b->ops->card_address(b, 0, &a)) {
        if (a) {
            b->refcount++;
            *r = row_operand{a + 4 * offset, si_cb_unmap_buffer(), b};
            return 1;
        }
        if (b->ops->unmap) b->ops->unmap(b);
    }
    pool *h = ehm_pool();
    u32 *copy = h ? (u32 *)pool_alloc_aligned(h, 4 * n, 16) : nullptr;
    if (!copy) return err_no_memory();
    u32 *px = card_buffer_pixels(b);
    if (!px) {
        pool_free(h, copy);
        return 0;
    }
    memcpy(copy, px + offset, 4 * (size_t)n);
    card_buffer_unpixels(b);
    *r = row_operand{edil_addr(copy), si_callback_id(&operand_callback), copy};
    return 1;
}

// The object's row (an image's pixels, an edge blend's shaded line) from pixel offset on.
static int row_operand_at(const lr_object *o, u32 offset, row_operand *r)
{
    return buffer_operand((card_buffer *)o->row, offset, (u32)o->width, r);
}

static int image_operand(const lr_object *o, row_operand *r)
{
    return row_operand_at(o, o->start_colour, r);
}

// A tile row read from the span's tile phase g on: the card wraps pixel g + i at the row's end,
// the row's first min(row, g + n) pixels being the operand; the second word carries the phase
// and the operand's bytes less one.
static int tile_operand(const lr_object *o, row_operand *r, u32 *second)
{
    card_buffer *b = (card_buffer *)o->tile_row;
    if (!b) return err_fail(ERR_EDIL_NOT_BUILT);
    u32 g = o->start_colour, row = b->size / 4;
    u64 bytes = 4 * (u64)std::min<u64>(row, (u64)g + (u32)o->width);
    if (bytes > 65536 || 4 * (u64)g > 65535) return err_issue_dd(ERR_EDIL_SPAN_TOO_LONG, (i32)bytes, 65536), 0;
    if (!buffer_operand(b, 0, (u32)(bytes / 4), r)) return 0;
    *second = bd_tile_word(g, (u32)bytes);
    return 1;
}

// Queues entries whose last one reads the operand; the operand is released either way.
static int emit_operand(const command_entry *e, u32 n, const row_operand &r)
{
    if (!r.callback) return edil_emit(e, n);
    if (edil_emit_callback(e, n, r.callback, r.object)) return 1;
    release_operand(r);
    return 0;
}

// The command of a leaf's span (with the plus colour register before it); n entries written, -1
// after an error.  An image span's row is taken into r.
static int leaf_command(const lr_object *o, u32 base, command_entry *e, row_operand *r)
{
    *r = row_operand{0, 0, nullptr};
    u32 src, second, routing, coverage;
    if (o->colour_class == 3) {
        if (!image_operand(o, r)) return -1;
        src = r->address, second = 0;
        routing = bd_routing(line_selector(o), BD_B_ROW, BD_COV_FULL);
    } else if (o->colour_class == 2) {
        if (!tile_operand(o, r, &second)) return -1;
        src = r->address;
        routing = bd_routing(line_selector(o), BD_B_TILE, BD_COV_FULL);
    } else if (!span_source(o, &src, &second, &routing)) {
        return -1;
    }
    if (!span_coverage(o, &routing, &coverage)) {
        release_operand(*r);
        return -1;
    }
    int n = 0;
    u32 plus = slot_u32(o, 1);
    if (plus) e[n++] = edil_reg_entry(BD_REG_ZERO, plus);
    e[n++] = command_entry{{base | (u32)o->width, routing, src, second, coverage, edil_dest(o->x), 0, 0}};
    return n;
}

// ---- Composites ----

static int composite_span(lr_object *o)
{
    if (o->width <= 0) return 1;
    command_entry e[2];
    row_operand r;
    int n = leaf_command(o, slot_u32(o, 0), e, &r);
    return n > 0 && emit_operand(e, (u32)n, r);
}

static u32 span_coverage_byte(const lr_object *o)
{
    return o->opacity_class > 4 ? o->glyph_row >> 24 : 255;
}

// An opaque image as the first object of its target: the row goes straight into the line, its
// alpha set to opaque on the way.
static int image_copy(lr_object *o)
{
    if (o->width <= 0) return 1;
    row_operand r;
    if (!image_operand(o, &r)) return 0;
    command_entry e[2] = {edil_reg_entry(BD_REG_A_FILL, EDIL_PIXEL_ALPHA),
                          {{edil_op(BD_OP_TRANSFER) | (u32)o->width, BD_XFER_PIXELS, r.address,
                            bd_port(BD_SWIZZLE_SAME, EDIL_ALPHA_BYTE, 0, BD_PORT_SRC), EDIL_PORT_LINE,
                            edil_dest(o->x), 0, 0}}};
    return emit_operand(e, 2, r);
}

// The source port's two register writes, unless the card will hold these values already (the
// same kind of span came just before, as the images of a scanline do); the entries written.
static u32 b_port_entries(command_entry *e, u32 fill, u32 port)
{
    if (edil_b_regs_hold(fill, port)) return 0;
    e[0] = edil_reg_entry(BD_REG_B_FILL, fill);
    e[1] = edil_reg_entry(BD_REG_B_PORT, port);
    return 2;
}

// An opaque image composited: the row is read through the source port, which fills alpha from
// the fill register (opaque, or the object's opacity).
static int image_opaque(lr_object *o)
{
    if (o->width <= 0) return 1;
    row_operand r;
    if (!image_operand(o, &r)) return 0;
    command_entry e[4];
    u32 n = 0, plus = slot_u32(o, 1);
    bool opaque = o->node->kind_flags & GOB_OPAQUE;
    if (plus) e[n++] = edil_reg_entry(BD_REG_ZERO, plus);
    n += b_port_entries(e + n, opaque ? EDIL_PIXEL_ALPHA : o->start_opacity,
                        bd_port(BD_SWIZZLE_SAME, EDIL_ALPHA_BYTE, 0, BD_PORT_SRC));
    u32 routing = bd_routing(line_selector(o), BD_B_ROW | BD_B_PORT, BD_COV_CONST);
    e[n++] = command_entry{{slot_u32(o, 0) | (u32)o->width, routing, r.address, 0, span_coverage_byte(o),
                            edil_dest(o->x), 0, 0}};
    return emit_operand(e, n, r);
}

static int layer_begin(lr_object *o)
{
    edil_line *l = (edil_line *)lib_calloc_or_fail(1, sizeof(edil_line));
    if (!l) return 0;
    u32 tag = 0;
    l->pixels = (u32 *)elm_malloc_nolimit(-(o->width * 4), 4, &tag);
    if (!l->pixels) {
        lib_free(l);
        return 0;
    }
    l->tag = tag;
    l->width = o->width;
    l->x_origin = o->x;
    edil_push_line(l);
    return 1;
}

// Pops the layer; the caller composites it and queues its release.
static edil_line *pop_layer(void)
{
    edil_line *l = edil.band.top;
    if (!l || !l->next) return (edil_line *)(err_fail(ERR_EDIL_NOT_BUILT), nullptr);
    return edil_pop_line();
}

static int release_layer(edil_line *l, int ok)
{
    if (!edil_free_when_done(l->pixels, l->tag)) ok = 0;
    lib_free(l);
    return ok;
}

static int layer_end(lr_object *o)
{
    edil_line *l = pop_layer();
    if (!l) return 0;
    u32 plus = slot_u32(o, 1);
    command_entry e[2];
    int n = 0;
    if (plus) e[n++] = edil_reg_entry(BD_REG_ZERO, plus);
    e[n++] = command_entry{{slot_u32(o, 0) | (u32)l->width, EDIL_ROUTE_ROWS, edil_addr(l->pixels), 0, 255,
                            edil_dest(l->x_origin), 0, 0}};
    return release_layer(l, edil_emit(e, (u32)n));
}

// Flat colour with an opacity row: the row is read through the source port, which fills the
// colour bytes from the fill register.
static int flat_ramp(lr_object *o)
{
    if (o->width <= 0) return 1;
    row_operand r;
    if (!row_operand_at(o, o->start_opacity, &r)) return 0;
    command_entry e[4];
    u32 n = 0, plus = slot_u32(o, 1);
    if (plus) e[n++] = edil_reg_entry(BD_REG_ZERO, plus);
    n += b_port_entries(e + n, o->start_colour & EDIL_PIXEL_COLOUR,
                        bd_port(BD_SWIZZLE_SAME, EDIL_COLOUR_BYTES, 0, BD_PORT_SRC));
    u32 routing = bd_routing(line_selector(o), BD_B_ROW | BD_B_PORT, BD_COV_CONST);
    e[n++] = command_entry{{slot_u32(o, 0) | (u32)o->width, routing, r.address, 0, span_coverage_byte(o),
                            edil_dest(o->x), 0, 0}};
    return emit_operand(e, n, r);
}

// A ramp drawn into a card row with a row's bytes written over part of it (port word `keep`
// keeps the ramp's bytes), then the row composited: a colour ramp with an opacity row, or an
// opacity ramp under a row's colour.
static int ramp_under_row(lr_object *o, u32 ramp, u32 from, u32 to, u32 offset, u32 keep)
{
    if (o->width <= 0) return 1;
    u32 n = (u32)o->width, tag = 0;
    u32 *tmp = (u32 *)elm_malloc_nolimit(-(i32)(4 * n), 4, &tag);
    if (!tmp) return 0;
    row_operand r;
    if (!row_operand_at(o, offset, &r)) {
        elm_free(tmp, tag);
        return 0;
    }
    u32 t = edil_addr(tmp), plus = slot_u32(o, 1);
    command_entry fill[2] = {{{ramp | n, EDIL_ROUTE_RAMP, from, to, 255, t, 0, 0}},
                             {{edil_op(BD_OP_TRANSFER) | n, BD_XFER_PIXELS, r.address, EDIL_PORT_ROW, keep, t, 0, 0}}};
    command_entry e[2];
    u32 k = 0;
    if (plus) e[k++] = edil_reg_entry(BD_REG_ZERO, plus);
    u32 routing = bd_routing(line_selector(o), BD_B_ROW, BD_COV_CONST);
    e[k++] = command_entry{{slot_u32(o, 0) | n, routing, t, 0, span_coverage_byte(o), edil_dest(o->x), 0, 0}};
    if (!emit_operand(fill, 2, r) || !edil_emit(e, k)) {
        si_wait_all();
        elm_free(tmp, tag);
        return 0;
    }
    return edil_free_when_done(tmp, tag);
}

static int composite_ramp(lr_object *o)
{
    return ramp_under_row(o, edil_op(BD_OP_COPY_COLOUR), o->start_colour & EDIL_PIXEL_COLOUR,
                          o->end_colour & EDIL_PIXEL_COLOUR, o->start_opacity,
                          bd_port(BD_SWIZZLE_SAME, 0, EDIL_COLOUR_BYTES, BD_PORT_DST));
}

static int composite_image_ramp(lr_object *o)
{
    return ramp_under_row(o, edil_op(BD_OP_COPY_ALPHA), o->start_opacity & EDIL_PIXEL_ALPHA,
                          o->end_opacity & EDIL_PIXEL_ALPHA, o->start_colour,
                          bd_port(BD_SWIZZLE_SAME, 0, EDIL_ALPHA_BYTE, BD_PORT_DST));
}

static int composite_setup(lr_object *o)
{
    gob_node *n = o->node;
    i32 op = n->operation;
    bool end = is_layer_end(o);
    u32 base = composite_words[end ? twin(op) : op];
    // Leaf colours are plain (premultiplied by the card as B); a destination the node before left
    // plain is premultiplied first (as A); a layer left plain is premultiplied as the source of
    // its end.
    bool fold = edil_flags(n) & EDIL_PREMULTIPLY_DEST;
    if (end)
        base |= fold ? BD_MODE_PREMUL_B : 0u;
    else
        base |= fold ? BD_MODE_PREMUL_A | BD_MODE_PREMUL_B : BD_MODE_PREMUL_B;
    if ((op == GOB_PLUSC || op == GOB_PLUSW) && (n->extent.colour[0] | n->extent.colour[1] | n->extent.colour[2])) {
        set_slot(o, 1, (u32)n->extent.colour[0] | (u32)n->extent.colour[1] << 8 | (u32)n->extent.colour[2] << 16);
        base |= EDIL_CHANNEL_BITS;
    }
    set_slot(o, 0, base);
    o->span = end ? layer_end : composite_span;
    // A flat paint's coverage may come as a row of bytes or bits: coverage 0 then leaves a pixel
    // as it was, unless the destination is not read (first of its layer) or is premultiplied on
    // the way.
    bool coverage_rows = o->opacity_class == 5 || o->opacity_class == 12 || o->opacity_class == 9;
    if (!end && o->colour_class == 0 && coverage_rows && op != GOB_OP_FIRST_OF_LAYER && !(base & BD_MODE_PREMUL_A))
        o->flags |= LR_COVERAGE_ROWS;
    if (o->opacity_class == 3 && o->colour_class == 0) o->span = flat_ramp;
    if (o->opacity_class == 3 && o->colour_class == 1) o->span = composite_ramp;
    if (o->colour_class == 3) {
        bool opaque = n->kind_flags & GOB_OPAQUE;
        if (o->opacity_class <= 4 && opaque && op == GOB_OP_FIRST_OF_LAYER) o->span = image_copy;
        else if (opaque || o->opacity_class == 0) o->span = image_opaque;
        else if (o->opacity_class == 1) o->span = composite_image_ramp;
    }
    return 1;
}

// ---- Raster operations ----
// The function acts on plain colour: the destination span is un-premultiplied first where the plan
// says it may hold partial alpha (flag 2), and the result premultiplied after (flag 4) unless the
// next composite does it; the pen goes in as it is (plain colour).

static bool flag(const lr_object *o, u32 f)
{
    return edil_flags(o->node) & f;
}

static void rop_combine(const u32 *pen, u32 *dst, i32 op, i32 n)
{
    u32 r = (u32)(op - GOB_R2_BLACK);
    for (i32 i = 0; i < n; i++) {
        u32 p = pen[i], d = dst[i];
        if ((d >> 24) == 0) {
            dst[i] = p;
            continue;
        }
        if ((p >> 24) == 0) continue;
        u32 c = 0;
        for (u32 bit = 0; bit < 24; bit++) {
            u32 pb = (p >> bit) & 1, db = (d >> bit) & 1;
            c |= ((r >> (2 * pb + db)) & 1) << bit;
        }
        dst[i] = c | std::max(p & EDIL_PIXEL_ALPHA, d & EDIL_PIXEL_ALPHA);
    }
}

static int rop_card(lr_object *o)
{
    if (o->width <= 0) return 1;
    u32 dest = edil_dest(o->x);
    command_entry e[2];
    row_operand r;
    int n = leaf_command(o, slot_u32(o, 0), e, &r);
    if (n <= 0) return 0;
    if (flag(o, EDIL_UNPREMULTIPLY_FIRST) && !edil_pass_unpremultiply(dest, o->width)) {
        release_operand(r);
        return 0;
    }
    return emit_operand(e, (u32)n, r) && (!flag(o, EDIL_PREMULTIPLY_AFTER) || edil_pass_premultiply(dest, o->width));
}

// On the host: the destination span and the pen (the source painted as a plain copy onto the
// span) are copied out, combined here and copied back.  unpremultiply: the destination first.
static int rop_host_span(lr_object *o, u32 dest, i32 width, const command_entry *pen, u32 pen_count,
                         const row_operand &r, bool unpremultiply)
{
    pool *h = ehm_pool();
    u32 *d = h ? (u32 *)pool_alloc_aligned(h, (u32)width * 8, 16) : nullptr;
    if (!d) {
        release_operand(r);
        return err_no_memory();
    }
    u32 *p = d + width;
    int ok = (!unpremultiply || edil_pass_unpremultiply(dest, width)) && edil_transfer(dest, edil_addr(d), (u32)width);
    if (!ok) release_operand(r);
    ok = ok && emit_operand(pen, pen_count, r) && edil_transfer(dest, edil_addr(p), (u32)width) && edil_wait();
    if (ok) {
        i32 op = o->node->operation;
        rop_combine(p, d, is_layer_end(o) ? twin(op) : op, width);
        ok = edil_transfer(edil_addr(d), dest, (u32)width) && edil_wait() &&
             (!flag(o, EDIL_PREMULTIPLY_AFTER) || edil_pass_premultiply(dest, width));
    }
    if (!ok) si_wait_all();
    pool_free(h, d);
    return ok;
}

static int rop_host(lr_object *o)
{
    if (o->width <= 0) return 1;
    command_entry e[2];
    row_operand r;
    int n = leaf_command(o, edil_op(BD_OP_COPY), e, &r);
    return n > 0 && rop_host_span(o, edil_dest(o->x), o->width, e, (u32)n, r, flag(o, EDIL_UNPREMULTIPLY_FIRST));
}

static int rop_layer_end(lr_object *o)
{
    edil_line *l = pop_layer();
    if (!l) return 0;
    u32 layer = edil_addr(l->pixels), dest = edil_dest(l->x_origin);
    command_entry e{{slot_u32(o, 0) | (u32)l->width, EDIL_ROUTE_ROWS, layer, 0, 255, dest, 0, 0}};
    // Flag 2 here concerns the layer; the destination below a layer is always premultiplied.
    int ok = !flag(o, EDIL_UNPREMULTIPLY_FIRST) || edil_pass_unpremultiply(layer, l->width);
    if (ok && edil.revision >= EDIL_ROP_REVISION) {
        ok = edil_pass_unpremultiply(dest, l->width) && edil_emit(&e, 1) &&
             (!flag(o, EDIL_PREMULTIPLY_AFTER) || edil_pass_premultiply(dest, l->width));
    } else if (ok) {
        e.w[0] = edil_op(BD_OP_COPY) | (u32)l->width;
        ok = rop_host_span(o, dest, l->width, &e, 1, row_operand{0, 0, nullptr}, true);
    }
    return release_layer(l, ok);
}

static int rop_setup(lr_object *o)
{
    bool end = is_layer_end(o);
    i32 op = end ? twin(o->node->operation) : o->node->operation;
    set_slot(o, 0, composite_words[op]);
    if (end) o->span = rop_layer_end;
    else o->span = edil.revision >= EDIL_ROP_REVISION ? rop_card : rop_host;
    return 1;
}

// ---- Host work on a span ----

// Copies the span to the host (un-premultiplied first when asked), runs fn on its pixels, copies
// them back and (when asked) premultiplies again.
template <typename Fn>
static int host_span(u32 dest, i32 width, Fn fn, bool unpremultiply, bool premultiply)
{
    pool *h = ehm_pool();
    u32 *d = h ? (u32 *)pool_alloc_aligned(h, (u32)width * 4, 16) : nullptr;
    if (!d) return err_no_memory();
    int ok = (!unpremultiply || edil_pass_unpremultiply(dest, width)) &&
             edil_transfer(dest, edil_addr(d), (u32)width) && edil_wait();
    if (ok) {
        fn(d, width);
        ok = edil_transfer(edil_addr(d), dest, (u32)width) && edil_wait() &&
             (!premultiply || edil_pass_premultiply(dest, width));
    }
    if (!ok) si_wait_all();
    pool_free(h, d);
    return ok;
}

// ---- Colour converter ----
// The span is converted as plain colour, on the card through the converter's card tables or on
// the host with the converter itself.  A converter node with a pass-through value keeps a copy of
// the span first and ends with the converted span in the copy (rin), which brings back the
// opacity the span had; without one the span is premultiplied again.
// Back-end slots: 3 the converter's card flag (1: card tables).

static int converter_span(lr_object *o)
{
    if (o->width <= 0) return 1;
    csc_converter *c = (csc_converter *)o->node->c.p;
    i32 n = o->width;
    u32 dest = edil_dest(o->x), copy_tag = 0;
    u32 *copy = nullptr;
    if (o->node->d.i) {
        copy = (u32 *)elm_malloc_nolimit(-(n * 4), 4, &copy_tag);
        if (!copy) return 0;
        if (!edil_transfer(dest, edil_addr(copy), (u32)n)) {
            si_wait_all();
            elm_free(copy, copy_tag);
            return 0;
        }
    }
    int ok;
    bool before = flag(o, EDIL_UNPREMULTIPLY_FIRST), after = !copy && flag(o, EDIL_PREMULTIPLY_AFTER);
    if (slot_u32(o, 3)) {
        ok = (!before || edil_pass_unpremultiply(dest, n)) && sds_csc_emit(c, edil_queue(), dest, 0, dest, 0, (u32)n) &&
             (!after || edil_pass_premultiply(dest, n));
    } else {
        int converted = 1;
        ok = host_span(
            dest, n,
            [&](u32 *px, i32 count) {
                u8 *b = (u8 *)px;
                const u8 *in[4] = {b, b + 1, b + 2, b + 3};
                u8 *out[4] = {b, b + 1, b + 2, b + 3};
                converted = csc_convert(c, count, in, out, 4, 4);
            },
            before, after);
        if (!converted) ok = 0;
    }
    if (ok && copy) {
        command_entry e{{edil_op(BD_OP_A_IN_B, BD_MODE_PREMUL_A) | (u32)n, EDIL_ROUTE_ROWS, edil_addr(copy), 0, 255,
                         dest, 0, 0}};
        ok = edil_emit(&e, 1);
    }
    if (copy && !edil_free_when_done(copy, copy_tag)) ok = 0;
    return ok;
}

// The page's own conversion into the device's space when the card cannot make it faithfully: the
// span keeps only its alpha passes, so the line ends plain as planned, and the band's host copy
// is converted before the device sees it (edil_page.cpp), which costs the render no wait.
static int converter_band_span(lr_object *o)
{
    if (o->width <= 0) return 1;
    u32 dest = edil_dest(o->x);
    return (!flag(o, EDIL_UNPREMULTIPLY_FIRST) || edil_pass_unpremultiply(dest, o->width)) &&
           (!flag(o, EDIL_PREMULTIPLY_AFTER) || edil_pass_premultiply(dest, o->width));
}

// Whether the page's bands reach the device as host copies that the back end makes, which the
// band conversion can work on (not devices that read the card's memory themselves).
static bool bands_reach_host(const device_record *dev)
{
    return dev->host_copy || (dev->render_colour_mode == 0 && !dev->ops->next_band_buffer);
}

// Card tables are used where they give the converter's colours as the host does; a 16-node grid
// of 8-bit values cannot follow the "Lab" to "RGB" conversion of every page near black and at
// the gamut's edges, so such a conversion runs on the host: for the page's final conversion on
// each band as it leaves, else span by span.
int edil_converter_setup(lr_object *o)
{
    csc_converter *c = (csc_converter *)o->node->c.p;
    if (!c) return err_fail(ERR_EDIL_NOT_BUILT);
    int hardware = 0, faithful = 0;
    if (!host_colour_ops && !sds_csc_setup(c, 4, &hardware)) return 0;
    if (hardware && card_colour_ops) faithful = 1;
    else if (hardware && !sds_csc_faithful(c, &faithful)) return 0;
    set_slot(o, 3, hardware && faithful ? 1u : 0u);
    o->span = converter_span;
    if (hardware && !faithful && o->node == edil.final_converter && bands_reach_host(edil.dev)) {
        if (edil.band_converter != c) {
            csc_release(edil.band_converter);
            csc_retain(c);
            edil.band_converter = c;
        }
        o->span = converter_band_span;
    }
    return 1;
}

// ---- Colour matrix ----

enum { CACHE_SIZE = 4093 };

// Output byte j of plain pixel p: the sum over the input bytes and the offset, saturated and
// rounded, or (option set) rounded half away from zero and taken modulo 256.
static u32 matrix_pixel(const f32 *m, int wrap, u32 p)
{
    u32 out = 0;
    for (int j = 0; j < 4; j++) {
        f64 v = (f64)m[5 * j + 4] * 255;
        for (int i = 0; i < 4; i++) v += (f64)((p >> (8 * i)) & 0xff) * m[5 * j + i];
        u32 b;
        if (wrap) {
            if (!std::isfinite(v)) v = 0;
            v = std::fmod(v, 256.0);
            b = (u32)((i64)std::round(v) & 0xff);
        } else {
            b = !(v > 0) ? 0 : v >= 255 ? 255 : (u32)(v + 0.5);
        }
        out |= b << (8 * j);
    }
    return out;
}

static int matrix_card(lr_object *o)
{
    if (o->width <= 0) return 1;
    sds_matrix *cm = (sds_matrix *)o->backend[3];
    u32 dest = edil_dest(o->x), word = (o->node->d.i ? BD_MATRIX_WRAP : BD_MATRIX_CLAMP) | (u32)o->width;
    command_entry e{{word, EDIL_MATRIX_ROUTING, dest, sds_matrix_address(cm), 0, dest, 0, 0}};
    return (!flag(o, EDIL_UNPREMULTIPLY_FIRST) || edil_pass_unpremultiply(dest, o->width)) && edil_emit(&e, 1) &&
           (!flag(o, EDIL_PREMULTIPLY_AFTER) || edil_pass_premultiply(dest, o->width));
}

static int matrix_host(lr_object *o)
{
    if (o->width <= 0) return 1;
    u32 *cache = (u32 *)o->backend[3];
    const f32 *m = (const f32 *)o->node->c.p;
    int wrap = o->node->d.i != 0;
    return host_span(edil_dest(o->x), o->width, [&](u32 *px, i32 n) {
        for (i32 i = 0; i < n; i++) {
            u32 p = px[i], *slot = cache + 2 * (p % CACHE_SIZE);
            if (slot[0] != p) {
                slot[0] = p;
                slot[1] = matrix_pixel(m, wrap, p);
            }
            px[i] = slot[1];
        }
    }, flag(o, EDIL_UNPREMULTIPLY_FIRST), flag(o, EDIL_PREMULTIPLY_AFTER));
}

static int matrix_finish(lr_object *o)
{
    if (o->span == matrix_host) {
        lib_free(o->backend[3]);
        o->backend[3] = nullptr;
        return 1;
    }
    sds_matrix *m = (sds_matrix *)o->backend[3];
    o->backend[3] = nullptr;
    return edil_release_matrix_when_done(m);
}

static int matrix_setup(lr_object *o)
{
    const f32 *m = (const f32 *)o->node->c.p;
    sds_matrix *cm = nullptr;
    if (!host_colour_ops) {
        f32 rows[4][5];
        memcpy(rows, m, sizeof rows);
        if (!sds_matrix_create(rows, &cm)) return 0;
    }
    if (cm) {
        o->backend[3] = cm;
        o->span = matrix_card;
    } else {
        u32 *cache = (u32 *)lib_calloc_or_fail(2 * CACHE_SIZE, sizeof(u32));
        if (!cache) return 0;
        cache[1] = matrix_pixel(m, o->node->d.i != 0, 0);
        o->backend[3] = cache;
        o->span = matrix_host;
    }
    o->finish = matrix_finish;
    return 1;
}

// ---- Background ----

static int background(lr_object *o)
{
    if (o->width <= 0) return 1;
    command_entry e{{edil_op(BD_OP_CLEAR) | (u32)o->width, EDIL_ROUTE_CONST, 0, 0, 255,
                     edil_dest(o->x), 0, 0}};
    return edil_emit(&e, 1);
}

int edil_prepare_object(lr_object *o)
{
    o->finish = nullptr;
    i32 op = o->node->operation;
    if (op <= 10 || op == GOB_OP_FIRST_OF_LAYER) return composite_setup(o);
    if (is_rop(op)) return rop_setup(o);
    switch (op) {
    case GOB_OP_LAYER_BEGIN: o->span = layer_begin; return 1;
    case GOB_OP_BACKGROUND: o->span = background; return 1;
    case GOB_OP_COLOUR_MATRIX: return matrix_setup(o);
    case GOB_OP_GROUP_BEGIN: return edil_group_begin(o);
    case GOB_OP_GROUP_END: return edil_group_end_setup(o);
    case GOB_OP_CONVERTER: return edil_converter_setup(o);
    case GOB_OP_GRADIENT: return edil_gradient_setup(o);
    case GOB_OP_CONVOLUTION: return edil_convolve_setup(o);
    case GOB_OP_MASKED_CONVOLUTION: return edil_unsharp_setup(o);
    case GOB_OP_CLIP_DEFINE: case GOB_OP_CLIP_USE: case GOB_OP_CLIP_END: return 1;
    }
    return err_fail(ERR_EDIL_NOT_BUILT);
}
