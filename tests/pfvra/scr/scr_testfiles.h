// Synthetic screen files for the tests: headers written line by line, threshold data appended
// after the form feed, and an in-memory file store behind the reader's io record.
#pragma once
#include "pfvra/scr/scr.h"

#include <map>
#include <string>
#include <vector>

struct t_store {
    std::map<std::string, std::string> files;
    scr_io io{&t_store::read, this};

    static int read(void *user, const char *name, u32 offset, u8 *buf, u32 n, u32 *got)
    {
        auto *s = (t_store *)user;
        auto it = s->files.find(name);
        if (it == s->files.end())
            return 0;
        const std::string &d = it->second;
        *got = offset >= d.size() ? 0 : (u32)std::min<size_t>(n, d.size() - offset);
        if (*got)
            memcpy(buf, d.data() + offset, *got);
        return 1;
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
