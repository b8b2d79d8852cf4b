// Drawing a FlashPix image behind its transform: the viewing parameters the transform's property
// set holds are turned into a graphic-object tree over the general image leaf.
//
// Bottom to top: the image leaf (placed through the spatial orientation), the sharpening or
// blurring filter, the clip to the rectangle of interest, the clip to the result's aspect
// rectangle, the colour twist, the contrast curve and the conversion into the render space.  The
// filter, twist and contrast work on the file's own colours, so once the tree converts, the
// source's rows leave unconverted.
//
// Coordinates: the drawing matrix takes the image's millimetres (y up, origin at the bottom left)
// to the device.  The transform's values live in normalised coordinates, in which the image is 1
// high with the origin at its top left and y running down the image.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/fpx/fpx.h"
#include "pfvra/fpx/fpx_reader.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/gob_filter.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/rot/rot.h"

#define ID_ASPECT 0x10000000u
#define ID_REGION 0x10000001u
#define ID_FILTER 0x10000002u
#define ID_ORIENTATION 0x10000003u
#define ID_TWIST 0x10000004u
#define ID_CONTRAST 0x10000005u

// ---- reading the transform's values ----

// A float as the property set stores it: 1 read, 0 absent, -1 unreadable (wrong type, infinity or
// not a number).  A zero exponent reads as 0.
static int transform_float(const fpx_file *f, u32 id, f64 *out)
{
    u32 size;
    const u8 *r = cfb_find_property(f->transform, id, &size);
    if (!r)
        return 0;
    f32 v;
    if (!cfb_value_f32(r, size, &v))
        return -1;
    *out = v;
    return 1;
}

// A vector of `want` floats: 1 read, 0 absent; a wrong count raises count_code (name, count) and
// a wrong type or an unreadable element value_code (name, identifier or element), answering -1.
static int transform_floats(const fpx_file *f, u32 id, u32 want, f64 *out, int count_code, int value_code)
{
    u32 size, count;
    const u8 *r = cfb_find_property(f->transform, id, &size), *el;
    if (!r)
        return 0;
    if (!cfb_value_vector_f32(r, size, &count, &el))
        return fpx_raise_id(value_code, f->name, id), -1;
    if (count != want)
        return err_issue_sd(count_code, f->name, (i32)count), -1;
    for (u32 i = 0; i < want; i++) {
        u32 bits = cfb_le32(el + 4 * i), e = bits >> 23 & 255;
        if (e == 255)
            return err_issue_sd(value_code, f->name, (i32)i), -1;
        f32 v = 0;
        if (e)
            memcpy(&v, &bits, 4);
        out[i] = v;
    }
    return 1;
}

// ---- the filter kernels ----

// Low-pass kernels by parameter: tap count and half taps (centre first), each summing to 1
// mirrored.
struct lowpass {
    f64 p;
    i32 taps;
    f64 half[7];
};

static const lowpass k_lowpass[] = {
    {1, 3, {0.927947, 0.046292, -0.010266}},
    {2, 3, {0.86351, 0.084621, -0.016376}},
    {5, 3, {0.709951, 0.163083, -0.018058}},
    {10, 3, {0.549109, 0.221605, 0.003841}},
    {15, 3, {0.456657, 0.240525, 0.031146}},
    {20, 3, {0.399725, 0.245012, 0.055126}},
    {25, 3, {0.362202, 0.244322, 0.074576}},
    {30, 3, {0.336, 0.241897, 0.090102}},
    {40, 4, {0.283671, 0.221641, 0.105732, 0.030791}},
    {50, 4, {0.257185, 0.211101, 0.116785, 0.043522}},
    {60, 4, {0.238807, 0.202564, 0.123695, 0.054338}},
    {80, 5, {0.203005, 0.179459, 0.123936, 0.066898, 0.028204}},
    {100, 5, {0.185341, 0.167947, 0.124891, 0.076274, 0.038218}},
    {120, 5, {0.173222, 0.159578, 0.124665, 0.08267, 0.046476}},
    {135, 6, {0.15797, 0.146819, 0.117923, 0.081809, 0.04906, 0.025405}},
    {150, 6, {0.151509, 0.141843, 0.116457, 0.083798, 0.052894, 0.029252}},
    {165, 7, {0.141342, 0.133147, 0.111267, 0.082517, 0.054283, 0.0317, 0.016415}},
    {180, 7, {0.136262, 0.129005, 0.109428, 0.083204, 0.056678, 0.034618, 0.018937}},
    {210, 7, {0.128108, 0.122244, 0.106156, 0.083945, 0.060403, 0.039592, 0.023606}},
    {240, 7, {0.121869, 0.11698, 0.103387, 0.084197, 0.063127, 0.043627, 0.027747}},
    {280, 7, {0.115536, 0.111561, 0.100347, 0.084163, 0.065748, 0.047909, 0.032504}},
    {320, 7, {0.110736, 0.107404, 0.097889, 0.083935, 0.067621, 0.051271, 0.036512}},
    {360, 7, {0.106978, 0.10412, 0.095873, 0.083632, 0.069011, 0.053967, 0.039907}},
    {400, 7, {0.103961, 0.101465, 0.094197, 0.083308, 0.070074, 0.056169, 0.042807}},
};
#define LOWPASS_COUNT (i32)(sizeof k_lowpass / sizeof k_lowpass[0])
#define MAX_TAPS 7

int fpx_choose_filter(f64 v, f64 x, filter_choice *out)
{
    f64 gain = std::pow(10.0, v / 40);
    if (v > 0) {
        for (i32 i = 0; i < LOWPASS_COUNT; i++) {
            f64 g = (gain - 1) / (1 - std::sqrt(x) / std::sqrt(x + k_lowpass[i].p));
            if (g >= 0 && g <= 5) {
                *out = {i, -1, 1, g, k_lowpass[i].taps};
                return 1;
            }
        }
        return 0;
    }
    f64 best = 800;
    int found = 0;
    for (i32 i = 0; i < LOWPASS_COUNT; i++)
        for (i32 j = i + 1; j < LOWPASS_COUNT; j++) {
            f64 p1 = k_lowpass[i].p, p2 = k_lowpass[j].p;
            if (p2 >= 10 * p1 || p1 + p2 >= best)
                continue;
            f64 a = std::sqrt(p1 + x), b = std::sqrt(p2 + x);
            f64 o = (gain * b * a / std::sqrt(x) - b) / (a - b);
            if (o >= 0 && o <= 1) {
                *out = {i, j, o, 0, k_lowpass[j].taps};
                best = p1 + p2;
                found = 1;
            }
        }
    return found;
}

// The full kernel of 2n + 1 taps (n = taps - 1): o·K(second) + (1 - o)·K(first), or K(first).
static void full_kernel(const filter_choice &c, f64 *k)
{
    i32 n = c.taps - 1;
    for (i32 i = -n; i <= n; i++) {
        i32 a = i < 0 ? -i : i;
        f64 v = a < k_lowpass[c.first].taps ? k_lowpass[c.first].half[a] : 0;
        if (c.second >= 0) {
            f64 w = a < k_lowpass[c.second].taps ? k_lowpass[c.second].half[a] : 0;
            v = c.o * w + (1 - c.o) * v;
        }
        k[i + n] = v;
    }
}

struct sharpen_data {
    f64 g;
    i32 n;
    f64 k[2 * MAX_TAPS - 1];
    i32 cells;             // J: samples across a footprint that is not axis-aligned
};

// The kernel between its taps, by linear interpolation; 0 outside them.
static f64 kernel_at(const sharpen_data *d, f64 x)
{
    if (!(x >= -d->n && x <= d->n))
        return 0;
    f64 t = x + d->n;
    i32 i = (i32)std::floor(t);
    if (i >= 2 * d->n)
        return d->k[2 * d->n];
    f64 u = t - i;
    return (1 - u) * d->k[i] + u * d->k[i + 1];
}

// The integral of the interpolated kernel over [lo, hi], piece by piece between whole taps.
static f64 kernel_integral(const sharpen_data *d, f64 lo, f64 hi)
{
    if (lo > hi) {
        f64 t = lo;
        lo = hi, hi = t;
    }
    lo = std::fmax(lo, (f64)-d->n), hi = std::fmin(hi, (f64)d->n);
    f64 sum = 0;
    for (f64 a = lo; a < hi;) {
        f64 b = std::fmin(hi, std::floor(a) + 1);
        sum += (kernel_at(d, a) + kernel_at(d, b)) / 2 * (b - a);
        a = b;
    }
    return sum;
}

// (1 + g)·identity − g·(K × K) integrated over one device pixel's footprint.
static f64 sharpen_integral(void *data, const f64 c[2], const f64 hx[2], const f64 hy[2], f64 area)
{
    const sharpen_data *d = (const sharpen_data *)data;
    bool centred = std::fabs(c[0]) < 1e-9 && std::fabs(c[1]) < 1e-9;
    f64 v;
    if (std::fabs(hx[1]) < 1e-12 && std::fabs(hy[0]) < 1e-12) {
        v = kernel_integral(d, c[0] - hx[0], c[0] + hx[0]) * kernel_integral(d, c[1] - hy[1], c[1] + hy[1]);
    } else if (std::fabs(hx[0]) < 1e-12 && std::fabs(hy[1]) < 1e-12) {
        v = kernel_integral(d, c[0] - hy[0], c[0] + hy[0]) * kernel_integral(d, c[1] - hx[1], c[1] + hx[1]);
    } else {
        f64 sum = 0;
        i32 J = d->cells;
        for (i32 j = 0; j < J; j++)
            for (i32 i = 0; i < J; i++) {
                f64 s = 2 * (i + 0.5) / J - 1, t = 2 * (j + 0.5) / J - 1;
                f64 x = c[0] + s * hx[0] + t * hy[0], y = c[1] + s * hx[1] + t * hy[1];
                sum += kernel_at(d, x) * kernel_at(d, y);
            }
        v = sum / ((f64)J * J) * area;
    }
    return -d->g * v + (centred ? 1 + d->g : 0);
}

// ---- colour ----

// 4 × 4 affine colour matrices (column vectors, last row 0 0 0 1): out = a · b.
static void mul4(const f64 a[16], const f64 b[16], f64 out[16])
{
    f64 r[16];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            f64 s = 0;
            for (int k = 0; k < 4; k++)
                s += a[4 * i + k] * b[4 * k + j];
            r[4 * i + j] = s;
        }
    memcpy(out, r, sizeof r);
}

// The twist applied to 8-bit colours of the file's space: A · T · B, where B takes them to
// normalised luminance and chrominance and A back.
void fpx_twist_matrix(i32 code, const f64 twist[16], f64 out[16])
{
    f64 t[16];
    for (int i = 0; i < 16; i++)
        t[i] = twist[i] / twist[15];
    t[12] = t[13] = t[14] = 0, t[15] = 1;
    f64 a[16] = {0}, b[16] = {0};
    if (code == 0 || code == 1) {
        const f64 bs[3] = {0.005498, 0.008977, 0.007373}, bo[3] = {0, -1.4, -1.01};
        const f64 as[3] = {181.9, 111.4, 135.64}, ao[3] = {0, 156, 137};
        for (int i = 0; i < 3; i++) {
            b[5 * i] = bs[i], b[4 * i + 3] = bo[i];
            a[5 * i] = as[i], a[4 * i + 3] = ao[i];
        }
    } else {
        const f64 k = 247.1;
        const f64 bm[9] = {0.299, 0.587, 0.114, -0.299, -0.587, 0.886, 0.701, -0.587, -0.114};
        const f64 am[9] = {1, 0, 1, 1, -0.194, -0.509, 1, 1, 0};
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                b[4 * i + j] = bm[3 * i + j] / k, a[4 * i + j] = am[3 * i + j] * k;
    }
    a[15] = b[15] = 1;
    f64 at[16];
    mul4(a, t, at);
    mul4(at, b, out);
}

// The contrast curve on one channel of NIF RGB (0..1): 0.43·(v / 0.43)^c on v = x·255 / 247.1,
// mirrored below 0.
static f32 contrast_curve(f32 x, void *data, int release)
{
    if (release) {
        lib_free(data);
        return 0;
    }
    f64 c = *(const f64 *)data, v = x * 255.0 / 247.1;
    if (v == 0)
        return 0;
    f64 r = 0.43 * std::pow(std::fabs(v) / 0.43, c);
    return (f32)((v < 0 ? -r : r) * 247.1 / 255.0);
}

// The contrast converter in the file's space: the curve on NIF RGB, between conversions from and
// to YC1C2 for PhotoYCC files.
static csc_converter *contrast_converter(i32 code, f64 c)
{
    i32 space = fpx_file_space(code);
    i32 curve_space = space == CSC_YC1C2 ? CSC_RGB_NIF : space;
    f64 *exponent = (f64 *)lib_alloc_or_fail(sizeof(f64));
    if (!exponent)
        return nullptr;
    *exponent = c;
    static const int ch[3] = {0, 1, 2};
    const csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    csc_converter *curve = csc_new(3, 3);
    if (!curve) {
        lib_free(exponent);
        return nullptr;
    }
    int ok = csc_set_input_space(curve, curve_space) && csc_set_output_space(curve, curve_space);
    if (ok) {
        ok = csc_add_1d_func(curve, 3, ch, ch, contrast_curve, exponent, unit, 0, 0);
        exponent = nullptr;   // the stage owns it now, or freed it
    }
    lib_free(exponent);
    ok = ok && csc_build(curve);
    if (!ok || space != CSC_YC1C2) {
        if (!ok)
            csc_release(curve), curve = nullptr;
        return curve;
    }
    csc_converter *to = csc_space_converter(CSC_YC1C2, CSC_RGB_NIF, 0);
    csc_converter *back = to ? csc_space_converter(CSC_RGB_NIF, CSC_YC1C2, 0) : nullptr;
    csc_converter *first = back ? csc_concat(to, curve) : nullptr;
    csc_converter *all = first ? csc_concat(first, back) : nullptr;
    csc_release(to), csc_release(back), csc_release(first), csc_release(curve);
    return all;
}

// ---- the tree ----

// Every step takes a tree its caller holds (the handle bit, as the node builders leave it) and
// answers the tree to go on with, held the same way: the input's hold is let go once a new node
// holds it as its operand, or when the step failed (null).
static gob_node *held(gob_node *in, gob_node *result)
{
    if (result != in)
        gob_release(in);
    return result;
}

static gob_node *colour_op(gob_node *n, const f32 m[20], i32 space)
{
    gob_node *u = gob_use(n);
    return held(n, u ? gob_node_colour_matrix(u, m, 0, space, GOB_HOLD_HANDLE) : nullptr);
}

static gob_node *converter_op(gob_node *n, csc_converter *c)
{
    gob_node *u = c ? gob_use(n) : nullptr;
    if (!u)
        csc_release(c);
    return held(n, u ? gob_node_converter(u, c, 0, GOB_HOLD_HANDLE) : nullptr);
}

// n clipped to the quadrilateral of the normalised rectangle x0, y0, x1, y1 under `to_device`
// (normalised coordinates to the device): an axis-aligned rectangle becomes a rectangle leaf, any
// other a path.
static gob_node *clip_to(gob_node *n, const f64 to_device[6], f64 x0, f64 y0, f64 x1, f64 y1)
{
    f64 px[4], py[4];
    const f64 cx[4] = {x0, x1, x1, x0}, cy[4] = {y0, y0, y1, y1};
    for (int i = 0; i < 4; i++)
        mtx_map_point(to_device, cx[i], cy[i], &px[i], &py[i]);
    gc_colour_side colour{};
    colour.c[0].channels = 3;
    gc_opacity_side opacity{};
    opacity.v[0] = 1;
    paint *p = paint_lookup(GC_FLAT, &colour, csc_render_space(), GC_FLAT, &opacity);
    path_builder *b = p ? path_create() : nullptr;
    int ok = b != nullptr;
    for (int i = 0; ok && i < 4; i++)
        ok = i ? path_lineto(b, (f32)px[i], (f32)py[i]) : path_moveto(b, (f32)px[i], (f32)py[i]);
    ok = ok && path_end_subpath(b, 1);
    path *pa = ok ? path_take(b) : nullptr;
    path_builder_free(b);
    if (!pa) {
        paint_release(p);
        return held(n, nullptr);
    }
    // Corners equal within 0.1 pixel in one coordinate along each side: a rectangle.
    bool axis = (std::fabs(py[0] - py[1]) < 0.1 && std::fabs(px[1] - px[2]) < 0.1 && std::fabs(py[2] - py[3]) < 0.1 &&
                 std::fabs(px[3] - px[0]) < 0.1) ||
                (std::fabs(px[0] - px[1]) < 0.1 && std::fabs(py[1] - py[2]) < 0.1 && std::fabs(px[2] - px[3]) < 0.1 &&
                 std::fabs(py[3] - py[0]) < 0.1);
    gob_node *shape;
    if (axis) {
        path_release(pa);
        f64 lx = std::fmin(std::fmin(px[0], px[1]), std::fmin(px[2], px[3]));
        f64 hx = std::fmax(std::fmax(px[0], px[1]), std::fmax(px[2], px[3]));
        f64 ly = std::fmin(std::fmin(py[0], py[1]), std::fmin(py[2], py[3]));
        f64 hy = std::fmax(std::fmax(py[0], py[1]), std::fmax(py[2], py[3]));
        shape = gob_node_rect((f32)lx, (f32)ly, (f32)hx, (f32)hy, p, GOB_HOLD_HANDLE, 0);
    } else {
        shape = gob_node_path_fill(pa, p, GOB_HOLD_HANDLE, 0);
    }
    if (!shape)
        return held(n, nullptr);
    gob_node *r = gob_composite(n, GOB_IN, shape, csc_render_space());
    gob_release(shape);
    return held(n, r);
}

// The spatial orientation: a plane transform x' = m0·x + m1·y + m3, y' = m4·x + m5·y + m7 in
// normalised coordinates.  1 with *o set (the identity when absent), 0 after an error.
static int orientation(const fpx_file *f, f64 o[6])
{
    f64 m[16];
    int got = transform_floats(f, ID_ORIENTATION, 16, m, FPX_ERR_ORIENT_COUNT, FPX_ERR_ORIENT_VALUE);
    if (got < 0)
        return 0;
    if (got == 0) {
        mtx_identity(o);
        return 1;
    }
    static const int zeros[8] = {2, 6, 8, 9, 11, 12, 13, 14};
    for (int i : zeros)
        if (m[i] != 0)
            return err_issue_s(FPX_ERR_ORIENTATION, f->name), 0;
    if (std::fabs(m[10] - 1) > 0.001 || std::fabs(m[15] - 1) > 0.001)
        return err_issue_s(FPX_ERR_ORIENTATION, f->name), 0;
    const f64 t[6] = {m[0], m[4], m[1], m[5], m[3], m[7]};
    if (!mtx_invert(t, o)) {
        err_clear();
        return err_issue_s(FPX_ERR_ORIENTATION, f->name), 0;
    }
    return 1;
}

// Sets the filter up for a drawing under `draw` (image millimetres to the device): chooses the
// level and kernel, records the border and makes the filter node over leaf later.  *kind 0 for
// no filtering.
struct filter_setup {
    int kind;              // 0 none, 1 sharpen, 2 blur
    sharpen_data sharp;
    f64 table[(2 * MAX_TAPS - 1) * (2 * MAX_TAPS - 1)];
    i32 size;
    f64 matrix[6];         // level pixels to the device
};

static int setup_filter(fpx_source *s, const f64 draw[6], filter_setup *fs)
{
    fpx_file *f = s->file;
    fs->kind = 0;
    f64 v = 0;
    int got = transform_float(f, ID_FILTER, &v);
    if (got < 0)
        return err_issue_s(FPX_ERR_FILTER, f->name), 0;
    if (got == 0 || std::fabs(v) < 0.001 || f->code == 6)
        return 1;
    f64 sx, sy;
    rot_scale_factors(&sx, &sy, draw, 1, 100);
    i32 level = fpx_choose_level(f, sx, sy);
    u32 lw, lh;
    if (!fpx_level_size(f, level, &lw, &lh) || !lw || !lh)
        return fpx_raise_id(FPX_ERR_LEVEL_SIZE, f->name, 0x02000000 | (u32)level << 16), 0;
    f64 ppx = lw / (f64)f->width_mm, ppy = lh / (f64)f->height_mm;
    f64 small = lw < lh ? lw : lh;
    f64 x = 7 / std::pow(4.0, f->full - level) + small * small * 5.1e-6 + (level != f->full ? 2.5 : 0) + 6;
    filter_choice c;
    if (!fpx_choose_filter(v, x, &c))
        return err_issue_sf(v > 0 ? FPX_ERR_NO_SHARPEN : FPX_ERR_NO_BLUR, f->name, (f32)v), 0;
    const f64 m[6] = {draw[0] / ppx, draw[1] / ppx, draw[2] / ppy, draw[3] / ppy, 0, 0};
    memcpy(fs->matrix, m, sizeof m);
    i32 n = c.taps - 1;
    fs->size = 2 * n + 1;
    if (v > 0) {
        fs->kind = 1;
        fs->sharp.g = c.g;
        fs->sharp.n = n;
        full_kernel(c, fs->sharp.k);
        f64 A = std::ceil((std::fabs(m[0]) + std::fabs(m[2])) * n), C = std::ceil((std::fabs(m[1]) + std::fabs(m[3])) * n);
        fs->sharp.cells = (i32)std::ceil(std::sqrt(4000 / ((2 * A + 1) * (2 * C + 1))));
        if (fs->sharp.cells < 1)
            fs->sharp.cells = 1;
    } else {
        fs->kind = 2;
        f64 k[2 * MAX_TAPS - 1];
        full_kernel(c, k);
        for (i32 j = 0; j < fs->size; j++)
            for (i32 i = 0; i < fs->size; i++)
                fs->table[j * fs->size + i] = k[i] * k[j];
    }
    s->border_mm[0] = c.taps / ppx;
    s->border_mm[1] = c.taps / ppy;
    s->border_full = (i32)std::floor(s->border_mm[0] * f->description.pixels_per_mm_x + 0.5);
    return 1;
}

static gob_node *filter_node(gob_node *leaf, const fpx_source *s, filter_setup *fs)
{
    i32 mask = s->file->code == 2 || s->file->code == 3 ? 14 : 8;
    if (fs->kind == 1)
        return held(leaf, gob_convolve_integral_func(leaf, sharpen_integral, &fs->sharp, fs->sharp.n + 1, mask, 0,
                                                     1.0, fs->matrix, csc_render_space()));
    return held(leaf, gob_convolve_regular_table(leaf, fs->size, fs->table, (fs->size - 1) / 2, 0, mask, 0, 1.0,
                                                 fs->matrix, csc_render_space()));
}

int fpx_make_leaf(image_source *src, const f64 M[6], const box *, const void *style, gob_node **out)
{
    fpx_source *s = (fpx_source *)src;
    fpx_file *f = s->file;
    *out = nullptr;
    if (!f->transform)
        return 1;
    const image_description &d = f->description;
    const f64 H = f->height_mm;
    // N: image millimetres to normalised coordinates, and back.
    const f64 N[6] = {d.pixels_per_mm_x / (d.pixels_per_mm_y * H), 0, 0, -1 / H, 0, 1};
    f64 Ninv[6], O[6], draw[6], to_device[6];
    mtx_invert(N, Ninv);
    mtx_multiply(Ninv, M, to_device);
    if (!orientation(f, O))
        return 0;
    mtx_multiply(N, O, draw);
    mtx_multiply(draw, Ninv, draw);
    mtx_multiply(draw, M, draw);

    // The rectangle of interest and the aspect ratio, checked before anything is made.
    i32 level_w = s->ready ? s->width : d.width, level_h = s->ready ? s->height : d.height;
    f64 region[4] = {0, 0, (f64)d.width / d.height, 1};
    if (transform_floats(f, ID_REGION, 4, region, FPX_ERR_REGION_COUNT, FPX_ERR_REGION_VALUE) < 0)
        return 0;
    i32 corner[4];
    const f64 edges[4] = {region[0], region[1], region[0] + region[2], region[1] + region[3]};
    for (int i = 0; i < 4; i++) {
        f64 v = std::floor(level_h * edges[i] + 0.5);
        corner[i] = std::fabs(v) < 1e9 ? (i32)v : v < 0 ? -1000000000 : 1000000000;
    }
    if (corner[0] < 0 || corner[1] < 0 || corner[2] > level_w || corner[3] > level_h || corner[2] < corner[0] ||
        corner[3] < corner[1])
        return err_issue_sdddd(FPX_ERR_REGION, f->name, corner[0], corner[1], corner[2], corner[3]), 0;
    f64 aspect = (f64)level_w / level_h;
    int got = transform_float(f, ID_ASPECT, &aspect);
    if (got < 0 || (got && aspect == 0))
        return err_issue_s(FPX_ERR_ASPECT, f->name), 0;
    f64 twist[16];
    int twisted = 0;
    f64 contrast = 1;
    if (f->code != 6) {
        twisted = transform_floats(f, ID_TWIST, 16, twist, FPX_ERR_TWIST_COUNT, FPX_ERR_TWIST_VALUE);
        if (twisted < 0)
            return 0;
        if (twisted && (std::fabs(twist[12]) > 0.001 || std::fabs(twist[13]) > 0.001 || std::fabs(twist[14]) > 0.001 ||
                        twist[15] == 0))
            return err_issue_sfff(FPX_ERR_TWIST, f->name, (f32)twist[12], (f32)twist[13], (f32)twist[14]), 0;
        if (transform_float(f, ID_CONTRAST, &contrast) < 0)
            return err_issue_s(FPX_ERR_CONTRAST, f->name), 0;
    }

    filter_setup fs;
    if (!setup_filter(s, draw, &fs))
        return 0;
    // The leaf, moved back by the border so that the enlarged image stays in place.
    f64 bx = s->border_full ? s->border_mm[0] : 0, by = s->border_full ? s->border_mm[1] : 0;
    f64 leaf_m[6] = {draw[0], draw[1], draw[2], draw[3], draw[4] - bx * draw[0] - by * draw[2],
                     draw[5] - bx * draw[1] - by * draw[3]};
    const f64 size[2] = {f->width_mm + 2 * bx, f->height_mm + 2 * by};
    gob_node *n = gob_image_leaf(src, leaf_m, style, 0, size);
    if (n && fs.kind)
        n = filter_node(n, s, &fs);
    if (n)
        n = clip_to(n, to_device, corner[0] / (f64)level_h, corner[1] / (f64)level_h, corner[2] / (f64)level_h,
                    corner[3] / (f64)level_h);
    if (n)
        n = clip_to(n, to_device, 0, 0, aspect, 1);
    if (n && twisted) {
        f64 t[16];
        fpx_twist_matrix(f->code, twist, t);
        f32 m[20] = {0};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++)
                m[5 * i + j] = (f32)t[4 * i + j];
            m[5 * i + 4] = (f32)(t[4 * i + 3] / 255);
        }
        m[18] = 1;
        n = colour_op(n, m, fpx_file_space(f->code));
    }
    if (n && std::fabs(contrast - 1) > 0.001)
        n = converter_op(n, contrast_converter(f->code, contrast));
    if (n && f->code != 6 && s->converter && !csc_is_identity(s->converter)) {
        csc_retain(s->converter);
        n = converter_op(n, s->converter);
    }
    if (!n)
        return 0;
    if (f->code != 6)
        s->raw_rows = 1;
    *out = n;
    return 1;
}
