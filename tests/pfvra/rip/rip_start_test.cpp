// Library start-up and shutdown: identification, repeated start-up cycles that leave nothing
// behind, and start-ups that fail at each step and at each allocation in turn.
#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_fontmap.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rip/rip.h"
#include "platform/win32/w32_base.h"
#include "platform/win32/w32_memory.h"
#include "tests/support/pf_library.h"

static int entries(const char *dir)
{
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

struct process_figures {
    int handles, threads, fds;
    bool operator==(const process_figures &) const = default;
};

// The process's handles, threads and descriptors, once they have held still for 200 ms (at most
// 5 s).  A thread whose handle has been signalled and closed (an earlier case's board, say) may
// still be leaving the process for a moment after, and would count on one side and not the other.
static process_figures figures()
{
    process_figures last{};
    int same = 0;
    for (int i = 0; i < 500 && same < 20; i++) {
        process_figures now{w32_handle_count(W32_KIND_NONE), entries("/proc/self/task"), entries("/proc/self/fd")};
        same = i > 0 && now == last ? same + 1 : 0;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return last;
}

static std::vector<std::string> device_names()
{
    char names[64][32];
    int count = 64;
    EXPECT_EQ(PF_device_names(15, &count, names), 1);
    err_clear();  // the "memory" class has no devices yet
    return std::vector<std::string>(names, names + count);
}

class rip_start : public pf_library_test {};

TEST_F(rip_start, identification_paths_and_font_map)
{
    EXPECT_STREQ(PF_platform_name(), "Win32 API DLL");
    EXPECT_EQ(PF_platform_number(), 160.0);
    EXPECT_STREQ(PF_software_name(), "Plenfold");
    EXPECT_EQ(PF_software_number(), 1.3);
    EXPECT_EQ(PF_init(0), 1);  // already started: nothing changes
    static const struct {
        const char *in, *out;
    } paths[] = {{"/a/b", "\\\\a\\b"}, {"//a/b", "a\\b"}, {"a/b", "a\\b"}, {"", ""}, {"/", "\\\\"}, {"a\\b", "a\\b"}};
    for (const auto &c : paths) {
        char out[32];
        w32_path_from_slashes(c.in, out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
    EXPECT_EQ(rip_font_map_get(12), nullptr);
    EXPECT_EQ(rip_font_map_get(-1), nullptr);
    EXPECT_EQ(err_code(), 0);
    typeface_list *serif = rip_font_map_get(0), *again = rip_font_map_get(0);
    ASSERT_NE(serif, nullptr) << err_code();
    EXPECT_EQ(serif, again);  // cached until freed
    EXPECT_STREQ(fh_font_name(serif), "[font]family=Times New Roman");
    fh_typeface_list_release(serif);
    fh_typeface_list_release(again);
    EXPECT_EQ(rip.local_encoding, 4);  // code page 1252
}

static std::vector<std::string> class_names(const char *cls)
{
    std::vector<std::string> v;
    const char **n = pri_device_names(cls);
    for (int i = 0; n && n[i]; i++)
        v.push_back(n[i]);
    lib_free(n);
    return v;
}

// Start-up registers the file devices and the two file printers in one fixed order; the card's
// devices follow them, and "gdi_print" leads its class.  Opening and closing a board leaves the
// order (and so every job's choice of device) as it was.
TEST_F(rip_start, devices_register_in_their_fixed_order_and_a_board_leaves_it_unchanged)
{
    const std::vector<std::string> files = {"tiff", "bmp", "pcd", "jfif", ".fpx-format", "flashpix",
                                            "png", "eps", "scitex", "ppm", "null"};
    std::vector<std::string> got = class_names("file");
    ASSERT_GE(got.size(), files.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + (long)files.size()), files);
    std::vector<std::string> printers = class_names("printer");
    ASSERT_GE(printers.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(printers.begin(), printers.begin() + 3),
              (std::vector<std::string>{"gdi_print", "orvexp", "sorvel"}));
    const std::vector<std::string> all = class_names(nullptr);
    EXPECT_EQ(all.front(), "gdi_print");
    ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << err_code();
    EXPECT_NE(class_names(nullptr), all);  // the board's printer leads while it is open
    ASSERT_EQ(PF_close_device(), 1);
    EXPECT_EQ(class_names(nullptr), all);
}

TEST(rip_start_cycles, two_hundred_cycles_leave_nothing_behind)
{
    pf_library_test::machine();
    EXPECT_EQ(PF_exit(), 0);
    ASSERT_EQ(PF_init(0), 1);
    std::vector<std::string> first = device_names();
    EXPECT_NE(std::find(first.begin(), first.end(), "memory_image"), first.end());
    EXPECT_NE(std::find(first.begin(), first.end(), "tiff"), first.end());
    ASSERT_EQ(PF_exit(), 1);
    process_figures before = figures();
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(PF_init(0), 1) << "cycle " << i << ": " << err_code();
        if (i % 50 == 0) {
            EXPECT_EQ(device_names(), first);
        }
        ASSERT_EQ(PF_exit(), 1);
        ASSERT_EQ(rip.pool, nullptr);
    }
    EXPECT_EQ(figures(), before);
    EXPECT_EQ(PF_exit(), 0);
}

TEST(rip_start_failures, each_step_failing_in_turn)
{
    pf_library_test::machine();
    process_figures before = figures();
    for (i32 step = 0; step < rip_step_count(); step++) {
        SCOPED_TRACE(rip_step_name(step));
        rip_fail_step(step);
        EXPECT_EQ(PF_init(0), 0);
        EXPECT_NE(err_code(), 0);
        EXPECT_EQ(rip.initialised, 0);
        EXPECT_EQ(rip.pool, nullptr);  // the pool made by the failed start-up is gone
        rip_fail_step(-1);
        err_clear();
        ASSERT_EQ(PF_init(0), 1) << err_code();
        EXPECT_EQ(device_names().size() >= 8, true);
        ASSERT_EQ(PF_exit(), 1);
    }
    EXPECT_EQ(figures(), before);
}

TEST(rip_start_failures, each_allocation_failing_in_turn)
{
    pf_library_test::machine();
    pf_test_pool_setup();  // a pool of the test's own, so that failures can be armed before start-up
    process_figures before = figures();
    int failures = 0;
    for (i32 n = 1; n < 5000; n++) {
        pool_fail_at(rip.pool, n);
        int ok = PF_init(0);
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!ok) {
            failures++;
            EXPECT_NE(err_code(), 0) << "allocation " << n;
            EXPECT_EQ(rip.initialised, 0);
            err_clear();
            ASSERT_EQ(PF_init(0), 1) << "after allocation " << n << ": " << err_code();
        }
        ASSERT_EQ(PF_exit(), 1);
        ASSERT_EQ(pool_check(rip.pool, nullptr), 1);
        if (!fired)
            break;
    }
    EXPECT_GT(failures, 10);
    EXPECT_EQ(figures(), before);
    msqm_exit();
}

TEST(rip_start_cycles, local_encoding_follows_the_ansi_code_page)
{
    pf_library_test::machine();
    static const struct {
        UINT code_page;
        i32 encoding;
    } cases[] = {{932, 10}, {1250, 2}, {874, 34}, {1252, 4}, {437, 4}};
    for (const auto &c : cases) {
        w32_set_acp(c.code_page);
        ASSERT_EQ(PF_init(0), 1);
        EXPECT_EQ(rip.local_encoding, c.encoding) << c.code_page;
        PF_exit();
    }
    w32_set_acp(0);
}
