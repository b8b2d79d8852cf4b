// Image size and placement on paper.
//
// Frame: millimetres, x to the right and y upwards from the sheet's bottom-left corner, for the
// image area, the sheets and their printable rectangles.  A paper is "turned" when its long side
// must run the other way to match the page's orientation; the placed rectangle then lives on the
// turned sheet (width = the stored height).  Every candidate is scored, the best chosen by the
// rules below, and its placed rectangle cut to the printable box, or scaled into it, gives the
// page's size in device pixels, its offset on the sheet and the matrix from image-area
// millimetres to device pixels.
#include "pfvra/pri/pri_place.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/icc/icc.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/pri/pri.h"

namespace {

struct rect {
    f64 x0, y0, x1, y1;
};

f64 width_of(const rect &r) { return r.x1 - r.x0; }
f64 height_of(const rect &r) { return r.y1 - r.y0; }

f64 overlap(const rect &a, const rect &b)
{
    f64 w = fmin(a.x1, b.x1) - fmax(a.x0, b.x0), h = fmin(a.y1, b.y1) - fmax(a.y0, b.y0);
    return w > 0 && h > 0 ? w * h : 0;
}

enum { CENTRE_ON = 0, CENTRE_OFF = 1, CENTRE_AUTO = 2 };

struct params {
    rect area;
    f64 W, H;            // demanded paper size, 0 when none
    int orientation;     // 0 portrait, 1 landscape
    int centre;
    const char *type;    // null when none
    int demand;
    int scale;
};

struct candidate {
    rect placed;
    f64 used_w, used_h;
    f64 score;
    int acceptable, preferred, size_matches, turned, centred;
};

// A number parameter that must be finite; absent counts as 0.
int area_value(const char *name, f64 *v)
{
    *v = 0;
    pri_get_param(name, nullptr, v);
    return 1;
}

int bad_text(int code, const char *name, const char *text) { return err_issue_ss(code, name, text), 0; }
int bad_number(int code, const char *name, f64 v) { return err_issue_sg(code, name, v), 0; }

// A text parameter with a fixed set of words; absent gives def.  A number is refused.
int word_param(const char *name, const char *const *words, int n, int def, int code, int *out)
{
    const char *text = nullptr;
    f64 v = 0;
    *out = def;
    if (!pri_get_param(name, &text, &v))
        return 1;
    if (!text)
        return bad_number(code, name, v);
    for (int i = 0; i < n; i++)
        if (strcmp(text, words[i]) == 0) {
            *out = i;
            return 1;
        }
    return bad_text(code, name, text);
}

int flag_param(const char *name, int *out)
{
    const char *text = nullptr;
    f64 v = 0;
    *out = 0;
    if (!pri_get_param(name, &text, &v))
        return 1;
    if (text)
        return bad_text(ERR_PRI_FLAG, name, text);
    if (v != 0 && v != 1)
        return bad_number(ERR_PRI_FLAG, name, v);
    *out = (int)v;
    return 1;
}

int size_param(const char *name, bool *present, f64 *out)
{
    const char *text = nullptr;
    f64 v = 0;
    *out = 0;
    *present = pri_get_param(name, &text, &v) != 0;
    if (!*present)
        return 1;
    if (text)
        return bad_text(ERR_PRI_PAPER_SIZE, name, text);
    if (!(v > 0) || !std::isfinite(v))
        return bad_number(ERR_PRI_PAPER_SIZE, name, v);
    *out = (f32)v;
    return 1;
}

int read_area(params *p)
{
    static const char *const names[4] = {"image_area_min_x", "image_area_min_y", "image_area_max_x", "image_area_max_y"};
    f64 v[4];
    for (int i = 0; i < 4; i++) {
        area_value(names[i], &v[i]);
        if (!std::isfinite(v[i]))
            return bad_number(ERR_PRI_IMAGE_AREA, names[i], v[i]);
    }
    // A minimum must lie below its maximum; zero and negative sizes are refused here.
    if (!(v[0] < v[2]))
        return bad_number(ERR_PRI_IMAGE_AREA, names[0], v[0]);
    if (!(v[1] < v[3]))
        return bad_number(ERR_PRI_IMAGE_AREA, names[1], v[1]);
    // Lengths are single precision here, as in the paper tables: a page of the paper's own size
    // then fits it exactly.
    p->area = {(f32)v[0], (f32)v[1], (f32)v[2], (f32)v[3]};
    return 1;
}

int read_params(params *p)
{
    static const char *const orientations[3] = {"portrait", "landscape", "auto"};
    static const char *const centres[3] = {"on", "off", "auto"};
    if (!read_area(p))
        return 0;
    bool has_w, has_h;
    if (!size_param("paper_width", &has_w, &p->W) || !size_param("paper_height", &has_h, &p->H))
        return 0;
    if (has_w != has_h)
        return err_issue_s(ERR_PRI_PAPER_SIZE_PAIR, has_w ? "paper_height" : "paper_width"), 0;
    int o;
    if (!word_param("paper_orientation", orientations, 3, 2, ERR_PRI_ORIENTATION, &o) ||
        !word_param("center_image", centres, 3, CENTRE_AUTO, ERR_PRI_CENTER, &p->centre))
        return 0;
    p->orientation = o == 2 ? (width_of(p->area) > height_of(p->area) ? 1 : 0) : o;
    const char *type = nullptr;
    f64 v = 0;
    p->type = nullptr;
    if (pri_get_param("paper_type", &type, &v)) {
        if (!type)
            return bad_number(ERR_PRI_PAPER_TYPE, "paper_type", v);
        p->type = type;
    }
    return flag_param("demand_paper", &p->demand) && flag_param("scale_to_fit", &p->scale);
}

int check_paper(const pri_paper &q)
{
    bool ok = std::isfinite(q.width) && std::isfinite(q.height) && q.width > 0 && q.height > 0 &&
              std::isfinite(q.x_min) && std::isfinite(q.y_min) && std::isfinite(q.x_max) && std::isfinite(q.y_max) &&
              q.x_min <= q.x_max && q.y_min <= q.y_max;
    if (!ok)
        return err_issue_sff(ERR_PRI_PAPER_ENTRY, q.name ? q.name : "", q.width, q.height), 0;
    return 1;
}

void centre_on(rect *r, f64 w, f64 h)
{
    f64 rw = width_of(*r), rh = height_of(*r);
    r->x0 = (w - rw) / 2;
    r->x1 = r->x0 + rw;
    r->y0 = (h - rh) / 2;
    r->y1 = r->y0 + rh;
}

bool near(f64 a, f64 b) { return fabs(a - b) <= 0.5; }

// Scores one paper: orientation, placement, acceptance, preference and how well the page covers
// the printable box.
candidate score(const params &p, const pri_paper &q)
{
    candidate c = {};
    f64 sw = q.width, sh = q.height;
    c.turned = !(sw == sh || (sw < sh && p.orientation == 0) || (sw > sh && p.orientation == 1));
    c.used_w = c.turned ? sh : sw;
    c.used_h = c.turned ? sw : sh;
    c.placed = p.area;
    if (p.centre == CENTRE_ON) {
        centre_on(&c.placed, c.used_w, c.used_h);
        c.centred = 1;
    }
    bool given = p.W != 0 && p.H != 0;
    bool exact = near(p.W, sw) && near(p.H, sh);
    bool either = exact || (near(p.W, sh) && near(p.H, sw));
    bool is_auto = p.type && strcmp(p.type, "auto") == 0;
    bool named = p.type && q.name && strcmp(p.type, q.name) == 0;
    if (!p.type || is_auto)
        c.acceptable = !p.demand || p.W == 0 || p.H == 0 || exact;
    else
        c.acceptable = !p.demand || named;
    c.preferred = !p.type ? given && exact : !is_auto && named;
    c.size_matches = given && either;

    const rect box = {q.x_min, q.y_min, q.x_max, q.y_max};  // as stored
    const rect &r = c.placed;
    bool off = r.x0 < 0 || r.x0 > c.used_w || r.x1 > c.used_w || r.y0 < 0 || r.y0 > c.used_h || r.y1 > c.used_h;
    if (p.centre == CENTRE_AUTO && (off || !c.preferred)) {
        centre_on(&c.placed, c.used_w, c.used_h);
        c.centred = 1;
    }
    f64 covered = overlap(c.placed, box);
    f64 spare = width_of(box) * height_of(box) - covered;
    f64 excess = off ? width_of(c.placed) * height_of(c.placed) - covered : 0;
    f64 sheet = c.used_w * c.used_h;
    if (!p.type && p.W == 0 && p.H == 0)
        c.score = excess > 0.1 ? -excess / sheet : covered / sheet;
    else
        c.score = (covered - excess - spare) / sheet;
    return c;
}

// Neither preferred: a size match, then the higher score, then an unturned paper.
bool better(const candidate &c, const candidate &best)
{
    if (c.size_matches != best.size_matches)
        return c.size_matches;
    if (c.score != best.score)
        return c.score > best.score;
    return !c.turned && best.turned;
}

bool replaces(const params &p, const candidate &c, int i, const candidate &best, int b, const i32 *list_a,
              const i32 *list_b)
{
    bool a_c = list_a && list_a[i], a_b = list_a && list_a[b];
    if (!best.acceptable || (list_b && list_b[i] && !list_b[b]))
        return true;
    if (c.preferred) {
        if (best.preferred)
            return (a_b && !a_c) || better(c, best);
        return !(a_c && !a_b && best.size_matches && !p.demand);
    }
    if (best.preferred)
        return a_b && !a_c && c.size_matches && !p.demand;
    return better(c, best);
}

bool fits_i32(f64 v) { return v >= -2147483648.0 && v <= 2147483647.0; }

} // namespace

int pri_place_image(i32 *width, i32 *height, i32 *x_offset, i32 *y_offset, f64 *matrix, i32 *paper_index,
                    f32 x_res, f32 y_res, i32 paper_count, const pri_paper *papers, const i32 *list_a,
                    const i32 *list_b)
{
    params p;
    if (!read_params(&p))
        return 0;
    if (!(x_res > 0) || !(y_res > 0) || !std::isfinite(x_res) || !std::isfinite(y_res))
        return err_issue_sff(ERR_PRI_RESOLUTION, "resolution_x, resolution_y", x_res, y_res), 0;
    for (i32 i = 0; i < paper_count; i++)
        if (!check_paper(papers[i]))
            return 0;
    if (paper_count <= 0) {
        *paper_index = -1;
        return 1;
    }
    candidate best = score(p, papers[0]);
    i32 b = 0;
    for (i32 i = 1; i < paper_count; i++) {
        candidate c = score(p, papers[i]);
        if (c.acceptable && replaces(p, c, i, best, b, list_a, list_b)) {
            best = c;
            b = i;
        }
    }
    if (!best.acceptable) {
        *paper_index = -1;
        return 1;
    }
    if (list_b && !list_b[b]) {
        *paper_index = -2;
        return 1;
    }
    const pri_paper &q = papers[b];
    f64 xr = x_res, yr = y_res;
    f64 sheet_h = best.used_h;
    // The printable box in the orientation used.
    rect box = best.turned ? rect{q.height - q.y_max, q.x_min, q.height - q.y_min, q.x_max}
                           : rect{q.x_min, q.y_min, q.x_max, q.y_max};
    rect r = best.placed;
    f64 s = 1, dx = r.x0 - p.area.x0, dy = r.y0 - p.area.y0;
    if (!p.scale) {
        r = {fmax(r.x0, box.x0), fmax(r.y0, box.y0), fmin(r.x1, box.x1), fmin(r.y1, box.y1)};
        if (!(r.x0 < r.x1) || !(r.y0 < r.y1)) {
            // Nothing of the page lies in the printable box: an empty page.
            f64 empty[2][6] = {{xr, 0, 0, -yr, 0, yr * sheet_h}, {0, yr, xr, 0, 0, 0}};
            memcpy(matrix, empty[best.turned], sizeof empty[0]);
            *width = *height = *x_offset = *y_offset = 0;
            *paper_index = b;
            return 1;
        }
    } else {
        f64 iw = width_of(p.area), ih = height_of(p.area);
        if (iw < 1e-10)
            return err_issue_g(ERR_PRI_AREA_NARROW, iw), 0;
        if (ih < 1e-10)
            return err_issue_g(ERR_PRI_AREA_LOW, ih), 0;
        if (best.centred) {
            f64 mx = fmax(box.x0, best.used_w - box.x1), my = fmax(box.y0, sheet_h - box.y1);
            box = {mx, my, best.used_w - mx, sheet_h - my};
        }
        s = fmin(width_of(box) / iw, height_of(box) / ih);
        f64 cx = (r.x0 + r.x1) / 2, cy = (r.y0 + r.y1) / 2;
        r = {cx + s * (r.x0 - cx), cy + s * (r.y0 - cy), cx + s * (r.x1 - cx), cy + s * (r.y1 - cy)};
        dx = s * dx + (1 - s) * cx;
        dy = s * dy + (1 - s) * cy;
        f64 mx = r.x0 < box.x0 ? box.x0 - r.x0 : r.x1 > box.x1 ? box.x1 - r.x1 : 0;
        f64 my = r.y0 < box.y0 ? box.y0 - r.y0 : r.y1 > box.y1 ? box.y1 - r.y1 : 0;
        r = {r.x0 + mx, r.y0 + my, r.x1 + mx, r.y1 + my};
        dx += mx;
        dy += my;
    }
    f64 m[6], off_x, off_y, w, h;
    if (!best.turned) {
        f64 mm[6] = {xr * s, 0, 0, -yr * s, xr * dx, yr * (sheet_h - dy)};
        memcpy(m, mm, sizeof m);
        off_x = trunc(xr * r.x0 + 0.5);
        off_y = trunc(yr * (sheet_h - r.y1) + 0.5);
        w = floor(xr * width_of(r) + 0.01);
        h = floor(yr * height_of(r) + 0.01);
    } else {
        f64 mm[6] = {0, yr * s, xr * s, 0, xr * dy, yr * dx};
        memcpy(m, mm, sizeof m);
        off_x = trunc(xr * r.y0 + 0.5);
        off_y = trunc(yr * r.x0 + 0.5);
        w = floor(xr * height_of(r) + 0.01);
        h = floor(yr * width_of(r) + 0.01);
    }
    if (!fits_i32(off_x) || !fits_i32(off_y) || !fits_i32(w) || !fits_i32(h))
        return err_issue_gg(ERR_PRI_PAGE_TOO_LARGE, w, h), 0;
    m[4] -= off_x;
    m[5] -= off_y;
    memcpy(matrix, m, sizeof m);
    *x_offset = (i32)off_x;
    *y_offset = (i32)off_y;
    *width = w < 1 ? 1 : (i32)w;
    *height = h < 1 ? 1 : (i32)h;
    *paper_index = b;
    return 1;
}

int pri_place_error(void) { return err_issue(ERR_PRI_NO_PAPER_FITS); }

int pri_is_csc_name(const char *name, const char *ext)
{
    if (!name || !ext)
        return 0;
    if (strncmp(name, "[pf]", 4) == 0)
        name += 4;
    const char *p = name;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
        p++;
    if (p == name || *p != '.')
        return 0;
    return strcasecmp(*ext == '.' ? p : p + 1, ext) == 0;
}

// A "[pf]" table name cannot leave the library's folder (no separators, no ".."), and a job may
// always read the library's own tables; every other name is checked against the job's roots.
csc_converter *pri_load_color_map(const char *name)
{
    int table = pri_is_csc_name(name, "csc");
    if (!(table && strncmp(name, "[pf]", 4) == 0) && !cnf_check(name, "rb"))
        return nullptr;
    return csc_load_file_from(table ? rip.system_chain : rip.general_chain, name);
}
