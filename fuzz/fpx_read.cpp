// Feeds arbitrary bytes to the FlashPix reader as a file: opened, every row read at the level
// chosen for the whole image and again out of order.
#include "fuzz/image_fuzz.h"
#include "pfvra/fpx/fpx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_fuzz_start(fpx_image_register);
    image_fuzz_one(data, size, nullptr);
    return 0;
}
