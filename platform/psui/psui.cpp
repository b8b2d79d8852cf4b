// The common property-sheet library stand-in (see psui.h).
#include "platform/psui/psui.h"
#include "platform/win32/w32_locale.h"

#include <strings.h>

#include <atomic>
#include <map>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

struct psui_sheet {
    HWND owner = nullptr;
    COMPROPSHEETUI *desc = nullptr;
    std::vector<LONG> saved;          // the selections at opening or the last apply
    struct page {
        UINT id;
        HWND wnd;
    };
    std::vector<page> pages;
    size_t active = 0;
    PSUI_PAGE_INIT init = {};
    DWORD result = CPSUI_CANCEL;
    bool closed = false;
};

namespace {

char library_token;
std::atomic<int> missing{0};
psui_runner runner = nullptr;
void *runner_ctx = nullptr;

LONG_PTR CALLBACK add_sheet(HANDLE handle, UINT function, LPARAM p1, LPARAM)
{
    auto *s = (psui_sheet *)handle;
    if (!s || function != CPSFUNC_ADD_PCOMPROPSHEETUI || !p1 || s->desc)
        return 0;
    s->desc = (COMPROPSHEETUI *)p1;
    return (LONG_PTR)s;
}

void save_selections(psui_sheet *s)
{
    s->saved.clear();
    for (WORD i = 0; i < s->desc->cOptItem; i++)
        s->saved.push_back(s->desc->pOptItem[i].Sel);
}

// The text of a name or a string id of the caller's module as a control shows it to the A calls:
// in the machine's code page, as Windows converts a Unicode control's text.
std::string shown_text(HMODULE module, LPCWSTR data)
{
    if (!data)
        return "";
    std::u16string wide;
    if (IS_INTRESOURCE(data)) {
        const char *t = w32_string_utf8(module, (UINT)(ULONG_PTR)data, 0);
        if (!t)
            return "";
        int n = MultiByteToWideChar(CP_UTF8, 0, t, -1, nullptr, 0);
        wide.resize(n > 0 ? (size_t)n : 1);
        MultiByteToWideChar(CP_UTF8, 0, t, -1, (LPWSTR)wide.data(), n);
        data = (LPCWSTR)wide.c_str();
    }
    int n = WideCharToMultiByte(CP_ACP, 0, data, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? (size_t)n : 1, '\0');
    WideCharToMultiByte(CP_ACP, 0, data, -1, out.data(), n, nullptr, nullptr);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The controls of an item on a page, as the library binds them from the type's first control id
// (the item id): + 1 the title, + 2 the control; the states of a two- or three-state item are the
// radio buttons + 2, + 4, + 6; an up-down number's edit is + 2 and its arrows + 3.
int radio_id(const OPTITEM *it, int k) { return it->pOptType->BegCtrlID + 2 + 2 * k; }
bool has_states(BYTE t) { return t == TVOT_2STATES || t == TVOT_3STATES; }

// The range of an up-down number or a scroll bar: low and high in the second choice.
void item_range(const OPTITEM *it, int *lo, int *hi)
{
    *lo = 0, *hi = 100;
    if (it->pOptType->Count >= 2) {
        *lo = (int)(LONG_PTR)it->pOptType->pOptParam[1].IconID;
        *hi = (int)it->pOptType->pOptParam[1].lParam;
    }
}

// Shows an item's state in the controls bound to it on a page, as the library does for the items
// it draws: list selection, radio and check states, the number in an up-down edit, a scroll bar's
// position, and the enabled state of the control.  When the page is made (binding) the title and
// the radio buttons take the item's enabled state too; afterwards they are the page's to change.
void show_item_on(HWND page, const OPTITEM *it, bool binding = false)
{
    const OPTTYPE *t = it->pOptType;
    int ctrl = t->BegCtrlID + 2;
    BOOL on = (it->Flags & OPTIF_DISABLED) ? FALSE : TRUE;
    if (HWND title = GetDlgItem(page, t->BegCtrlID + 1); title && binding)
        EnableWindow(title, on);
    if (has_states(t->Type)) {
        for (int k = 0; k < t->Count; k++)
            if (HWND r = GetDlgItem(page, radio_id(it, k))) {
                CheckDlgButton(page, radio_id(it, k), it->Sel == k ? BST_CHECKED : BST_UNCHECKED);
                if (binding)
                    EnableWindow(r, on && !(t->pOptParam[k].Flags & OPTPF_DISABLED));
            }
        return;
    }
    HWND c = GetDlgItem(page, ctrl);
    if (!c)
        return;
    switch (t->Type) {
    case TVOT_COMBOBOX:
    case TVOT_LISTBOX: SendMessageA(c, CB_SETCURSEL, (WPARAM)it->Sel, 0); break;
    case TVOT_CHKBOX: CheckDlgButton(page, ctrl, it->Sel ? BST_CHECKED : BST_UNCHECKED); break;
    case TVOT_UDARROW: {
        // Only when it differs, so a number being typed is not rewritten under the caret.
        BOOL ok = FALSE;
        if ((LONG)GetDlgItemInt(page, ctrl, &ok, TRUE) != it->Sel || !ok)
            SetDlgItemInt(page, ctrl, (UINT)it->Sel, TRUE);
        SendDlgItemMessageA(page, ctrl + 1, UDM_SETPOS32, 0, (LPARAM)it->Sel);
        EnableWindow(GetDlgItem(page, ctrl + 1), on);
        break;
    }
    case TVOT_SCROLLBAR: SendMessageA(c, SBM_SETPOS, (WPARAM)it->Sel, TRUE); break;
    }
    EnableWindow(c, on);
}

void show_item(psui_sheet *s, const OPTITEM *it)
{
    if (!it->pOptType || !it->pOptType->BegCtrlID)
        return;
    for (auto &p : s->pages)
        if (p.wnd)
            show_item_on(p.wnd, it);
}

void show_changed(psui_sheet *s)
{
    for (WORD i = 0; i < s->desc->cOptItem; i++) {
        OPTITEM *it = &s->desc->pOptItem[i];
        if (it->Flags & OPTIF_CHANGED) {
            show_item(s, it);
            it->Flags &= ~OPTIF_CHANGED;
        }
    }
}

LONG call(psui_sheet *s, WORD reason, OPTITEM *cur, LONG old, CPSUICBPARAM *out = nullptr)
{
    if (!s || !s->desc || !s->desc->pfnCallBack)
        return -1;
    CPSUICBPARAM p = {};
    p.cbSize = sizeof p;
    p.Reason = reason;
    p.hDlg = s->pages.empty() ? s->owner : s->pages[s->active].wnd;
    p.pOptItem = s->desc->pOptItem;
    p.cOptItem = s->desc->cOptItem;
    p.pCurItem = cur;
    p.OldSel = old;
    p.UserData = s->desc->UserData;
    p.Result = CPSUI_OK;
    LONG a = s->desc->pfnCallBack(&p);
    show_changed(s);
    if (out)
        *out = p;
    return a;
}

// The user's hand on a control bound to an item (before the page's own procedure sees it): a
// radio button picks its state, a check box flips, a push button is pushed, a list's new
// selection or an up-down edit's new number becomes the item's; each change calls the driver
// back as the library does.  Controls of no item are the page's own business.
void user_input(psui_sheet *s, HWND page, int id, int code)
{
    for (WORD i = 0; i < s->desc->cOptItem; i++) {
        OPTITEM *it = &s->desc->pOptItem[i];
        const OPTTYPE *t = it->pOptType;
        if (!t || !t->BegCtrlID || (it->Flags & OPTIF_DISABLED) || id < t->BegCtrlID + 2)
            continue;
        LONG old = it->Sel, now = old;
        if (has_states(t->Type) && code == BN_CLICKED) {
            if ((id - t->BegCtrlID) % 2 || (id - t->BegCtrlID - 2) / 2 >= t->Count)
                continue;
            now = (id - t->BegCtrlID - 2) / 2;
        } else if (id != t->BegCtrlID + 2) {
            continue;
        } else if (t->Type == TVOT_CHKBOX && code == BN_CLICKED) {
            now = !old;
        } else if (t->Type == TVOT_PUSHBUTTON && code == BN_CLICKED) {
            call(s, CPSUICB_REASON_PUSHBUTTON, it, old);
            return;
        } else if ((t->Type == TVOT_COMBOBOX || t->Type == TVOT_LISTBOX) && code == CBN_SELCHANGE) {
            now = (LONG)SendDlgItemMessageA(page, id, CB_GETCURSEL, 0, 0);
        } else if (t->Type == TVOT_UDARROW && code == EN_CHANGE) {
            BOOL ok = FALSE;
            now = (LONG)GetDlgItemInt(page, id, &ok, TRUE);
            if (!ok)
                return;   // not a number (yet): the item keeps its value
        } else {
            continue;
        }
        if (now == old || now < 0)
            return;
        it->Sel = now;
        show_item(s, it);
        if (it->Flags & OPTIF_CALLBACK)
            call(s, CPSUICB_REASON_SEL_CHANGED, it, old);
        return;
    }
}

// Pages run under the library's own dialog procedure, which binds the items' controls and hands
// every message on to the driver's page procedure.  The driver's procedure of each page is
// known from WM_INITDIALOG on (the page being made is handed over through creating).
struct page_owner {
    psui_sheet *sheet;
    const DLGPAGE *page;
};
thread_local page_owner creating = {};
std::mutex owners_lock;
std::map<HWND, page_owner> &owners = *new std::map<HWND, page_owner>;

void bind_page(psui_sheet *s, HWND page, const DLGPAGE &pg);

INT_PTR CALLBACK library_page_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp)
{
    page_owner o = {};
    {
        std::lock_guard<std::mutex> g(owners_lock);
        if (msg == WM_INITDIALOG)
            owners[dlg] = creating;
        auto it = owners.find(dlg);
        if (it == owners.end())
            return 0;
        o = it->second;
        if (msg == WM_DESTROY)
            owners.erase(it);
    }
    // The library fills its controls before the driver's procedure initialises the page.
    if (msg == WM_INITDIALOG && o.sheet && o.page)
        bind_page(o.sheet, dlg, *o.page);
    if (msg == WM_COMMAND && o.sheet && o.sheet->desc)
        user_input(o.sheet, dlg, LOWORD(wp), HIWORD(wp));
    return o.page && o.page->DlgProc ? o.page->DlgProc(dlg, msg, wp, lp) : 0;
}

// Fills the controls of a page bound to the items: each title with the item's name, each list
// with its choices, each radio button with its state's name, a check box with its text (the
// choice's, else the item's name), an up-down number's arrows and a scroll bar with their range,
// a push button with the item's name; then shows each item's state.
void bind_item(psui_sheet *s, HWND page, const OPTITEM *it)
{
    HMODULE m = s->desc->hInstCaller;
    const OPTTYPE *t = it->pOptType;
    std::string name = shown_text(m, it->pName);
    SetDlgItemTextA(page, t->BegCtrlID + 1, name.c_str());
    HWND c = GetDlgItem(page, t->BegCtrlID + 2);
    int lo, hi;
    item_range(it, &lo, &hi);
    switch (t->Type) {
    case TVOT_COMBOBOX:
    case TVOT_LISTBOX:
        if (!c)
            break;
        SendMessageA(c, CB_RESETCONTENT, 0, 0);
        for (WORD k = 0; k < t->Count; k++)
            SendMessageA(c, CB_ADDSTRING, 0, (LPARAM)shown_text(m, t->pOptParam[k].pData).c_str());
        break;
    case TVOT_2STATES:
    case TVOT_3STATES:
        for (int k = 0; k < t->Count; k++)
            SetDlgItemTextA(page, radio_id(it, k), shown_text(m, t->pOptParam[k].pData).c_str());
        break;
    case TVOT_CHKBOX: {
        std::string text = t->Count && t->pOptParam[0].pData ? shown_text(m, t->pOptParam[0].pData) : name;
        SetDlgItemTextA(page, t->BegCtrlID + 2, text.c_str());
        break;
    }
    case TVOT_UDARROW:
        SendDlgItemMessageA(page, t->BegCtrlID + 3, UDM_SETRANGE32, (WPARAM)lo, (LPARAM)hi);
        break;
    case TVOT_SCROLLBAR:
        SendDlgItemMessageA(page, t->BegCtrlID + 2, SBM_SETRANGE, (WPARAM)lo, (LPARAM)hi);
        break;
    case TVOT_PUSHBUTTON: SetDlgItemTextA(page, t->BegCtrlID + 2, name.c_str()); break;
    }
    show_item_on(page, it, true);
}

void bind_page(psui_sheet *s, HWND page, const DLGPAGE &pg)
{
    SetWindowTextA(page, shown_text(s->desc->hInstCaller, pg.pTabName).c_str());
    for (WORD i = 0; i < s->desc->cOptItem; i++) {
        const OPTITEM *it = &s->desc->pOptItem[i];
        if (it->pOptType && it->pOptType->BegCtrlID)
            bind_item(s, page, it);
    }
}

void notify(HWND page, UINT code, LRESULT *answer)
{
    NMHDR h = {page, 0, code};
    LRESULT r = SendMessageA(page, WM_NOTIFY, 0, (LPARAM)&h);
    if (answer)
        *answer = r;
}

} // namespace

HMODULE psui_load_library(const char *name)
{
    if (missing.load() || !name)
        return nullptr;
    if (strcasecmp(name, "compstui.dll") != 0 && strcasecmp(name, "compstui") != 0)
        return nullptr;
    return (HMODULE)&library_token;
}

void *psui_get_proc(HMODULE module, const char *name)
{
    if (module != (HMODULE)&library_token || !name || std::strcmp(name, "CommonPropertySheetUIW") != 0)
        return nullptr;
    return (void *)&CommonPropertySheetUIW;
}

void psui_free_library(HMODULE) {}

namespace {
std::atomic<int> beeps{0};
} // namespace

BOOL psui_win_help(HWND wnd, LPCSTR file, UINT command, ULONG_PTR data) { return WinHelpA(wnd, file, command, data); }
std::vector<psui_help_request> psui_help_shown(void) { return w32_help_shown(); }
void psui_help_reset(void) { w32_help_reset(); }

void psui_message_beep(void) { beeps.fetch_add(1); }
int psui_beeps(void) { return beeps.load(); }
void psui_set_missing(int m) { missing.store(m); }

void psui_set_runner(psui_runner r, void *ctx)
{
    runner = r;
    runner_ctx = ctx;
}

LONG WINAPI CommonPropertySheetUIW(HWND owner, PFNPROPSHEETUI fn, LPARAM param, DWORD *result)
{
    if (!fn)
        return -1;
    psui_sheet s;
    s.owner = owner;
    PROPSHEETUI_INFO info = {};
    info.cbSize = sizeof info;
    info.Version = 0x100;
    info.Reason = PROPSHEETUI_REASON_INIT;
    info.hComPropSheet = (HANDLE)&s;
    info.pfnComPropSheet = add_sheet;
    info.lParamInit = param;
    if (fn(&info, param) <= 0 || !s.desc) {
        if (result)
            *result = CPSUI_CANCEL;
        return -1;
    }
    PROPSHEETUI_INFO_HEADER header = {};
    header.cbSize = sizeof header;
    header.hWndParent = owner;
    info.Reason = PROPSHEETUI_REASON_GET_INFO_HEADER;
    fn(&info, (LPARAM)&header);

    save_selections(&s);
    s.init.UserData = s.desc->UserData;
    s.init.sheet = &s;
    if (s.desc->pDlgPage && s.desc->pDlgPage != CPSUI_PDLGPAGE_PRINTERPROP) {
        for (WORD i = 0; i < s.desc->cDlgPage; i++) {
            const DLGPAGE &pg = s.desc->pDlgPage[i];
            creating = {&s, &pg};
            HWND w = CreateDialogParamA(s.desc->hInstCaller, MAKEINTRESOURCEA(pg.DlgTemplateID), owner,
                                        library_page_proc, (LPARAM)&s.init);
            creating = {};
            s.pages.push_back({pg.DlgTemplateID, w});
        }
        if (!s.pages.empty() && s.pages[0].wnd)
            notify(s.pages[0].wnd, PSN_SETACTIVE, nullptr);
    }
    if (runner)
        runner(&s, runner_ctx);
    else
        psui_apply(&s);

    SETRESULT_INFO sr = {};
    sr.cbSize = sizeof sr;
    sr.hSetResult = (HANDLE)&s;
    sr.Result = (LRESULT)s.result;
    info.Reason = PROPSHEETUI_REASON_SET_RESULT;
    fn(&info, (LPARAM)&sr);
    for (auto &p : s.pages)
        if (p.wnd)
            DestroyWindow(p.wnd);
    s.pages.clear();
    info.Reason = PROPSHEETUI_REASON_DESTROY;
    fn(&info, 0);
    if (result)
        *result = s.result;
    return 1;
}

const COMPROPSHEETUI *psui_description(psui_sheet *s) { return s ? s->desc : nullptr; }
HWND psui_window(psui_sheet *s) { return s ? s->owner : nullptr; }

OPTITEM *psui_item(psui_sheet *s, ULONG_PTR id)
{
    if (!s || !s->desc)
        return nullptr;
    for (WORD i = 0; i < s->desc->cOptItem; i++)
        if (s->desc->pOptItem[i].UserData == id)
            return &s->desc->pOptItem[i];
    return nullptr;
}

HWND psui_page(psui_sheet *s, UINT id)
{
    for (auto &p : s->pages)
        if (p.id == id)
            return p.wnd;
    return nullptr;
}

LONG psui_select(psui_sheet *s, ULONG_PTR id, LONG sel)
{
    OPTITEM *it = psui_item(s, id);
    if (!it || (it->Flags & OPTIF_DISABLED) || !it->pOptType)
        return -1;
    LONG old = it->Sel;
    it->Sel = sel;
    show_item(s, it);
    return (it->Flags & OPTIF_CALLBACK) ? call(s, CPSUICB_REASON_SEL_CHANGED, it, old) : CPSUICB_ACTION_NONE;
}

LONG psui_push(psui_sheet *s, ULONG_PTR id)
{
    OPTITEM *it = psui_item(s, id);
    if (!it || (it->Flags & OPTIF_DISABLED) || !it->pOptType || it->pOptType->Type != TVOT_PUSHBUTTON)
        return -1;
    return call(s, CPSUICB_REASON_PUSHBUTTON, it, it->Sel);
}

LONG psui_about(psui_sheet *s) { return call(s, CPSUICB_REASON_ABOUT, nullptr, 0); }

LONG psui_revert(psui_sheet *s)
{
    if (!s || !s->desc)
        return -1;
    for (WORD i = 0; i < s->desc->cOptItem && i < s->saved.size(); i++) {
        s->desc->pOptItem[i].Sel = s->saved[i];
        show_item(s, &s->desc->pOptItem[i]);
    }
    return call(s, CPSUICB_REASON_ITEMS_REVERTED, s->desc->pOptItem, 0);
}

LONG psui_apply(psui_sheet *s)
{
    if (!s || !s->desc)
        return -1;
    if (!s->pages.empty() && s->pages[s->active].wnd) {
        LRESULT keep = 0;
        notify(s->pages[s->active].wnd, PSN_KILLACTIVE, &keep);
        if (keep)
            return CPSUICB_ACTION_NO_APPLY_EXIT;
    }
    CPSUICBPARAM p = {};
    LONG a = call(s, CPSUICB_REASON_APPLYNOW, s->desc->pOptItem, 0, &p);
    if (a == CPSUICB_ACTION_ITEMS_APPLIED) {
        s->result = (DWORD)p.Result;
        save_selections(s);
    }
    return a;
}

int psui_activate(psui_sheet *s, UINT id)
{
    size_t to = s->pages.size();
    for (size_t i = 0; i < s->pages.size(); i++)
        if (s->pages[i].id == id)
            to = i;
    if (to == s->pages.size())
        return 0;
    if (s->pages[s->active].wnd) {
        LRESULT keep = 0;
        notify(s->pages[s->active].wnd, PSN_KILLACTIVE, &keep);
        if (keep)
            return 0;
    }
    s->active = to;
    if (s->pages[to].wnd)
        notify(s->pages[to].wnd, PSN_SETACTIVE, nullptr);
    return 1;
}

void psui_close(psui_sheet *s)
{
    if (s)
        s->closed = true;
}
