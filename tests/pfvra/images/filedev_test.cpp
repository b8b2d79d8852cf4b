// The file-device frame: page geometry, default matrix and common parameters at open, page file
// names from the pattern, bands of any height reaching the writer as rows in order, the band
// release discipline, and the null device.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/filedev.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/images/test_buffers.h"
#include "tests/support/pf_fs_test.h"

namespace fs = std::filesystem;

namespace {

// A writer that writes "H" (plus the conversion flag), each row's bytes, then "T".
struct test_device : file_device {
    std::vector<i32> *rows_seen;
};
std::vector<i32> rows_seen;
int writer_destroys;

const file_writer test_writer = {
    "testfile", "pf%s.tst", 601032, sizeof(test_device), 5, 0, 1, 0,
    [](file_device *d) {
        static_cast<test_device *>(d)->rows_seen = &rows_seen;
        return 1;
    },
    [](file_device *d, int converted) { return filedev_write(d, converted ? "H1" : "H0", 2); },
    [](file_device *d, const u8 *px, i32 row) {
        static_cast<test_device *>(d)->rows_seen->push_back(row);
        return filedev_write(d, px, (u32)d->rec.width * 4);
    },
    [](file_device *d) { return filedev_write(d, "T", 1); },
    nullptr,
    [](file_device *) { writer_destroys++; },
};

class FileDevice : public pf_fs_test {
protected:
    void SetUp() override
    {
        pf_fs_test::SetUp();
        ASSERT_EQ(pri_registry_init(), 1);
        ASSERT_EQ(filedev_register<test_writer>(), 1);
        ASSERT_EQ(null_device_register(), 1);
        rows_seen.clear();
        writer_destroys = 0;
        tb::reset();
        fs::create_directories(machine.host("C:\\out"));
    }
    void TearDown() override
    {
        pri_registry_exit();
        pf_fs_test::TearDown();
    }
    void area(f64 x0, f64 y0, f64 x1, f64 y1)
    {
        pri_set_param("image_area_min_x", nullptr, x0);
        pri_set_param("image_area_min_y", nullptr, y0);
        pri_set_param("image_area_max_x", nullptr, x1);
        pri_set_param("image_area_max_y", nullptr, y1);
    }
    std::string file(const char *winpath)
    {
        std::ifstream f(machine.host(winpath), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The test device at 1 pixel a millimetre on a w x h mm area, writing `pattern`.
    device_record *open_testfile(const char *pattern, f64 w, f64 h)
    {
        pri_clear_params();
        area(0, 0, w, h);
        pri_set_param("resolution_x", nullptr, 1);
        pri_set_param("resolution_y", nullptr, 1);
        pri_set_param("render_filename", pattern, 0);
        return pri_open_device("testfile", 1, nullptr);
    }
    // A page of h rows handed over in bands of `band` rows; returns what begin/put/end answered.
    int page(device_record *d, const char *label, i32 band, bool lazy = false, u32 seed = 0)
    {
        int ok = d->ops->begin_page(d, 1, label);
        for (i32 y = 0; ok && y < d->height; y += band) {
            i32 n = std::min(band, d->height - y);
            std::vector<u32> px((size_t)n * d->width);
            for (size_t i = 0; i < px.size(); i++)
                px[i] = (u32)(seed + y * d->width + i);
            ok = d->ops->put_band(d, (edil_band_buffer *)tb::make(px, lazy));
        }
        int repeat = 7;
        return ok && d->ops->end_page(d, &repeat) && repeat == 0;
    }
};

TEST_F(FileDevice, OpenGivesThePagesSizeMatrixAndSettings)
{
    const f64 r72 = 72 / 25.4;
    struct {
        f64 area[4], rx, ry;
        i32 width, height;
        f64 matrix[6];
    } cases[] = {
        {{0, 0, 210, 297}, 0, 0, 595, 841, {r72, 0, 0, -r72, 0, 841}},
        {{10, 20, 30, 40}, 10, 5, 200, 100, {10, 0, 0, -5, -100, 200}},
        {{0, 0, 99.995, 1}, 1, 1, 100, 1, {1, 0, 0, -1, 0, 1}},   // + 0.01 before the floor
        {{5, 5, 5, 5}, 4, 4, 1, 1, {4, 0, 0, -4, -20, 21}},        // an empty area: 1 x 1
    };
    for (auto &t : cases) {
        pri_clear_params();
        area(t.area[0], t.area[1], t.area[2], t.area[3]);
        if (t.rx)
            pri_set_param("resolution_x", nullptr, t.rx), pri_set_param("resolution_y", nullptr, t.ry);
        device_record *d = pri_open_device("testfile", 1, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->width, t.width);
        EXPECT_EQ(d->height, t.height);
        for (int i = 0; i < 6; i++)
            EXPECT_NEAR(d->default_matrix[i], t.matrix[i], 1e-9) << i;
        EXPECT_STREQ(d->type_name, "testfile");
        EXPECT_EQ(d->band_rows, FILEDEV_BAND_ROWS);
        EXPECT_EQ(d->host_copy, 1);   // the writer takes rows: bands are copied to the host
        EXPECT_EQ(d->tone_step, 1.0f / 256);
        EXPECT_EQ(d->quality, 75);
        EXPECT_EQ(d->antialias_samples, 0);
        EXPECT_EQ(d->render_colour_mode, 0);
        EXPECT_EQ(d->render_space, 5);
        EXPECT_EQ(d->ops->device_query, nullptr);
        EXPECT_STREQ(((file_device *)d)->pattern, "pf%s.tst");
        d->ops->destroy(d);
    }
    EXPECT_EQ(writer_destroys, 4);
    // Quality and antialiasing from their parameters.
    struct {
        f64 antialias, samples, quality;
        i32 want_samples;
        f32 want_quality;
    } settings[] = {{1, 1, 150, 0, 100}, {1, 20, -5, 10, 0}, {1, 4, 60, 4, 60}, {0, 4, 60, 0, 60}};
    for (auto &s : settings) {
        pri_clear_params();
        area(0, 0, 10, 10);
        pri_set_param("antialias", nullptr, s.antialias);
        pri_set_param("antialias_samples", nullptr, s.samples);
        pri_set_param("quality", nullptr, s.quality);
        device_record *d = pri_open_device("testfile", 1, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->antialias_samples, s.want_samples);
        EXPECT_EQ(d->quality, s.want_quality);
        d->ops->destroy(d);
    }
}

TEST_F(FileDevice, BadParametersRefuseTheOpen)
{
    struct {
        f64 area[4];
        int missing;  // index of an area parameter left out, or -1
        f64 res;
        int error;
    } cases[] = {
        {{0, 0, 10, 10}, 2, 0, FILEDEV_ERR_AREA},
        {{0, 0, 10, 10}, 0, 0, FILEDEV_ERR_AREA},
        {{10, 0, 0, 10}, -1, 0, FILEDEV_ERR_AREA},           // reversed
        {{0, NAN, 10, 10}, -1, 0, FILEDEV_ERR_AREA},
        {{0, 0, INFINITY, 10}, -1, 0, FILEDEV_ERR_AREA},
        {{0, 0, 10, 10}, -1, -2, FILEDEV_ERR_RESOLUTION},
        {{0, 0, 10, 10}, -1, NAN, FILEDEV_ERR_RESOLUTION},
        {{0, 0, 1e9, 10}, -1, 0, FILEDEV_ERR_TOO_LARGE},
    };
    const char *names[] = {"image_area_min_x", "image_area_min_y", "image_area_max_x", "image_area_max_y"};
    for (auto &t : cases) {
        pri_clear_params();
        for (int i = 0; i < 4; i++)
            if (i != t.missing)
                pri_set_param(names[i], nullptr, t.area[i]);
        if (t.res)
            pri_set_param("resolution_x", nullptr, t.res);
        EXPECT_EQ(pri_open_device("testfile", 1, nullptr), nullptr);
        EXPECT_EQ(err_code(), t.error);
        err_clear();
    }
    EXPECT_EQ(writer_destroys, (int)(sizeof cases / sizeof cases[0]));
    // Flag 0 gives a bare record without reading anything.
    pri_clear_params();
    device_record *bare = pri_open_device("testfile", 0, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->width, 0);
    bare->ops->destroy(bare);
}

TEST_F(FileDevice, PageNumbersMakeTheFileNames)
{
    struct {
        const char *pattern, *label, *file;
    } cases[] = {
        {"C:\\out\\p%s.tst", "1", "C:\\out\\p1.tst"},
        {"C:\\out\\p%s.tst", "10", "C:\\out\\p10.tst"},
        {"C:\\out\\p%s.tst", "100", "C:\\out\\p100.tst"},
        {"C:\\out\\p%s.tst", "1000", "C:\\out\\p1000.tst"},
        {"C:\\out\\p%s.tst", "2147483647", "C:\\out\\p2147483647.tst"},
        {"C:\\out\\%s", "42", "C:\\out\\42"},
        {"C:\\out\\a%sb%s.tst", "7", "C:\\out\\a7b%s.tst"},   // only the first field
        {"C:\\out\\same.tst", "3", "C:\\out\\same.tst"},       // no field: one file for every page
    };
    for (auto &t : cases) {
        pri_clear_params();
        area(0, 0, 1, 1);
        pri_set_param("resolution_x", nullptr, 2);
        pri_set_param("resolution_y", nullptr, 1);
        pri_set_param("render_filename", t.pattern, 0);
        device_record *d = pri_open_device("testfile", 1, nullptr);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(page(d, t.label, 1, false, (u32)strlen(t.label)), 1) << t.label;
        u32 s = (u32)strlen(t.label);
        std::string want = "H1";
        for (u32 v : {s, s + 1})
            want.append((const char *)&v, 4);
        EXPECT_EQ(file(t.file), want + "T") << t.file;
        d->ops->destroy(d);
    }
    // The same pattern over two pages: the second overwrites the first.
    pri_clear_params();
    area(0, 0, 1, 1);
    pri_set_param("render_filename", "C:\\out\\same.tst", 0);
    device_record *d = pri_open_device("testfile", 1, nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(page(d, "1", 1, false, 100), 1);
    ASSERT_EQ(page(d, "2", 1, false, 200), 1);
    EXPECT_EQ(file("C:\\out\\same.tst").substr(2, 4), std::string("\xC8\0\0\0", 4));
    // A file that cannot be made fails the page with the file's error, and nothing is written.
    ((file_device *)d)->pattern[3] = 'X';  // C:\Xut\...: no such folder
    EXPECT_EQ(d->ops->begin_page(d, 0, "3"), 0);
    EXPECT_NE(err_code(), 0);
    err_clear();
    EXPECT_FALSE(fs::exists(machine.host("C:\\Xut")));
    d->ops->destroy(d);
}

// Rows reach the writer top to bottom whatever the band height, hosted or lazily mapped; every
// band is dropped exactly once.
TEST_F(FileDevice, BandsOfAnyHeightReachTheWriterAsRowsInOrder)
{
    device_record *d = open_testfile("C:\\out\\rows.tst", 7, 23);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->width, 7);
    ASSERT_EQ(d->height, 23);
    std::string want = "H1";
    for (u32 i = 0; i < 7 * 23; i++)
        want.append((const char *)&i, 4);
    want += "T";
    std::vector<i32> in_order;
    for (i32 i = 0; i < 23; i++)
        in_order.push_back(i);
    for (int band = 1; band <= 24; band++)
        for (bool lazy : {false, true}) {
            rows_seen.clear();
            tb::reset();
            ASSERT_EQ(page(d, "1", band, lazy), 1) << band;
            EXPECT_EQ(rows_seen, in_order) << band;
            EXPECT_EQ(file("C:\\out\\rows.tst"), want) << band;
            EXPECT_EQ(tb::live, 0);
            EXPECT_EQ(tb::destroys, (23 + band - 1) / band);
            EXPECT_EQ(tb::maps, lazy ? tb::destroys : 0);
        }
    // A band past the page's last row, or smaller than one row, is refused and still dropped.
    tb::reset();
    ASSERT_EQ(d->ops->begin_page(d, 0, "2"), 1);
    EXPECT_EQ(d->ops->put_band(d, (edil_band_buffer *)tb::make(std::vector<u32>(7 * 24))), 0);
    EXPECT_EQ(err_code(), FILEDEV_ERR_BAND);
    err_clear();
    EXPECT_EQ(d->ops->put_band(d, (edil_band_buffer *)tb::make(std::vector<u32>(6))), 0);
    EXPECT_EQ(err_code(), FILEDEV_ERR_BAND);
    err_clear();
    EXPECT_EQ(tb::live, 0);
    d->ops->abort_page(d);
    EXPECT_EQ(((file_device *)d)->file, nullptr);
    d->ops->destroy(d);
}

// A page file's disk writes start as it grows, each time CNF_WRITE_BEHIND more bytes are written
// (through the layers' own descriptor of the file), so that putting the page in place waits only
// for the last of them; the page is whole.
TEST_F(FileDevice, APageFileGoesToTheDiskAsItGrows)
{
    device_record *d = open_testfile("C:\\out\\big.tst", 1024, 1200);   // rows of 4 KiB
    ASSERT_NE(d, nullptr);
    const cnf_place &place = ((file_device *)d)->place;
    ASSERT_EQ(d->ops->begin_page(d, 1, "1"), 1);
    std::vector<long long> started;
    for (i32 y = 0; y < d->height; y += 100) {
        std::vector<u32> px((size_t)100 * d->width, (u32)y);
        ASSERT_EQ(d->ops->put_band(d, (edil_band_buffer *)tb::make(px)), 1);
        if (started.empty() || place.behind != started.back())
            started.push_back(place.behind);
    }
    // Rows 0-1099 pass 4 MiB; 1200 rows (4.9 MB) do not reach twice that.
    EXPECT_EQ(started, (std::vector<long long>{0, 2 + 1100ll * 4096}));
    int repeat = 0;
    ASSERT_EQ(d->ops->end_page(d, &repeat), 1);
    EXPECT_EQ(file("C:\\out\\big.tst").size(), 2 + 1200u * 4096 + 1);
    d->ops->destroy(d);
}

// The flushes asked as the page file grows run beside the writing.  One that fails fails the page
// and leaves no file of its name: the descriptor reports a write error once, so the commit's own
// flush cannot be the one to see it.
TEST_F(FileDevice, AFlushBesideTheWritingThatFailsFailsThePage)
{
    static std::atomic<int> flushes;
    static const struct {
        const char *name;
        int (*flush)(int);
        int whole;
    } cases[] = {
        {"flushed", [](int fd) { return flushes++, fdatasync(fd); }, 1},
        {"failed", [](int) { return flushes++, errno = EIO, -1; }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        flushes = 0;
        cnf_set_flush_call(c.flush);
        device_record *d = open_testfile("C:\\out\\big.tst", 1024, 1200);   // rows of 4 KiB
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->ops->begin_page(d, 1, "1"), 1);
        for (i32 y = 0; y < d->height; y += 100) {
            std::vector<u32> px((size_t)100 * d->width, (u32)y);
            ASSERT_EQ(d->ops->put_band(d, (edil_band_buffer *)tb::make(px)), 1);
        }
        // A flush asked but not begun when the page ends is left to the commit's own.
        for (int i = 0; i < 5000 && flushes == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(flushes, 1);
        int repeat = 0;
        EXPECT_EQ(d->ops->end_page(d, &repeat), c.whole);
        EXPECT_EQ(err_code(), c.whole ? 0 : 604000);
        err_clear();
        EXPECT_EQ(fs::exists(machine.host("C:\\out\\big.tst")), c.whole == 1);
        EXPECT_FALSE(fs::exists(machine.host("C:\\out\\big.tst.part")));
        d->ops->destroy(d);
        fs::remove(machine.host("C:\\out\\big.tst"));
    }
    cnf_set_flush_call(nullptr);
}

// The process's open descriptors.
size_t open_descriptors(void)
{
    size_t n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd"))
        n += !e.path().empty();
    return n;
}

// A page put in place leaves the closes of its file and of the file it replaced to a thread of
// the commit's own, and a page file that grows past CNF_WRITE_BEHIND has its flusher drop the
// cached pages of a large file it will replace: once the let-go has settled no descriptor is left
// open, the name holds the new page whole, and another link of the replaced file still holds the
// old bytes (the old file is held and read from, never written).  A commit that fails (the name
// became a folder) keeps what lies under the name, removes NAME.part and leaves no descriptor
// open either.
TEST_F(FileDevice, APageReplacingAFileLeavesItsClosesBehind)
{
    const struct {
        const char *name;
        bool old_file, other_link, folder, big;   // big: a page and an old file of 4.9 and 5 MB
    } cases[] = {
        {"a new name", false, false, false, false},
        {"replacing a file", true, false, false, false},
        {"replacing a file with another link", true, true, false, false},
        {"the name became a folder", false, false, true, false},
        {"a big page, new", false, false, false, true},
        {"a big page replacing a big file", true, false, false, true},
        {"a big page replacing a big file with another link", true, true, false, true},
        {"a big page whose name became a folder", false, false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path name = machine.host("C:\\out\\r1.tst"), other = machine.host("C:\\out\\other.tst");
        fs::remove_all(name);
        fs::remove(other);
        const std::string old_bytes(c.big ? 5u << 20 : 100000u, 'o');
        if (c.old_file)
            std::ofstream(name, std::ios::binary) << old_bytes;
        if (c.other_link)
            fs::create_hard_link(name, other);
        const i32 w = c.big ? 1024 : 7, h = c.big ? 1200 : 23;   // rows of 4 KiB when big
        device_record *d = open_testfile("C:\\out\\r%s.tst", w, h);
        ASSERT_NE(d, nullptr);
        size_t before = open_descriptors();
        ASSERT_EQ(d->ops->begin_page(d, 1, "1"), 1);
        if (c.folder)
            fs::create_directories(name / "in");   // a folder with something in it: no rename over it
        std::string want = "H1";
        for (i32 y = 0; y < h; y += 100) {
            std::vector<u32> px((size_t)std::min(100, h - y) * (size_t)w);
            for (size_t i = 0; i < px.size(); i++)
                px[i] = (u32)((size_t)y * (size_t)w + i);
            want.append((const char *)px.data(), px.size() * 4);
            ASSERT_EQ(d->ops->put_band(d, (edil_band_buffer *)tb::make(px)), 1);
        }
        want += "T";
        int repeat = 0;
        EXPECT_EQ(d->ops->end_page(d, &repeat), c.folder ? 0 : 1);
        EXPECT_EQ(err_code(), c.folder ? 604000 : 0);
        err_clear();
        cnf_place_settle();
        EXPECT_EQ(open_descriptors(), before);
        EXPECT_FALSE(fs::exists(machine.host("C:\\out\\r1.tst.part")));
        if (c.folder)
            EXPECT_TRUE(fs::is_directory(name / "in"));
        else
            EXPECT_TRUE(file("C:\\out\\r1.tst") == want);
        if (c.other_link) {
            std::ifstream f(other, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            EXPECT_TRUE(ss.str() == old_bytes);
            EXPECT_EQ(fs::hard_link_count(other), 1u);
        }
        d->ops->destroy(d);
    }
    fs::remove_all(machine.host("C:\\out\\r1.tst"));
    fs::remove(machine.host("C:\\out\\other.tst"));
}

TEST_F(FileDevice, NullDeviceTakesPagesAndWritesNothing)
{
    pri_clear_params();
    EXPECT_EQ(pri_open_device("null", 0, nullptr), nullptr);
    area(0, 0, 210, 297);
    pri_set_param("quality", nullptr, 10);
    pri_set_param("render_filename", "C:\\out\\null%s", 0);
    device_record *d = pri_open_device("null", 1, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->type_name, "null");
    EXPECT_EQ(d->width, 595);
    EXPECT_EQ(d->height, 841);
    EXPECT_EQ(d->quality, 75);
    EXPECT_EQ(d->flatness, 1.0f);
    EXPECT_EQ(d->render_space, 5);
    ASSERT_NE(d->ops->device_query, nullptr);
    EXPECT_EQ(d->ops->device_query(d), 1);
    for (int p = 1; p <= 3; p++)
        EXPECT_EQ(page(d, std::to_string(p).c_str(), 100, true), 1);
    EXPECT_EQ(tb::live, 0);
    EXPECT_EQ(tb::maps, 0);
    EXPECT_EQ(tb::destroys, 3 * 9);
    EXPECT_TRUE(fs::is_empty(machine.host("C:\\out")));
    EXPECT_EQ(d->ops->destroy(d), 1);
    // Without its image area the null device cannot be opened either.
    pri_clear_params();
    EXPECT_EQ(pri_open_device("null", 1, nullptr), nullptr);
    EXPECT_EQ(err_code(), FILEDEV_ERR_AREA);
}

TEST_F(FileDevice, EachAllocationFailingInTurn)
{
    for (int n = 1; n < 100; n++) {
        pri_clear_params();
        area(0, 0, 3, 4);
        pri_set_param("resolution_x", nullptr, 1);
        pri_set_param("resolution_y", nullptr, 1);
        pri_set_param("render_filename", "C:\\out\\fail%s.tst", 0);
        tb::reset();
        pool_fail_at(rip.pool, n);
        device_record *d = pri_open_device("testfile", 1, nullptr);
        int ok = d && page(d, "12", 2);
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (d)
            d->ops->destroy(d);
        EXPECT_EQ(tb::live, 0);
        if (!fired) {
            EXPECT_TRUE(ok);
            break;
        }
        EXPECT_FALSE(ok) << n;
        EXPECT_EQ(err_code(), ERR_NO_MEMORY) << n;
        err_clear();
    }
}

}  // namespace

// A page is put in place only whole: when a band fails (the renderer still ends the page, as it
// does when the failure comes back from the card's side) or rows are missing, the page fails, no
// file of its name or its temporary name is left, and the earlier file of that name stays whole.
TEST_F(FileDevice, APageThatLostABandOrRowsIsNotPutInPlace)
{
    device_record *d = open_testfile("C:\\out\\whole.tst", 2, 6);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(page(d, "1", 2), 1);
    const std::string earlier = file("C:\\out\\whole.tst");
    ASSERT_EQ(earlier.size(), 2u + 2 * 6 * 4 + 1);
    for (int lost : {0, 1}) {
        ASSERT_EQ(d->ops->begin_page(d, 1, "2"), 1);
        EXPECT_TRUE(fs::exists(machine.host("C:\\out\\whole.tst.part")));
        for (i32 y = 0; y < d->height; y += 2) {
            std::vector<u32> px((size_t)2 * d->width, 0x01020304u);
            if (y == 2 && lost == 0)
                px.clear();   // a band that holds no row: refused
            if (y == 2 && lost == 1)
                continue;     // a band that never came
            int ok = d->ops->put_band(d, (edil_band_buffer *)tb::make(px));
            EXPECT_EQ(ok, !(y == 2 && lost == 0)) << lost;
        }
        int repeat = 0;
        EXPECT_EQ(d->ops->end_page(d, &repeat), 0) << lost;
        EXPECT_NE(err_code(), 0) << lost;
        err_clear();
        EXPECT_EQ(file("C:\\out\\whole.tst"), earlier) << lost;
        EXPECT_FALSE(fs::exists(machine.host("C:\\out\\whole.tst.part"))) << lost;
    }
    EXPECT_EQ(tb::live, 0);
    // A temporary file left by a job that ended mid-page is cleared by the next page of that name.
    std::ofstream(machine.host("C:\\out\\whole.tst.part")) << "stale";
    ASSERT_EQ(page(d, "3", 3, false, 9), 1) << err_format();
    EXPECT_FALSE(fs::exists(machine.host("C:\\out\\whole.tst.part")));
    EXPECT_EQ(file("C:\\out\\whole.tst").size(), earlier.size());
    EXPECT_NE(file("C:\\out\\whole.tst"), earlier);
    d->ops->destroy(d);
}

// A page name that differs in letter case from the file it replaces (the machine's names ignore
// case) is written whole over that file.
TEST_F(FileDevice, APageNamedInAnotherCaseReplacesItsFileWhole)
{
    std::ofstream(machine.host("C:\\out") + "/Case.tst") << "old";
    device_record *d = open_testfile("C:\\OUT\\CASE.TST", 2, 2);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(page(d, "1", 1), 1) << err_format();
    EXPECT_EQ(file("C:\\out\\Case.tst").size(), 2u + 2 * 2 * 4 + 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(machine.host("C:\\out")), fs::directory_iterator()), 1);
    d->ops->destroy(d);
}
