// The earlier six-ink inkjet engine behind boards of type 512 (docs/simulated-card.md section 22):
// what a test sets (attached, the status it reports) and what it reads back (the commands and
// raster rows it received, its error-diffusion RAMs and set-up registers).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct bd_board;

struct bd_wemb_capture {
    std::vector<std::vector<uint8_t>> commands;   // command payloads, in order
    // Per ink (tags "C", "D", "M", "N", "Y", "K"), the data bytes of every raster block in order.
    std::vector<std::vector<uint8_t>> rows[6];
    std::vector<uint32_t> dots;                   // the trailer's dot count of each raster block
    int bad_blocks;                               // blocks the engine could not make sense of
    int even_blocks;                              // transfers that did not start at an odd address
};

// Attached (register 7 bit 5); a new board's engine is attached.
void bd_wemb_set_attached(bd_board *b, int on);
// The items the engine reports ("BST:..;APS:..;"): sent as one record at once and after every
// status request.
void bd_wemb_set_status(bd_board *b, const std::string &items);
// Raw bytes on the reverse channel, as a broken engine might send them.
void bd_wemb_push_status(bd_board *b, const uint8_t *bytes, size_t n);
// What the engine received since the last call (cleared).
bd_wemb_capture bd_wemb_take(bd_board *b);
// Error-diffusion RAM r (16-29), 256 entries as loaded.
std::vector<uint8_t> bd_wemb_ram(bd_board *b, int r);
// Engine register r (3, 7, 14-23) as last written; 2 and 4 as the engine sees them.
uint32_t bd_wemb_reg(bd_board *b, uint32_t r);
