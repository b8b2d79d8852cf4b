// "zlv" at the sizes users print, on the machines users have: the board fixture of the machine
// directory holds copier boards (type 518) with the second-generation copier on their links, the
// machine and card memory sizes as a user's PC has them, and a page of A4, A3, Letter or Legal
// goes to the copier at the device's defaults (coded planes, rendering while printing as the
// copier offers it), with raw planes, two copies or duplex.  Every sheet must come out of the
// simulated copier (kept as a file in the machine's output folder) and hold the page: its planes
// are compared with the same page rendered into "memory_image" and converted to toner bytes.
// When locked memory runs short the device makes do (ends runs, stops pairing, codes its frames
// at lower qualities) and still prints.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/copier/cop_private.h"
#include "pfvra/general/err.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rip/rip.h"
#include "pfvra/si/card.h"
#include "platform/win32/w32_machine.h"
#include "tests/support/copier_link.h"
#include "tests/support/copier_sheet.h"
#include "tests/support/pf_library.h"
#include "vrant/vrant.h"

namespace fs = std::filesystem;

namespace {

struct machine_size {
    int memory_mb, card_mb, boards;
};

struct job {
    const char *name;
    double width, height;        // paper, mm
    const char *compression;     // null: the default
    int copies;
    const char *duplex;          // null: simplex
    machine_size machine;
};

// The defaults (A4 at the default quality) on every machine size, and the other sizes and
// settings on a few machines, the smallest among them (where locked memory runs short first).
const job jobs[] = {
    {"a4_128mb_card8_three_boards", 210, 297, nullptr, 1, nullptr, {128, 8, 3}},
    {"a4_256mb_card8", 210, 297, nullptr, 1, nullptr, {256, 8, 1}},
    {"a4_1gb_card32", 210, 297, nullptr, 1, nullptr, {1024, 32, 1}},
    {"a4_4gb_card32_three_boards", 210, 297, nullptr, 1, nullptr, {4096, 32, 3}},
    {"a3_128mb_card8_three_boards", 297, 420, nullptr, 1, nullptr, {128, 8, 3}},
    {"letter_256mb_card8_two_copies", 215.9, 279.4, nullptr, 2, nullptr, {256, 8, 1}},
    {"legal_1gb_card8_duplex", 215.9, 355.6, nullptr, 1, "long", {1024, 8, 1}},
    {"a4_128mb_card8_raw", 210, 297, "none", 1, nullptr, {128, 8, 1}},
};

// The page: white paper, a blue and a red box and a dark bar; pages after the first (duplex
// backs) leave the blue box out.
int draw(int page)
{
    PF_gc_color_flat(1, 1, 1);
    gob *g = PF_page_fill();
    const double box[3][7] = {
        {20, 30, 90, 120, 0.1, 0.4, 0.9}, {120, 60, 60, 40, 0.9, 0.1, 0.1}, {30, 200, 150, 20, 0.1, 0.1, 0.1}};
    for (int k = page ? 1 : 0; k < 3; k++) {
        PF_gc_color_flat(box[k][4], box[k][5], box[k][6]);
        PF_rect(box[k][0], box[k][1], box[k][2], box[k][3]);
        g = PF_over(PF_draw(PF_path()), g);
    }
    return PF_render(g);
}

bool link_idle() { return copier_status_text().rfind("printer-mode: idle\n", 0) == 0; }

// The sheets the copier of board 0 printed, in order.
std::vector<fs::path> sheet_files()
{
    std::map<unsigned long, fs::path> found;
    fs::path dir = fs::path(w32_machine_dir()) / "output";
    if (fs::exists(dir))
        for (const auto &e : fs::directory_iterator(dir)) {
            std::string n = e.path().stem().string();
            if (n.rfind("copier-0-0-", 0) == 0 && e.path().extension() == ".tif")
                found[std::stoul(n.substr(11))] = e.path();
        }
    std::vector<fs::path> v;
    for (auto &f : found)
        v.push_back(f.second);
    return v;
}

// Where the device puts the page: its printable area in the sheet and the page-to-pixel matrix.
struct placing {
    i32 top, left, width, height, stride, lines;
    f64 m[6];
};

// The toner bytes (cyan, magenta, yellow, black) of a linear RGB image, pixel by pixel.
std::vector<u8> toner_image(const std::vector<u8> &rgb)
{
    std::vector<u8> out(rgb.size() / 3 * 4);
    std::map<u32, u32> seen;   // the page has few colours: each converted once
    for (size_t i = 0; i < rgb.size() / 3; i++) {
        const u8 *c = &rgb[3 * i];
        u32 key = (u32)c[0] | (u32)c[1] << 8 | (u32)c[2] << 16, v;
        auto it = seen.find(key);
        if (it == seen.end()) {
            f32 in[3] = {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f}, t[4];
            cop_rgb_to_cmyk(in, t);
            v = 0;
            for (int k = 0; k < 4; k++)
                v |= (u32)std::lround(t[k]) << 8 * k;
            seen[key] = v;
        } else {
            v = it->second;
        }
        memcpy(&out[4 * i], &v, 4);
    }
    return out;
}

class cop_paper : public pf_library_test, public ::testing::WithParamInterface<job> {
protected:
    void SetUp() override
    {
        machine();
        const machine_size &m = GetParam().machine;
        std::string ini = "[machine]\nmemory_mb=" + std::to_string(m.memory_mb) + "\n";
        for (int k = 0; k < m.boards; k++)
            ini += "[slot" + std::to_string(k) + "]\ntype=518\ncopier=5\nmemory=" + std::to_string(m.card_mb) +
                   "\ndevice=" + std::to_string(k) + "\n";
        std::ofstream(std::string(w32_machine_dir()) + "/board.ini") << ini;
        fs::remove_all(fs::path(w32_machine_dir()) / "output");
        load_driver();
        pf_library_test::SetUp();
    }
    void TearDown() override
    {
        PF_close_device();
        card_close();
        PF_set_render_hardware(0, 0, 0);
        pri_clear_params();
        pf_library_test::TearDown();
        fs::remove(std::string(w32_machine_dir()) + "/board.ini");
        load_driver();   // the program's own machine again, for the tests after this one
    }
    // The driver loaded again against the machine's board fixture: one cycle loads it and starts
    // its status timer, so the driver's handles stay out of the fixture's counts.
    static void load_driver()
    {
        vrant_unload();
        if (PF_init(0)) {
            card_open(1, 0);
            card_close();
            PF_exit();
        }
    }
    // The same page rendered into memory (linear RGB, res pixels per mm).
    static std::vector<u8> reference(const job &j, int page, f64 res, i32 *w, i32 *h)
    {
        *w = (i32)std::lround(j.width * res), *h = (i32)std::lround(j.height * res);
        std::vector<u8> img((size_t)*w * *h * 3);
        memory_image_desc m = {*w, *h, res, res, 3, 8, *w * 3, 0, "RGB_linear", img.data()};
        if (PF_device("memory_image", &m, 0, 0, j.width, j.height) != 1 || draw(page) != 1)
            img.clear();
        PF_close_device();
        return img;
    }
};

// Every sheet comes out, and each holds its page: across the printable area the toner bytes are
// those of the page rendered into memory (sampled every 4th pixel each way, against a reference
// of a third of the resolution), within the coding's tolerance: the mean difference below 4 and few pixels
// far off (the boxes' edges fall between reference pixels).
TEST_P(cop_paper, every_sheet_holds_the_page)
{
    const job &j = GetParam();
    const f64 res = 15.748031, ref_res = res / 3;
    i32 rw = 0, rh = 0;
    std::vector<u8> ref[2];
    int pages = j.duplex ? 2 : 1;
    for (int p = 0; p < pages; p++) {
        ref[p] = reference(j, p, ref_res, &rw, &rh);
        ASSERT_FALSE(ref[p].empty()) << PF_error();
        ref[p] = toner_image(ref[p]);
    }
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
    ASSERT_TRUE(pf_until(link_idle)) << copier_status_text();
    PF_set_dev_param("paper_width", nullptr, j.width);
    PF_set_dev_param("paper_height", nullptr, j.height);
    if (j.compression)
        PF_set_dev_param("compression", j.compression, 0);
    if (j.copies > 1)
        PF_set_dev_param("num_copies", nullptr, j.copies);
    if (j.duplex)
        PF_set_dev_param("duplex", j.duplex, 0);
    ASSERT_EQ(PF_device("zlv", nullptr, 0, 0, j.width, j.height), 1) << PF_error();
    cop_printer *d = (cop_printer *)pri_current_device();
    ASSERT_NE(d, nullptr);
    ASSERT_STREQ(d->rec.type_name, "zlv");
    placing at = {d->top, d->left, d->rec.width, d->rec.height, d->stride, d->top + d->rec.height + d->bottom, {}};
    memcpy(at.m, d->rec.default_matrix, sizeof at.m);
    for (int p = 0; p < pages; p++)
        ASSERT_EQ(draw(p), 1) << "page " << p << ": " << PF_error();
    ASSERT_EQ(PF_close_device(), 1) << PF_error();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("seconds", std::to_string(seconds));
    std::vector<fs::path> files = sheet_files();
    std::vector<int> shown;
    ASSERT_EQ(files.size(), (size_t)(pages * j.copies)) << "every sheet printed";
    for (size_t n = 0; n < files.size(); n++) {
        SCOPED_TRACE(files[n].filename().string());
        copier_sheet s = copier_sheet_read(files[n].string());
        ASSERT_EQ(s.width, (u32)at.stride);
        ASSERT_EQ(s.height, (u32)at.lines);
        // In duplex the back's matrix may be turned by 180 degrees: both ways are tried.
        f64 det = at.m[0] * at.m[3] - at.m[1] * at.m[2];
        auto compare = [&](int pg, int turned, double *mean, double *far) {
            double sum = 0;
            long count = 0, off = 0;
            for (i32 y = 1; y < at.height; y += 4)
                for (i32 x = 1; x < at.width; x += 4) {
                    f64 dx = turned ? at.width - (x + 0.5) : x + 0.5, dy = turned ? at.height - (y + 0.5) : y + 0.5;
                    dx -= at.m[4], dy -= at.m[5];
                    f64 px = (at.m[3] * dx - at.m[2] * dy) / det, py = (-at.m[1] * dx + at.m[0] * dy) / det;
                    i32 rx = (i32)std::floor(px * ref_res), ry = (i32)std::floor((j.height - py) * ref_res);
                    if (rx < 0 || ry < 0 || rx >= rw || ry >= rh)
                        continue;
                    const u8 *c = &ref[pg][((size_t)ry * rw + rx) * 4];
                    size_t i = (size_t)(at.top + y) * at.stride + at.left + x;
                    for (int k = 0; k < 4; k++) {
                        int e = std::abs(s.plane[k][i] - c[k]);
                        sum += e;
                        off += e > 48;
                        count++;
                    }
                }
            *mean = count ? sum / count : 1e9;
            *far = count ? (double)off / count : 1;
        };
        double best_mean = 1e9, best_far = 1;
        int best_page = -1;
        for (int pg = 0; pg < pages; pg++)
            for (int turned = 0; turned < (j.duplex ? 2 : 1); turned++) {
                double mean, far;
                compare(pg, turned, &mean, &far);
                if (mean < best_mean)
                    best_mean = mean, best_far = far, best_page = pg;
            }
        EXPECT_LT(best_mean, 4.0) << "the sheet holds the page";
        EXPECT_LT(best_far, 0.02) << "pixels far off the page";
        shown.push_back(best_page);
        // Named by the job and sheet: one job; a duplex sheet's first page on its front.
        std::string name = files[n].filename().string(), first = files[0].filename().string();
        ASSERT_NE(name.find("-sheet-"), std::string::npos);
        ASSERT_NE(first.find("-sheet-"), std::string::npos);
        EXPECT_EQ(name.substr(name.find("-job-"), name.find("-sheet-") - name.find("-job-")),
                  first.substr(first.find("-job-"), first.find("-sheet-") - first.find("-job-")));
        if (j.duplex) {
            EXPECT_NE(name.find(best_page ? "-sheet-1-back.tif" : "-sheet-1-front.tif"), std::string::npos);
        }
    }
    std::sort(shown.begin(), shown.end());
    std::vector<int> want;
    for (int p = 0; p < pages; p++)
        want.insert(want.end(), (size_t)j.copies, p);
    EXPECT_EQ(shown, want) << "each page on its sheets";
}

INSTANTIATE_TEST_SUITE_P(jobs, cop_paper, ::testing::ValuesIn(jobs),
                         [](const ::testing::TestParamInfo<job> &i) { return std::string(i.param.name); });

}  // namespace
