// Stages made from a profile's tags: table tags, tone curves, the colorant matrix, the meeting of
// the system's XYZ and Lab with the profile's PCS, and the media white scaling.
//
// PCS values of table tags.  A table tag codes its PCS side over fixed ranges: 8-bit Lab spans
// 0..100 and -128..127; 16-bit Lab the legacy coding in which 0xFF00 is L = 100 and a = b = 127,
// so the whole 16-bit range spans 0..100.390625 and -128..127.99609; XYZ spans 0..65535/32768.
// The tables are evaluated over those ranges, and the stages that lead into and out of them keep
// the values unchanged (apart from the white scaling of XYZ below).
//
// White points.  The system's XYZ is relative to its reference white, the profile's XYZ to the
// PCS illuminant of its header: going into the profile each channel is scaled by illuminant /
// reference white, coming out by the inverse.
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/icc/icc_private.h"

static const int k_ch[CSC_CHANNELS] = {0, 1, 2, 3, 4, 5, 6, 7};
static const f32 k_identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
static const csc_bound k_unit[CSC_CHANNELS] = {{0, 1}, {0, 1}, {0, 1}, {0, 1},
                                               {0, 1}, {0, 1}, {0, 1}, {0, 1}};

int icc_lut_pcs_bounds(const icc_profile *p, const icc_tag *t, csc_bound *b)
{
    switch (p->pcs) {
    case CSC_XYZ:
        for (int i = 0; i < 3; i++) b[i] = {0, (f32)(65535.0 / 32768.0)};
        break;
    case CSC_LAB:
        if (t && t->bits == 16) {
            b[0] = {0, (f32)(65535.0 / 652.80)};
            b[1] = b[2] = {-128, (f32)(65535.0 / 256.0 - 128)};
        } else {
            memcpy(b, p->pcs_bounds, 3 * sizeof(csc_bound));
        }
        break;
    default:
        memcpy(b, p->pcs_bounds, 3 * sizeof(csc_bound));
        break;
    }
    return 1;
}

static bool is_identity(const f32 *m)
{
    for (int i = 0; i < 9; i++)
        if (m[i] != k_identity[i]) return false;
    return true;
}

// 16-bit table values on the 7-fraction-bit scale of the stages: v x 32640/65535, cut down.
static void scale16(i16 *dst, const u16 *src, int n)
{
    const f64 k = (f64)0.49805447f;
    for (int i = 0; i < n; i++) dst[i] = (i16)(i32)(src[i] * k);
}

// The matrix of a table tag feeds the input tables, whose range it must not leave: its results
// are clamped to that range.
static int add_lut8(csc_converter *c, const icc_tag *t, const csc_bound *in, const csc_bound *out)
{
    int ok = 1;
    if (t->in == 3 && !is_identity(t->matrix))
        ok = csc_add_matrix(c, 3, k_ch, 3, k_ch, 0, t->matrix, in, 8, 1, 0);
    u8 *bytes = (u8 *)lib_alloc(256);
    if (!bytes) return err_no_memory(), 0;
    for (int i = 0; ok && i < t->in; i++) {
        for (int k = 0; k < 256; k++) bytes[k] = (u8)t->in_tables[i * 256 + k];
        ok = csc_add_1d_lut8(c, 1, &k_ch[i], &k_ch[i], bytes, 256, k_unit);
    }
    lib_free(bytes);
    if (!ok) return 0;
    u64 n = t->out;
    for (int i = 0; i < t->in; i++) n *= (u64)t->grid;
    u8 *grid = (u8 *)lib_alloc((u32)n);
    if (!grid) return err_no_memory(), 0;
    for (u64 i = 0; i < n; i++) grid[i] = (u8)t->clut[i];
    ok = csc_add_mv_lut8(c, t->in, k_ch, t->out, k_ch, t->grid, grid, k_unit, 0);
    lib_free(grid);
    u8 table[256];
    for (int o = 0; ok && o < t->out; o++) {
        for (int k = 0; k < 256; k++) table[k] = (u8)t->out_tables[o * 256 + k];
        ok = csc_add_1d_lut8(c, 1, &k_ch[o], &k_ch[o], table, 256, &out[o]);
    }
    return ok;
}

static int add_lut16(csc_converter *c, const icc_tag *t, const csc_bound *out)
{
    int ok = 1;
    if (t->in == 3 && !is_identity(t->matrix))
        ok = csc_add_range_map(c, 3, k_ch, k_unit) &&
             csc_add_matrix(c, 3, k_ch, 3, k_ch, 0, t->matrix, k_unit, 8, 1, 0);
    u64 n = t->out;
    for (int i = 0; i < t->in; i++) n *= (u64)t->grid;
    u32 most = (u32)(n > 4096 ? n : 4096);
    i16 *v = (i16 *)lib_alloc(most * 2);
    if (!v) return err_no_memory(), 0;
    for (int i = 0; ok && i < t->in; i++) {
        scale16(v, t->in_tables + i * t->in_entries, t->in_entries);
        ok = csc_add_1d_lut16(c, 1, &k_ch[i], &k_ch[i], v, t->in_entries, 7, k_unit, 8);
    }
    if (ok) {
        scale16(v, t->clut, (int)n);
        ok = csc_add_mv_lut16(c, t->in, k_ch, t->out, k_ch, t->grid, v, 7, k_unit, 8, 0);
    }
    for (int o = 0; ok && o < t->out; o++) {
        scale16(v, t->out_tables + o * t->out_entries, t->out_entries);
        ok = csc_add_1d_lut16(c, 1, &k_ch[o], &k_ch[o], v, t->out_entries, 7, &out[o], 8);
    }
    lib_free(v);
    return ok;
}

// Appends the stages of a table tag: read by signature unless the caller passes it (the caller
// keeps ownership of a tag it passes).  in: the ranges of the tag's input side (the matrix's
// output range); out: the output range of each output channel.
int icc_add_lut(csc_converter *c, icc_profile *p, u32 sig, icc_tag *tag, const csc_bound *in,
                const csc_bound *out, icc_warn_fn warn)
{
    icc_tag *t = tag;
    if (!t && !icc_find_tag(p, sig, &t, warn)) return 0;
    if (!t) return err_issue_s(ICC_ERR_LUT_READ, p->name), 0;
    int ok;
    if (t->type == icc_sig("mft1")) ok = add_lut8(c, t, in, out);
    else if (t->type == icc_sig("mft2")) ok = add_lut16(c, t, out);
    else ok = (err_issue_s(ICC_ERR_LUT_TYPE, p->name), 0);
    if (t != tag) icc_tag_free(t);
    return ok;
}

// Inverse of a tone curve of n entries (already on the 0..32640 scale) as 256 entries: for each
// target the pair of neighbouring entries around it is found by bisection and the position
// between them interpolated.  A flat pair answers its lower position; results are kept inside
// 0..32640 (a curve that does not reach a target answers its end).
static void invert_curve(const i32 *e, int n, i16 *inv)
{
    for (int k = 0; k < 256; k++) {
        i32 t = k * 128;
        int lo = 0, hi = n - 1;
        if (n >= 3)
            while (lo + 1 < hi) {
                int mid = (lo + hi) / 2;
                if (t < e[mid]) hi = mid;
                else lo = mid;
            }
        f64 span = e[hi] - e[lo], f = span != 0 ? (t - e[lo]) / span : 0;
        f64 r = std::floor((f + lo) / (n - 1) * 32640 + 0.5);
        inv[k] = (i16)(r < 0 ? 0 : r > 32640 ? 32640 : r);
    }
}

static int add_sampled_curve(csc_converter *c, const icc_tag *t, int ch, int inverse)
{
    int n = (int)t->count;
    i32 *e = (i32 *)lib_alloc((u32)n * 4);
    i16 *v = (i16 *)lib_alloc((u32)(n > 256 ? n : 256) * 2);
    int ok = e && v ? 1 : (err_no_memory(), 0);
    for (int i = 0; ok && i < n; i++) e[i] = (i32)std::floor(t->curve[i] * (32640.0 / 65535.0) + 0.5);
    if (ok && !inverse) {
        for (int i = 0; i < n; i++) v[i] = (i16)e[i];
        ok = csc_add_1d_lut16(c, 1, &ch, &ch, v, n, 7, k_unit, 8);
    } else if (ok) {
        invert_curve(e, n, v);
        ok = csc_add_1d_lut16(c, 1, &ch, &ch, v, 256, 7, k_unit, 12);
    }
    lib_free(e);
    lib_free(v);
    return ok;
}

// A tone curve on one channel: no entries is the identity, one entry a gamma (8.8 fixed point),
// more a sampled curve.  A gamma of 0 cannot be inverted and is refused.
int icc_add_curve(csc_converter *c, icc_profile *p, u32 sig, int ch, int inverse, icc_warn_fn warn)
{
    icc_tag *t;
    if (!icc_find_tag(p, sig, &t, warn)) return 0;
    if (!t) return err_issue_s(ICC_ERR_TAG_MISSING, p->name), 0;
    int ok = 1;
    if (t->type != icc_sig("curv")) ok = (err_issue_s(ICC_ERR_TRC_TYPE, p->name), 0);
    else if (t->count == 1 && t->curve[0] == 0) ok = icc_fail_unusable(p, sig);
    else if (t->count == 1) ok = csc_add_gamma(c, 1, &ch, &ch, (f32)(t->curve[0] / 256.0), inverse, inverse ? 8 : 12);
    else if (t->count > 1 && t->count <= 65536) ok = add_sampled_curve(c, t, ch, inverse);
    else if (t->count > 65536) ok = icc_fail_unusable(p, sig);
    icc_tag_free(t);
    return ok;
}

// The red, green and blue colorant tags as the columns of a matrix from linear device values to
// the PCS (X = rX r + gX g + bX b, and so on).
static int colorant_matrix(icc_profile *p, f32 *m)
{
    static const char *const tags[3] = {"rXYZ", "gXYZ", "bXYZ"}, *const names[3] = {"Red", "Green", "Blue"};
    for (int k = 0; k < 3; k++) {
        icc_tag *t;
        if (!icc_find_tag(p, icc_sig(tags[k]), &t, nullptr)) return 0;
        if (!t) return err_issue_ss(ICC_ERR_COLORANT_MISSING, p->name, names[k]), 0;
        int ok = t->type == icc_sig("XYZ ");
        for (int i = 0; ok && i < 3; i++) m[i * 3 + k] = t->xyz[0][i];
        icc_tag_free(t);
        if (!ok) return err_issue_ss(ICC_ERR_COLORANT_TYPE, p->name, names[k]), 0;
    }
    return 1;
}

int icc_add_colorant_matrix(csc_converter *c, icc_profile *p, int inverse)
{
    f32 m[9], inv[9];
    if (!colorant_matrix(p, m)) return 0;
    if (!inverse) return csc_add_matrix(c, 3, k_ch, 3, k_ch, 0, m, p->pcs_bounds, 12, 0, 0);
    int invertible;
    if (!gen_mtx_invert(m, 3, 3, inv, 3, &invertible)) return err_no_memory(), 0;
    if (!invertible) return err_issue_s(ICC_ERR_SINGULAR, p->name), 0;
    return csc_add_matrix(c, 3, k_ch, 3, k_ch, 0, inv, k_unit, 12, 0, 0);
}

// Forward: the three tone curves, then the colorant matrix; inverse: the inverted matrix, then
// the three inverted curves.
int icc_add_trc_matrix(csc_converter *c, icc_profile *p, int forward, icc_warn_fn warn)
{
    static const char *const trc[3] = {"rTRC", "gTRC", "bTRC"};
    if (!forward && !icc_add_colorant_matrix(c, p, 1)) return 0;
    for (int k = 0; k < 3; k++)
        if (!icc_add_curve(c, p, icc_sig(trc[k]), k, !forward, warn)) return 0;
    return !forward || icc_add_colorant_matrix(c, p, 0);
}

// A 3 x 3 diagonal stage on channels 0..2 with the given output ranges and precision hint.
static int add_diagonal(csc_converter *c, const f32 *d, const csc_bound *bounds, int precision)
{
    f32 m[9] = {d[0], 0, 0, 0, d[1], 0, 0, 0, d[2]};
    return csc_add_matrix(c, 3, k_ch, 3, k_ch, 0, m, bounds, precision, 0, 0);
}

static bool same_bounds(const csc_bound *a, const csc_bound *b)
{
    for (int i = 0; i < 3; i++)
        if (a[i].min != b[i].min || a[i].max != b[i].max) return false;
    return true;
}

// The meeting of the system's PCS values with the profile's.  Mode 2 leads into the profile, at
// the start of a chain whose input is the PCS; mode 1 leads out of it, at the end of a chain
// whose output is the PCS.  XYZ is scaled between the reference white and the illuminant; Lab
// and RGB values pass unchanged.  XYZ is linear light, so the compiled chain carries it with 12
// bits from here on (table tags hint 8, which near black is too coarse for the Lab curve that
// usually follows).  lut: the ranges of the table tag on the profile's side, or null
// when the profile's side is a colorant matrix (then the PCS bounds of the header).
int icc_pcs_adapt(icc_profile *p, csc_converter *c, int mode, const csc_bound *lut)
{
    const f32 *ref = csc_reference_white();
    const csc_bound *space = csc_space_bounds(p->pcs);
    const csc_bound *theirs = lut ? lut : p->pcs_bounds;
    if (p->pcs == CSC_XYZ) {
        f32 d[3];
        for (int i = 0; i < 3; i++) {
            f32 ill = p->header.illuminant[i];
            d[i] = mode == 2 ? ill / ref[i] : ref[i] / ill;
            if (!std::isfinite(d[i])) d[i] = 0;
        }
        return add_diagonal(c, d, mode == 2 ? theirs : space, 12);
    }
    if (same_bounds(theirs, space)) return 1;
    static const f32 one[3] = {1, 1, 1};
    return add_diagonal(c, one, mode == 2 ? theirs : space, 0);
}

// Media white scaling for absolute colorimetric tags, from the "wtpt" tag: direction 1 scales by
// reference white / media white, direction 0 by the inverse.  Built between the PCS and XYZ.  A
// media white that is not positive in every channel counts as unreadable.
csc_converter *icc_white_scaling(icc_profile *p, int direction)
{
    icc_tag *t;
    if (!icc_find_tag(p, icc_sig("wtpt"), &t, nullptr)) return nullptr;
    if (!t) return (csc_converter *)(err_issue_s(ICC_ERR_WHITE_MISSING, p->name), nullptr);
    if (t->type != icc_sig("XYZ ")) {
        icc_tag_free(t);
        return (csc_converter *)(err_issue_s(ICC_ERR_WHITE_TYPE, p->name), nullptr);
    }
    const f32 *ref = csc_reference_white();
    f32 d[3];
    int ok = 1;
    for (int i = 0; i < 3; i++) {
        f32 m = t->xyz[0][i];
        d[i] = direction == 1 ? ref[i] / m : m / ref[i];
        if (!(m > 0) || !std::isfinite(d[i])) ok = 0;
    }
    icc_tag_free(t);
    if (!ok) return (csc_converter *)(err_issue_s(ICC_ERR_WHITE_READ, p->name), nullptr);
    csc_converter *w = csc_new(3, 3);
    ok = w && csc_set_input_space(w, CSC_XYZ) && csc_set_output_space(w, CSC_XYZ);
    if (ok && std::fabs(d[0] - 1) > 0.00001f) ok = add_diagonal(w, d, csc_space_bounds(CSC_XYZ), 8);
    if (ok) ok = csc_build(w);
    if (ok && p->pcs != CSC_XYZ) {
        csc_converter *to = csc_space_converter(p->pcs, CSC_XYZ, 0);
        csc_converter *from = to ? csc_space_converter(CSC_XYZ, p->pcs, 0) : nullptr;
        csc_converter *a = from ? csc_concat(to, w) : nullptr;
        csc_converter *b = a ? csc_concat(a, from) : nullptr;
        csc_release(to);
        csc_release(from);
        csc_release(a);
        csc_release(w);
        w = b;
        ok = b != nullptr;
    }
    if (!ok) {
        csc_release(w);
        return nullptr;
    }
    return w;
}
