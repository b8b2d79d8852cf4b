// Test and benchmark support for the hinting interpreter: a small reader of the tables it needs
// and a loader that builds point lists and hints them the way the glyph loader does (simple
// glyphs, and composites with their components hinted first), so that the interpreter can be
// driven without the TrueType driver.  Header only: the benchmark includes it too.
#pragma once
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/ttf/ttf_hint_int.h"

namespace hint_fixture {

inline unsigned be16(const unsigned char *p) { return (unsigned)p[0] << 8 | p[1]; }
inline int sbe16(const unsigned char *p) { return (int16_t)be16(p); }
inline unsigned be32(const unsigned char *p) { return be16(p) << 16 | be16(p + 2); }

// A point list with room for `capacity` points (phantoms included).
struct point_list {
    std::vector<unsigned char> bytes;
    ttf_point_list *list = nullptr;
    void make(int capacity)
    {
        bytes.assign(sizeof(ttf_point_list) + (size_t)capacity * sizeof(ttf_point), 0);
        list = (ttf_point_list *)bytes.data();
        list->capacity = capacity;
    }
};

struct font {
    std::string path;
    std::vector<unsigned char> data;
    std::vector<int16_t> cvt;
    std::vector<unsigned> loca;
    std::vector<int> advance, lsb;
    const unsigned char *glyf = nullptr;
    unsigned glyf_length = 0;
    int num_glyphs = 0;
    ttf_hint_font hf{};
    bool set_up = false;

    ~font()
    {
        if (set_up)
            ttf_hint_free(&hf);
    }

    const unsigned char *table(const char *tag, unsigned *length) const
    {
        unsigned n = be16(&data[4]);
        for (unsigned i = 0; i < n; i++) {
            const unsigned char *r = &data[12 + 16 * i];
            if (!memcmp(r, tag, 4)) {
                unsigned off = be32(r + 8), len = be32(r + 12);
                if (off > data.size() || len > data.size() - off)
                    return nullptr;
                *length = len;
                return &data[off];
            }
        }
        *length = 0;
        return nullptr;
    }

    // Reads the font and fills the interpreter's record; set_up() then runs the font program.
    bool read(const std::string &file)
    {
        path = file;
        FILE *f = fopen(file.c_str(), "rb");
        if (!f)
            return false;
        unsigned char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            data.insert(data.end(), buf, buf + n);
        fclose(f);
        unsigned len, hlen, mlen, hhlen, hmlen, llen;
        const unsigned char *head = table("head", &hlen), *maxp = table("maxp", &mlen);
        const unsigned char *hhea = table("hhea", &hhlen), *hmtx = table("hmtx", &hmlen);
        const unsigned char *lo = table("loca", &llen);
        glyf = table("glyf", &glyf_length);
        if (!head || !maxp || mlen < 32 || !hhea || !hmtx || !lo || !glyf)
            return false;
        num_glyphs = (int)be16(maxp + 4);
        hf.name = path.c_str();
        hf.units_per_em = (u16)be16(head + 18);
        hf.max_points = (u16)be16(maxp + 6);
        hf.max_contours = (u16)be16(maxp + 8);
        hf.max_composite_points = (u16)be16(maxp + 10);
        if (hf.max_composite_points < hf.max_points)
            hf.max_composite_points = hf.max_points;
        hf.max_component_depth = (u16)be16(maxp + 30);
        hf.max_twilight_points = (u16)be16(maxp + 16);
        hf.max_storage = (u16)be16(maxp + 18);
        hf.max_function_defs = (u16)be16(maxp + 20);
        hf.max_instruction_defs = (u16)be16(maxp + 22);
        hf.stack_size = be16(maxp + 24) + 1;
        bool long_loca = sbe16(head + 50) != 0;
        for (int i = 0; i <= num_glyphs; i++)
            loca.push_back(long_loca ? be32(lo + 4 * i) : be16(lo + 2 * i) * 2);
        unsigned metrics = be16(hhea + 34);
        for (int i = 0; i < num_glyphs; i++) {
            unsigned m = (unsigned)i < metrics ? i : metrics - 1;
            advance.push_back((int)be16(hmtx + 4 * m));
            lsb.push_back((unsigned)i < metrics ? sbe16(hmtx + 4 * i + 2) : sbe16(hmtx + 4 * metrics + 2 * (i - metrics)));
        }
        if (const unsigned char *c = table("cvt ", &len))
            for (unsigned i = 0; i + 1 < len; i += 2)
                cvt.push_back((int16_t)sbe16(c + i));
        hf.cvt = cvt.data();
        hf.cvt_count = (u32)cvt.size();
        hf.fpgm = table("fpgm", &len);
        hf.fpgm_length = len;
        hf.prep = table("prep", &len);
        hf.prep_length = len;
        return true;
    }

    bool set_up_hinting()
    {
        set_up = ttf_hint_setup(&hf) != 0;
        return set_up;
    }

    // Bytes of glyph g (empty when it has fewer than 10).
    const unsigned char *glyph_data(int g, unsigned *length) const
    {
        unsigned a = loca[g], b = loca[g + 1];
        if (b < a || b > glyf_length || b - a < 10) {
            *length = 0;
            return nullptr;
        }
        *length = b - a;
        return glyf + a;
    }

    int capacity() const { return hf.max_composite_points + 2; }
};

// Loads glyph g hinted at `ppem` pixels per em into a point list (its points followed by two
// phantoms).  The loading follows the reference rasteriser rather than the glyph loader where
// the two differ outside the interpreter, so that a comparison shows hinting differences only:
// the hinted phantom points are kept (they carry a program's side bearing and advance), a
// component marked "use my metrics" hands its hinted phantoms to the composite, the outline ends
// shifted by the hinted left phantom, and component offsets are rounded to 1/64 pixel, then (when
// asked, and only while hinting is on) to whole pixels with halves upwards.
// Answers false for a glyph the fixture does not load (scaled components, bad data).
struct loader {
    font &f;
    double ppem;
    double m[4];
    float request[3] = {0, (float)(72 / 25.4), 0};
    bool programs_off = false;   // the control value program switched hinting off
    std::vector<unsigned char> flags;   // of the simple glyph being read

    loader(font &fo, int size) : f(fo), ppem(size), m{(double)size, 0, 0, (double)size}
    {
        if (f.set_up && ttf_run_prep(&f.hf, m, request))
            programs_off = (f.hf.state->defaults.instruct_control & 1) != 0;
    }

    double scale(double units) const { return units * ppem / f.hf.units_per_em; }
    static double round_to(double v, double per_pixel)
    {
        double r = std::floor(std::fabs(v) * per_pixel + 0.5) / per_pixel;
        return v < 0 ? -r : r;
    }

    bool load(int g, ttf_point_list *l)
    {
        l->count = l->contours = 0;
        l->glyph = g;
        if (!load_glyph(g, l, 0))
            return false;
        double origin = l->points[l->count].x;
        for (int i = 0; i < l->count; i++)
            l->points[i].x -= origin;
        return true;
    }

    // Runs a program over points [start, count) and the phantoms, and keeps the phantoms as the
    // program left them.
    void hint_range(ttf_point_list *l, int start, const unsigned char *ins, unsigned len)
    {
        ttf_hint_glyph(&f.hf, l, start, m, ins, len, request);
        const ttf_hint_state *st = f.hf.state;
        int n = l->count - start;
        if (!programs_off)
            for (int k = 0; k < 2; k++)
                l->points[l->count + k] = {st->gcur[n + k].x / 64.0, st->gcur[n + k].y / 64.0, 0};
    }

    bool load_glyph(int g, ttf_point_list *l, int depth)
    {
        if (g < 0 || g >= f.num_glyphs || depth > 8)
            return false;
        unsigned len;
        const unsigned char *d = f.glyph_data(g, &len);
        int contours = d ? sbe16(d) : 0;
        int xmin = d ? sbe16(d + 2) : 0;
        if (contours < 0)
            return composite(g, d, len, l, depth);
        int start = l->count, n = 0;
        const unsigned char *ins = nullptr;
        unsigned ins_len = 0;
        if (contours > 0 && !simple(d, len, contours, l, &n, &ins, &ins_len))
            return false;
        if (start + n + 2 > l->capacity)
            return false;
        l->count = start + n;
        l->contours += contours;
        double shift = xmin - f.lsb[g];
        l->points[l->count] = {scale(shift), 0, 0};
        l->points[l->count + 1] = {scale(shift + f.advance[g]), 0, 0};
        hint_range(l, start, ins, ins_len);
        return true;
    }

    bool simple(const unsigned char *d, unsigned len, int contours, ttf_point_list *l, int *count,
                const unsigned char **ins, unsigned *ins_len)
    {
        unsigned at = 10 + 2 * contours;
        if (at + 2 > len)
            return false;
        int n = (int)be16(d + at - 2) + 1;
        if (l->count + n + 2 > l->capacity)
            return false;
        *ins_len = be16(d + at);
        *ins = d + at + 2;
        at += 2 + *ins_len;
        flags.resize((size_t)n);
        for (int i = 0; i < n;) {
            if (at >= len)
                return false;
            unsigned char fl = d[at++];
            flags[i++] = fl;
            if (fl & 8) {
                if (at >= len)
                    return false;
                for (int r = d[at++]; r > 0 && i < n; r--)
                    flags[i++] = fl;
            }
        }
        ttf_point *p = l->points + l->count;
        const double k = ppem / f.hf.units_per_em;
        for (int axis = 0; axis < 2; axis++) {
            int v = 0;
            unsigned char shortbit = axis ? 4 : 2, samebit = axis ? 0x20 : 0x10;
            for (int i = 0; i < n; i++) {
                unsigned char fl = flags[i];
                if (fl & shortbit) {
                    if (at >= len)
                        return false;
                    v += fl & samebit ? d[at] : -(int)d[at];
                    at++;
                } else if (!(fl & samebit)) {
                    if (at + 2 > len)
                        return false;
                    v += sbe16(d + at);
                    at += 2;
                }
                (axis ? p[i].y : p[i].x) = v * k;
            }
        }
        for (int i = 0; i < n; i++)
            p[i].flags = flags[i] & 1;
        for (int c = 0; c < contours; c++) {
            int end = (int)be16(d + 10 + 2 * c);
            if (end >= n)
                return false;
            p[end].flags |= TTF_POINT_CONTOUR_END;
        }
        *count = n;
        return true;
    }

    bool composite(int g, const unsigned char *d, unsigned len, ttf_point_list *l, int depth)
    {
        unsigned at = 10;
        unsigned flags;
        int start = l->count;
        bool my_metrics = false;
        ttf_point phantoms[2] = {};
        do {
            if (at + 4 > len)
                return false;
            flags = be16(d + at);
            int comp = (int)be16(d + at + 2);
            at += 4;
            int a1, a2;
            if (flags & 1) {
                a1 = sbe16(d + at), a2 = sbe16(d + at + 2);
                at += 4;
            } else {
                a1 = (int8_t)d[at], a2 = (int8_t)d[at + 1];
                at += 2;
            }
            if (flags & (0x08 | 0x40 | 0x80))
                return false;   // scaled components are not hinted; not compared here
            int before = l->count;
            if (!load_glyph(comp, l, depth + 1))
                return false;
            if (flags & 0x200) {
                my_metrics = true;
                phantoms[0] = l->points[l->count], phantoms[1] = l->points[l->count + 1];
            }
            double dx, dy;
            if (flags & 2) {
                dx = round_to(scale(a1), 64), dy = round_to(scale(a2), 64);
                if ((flags & 4) && !programs_off)
                    dx = std::floor(dx + 0.5), dy = std::floor(dy + 0.5);
            } else {
                if (a1 < 0 || a1 >= before || before + a2 >= l->count || a2 < 0)
                    return false;
                dx = l->points[a1].x - l->points[before + a2].x;
                dy = l->points[a1].y - l->points[before + a2].y;
            }
            for (int i = before; i < l->count; i++)
                l->points[i].x += dx, l->points[i].y += dy;
        } while (flags & 0x20);
        int xmin = sbe16(d + 2);
        l->points[l->count] = {scale(xmin - f.lsb[g]), 0, 0};
        l->points[l->count + 1] = {scale(xmin - f.lsb[g] + f.advance[g]), 0, 0};
        if (my_metrics)
            l->points[l->count] = phantoms[0], l->points[l->count + 1] = phantoms[1];
        if ((flags & 0x100) && at + 2 <= len && at + 2 + be16(d + at) <= len) {
            for (int i = start; i < l->count; i++)
                l->points[i].flags &= (u16)~(TTF_POINT_TOUCHED_X | TTF_POINT_TOUCHED_Y);
            hint_range(l, start, d + at + 2, be16(d + at));
        }
        return true;
    }
};

}  // namespace hint_fixture
