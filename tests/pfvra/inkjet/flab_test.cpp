// "flab-file" and the strip reader: a page written by the device is read back by a reader in
// another process that starts before the writer; each strip, decoded by the JPEG library on its
// own, matches the page rendered into "memory_image".  Also: both semaphores of a list released
// per strip, the placement rule, a finished file read without waiting, an abandoned page, a
// writer that stops mid-page (the reader gives up, no hang), and damaged strip files.
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/inkjet/flab.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rip/rip.h"
#include "platform/win32/win32.h"
#include "tests/pfvra/images/test_buffers.h"
#include "tests/pfvra/jpeg/jpeg_test_util.h"
#include "tests/support/pf_fail_each.h"
#include "tests/support/pf_library.h"

extern char **environ;

namespace {

const char *const ROLE_ENV = "FLAB_TEST_ROLE";
const i32 W = 40, H = 100;   // pixels at 1 dot per mm: 7 strips of 16 rows, the last of 4

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The strips of a strip file as (offset, length) pairs after the header.
std::vector<std::string> file_strips(const std::string &file)
{
    std::vector<std::string> out;
    size_t at = FLAB_HEADER_BYTES;
    while (at + 4 <= file.size()) {
        i32 n;
        memcpy(&n, file.data() + at, 4);
        if (n <= 0 || at + 4 + (size_t)n > file.size())
            break;
        out.push_back(file.substr(at + 4, (size_t)n));
        at += 4 + (size_t)n;
    }
    return out;
}

// Every strip of a strip file, decoded by the JPEG library alone (through its own colour
// conversion with the transform), matches the page in ref within the coding's error.
void expect_strips_match(const std::string &bytes, const std::vector<u8> &ref, int lcc)
{
    i32 head[12];
    memcpy(head, bytes.data(), 48);
    std::vector<std::string> strips = file_strips(bytes);
    ASSERT_EQ(strips.size(), 7u);
    jpeg_info *set = jpeg_info_new(W, (f32)head[11], 0, csc_space_family(head[9]) == 0, lcc);
    ASSERT_NE(set, nullptr);
    long total = 0, worst = 0;
    for (size_t k = 0; k < strips.size(); k++) {
        i32 rows = k == 6 ? 4 : 16;
        set->height = rows;
        int dw = 0, dh = 0;
        std::vector<unsigned char> px = jt::decode(jt::stream_of(set, (const u8 *)strips[k].data(), (u32)strips[k].size()), 1, lcc, 0, &dw,
                                                    &dh);
        ASSERT_EQ(dw, W) << k;
        ASSERT_EQ(dh, rows) << k;
        for (i32 i = 0; i < rows * W * 3; i++) {
            long d = std::labs((long)px[(size_t)i] - ref[(size_t)(16 * k * W * 3) + (size_t)i]);
            total += d;
            worst = std::max(worst, d);
        }
    }
    jpeg_info_release(set);
    EXPECT_LE((double)total / (W * H * 3), 2.0);
    EXPECT_LE(worst, 40);
}

class flab : public pf_library_test {
protected:
    void SetUp() override
    {
        pf_library_test::SetUp();
        ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
        file = machine().dir() + "/strips" + std::to_string(serial++) + ".bin";
    }
    void TearDown() override
    {
        PF_set_render_hardware(0, 0, 0);
        pf_library_test::TearDown();
    }
    // The writer's parameters for the test page (names unique per test).
    int writer_params(const char *sems, double lead = 0)
    {
        pri_clear_params();
        int ok = PF_set_dev_param("render_filename", file.c_str(), 0) &&
                 PF_set_dev_param("wdevt", (file + "h").c_str(), 0) &&
                 PF_set_dev_param("wfevt", (file + "f").c_str(), 0) && PF_set_dev_param("sasem", sems, 0) &&
                 PF_set_dev_param("resolution_x", nullptr, 1) && PF_set_dev_param("resolution_y", nullptr, 1) &&
                 (lead < 0 || PF_set_dev_param("lead_long_edge", nullptr, lead)) &&
                 PF_set_dev_param("antialias", nullptr, 0);
        return ok || (err_pending() ? 0 : err_no_memory());   // a test never writes the default file
    }
    // Parameters for a device opened directly: the test page's area as well.
    device_record *open_writer(const char *sems)
    {
        if (sems && !writer_params(sems))
            return nullptr;
        if (!pri_set_param("image_area_min_x", nullptr, 0) || !pri_set_param("image_area_min_y", nullptr, 0) ||
            !pri_set_param("image_area_max_x", nullptr, W) || !pri_set_param("image_area_max_y", nullptr, H))
            return nullptr;
        return pri_open_device("flab-file", 1, nullptr);
    }
    void reader_params(const char *sem, int waiting = 1)
    {
        pri_clear_params();
        PF_set_dev_param("source_filename", file.c_str(), 0);
        if (waiting) {
            PF_set_dev_param("wdevt", (file + "h").c_str(), 0);
            PF_set_dev_param("wfevt", (file + "f").c_str(), 0);
            PF_set_dev_param("sasem", sem, 0);
        }
    }
    static int draw()
    {
        PF_gc_color_flat(1, 1, 1);
        gob *paper = PF_page_fill();
        PF_gc_color_flat(0.1, 0.5, 0.9);
        PF_rect(4, 10, 24, 60);
        gob *blue = PF_draw(PF_path());
        PF_gc_color_flat(0.9, 0.3, 0.1);
        PF_rect(16, 50, 36, 90);
        gob *orange = PF_draw(PF_path());
        return PF_render(PF_over(orange, PF_over(blue, paper)));
    }
    // Rows of an open device's page, filled with a pattern, through the row buffers.
    static int rows(device_record *d, i32 n)
    {
        edil_band_state band = {};
        for (i32 i = 0; i < n; i++) {
            if (!d->ops->next_band_buffer(d, &band))
                return 0;
            for (i32 x = 0; x < d->width; x++)
                band.line[x] = 0x00808080u + (u32)((i + x) & 0x3f);
        }
        return 1;
    }
    std::string file;
    static int serial;
};
int flab::serial = 0;

// Started before the writer; reads the page from "FLAB_FILE" with the semaphore "FLAB_SEM" and
// writes what it read to "FLAB_OUT": the header fields, then each strip as length and bytes.
TEST(flab_child, reader)
{
    const char *role = getenv(ROLE_ENV);
    if (!role || strcmp(role, "reader") != 0)
        GTEST_SKIP() << "runs as a child process only";
    ASSERT_EQ(PF_init(0), 1);
    std::string file = getenv("FLAB_FILE");
    PF_set_dev_param("source_filename", file.c_str(), 0);
    PF_set_dev_param("wdevt", (file + "h").c_str(), 0);
    PF_set_dev_param("wfevt", (file + "f").c_str(), 0);
    PF_set_dev_param("sasem", getenv("FLAB_SEM"), 0);
    PF_set_dev_param("strip_wait_limit", nullptr, 60);
    strip_reader *r = strip_reader_open();
    ASSERT_NE(r, nullptr) << err_format();
    FILE *ready = fopen(getenv("FLAB_READY"), "w");   // the parent starts writing now
    fclose(ready);
    i32 w = 0, h = 0, space = 0, lcc = 0, quality = 0;
    f64 xr = 0, yr = 0;
    jpeg_info *set = nullptr;
    ASSERT_EQ(strip_reader_header(r, &w, &h, &xr, &yr, &space, &lcc, &quality, &set), 1) << err_format();
    std::string out = std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(strip_reader_rows(r)) +
                      " " + std::to_string(space) + " " + std::to_string(lcc) + " " + std::to_string(quality) + "\n";
    for (i32 i = 0; i < strip_reader_strips(r); i++) {
        u32 n;
        u8 *data;
        ASSERT_EQ(strip_reader_next(r, &n, &data), 1) << i << " " << err_format();
        out.append((const char *)&n, 4).append((const char *)data, n);
        lib_free(data);
    }
    jpeg_info_release(set);
    strip_reader_close(r);
    std::ofstream(getenv("FLAB_OUT"), std::ios::binary) << out;
    EXPECT_EQ(PF_exit(), 1);
}

TEST_F(flab, page_read_in_another_process_matches_the_memory_image)
{
    // The same page into memory, in the device's colour space.
    std::vector<u8> ref((size_t)W * H * 3);
    memory_image_desc m = {W, H, 1, 1, 3, 8, W * 3, 0, csc_space_name(2), ref.data()};
    PF_set_dev_param("antialias", nullptr, 0);
    ASSERT_EQ(PF_device("memory_image", &m, 0, 0, W, H), 1) << PF_error();
    ASSERT_EQ(draw(), 1) << PF_error();
    PF_close_device();

    // The reader starts first and waits for the writer's signals.
    std::string out = file + ".out", ready = file + ".ready";
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        env.emplace_back(*e);
    env.push_back(std::string(ROLE_ENV) + "=reader");
    env.push_back(std::string(W32_MACHINE_ENV) + "=" + machine().dir());
    env.push_back("FLAB_FILE=" + file);
    env.push_back("FLAB_SEM=two");
    env.push_back("FLAB_OUT=" + out);
    env.push_back("FLAB_READY=" + ready);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = 0;
    std::string filter = "--gtest_filter=flab_child.reader";
    char *argv[] = {self, filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    for (int i = 0; i < 3000 && !std::ifstream(ready); i++)
        usleep(10000);

    HANDLE one = CreateSemaphoreA(nullptr, 0, FLAB_SEMAPHORE_MAX, "one");   // the writer opens it
    ASSERT_NE(one, nullptr);
    writer_params("one;two");
    ASSERT_EQ(PF_device("flab-file", nullptr, 0, 0, W, H), 1) << PF_error();
    ASSERT_EQ(draw(), 1) << PF_error();
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Both semaphores were released once per strip: "one" still holds all seven.
    int count = 0;
    while (WaitForSingleObject(one, 0) == WAIT_OBJECT_0)
        count++;
    EXPECT_EQ(count, 7);
    CloseHandle(one);

    // The reader got exactly the strips of the file.
    std::string bytes = slurp(file), got = slurp(out);
    ASSERT_GE(bytes.size(), (size_t)FLAB_HEADER_BYTES);
    i32 head[12];
    memcpy(head, bytes.data(), 48);
    EXPECT_EQ(head[0], 0);
    EXPECT_EQ(head[1], W);
    EXPECT_EQ(head[2], H);
    EXPECT_EQ(head[8], 16);
    std::vector<std::string> strips = file_strips(bytes);
    ASSERT_EQ(strips.size(), 7u);
    std::string want = std::to_string(W) + " " + std::to_string(H) + " 16 " + std::to_string(head[9]) + " 0 " +
                       std::to_string(head[11]) + "\n";
    for (const std::string &s : strips) {
        u32 n = (u32)s.size();
        want.append((const char *)&n, 4).append(s);
    }
    EXPECT_EQ(got, want);

    // Each strip decoded by the JPEG library alone matches the memory image.
    expect_strips_match(bytes, ref, 0);
}

// With the colour transform (a page not yet converted, in an RGB space) the strips hold YCbCr
// coded from the page's RGB: the JPEG library's own conversion gives the rows back.
TEST_F(flab, colour_transform_strips_decode_to_the_rgb_rows)
{
    ASSERT_EQ(PF_set_render_color_space("sRGB"), 1) << PF_error();
    writer_params("st");
    PF_set_dev_param("jpeg_lcc", nullptr, 1);
    device_record *d = open_writer(nullptr);
    ASSERT_NE(d, nullptr) << err_format();
    ASSERT_EQ(d->ops->begin_page(d, 0, ""), 1) << err_format();
    std::vector<u8> ref((size_t)W * H * 3);
    edil_band_state band = {};
    for (i32 y = 0; y < H; y++) {
        ASSERT_NE(d->ops->next_band_buffer(d, &band), nullptr) << err_format();
        for (i32 x = 0; x < W; x++) {
            u8 *px = &ref[(size_t)(y * W + x) * 3];
            px[0] = (u8)(x + y), px[1] = (u8)(255 - x - y), px[2] = (u8)(60 + x);
            band.line[x] = px[0] | (u32)px[1] << 8 | (u32)px[2] << 16;
        }
    }
    EXPECT_EQ(d->ops->next_band_buffer(d, &band), nullptr);
    int repeat;
    ASSERT_EQ(d->ops->end_page(d, &repeat), 1) << err_format();
    d->ops->destroy(d);
    std::string bytes = slurp(file);
    ASSERT_GE(bytes.size(), (size_t)FLAB_HEADER_BYTES);
    i32 head[12];
    memcpy(head, bytes.data(), 48);
    EXPECT_EQ(head[9], csc_space_by_name("sRGB"));
    EXPECT_EQ(head[10], 1);
    expect_strips_match(bytes, ref, 1);
}

TEST_F(flab, placement_follows_the_long_edge_rule)
{
    struct row {
        double w, h, lead;   // lead < 0: not given
        i32 width, height;
    } rows[] = {
        {40, 100, 0, 40, 100},    // portrait stays portrait
        {100, 40, 0, 40, 100},    // a landscape area goes on portrait paper
        {40, 100, -1, 100, 40},   // not given, up to 297 mm high: the long side leads
        {40, 300, -1, 40, 300},   // higher than 297 mm: portrait
        {100, 40, 1, 100, 40},
    };
    for (const row &r : rows) {
        writer_params("s", r.lead);
        pri_set_param("image_area_min_x", nullptr, 0);
        pri_set_param("image_area_min_y", nullptr, 0);
        pri_set_param("image_area_max_x", nullptr, r.w);
        pri_set_param("image_area_max_y", nullptr, r.h);
        device_record *d = pri_open_device("flab-file", 1, nullptr);
        ASSERT_NE(d, nullptr) << err_format();
        EXPECT_EQ(d->width, r.width) << r.w << "x" << r.h;
        EXPECT_EQ(d->height, r.height) << r.w << "x" << r.h;
        d->ops->destroy(d);
    }
}

// An abandoned page: the status word says so, and a reader waiting for strips hears the finished
// event, says "(wf)" and fails with 201003.
TEST_F(flab, abandoned_page_reaches_a_waiting_reader)
{
    device_record *d = open_writer("sa");
    ASSERT_NE(d, nullptr) << err_format();
    ASSERT_EQ(d->ops->begin_page(d, 1, ""), 1) << err_format();
    reader_params("sa");
    strip_reader *r = strip_reader_open();
    ASSERT_NE(r, nullptr) << err_format();
    ASSERT_EQ(strip_reader_header(r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1)
        << err_format();
    ASSERT_EQ(rows(d, 49), 1) << err_format();   // three strips full
    d->ops->abort_page(d);
    EXPECT_EQ(err_code(), 0);
    std::string bytes = slurp(file);
    i32 status;
    memcpy(&status, bytes.data(), 4);
    EXPECT_EQ(status, 1);
    EXPECT_GE(file_strips(bytes).size(), 2u);
    u32 n;
    u8 *data;
    testing::internal::CaptureStdout();
    EXPECT_EQ(strip_reader_next(r, &n, &data), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(wf)\n");
    EXPECT_EQ(err_code(), 201003);
    err_clear();
    strip_reader_close(r);
    d->ops->destroy(d);
}

// After the page is complete a reader reads every strip without waiting (the events stay set);
// the next page of the same device takes the previous page's signals back first.
TEST_F(flab, finished_file_and_the_next_page)
{
    device_record *d = open_writer("sf");
    ASSERT_NE(d, nullptr) << err_format();
    ASSERT_EQ(d->ops->begin_page(d, 1, ""), 1) << err_format();
    ASSERT_EQ(rows(d, H), 1) << err_format();
    edil_band_state band = {};
    EXPECT_EQ(d->ops->next_band_buffer(d, &band), nullptr);
    ASSERT_EQ(err_code(), 0) << err_format();
    int repeat = 1;
    ASSERT_EQ(d->ops->end_page(d, &repeat), 1) << err_format();
    EXPECT_EQ(repeat, 0);
    std::vector<std::string> strips = file_strips(slurp(file));
    ASSERT_EQ(strips.size(), 7u);
    for (int waiting = 1; waiting >= 0; waiting--) {
        reader_params("sf", waiting);
        strip_reader *r = strip_reader_open();
        ASSERT_NE(r, nullptr) << err_format();
        ASSERT_EQ(strip_reader_header(r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
        testing::internal::CaptureStdout();
        for (size_t k = 0; k < strips.size(); k++) {
            u32 n;
            u8 *data;
            ASSERT_EQ(strip_reader_next(r, &n, &data), 1) << k << " " << err_format();
            EXPECT_EQ(std::string((const char *)data, n), strips[k]);
            lib_free(data);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), waiting ? "(wf)\n" : "");
        u32 n;
        u8 *data;
        EXPECT_EQ(strip_reader_next(r, &n, &data), 0);   // the page has no eighth strip
        EXPECT_EQ(err_code(), 604036);
        err_clear();
        strip_reader_close(r);
    }
    HANDLE fin = OpenEventA(SYNCHRONIZE, FALSE, (file + "f").c_str());
    ASSERT_NE(fin, nullptr);
    EXPECT_EQ(WaitForSingleObject(fin, 0), WAIT_OBJECT_0);
    ASSERT_EQ(d->ops->begin_page(d, 1, ""), 1) << err_format();
    EXPECT_EQ(WaitForSingleObject(fin, 0), WAIT_TIMEOUT);
    d->ops->abort_page(d);
    CloseHandle(fin);
    d->ops->destroy(d);
}

// A writer that stops signalling (it died, or hangs) does not hang the reader: it gives up after
// its wait limit, for the header (202017) and for a strip (201004), with the time-out's number.
TEST_F(flab, reader_gives_up_on_a_writer_that_stops)
{
    reader_params("ss");
    PF_set_dev_param("strip_wait_limit", nullptr, 0.2);
    strip_reader *r = strip_reader_open();
    ASSERT_NE(r, nullptr) << err_format();
    EXPECT_EQ(strip_reader_header(r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(err_code(), 202017);
    EXPECT_NE(std::string(err_format()).find("258"), std::string::npos) << err_format();
    err_clear();

    device_record *d = open_writer("ss");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->ops->begin_page(d, 1, ""), 1) << err_format();
    ASSERT_EQ(rows(d, 33), 1) << err_format();   // the first strip is in the file, the second is not
    ASSERT_EQ(strip_reader_header(r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    u32 n;
    u8 *data;
    ASSERT_EQ(strip_reader_next(r, &n, &data), 1) << err_format();
    lib_free(data);
    EXPECT_EQ(strip_reader_next(r, &n, &data), 0);
    EXPECT_EQ(err_code(), 201004);
    err_clear();
    strip_reader_close(r);
    d->ops->abort_page(d);
    d->ops->destroy(d);
}

// Strip files from outside: every header field and strip length is checked before use.
TEST_F(flab, damaged_strip_files)
{
    auto header = [](i32 status, i32 w, i32 h, f64 xr, i32 rows, i32 space, i32 lcc, i32 q) {
        std::string s(48, '\0');
        i32 a[3] = {status, w, h};
        memcpy(&s[0], a, 12);
        memcpy(&s[16], &xr, 8);
        memcpy(&s[24], &xr, 8);
        i32 b[4] = {rows, space, lcc, q};
        memcpy(&s[32], b, 16);
        return s;
    };
    auto strip = [](i32 n, size_t have) {
        std::string s((const char *)&n, 4);
        return s + std::string(have, 'x');
    };
    std::string good = header(0, 8, 4, 1.0, 2, 2, 0, 75);
    struct row {
        std::string bytes;
        int header_code, next_code;
    } rows[] = {
        {good.substr(0, 47), 604006, 0},
        {header(1, 8, 4, 1.0, 2, 2, 0, 75), 201003, 0},
        {header(2, 8, 4, 1.0, 2, 2, 0, 75), 604042, 0},
        {header(0, 0, 4, 1.0, 2, 2, 0, 75), 604042, 0},
        {header(0, 70000, 4, 1.0, 2, 2, 0, 75), 604042, 0},
        {header(0, 8, -4, 1.0, 2, 2, 0, 75), 604042, 0},
        {header(0, 8, 4, 1.0, 0, 2, 0, 75), 604042, 0},
        {header(0, 8, 4, NAN, 2, 2, 0, 75), 604042, 0},
        {header(0, 8, 4, 1.0, 2, 99, 0, 75), 604042, 0},
        {header(0, 8, 4, 1.0, 2, 2, 2, 75), 604042, 0},
        {header(0, 8, 4, 1.0, 2, 2, 0, 101), 604042, 0},
        {good, 0, 604036},
        {good + "\x05\0", 0, 604036},
        {good + strip(0, 0), 0, 604037},
        {good + strip(-5, 10), 0, 604037},
        {good + strip(0x7fffffff, 10), 0, 604037},
        {good + strip(4096 + 2 * 64 + 1, 5000), 0, 604037},   // beyond the strip's largest coding
        {good + strip(20, 19), 0, 604037},                    // beyond the file
        {good + strip(20, 20), 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.bytes.size());
        std::ofstream(file, std::ios::binary) << r.bytes;
        reader_params(nullptr, 0);
        strip_reader *rd = strip_reader_open();
        ASSERT_NE(rd, nullptr);
        EXPECT_EQ(strip_reader_header(rd, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  r.header_code == 0);
        EXPECT_EQ(err_code(), r.header_code) << err_format();
        if (!r.header_code) {
            u32 n;
            u8 *data;
            EXPECT_EQ(strip_reader_next(rd, &n, &data), r.next_code == 0);
            EXPECT_EQ(err_code(), r.next_code) << err_format();
            lib_free(data);
        }
        err_clear();
        strip_reader_close(rd);
    }
    pri_clear_params();
    EXPECT_EQ(strip_reader_open(), nullptr);
    EXPECT_EQ(err_code(), 701002);
    err_clear();
    // Each allocation failing in turn while a good file is read.
    std::ofstream(file, std::ios::binary) << good + strip(20, 20) + strip(8, 8);
    pf_each_allocation_failing(
        [&] {
            reader_params(nullptr, 0);
            strip_reader *rd = strip_reader_open();
            jpeg_info *set = nullptr;
            u32 n;
            u8 *data = nullptr;
            int ok = rd && strip_reader_header(rd, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &set) &&
                     strip_reader_next(rd, &n, &data) && n == 20;
            lib_free(data);
            jpeg_info_release(set);
            strip_reader_close(rd);
            return ok;
        },
        {902025});
}

// Each allocation failing in turn while a page is written: the page fails with out of memory and
// gives back what it took.
TEST_F(flab, each_allocation_failing_in_turn_while_writing)
{
    pf_each_allocation_failing(
        [&] {
            device_record *d = open_writer("sm");
            if (!d)
                return 0;
            int ok = d->ops->begin_page(d, 1, "") && rows(d, H);
            edil_band_state band = {};
            if (ok)
                ok = !d->ops->next_band_buffer(d, &band) && !err_pending();
            int repeat;
            if (ok)
                ok = d->ops->end_page(d, &repeat);
            else
                d->ops->abort_page(d);
            d->ops->destroy(d);
            return ok;
        },
        {902025});
}

// Bands handed over whole take the same path as rendered rows.
TEST_F(flab, bands_handed_over_whole)
{
    device_record *d = open_writer("sb");
    ASSERT_NE(d, nullptr) << err_format();
    ASSERT_EQ(d->ops->begin_page(d, 1, ""), 1) << err_format();
    std::vector<u8> ref((size_t)W * H * 3);
    for (i32 y0 = 0; y0 < H; y0 += 10) {
        std::vector<u32> px((size_t)W * 10);
        for (i32 y = y0; y < y0 + 10; y++)
            for (i32 x = 0; x < W; x++) {
                u8 *p = &ref[(size_t)(y * W + x) * 3];
                p[0] = (u8)(100 + x), p[1] = (u8)(128 + y / 8), p[2] = (u8)(128 - x / 4);
                px[(size_t)((y - y0) * W + x)] = p[0] | (u32)p[1] << 8 | (u32)p[2] << 16;
            }
        ASSERT_EQ(d->ops->put_band(d, (edil_band_buffer *)tb::make(px)), 1) << err_format();
    }
    EXPECT_EQ(d->ops->put_band(d, (edil_band_buffer *)tb::make(std::vector<u32>(W))), 0);   // past the page
    EXPECT_EQ(err_code(), 701011);
    err_clear();
    int repeat;
    ASSERT_EQ(d->ops->end_page(d, &repeat), 1) << err_format();
    d->ops->destroy(d);
    EXPECT_EQ(tb::live, 0);
    expect_strips_match(slurp(file), ref, 0);
}

}  // namespace
