// The card's test design and the faults of its lines (docs/simulated-card.md section 19).
//
// A board whose FPGA holds the test design (the stream bd_test_design makes, loaded through the
// control-register port) answers its link window as the test design does: generic-bus data,
// interrupt and byte-enable lines, the copier connector with or without its loop-back plug, the
// LVDS pairs in loop mode and the video bus.  The line faults below break single lines of the
// card (PCI byte lanes, SDRAM, the test design's lines) so that each test can be seen failing.
#pragma once
#include "platform/board/board.h"

struct bd_line_faults {
    // Register window: byte writes to these byte lanes (bit k = lane k) are lost.
    uint32_t reg_lane_dead;
    // SDRAM: the memory answers only with this CAS latency in word 20 bits 7-8 (0: any);
    // never answers; byte-address bits that read as 0 (address lines stuck low); data bits stuck;
    // byte lanes whose byte writes are lost.
    int mem_cas;
    int mem_dead;
    uint32_t mem_addr_low;
    uint32_t mem_data_mask, mem_data_value;
    uint32_t mem_lane_dead;
    // Test design: a link word's bits stuck; two bits of a link word shorted (each reads the OR
    // of both); the loop-back plug missing; loop-back pairs broken (bit p = pair p, 0..4); the
    // generic bus's write line dead; interrupt lines dead (bit 0 GEN_INT*, 1 GEN_EXP*, 2 GEN_ERR*);
    // the generic bus byte enables dead; video data lines stuck low; diagnostic lines dead (bit c).
    uint32_t link_stuck_word, link_stuck_mask, link_stuck_value;
    uint32_t link_short_word, link_short_bits;
    int loop_missing;
    uint32_t loop_broken;
    int gen_we_dead;
    uint32_t gen_irq_dead;
    int gen_be_dead;
    uint32_t video_data_low;
    uint32_t diag_line_dead;
};

// Sets the line faults of a board (all zero: none).
void bd_set_line_faults(bd_board *b, const bd_line_faults *f);
// The test design's configuration stream for a board type: its size, and the bytes when out has
// room for them.
uint32_t bd_test_design(int type, uint8_t *out, uint32_t room);
// 1 while the board's FPGA holds the test design.
int bd_test_design_loaded(bd_board *b);
