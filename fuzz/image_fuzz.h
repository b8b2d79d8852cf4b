// Shared by the image reader fuzz targets: the library pieces a reader needs (pool, file chains,
// memory files, the render colour state, the handler registry with one reader), the input opened
// as an image file, and every row read as one consumer reads them and again as a whole image.
// A failure must come back with its numbered error.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/images.h"
#include "pfvra/pix/pix.h"
#include "pfvra/si/card_buffer.h"

// Images above this many pixels are opened but their rows not read (time, not safety: the
// readers' own bounds hold either way).  A few bytes can declare a large image whose rows are
// filled past the end of the data, and reading a million pixels twice costs a thousand small
// inputs; a target whose format has larger sizes of its own passes its bound.
static const uint64_t image_fuzz_max_pixels = 1u << 17;

inline void image_fuzz_start(int (*register_reader)(void))
{
    if (rip.pool)
        return;
    msqm_init(&w32_chunk_hooks);
    fs_chains_init();
    mfile_init();
    pix_tables_init();
    csc_render_init();
    csc_set_render_space("RGB", nullptr, nullptr);
    image_handlers_start();
    register_reader();
}

// Every row, in order or (random) from both ends towards the middle, with a partial segment.
inline bool image_fuzz_rows(image_source *src, bool random, uint64_t max_pixels = image_fuzz_max_pixels)
{
    image_description d{}, request{};
    if (!src->ops->info(src, &d))
        return false;
    if ((uint64_t)d.width * (uint64_t)d.height > max_pixels)
        return true;
    request = d;
    request.flags = random ? IMAGE_RANDOM : 0;
    bool ok = src->ops->use_begin(src, &request) && src->ops->prepare(src, &d);
    for (int32_t i = 0; ok && i < d.height; i++) {
        int32_t y = random ? (i % 2 ? d.height - 1 - i / 2 : i / 2) : i;
        int32_t first = random ? y % d.width : 0;
        card_buffer *b = src->ops->get_row(src, y, first, d.width - first, random ? 2 : 1);
        ok = b && card_buffer_pixels(b);
        card_buffer_drop(b);
    }
    src->ops->rows_done(src);
    src->ops->use_end(src);
    return ok;
}

// Registers the input (at most 16 MB of it) as a memory file; false when it cannot be, with the
// error state cleared.
inline bool image_fuzz_register(const uint8_t *data, size_t size, char (&name)[32])
{
    const void *block = data;
    int len = (int)(size < (1u << 24) ? size : 1u << 24);
    err_clear();
    if (!mfile_register(name, 1, &block, &len)) {
        err_clear();
        return false;
    }
    return true;
}

// A hash of the input's bytes, for choices that must stay with the input.
inline uint32_t image_fuzz_hash(const uint8_t *data, size_t size)
{
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; i++)
        hash = (hash ^ data[i]) * 16777619u;
    return hash;
}

// Opens the input, reads its rows (unless rows is false) and walks its properties.
inline void image_fuzz_one(const uint8_t *data, size_t size, const char *extra, bool rows = true,
                           uint64_t max_pixels = image_fuzz_max_pixels)
{
    char name[32];
    if (!image_fuzz_register(data, size, name))
        return;
    image_source *src = image_handler_open(IMAGE_KIND_FILE, name, extra, nullptr, 0);
    if (!src && !err_pending())
        __builtin_trap();  // a failure without its reason
    if (src) {
        for (bool random : {false, true}) {
            if (!rows)
                break;
            if (!image_fuzz_rows(src, random, max_pixels) && !err_pending())
                __builtin_trap();
            err_clear();
        }
        src->ops->properties(src, [](void *, const char *, const char *, double) { return 1; }, nullptr);
        image_source_release(src);
    }
    mfile_remove(name);
    err_clear();
}
