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
// Messages waiting on the calling thread's queue (for tests).
size_t w32_message_count(void);
// Empties the calling thread's queue.
void w32_message_clear(void);
