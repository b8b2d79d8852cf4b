// The shared library exports the PF_ and ROS_ calls and nothing else, and a page can be made
// through those names alone.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "pfvra/api/api.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/kvf/kvf.h"
#include "tests/support/pf_library.h"

static const std::string library = std::string(PF_BINARY_DIR) + "/pfvra/libpfvra11.so";

static std::set<std::string> exported_names()
{
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only '" + library + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], kind[8], name[400];
        if (sscanf(line, "%63s %7s %399s", addr, kind, name) == 3)
            names.insert(name);
    }
    pclose(p);
    return names;
}

TEST(api_exports, only_library_calls_are_exported)
{
    std::set<std::string> names = exported_names();
    ASSERT_GT(names.size(), 100u);
    for (const std::string &n : names)
        EXPECT_TRUE(n.rfind("PF_", 0) == 0 || n.rfind("ROS_", 0) == 0) << n;
    for (const char *n : {"PF_init", "PF_exit", "PF_device", "PF_render", "PF_abort_render", "PF_move", "PF_edges",
                          "PF_skew", "PF_gc_color_flat", "PF_gc_restore", "PF_register_raster_output_device",
                          "PF_error_num", "ROS_convert_to_UNICODE"})
        EXPECT_EQ(names.count(n), 1u) << n;
}

template <class F>
static F sym(void *h, const char *name)
{
    return (F)dlsym(h, name);
}

// The library takes the process's low arena for what the card reaches, so a second copy of it
// can start only in a process where the test program's own copy never ran: the test runs itself
// again in a fresh process for this one case.
TEST(api_exports, a_page_through_the_exported_names)
{
    if (!getenv("PF_EXPORTS_CHILD")) {
        std::string cmd = "PF_EXPORTS_CHILD=1 /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=api_exports.a_page_through_the_exported_names";
        EXPECT_EQ(system(cmd.c_str()), 0);
        return;
    }
    pf_temp_machine machine;
    setenv("PLENFOLD_MACHINE", machine.dir().c_str(), 1);
    void *h = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_EQ(dlsym(h, "rip_init"), nullptr);
    EXPECT_EQ(dlsym(h, "lib_alloc"), nullptr);
    auto init = sym<int (*)(int)>(h, "PF_init");
    auto exit_ = sym<int (*)()>(h, "PF_exit");
    auto name = sym<const char *(*)()>(h, "PF_platform_name");
    auto device = sym<decltype(&PF_device)>(h, "PF_device");
    auto space = sym<decltype(&PF_set_render_color_space)>(h, "PF_set_render_color_space");
    auto flat = sym<decltype(&PF_gc_color_flat)>(h, "PF_gc_color_flat");
    auto rect = sym<decltype(&PF_rect)>(h, "PF_rect");
    auto path = sym<decltype(&PF_path)>(h, "PF_path");
    auto render = sym<decltype(&PF_render)>(h, "PF_render");
    auto close = sym<decltype(&PF_close_device)>(h, "PF_close_device");
    auto error = sym<int (*)()>(h, "PF_error_num");
    auto parse = sym<decltype(&PF_parse)>(h, "PF_parse");
    ASSERT_TRUE(init && exit_ && name && device && space && flat && rect && path && render && close && error &&
                parse);
    EXPECT_STREQ(name(), "Win32 API DLL");
    // A script before the library started is refused with its own code, not run half set up.
    auto no_text = [](void *, int, int, void *) { return 0; };
    EXPECT_EQ(parse(no_text, nullptr, nullptr, 0), 0);
    EXPECT_EQ(error(), 605198);
    ASSERT_EQ(init(0), 1) << error();
    std::vector<u8> px(4 * 4 * 3, 0);
    memory_image_desc d = {4, 4, 1, 1, 3, 8, 12, 0, "RGB", px.data()};
    EXPECT_EQ(space("RGB"), 1);
    ASSERT_EQ(device("memory_image", &d, 0, 0, 4, 4), 1) << error();
    EXPECT_EQ(flat(0, 1, 0), 1);
    EXPECT_EQ(rect(0, 0, 2, 4), 1);
    EXPECT_EQ(render(path()), 1) << error();
    EXPECT_EQ(close(), 1);
    EXPECT_EQ(exit_(), 1);
    // Left half green, right half nothing drawn (transparent: colour bytes 0).
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 255);
    EXPECT_EQ(px[9], 0);
    EXPECT_EQ(px[10], 0);
    // The library stays loaded: its static objects are the process's until it ends.
}
