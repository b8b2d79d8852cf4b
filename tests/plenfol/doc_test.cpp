// Document and page control: the job header, document and page sections, the sheet prologue,
// n-up sheets, reverse order with duplex, shifts, aborts and write failures.  Whole spool files
// are compared with golden files (PLENFOLD_UPDATE_GOLDEN=1 writes them anew); single lines with
// what they must say.
#include "tests/plenfol/drv_fixture.h"

namespace {

class Pages : public drv_test {
protected:
    // A job of pages, each with one statement naming it, through the engine's calls.
    std::string job_of(int pages, DEVMODEW *dm = nullptr)
    {
        // EXPECT rather than ASSERT, because a fatal assertion returns void and this helper
        // returns a string.
        EXPECT_TRUE(open(dm));
        EXPECT_TRUE(start_doc());
        for (int i = 1; i <= pages; i++) {
            EXPECT_TRUE(DrvStartPage(so));
            // draw also marks the page; a page left unmarked would come out as a bare eject.
            EXPECT_TRUE(draw(("mark" + std::to_string(i) + "();\n").c_str()));
            EXPECT_TRUE(DrvSendPage(so));
        }
        EXPECT_TRUE(end_doc());
        return spool();
    }
};

TEST_F(Pages, OnePageJobWholeFile)
{
    expect_golden("one_page.pf", job_of(1));
}

TEST_F(Pages, FourPagesPerSheetHoldTwoPagesAsSubpagesOfOneSheet)
{
    prd_devmode dm = app_devmode();
    dm.priv.pages_per_sheet = 4;
    std::string s = job_of(2, &dm.pub);
    EXPECT_EQ(count(s, "\n#[page"), 1u);
    // The two unused quarters of the sheet get no subpage section.
    EXPECT_EQ(count(s, "\n#[subpage\n"), 2u);
    EXPECT_EQ(count(s, "#]subpage\npage:=subpage in pgmask;\n"), 2u);
    EXPECT_LT(s.find("mark1"), s.find("mark2"));
    expect_golden("four_up.pf", s);
}

TEST_F(Pages, ReverseOrderWithDuplexPairsTheSheets)
{
    prd_devmode dm = app_devmode();
    dm.pub.dmFields |= DM_DUPLEX;
    dm.pub.dmDuplex = DMDUP_VERTICAL;
    dm.priv.reverse_order = 1;
    std::string s = job_of(3, &dm.pub);
    EXPECT_EQ(count(s, "#!Plenfold"), 1u);
    // Three pages on two-sided sheets need a fourth side. In reverse order the blank comes first,
    // giving blank, 3, 2, 1, so page 2 is still the back of page 1.
    EXPECT_EQ(count(s, "\n#[page"), 4u);
    size_t blank = s.find("\n#[page eject\n#]page\n");
    ASSERT_NE(blank, std::string::npos);
    EXPECT_LT(blank, s.find("mark3"));
    EXPECT_LT(s.find("mark3"), s.find("mark2"));
    EXPECT_LT(s.find("mark2"), s.find("mark1"));
    // Page 1 is written last, so the end of the document follows it directly.
    EXPECT_NE(s.find("mark1();\nrx();\n#]page\n#]document\n\n"), std::string::npos);
}

TEST_F(Pages, DeviceNameShiftsAndPageHeaders)
{
    prd_devmode dm = app_devmode();
    strcpy(dm.priv.device_name, "printer");
    // The shifts are in tenths of the unit written to the matrix: -15 becomes tx=-1.5 and 5
    // becomes ty=0.5.
    dm.priv.shift_front_horizontal = -15;
    dm.priv.shift_front_vertical = 5;
    dm.priv.color_mode = 2;  // automatic: a page without colour is black
    std::string s = job_of(1, &dm.pub);
    EXPECT_NE(s.find("#[device_class printer\n"), std::string::npos) << s;
    EXPECT_NE(s.find("#]device_class\n#[document "), std::string::npos);
    EXPECT_NE(s.find("concat_matrix([struct a=1,b=0,c=0,d=1,tx=-1.5,ty=0.5]);\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\n#[page black\n"), std::string::npos);
}

TEST_F(Pages, BlankPageIsAnEjectAndNoText)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    // No drawing call came between start and send, so the page is not marked and its section has
    // neither prologue nor body.
    ASSERT_TRUE(DrvSendPage(so));
    ASSERT_TRUE(end_doc());
    std::string s = spool();
    EXPECT_NE(s.find("auto c;\n\n#[page eject\n#]page\n#]document\n\n"), std::string::npos) << s;
}

TEST_F(Pages, SixUpIsLaidOutTurnedAndGridsTakeTheBestScale)
{
    prd_devmode dm = app_devmode();
    dm.priv.pages_per_sheet = 6;
    ASSERT_TRUE(open(&dm.pub));
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    // Only the turn and the product are checked here, so either 2 by 3 or 3 by 2 would pass.
    EXPECT_EQ(job->lay.nup_rotated, 1);
    EXPECT_EQ(job->lay.columns * job->lay.rows, 6);
    ASSERT_TRUE(end_doc(1));
    // The grid against every factorisation tried by hand.
    const double W = 200000, H = 280000, gx = 4000, gy = 4000;
    for (int n : {2, 4, 8, 9, 10, 12, 15, 16}) {
        for (int turned = 0; turned < 2; turned++) {
            // Turning swaps the sides of the page to be placed, while the sheet keeps its W by H.
            double pw = turned ? H : W, ph = turned ? W : H, best = 0, want = 0;
            int rows = 0, cols = 0;
            pdrv_best_nup_grid(n, W, H, gx, gy, pw, ph, &best, &rows, &cols);
            for (int r = 1; r <= n; r++)
                if (n % r == 0) {
                    int c = n / r;
                    // The scale of a grid is the smaller of two ratios: the width left after the
                    // gaps over c page widths, and the same for the height. For n = 2 turned, one
                    // column of two rows gives min(200000/280000, 276000/400000) = 0.69, against
                    // 0.35 for two columns.
                    want = std::max(want, std::min((W - (c - 1) * gx) / (c * pw), (H - (r - 1) * gy) / (r * ph)));
                }
            EXPECT_DOUBLE_EQ(best, want) << n;
            // The shape itself is not compared, since two grids may share the best scale.
            EXPECT_EQ(rows * cols, n);
        }
    }
}

TEST_F(Pages, AbortsAndCancelsWriteNothing)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    job->dm.priv.reverse_order = 1;  // nothing reaches the spooler before the end
    ASSERT_TRUE(DrvStartPage(so));
    ASSERT_TRUE(draw("x();\n"));
    ASSERT_TRUE(DrvSendPage(so));
    // The stored page is dropped with the document: with reverse order set, a normal end is what
    // would have written it.
    ASSERT_TRUE(end_doc(1));  // ED_ABORTDOC
    EXPECT_EQ(spool(), "");
    // A job cancelled by the user: the next page end fails and nothing is written.
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    // The cancel comes from the engine's side in mid-page, so the driver finds it out for itself
    // at the next page call. The end of the document still succeeds, as there is nothing left to
    // write.
    ddi_device_cancel(dev, 1);
    EXPECT_FALSE(DrvSendPage(so));
    EXPECT_FALSE(DrvStartPage(so));
    EXPECT_TRUE(end_doc());
    EXPECT_EQ(spool(), "");
    // The flag belongs to the device and not to the document, so it is taken back by hand before
    // the next job.
    ddi_device_cancel(dev, 0);
    // The next job starts clean.
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    ASSERT_TRUE(DrvSendPage(so));
    ASSERT_TRUE(end_doc());
    // One header shows that nothing of the two dropped jobs was left over to be written with this
    // one.
    EXPECT_EQ(count(spool(), "#!Plenfold"), 1u);
}

TEST_F(Pages, AFailedWriteSilencesTheRestAndTheEndReportsIt)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    // The fault is set after the document has started, so that only writes from here on meet it.
    spl_sink_fault("Copier", 1, -1, 0);
    ASSERT_TRUE(DrvStartPage(so));
    std::string many;
    for (int i = 0; i < 1000; i++)
        many += "x();\n";
    // The 5000 bytes go to the job's own stream, so drawing still succeeds; the failure shows when
    // the page is sent.
    ASSERT_TRUE(draw(many.c_str()));  // more than the spool buffer holds
    EXPECT_FALSE(DrvSendPage(so));
    EXPECT_EQ(job->abort, 1);
    EXPECT_FALSE(DrvStartPage(so));
    EXPECT_TRUE(DrvEndDoc(so, 0));  // an aborted job ends quietly
    // The driver's end and the spooler's end are called apart here, not through end_doc, so the
    // driver's result can be looked at before the spooler is called.
    EndDocPrinter(printer);
    EXPECT_EQ(spool(), "");
    // A failure at the end itself.
    spl_sink_clear("Copier");
    // The abort of the last document must not carry over: the same PDEV starts a new one.
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    spl_sink_fault("Copier", 1, 10, 1);
    // Cleared first, so that an old error code cannot satisfy the check below.
    SetLastError(0);
    EXPECT_FALSE(DrvEndDoc(so, 0));
    EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
    EndDocPrinter(printer);
    // The ten bytes that got through before the fault stay in the spool; a failed end does not
    // take them back.
    EXPECT_EQ(spool().size(), 10u);
}

TEST_F(Pages, ResetsKeepOrSplitTheDocument)
{
    const char *base = "enable\nstartdoc\nstartpage\nsendpage\n";
    // A change of orientation goes on within the open document: one document section with two
    // pages.
    std::string turned = played(std::string(base) + "devmode orientation=2\nreset\nexpect 1\nstartpage\nsendpage\nenddoc\n");
    EXPECT_EQ(count(turned, "#[document"), 1u);
    EXPECT_EQ(count(turned, "\n#[page"), 2u);
    spl_sink_clear("Copier");
    // A change of source closes the document and begins another, so the spool holds two complete
    // files one after the other, each with its own header and end.
    std::string split = played(std::string(base) + "devmode source=2\nreset\nstartpage\nsendpage\nenddoc\nexpect 1\n");
    EXPECT_EQ(count(split, "#!Plenfold"), 2u);
    EXPECT_EQ(count(split, "#[document"), 2u);
    EXPECT_EQ(count(split, "#]document\n\n"), 2u);
    expect_golden("reset_source.pf", split);
}

TEST_F(Pages, SettingsLinesOnlyOnceThePrinterHasStoredItsSettings)
{
    std::string none = job_of(1);
    EXPECT_EQ(count(none, "set_dev_param("), 0u);
    // job_of opens a new PDEV and would overwrite the handles of the first, so that one is
    // released before.
    close();
    spl_sink_clear("Copier");
    prd_data_file *f = load_default();
    ASSERT_NE(f, nullptr);
    prd_device_settings rec = {};
    prd_default_settings_record(f, &rec);
    prd_free_data_file(f);
    // Storing settings takes a handle with full access; the one that open() gets is for use only.
    HANDLE admin = open_printer("Copier", PRINTER_ALL_ACCESS);
    ASSERT_EQ(prd_write_settings_record(admin, &rec), 1);
    ClosePrinter(admin);
    std::string some = job_of(1);
    EXPECT_GT(count(some, "set_dev_param("), 0u);
    size_t dev = some.find("#[device "), first = some.find("set_dev_param("), end = some.find("#]device\n");
    // The settings lines belong to the device section, so the first one must lie between its
    // opening and closing lines.
    EXPECT_LT(dev, first);
    EXPECT_LT(first, end);
}

} // namespace
