// Message boxes and dialogs of the Win32 stand-in, headless.
//
// A message box is recorded and answered: by the next scripted answer when a test queued one,
// otherwise by its default button (and a line on standard error, so a person running the
// production programs sees it) -- but a box with a Cancel button shown unanswered for the sixth
// time in a row is answered Cancel, as a person would give up on it.  A dialog is a record of controls by id (text, enabled, checked,
// visible, a list of items with a selection) and a dialog procedure; messages sent to the dialog
// go to the procedure, messages sent to a control are answered by the control as Windows' own
// controls would (text, check state, list items).  DialogBoxParamA runs "the user": a test's
// runner, or in production the default button (IDOK, then IDCANCEL if that does not end it).
#pragma once
#include "platform/win32/w32_resource.h"

#include <string>
#include <vector>

typedef struct w32_window_tag *HWND;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef intptr_t INT_PTR;
typedef INT_PTR(CALLBACK *DLGPROC)(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
typedef LRESULT(CALLBACK *WNDPROC)(HWND wnd, UINT msg, WPARAM wp, LPARAM lp);

struct RECT {
    LONG left, top, right, bottom;
};

#define MB_OK 0x0u
#define MB_OKCANCEL 0x1u
#define MB_ABORTRETRYIGNORE 0x2u
#define MB_YESNOCANCEL 0x3u
#define MB_YESNO 0x4u
#define MB_RETRYCANCEL 0x5u
#define MB_TYPEMASK 0xFu
#define MB_ICONHAND 0x10u
#define MB_ICONERROR 0x10u
#define MB_ICONQUESTION 0x20u
#define MB_ICONEXCLAMATION 0x30u
#define MB_ICONWARNING 0x30u
#define MB_ICONASTERISK 0x40u
#define MB_ICONINFORMATION 0x40u
#define MB_DEFBUTTON1 0x000u
#define MB_DEFBUTTON2 0x100u
#define MB_DEFBUTTON3 0x200u
#define MB_DEFMASK 0xF00u
#define MB_SYSTEMMODAL 0x1000u
#define MB_TASKMODAL 0x2000u
#define MB_SETFOREGROUND 0x10000u
#define MB_TOPMOST 0x40000u
#define MB_SERVICE_NOTIFICATION 0x200000u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

#define WM_DESTROY 0x0002u
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_CLOSE 0x0010u
#define WM_NOTIFY 0x004Eu
#define WM_INITDIALOG 0x0110u
#define WM_CTLCOLORSCROLLBAR 0x0137u
#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_SYSKEYDOWN 0x0104u
#define WM_SYSKEYUP 0x0105u
#define EM_SETSEL 0x00B1u
#define STM_SETIMAGE 0x0172u
#define STM_GETIMAGE 0x0173u
#define BM_GETIMAGE 0x00F6u
#define BM_SETIMAGE 0x00F7u
#define IMAGE_BITMAP 0u
#define IMAGE_ICON 1u
#define WM_GETICON 0x007Fu
#define WM_SETICON 0x0080u
#define ICON_SMALL 0
#define ICON_BIG 1
#define VK_BACK 0x08
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_UP 0x26
#define VK_DOWN 0x28
#define MAKELPARAM(lo, hi) ((LPARAM)(((DWORD)(WORD)(lo)) | ((DWORD)(WORD)(hi) << 16)))
#define WM_COMMAND 0x0111u
#define WM_USER 0x0400u
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BST_UNCHECKED 0u
#define BST_CHECKED 1u
#define BN_CLICKED 0u
#define EN_CHANGE 0x0300u
#define CB_ERR (-1)
#define CB_ADDSTRING 0x0143u
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_GETLBTEXTLEN 0x0149u
#define CB_RESETCONTENT 0x014Bu
#define CB_SETCURSEL 0x014Eu
#define CBN_SELCHANGE 1u
#define LB_ERR (-1)
#define LB_ADDSTRING 0x0180u
#define LB_RESETCONTENT 0x0184u
#define LB_SETCURSEL 0x0186u
#define LB_GETCURSEL 0x0188u
#define LB_GETTEXT 0x0189u
#define LB_GETTEXTLEN 0x018Au
#define LB_GETCOUNT 0x018Bu
#define LBN_SELCHANGE 1u
#define SW_HIDE 0
#define SW_SHOW 5
#define DWLP_USER 8
#define GWLP_USERDATA (-21)
#define GWLP_WNDPROC (-4)
#define MAKEWPARAM(lo, hi) ((WPARAM)(((DWORD)(WORD)(lo)) | ((DWORD)(WORD)(hi) << 16)))
#define LOWORD(x) ((WORD)((DWORD_PTR)(x) & 0xFFFF))
#define HIWORD(x) ((WORD)(((DWORD_PTR)(x) >> 16) & 0xFFFF))

// Context help.  F1 on a control sends the dialog WM_HELP (lParam a HELPINFO naming the control);
// a right click sends WM_CONTEXTMENU (wParam the control under the pointer).  WinHelpA is
// recorded (there is no help viewer here): file, command (HELP_CONTEXT, HELP_CONTEXTPOPUP) and
// its data, the context id.
#define HELP_CONTEXT 0x0001u
#define HELP_CONTEXTPOPUP 0x0008u
#define WM_HELP 0x0053u
#define WM_CONTEXTMENU 0x007Bu
#define HELPINFO_WINDOW 0x0001
#define HELPINFO_MENUITEM 0x0002
struct HELPINFO {
    UINT cbSize;
    int iContextType;
    int iCtrlId;
    HANDLE hItemHandle;
    DWORD_PTR dwContextId;
};
struct w32_help_request {
    std::string file;
    UINT command;
    ULONG_PTR data;
};
BOOL WINAPI WinHelpA(HWND wnd, LPCSTR file, UINT command, ULONG_PTR data);
std::vector<w32_help_request> w32_help_shown(void);
void w32_help_reset(void);

// Tool tips: a window of the class TOOLTIPS_CLASSA (CreateWindowExA) keeps the tools added to it
// with TTM_ADDTOOLA; a tool named by a control's handle (TTF_IDISHWND) shows its text while the
// mouse rests on that control.  Destroying the window removes its tools.
#define TOOLTIPS_CLASSA "tooltips_class32"
#define TTM_ADDTOOLA (WM_USER + 4)
#define TTM_GETTOOLCOUNT (WM_USER + 13)
#define TTF_IDISHWND 0x0001u
#define TTF_SUBCLASS 0x0010u
struct TOOLINFOA {
    UINT cbSize;
    UINT uFlags;
    HWND hwnd;
    UINT_PTR uId;
    RECT rect;
    HINSTANCE hinst;
    LPSTR lpszText;
    LPARAM lParam;
};
// The text a tool tip shows while the mouse rests on the control ("" when no tool tip names it).
std::string w32_tooltip_text(HWND control);

// Shows a message box: records it and returns the scripted or default answer.  A type outside the
// six button sets is answered 0 with ERROR_INVALID_PARAMETER, as Windows refuses it.
int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// What a test sees of the boxes shown since the last w32_msgbox_reset (text and caption in UTF-8).
struct w32_msgbox_record {
    std::string text, caption;
    UINT type;
    int answer;
};
// Queues answers for the next boxes (first in, first used); clears the record.
void w32_msgbox_script(const std::vector<int> &answers);
void w32_msgbox_reset(void);
std::vector<w32_msgbox_record> w32_msgbox_shown(void);

// The user's input reaches a control as Windows delivers it (through the message queue, a loop
// dispatching it or IsDialogMessageA): an enabled button pressed and released with the left mouse
// button (WM_LBUTTONDOWN, WM_LBUTTONUP) tells its dialog BN_CLICKED; an edit takes typed
// characters (WM_CHAR; backspace removes the last), replacing its text when all of it was
// selected (EM_SETSEL 0, -1), and tells its dialog EN_CHANGE for each; a combo box steps its
// selection with the arrow, Home and End keys (WM_KEYDOWN) and tells its dialog CBN_SELCHANGE
// when the selection moved.  A disabled control, or one of a disabled dialog, takes no input.
// Check boxes keep the check state the program gives them (clicking does not flip it).
//
// A dialog template: the controls a dialog starts with.  Their texts, the caption and the labels
// come from the module's dialog texts in the user's language (w32_dialog_texts) where it has
// them; a template's own text is what a control shows when no language names it.  class is "BUTTON", "EDIT", "STATIC",
// "COMBOBOX", "LISTBOX", "SCROLLBAR", UPDOWN_CLASSA or PROGRESS_CLASSA; width and height are a
// client size in pixels the program relies on (0: the size its place gives).  style holds the
// class's style bits (BS_, SS_, ES_) and WS_DISABLED; x, y, w, h its place in dialog units.  A
// control the template does not place (w and h 0) takes its place and style from the module's
// resources (w32_dialog_places), where its program keeps the layout.  A picture control
// (STM_SETIMAGE) and a button (BM_SETIMAGE) keep the image handle they are given; a dialog keeps
// its icons (WM_SETICON, WM_GETICON).
struct w32_dlg_control {
    int id;
    const char *cls;
    const char *text;
    int width = 0, height = 0;
    DWORD style = 0;
    double x = 0, y = 0, w = 0, h = 0;
};
// Registers the template id of a module's dialog (kept by the caller for the life of the process).
// width, height: the dialog's client size in dialog units when no language variant of its texts
// gives one (a window a program lays out itself).
void w32_dialog_template_add(HMODULE module, UINT id, const w32_dlg_control *controls, size_t count,
                             double width = 0, double height = 0);

// Control classes and styles the templates and the drawing know.
#define UPDOWN_CLASSA "msctls_updown32"
#define PROGRESS_CLASSA "msctls_progress32"
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_BORDER 0x00800000u
#define WS_VSCROLL 0x00200000u
#define WS_EX_CLIENTEDGE 0x00000200u
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_CHECKBOX 0x2u
#define BS_AUTOCHECKBOX 0x3u
#define BS_RADIOBUTTON 0x4u
#define BS_GROUPBOX 0x7u
#define BS_AUTORADIOBUTTON 0x9u
#define BS_OWNERDRAW 0xBu
#define BS_ICON 0x40u
#define BS_TYPEMASK 0xFu
#define BS_PUSHLIKE 0x1000u
#define SS_LEFT 0x0u
#define SS_CENTER 0x1u
#define SS_RIGHT 0x2u
#define SS_ICON 0x3u
#define SS_OWNERDRAW 0xDu
#define SS_BITMAP 0xEu
#define SS_ETCHEDHORZ 0x10u
#define SS_TYPEMASK 0x1Fu
#define SS_SUNKEN 0x1000u
#define ES_MULTILINE 0x4u
#define ES_READONLY 0x800u
#define CBS_DROPDOWNLIST 0x3u
#define SBS_VERT 0x1u

// The display's 3-D colours (0xRRGGBB, the classic scheme): the painter draws dialogs in them, and
// a bitmap loaded with LR_LOADMAP3DCOLORS has its greys mapped to them.
#define W32_COLOR_3DFACE 0xD4D0C8u
#define W32_COLOR_3DSHADOW 0x808080u
#define W32_COLOR_3DLIGHT 0xD4D0C8u
#define W32_COLOR_3DHILIGHT 0xFFFFFFu
#define W32_COLOR_WINDOW 0xFFFFFFu

// Scroll bars, up-down controls and progress bars keep a range and a position.
#define SBM_SETPOS 0x00E0u
#define SBM_GETPOS 0x00E1u
#define SBM_SETRANGE 0x00E2u
#define UDM_SETRANGE32 (WM_USER + 111)
#define UDM_SETPOS32 (WM_USER + 113)
#define UDM_GETPOS32 (WM_USER + 114)
#define PBM_SETRANGE32 (WM_USER + 6)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_GETPOS (WM_USER + 8)
// What plays the user while a modal dialog runs: called after WM_INITDIALOG; it reads and changes
// controls and clicks buttons.  Null: the default button.
typedef void (*w32_dialog_runner)(HWND dlg, void *ctx);
void w32_dialog_set_runner(w32_dialog_runner runner, void *ctx);
// The user's actions: each changes the control and tells the dialog procedure as Windows would.
void w32_dialog_click(HWND dlg, int id);
void w32_dialog_type(HWND dlg, int id, const char *text);
void w32_dialog_select(HWND dlg, int id, int index);
// The mouse moved to (x, y) of the dialog's client area: WM_MOUSEMOVE to the dialog.
void w32_dialog_mouse(HWND dlg, int x, int y);
// F1 while control id has the focus (WM_HELP), and a right click on it (WM_CONTEXTMENU).
void w32_dialog_help(HWND dlg, int id);
void w32_dialog_right_click(HWND dlg, int id);
// What the language variant of a dialog gave it: the variant's language (0 when the dialog has
// no texts in the resources), font, size in dialog units, and the texts of its labels in order.
struct w32_dialog_look {
    LANGID lang = 0;
    std::string font;
    int points = 0, width = 0, height = 0;
    std::vector<std::string> labels;
};
w32_dialog_look w32_dialog_look_of(HWND dlg);
// What a person sees of a dialog, for drawing it and for tests that read it: its caption, font
// and size, and each control with its class, style, place, text and state.  Texts are as the
// program set them (the machine's code page through the A calls, UTF-8 from the resources).
struct w32_control_view {
    int id;
    std::string cls, text;
    DWORD style;
    double x, y, w, h;          // dialog units
    int width, height;          // a client size the program relies on, in pixels (0: none)
    bool enabled, visible;
    UINT check;
    std::vector<std::string> items;
    int selection;
    int lo, hi, pos;
    LONG_PTR image;
};
struct w32_dialog_view {
    UINT template_id;
    std::string caption, font;
    int points;
    double width, height;       // the client area in dialog units
    bool ended;
    std::vector<w32_control_view> controls;
};
// 1 and the view of an open or ended (not yet destroyed) dialog; 0 for a handle that is not one.
int w32_dialog_view_of(HWND dlg, w32_dialog_view *out);
// The control of a view by id (the first; null when none).
const w32_control_view *w32_view_control(const w32_dialog_view &v, int id);
// The dialog base units of a font at 96 dots per inch: the average character width (cx) and the
// line height (cy) in pixels, so that a dialog unit is cx / 4 across and cy / 8 down.
void w32_dialog_base_units(int points, int *cx, int *cy);
// Dialogs of the process made and not yet destroyed, oldest first (the drawing tool takes them).
std::vector<HWND> w32_dialogs_alive(void);
// Called for each modal dialog once it is initialised (before its user acts; box null) and for
// each message box as it is shown (dlg null): what the drawing tool hooks to take its pictures.
// Null: nothing.
typedef void (*w32_dialog_watcher)(HWND dlg, const w32_msgbox_record *box, void *ctx);
void w32_dialog_set_watcher(w32_dialog_watcher watcher, void *ctx);

// 1 while the dialog is open (EndDialog not yet called).
int w32_dialog_open(HWND dlg);
// The id of the template of the modal dialog opened last in the process (0 when none yet), and
// how many have been opened: what a test sees of dialogs its code opens on its own.
UINT w32_dialog_last_opened(void);
int w32_dialog_opened_count(void);

// The keyboard: keys the user holds down (a test presses and releases them).  GetKeyState answers
// with the high bit set (a negative value) for a key held down.
void w32_key_set(int vk, int down);
SHORT WINAPI GetKeyState(int vk);

// Runs a modal dialog from template (MAKEINTRESOURCEA(id)) of module; returns what the procedure
// gave EndDialog, or -1 with ERROR_RESOURCE_NAME_NOT_FOUND when there is no such template.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE module, LPCSTR tmpl, HWND parent, DLGPROC proc, LPARAM param);
// A modeless dialog: made and initialised; it lives until DestroyWindow.
HWND WINAPI CreateDialogParamA(HINSTANCE module, LPCSTR tmpl, HWND parent, DLGPROC proc, LPARAM param);
BOOL WINAPI DestroyWindow(HWND wnd);
// A plain top-level window of a class with a title and no procedure of its own (it answers every
// message 0); hidden until shown.  CreateWindowExA makes these.
HWND w32_window_make(const char *cls, const char *title);
BOOL WINAPI EndDialog(HWND dlg, INT_PTR result);
HWND WINAPI GetDlgItem(HWND dlg, int id);
int WINAPI GetDlgCtrlID(HWND control);
HWND WINAPI GetParent(HWND wnd);
LRESULT WINAPI SendMessageA(HWND wnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT WINAPI SendDlgItemMessageA(HWND dlg, int id, UINT msg, WPARAM wp, LPARAM lp);
BOOL WINAPI SetWindowTextA(HWND wnd, LPCSTR text);
int WINAPI GetWindowTextA(HWND wnd, LPSTR out, int size);
BOOL WINAPI SetDlgItemTextA(HWND dlg, int id, LPCSTR text);
UINT WINAPI GetDlgItemTextA(HWND dlg, int id, LPSTR out, int size);
BOOL WINAPI SetDlgItemInt(HWND dlg, int id, UINT value, BOOL is_signed);
// The number in a control's text; *ok FALSE when it is not one (or does not fit).
UINT WINAPI GetDlgItemInt(HWND dlg, int id, BOOL *ok, BOOL is_signed);
BOOL WINAPI CheckDlgButton(HWND dlg, int id, UINT check);
UINT WINAPI IsDlgButtonChecked(HWND dlg, int id);
BOOL WINAPI EnableWindow(HWND wnd, BOOL enable);
BOOL WINAPI IsWindowEnabled(HWND wnd);
BOOL WINAPI ShowWindow(HWND wnd, int cmd);
BOOL WINAPI IsWindowVisible(HWND wnd);
BOOL WINAPI IsWindow(HWND wnd);
// DWLP_USER / GWLP_USERDATA storage of a dialog.
// DWLP_USER, GWLP_USERDATA, and GWLP_WNDPROC of a dialog: its window procedure, which at first
// hands every message to the dialog procedure; a replacement passes messages on with
// CallWindowProcA.  Messages sent to the dialog go through it.
LONG_PTR WINAPI SetWindowLongPtrA(HWND wnd, int index, LONG_PTR value);
LONG_PTR WINAPI GetWindowLongPtrA(HWND wnd, int index);
LRESULT WINAPI CallWindowProcA(WNDPROC proc, HWND wnd, UINT msg, WPARAM wp, LPARAM lp);
// The client size of a control from its template (0 x 0 for a dialog or an unsized control).
BOOL WINAPI GetClientRect(HWND wnd, RECT *out);
