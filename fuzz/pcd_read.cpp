// Feeds arbitrary bytes to the PhotoCD reader.  The first byte chooses how: 0 takes the rest as a
// whole file (the probe, the attribute sector and the plain levels); 1 and 2 put the rest behind
// a made-up front of 387 sectors (attribute sector, empty plain levels) naming 4Base or 16Base as
// the highest level, so that the rest holds the row tables, code tables and residual rows, with
// the first 16Base sector S taken from the next two bytes.  Rows of the highest level are read
// in order, out of order and in part; a failure must come back with its numbered error.
#include <vector>

#include "fuzz/image_fuzz.h"
#include "pfvra/pcd/pcd.h"

// The front of 387 sectors, made once; the attribute sector's level code and S set per input.
static const std::vector<uint8_t> &front(int code, unsigned s)
{
    static std::vector<uint8_t> f;
    if (f.empty()) {
        f.assign(387 * 2048, 0);
        for (int i = 0; i < 32; i++)
            f[i] = 0xFF;
        f[48] = 5;
        f[84] = 0xFF;
        f[88] = 0xFF;
    }
    f[72] = (uint8_t)(code << 2);
    f[76] = (uint8_t)(s >> 8);
    f[80] = (uint8_t)s;
    return f;
}

static void read_some(image_source *src, double ppmm)
{
    image_description d{};
    src->ops->info(src, &d);
    d.pixels_per_mm_x = d.pixels_per_mm_y = ppmm;
    bool ok = src->ops->use_begin(src, &d) && src->ops->prepare(src, &d);
    if (!ok && !err_pending())
        __builtin_trap();
    err_clear();
    if (!ok)
        return;
    const int32_t rows[] = {0, 1, 2, 3, 7, 4, d.height - 1, d.height / 2, 1};
    for (int32_t y : rows) {
        int32_t first = y % 3 ? 700 % d.width : 0;
        card_buffer *b = src->ops->get_row(src, y, first, d.width - first, 1);
        if (!b && !err_pending())
            __builtin_trap();
        err_clear();
        card_buffer_drop(b);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_fuzz_start(pcd_image_register);
    if (size < 3)
        return 0;
    int mode = data[0] % 3;
    if (mode == 0) {
        image_fuzz_one(data + 1, size - 1, nullptr, true, 1u << 20);  // the Base level and below
        return 0;
    }
    const std::vector<uint8_t> &f = front(mode, 387 + (data[1] << 8 | data[2]) % 512);
    const void *blocks[2] = {f.data(), data + 3};
    int sizes[2] = {(int)f.size(), (int)(size - 3 < (1u << 24) ? size - 3 : 1u << 24)};
    char name[32];
    err_clear();
    if (!mfile_register(name, 2, blocks, sizes)) {
        err_clear();
        return 0;
    }
    image_source *src = image_handler_open(IMAGE_KIND_FILE, name, nullptr, nullptr, 0);
    if (!src && !err_pending())
        __builtin_trap();
    if (src) {
        read_some(src, mode == 1 ? 10 : 20);
        image_source_release(src);
    }
    mfile_remove(name);
    err_clear();
    return 0;
}
