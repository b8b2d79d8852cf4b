// Synthetic screen files for the tests: headers written line by line, threshold data appended
// after the form feed, kept as memory files of the library's file system.
#pragma once
#include "pfvra/scr/scr.h"
#include "tests/support/pf_fs_test.h"

#include <cmath>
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

// The threshold of device pixel (X, Y) for a cell v x u magnified t times with brick shift s:
// along x, cell band floor(Y / H) is moved left by (v - s) t per band; along y, cell column
// floor(X / W) moves down by (u - s) t per column.
inline int t_threshold_at(const scr_sep &s, int t, long X, long Y)
{
    long v = s.w, u = s.h, W = v * t, H = u * t, col, row;
    if (s.axis || s.shift == 0) {
        col = (X + (long)std::floor((v - s.shift) * t * (double)(Y / H) + 0.5)) % W;
        row = Y % H;
    } else {
        row = (long)std::floor((double)(X / W) * (u - s.shift) * t + Y + 0.5) % H;
        col = X % W;
    }
    return s.thresholds[(row / t) * v + col / t];
}
