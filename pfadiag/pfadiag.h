// The diagnostics program: a window of 22 controls whose test buttons (named in "pfadiag.ini") run
// test scripts on a worker thread, the reports of the tests (results panel, collected error text,
// log file), the script runner with its table of tests, and the tests themselves: software checks,
// copier tests through the library, and card tests through the card OS layer compiled in.
//
// The window is a headless model on the Win32 stand-in's dialog records: controls by id, their
// text, check, enabled and visible state; the keyboard is a pure function of the control table.
//
// Threads: the window runs on the program's main thread, a script on the test thread.  The
// running flag is the one word the main thread writes to stop a script; reports are serialised
// by the program lock.
#pragma once
#include "platform/win32/win32.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

// Controls (the index is also the window id).
enum {
    DIAG_CTL_SELECT_LABEL = 0, DIAG_CTL_CARD = 1, DIAG_CTL_LOG_CHECK = 3, DIAG_CTL_LOG_PATH = 4,
    DIAG_CTL_BROWSE = 5, DIAG_CTL_PROGRESS = 8, DIAG_CTL_BUTTON1 = 10, DIAG_CTL_BUTTON9 = 18,
    DIAG_CTL_RESULTS = 19, DIAG_CTL_DETAIL = 20, DIAG_CTL_OK = 21, DIAG_CONTROLS = 22,
};

struct diag_control {
    const char *cls;           // window class
    uint32_t style, ex_style;
    const char *caption;       // 68 characters at most
    double x, y, w, h;         // in average character widths across, line heights down
    void (*handler)(int index, HWND control);
    int active;                // takes part in keyboard navigation (buttons: when named)
    const char *key;           // ini key of a test button ("button1" ...), else null
    int up, down, left, right; // arrow-key neighbours
};
extern const diag_control diag_control_table[DIAG_CONTROLS];

// Keys the keyboard subclass handles.
enum { DIAG_KEY_TAB = 0x09, DIAG_KEY_ENTER = 0x0D, DIAG_KEY_LEFT = 0x25, DIAG_KEY_UP = 0x26,
       DIAG_KEY_RIGHT = 0x27, DIAG_KEY_DOWN = 0x28 };

// The library calls the copier and render tests make, as a table so that a test can stand a
// recording double in for the library.
struct diag_library {
    int (*init)(int reserved);
    int (*exit)(void);
    int (*set_render_hardware)(int mode, int board, int wait);
    int (*set_default_dev)(const char *name, int class_too);
    int (*set_dev_param)(const char *name, const char *value);
    int (*device)(const char *name, void *arg, double x0, double y0, double x1, double y1);
    int (*close_device)(void);
    int (*set_callback)(int (*fn)(int percent, const char *page));
    int (*parse_file)(const char *path, int flags);
    const char *(*status)(int level);
    int (*abort_render)(void);
    const char *(*error)(void);
};
extern const diag_library diag_real_library;

struct diag_program {
    char ini_path[260];              // "pfadiag.ini" of the current directory
    HWND window;
    int active[DIAG_CONTROLS];       // takes part in navigation now
    int focus;                       // the focused control
    int detail;                      // reports add their detail text
    std::atomic<int> running;        // a script runs; cleared to stop it
    std::atomic<int> quit;           // OK was pressed: the program ends
    char stop_caption[68];
    int running_button;              // index of the running button, -1 when none
    char saved_caption[68];
    char window_title[128], driver_title[128];
    int card_values[16];             // value of each card list entry (slot number, -1)
    int card_count;
    int progress_range, progress_pos;
    int last_progress;               // last stepped percent of a render
    std::thread test_thread;
    void (*pump)(void);              // dispatches the window's pending messages (null: none)
    int (*browse)(char *path, int size);   // the open-file dialog (null: none)
    const diag_library *lib;
    // reports (under lock)
    std::mutex lock;
    char panel[2049];                // results panel text
    char errors[1025];               // collected error text
    FILE *log;
    // script runner
    int onerror_index;               // error handler, -1 when none
    char onerror_param[257];
    // card tests
    int card_open;                   // the card OS layer holds the selected board
    int lib_started;                 // a copier or render test started the library
    int vendor_id;                   // PCI vendor id of the maker's cards
};
extern diag_program diag;

// What "pfadiag.ini" says: captions and scripts of the nine buttons (a caption "default_name" or
// none leaves the button hidden), the stop caption, the titles and the detail mode.
struct diag_ini {
    char stop_caption[68];
    char name[9][68];
    char list[9][260];
    int named[9];
    char window_title[128], driver_title[128];
    int detail;
};
void diag_read_ini(const char *path, diag_ini *ini);

// Window (the program's one window).
int diag_window_create(const char *ini_path);   // 1, or 0 after an error box
void diag_window_destroy(void);
int diag_selected_slot(void);
void diag_command(int index);                   // a click (or Enter) on control index
void diag_key(int key, int shift);              // a key pressed in the focused control
int diag_next_tab(int from, int backward);      // next focusable control by index
int diag_next_arrow(int from, int key);         // neighbour chain past inactive controls
int diag_focusable(int index);
void diag_test_button_clicked(int index);
void diag_test_thread(int button);              // the test thread's body (run on that thread)
void diag_wait_test(void);                      // joins a finished or running test thread
// Stops what a script left running (the library a copier or render test started, the board the
// card tests took): after a script that stopped part way, and when the program ends.
void diag_release(void);
int diag_card_list(void);                       // fills the card selector; 0 ends window creation
int diag_windows_nt(void);                      // the machine runs Windows NT (not 9x)

// Reports and the log.
void diag_report_testing(const char *fn, const char *title, const char *detail);
void diag_report_error(const char *fn, const char *title, const char *detail);
void diag_report_error_detailed(const char *fn, const char *title, const char *detail);
void diag_report_message(const char *text);
void diag_results_set_line(char *panel, size_t room, const char *text, int end_line);
void diag_reports_clear(void);
int diag_log_open(const char *path);            // opens for appending; writes the begin line
void diag_log_close(void);                      // writes the end line and closes
void diag_log_write(const char *text);

// Script runner.
#define DIAG_TESTS 26
#define DIAG_LINE_MAX 255
struct diag_test {
    const char *name;
    int (*fn)(const char *param);
    int weight;                      // extra progress steps while it runs
};
extern const diag_test diag_test_table[DIAG_TESTS];
int DIAG_get_function_index(const char *name);
int diag_script_count_steps(FILE *script);
int DIAG_execute_script(const char *path, const char *purpose, int button);
int diag_progress_step(int percent, const char *page);
int DIAG_test_ctrl_onerror(const char *param);
int DIAG_test_ctrl_exec(const char *param);
int DIAG_test_ctrl_wait(const char *param);

// Software checks.
int DIAG_test_soft_findfile(const char *param);
int DIAG_test_soft_findfilesys(const char *param);
int DIAG_test_soft_findfilewin(const char *param);
int DIAG_test_soft_findregkey(const char *param);
int DIAG_test_soft_checkregvalue(const char *param);

// Copier tests.
int DIAG_test_zlv_copierbegin(const char *param);
int DIAG_test_zlv_copierend(const char *param);
int DIAG_test_zlv_printpage(const char *param);
int diag_status_has_token(const char *text, const char *key, const char *word);
int diag_status_get_token(const char *text, const char *key, char *out, size_t room);
void diag_status_watch(std::atomic<int> *watching, uint32_t first_ms, uint32_t poll_ms);

// Card opening and the render comparison.  The library and the card tests share the card OS
// layer, so neither takes the card while the other holds it.
#define DIAG_CARD_IN_USE "The card is held by the card tests"
int DIAG_test_hard_teskbegin(const char *param);
int DIAG_test_hard_teskbegin_noinit(const char *param);
int DIAG_test_hard_teskend(const char *param);
int DIAG_test_hard_superseded(const char *param);
int DIAG_test_hard_velmrender(const char *param);
int diag_compare_bmp_files(const char *a, const char *b);
int diag_temp_file_name(const char *prefix, char *out, size_t room);
extern const char *const diag_temp_dirs[5];

// Card-level signal tests.
int tesk_diag_pcibus(const char *param);
int tesk_diag_eeprom(const char *param);
int tesk_diag_localmem(const char *param);
int tesk_diag_configure(const char *param);
int tesk_diag_genericbus(const char *param);
int tesk_diag_videobus(const char *param);
int tesk_diag_txrx(const char *param);
int tesk_diag_loop(const char *param);
int tesk_diag_power_restore(const char *param);
int tesk_diag_power_save(const char *param);
int os_pci_config_read(uint32_t offset, uint32_t length, void *buffer);
int os_pci_config_write(uint32_t offset, uint32_t length, const void *source);

// Program state back to its start (tests; the program calls it once).
void diag_reset(void);
