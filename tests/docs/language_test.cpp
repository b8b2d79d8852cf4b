// The examples of the language reference run as written: every block marked "plenfold" in
// docs/language.md as a whole script, every block marked "plenfold-page" as the text of a page
// (inside a document on the "null" device).  Each must end without an error.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/pf_run.h"
#include "tests/support/pf_test.h"

namespace {

struct block {
    bool page;
    std::string code;
};

std::vector<block> blocks(const std::string &md)
{
    std::vector<block> out;
    for (size_t at = 0; (at = md.find("```plenfold", at)) != std::string::npos;) {
        size_t eol = md.find('\n', at);
        std::string tag = md.substr(at + 3, eol - at - 3);
        size_t end = md.find("```", eol);
        if (end == std::string::npos)
            break;
        if (tag == "plenfold" || tag == "plenfold-page")
            out.push_back({tag == "plenfold-page", md.substr(eol + 1, end - eol - 1)});
        at = end + 3;
    }
    return out;
}

}  // namespace

class language_test : public pf_user_run_test {};

TEST_F(language_test, every_example_runs)
{
    std::vector<block> all = blocks(pf_read_file(pf_source_path("docs/language.md")));
    ASSERT_GT(all.size(), 15u);
    for (size_t i = 0; i < all.size(); i++) {
        std::string text = all[i].page ? "#!Plenfold\n#[device null\n#]device\n#[document 0 0 100 100\n#[page\n" +
                                             all[i].code + "#]page\n#]document\n"
                                       : all[i].code;
        std::string name = "example" + std::to_string(i) + ".pf";
        write(name.c_str(), text);
        pf_run_result r = run("-q " + name);
        EXPECT_EQ(r.status, 0) << "example " << i << ":\n" << all[i].code << r.err;
        EXPECT_EQ(r.err, "") << "example " << i;
    }
}
