// Golden command sequences: files of card memory contents, entries for both queues and the
// pixels card memory must hold afterwards (written by hand now; the back end's captures later
// take the same form).  Each runs on the fast kernels, their baseline build and the general path.
//
// File lines ('#' starts a comment; words are hex, "@off" is the card address of card memory
// offset off):
//   card OFF W...      card memory words from offset OFF
//   q0 W0 .. W7        an entry for queue 0 (missing words are 0); q1 for queue 1
//   expect OFF W...    words card memory holds from OFF once queue 0, then queue 1, ran
#include "tests/platform/board/pixels/pixel_rig.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct golden {
    struct words {
        uint32_t off;
        std::vector<uint32_t> w;
        int line;
    };
    std::vector<words> card, expect;
    std::vector<card_entry> q[2];
};

uint32_t parse_word(const std::string &t, const pixel_rig &r)
{
    return t[0] == '@' ? r.addr((uint32_t)std::stoul(t.substr(1), nullptr, 16)) : (uint32_t)std::stoul(t, nullptr, 16);
}

golden load(const std::string &path, const pixel_rig &r)
{
    golden g;
    std::ifstream in(path);
    std::string line;
    for (int no = 1; std::getline(in, line); no++) {
        std::istringstream ts(line.substr(0, line.find('#')));
        std::string key, t;
        if (!(ts >> key))
            continue;
        std::vector<uint32_t> w;
        while (ts >> t)
            w.push_back(parse_word(t, r));
        if (key == "q0" || key == "q1") {
            card_entry e{};
            EXPECT_LE(w.size(), 8u) << path << ":" << no;
            std::copy_n(w.begin(), std::min<size_t>(w.size(), 8), e.begin());
            g.q[key == "q1"].push_back(e);
        } else if ((key == "card" || key == "expect") && !w.empty()) {
            golden::words ws{w[0], std::vector<uint32_t>(w.begin() + 1, w.end()), no};
            (key == "card" ? g.card : g.expect).push_back(ws);
        } else {
            ADD_FAILURE() << path << ":" << no << ": cannot read \"" << line << "\"";
        }
    }
    return g;
}

std::vector<std::string> golden_files(void)
{
    std::string dir = std::string(PF_SOURCE_DIR) + "/tests/platform/board/pixels/golden";
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).size() > 4 && std::string(e->d_name).ends_with(".txt"))
                out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(PixelGolden, CommandSequencesGiveGoldenPixels)
{
    std::vector<std::string> files = golden_files();
    ASSERT_GE(files.size(), 6u);
    for (const std::string &path : files)
        for (int fast : {1, 2, 0}) {
            bd_pixel_fast = fast;
            SCOPED_TRACE(testing::Message() << path << ", fast " << fast);
            pixel_rig r;
            golden g = load(path, r);
            ASSERT_FALSE(g.expect.empty());
            for (const auto &c : g.card)
                memcpy(r.mem + c.off, c.w.data(), 4 * c.w.size());
            for (int q = 0; q < 2; q++) {
                if (!g.q[q].empty()) {
                    ASSERT_EQ(r.exec(g.q[q], q), 0u) << "queue " << q;
                }
            }
            for (const auto &x : g.expect)
                EXPECT_EQ(r.get_row(x.off, x.w.size()), x.w) << "expect on line " << x.line;
        }
    bd_pixel_fast = 1;
}
