// Shared helpers of the TIFF tests: the fixture folder (made once by make_fixtures.sh and kept in
// the build tree while the script is unchanged), running the oracle tools, files, and the
// library set-up every TIFF test needs.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/images/images.h"
#include "pfvra/pix/pix.h"
#include "pfvra/tiff/tiff.h"
#include "tests/support/pf_fs_test.h"

namespace tt {

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

// A colour table file over three inputs (bounds 0..1) with 2 nodes a side, so that its
// trilinear interpolation is exact for affine maps: node (r, g, b), each 0 or 1, gives `outs`
// values on 0..255.
inline std::string colour_table(int outs, const std::function<void(int r, int g, int b, int *v)> &node)
{
    std::string s = "input-dimensions 3\noutput-dimensions " + std::to_string(outs) +
                    "\nnodes-per-side 2\nendheader\ncc-table\n";
    for (int i = 0; i < 8; i++) {
        int v[8] = {0};
        node(i >> 2 & 1, i >> 1 & 1, i & 1, v);
        for (int o = 0; o < outs; o++)
            s += (o ? ":" : "") + std::to_string(v[o]);
        s += "\n";
    }
    return s;
}

// Runs a shell command; its standard output (and standard error with `both`) and exit status.
inline int run(const std::string &cmd, std::string *out = nullptr, bool both = false)
{
    std::string full = cmd + (both ? " 2>&1" : " 2>/dev/null");
    FILE *p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ImageMagick's convert, taken from its own name where the system has it.
inline std::string magick()
{
    return std::filesystem::exists("/usr/bin/convert-im6.q16") ? "/usr/bin/convert-im6.q16" : "convert";
}

// The reader's fixtures, made on first use; the folder's name carries a hash of the script.
inline const std::string &fixtures()
{
    static std::string dir;
    if (!dir.empty())
        return dir;
    std::string script = pf_source_path("tests/pfvra/tiff/make_fixtures.sh");
    size_t h = std::hash<std::string>{}(slurp(script));
    dir = std::string(PF_BINARY_DIR) + "/fixtures/tiff-" + std::to_string(h);
    // Test programs run side by side: one makes the folder while the others wait on the lock.
    std::filesystem::create_directories(std::string(PF_BINARY_DIR) + "/fixtures");
    int lock = open((std::string(PF_BINARY_DIR) + "/fixtures/tiff.lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock >= 0)
        flock(lock, LOCK_EX);
    if (!std::filesystem::exists(dir + "/done")) {
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(dir + ".tmp");
        std::string log;
        int rc = run("bash " + script + " " + dir + ".tmp", &log, true);
        if (rc == 0) {
            std::filesystem::rename(dir + ".tmp", dir);
            spit(dir + "/done", "");
        } else {
            ADD_FAILURE() << "make_fixtures.sh failed: " << log;   // made again by the next run
            std::filesystem::remove_all(dir + ".tmp");
        }
    }
    if (lock >= 0)
        close(lock);   // the lock goes with the descriptor
    return dir;
}

// A converter that hands the delivered bytes on unchanged (a grey value to all three colour
// bytes), so that tests see the reader's own pixels.
inline csc_converter *identity(int inputs)
{
    csc_converter *c = csc_new(inputs, 3);
    static const int zero[1] = {0}, three[3] = {0, 1, 2};
    static const f32 ones[3] = {1, 1, 1};
    static const csc_bound unit[CSC_CHANNELS] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
    if (inputs == 1)
        csc_add_matrix(c, 1, zero, 3, three, 0, ones, unit, 8, 0, 0);
    csc_set_output_space(c, CSC_RGB);
    csc_build(c);
    return c;
}

// Library set-up for the reader and the writer: files, colour in an RGB render space, the image
// registry with "tiff".
class tiff_test : public pf_fs_test {
protected:
    void SetUp() override
    {
        pf_fs_test::SetUp();
        pix_tables_init();
        csc_init();
        csc_render_init();
        ASSERT_TRUE(csc_set_render_space("RGB", nullptr, nullptr));
        ASSERT_TRUE(image_handlers_start());
        ASSERT_TRUE(tiff_image_register());
        tiff_set_handlers();
    }
    void TearDown() override
    {
        image_handlers_stop();
        csc_render_exit();
        csc_exit();
        pf_fs_test::TearDown();
    }
};

}  // namespace tt
