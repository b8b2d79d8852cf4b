// The public header set: include/pfvra11 declares exactly what libpfvra11.so exports, and a C
// program builds against the installed library, headers and pkg-config file and draws a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/pf_run.h"
#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p) { return pf_read_file(p.string()); }

std::string command(const std::string &cmd, int *status = nullptr) { return pf_command(cmd, status); }

// The functions the headers declare: each declaration is a line beginning with PFVRA11_API, and
// its name is the last word before its first "(".
std::set<std::string> declared(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string text = slurp(e.path());
        for (size_t at = 0; (at = text.find("\nPFVRA11_API ", at)) != std::string::npos; at++) {
            size_t paren = text.find('(', at);
            size_t end = paren;
            while (end > at && text[end - 1] == ' ')
                end--;
            size_t start = end;
            while (start > at && (isalnum((unsigned char)text[start - 1]) || text[start - 1] == '_'))
                start--;
            names.insert(text.substr(start, end - start));
        }
    }
    return names;
}

std::set<std::string> exported(const fs::path &library)
{
    std::set<std::string> names;
    std::istringstream in(command("nm -D --defined-only '" + library.string() + "'"));
    std::string address, kind, name;
    while (in >> address >> kind >> name)
        names.insert(name);
    return names;
}

}  // namespace

TEST(public_headers, declare_exactly_what_the_library_exports)
{
    std::set<std::string> in_headers = declared(pf_source_path("include/pfvra11"));
    std::set<std::string> in_library = exported(PF_BINARY_DIR "/pfvra/libpfvra11.so");
    ASSERT_GT(in_library.size(), 150u);
    std::set<std::string> only_headers, only_library;
    std::set_difference(in_headers.begin(), in_headers.end(), in_library.begin(), in_library.end(),
                        std::inserter(only_headers, only_headers.end()));
    std::set_difference(in_library.begin(), in_library.end(), in_headers.begin(), in_headers.end(),
                        std::inserter(only_library, only_library.end()));
    for (const std::string &n : only_headers)
        ADD_FAILURE() << n << " is declared but not exported";
    for (const std::string &n : only_library)
        ADD_FAILURE() << n << " is exported but not declared in include/pfvra11";
}

// cmake --install puts the library, the headers and pfvra11.pc under a prefix; the example
// program of examples/library is built from those alone (as C, and its headers as C++ too) and
// draws its page on the machine a user makes: a red rectangle on white.
TEST(public_headers, an_example_program_builds_against_the_installed_files)
{
    // The machine as a user makes it (its fonts draw the text), under a folder of the test's own.
    pf_temp_machine scratch;
    fs::path machine = fs::path(scratch.dir()) / "machine", prefix = fs::path(scratch.dir()) / "installed";
    int status = -1;
    command("'" + pf_source_path("scripts/make-machine.sh") + "' '" + machine.string() + "'", &status);
    ASSERT_EQ(status, 0);
    std::string log = command("cmake --install '" PF_BINARY_DIR "' --prefix '" + prefix.string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << log;
    const std::string pkg = "PKG_CONFIG_PATH='" + (prefix / "lib/pkgconfig").string() + "' pkg-config ";
    std::string flags = command(pkg + "--cflags --libs pfvra11", &status);
    ASSERT_EQ(status, 0) << flags;
    flags.erase(flags.find_last_not_of(" \n") + 1);
    fs::path program = prefix / "draw_page";
    // As the README builds it: the flags of pkg-config alone let the program find the library.
    log = command("cc -std=c11 -Wall -Wextra -Werror '" + pf_source_path("examples/library/draw_page.c") + "' " + flags +
                      " -o '" + program.string() + "' 2>&1 | grep -v mkstemp",
                  &status);
    ASSERT_TRUE(fs::exists(program)) << log;
    std::string cflags = command(pkg + "--cflags pfvra11");
    cflags.erase(cflags.find_last_not_of(" \n") + 1);
    log = command("echo '#include <pfvra11/pfvra11.h>' | c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -x c++ " +
                      cflags + " - 2>&1",
                  &status);
    EXPECT_EQ(status, 0) << log;
    log = command("echo '#include <pfvra11/pfvra11.h>' | cc -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only -x c " +
                      cflags + " - 2>&1",
                  &status);
    EXPECT_EQ(status, 0) << log;

    fs::path page = prefix / "page.ppm";
    log = command("PLENFOLD_MACHINE='" + machine.string() + "' ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 '" +
                      program.string() + "' '" + page.string() + "' 2>&1",
                  &status);
    ASSERT_EQ(status, 0) << log;
    EXPECT_EQ(log, "wrote " + page.string() + "\n");
    EXPECT_NE(command("pnmfile '" + page.string() + "'").find("PPM raw, 400 by 240"), std::string::npos);
    std::string ppm = slurp(page);
    size_t data = ppm.find("255\n");
    ASSERT_NE(data, std::string::npos);
    data += 4;
    auto pixel = [&](int x, int y) {
        size_t at = data + ((size_t)y * 400 + x) * 3;
        return std::vector<int>{(unsigned char)ppm[at], (unsigned char)ppm[at + 1], (unsigned char)ppm[at + 2]};
    };
    // Inside the rectangle below the line: red as the default render colour space gives it.
    std::vector<int> red = pixel(100, 180);
    EXPECT_TRUE(red[0] > 230 && red[1] < 40 && red[2] < 40) << red[0] << " " << red[1] << " " << red[2];
    EXPECT_EQ(pixel(390, 10), (std::vector<int>{255, 255, 255}));
}
