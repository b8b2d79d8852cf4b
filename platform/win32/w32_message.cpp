// Windows and per-thread message queues of the Win32 stand-in.
#include "platform/win32/w32_message.h"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/win32/w32_base.h"
#include "platform/win32/w32_clock.h"

namespace {

std::mutex lock;
std::map<std::thread::id, std::deque<MSG>> &queues = *new std::map<std::thread::id, std::deque<MSG>>;
std::map<HWND, std::thread::id> &owners = *new std::map<HWND, std::thread::id>;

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

BOOL WINAPI PostMessageA(HWND wnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (wnd && !IsWindow(wnd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    MSG m{wnd, msg, wp, lp, GetTickCount(), {0, 0}};
    std::lock_guard<std::mutex> g(lock);
    auto o = wnd ? owners.find(wnd) : owners.end();
    queues[o != owners.end() ? o->second : std::this_thread::get_id()].push_back(m);
    return TRUE;
}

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
    return msg && take(msg, (remove & PM_REMOVE) != 0);
}

BOOL WINAPI TranslateMessage(const MSG *) { return FALSE; }

LRESULT WINAPI DispatchMessageA(const MSG *msg)
{
    if (!msg || !msg->hwnd || !IsWindow(msg->hwnd))
        return 0;
    return SendMessageA(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void w32_message_forget(HWND wnd)
{
    std::lock_guard<std::mutex> g(lock);
    owners.erase(wnd);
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
