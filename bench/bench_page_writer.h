// Pages for the whole-job benchmarks, each written twice: as a Plenfold script for pfrun and as
// PostScript for Ghostscript, drawing the same things at the same places on an A4 page.  Shapes
// come in the blob page's pixels (400 dpi, y down, see bench_blob_page.h) and are written in
// millimetres (y up) for the script and in points for PostScript, so a page is the same at every
// resolution.  Text uses the Liberation faces that the machine's "Times New Roman", "Arial" and
// "Courier New" are, given to Ghostscript by file through a font map.
#pragma once
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_blob_page.h"

namespace pw {

const double px_per_mm = 400 / 25.4, pt_per_mm = 72 / 25.4;
const double page_w_mm = 210, page_h_mm = 297;

// A face as the script names it, the PostScript name the font map gives it and its file.
struct face {
    const char *script_name, *ps_name, *file;
};
const face faces[] = {
    {"[font]Times New Roman", "LiberationSerif", "LiberationSerif-Regular.ttf"},
    {"[font]Arial", "LiberationSans", "LiberationSans-Regular.ttf"},
    {"[font]Courier New", "LiberationMono", "LiberationMono-Regular.ttf"},
    {"[font]family=Times New Roman;weight=700", "LiberationSerif-Bold", "LiberationSerif-Bold.ttf"},
};
const char *const font_folder = "/usr/share/fonts/truetype/liberation2/";

inline std::string fontmap(void)
{
    std::string s;
    for (const face &f : faces)
        s += "/" + std::string(f.ps_name) + " (" + font_folder + f.file + ") ;\n";
    return s;
}

inline std::string num(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%.4f", v);
    return b;
}

// A blob point (pixels, y down) in millimetres (y up), for the script.
inline std::string mm(double x, double y)
{
    return num(x / px_per_mm) + ", " + num(page_h_mm - y / px_per_mm);
}

// The same point in points, for PostScript.
inline std::string pt(double x, double y)
{
    return num(x / px_per_mm * pt_per_mm) + " " + num((page_h_mm - y / px_per_mm) * pt_per_mm);
}

// `count` lines of words from a fixed list, `chars` characters each.
inline std::vector<std::string> make_lines(int count, int chars)
{
    static const char *const words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing",
                                        "elit", "sed", "do", "eiusmod", "tempor", "incididunt", "ut", "labore",
                                        "et", "dolore", "magna", "aliqua", "Enim", "ad", "minim", "veniam",
                                        "quis", "nostrud", "exercitation", "ullamco", "laboris", "nisi",
                                        "aliquip", "ex", "ea", "commodo", "consequat", "Duis", "aute", "irure",
                                        "in", "reprehenderit", "voluptate", "velit", "esse", "cillum", "fugiat",
                                        "nulla", "pariatur", "Excepteur", "sint", "occaecat", "cupidatat"};
    std::mt19937 rng(58);
    std::vector<std::string> lines;
    for (int i = 0; i < count; i++) {
        std::string l;
        while (l.size() < (size_t)chars)
            l += std::string(l.empty() ? "" : " ") + words[rng() % (sizeof words / sizeof *words)];
        lines.push_back(l.substr(0, chars));
    }
    return lines;
}

// An RGB image of smooth colour gradients with a little noise, row by row from the top.
inline std::vector<u8> make_image(int w, int h, unsigned seed)
{
    std::vector<u8> px((size_t)w * h * 3);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            u8 *p = &px[((size_t)y * w + x) * 3];
            int n = (int)(rng() % 17) - 8;
            p[0] = (u8)std::clamp(x * 255 / w + n, 0, 255);
            p[1] = (u8)std::clamp(y * 255 / h + n, 0, 255);
            p[2] = (u8)std::clamp(128 + (int)(100 * std::sin((x + y) * 0.01)) + n, 0, 255);
        }
    return px;
}

// An uncompressed RGB TIFF of `px`, recording `per_mm` pixels per millimetre, in strips of
// `strip_rows` rows (0: libtiff's default, strips of about 8 KB, as most programs write them).
inline int write_tiff(const std::string &file, const std::vector<u8> &px, int w, int h, double per_mm,
                      int strip_rows)
{
    TIFF *t = TIFFOpen(file.c_str(), "w");
    if (!t)
        return 0;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, strip_rows > 0 ? (uint32_t)strip_rows : TIFFDefaultStripSize(t, 0));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, (float)(per_mm * 10));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, (float)(per_mm * 10));
    int ok = 1;
    for (int y = 0; y < h && ok; y++)
        ok = TIFFWriteScanline(t, (void *)&px[(size_t)y * w * 3], y, 0) >= 0;
    TIFFClose(t);
    return ok;
}

// ---- Plenfold ----

// The job's head: the "tiff" device at `dpi`, antialiased with 4 samples, its pages to `out`
// (with %s for the page), rendered in `space` ("" for the default), then an A4 document.
inline std::string pf_head(double dpi, const std::string &out, const std::string &space)
{
    std::string res = num(dpi / 25.4);
    return "#!Plenfold\n#[device tiff\n"
           "set_dev_param(\"resolution_x\", " + res + "); set_dev_param(\"resolution_y\", " + res + ");\n"
           "set_dev_param(\"antialias\", 1); set_dev_param(\"antialias_samples\", 4);\n"
           "set_dev_param(\"render_filename\", \"" + out + "\");\n" +
           (space.empty() ? "" : "set_render_color_space(\"" + space + "\");\n") +
           "#]device\n#[document 0 0 210 297\n";
}

// Each blob filled in its colour and opacity and, when `stroked`, outlined in black; the page
// declares `q` first.
inline std::string pf_blobs(const std::vector<blob> &blobs, size_t from, size_t to, bool stroked)
{
    std::string s = stroked ? "gc_stroke_width(0.15);\n" : "";
    for (size_t k = from; k < to; k++) {
        const blob &b = blobs[k];
        s += "gc(" + num(b.rgba[0]) + ", " + num(b.rgba[1]) + ", " + num(b.rgba[2]) + "); go(" + num(b.rgba[3]) +
             "); m(" + mm(b.pts[0], b.pts[1]) + ");";
        for (size_t i = 2; i + 5 < b.pts.size(); i += 6)
            s += " c(" + mm(b.pts[i], b.pts[i + 1]) + ", " + mm(b.pts[i + 2], b.pts[i + 3]) + ", " +
                 mm(b.pts[i + 4], b.pts[i + 5]) + ");";
        s += stroked ? " ce(); q = p(); page := d(q);\n"
                       "gs(); gc(0, 0, 0); go(1); gc_draw_style(\"stroked\"); page := d(q); gr();\n"
                     : " ce(); page := d(p());\n";
    }
    return s;
}

// The image file `file` (100 mm across) turned by `turn` radians about the page's centre.
inline std::string pf_turned_image(const std::string &file, double turn)
{
    return "sx(); translate(105, 148.5); rotate(" + num(turn) + "); translate(-50, -50);\n"
           "page := d(image(\"" + file + "\")); rx();\n";
}

// Lines of text in black from (x, top) down, `lead` mm apart.
inline std::string pf_text(const std::vector<std::string> &lines, const face &f, double size, double x, double top,
                           double lead)
{
    std::string s = "gc(0, 0, 0); go(1); gc_font(load_font(\"" + std::string(f.script_name) + "\"), " + num(size) +
                    ");\n";
    for (size_t i = 0; i < lines.size(); i++)
        s += "m(" + num(x) + ", " + num(top - i * lead) + "); page := d(text(\"" + lines[i] + "\"));\n";
    return s;
}

// ---- PostScript ----

inline std::string ps_head(void)
{
    return "%!PS\n<< /PageSize [" + num(page_w_mm * pt_per_mm) + " " + num(page_h_mm * pt_per_mm) +
           "] >> setpagedevice\n";
}

// The procedures that pf_blobs' twin uses: blob (filled, outlined), tblob (the same translucent),
// fblob and ftblob (filled only).
inline std::string ps_blob_procs(void)
{
    return num(0.15 * pt_per_mm) + " setlinewidth\n"
           "/blob { gsave setrgbcolor fill grestore gsave 0 0 0 setrgbcolor stroke grestore newpath } def\n"
           "/tblob { gsave setrgbcolor .5 .setfillconstantalpha fill grestore 1 .setfillconstantalpha "
           "gsave 0 0 0 setrgbcolor stroke grestore newpath } def\n"
           "/fblob { setrgbcolor fill } def\n"
           "/ftblob { setrgbcolor .5 .setfillconstantalpha fill 1 .setfillconstantalpha } def\n";
}

inline std::string ps_blobs(const std::vector<blob> &blobs, size_t from, size_t to, bool stroked)
{
    std::string s;
    for (size_t k = from; k < to; k++) {
        const blob &b = blobs[k];
        s += pt(b.pts[0], b.pts[1]) + " moveto";
        for (size_t i = 2; i + 5 < b.pts.size(); i += 6)
            s += " " + pt(b.pts[i], b.pts[i + 1]) + " " + pt(b.pts[i + 2], b.pts[i + 3]) + " " +
                 pt(b.pts[i + 4], b.pts[i + 5]) + " curveto";
        s += " closepath " + num(b.rgba[0]) + " " + num(b.rgba[1]) + " " + num(b.rgba[2]) + " " +
             (stroked ? "" : "f") + (b.rgba[3] < 1 ? "tblob\n" : "blob\n");
    }
    return s;
}

// The raw RGB file `file` (`side` pixels square) as pf_turned_image draws its TIFF twin.
inline std::string ps_turned_image(const std::string &file, int side, double turn)
{
    std::string n = std::to_string(side);
    return "gsave " + num(105 * pt_per_mm) + " " + num(148.5 * pt_per_mm) + " translate " + num(turn * 180 / M_PI) +
           " rotate " + num(-50 * pt_per_mm) + " " + num(-50 * pt_per_mm) + " translate " + num(100 * pt_per_mm) +
           " dup scale\n"
           "/data (" + file + ") (r) file def\n" +
           n + " " + n + " 8 [" + n + " 0 0 -" + n + " 0 " + n + "] data false 3 colorimage grestore\n";
}

inline std::string ps_text(const std::vector<std::string> &lines, const face &f, double size, double x, double top,
                           double lead)
{
    std::string s = "0 0 0 setrgbcolor /" + std::string(f.ps_name) + " findfont " + num(size * pt_per_mm) +
                    " scalefont setfont\n";
    for (size_t i = 0; i < lines.size(); i++)
        s += num(x * pt_per_mm) + " " + num((top - i * lead) * pt_per_mm) + " moveto (" + lines[i] + ") show\n";
    return s;
}

}  // namespace pw
