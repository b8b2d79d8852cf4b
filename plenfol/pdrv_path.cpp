// Paths, fills, strokes, gradients: GDI's vector calls as path statements in the script's upward y
// (every y written as the printable height minus y), with runs of solid rectangles of one colour
// merged into one fill.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "plenfol/pdrv.h"
#include "platform/win32/w32_base.h"

namespace {

// Turns GDI path, paint and gradient calls into script statements; each entry point first asks
// drawing() for a usable job. Fill and stroke calls meet in draw_path, which either parks a plain
// solid rectangle in the job's pending slot or writes the path followed by style, line attributes
// and composite. A call that cannot extend the parked rectangle has it written by
// pdrv_flush_pending before its own shape, which keeps the painting order. The job's clip state
// belongs to one call at a time: draw_path clears it through done(), and the flush swaps in the
// state stored with the rectangle.
const MIX mix_nop = 0x0B0B;

// Writes the pieces of one statement, breaking the line after 76 characters.
struct piece_writer {
    pdrv_job *j;
    // Characters already on the current line, counted from the opening text, such as 3 for "rl(".
    int column;
    // Stays false after the first failed write, and the && chains then skip all further output.
    bool ok = true;
    void put(const char *format, FIX a, FIX b, bool first)
    {
        char buf[64];
        int n = pdrv_format(buf, sizeof buf, first ? "%f,%f" : ",%f,%f", a, b);
        // The test comes before the piece is written, so a line may run past 76 by one piece, and
        // the break falls in front of that piece's comma.
        if (column > 76) {
            ok = ok && pdrv_emits(j, "\n") >= 0;
            column = 0;
        }
        ok = ok && pdrv_emit(j, buf, (uint32_t)n) >= 0;
        column += n;
        (void)format;
    }
};

int emit_ellipse(pdrv_job *j, PATHOBJ *path, int stroke)
{
    RECTFX b;
    PATHOBJ_vGetBounds(path, &b);
    // Coordinates are sixteenths of a pixel, so the page height is scaled by 16 before y is
    // flipped; 64-bit arithmetic keeps the products below from overflowing.
    int64_t F = 16LL * j->lay.px_h;
    int64_t l = b.xLeft, t = b.yTop, r = b.xRight, bot = b.yBottom;
    int64_t D = F - bot + 1, C = F - t;
    // The curve starts at the middle of the right side. A stroke is moved half a pixel (8 units)
    // right and down, the same shift pdrv_emit_path applies to its points.
    int64_t x = stroke ? r + 9 : r + 1, y = stroke ? (D + C) / 2 - 8 : (D + C) / 2;
    // Control points sit 45% of a half axis in from the box corner, close to the usual Bezier
    // circle. The halves are used as f and w - f, so an odd width still closes: w = 101 gives x
    // steps of -50, -51, 51 and 50, which add up to 0. Heights work the same way with e and h - e.
    int64_t h = C - D, e = h / 2, w = r + 1 - l, f = w / 2, kx = w * 45 / 200, ky = h * 45 / 200;
    auto X = [](int64_t v) { return (FIX)v; };
    return pdrv_emitf(j, "m(%f,%f);\n", X(x), X(y)) >= 0 &&
           pdrv_emitf(j, "rc(0,%f,%f,%f,%f,%f,", X(e - ky), X(-kx), X(e), X(-f), X(e)) >= 0 &&
           pdrv_emitf(j, "%f,0,%f,%f,%f,%f,", X(kx - f), X(f - w), X(-ky), X(f - w), X(-e)) >= 0 &&
           pdrv_emitf(j, "0,%f,%f,%f,%f,%f,", X(ky - e), X(kx), X(e - h), X(w - f), X(e - h)) >= 0 &&
           pdrv_emitf(j, "%f,0,%f,%f,%f,%f);\n", X(f - kx), X(f), X(ky), X(f), X(h - e)) >= 0;
}

// The four corners of a single axis-aligned rectangle path, or false.
bool single_rect(PATHOBJ *path, RECTFX *out)
{
    POINTFIX pts[6];
    ULONG n = 0;
    PATHDATA d;
    PATHOBJ_vEnumStart(path);
    BOOL more;
    do {
        // The last record is delivered together with FALSE, so the body handles d before the loop
        // looks at more.
        more = PATHOBJ_bEnum(path, &d);
        if (d.flags & PD_BEZIERS)
            return false;
        for (ULONG i = 0; i < d.count; i++) {
            if (n >= 5)
                return false;
            pts[n++] = d.pptfx[i];
        }
    } while (more);
    // A fifth point is accepted only as a return to the first.
    if (n == 5 && (pts[4].x != pts[0].x || pts[4].y != pts[0].y))
        return false;
    if (n != 4 && n != 5)
        return false;
    // Collects the distinct x and y values. A third value on either axis rules out an upright
    // rectangle, and fewer than two means it has no area.
    FIX xs[2] = {pts[0].x, pts[0].x}, ys[2] = {pts[0].y, pts[0].y};
    int nx = 1, ny = 1;
    for (ULONG i = 1; i < 4; i++) {
        if (pts[i].x != xs[0] && (nx == 1 || pts[i].x != xs[1])) {
            if (nx == 2)
                return false;
            xs[nx++] = pts[i].x;
        }
        if (pts[i].y != ys[0] && (ny == 1 || pts[i].y != ys[1])) {
            if (ny == 2)
                return false;
            ys[ny++] = pts[i].y;
        }
    }
    if (nx != 2 || ny != 2)
        return false;
    // Each corner once: consecutive points differ in exactly one coordinate.
    for (ULONG i = 0; i < 4; i++) {
        const POINTFIX &a = pts[i], &b = pts[(i + 1) % 4];
        // Equal answers mean that both coordinates changed or neither did. The crossing order
        // (0,0), (9,9), (9,0), (0,9) fails on its first step, and a repeated corner fails too.
        if ((a.x != b.x) == (a.y != b.y))
            return false;
    }
    *out = {std::min(xs[0], xs[1]), std::min(ys[0], ys[1]), std::max(xs[0], xs[1]), std::max(ys[0], ys[1])};
    return true;
}

// Rounds down to a quarter pixel, which is 4 units: 23 becomes 20 and -1 becomes -4. Edges that
// differ only within one quarter then compare equal when rectangles are merged.
FIX quarter(FIX v) { return v & ~(FIX)3; }

// Ends a draw_path call with the given answer and clears the clip state, so this call's clip is
// not taken for the next one's.
BOOL done(pdrv_job *j, BOOL r)
{
    j->clip_state = 0;
    return r;
}

// Fill and stroke, common to the four path entry points.
BOOL draw_path(pdrv_job *j, PATHOBJ *path, CLIPOBJ *clip, XFORMOBJ *xo, BRUSHOBJ *stroke_brush, LINEATTRS *la,
               BRUSHOBJ *fill_brush, POINTL *origin, MIX fill_mix, MIX stroke_mix, FLONG options)
{
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!pdrv_mark_page(j))
        return TRUE;  // no page open: nothing to draw on
    bool fill = fill_brush != nullptr, stroke = stroke_brush != nullptr;
    RECTFX box;
    // A rectangle may wait only under no clip, a trivial one or a complex one with a nonzero
    // iUniq, because the merge test below compares clips by number alone.
    bool named_clip = !clip || clip->iDComplexity == DC_TRIVIAL || (clip->iDComplexity != DC_RECT && clip->iUniq);
    // single_rect comes last since it has to walk the path; box holds a value only when candidate
    // is true.
    bool candidate = fill && !stroke && fill_brush->iSolidColor != 0xFFFFFFFFu && named_clip &&
                     !(path->fl & PO_ELLIPSE) && single_rect(path, &box);
    // Anything but a candidate writes the parked rectangle now, before its own clip and path go
    // out. A candidate waits, as it may still be merged.
    if (!candidate && !pdrv_flush_pending(j))
        return done(j, FALSE);
    RECTFX b;
    PATHOBJ_vGetBounds(path, &b);
    // Rounds outwards to whole pixels with one to spare on the far side: xLeft 35 gives 2, and
    // xRight 70 gives 85 / 16 + 1 = 6.
    RECTL bounds = {b.xLeft / 16, b.yTop / 16, (b.xRight + 15) / 16 + 1, (b.yBottom + 15) / 16 + 1};
    pdrv_emit_clip(j, clip, &bounds);
    if (!pdrv_set_antialias(j, 0))
        return done(j, FALSE);
    if (candidate) {
        pdrv_pending &p = j->pending;
        RECTFX q = {quarter(box.xLeft), quarter(box.yTop), quarter(box.xRight), quarter(box.yBottom)};
        // Without an active clip the number is taken as -1, so a leftover clip_number cannot keep
        // two unclipped rectangles apart.
        int number = (j->clip_state & PDRV_CLIP_ACTIVE) ? j->clip_number : -1;
        int pending_number = (p.clip_state & PDRV_CLIP_ACTIVE) ? p.clip_number : -1;
        if (p.on && p.colour == fill_brush->iSolidColor && p.mix == fill_mix && pending_number == number) {
            // The edges must meet exactly and the other two sides must agree; a gap or an overlap
            // does not merge. With equal left and right, a parked 0 to 16 in y and a new 16 to 32
            // become one rectangle from 0 to 32.
            bool column = q.xLeft == p.left && q.xRight == p.right && (q.yTop == p.bottom || q.yBottom == p.top);
            bool row = q.yTop == p.top && q.yBottom == p.bottom && (q.xLeft == p.right || q.xRight == p.left);
            if (column || row) {
                p.left = std::min(p.left, q.xLeft);
                p.top = std::min(p.top, q.yTop);
                p.right = std::max(p.right, q.xRight);
                p.bottom = std::max(p.bottom, q.yBottom);
                p.count++;
                return done(j, TRUE);
            }
        }
        uint32_t state = j->clip_state;
        int clip_number = j->clip_number;
        // The slot holds a single rectangle, so the old one must be written before p is
        // overwritten.
        if (!pdrv_flush_pending(j))
            return done(j, FALSE);
        // Nothing of the new rectangle is written yet although the call answers TRUE; a failure to
        // write it shows up in whichever later call flushes it.
        p = {1, state, clip_number, q.xLeft, q.yTop, q.xRight, q.yBottom, fill_brush->iSolidColor, fill_mix, 1};
        return done(j, TRUE);
    }
    // Only a pure stroke gets the half-pixel shift. With a fill as well, both share one path,
    // which stays where the fill needs it.
    if (!pdrv_emit_path(j, path, 0, stroke && !fill))
        return done(j, FALSE);
    uint32_t shape = PDRV_SHAPE_PATH | PDRV_SHAPE_PAGE;
    // Two composites follow from one path here, so it is stored in pth and the shape is flagged as
    // saved.
    if (stroke && fill) {
        if (pdrv_emits(j, "pth=p();\n") < 0)
            return done(j, FALSE);
        shape |= PDRV_SHAPE_SAVED;
    }
    // The fill goes first so that the stroke lies on top of it. Style 1 is the alternate rule and
    // 2 the winding rule; the mix is split into its low byte and the one above, so 0x0D0D passes
    // 13 twice.
    if (fill && (!pdrv_set_draw_style(j, (options & FP_ALTERNATEMODE) ? 1 : 2) ||
                 !pdrv_emit_composite(j, fill_brush, origin, &shape, (int)(fill_mix & 0xFF), (int)((fill_mix >> 8) & 0xFF)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return done(j, FALSE);
    }
    if (stroke && (!pdrv_set_draw_style(j, 3) || !pdrv_emit_line_attrs(j, la, xo) ||
                   !pdrv_emit_composite(j, stroke_brush, origin, &shape, (int)(stroke_mix & 0xFF),
                                        (int)((stroke_mix >> 8) & 0xFF)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return done(j, FALSE);
    }
    return done(j, TRUE);
}

// The drawing entry points' common start: the PDEV, or null with the call's answer in *result
// (FALSE for a bad PDEV, TRUE while aborted or raw, nop_result for a mix that does nothing).
pdrv_job *drawing(SURFOBJ *so, MIX mix, BOOL nop_result, BOOL *result)
{
    pdrv_job *j = pdrv_of_surface(so);
    *result = FALSE;
    if (!j)
        return nullptr;
    *result = TRUE;
    if (j->abort || (j->flags & PDRV_JOB_RAW))
        return nullptr;
    // Only the low 16 bits are compared, so set upper bits do not hide a do-nothing mix.
    if ((mix & 0xFFFF) == mix_nop) {
        *result = nop_result;
        return nullptr;
    }
    return j;
}

void gradient_colour(const TRIVERTEX &v, float out[3])
{
    // An 8-bit level shifted into the high byte peaks at 0xFF00, or 65280: level 255 gives 1.0 and
    // level 128 gives 128/255.
    out[0] = (float)v.Red / 65280.0f;
    out[1] = (float)v.Green / 65280.0f;
    out[2] = (float)v.Blue / 65280.0f;
}

// The foot of the perpendicular from v onto the edge a-b.
void foot_point(int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t vx, int64_t vy, int64_t *px, int64_t *py)
{
    // Also catches a and b being the same point. Past the two early returns both differences are
    // nonzero, so the division below cannot be by zero.
    if (ax == bx) {
        *px = ax, *py = vy;
        return;
    }
    if (ay == by) {
        *px = vx, *py = ay;
        return;
    }
    // In doubles: the fixed-point products of page coordinates overflow 32 bits.
    double dx = (double)(bx - ax), dy = (double)(by - ay);
    // The position along the edge, 0 at a and 1 at b. For a (0,0), b (4,2) and v (0,5) it is 10 /
    // 20 = 0.5, which puts the foot at (2,1).
    double t = ((vx - ax) * dx + (vy - ay) * dy) / (dx * dx + dy * dy);
    *px = (int64_t)std::llround((double)ax + t * dx);
    *py = (int64_t)std::llround((double)ay + t * dy);
}

} // namespace

int pdrv_flush_pending(pdrv_job *j)
{
    pdrv_pending &p = j->pending;
    if (!p.on)
        return 1;
    // Cleared before writing, so a rectangle whose write fails is not tried again by the next
    // flush.
    p.on = 0;
    uint32_t state = j->clip_state;
    int number = j->clip_number;
    // The composite has to run under the clip recorded with the rectangle, not that of the call
    // forcing the flush, whose values are put back afterwards.
    j->clip_state = p.clip_state;
    j->clip_number = p.clip_number;
    FIX F = 16 * j->lay.px_h;
    uint32_t shape = PDRV_SHAPE_PATH | PDRV_SHAPE_PAGE;
    BRUSHOBJ brush = {p.colour, nullptr, 0};
    // The flipped bottom edge becomes the lower y. On a page 100 pixels high, top 160 and bottom
    // 320 give y = 1600 - 320 = 1280 and height 160.
    int ok = pdrv_emitf(j, "rect(%f,%f,%f,%f);\n", p.left, F - p.bottom, p.right - p.left, p.bottom - p.top) >= 0 &&
             pdrv_set_draw_style(j, 2) &&
             pdrv_emit_composite(j, &brush, nullptr, &shape, (int)(p.mix & 0xFF), (int)((p.mix >> 8) & 0xFF));
    j->clip_state = state;
    j->clip_number = number;
    if (!ok)
        SetLastError(ERROR_INVALID_PARAMETER);
    return ok;
}

int pdrv_emit_path(pdrv_job *j, PATHOBJ *path, int close, int stroke)
{
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (path->fl & PO_ELLIPSE)
        return emit_ellipse(j, path, stroke);
    // With a height of 100 pixels, a stroked point at pixel (10,20) becomes x = 160 + 8 = 168 and
    // y = 1600 - 320 - 8 = 1272.
    FIX F = 16 * j->lay.px_h, sx = stroke ? 8 : 0, sy = stroke ? -8 : 0;
    // The current point, carried from one record to the next so that a continued subpath can still
    // be written relative to it.
    FIX rx = 0, ry = 0;
    bool relative = false, any = false;
    PATHDATA d;
    PATHOBJ_vEnumStart(path);
    BOOL more;
    do {
        more = PATHOBJ_bEnum(path, &d);
        if (!d.count) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        any = true;
        ULONG first = 0;
        if (d.flags & PD_BEGINSUBPATH) {
            rx = d.pptfx[0].x + sx;
            ry = F - d.pptfx[0].y + sy;
            if (pdrv_emitf(j, "m(%f,%f);\n", rx, ry) < 0)
                return 0;
            // Relative operators are used from a subpath's start until it is closed; a record that
            // follows a close without a new start is written in absolute coordinates.
            relative = true;
            first = 1;
        }
        if (first < d.count) {
            bool curve = (d.flags & PD_BEZIERS) != 0;
            const char *open = curve ? (relative ? "rc(" : "c(") : (relative ? "rl(" : "l(");
            if (pdrv_emits(j, open) < 0)
                return 0;
            piece_writer w{j, (int)strlen(open)};
            FIX base_x = rx, base_y = ry;
            for (ULONG i = first; i < d.count; i++) {
                FIX x = d.pptfx[i].x + sx, y = F - d.pptfx[i].y + sy;
                if (relative)
                    w.put("", x - base_x, y - base_y, i == first);
                else
                    w.put("", x, y, i == first);
                // Relative points count from the last line point or every third curve point.
                if (!curve || (i - first) % 3 == 2) {
                    // After a start point, first is 1: points 1 and 2 are controls and point 3
                    // ends the curve, as (3 - 1) % 3 is 2. Points 4 to 6 then count from point 3.
                    base_x = x, base_y = y;
                }
                rx = x, ry = y;
            }
            if (!w.ok || pdrv_emits(j, ");\n") < 0)
                return 0;
            if (relative) {
                rx = base_x, ry = base_y;
            }
        }
        // A subpath is closed only at its end, when GDI flags it or the caller asks for it, as
        // DrvPaint does for the clip outline.
        if ((d.flags & PD_ENDSUBPATH) && ((d.flags & PD_CLOSEFIGURE) || close)) {
            if (pdrv_emits(j, "ce();\n") < 0)
                return 0;
            relative = false;
        }
    } while (more);
    if (!any) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}

extern "C" {

BOOL DrvFillPath(SURFOBJ *so, PATHOBJ *path, CLIPOBJ *clip, BRUSHOBJ *brush, POINTL *origin, MIX mix, FLONG options)
{
    BOOL result;
    pdrv_job *j = drawing(so, mix, TRUE, &result);
    if (!j)
        return result;
    return draw_path(j, path, clip, nullptr, nullptr, nullptr, brush, origin, mix, 0, options);
}

BOOL DrvStrokePath(SURFOBJ *so, PATHOBJ *path, CLIPOBJ *clip, XFORMOBJ *xo, BRUSHOBJ *brush, POINTL *origin,
                   LINEATTRS *la, MIX mix)
{
    BOOL result;
    pdrv_job *j = drawing(so, mix, TRUE, &result);
    if (!j)
        return result;
    return draw_path(j, path, clip, xo, brush, la, nullptr, origin, 0, mix, 0);
}

BOOL DrvStrokeAndFillPath(SURFOBJ *so, PATHOBJ *path, CLIPOBJ *clip, XFORMOBJ *xo, BRUSHOBJ *stroke, LINEATTRS *la,
                          BRUSHOBJ *fill, POINTL *origin, MIX fill_mix, FLONG options)
{
    BOOL result;
    // A fill mix that does nothing answers FALSE here, unlike in the other calls, because the
    // stroke would still have to be drawn.
    pdrv_job *j = drawing(so, fill_mix, FALSE, &result);
    if (!j)
        return result;
    return draw_path(j, path, clip, xo, stroke, la, fill, origin, fill_mix, 0x0D0D, options);
}

BOOL DrvPaint(SURFOBJ *so, CLIPOBJ *clip, BRUSHOBJ *brush, POINTL *origin, MIX mix)
{
    BOOL result;
    pdrv_job *j = drawing(so, mix, TRUE, &result);
    if (!j)
        return result;
    if (!pdrv_mark_page(j))
        return TRUE;
    if (!pdrv_flush_pending(j))
        return FALSE;
    PATHOBJ *outline = CLIPOBJ_ppoGetPath(clip);
    if (!outline)
        return FALSE;
    // The clip outline is itself the shape being painted, so no clip is applied on top of it.
    j->clip_state = 0;
    uint32_t shape = PDRV_SHAPE_PATH | PDRV_SHAPE_PAGE;
    BOOL ok = pdrv_set_antialias(j, 0) && pdrv_emit_path(j, outline, 1, 0) && pdrv_set_draw_style(j, 1) &&
              pdrv_emit_composite(j, brush, origin, &shape, (int)(mix & 0xFF), (int)((mix >> 8) & 0xFF));
    // The path from CLIPOBJ_ppoGetPath belongs to this call and is released whether or not the
    // writes succeeded.
    EngDeletePath(outline);
    if (!ok)
        SetLastError(ERROR_INVALID_PARAMETER);
    return ok;
}

BOOL DrvGradientFill(SURFOBJ *so, CLIPOBJ *clip, XLATEOBJ *xlate, TRIVERTEX *v, ULONG nv, void *mesh, ULONG nm,
                     RECTL *extents, POINTL *dither_origin, ULONG mode)
{
    (void)xlate, (void)dither_origin;
    BOOL result;
    // Gradient calls carry no mix, so a plain copy mix is passed to get past the do-nothing test.
    pdrv_job *j = drawing(so, 0x0D0D, TRUE, &result);
    if (!j)
        return result;
    if (!v || !mesh || mode > GRADIENT_FILL_TRIANGLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!pdrv_mark_page(j))
        return TRUE;
    if (!pdrv_flush_pending(j))
        return FALSE;
    pdrv_emit_clip(j, clip, extents);
    bool ok = pdrv_set_draw_style(j, 2);
    LONG H = j->lay.px_h;
    float one = 1;
    for (ULONG m = 0; ok && m < nm; m++) {
        if (mode == GRADIENT_FILL_TRIANGLE) {
            const GRADIENT_TRIANGLE &t = ((const GRADIENT_TRIANGLE *)mesh)[m];
            ULONG ix[3] = {t.Vertex1, t.Vertex2, t.Vertex3};
            // Indices are checked before v is read. Mesh entries ahead of a bad one have already
            // been written by then.
            if (ix[0] >= nv || ix[1] >= nv || ix[2] >= nv) {
                ok = false;
                break;
            }
            ok = pdrv_emitf(j, "m(%d,%d);\n", v[ix[0]].x, H - v[ix[0]].y) >= 0 &&
                 pdrv_emitf(j, "l(%d,%d);\n", v[ix[1]].x, H - v[ix[1]].y) >= 0 &&
                 pdrv_emitf(j, "l(%d,%d);\n", v[ix[2]].x, H - v[ix[2]].y) >= 0 && pdrv_emits(j, "ce();\npth=p();\n") >= 0;
            // Paints the triangle once per corner in that corner's colour, with opacity falling
            // from 1 at the corner to 0 at the opposite edge. The three weights add up to 1 at any
            // inside point, a third each at the centroid, so summing the passes blends the colours
            // linearly.
            for (int k = 0; ok && k < 3; k++) {
                const TRIVERTEX &a = v[ix[(k + 1) % 3]], &b = v[ix[(k + 2) % 3]], &c = v[ix[k]];
                float rgb[3];
                gradient_colour(c, rgb);
                int64_t px, py;
                foot_point(a.x, H - (int64_t)a.y, b.x, H - (int64_t)b.y, c.x, H - (int64_t)c.y, &px, &py);
                ok = pdrv_emitf(j, "gc(%F,%F,%F);\n", &rgb[0], &rgb[1], &rgb[2]) >= 0 &&
                     pdrv_emitf(j, "go(%F,%d,%d,0,%d,%d);\n", &one, c.x, H - c.y, (int32_t)px, (int32_t)py) >= 0 &&
                     pdrv_emits(j, k == 0 ? "src=d(pth);\n" : "src plusc= pth;\n") >= 0;
            }
            ok = ok && pdrv_emits(j, "page:=src") >= 0 && pdrv_emit_clip_ending(j) >= 0;
        } else {
            const GRADIENT_RECT &r = ((const GRADIENT_RECT *)mesh)[m];
            if (r.UpperLeft >= nv || r.LowerRight >= nv) {
                ok = false;
                break;
            }
            const TRIVERTEX &u = v[r.UpperLeft], &l = v[r.LowerRight];
            // The end of the gradient axis. From (0,0) to (100,50), a horizontal fill ends at
            // (100,0) and a vertical one at (0,50).
            LONG ex = mode == GRADIENT_FILL_RECT_H ? l.x : u.x, ey = mode == GRADIENT_FILL_RECT_H ? u.y : l.y;
            float cu[3], cl[3];
            gradient_colour(u, cu);
            gradient_colour(l, cl);
            ok = pdrv_emitf(j, "gc(%F,%F,%F,%d,%d,", &cu[0], &cu[1], &cu[2], u.x, H - u.y) >= 0 &&
                 pdrv_emitf(j, "%F,%F,%F,%d,%d);\n", &cl[0], &cl[1], &cl[2], ex, H - ey) >= 0 &&
                 pdrv_emitf(j, "go(%F,%d,%d,%F,%d,%d);\n", &one, u.x, H - u.y, &one, ex, H - ey) >= 0 &&
                 pdrv_emit_rect(j, std::min(u.x, l.x), H - std::max(u.y, l.y), std::abs(l.x - u.x), std::abs(l.y - u.y)) &&
                 pdrv_emits(j, "page:=d(p())") >= 0 && pdrv_emit_clip_ending(j) >= 0;
        }
    }
    // The gc and go statements replaced the colour and opacity in the script, so the remembered
    // values are dropped and cannot be mistaken for current ones.
    j->clip_state = 0;
    j->attrs.colour_known = 0;
    j->attrs.opacity = -1;
    if (!ok)
        SetLastError(ERROR_INVALID_PARAMETER);
    return ok;
}

} // extern "C"
