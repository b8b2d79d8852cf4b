// The common property-sheet library stand-in (see psui.h).
#include "platform/psui/psui.h"
#include "platform/win32/w32_locale.h"

#include <strings.h>

#include <atomic>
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

// Shows a list item's selection in the control bound to it on its page, as the library does for
// the items it draws.
void show_item(psui_sheet *s, const OPTITEM *it)
{
    if (!it->pOptType || !it->pOptType->BegCtrlID)
        return;
    BYTE t = it->pOptType->Type;
    int ctrl = it->pOptType->BegCtrlID + 2;
    for (auto &p : s->pages) {
        HWND c = p.wnd ? GetDlgItem(p.wnd, ctrl) : nullptr;
        if (!c)
            continue;
        if (t == TVOT_COMBOBOX || t == TVOT_LISTBOX)
            SendMessageA(c, CB_SETCURSEL, (WPARAM)it->Sel, 0);
        EnableWindow(c, (it->Flags & OPTIF_DISABLED) ? FALSE : TRUE);
    }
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

// The choices' names as the library shows them: a string id of the caller's module or a name.
std::string name_of(HMODULE module, LPCWSTR data)
{
    if (!data)
        return "";
    if (IS_INTRESOURCE(data)) {
        const char *t = w32_string_utf8(module, (UINT)(ULONG_PTR)data, 0);
        return t ? t : "";
    }
    return w32_wide_to_utf8(data);
}

// Fills the list controls of a page with their items' choices.
void bind_page(psui_sheet *s, HWND page)
{
    for (WORD i = 0; i < s->desc->cOptItem; i++) {
        const OPTITEM *it = &s->desc->pOptItem[i];
        if (!it->pOptType || !it->pOptType->BegCtrlID)
            continue;
        BYTE t = it->pOptType->Type;
        HWND c = GetDlgItem(page, it->pOptType->BegCtrlID + 2);
        if (!c || (t != TVOT_COMBOBOX && t != TVOT_LISTBOX))
            continue;
        SendMessageA(c, CB_RESETCONTENT, 0, 0);
        for (WORD k = 0; k < it->pOptType->Count; k++) {
            std::string n = name_of(s->desc->hInstCaller, it->pOptType->pOptParam[k].pData);
            SendMessageA(c, CB_ADDSTRING, 0, (LPARAM)n.c_str());
        }
        show_item(s, it);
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
            HWND w = CreateDialogParamA(s.desc->hInstCaller, MAKEINTRESOURCEA(pg.DlgTemplateID), owner, pg.DlgProc,
                                        (LPARAM)&s.init);
            s.pages.push_back({pg.DlgTemplateID, w});
            if (w)
                bind_page(&s, w);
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
