// Application bitmap data as the printer driver reads it: run-length bitmaps expanded into their
// rows, the density of JPEG and PNG data, and rows through the row coder (which must decode back
// to the row).  Never a read or write past the data or the rows, never a hang.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plenfol/pdrv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    auto *j = (pdrv_job *)calloc(1, sizeof(pdrv_job));
    j->heap = pdrv_heap_create();
    LONG width = 1 + data[1] % 64, height = 1 + data[2] % 64;
    const uint8_t *rest = data + 3;
    uint32_t n = (uint32_t)(size - 3);
    switch (data[0] % 4) {
    case 0:
    case 1: {
        LONG stride = 0;
        uint8_t *rows = pdrv_expand_rle(j, rest, n, data[0] % 2 ? BMF_4RLE : BMF_8RLE, width, height, &stride);
        if (rows)
            pdrv_heap_free(j->heap, rows);
        break;
    }
    case 2: {
        float x, y;
        pdrv_image_density(rest, n, data[1] & 1, &x, &y);
        if (!(x > 0) || !(y > 0))
            __builtin_trap();
        break;
    }
    default: {
        std::vector<uint8_t> coded(n + 8 * (n / 126 + 1) + 64), back;
        uint32_t runs = 0;
        long m = pdrv_packbits(rest, n, coded.data(), (uint32_t)coded.size(), &runs);
        if (m < 0)
            __builtin_trap();
        for (long i = 0; i < m;) {
            int c = (int8_t)coded[i++];
            if (c >= 0) {
                back.insert(back.end(), coded.begin() + i, coded.begin() + i + c + 1);
                i += c + 1;
            } else {
                back.insert(back.end(), (size_t)(1 - c), coded[i++]);
            }
        }
        if (back.size() != n || memcmp(back.data(), rest, n) != 0)
            __builtin_trap();
        break;
    }
    }
    pdrv_heap_destroy(j->heap);
    free(j);
    return 0;
}
