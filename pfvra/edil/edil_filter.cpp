// Neighbourhood groups and the filters that read them.  A group's objects draw each scanline
// into the newest row of the group's ring (ahead of the page by half the kernel's height); a
// filter on the page's scanline reads the ring's rows oldest first and writes its result into
// its span of the current line.
//
// Rows are drawn premultiplied into ring A.  Filters with the colour switch read ring A; the
// others read ring B, which holds the same rows as plain colour (made at the group's end by a
// converting copy) and carries the zero points' bias.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/sur/sur_private.h"

// ---- Planning ----
// What is known of the alpha of a target's pixels while the list is walked in render order:
// 0 all opaque, 1 alpha 0 or 1 only (the start of every target), 2 partial alpha, 4 raw values.
// A page that ends in state 0 or 1 needs no finishing pass: its premultiplied pixels are plain.

namespace {

struct plan_box {
    i32 x, y, w, h;
    bool operator==(const plan_box &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
    bool operator!=(const plan_box &o) const { return !(*this == o); }
};

plan_box box_of(const gob_node *n)
{
    return plan_box{n->extent.left, n->extent.first, n->extent.width, n->extent.end - n->extent.first};
}

// Layer-end tables: index inner x 3 + enclosing (+ 9 when the layer's box differs).
const u8 table_a[18] = {0, 0, 0, 0, 1, 2, 0, 2, 2, 0, 1, 2, 0, 1, 2, 0, 2, 2};
const u8 table_b[9] = {0, 1, 2, 1, 1, 2, 2, 2, 2};
const u8 table_c[18] = {1, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 2, 1, 1, 2, 2, 2, 2};
const u8 table_d[18] = {1, 1, 2, 1, 1, 2, 1, 2, 2, 1, 1, 2, 1, 1, 2, 2, 2, 2};
const u8 table_e[9] = {0, 1, 2, 1, 1, 2, 2, 2, 2};
const u8 table_f[9] = {1, 1, 2, 1, 1, 2, 2, 2, 2};
const u8 table_g[9] = {0, 1, 2, 0, 2, 2, 0, 2, 2};

i32 clamp_state(i32 s)
{
    return s > 2 ? 2 : s;
}

// The state after a layer end with operation op, inner state and box over the enclosing target.
i32 layer_end_state(i32 op, i32 inner, const plan_box &in_box, i32 out_state, const plan_box &out_box)
{
    i32 i = clamp_state(inner) * 3 + clamp_state(out_state), far = in_box != out_box ? 9 : 0;
    switch (op) {
    case GOB_OVER: case GOB_PLUSC: case GOB_PLUSW: case GOB_ROVER: return table_a[i + far];
    case GOB_IN: case GOB_RIN: return table_b[i];
    case GOB_OUT: return table_c[i + far];
    case GOB_ROUT: return table_d[i + far];
    case GOB_ATOP: return far ? table_e[i] : inner;
    case GOB_XOR: return table_f[i];
    case GOB_RATOP: return out_state;
    }
    return op >= GOB_R2_BLACK && op <= GOB_R2_WHITE ? table_g[i] : 2;
}

i32 leaf_state(const gob_node *n, i32 s, const plan_box &cur)
{
    i32 op = n->operation;
    bool aa = n->kind_flags & GOB_ANTIALIASED, opaque = (n->kind_flags & GOB_OPAQUE) && !aa;
    bool covers = (n->walk_flags & SUR_WALK_OPAQUE_BOX) && !(n->walk_flags & SUR_WALK_CLIPPED) && !aa;
    static const u8 over_t[3] = {0, 2, 2}, in_t[3] = {1, 1, 2}, out_t[3] = {1, 2, 2};
    s = clamp_state(s);
    switch (op) {
    case GOB_OVER: case GOB_PLUSC: case GOB_PLUSW: case GOB_ROVER:
        if (covers && box_of(n) == cur) return 0;
        return opaque ? s : over_t[s];
    case GOB_IN: case GOB_RIN: case GOB_XOR: case GOB_ROUT: return opaque ? in_t[s] : 2;
    case GOB_OUT: return opaque ? in_t[s] : out_t[s];
    case GOB_ATOP: return s;
    case GOB_RATOP: return opaque ? (box_of(n) == cur ? 0 : s) : 2;
    case GOB_OP_FIRST_OF_LAYER: return covers ? (box_of(n) == cur ? 0 : s) : 2;
    }
    if (op >= GOB_R2_BLACK && op <= GOB_R2_WHITE) return s == 1 ? 2 : s;
    return 2;
}

}  // namespace

namespace {

// One group of the page while planning: its begin and end nodes, the state its rows ended in and
// which rings its filters read.
struct plan_group {
    gob_node *begin, *end;
    i32 end_state;
    bool reads_a, reads_b;
};

struct plan_target {
    i32 state;
    bool deferred;   // the last node left its premultiply to the next composite: lines are plain
    plan_box box;
};

void set_flag(gob_node *n, u32 f)
{
    n->backend = (void *)(uintptr_t)((u32)(uintptr_t)n->backend | f);
}

bool is_layer_end_node(const gob_node *n)
{
    return n->node_class == GOB_CONTROL && n->type == 6;
}

bool is_rop(i32 op)
{
    return op >= GOB_R2_BLACK && op <= GOB_R2_WHITE;
}

bool inside(const plan_box &a, const plan_box &b)
{
    return a.x >= b.x && a.y >= b.y && a.x + a.w <= b.x + b.w && a.y + a.h <= b.y + b.h;
}

bool is_clip(i32 op)
{
    return op == GOB_OP_CLIP_DEFINE || op == GOB_OP_CLIP_USE || op == GOB_OP_CLIP_END;
}

// The box of the next node after n that draws into the target: clips are passed over; a layer
// begin, a group begin or a filter gives none (false), and so does the end of the list: the
// page's lines then go to the device, and a premultiply left to a composite that never comes
// would leave transparent pixels with whatever colour the last operation gave them (a converter's
// image of colour 0), which devices that ignore alpha would show.
bool next_box(const gob_node *n, plan_box *out)
{
    for (const gob_node *m = n->chain; m; m = m->chain) {
        i32 op = m->operation;
        if (is_clip(op)) continue;
        if (op == GOB_OP_LAYER_BEGIN || op == GOB_OP_GROUP_BEGIN || (op >= GOB_OP_GRADIENT && op <= GOB_OP_MASKED_CONVOLUTION))
            return false;
        *out = box_of(m);
        return true;
    }
    return false;
}

// After a node that leaves partial alpha (new state 2): its premultiply is folded into the next
// composite when that composite covers the node's box (flag 1 there), else queued after it (4).
void cover_test(gob_node *n, plan_target &t, i32 before, i32 after)
{
    if (after != 2 || (n->walk_flags & SUR_WALK_COVERAGE)) return;
    plan_box next, mine = box_of(n);
    if (next_box(n, &next) && (mine == next || (before <= 1 && inside(mine, next)))) {
        t.deferred = true;
        return;
    }
    t.deferred = false;
    set_flag(n, EDIL_PREMULTIPLY_AFTER);
}

// A composite that reads its destination premultiplies it first when it was left plain.
void mark(gob_node *n, plan_target &t, i32 state)
{
    if (t.deferred && state == 2) set_flag(n, EDIL_PREMULTIPLY_DEST);
    t.deferred = false;
}

bool colour_test(const f32 *e, bool coverage_only, f64 t)
{
    if (!coverage_only && !(std::fabs(e[0]) + std::fabs(e[1]) + std::fabs(e[2]) < t &&
                            std::fabs(e[5]) + std::fabs(e[6]) + std::fabs(e[7]) < t &&
                            std::fabs(e[10]) + std::fabs(e[11]) + std::fabs(e[12]) < t))
        return false;
    return std::fabs(e[15]) + std::fabs(e[16]) + std::fabs(e[17]) < t;
}

bool alpha_test(const f32 *e, f64 t)
{
    return std::fabs(e[18] - 1) + std::fabs(e[19]) + std::fabs(e[17]) + std::fabs(e[16]) + std::fabs(e[15]) < t;
}

}  // namespace

// Plans the list in render order: the state of each target, the conversions each node queues
// (flags 1, 2, 4 on composites, raster operations and colour operations; 8, 4, 0x10, 0x20 on
// groups), and whether every line needs the finishing pass.
int edil_plan(gob_node *list, const device_record *dev)
{
    i32 count = 0;
    for (gob_node *n = list; n; n = n->chain)
        if (n->operation == GOB_OP_GROUP_BEGIN) count = std::max(count, n->control_value + 1);
    plan_group *groups = count > 0 ? (plan_group *)lib_calloc_or_fail((u32)count, sizeof(plan_group)) : nullptr;
    if (count > 0 && !groups) return 0;
    enum { DEPTH = 64 };
    plan_target stack[DEPTH];
    i32 depth = 0;
    f64 tol = dev->tone_step * 0.5;
    plan_target cur{1, false, plan_box{0, 0, dev->width, dev->height}};
    bool deep = false;
    const gob_node *last = nullptr;   // the last node at page level that is not a clip
    auto group_of_node = [&](const gob_node *n) -> plan_group * {
        i32 k = n->control_value;
        return k >= 0 && k < count ? &groups[k] : nullptr;
    };
    for (gob_node *n = list; n; n = n->chain) {
        i32 op = n->operation, s = cur.state;
        n->backend = nullptr;
        bool page_level = depth == 0 || (depth == 1 && (is_layer_end_node(n) || op == GOB_OP_GROUP_END));
        if (page_level && !is_clip(op)) last = n;
        bool raw = n->kind_flags & GOB_RAW;
        if (op == GOB_OP_LAYER_BEGIN || op == GOB_OP_GROUP_BEGIN) {
            if (depth == DEPTH) {
                deep = true;
                break;
            }
            if (op == GOB_OP_GROUP_BEGIN)
                if (plan_group *g = group_of_node(n)) g->begin = n;
            stack[depth++] = cur;
            cur = plan_target{1, false, box_of(n)};
            continue;
        }
        if (is_layer_end_node(n)) {
            if (depth == 0) {
                deep = true;
                break;
            }
            plan_target inner = cur, out = stack[--depth];
            if (is_rop(op)) {
                if (!inner.deferred && inner.state == 2) set_flag(n, EDIL_UNPREMULTIPLY_FIRST);
                i32 after = layer_end_state(op, inner.state, inner.box, out.state, out.box);
                cur = out;
                cur.deferred = false;
                cover_test(n, cur, out.state, after);
                cur.state = after;
            } else {
                mark(n, inner, inner.state);
                cur = out;
                cur.state = layer_end_state(op, inner.state, inner.box, out.state, out.box);
                cur.deferred = false;
            }
            continue;
        }
        if (op == GOB_OP_GROUP_END) {
            if (depth == 0) {
                deep = true;
                break;
            }
            plan_group *g = group_of_node(n);
            if (g) {
                if (cur.deferred && g->begin) set_flag(g->begin, EDIL_ROWS_IN_B);
                g->end = n;
                g->end_state = cur.state;
            }
            cur = stack[--depth];
            continue;
        }
        if (n->node_class == GOB_LEAF && op < GOB_R2_BLACK) {
            mark(n, cur, s);
            cur.state = leaf_state(n, s, cur.box);
            continue;
        }
        if (n->node_class == GOB_LEAF && op == GOB_OP_FIRST_OF_LAYER) {
            cur.deferred = false;   // the copy does not read what is there
            cur.state = leaf_state(n, s, cur.box);
            continue;
        }
        if (n->node_class == GOB_LEAF && is_rop(op)) {
            if (!cur.deferred && s == 2) set_flag(n, EDIL_UNPREMULTIPLY_FIRST);
            cur.deferred = false;
            i32 after = leaf_state(n, s, cur.box);
            cover_test(n, cur, s, after);
            cur.state = after;
            continue;
        }
        switch (op) {
        case GOB_OP_CLIP_DEFINE: case GOB_OP_CLIP_USE: case GOB_OP_CLIP_END: break;
        case GOB_OP_BACKGROUND:
            if (box_of(n) == cur.box || s == 0) cur.state = 1;
            break;
        case GOB_OP_COLOUR_MATRIX: {
            const f32 *e = (const f32 *)n->c.p;
            if (!cur.deferred && s == 2 && !colour_test(e, n->walk_flags & SUR_WALK_COVERAGE, tol))
                set_flag(n, EDIL_UNPREMULTIPLY_FIRST);
            cur.deferred = false;
            if (raw) {
                cur.state = 4;
            } else if (s != 0 || !alpha_test(e, tol)) {
                cover_test(n, cur, s, 2);
                cur.state = 2;
            } else {
                cur.state = 0;
            }
            break;
        }
        case GOB_OP_CONVERTER: {
            if (!cur.deferred) set_flag(n, EDIL_UNPREMULTIPLY_FIRST);
            cur.deferred = false;
            if (raw) {
                cur.state = 4;
                break;
            }
            const csc_converter *c = (const csc_converter *)n->c.p;
            i32 after = s != 0 || (csc_live_output_mask(c) & 8) ? 2 : 0;
            if (!n->d.i) cover_test(n, cur, s, after);
            cur.state = after;
            break;
        }
        case GOB_OP_GRADIENT: case GOB_OP_CONVOLUTION: case GOB_OP_MASKED_CONVOLUTION: {
            plan_group *g = group_of_node(n);
            bool ring_a = n->c.bytes[1] != 0;
            if (g) (ring_a ? g->reads_a : g->reads_b) = true;
            cur.deferred = false;
            // The unsharp mask's own steps leave its span premultiplied; so does every filter
            // over raw values, which the operations after it read as premultiplied.
            if (op == GOB_OP_MASKED_CONVOLUTION || raw) {
                if (op == GOB_OP_MASKED_CONVOLUTION && g && g->end_state <= 1) set_flag(n, EDIL_UNSHARP_PLAIN_END);
                if (!ring_a) set_flag(n, EDIL_PREMULTIPLY_AFTER);
                cur.state = raw ? 4 : 2;
                break;
            }
            i32 after = 2;
            if (!(n->c.bytes[0] & 1) && g && g->end_state == 0) {
                bool clipped = n->walk_flags & SUR_WALK_CLIPPED;
                if (box_of(n) == cur.box) after = clipped ? 1 : 0;
                else after = s == 0 && clipped ? 1 : s;
            }
            if (!ring_a) cover_test(n, cur, s, after);
            cur.state = after;
            break;
        }
        default:
            cur.deferred = false;
            cur.state = raw ? 4 : 2;
            break;
        }
    }
    if (deep || depth != 0) {
        // Deeper than planned for: every line gets the finishing pass and nothing is folded.
        for (gob_node *n = list; n; n = n->chain) n->backend = nullptr;
        cur = plan_target{2, false, cur.box};
    }
    // Lines are premultiplied unless known plain: raw values (state 4) take the pass as well.
    edil.band.finish_pass = cur.state >= 2 && !cur.deferred;
    edil.final_converter = last && last->operation == GOB_OP_CONVERTER && !last->d.i && !deep ? last : nullptr;
    for (i32 k = 0; k < count; k++) {
        plan_group &g = groups[k];
        if (!g.begin || !g.end || g.end_state != 2) continue;
        bool in_b = edil_flags(g.begin) & EDIL_ROWS_IN_B;
        if (g.reads_a && g.reads_b) {
            set_flag(g.begin, EDIL_TWO_RINGS);
            set_flag(g.end, in_b ? EDIL_END_PREMULTIPLY : EDIL_END_UNPREMULTIPLY);
        } else if (g.reads_a) {
            if (in_b) set_flag(g.end, EDIL_END_PREMULTIPLY);
        } else if (g.reads_b) {
            if (!in_b) set_flag(g.end, EDIL_END_UNPREMULTIPLY);
        }
    }
    lib_free(groups);
    edil.group_count = count;
    return 1;
}

static u32 flags_of(const gob_node *n)
{
    return edil_flags(n);
}

static edil_group *group_of(const gob_node *n)
{
    i32 k = n->control_value;
    if (!edil.groups || k < 0 || k >= edil.group_count) return (edil_group *)(err_fail(ERR_EDIL_NOT_BUILT), nullptr);
    return &edil.groups[k];
}

// ---- Groups ----

static int make_ring(i32 rows, i32 width, u32 **ring, u32 *ring_tag, u32 **table, u32 *table_tag)
{
    *ring = (u32 *)elm_malloc(rows * width * 4 + 60, 4, ring_tag);
    if (!*ring) return 0;
    *table = (u32 *)elm_malloc((2 * rows - 1) * 4, 4, table_tag);
    if (!*table) {
        elm_free(*ring, *ring_tag);
        *ring = nullptr;
        return 0;
    }
    for (i32 i = 0; i < 2 * rows - 1; i++) (*table)[i] = edil_addr(*ring + (size_t)(i % rows) * width);
    // Parts of the rows that nothing draws (beyond the page, above its first row) read as
    // transparent, never as what the memory held before.
    u32 count = (u32)(rows * width);
    command_entry e[2];
    int k = si_entry_long_count(&e[0], count);
    e[k] = command_entry{{edil_op(BD_OP_CLEAR) | si_count_word(count), EDIL_ROUTE_CONST, 0, 0, 255, edil_addr(*ring), 0,
                          0}};
    if (!edil_emit(e, (u32)k + 1)) {
        si_wait_all();
        elm_free(*table, *table_tag);
        elm_free(*ring, *ring_tag);
        *ring = *table = nullptr;
        return 0;
    }
    return 1;
}

static void release_group(edil_group *g, bool deferred)
{
    auto drop = [&](u32 *p, u32 tag) {
        if (!p) return;
        if (deferred) edil_free_when_done(p, tag);
        else elm_free(p, tag);
    };
    if (g->ring_b != g->ring_a) {
        drop(g->ring_b, g->tag_ring_b);
        drop(g->rows_b, g->tag_rows_b);
    }
    drop(g->ring_a, g->tag_ring_a);
    drop(g->rows_a, g->tag_rows_a);
    memset(g, 0, sizeof *g);
}

void edil_groups_free(void)
{
    if (!edil.groups) return;
    si_wait_all();
    for (i32 k = 0; k < edil.group_count; k++) release_group(&edil.groups[k], false);
    lib_free(edil.groups);
    edil.groups = nullptr;
}

// A new row of the group: the next ring row becomes the current target.
static int group_row(lr_object *o)
{
    edil_group *g = group_of(o->node);
    if (!g) return 0;
    edil_line *l = (edil_line *)lib_calloc_or_fail(1, sizeof(edil_line));
    if (!l) return 0;
    g->current_row = (g->current_row + 1) % g->rows;
    l->pixels = (flags_of(o->node) & EDIL_ROWS_IN_B ? g->ring_b : g->ring_a) + (size_t)g->current_row * g->width;
    l->width = g->width;
    l->x_origin = g->x_origin;
    edil_push_line(l);
    return 1;
}

int edil_group_begin(lr_object *o)
{
    gob_node *n = o->node;
    edil_group *g = group_of(n);
    if (!g) return 0;
    release_group(g, true);
    g->rows = std::max<i32>(1, (i32)n->type);
    g->width = n->extent.width;
    g->x_origin = n->extent.left;
    g->current_row = 0;
    if (!make_ring(g->rows, g->width, &g->ring_a, &g->tag_ring_a, &g->rows_a, &g->tag_rows_a)) return 0;
    if (flags_of(n) & EDIL_TWO_RINGS) {
        if (!make_ring(g->rows, g->width, &g->ring_b, &g->tag_ring_b, &g->rows_b, &g->tag_rows_b)) {
            release_group(g, false);
            return 0;
        }
    } else {
        g->ring_b = g->ring_a;
        g->rows_b = g->rows_a;
    }
    o->span = group_row;
    return 1;
}

static int group_end(lr_object *o)
{
    edil_group *g = group_of(o->node);
    if (!g) return 0;
    edil_line *l = edil_pop_line();
    int ok = l != nullptr && l != edil.page_line;
    // The row's other form for the filters that read it: plain colour into ring B (flag 8) or
    // premultiplied into ring A (flag 4); in place when the group has one ring.
    u32 f = flags_of(o->node);
    if (ok && (f & (EDIL_END_UNPREMULTIPLY | EDIL_END_PREMULTIPLY))) {
        size_t at = (size_t)g->current_row * g->width;
        u32 a = edil_addr(g->ring_a + at), b = edil_addr(g->ring_b + at), w = (u32)g->width;
        bool plain = f & EDIL_END_UNPREMULTIPLY;
        if (g->ring_a == g->ring_b) {
            ok = plain ? edil_pass_unpremultiply(a, g->width) : edil_pass_premultiply(a, g->width);
        } else {
            command_entry e{{edil_op(BD_OP_COPY, plain ? BD_MODE_UNPREMUL : BD_MODE_PREMUL_B) | w,
                             bd_routing(BD_A_NONE, BD_B_ROW, BD_COV_CONST), plain ? a : b, 0, 255,
                             plain ? b : a, 0, 0}};
            ok = edil_emit(&e, 1);
        }
    }
    if (l && l != edil.page_line) lib_free(l);
    return ok;
}

static int group_release(lr_object *o)
{
    edil_group *g = group_of(o->node);
    if (g) release_group(g, true);
    return 1;
}

int edil_group_end_setup(lr_object *o)
{
    o->span = group_end;
    o->finish = group_release;
    return 1;
}

// ---- Card kernels ----
// Card kernels are the kernel maker's blocks (sds_kernel): a kernel of rows x columns
// coefficients is rows groups of columns taps (a single row wider than 16 folds into groups),
// and the bias of plain colour is the kernel's parameter, loaded into register 0xa7 before use.
// No kernel means the card cannot hold it and the host sums instead.

static int kernel_released(command_entry *, void *object)
{
    sds_kernel_release((sds_kernel *)object);
    return 1;
}

static void kernel_dropped(command_entry *, void *object)
{
    sds_kernel_release((sds_kernel *)object);
}

// Releases the kernel once the card has passed every command queued so far.
static int kernel_release(sds_kernel *k)
{
    static const si_callback callback = {"edil kernel", kernel_released, kernel_dropped};
    return k ? edil_call_when_done(&callback, k) : 1;
}

// ---- Convolution ----
// Back-end slots: 3 the card kernel (null on the host path).

struct conv_view {
    const f64 *k;
    i32 rows, cols;
    u32 mask;          // bit 8 >> c selects channel c
    bool plain;        // reads ring B
    f64 bias[3];       // (1 - sum) x zero point, ring B only
};

static conv_view view_of(const lr_object *o)
{
    const gob_node *n = o->node;
    conv_view v{(const f64 *)n->d.p, n->e.conv.h, n->e.conv.w, n->c.bytes[0], n->c.bytes[1] == 0, {0, 0, 0}};
    if (v.plain) {
        f64 sum = 0;
        for (i32 i = 0; i < v.rows * v.cols; i++) sum += v.k[i];
        for (int c = 0; c < 3; c++) v.bias[c] = (1 - sum) * n->extent.colour[c];
    }
    return v;
}

// After a filter: sums of premultiplied rows (ring A) come back with colour no larger than alpha;
// plain results (ring B) are premultiplied when the plan says so (else the next composite does
// it).  The unsharp mask's convolution always leaves its span premultiplied.
static int filter_after(const lr_object *o, u32 dest, i32 n, bool plain)
{
    if (!plain) return edil_pass_unpremultiply(dest, n) && edil_pass_premultiply(dest, n);
    if (o->node->operation == GOB_OP_MASKED_CONVOLUTION || (edil_flags(o->node) & EDIL_PREMULTIPLY_AFTER))
        return edil_pass_premultiply(dest, n);
    return 1;
}

static u32 conv_channel(f64 s)
{
    return s < 1 ? 0u : s >= 255 ? 255u : (u32)s;
}

// The host path of a filter: the rows x (span + cols - 1) window of the ring under the span is
// copied to the host and waited for; sum(window, stride, i, c) gives channel c of output pixel i
// (rounding half included) for the selected channels, the others keep the centre row's value; the
// result goes back into the span and the filter's after-passes follow.
template <typename Sum>
static int host_filter(lr_object *o, i32 rows, i32 cols, u32 mask, bool plain, Sum sum)
{
    if (o->width <= 0) return 1;
    edil_group *g = group_of(o->node);
    if (!g) return 0;
    if (rows != g->rows) return err_fail(ERR_EDIL_NOT_BUILT);
    i32 n = o->width, span = n + cols - 1, start = o->x - (cols - 1) / 2 - g->x_origin;
    if (start < 0 || start + span > g->width) return err_fail(ERR_EDIL_NOT_BUILT);
    pool *h = ehm_pool();
    u32 *buf = h ? (u32 *)pool_alloc_aligned(h, (u32)(rows * span + n) * 4, 16) : nullptr;
    if (!buf) return err_no_memory();
    u32 *out = buf + (size_t)rows * span;
    const u32 *table = plain ? g->rows_b : g->rows_a;
    u32 dest = edil_dest(o->x);
    int ok = 1;
    for (i32 r = 0; ok && r < rows; r++) {
        u32 row = table[(g->current_row + 1) % g->rows + r];
        ok = edil_transfer(row + (u32)start * 4, edil_addr(buf + (size_t)r * span), (u32)span);
    }
    if (ok) ok = edil_wait();
    if (ok) {
        const u32 *centre = buf + (size_t)((rows - 1) / 2) * span + (cols - 1) / 2;
        for (i32 i = 0; i < n; i++) {
            u32 p = centre[i];
            for (int c = 0; c < 4; c++)
                if (mask & (8u >> c)) p = (p & ~(0xffu << (8 * c))) | conv_channel(sum(buf, span, i, c)) << (8 * c);
            out[i] = p;
        }
        ok = edil_transfer(edil_addr(out), dest, (u32)n) && edil_wait();
    }
    if (ok) ok = filter_after(o, dest, n, plain);
    if (!ok) si_wait_all();
    pool_free(h, buf);
    return ok;
}

static int convolve_host(lr_object *o)
{
    conv_view v = view_of(o);
    return host_filter(o, v.rows, v.cols, v.mask, v.plain, [&](const u32 *win, i32 stride, i32 i, int c) {
        f64 s = 0.5 + (c < 3 ? v.bias[c] : 0);
        for (i32 r = 0; r < v.rows; r++) {
            const u32 *src = win + (size_t)r * stride + i;
            const f64 *kr = v.k + (size_t)r * v.cols;
            for (i32 k = 0; k < v.cols; k++) s += kr[k] * (f64)((src[k] >> (8 * c)) & 0xff);
        }
        return s;
    });
}

// The output port word of a filter that writes only the channels of mask m (bit 3 channel 0 down
// to bit 0 alpha): it keeps the line's other bytes.
static u32 mask_port_word(u32 m)
{
    u32 keep = 0;
    for (u32 j = 0; j < 4; j++)
        if (!(m & (8u >> j)))
            keep |= 1u << j;
    return bd_port(BD_SWIZZLE_SAME, 0, keep, BD_PORT_DST);
}

static int convolve_card(lr_object *o)
{
    if (o->width <= 0) return 1;
    edil_group *g = group_of(o->node);
    if (!g) return 0;
    conv_view v = view_of(o);
    sds_kernel *k = (sds_kernel *)o->backend[3];
    i32 n = o->width, start = o->x - (v.cols - 1) / 2 - g->x_origin;
    const u32 *table = v.plain ? g->rows_b : g->rows_a;
    i32 oldest = (g->current_row + 1) % g->rows;
    u32 dest = edil_dest(o->x), word = k->control, base = BD_FILTER_CONVOLVE;
    if (v.plain)
        for (int c = 0; c < 3; c++)
            if ((v.mask & (8u >> c)) && o->node->extent.colour[c]) base |= bd_channel_bit(c);
    command_entry e[5];
    int c = 0;
    e[c++] = command_entry{{BD_DESCRIPTOR, 0, (u32)start & 0xffffffu, EDIL_PORT_IMM, EDIL_PORT_IMM_LINE,
                            edil_addr(k->card), 0, 0}};
    if ((v.mask & 15) != 15) {
        u32 centre = table[oldest + (g->rows - 1) / 2] + (u32)(o->x - g->x_origin) * 4;
        e[c++] = command_entry{{edil_op(BD_OP_TRANSFER) | (u32)n, BD_XFER_PIXELS, centre, EDIL_PORT_ROW, EDIL_PORT_LINE,
                                dest, 0, 0}};
        e[c++] = edil_reg_entry(BD_REG_OUT_PORT, mask_port_word(v.mask));
        word |= BD_ROUTE_OUT_PORT;
    }
    if (!k->parameter) base &= ~EDIL_CHANNEL_BITS;
    if (base & EDIL_CHANNEL_BITS) si_entry_reg(&e[c++], BD_REG_ZERO, (u32)k->parameter);
    e[c++] = command_entry{{base | (u32)n, word, edil_addr(k->card), edil_addr(table + oldest), 0, dest, 0, 0}};
    if (!edil_emit(e, (u32)c)) return 0;
    return filter_after(o, dest, n, v.plain);
}

static int convolve_finish(lr_object *o)
{
    sds_kernel *k = (sds_kernel *)o->backend[3];
    o->backend[3] = nullptr;
    return kernel_release(k);
}

// The card kernel of the node's convolution: null in *out when the host sums instead (host
// colour operations, zero points of the selected channels that differ - the card has one bias -
// or a kernel the card cannot hold).  0 when memory ran out.
static int convolution_kernel(const lr_object *o, sds_kernel **out)
{
    *out = nullptr;
    const gob_node *n = o->node;
    conv_view v = view_of(o);
    if (edil_host_colour_ops()) return 1;
    i32 zero = 0;
    if (v.plain)
        for (int c = 0; c < 3; c++) {
            i32 z = n->extent.colour[c];
            if (!(v.mask & (8u >> c)) || !z) continue;
            if (zero && z != zero) return 1;
            zero = z;
        }
    f64 sum = 0;
    for (i32 i = 0; i < v.rows * v.cols; i++) sum += v.k[i];
    return sds_kernel_fits(v.k, v.rows, v.cols, v.plain ? (1 - sum) * zero : 0, out);
}

int edil_convolve_setup(lr_object *o)
{
    gob_node *n = o->node;
    if (!n->d.p || n->e.conv.h <= 0 || n->e.conv.w <= 0) return err_fail(ERR_EDIL_NOT_BUILT);
    sds_kernel *k;
    if (!convolution_kernel(o, &k)) return 0;
    o->backend[3] = k;
    o->span = k ? convolve_card : convolve_host;
    o->finish = convolve_finish;
    return 1;
}

// ---- Unsharp mask ----
// Per span: the convolution into the span; on a temporary row d the magnitude of the centre row
// less the convolved span, the node's colour matrix on d; then the span becomes
// convolved x alpha(d) + centre x (1 - alpha(d)): d in the span, the centre out of d, their sum.
// Back-end slots: 3 the convolution kernel (or null), 4 the difference kernel, 5 the matrix.

#define ERR_EDIL_NO_CARD_FORM 301000

static int unsharp_span(lr_object *o)
{
    if (o->width <= 0) return 1;
    edil_group *g = group_of(o->node);
    if (!g) return 0;
    if (!(o->backend[3] ? convolve_card(o) : convolve_host(o))) return 0;
    conv_view v = view_of(o);
    sds_kernel *diff = (sds_kernel *)o->backend[4];
    sds_matrix *m = (sds_matrix *)o->backend[5];
    i32 n = o->width;
    const u32 *table = v.plain ? g->rows_b : g->rows_a;
    u32 centre = table[(g->current_row + 1) % g->rows + (g->rows - 1) / 2] + (u32)(o->x - g->x_origin) * 4;
    u32 dest = edil_dest(o->x), d_tag = 0, list_tag = 0;
    u32 *d = (u32 *)elm_malloc(-(n * 4), 4, &d_tag);
    u32 *list = d ? (u32 *)elm_malloc(-8, 4, &list_tag) : nullptr;
    if (!list) {
        if (d) elm_free(d, d_tag);
        return 0;
    }
    list[0] = centre;
    list[1] = dest;
    u32 dd = edil_addr(d);
    command_entry e[6] = {
        {{BD_FILTER_MAGNITUDE | (u32)n, diff->control, edil_addr(diff->card), edil_addr(list), 0, dd, 0, 0}},
        {{BD_MATRIX_CLAMP | (u32)n, EDIL_MATRIX_ROUTING, dd, sds_matrix_address(m), 0, dd, 0, 0}},
        {{edil_op(BD_OP_A_IN_B) | (u32)n, EDIL_ROUTE_ROWS, dd, 0, 255, dest, 0, 0}},
        {{edil_op(BD_OP_B_OUT_A) | (u32)n, EDIL_ROUTE_ROWS, centre, 0, 255, dd, 0, 0}},
        {{edil_op(BD_OP_PLUS, BD_MODE_SATURATE) | (u32)n, EDIL_ROUTE_ROWS, dd, 0, 255, dest, 0, 0}},
    };
    int ok = edil_emit(e, 5);
    if (!ok) si_wait_all();
    // Both are freed once the card has passed the commands that read them.
    if (!edil_free_when_done(list, list_tag)) ok = 0;
    if (!edil_free_when_done(d, d_tag)) ok = 0;
    return ok;
}

static int unsharp_finish(lr_object *o)
{
    int ok = kernel_release((sds_kernel *)o->backend[3]);
    if (!kernel_release((sds_kernel *)o->backend[4])) ok = 0;
    sds_matrix *m = (sds_matrix *)o->backend[5];
    o->backend[3] = o->backend[4] = o->backend[5] = nullptr;
    if (!edil_release_matrix_when_done(m)) ok = 0;
    return ok;
}

int edil_unsharp_setup(lr_object *o)
{
    gob_node *n = o->node;
    if (!n->d.p || !n->f.p || n->e.conv.h <= 0 || n->e.conv.w <= 0) return err_fail(ERR_EDIL_NOT_BUILT);
    sds_kernel *k = nullptr, *diff = nullptr;
    sds_matrix *m = nullptr;
    static const f64 difference[2] = {1, -1};
    f32 rows[4][5];
    memcpy(rows, n->f.p, sizeof rows);
    int ok = convolution_kernel(o, &k) && sds_kernel_fits(difference, 2, 1, 0, &diff) && sds_matrix_create(rows, &m);
    if (ok && (!diff || !m)) ok = err_fail(ERR_EDIL_NO_CARD_FORM);
    if (!ok) {
        sds_kernel_release(k);
        sds_kernel_release(diff);
        if (m) sds_matrix_release(m);
        return 0;
    }
    o->backend[3] = k;
    o->backend[4] = diff;
    o->backend[5] = m;
    o->span = unsharp_span;
    o->finish = unsharp_finish;
    return 1;
}

// ---- Gradient ----
// The node holds count square kernels of size x size coefficients, one after the other; each
// selected channel becomes the sum over the kernels of |response| (each response truncated toward
// zero).  The result is raw values, not colour.  On the card every kernel writes its magnitudes
// into a temporary row and a summing kernel (count rows of one tap 1) adds the rows into the span.
// Back-end slots: 3 the card kernels (an array of count + 1: the gradients, then the summing
// kernel), null on the host path.

struct grad_view {
    const f64 *k;
    i32 count, size;
    u32 mask;
    bool plain;
};

static grad_view grad_of(const lr_object *o)
{
    const gob_node *n = o->node;
    return grad_view{(const f64 *)n->d.p, n->e.grad.n, n->e.grad.k, n->c.bytes[0], n->c.bytes[1] == 0};
}

static int gradient_host(lr_object *o)
{
    grad_view v = grad_of(o);
    i32 taps = v.size * v.size;
    return host_filter(o, v.size, v.size, v.mask, v.plain, [&](const u32 *win, i32 stride, i32 i, int c) {
        f64 s = 0.5;
        for (i32 q = 0; q < v.count; q++) {
            const f64 *kq = v.k + (size_t)q * taps;
            f64 response = 0;
            for (i32 r = 0; r < v.size; r++) {
                const u32 *src = win + (size_t)r * stride + i;
                for (i32 x = 0; x < v.size; x++) response += kq[r * v.size + x] * (f64)((src[x] >> (8 * c)) & 0xff);
            }
            s += std::fabs(std::trunc(response));
        }
        return s;
    });
}

static int gradient_card(lr_object *o)
{
    if (o->width <= 0) return 1;
    edil_group *g = group_of(o->node);
    if (!g) return 0;
    grad_view v = grad_of(o);
    sds_kernel **k = (sds_kernel **)o->backend[3];
    sds_kernel *sum = k[v.count];
    i32 n = o->width, start = o->x - (v.size - 1) / 2 - g->x_origin;
    const u32 *table = v.plain ? g->rows_b : g->rows_a;
    i32 oldest = (g->current_row + 1) % g->rows;
    u32 dest = edil_dest(o->x), rows_tag = 0, list_tag = 0;
    u32 *rows = (u32 *)elm_malloc(-(v.count * n * 4), 4, &rows_tag);
    u32 *list = rows ? (u32 *)elm_malloc(-(v.count * 4), 4, &list_tag) : nullptr;
    if (!list) {
        if (rows) elm_free(rows, rows_tag);
        return 0;
    }
    for (i32 q = 0; q < v.count; q++) list[q] = edil_addr(rows + (size_t)q * n);
    int ok = 1;
    for (i32 q = 0; ok && q < v.count; q++) {
        command_entry e[2] = {
            {{BD_DESCRIPTOR, 0, (u32)start & 0xffffffu, EDIL_PORT_IMM, EDIL_PORT_IMM_LINE, edil_addr(k[q]->card), 0,
              0}},
            {{BD_FILTER_MAGNITUDE | (u32)n, k[0]->control, edil_addr(k[q]->card), edil_addr(table + oldest), 0, list[q],
              0, 0}},
        };
        ok = edil_emit(e, 2);
    }
    u32 word = sum->control;
    command_entry e[4];
    int c = 0;
    e[c++] = command_entry{{BD_DESCRIPTOR, 0, 0, EDIL_PORT_IMM, EDIL_PORT_IMM_LINE, edil_addr(sum->card), 0, 0}};
    if ((v.mask & 15) != 15) {
        u32 centre = table[oldest + (g->rows - 1) / 2] + (u32)(o->x - g->x_origin) * 4;
        e[c++] = command_entry{{edil_op(BD_OP_TRANSFER) | (u32)n, BD_XFER_PIXELS, centre, EDIL_PORT_ROW, EDIL_PORT_LINE,
                                dest, 0, 0}};
        e[c++] = edil_reg_entry(BD_REG_OUT_PORT, mask_port_word(v.mask));
        word |= BD_ROUTE_OUT_PORT;
    }
    e[c++] = command_entry{{BD_FILTER_MAGNITUDE | (u32)n, word, edil_addr(sum->card), edil_addr(list), list_tag, dest,
                            0, 0}};
    if (ok) ok = edil_emit(e, (u32)c);
    if (!ok) si_wait_all();
    // Both are freed once the card has passed the commands that read them.
    if (!edil_free_when_done(list, list_tag)) ok = 0;
    if (!edil_free_when_done(rows, rows_tag)) ok = 0;
    return ok && filter_after(o, dest, n, v.plain);
}

static int gradient_finish(lr_object *o)
{
    sds_kernel **k = (sds_kernel **)o->backend[3];
    o->backend[3] = nullptr;
    if (!k) return 1;
    int ok = 1;
    for (i32 q = 0; q <= o->node->e.grad.n; q++)
        if (!kernel_release(k[q])) ok = 0;
    lib_free(k);
    return ok;
}

int edil_gradient_setup(lr_object *o)
{
    grad_view v = grad_of(o);
    if (!v.k || v.count <= 0 || v.size <= 0) return err_fail(ERR_EDIL_NOT_BUILT);
    o->backend[3] = nullptr;
    o->span = gradient_host;
    o->finish = gradient_finish;
    if (edil_host_colour_ops()) return 1;
    sds_kernel **k = (sds_kernel **)lib_calloc_or_fail((u32)v.count + 1, sizeof(sds_kernel *));
    if (!k) return 0;
    f64 ones[256];
    for (f64 &one : ones) one = 1;
    int ok = 1, fits = 1;
    for (i32 q = 0; ok && fits && q < v.count; q++) {
        ok = sds_kernel_fits(v.k + (size_t)q * v.size * v.size, v.size, v.size, 0, &k[q]);
        fits = k[q] != nullptr;
    }
    if (ok && fits) {
        ok = v.count <= 256 && sds_kernel_fits(ones, v.count, 1, 0, &k[v.count]);
        fits = k[v.count] != nullptr;
    }
    if (ok && fits) {
        o->backend[3] = k;
        o->span = gradient_card;
        return 1;
    }
    // The card cannot hold them all: the host sums, and the kernels made go.
    for (i32 q = 0; q <= v.count; q++) sds_kernel_release(k[q]);
    lib_free(k);
    return ok;
}
