/*
 * Keeps dialogs, controls and message boxes as plain data in memory and lets code, instead of a
 * user, operate them. A dialog is built from a registered template, then gets its texts and places
 * from the resources; DialogBoxParamA hands it to the runner, or without one clicks OK and Cancel
 * itself, and returns the result that EndDialog stored. SendMessageA answers for controls in
 * control_message and passes most other messages to the dialog's procedure, while input to a
 * control comes back to it as WM_COMMAND. One non-recursive lock guards the shared registries and
 * is released before procedures, runner or watcher are called.
 */
#include "platform/win32/w32_dialog.h"
#include "platform/win32/w32_message.h"
#include "platform/win32/w32_locale.h"

#include "platform/win32/w32_base.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <strings.h>

// A window: a dialog (parent null, proc set) or one of its controls.
struct w32_window_tag {
    // Null for a dialog or other top-level window. A control points to its dialog, which owns it
    // and deletes it in destroy.
    w32_window_tag *parent;
    int id;
    // The class name is kept in upper case, because the class tests here compare it exactly.
    std::string cls, text;
    bool enabled = true, visible = true;
    UINT check = BST_UNCHECKED;
    bool pressed = false;            // a button under a pressed left mouse button
    bool all_selected = false;       // an edit whose whole text is selected
    int width = 0, height = 0;       // client size in pixels the program relies on (0: from the place)
    DWORD style = 0;                 // the class's style bits
    double x = 0, y = 0, w = 0, h = 0;   // the place in dialog units (a dialog: 0, 0 and its size)
    int lo = 0, hi = 100, pos = 0;   // a scroll bar's, up-down control's or progress bar's range and position
    LONG_PTR image = 0;              // a picture control's or a button's image
    LONG_PTR icons[2] = {0, 0};      // a dialog's small and big icon
    std::vector<std::pair<HWND, std::string>> tools;   // a tool tip window's tools
    std::vector<std::string> items;
    // Index into items, or -1 when nothing is selected.
    int selection = -1;
    // Dialogs only.
    const w32_res_dialog *texts = nullptr;   // the language variant of its texts, if any
    DLGPROC proc = nullptr;
    WNDPROC wndproc = nullptr;       // a replacement window procedure, or null
    // In creation order: the template's controls first, then the labels added from the language
    // texts.
    std::vector<w32_window_tag *> controls;
    // Set by EndDialog. The window itself stays alive until destroy, so code that holds the dialog
    // tests this flag before sending it more input.
    bool ended = false;
    INT_PTR result = 0;
    // Slot 0 holds DWLP_USER, slot 1 GWLP_USERDATA.
    LONG_PTR user[2] = {0, 0};
};

namespace {

std::mutex lock;
// Scripted answers, taken from the front, one for each message box shown.
std::deque<int> &answers = *new std::deque<int>;
std::vector<w32_msgbox_record> &shown = *new std::vector<w32_msgbox_record>;
// The handles that are alive now, controls included. A handle is the window's address, so
// membership here is what tells a live one from a stale one before it is dereferenced.
std::set<HWND> &windows = *new std::set<HWND>;
struct tmpl { const w32_dlg_control *controls; size_t count; double width, height; };
// Keyed by module and dialog id. The control arrays are not copied, so they must stay valid as
// long as dialogs are made from them.
std::map<std::pair<HMODULE, UINT>, tmpl> &templates = *new std::map<std::pair<HMODULE, UINT>, tmpl>;
w32_dialog_runner runner = nullptr;
void *runner_ctx = nullptr;
UINT last_opened = 0;
int opened_count = 0;
std::set<int> &keys_down = *new std::set<int>;
std::vector<w32_help_request> &help_shown = *new std::vector<w32_help_request>;
std::vector<HWND> &made_order = *new std::vector<HWND>;   // dialogs alive, oldest first
w32_dialog_watcher watcher = nullptr;
void *watcher_ctx = nullptr;

// Tells the watcher (if any) about a dialog or a box, outside the lock.
void watch(HWND dlg, const w32_msgbox_record *box)
{
    w32_dialog_watcher w;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(lock);
        w = watcher;
        ctx = watcher_ctx;
    }
    if (w)
        w(dlg, box, ctx);
}

constexpr size_t MAX_RECORDS = 1000;   // the record keeps the latest boxes only
// Unanswered by a test, the same box shown again and again is answered by its default button
// HEADLESS_PATIENCE times; then, when it has a Cancel button, by Cancel (a person gives up).
constexpr int HEADLESS_PATIENCE = 5;
std::string &repeated_box = *new std::string;
int repeats = 0;

// The answer a box's default button gives: the n-th button of its set.
int default_answer(UINT type)
{
    static const int sets[6][3] = {{IDOK, IDOK, IDOK},        {IDOK, IDCANCEL, IDCANCEL},
                                   {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL},
                                   {IDYES, IDNO, IDNO},      {IDRETRY, IDCANCEL, IDCANCEL}};
    // The default button bits count from 0: MB_YESNO with MB_DEFBUTTON2 gives 1 and so IDNO. Sets
    // with fewer than three buttons repeat one in the spare columns, and a fourth default button
    // falls back to the first.
    UINT def = (type & MB_DEFMASK) >> 8;
    return sets[type & MB_TYPEMASK][def > 2 ? 0 : def];
}

std::string utf8(LPCWSTR s) { return w32_wide_to_utf8(s); }

int show_box(const std::string &text, const std::string &caption, UINT type)
{
    // Rejecting larger set numbers also keeps the row index in default_answer within its six rows.
    if ((type & MB_TYPEMASK) > MB_RETRYCANCEL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int answer;
    bool scripted;
    {
        std::lock_guard<std::mutex> g(lock);
        scripted = !answers.empty();
        answer = scripted ? answers.front() : default_answer(type);
        if (scripted) {
            answers.pop_front();
        } else {
            // A box counts as the same only if caption, text and type all match. The first showing
            // leaves repeats at 0, so the sixth in a row is the first to reach 5 and be answered
            // by Cancel. Scripted answers leave the count alone.
            std::string key = caption + "\n" + text + "\n" + std::to_string(type);
            repeats = key == repeated_box ? repeats + 1 : 0;
            repeated_box = key;
            UINT set = type & MB_TYPEMASK;
            int cancel = set == MB_OKCANCEL || set == MB_YESNOCANCEL || set == MB_RETRYCANCEL;
            if (repeats >= HEADLESS_PATIENCE && cancel)
                answer = IDCANCEL;
        }
        if (shown.size() >= MAX_RECORDS)
            shown.erase(shown.begin());
        shown.push_back({text, caption, type, answer});
    }
    w32_msgbox_record seen = {text, caption, type, answer};
    // Called after the lock is released, so the watcher may use the functions of this module,
    // which take it again.
    watch(nullptr, &seen);
    if (!scripted)
        fprintf(stderr, "[message box] %s: %s -> %d\n", caption.c_str(), text.c_str(), answer);
    return answer;
}

// Checks a handle and returns its window, or null with ERROR_INVALID_HANDLE. It takes the lock
// itself, so it must not be called with the lock held.
w32_window_tag *live(HWND w)
{
    std::lock_guard<std::mutex> g(lock);
    if (!w || !windows.count(w)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return w;
}

// Finds the first control with the id. Labels share the id -1, so asking for -1 gives only the
// first of them.
w32_window_tag *item(HWND dlg, int id)
{
    w32_window_tag *d = live(dlg);
    if (!d)
        return nullptr;
    for (w32_window_tag *c : d->controls)
        if (c->id == id)
            return c;
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
}

bool is_list(const w32_window_tag *w) { return w->cls == "COMBOBOX" || w->cls == "LISTBOX"; }

LRESULT copy_text(const std::string &s, WPARAM size, LPARAM out)
{
    if (!out || size == 0)
        return 0;
    // size counts the terminator: with size 5, "abcdefg" is cut to "abcd" and 4 is returned.
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    memcpy((char *)out, s.data(), n);
    ((char *)out)[n] = 0;
    return (LRESULT)n;
}

// A control is out of reach when it or its dialog is disabled.
bool takes_input(const w32_window_tag *c) { return c->enabled && (!c->parent || c->parent->enabled); }

// A control tells its dialog what the user did to it.
void notify_parent(w32_window_tag *c, UINT code)
{
    SendMessageA(c->parent, WM_COMMAND, MAKEWPARAM(c->id, code), (LPARAM)c);
}

// An edit's text after one typed character: the selection replaced, a backspace taking the last
// character (a whole UTF-8 sequence), control characters ignored.  Answers whether it changed.
bool type_char(w32_window_tag *c, unsigned ch)
{
    bool all = c->all_selected;
    // The selection is dropped by any typed character, even one that is then ignored.
    c->all_selected = false;
    if (ch == VK_BACK) {
        if (all)
            c->text.clear();
        else
            while (!c->text.empty()) {
                unsigned char last = (unsigned char)c->text.back();
                c->text.pop_back();
                // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so the loop goes on until
                // it has removed the lead byte. For C3 A9 it drops A9, then C3, and stops.
                if ((last & 0xC0) != 0x80)
                    break;
            }
        return true;
    }
    if (ch < 0x20 || ch > 0xFF)
        return false;
    if (all)
        c->text.clear();
    c->text.push_back((char)ch);
    return true;
}

// The new selection of a combo box after a navigation key (-1: not a navigation key).
int combo_step(const w32_window_tag *c, WPARAM vk)
{
    int n = (int)c->items.size(), s = c->selection;
    if (n == 0)
        return -1;
    switch (vk) {
    case VK_HOME: return 0;
    case VK_END: return n - 1;
    // Steps stop at the ends instead of wrapping: with 3 items and selection 2, Down gives 2
    // again. With nothing selected, Up and Down both go to the first item.
    case VK_UP: return s <= 0 ? 0 : s - 1;
    case VK_DOWN: return s < 0 ? 0 : s + 1 < n ? s + 1 : n - 1;
    }
    return -1;
}

// The user's input to a control (see the header); answers whether the message was input.
bool control_input(w32_window_tag *c, UINT msg, WPARAM wp, LPARAM lp)
{
    bool combo = c->cls == "COMBOBOX";
    switch (msg) {
    case WM_LBUTTONDOWN:
        // The press is remembered so that a button release counts as a click only when the press
        // came to the same control.
        c->pressed = takes_input(c);
        return true;
    case WM_LBUTTONUP:
        if (c->pressed && takes_input(c) && c->cls == "BUTTON") {
            // Cleared before the dialog is told, so its handler already sees the button released.
            c->pressed = false;
            notify_parent(c, BN_CLICKED);
        }
        c->pressed = false;
        return true;
    case EM_SETSEL:
        // Only "select all" (0 to -1) is modelled. Any other range, or an empty text, leaves
        // nothing selected, so typing then appends.
        if (c->cls == "EDIT")
            c->all_selected = wp == 0 && lp == -1 && !c->text.empty();
        return c->cls == "EDIT";
    case WM_CHAR:
        if (c->cls == "EDIT" && takes_input(c) && type_char(c, (unsigned)wp))
            notify_parent(c, EN_CHANGE);
        return true;
    case WM_KEYDOWN:
        if (combo && takes_input(c)) {
            int s = combo_step(c, wp);
            // A key that leaves the selection where it was, such as Down on the last item, sends
            // no notification.
            if (s >= 0 && s != c->selection) {
                c->selection = s;
                notify_parent(c, CBN_SELCHANGE);
            }
        }
        return true;
    }
    return false;
}

// What a control answers by itself, as the standard controls do.
LRESULT control_message(w32_window_tag *c, UINT msg, WPARAM wp, LPARAM lp)
{
    bool combo = c->cls == "COMBOBOX";
    // Input messages end here with 0, even when the control is disabled or of a class that ignores
    // them.
    if (control_input(c, msg, wp, lp))
        return 0;
    switch (msg) {
    case WM_SETTEXT: c->text = lp ? (const char *)lp : ""; return TRUE;
    case WM_GETTEXT: return copy_text(c->text, wp, lp);
    case WM_GETTEXTLENGTH: return (LRESULT)c->text.size();
    case BM_GETCHECK: return c->check;
    case BM_SETCHECK: c->check = (UINT)wp; return 0;
    case SBM_SETPOS:
    case UDM_SETPOS32:
    case PBM_SETPOS: {
        int old = c->pos;
        // UDM_SETPOS32 carries the position in lParam, the other two in wParam.
        int v = msg == UDM_SETPOS32 ? (int)lp : (int)wp;
        // Positions outside the range are clamped, not refused: in the initial range of 0 to 100,
        // setting 150 stores 100.
        c->pos = v < c->lo ? c->lo : v > c->hi ? c->hi : v;
        return old;
    }
    case SBM_GETPOS:
    case UDM_GETPOS32:
    case PBM_GETPOS: return c->pos;
    case SBM_SETRANGE:
    case UDM_SETRANGE32:
    case PBM_SETRANGE32:
        // The limits may come in either order: 10 and 5 are stored as 5 to 10. The position is
        // then pulled into the new range.
        c->lo = (int)wp < (int)lp ? (int)wp : (int)lp;
        c->hi = (int)wp < (int)lp ? (int)lp : (int)wp;
        c->pos = c->pos < c->lo ? c->lo : c->pos > c->hi ? c->hi : c->pos;
        return 0;
    case STM_GETIMAGE:
    case BM_GETIMAGE: return c->image;
    case STM_SETIMAGE:
    case BM_SETIMAGE: {
        LONG_PTR old = c->image;
        // The previous image goes back to the caller; nothing is freed here.
        c->image = lp;
        return old;
    }
    }
    if (!is_list(c))
        return 0;
    // Combo boxes and list boxes have different message numbers for the same requests. The class
    // picks the number to compare with, so a list box message sent to a combo box falls through to
    // 0.
    LRESULT err = combo ? CB_ERR : LB_ERR;
    if (msg == (combo ? CB_ADDSTRING : LB_ADDSTRING)) {
        c->items.push_back(lp ? (const char *)lp : "");
        return (LRESULT)c->items.size() - 1;
    }
    if (msg == (combo ? CB_RESETCONTENT : LB_RESETCONTENT)) {
        c->items.clear();
        c->selection = -1;
        return 0;
    }
    if (msg == (combo ? CB_GETCOUNT : LB_GETCOUNT))
        return (LRESULT)c->items.size();
    if (msg == (combo ? CB_GETCURSEL : LB_GETCURSEL))
        return c->selection < 0 ? err : c->selection;
    // A selection set by the program sends no notification to the dialog, unlike one made by a key
    // or by w32_dialog_select.
    if (msg == (combo ? CB_SETCURSEL : LB_SETCURSEL)) {
        bool ok = (int)wp >= 0 && wp < c->items.size();
        c->selection = ok ? (int)wp : -1;
        return ok ? (LRESULT)wp : err;   // -1 clears the selection and answers the error value
    }
    if (msg == (combo ? CB_GETLBTEXT : LB_GETTEXT) || msg == (combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN)) {
        if (wp >= c->items.size())
            return err;
        const std::string &s = c->items[wp];
        if (msg == (combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN))
            return (LRESULT)s.size();
        if (lp)
            memcpy((char *)lp, s.c_str(), s.size() + 1);
        // The copy includes the terminator and the message carries no buffer size, so the caller
        // must ask for the length first and provide that many bytes plus one.
        return (LRESULT)s.size();
    }
    return 0;
}

// A dialog's own window procedure: the dialog procedure answers.
LRESULT CALLBACK dialog_window_proc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) { return wnd->proc(wnd, msg, wp, lp); }

// The caller must hold the lock, since the control is entered in windows. A missing class name
// makes a static control.
w32_window_tag *add_control(w32_window_tag *d, int id, const char *cls, const char *text)
{
    auto *c = new w32_window_tag();
    c->parent = d;
    c->id = id;
    c->cls = cls ? cls : "STATIC";
    for (char &ch : c->cls)
        ch = (char)toupper((unsigned char)ch);
    c->text = text ? text : "";
    d->controls.push_back(c);
    windows.insert(c);
    return c;
}

// The user's language variant of the dialog's texts: its caption, the texts of the template's
// controls it names, and its labels, which become static controls of id -1 (lock held).
void apply_texts(w32_window_tag *d, const w32_res_dialog *r)
{
    d->texts = r;
    if (!r)
        return;
    d->text = r->caption ? r->caption : "";
    for (size_t i = 0; i < r->text_count; i++) {
        const w32_res_dialog_text &t = r->texts[i];
        if (t.control == -1) {
            add_control(d, -1, "STATIC", t.text);
            continue;
        }
        // Every control with the id takes the text, not just the first.
        for (w32_window_tag *x : d->controls)
            if (x->id == t.control)
                x->text = t.text;
    }
}

// Controls the template does not place take their place and style from the module's resources;
// a control whose id is used again (the labels, -1) takes the place of the same rank.  A label
// placed as a group box is one.
void apply_places(w32_window_tag *d, HMODULE module)
{
    std::map<int, int> rank;
    for (w32_window_tag *c : d->controls) {
        // Counted before the test below, so a control the template already placed still uses up
        // its rank. The first label asks for place 0 of id -1, the second for place 1.
        int nth = rank[c->id]++;
        if (c->w > 0 && c->h > 0)
            continue;
        const w32_res_place *p = w32_dialog_place(module, (UINT)d->id, c->id, nth);
        if (!p)
            continue;
        c->x = p->x, c->y = p->y, c->w = p->w, c->h = p->h;
        // The resource style is added to the template's bits, so flags set there survive.
        c->style |= p->style;
        if (p->style & WS_DISABLED)
            c->enabled = false;
        if (c->id == -1 && (p->style & BS_TYPEMASK) == BS_GROUPBOX)
            c->cls = "BUTTON";
    }
}

w32_window_tag *make_dialog(HINSTANCE module, LPCSTR name, DLGPROC proc)
{
    UINT id = (UINT)(ULONG_PTR)name;
    // Only numeric ids are supported; a real string as the template name fails here, as does a
    // missing procedure.
    if (!IS_INTRESOURCE(name) || !proc) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Fetched before this module's lock is taken, so the two locks are not nested.
    const w32_res_dialog *texts = w32_dialog_texts(module, id, 0);   // (takes the resource lock)
    auto *d = new w32_window_tag();
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = templates.find({module, id});
        if (it == templates.end()) {
            delete d;
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        d->parent = nullptr;
        d->id = (int)id;
        d->cls = "#32770";
        d->proc = proc;
        for (size_t i = 0; i < it->second.count; i++) {
            const w32_dlg_control &t = it->second.controls[i];
            w32_window_tag *c = add_control(d, t.id, t.cls, t.text);
            c->width = t.width, c->height = t.height;
            c->style = t.style;
            c->x = t.x, c->y = t.y, c->w = t.w, c->h = t.h;
            c->enabled = !(t.style & WS_DISABLED);
        }
        d->w = it->second.width, d->h = it->second.height;
        // Must follow the template loop, because the texts replace those of controls that already
        // exist. It must also come before apply_places, which gives the labels added here their
        // places.
        apply_texts(d, texts);
        // The language variant's size wins over the template's, but only when both dimensions are
        // given.
        if (texts && texts->width > 0 && texts->height > 0)
            d->w = texts->width, d->h = texts->height;
    }
    // The places come from the resources (their own lock); nobody else has the dialog yet.
    apply_places(d, module);
    // The dialog's handle counts as live only from here, once its contents are complete.
    std::lock_guard<std::mutex> g(lock);
    windows.insert(d);
    made_order.push_back(d);
    return d;
}

// Messages posted to a dialog or its controls go to the thread that made it.
w32_window_tag *made_here(w32_window_tag *d)
{
    if (d)
        w32_message_owner(d);
    return d;
}

// Ends a top-level window: its procedure hears WM_DESTROY while the window and its controls are
// still whole, then queued messages are dropped, and only then are the handles removed and the
// memory freed. A handle that is no longer live is ignored.
void destroy(w32_window_tag *d)
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (!windows.count(d))
            return;
    }
    d->proc(d, WM_DESTROY, 0, 0);
    // A destroyed window gets no more messages: neither the dialog nor its controls.
    for (w32_window_tag *c : d->controls)
        w32_message_forget(c);
    w32_message_forget(d);
    std::lock_guard<std::mutex> g(lock);
    for (w32_window_tag *c : d->controls) {
        windows.erase(c);
        // A tool tip that outlives the control forgets it (its handle may be made again).
        for (HWND w : windows) {
            auto &tools = w->tools;
            // Walks backwards so that erasing an entry does not shift those still to be looked at.
            for (size_t i = tools.size(); i-- > 0;)
                if (tools[i].first == c)
                    tools.erase(tools.begin() + (long)i);
        }
        delete c;
    }
    windows.erase(d);
    for (size_t i = made_order.size(); i-- > 0;)
        if (made_order[i] == d)
            made_order.erase(made_order.begin() + (long)i);
    delete d;
}

} // namespace

int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    return show_box(text ? text : "", caption ? caption : "Error", type);
}

int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    return show_box(utf8(text), caption ? utf8(caption) : "Error", type);
}

void w32_msgbox_script(const std::vector<int> &list)
{
    std::lock_guard<std::mutex> g(lock);
    // Starts from a clean state: besides replacing the queued answers, this empties the record of
    // shown boxes and the count of repeats.
    answers.assign(list.begin(), list.end());
    shown.clear();
    repeated_box.clear();
    repeats = 0;
}

void w32_msgbox_reset(void) { w32_msgbox_script({}); }

std::vector<w32_msgbox_record> w32_msgbox_shown(void)
{
    std::lock_guard<std::mutex> g(lock);
    return shown;
}

void w32_dialog_template_add(HMODULE module, UINT id, const w32_dlg_control *controls, size_t count, double width,
                             double height)
{
    std::lock_guard<std::mutex> g(lock);
    // Registering the same module and id again replaces the earlier template; dialogs already made
    // from it keep their controls.
    templates[{module, id}] = {controls, count, width, height};
}

void w32_dialog_set_runner(w32_dialog_runner r, void *ctx)
{
    std::lock_guard<std::mutex> g(lock);
    runner = r;
    runner_ctx = ctx;
}

void w32_dialog_click(HWND dlg, int id)
{
    w32_window_tag *d = live(dlg);
    if (!d || d->ended)
        return;
    // c stays null when the dialog has no such control; the command is still sent, with a null
    // lParam. This lets DialogBoxParamA try IDOK and IDCANCEL on any dialog.
    w32_window_tag *c = item(dlg, id);
    if (c && !c->enabled)
        return;   // a disabled button cannot be clicked
    d->proc(d, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)c);
}

void w32_dialog_type(HWND dlg, int id, const char *text)
{
    w32_window_tag *c = item(dlg, id);
    if (!c || !c->enabled)
        return;
    // Replaces the whole text in one step and reports one EN_CHANGE, however long the text is,
    // unlike WM_CHAR, which works character by character.
    c->text = text;
    dlg->proc(dlg, WM_COMMAND, MAKEWPARAM(id, EN_CHANGE), (LPARAM)c);
}

void w32_dialog_select(HWND dlg, int id, int index)
{
    w32_window_tag *c = item(dlg, id);
    if (!c || !c->enabled || !is_list(c) || index < 0 || (size_t)index >= c->items.size())
        return;
    c->selection = index;
    // The code also fits list boxes, since LBN_SELCHANGE and CBN_SELCHANGE have the same value. It
    // is sent even when index was already selected.
    dlg->proc(dlg, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), (LPARAM)c);
}

void w32_dialog_mouse(HWND dlg, int x, int y)
{
    w32_window_tag *d = live(dlg);
    // Goes through SendMessageA, so a replacement window procedure sees the move first;
    // w32_dialog_click calls the dialog procedure directly.
    if (d && !d->parent && !d->ended)
        SendMessageA(d, WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
}

void w32_dialog_help(HWND dlg, int id)
{
    w32_window_tag *d = live(dlg);
    w32_window_tag *c = item(dlg, id);
    if (!d || d->parent || d->ended || !c)
        return;
    // Lives on this stack frame, which is enough because SendMessageA returns only after the
    // procedure has handled it. The procedure must not keep the pointer.
    HELPINFO hi = {sizeof hi, HELPINFO_WINDOW, id, (HANDLE)c, 0};
    SendMessageA(d, WM_HELP, 0, (LPARAM)&hi);
}

void w32_dialog_right_click(HWND dlg, int id)
{
    w32_window_tag *d = live(dlg);
    w32_window_tag *c = item(dlg, id);
    if (!d || d->parent || d->ended || !c)
        return;
    SendMessageA(d, WM_CONTEXTMENU, (WPARAM)c, MAKELPARAM(0, 0));
}

BOOL WINAPI WinHelpA(HWND, LPCSTR file, UINT command, ULONG_PTR data)
{
    if (!file)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    std::lock_guard<std::mutex> g(lock);
    if (help_shown.size() >= MAX_RECORDS)
        help_shown.erase(help_shown.begin());
    // data is recorded as the bare number; whatever it may point to is not copied.
    help_shown.push_back({file, command, data});
    return TRUE;
}

std::vector<w32_help_request> w32_help_shown(void)
{
    std::lock_guard<std::mutex> g(lock);
    return help_shown;
}

void w32_help_reset(void)
{
    std::lock_guard<std::mutex> g(lock);
    help_shown.clear();
}

// Searches the tool tip windows for a tool registered for this control, and gives an empty string
// when there is none or the control is gone.
std::string w32_tooltip_text(HWND control)
{
    std::lock_guard<std::mutex> g(lock);
    if (!control || !windows.count(control))
        return "";
    for (HWND w : windows)
        if (w->cls == "TOOLTIPS_CLASS32")
            for (const auto &t : w->tools)
                if (t.first == control)
                    return t.second;
    return "";
}

w32_dialog_look w32_dialog_look_of(HWND dlg)
{
    w32_dialog_look look;
    // A dead handle or a control gives the default look. A dialog without a language variant fills
    // in only the labels.
    w32_window_tag *d = live(dlg);
    if (!d || d->parent)
        return look;
    std::lock_guard<std::mutex> g(lock);
    if (const w32_res_dialog *r = d->texts) {
        look.lang = r->lang;
        look.font = r->font ? r->font : "";
        look.points = r->point_size;
        look.width = r->width;
        look.height = r->height;
    }
    for (w32_window_tag *c : d->controls)
        if (c->id == -1)
            look.labels.push_back(c->text);
    return look;
}

UINT w32_dialog_last_opened(void)
{
    std::lock_guard<std::mutex> g(lock);
    return last_opened;
}

int w32_dialog_opened_count(void)
{
    std::lock_guard<std::mutex> g(lock);
    return opened_count;
}

void w32_key_set(int vk, int down)
{
    std::lock_guard<std::mutex> g(lock);
    // Only the low byte counts, here and in GetKeyState, so both sides agree on the key.
    if (down)
        keys_down.insert(vk & 0xFF);
    else
        keys_down.erase(vk & 0xFF);
}

SHORT WINAPI GetKeyState(int vk)
{
    std::lock_guard<std::mutex> g(lock);
    // -32768 sets just the top bit, which makes the value negative, so callers may test either the
    // bit or the sign.
    return keys_down.count(vk & 0xFF) ? (SHORT)-32768 : (SHORT)0;
}

int w32_dialog_open(HWND dlg)
{
    w32_window_tag *d = live(dlg);
    return d && !d->ended;
}

// Runs a modal dialog from start to end inside this call, or returns -1 when it cannot be made.
// The procedure may end the dialog as early as WM_INITDIALOG; the runner is then skipped and the
// stored result is returned.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE module, LPCSTR tmpl, HWND parent, DLGPROC proc, LPARAM param)
{
    w32_window_tag *d = made_here(make_dialog(module, tmpl, proc));
    if (!d)
        return -1;
    {
        std::lock_guard<std::mutex> g(lock);
        last_opened = (UINT)(ULONG_PTR)tmpl;
        opened_count++;
    }
    proc(d, WM_INITDIALOG, 0, param);
    watch(d, nullptr);
    w32_dialog_runner r;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(lock);
        // Copied so that the runner runs unlocked: it clicks and types through functions that take
        // the lock, and may cause further dialogs to open.
        r = runner;
        ctx = runner_ctx;
    }
    if (!d->ended && r)
        r(d, ctx);
    // Production, or a runner that left the dialog open: the default button, then Cancel, then
    // the dialog is closed as Cancel so a modal call can never hang.
    for (int id : {IDOK, IDCANCEL})
        if (!d->ended && !r)
            w32_dialog_click(d, id);
    if (!d->ended)
        EndDialog(d, IDCANCEL);
    // Read before destroy, which frees the dialog.
    INT_PTR result = d->result;
    destroy(d);
    return result;
}

// Makes a modeless dialog, which lives until DestroyWindow. It does not go to the runner or the
// watcher and does not change the last opened id or the count.
HWND WINAPI CreateDialogParamA(HINSTANCE module, LPCSTR tmpl, HWND parent, DLGPROC proc, LPARAM param)
{
    w32_window_tag *d = made_here(make_dialog(module, tmpl, proc));
    if (d)
        proc(d, WM_INITDIALOG, 0, param);
    return d;
}

namespace {
// Gives windows from w32_window_make a procedure, so SendMessageA and destroy can call proc
// without a null test.
INT_PTR CALLBACK plain_window_proc(HWND, UINT, WPARAM, LPARAM) { return 0; }
} // namespace

HWND w32_window_make(const char *cls, const char *title)
{
    auto *w = new w32_window_tag();
    w->parent = nullptr;
    w->id = 0;
    w->cls = cls ? cls : "STATIC";
    for (char &ch : w->cls)
        ch = (char)toupper((unsigned char)ch);
    w->text = title ? title : "";
    // Such windows start hidden, unlike dialogs and controls, and are not listed among the dialogs
    // alive.
    w->visible = false;
    w->proc = plain_window_proc;
    std::lock_guard<std::mutex> g(lock);
    windows.insert(w);
    return w;
}

BOOL WINAPI DestroyWindow(HWND wnd)
{
    w32_window_tag *d = live(wnd);
    // A control belongs to its dialog and is freed along with it, so destroying one on its own is
    // refused.
    if (!d || d->parent) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    destroy(d);
    return TRUE;
}

BOOL WINAPI EndDialog(HWND dlg, INT_PTR result)
{
    w32_window_tag *d = live(dlg);
    if (!d || d->parent)
        return FALSE;
    // Only marks the dialog and stores the result; DialogBoxParamA destroys it afterwards. A
    // second call replaces the result.
    d->ended = true;
    d->result = result;
    return TRUE;
}

HWND WINAPI GetDlgItem(HWND dlg, int id) { return item(dlg, id); }

int WINAPI GetDlgCtrlID(HWND control)
{
    w32_window_tag *c = live(control);
    return c && c->parent ? c->id : 0;
}

HWND WINAPI GetParent(HWND wnd)
{
    w32_window_tag *w = live(wnd);
    return w ? w->parent : nullptr;
}

// Delivers a message at once on the calling thread. The order of the tests matters: controls,
// captions, icons and tool tip windows are answered here and do not reach a window procedure; the
// rest goes to the replacement procedure if one is set, else to the window's own.
LRESULT WINAPI SendMessageA(HWND wnd, UINT msg, WPARAM wp, LPARAM lp)
{
    w32_window_tag *w = live(wnd);
    if (!w)
        return 0;
    if (w->parent)
        return control_message(w, msg, wp, lp);
    if (msg == WM_SETTEXT || msg == WM_GETTEXT || msg == WM_GETTEXTLENGTH)
        return control_message(w, msg, wp, lp);   // the dialog's caption
    if (msg == WM_SETICON || msg == WM_GETICON) {  // the window manager keeps a window's icons
        LONG_PTR &slot = w->icons[wp == ICON_BIG ? 1 : 0];
        LONG_PTR old = slot;
        if (msg == WM_SETICON)
            slot = lp;
        return old;
    }
    if (w->cls == "TOOLTIPS_CLASS32") {
        // Locked because w32_tooltip_text and destroy also go through the tool lists under the
        // lock.
        std::lock_guard<std::mutex> g(lock);
        if (msg == TTM_ADDTOOLA) {
            auto *t = (const TOOLINFOA *)lp;
            // Only tools named by a window handle are accepted, since uId is then the control that
            // w32_tooltip_text looks for.
            if (!t || !(t->uFlags & TTF_IDISHWND))
                return FALSE;
            w->tools.push_back({(HWND)t->uId, t->lpszText ? t->lpszText : ""});
            return TRUE;
        }
        return msg == TTM_GETTOOLCOUNT ? (LRESULT)w->tools.size() : 0;
    }
    if (w->wndproc)
        return w->wndproc(w, msg, wp, lp);
    return w->proc(w, msg, wp, lp);
}

LRESULT WINAPI CallWindowProcA(WNDPROC proc, HWND wnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return proc ? proc(wnd, msg, wp, lp) : 0;
}

BOOL WINAPI GetClientRect(HWND wnd, RECT *out)
{
    w32_window_tag *w = live(wnd);
    if (!w || !out)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    // A pixel size given by the template wins over the size computed from dialog units.
    if (w->width || w->height) {
        *out = {0, 0, w->width, w->height};
        return TRUE;
    }
    // From the place in dialog units, in the dialog's font.
    const w32_window_tag *d = w->parent ? w->parent : w;
    int cx, cy;
    // A horizontal unit is a quarter of the base width, a vertical one an eighth of the base
    // height. At 8 points the base is 6 x 13, so 50 x 14 units give 75 x 23 pixels (22.75
    // rounded). Only dialogs have texts, so a control uses its parent's font size.
    w32_dialog_base_units(d->texts && d->texts->point_size ? d->texts->point_size : 8, &cx, &cy);
    *out = {0, 0, (LONG)std::lround(w->w * cx / 4), (LONG)std::lround(w->h * cy / 8)};
    return TRUE;
}

void w32_dialog_base_units(int points, int *cx, int *cy)
{
    // A font's line height is about 1.22 em; its average character width (of the 52 letters)
    // about 0.46 of that: 6 x 13 pixels for 8 points, 7 x 15 for 9, as the dialog fonts measure.
    int h = (int)std::lround((points > 0 ? points : 8) * 96.0 / 72.0 * 1.22);
    *cy = h;
    *cx = (int)std::lround(h * 0.46);
}

// Copies the dialog's state into out, so the view can still be read after the dialog changes or is
// destroyed. Returns 0, leaving out alone, when dlg is not a live dialog.
int w32_dialog_view_of(HWND dlg, w32_dialog_view *out)
{
    w32_window_tag *d = live(dlg);
    if (!d || d->parent || !out)
        return 0;
    std::lock_guard<std::mutex> g(lock);
    out->template_id = (UINT)d->id;
    out->caption = d->text;
    out->font = d->texts && d->texts->font ? d->texts->font : "MS Shell Dlg";
    out->points = d->texts && d->texts->point_size ? d->texts->point_size : 8;
    out->width = d->w, out->height = d->h;
    out->ended = d->ended;
    out->controls.clear();
    for (const w32_window_tag *c : d->controls)
        out->controls.push_back({c->id, c->cls, c->text, c->style, c->x, c->y, c->w, c->h, c->width, c->height,
                                 c->enabled, c->visible, c->check, c->items, c->selection, c->lo, c->hi, c->pos,
                                 c->image});
    return 1;
}

// Returns the first control with the id, or null. The pointer leads into v and is valid only as
// long as v is unchanged.
const w32_control_view *w32_view_control(const w32_dialog_view &v, int id)
{
    for (const w32_control_view &c : v.controls)
        if (c.id == id)
            return &c;
    return nullptr;
}

std::vector<HWND> w32_dialogs_alive(void)
{
    std::lock_guard<std::mutex> g(lock);
    return made_order;
}

void w32_dialog_set_watcher(w32_dialog_watcher w, void *ctx)
{
    std::lock_guard<std::mutex> g(lock);
    watcher = w;
    watcher_ctx = ctx;
}

LRESULT WINAPI SendDlgItemMessageA(HWND dlg, int id, UINT msg, WPARAM wp, LPARAM lp)
{
    w32_window_tag *c = item(dlg, id);
    return c ? control_message(c, msg, wp, lp) : 0;
}

// Works on controls and on dialogs, where it sets the caption. The window is checked first,
// because the result of SendMessageA cannot tell a dead handle from a message that answered 0.
BOOL WINAPI SetWindowTextA(HWND wnd, LPCSTR text) { return live(wnd) ? (SendMessageA(wnd, WM_SETTEXT, 0, (LPARAM)text), TRUE) : FALSE; }
int WINAPI GetWindowTextA(HWND wnd, LPSTR out, int size) { return (int)SendMessageA(wnd, WM_GETTEXT, (WPARAM)size, (LPARAM)out); }

BOOL WINAPI SetDlgItemTextA(HWND dlg, int id, LPCSTR text)
{
    w32_window_tag *c = item(dlg, id);
    return c ? (control_message(c, WM_SETTEXT, 0, (LPARAM)text), TRUE) : FALSE;
}

UINT WINAPI GetDlgItemTextA(HWND dlg, int id, LPSTR out, int size)
{
    w32_window_tag *c = item(dlg, id);
    if (!c) {
        // Leaves an empty string when there is no such control, so the caller does not read an
        // unset buffer.
        if (out && size > 0)
            out[0] = 0;
        return 0;
    }
    return (UINT)control_message(c, WM_GETTEXT, (WPARAM)size, (LPARAM)out);
}

BOOL WINAPI SetDlgItemInt(HWND dlg, int id, UINT value, BOOL is_signed)
{
    // Enough for the longest case, "-2147483648" with its terminator, 12 bytes.
    char buf[16];
    snprintf(buf, sizeof buf, is_signed ? "%d" : "%u", value);
    return SetDlgItemTextA(dlg, id, buf);
}

// Parses the control's text as a decimal number, allowing spaces around it and, if is_signed, a
// leading minus. Anything else, such as "12a", an empty text or a value out of range, gives 0 with
// *ok FALSE; only ok tells that from a real 0.
UINT WINAPI GetDlgItemInt(HWND dlg, int id, BOOL *ok, BOOL is_signed)
{
    if (ok)
        *ok = FALSE;
    w32_window_tag *c = item(dlg, id);
    if (!c)
        return 0;
    std::string t = c->text;
    size_t a = t.find_first_not_of(' '), b = t.find_last_not_of(' ');
    if (a == std::string::npos)
        return 0;
    t = t.substr(a, b - a + 1);
    const char *s = t.c_str();
    bool neg = is_signed && *s == '-';
    if (neg)
        s++;
    if (!*s)
        return 0;
    uint64_t v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return 0;
        v = v * 10 + (uint64_t)(*s - '0');
        // Checked after each digit, so v cannot overflow 64 bits however long the text is. The
        // signed limit is 2147483648, which is valid only with a minus; the test after the loop
        // refuses it without one.
        if (v > (is_signed ? 0x80000000ull : 0xFFFFFFFFull))
            return 0;
    }
    if (is_signed && !neg && v > 0x7FFFFFFF)
        return 0;
    if (ok)
        *ok = TRUE;
    // A negative value comes back as its 32-bit two's complement: "-5" gives 0xFFFFFFFB, which the
    // caller casts to int.
    return neg ? (UINT)(-(int64_t)v) : (UINT)v;
}

BOOL WINAPI CheckDlgButton(HWND dlg, int id, UINT check)
{
    w32_window_tag *c = item(dlg, id);
    if (c)
        c->check = check;
    return c != nullptr;
}

UINT WINAPI IsDlgButtonChecked(HWND dlg, int id)
{
    w32_window_tag *c = item(dlg, id);
    return c ? c->check : 0;
}

// Returns whether the window was disabled before, as Windows does.
BOOL WINAPI EnableWindow(HWND wnd, BOOL enable)
{
    w32_window_tag *w = live(wnd);
    if (!w)
        return FALSE;
    BOOL was_disabled = !w->enabled;
    w->enabled = enable != 0;
    return was_disabled;
}

BOOL WINAPI IsWindowEnabled(HWND wnd)
{
    w32_window_tag *w = live(wnd);
    return w && w->enabled;
}

// Returns whether the window was visible before.
BOOL WINAPI ShowWindow(HWND wnd, int cmd)
{
    w32_window_tag *w = live(wnd);
    if (!w)
        return FALSE;
    BOOL was = w->visible;
    // Any command but SW_HIDE makes the window visible; minimized and maximized states are not
    // kept apart.
    w->visible = cmd != SW_HIDE;
    return was;
}

BOOL WINAPI IsWindowVisible(HWND wnd)
{
    w32_window_tag *w = live(wnd);
    return w && w->visible;
}

BOOL WINAPI IsWindow(HWND wnd)
{
    std::lock_guard<std::mutex> g(lock);
    return wnd && windows.count(wnd) ? TRUE : FALSE;
}

LONG_PTR WINAPI SetWindowLongPtrA(HWND wnd, int index, LONG_PTR value)
{
    w32_window_tag *w = live(wnd);
    if (w && !w->parent && index == GWLP_WNDPROC) {
        LONG_PTR old = GetWindowLongPtrA(wnd, GWLP_WNDPROC);
        WNDPROC p = (WNDPROC)value;
        // Putting the built-in procedure back is stored as null, meaning no replacement. A program
        // can therefore save the value returned here and restore it later to undo its subclassing.
        w->wndproc = p == dialog_window_proc ? nullptr : p;
        return old;
    }
    if (!w || (index != DWLP_USER && index != GWLP_USERDATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LONG_PTR &slot = w->user[index == DWLP_USER ? 0 : 1];
    LONG_PTR old = slot;
    slot = value;
    return old;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND wnd, int index)
{
    w32_window_tag *w = live(wnd);
    // Without a replacement the built-in procedure is reported, so a subclassing program has
    // something to pass to CallWindowProcA, which then reaches the dialog procedure.
    if (w && !w->parent && index == GWLP_WNDPROC)
        return (LONG_PTR)(w->wndproc ? w->wndproc : dialog_window_proc);
    if (!w || (index != DWLP_USER && index != GWLP_USERDATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return w->user[index == DWLP_USER ? 0 : 1];
}
