// The machine scripts/make-machine.sh makes (the PC with the copier board) as the spooler finds it
// in the registry: every printer's port is one that the installed port monitor offers, and opens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/spooler/spl_admin.h"
#include "platform/spooler/spl_monitor.h"
#include "tests/support/pf_test.h"
#include "vrant/vrant.h"
#include "vrm/vrm.h"

namespace fs = std::filesystem;

namespace {

const char MONITORS_KEY[] = "System\\CurrentControlSet\\Control\\Print\\Monitors";

// The records of a level-N enumeration, with the first call asking for the size as the spooler's
// callers do.
template <class Rec, class Enum> std::vector<Rec> enumerate(Enum call, std::vector<BYTE> *storage)
{
    DWORD needed = 0, count = 0;
    call(nullptr, 0, &needed, &count);
    storage->assign(needed ? needed : 1, 0);
    if (!call(storage->data(), needed, &needed, &count))
        return {};
    auto *first = (Rec *)storage->data();
    return std::vector<Rec>(first, first + count);
}

class default_machine : public ::testing::Test {
protected:
    fs::path dir;
    std::string saved;
    spl_monitor mon = {};
    void SetUp() override
    {
        saved = w32_machine_dir();
        dir = fs::temp_directory_path() / ("pf-default-machine-" + std::to_string(getpid()));
        fs::remove_all(dir);
        std::string cmd = "'" + pf_source_path("scripts/make-machine.sh") + "' '" + dir.string() + "' >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // The port's rendering sub-process, where the monitor starts it.
        fs::create_symlink(PF_BINARY_DIR "/vrm/VrmSubP", dir / "drive_c/WINDOWS/SYSTEM32/VRMSUBP.EXE");
        vrant_unload();
        w32_machine_set(dir.c_str());
    }
    void TearDown() override
    {
        vrm_monitor_shutdown();
        spl_jobs_reset();
        vrant_unload();
        w32_machine_set(saved.c_str());
        fs::remove_all(dir);
    }
};

// The spooler loads each monitor the registry names with its key as the monitor's root, then
// matches printers to ports: the copier printer's port is among the ports the monitor gives,
// under the monitor's own name, and the port opens.
TEST_F(default_machine, each_printer_prints_to_a_port_the_monitor_offers)
{
    std::vector<BYTE> mon_buf, printer_buf, port_buf;
    auto monitors = enumerate<MONITOR_INFO_1A>(
        [](LPBYTE b, DWORD n, LPDWORD need, LPDWORD count) { return EnumMonitorsA(nullptr, 1, b, n, need, count); },
        &mon_buf);
    std::string root;
    for (const auto &m : monitors) {
        std::string key = std::string(MONITORS_KEY) + "\\" + m.pName;
        char dll[64] = "";
        DWORD size = sizeof dll;
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
            continue;
        if (RegQueryValueExA(k, "Driver", nullptr, nullptr, (LPBYTE)dll, &size) == ERROR_SUCCESS &&
            std::string(dll) == "VRM.DLL")
            root = key;
        RegCloseKey(k);
    }
    ASSERT_FALSE(root.empty()) << "the installed port monitor";
    ASSERT_EQ(spl_monitor_load(&mon, nullptr, InitializePrintMonitor, root.c_str()), 1);

    auto printers = enumerate<PRINTER_INFO_5A>(
        [](LPBYTE b, DWORD n, LPDWORD need, LPDWORD count) {
            return EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 5, b, n, need, count);
        },
        &printer_buf);
    auto ports = enumerate<PORT_INFO_2A>(
        [](LPBYTE b, DWORD n, LPDWORD need, LPDWORD count) { return EnumPortsA(nullptr, 2, b, n, need, count); },
        &port_buf);
    ASSERT_FALSE(printers.empty());
    bool copier = false;
    for (const auto &p : printers) {
        SCOPED_TRACE(p.pPrinterName);
        copier = copier || std::string(p.pPrinterName) == "Plenfold Copier";
        const PORT_INFO_2A *port = nullptr;
        for (const auto &q : ports)
            if (std::string(q.pPortName) == p.pPortName)
                port = &q;
        ASSERT_NE(port, nullptr) << p.pPortName << " is offered by no monitor";
        EXPECT_EQ(std::string(port->pMonitorName), "Brevander Port Monitor");
        EXPECT_EQ(spl_port_open(&mon, p.pPortName), 1) << p.pPortName;
        EXPECT_NE(spl_port_handle(p.pPortName), nullptr);
        spl_port_close(p.pPortName);
    }
    EXPECT_TRUE(copier) << "the copier printer is installed";
    // One copier board: its own port besides Windows' port 0.
    EXPECT_EQ(spl_monitor_ports(&mon), (std::vector<std::string>{"PFA1:", "PFA0:"}));
}

}  // namespace

namespace {

std::string user_country(void)
{
    char buf[16] = "";
    return GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, buf, sizeof buf) > 0 ? buf : "(none)";
}

}  // namespace

// The default machine's user is in a metric country (its copier holds A4 and A3, so the printer's
// settings start at A4, not Letter); make-machine.sh --country makes a machine of another country,
// and refreshing a machine with it changes only that.
TEST_F(default_machine, the_user_is_in_a_metric_country_unless_made_for_another)
{
    EXPECT_EQ(user_country(), "44");
    std::string cmd = "'" + pf_source_path("scripts/make-machine.sh") + "' --country 1 '" + dir.string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    w32_machine_set(dir.c_str());
    EXPECT_EQ(user_country(), "1");
    cmd = "'" + pf_source_path("scripts/make-machine.sh") + "' --country 1x '" + dir.string() + "' 2>/dev/null";
    EXPECT_NE(std::system(cmd.c_str()), 0) << "a country code is a number";
    EXPECT_EQ(user_country(), "1");
}
