// The driver's property sheets: the per-sheet context, the document sheet's option items and
// pages, the device sheet's installable options, and the callbacks that turn the user's changes
// into the working device mode or the printer's settings record.
//
// A context is made for one sheet (or, without a sheet, for one device-mode operation of the
// entry points): the data file in use, the printer's settings record, the working device mode and
// the lists the items show.  Its first word points to itself; entry points refuse a context that
// does not.
#pragma once
#include <cstdint>

#include "pfzlv/prd/prd.h"
#include "pfzlv/sheets/pui_constraints.h"
#include "platform/gdi/gdi.h"
#include "platform/psui/psui.h"
#include "platform/win32/w32_locale.h"

// The module whose string table and dialog templates the sheets use.
HMODULE pui_module(void);

#define PUI_ITEM_COUNT 29
#define PUI_PAGE_COUNT 5
#define PUI_MAX_SOURCES (PRD_MAX_TRAYS + 8)
#define PUI_MAX_PAPERS 512
#define PUI_ICON 12
#define PUI_CALLER_VERSION 0x400
#define PUI_STR_CALLER 8500

// Item ids (also the first control id of each item on its page).
enum {
    PUI_PAPER_SIZE = 2010, PUI_PAPER_TYPE = 2020, PUI_SOURCE = 2030, PUI_RESIZE = 2040, PUI_COPIES = 2050,
    PUI_ORIENTATION = 2060, PUI_ABOUT = 2070, PUI_PAPER_DEFAULTS = 2080,
    PUI_COLOR_MODE = 5015, PUI_MATCHING = 5020, PUI_PRIORITY = 5030, PUI_MONITOR = 5040,
    PUI_YELLOW = 5050, PUI_MAGENTA = 5060, PUI_CYAN = 5070, PUI_BLACK = 5080, PUI_BALANCE_DEFAULTS = 5090,
    PUI_GRAPHICS_DEFAULTS = 5100,
    PUI_NUP = 4010, PUI_REVERSE = 4020, PUI_SCALING = 4030, PUI_COMPAT = 4050, PUI_LAYOUT_DEFAULTS = 4040,
    PUI_DUPLEX = 3010, PUI_UNITS = 3020, PUI_IMAGEABLE = 3080, PUI_FINISHING_DEFAULTS = 3090,
    PUI_FONTS = 6010, PUI_FONTS_DEFAULTS = 6050,
    PUI_DECK = 2564,
};

// Page templates, in the sheet's order.
enum { PUI_PAGE_PAPER = 2000, PUI_PAGE_FINISHING = 3000, PUI_PAGE_LAYOUT = 4000, PUI_PAGE_GRAPHICS = 5000,
       PUI_PAGE_FONTS = 6000, PUI_DLG_ABOUT = 8000, PUI_DLG_CREDITS = 2516 };

struct pui_context {
    pui_context *self;
    HANDLE printer;
    int permitted;                    // the user may change the settings
    prd_data_file *file;
    WCHAR printer_name[256];
    prd_device_settings settings;
    prd_devmode dm;                   // the working device mode
    char help_file[MAX_PATH];         // empty without a help file
    int paper_count;
    WCHAR (*paper_names)[PRD_NAME_LEN];
    int16_t *paper_ids;
    int32_t *paper_index;             // data-file paper of each entry, -1 for a custom form
    int source_count;
    WCHAR source_names[PUI_MAX_SOURCES][PRD_SOURCE_NAME_LEN];
    int16_t source_ids[PUI_MAX_SOURCES];
    int resolution_count;
    int32_t resolutions[PRD_MAX_RESOLUTIONS][2];
    int media_count;
    WCHAR media_names[PRD_MAX_MEDIA][PRD_NAME_LEN];
    int16_t media_ids[PRD_MAX_MEDIA];
    int metric;
    int images[3];                    // the pages' picture state: two words set to 1, one to 0
    int layout_preview;               // the Layout page's picture, 66 + this
    int finishing_preview;            // the Finishing page's picture, 60 + this
    HANDLE previews[16];              // the preview bitmaps 60..75 the pages loaded (the context owns them)
    HWND window;                      // the sheet's window (owner of message boxes)
    HWND page_windows[PUI_PAGE_COUNT];// the pages made so far, by the sheet's page order
    // The sheet description and its storage.
    COMPROPSHEETUI sheet;
    OPTITEM items[PUI_ITEM_COUNT];
    OPTTYPE types[PUI_ITEM_COUNT];
    OPTPARAM *params;
    DLGPAGE pages[PUI_PAGE_COUNT];
    int resize_count;                 // data-file papers the resize item offers after its two fixed entries
    int16_t resize_papers[PRD_MAX_PAPERS];
    int nup_count;
    int16_t nup_values[16];
};

// Contexts.  devmode (or null) is merged over the defaults and the printer's own device mode;
// avail: the bytes the caller may read there.
pui_context *pui_create_context(HANDLE printer, const DEVMODEW *devmode, uint32_t avail);
void pui_release_context(pui_context *ctx);
int pui_context_valid(const pui_context *ctx);

// The document sheet: its description (items counted first, then filled), the callback the
// library calls, and the rule that writes items into a device mode.
COMPROPSHEETUI *pui_doc_sheet(pui_context *ctx);
// The parts both sheet descriptions share: caller, user data, callback, items, icon, caption.
void pui_fill_sheet(pui_context *ctx, COMPROPSHEETUI *sheet, WORD flags, _CPSUICALLBACK callback, WORD item_count);
// The context a sheet callback was given, null when it does not point to itself.
pui_context *pui_callback_context(CPSUICBPARAM *param);
int pui_add_pages(pui_context *ctx, COMPROPSHEETUI *sheet);
LONG CALLBACK pui_docprop_callback(CPSUICBPARAM *param);
int pui_apply_items(pui_context *ctx, prd_devmode *dm, OPTITEM *items, int count);
// The list position of a form name in the paper list, -1 for none.
int pui_form_position(pui_context *ctx, LPCWSTR name);
// The item with an id among items[0..count), null when it is not there.
OPTITEM *pui_find_item(OPTITEM *items, int count, int id);

// Constraint checks over the sheet's items (an item outside items[0..count) counts as absent):
// PUI_CHECK_REFUSED when the user answered No, otherwise 1 or PUI_CHECK_CORRECTED.  Corrected
// items are marked changed and the page controls bound to them follow.
int pui_check_constraints(pui_context *ctx, OPTITEM *items, int count, int ignored, int groups);

// The device sheet.
COMPROPSHEETUI *pui_device_sheet(pui_context *ctx);
LONG CALLBACK pui_devprop_callback(CPSUICBPARAM *param);
void pui_apply_device_items(pui_context *ctx, prd_device_settings *settings, OPTITEM *items, int count);
LONG pui_device_apply(pui_context *ctx, CPSUICBPARAM *param);

// Pages, help and about (pui_pages.cpp).
INT_PTR CALLBACK pui_paper_page(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
INT_PTR CALLBACK pui_finishing_page(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
INT_PTR CALLBACK pui_layout_page(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
INT_PTR CALLBACK pui_graphics_page(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
INT_PTR CALLBACK pui_fonts_page(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
INT_PTR CALLBACK pui_about_box(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
void pui_register_templates(void);
// The Layout page's pages-per-sheet combo box procedure: the digits 1, 2, 4, 6 and 9 choose the
// first five entries; a choice is told to the page (PUI_WM_NUP_CHANGED, the position in wp).
// Other messages go to the combo box itself.
#define PUI_WM_NUP_CHANGED (WM_USER + 100)
#define WM_CHAR 0x0102u
#define WM_GETDLGCODE 0x0087u
#define DLGC_WANTARROWS 0x0001
#define DLGC_WANTALLKEYS 0x0004
#define DLGC_WANTCHARS 0x0080
#define CB_GETDROPPEDSTATE 0x0157u
LRESULT CALLBACK pui_nup_combo(HWND combo, UINT msg, WPARAM wp, LPARAM lp);
// Shows an item's corrected choice in the page controls bound to it (combo box combo, or the
// radio buttons of the two-sided and imageable-area items).
void pui_show_choice(pui_context *ctx, int id, int value, int combo);
// Shows the Finishing page's offsets, preview and back-side controls again.
void pui_finishing_refresh(pui_context *ctx, HWND any_page);
void pui_show_about(pui_context *ctx, HWND owner);

// The Graphics page's window procedure while the balance bars are coloured: it answers the
// scroll bars' colour requests with their pattern brushes and passes every other message on.
LRESULT CALLBACK pui_balance_colors(HWND page, UINT msg, WPARAM wp, LPARAM lp);
// The balance brush of bar i (yellow, magenta, cyan, black), or null.
HBRUSH pui_balance_brush(int i);

// The hidden dialog: a picture whose areas name the parts of the system in the OK button while
// the mouse is over them.  Layout 0 (512 x 395, 10 areas), or 1 (564 x 396, 14 areas) where the
// user's language has string 127.
#define PUI_CREDITS_PICTURE 2517
#define PUI_BUILD_VERSION "0.3.0.85"
struct pui_credit_area {
    int left, top, right, bottom;   // picture pixels
    const char *caption;
};
const pui_credit_area *pui_credit_areas(int layout, int *count, int *width, int *height);
INT_PTR CALLBACK pui_credits_box(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
// Image offsets: the text of a stored value (0.1 mm) in the page's unit, and the value of a text
// (-1 when it is no number).  decimals: 1 for millimetres, 2 for inches.
void pui_offset_text(int tenths_mm, int inch, char *out, int size);
int pui_parse_number(const char *text, int decimals);
// Takes an offset edit's text: the stored value (0.1 mm) after clamping to limit_tenths, or -1
// when the text is invalid.
int pui_take_offset(const char *text, int inch, int limit_tenths);
// A help request for the sheet's help file (nothing without one): file followed by ">Refer".
void pui_show_help(HWND wnd, const char *help_file, UINT command, ULONG_PTR context);
// A spinner step on a stored offset (0.1 mm): the delta taken off the value in the page's unit,
// clamped to limit_tenths; answers the new stored value.
int pui_spin_offset(int tenths_mm, int delta, int inch, int limit_tenths);
// The help file for a driver help file path: its first ".HLP" and what follows replaced by the
// user's language's ending (string 128); empty when that file does not exist.
int pui_help_file_for(const char *driver_help, char *out, int size);
// The sheet's help file for a printer: its driver's help file (driver information level 3) through
// pui_help_file_for; 0 and an empty out when the driver has none or the file does not exist.
int pui_help_file(HANDLE printer, char *out, int size);
