// The paper sizes users print (A4, A3, Letter, Legal) through pfrun on the default machine (the
// PC with the copier board, made by scripts/make-machine.sh), on every file device and on the
// copier, each at its defaults.  The page holds a black square in its middle and a red square near
// its top-left corner; each output is read back by a standard tool (ImageMagick, libtiff's
// tiffinfo, Ghostscript, olefile for FlashPix's tiles) or, for the copier, from the sheets it
// printed, and the test checks the exit status, the number of pages or sheets, the page's size in
// pixels and where the squares came out.  Each page is rendered once; the file devices of one
// paper size run as the jobs of one pfrun.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/image_test.h"
#include "tests/support/pf_run.h"
#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

struct paper {
    const char *name;
    double w, h;             // mm
    double sheet_w, sheet_h;  // the sheet the default machine's copier prints it on (A4 in tray 1, A3 in tray 2)
};
const paper PAPERS[] = {{"A4", 210, 297, 210, 297},
                        {"A3", 297, 420, 297, 420},
                        {"Letter", 215.9, 279.4, 210, 297},
                        {"Legal", 215.9, 355.6, 297, 420}};

constexpr double BLACK_SIDE = 30, RED_SIDE = 20, RED_INSET = 15;   // mm
constexpr double FILE_RES = 72 / 25.4;                             // the file devices' default, pixels a mm
constexpr double COPIER_RES = 400 / 25.4;

// The page: the black square centred, the red one RED_INSET mm in from the left and top edges.
std::string document(const paper &p)
{
    std::ostringstream s;
    s << "#[document 0 0 " << p.w << " " << p.h << "\n#[page\n"
      << "gc(0, 0, 0); rect(" << (p.w - BLACK_SIDE) / 2 << ", " << (p.h - BLACK_SIDE) / 2 << ", " << BLACK_SIDE << ", "
      << BLACK_SIDE << "); page := draw(p());\n"
      << "gc(0.8, 0.1, 0.1); rect(" << RED_INSET << ", " << p.h - RED_INSET - RED_SIDE << ", " << RED_SIDE << ", "
      << RED_SIDE << "); page := draw(p());\n#]page\n#]document\n";
    return s.str();
}

// Pixels read back: `channels` bytes a pixel, RGB or CMYK.
struct raster {
    int w = 0, h = 0, channels = 3;
    std::string px;
    const unsigned char *at(int x, int y) const { return (const unsigned char *)px.data() + ((size_t)y * w + x) * channels; }
};

// The pixels ImageMagick reads from a file, as 8-bit RGB (binary: read through image_test_run).
raster read_magick(const fs::path &f)
{
    raster r;
    std::istringstream(pf_command("identify -format '%w %h' '" + f.string() + "' 2>/dev/null")) >> r.w >> r.h;
    r.px = image_test_run("convert '" + f.string() + "' -depth 8 rgb:- 2>/dev/null");
    if (r.w <= 0 || r.px.size() != (size_t)r.w * r.h * 3)
        return raster{};
    return r;
}

raster read_tiff(const fs::path &f)
{
    int status = 0;
    pf_command("tiffinfo -D '" + f.string() + "' >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << "tiffinfo " << f;
    return read_magick(f);
}

// Ghostscript renders the EPS at 72 dpi, cropped to its bounding box, into a PNG beside it.
raster read_eps(const fs::path &f)
{
    fs::path png = fs::path(f).replace_extension(".eps.png");
    pf_command("gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=png16m -r72 -sOutputFile='" + png.string() + "' '" +
               f.string() + "' 2>/dev/null");
    return read_magick(png);
}

// CMYK samples (the Scitex separations, the copier's planes) as ImageMagick gives them.
raster read_cmyk(const std::string &source, int w, int h)
{
    raster r;
    r.channels = 4;
    r.px = image_test_run("convert '" + source + "' -depth 8 cmyk:- 2>/dev/null");
    if (r.px.size() != (size_t)w * h * 4)
        return raster{};
    r.w = w, r.h = h;
    return r;
}

// What a pixel shows: 0 paper, 1 black, 2 red, 3 anything else.
int classify(const raster &r, int x, int y)
{
    const unsigned char *p = r.at(x, y);
    if (r.channels == 3) {
        if (p[0] > 225 && p[1] > 225 && p[2] > 225)
            return 0;
        if (p[0] < 80 && p[1] < 80 && p[2] < 80)
            return 1;
        if (p[0] > 140 && p[1] < 100 && p[2] < 100)
            return 2;
        return 3;
    }
    if (p[0] < 30 && p[1] < 30 && p[2] < 30 && p[3] < 30)
        return 0;
    if (p[3] > 160)
        return 1;
    if (p[1] > 100 && p[2] > 100 && p[0] < 90 && p[3] < 140)
        return 2;
    return 3;
}

// The squares found on a page: the bounding box of each kind and the pixels of each kind.
struct found {
    int x0[4], y0[4], x1[4], y1[4];
    long count[4] = {0, 0, 0, 0};
    found()
    {
        std::fill(x0, x0 + 4, 1 << 30), std::fill(y0, y0 + 4, 1 << 30);
        std::fill(x1, x1 + 4, -1), std::fill(y1, y1 + 4, -1);
    }
    double cx(int k) const { return (x0[k] + x1[k] + 1) / 2.0; }
    double cy(int k) const { return (y0[k] + y1[k] + 1) / 2.0; }
};

found survey(const raster &r)
{
    found f;
    for (int y = 0; y < r.h; y++)
        for (int x = 0; x < r.w; x++) {
            int k = classify(r, x, y);
            f.count[k]++;
            f.x0[k] = std::min(f.x0[k], x), f.y0[k] = std::min(f.y0[k], y);
            f.x1[k] = std::max(f.x1[k], x), f.y1[k] = std::max(f.y1[k], y);
        }
    return f;
}

// Both squares at their size (res pixels a mm, within tol pixels), nothing else on the paper but
// their antialiased or coded edges, and the squares' centres as far apart as on the page.
void expect_squares(const found &f, double res, double tol, const paper &p)
{
    for (int k : {1, 2}) {
        double side = (k == 1 ? BLACK_SIDE : RED_SIDE) * res;
        ASSERT_GT(f.count[k], 0) << (k == 1 ? "black" : "red") << " square missing";
        EXPECT_NEAR(f.x1[k] - f.x0[k] + 1, side, tol) << "square " << k;
        EXPECT_NEAR(f.y1[k] - f.y0[k] + 1, side, tol) << "square " << k;
        EXPECT_GT(f.count[k], 0.8 * side * side) << "square " << k << " filled";
    }
    double edges = 4 * (BLACK_SIDE + RED_SIDE) * res * (tol + 1);
    EXPECT_LT(f.count[3], edges) << "marks besides the squares";
    double dx = p.w / 2 - (RED_INSET + RED_SIDE / 2), dy = p.h / 2 - (RED_INSET + RED_SIDE / 2);
    double apart = std::hypot(f.cx(1) - f.cx(2), f.cy(1) - f.cy(2));
    EXPECT_NEAR(apart, std::hypot(dx, dy) * res, 2 * tol) << "the squares' distance";
}

// The FlashPix file's level a quarter of the page's resolution (5.12 pixels a mm at the device's
// default of 20.48), as olefile takes its tiles out of the file (fpx_tiles.py) and ImageMagick
// decodes them and lays them side by side, cut to the level's size.  The full level's size in pixels is checked here too: the page
// at 20.48 pixels a mm.
raster read_fpx(const fs::path &f, const paper &p)
{
    fs::path tiles = fs::path(f).replace_extension(".tiles");
    fs::create_directories(tiles);
    int status = 0;
    std::string sizes = pf_command(image_test_python() + " '" + pf_source_path("tests/tools/pfrun/fpx_tiles.py") + "' '" +
                                       f.string() + "' '" + tiles.string() + "' 2",
                                   &status);
    EXPECT_EQ(status, 0) << "olefile: " << sizes;
    int full_w = 0, full_h = 0, w = 0, h = 0, across = 0, down = 0;
    std::istringstream(sizes) >> full_w >> full_h >> w >> h >> across >> down;
    EXPECT_NEAR(full_w, p.w * 20.48, 1) << "the full level";
    EXPECT_NEAR(full_h, p.h * 20.48, 1) << "the full level";
    std::string cmd = "convert";
    for (int r = 0; r < down; r++) {
        cmd += " \\(";
        for (int c = 0; c < across; c++)
            cmd += " '" + (tiles / ("tile-" + std::to_string(r) + "-" + std::to_string(c) + ".jpg")).string() + "'";
        cmd += " +append \\)";
    }
    raster img;
    img.px = image_test_run(cmd + " -append -crop " + std::to_string(w) + "x" + std::to_string(h) +
                            "+0+0 +repage -depth 8 rgb:- 2>/dev/null");
    if (w <= 0 || img.px.size() != (size_t)w * h * 3)
        return raster{};
    img.w = w, img.h = h;
    return img;
}

// A PhotoCD image as ImageMagick reads it has its paper at about 184 on each channel (PhotoYCC's
// white): samples scaled so that the paper (the top-left pixel, outside the page's marks) is 255.
void to_paper_white(raster *r)
{
    if (r->px.empty())
        return;
    int white[3];
    for (int k = 0; k < 3; k++)
        white[k] = std::max(1, (int)(unsigned char)r->px[k]);
    for (size_t i = 0; i < r->px.size(); i++)
        r->px[i] = (char)std::min(255, (unsigned char)r->px[i] * 255 / white[i % 3]);
}

struct file_device {
    const char *device, *ext;
    raster (*read)(const fs::path &f);   // null: the Scitex file (read as separations) or FlashPix
    double tol;                          // pixels: a square's antialiased edge counts as either side
    double res = FILE_RES;               // the pixels a mm of the image read back
};
const file_device FILE_DEVICES[] = {
    {"tiff", "tiff", read_tiff, 2}, {"png", "png", read_magick, 2},  {"bmp", "bmp", read_magick, 2},
    {"ppm", "ppm", read_magick, 2}, {"jfif", "jpg", read_magick, 3}, {"eps", "eps", read_eps, 2},
    {"scitex", "sct", nullptr, 2},  {"flashpix", "fpx", nullptr, 3, 20.48 / 4},
    {"pcd", "pcd", read_magick, 3, 20.48 / 4},
};

class paper_table : public pf_user_run_test {};

// Every file device at its defaults (72 dpi; FlashPix 20.48 pixels a mm, read back at a quarter
// of that): one file a job, the page's size in pixels, the squares in their places measured from
// the page's top-left corner.  The PhotoCD device writes its fixed frame (150 x 100 mm at 20.48
// pixels a mm, turned upright for an upright page) with the page's middle in it: the Base image
// (512 x 768 upright) holds the black square in its middle and nothing of the red one, which lies
// outside the frame on every paper size.
TEST_F(paper_table, file_devices_print_each_paper_size)
{
    for (const paper &p : PAPERS) {
        SCOPED_TRACE(p.name);
        std::string jobs;
        for (const file_device &d : FILE_DEVICES) {
            std::string job = std::string(p.name) + "-" + d.device + ".pf";
            write(job.c_str(), std::string("#[device ") + d.device + "\nset_dev_param(\"render_filename\", \"" + p.name +
                                   "-" + d.device + "%s." + d.ext + "\");\n#]device\n" + document(p));
            jobs += " " + job;
        }
        pf_run_result r = run(jobs);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const file_device &d : FILE_DEVICES) {
            SCOPED_TRACE(d.device);
            bool frame = !strcmp(d.device, "pcd");
            int w = (int)std::floor((frame ? 100 : p.w) * d.res + 0.01);
            int h = (int)std::floor((frame ? 150 : p.h) * d.res + 0.01);
            std::string name = std::string(p.name) + "-" + d.device + "1." + d.ext;
            EXPECT_NE(r.err.find("wrote " + name), std::string::npos) << r.err;
            fs::path file = work() / name;
            ASSERT_TRUE(fs::exists(file));
            raster img = d.read                         ? d.read(file)
                         : !strcmp(d.device, "flashpix") ? read_fpx(file, p)
                                                         : read_cmyk("sct:" + file.string(), w, h);
            ASSERT_GT(img.w, 0) << "unreadable";
            EXPECT_NEAR(img.w, w, 1);
            EXPECT_NEAR(img.h, h, 1);
            if (frame)
                to_paper_white(&img);
            found f = survey(img);
            if (frame) {
                double side = BLACK_SIDE * d.res;
                EXPECT_NEAR(f.x1[1] - f.x0[1] + 1, side, d.tol) << "black square";
                EXPECT_NEAR(f.y1[1] - f.y0[1] + 1, side, d.tol) << "black square";
                EXPECT_GT(f.count[1], 0.8 * side * side) << "black square filled";
                EXPECT_EQ(f.count[2], 0) << "the red square lies outside the frame";
                EXPECT_LT(f.count[3], 4 * side * (d.tol + 1)) << "marks besides the square";
            } else {
                expect_squares(f, d.res, d.tol, p);
                EXPECT_NEAR(f.x0[2], RED_INSET * d.res, d.tol + 1) << "red square from the left edge";
                EXPECT_NEAR(f.y0[2], RED_INSET * d.res, d.tol + 1) << "red square from the top edge";
            }
            EXPECT_NEAR(f.cx(1), img.w / 2.0, d.tol + 1) << "black square in the middle";
            EXPECT_NEAR(f.cy(1), img.h / 2.0, d.tol + 1) << "black square in the middle";
        }
    }
}

// The sheets of the copier, newest last: <machine>/output/copier-*-<n>.tif as pfrun named them.
std::vector<fs::path> sheets_named(const std::string &err)
{
    std::vector<fs::path> v;
    std::istringstream s(err);
    for (std::string line; std::getline(s, line);) {
        size_t at = line.find(": wrote ");
        if (at != std::string::npos && line.find("/output/copier-") != std::string::npos)
            v.push_back(line.substr(at + 8));
    }
    return v;
}

// "zlv" at its defaults (JPEG coding at quality 75, rendering while printing as the copier offers
// it), the job naming the paper as the printer driver does: one sheet of the paper the copier
// chose, turned or not as it feeds the paper, holding both squares at 400 dpi.
TEST_F(paper_table, the_copier_prints_each_paper_size)
{
    for (const paper &p : PAPERS) {
        SCOPED_TRACE(p.name);
        std::string job = std::string(p.name) + "-zlv.pf";
        std::ostringstream s;
        s << "#[device zlv\nset_dev_param(\"paper_width\", " << p.w << "); set_dev_param(\"paper_height\", " << p.h
          << ");\n#]device\n" << document(p);
        write(job.c_str(), s.str());
        pf_run_result r = run("--timeout 300 " + job);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<fs::path> sheets = sheets_named(r.err);
        ASSERT_EQ(sheets.size(), 1u) << r.err;
        ASSERT_EQ(sheets[0].parent_path(), machine() / "output");
        std::string size = pf_command("tiffinfo '" + sheets[0].string() + "' 2>/dev/null | grep 'Image Width'");
        int w = 0, h = 0;
        ASSERT_EQ(sscanf(size.c_str(), " Image Width: %d Image Length: %d", &w, &h), 2) << size;
        // The sheet is the paper the copier chose, whichever way it feeds it.
        EXPECT_NEAR(std::max(w, h), std::max(p.sheet_w, p.sheet_h) * COPIER_RES, 2);
        EXPECT_NEAR(std::min(w, h), std::min(p.sheet_w, p.sheet_h) * COPIER_RES, 2);
        raster img = read_cmyk(sheets[0].string(), w, h);
        ASSERT_GT(img.w, 0) << "unreadable sheet";
        expect_squares(survey(img), COPIER_RES, 4, p);
    }
}

// A job that demands paper the copier does not hold (Letter, where its trays hold A4 and A3, as a
// printer driver set for a Letter country asks) waits, saying for what, and its time limit ends
// it at once: pfrun's own status and message, the job abandoned within a second of the limit
// (the watchdog's abort reaches the wait for paper), no sheet printed.
TEST_F(paper_table, a_job_waiting_for_paper_the_copier_lacks_ends_at_its_time_limit)
{
    const paper &letter = PAPERS[2];
    std::ostringstream s;
    s << "#[device zlv\nset_dev_param(\"paper_width\", " << letter.w << "); set_dev_param(\"paper_height\", " << letter.h
      << "); set_dev_param(\"demand_paper\", 1);\n#]device\n" << document(letter);
    write("letter.pf", s.str());
    // pfrun's own start and exit (the machine's set-up, the checks the test build makes at exit)
    // lie outside the job's time: a script with no job, run just before under the same load,
    // measures them.
    write("none.pf", "#!Plenfold\n");
    auto timed = [&](const std::string &args, pf_run_result *r) {
        auto start = std::chrono::steady_clock::now();
        *r = run(args);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    pf_run_result none;
    double outside = timed("--timeout 4 none.pf", &none);
    ASSERT_EQ(none.status, 1) << none.err;
    const double limit = 4;
    pf_run_result r;
    double seconds = timed("--timeout 4 letter.pf", &r);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("letter.pf: waiting for the copier: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("insert-size:LetterR"), std::string::npos) << "the paper it waits for: " << r.err;
    EXPECT_NE(r.err.find("letter.pf: stopped after its time limit of 4 seconds (--timeout)"), std::string::npos)
        << r.err;
    EXPECT_LT(seconds - outside, limit + 1)
        << "the job ended " << seconds - outside - limit << " s after its limit (pfrun's own start and exit: "
        << outside << " s)";
    EXPECT_TRUE(sheets_named(r.err).empty()) << r.err;
}

// Four A4 pages uncoded ("none") in duplex on the smallest machine (128 MB, an 8 MB card) with a
// script pool larger than the machine: the card cannot hold a raw frame, so each is coded when it
// is to print, and the fronts printed while they wait for their backs give back the card memory
// their copies held.  Every sheet prints (before, the backs found no card memory, the job failed
// and then waited for ever for its fronts to be taken out of the duplex tray).
TEST_F(paper_table, raw_duplex_short_of_card_memory_prints_every_sheet)
{
    std::ofstream(machine() / "board.ini") << "[machine]\nmemory_mb=128\n[slot0]\ntype=518\ncopier=5\nmemory=8\n";
    std::ostringstream s;
    s << "#[device zlv\nset_dev_param(\"paper_width\", 210); set_dev_param(\"paper_height\", 297);\n"
         "set_dev_param(\"compression\", \"none\"); set_dev_param(\"duplex\", \"long\");\n#]device\n"
         "#[document 0 0 210 297\n";
    for (int i = 0; i < 4; i++)
        s << "#[page\ngc(0.1, 0.2, 0.8); rect(" << 20 + 30 * i << ", 40, 60, 80); page := draw(p());\n#]page\n";
    s << "#]document\n";
    write("duplex.pf", s.str());
    pf_run_result r = run("--memory 512 --timeout 300 duplex.pf");
    ASSERT_NE(r.status, 3) << "the job hung: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<fs::path> sheets = sheets_named(r.err);
    ASSERT_EQ(sheets.size(), 4u) << r.err;
    // Each sheet holds its page's box: none came out blank.
    for (const fs::path &sheet : sheets) {
        std::string size = pf_command("tiffinfo '" + sheet.string() + "' 2>/dev/null | grep 'Image Width'");
        int w = 0, h = 0;
        ASSERT_EQ(sscanf(size.c_str(), " Image Width: %d Image Length: %d", &w, &h), 2) << size;
        raster img = read_cmyk(sheet.string(), w, h);
        ASSERT_GT(img.w, 0) << "unreadable sheet " << sheet;
        found f = survey(img);
        long marked = f.count[1] + f.count[2] + f.count[3];
        EXPECT_GT(marked, 0.8 * 60 * 80 * COPIER_RES * COPIER_RES) << sheet << " holds its page's box";
    }
}

// A job for the class "printer" (what the printer driver writes for a printer with no device
// name) chooses its device once the card is open: on the default machine the copier board makes
// the copier the default printer, so the A4 page is one copier sheet and the page printer gets
// nothing.
TEST_F(paper_table, a_printer_class_job_prints_on_the_copier)
{
    const paper &a4 = PAPERS[0];
    write("class.pf", "#[device_class printer\nset_dev_param(\"paper_width\", 210); "
                      "set_dev_param(\"paper_height\", 297);\n#]device_class\n" + document(a4));
    pf_run_result r = run("--timeout 300 class.pf");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<fs::path> sheets = sheets_named(r.err);
    ASSERT_EQ(sheets.size(), 1u) << r.err;
    EXPECT_FALSE(fs::exists(machine() / "printed") && !fs::is_empty(machine() / "printed")) << r.err;
    std::string size = pf_command("tiffinfo '" + sheets[0].string() + "' 2>/dev/null | grep 'Image Width'");
    int w = 0, h = 0;
    ASSERT_EQ(sscanf(size.c_str(), " Image Width: %d Image Length: %d", &w, &h), 2) << size;
    raster img = read_cmyk(sheets[0].string(), w, h);
    ASSERT_GT(img.w, 0) << "unreadable sheet";
    expect_squares(survey(img), COPIER_RES, 4, a4);
}

}  // namespace

namespace {

// The spread (standard deviation) of a channel over a raster.
double spread(const raster &r, int channel)
{
    double sum = 0, sq = 0;
    for (int y = 0; y < r.h; y++)
        for (int x = 0; x < r.w; x++) {
            double v = r.at(x, y)[channel];
            sum += v, sq += v * v;
        }
    double n = (double)r.w * r.h, mean = sum / n;
    return std::sqrt(std::max(0.0, sq / n - mean * mean));
}

}  // namespace

// The copier's scanner on the default machine, from a script: scan() in colour and in grey, the
// top-left 60 mm of the platen placed on a page at 100 dpi (the copier then scans a short page).
// The copier's chart holds ramps of red, green and blue: the colour page shows them in every
// channel, the grey page is grey throughout and not blank.
TEST_F(paper_table, the_copiers_scanner_scans_on_the_default_machine)
{
    for (const char *space : {"RGB", "mono"}) {
        SCOPED_TRACE(space);
        std::string name = std::string("scan-") + space;
        write((name + ".pf").c_str(), "#[device ppm\nset_dev_param(\"render_filename\", \"" + name +
                                          ".ppm\");\nset_dev_param(\"resolution_x\", 3.937007874015748);\n"
                                          "set_dev_param(\"resolution_y\", 3.937007874015748);\n#]device\n"
                                          "#[document 0 0 60 60\n#[page\nstatic im = scan(\"" +
                                          space + "\", \"zlv\");\n"
                                          "translate(0, 60 - image_info(im).height_pixels / 15.748031496062993);\n"
                                          "page := im;\n#]page\n#]document\n");
        pf_run_result r = run("--timeout 120 " + name + ".pf");
        ASSERT_EQ(r.status, 0) << r.err;
        raster img = read_magick(work() / (name + ".ppm"));
        ASSERT_EQ(img.w, 236);
        ASSERT_EQ(img.h, 236);
        int worst_grey = 0;
        for (int y = 0; y < img.h; y++)
            for (int x = 0; x < img.w; x++) {
                const unsigned char *p = img.at(x, y);
                worst_grey = std::max({worst_grey, std::abs(p[0] - p[1]), std::abs(p[1] - p[2])});
            }
        if (std::string(space) == "RGB") {
            for (int c = 0; c < 3; c++)
                EXPECT_GT(spread(img, c), 15) << "channel " << c << " holds the chart's ramp";
            EXPECT_GT(worst_grey, 40) << "in colour";
        } else {
            EXPECT_LE(worst_grey, 2) << "grey";
            EXPECT_GT(spread(img, 0), 10) << "the chart, not a blank page";
        }
    }
}

// A scan while a print job runs on the default machine's copier (two pfrun runs at once, as two
// programs of a user): the scan waits for the copier or runs beside the job, and both end well --
// every sheet of the three-page job printed, the scanned page the copier's chart in colour.
TEST_F(paper_table, a_scan_while_a_job_prints_on_the_copier)
{
    std::string pages;
    for (int i = 0; i < 3; i++)
        pages += "#[page\ngc(0, 0, 0); rect(" + std::to_string(20 + 30 * i) + ", 40, 30, 30); page := draw(p());\n#]page\n";
    write("three.pf", "#[device zlv\nset_dev_param(\"paper_width\", 210); set_dev_param(\"paper_height\", 297);\n"
                      "#]device\n#[document 0 0 210 297\n" + pages + "#]document\n");
    write("scan.pf", "#[device ppm\nset_dev_param(\"render_filename\", \"scan.ppm\");\n"
                     "set_dev_param(\"resolution_x\", 3.937007874015748);\n"
                     "set_dev_param(\"resolution_y\", 3.937007874015748);\n#]device\n"
                     "#[document 0 0 60 60\n#[page\nstatic im = scan(\"RGB\", \"zlv\");\n"
                     "translate(0, 60 - image_info(im).height_pixels / 15.748031496062993);\n"
                     "page := im;\n#]page\n#]document\n");
    fs::path print_logs = scratch / "print-logs";
    fs::create_directories(print_logs);
    pf_run_result printed;
    std::thread job([&] { printed = pf_run("--timeout 100 three.pf", work(), print_logs); });
    // The scan starts once the job has started printing (its first sheet is out).
    for (int i = 0; i < 600 && pf_files_in(machine() / "output").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(pf_files_in(machine() / "output").empty()) << "the job printed nothing in a minute";
    pf_run_result scanned = run("--timeout 100 scan.pf");
    job.join();
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(sheets_named(printed.err).size(), 3u) << printed.err;
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    raster img = read_magick(work() / "scan.ppm");
    ASSERT_EQ(img.w, 236);
    ASSERT_EQ(img.h, 236);
    for (int c = 0; c < 3; c++)
        EXPECT_GT(spread(img, c), 15) << "channel " << c << " holds the chart's ramp";
}
