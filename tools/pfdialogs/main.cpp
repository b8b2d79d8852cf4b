// pfdialogs: writes a picture (PNG) of every dialog and message box the system's programs show a
// user, in each of the six languages, as the Win32 stand-in lays them out.
//
//   pfdialogs [--out DIR] [--lang en|de|fr|es|it|ja]...
//
// The printer driver's document sheet (its five pages, the about box, the hidden dialog and a
// constraint box) is opened for the machine's copier printer ("Plenfold Copier" on the default
// machine, PLENFOLD_MACHINE names another), the scanner source's main dialog, copier-status box,
// Advanced Settings and About box as an application enables it, the port monitor's three pages (ConfigurePort with
// the status pages asked for, under a registry root of the tool's own that it removes again), the
// monitor's own boxes (a job that failed to render, the copier calling for the operator), its
// ConfigurePort boxes and its boxes when its sub-process cannot start, and the diagnostics window with a sample "pfadiag.ini" and its start-up
// warning.  The installation tools (vrinst, vrm_rm, vrm_reg and the co-installer vrant5di) are run
// on throw-away machines (temporary folders, removed afterwards; one with a copy of this machine's
// registry, for its printer on the monitor's port) and their boxes drawn as they are shown.
// Files are named PROGRAM-DIALOG-LANG.png (a tool's boxes PROGRAM-SCENE-N-LANG.png); the
// diagnostics program has English texts only (the monitor's status and version pages too).
// Nothing on the machine is changed but what the system and the driver write whenever they start
// (the hardware resource map, the driver's forms): the sheets are closed without applying, the
// monitor's settings go under a registry root removed again, and the language is this process's
// own.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "pfadiag/pfadiag.h"
#include "include/pfvra11/pf_error.h"
#include "include/pfvra11/pf_start.h"
#include "pfvra/os/os.h"
#include "pfzlv/sheets/pui_entry.h"
#include "platform/setupapi/sa_coinst.h"
#include "platform/setupapi/sa_service.h"
#include "platform/setupapi/sa_token.h"
#include "platform/spooler/spooler.h"
#include "platform/spooler/spl_monitor.h"
#include "platform/twain/tw_dsm.h"
#include "platform/win32/win32.h"
#include "qscan/qs_job.h"
#include "qscan/qs_watch.h"
#include "qscan/qscan.h"
#include "setup/setup_tools.h"
#include "vrm/vrm.h"
#include "vrm/vrm_pages.h"
#include "tools/pfdialogs/dlg_cairo.h"

namespace fs = std::filesystem;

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
    std::string scene;   // names the boxes of a run of a program ("" : box1, box2, ...)
    bool quiet = false;  // boxes of a run that only sets the scene are not drawn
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
        if (out.quiet)
            return;
        ++out.boxes;
        save(dlg_cairo::picture(nullptr, box),
             out.scene.empty() ? "box" + std::to_string(out.boxes) : out.scene + "-" + std::to_string(out.boxes));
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
        // The copier-status box as the watcher shows it when the copier runs out of toner during
        // a scan.
        qs_status_box_show(status_match("printer-mode: ready\noperator-detail: no-toner\n", false,
                                        qs_status_pattern_count),
                           true);
        save_dialog(qs_status_box_state().window, "1011-no-toner");
        qs_status_box_close();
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

// The monitor's registry root of the tool's own: gone again afterwards, with the key above it when
// that was made for it.
struct own_root {
    const char *path = "Software\\Monitors\\pfdialogs", *parent = "Software\\Monitors";
    bool parent_was_there;
    own_root()
    {
        HKEY k;
        parent_was_there = RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent, 0, KEY_READ, &k) == ERROR_SUCCESS;
        if (parent_was_there)
            RegCloseKey(k);
        sa_delete_tree(HKEY_LOCAL_MACHINE, path);
    }
    ~own_root() { sa_delete_tree(HKEY_LOCAL_MACHINE, parent_was_there ? path : parent); }
};

// The port monitor under a registry root of its own (removed afterwards): ConfigurePort for its
// first port shows the settings page, and with "ShowStatus" set all three pages.
void monitor_pages(void)
{
    out.program = "vrm";
    out.boxes = 0;
    own_root own;
    const char *root = own.path;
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
}

// The port monitor's own box (built as a dialog of its own, not the system's message box), drawn
// as it is shown.
int monitor_box(const char *text, const char *title, int with_cancel, DWORD)
{
    w32_dialog_view v = vrm_box_view(text, title, with_cancel, GetUserDefaultLangID());
    save(dlg_cairo::picture(&v, nullptr), out.scene);
    return IDOK;
}

// The monitor's boxes: the box of a job that failed to render and the copier's call for the
// operator (its own box, with the texts the sub-process and the status thread give it), and the
// system boxes of ConfigurePort: an unknown port, and the question it asks when no property sheet
// can be shown (the registry root of the tool's own, removed afterwards).
void monitor_boxes(void)
{
    out.program = "vrm";
    vrm_set_box_hook(monitor_box);
    out.scene = "rendering-error";
    vrm_message_box(vrm_composition_text("alice", "Quarterly report.doc",
                                         "Automatic duplexing from the stack bypass is not permitted\r").c_str(),
                    vrm_box_title(0).c_str(), 0);
    out.scene = "operator";
    vrm_message_box(vrm_status_detail_text("printer-mode: operator\n"
                                           "operator-detail: insert-paper:A4:plain:stack-bypass:portrait\n",
                                           "operator-detail:")
                        .c_str(),
                    vrm_box_title(0).c_str(), 1);
    vrm_set_box_hook(nullptr);
    own_root own;
    spl_monitor mon = {};
    if (spl_monitor_load(&mon, nullptr, InitializePrintMonitor, own.path) != 1) {
        fprintf(stderr, "pfdialogs: the port monitor does not start\n");
        out.failed++;
        return;
    }
    const MONITOR &m = mon.table->Monitor;
    out.scene = "no-port";
    out.boxes = 0;
    std::u16string unknown = u"PFA9:";
    m.pfnConfigurePort(nullptr, nullptr, (LPWSTR)unknown.c_str());
    std::vector<BYTE> ports(4096);
    DWORD need = 0, count = 0;
    out.scene = "high-performance";
    out.boxes = 0;
    if (m.pfnEnumPorts(nullptr, 1, ports.data(), (DWORD)ports.size(), &need, &count) && count)
        m.pfnConfigurePort(nullptr, nullptr, ((PORT_INFO_1W *)(void *)ports.data())->pName);
    out.scene.clear();
    vrm_monitor_shutdown();
}

// The system boxes the port monitor's sub-process shows when it cannot start: the library does not
// start, and the card is refused (then the library's own text, here its text for a card driver
// that cannot be opened, read from its message file by the library started for it and ended
// again: nothing else in this tool starts it).
void monitor_start_failures(void)
{
    out.program = "vrm";
    out.boxes = 0;
    out.scene = "no-interpreter";
    vrm_start_failure_box(122);
    out.scene = "no-hardware";
    out.boxes = 0;
    vrm_start_failure_box(123);
    int started = PF_init(0);
    PF_error_issue(OS_ERR_OPEN);
    vrm_error_box(PF_error());
    PF_clear_error();
    if (started)
        PF_exit();
    out.scene.clear();
}

// A throw-away machine for the installation tools: a temporary folder with the keys every Windows
// machine has, 64 MB of memory and a folder holding the installer's INF and the files it copies,
// made the current folder.  The registry of the machine the tool runs on is copied in when asked
// (its printers, on the monitor's ports).  Removed again when done.
struct scratch_machine {
    std::string dir, cwd = fs::current_path();
    explicit scratch_machine(const std::string &registry_from)
    {
        std::string tmpl = (fs::temp_directory_path() / "pfdialogs-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            return;
        dir = tmpl;
        w32_machine_create(dir.c_str());
        if (!registry_from.empty())
            fs::copy_file(registry_from, dir + "/registry/HKLM.reg", fs::copy_options::overwrite_existing);
        std::ofstream(dir + "/board.ini") << "[machine]\nmemory_mb=64\n";
        w32_machine_set(dir.c_str());
        for (const char *path : {MM_KEY, MM_RUN_KEY, SPL_MONITORS_KEY, SPL_PRINTERS_KEY, SA_SERVICES_KEY,
                                 "System\\CurrentControlSet\\Control\\Print\\Ports\\PFA0:"}) {
            HKEY k;
            if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) == 0)
                RegCloseKey(k);
        }
        fs::create_directories(dir + "/media");
        std::ofstream(dir + "/media/vra.inf") << "[Version]\nSignature=\"$Windows NT$\"\n\n"
                                                 "[DestinationDirs]\nDefaultDestDir = 11\nBRVA_Driver = 12\n\n"
                                                 "[BRVA_Inst]\nCopyFiles = BRVA_Driver, BRVA_Monitor\n\n"
                                                 "[BRVA_Driver]\nvrant.sys\n\n[BRVA_Monitor]\nVRM.DLL\n\n"
                                                 "[BRVA_Inst.Services]\nAddService = VRABoard, 0x2, BRVA_Service\n\n"
                                                 "[BRVA_Service]\nDisplayName = \"Card driver\"\nServiceType = 1\n"
                                                 "StartType = 3\nErrorControl = 1\nServiceBinary = %12%\\vrant.sys\n";
        std::ofstream(dir + "/media/vrant.sys") << "driver";
        std::ofstream(dir + "/media/VRM.DLL") << "monitor";
        if (chdir((dir + "/media").c_str()) != 0)
            fprintf(stderr, "pfdialogs: cannot enter %s/media\n", dir.c_str());
    }
    ~scratch_machine()
    {
        if (chdir(cwd.c_str()) != 0)
            fprintf(stderr, "pfdialogs: cannot go back to %s\n", cwd.c_str());
        w32_machine_set(nullptr);
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};

// The monitor's system box when a port opens and its sub-process cannot be started, as the port's
// launcher shows it: on a throw-away machine without the program (closing the port waits for the
// launcher, so the box is drawn by then).
void monitor_no_subprocess(void)
{
    scratch_machine m("");
    out.program = "vrm";
    out.scene = "no-subprocess";
    out.boxes = 0;
    w32_msgbox_reset();
    spl_monitor mon = {};
    if (spl_monitor_load(&mon, nullptr, InitializePrintMonitor, SETUP_MONITOR_KEY) != 1) {
        fprintf(stderr, "pfdialogs: the port monitor does not start\n");
        out.failed++;
        return;
    }
    const MONITOR &t = mon.table->Monitor;
    std::u16string name = u"PFA0:";
    HANDLE port = nullptr;
    if (t.pfnOpenPort((LPWSTR)name.c_str(), &port)) {
        for (int i = 0; i < 500 && w32_msgbox_shown().empty(); i++)
            Sleep(10);
        t.pfnClosePort(port);
    }
    vrm_monitor_shutdown();
    spl_monitor_unload(&mon);
    out.scene.clear();
}

// One run of an installation tool with the user's answers; its boxes are pictures named
// PROGRAM-SCENE-N.
void run_tool(const char *program, const char *scene, int (*tool)(void), std::vector<int> answers)
{
    out.program = program;
    out.scene = scene;
    out.boxes = 0;
    w32_msgbox_script(answers);
    tool();
    out.scene.clear();
}

int install_device(void)
{
    return (int)sa_call_coinstaller(VraDevCoInstaller, DIF_INSTALLDEVICE, 0);
}

void set_dword(const char *key, const char *name, DWORD v)
{
    HKEY k;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) == 0) {
        setup_write_dword(k, name, v);
        RegCloseKey(k);
    }
}

// The installation tools' boxes: each tool run on a throw-away machine as a user meets it (asked,
// refused on a wrong system or without administrator rights, done), the logon tuner after a
// memory upgrade, with values to correct and without its keys, and the uninstaller with a printer
// still on the monitor's port.
void installer_boxes(const std::string &this_registry)
{
    {
        scratch_machine m("");
        w32_set_os_version(5);
        run_tool("vrinst", "install", vrinst_main, {IDOK, IDOK});
        set_dword(MM_KEY, MM_VALUE_SYSTEM_PAGES, MM_W2K_SYSTEM_PAGES);
        std::ofstream(m.dir + "/board.ini") << "[machine]\nmemory_mb=128\n";
        run_tool("vrm_reg", "memory-changed", vrm_reg_main, {IDOK, IDCANCEL});
        set_dword(MM_KEY, MM_VALUE_SYSTEM_PAGES, 0);
        run_tool("vrm_reg", "corrected", vrm_reg_main, {IDCANCEL});
        spl_monitor mon = {};
        if (spl_monitor_load(&mon, nullptr, InitializePrintMonitor, SETUP_MONITOR_KEY) == 1) {
            run_tool("vrm_rm", "remove", vrm_rm_main, {IDOK});
            vrm_monitor_shutdown();
            spl_monitor_unload(&mon);
        }
        run_tool("vrm_rm", "nothing-installed", vrm_rm_main, {});
        run_tool("vrm_reg", "registry-error", vrm_reg_main, {});
        run_tool("vrant5di", "install", install_device, {});
        w32_set_user_admin(0);
        run_tool("vrinst", "not-administrator", vrinst_main, {});
        run_tool("vrm_rm", "not-administrator", vrm_rm_main, {});
        w32_set_user_admin(1);
        HKEY k;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr) == 0) {
            RegSetValueExA(k, "CurrentVersion", 0, REG_SZ, (const BYTE *)"6.0", 4);
            RegCloseKey(k);
        }
        run_tool("vrinst", "wrong-system", vrinst_main, {});
        run_tool("vrm_rm", "wrong-system", vrm_rm_main, {});
        run_tool("vrm_reg", "wrong-system", vrm_reg_main, {});
    }
    {
        // A printer on the monitor's port blocks the removal.
        scratch_machine m(this_registry);
        w32_set_os_version(5);
        run_tool("vrinst", "no-inf", [] {
            int r = chdir("..");
            (void)r;
            return vrinst_main();
        }, {IDOK});
        if (chdir("media") != 0)
            fprintf(stderr, "pfdialogs: cannot enter the media folder\n");
        out.quiet = true;
        w32_msgbox_script({IDOK, IDOK});
        vrinst_main();
        out.quiet = false;
        spl_monitor mon = {};
        vrm_monitor_shutdown();
        if (spl_monitor_load(&mon, nullptr, InitializePrintMonitor, SETUP_MONITOR_KEY) == 1) {
            run_tool("vrm_rm", "printer-attached", vrm_rm_main, {IDOK});
            vrm_monitor_shutdown();
            spl_monitor_unload(&mon);
        }
    }
    sa_token_reset();
    w32_msgbox_reset();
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
    std::string registry = std::string(w32_machine_dir()) + "/registry/HKLM.reg";
    for (const language *l : chosen) {
        out.lang = l->code;
        w32_set_user_language(l->id);
        w32_set_acp(l->acp);
        driver_sheet("Plenfold Copier");
        scanner_dialogs();
        monitor_pages();
        monitor_boxes();
        monitor_start_failures();
        monitor_no_subprocess();
        installer_boxes(registry);
    }
    w32_dialog_set_watcher(nullptr, nullptr);
    DllInitialize(nullptr, DLL_PROCESS_DETACH, nullptr);
    prd_detach();
    printf("pfdialogs: %d pictures in %s\n", out.written, out.dir.c_str());
    return out.failed ? 1 : 0;
}
