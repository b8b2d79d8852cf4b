// Feeds arbitrary bytes to the JPEG file reader as a file: the header walk, the Exif resolution and
// thumbnail, the strip directory and the restart scan, then every row read in order and in any
// order, and again by a consumer that needs a seventh of the resolution (the thumbnail or a
// reduced scale).
#include "fuzz/image_fuzz.h"
#include "pfvra/jfif/jfif.h"

static void read_reduced(const uint8_t *data, size_t size)
{
    char name[32];
    if (!image_fuzz_register(data, size, name))
        return;
    image_source *src = image_handler_open(IMAGE_KIND_FILE, name, nullptr, nullptr, 0);
    if (src) {
        image_description d{};
        src->ops->info(src, &d);
        d.pixels_per_mm_x /= 7;
        d.pixels_per_mm_y /= 7;
        bool ok = src->ops->use_begin(src, &d) && src->ops->prepare(src, &d);
        for (int32_t y = 0; ok && y < d.height && (uint64_t)d.width * d.height <= image_fuzz_max_pixels; y++) {
            card_buffer *b = src->ops->get_row(src, y, 0, d.width, 1);
            ok = b && card_buffer_pixels(b);
            card_buffer_drop(b);
        }
        if (!ok && !err_pending())
            __builtin_trap();
        image_source_release(src);
    }
    mfile_remove(name);
    err_clear();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_fuzz_start(jfif_image_register);
    image_fuzz_one(data, size, nullptr);
    read_reduced(data, size);
    return 0;
}
