// The sheets the simulated copiers print into the machine's output folder: TIFF files of four
// separated planes (cyan, magenta, yellow, black), read back for the tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct copier_sheet {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> plane[4];
};

// The sheet in a file; width and height 0 when it cannot be read.
copier_sheet copier_sheet_read(const std::string &path);
