// pfdialogs: writes a picture (PNG) of every dialog and message box the system's programs show a
// user, in each of the six languages, as the Win32 stand-in lays them out.
//
//   pfdialogs [--out DIR] [--lang en|de|fr|es|it|ja]...
//
// The printer driver's document sheet (its five pages, the about box, the hidden dialog and a
// constraint box) is opened for the machine's copier printer ("Plenfold Copier" on the default
// machine, PLENFOLD_MACHINE names another), the scanner source's main dialog, Advanced Settings
// and About box as an application enables it, the port monitor's three pages (ConfigurePort with
// the status pages asked for, under a registry root of the tool's own that it removes again) and
// the diagnostics window with a sample "pfadiag.ini" and its start-up warning.  Files are named PROGRAM-DIALOG-LANG.png; the
// diagnostics program has English texts only (the monitor's status and version pages too).
// Nothing on the machine is changed: the sheets are closed without applying and the language is
// this process's own.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "pfadiag/pfadiag.h"
#include "pfzlv/sheets/pui_entry.h"
#include "platform/setupapi/sa_service.h"
#include "platform/spooler/spl_monitor.h"
#include "platform/twain/tw_dsm.h"
#include "platform/win32/win32.h"
#include "qscan/qs_job.h"
#include "qscan/qscan.h"
#include "vrm/vrm.h"
#include "vrm/vrm_pages.h"
#include "tools/pfdialogs/dlg_cairo.h"

namespace {

struct language {
    const char *code;
    LANGID id;
    UINT acp;
};
const language languages[] = {{"en", W32_LANG_EN, 1252}, {"de", W32_LANG_DE, 1252}, {"fr", W32_LANG_FR, 1252},
                              {"es", W32_LANG_ES, 1252}, {"it", W32_LANG_IT, 1252}, {"ja", W32_LANG_JA, 932}};

// Where pictures go and what names them.
struct shots {
    std::string dir, program, lang;
    int boxes = 0;
    int written = 0;
    int failed = 0;
};
shots out;

void save(cairo_surface_t *s, const std::string &name)
{
    std::string path = out.dir + "/" + out.program + "-" + name + "-" + out.lang + ".png";
    if (dlg_cairo::write_png(s, path)) {
        out.written++;
    } else {
        fprintf(stderr, "pfdialogs: cannot write %s\n", path.c_str());
        out.failed++;
    }
    cairo_surface_destroy(s);
}

void save_dialog(HWND dlg, const std::string &name)
{
    w32_dialog_view v;
    if (w32_dialog_view_of(dlg, &v))
        save(dlg_cairo::picture(&v, nullptr), name);
}

// Modal dialogs as they open, message boxes as they are shown.
void watcher(HWND dlg, const w32_msgbox_record *box, void *)
{
    if (box) {
        save(dlg_cairo::picture(nullptr, box), "box" + std::to_string(++out.boxes));
        return;
    }
    w32_dialog_view v;
    if (w32_dialog_view_of(dlg, &v))
        save(dlg_cairo::picture(&v, nullptr), std::to_string(v.template_id));
}

// The user of the sheet: a picture of each page, the about box and the hidden dialog opened, a
// scale out of range typed to bring up the constraint box; then closed without applying.
void sheet_user(psui_sheet *s, void *)
{
    const struct {
        UINT id;
        const char *name;
    } pages[] = {{PUI_PAGE_PAPER, "2000-paper"},
                 {PUI_PAGE_FINISHING, "3000-finishing"},
                 {PUI_PAGE_LAYOUT, "4000-layout"},
                 {PUI_PAGE_GRAPHICS, "5000-graphics"},
                 {PUI_PAGE_FONTS, "6000-fonts"}};
    for (const auto &p : pages)
        save_dialog(psui_page(s, p.id), p.name);
    HWND paper = psui_page(s, PUI_PAGE_PAPER);
    w32_dialog_click(paper, 2072);
    w32_key_set(VK_CONTROL, 1);
    w32_key_set(VK_SHIFT, 1);
    w32_dialog_click(paper, 2518);
    w32_key_set(VK_CONTROL, 0);
    w32_key_set(VK_SHIFT, 0);
    psui_activate(s, PUI_PAGE_LAYOUT);
    w32_msgbox_script({IDNO});
    w32_dialog_type(psui_page(s, PUI_PAGE_LAYOUT), 4032, "5");
    psui_activate(s, PUI_PAGE_PAPER);
    psui_close(s);
}

void driver_sheet(const char *printer_name)
{
    out.program = "pfzlv2";
    out.boxes = 0;
    std::u16string name;
    for (const char *p = printer_name; *p; p++)
        name += (char16_t)(unsigned char)*p;
    HANDLE printer = nullptr;
    PRINTER_DEFAULTSW d = {nullptr, nullptr, PRINTER_ACCESS_USE};
    if (!OpenPrinterW((LPWSTR)name.c_str(), &printer, &d)) {
        fprintf(stderr, "pfdialogs: no printer \"%s\" on this machine\n", printer_name);
        out.failed++;
        return;
    }
    psui_set_runner(sheet_user, nullptr);
    std::vector<uint8_t> dm(8192);
    DrvDocumentProperties(nullptr, printer, (LPWSTR)name.c_str(), (DEVMODEW *)dm.data(), nullptr,
                          DM_PROMPT | DM_OUT_BUFFER);
    psui_set_runner(nullptr, nullptr);
    ClosePrinter(printer);
}

// The user of the scanner's modal dialogs: Advanced Settings opens the About box, then each
// closes as Cancel (nothing is stored).
void scanner_user(HWND dlg, void *)
{
    w32_dialog_view v;
    if (w32_dialog_view_of(dlg, &v) && v.template_id == 116)
        w32_dialog_click(dlg, 6);
    w32_dialog_click(dlg, IDCANCEL);
    w32_dialog_click(dlg, IDOK);
}

// The scanner's main dialog as an application enables the source with its user interface, its
// Advanced Settings and About box; then the source is closed.
void scanner_dialogs(void)
{
    out.program = "qscan";
    out.boxes = 0;
    TW_IDENTITY app{}, src{};
    app.Id = 7;
    app.ProtocolMajor = 1;
    app.ProtocolMinor = 9;
    src.Id = 12;
    tw_dsm_record_start();
    TW_USERINTERFACE ui{1, 0, nullptr};
    if (DS_Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &src) != TWRC_SUCCESS) {
        fprintf(stderr, "pfdialogs: the scanner source does not open\n");
        out.failed++;
        return;
    }
    if (DS_Entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui) == TWRC_SUCCESS && qs_job.dialog) {
        save_dialog(qs_job.dialog, "1010");
        w32_dialog_set_runner(scanner_user, nullptr);
        w32_dialog_click(qs_job.dialog, 8);
        w32_dialog_set_runner(nullptr, nullptr);
        DS_Entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    } else {
        fprintf(stderr, "pfdialogs: the scanner's dialog does not open\n");
        out.failed++;
    }
    DS_Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &src);
    tw_dsm_install(nullptr);
}

// The port monitor's pages: the sheet of three pages (settings, status, version), each drawn,
// then cancelled.
int port_pages(HWND *pages, int count, void *)
{
    for (int i = 0; i < count; i++) {
        w32_dialog_view v;
        if (pages[i] && w32_dialog_view_of(pages[i], &v))
            save_dialog(pages[i], std::to_string(v.template_id));
    }
    return IDCANCEL;
}

// The port monitor under a registry root of its own (removed afterwards): ConfigurePort for its
// first port shows the settings page, and with "ShowStatus" set all three pages.
void monitor_pages(void)
{
    out.program = "vrm";
    out.boxes = 0;
    const char *root = "Software\\Monitors\\pfdialogs";
    for (DWORD show_status : {0u, 1u}) {
        sa_delete_tree(HKEY_LOCAL_MACHINE, root);
        HKEY key;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, root, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == 0) {
            RegSetValueExA(key, "ShowStatus", 0, REG_DWORD, (const BYTE *)&show_status, sizeof show_status);
            RegCloseKey(key);
        }
        spl_monitor mon = {};
        if (spl_monitor_load(&mon, nullptr, InitializePrintMonitor, root) != 1) {
            fprintf(stderr, "pfdialogs: the port monitor does not start\n");
            out.failed++;
            break;
        }
        std::vector<BYTE> ports(4096);
        DWORD need = 0, count = 0;
        const MONITOR &m = mon.table->Monitor;
        if (m.pfnEnumPorts(nullptr, 1, ports.data(), (DWORD)ports.size(), &need, &count) && count) {
            vrm_set_sheet_runner(port_pages, nullptr);
            m.pfnConfigurePort(nullptr, nullptr, ((PORT_INFO_1W *)(void *)ports.data())->pName);
            vrm_set_sheet_runner(nullptr, nullptr);
        }
        vrm_monitor_shutdown();
    }
    sa_delete_tree(HKEY_LOCAL_MACHINE, root);
}

void diagnostics_window(void)
{
    out.program = "pfadiag";
    out.boxes = 0;
    std::string ini = out.dir + "/pfadiag.ini";
    FILE *f = fopen(ini.c_str(), "w");
    if (!f)
        return;
    fputs("[button]\nbutton1_name=Card\nbutton1_list=card.txt\nbutton2_name=Copier\nbutton2_list=copier.txt\n"
          "button3_name=Render\nbutton3_list=render.txt\nbutton4_name=Memory\nbutton4_list=memory.txt\n",
          f);
    fclose(f);
    diag_reset();
    if (diag_window_create(ini.c_str())) {
        save_dialog(diag.window, "window");
        diag_window_destroy();
    }
    remove(ini.c_str());
}

int usage(void)
{
    fprintf(stderr, "usage: pfdialogs [--out DIR] [--lang en|de|fr|es|it|ja]...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    out.dir = "dialogs";
    std::vector<const language *> chosen;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help"))
            return usage(), 0;
        if (i + 1 >= argc)
            return usage();
        if (!strcmp(argv[i], "--out")) {
            out.dir = argv[++i];
        } else if (!strcmp(argv[i], "--lang")) {
            const char *code = argv[++i];
            const language *l = nullptr;
            for (const language &x : languages)
                if (!strcmp(x.code, code))
                    l = &x;
            if (!l)
                return usage();
            chosen.push_back(l);
        } else {
            return usage();
        }
    }
    if (chosen.empty())
        for (const language &l : languages)
            chosen.push_back(&l);
    mkdir(out.dir.c_str(), 0777);
    prd_attach();
    DllInitialize(nullptr, DLL_PROCESS_ATTACH, nullptr);
    w32_dialog_set_watcher(watcher, nullptr);
    // The diagnostics window first: it looks for the card before the scanner's library takes it.
    for (const language *l : chosen)
        if (l->id == W32_LANG_EN) {
            out.lang = l->code;
            w32_set_user_language(l->id);
            diagnostics_window();
        }
    for (const language *l : chosen) {
        out.lang = l->code;
        w32_set_user_language(l->id);
        w32_set_acp(l->acp);
        driver_sheet("Plenfold Copier");
        scanner_dialogs();
        monitor_pages();
    }
    w32_dialog_set_watcher(nullptr, nullptr);
    DllInitialize(nullptr, DLL_PROCESS_DETACH, nullptr);
    prd_detach();
    printf("pfdialogs: %d pictures in %s\n", out.written, out.dir.c_str());
    return out.failed ? 1 : 0;
}
