// The spooler's monitor side: jobs read and changed at level 1, job controls, printer status and
// attributes, and a monitor loaded and driven through its port calls.
#include <cstring>
#include <string>
#include <vector>

#include "platform/spooler/spl_monitor.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

namespace {

// Each test gets one driver, one printer "Copier" on port PFA1: and an open handle to it. The
// driver goes in first because the printer names it, and the printer must exist before it can be
// opened.
class MonitorSide : public ::testing::Test {
protected:
    // As a member it is built before SetUp and destroyed after TearDown, so the spooler calls in
    // both run while it exists.
    pf_temp_machine machine;
    HANDLE printer = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(spl_install_driver("Copier Driver", "PLENFOL2.DLL", "PFZLV2.DLL", "model.rdx", ""), 1);
        ASSERT_EQ(spl_install_printer("Copier", "Copier Driver", "PFA1:"), 1);
        ASSERT_TRUE(OpenPrinterW((LPWSTR)u"Copier", &printer, nullptr));
    }
    void TearDown() override
    {
        ClosePrinter(printer);
        spl_jobs_reset();
    }
};

TEST_F(MonitorSide, JobsAreReadAndChangedAtLevelOne)
{
    EXPECT_EQ(spl_job_add("Nobody", "u", "d", "m"), 0u) << "unknown printer";
    DWORD id = spl_job_add("Copier", "ulla", "Letter.txt", "\\\\PC7");
    ASSERT_NE(id, 0u);
    DWORD need = 0;
    // The first call has no buffer and serves to learn the size; it fails, yet must fill in need.
    EXPECT_FALSE(GetJobW(printer, id, 1, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buf(need);
    // One byte short is refused too, and need must again come back as the full size, since the
    // next call passes it on.
    EXPECT_FALSE(GetJobW(printer, id, 1, buf.data(), need - 1, &need));
    ASSERT_TRUE(GetJobW(printer, id, 1, buf.data(), need, &need));
    auto *j = (JOB_INFO_1W *)buf.data();
    EXPECT_EQ(w32_wide_to_utf8(j->pUserName), "ulla");
    EXPECT_EQ(w32_wide_to_utf8(j->pDocument), "Letter.txt");
    EXPECT_EQ(w32_wide_to_utf8(j->pMachineName), "\\\\PC7");
    // The strings must lie behind the structure within the same buffer, so the caller has one
    // block to keep and nothing else to free.
    for (LPWSTR s : {j->pPrinterName, j->pUserName, j->pDocument, j->pMachineName})
        EXPECT_TRUE((BYTE *)s >= buf.data() + sizeof *j && (BYTE *)s < buf.data() + need);
    EXPECT_FALSE(GetJobW(printer, id + 1, 1, buf.data(), need, &need));
    // The buffer is large enough for level 1, so the error comes from the level and not from the
    // size.
    EXPECT_FALSE(GetJobW(printer, id, 2, buf.data(), need, &need));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_LEVEL);

    // The structure read above is changed in place and handed back; its string pointers still lead
    // into buf, which therefore has to live until SetJobW returns.
    j->Status = JOB_STATUS_ERROR | JOB_STATUS_PRINTING;
    ASSERT_TRUE(SetJobW(printer, id, 1, buf.data(), 0));
    EXPECT_EQ(spl_job_status(id), JOB_STATUS_ERROR | JOB_STATUS_PRINTING);
    ASSERT_TRUE(SetJobW(printer, id, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER));
    EXPECT_FALSE(SetJobW(printer, id, 0, nullptr, 99));
    // Neither the level 1 change with control 0 nor the refused control 99 leaves an entry.
    EXPECT_EQ(spl_job_controls(id), (std::vector<DWORD>{JOB_CONTROL_SENT_TO_PRINTER}));
}

TEST_F(MonitorSide, PrinterStatusIsLoggedAndAttributesKept)
{
    DWORD st = PRINTER_STATUS_WARMING_UP;
    // At level 0 with this control the buffer is the bare status DWORD, not a structure.
    ASSERT_TRUE(SetPrinterW(printer, 0, (LPBYTE)&st, PRINTER_CONTROL_SET_STATUS));
    spl_printer_set_attributes("Copier", PRINTER_ATTRIBUTE_WORK_OFFLINE);
    DWORD need = 0;
    // The result is left unchecked because this call only asks for the size.
    GetPrinterW(printer, 2, nullptr, 0, &need);
    std::vector<BYTE> buf(need);
    ASSERT_TRUE(GetPrinterW(printer, 2, buf.data(), need, &need));
    auto *p = (PRINTER_INFO_2W *)buf.data();
    EXPECT_EQ(w32_wide_to_utf8(p->pPrinterName), "Copier");
    EXPECT_EQ(p->Status, PRINTER_STATUS_WARMING_UP);
    EXPECT_EQ(p->Attributes, PRINTER_ATTRIBUTE_WORK_OFFLINE);
    // A level 2 set carries attributes and status together: the attributes are replaced, while the
    // status is appended to the log behind the earlier one.
    p->Attributes = 0;
    p->Status = PRINTER_STATUS_PRINTING;
    ASSERT_TRUE(SetPrinterW(printer, 2, buf.data(), 0));
    EXPECT_EQ(spl_printer_attributes("Copier"), 0u);
    EXPECT_EQ(spl_printer_status_log("Copier"),
              (std::vector<DWORD>{PRINTER_STATUS_WARMING_UP, PRINTER_STATUS_PRINTING}));
    EXPECT_FALSE(SetPrinterW(printer, 0, (LPBYTE)&st, 1));
}

// A monitor of the test's own: every port call is recorded; WritePort takes at most 3 bytes and
// then nothing at all.
struct fake {
    std::string calls, data;
    // Nonzero makes write_port take nothing. The last test swaps write_port out and keeps the id
    // of the job to delete here instead.
    int stall;
} F;

BOOL WINAPI enum_ports(LPWSTR, DWORD, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned)
{
    // The 12 bytes are the name "PFA9:" in UTF-16: five characters and the terminator, two bytes
    // each.
    const size_t need = sizeof(PORT_INFO_1W) + 12;
    *needed = (DWORD)need;
    if (!buf || size < need)
        return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
    // The name goes right behind the structure in the caller's buffer, and pName points there, so
    // nothing has to be freed.
    memcpy(buf + sizeof(PORT_INFO_1W), u"PFA9:", 12);
    ((PORT_INFO_1W *)buf)->pName = (LPWSTR)(buf + sizeof(PORT_INFO_1W));
    *returned = 1;
    return TRUE;
}
BOOL WINAPI start_doc(HANDLE, LPWSTR, DWORD job, DWORD, LPBYTE)
{
    F.calls += "start " + std::to_string(job) + ";";
    return TRUE;
}
// Success is reported even when no byte was taken, so the sender must go by written and offer the
// rest again. Eight bytes arrive as 3, 3 and 2.
BOOL WINAPI write_port(HANDLE, LPBYTE data, DWORD size, LPDWORD written)
{
    *written = F.stall ? 0 : size < 3 ? size : 3;
    F.data.append((const char *)data, *written);
    return TRUE;
}
BOOL WINAPI end_doc(HANDLE)
{
    F.calls += "end;";
    return TRUE;
}
// The address of F serves as a non-null handle; the other port calls ignore the handle they get.
BOOL WINAPI open_port(LPWSTR name, HANDLE *h)
{
    F.calls += "open " + w32_wide_to_utf8(name) + ";";
    *h = (HANDLE)&F;
    return TRUE;
}
BOOL WINAPI close_port(HANDLE)
{
    F.calls += "close;";
    return TRUE;
}

MONITOREX table;
// The table is global because the caller keeps using the returned pointer after this returns.
// Calls not set here stay null, and assigning to F.calls starts the log anew with each load.
MONITOREX *WINAPI init_fake(LPWSTR root)
{
    F.calls = "init " + w32_wide_to_utf8(root) + ";";
    table.dwMonitorSize = sizeof(MONITOR);
    table.Monitor = MONITOR{};
    table.Monitor.pfnEnumPorts = enum_ports;
    table.Monitor.pfnStartDocPort = start_doc;
    table.Monitor.pfnWritePort = write_port;
    table.Monitor.pfnEndDocPort = end_doc;
    table.Monitor.pfnOpenPort = open_port;
    table.Monitor.pfnClosePort = close_port;
    return &table;
}

TEST_F(MonitorSide, AMonitorIsLoadedAndDrivenThroughItsPortCalls)
{
    spl_monitor m;
    EXPECT_FALSE(spl_monitor_load(&m, "/nonexistent/libnone.so", nullptr, "x"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    F = fake{};
    // With no library path the init function is given directly; the log's "init Software\Mon;"
    // shows that it receives the root passed here.
    ASSERT_TRUE(spl_monitor_load(&m, nullptr, init_fake, "Software\\Mon"));
    EXPECT_EQ(spl_monitor_ports(&m), (std::vector<std::string>{"PFA9:"}));
    // No port is opened for this send, so the log has no "open" entry; start_doc and write_port do
    // without a handle.
    EXPECT_TRUE(spl_monitor_send_job(&m, nullptr, "Copier", 4, "abcdefgh", 8, 5, 1000));
    EXPECT_EQ(F.data, "abcdefgh");
    EXPECT_EQ(F.calls, "init Software\\Mon;start 4;end;");
    F.stall = 1;
    w32_clock_use_virtual(1);
    EXPECT_FALSE(spl_monitor_send_job(&m, nullptr, "Copier", 5, "xyz", 3, 0, 0)) << "a port that takes nothing";
    w32_clock_use_real();
    // The failed send still ends its document: "end;" follows "start 5;" although the port took no
    // byte.
    EXPECT_EQ(F.calls, "init Software\\Mon;start 4;end;start 5;end;");
    spl_monitor_unload(&m);
}

// The spooler sends what a printer prints through the monitor of its port once the port is open:
// jobs in the order they ended, a job deleted from the queue without its further data (its end
// still comes); a printer added and removed gets the events Windows sends its driver's interface.
std::vector<int> events;
BOOL WINAPI printer_event(LPWSTR name, int event, DWORD, LONG_PTR)
{
    EXPECT_EQ(w32_wide_to_utf8(name), "Office");
    events.push_back(event);
    return TRUE;
}

TEST_F(MonitorSide, JobsOfAPortGoThroughItsMonitorAndPrintersGetTheirEvents)
{
    // Registered before "Office" is installed, or its initialize event would be missed. "Copier"
    // already exists from SetUp and so adds no event. The driver was installed as "PFZLV2.DLL", so
    // the match ignores case.
    spl_add_driver_ui("pfzlv2.dll", printer_event);
    // The printer has two ports; its jobs must reach the monitor although PFA1: is the second in
    // the list.
    ASSERT_EQ(spl_install_printer("Office", "Copier Driver", "LPT1:,PFA1:"), 1);
    EXPECT_EQ(events, (std::vector<int>{PRINTER_EVENT_INITIALIZE}));
    spl_monitor m;
    F = fake{};
    ASSERT_TRUE(spl_monitor_load(&m, nullptr, init_fake, "Mon"));
    ASSERT_TRUE(spl_port_open(&m, "PFA1:"));
    HANDLE office = nullptr;
    ASSERT_TRUE(OpenPrinterW((LPWSTR)u"Office", &office, nullptr));
    // Prints one whole document and returns its job id. The text goes without its terminator, so
    // F.data can be compared as plain text.
    auto print = [](HANDLE h, const char *text) {
        DOC_INFO_1W info = {(LPWSTR)u"Doc", nullptr, nullptr};
        DWORD id = StartDocPrinterW(h, 1, (LPBYTE)&info), n = 0;
        EXPECT_TRUE(WritePrinter(h, (LPVOID)text, (DWORD)strlen(text), &n));
        EXPECT_TRUE(EndDocPrinter(h));
        return id;
    };
    // The declarators are evaluated from left to right, so the first job has ended before the
    // second starts, on a different printer with the same port.
    DWORD a = print(printer, "first job "), b = print(office, "second");
    // F is read only after this wait, because EndDocPrinter returning does not show that the
    // monitor has had the data.
    ASSERT_TRUE(spl_port_wait("PFA1:", 10000));
    EXPECT_EQ(F.data, "first job second");
    // Both jobs go through a single open of the port, with no close between them.
    EXPECT_EQ(F.calls, "init Mon;open PFA1:;start " + std::to_string(a) + ";end;start " + std::to_string(b) + ";end;");
    EXPECT_EQ(spl_job_status(a), (DWORD)JOB_STATUS_PRINTED);
    // A job deleted while it is sent: three bytes went before.
    F.data.clear();
    // Replaces the entry in the table the loaded monitor came from. After taking three bytes it
    // marks the job whose id is in F.stall as being deleted, so the deletion falls in the middle
    // of the sending.
    table.Monitor.pfnWritePort = [](HANDLE, LPBYTE data, DWORD size, LPDWORD written) -> BOOL {
        *written = size < 3 ? size : 3;
        F.data.append((const char *)data, *written);
        spl_job_set_bits(F.stall, JOB_STATUS_DELETING, 0);
        return TRUE;
    };
    // The id must be known before printing starts, since the write call uses it. An empty job is
    // added to learn the latest id, and the next is one higher; the assertion after the print
    // checks that.
    F.stall = (int)spl_job_add("Copier", "", "", "") + 1;   // the id of the next job
    DWORD c = print(printer, "cancelled");
    ASSERT_EQ((int)c, F.stall);
    ASSERT_TRUE(spl_port_wait("PFA1:", 10000));
    // Of the nine bytes of "cancelled" just the first write of three arrives; the deletion stops
    // the rest.
    EXPECT_EQ(F.data, "can");
    EXPECT_EQ(spl_job_status(c) & JOB_STATUS_DELETED, (DWORD)JOB_STATUS_DELETED);
    spl_port_close("PFA1:");
    // Only the tail of the log is compared: the deleted job still gets its end, and "close;" comes
    // from spl_port_close.
    std::string last = "start " + std::to_string(c) + ";end;close;";
    EXPECT_EQ(F.calls.substr(F.calls.size() - last.size()), last);
    table.Monitor.pfnWritePort = write_port;
    ClosePrinter(office);
    ASSERT_EQ(spl_remove_printer("Office"), 1);
    EXPECT_EQ(events, (std::vector<int>{PRINTER_EVENT_INITIALIZE, PRINTER_EVENT_DELETE}));
    spl_add_driver_ui("pfzlv2.dll", nullptr);
    spl_monitor_unload(&m);
}

}  // namespace
