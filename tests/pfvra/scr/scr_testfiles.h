// Synthetic screen files for the tests: headers written line by line, threshold data appended
// after the form feed, kept as memory files of the library's file system.
#pragma once
#include "pfvra/scr/scr.h"
#include "tests/support/pf_fs_test.h"

#include <list>
#include <string>
#include <vector>

// Library pool, file-system chains and memory files; `add` makes a memory file of some bytes.
class scr_test : public pf_fs_test {
protected:
    std::list<std::string> kept;  // memory files read these blocks in place

    std::string add(const std::string &bytes)
    {
        kept.push_back(bytes);
        return memory_file(kept.back());
    }
};

// A screen file from header lines (without "##ss" and "endheader") and its data bytes.
inline std::string t_screen_file(const std::vector<std::string> &lines, const std::string &data = "")
{
    std::string s = "##ss\n";
    for (const auto &l : lines)
        s += l + "\n";
    return s + "endheader\n\f" + data;
}

// Header lines of defined screens with the given periods, each with 4 separations of 2 x 2
// cells at offset 0.
inline std::vector<std::string> t_periods(const std::vector<double> &periods)
{
    std::vector<std::string> l = {"screens " + std::to_string(periods.size())};
    for (double p : periods) {
        char buf[64];
        snprintf(buf, sizeof buf, "screen def %g 4", p);
        l.push_back(buf);
        for (int k = 0; k < 4; k++)
            l.push_back("sep def 2 2 0 x0");
    }
    return l;
}
