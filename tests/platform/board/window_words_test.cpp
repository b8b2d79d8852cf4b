// The register window above the configuration mirror: plain words that never reach the
// configuration space.
#include "tests/platform/board/board_fixture.h"

namespace {

TEST(BoardWindow, WordsAboveTheMirrorAreStorage)
{
    bd_config c{518, 1u << 20, -1, 0, 0};
    bd_board *b = bd_create(&c);
    ASSERT_NE(b, nullptr);
    uint8_t before[256], after[256];
    bd_pci_read(b, 0, before, 256);
    for (uint32_t w : {256u, 500u, 1023u}) {
        bd_set_word(b, w, 0x1234u + w);
        EXPECT_EQ(bd_word(b, w), 0x1234u + w) << w;
        // Offset 4 * w + 1 is the word's second-lowest byte, so only bits 8-15 change: word 256
        // goes from 0x1334 to 0xEE34.
        bd_write8(b, 4 * w + 1, 0xEE);
        EXPECT_EQ(bd_word(b, w), ((0x1234u + w) & 0xFFFF00FFu) | 0xEE00u) << w;
    }
    // A stray store from the loop would show up as a difference from the first snapshot.
    bd_pci_read(b, 0, after, 256);
    EXPECT_EQ(memcmp(before, after, 256), 0);
    // This goes last because a write through the mirror may alter the bytes just compared.
    bd_set_word(b, BD_W_PCI + 3, 0x4000);
    EXPECT_EQ(bd_word(b, BD_W_PCI + 3), 0x4000u) << "the mirror still writes the configuration";
    bd_destroy(b);
}

}  // namespace
