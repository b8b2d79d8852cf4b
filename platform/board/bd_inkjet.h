// The six-ink inkjet engine behind boards of type 520 (docs/simulated-card.md section 20): what a
// test sets (attached, busy, the status it reports) and what it reads back (the commands, downloads
// and printed lines the engine received).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct bd_board;

// One line the engine printed: the engine buffer it printed from (0 or 1) and, per ink, the
// 8-bit values the raster downloads delivered for it in left-to-right order (empty when no raster
// reached that ink), or, for an ink written straight into the line memory, its 1728 data bytes.
struct bd_ink_line {
    int buffer;
    std::vector<uint8_t> ink[6];
    int reverse[6];                       // the raster came right to left
    std::vector<uint8_t> threshold[6];    // the threshold row loaded for the ink's lane, if any
};

struct bd_ink_capture {
    std::vector<std::vector<uint8_t>> commands;   // command-area commands, in order
    std::vector<bd_ink_line> lines;
    std::vector<std::vector<uint8_t>> thresholds, masks;   // rows and masks as downloaded
    int raster_downloads;
    int bad_downloads;                    // downloads the engine could not make sense of
};

// Attached (register 6 bit 5); a new board's engine is attached.
void bd_ink_set_attached(bd_board *b, int on);
// A busy engine never raises its ready bit (register 1 bit 1).
void bd_ink_set_busy(bd_board *b, int on);
// The items the engine reports ("BST:..;APS:..;"): sent as one record at once and after every
// status request.
void bd_ink_set_status(bd_board *b, const std::string &items);
// Raw bytes on the reverse link, as a broken engine might send them.
void bd_ink_push_status(bd_board *b, const uint8_t *bytes, size_t n);
// What the engine received since the last call (cleared).
bd_ink_capture bd_ink_take(bd_board *b);
// Engine register r (256 and above: line memory, command area, working memory) as stored.
uint32_t bd_ink_reg(bd_board *b, uint32_t r);
