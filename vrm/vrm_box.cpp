// The module's strings and the message boxes of the monitor and the sub-process.
//
// A box is shown by its own thread and stays until it is answered or closed: vrm_box_close marks
// the box of a thread for closing (the monitor's "post IDOK to its windows"), and the shower
// returns IDOK.  In production the headless stand-in answers at once; tests install a hook that
// plays the user and holds the box open until they answer or it is closed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "vrm/vrm.h"

namespace {

struct {
    std::mutex lock;
    std::set<DWORD> closing;    // threads whose box is to close
    std::set<DWORD> shown;      // threads showing a box
    vrm_box_hook hook;
} B;

int default_box(const char *text, const char *title, int with_cancel, DWORD)
{
    int r = MessageBoxA(nullptr, text, title, (with_cancel ? MB_OKCANCEL : MB_OK) | MB_TOPMOST | MB_SETFOREGROUND);
    return r == IDCANCEL ? IDCANCEL : IDOK;
}

}  // namespace

HMODULE vrm_module(void)
{
    static HMODULE m = w32_module("vrm");
    return m;
}

std::string vrm_string(UINT id)
{
    const char *s = w32_string_utf8(vrm_module(), id, 0);
    return s ? s : "";
}

std::u16string vrm_wide(const std::string &utf8) { return spl_wide(utf8); }

void vrm_set_box_hook(vrm_box_hook hook)
{
    std::lock_guard<std::mutex> g(B.lock);
    B.hook = hook;
}

int vrm_message_box(const char *text, const char *title, int with_cancel)
{
    DWORD me = GetCurrentThreadId();
    vrm_box_hook hook;
    {
        std::lock_guard<std::mutex> g(B.lock);
        if (B.closing.count(me))
            return IDOK;
        B.shown.insert(me);
        hook = B.hook ? B.hook : default_box;
    }
    int answer = hook(text, title, with_cancel, me);
    std::lock_guard<std::mutex> g(B.lock);
    if (B.closing.count(me))
        answer = IDOK;
    B.shown.erase(me);
    return answer == IDCANCEL && with_cancel ? IDCANCEL : IDOK;
}

int vrm_box_close(DWORD thread)
{
    std::lock_guard<std::mutex> g(B.lock);
    B.closing.insert(thread);
    return (int)B.shown.count(thread);
}

void vrm_box_forget(DWORD thread)
{
    std::lock_guard<std::mutex> g(B.lock);
    B.closing.erase(thread);
}

int vrm_box_closing(DWORD thread)
{
    std::lock_guard<std::mutex> g(B.lock);
    return (int)B.closing.count(thread);
}

void vrm_error_box(const std::string &text)
{
    MessageBoxA(nullptr, text.c_str(), vrm_string(126).c_str(), MB_OK | MB_ICONERROR | MB_TOPMOST);
}

void vrm_start_failure_box(UINT id)
{
    MessageBoxA(nullptr, vrm_string(id).c_str(), vrm_string(126).c_str(),
                MB_OK | MB_ICONERROR | MB_TOPMOST | MB_TASKMODAL);
}

namespace {

// Whether a character is drawn full width (twice an average character) by the fonts of East
// Asian text: Hangul jamo, the CJK ranges with kana and ideographs, Hangul syllables,
// compatibility ideographs and forms, full-width forms and the supplementary ideographs.
bool wide_char(uint32_t c)
{
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || c >= 0x20000;
}

// The width of n bytes of UTF-8 text in average characters: one a character, two a wide one
// (counting bytes would make a box of accented or Japanese text far too wide).
int text_cells(const char *p, size_t n)
{
    int cells = 0;
    for (size_t i = 0; i < n;) {
        auto b = (unsigned char)p[i];
        size_t len = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t c = len == 1 ? b : b & (0x3Fu >> (len - 1));
        for (size_t k = 1; k < len && i + k < n; k++)
            c = c << 6 | ((unsigned char)p[i + k] & 0x3F);
        cells += wide_char(c) ? 2 : 1;
        i += len;
    }
    return cells;
}

}  // namespace

// The box's dialog: every line and the title measured in dialog units of the 8-point face (an
// average character is 4 units wide, a full-width one 8, a line 8 high); the text 5 units from
// the edges, buttons of 38 units at the bottom, centred.
vrm_box_layout vrm_box_measure(const char *text, const char *title, int with_cancel, LANGID lang)
{
    vrm_box_layout l = {};
    l.japanese = (lang & 0x3FF) == 0x11;
    l.button_height = l.japanese ? 16 : 14;
    int lines = 0, longest = 0;
    for (const char *p = text ? text : ""; ; ) {
        const char *e = strchr(p, '\n');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        longest = std::max(longest, text_cells(p, n) * 4);
        lines++;
        if (!e)
            break;
        p = e + 1;
    }
    int title_w = text_cells(title ? title : "", strlen(title ? title : "")) * 4;
    l.height = lines * 8 + 50;
    l.width = std::max(longest, title_w) + 30;
    if (l.width < 80)
        l.width = 110;
    // Widen while the box is no wider than the title (plus a margin) and below the widest box.
    while (l.width <= title_w + 10 && l.width < 400)
        l.width += 5;
    int middle = l.width / 2;
    l.ok_x = middle - (with_cancel ? 43 : 17);
    l.cancel_x = middle + 5;
    l.button_y = l.height - l.button_height - 5;
    return l;
}

w32_dialog_view vrm_box_view(const char *text, const char *title, int with_cancel, LANGID lang)
{
    vrm_box_layout l = vrm_box_measure(text, title, with_cancel, lang);
    w32_dialog_view v = {};
    v.caption = title ? title : "";
    // The Japanese box takes the Shift-JIS fixed-pitch face, the others the Swiss one.
    v.font = l.japanese ? "MS Gothic" : "MS Sans Serif";
    v.points = 8;
    v.width = l.width;
    v.height = l.height;
    int lines = 1;
    for (const char *p = text ? text : ""; *p; p++)
        lines += *p == '\n';
    auto control = [](int id, const char *cls, std::string t, DWORD style, double x, double y, double w, double h) {
        w32_control_view c = {};
        c.id = id;
        c.cls = cls;
        c.text = std::move(t);
        c.style = style;
        c.x = x, c.y = y, c.w = w, c.h = h;
        c.enabled = c.visible = true;
        c.selection = -1;
        return c;
    };
    v.controls.push_back(control(-1, "STATIC", text ? text : "", SS_LEFT, 5, 5, l.width - 10, lines * 8));
    v.controls.push_back(control(IDOK, "BUTTON", vrm_string(140), BS_DEFPUSHBUTTON, l.ok_x, l.button_y, 38,
                                 l.button_height));
    if (with_cancel)
        v.controls.push_back(control(IDCANCEL, "BUTTON", vrm_string(141), BS_PUSHBUTTON, l.cancel_x, l.button_y, 38,
                                     l.button_height));
    return v;
}

std::string vrm_box_title(int port)
{
    char title[200];
    snprintf(title, sizeof title, "%s - PFA%d:", vrm_string(126).c_str(), port);
    return title;
}

std::string vrm_composition_text(const std::string &user, const std::string &document,
                                 const std::string &library_text)
{
    return user + "\n" + document + "\n\n" + vrm_string(1) + ":\n" + vrm_error_detail(library_text);
}
