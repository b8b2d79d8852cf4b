// A printer added to the spooler gets its settings record from the driver's user interface (the
// initialise event Windows sends), so the jobs printed through the graphics driver carry the
// printer's settings and the document's: paper size, copies, duplex as set_dev_param lines of
// the device section.
#include "tests/plenfol/drv_fixture.h"

// The user interface's entry (pfzlv/sheets/pui_entry.h, whose GDI types this file cannot take
// beside the engine's).
extern "C" BOOL WINAPI DrvPrinterEvent(LPWSTR printer_name, int event, DWORD flags, LONG_PTR param);

namespace {

class road_settings : public drv_test {
protected:
    void SetUp() override
    {
        spl_add_driver_ui("PFZLV2.DLL", DrvPrinterEvent);
        drv_test::SetUp();
    }
    void TearDown() override
    {
        drv_test::TearDown();
        spl_add_driver_ui("PFZLV2.DLL", nullptr);
    }
};

TEST_F(road_settings, a_job_carries_the_printers_and_the_documents_settings)
{
    DWORD size = 0, type = 0;
    HANDLE p = open_printer("Copier", PRINTER_ACCESS_USE);
    EXPECT_EQ(GetPrinterDataW(p, (LPWSTR)u"PrinterData", &type, nullptr, 0, &size), (DWORD)ERROR_MORE_DATA)
        << "the printer's settings record was made when it was added";
    EXPECT_EQ(size, 224u);
    ClosePrinter(p);
    std::string job = played("devmode papersize=9 copies=2 duplex=2\nenable\nstartdoc\nstartpage\n"
                             "brush 3366CC\nrect 100 100 400 300\nsendpage\nenddoc\nexpect 1\n");
    size_t device = job.find("#[device zlv\n"), end = job.find("#]device\n");
    ASSERT_NE(device, std::string::npos) << job.substr(0, 400);
    ASSERT_NE(end, std::string::npos);
    std::string section = job.substr(device, end - device);
    // A4 is fed long edge first (the data file's paper is turned): 297 mm across the feed.
    for (const char *line : {"set_dev_param(\"paper_height\",210.0);\n", "set_dev_param(\"paper_width\",297.0);\n",
                             "set_dev_param(\"num_copies\", 2);\n", "set_dev_param(\"duplex\", \"long\");\n"})
        EXPECT_NE(section.find(line), std::string::npos) << line << "in\n" << section;
}

}  // namespace
