// Export tests with the library started and a "memory_image" device open (RGB, 8 bits, 1 pixel
// per millimetre, user y upwards).
#pragma once
#include <vector>

#include "pfvra/api/api.h"
#include "tests/support/pf_library.h"

template <int W, int H>
class api_memory_device : public pf_library_test {
protected:
    std::vector<u8> pixels = std::vector<u8>(W * H * 3);
    void SetUp() override
    {
        pf_library_test::SetUp();
        memory_image_desc d = {W, H, 1, 1, 3, 8, W * 3, 0, "RGB", pixels.data()};
        ASSERT_EQ(PF_device("memory_image", &d, 0, 0, W, H), 1);
    }
    void TearDown() override
    {
        PF_close_device();
        pf_library_test::TearDown();
    }
};
