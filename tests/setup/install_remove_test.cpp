// The installer, the uninstaller and the device co-installer: what each leaves on the machine, their
// failure paths and the steps they go on with.
#include "tests/setup/setup_rig.h"

#include <unistd.h>

#include <filesystem>

#include "platform/setupapi/sa_inf.h"
#include "platform/spooler/spl_admin.h"
#include "platform/spooler/spl_monitor.h"
#include "platform/spooler/spooler.h"
#include "vrm/vrm.h"

namespace fs = std::filesystem;

namespace {

// Runs the installer, the uninstaller and the co-installer against a simulated Windows machine and
// checks what they leave in its registry, system folder and service list. Vrinst lays out the
// media folder and the machine's starting values; VrmRm adds a loaded port monitor, so that the
// removal can find printers on its ports. A test scripts the answers to the message boxes, calls a
// tool's main function, then compares its exit code, the boxes shown and often a registry snapshot
// taken before. The boxes, user rights and Windows version are shared state that tests set between
// runs.
const int64_t MB = 1 << 20;

const char INF[] = R"([Version]
Signature="$Windows NT$"   ; the driver and the monitor

[DestinationDirs]
DefaultDestDir = 11
BRVA_Driver = 12

[BRVA_Inst]
CopyFiles = BRVA_Driver, BRVA_Monitor

[BRVA_Driver]
vrant.sys

[BRVA_Monitor]
VRM.DLL

[BRVA_Inst.Services]
AddService = VRABoard, 0x2, BRVA_Service

[BRVA_Service]
DisplayName = %BoardName%
ServiceType = 1
StartType = 3
ErrorControl = 1
ServiceBinary = %12%\vrant.sys

[Strings]
BoardName = "Card driver"
)";

// Runs the tools from a folder that holds the INF and the files it copies.
class Vrinst : public setup_test {
protected:
    std::string cwd, media;
    // The installer looks for its INF in the current folder, so the test process itself moves into
    // the media folder. With 64 MB of memory and a limit of 0x1000000 (16 MB) the figures expected
    // below are fixed; changing either one changes them.
    void SetUp() override
    {
        setup_test::SetUp();
        cwd = fs::current_path();
        media = machine.dir() + "/media";
        fs::create_directories(media);
        write_media("vra.inf", INF);
        write_media("vrant.sys", "driver");
        write_media("VRM.DLL", "monitor");
        ASSERT_EQ(chdir(media.c_str()), 0);
        memory_mb(64);
        set(MM_KEY, MM_VALUE_LOCK_LIMIT, 0x1000000);
        set(MM_KEY, MM_VALUE_SYSTEM_PAGES, 0);
        // Keys every Windows machine has.
        for (const char *path : {MM_RUN_KEY, SPL_MONITORS_KEY, SPL_PRINTERS_KEY, SA_SERVICES_KEY}) {
            HKEY k;
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
            RegCloseKey(k);
        }
    }
    // The current folder belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    void TearDown() override { ASSERT_EQ(chdir(cwd.c_str()), 0); }
    void write_media(const char *name, const std::string &text) { std::ofstream(media + "/" + name) << text; }
    std::string system_file(const char *name) { return machine.host((std::string("C:\\WINDOWS\\SYSTEM32\\") + name).c_str()); }
    static std::vector<std::string> captions()
    {
        std::vector<std::string> out;
        for (auto &b : w32_msgbox_shown())
            out.push_back(b.caption);
        return out;
    }
    // Gives 0 when the service cannot be opened or queried. No Windows service state has that
    // value, so a missing service cannot pass for a stopped or running one.
    static int service_state()
    {
        SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE s = OpenServiceA(m, SETUP_SERVICE, SERVICE_QUERY_STATUS);
        SERVICE_STATUS st{};
        int state = s && QueryServiceStatus(s, &st) ? (int)st.dwCurrentState : 0;
        if (s)
            CloseServiceHandle(s);
        CloseServiceHandle(m);
        return state;
    }
};

TEST_F(Vrinst, InstallsServiceMonitorPortsAndMemoryValues)
{
    // Four port keys stand ready before the installation, two of them with malformed names. PFA0:
    // and PFA12: have digits and then a final colon and must get RWUP; PFA1:x has text after the
    // colon and PFA: has no digit, so both must stay without it.
    for (const char *port : {"PFA0:", "PFA12:", "PFA1:x", "PFA:"})
        set((std::string(SETUP_MONITOR_KEY) + "\\" + port).c_str(), "Other", 7);
    // The order matters: the Windows 2000 run finds a machine without the product, the Windows NT
    // 4 run finds what the first one left and must cope with it.
    for (int os : {5, 4}) {
        w32_set_os_version(os);
        w32_msgbox_script({IDOK});
        EXPECT_EQ(vrinst_main(), VRINST_DONE);
        if (os == 5) {
            auto shown = w32_msgbox_shown();
            ASSERT_EQ(shown.size(), 2u);
            EXPECT_EQ(shown[0].text, setup_string("vrinst", 1));
            EXPECT_EQ(shown[0].caption, "Brevander Install");
            EXPECT_EQ(shown[1].text, setup_string("vrinst", 5));
            EXPECT_TRUE(fs::exists(system_file("drivers\\vrant.sys")));
            EXPECT_TRUE(fs::exists(system_file("VRM.DLL")));
            EXPECT_EQ(service_state(), (int)SERVICE_RUNNING);
            EXPECT_EQ(get(MM_KEY, MM_VALUE_SYSTEM_PAGES), 0) << "left for the logon tuner on Windows 2000";
        } else {
            // Second run: the service and the monitor are there; the values are tuned again.
            EXPECT_EQ(captions(), (std::vector<std::string>{"Brevander Install", "Service Installation failed",
                                                            "Brevander Install"}));
            // The page count follows from the lock limit: 33546240 bytes in pages of 4096 bytes
            // make 8190.
            EXPECT_EQ(get(MM_KEY, MM_VALUE_SYSTEM_PAGES), 33546240 / 4096);
        }
        // Half of 64 MB is 33554432 bytes; the limit expected is 8192 bytes, or two pages, below
        // that. Both runs must reach the same figure, although the second starts from a limit that
        // is already tuned.
        EXPECT_EQ(get(MM_KEY, MM_VALUE_LOCK_LIMIT), 33546240);
        EXPECT_EQ(get(MM_PRODUCT_KEY, MM_VALUE_OLD_LOCK_LIMIT), 33546240);
        EXPECT_EQ(get(MM_PRODUCT_KEY, MM_VALUE_OLD_MEMORY), 64 * MB);
        EXPECT_EQ(get(MM_PRODUCT_KEY, MM_VALUE_LOCK_PERCENT), 50);
        // The values found before the first run stay the ones to restore.
        EXPECT_EQ(get(MM_UNINSTALL_KEY, MM_VALUE_LOCK_LIMIT), 0x1000000);
        EXPECT_EQ(get(MM_UNINSTALL_KEY, MM_VALUE_SYSTEM_PAGES), 0);
        // A result of -1 stands for a port key where no RWUP value was written.
        for (auto [port, rwup] : {std::pair{"PFA0:", 1}, {"PFA12:", 1}, {"PFA1:x", -1}, {"PFA:", -1}})
            EXPECT_EQ(get((std::string(SETUP_MONITOR_KEY) + "\\" + port).c_str(), "RWUP"), rwup) << port;
        w32_msgbox_reset();
    }
    HKEY run;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_RUN_KEY, 0, KEY_READ, &run), 0);
    char text[32] = {0};
    DWORD size = sizeof text, type = 0;
    EXPECT_EQ(RegQueryValueExA(run, MM_RUN_VALUE, nullptr, &type, (LPBYTE)text, &size), 0);
    RegCloseKey(run);
    EXPECT_EQ(type, REG_SZ);
    // Eleven characters and the terminating null, which a REG_SZ value counts in its size.
    EXPECT_EQ(size, 12u);
    EXPECT_STREQ(text, "vrm_reg.exe");
    // Both runs must have released the context of their file copy queue, the second one too,
    // although its service step failed.
    EXPECT_EQ(sa_queue_contexts_alive(), 0);
}

// The machine as shipped (its registry from data/): the installer finds the keys every Windows
// machine has, and the logon tuner it registers runs.  A machine of 4 GB or more: the memory is
// kept as a figure that a DWORD holds, so a later change of the percentage alone is tuned without
// asking, as on any machine.
TEST_F(Vrinst, TheShippedMachineAndOneOfFourGigabytes)
{
    // 4096 MB is 2 to the power of 32 bytes, one more than a DWORD can hold, so the second round
    // shows whether the stored memory figure wraps to 0.
    for (int mb : {64, 4096}) {
        SCOPED_TRACE(mb);
        std::ifstream reg(pf_source_path("data/machine/registry/HKLM.reg"), std::ios::binary);
        // Replaces the registry that SetUp filled, and in the second round also what the first one
        // installed, so each round starts from the shipped keys.
        std::ofstream(machine.dir() + "/registry/HKLM.reg", std::ios::binary) << reg.rdbuf();
        memory_mb(mb);
        w32_msgbox_script({IDOK, IDOK});
        EXPECT_EQ(vrinst_main(), VRINST_DONE);
        // The exit code is not enough here: the installer also answers VRINST_DONE when a single
        // step failed and it went on, and just the caption of a box tells of it.
        for (auto &b : w32_msgbox_shown())
            EXPECT_EQ(b.caption.find("failed"), std::string::npos) << b.caption << ": " << b.text;
        EXPECT_GT(get(MM_PRODUCT_KEY, MM_VALUE_OLD_MEMORY), 0) << "the memory installed on";
        // The first logon may correct the page count the machine came with; no restart.
        w32_msgbox_script({IDCANCEL});
        EXPECT_EQ(vrm_reg_main(), VRM_REG_DONE);
        for (auto &b : w32_msgbox_shown())
            EXPECT_NE(b.text, setup_string("vrm_reg", 2)) << "a registry error";
        set(MM_PRODUCT_KEY, MM_VALUE_LOCK_PERCENT, 2);   // under the 128 MB cap on both
        w32_msgbox_script({IDCANCEL});
        EXPECT_EQ(vrm_reg_main(), VRM_REG_DONE);
        ASSERT_FALSE(w32_msgbox_shown().empty());
        // The notice being the first box proves that no question came before it.
        EXPECT_EQ(w32_msgbox_shown()[0].text, setup_string("vrm_reg", 4)) << "re-tuned without asking";
    }
}

TEST_F(Vrinst, RefusalsAndEarlyEnds)
{
    std::string before = snapshot();
    struct {
        // The last box must have exactly this caption, but its text need only begin with
        // last_text, so the table can hold the opening words of a long message.
        const char *name;
        int os, admin, answer;
        bool inf;
        int exit;
        const char *last_caption, *last_text;
    } cases[] = {
        {"Windows 6", 6, 1, IDOK, true, VRINST_REFUSED, "Brevander Install", "This program is designed"},
        {"not an administrator", 5, 0, IDOK, true, VRINST_REFUSED, "Brevander Install", "Access denied.\nAdministrator"},
        {"cancelled", 5, 1, IDCANCEL, true, VRINST_CANCELLED, "Brevander Install", "This program will install"},
        {"no INF", 5, 1, IDOK, false, VRINST_INF_FAILED, "Open Failed", "The file cannot be found."},
    };
    // The case without an INF has to stay last, because it deletes the file from the media folder
    // and nothing writes it back.
    for (auto &c : cases) {
        if (c.os == 6) {
            HKEY k;
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr);
            // Version 6.0 is written straight into the registry; the size of 4 covers three
            // characters and the null. The next case sets its own version through
            // w32_set_os_version.
            RegSetValueExA(k, "CurrentVersion", 0, REG_SZ, (const BYTE *)"6.0", 4);
            RegCloseKey(k);
        } else {
            w32_set_os_version(c.os);
        }
        // Taken after the version is written, so that the test's own change does not count as one
        // made by the installer.
        before = snapshot();
        w32_set_user_admin(c.admin);
        if (!c.inf)
            fs::remove(media + "/vra.inf");
        w32_msgbox_reset();
        w32_msgbox_script({c.answer});
        EXPECT_EQ(vrinst_main(), c.exit) << c.name;
        auto shown = w32_msgbox_shown();
        ASSERT_FALSE(shown.empty()) << c.name;
        EXPECT_EQ(shown.back().caption, c.last_caption) << c.name;
        EXPECT_EQ(shown.back().text.rfind(c.last_text, 0), 0u) << c.name << ": " << shown.back().text;
        EXPECT_EQ(snapshot(), before) << c.name << " changed the registry";
        w32_set_user_admin(1);
    }
    EXPECT_FALSE(fs::exists(system_file("VRM.DLL")));
}

TEST_F(Vrinst, TargetsOutsideTheSystemFolderAreRefused)
{
    // Climbing out with dots, a full path, a path from the root, and a subfolder that climbs out
    // again further on.
    const char *bad[] = {"..\\..\\evil.dll", "C:\\evil.dll", "\\evil.dll", "sub\\..\\..\\evil.dll"};
    for (const char *name : bad) {
        std::string inf = INF;
        // Replaces the seven letters and keeps the newline. The line becomes, for example,
        // "\evil.dll,VRM.DLL": the target name first, then the source name, which does exist on
        // the media, so the target alone is at fault.
        inf.replace(inf.find("VRM.DLL\n"), 7, std::string(name) + ",VRM.DLL");
        write_media("vra.inf", inf);
        w32_msgbox_reset();
        w32_msgbox_script({IDOK});
        EXPECT_EQ(vrinst_main(), VRINST_DONE) << name;
        EXPECT_EQ(captions(), (std::vector<std::string>{"Brevander Install", "Install section failed",
                                                        "Brevander Install"}))
            << name;
        // The driver's own line is valid and its section comes first in CopyFiles, yet it must not
        // arrive either: one refused target stops the whole copy.
        EXPECT_FALSE(fs::exists(system_file("drivers\\vrant.sys"))) << "nothing copied: " << name;
        EXPECT_EQ(get(MM_KEY, MM_VALUE_LOCK_LIMIT), 33546240) << "the memory values are still tuned";
    }
    // Searches the machine's whole folder, since a file that escaped could have landed outside the
    // system folder.
    for (auto &e : fs::recursive_directory_iterator(machine.dir()))
        EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
}

// The uninstaller runs on a machine the installer set up.
class VrmRm : public Vrinst {
protected:
    // Installs, then loads the monitor, because the removal tools can match printers only against
    // ports that a running monitor offers. The boxes are cleared last, so a test sees just those
    // of the tool it calls next.
    void install()
    {
        w32_msgbox_script({IDOK});
        ASSERT_EQ(vrinst_main(), VRINST_DONE);
        start_monitor();
        w32_msgbox_reset();
    }
    // The spooler starts the installed port monitor; with Windows' key of port 0 and no card it
    // offers PFA0:, under the name it gives its ports.
    void SetUp() override
    {
        Vrinst::SetUp();
        HKEY k;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Print\\Ports\\PFA0:", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
        RegCloseKey(k);
    }
    // Shuts the monitor down before loading it, since one test installs several times and each
    // load must begin without state from the one before.
    void start_monitor()
    {
        vrm_monitor_shutdown();
        ASSERT_EQ(spl_monitor_load(&monitor, nullptr, InitializePrintMonitor, SETUP_MONITOR_KEY), 1);
    }
    void TearDown() override
    {
        vrm_monitor_shutdown();
        spl_monitor_unload(&monitor);
        Vrinst::TearDown();
    }
    // Stays zeroed in a test that never starts the monitor; TearDown hands it to
    // spl_monitor_unload all the same.
    spl_monitor monitor = {};
    static std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (auto &b : w32_msgbox_shown())
            out.push_back(b.text);
        return out;
    }
};

TEST_F(VrmRm, InstallThenRemoveLeavesTheRegistryAsBefore)
{
    set("Software\\Tarbel", "Other product", 1);   // the maker key stays at removal
    std::string before = snapshot();
    install();
    // Without a visible change here, the equal snapshots at the end would prove nothing.
    ASSERT_NE(snapshot(), before);
    w32_msgbox_script({IDOK});
    EXPECT_EQ(vrm_rm_main(), VRM_RM_DONE);
    EXPECT_EQ(texts(), (std::vector<std::string>{setup_string("vrm_rm", 9), "Uninstall completed."}));
    EXPECT_EQ(snapshot(), before);
    w32_msgbox_reset();
    EXPECT_EQ(vrm_rm_main(), VRM_RM_NOTHING) << "ends before asking";
    EXPECT_EQ(texts(), std::vector<std::string>{"The Brevander port monitor and system service are not installed."});
}

TEST_F(VrmRm, PrintersOnTheMonitorsPortsBlockTheRemoval)
{
    install();
    struct {
        // The port field of a printer is a comma-separated list, with or without a space after the
        // comma, and one matching entry is enough to block. PFA01: looks like a port of the
        // monitor but is not the PFA0: it offers, so names have to match whole.
        const char *ports;
        bool blocks;
    } cases[] = {{"PFA0:", true}, {"LPT1:,PFA0:", true}, {"LPT1:, PFA0:", true}, {"PFA01:", false}, {"LPT1:", false}};
    for (auto &c : cases) {
        ASSERT_TRUE(spl_install_printer("Office", "Plenfold", c.ports));
        std::string before = snapshot();
        w32_msgbox_reset();
        w32_msgbox_script({IDOK});
        int rc = vrm_rm_main();
        if (c.blocks) {
            EXPECT_EQ(rc, VRM_RM_FAILED) << c.ports;
            EXPECT_EQ(texts(), (std::vector<std::string>{setup_string("vrm_rm", 9), setup_string("vrm_rm", 3),
                                                         "Uninstall failed."}))
                << c.ports;
            EXPECT_EQ(snapshot(), before) << c.ports;
        } else {
            EXPECT_EQ(rc, VRM_RM_DONE) << c.ports;
            EXPECT_FALSE(key_exists(SETUP_MONITOR_KEY));
            // The removal went through, so the next case needs a new installation; a blocked
            // removal leaves the old one in place.
            install();
        }
        ASSERT_TRUE(spl_remove_printer("Office"));
    }
}

TEST_F(VrmRm, StoppedServiceAndRefusals)
{
    install();
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = OpenServiceA(m, SETUP_SERVICE, SERVICE_ALL_ACCESS);
    // The first stop succeeds and the second fails, which shows that the service really is stopped
    // before the removal is tried.
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, nullptr));
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // Windows keeps a deleted service until its last handle is closed, so both handles go before
    // the uninstaller runs.
    CloseServiceHandle(s);
    CloseServiceHandle(m);

    w32_set_user_admin(0);
    EXPECT_EQ(vrm_rm_main(), VRM_RM_REFUSED);
    EXPECT_EQ(texts().back(), setup_string("vrm_rm", 8));
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    w32_set_user_admin(1);
    w32_msgbox_reset();
    w32_msgbox_script({IDCANCEL});
    EXPECT_EQ(vrm_rm_main(), VRM_RM_CANCELLED);
    EXPECT_TRUE(key_exists(SETUP_MONITOR_KEY));

    // A stopped service is removed like a running one, and the memory values come back.
    w32_msgbox_reset();
    w32_msgbox_script({IDOK});
    EXPECT_EQ(vrm_rm_main(), VRM_RM_DONE);
    EXPECT_EQ(get(MM_KEY, MM_VALUE_LOCK_LIMIT), 0x1000000);
    EXPECT_FALSE(key_exists(SA_SERVICES_KEY "\\" SETUP_SERVICE));
}

// The co-installer on a machine where the card is installed as a device.
using CoInstaller = VrmRm;

TEST_F(CoInstaller, InstallCodesAndRemoval)
{
    // The first field says whether this is the call after the device was installed. With FALSE the
    // co-installer only asks to be called again, and it answers 0 to codes it has no work for;
    // none of these calls may show a box.
    COINSTALLER_CONTEXT_DATA first = {FALSE, 0, nullptr};
    EXPECT_EQ(VraDevCoInstaller(DIF_INSTALLDEVICE, nullptr, nullptr, &first), ERROR_DI_POSTPROCESSING_REQUIRED);
    EXPECT_EQ(VraDevCoInstaller(DIF_SELECTDEVICE, nullptr, nullptr, &first), 0u);
    EXPECT_EQ(VraDevCoInstaller(DIF_PROPERTYCHANGE, nullptr, nullptr, &first), 0u);
    EXPECT_TRUE(w32_msgbox_shown().empty());

    set("Software\\Tarbel", "Other product", 1);
    std::string before = snapshot();
    for (int round = 0; round < 2; round++) {   // the second installation finds the monitor registered
        EXPECT_EQ(sa_call_coinstaller(VraDevCoInstaller, DIF_INSTALLDEVICE, 0), 0u) << round;
        // Not the installer's figure: on the same 64 MB this limit lies 258048 bytes, or 63 pages,
        // below half the memory.
        EXPECT_EQ(get(MM_KEY, MM_VALUE_LOCK_LIMIT), 33296384);
        EXPECT_EQ(get(MM_KEY, MM_VALUE_SYSTEM_PAGES), MM_W2K_SYSTEM_PAGES);
        // The saved value must still be the original after round two; saving again would store the
        // tuned limit and a removal could no longer restore the machine.
        EXPECT_EQ(get(MM_UNINSTALL_KEY, MM_VALUE_LOCK_LIMIT), 0x1000000);
        EXPECT_EQ(get(MM_PRODUCT_KEY, MM_VALUE_OLD_LOCK_LIMIT), 33296384);
        EXPECT_EQ(w32_msgbox_shown().back().text, setup_string("vrant5di", 13));
        EXPECT_EQ(w32_msgbox_shown().back().caption, "Brevander");
    }
    set(SETUP_MONITOR_KEY "\\PFA0:", "RWUP", 1);
    // The co-installer registers the monitor but the test has to load it, or PFA0: would not be
    // known as one of its ports.
    start_monitor();

    // A printer on a PFA port: 3008 and nothing changed.
    ASSERT_TRUE(spl_install_printer("Office", "Plenfold", "LPT1:,PFA0:"));
    std::string installed = snapshot();
    EXPECT_EQ(sa_call_coinstaller(VraDevCoInstaller, DIF_REMOVE, 0), ERROR_PRINT_MONITOR_IN_USE);
    EXPECT_EQ(snapshot(), installed);
    ASSERT_TRUE(spl_remove_printer("Office"));

    EXPECT_EQ(sa_call_coinstaller(VraDevCoInstaller, DIF_REMOVE, 0), 0u);
    // The port key and RWUP value added above go with the monitor's key, while the other product's
    // value keeps the maker key alive.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(CoInstaller, RemovalWithoutMonitorStillRestoresAndInstallFailuresAnswerTheirCode)
{
    EXPECT_EQ(sa_call_coinstaller(VraDevCoInstaller, DIF_INSTALLDEVICE, 0), 0u);
    // Takes the monitor's registration away behind the co-installer's back; the removal must still
    // succeed and put the memory values back.
    EXPECT_EQ(sa_delete_tree(HKEY_LOCAL_MACHINE, SETUP_MONITOR_KEY), 0);
    EXPECT_EQ(sa_call_coinstaller(VraDevCoInstaller, DIF_REMOVE, 0), 0u);
    EXPECT_EQ(get(MM_KEY, MM_VALUE_LOCK_LIMIT), 0x1000000);
    EXPECT_FALSE(key_exists(MM_PRODUCT_KEY));

    // Without "SystemPages" to save, the installation stops with the failing read's code.
    HKEY mm;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_KEY, 0, KEY_ALL_ACCESS, &mm), 0);
    RegDeleteValueA(mm, MM_VALUE_SYSTEM_PAGES);
    RegCloseKey(mm);
    EXPECT_EQ(sa_call_coinstaller(VraDevCoInstaller, DIF_INSTALLDEVICE, 0), ERROR_FILE_NOT_FOUND);
    // The old values are read and saved before anything is tuned, so a failed read leaves the
    // limit as it was.
    EXPECT_EQ(get(MM_KEY, MM_VALUE_LOCK_LIMIT), 0x1000000) << "nothing written";
    w32_set_user_admin(0);
    // With its key gone the monitor has to be registered anew. "SystemPages" is still missing too,
    // so the answer ERROR_ACCESS_DENIED shows that the lack of rights is met before that read.
    sa_delete_tree(HKEY_LOCAL_MACHINE, SETUP_MONITOR_KEY);
    EXPECT_EQ(sa_call_coinstaller(VraDevCoInstaller, DIF_INSTALLDEVICE, 0), ERROR_ACCESS_DENIED);
    w32_set_user_admin(1);
}

}  // namespace
