// Feeds arbitrary bytes to the BMP reader as a file: opened, every row read in file order and in
// any order (the lazily produced buffers mapped as they come).
//
// A version 5 header that names a colour profile (embedded or linked) makes the first row compile
// the profile's conversion into the render space, which costs a hundred plain inputs; such inputs
// have their rows read one time in four (chosen by a hash of the bytes, so the choice stays with
// the input).  The profile is found and loaded at every open; its conversion is fuzzed in full by
// fuzz/icc_profile.cpp.
#include "fuzz/image_fuzz.h"
#include "pfvra/bmp/bmp.h"

static bool names_a_profile(const uint8_t *data, size_t size)
{
    size_t info = size >= 2 && data[0] == 'B' && data[1] == 'A' ? 28 : 14;
    auto le32 = [&](size_t at) {
        return (uint32_t)data[at] | (uint32_t)data[at + 1] << 8 | (uint32_t)data[at + 2] << 16 |
               (uint32_t)data[at + 3] << 24;
    };
    if (size < info + 60 || le32(info) != 124)
        return false;
    uint32_t space = le32(info + 56);
    return space == 0x4d424544u || space == 0x4c494e4bu;  // "MBED", "LINK"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_fuzz_start(bmp_image_register);
    bool rows = !names_a_profile(data, size) || image_fuzz_hash(data, size) % 4 == 0;
    image_fuzz_one(data, size, nullptr, rows);
    return 0;
}
