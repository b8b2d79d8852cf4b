// The driver's entry: the function table, the capabilities reported for the printer's paper, the
// paper turned by the orientation, symmetric margins, the PDEV check of every entry point, and
// each allocation (and engine object) failing in turn.
#include <cstring>
#include <set>

#include "tests/plenfol/drv_fixture.h"

namespace {

// Calls the driver the way the graphics engine does and checks the records, error codes and spool
// text that come back. The first tests need no PDEV: they look at the function table and at the
// symbols of the built library. The fixture's tests call open(), optionally with a changed device
// mode, and then read the results through gdi, devinfo, so and job. The last ones hand in records
// that are no PDEV and make allocations fail, where what counts is a clean refusal and that the
// real state survives.
TEST(DriverEntry, EnableDriverAndQueryInfo)
{
    DRVENABLEDATA d = {};
    SetLastError(0);
    EXPECT_FALSE(DrvEnableDriver(0x10000, sizeof d, &d));
    EXPECT_EQ(GetLastError(), ERROR_BAD_DRIVER_LEVEL);
    // The version is acceptable here, but 8 bytes cannot hold the whole record, so the call must
    // refuse rather than fill part of it.
    EXPECT_FALSE(DrvEnableDriver(DDI_DRIVER_VERSION_NT4, 8, &d));
    ASSERT_TRUE(DrvEnableDriver(DDI_DRIVER_VERSION_NT5, sizeof d, &d));
    EXPECT_EQ(d.iDriverVersion, 0x20000u);
    std::set<ULONG> seen;
    for (ULONG i = 0; i < d.c; i++) {
        // insert reports false for an index already in the set, so a function listed twice fails
        // here.
        EXPECT_TRUE(seen.insert(d.pdrvfn[i].iFunc).second);
        EXPECT_NE(d.pdrvfn[i].pfn, nullptr);
    }
    EXPECT_EQ(d.c, 27u);
    EXPECT_EQ(d.pdrvfn[0].iFunc, (ULONG)INDEX_DrvEnablePDEV);
    EXPECT_TRUE(seen.count(INDEX_DrvEscape) && seen.count(INDEX_DrvQueryDeviceSupport) && seen.count(INDEX_DrvEndDoc));

    DWORD value = 0, needed = 0;
    EXPECT_TRUE(DrvQueryDriverInfo(1, &value, 4, &needed));
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(needed, 4u);
    EXPECT_FALSE(DrvQueryDriverInfo(1, &value, 3, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(DrvQueryDriverInfo(2, &value, 4, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The driver file exports its entry and nothing else.
TEST(DriverEntry, TheDriverFileExportsItsEntry)
{
    std::string cmd = "nm -D --defined-only '" + std::string(PF_BINARY_DIR) + "/plenfol/libplenfol2.so'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char type, name[400];
        // The first field, the address, is read and dropped. Only type T, global code symbols,
        // counts, and names with a leading underscore are skipped because the toolchain adds such
        // symbols itself.
        if (sscanf(line, "%*s %c %399s", &type, name) == 2 && type == 'T' && name[0] != '_')
            names.insert(name);
    }
    // A failing nm would leave the set empty or short; its exit status tells that apart from a
    // wrong export list.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(names, (std::set<std::string>{"DllEntryPoint", "DrvDisableDriver", "DrvEnableDriver", "DrvQueryDriverInfo"}));
}

class Pdev : public drv_test {};

TEST_F(Pdev, CapabilitiesOfTheDefaultPaper)
{
    // Letter at 400 dpi; margins top 4, bottom 5, left 4, right 5 mm (the printer's own margins
    // turned for a paper fed long edge first).
    ASSERT_TRUE(open());
    EXPECT_EQ(gdi.ulVersion, 0x500u);
    EXPECT_EQ(gdi.ulTechnology, DT_RASPRINTER);
    // Width 215.9 mm less margins of 4 and 5 mm leaves 206.9, and the fraction is cut, not
    // rounded. The pixel count comes from the uncut length: 206900 * 400 / 25400 = 3258.27, so
    // 3258.
    EXPECT_EQ(gdi.ulHorzSize, 206u);  // 206.9 mm printable
    EXPECT_EQ(gdi.ulVertSize, 270u);
    EXPECT_EQ(gdi.ulHorzRes, 3258u);  // 206900 um at 400 dpi
    EXPECT_EQ(gdi.ulVertRes, 4258u);
    EXPECT_EQ(gdi.cBitsPixel, 24u);
    EXPECT_EQ(gdi.ulNumColors, 0xFFFFFFu);
    EXPECT_EQ(gdi.ulLogPixelsX, 400u);
    EXPECT_EQ(gdi.flTextCaps, 0x47FFu);
    EXPECT_EQ(gdi.ulAspectXY, 1u);
    // The 4 mm margin is 4000 * 400 / 25400 = 62.99 pixels, cut to 62.
    EXPECT_EQ(gdi.ptlPhysOffset.x, 62);
    EXPECT_EQ(gdi.ptlPhysOffset.y, 62);
    // The physical size ignores the margins: 8.5 by 11 inches at 400 dpi.
    EXPECT_EQ(gdi.szlPhysSize.cx, 3400);
    EXPECT_EQ(gdi.szlPhysSize.cy, 4400);
    EXPECT_EQ(gdi.ciDevice.Red.x, 580);
    EXPECT_EQ(gdi.ciDevice.AlignmentWhite.Y, 280);
    EXPECT_EQ(gdi.ciDevice.BlueGamma, 1000);
    EXPECT_EQ(gdi.ulHTPatternSize, 17u);
    EXPECT_EQ(gdi.flHTFlags, 0x102u);
    EXPECT_EQ(devinfo.flGraphicsCaps, 0x5020A53Fu);
    EXPECT_EQ(devinfo.flGraphicsCaps2, 9u);
    EXPECT_EQ(devinfo.iDitherFormat, (ULONG)BMF_24BPP);
    // Ten points at 400 dpi; adding half of 72 rounds 55.6 to 56, and the negative divisor gives
    // the sign that marks a character height.
    EXPECT_EQ(devinfo.lfDefaultFont.lfHeight, -56);  // (4000 + 36) / -72
    EXPECT_EQ(narrow(devinfo.lfAnsiVarFont.lfFaceName), "SansSerif");
    EXPECT_EQ(devinfo.lfAnsiFixFont.lfPitchAndFamily, 49);
    EXPECT_NE(devinfo.hpalDefault, nullptr);
    // The surface covers the printable area, so its width equals ulHorzRes and not the physical
    // 3400.
    EXPECT_EQ(so->sizlBitmap.cx, 3258);
    EXPECT_EQ(ddi_surface_hooks(so->hsurf), 0x3A4FFu);
    EXPECT_EQ(ddi_surface_format(so->hsurf), (ULONG)BMF_24BPP);
}

TEST_F(Pdev, LandscapeTurnsThePaperAndItsMargins)
{
    prd_devmode dm = app_devmode();
    dm.pub.dmOrientation = DMORIENT_LANDSCAPE;
    ASSERT_TRUE(open(&dm.pub));
    // Lengths are in micrometres. The sheet makes a clockwise quarter turn, so each margin moves
    // to the next edge: the portrait top of 4 mm becomes the right one, and the bottom of 5 mm the
    // left one.
    EXPECT_EQ(job->paper.width, 279400);
    EXPECT_EQ(job->paper.height, 215900);
    EXPECT_EQ(job->paper.margin_top, 4000);
    EXPECT_EQ(job->paper.margin_left, 5000);
    EXPECT_EQ(job->paper.margin_bottom, 5000);
    EXPECT_EQ(job->paper.margin_right, 4000);
    EXPECT_EQ(job->paper.rotated, 0);
    // 279400 - 5000 - 4000 = 270400 um, the portrait height, hence the same 4258 pixels.
    EXPECT_EQ(gdi.ulHorzRes, 4258u);
    EXPECT_EQ(job->lay.orientation, 2);
}

TEST_F(Pdev, SymmetricMarginsTakeTheLargerOfOneAxis)
{
    prd_devmode dm = app_devmode();
    // The form name's flag is cleared so that the paper size code is the selector marked as set.
    dm.pub.dmFields = (dm.pub.dmFields | DM_PAPERSIZE) & ~DM_FORMNAME;
    dm.pub.dmPaperSize = DMPAPER_A3;  // fed short edge first: top 4, bottom 5 mm
    dm.priv.symmetric_margins = 1;
    ASSERT_TRUE(open(&dm.pub));
    EXPECT_EQ(job->paper.height, 420000);
    EXPECT_EQ(job->paper.margin_top, 5000);
    EXPECT_EQ(job->paper.margin_bottom, 5000);
    // The top margin grows from 4 to 5 mm to match the bottom, which leaves 420000 - 2 * 5000.
    EXPECT_EQ(job->lay.print_h, 410000);
}

TEST_F(Pdev, ForeignDeviceModeKeepsTheDefaults)
{
    prd_devmode dm = app_devmode();
    // The size of the private part no longer matches this driver's, so the 4 pages per sheet set
    // below must not be taken over.
    dm.pub.dmDriverExtra = 100;  // another driver's private part
    dm.priv.pages_per_sheet = 4;
    ASSERT_TRUE(open(&dm.pub));
    EXPECT_EQ(job->dm.priv.pages_per_sheet, 1);
}

TEST_F(Pdev, EveryEntryPointRefusesARecordThatIsNoPdev)
{
    ASSERT_TRUE(open());
    // Zeroed memory stands in for the PDEV; being all zero, it also shows any later write. The
    // null surface in the list covers the other way to arrive without a PDEV.
    uint8_t junk[512] = {};
    SURFOBJ bad = {};
    bad.dhpdev = junk;
    SURFOBJ *bads[] = {&bad, nullptr};
    for (SURFOBJ *b : bads) {
        SetLastError(0);
        EXPECT_FALSE(DrvStartDoc(b, nullptr, 1));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(DrvStartPage(b));
        EXPECT_FALSE(DrvSendPage(b));
        EXPECT_FALSE(DrvEndDoc(b, 0));
        uint16_t w = 8;
        char out[16];
        EXPECT_EQ(DrvEscape(b, 8, 2, &w, sizeof out, out), 0u);
        EXPECT_EQ(DrvDrawEscape(b, 8, nullptr, nullptr, 2, &w), 0u);
        EXPECT_FALSE(DrvQueryDeviceSupport(b, nullptr, nullptr, 1, 0, nullptr, 0, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        RECTL r = {0, 0, 1, 1};
        POINTL p = {0, 0};
        POINTFIX pts[3] = {};
        BRUSHOBJ brush = {0, nullptr, 0, nullptr};
        BLENDOBJ blend = {};
        // Cleared again, so the code read at the end of this group must have been set by one of
        // the drawing calls.
        SetLastError(0);
        EXPECT_FALSE(DrvBitBlt(b, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, &brush, nullptr, 0xF0F0));
        EXPECT_FALSE(DrvCopyBits(b, so, nullptr, nullptr, &r, &p));
        EXPECT_FALSE(DrvStretchBlt(b, so, nullptr, nullptr, nullptr, nullptr, nullptr, &r, &r, nullptr, 0));
        EXPECT_FALSE(DrvStretchBltROP(b, so, nullptr, nullptr, nullptr, nullptr, nullptr, &r, &r, nullptr, 0, &brush,
                                      0xCCCC));
        EXPECT_FALSE(DrvPlgBlt(b, so, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, pts, &r, nullptr, 0));
        EXPECT_FALSE(DrvAlphaBlend(b, so, nullptr, nullptr, &r, &r, &blend));
        EXPECT_FALSE(DrvTransparentBlt(b, so, nullptr, nullptr, &r, &r, 0, 0));
        EXPECT_FALSE(DrvTextOut(b, nullptr, nullptr, nullptr, nullptr, nullptr, &brush, nullptr, nullptr, 0x0D0D));
        EXPECT_FALSE(DrvRealizeBrush(&brush, b, so, nullptr, nullptr, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(DrvEnableSurface(junk), nullptr);
    // A reset needs two valid PDEVs, so each side is spoiled in turn while the other stays good.
    EXPECT_FALSE(DrvResetPDEV(junk, job));
    EXPECT_FALSE(DrvResetPDEV(job, nullptr));
    // These three return nothing, so the only evidence that they left the record alone is that its
    // bytes are still zero.
    DrvCompletePDEV(junk, dev);
    DrvDisableSurface(junk);
    DrvDisablePDEV(junk);
    for (uint8_t b : junk)
        ASSERT_EQ(b, 0);
    // The refused resets must not have damaged the real PDEV, which is still open.
    EXPECT_TRUE(pdrv_valid_pdev(job));
}

// A job of two pages, run with the n-th allocation of the driver failing: every call fails or
// succeeds cleanly (the sanitizers see no leak or bad access) until no allocation is left to fail.
TEST_F(Pdev, EachAllocationFailingInTurn)
{
    int failed_runs = 0;
    for (int n = 1; n < 500; n++) {
        spl_sink_clear("Copier");
        long before = pdrv_alloc_count();
        // Armed before open(), so that creating the PDEV is covered as well as the pages.
        pdrv_fail_at(n);
        bool ok = open() && start_doc();
        for (int p = 0; ok && p < 2; p++)
            ok = DrvStartPage(so) && draw("x();\n") && DrvSendPage(so);
        // The document is ended even after a failed page, and end_doc() stands first in the
        // expression because a false ok would otherwise skip it.
        if (job)
            ok = end_doc() && ok;
        else
            ok = false;
        // Counted before close(), and the failure is switched off before it too, so that the
        // teardown runs undisturbed.
        long made = pdrv_alloc_count() - before;
        pdrv_fail_at(0);
        close();
        // Fewer allocations than n means the failure was never reached. This run was therefore an
        // ordinary one and must succeed, which ends the loop.
        if (made < n) {
            EXPECT_TRUE(ok) << n;
            EXPECT_NE(spool().find("x();\n"), std::string::npos);
            break;
        }
        // Only the copy of the document's name may go missing without failing the job.
        if (ok) {
            // A run that reports success despite the failure must still have spooled the page's
            // content.
            EXPECT_NE(spool().find("x();\n"), std::string::npos) << n;
        }
        failed_runs += !ok;
    }
    // Guards against a loop that passes without the injected failures having had any effect.
    EXPECT_GT(failed_runs, 3);
    // The engine's palette and surface.
    for (int n = 1; n <= 2; n++) {
        // The engine's objects have their own failure counter, separate from the driver's
        // allocations; either one missing must make open() fail.
        ddi_fail_at(n);
        EXPECT_FALSE(open()) << n;
        ddi_fail_at(0);
        close();
    }
}

} // namespace
