// ConfigurePort: the port's settings pages (render while printing, and on request a status and a
// version page), or a question box when the pages cannot be shown.
//
// The pages are dialogs of the Win32 stand-in, made modeless and driven as a property sheet
// would: WM_INITDIALOG when made, WM_NOTIFY with -200 when a page becomes active, -201 when it is
// left and -202 on every page when the sheet applies.  What plays the user is the sheet runner
// (vrm_set_sheet_runner); without one the sheet cannot be shown.
#include <cstdio>
#include <cstring>

#include "vrm/vrm.h"
#include "vrm/vrm_pages.h"

namespace {

// The settings page's working copy of the port's two flags. Clicks change only this copy, and the
// shared block is written when the sheet applies, so a cancelled sheet leaves the flags as they
// were.
struct page_state {
    vrm_port *port;
    int debug_script, rwup;
};

// One runner serves every port. While it is null, VRM_configure_port falls back to ask_rwup.
vrm_sheet_runner runner;
void *runner_ctx;

// The pages' controls; their captions and texts, in the user's language, are the module's
// dialog texts (data/resources/vrm.txt).
const w32_dlg_control settings_one[] = {{1005, "BUTTON", ""}};
const w32_dlg_control settings_three[] = {{1004, "BUTTON", ""}, {1005, "BUTTON", ""}, {1006, "BUTTON", ""}};
const w32_dlg_control status_page[] = {{1007, "EDIT", ""}, {1006, "BUTTON", ""}};
const w32_dlg_control version_page[] = {{1008, "STATIC", ""}, {1009, "STATIC", ""}};

void register_templates(void)
{
    // Guards against adding the templates again when a port is configured a second time. The last
    // argument of each call must match the length of its control array.
    static int done;
    if (done)
        return;
    done = 1;
    w32_dialog_template_add(vrm_module(), VRM_DLG_SETTINGS, settings_one, 1);
    w32_dialog_template_add(vrm_module(), VRM_DLG_SETTINGS_FULL, settings_three, 3);
    w32_dialog_template_add(vrm_module(), VRM_DLG_STATUS, status_page, 2);
    w32_dialog_template_add(vrm_module(), VRM_DLG_VERSION, version_page, 2);
}

// Null until WM_INITDIALOG has stored the state and again after WM_DESTROY, so callers must check
// it.
page_state *state_of(HWND dlg) { return (page_state *)GetWindowLongPtrA(dlg, DWLP_USER); }

// Only raises a flag in the shared block. The sub-process's main loop polls it, passes the abort
// to the library and clears it.
void abort_job(vrm_port *p)
{
    vrm_lock_ports();
    vrm_set_flag(p->block->abort, 1);
    vrm_unlock_ports();
}

// Serves both settings templates. The state is allocated at WM_INITDIALOG and freed at WM_DESTROY,
// so a page that is never destroyed leaks it.
INT_PTR CALLBACK settings_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp)
{
    page_state *s = state_of(dlg);
    if (msg == WM_INITDIALOG) {
        s = new page_state{(vrm_port *)lp, 0, 0};
        SetWindowLongPtrA(dlg, DWLP_USER, (LONG_PTR)s);
        // Both flags are read under one lock, so that the pair belongs together.
        vrm_lock_ports();
        s->debug_script = vrm_flag(s->port->block->debug_script);
        s->rwup = vrm_flag(s->port->block->rwup);
        vrm_unlock_ports();
        // Control 1004 exists only in the three-button template, hence the null check. There it is
        // hidden from the user, yet a click message for it is still handled below.
        if (HWND c = GetDlgItem(dlg, 1004))
            ShowWindow(c, SW_HIDE);
        CheckDlgButton(dlg, 1004, s->debug_script ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(dlg, 1005, s->rwup ? BST_CHECKED : BST_UNCHECKED);
        return TRUE;
    }
    if (!s)
        return FALSE;
    // Each click flips the copy; the button's own check state is never read back. The abort button
    // acts at once, and cancelling the sheet does not take it back.
    if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED) {
        if (LOWORD(wp) == 1004)
            s->debug_script = !s->debug_script;
        else if (LOWORD(wp) == 1005)
            s->rwup = !s->rwup;
        else if (LOWORD(wp) == 1006)
            abort_job(s->port);
        return TRUE;
    }
    if (msg == WM_NOTIFY && ((const vrm_nmhdr *)lp)->code == VRM_PSN_APPLY) {
        // The sub-process reads rwup when a job starts, so a job already running keeps the value
        // it began with.
        vrm_set_flag(s->port->block->debug_script, (uint8_t)s->debug_script);
        vrm_set_flag(s->port->block->rwup, (uint8_t)s->rwup);
        return TRUE;
    }
    if (msg == WM_DESTROY) {
        delete s;
        SetWindowLongPtrA(dlg, DWLP_USER, 0);
    }
    return FALSE;
}

// The status text with each line feed preceded by a carriage return, at most 2047 characters.
void refresh_status(HWND dlg, vrm_port *p)
{
    WCHAR copy[VRM_STATUS_CHARS];
    memcpy(copy, p->block->status_text, sizeof copy);
    // The block is shared memory, so the copy is terminated here whatever the other process left
    // in it.
    copy[VRM_STATUS_CHARS - 1] = 0;
    std::string text = w32_wide_to_utf8(copy), out;
    for (char c : text) {
        // Both limits work together: with 2046 characters stored, a line feed goes in without its
        // carriage return, so the text never ends in a lone carriage return.
        if (c == '\n' && out.size() < 2046)
            out += '\r';
        if (out.size() < 2047)
            out += c;
    }
    SetDlgItemTextA(dlg, 1007, out.c_str());
    // The abort button stays disabled while a request is pending and comes back at the first
    // refresh after the sub-process has cleared the flag.
    EnableWindow(GetDlgItem(dlg, 1006), !vrm_flag(p->block->abort));
}

// Needs no state of its own: the port pointer sits directly in the dialog's user slot, so there is
// nothing to free.
INT_PTR CALLBACK status_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp)
{
    auto *p = (vrm_port *)GetWindowLongPtrA(dlg, DWLP_USER);
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrA(dlg, DWLP_USER, lp);
        return TRUE;
    }
    if (!p)
        return FALSE;
    // The text is read anew on activation and on each timer tick; between these the page shows an
    // old snapshot.
    if ((msg == WM_NOTIFY && ((const vrm_nmhdr *)lp)->code == VRM_PSN_SETACTIVE) || msg == VRM_WM_TIMER) {
        refresh_status(dlg, p);
        return TRUE;
    }
    if (msg == WM_COMMAND && LOWORD(wp) == 1006 && HIWORD(wp) == BN_CLICKED) {
        abort_job(p);
        return TRUE;
    }
    return FALSE;
}

std::string version_line(const char *path)
{
    char text[600];
    DWORD handle = 0, size = GetFileVersionInfoSizeA(path, &handle);
    // At least one byte, so the buffer is valid even when the file has no version data and size is
    // 0.
    std::string data(size ? size : 1, '\0');
    void *info = nullptr;
    UINT len = 0;
    // The 52 bytes are the 13 DWORDs of VS_FIXEDFILEINFO; a shorter block is reported as
    // unavailable rather than read past its end.
    if (size && GetFileVersionInfoA(path, 0, size, data.data()) && VerQueryValueA(data.data(), "\\", &info, &len) &&
        len >= 52) {
        const auto *f = (const VS_FIXEDFILEINFO *)info;
        // Each DWORD packs two numbers, high half first: 0x00050002 in dwFileVersionMS prints as
        // 5.2.
        snprintf(text, sizeof text, "%s - Version %u.%u.%u.%u", path, (unsigned)(f->dwFileVersionMS >> 16),
                 (unsigned)(f->dwFileVersionMS & 0xFFFF), (unsigned)(f->dwFileVersionLS >> 16),
                 (unsigned)(f->dwFileVersionLS & 0xFFFF));
    } else {
        snprintf(text, sizeof text, "%s - Version Unavailable", path);
    }
    return text;
}

INT_PTR CALLBACK version_proc(HWND dlg, UINT msg, WPARAM, LPARAM)
{
    if (msg != WM_INITDIALOG)
        return FALSE;
    char sys[MAX_PATH], lib[MAX_PATH];
    GetSystemDirectoryA(sys, sizeof sys);
    SetDlgItemTextA(dlg, 1008, version_line((std::string(sys) + "\\VRM.DLL").c_str()).c_str());
    if (!GetModuleFileNameA(w32_library_module(), lib, sizeof lib))
        snprintf(lib, sizeof lib, "%s", W32_LIBRARY_PATH);
    SetDlgItemTextA(dlg, 1009, version_line(lib).c_str());
    return TRUE;
}

// Decides whether the status and version pages appear. A missing key, a missing value or one of
// another type counts as 0, which gives the single small settings page.
DWORD show_status_setting(void)
{
    HKEY root = nullptr;
    DWORD v = 0, type = 0, size = sizeof v;
    char path[300];
    vrm_monitor_root(path, sizeof path);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &root) == ERROR_SUCCESS) {
        if (RegQueryValueExA(root, "ShowStatus", nullptr, &type, (LPBYTE)&v, &size) != ERROR_SUCCESS ||
            type != REG_DWORD)
            v = 0;
        RegCloseKey(root);
    }
    return v;
}

// The fallback: a Yes/No/Cancel question on the current setting.
void ask_rwup(vrm_port *p)
{
    int on = vrm_flag(p->block->rwup);
    std::string q = vrm_string(171) + vrm_string(on ? 172 : 173);
    // The default button matches the current setting: Yes when it is on, No when it is off. Cancel
    // changes nothing.
    int a = MessageBoxA(nullptr, q.c_str(), vrm_string(126).c_str(),
                        MB_YESNOCANCEL | MB_ICONQUESTION | (on ? 0u : MB_DEFBUTTON2));
    if (a == IDYES)
        vrm_set_flag(p->block->rwup, 1);
    else if (a == IDNO)
        vrm_set_flag(p->block->rwup, 0);
}

// Saves the block's current flag under the port's own registry key. It runs after a cancel too,
// and then writes the unchanged value.
void store_rwup(vrm_port *p)
{
    char path[300];
    vrm_monitor_root(path, sizeof path);
    std::string key = std::string(path) + "\\" + w32_wide_to_utf8(p->port_name);
    HKEY k;
    vrm_lock_ports();
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
        ERROR_SUCCESS) {
        DWORD v = vrm_flag(p->block->rwup);
        RegSetValueExA(k, "RWUP", 0, REG_DWORD, (const BYTE *)&v, sizeof v);
        RegCloseKey(k);
    }
    vrm_unlock_ports();
}

}  // namespace

void vrm_set_sheet_runner(vrm_sheet_runner r, void *ctx)
{
    runner = r;
    runner_ctx = ctx;
}

// The header lives on this stack frame, which works because SendMessageA returns only after the
// page has handled it.
void vrm_sheet_notify(HWND page, UINT code)
{
    vrm_nmhdr h = {page, 0, code};
    SendMessageA(page, WM_NOTIFY, 0, (LPARAM)&h);
}

// Returns FALSE only when the port is not found; a cancelled sheet or question still returns TRUE.
BOOL WINAPI VRM_configure_port(LPWSTR, HWND, LPWSTR name)
{
    vrm_lock_ports();
    vrm_port *p = vrm_find_port(name);
    vrm_unlock_ports();
    if (!p) {
        std::string text = "Couldn't find port " + (name ? w32_wide_to_utf8(name) : std::string());
        MessageBoxA(nullptr, text.c_str(), vrm_string(126).c_str(), MB_OK | MB_TASKMODAL | MB_ICONINFORMATION);
        return FALSE;
    }
    register_templates();
    // Nulls mark pages that could not be made, for the check and the clean-up below.
    HWND pages[3] = {};
    int count = 0;
    if (show_status_setting()) {
        pages[count++] = CreateDialogParamA(vrm_module(), MAKEINTRESOURCEA(VRM_DLG_SETTINGS_FULL), nullptr,
                                            settings_proc, (LPARAM)p);
        pages[count++] =
            CreateDialogParamA(vrm_module(), MAKEINTRESOURCEA(VRM_DLG_STATUS), nullptr, status_proc, (LPARAM)p);
        pages[count++] =
            CreateDialogParamA(vrm_module(), MAKEINTRESOURCEA(VRM_DLG_VERSION), nullptr, version_proc, (LPARAM)p);
    } else {
        pages[count++] =
            CreateDialogParamA(vrm_module(), MAKEINTRESOURCEA(VRM_DLG_SETTINGS), nullptr, settings_proc, (LPARAM)p);
    }
    // One failed page gives up the whole sheet in favour of the question.
    bool made = true;
    for (int i = 0; i < count; i++)
        made = made && pages[i];
    if (made && runner) {
        // Only the first page is activated here; switching pages afterwards is up to the runner.
        vrm_sheet_notify(pages[0], VRM_PSN_SETACTIVE);
        if (runner(pages, count, runner_ctx) == IDOK)
            for (int i = 0; i < count; i++)
                vrm_sheet_notify(pages[i], VRM_PSN_APPLY);
    } else {
        ask_rwup(p);
    }
    // Destroying the pages frees the settings state, so this must follow the apply notifications.
    for (int i = 0; i < count; i++)
        if (pages[i])
            DestroyWindow(pages[i]);
    store_rwup(p);
    return TRUE;
}
