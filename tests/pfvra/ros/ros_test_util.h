// Helpers shared by the code-page tests: conversions into std containers and table walks.
#pragma once
#include "pfvra/ros/ros_private.h"

#include <climits>
#include <functional>
#include <string>
#include <vector>

typedef std::vector<u16> units;

inline units to_u16(const std::string &bytes, int family, int id, int max_chars = INT_MAX)
{
    int n = INT_MAX;
    ROS_convert_to_UNICODE(bytes.data(), max_chars, int(bytes.size()), family, id, &n, nullptr);
    units out(size_t(n) + 1);
    int m = n;
    ROS_convert_to_UNICODE(bytes.data(), max_chars, int(bytes.size()), family, id, &m, out.data());
    out.resize(size_t(m));
    return out;
}

inline std::string from_u16(const units &u, int family, int id, int unmapped = 0)
{
    int n = INT_MAX;
    ROS_convert_from_UNICODE(u.data(), int(u.size()), family, id, unmapped, &n, nullptr);
    std::string out(size_t(n) + 1, '\0');
    int m = n;
    ROS_convert_from_UNICODE(u.data(), int(u.size()), family, id, unmapped, &m, out.data());
    out.resize(size_t(m));
    return out;
}

// Every (key, value) pair a range table holds, in key order.
inline void each_pair(const ros_range *r, int n, const std::function<void(unsigned, unsigned)> &f)
{
    for (int i = 0; i < n; i++)
        for (unsigned k = 0; k < r[i].count; k++)
            f(r[i].first + k, r[i].value + k);
}

inline size_t pair_count(const ros_range *r, int n)
{
    size_t c = 0;
    each_pair(r, n, [&](unsigned, unsigned) { c++; });
    return c;
}

// The bytes of a code: one byte up to 0xFF, else high byte first.
inline std::string code_bytes(unsigned code)
{
    if (code <= 0xFF)
        return std::string(1, char(code));
    return std::string{char(code >> 8), char(code & 0xFF)};
}
