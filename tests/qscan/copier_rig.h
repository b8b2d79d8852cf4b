// The simulated copier on the link of the machine's copier board, for the tests of the data source
// on the real library: made before the library starts, put on the board the library opened, and
// taken off again at the end.
#pragma once
#include "platform/board/bd_copier.h"

struct attached_copier {
  bd_copier *sim = bd_copier_create(5);
  bd_board *board = nullptr;
  attached_copier() { bd_copier_board_param(sim, 518 & 127); }
  void attach(bd_board *b) {
    board = b;
    bd_link_attach(b, bd_copier_peer(sim));
    bd_scan_attach(b, bd_copier_scanner(sim));
  }
  ~attached_copier() {
    if (board) {
      bd_scan_attach(board, nullptr);
      bd_link_attach(board, nullptr);
    }
    bd_copier_destroy(sim);
  }
};
