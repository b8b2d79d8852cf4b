// The examples a new user starts from (examples/*.pf), each run through pfrun on the machine the
// set-up makes: every one ends without an error, the files it says it wrote exist, independent
// readers (pngcheck, libtiff's tiffinfo, netpbm's pnmfile, ImageMagick's identify) accept them at
// the expected size, and each holds a drawing (some pixel well away from white).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pf_run.h"
#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

// The files a run named on standard error ("job.pf: wrote NAME"), in order.
std::vector<std::string> written(const std::string &err)
{
    std::vector<std::string> names;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(": wrote ");
        if (at != std::string::npos)
            names.push_back(line.substr(at + 8));
    }
    return names;
}

// The independent reader's verdict on a file, by its kind: 0 when it accepts the file.
int check_with_reader(const fs::path &file)
{
    std::string ext = file.extension().string(), q = "'" + file.string() + "'";
    std::string cmd = ext == ".png" ? "pngcheck -q " + q : ext == ".tif" ? "tiffinfo " + q : "pnmfile " + q;
    int status = -1;
    pf_command(cmd + " >/dev/null 2>&1", &status);
    return status;
}

struct example {
    const char *script;
    std::vector<std::string> files;  // as pfrun names them; "" for a page the printer keeps
    int width, height;               // of every file, in pixels
};

}  // namespace

class examples_test : public pf_user_run_test {};

TEST_F(examples_test, each_example_draws_its_files)
{
    static const example examples[] = {
        {"shapes.pf", {"shapes1.png"}, 400, 280},
        {"strokes.pf", {"strokes1.png"}, 400, 280},
        {"text.pf", {"text1.png"}, 480, 320},
        {"image.pf", {"image1.png"}, 320, 240},
        {"printed.pf", {""}, 2380, 3408},  // A4 at 300 dpi less the printer's margins (most of the run)
        {"pages.pf", {"pages-first.tif", "pages-2.tif", "pages-last.tif"}, 200, 120},
    };
    for (const example &e : examples) {
        SCOPED_TRACE(e.script);
        pf_run_result r = run("'" + pf_source_path("examples/") + e.script + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> names = written(r.err);
        ASSERT_EQ(names.size(), e.files.size()) << r.err;
        for (size_t i = 0; i < names.size(); i++) {
            fs::path file = names[i][0] == '/' ? fs::path(names[i]) : work() / names[i];
            if (e.files[i].empty())
                EXPECT_EQ(file.parent_path(), machine() / "printed");
            else
                EXPECT_EQ(names[i], e.files[i]);
            ASSERT_TRUE(fs::exists(file)) << file;
            EXPECT_EQ(check_with_reader(file), 0) << file;
            std::string size = pf_command("identify -format '%w %h' '" + file.string() + "'");
            EXPECT_EQ(size, std::to_string(e.width) + " " + std::to_string(e.height)) << file;
            std::string darkest = pf_command("convert '" + file.string() +
                                             "' -colorspace Gray -format '%[fx:minima]' info:");
            EXPECT_LT(std::stod(darkest.empty() ? "1" : darkest), 0.6) << file << ": nothing drawn";
        }
    }
}

// The README's first run: the greeting and both pages' lines, nothing written.
TEST_F(examples_test, hello_prints_its_lines)
{
    pf_run_result r = run("'" + pf_source_path("examples/hello.pf") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Hello from Plenfold 1.3 on Win32 API DLL.\npage 1: 3.1416\npage 2: a cog sog\n");
    EXPECT_EQ(r.err, "");
}
