// Windows and message queues of the Win32 stand-in, headless.
//
// Each thread has its own queue.  PostMessageA puts a message on the queue of the thread that
// made the window (the calling thread's own queue for a window it does not know or a null one);
// GetMessageA and PeekMessageA take the calling thread's messages in order.  Nothing outside the
// process makes messages here, so a queue that is empty stays empty: GetMessageA then answers 0,
// as it does for WM_QUIT, instead of waiting for ever.  DispatchMessageA hands a message to its
// window's procedure (dialogs) and answers 0 for plain windows.
#pragma once
#include "platform/win32/w32_dialog.h"

typedef struct w32_menu_tag *HMENU;

struct POINT {
    LONG x, y;
};
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG *LPMSG;

#define WM_NULL 0x0000u
#define WM_PAINT 0x000Fu
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define WS_POPUP 0x80000000u
#define CW_USEDEFAULT ((int)0x80000000)

HWND WINAPI CreateWindowExA(DWORD ex_style, LPCSTR cls, LPCSTR title, DWORD style, int x, int y, int width,
                            int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
BOOL WINAPI PostMessageA(HWND wnd, UINT msg, WPARAM wp, LPARAM lp);
void WINAPI PostQuitMessage(int code);
// 1 for a message, 0 for WM_QUIT or an empty queue, -1 for a null msg.  The window and range
// filters are not supported: every message of the thread is taken.
BOOL WINAPI GetMessageA(LPMSG msg, HWND wnd, UINT first, UINT last);
BOOL WINAPI PeekMessageA(LPMSG msg, HWND wnd, UINT first, UINT last, UINT remove);
// No keyboard here: nothing to translate.
BOOL WINAPI TranslateMessage(const MSG *msg);
LRESULT WINAPI DispatchMessageA(const MSG *msg);
// Drops the messages waiting for a window (DestroyWindow calls it: a destroyed window gets none).
void w32_message_forget(HWND wnd);
// The calling thread made the window (dialogs; CreateWindowExA records its own): messages posted
// to it, or to one of its controls, go to this thread's queue.
void w32_message_owner(HWND wnd);

// The dialog manager's part of a message loop: a message for the dialog or one of its controls is
// dispatched to it and answered TRUE; any other message is left alone (FALSE).
BOOL WINAPI IsDialogMessageA(HWND dlg, LPMSG msg);

// Keyboard accelerators.  A table is a resource of type 9 (RT_ACCELERATOR) in the Windows layout:
// 8-byte entries {flags, key, command, 0}, the last with flag 0x80.  TranslateAcceleratorA turns
// a key press that an entry names (a virtual key with FVIRTKEY and exactly the entry's Alt, Ctrl
// and Shift: Alt from the message itself, WM_SYSKEYDOWN with lParam bit 29, Ctrl and Shift from
// GetKeyState) into WM_COMMAND (the command, 1) sent to wnd, and answers 1; any other message 0.
// A loaded table lives until DestroyAcceleratorTable.
typedef struct w32_accel_tag *HACCEL;
#define FVIRTKEY 0x01u
#define FSHIFT 0x04u
#define FCONTROL 0x08u
#define FALT 0x10u
#define RT_ACCELERATOR_NAME "#9"
HACCEL WINAPI LoadAcceleratorsA(HINSTANCE module, LPCSTR name);
int WINAPI TranslateAcceleratorA(HWND wnd, HACCEL table, LPMSG msg);
BOOL WINAPI DestroyAcceleratorTable(HACCEL table);
// Tables loaded and not yet destroyed.
int w32_accelerators_alive(void);

// The user's hand on the mouse and the keyboard: each call posts what Windows would put on the
// queue of the thread that made the window, for that thread's message loop to take.
// A left click on a control: the button pressed and released over it.
void w32_input_click(HWND control);
// A field's text replaced by typing: all of it selected, then the text typed character by
// character.
void w32_input_text(HWND edit, const char *text);
// An item of a combo box picked with the keyboard: Home, then Down index times.
void w32_input_choose(HWND combo, int index);
// A key pressed and released on a window; alt: with Alt held (the system key messages).
void w32_input_key(HWND wnd, int vk, int alt);
// Messages waiting on the calling thread's queue (for tests).
size_t w32_message_count(void);
// Empties the calling thread's queue.
void w32_message_clear(void);
