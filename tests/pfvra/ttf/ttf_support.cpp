#include "tests/pfvra/ttf/ttf_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "pfvra/fh/fh.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"

std::string ttf_file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string s;
    if (!in)
        return s;
    s.resize((size_t)in.tellg());
    in.seekg(0);
    in.read(s.data(), (std::streamsize)s.size());
    return in ? s : std::string();
}

int ttf_opened::open(std::string bytes, const std::string &name)
{
    close();
    bytes_ = std::move(bytes);
    char mem[32];
    const void *block = bytes_.data();
    int size = (int)bytes_.size();
    if (mfile_register(mem, 1, &block, &size) != 1 || !(file_ = stream_open(rip.general_chain, mem, "rb")))
        return -1;
    fh_font *out = nullptr;
    int r = ttf_open(&out, file_, nullptr, name.c_str());
    font_ = (ttf_font *)out;
    return r;
}

void ttf_opened::close()
{
    if (font_) {
        // The handler owns the character map once a font is loaded; here the test does.
        lib_free(font_->head.codes);
        font_->head.codes = nullptr;
        font_->head.ops->close(&font_->head);
    }
    if (file_)
        stream_close(file_);
    font_ = nullptr;
    file_ = nullptr;
}

FT_Library ttf_freetype(void)
{
    static FT_Library lib;
    if (!lib && FT_Init_FreeType(&lib) != 0)
        return nullptr;
    return lib;
}

std::string ttf_python(void)
{
    for (const char *p : {"/usr/bin/python3", "python3"}) {
        std::string cmd = std::string(p) + " -c 'import fontTools' 2>/dev/null";
        if (system(cmd.c_str()) == 0)
            return p;
    }
    return "";
}

std::string ttf_run_script(const std::string &script, const std::vector<std::string> &args)
{
    std::string cmd = ttf_python() + " '" + pf_source_path(("tests/pfvra/ttf/" + script).c_str()) + "'";
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    return pclose(p) == 0 ? out : "";
}

std::string ttf_compare_points(ttf_font *f, FT_Face face, int g, int ppem)
{
    f64 s = ppem ? ppem : f->units_per_em, unit = ppem ? 64 : 1, tolerance = ppem ? 2 : 1e-9;
    const f64 m[4] = {s, 0, 0, s};
    int hinted;
    if (ttf_load_glyph(f, g, m, 0, nullptr, &hinted) != 1)
        return "load failed with " + std::to_string(err_code());
    if (ppem && FT_Set_Pixel_Sizes(face, ppem, ppem) != 0)
        return "FreeType cannot set the size";
    if (FT_Load_Glyph(face, g, (ppem ? 0 : FT_LOAD_NO_SCALE) | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0)
        return "FreeType cannot load it";
    const FT_Outline &o = face->glyph->outline;
    const ttf_point_list *l = f->points;
    if (l->count != o.n_points || l->contours != o.n_contours)
        return "counts " + std::to_string(l->count) + "/" + std::to_string(l->contours) + " vs " +
               std::to_string(o.n_points) + "/" + std::to_string(o.n_contours);
    for (int i = 0; i < l->count; i++) {
        const ttf_point &p = l->points[i];
        if (std::fabs(p.x * unit - o.points[i].x) > tolerance || std::fabs(p.y * unit - o.points[i].y) > tolerance ||
            (p.flags & TTF_POINT_ON_CURVE) != (o.tags[i] & 1))
            return "point " + std::to_string(i) + ": " + std::to_string(p.x * unit) + "," + std::to_string(p.y * unit) + " vs " +
                   std::to_string(o.points[i].x) + "," + std::to_string(o.points[i].y);
    }
    for (int k = 0; k < o.n_contours; k++)
        if (!(l->points[o.contours[k]].flags & TTF_POINT_CONTOUR_END))
            return "contour end " + std::to_string(k);
    return "";
}

// The scripts' outputs are kept in the build tree, under a name that changes with the scripts,
// so that the test processes of one run (and later runs) build them once.  A result is made in a
// directory of its own and renamed into place: of two processes racing, one rename wins.
static std::string cached_run(const std::string &what, const std::vector<std::string> &args, bool with_dir)
{
    u64 hash = 1469598103934665603ull;
    for (const char *script : {"ttf_oracle.py", "ttf_fixtures.py"})
        for (char c : ttf_file_bytes(pf_source_path((std::string("tests/pfvra/ttf/") + script).c_str())))
            hash = (hash ^ (u8)c) * 1099511628211ull;
    for (const std::string &a : args) {
        struct stat st = {};
        stat(a.c_str(), &st);   // a font file: its size and time count too
        std::string key = a + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtime);
        for (char c : key)
            hash = (hash ^ (u8)c) * 1099511628211ull;
    }
    char name[64];
    snprintf(name, sizeof name, "/ttf-%s-%016llx", what.c_str(), (unsigned long long)hash);
    std::string final_dir = std::string(PF_BINARY_DIR) + name;
    std::string out = ttf_file_bytes(final_dir + "/output.txt");
    if (!out.empty())
        return final_dir;
    std::string tmpl = final_dir + ".XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data()))
        return "";
    std::string dir = t.data();
    std::vector<std::string> a = args;
    if (with_dir)
        a.push_back(dir);
    out = ttf_run_script("ttf_oracle.py", a);
    FILE *f = out.empty() ? nullptr : fopen((dir + "/output.txt").c_str(), "wb");
    bool written = f && fwrite(out.data(), 1, out.size(), f) == out.size();
    if (f)
        fclose(f);
    if (!written || rename(dir.c_str(), final_dir.c_str()) != 0)
        system(("rm -rf '" + dir + "'").c_str());
    return ttf_file_bytes(final_dir + "/output.txt").empty() ? "" : final_dir;
}

const std::string &ttf_fixture_dir(void)
{
    static std::string dir = ttf_python().empty() ? "" : cached_run("fixtures", {"build"}, true);
    return dir;
}

const std::string &ttf_fixture_expectations(void)
{
    static std::string text = ttf_fixture_dir().empty() ? "" : ttf_file_bytes(ttf_fixture_dir() + "/output.txt");
    return text;
}

std::string ttf_oracle_dump(const std::vector<std::string> &fonts)
{
    std::vector<std::string> args = {"dump"};
    args.insert(args.end(), fonts.begin(), fonts.end());
    std::string dir = ttf_python().empty() ? "" : cached_run("dump", args, false);
    return dir.empty() ? "" : ttf_file_bytes(dir + "/output.txt");
}

void ttf_put16(std::string &s, size_t at, unsigned v)
{
    s[at] = (char)(v >> 8);
    s[at + 1] = (char)v;
}

void ttf_put32(std::string &s, size_t at, unsigned v)
{
    ttf_put16(s, at, v >> 16);
    ttf_put16(s, at + 2, v & 0xFFFF);
}

unsigned ttf_get16(const std::string &s, size_t at) { return (unsigned)(u8)s[at] << 8 | (u8)s[at + 1]; }
unsigned ttf_get32(const std::string &s, size_t at) { return ttf_get16(s, at) << 16 | ttf_get16(s, at + 2); }

ttf_table_at ttf_find_table(const std::string &font, const char *tag)
{
    unsigned n = ttf_get16(font, 4);
    for (unsigned i = 0; i < n; i++) {
        size_t r = 12 + 16 * i;
        if (font.compare(r, 4, tag, 4) == 0)
            return {ttf_get32(font, r + 8), ttf_get32(font, r + 12)};
    }
    return {0, 0};
}

ttf_table_at ttf_glyph_at(const std::string &font, int g)
{
    ttf_table_at head = ttf_find_table(font, "head"), loca = ttf_find_table(font, "loca");
    ttf_table_at glyf = ttf_find_table(font, "glyf");
    bool words = ttf_get16(font, head.offset + 50) == 0;
    size_t a = words ? 2 * ttf_get16(font, loca.offset + 2 * g) : ttf_get32(font, loca.offset + 4 * g);
    size_t b = words ? 2 * ttf_get16(font, loca.offset + 2 * g + 2) : ttf_get32(font, loca.offset + 4 * g + 4);
    return {glyf.offset + a, b - a};
}
