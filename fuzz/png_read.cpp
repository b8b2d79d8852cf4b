// Feeds arbitrary bytes to the PNG reader as a file: opened, every row read in row mode and as a
// whole image, and its properties walked.  The same bytes are read a second time with every
// chunk's CRC made right, so that changed data reaches the decoding behind the CRC check.
#include <vector>

#include "fuzz/image_fuzz.h"
#include "pfvra/png/png.h"

static std::vector<uint8_t> with_good_crcs(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> v(data, data + size);
    for (size_t at = 8; at + 12 <= v.size();) {
        uint32_t n = (uint32_t)v[at] << 24 | v[at + 1] << 16 | v[at + 2] << 8 | v[at + 3];
        if (n > v.size() - at - 12)
            break;
        uint32_t crc = png_crc(0xFFFFFFFFu, &v[at + 4], n + 4) ^ 0xFFFFFFFFu;
        for (int i = 0; i < 4; i++)
            v[at + 8 + n + i] = (uint8_t)(crc >> (24 - 8 * i));
        at += 12 + n;
    }
    return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_fuzz_start(png_image_register);
    image_fuzz_one(data, size, nullptr);
    std::vector<uint8_t> fixed = with_good_crcs(data, size);
    image_fuzz_one(fixed.data(), fixed.size(), nullptr);
    return 0;
}
