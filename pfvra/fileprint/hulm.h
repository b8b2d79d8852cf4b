// "hulm": the printer device of board 514, a wide-format raster printer fed through the card's
// transfer ring (see hulm.cpp).
#pragma once

#define HULM_ERR_BOARD 302002           // the open board is not of type 514
#define HULM_ERR_FREQUENCY 702002       // "halftone_freq" not above 0 (name, value)
#define HULM_ERR_SCREEN_FILE 604003     // "halftone_cells" cannot be read (name)
#define HULM_ERR_DEFAULT_SCREEN 604004  // the default screen file cannot be read (name)
#define HULM_ERR_NO_SCREEN 1302002      // no default screen file is set

// Transfer status bits the printer's status needs enabled: 24 status byte ready, 30 reverse ready.
#define HULM_STATUS_EVENTS 0x41000000u

int hulm_register_device(void);
void hulm_close_all(void);
// Board 514 opened: bits 0x840000 of word 32, the status events on, "hulm" the default printer.
int hulm_board_select(void);
// ... closed: nothing to undo (the card layer gives the earlier default back).
void hulm_board_deselect(void);
