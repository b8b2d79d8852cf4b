// The print road end to end, as a user's job goes: an application's drawing calls (a call script
// of two pages with text, an image and vector art) through the printer graphics driver, the spooler,
// the port monitor and its rendering sub-process VrmSubP (a program of its own per port), the
// library and the copier printer "zlv" on the simulated board 518, to the sheets the simulated
// copier prints into the machine's output folder.  The reference is the command-line tool pfrun
// running the same spooled job on the same machine before the ports open, its copier told to keep
// the planes uncoded: each sheet the road prints holds the planes of the reference's sheet in the
// same place of the order, within the tolerance of the card's JPEG coding.  The printer's default
// settings (rendering while printing among them), copies and duplex, a cancel from the spooler's
// queue, and two ports printing at once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ddi/ddi_replay.h"
#include "platform/spooler/spl_monitor.h"
#include "platform/win32/win32.h"
#include "plenfol/pdrv.h"
#include "tests/support/copier_sheet.h"
#include "tests/support/pf_test.h"
#include "vrant/vrant.h"
#include "vrm/vrm.h"

// The driver's user interface (pfzlv/sheets/pui_entry.h, whose GDI types cannot stand beside the
// engine's): loaded into the process as the spooler loads it.
extern "C" BOOL WINAPI DllInitialize(HANDLE module, ULONG reason, void *reserved);
extern "C" BOOL WINAPI DrvPrinterEvent(LPWSTR printer_name, int event, DWORD flags, LONG_PTR param);

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    h.reserve(bytes.size() * 2);
    for (unsigned char c : bytes)
        h += digits[c >> 4], h += digits[c & 15];
    return h;
}

// The two pages: a line of text in a TrueType font, a filled box, an ellipse and a polygon; a
// picture (a 64 x 48 colour gradient stretched over 256 x 192 device pixels), a polyline and a
// gradient.  A4 with the device mode's other settings the printer's defaults; or, with no device
// mode (`devmode` null), all the printer's defaults, as an application that passes none prints.
std::string job_script(const char *printer, const char *devmode)
{
    static const std::string font = hex(slurp("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    std::string picture;
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++) {
            unsigned char px[3] = {(unsigned char)(x * 4), (unsigned char)(255 - y * 5), (unsigned char)((x + y) * 2)};
            picture.append((const char *)px, 3);
        }
    std::string s = std::string("printer \"") + printer + "\"\n";
    if (devmode)
        s += std::string("devmode papersize=9 ") + devmode + "\n";
    s += "enable\nstartdoc Road\n";
    s += "startpage\nbrush 1F4FB0\nrect 300 300 1300 900\nfont DejaVu 160 swiss\nfontfile " + font +
         "\nbrush 202020\ntext 300 1300 96 Plenfold\nbrush D02A1E\nellipse 300 1600 1500 2400\n"
         "brush 22A04A\nfill 0x0D0D 1800 1600 2600 1600 2200 2400\nsendpage\n";
    s += "startpage\nbitmap pic 5 64 48 " + hex(picture) + "\nstretch 400 500 656 692 pic 0 0 64 48\n"
         "stroke 0x0D0D 12 300 1400 1100 1900 1900 1400 2600 1900\ngradient h 300 2200 2600 2600 FFE000 0020FF\n"
         "sendpage\n";
    s += "enddoc\nexpect 1\n";
    return s;
}

// A printed sheet (its four planes, cyan, magenta, yellow, black), blank when no toner lies on any of its planes.
struct sheet : copier_sheet {
    bool blank() const
    {
        for (const auto &p : plane)
            if (std::any_of(p.begin(), p.end(), [](uint8_t v) { return v != 0; }))
                return false;
        return true;
    }
};

sheet read_sheet(const fs::path &path) { return {copier_sheet_read(path.string())}; }

// The sheets a copier printed after serial `after`: <machine>/output/<prefix>-<n>.tif in order.
std::vector<fs::path> sheet_files(const std::string &prefix, unsigned long after)
{
    std::map<unsigned long, fs::path> found;
    fs::path dir = fs::path(w32_machine_dir()) / "output";
    if (fs::exists(dir))
        for (const auto &e : fs::directory_iterator(dir)) {
            std::string n = e.path().filename().string();
            if (n.rfind(prefix + "-", 0) != 0 || e.path().extension() != ".tif")
                continue;
            unsigned long k = strtoul(n.c_str() + prefix.size() + 1, nullptr, 10);
            if (k > after)
                found[k] = e.path();
        }
    std::vector<fs::path> v;
    for (auto &kv : found)
        v.push_back(kv.second);
    return v;
}

unsigned long serial_now(void)
{
    return strtoul(slurp(fs::path(w32_machine_dir()) / "serial" / "copier-sheets").c_str(), nullptr, 10);
}

// The planes of a sheet coded on the card (JPEG) against the same sheet kept uncoded: the mean
// difference below 4 levels and the worst below 48 in every plane.
void expect_same_sheet(const sheet &got, const sheet &want, const std::string &what)
{
    ASSERT_EQ(got.width, want.width) << what;
    ASSERT_EQ(got.height, want.height) << what;
    for (int p = 0; p < 4; p++) {
        double sum = 0;
        int worst = 0;
        for (size_t i = 0; i < got.plane[p].size(); i++) {
            int d = std::abs((int)got.plane[p][i] - (int)want.plane[p][i]);
            sum += d;
            worst = std::max(worst, d);
        }
        EXPECT_LT(sum / (double)got.plane[p].size(), 4.0) << what << ", plane " << p;
        EXPECT_LT(worst, 48) << what << ", plane " << p;
    }
}

// Two machines for the program, each test on one of them (the card driver is loaded again for
// each test).  The default machine as scripts/make-machine.sh makes it: one copier board with
// the copier on its link, the printer "Plenfold Copier" on port PFA0: and the port monitor
// registered; the monitor's sub-process program added.  And, for the extra cases, a machine of
// three copier boards (the third copier of the first generation) with the printer driver on a
// printer per port.
struct road_machine : ::testing::Environment {
    pf_temp_machine *m = nullptr;
    std::string def;   // the default machine's directory
    void SetUp() override
    {
        m = new pf_temp_machine();
        def = m->dir() + "-default";
        std::string make = "'" + pf_source_path("scripts/make-machine.sh") + "' '" + def + "' >/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0);
        fs::create_symlink(PF_BINARY_DIR "/vrm/VrmSubP", fs::path(def) / "drive_c/WINDOWS/SYSTEM32/VRMSUBP.EXE");
        std::ofstream(m->dir() + "/board.ini") << "[machine]\nmemory_mb=1024\n[slot0]\ntype=518\ncopier=5\n[slot1]\ntype=518\n"
                                                  "copier=5\n[slot2]\ntype=518\ncopier=5\ncopier_protocol=1\n";
        fs::path system = m->host("C:\\WINDOWS\\SYSTEM32");
        for (const auto &e : fs::directory_iterator(pf_source_path("data/machine/drive_c/WINDOWS/SYSTEM32")))
            if (e.path().extension() == ".csc")
                fs::copy_file(e.path(), system / e.path().filename(), fs::copy_options::overwrite_existing);
        m->write((std::string(SPL_DRIVER_DIR) + "\\pfzlv1100.rdx").c_str(),
                 slurp(pf_source_path("data/machine/drive_c/WINDOWS/SYSTEM32/spool/drivers/w32x86/2/pfzlv1100.rdx")));
        fs::create_symlink(PF_BINARY_DIR "/vrm/VrmSubP", system / "VRMSUBP.EXE");
        // The fonts a user's machine has (the set-up's font packages), which jobs name.
        std::string fonts = "python3 '" + pf_source_path("scripts/machine_fonts.py") + "' '" + m->dir() + "'";
        ASSERT_EQ(std::system(fonts.c_str()), 0);
        DllInitialize(w32_module("pfzlv2"), 1, nullptr);   // DLL_PROCESS_ATTACH
        spl_add_driver_ui("PFZLV2.DLL", DrvPrinterEvent);
        spl_install_driver("Plenfold Copier", "PLENFOL2.DLL", "PFZLV2.DLL", "pfzlv1100.rdx", "PFZLV2.HLP");
        spl_install_printer("Copier", "Plenfold Copier", "PFA1:");
        spl_install_printer("Copier 2", "Plenfold Copier", "PFA2:");
        spl_install_printer("Copier 1G", "Plenfold Copier", "PFA3:");
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);   // the sub-processes end by being terminated
        setenv("LOGFILE", (m->dir() + "/output/library.log").c_str(), 1);
    }
    void TearDown() override
    {
        delete m;
        m = nullptr;
        fs::remove_all(def);
    }
};
road_machine *const machine = (road_machine *)::testing::AddGlobalTestEnvironment(new road_machine);

class print_road : public ::testing::Test {
protected:
    spl_monitor mon = {};
    std::vector<std::string> open_ports;

    // The tests of the default machine start it themselves (start_default); the others run on
    // the machine of three boards.
    void SetUp() override
    {
        if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).rfind("default_", 0) == 0)
            return;
        w32_machine_set(machine->m->dir().c_str());
        std::string root = std::string("Software\\Monitors\\") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(spl_monitor_load(&mon, nullptr, InitializePrintMonitor, root.c_str()), 1);
        ASSERT_EQ(spl_monitor_ports(&mon), (std::vector<std::string>{"PFA3:", "PFA2:", "PFA1:"}));
    }
    // The default machine, its monitor loaded as the spooler loads the installed one (its key as
    // its root): its own port and Windows' port 0, where the copier printer prints.
    void start_default()
    {
        w32_machine_set(machine->def.c_str());
        // The printer prints as the shipped registry holds it.  (The interface is loaded again:
        // another test of the program takes it away.)
        DllInitialize(w32_module("pfzlv2"), 1, nullptr);   // DLL_PROCESS_ATTACH
        ASSERT_EQ(spl_monitor_load(&mon, nullptr, InitializePrintMonitor,
                                   "System\\CurrentControlSet\\Control\\Print\\Monitors\\PlenfoldVRAPortMonitor"),
                  1);
        ASSERT_EQ(spl_monitor_ports(&mon), (std::vector<std::string>{"PFA1:", "PFA0:"}));
    }
    void TearDown() override
    {
        for (const std::string &p : open_ports)
            spl_port_close(p.c_str());
        vrm_monitor_shutdown();
        spl_jobs_reset();
        vrant_unload();
    }
    void open(const char *port)
    {
        ASSERT_EQ(spl_port_open(&mon, port), 1) << port;
        open_ports.push_back(port);
    }
    // Plays a call script into a printer's driver; the bytes the driver spooled.
    static std::string print(const std::string &script, const char *printer)
    {
        spl_sink_clear(printer);
        int line = 0;
        char why[200] = "";
        ddi_script *s = ddi_script_parse(script.data(), script.size(), &line, why, sizeof why);
        EXPECT_NE(s, nullptr) << "line " << line << ": " << why;
        if (s) {
            EXPECT_EQ(ddi_script_run(s, DrvEnableDriver, &line, why, sizeof why), 1) << "line " << line << ": " << why;
        }
        ddi_script_free(s);
        std::string bytes(spl_sink_read(printer, nullptr, 0), '\0');
        spl_sink_read(printer, bytes.data(), bytes.size());
        return bytes;
    }
    // A job that draws nothing, through a printer's port, and the wait for it: the sub-process takes
    // it only after it has closed the device of the job before, so every sheet of that job is out.
    static void settle(const char *printer, const char *port)
    {
        HANDLE h = nullptr;
        std::u16string w = spl_wide(printer);
        ASSERT_TRUE(OpenPrinterW((LPWSTR)w.c_str(), &h, nullptr));
        DOC_INFO_1W info = {(LPWSTR)u"settle", nullptr, nullptr};
        const char text[] = "#!Plenfold\n";
        DWORD n = 0;
        ASSERT_NE(StartDocPrinterW(h, 1, (LPBYTE)&info), 0u);
        EXPECT_TRUE(WritePrinter(h, (LPVOID)text, sizeof text - 1, &n));
        EXPECT_TRUE(EndDocPrinter(h));
        ClosePrinter(h);
        EXPECT_EQ(spl_port_wait(port, 600000), 1) << "the port did not finish its jobs";
    }
    // The sheets of a spooled job printed by pfrun on this machine (no port open), planes uncoded,
    // on the card of the port numbered `port` (1: the first).
    static std::vector<sheet> reference(std::string job, int port = 1)
    {
        fs::path file = fs::path(w32_machine_dir()) / "output" / "reference.pf";
        const std::string device = "#[device zlv\n";
        size_t at = job.find(device);
        EXPECT_NE(at, std::string::npos);
        if (port != 1 && at != std::string::npos)
            job.insert(at + device.size(), "set_render_hardware(" + std::to_string(port) + ");\n");
        std::ofstream(file, std::ios::binary) << job;
        unsigned long mark = serial_now();
        std::string cmd = "PLENFOLD_MACHINE='" + std::string(w32_machine_dir()) + "' '" PF_BINARY_DIR
                          "/tools/pfrun' -q '" + file.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(fs::path(w32_machine_dir()) / "output" / "library.log");
        std::vector<sheet> v;
        for (const fs::path &p : sheet_files("copier-0-" + std::to_string(port - 1), mark))
            v.push_back(read_sheet(p));
        return v;
    }
    static std::vector<sheet> sheets(const char *copier, unsigned long after)
    {
        std::vector<sheet> v;
        for (const fs::path &p : sheet_files(copier, after))
            v.push_back(read_sheet(p));
        return v;
    }
};

// The lines of a registry file (as the stand-in keeps it) below a key, sorted.
std::vector<std::string> registry_lines(const fs::path &file, const std::string &key)
{
    std::vector<std::string> v;
    std::istringstream in(slurp(file));
    for (std::string line; std::getline(in, line);)
        if (line.find("\t" + key) != std::string::npos)
            v.push_back(line);
    std::sort(v.begin(), v.end());
    return v;
}

// The shipped registry holds the settings the printer driver's interface writes when the printer
// is added (tools/pfprinter adds it as Add Printer does): installed again on a copy of the shipped
// machine, the printer's settings come out the same.
TEST(print_road_machine, the_shipped_printer_holds_what_installation_writes)
{
    fs::path shipped = pf_source_path("data/machine");
    fs::path copy = fs::temp_directory_path() / ("pf-shipped-" + std::to_string(getpid()));
    fs::remove_all(copy);
    fs::copy(shipped, copy, fs::copy_options::recursive);
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 '" PF_BINARY_DIR "/tools/pfprinter' '" + copy.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string key = "System\\CurrentControlSet\\Control\\Print\\Printers\\Plenfold%20Copier";
    std::vector<std::string> want = registry_lines(copy / "registry/HKLM.reg", key);
    std::vector<std::string> got = registry_lines(shipped / "registry/HKLM.reg", key);
    fs::remove_all(copy);
    ASSERT_EQ(std::count_if(want.begin(), want.end(),
                            [](const std::string &l) { return l.find("\tPrinterData\t") != std::string::npos; }),
              1);
    EXPECT_EQ(got, want);
}

// The road a user takes on the default machine: a job from an application that passes no device
// mode, so the printer's settings as shipped (A4 on the default machine, whose user is in a
// metric country as its copier holds A4 and A3; one copy, rendering while printing, JPEG coding at
// the default quality) from the printer "Plenfold Copier" through its port PFA0: to the copier's
// A4 sheets, each as the reference prints it; the spooler marks the job printed.
TEST_F(print_road, default_machine_prints_an_a4_job_at_the_defaults)
{
    start_default();
    const char *printer = "Plenfold Copier";
    std::string script = job_script(printer, nullptr);
    std::string job = print(script, printer);
    ASSERT_NE(job.find("#[device zlv\n"), std::string::npos) << job.substr(0, 300);
    // The printer's settings give A4 for its paper size (its long edge across or down, as the
    // copier feeds it).
    double size[2] = {0, 0};
    const char *names[2] = {"set_dev_param(\"paper_width\",", "set_dev_param(\"paper_height\","};
    for (int i = 0; i < 2; i++) {
        size_t p = job.find(names[i]);
        ASSERT_NE(p, std::string::npos) << names[i] << " missing: " << job.substr(0, 600);
        size[i] = atof(job.c_str() + p + strlen(names[i]));
    }
    EXPECT_EQ(std::min(size[0], size[1]), 210.0) << job.substr(0, 600);
    EXPECT_EQ(std::max(size[0], size[1]), 297.0) << job.substr(0, 600);
    std::vector<sheet> ref = reference(job);
    ASSERT_EQ(ref.size(), 2u) << "pfrun printed the two pages";
    unsigned long mark = serial_now();
    open("PFA0:");
    print(script, printer);
    DWORD printed = spl_job_last(printer);
    settle(printer, "PFA0:");
    EXPECT_NE(spl_job_status(printed) & JOB_STATUS_PRINTED, 0u);
    std::vector<sheet> got = sheets("copier-0-0", mark);
    ASSERT_EQ(got.size(), ref.size()) << slurp(fs::path(w32_machine_dir()) / "output" / "library.log");
    for (size_t i = 0; i < got.size(); i++) {
        // An A4 sheet at 400 dpi, whichever way the copier feeds it.
        EXPECT_NEAR(std::min(got[i].width, got[i].height), 210 / 25.4 * 400, 2) << "sheet " << i;
        EXPECT_NEAR(std::max(got[i].width, got[i].height), 297 / 25.4 * 400, 2) << "sheet " << i;
        expect_same_sheet(got[i], ref[i], "sheet " + std::to_string(i));
    }
}

// The printer's defaults (A4, one copy, rendering while printing): one job printed to both ports
// at once reaches both copiers whole, each sheet as the reference prints it.
TEST_F(print_road, a_job_with_the_defaults_prints_on_two_ports_at_once)
{
    std::string job = print(job_script("Copier", ""), "Copier");
    ASSERT_NE(job.find("#[device zlv\n"), std::string::npos) << job.substr(0, 300);
    ASSERT_NE(job.find("set_dev_param(\"paper_width\",297.0);"), std::string::npos) << "the printer's settings";
    std::vector<sheet> ref = reference(job);
    ASSERT_EQ(ref.size(), 2u) << "pfrun printed the two pages";
    unsigned long mark = serial_now();
    open("PFA1:");
    open("PFA2:");
    print(job_script("Copier", ""), "Copier");
    print(job_script("Copier 2", ""), "Copier 2");
    settle("Copier", "PFA1:");
    settle("Copier 2", "PFA2:");
    for (const char *copier : {"copier-0-0", "copier-0-1"}) {
        SCOPED_TRACE(copier);
        std::vector<sheet> got = sheets(copier, mark);
        ASSERT_EQ(got.size(), ref.size()) << slurp(fs::path(w32_machine_dir()) / "output" / "library.log");
        for (size_t i = 0; i < got.size(); i++)
            expect_same_sheet(got[i], ref[i], "sheet " + std::to_string(i));
    }
}

// Two copies, duplex on the long edge, at 200 dpi across: the front twice, then the back twice --
// as the reference prints them.  Before it a job of three copies is cancelled in the spooler's
// queue once its first sheet is out: the job ends within seconds and the port is ready for the
// next.
TEST_F(print_road, copies_and_duplex_after_a_cancel)
{
    const std::string settings = "quality=200 yresolution=200 copies=2 duplex=2";
    std::string job = print(job_script("Copier", settings.c_str()), "Copier");
    ASSERT_NE(job.find("set_dev_param(\"num_copies\", 2);"), std::string::npos);
    ASSERT_NE(job.find("set_dev_param(\"duplex\", \"long\");"), std::string::npos);
    std::vector<sheet> ref = reference(job);
    ASSERT_EQ(ref.size(), 4u);
    EXPECT_EQ(ref[0].plane[1], ref[1].plane[1]) << "the front comes twice";
    EXPECT_EQ(ref[2].plane[1], ref[3].plane[1]) << "the back comes twice";
    EXPECT_NE(ref[0].plane[1], ref[2].plane[1]);

    open("PFA1:");
    unsigned long mark = serial_now();
    print(job_script("Copier", "quality=200 yresolution=200 copies=3"), "Copier");
    DWORD cancelled = spl_job_last("Copier");
    for (int i = 0; i < 60000 && sheet_files("copier-0-0", mark).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(sheet_files("copier-0-0", mark).empty()) << "the job started printing";
    auto cancel = std::chrono::steady_clock::now();
    spl_job_set_bits(cancelled, JOB_STATUS_DELETING, 0);
    EXPECT_EQ(spl_port_wait("PFA1:", 600000), 1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancel).count();
    RecordProperty("cancel_seconds", std::to_string(seconds));
    EXPECT_LT(seconds, 60) << "the cancelled job ended";
    EXPECT_NE(spl_job_status(cancelled) & JOB_STATUS_DELETED, 0u);
    settle("Copier", "PFA1:");
    EXPECT_LT(sheet_files("copier-0-0", mark).size(), 6u) << "the cancelled job stopped";

    mark = serial_now();
    print(job_script("Copier", settings.c_str()), "Copier");
    settle("Copier", "PFA1:");
    std::vector<sheet> got = sheets("copier-0-0", mark);
    ASSERT_EQ(got.size(), ref.size()) << slurp(fs::path(w32_machine_dir()) / "output" / "library.log");
    for (size_t i = 0; i < got.size(); i++)
        expect_same_sheet(got[i], ref[i], "sheet " + std::to_string(i));
}

// The same over a copier of the first generation (the copier talks first; the card renders no
// page while it prints): two copies at 200 dpi across, each page twice, as the reference prints
// them on that copier.
TEST_F(print_road, copies_on_a_copier_of_the_first_generation)
{
    const std::string settings = "quality=200 yresolution=200 copies=2";
    std::string job = print(job_script("Copier 1G", settings.c_str()), "Copier 1G");
    std::vector<sheet> ref = reference(job, 3);
    ASSERT_EQ(ref.size(), 4u) << slurp(fs::path(w32_machine_dir()) / "output" / "library.log");
    EXPECT_EQ(ref[0].plane[1], ref[1].plane[1]) << "the first page comes twice";
    EXPECT_NE(ref[1].plane[1], ref[2].plane[1]);
    open("PFA3:");
    unsigned long mark = serial_now();
    print(job_script("Copier 1G", settings.c_str()), "Copier 1G");
    settle("Copier 1G", "PFA3:");
    std::vector<sheet> got = sheets("copier-0-2", mark);
    ASSERT_EQ(got.size(), ref.size()) << slurp(fs::path(w32_machine_dir()) / "output" / "library.log");
    for (size_t i = 0; i < got.size(); i++)
        expect_same_sheet(got[i], ref[i], "sheet " + std::to_string(i));
}

}  // namespace
