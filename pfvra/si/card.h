// The card layer's top: started once with the library (card_init_all) and shut down with it
// (card_exit); one board open at a time (card_open, card_close) together with the printer family
// its board type calls for; the one board worker thread of the process.
//
// Without a card driver (a PC with no board) the layer still starts: it records why, takes no
// board, and every card_open answers 0 with that reason raised again, so the library renders in
// software and says why.
//
// Not thread-safe: the library's API thread calls everything here; only the worker thread runs
// beside it, and it only calls card_thread_sleep.
#pragma once
#include "pfvra/base/pf_types.h"

#define CARD_ERR_THREAD 906001      // the board worker thread cannot be started
#define CARD_ERR_STOP_EVENT 908013  // the worker thread's stop event cannot be made

int card_init_all(void);
int card_exit(void);
int card_open(int number, int wait);
void card_close(void);
// 1 when the layer started with a driver; else 0 and *reason (may be null) the error that kept it.
int card_available(int *reason);
int card_board_number(void);         // the open board's 1-based slot, 0 for none

// The worker thread: started by a printer family; it waits only through card_thread_sleep, which
// answers 0 once card_thread_stop asked it to end and 1 after a plain time-out.
int card_thread_start(unsigned (*fn)(void *arg), void *arg);
void card_thread_stop(void);
int card_thread_sleep(u32 ms);
int card_thread_running(void);

// ---- Printer families by board type (filled by the output devices) ----
// A family's select makes it the default printer, adds its status text and may start the worker
// thread; deselect undoes that (closing the board gives back the order of the devices that was in
// place before it opened, pri_order_restore).  Copier boards also
// register the copier scanner.  Hooks left null succeed.
struct card_family {
    const char *name;                // "wemb", "hulm", "zlv", "taffo"
    int (*select)(void);
    void (*deselect)(void);
    int (*scanner)(void);            // copier boards: registers the copier scanner
    void (*close_all)(void);         // shutdown hook: card_exit runs it once the board is closed
};
// The family of a board type (512 "wemb", 514 "hulm", 517/518/523 "zlv", 520 "taffo"), or null.
card_family *card_family_of(int board_type);
// Sets the hooks of the family with that name; 0 for an unknown name.
int card_family_set(const char *name, int (*select)(void), void (*deselect)(void), int (*scanner)(void));
// Sets the shutdown hook of the family with that name (null: none); 0 for an unknown name.
int card_family_set_close(const char *name, void (*close_all)(void));

// The device types the layer registers at start ("wemb", "hulm", "zlv", "taffo", "snull",
// "flab-file") go to this registrar once the device list provides one; null: none registered.
extern int (*card_device_type_register)(const char *name);
