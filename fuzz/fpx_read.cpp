// Feeds arbitrary bytes to the FlashPix reader as a file: opened, drawn behind its transform (the
// tree built over a stand-in image context, then dropped), every row read at the level chosen for
// the whole image and again out of order.
#include "fuzz/image_fuzz.h"
#include "pfvra/fpx/fpx.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob.h"

namespace {

gob_image_context *copy_context(const gob_image_context *c)
{
    auto *r = (gob_image_context *)lib_alloc(sizeof(gob_image_context));
    if (r)
        *r = *c;
    return r;
}
void free_context(gob_image_context *c) { lib_free(c); }
const gob_image_context_ops context_ops = {copy_context, free_context};

gob_image_context *stand_in_context(image_source *, const f64 *, const void *, const box *)
{
    auto *r = (gob_image_context *)lib_alloc(sizeof(gob_image_context));
    if (r)
        r->ops = &context_ops;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_fuzz_start(fpx_image_register);
    gob_set_image_context_maker(stand_in_context);
    char name[32];
    if (!image_fuzz_register(data, size, name))
        return 0;
    image_source *src = image_handler_open(IMAGE_KIND_FILE, name, nullptr, nullptr, 0);
    if (!src && !err_pending())
        __builtin_trap();
    if (src) {
        const f64 matrices[2][6] = {{1, 0, 0, -1, 0, 100}, {3, 1, -1, 2, 5, 7}};
        for (const f64 *m : matrices) {
            gob_node *n = gob_draw_image(src, m, nullptr, 0);
            if (!n && !err_pending())
                __builtin_trap();
            gob_release(n);
            err_clear();
        }
        for (bool random : {false, true}) {
            if (!image_fuzz_rows(src, random) && !err_pending())
                __builtin_trap();
            err_clear();
        }
        image_source_release(src);
    }
    mfile_remove(name);
    err_clear();
    return 0;
}
