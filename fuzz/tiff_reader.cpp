// Feeds arbitrary bytes to the TIFF reader as an image file: it is opened through the image
// registry, described, its properties walked, and (when not too large to read quickly) every row
// read and mapped.  Any failure must come back as a numbered error.
//   byte 0: bit 0 rows asked in any order, bits 1-2 the resolution asked (1, 1/2, 1/4, 1/8 of the
//           file's: the JPEG scale), bit 3 every block read whole (the whole-image and
//           sequential paths); the file's bytes follow.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/images.h"
#include "pfvra/pix/pix.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/tiff/tiff_private.h"

// Images above this many pixels or bytes of samples are opened and described but not read (time,
// not safety: decoding takes time in proportion to the declared size).
static const u64 max_pixels = 1u << 18;
static const u64 max_bytes = 1u << 21;

static void start(void)
{
    msqm_init(&w32_chunk_hooks);
    if (!rip.pool)
        __builtin_trap();
    fs_chains_init();
    mfile_init();
    pix_tables_init();
    csc_init();
    csc_render_init();
    csc_set_render_space("RGB", nullptr, nullptr);
    image_handlers_start();
    tiff_image_register();
    tiff_set_handlers();
}

static int visit(void *, const char *, const char *, f64) { return 1; }

static void read_rows(image_source *s, int random, int scale)
{
    image_description info, req, d;
    s->ops->info(s, &info);
    u64 pixels = (u64)info.width * (u64)info.height;
    if (pixels > max_pixels || pixels * (u64)info.bits_per_pixel / 8 > max_bytes)
        return;
    image_description_init(&req, info.width, info.height);
    req.flags = random ? IMAGE_RANDOM : 0;
    req.pixels_per_mm_x = info.pixels_per_mm_x / scale;
    req.pixels_per_mm_y = info.pixels_per_mm_y / scale;
    if (!s->ops->use_begin(s, &req) || !s->ops->prepare(s, &d)) {
        s->ops->use_end(s);
        return;
    }
    std::vector<card_buffer *> band;
    for (i32 y = 0; y < d.height; y++) {
        i32 row = random ? d.height - 1 - y : y;
        card_buffer *b = s->ops->get_row(s, row, 0, d.width, 1);
        if (b)
            band.push_back(b);
        if (band.size() == 8 || y == d.height - 1) {
            for (card_buffer *k : band) {
                if (card_buffer_pixels(k))
                    card_buffer_unpixels(k);
                card_buffer_drop(k);
            }
            band.clear();
            s->ops->rows_done(s);
        }
    }
    s->ops->use_end(s);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool)
        start();
    if (size < 1)
        return 0;
    err_clear();
    int random = data[0] & 1, scale = 1 << ((data[0] >> 1) & 3);
    tiff_set_whole_image_bytes(data[0] & 8 ? 0 : TIFF_WHOLE_IMAGE_BYTES);
    char name[32];
    const void *block = data + 1;
    int len = (int)std::min<size_t>(size - 1, 1 << 24);
    if (!mfile_register(name, 1, &block, &len))
        return err_clear(), 0;
    image_source *s = image_handler_open(IMAGE_KIND_FILE, name, nullptr, nullptr, 0);
    if (!s) {
        if (!err_pending())
            __builtin_trap();  // a failure without its reason
    } else {
        s->ops->properties(s, visit, nullptr);
        read_rows(s, random, scale);
        image_source_release(s);
    }
    mfile_remove(name);
    err_clear();
    return 0;
}
