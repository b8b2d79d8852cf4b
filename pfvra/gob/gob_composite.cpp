// Composite and colour-operation nodes: operand order, the colour space each operator works in,
// the converter nodes that bring operands there and back, and identities that need no node.
// The pixel arithmetic belongs to the renderer and the card.
//
// Failure rule of every call here: an input node the call had attached is detached again (which
// frees it when nothing else holds it); an input that nobody holds is freed; an input the caller
// holds stays with the caller.  Converters and matrices given are released or left unchanged.
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob_private.h"

static const char *const operator_names[GOB_OPERATOR_COUNT] = {
    "over", "in", "out", "atop", "xor", "plusc", "plusw", "rover", "rin", "rout", "ratop",
    "r2_black", "r2_notmergepen", "r2_masknotpen", "r2_notcopypen", "r2_maskpennot", "r2_not",
    "r2_xorpen", "r2_notmaskpen", "r2_maskpen", "r2_notxorpen", "r2_nop", "r2_mergenotpen",
    "r2_copypen", "r2_mergepennot", "r2_mergepen", "r2_white"};

// Exchanging the operands of code k gives the same result with code swap[k].
static const u8 swap_table[GOB_OPERATOR_COUNT] = {7, 8, 9, 10, 4, 5, 6, 0, 1, 2, 3, 11, 12, 15,
                                                  16, 13, 14, 17, 18, 19, 20, 23, 24, 21, 22,
                                                  25, 26};

const char *composite_operator_name(i32 code)
{
    return code >= 0 && code < GOB_OPERATOR_COUNT ? operator_names[code] : "unknown";
}

i32 gob_swap_operator(i32 code)
{
    return code >= 0 && code < GOB_OPERATOR_COUNT ? swap_table[code] : code;
}

// The table bounds of a numbered space, or null for spaces without them (0, custom, numbers
// outside the table, which must not be looked up).
const csc_bound *gob_space_bounds(i32 space)
{
    return space > 0 && space < CSC_SPACE_COUNT && csc_space_valid(space) ? csc_space_bounds(space)
                                                                            : nullptr;
}

// A converter between the render space and a caller's space.  The colour layer answers a space
// number it cannot resolve with null, not always with a reason: such a number is refused here.
csc_converter *gob_space_converter(i32 space, int into_render)
{
    csc_converter *c = nullptr;
    if (space >= 0 && space < CSC_SPACE_COUNT)
        c = into_render ? csc_to_render_converter(space, nullptr) : csc_from_render_converter(space, nullptr);
    if (!c && !err_pending()) err_issue_d(ERR_GOB_NO_SPACE, space);
    return c;
}

// Zero point of each colour channel on a 0-255 scale: where the channel's value 0 lies within
// its bounds.  Spaces without table bounds count from 0.
int gob_zero_points(i32 space, u8 out[4])
{
    memset(out, 0, 4);
    const csc_bound *b = gob_space_bounds(space);
    for (int i = 0; b && i < 3; i++) {
        f64 range = (f64)b[i].max - b[i].min;
        if (!(range > 0)) continue;
        f64 z = std::nearbyint(-(f64)b[i].min / range * 255.0);
        out[i] = (u8)(z < 0 ? 0 : z > 255 ? 255 : z);
    }
    return 1;
}

gob_node *gob_node_binary(gob_node *a, i32 code, gob_node *b, const u8 *zero_points, int hold)
{
    gob_node *n = gob_node_alloc(GOB_COMPOSITE, code, (u32)code, hold);
    if (!n) {
        gob_detach(a), gob_detach(b);
        return nullptr;
    }
    if (hold != GOB_HOLD_RENDER) n->a = a, n->b = b;
    n->c.p = a, n->d.p = b;
    if (zero_points) memcpy(n->e.bytes, zero_points, 4);
    return n;
}

gob_node *gob_node_converter(gob_node *n, csc_converter *c, i32 value, int hold)
{
    gob_node *m = c ? gob_node_alloc(GOB_COLOUR_OP, GOB_OP_CONVERTER, 1, hold) : nullptr;
    if (!m) {
        csc_release(c);
        gob_detach(n);
        return nullptr;
    }
    m->a = m->b = n;
    m->c.p = c;
    m->d.i = value;
    if (value == 0 && csc_output_channels(c) >= 4 && (csc_live_output_mask(c) & 8))
        m->kind_flags |= GOB_EXTENDS;
    return m;
}

gob_node *gob_to_space(gob_node *n, i32 space, int *how)
{
    if (space == csc_render_space()) {
        if (how) *how = 1;
        return n;
    }
    if (how) *how = 2;
    return gob_node_converter(n, gob_space_converter(space, 0), 0, GOB_HOLD_PARENT);
}

gob_node *gob_from_space(gob_node *n, i32 space)
{
    if (space == csc_render_space()) return n;
    return gob_node_converter(n, gob_space_converter(space, 1), 0, GOB_HOLD_HANDLE);
}

static bool works_in_caller_space(i32 code)
{
    return code == GOB_PLUSC || code == GOB_PLUSW || (code >= GOB_R2_BLACK && code <= GOB_R2_WHITE);
}

// Both operands attached: the composite in the caller's space between converters, or directly.
static gob_node *build_composite(gob_node *a, i32 code, gob_node *b, i32 space)
{
    u8 zero[4];
    i32 render = csc_render_space();
    bool plus = code == GOB_PLUSC || code == GOB_PLUSW;
    if (!works_in_caller_space(code) || space == render) {
        gob_zero_points(render, zero);
        return gob_node_binary(a, code, b, plus ? zero : nullptr, GOB_HOLD_HANDLE);
    }
    if (space == CSC_CMYK_IMAGE_SETTER) {
        gob_detach(a), gob_detach(b);
        return (gob_node *)(err_issue_s(ERR_GOB_OPERATOR_CMYK, composite_operator_name(code)), nullptr);
    }
    a = gob_to_space(a, space, nullptr);
    if (!a) {
        gob_detach(b);
        return nullptr;
    }
    b = gob_to_space(b, space, nullptr);
    if (!b) {
        gob_detach(a);
        return nullptr;
    }
    gob_zero_points(space, zero);
    gob_node *n = gob_node_binary(a, code, b, zero, GOB_HOLD_PARENT);
    return n ? gob_from_space(n, space) : nullptr;
}

gob_node *gob_composite(gob_node *a, i32 code, gob_node *b, i32 space)
{
    int error = 0;
    if (code < 0 || code >= GOB_OPERATOR_COUNT) error = ERR_GOB_BAD_OPERATOR;
    else if ((a->kind_flags | b->kind_flags) & GOB_RAW) error = ERR_GOB_RAW_OPERAND;
    if (error) {
        gob_drop_unheld(a);
        if (b != a) gob_drop_unheld(b);
        if (error == ERR_GOB_BAD_OPERATOR) err_issue_d(error, code);
        else err_issue(error);
        return nullptr;
    }
    if (code == GOB_ATOP || code == GOB_ROVER || code == GOB_RIN || code == GOB_ROUT) {
        code = swap_table[code];
        gob_node *t = a;
        a = b, b = t;
    }
    gob_node *ua = gob_use(a);
    if (!ua) {
        gob_drop_unheld(a);
        if (b != a) gob_drop_unheld(b);
        return nullptr;
    }
    gob_node *ub = gob_use(b);
    if (!ub) {
        gob_detach(ua);
        if (b != a) gob_drop_unheld(b);
        return nullptr;
    }
    return build_composite(ua, code, ub, space);
}

// ---- colour matrices ----

// Within 1/512 of the identity: every row's summed deviation over its five entries is below
// 0.001953125.
static bool near_identity(const f32 m[20])
{
    for (int i = 0; i < 4; i++) {
        f64 sum = 0;
        for (int j = 0; j < 5; j++) sum += fabs((f64)m[5 * i + j] - (i == j ? 1.0 : 0.0));
        if (!(sum < 1.0 / 512)) return false;
    }
    return true;
}

// Rewrites m to act on normalised channel values (each colour channel mapped to 0..1 over its
// bounds; opacity already is).  With x = lo + r·x' for inputs and y' = (y − lo)/r for outputs:
// y'_i = Σ_j m_ij·r_j/r_i·x'_j + (Σ_j m_ij·lo_j + m_i4 − lo_i)/r_i.  Raw inputs are no colours,
// so for them only the outputs are normalised (lo_j = 0, r_j = 1 on the input side).
static void normalise_matrix(f32 m[20], i32 space, bool raw)
{
    f64 lo[4] = {0, 0, 0, 0}, r[4] = {1, 1, 1, 1};
    const csc_bound *b = gob_space_bounds(space);
    for (int i = 0; b && i < 3; i++)
        if (b[i].max > b[i].min) lo[i] = b[i].min, r[i] = (f64)b[i].max - b[i].min;
    f64 out[20];
    for (int i = 0; i < 4; i++) {
        f64 constant = m[5 * i + 4] - lo[i];
        for (int j = 0; j < 4; j++) {
            f64 in_lo = raw ? 0 : lo[j], in_r = raw ? 1 : r[j];
            out[5 * i + j] = m[5 * i + j] * in_r / r[i];
            constant += m[5 * i + j] * in_lo;
        }
        out[5 * i + 4] = constant / r[i];
    }
    for (int k = 0; k < 20; k++) m[k] = (f32)out[k];
}

gob_node *gob_node_colour_matrix(gob_node *n, const f32 m[20], i32 option, i32 space, int hold)
{
    f32 *copy = (f32 *)lib_alloc_or_fail(20 * sizeof(f32));
    gob_node *node = copy ? gob_node_alloc(GOB_COLOUR_OP, GOB_OP_COLOUR_MATRIX, 0, hold) : nullptr;
    if (!node) {
        lib_free(copy);
        gob_detach(n);
        return nullptr;
    }
    memcpy(copy, m, 20 * sizeof(f32));
    node->a = node->b = n;
    node->c.p = copy;
    node->d.i = option;
    node->e.i = space;
    node->kind_flags = n->kind_flags & GOB_RAW;
    if (copy[19] != 0) node->kind_flags |= GOB_EXTENDS;
    return node;
}

gob_node *gob_apply_colour_matrix(gob_node *n, const f32 m[20], i32 option, i32 space)
{
    if (space == CSC_CMYK_IMAGE_SETTER) {
        gob_drop_unheld(n);
        return (gob_node *)(err_issue(ERR_GOB_MATRIX_CMYK), nullptr);
    }
    bool raw = n->kind_flags & GOB_RAW;
    if (!raw && near_identity(m)) return n;
    gob_node *u = gob_use(n);
    if (!u) {
        gob_drop_unheld(n);
        return nullptr;
    }
    f32 mm[20];
    memcpy(mm, m, sizeof mm);
    normalise_matrix(mm, space, raw);
    if (space == csc_render_space()) return gob_node_colour_matrix(u, mm, option, space, GOB_HOLD_HANDLE);
    if (!raw && !(u = gob_to_space(u, space, nullptr))) return nullptr;
    gob_node *cm = gob_node_colour_matrix(u, mm, option, space, GOB_HOLD_PARENT);
    return cm ? gob_from_space(cm, space) : nullptr;
}

// ---- converters ----

gob_node *gob_apply_converter(gob_node *n, csc_converter *c, i32 value)
{
    if (!c) {  // making the converter failed and said why
        gob_drop_unheld(n);
        return nullptr;
    }
    i32 in = csc_input_space(c), out = csc_output_space(c), render = csc_render_space();
    bool raw = n->kind_flags & GOB_RAW;
    int error = 0;
    if (in == CSC_CMYK_IMAGE_SETTER) error = ERR_GOB_CONVERTER_CMYK;
    else if (in <= 0 && !raw) error = ERR_GOB_RAW_OPERAND;
    if (error || (in > 0 && !raw && csc_is_identity(c))) {
        csc_release(c);
        if (!error) return n;
        gob_drop_unheld(n);
        return (gob_node *)(err_issue(error), nullptr);
    }
    gob_node *u = gob_use(n);
    if (!u) {
        csc_release(c);
        gob_drop_unheld(n);
        return nullptr;
    }
    if (raw && out != render) {
        gob_node *m = gob_node_converter(u, c, value, GOB_HOLD_PARENT);
        return m ? gob_node_converter(m, gob_space_converter(out, 1), 0, GOB_HOLD_HANDLE)
                 : nullptr;
    }
    if (raw || in == render) return gob_node_converter(u, c, value, GOB_HOLD_HANDLE);
    if (!(u = gob_to_space(u, in, nullptr))) {
        csc_release(c);
        return nullptr;
    }
    // Back into the render space, unless the converter already ends there (an identity converter
    // node would only cost the renderer time).
    gob_node *m = gob_node_converter(u, c, value, out == render ? GOB_HOLD_HANDLE : GOB_HOLD_PARENT);
    return m ? gob_from_space(m, out) : nullptr;
}
