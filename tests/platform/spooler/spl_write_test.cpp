// Print jobs on the spooler stand-in: bytes collected per printer in memory or in a host file,
// writes only inside a job, and the short and failing writes tests ask for.
#include <fstream>
#include <sstream>
#include <string>

#include "platform/spooler/spl_monitor.h"
#include "platform/spooler/spooler.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

namespace {

// Gives each test an installed driver and printer, an open handle with use access, and an empty
// memory sink. The sink is reached by printer name and not through the handle, so both SetUp and
// TearDown point it back at memory and empty it.
class SpoolJobs : public ::testing::Test {
protected:
    pf_temp_machine machine;
    HANDLE h = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(spl_install_driver("Copier Driver", "PLENFOL2.DLL", "PFZLV2.DLL", "model.rdx", "X.HLP"), 1);
        ASSERT_EQ(spl_install_printer("Copier", "Copier Driver", "PFA0:"), 1);
        PRINTER_DEFAULTSW d = {nullptr, nullptr, PRINTER_ACCESS_USE};
        ASSERT_TRUE(OpenPrinterW((LPWSTR)u"Copier", &h, &d));
        spl_sink_set("Copier", nullptr);
        spl_sink_clear("Copier");
    }
    void TearDown() override
    {
        ClosePrinter(h);
        spl_sink_set("copier", nullptr);
        spl_sink_clear("Copier");
    }
    static std::string collected()
    {
        // A null buffer of size 0 asks only for the byte count, which sizes the string for the
        // second call. The upper-case name here and the lower-case one in TearDown rely on sinks
        // being found without regard to case.
        std::string s(spl_sink_read("COPIER", nullptr, 0), '\0');
        spl_sink_read("Copier", s.data(), s.size());
        return s;
    }
    DWORD start()
    {
        DOC_INFO_1W info = {(LPWSTR)u"Doc", nullptr, nullptr};
        return StartDocPrinterW(h, 1, (LPBYTE)&info);
    }
    BOOL write(const char *text, DWORD *done = nullptr)
    {
        DWORD n = 0;
        BOOL r = WritePrinter(h, (LPVOID)text, (DWORD)strlen(text), &n);
        // Copied on failure too, so a caller can check that a failed write reports 0 bytes.
        if (done)
            *done = n;
        return r;
    }
};

TEST_F(SpoolJobs, WritesBelongToAJob)
{
    EXPECT_FALSE(write("early"));
    EXPECT_EQ(GetLastError(), ERROR_SPL_NO_STARTDOC);
    EXPECT_FALSE(EndDocPrinter(h));
    DOC_INFO_1W info = {(LPWSTR)u"Doc", nullptr, nullptr};
    // DOC_INFO_1W belongs to level 1, so level 2 starts no job.
    EXPECT_EQ(StartDocPrinterW(h, 2, (LPBYTE)&info), 0u);
    DWORD first = start();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(spl_job_status(first), (DWORD)JOB_STATUS_SPOOLING) << "a job of the queue, spooling";
    EXPECT_EQ(start(), 0u);  // one job at a time
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_TRUE(write("abc"));
    EXPECT_TRUE(EndDocPrinter(h));
    EXPECT_EQ(spl_job_status(first), 0u);
    EXPECT_GT(start(), first);
    EXPECT_TRUE(write("def"));
    EXPECT_TRUE(EndDocPrinter(h));
    // The sink keeps bytes across jobs: "abc" from the first and "def" from the second. The
    // refused write and the refused starts count neither as writes nor as jobs.
    EXPECT_EQ(collected(), "abcdef");
    EXPECT_EQ(spl_sink_jobs("Copier"), 2);
    EXPECT_EQ(spl_sink_writes("Copier"), 2);
    EXPECT_EQ(StartDocPrinterW(nullptr, 1, (LPBYTE)&info), 0u);
    EXPECT_FALSE(WritePrinter((HANDLE)0x1234, (LPVOID) "x", 1, nullptr));
}

TEST_F(SpoolJobs, ShortAndFailingWrites)
{
    ASSERT_NE(start(), 0u);
    spl_sink_fault("Copier", 2, 3, 0);  // the second write from now takes 3 bytes
    DWORD done = 0;
    EXPECT_TRUE(write("first", &done));
    EXPECT_EQ(done, 5u);
    // A short write still returns TRUE, so only the count tells the caller that bytes were left
    // out.
    EXPECT_TRUE(write("second", &done));
    EXPECT_EQ(done, 3u);
    EXPECT_TRUE(write("third", &done));
    EXPECT_EQ(done, 5u);
    // The last argument makes the fault stay: with 0 above, the third write was whole again, while
    // with 1 both writes below fail.
    spl_sink_fault("Copier", 1, -1, 1);  // every write from now fails
    EXPECT_FALSE(write("lost", &done));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
    EXPECT_FALSE(write("lost"));
    EXPECT_TRUE(EndDocPrinter(h));
    // 5 + 3 + 5 bytes: "first", the "sec" of "second", and "third". The failed writes add nothing.
    EXPECT_EQ(collected(), "firstsecthird");
}

TEST_F(SpoolJobs, FileSinkTakesEachJobInTurn)
{
    std::string path = machine.dir() + "/spool.out";
    ASSERT_EQ(spl_sink_set("Copier", path.c_str()), 1);
    ASSERT_NE(start(), 0u);
    EXPECT_EQ(spl_sink_set("Copier", nullptr), 0);  // not while a job runs
    EXPECT_TRUE(write("one "));
    EXPECT_TRUE(EndDocPrinter(h));
    ASSERT_NE(start(), 0u);
    EXPECT_TRUE(write("two"));
    EXPECT_TRUE(EndDocPrinter(h));
    std::ifstream in(path, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    // The second job adds to the file and does not start it afresh.
    EXPECT_EQ(got.str(), "one two");
    EXPECT_EQ(collected(), "");
    // The path is accepted although its folder is missing; the error shows only when a job starts.
    ASSERT_EQ(spl_sink_set("Copier", (machine.dir() + "/no/such/dir/x").c_str()), 1);
    EXPECT_EQ(start(), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

} // namespace
