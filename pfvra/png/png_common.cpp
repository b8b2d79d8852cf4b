// The routines the PNG reader and writer share.
#include <cstdlib>

#include <zlib.h>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/png/png.h"

// CRC-32 of the PNG format (the ISO 3309 polynomial, reflected) is zlib's crc32, which works a
// word at a time; zlib conditions its value (~ before and after) where png_crc keeps the running
// register, hence the two complements.  A null buffer would make crc32 answer its initial value.
u32 png_crc(u32 crc, const u8 *bytes, u32 length)
{
    if (length == 0)
        return crc;
    return (u32)crc32(crc ^ 0xFFFFFFFFu, bytes, length) ^ 0xFFFFFFFFu;
}

// p = left + up - upper_left; the neighbour nearest to p wins, ties in the order left, up,
// upper left.
int png_paeth(int left, int up, int upper_left)
{
    int p = left + up - upper_left;
    int pa = abs(p - left), pb = abs(p - up), pc = abs(p - upper_left);
    if (pa <= pb && pa <= pc)
        return left;
    return pb <= pc ? up : upper_left;
}

// Bytes between a byte and the corresponding byte of the pixel to its left (at least 1).
int png_filter_bpp(int colour_type, int bit_depth)
{
    switch (colour_type) {
    case 0:
        return bit_depth == 16 ? 2 : 1;
    case 2:
        return bit_depth == 8 ? 3 : bit_depth == 16 ? 6 : 1;
    case 4:
        return bit_depth == 8 ? 2 : bit_depth == 16 ? 4 : 1;
    case 6:
        return bit_depth == 8 ? 4 : bit_depth == 16 ? 8 : 1;
    default:
        return 1;
    }
}

static u64 packed(int bit_depth, u64 n)
{
    switch (bit_depth) {
    case 2:
        return (n + 3) / 4;
    case 4:
        return (n + 1) / 2;
    case 8:
        return n;
    default:
        return (n + 7) / 8;
    }
}

// Bytes of a row of n pixels, without the filter-type byte.
u64 png_row_bytes(int colour_type, int bit_depth, u64 n)
{
    switch (colour_type) {
    case 0:
        return bit_depth == 16 ? 2 * n : packed(bit_depth, n);
    case 2:
        return bit_depth == 8 ? 3 * n : 6 * n;
    case 3:
        return bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8 ? packed(bit_depth, n) : 0;
    case 4:
        return bit_depth == 8 ? 2 * n : 4 * n;
    case 6:
        return bit_depth == 8 ? 4 * n : 8 * n;
    default:
        return 1;
    }
}

// zlib's allocation callbacks on the library pool; a failure records out of memory.
void *png_zalloc(void *, unsigned items, unsigned size)
{
    u64 n = (u64)items * size;
    void *p = n <= 0xFFFFFFF0u ? lib_alloc((u32)n) : nullptr;
    if (!p)
        err_no_memory();
    return p;
}

void png_zfree(void *, void *block) { lib_free(block); }
