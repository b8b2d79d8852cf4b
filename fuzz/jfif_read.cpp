// Feeds arbitrary bytes to the JPEG file reader as a file: the header walk, the Exif resolution,
// the strip directory and the restart scan, then every row read in order and in any order.
#include "fuzz/image_fuzz.h"
#include "pfvra/jpeg/jfif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_fuzz_start(jfif_image_register);
    image_fuzz_one(data, size, nullptr);
    return 0;
}
