// Windows and per-thread message queues of the Win32 stand-in.
#include "platform/win32/w32_message.h"

#include <deque>
#include <map>
#include <set>
#include <vector>
#include <mutex>
#include <thread>

#include "platform/win32/w32_base.h"
#include "platform/win32/w32_clock.h"

namespace {

// Each thread has a queue, and a map from windows to their makers' threads tells PostMessageA
// which queue a message belongs on. Posted messages, simulated input and WM_QUIT included, go in
// at the back and come out at the front through take; DispatchMessageA then passes them to the
// window with SendMessageA. Accelerator tables are separate heap objects, and a handle is valid
// while its address is in a set. One mutex guards queues, owners and tables; it is never held
// while a message is sent, so a window procedure can post in its turn.
std::mutex lock;
// Allocated once and never freed, so that a thread still running at exit does not meet a destroyed
// map.
std::map<std::thread::id, std::deque<MSG>> &queues = *new std::map<std::thread::id, std::deque<MSG>>;
std::map<HWND, std::thread::id> &owners = *new std::map<HWND, std::thread::id>;

// Copies the calling thread's oldest message; an empty queue leaves *msg untouched. The callers
// check msg for null first.
int take(LPMSG msg, bool remove)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = queues.find(std::this_thread::get_id());
    if (it == queues.end() || it->second.empty())
        return 0;
    *msg = it->second.front();
    if (remove)
        it->second.pop_front();
    return 1;
}

} // namespace

HWND WINAPI CreateWindowExA(DWORD, LPCSTR cls, LPCSTR title, DWORD, int, int, int, int, HWND, HMENU,
                            HINSTANCE, LPVOID)
{
    HWND w = w32_window_make(cls, title);
    std::lock_guard<std::mutex> g(lock);
    owners[w] = std::this_thread::get_id();
    return w;
}

void w32_message_owner(HWND wnd)
{
    std::lock_guard<std::mutex> g(lock);
    owners[wnd] = std::this_thread::get_id();
}

BOOL WINAPI PostMessageA(HWND wnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (wnd && !IsWindow(wnd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    HWND parent = wnd ? GetParent(wnd) : nullptr;   // a control's messages go where its dialog's go
    MSG m{wnd, msg, wp, lp, GetTickCount(), {0, 0}};
    std::lock_guard<std::mutex> g(lock);
    // The window's own entry wins, then its parent's, then the caller's queue. A control that was
    // never recorded is thus found through the dialog that w32_message_owner recorded.
    auto o = wnd ? owners.find(wnd) : owners.end();
    if (o == owners.end() && parent)
        o = owners.find(parent);
    queues[o != owners.end() ? o->second : std::this_thread::get_id()].push_back(m);
    return TRUE;
}

// WM_QUIT is queued like any other message, so those posted before it are still taken first.
void WINAPI PostQuitMessage(int code) { PostMessageA(nullptr, WM_QUIT, (WPARAM)code, 0); }

BOOL WINAPI GetMessageA(LPMSG msg, HWND, UINT, UINT)
{
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!take(msg, true))
        return 0;
    return msg->message != WM_QUIT;
}

BOOL WINAPI PeekMessageA(LPMSG msg, HWND, UINT, UINT, UINT remove)
{
    // Without PM_REMOVE the message stays at the front, and the next call sees it again.
    return msg && take(msg, (remove & PM_REMOVE) != 0);
}

BOOL WINAPI TranslateMessage(const MSG *) { return FALSE; }

LRESULT WINAPI DispatchMessageA(const MSG *msg)
{
    // The window may have been destroyed after its message was taken, so it is checked again here.
    if (!msg || !msg->hwnd || !IsWindow(msg->hwnd))
        return 0;
    return SendMessageA(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void w32_message_forget(HWND wnd)
{
    std::lock_guard<std::mutex> g(lock);
    owners.erase(wnd);
    // Every queue is searched, as the owner may be another thread. Only the exact window matches:
    // messages for a dialog's controls stay until each control is forgotten.
    for (auto &q : queues)
        std::erase_if(q.second, [wnd](const MSG &m) { return m.hwnd == wnd; });
}

size_t w32_message_count(void)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = queues.find(std::this_thread::get_id());
    return it == queues.end() ? 0 : it->second.size();
}

void w32_message_clear(void)
{
    std::lock_guard<std::mutex> g(lock);
    queues.erase(std::this_thread::get_id());
}

BOOL WINAPI IsDialogMessageA(HWND dlg, LPMSG msg)
{
    if (!msg || !msg->hwnd || !dlg || !IsWindow(dlg))
        return FALSE;
    if (msg->hwnd != dlg && GetParent(msg->hwnd) != dlg)
        return FALSE;
    DispatchMessageA(msg);
    return TRUE;
}

// ---- Accelerators ----

struct w32_accel_tag {
    struct entry {
        WORD flags, key, command;
    };
    std::vector<entry> entries;
};

namespace {

std::set<HACCEL> &tables = *new std::set<HACCEL>;

bool key_held(int vk) { return GetKeyState(vk) < 0; }

} // namespace

HACCEL WINAPI LoadAcceleratorsA(HINSTANCE module, LPCSTR name)
{
    HRSRC r = FindResourceA(module, name, RT_ACCELERATOR_NAME);
    const BYTE *p = r ? (const BYTE *)LockResource(LoadResource(module, r)) : nullptr;
    if (!p)
        return nullptr;
    DWORD n = SizeofResource(module, r);
    auto *t = new w32_accel_tag;
    // Only whole entries are read: 20 bytes hold two, and the last 4 are ignored.
    for (DWORD at = 0; at + 8 <= n; at += 8) {
        auto word = [&](DWORD i) { return (WORD)(p[at + i] | p[at + i + 1] << 8); };
        // The end mark 0x80 is masked off, so 0x89 is stored as FVIRTKEY with FCONTROL. The marked
        // entry is itself valid, hence the push before the break.
        t->entries.push_back({(WORD)(word(0) & 0x7F), word(2), word(4)});
        if (word(0) & 0x80)
            break;
    }
    if (t->entries.empty()) {
        delete t;
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(lock);
    tables.insert(t);
    return t;
}

int WINAPI TranslateAcceleratorA(HWND wnd, HACCEL table, LPMSG msg)
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (!table || !tables.count(table)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
    }
    if (!msg || !wnd || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN))
        return 0;
    // Windows also sends WM_SYSKEYDOWN for F10 without Alt, so bit 29 has to decide.
    WORD alt = msg->message == WM_SYSKEYDOWN && (msg->lParam >> 29 & 1) ? FALT : 0;
    WORD mods = (WORD)(alt | (key_held(VK_CONTROL) ? FCONTROL : 0) | (key_held(VK_SHIFT) ? FSHIFT : 0));
    // The first match wins. Flags 0x09 with key 0x53 fire on Ctrl+S but not on Ctrl+Shift+S, where
    // mods is 0x0C instead of 0x08.
    for (const w32_accel_tag::entry &e : table->entries)
        if ((e.flags & FVIRTKEY) && e.key == (WORD)msg->wParam && (e.flags & (FALT | FCONTROL | FSHIFT)) == mods) {
            SendMessageA(wnd, WM_COMMAND, MAKEWPARAM(e.command, 1), 0);
            return 1;
        }
    return 0;
}

BOOL WINAPI DestroyAcceleratorTable(HACCEL table)
{
    std::lock_guard<std::mutex> g(lock);
    // erase finds nothing for an unknown or already destroyed handle, so a table is deleted only
    // once.
    if (!table || !tables.erase(table))
        return FALSE;
    delete table;
    return TRUE;
}

int w32_accelerators_alive(void)
{
    std::lock_guard<std::mutex> g(lock);
    return (int)tables.size();
}

// ---- The user's input ----

void w32_input_click(HWND control)
{
    PostMessageA(control, WM_LBUTTONDOWN, 1, 0);
    PostMessageA(control, WM_LBUTTONUP, 0, 0);
}

void w32_input_text(HWND edit, const char *text)
{
    PostMessageA(edit, EM_SETSEL, 0, -1);
    // The cast keeps bytes above 0x7F positive: 0xE9 is posted as 233, not sign-extended.
    for (const char *p = text ? text : ""; *p; p++)
        PostMessageA(edit, WM_CHAR, (WPARAM)(unsigned char)*p, 1);
}

void w32_input_choose(HWND combo, int index)
{
    // Home gives a known starting item whatever was selected before; an index of 0 or less posts
    // nothing more.
    PostMessageA(combo, WM_KEYDOWN, VK_HOME, 1);
    for (int i = 0; i < index; i++)
        PostMessageA(combo, WM_KEYDOWN, VK_DOWN, 1);
}

// In the low 32 bits of lParam, a press with Alt is 0x20000001 and its release 0xE0000001; without
// Alt they are 1 and 0xC0000001.
void w32_input_key(HWND wnd, int vk, int alt)
{
    // lParam: a repeat count of 1, Alt in bit 29, and for the release bits 30 and 31.
    LPARAM down = 1 | (alt ? (LPARAM)1 << 29 : 0), up = down | (LPARAM)3 << 30;
    PostMessageA(wnd, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, (WPARAM)vk, down);
    PostMessageA(wnd, alt ? WM_SYSKEYUP : WM_KEYUP, (WPARAM)vk, up);
}
