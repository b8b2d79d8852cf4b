// Feeds arbitrary bytes to the BMP reader as a file: opened, every row read in file order and in
// any order (the lazily produced buffers mapped as they come).
#include "fuzz/image_fuzz.h"
#include "pfvra/bmp/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_fuzz_start(bmp_image_register);
    image_fuzz_one(data, size, nullptr);
    return 0;
}
