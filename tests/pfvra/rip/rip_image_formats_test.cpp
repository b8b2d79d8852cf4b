// Start-up's image formats: the FlashPix reader is the first reader tried, and its devices are
// listed with the other file devices.
#include <algorithm>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/general/err.h"
#include "pfvra/images/images.h"
#include "tests/support/pf_library.h"

namespace {

class rip_image_formats : public pf_library_test {};

TEST_F(rip_image_formats, flashpix_reader_first_and_its_devices_listed)
{
    std::vector<std::string> readers;
    image_handler_names(
        IMAGE_KIND_FILE,
        [](void *user, const char *name) {
            ((std::vector<std::string> *)user)->push_back(name);
            return 1;
        },
        &readers);
    ASSERT_FALSE(readers.empty());
    EXPECT_EQ(readers[0], ".fpx-format");
    char names[64][32];
    int count = 64;
    PF_device_names(15, &count, names);
    err_clear();
    std::vector<std::string> devices(names, names + count);
    EXPECT_NE(std::find(devices.begin(), devices.end(), ".fpx-format"), devices.end());
    EXPECT_NE(std::find(devices.begin(), devices.end(), "flashpix"), devices.end());
}

}   // namespace
