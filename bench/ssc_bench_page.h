// Writing the scan converter's runs into one row of an 8-bit coverage page, the way a renderer
// would, for the benchmarks that compare it with cairo.
#pragma once
#include <algorithm>
#include <cstring>

#include "pfvra/ssc/ssc.h"

// A partial pixel (a run of one) is stored as it stands, longer runs are filled, as a span writer
// of an 8-bit page does it.
inline void page_put_coverage(u8 *row, int width, const ssc_cov_run *r, i32 n)
{
    for (i32 i = 0; i < n; i++) {
        int x = std::max(0, r[i].x), e = std::min(width, r[i].x + r[i].count);
        u8 v = (u8)(int)(r[i].coverage * 255 + 0.5f);
        if (e - x == 1)
            row[x] = v;
        else if (x < e)
            memset(row + x, v, (size_t)(e - x));
    }
}

inline void *(*volatile page_fill)(void *, int, size_t) = memset;

inline void page_put_runs(u8 *row, int width, const ssc_run *r, i32 n)
{
    for (i32 i = 0; i < n; i++) {
        int x = std::max(0, r[i].x), e = std::min(width, r[i].x + r[i].count);
        if (x < e)
            page_fill(row + x, 255, (size_t)(e - x));
    }
}
