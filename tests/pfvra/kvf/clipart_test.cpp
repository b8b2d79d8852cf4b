// Clipart files: every header fault with its code, names per language, arguments, the icon,
// moved files found again, the code run once, and the exported description.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gob.h"
#include "pfvra/kvf/clipart.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pri/pri.h"
#include "pfvra/qel/qel_lang.h"
#include "tests/pfvra/kvf/kvf_fixture.h"

namespace fs = std::filesystem;

namespace {

class clipart_test : public kvf_test {
protected:
    void SetUp() override
    {
        kvf_test::SetUp();
        std::filesystem::create_directories(dir / "data");
        std::ofstream(dir / "data/pic.dat") << "x";
        ASSERT_EQ(kvf_interp_start(), 1);
    }
    // A good clipart at name whose header has extra lines; its own path is listed first.
    std::string good(const std::string &name, const std::string &extra, const std::string &code = "")
    {
        std::string p = (dir / name).string();
        return write(name, "#PFC1 made by hand\r\n#dim 0 0 10 20\n" + extra + "#files\n" + p + "\n" +
                               (dir / "data/pic.dat").string() + "\n#end-header\n" +
                               (code.empty() ? "static clipart() { return 1; }\n" : code));
    }
};

}  // namespace

TEST_F(clipart_test, header_faults)
{
    std::string p = (dir / "c.pfc").string();
    const std::string files = "#files\n" + p + "\n";
    static const struct {
        const char *header;  // after the first line; $F stands for the "#files" lines
        int code;
    } cases[] = {
        {"#dim 0 0 1 1\n#dim 0 0 1 1\n$F#end-header\n", 605167},
        {"#dim 1 0 1 1\n$F#end-header\n", 605168},
        {"#dim 0 0 1\n$F#end-header\n", 605169},
        {"#dim 0 0 1 1 x\n$F#end-header\n", 605169},
        {"#dim 0 0 1 1\n#name enX\n$F#end-header\n", 605170},
        {"#dim 0 0 1 1\n#files x\n", 605171},
        {"#dim 0 0 1 1\n#files\nrelative\n", 605172},
        {"#dim 0 0 1 1\n$Fnot/absolute\n#end-header\n", 605173},
        {"#dim 0 0 1 1\n#files\n/$L\n", 605174},
        {"#dim 0 0 1 1\n$F#arg 0 colour 0 0 1 1\n#end-header\n", 605175},
        {"#dim 0 0 1 1\n$F#arg 0 num 0 0 1 1 lq\n#end-header\n", 605175},
        {"#dim 0 0 1 1\n$F#arg 99999 num 0 0 1 1\n#end-header\n", 605175},
        {"#dim 0 0 1 1\n$F#arg 0 num 0 0 0 1\n#end-header\n", 605176},
        {"#dim 0 0 1 1\n$F#arg-name 0 en\n#end-header\n", 605177},
        {"#dim 0 0 1 1\n$F#icon 0f\n#end-header\n", 605179},
        {"$F#end-header\n", 605180},
        {"#dim 0 0 1 1\n#end-header\n", 605181},
        {"#dim 0 0 1 1\n$F#what\n#end-header\n", 605182},
        {"#dim 0 0 1 1\n$F", 605183},
        {"#dim 0 0 1 1\n$F$F#end-header\n", 605185},
        {"#dim 0 0 1 1\n$F#arg-name x en name\n#end-header\n", 605186},
    };
    for (const auto &c : cases) {
        std::string h = c.header;
        for (size_t at; (at = h.find("$F")) != std::string::npos;)
            h.replace(at, 2, files);
        for (size_t at; (at = h.find("$L")) != std::string::npos;)
            h.replace(at, 2, std::string(300, 'a'));
        write("c.pfc", "#PFC1\n" + h);
        EXPECT_EQ(clipart_load(p.c_str(), nullptr), nullptr) << c.header;
        EXPECT_EQ(err_code(), c.code) << c.header;
        err_clear();
    }
    write("c.pfc", "#PFC2\n");
    EXPECT_EQ(clipart_load(p.c_str(), nullptr), nullptr);
    EXPECT_EQ(err_code(), 605184);
    err_clear();
    EXPECT_EQ(clipart_load((dir / "none.pfc").c_str(), nullptr), nullptr);
    EXPECT_EQ(err_code(), 601012);
    err_clear();
    good("c.pfc", "", "static clipart() { return 1; }\nfail(\"in code\");\n");
    EXPECT_EQ(clipart_load(p.c_str(), nullptr), nullptr);
    EXPECT_EQ(err_code(), ERR_KVF_SCRIPT);
    err_clear();
}

TEST_F(clipart_test, description_and_code)
{
    std::string icon = "#icon ";
    for (int i = 0; i < 4096; i++)
        icon += "0123456789abcdef"[i % 16] + std::string(i % 1000 == 999 ? "\n" : "");
    std::string p = good("c.pfc", "#name en First\n#name fr Premier\n#name en Second\n#arg 2 num 0 0 5 5 lT\n"
                                  "#arg-name 2 fr Taille\n#fonts\n" + icon + "\n");
    clipart *c = PF_load_clipart(p.c_str(), nullptr);
    ASSERT_NE(c, nullptr) << PF_script_error(nullptr);
    ASSERT_EQ(c->name_count, 2);
    EXPECT_STREQ(c->names[0], "en Second");
    ASSERT_EQ(c->arg_count, 3);
    EXPECT_EQ(c->args[0].type, 0);
    EXPECT_EQ(c->args[2].type, 3);
    EXPECT_EQ(c->args[2].h_place, 1);
    EXPECT_EQ(c->args[2].v_place, 3);
    ASSERT_NE(c->icon, nullptr);
    EXPECT_EQ(c->icon[1], 17);
    EXPECT_EQ(c->icon[4095], 255);
    EXPECT_EQ(c->box[3], 20);
    const short de_en[] = {'d' | 'e' << 8, 'f' | 'r' << 8, 0};
    const short ja[] = {'j' | 'a' << 8, 0};
    clipart_info *i = PF_clipart_info(c, de_en);
    ASSERT_NE(i, nullptr);
    EXPECT_STREQ(i->name, "fr Premier");
    EXPECT_EQ(i->file_count, 2);
    EXPECT_STREQ(i->args[2].name, "fr Taille");
    EXPECT_EQ(i->args[0].name, nullptr);
    PF_free_clipart_info(i);
    i = PF_clipart_info(c, ja);
    EXPECT_STREQ(i->name, "en Second");
    PF_free_clipart_info(i);
    // The code ran once: "clipart" and "files" are in its statics.
    qel_obj *key = qel_new_cname("clipart");
    qel_obj *fn = qel_fetch(c->statics, key);
    EXPECT_NE(qel_as_func(fn), nullptr);
    qel_unref(fn);
    qel_unref(key);
    PF_free_clipart(c);
    // 4095 digits and the end of the file: the icon is cut short.
    icon.erase(icon.size() - 1);
    write("d.pfc", "#PFC1\n#dim 0 0 1 1\n" + icon);
    EXPECT_EQ(clipart_load((dir / "d.pfc").c_str(), nullptr), nullptr);
    EXPECT_EQ(err_code(), 605179);
    err_clear();
}

// A clipart moved with its files finds them through the path it was made under; a file that
// is not found anywhere is asked of the locate function, and refused without it.
TEST_F(clipart_test, moved_files_are_found_again)
{
    fs::create_directories(dir / "new/data");
    std::ofstream(dir / "new/data/pic.dat") << "x";
    std::string old_own = (dir / "old/c.pfc").string(), old_data = (dir / "old/data/pic.dat").string();
    std::string body = "#PFC1\n#dim 0 0 1 1\n#files\n" + old_own + "\n" + old_data + "\n/nowhere/extra.dat\n#end-header\n"
                       "static clipart() { return files; }\n";
    std::string p = write("new/c.pfc", body);
    EXPECT_EQ(clipart_load(p.c_str(), nullptr), nullptr);
    EXPECT_EQ(err_code(), 601000);
    err_clear();
    static std::string target;
    target = (dir / "data/pic.dat").string();
    clipart *c = clipart_load(p.c_str(), [](char *path) {
        snprintf(path, 264, "%s", target.c_str());
        return 1;
    });
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->file_count, 3);
    EXPECT_EQ(c->files[0], p);
    EXPECT_EQ(std::string(c->files[1]), (dir / "new/data/pic.dat").string());
    EXPECT_EQ(std::string(c->files[2]), target);
    clipart_free(c);
    // Confined, the clipart may not reach files outside the roots.
    kvf_confine((dir / "new").c_str(), nullptr);
    EXPECT_EQ(clipart_load(p.c_str(), nullptr), nullptr);
    err_clear();
    EXPECT_EQ(clipart_load(good("c.pfc", "").c_str(), nullptr), nullptr);
    EXPECT_EQ(err_code(), ERR_KVF_CONFINED);
    err_clear();
}

// Drawing: the arguments reach the function in order and in their kinds, the function draws
// under a fresh graphics state while the caller's stays as it was, image, path and text handles
// are taken over while drawn ones stay the caller's, and a clipart without a usable function or
// whose function fails gives its error.
TEST_F(clipart_test, drawing)
{
    constexpr int W = 20, H = 20;
    std::vector<u8> px(W * H * 3, 200);
    memory_image_desc d = {W, H, 1, 1, 3, 8, W * 3, 0, "RGB", px.data()};
    ASSERT_EQ(PF_device("memory_image", &d, 0, 0, W, H), 1) << err_code();
    // The path it was given, drawn first (in the default colour), the square of the given size
    // in blue at the origin over it, both over the fourth argument; a label other than "go"
    // answers the fourth argument itself.
    std::string p = good("draw.pfc", "#arg 0 gob 0 0 1 1\n#arg 1 num 0 0 1 1\n#arg 2 string 0 0 1 1\n",
                         "static clipart(shape, size, label, whole) {\n"
                         "  auto s, t;\n"
                         "  if (label != \"go\") return whole;\n"
                         "  t = draw(shape);\n"
                         "  gc(0, 0, 1); rect(0, 0, size, size); s = draw(p());\n"
                         "  return (s over t) over whole;\n"
                         "}\n");
    clipart *c = PF_load_clipart(p.c_str(), nullptr);
    ASSERT_NE(c, nullptr) << PF_script_error(nullptr);
    ASSERT_EQ(PF_gc_color_flat(1, 0, 0), 1);
    ASSERT_EQ(PF_rect(10, 10, 5, 5), 1);
    gob *shape = PF_path();
    ASSERT_NE(shape, nullptr);
    PF_inc_ref_gob(shape);
    gob *whole = PF_page_fill();  // red
    ASSERT_NE(whole, nullptr);
    clipart_arg args[4];
    args[0].kind = 1, args[0].object = shape;
    args[1].kind = 3, args[1].number = 4;
    args[2].kind = 2, args[2].text = "go";
    args[3].kind = 1, args[3].object = whole;
    gob *g = PF_draw_clipart(c, 4, args);
    ASSERT_NE(g, nullptr) << err_code();
    EXPECT_EQ(g->kind, (u32)GOB_DRAWN);
    EXPECT_EQ(shape->refcount, 1) << "the path handle is taken over by the call";
    ASSERT_GE(whole->refcount, 1) << "a drawn handle stays the caller's";
    ASSERT_EQ(PF_render(g), 1) << err_code();  // takes g
    // User y upwards, 1 pixel per millimetre; colours pass through the render space, so pure
    // colours come back a little off.
    auto near = [&](int x, int y, int r, int gr, int b) {
        const u8 *q = &px[3 * ((size_t)(H - 1 - y) * W + x)];
        return std::abs(q[0] - r) <= 24 && std::abs(q[1] - gr) <= 24 && std::abs(q[2] - b) <= 24;
    };
    EXPECT_TRUE(near(2, 2, 0, 0, 255)) << "the square in the colour the function set";
    EXPECT_TRUE(near(12, 12, 0, 0, 0)) << "the path in the default colour, not the caller's red";
    EXPECT_TRUE(near(7, 7, 255, 0, 0)) << "the caller's fill";
    // The caller's graphics state came back: a fill now is red, not the function's blue.
    std::fill(px.begin(), px.end(), 200);
    ASSERT_EQ(PF_render(PF_page_fill()), 1);
    EXPECT_TRUE(near(2, 2, 255, 0, 0));
    // Another label answers the fourth argument itself.
    args[0].kind = 0, args[2].text = "stop";
    g = PF_draw_clipart(c, 4, args);
    ASSERT_NE(g, nullptr) << err_code();
    EXPECT_EQ(g, whole);
    PF_dec_ref_gob(g);
    PF_dec_ref_gob(shape);
    PF_dec_ref_gob(whole);
    PF_free_clipart(c);

    static const struct {
        const char *code;
        int err;
    } faults[] = {
        {"static other() { return 1; }\n", 1301044},
        {"static clipart = 3;\n", 1301045},
        {"static clipart() { return no_such_function(); }\n", 801000},
        {"static clipart() { return 5; }\n", 801000},
    };
    for (const auto &f : faults) {
        clipart *b = PF_load_clipart(good("bad.pfc", "", f.code).c_str(), nullptr);
        ASSERT_NE(b, nullptr) << f.code << PF_script_error(nullptr);
        EXPECT_EQ(PF_draw_clipart(b, 0, nullptr), nullptr) << f.code;
        EXPECT_EQ(err_code(), f.err) << f.code;
        err_clear();
        PF_free_clipart(b);
    }
    PF_close_device();
}
