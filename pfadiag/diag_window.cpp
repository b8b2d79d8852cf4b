// The diagnostics window: its 22 controls, "pfadiag.ini", the card list, the keyboard, the test
// buttons and the test thread that runs a button's script.
#include "pfadiag/pfadiag.h"
#include "vrant/vrant.h"
#include "vrant/vrant_ioctl.h"

#include <cstring>
#include <string>

// Builds the diagnostics window from one control table and the ini file, then turns clicks and
// keys into handler calls. Clicks arrive through the dialog procedure and Enter through the key
// handler; both end in the same dispatch by control index. A test button starts a worker thread
// that runs the button's script, while the button itself becomes the stop button. The main thread
// and the worker share the global state here: an atomic flag asks a script to stop, and a mutex
// guards the report text. A worker must be joined before another starts or the window goes away.
diag_program diag;

namespace {

const UINT WINDOW_TEMPLATE = 1401;
// Doubles as the fallback for a missing key, so an absent name and a caption spelled exactly like
// this both leave the button unnamed.
const char *const NO_NAME = "default_name";

void on_log_check(int, HWND);
void on_nothing(int, HWND) {}
void on_browse(int, HWND);
void on_test_button(int index, HWND) { diag_test_button_clicked(index); }
void on_detail(int, HWND);
void on_ok(int, HWND) { diag.quit = 1; }

}  // namespace

// Class, style, extended style, caption, x, y, w, h, handler, active, ini key, up, down, left, right.
const diag_control diag_control_table[DIAG_CONTROLS] = {
    {"STATIC", 0x50000000u, 0, "Select Card:", 2, 1.2, 19, 1.5, nullptr, 0, nullptr, 1, 1, 1, 1},
    {"COMBOBOX", 0x50210003u, 0, "", 22, 1, 30, 5, on_nothing, 1, nullptr, 1, 4, 3, 4},
    {"STATIC", 0x50000010u, 0, "", 1, 3.5, 62, 1, nullptr, 0, nullptr, 1, 4, 3, 4},
    {"BUTTON", 0x50010003u, 0, "Save log to disk:", 2, 4.5, 20, 1.5, on_log_check, 1, nullptr, 1, 10, 1, 4},
    {"EDIT", 0x58810080u, 0x200u, "C:\\ErrorLog.txt", 22, 4.5, 30, 1.5, on_nothing, 1, nullptr, 1, 12, 3, 10},
    {"BUTTON", 0x58010000u, 0, "Browse...", 52, 4.5, 10, 1.5, on_browse, 1, nullptr, 3, 10, 4, 10},
    {"STATIC", 0x50000010u, 0, "", 1, 7, 62, 1, nullptr, 0, nullptr, 3, 10, 4, 10},
    {"STATIC", 0x50000000u, 0, "", 2, 8.2, 10, 1.5, nullptr, 0, nullptr, 3, 10, 4, 10},
    {PROGRESS_CLASSA, 0x50000000u, 0, "Test progress", 2, 8, 60, 1.5, nullptr, 0, nullptr, 3, 10, 4, 10},
    {"STATIC", 0x50000010u, 0, "", 1, 10.5, 62, 1, nullptr, 0, nullptr, 3, 10, 4, 10},
    {"BUTTON", 0x50010000u, 0, "", 2, 11.5, 18, 1.5, on_test_button, 0, "button1", 3, 13, 4, 11},
    {"BUTTON", 0x50010000u, 0, "", 23, 11.5, 18, 1.5, on_test_button, 0, "button2", 3, 14, 10, 12},
    {"BUTTON", 0x50010000u, 0, "", 44, 11.5, 18, 1.5, on_test_button, 0, "button3", 4, 15, 11, 13},
    {"BUTTON", 0x50010000u, 0, "", 2, 14, 18, 1.5, on_test_button, 0, "button4", 10, 16, 12, 14},
    {"BUTTON", 0x50010000u, 0, "", 23, 14, 18, 1.5, on_test_button, 0, "button5", 11, 17, 13, 15},
    {"BUTTON", 0x50010000u, 0, "", 44, 14, 18, 1.5, on_test_button, 0, "button6", 12, 18, 14, 16},
    {"BUTTON", 0x50010000u, 0, "", 2, 16.5, 18, 1.5, on_test_button, 0, "button7", 13, 20, 15, 17},
    {"BUTTON", 0x50010000u, 0, "", 23, 16.5, 18, 1.5, on_test_button, 0, "button8", 14, 20, 16, 18},
    {"BUTTON", 0x50010000u, 0, "", 44, 16.5, 18, 1.5, on_test_button, 0, "button9", 15, 21, 17, 20},
    {"STATIC", 0x50001000u, 0, "Press a button to begin testing.", 1, 19, 62, 14.5, nullptr, 0, nullptr, 16, 20,
     18, 20},
    {"BUTTON", 0x50010000u, 0, "Detail", 2, 34, 18, 1.5, on_detail, 1, nullptr, 16, 20, 18, 21},
    {"BUTTON", 0x50010000u, 0, "OK", 44, 34, 18, 1.5, on_ok, 1, nullptr, 18, 21, 20, 21},
};

namespace {

// Reads the file afresh on each call, through the path now in diag.ini_path. A value over 299
// characters is cut short.
std::string profile(const char *section, const char *key, const char *def)
{
    char buf[300];
    GetPrivateProfileStringA(section, key, def, buf, sizeof buf, diag.ini_path);
    return buf;
}

void box(const char *text, const char *caption, UINT icon)
{
    MessageBoxA(diag.window, text, caption, MB_SETFOREGROUND | icon);
}

void card_entry(const char *text, int value)
{
    // Entries past the sixteenth are dropped before the list box is touched, so list position and
    // card_values index stay equal; diag_selected_slot depends on that.
    if (diag.card_count >= (int)(sizeof diag.card_values / sizeof diag.card_values[0]))
        return;
    SendDlgItemMessageA(diag.window, DIAG_CTL_CARD, CB_ADDSTRING, 0, (LPARAM)text);
    diag.card_values[diag.card_count++] = value;
}

void on_log_check(int, HWND)
{
    // Takes the state from the check box rather than toggling, so it can be called at any time to
    // bring the path field and Browse button back in line.
    int on = IsDlgButtonChecked(diag.window, DIAG_CTL_LOG_CHECK) == BST_CHECKED;
    EnableWindow(GetDlgItem(diag.window, DIAG_CTL_LOG_PATH), on);
    EnableWindow(GetDlgItem(diag.window, DIAG_CTL_BROWSE), on);
}

void on_browse(int, HWND)
{
    char path[260];
    GetDlgItemTextA(diag.window, DIAG_CTL_LOG_PATH, path, sizeof path);
    // The callback edits path in place. With no callback, or a zero result, the field keeps its
    // text.
    if (diag.browse && diag.browse(path, sizeof path))
        SetDlgItemTextA(diag.window, DIAG_CTL_LOG_PATH, path);
}

void on_detail(int, HWND)
{
    diag.detail = !diag.detail;
    // The caption names what the next press will do, not the present mode.
    SetDlgItemTextA(diag.window, DIAG_CTL_DETAIL, diag.detail ? "Less Detail" : "More Detail");
}

INT_PTR CALLBACK window_proc(HWND, UINT msg, WPARAM wp, LPARAM)
{
    if (msg == WM_COMMAND) {
        UINT code = HIWORD(wp);
        // In Win32 terms these are a button click, a combo box selection change and an edit field
        // losing focus. The last two reach on_nothing for the card list and log path.
        if (code == 0 || code == 1 || code == 0x200)
            diag_command(LOWORD(wp));
        return 1;
    }
    return msg == WM_INITDIALOG;
}

// Every active control enabled (or every one but the running button disabled).
void enable_controls(int on, int except)
{
    // Leaves diag.active alone: that array says whether a control takes part at all, while the
    // window's enabled state says whether it can be used right now.
    for (int i = 0; i < DIAG_CONTROLS; i++)
        if (diag.active[i] && i != except)
            EnableWindow(GetDlgItem(diag.window, i), on);
}

}  // namespace

int diag_windows_nt(void)
{
    OSVERSIONINFOA v{};
    // GetVersionExA fails unless the size is filled in first.
    v.dwOSVersionInfoSize = sizeof v;
    return GetVersionExA(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

void diag_reset(void)
{
    // Join and destroy come before the lock is taken, because the test thread takes the same lock
    // and would otherwise never finish. They also come before the library pointer and card flags
    // are reset, while the cleanup can still use them.
    diag_wait_test();
    if (diag.window)
        diag_window_destroy();
    std::lock_guard<std::mutex> g(diag.lock);
    if (diag.log)
        fclose(diag.log);
    diag.log = nullptr;
    // The leading ".\" matters: the profile functions look for a bare file name in the Windows
    // directory, not the current one.
    snprintf(diag.ini_path, sizeof diag.ini_path, ".\\pfadiag.ini");
    memset(diag.active, 0, sizeof diag.active);
    diag.focus = DIAG_CTL_CARD;
    diag.detail = 0;
    diag.running.store(0);
    diag.quit = 0;
    snprintf(diag.stop_caption, sizeof diag.stop_caption, "Stop Test");
    diag.running_button = -1;
    diag.saved_caption[0] = 0;
    diag.window_title[0] = diag.driver_title[0] = 0;
    diag.card_count = 0;
    diag.progress_range = diag.progress_pos = diag.last_progress = 0;
    diag.pump = nullptr;
    diag.browse = nullptr;
    diag.lib = &diag_real_library;
    diag.panel[0] = diag.errors[0] = 0;
    diag.onerror_index = -1;
    diag.onerror_param[0] = 0;
    diag.card_open = 0;
    diag.lib_started = 0;
    diag.vendor_id = VRANT_PCI_VENDOR;
}

void diag_read_ini(const char *path, diag_ini *ini)
{
    // Uses the path argument and never diag.ini_path, so a file can be read without changing
    // program state.
    auto get = [path](const char *section, const char *key, const char *def, char *out, size_t room) {
        GetPrivateProfileStringA(section, key, def, out, (DWORD)room, path);
    };
    get("button", "stop_name", "Stop Test", ini->stop_caption, sizeof ini->stop_caption);
    for (int k = 0; k < 9; k++) {
        char key[32];
        snprintf(key, sizeof key, "button%d_name", k + 1);
        get("button", key, NO_NAME, ini->name[k], sizeof ini->name[k]);
        // Only the name decides whether a button shows; an empty script list is reported when the
        // button is pressed.
        ini->named[k] = strcmp(ini->name[k], NO_NAME) != 0;
        snprintf(key, sizeof key, "button%d_list", k + 1);
        get("button", key, "", ini->list[k], sizeof ini->list[k]);
    }
    get("special", "window_title", "Brevander - Diagnostics", ini->window_title, sizeof ini->window_title);
    get("special", "driver_title", "Brevander", ini->driver_title, sizeof ini->driver_title);
    char mode[64];
    get("special", "secret_mode", "default_stat", mode, sizeof mode);
    // Any value but the default word turns detail on, even an empty one.
    ini->detail = strcmp(mode, "default_stat") != 0;
}

int diag_card_list(void)
{
    // Without administrator rights on NT the device is not tried at all. The placeholder entry has
    // value -1, and returning 1 still lets the window open.
    if (diag_windows_nt() && !IsUserAnAdmin()) {
        box("You are not in the 'Administrators' group.\nLimited testing only.", "Warning", MB_ICONWARNING);
        card_entry("Not available", -1);
        return 1;
    }
    // Zero access rights are enough to send control codes to a device without reading or writing
    // it.
    HANDLE h = CreateFileA(VRANT_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    uint32_t need = 0;
    uint32_t *mem = nullptr;
    int ok = 1;
    if (h != INVALID_HANDLE_VALUE) {
        mem = (uint32_t *)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!mem) {
            CloseHandle(h);
            box("Not enough memory to check board", "Error", MB_ICONERROR);
            return 0;
        }
        // The sizing call (no buffer) fails by design; the size word holds the answer either way.
        uint32_t block[2] = {0, w32_addr32(mem)};
        DWORD got = 0;
        // Stays zero if the driver writes no answer, which then counts as no driver below.
        mem[0] = 0;
        DeviceIoControl(h, VRANT_GET_PCI_STAT, block, sizeof block, nullptr, 0, &got, nullptr);
        need = mem[0];
        // The names start 16 bytes into the 4096-byte page, after the size word, and take 16 bytes
        // each. So at most 4080 bytes fit, or 255 records; a larger or uneven size is treated as
        // no answer.
        if (need > 4096 - 16 || need % 16)
            need = 0;
        if (need) {
            mem[0] = need;
            // The second call passes the address four words in, so the names land behind the size
            // word.
            block[0] = w32_addr32(mem + 4);
            ok = DeviceIoControl(h, VRANT_GET_PCI_STAT, block, sizeof block, nullptr, 0, &got, nullptr);
        }
        CloseHandle(h);
    }
    if (!ok) {
        char why[256] = "";
        FormatMessageA(0x1000, nullptr, GetLastError(), 0, why, sizeof why, nullptr);
        VirtualFree(mem, 0, MEM_RELEASE);
        box(why, "Error", MB_ICONERROR);
        return 0;
    }
    // Reached when the device did not open, gave no size or gave an unusable one. This is a
    // warning, not a failure: the loop below then runs zero times.
    if (!need) {
        char text[300];
        snprintf(text, sizeof text, "The %s driver is not loaded.\nLimited testing only.", diag.driver_title);
        box(text, "Warning", MB_ICONWARNING);
        card_entry("Not available", -1);
    }
    for (uint32_t i = 0; i < need / 16; i++) {
        char name[13] = {};
        // Copies 12 of the 16 bytes into a zeroed 13-byte array, so the name is terminated even if
        // the driver's is not. With need = 32, the records start at bytes 16 and 32 of the page.
        memcpy(name, (const char *)(mem + 4 + 4 * i), 12);
        int number = 0;
        // Records whose name is not "slot" plus a number are left out of the list.
        if (sscanf(name, "slot%d", &number) != 1)
            continue;
        char text[40];
        snprintf(text, sizeof text, diag_windows_nt() ? "Port PFA%d:" : "PCI slot %d:", number);
        card_entry(text, number);
    }
    if (mem)
        VirtualFree(mem, 0, MEM_RELEASE);
    return 1;
}

int diag_window_create(const char *ini_path)
{
    if (ini_path)
        snprintf(diag.ini_path, sizeof diag.ini_path, "%s", ini_path);
    // The table's places are in average character widths across and line heights down of the
    // window's font: 4 and 8 dialog units.  The window is 65 by 38 of them.
    static w32_dlg_control controls[DIAG_CONTROLS];
    static int registered;
    // The template is registered once per process; later windows reuse it.
    if (!registered) {
        for (int i = 0; i < DIAG_CONTROLS; i++) {
            const diag_control &c = diag_control_table[i];
            // For example, the card list at 22, 1 sized 30 by 5 becomes 88, 8 sized 120 by 40
            // dialog units.
            controls[i] = w32_dlg_control{i, c.cls, c.caption, 0, 0, c.style, c.x * 4, c.y * 8, c.w * 4, c.h * 8};
        }
        w32_dialog_template_add(GetModuleHandleA(nullptr), WINDOW_TEMPLATE, controls, DIAG_CONTROLS, 65 * 4, 38 * 8);
        registered = 1;
    }
    diag.window = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(WINDOW_TEMPLATE), nullptr,
                                     window_proc, 0);
    if (!diag.window)
        return 0;
    diag_ini ini;
    diag_read_ini(diag.ini_path, &ini);
    snprintf(diag.stop_caption, sizeof diag.stop_caption, "%s", ini.stop_caption);
    for (int i = 0; i < DIAG_CONTROLS; i++) {
        const diag_control &c = diag_control_table[i];
        HWND w = GetDlgItem(diag.window, i);
        diag.active[i] = c.active;
        if (c.key) {
            // Maps control 10 to name[0] and control 18 to name[8]. An unnamed button is hidden
            // and inactive, so the keyboard and enable_controls pass over it.
            int k = i - DIAG_CTL_BUTTON1;
            SetWindowTextA(w, ini.name[k]);
            ShowWindow(w, ini.named[k] ? SW_SHOW : SW_HIDE);
            diag.active[i] = ini.named[k];
        }
    }
    EnableWindow(GetDlgItem(diag.window, DIAG_CTL_LOG_PATH), FALSE);
    EnableWindow(GetDlgItem(diag.window, DIAG_CTL_BROWSE), FALSE);
    diag.detail = ini.detail;
    SetDlgItemTextA(diag.window, DIAG_CTL_DETAIL, diag.detail ? "Less Detail" : "More Detail");
    snprintf(diag.window_title, sizeof diag.window_title, "%s", ini.window_title);
    SetWindowTextA(diag.window, diag.window_title);
    snprintf(diag.driver_title, sizeof diag.driver_title, "%s", ini.driver_title);
    // Must follow the driver title, which its warning text shows, and the window's creation, since
    // it fills a control.
    if (!diag_card_list()) {
        diag_window_destroy();
        return 0;
    }
    SendDlgItemMessageA(diag.window, DIAG_CTL_CARD, CB_SETCURSEL, 0, 0);
    diag.progress_range = diag.progress_pos = 0;
    diag.focus = DIAG_CTL_CARD;
    return 1;
}

void diag_window_destroy(void)
{
    // The worker uses the window's controls until its last step, so it is joined before the window
    // is destroyed. A running script is waited for, not told to stop.
    diag_wait_test();
    diag_release();
    if (diag.window)
        DestroyWindow(diag.window);
    diag.window = nullptr;
    diag.card_count = 0;
}

int diag_selected_slot(void)
{
    if (!diag.window)
        return -1;
    LRESULT sel = SendDlgItemMessageA(diag.window, DIAG_CTL_CARD, CB_GETCURSEL, 0, 0);
    // The result -1 covers no window, no selection and the "Not available" entry alike.
    if (sel < 0 || sel >= diag.card_count)
        return -1;
    return diag.card_values[sel];
}

void diag_command(int index)
{
    // Labels and separators have no handler, so an index naming one is ignored.
    if (index < 0 || index >= DIAG_CONTROLS || !diag_control_table[index].handler)
        return;
    diag_control_table[index].handler(index, diag.window ? GetDlgItem(diag.window, index) : nullptr);
}

int diag_focusable(int index)
{
    if (index < 0 || index >= DIAG_CONTROLS || !diag.active[index])
        return 0;
    // Before a window exists, the active flag alone decides.
    return !diag.window || IsWindowEnabled(GetDlgItem(diag.window, index));
}

int diag_next_tab(int from, int backward)
{
    for (int k = 1; k <= DIAG_CONTROLS; k++) {
        // The second remainder handles negative values: going back 2 from control 1 gives -1,
        // which wraps to 21, the OK button. The last step lands on the start itself.
        int i = ((from + (backward ? -k : k)) % DIAG_CONTROLS + DIAG_CONTROLS) % DIAG_CONTROLS;
        if (diag_focusable(i))
            return i;
    }
    return from;
}

// The neighbour in the key's direction, following the chain past controls that cannot take the
// focus; the chain is bounded, so a ring of inactive controls leaves the focus where it was.
int diag_next_arrow(int from, int key)
{
    int at = from;
    for (int k = 0; k < DIAG_CONTROLS; k++) {
        const diag_control &c = diag_control_table[at];
        int next = key == DIAG_KEY_UP ? c.up : key == DIAG_KEY_DOWN ? c.down : key == DIAG_KEY_LEFT ? c.left : c.right;
        // A control that names itself as neighbour marks the edge. Down from the log check box (3)
        // with all test buttons inactive goes 10, 13, 16, then stops at Detail (20).
        if (next == at)
            return from;
        if (diag_focusable(next))
            return next;
        at = next;
    }
    return from;
}

void diag_key(int key, int shift)
{
    // While a script runs only its own button is enabled, so focus elsewhere ignores every key,
    // Tab included. Enter on the running button stops it.
    if (!diag_focusable(diag.focus))
        return;
    if (key == DIAG_KEY_TAB)
        diag.focus = diag_next_tab(diag.focus, shift);
    else if (key == DIAG_KEY_ENTER)
        diag_command(diag.focus);
    else if (key == DIAG_KEY_UP || key == DIAG_KEY_DOWN || key == DIAG_KEY_LEFT || key == DIAG_KEY_RIGHT)
        diag.focus = diag_next_arrow(diag.focus, key);
}

void diag_test_button_clicked(int index)
{
    HWND w = GetDlgItem(diag.window, index);
    if (diag.running.load()) {
        if (index == diag.running_button) {
            // This only asks the script to stop. The button is disabled until the worker has
            // cleaned up and enables it again.
            diag.running.store(0);
            EnableWindow(w, FALSE);
        }
        return;
    }
    // A finished thread stays joinable, and assigning over a joinable std::thread ends the
    // program, so the previous one is joined first.
    diag_wait_test();
    diag.running.store(1);
    diag.running_button = index;
    // The caption must be saved before the stop caption replaces it; the worker puts it back at
    // the end.
    GetWindowTextA(w, diag.saved_caption, sizeof diag.saved_caption);
    SetWindowTextA(w, diag.stop_caption);
    enable_controls(0, index);
    // Started last, because the worker relies on the flag, button index and saved caption set
    // above.
    diag.test_thread = std::thread(diag_test_thread, index);
}

void diag_wait_test(void)
{
    // Joining an empty thread object throws, hence the test. Must not be called on the test thread
    // itself or with diag.lock held.
    if (diag.test_thread.joinable())
        diag.test_thread.join();
}

void diag_test_thread(int button)
{
    diag_reports_clear();
    {
        std::lock_guard<std::mutex> g(diag.lock);
        diag.progress_pos = 0;
    }
    diag.last_progress = 0;
    int log_ok = 1;
    if (IsDlgButtonChecked(diag.window, DIAG_CTL_LOG_CHECK) == BST_CHECKED) {
        char path[260];
        GetDlgItemTextA(diag.window, DIAG_CTL_LOG_PATH, path, sizeof path);
        if (!diag_log_open(path)) {
            box("Unable to open Error Log file.", "Error", MB_ICONERROR);
            // The script is skipped when the log was asked for but cannot be opened; the cleanup
            // at the end still runs.
            log_ok = 0;
        }
    }
    if (log_ok) {
        std::string key = std::string(diag_control_table[button].key) + "_list";
        // Read at each press, so an edited script path takes effect without reopening the window.
        // Button 1 looks up "button1_list".
        std::string path = profile("button", key.c_str(), "");
        if (path.empty()) {
            std::string text = "pfadiag.ini is corrupt or mislocated. (Could not find key " + key + ")";
            box(text.c_str(), "Error", MB_ICONERROR);
        } else if (DIAG_execute_script(path.c_str(), "testing", button)) {
            diag_report_message("Test OK.");
        } else if (diag_release(), diag.running.load()) {
            // A failed script has its library and board released first. The flag is still 1 only
            // if nobody pressed stop, so a stopped script ends without an error box.
            std::string errors;
            {
                std::lock_guard<std::mutex> g(diag.lock);
                // Copied so that the lock is not held while the box is open.
                errors = diag.errors;
            }
            box(errors.c_str(), "Error", MB_ICONERROR);
        }
    }
    diag.running.store(0);
    diag_log_close();
    HWND w = GetDlgItem(diag.window, button);
    SetWindowTextA(w, diag.saved_caption);
    diag.running_button = -1;
    // The index -1 matches no control, so the stop button comes back too.
    enable_controls(1, -1);
    // The call above also enabled the log path and Browse; this disables them again if logging is
    // unchecked.
    on_log_check(DIAG_CTL_LOG_CHECK, nullptr);
}
