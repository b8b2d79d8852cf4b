// Feeds arbitrary bytes to the GIF reader as a file: the image named by the first byte (1 to 4)
// opened from the rest, every row read in file order and as a whole image, and its properties
// walked.
#include <string>

#include "fuzz/image_fuzz.h"
#include "pfvra/gif/gif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_fuzz_start(gif_image_register);
    if (size < 1)
        return 0;
    std::string number = std::to_string(1 + data[0] % 4);
    image_fuzz_one(data + 1, size - 1, number.c_str());
    return 0;
}
