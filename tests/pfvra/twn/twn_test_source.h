// A small scanner source for the client's tests: it hands out a known image in memory transfers
// and can be told to fail at each step.  Up to three sources can be installed at once.
#pragma once
#include <string>
#include <vector>

#include "platform/twain/twain.h"

enum twn_fault {
    TWF_NONE,
    TWF_OPEN,          // MSG_OPENDS fails
    TWF_ENABLE,        // MSG_ENABLEDS fails
    TWF_CLOSE_REQUEST, // the source asks to be closed instead of offering an image
    TWF_SILENT,        // the source never says an image is ready
    TWF_XFERMECH,      // memory transfers refused
    TWF_INFO,          // no image information
    TWF_TRANSFER,      // a block transfer fails
    TWF_CANCEL,        // a block transfer is cancelled
    TWF_BLOCK_COMPRESSED,
    TWF_BLOCK_SKIP,    // a block starts one row too far
    TWF_EMPTY,         // blocks without rows from then on
};

struct twn_test_image {
    std::string name = "Test Scanner";
    int width = 13, height = 11, samples = 3;
    int bits = 8;              // as reported (24 is sent as 8)
    bool planar = false;
    int units = TWUN_INCHES;
    double x_res = 300, y_res = 300;
    int compression = TWCP_NONE;
    int rows_per_block = 4;    // at most what the buffer holds
    TW_UINT32 preferred = TWON_DONTCARE32, minimum = TWON_DONTCARE32, maximum = TWON_DONTCARE32;
    bool feeder = false;
    int pages = 1;             // transfers pending after the first
    twn_fault fault = TWF_NONE;
    int fault_block = 1;       // which block the transfer faults hit (0 = the first)
    int bits_override[4] = {0, 0, 0, 0};  // when set, the bits each sample reports
    int frame_left = 0, frame_top = 0;
    std::vector<uint8_t> samples8;  // width × height × samples values 0..255, row by row
};

// Installs the image as source index (0..2) with the manager; fills samples8 when empty.
void twn_test_install(int index, twn_test_image &image);
// What the source saw: the buffer size of the last block, blocks sent, whether it was opened
// with the interface shown, the feed-page and auto-feed settings.
struct twn_test_seen {
    TW_UINT32 buffer = 0;
    int blocks = 0;
    int show_ui = -1;
    int feed_page = 0, auto_feed = -1;
    int pixel_types = 0;
};
twn_test_seen twn_test_seen_by(int index);
// The 8-bit value the library makes of a sample sent at `bits` bits.
uint8_t twn_test_expected(uint8_t v, int bits);
