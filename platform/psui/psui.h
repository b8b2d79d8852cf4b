// The common property-sheet library stand-in, headless.
//
// A driver describes its sheet as a list of option items (name, type with its choices, current
// selection, flags) and a list of pages (a dialog template of its own module with its dialog
// procedure); the library shows them and calls the driver back when the user changes something.
// Here the sheet is a record: the library keeps the items, makes each page as a modeless dialog of
// the Win32 stand-in's dialog model, and "the user" is a runner that a test installs, changing
// selections, pressing buttons, switching pages, applying, reverting or closing, each of which
// calls the driver back with the reason Windows' library would give.  In production (no runner)
// the sheet is applied once and closed, as a user pressing OK at once.
//
// The property-sheet protocol of driver entry points (init, get info header, set result,
// destroy) is run by CommonPropertySheetUIW around the sheet, and the driver adds its sheet
// description through the function it is handed (CPSFUNC_ADD_PCOMPROPSHEETUI).
//
// The library is reached by name, as a driver loads it: psui_load_library("compstui.dll") and
// psui_get_proc(module, "CommonPropertySheetUIW").  Tests can make it missing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/w32_dialog.h"

// ---- Option types ----
#define TVOT_2STATES 0
#define TVOT_3STATES 1
#define TVOT_UDARROW 2
#define TVOT_TRACKBAR 3
#define TVOT_SCROLLBAR 4
#define TVOT_LISTBOX 5
#define TVOT_COMBOBOX 6
#define TVOT_EDITBOX 7
#define TVOT_PUSHBUTTON 8
#define TVOT_CHKBOX 9

// OPTTYPE.Style
#define OTS_LBCB_NO_ICON16_IN_ITEM 0x0100u
// OPTPARAM.Flags
#define OPTPF_DISABLED 0x02u
// Icon ids of the library's own icons
#define IDI_CPSUI_ENVELOPE 64000u
#define IDI_CPSUI_TRANSPARENT 64001u
#define IDI_CPSUI_PAPER_TRAY 64002u
#define IDI_CPSUI_PAPER_TRAY2 64003u
#define IDI_CPSUI_MANUAL_FEED 64004u
#define IDI_CPSUI_TRAY_AUTO 64005u

// OPTITEM.Flags
#define OPTIF_COLLAPSE 0x0001u
#define OPTIF_HIDE 0x0002u
#define OPTIF_CALLBACK 0x0004u
#define OPTIF_CHANGED 0x0008u
#define OPTIF_CHANGEONCE 0x0010u
#define OPTIF_DISABLED 0x0020u

// Device-mode publishing ids
#define DMPUB_NONE 0
#define DMPUB_ORIENTATION 1
#define DMPUB_SCALE 2
#define DMPUB_COPIES_COLLATE 3
#define DMPUB_DEFSOURCE 4
#define DMPUB_DUPLEX 7
#define DMPUB_FORMNAME 9
#define DMPUB_MEDIATYPE 12

// A choice of an option type.  pData: the choice's name, or a string id of the caller's module
// (a value below 0x10000); for the up-down arrow the unit text.
struct OPTPARAM {
    WORD cbSize;
    BYTE Flags;
    BYTE Style;
    LPCWSTR pData;
    ULONG_PTR IconID;
    LPARAM lParam;   // TVOT_UDARROW / TVOT_SCROLLBAR: low, high in pOptParam[1]; line and page steps in [2]
};

struct OPTTYPE {
    WORD cbSize;
    BYTE Type;
    BYTE Flags;
    WORD Count;
    WORD BegCtrlID;   // the page's first control bound to the item (+1 title, +2 control)
    OPTPARAM *pOptParam;
    WORD Style;
};

struct OPTITEM {
    WORD cbSize;
    BYTE Level;
    BYTE DlgPageIdx;
    DWORD Flags;
    ULONG_PTR UserData;   // the driver's item id
    LPCWSTR pName;        // a name or a string id
    LONG Sel;             // the selection: list position, state, number, check
    OPTTYPE *pOptType;    // null: a header item without choices
    DWORD HelpIndex;
    BYTE DMPubID;
};

struct DLGPAGE {
    WORD cbSize;
    WORD Flags;
    DLGPROC DlgProc;
    LPCWSTR pTabName;     // a name or a string id
    ULONG_PTR IconID;
    UINT DlgTemplateID;
};
// The standard printer-property tree page instead of pages of the caller's own.
#define CPSUI_PDLGPAGE_PRINTERPROP ((DLGPAGE *)(ULONG_PTR)2)

struct CPSUICBPARAM;
typedef LONG(CALLBACK *_CPSUICALLBACK)(CPSUICBPARAM *param);

// COMPROPSHEETUI.Flags
#define CPSUIF_UPDATE_PERMISSION 0x0001u
#define CPSUIF_ABOUT_CALLBACK 0x0004u

struct COMPROPSHEETUI {
    WORD cbSize;
    WORD Flags;
    HINSTANCE hInstCaller;
    LPCWSTR pCallerName;  // a name or a string id
    ULONG_PTR UserData;
    LPCWSTR pHelpFile;
    _CPSUICALLBACK pfnCallBack;
    OPTITEM *pOptItem;
    DLGPAGE *pDlgPage;
    WORD cOptItem;
    WORD cDlgPage;
    ULONG_PTR IconID;
    LPCWSTR pOptItemName;
    WORD CallerVersion;
    WORD OptItemVersion;
};

// Callback reasons and actions
#define CPSUICB_REASON_SEL_CHANGED 0
#define CPSUICB_REASON_PUSHBUTTON 1
#define CPSUICB_REASON_ECB_CHANGED 2
#define CPSUICB_REASON_APPLYNOW 6
#define CPSUICB_REASON_ITEMS_REVERTED 8
#define CPSUICB_REASON_ABOUT 9
#define CPSUICB_ACTION_NONE 0
#define CPSUICB_ACTION_OPTIF_CHANGED 1
#define CPSUICB_ACTION_REINIT_ITEMS 2
#define CPSUICB_ACTION_NO_APPLY_EXIT 3
#define CPSUICB_ACTION_ITEMS_APPLIED 4

#define CPSUI_CANCEL 0
#define CPSUI_OK 1

struct CPSUICBPARAM {
    WORD cbSize;
    WORD Reason;
    HWND hDlg;
    OPTITEM *pOptItem;
    WORD cOptItem;
    WORD Flags;
    OPTITEM *pCurItem;
    LONG OldSel;
    ULONG_PTR UserData;
    ULONG_PTR Result;     // APPLYNOW: the result the callback reports (CPSUI_OK)
};

// ---- The property-sheet protocol of the driver's entry points ----
#define PROPSHEETUI_REASON_INIT 0
#define PROPSHEETUI_REASON_GET_INFO_HEADER 1
#define PROPSHEETUI_REASON_DESTROY 2
#define PROPSHEETUI_REASON_SET_RESULT 3

#define CPSFUNC_ADD_PCOMPROPSHEETUI 3

typedef LONG_PTR(CALLBACK *PFNCOMPROPSHEET)(HANDLE sheet, UINT function, LPARAM p1, LPARAM p2);

struct PROPSHEETUI_INFO {
    WORD cbSize;
    WORD Version;
    WORD Flags;
    WORD Reason;
    HANDLE hComPropSheet;
    PFNCOMPROPSHEET pfnComPropSheet;
    LPARAM lParamInit;
    ULONG_PTR UserData;
    ULONG_PTR Result;
};

#define PSUIHDRF_NOAPPLYNOW 0x0002u
#define PSUIHDRF_PROPTITLE 0x0004u

struct PROPSHEETUI_INFO_HEADER {
    WORD cbSize;
    WORD Flags;
    LPCWSTR pTitle;
    HWND hWndParent;
    HINSTANCE hInst;
    ULONG_PTR IconID;
};

struct SETRESULT_INFO {
    WORD cbSize;
    WORD wReserved;
    HANDLE hSetResult;
    LRESULT Result;
};

typedef LONG(CALLBACK *PFNPROPSHEETUI)(PROPSHEETUI_INFO *info, LPARAM param);
typedef LONG(WINAPI *PFNCOMMONPROPSHEETUI)(HWND owner, PFNPROPSHEETUI fn, LPARAM param, DWORD *result);

// Runs a sheet: init, get info header, the user (the runner), set result, destroy.  Answers 1 and
// the sheet's result (CPSUI_OK or CPSUI_CANCEL) in *result, or -1 when the driver's init failed.
LONG WINAPI CommonPropertySheetUIW(HWND owner, PFNPROPSHEETUI fn, LPARAM param, DWORD *result);

// The library by name: a handle for "compstui.dll" (any case, ".dll" optional), null otherwise or
// while tests have made it missing; the sheet function by its name.
HMODULE psui_load_library(const char *name);
void *psui_get_proc(HMODULE module, const char *name);
void psui_free_library(HMODULE module);
void psui_set_missing(int missing);

// ---- The sheet as the user sees it ----

struct psui_sheet;
// What plays the user while a sheet runs (null: apply once and close).
typedef void (*psui_runner)(psui_sheet *sheet, void *ctx);
void psui_set_runner(psui_runner runner, void *ctx);

// The sheet description the driver added, its window (the owner of message boxes).
const COMPROPSHEETUI *psui_description(psui_sheet *sheet);
HWND psui_window(psui_sheet *sheet);
// The item with the driver's item id (UserData), null when there is none.
OPTITEM *psui_item(psui_sheet *sheet, ULONG_PTR id);
// The page dialog of a template id, null when the sheet has none (made when the sheet runs).
HWND psui_page(psui_sheet *sheet, UINT template_id);
// The user's actions; each answers the callback's action code (-1: no such item or no callback).
// Selecting a disabled item does nothing and answers -1.
LONG psui_select(psui_sheet *sheet, ULONG_PTR id, LONG sel);
LONG psui_push(psui_sheet *sheet, ULONG_PTR id);
LONG psui_about(psui_sheet *sheet);
// Puts back every selection as it was when the sheet opened or was last applied.
LONG psui_revert(psui_sheet *sheet);
// Applies the sheet (the OK or Apply button): the callback's answer; when it is
// CPSUICB_ACTION_ITEMS_APPLIED the sheet's result becomes the reported result (CPSUI_OK).
LONG psui_apply(psui_sheet *sheet);
// Switches to another page: the page being left is asked (a non-zero answer keeps it active and
// psui_activate answers 0); then the new page is told.  Pages by template id.
int psui_activate(psui_sheet *sheet, UINT template_id);
// Closes the sheet (after psui_apply for OK; alone for Cancel).
void psui_close(psui_sheet *sheet);

// Help requests of the pages: recorded (there is no help viewer here), as the Win32 stand-in's
// WinHelpA records them.  file is the help file with its window (">Refer"), command HELP_CONTEXT
// or HELP_CONTEXTPOPUP, data the context id.
typedef w32_help_request psui_help_request;
BOOL psui_win_help(HWND wnd, LPCSTR file, UINT command, ULONG_PTR data);
std::vector<psui_help_request> psui_help_shown(void);
void psui_help_reset(void);

// The system beep a page sounds for refused input, counted for tests.
void psui_message_beep(void);
int psui_beeps(void);

// The notifications a page gets when it becomes active or is left (WM_NOTIFY, lParam an NMHDR).
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
// An up-down control's notification before it moves: iDelta is the step asked for.
#define UDN_DELTAPOS ((UINT)(0u - 722u))
struct NMUPDOWN {
    NMHDR hdr;
    int iPos;
    int iDelta;
};
#define PSN_SETACTIVE ((UINT)(0u - 200u))
#define PSN_KILLACTIVE ((UINT)(0u - 201u))
// WM_INITDIALOG's parameter of a page: the sheet description's UserData.
struct PSUI_PAGE_INIT {
    ULONG_PTR UserData;
    psui_sheet *sheet;
};
