// The print port monitor and its rendering sub-process.
//
// The spooler loads the monitor and calls InitializePrintMonitor; the monitor offers one port
// "PFA%d:" per card slot (plus "PFA0:" when Windows knows that port).  Each port owns a shared
// block (vrm_shared_block): the job's bytes travel through its 6000-byte ring from WritePort to
// the port's sub-process, which runs them through the library; the copier's status text comes
// back the same way and becomes the printer's and the job's status in the spooler.
//
// Invariants of the ring: only the writer (WritePort) moves the write position and only the
// reader moves the read position; both change the count under the ring lock.  The space event is
// set while count < 6000, the data event while count > 0 (and, besides, to wake the reader).  The
// ring lock and the status lock are auto-reset events used as binary locks: taken by a wait,
// released by setting, possibly by another thread (the operator box thread releases what the
// status thread took).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/spooler/spl_monitor.h"
#include "platform/win32/win32.h"

#define VRM_RING_SIZE 6000
#define VRM_BLOCK_SIZE 8348
#define VRM_STATUS_CHARS 1024
#define VRM_NAME_CHARS 64

// The shared block, byte for byte as both processes see it.  Handles are the creator's 32-bit
// handle values, which the sub-process inherits under the same values.
struct vrm_shared_block {
    int32_t read_pos;
    int32_t write_pos;
    int32_t count;
    uint32_t space_event;     // manual reset, created set
    uint32_t data_event;      // manual reset, created clear
    uint32_t ring_lock;       // auto reset, created set
    uint32_t status_lock;     // auto reset, created set (free)
    uint32_t reserved0;
    uint32_t monitor_key;     // the monitor's registry root, or 0
    WCHAR status_text[VRM_STATUS_CHARS];
    uint8_t ring[VRM_RING_SIZE];
    uint8_t end_of_job;
    uint8_t terminate;
    uint8_t abort;
    uint8_t rwup;
    uint8_t remote;
    uint8_t debug_script;
    uint8_t pause;            // bit 0 the spooler paused the job; bit 1 the render is paused
    uint8_t render_failed;    // the sub-process: the job's render failed (set before it clears
                              // end_of_job; EndDocPort reads and clears it)
    WCHAR user_name[VRM_NAME_CHARS];
    WCHAR document_name[VRM_NAME_CHARS];
};
static_assert(sizeof(vrm_shared_block) == VRM_BLOCK_SIZE);
static_assert(offsetof(vrm_shared_block, status_text) == 36);
static_assert(offsetof(vrm_shared_block, ring) == 2084);
static_assert(offsetof(vrm_shared_block, end_of_job) == 8084);
static_assert(offsetof(vrm_shared_block, user_name) == 8092);
static_assert(offsetof(vrm_shared_block, document_name) == 8220);

// ---- shared words: the other process writes them at any time
inline int32_t vrm_load(int32_t &w) { return std::atomic_ref<int32_t>(w).load(std::memory_order_acquire); }
inline void vrm_store(int32_t &w, int32_t v) { std::atomic_ref<int32_t>(w).store(v, std::memory_order_release); }
inline uint8_t vrm_flag(uint8_t &f) { return std::atomic_ref<uint8_t>(f).load(std::memory_order_acquire); }
inline void vrm_set_flag(uint8_t &f, uint8_t v) { std::atomic_ref<uint8_t>(f).store(v, std::memory_order_release); }
inline HANDLE vrm_handle(uint32_t v) { return (HANDLE)(uintptr_t)v; }

// ---- the block and its ring (vrm_block.cpp)

// Creates port n's named block with its events (inheritable), zeroed, RWUP 1; null with the last
// error set.  *mapping receives the mapping handle.
vrm_shared_block *vrm_block_create(int port, HANDLE *mapping);
// Maps an existing block (the sub-process); null when there is none.
vrm_shared_block *vrm_block_open(int port, HANDLE *mapping);
// Unmaps; with owner, also closes the events and the key the creator made.
void vrm_block_close(vrm_shared_block *b, HANDLE mapping, int owner);
// Takes a lock event (WAIT_OBJECT_0 within ms); releases it.
int vrm_take(uint32_t lock, DWORD ms);
void vrm_give(uint32_t lock);
// The writer's half (WritePort): copies at most len bytes into the ring; see vrm_write_port.
BOOL vrm_ring_write(vrm_shared_block *b, const uint8_t *data, DWORD len, DWORD *written);
// The system's text of an error number, trailing line break removed.
std::string vrm_system_text(DWORD error);

// The reader's state (one per job).  failure is the text that ended reading; on_abort passes an
// abort request on (the library's PF_abort_render).
struct vrm_reader {
    std::string failure;
    int aborted;
    int (*on_abort)(void);
};
// The reader's half: waits for data and copies at most room bytes; 0 at the end of the job's
// data (end-of-job flag with an empty ring), when the terminate flag is set, or on failure (with
// r->failure set).  Positions and count that are out of range end reading with a failure.
size_t vrm_ring_read(vrm_shared_block *b, uint8_t *out, size_t room, vrm_reader *r);
// Throws away whatever the ring holds (under the ring lock).
void vrm_ring_empty(vrm_shared_block *b);

// ---- strings of the module (vrm.txt)
HMODULE vrm_module(void);
std::string vrm_string(UINT id);
std::u16string vrm_wide(const std::string &utf8);

// ---- message boxes (vrm_box.cpp)

// A box as the monitor and sub-process show it: text and title (UTF-8), OK or OK and Cancel.
// Returns IDOK or IDCANCEL.  While it is shown, vrm_box_close(thread id) closes it as if OK was
// pressed.  How the box is shown can be replaced (tests play the user): the hook gets the box and
// returns its answer; it must return once vrm_box_closing() says so.  A close asked for before the
// box is shown makes it return IDOK at once.
int vrm_message_box(const char *text, const char *title, int with_cancel);
typedef int (*vrm_box_hook)(const char *text, const char *title, int with_cancel, DWORD thread);
void vrm_set_box_hook(vrm_box_hook hook);
int vrm_box_close(DWORD thread);
int vrm_box_closing(DWORD thread);
// Forgets a close request of a thread whose box has ended.
void vrm_box_forget(DWORD thread);
// A topmost box of the monitor (caption string 126), for failures.
void vrm_error_box(const std::string &text);
// The sub-process's box when it cannot start: string 122 (the library does not start) or 123 (the
// card is refused), task-modal, in the user's language.
void vrm_start_failure_box(UINT id);
// The dialog layout the box gets: sizes in dialog units.
struct vrm_box_layout {
    int width, height, button_height, ok_x, cancel_x, button_y;
    int japanese;
};
vrm_box_layout vrm_box_measure(const char *text, const char *title, int with_cancel, LANGID lang);
// The box as the dialog it is built as (what a person sees, for drawing): the title as caption,
// the 8-point face of the language's font, the text 5 units from the edges, OK (1, string 140)
// and, when asked, Cancel (2, string 141) at the bottom.
w32_dialog_view vrm_box_view(const char *text, const char *title, int with_cancel, LANGID lang);
// The title of a port's boxes: "<monitor caption> - PFA<n>:".
std::string vrm_box_title(int port);
// The text of the box of a job that failed to render: the job's user and document, string 1 and
// the detail for the library's error text.
std::string vrm_composition_text(const std::string &user, const std::string &document,
                                 const std::string &library_text);

// ---- status localisation (vrm_localise.cpp)

enum { VRM_MODE_OTHER, VRM_MODE_NONE, VRM_MODE_IDLE, VRM_MODE_PRINTING, VRM_MODE_SCANNING, VRM_MODE_WAIT,
       VRM_MODE_OPERATOR, VRM_MODE_SERVICE };
enum { VRM_WAIT_OTHER, VRM_WAIT_NONE, VRM_WAIT_WARMING_UP, VRM_WAIT_BUSY };
// The printer-mode word after the last "printer-mode:" (VRM_MODE_NONE when text is empty).
int vrm_printer_mode(const char *text);
int vrm_wait_detail(const char *text);
// The spooler's printer status for a mode and wait detail.
DWORD vrm_printer_status(int mode, int wait);
// Localises a detail value (the text from its first word): the pattern's string with the
// captures filled in; the value itself up to its line end when no pattern matches.  At most 511
// characters, cut at the first line feed.
std::string vrm_localise_status(const char *value);
// The detail of key ("operator-detail:" or "service-detail:") localised; string 128 when the key
// is missing.
std::string vrm_status_detail_text(const char *status, const char *key);

// ---- the port (vrm_monitor.cpp)

struct vrm_port {
    LPWSTR port_name;
    LPWSTR monitor_name;
    LPWSTR description;
    DWORD port_type;
    DWORD reserved;
    vrm_port *next;
    HANDLE mapping;
    vrm_shared_block *block;
    std::atomic<uint32_t> state;    // bit 0 document active, bit 1 port open
    int number;
    std::atomic<HANDLE> printer;    // null when none (the printer thread opens and closes it)
    std::atomic<DWORD> job;
    std::string box_text;           // the operator text shown
    std::atomic<DWORD> box_thread_id;
    HANDLE box_thread;
    HANDLE box_mutex;
    std::atomic<DWORD> last_printer_status;
    std::atomic<DWORD> job_status_bits;
    HANDLE launcher;
    HANDLE printer_thread;
    HANDLE ack_event, open_event, close_event, quit_event;
    HANDLE status_thread;
    HANDLE stop_event;              // manual reset: set when the port closes (ends the sleeps)
    std::atomic<HANDLE> process;    // the running sub-process, or null
    std::atomic<int> starts;        // sub-processes started (for tests)
    std::atomic<int> lost_job;      // a sub-process ended by itself in the document under way
    WCHAR printer_name[40];
};
#define VRM_DOC_ACTIVE 1u
#define VRM_PORT_OPEN 2u

#define VRM_EXPORT extern "C" __attribute__((visibility("default")))
VRM_EXPORT MONITOREX *WINAPI InitializePrintMonitor(LPWSTR registry_root);
VRM_EXPORT int VRM_slave_main(int argc, char **argv);
BOOL WINAPI VRM_enum_ports(LPWSTR name, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned);
BOOL WINAPI VRM_open_port(LPWSTR name, HANDLE *port);
BOOL WINAPI VRM_start_doc_port(HANDLE port, LPWSTR printer, DWORD job, DWORD level, LPBYTE doc_info);
BOOL WINAPI VRM_write_port(HANDLE port, LPBYTE data, DWORD size, LPDWORD written);
BOOL WINAPI VRM_read_port(HANDLE port, LPBYTE data, DWORD size, LPDWORD read);
BOOL WINAPI VRM_end_doc_port(HANDLE port);
BOOL WINAPI VRM_close_port(HANDLE port);
BOOL WINAPI VRM_add_port(LPWSTR name, HWND window, LPWSTR monitor);
BOOL WINAPI VRM_configure_port(LPWSTR name, HWND window, LPWSTR port);
BOOL WINAPI VRM_delete_port(LPWSTR name, HWND window, LPWSTR port);
BOOL WINAPI VRM_set_port_timeouts(HANDLE port, COMMTIMEOUTS *timeouts, DWORD reserved);

// The port of a name, under the port-list lock (null when none).
vrm_port *vrm_find_port(const WCHAR *name);
// Takes and releases the port-list lock.
void vrm_lock_ports(void);
void vrm_unlock_ports(void);
// The monitor's registry root below HKLM (UTF-8).
void vrm_monitor_root(char *out, size_t size);
// Forgets every port (closing them), as when the spooler unloads the monitor.
void vrm_monitor_shutdown(void);

// ---- status thread and operator boxes (vrm_status.cpp)
DWORD WINAPI vrm_status_thread(LPVOID port);
// Closes the operator box as if OK was pressed; holding_status_lock says the caller holds the
// status lock (it is released while the box thread finishes).
void vrm_close_operator_box(vrm_port *p, int holding_status_lock);
BOOL vrm_set_job_status(vrm_port *p, DWORD set, DWORD clear);
// Clears what the monitor told the spooler about the printer.
void vrm_clear_printer_status(vrm_port *p);

// ---- the sub-process (vrm_slave.cpp)

// The reader's insertion and creator counting over one chunk; exposed for tests and fuzzing.
struct vrm_job_state {
    std::string pending;      // the "rwup" line not yet inserted
    std::string tail;         // the end of the previous chunk, to find a marker split between chunks
    int in_device_line;       // the "#[device" line was found and its line feed not yet
    int first_chunk;          // the creator line is looked for in the first chunk only
    std::string creator;      // the creator name found, or empty
};
// Inserts the pending line after the first "#[device" line of the data seen so far; buf holds n
// bytes and has room for cap.  Returns the new byte count.
size_t vrm_insert_pending(vrm_job_state *js, uint8_t *buf, size_t n, size_t cap);
// Finds the creator ("#!Plenfold" or "#!Created by NAME") at the start of the first chunk; returns
// the chunk's start after a "#!Plenfold" line (the line is skipped).
size_t vrm_find_creator(vrm_job_state *js, const uint8_t *buf, size_t n);
// Adds 1 to the counter of a creator under the monitor key's "Counters" (printable names only, at
// most 64 distinct counters).
void vrm_count_creator(HKEY monitor_key, const std::string &creator);
#define VRM_MAX_COUNTERS 64
// The detail a composition error shows instead of the library's text (string 160 or 174), or the
// text itself.
std::string vrm_error_detail(const std::string &library_text);
