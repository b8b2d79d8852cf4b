// The driver interface entry points: answers to good and bad arguments.
#include <cstring>
#include <vector>

#include "tests/pfzlv/sheets/sheet_fixture.h"

namespace {

class Entry : public sheet_test {};

TEST_F(Entry, DocumentPropertiesWithoutASheet)
{
    LPWSTR n = (LPWSTR)name.c_str();
    prd_devmode out = {};
    // Mode 0 is a question about size. The answer is the bytes needed, and an output buffer passed
    // along is left alone, as the dmSize check below shows.
    EXPECT_EQ(DrvDocumentProperties(nullptr, printer, n, nullptr, nullptr, 0), PRD_DEVMODE_SIZE);
    EXPECT_EQ(DrvDocumentProperties(nullptr, printer, n, &out.pub, nullptr, 0), PRD_DEVMODE_SIZE);
    EXPECT_EQ(DrvAdvancedDocumentProperties(nullptr, printer, n, nullptr, nullptr), PRD_DEVMODE_SIZE);
    EXPECT_EQ(out.pub.dmSize, 0);

    // Output only: defaults with their settings text, no sheet.
    psui_set_missing(1);  // a sheet would fail
    // Succeeds while sheets are set to fail, which proves that none was attempted. The setting
    // stays in force for the rest of the test, and the failures at its end rely on it.
    EXPECT_EQ(DrvDocumentProperties(nullptr, printer, n, &out.pub, nullptr, DM_OUT_BUFFER), IDOK);
    EXPECT_EQ(out.pub.dmSize, 220);
    EXPECT_EQ(out.pub.dmDriverExtra, PRD_DRIVER_EXTRA);
    EXPECT_EQ(out.pub.dmSpecVersion, 0x401);
    EXPECT_EQ(out.pub.dmPaperSize, DMPAPER_LETTER);
    EXPECT_NE(text_of(out).find("\"antialias\", 1"), std::string::npos) << text_of(out);

    // Input merged into the output.
    prd_devmode in = out, merged = {};
    in.pub.dmCopies = 4;
    EXPECT_EQ(DrvDocumentProperties(nullptr, printer, n, &merged.pub, &in.pub, DM_IN_BUFFER | DM_OUT_BUFFER), IDOK);
    EXPECT_EQ(merged.pub.dmCopies, 4);
    EXPECT_NE(text_of(merged).find("\"num_copies\", 4"), std::string::npos);
    // Without DM_IN_BUFFER the input is not read.
    EXPECT_EQ(DrvDocumentProperties(nullptr, printer, n, &merged.pub, &in.pub, DM_OUT_BUFFER), IDOK);
    // merged held 4 copies from the call before, so a 1 here shows that the output is built anew
    // from the defaults and not updated in place.
    EXPECT_EQ(merged.pub.dmCopies, 1);

    // A short output buffer is refused; a sheet that cannot be shown is an error.
    DOCUMENTPROPERTYHEADER h = {sizeof h, 0, printer, n, nullptr, &merged.pub, 1000, DM_OUT_BUFFER};
    EXPECT_EQ(DrvDocumentPropertySheets(nullptr, (LPARAM)&h), -1);
    EXPECT_EQ(DrvDocumentProperties(nullptr, printer, n, &merged.pub, nullptr, DM_PROMPT | DM_OUT_BUFFER), -1);
    // The same failure is reported as 0 here and as -1 by DrvDocumentProperties, so a caller
    // cannot test both in one way.
    EXPECT_EQ(DrvAdvancedDocumentProperties(nullptr, printer, n, &merged.pub, nullptr), 0);
    EXPECT_FALSE(PrinterProperties(nullptr, printer));
}

TEST_F(Entry, SheetProtocolRefusesStrangers)
{
    PROPSHEETUI_INFO info = {};
    info.cbSize = sizeof info;
    DOCUMENTPROPERTYHEADER h = {sizeof h, 0, printer, (LPWSTR)name.c_str(), nullptr, nullptr, 0, 0};
    info.lParamInit = (LPARAM)&h;
    pui_context fake = {};
    info.UserData = (ULONG_PTR)&fake;  // does not point to itself
    // These three reasons need the context made at init. A UserData that fails the self-pointer
    // test has to be turned away before anything in it is used.
    for (WORD reason : {PROPSHEETUI_REASON_GET_INFO_HEADER, PROPSHEETUI_REASON_DESTROY, PROPSHEETUI_REASON_SET_RESULT}) {
        info.Reason = reason;
        EXPECT_EQ(DrvDocumentPropertySheets(&info, 0), -1) << reason;
        EXPECT_EQ(DrvDevicePropertySheets(&info, 0), -1) << reason;
    }
    info.Reason = 77;
    EXPECT_EQ(DrvDocumentPropertySheets(&info, 0), -1);
    // Init without the function that takes the sheet description fails and keeps nothing.
    info.Reason = PROPSHEETUI_REASON_INIT;
    info.UserData = 0;
    EXPECT_EQ(DrvDocumentPropertySheets(&info, 0), -1);
    EXPECT_EQ(info.UserData, 0u);

    // The header a real sheet gets.
    on_sheet([&](psui_sheet *s) { psui_close(s); });
    // The header asks for neither input nor output, and a real sheet still opens and closes with a
    // plain cancel.
    EXPECT_EQ(pui_show_common_sheet(nullptr, DrvDocumentPropertySheets, (LPARAM)&h), CPSUI_CANCEL);
}

TEST_F(Entry, ConvertDevMode)
{
    prd_devmode src = defaults(), dst = {};
    // The destination describes itself in its header: sizes and version are filled in before the
    // call, and the rest stays zero.
    dst.pub.dmSize = 220;
    dst.pub.dmDriverExtra = PRD_DRIVER_EXTRA;
    dst.pub.dmDriverVersion = PRD_DRIVER_VERSION;  // the destination keeps its own
    LPWSTR n = (LPWSTR)name.c_str();
    // size goes in as the buffer's length and comes back as the length needed. It becomes 1888 on
    // success and on a short buffer alike, while a bad mode leaves the caller's 2000 as it was. In
    // the first row no size is passed, so size_after is just the untouched local.
    struct row {
        const char *what;
        bool with_size;
        LONG size;
        DWORD mode;
        bool with_out;
        BOOL answer;
        DWORD error;
        LONG size_after;
    } rows[] = {
        {"no size", false, 0, CDM_CONVERT, true, FALSE, ERROR_INVALID_PARAMETER, 0},
        {"mode 0", true, 2000, 0, true, FALSE, ERROR_INVALID_PARAMETER, 2000},
        {"unknown mode", true, 2000, 8, true, FALSE, ERROR_INVALID_PARAMETER, 2000},
        {"convert into a short buffer", true, 100, CDM_CONVERT, true, FALSE, ERROR_INSUFFICIENT_BUFFER, 1888},
        {"convert", true, 1888, CDM_CONVERT, true, TRUE, 0, 1888},
        {"convert from 3.51", true, 4000, CDM_CONVERT351, true, TRUE, 0, 1888},
        {"defaults into 1000 bytes", true, 1000, CDM_DRIVER_DEFAULT, true, FALSE, ERROR_INSUFFICIENT_BUFFER, 1888},
        {"defaults without output", true, 4000, CDM_DRIVER_DEFAULT, false, FALSE, ERROR_INSUFFICIENT_BUFFER, 1888},
        {"defaults", true, 4000, CDM_DRIVER_DEFAULT, true, TRUE, 0, 1888},
    };
    for (const row &r : rows) {
        LONG size = r.size;
        // Converting overwrites the output, so each row gets its own copy of the prepared
        // destination.
        prd_devmode out = dst;
        SetLastError(0);
        BOOL ok = DrvConvertDevMode(n, &src.pub, r.with_out ? &out.pub : nullptr, r.with_size ? &size : nullptr, r.mode);
        EXPECT_EQ(ok, r.answer) << r.what;
        // The last error is compared only after a failure; the 0 in the successful rows is a
        // filler.
        if (!ok) {
            EXPECT_EQ(GetLastError(), r.error) << r.what;
        }
        EXPECT_EQ(size, r.size_after) << r.what;
        // Source and destination have the same version and sizes here, so converting has to give
        // back the source byte for byte.
        if (ok && r.mode != CDM_DRIVER_DEFAULT) {
            EXPECT_EQ(std::memcmp(&out, &src, sizeof out), 0) << r.what;
        }
        // The defaults come from the printer and not from src. The device name is the model's, not
        // the spooler's name for the printer.
        if (ok && r.mode == CDM_DRIVER_DEFAULT) {
            EXPECT_EQ(narrow(out.pub.dmDeviceName, CCHDEVICENAME), "Plenfold Copier");
            EXPECT_EQ(out.pub.dmDriverExtra, PRD_DRIVER_EXTRA);
            EXPECT_EQ(out.priv.scale_percent, 100);
        }
    }
    // The size is ample, so the refusal below can only come from the unknown printer name.
    LONG size = 4000;
    std::u16string unknown = wide("No Such Printer");
    EXPECT_FALSE(DrvConvertDevMode((LPWSTR)unknown.c_str(), &src.pub, &dst.pub, &size, CDM_DRIVER_DEFAULT));
}

TEST_F(Entry, DeviceCapabilities)
{
    LPWSTR n = (LPWSTR)name.c_str();
    // The extents in the table are taken over the spooler's forms, so the forms have to be
    // installed before the first question.
    prd_install_forms(module, printer, prd_acquire_data_file(printer, 1));
    prd_flush_data_file_cache();
    // The answers depend on this data file and on the installed forms. An extent packs the length
    // into the high word and the width into the low one, in tenths of a millimetre, and the two
    // may come from different papers: 4572 is 18 inches, longer than Ledger, which gives the width
    // 4318. Unsupported capabilities answer -1.
    struct row {
        WORD cap;
        DWORD answer;
    } rows[] = {
        {DC_SIZE, 220}, {DC_EXTRA, PRD_DRIVER_EXTRA}, {DC_VERSION, 0x401}, {DC_DRIVER, 0x400},
        {DC_DUPLEX, 1}, {DC_TRUETYPE, 6}, {DC_ORIENTATION, 90}, {DC_COPIES, 999}, {DC_BINADJUST, 0x100},
        {DC_EMF_COMPLIANT, 1}, {DC_COLLATE, 0}, {DC_STAPLE, 0}, {DC_COLORDEVICE, 1}, {DC_FILEDEPENDENCIES, 0},
        {DC_FIELDS, 0x3812F13 | DM_TTOPTION | DM_DUPLEX}, {DC_ENUMRESOLUTIONS, 3}, {DC_BINS, 7}, {DC_BINNAMES, 7},
        {DC_MEDIAREADY, 5}, // Extents over the spooler's forms that match a paper: the widest is Ledger (431.8 mm), the
        // narrowest the 6 3/4 envelope, the lowest the B6 envelope.
        {DC_MAXEXTENT, (4572u << 16) | 4318u}, {DC_MINEXTENT, (1250u << 16) | 921u}, {21, (DWORD)-1}, {99, (DWORD)-1},
    };
    // One buffer serves the whole table. List capabilities write into it, so it has to hold the
    // longest list, and the checks further down ask again before reading it.
    std::vector<uint8_t> buf(64 * 1024);
    for (const row &r : rows)
        EXPECT_EQ(DrvDeviceCapabilities(printer, n, r.cap, buf.data(), nullptr), r.answer) << r.cap;

    EXPECT_EQ(DrvDeviceCapabilities(printer, n, DC_BINS, buf.data(), nullptr), 7u);
    // The order is that of the source list and not of the numbers: automatic, manual, then
    // Cassette 1, 2 and 3 as bins 1, 3 and 2.
    const WORD bins[] = {7, 4, 1, 3, 2, 257, 258};
    EXPECT_EQ(std::memcmp(buf.data(), bins, sizeof bins), 0);
    DrvDeviceCapabilities(printer, n, DC_BINNAMES, buf.data(), nullptr);
    // Names sit in slots of fixed width, so the third one starts at twice the slot length. It
    // belongs to bin 1, the third number above.
    EXPECT_EQ(narrow((WCHAR *)buf.data() + 2 * PRD_SOURCE_NAME_LEN, PRD_SOURCE_NAME_LEN), "Cassette 1");
    DrvDeviceCapabilities(printer, n, DC_ENUMRESOLUTIONS, buf.data(), nullptr);
    // Each resolution is a pair, across and down, so the answer 3 stands for six numbers.
    const LONG res[] = {200, 200, 400, 400, 600, 600};
    EXPECT_EQ(std::memcmp(buf.data(), res, sizeof res), 0);

    // The paper lists agree with each other: A3 is named, numbered and sized alike.
    DWORD count = DrvDeviceCapabilities(printer, n, DC_PAPERS, nullptr, nullptr);
    ASSERT_GT(count, 0u);
    // The failure answer is the largest DWORD, so it would pass the check above and then be used
    // to size the vectors.
    ASSERT_NE(count, (DWORD)-1);
    std::vector<WORD> ids(count);
    std::vector<LONG> sizes(2 * count);
    // Per paper the lists hold one number, two lengths and one fixed-width name, which explains
    // the different strides in the loop.
    std::vector<WCHAR> names(PRD_NAME_LEN * count);
    EXPECT_EQ(DrvDeviceCapabilities(printer, n, DC_PAPERS, ids.data(), nullptr), count);
    EXPECT_EQ(DrvDeviceCapabilities(printer, n, DC_PAPERSIZE, sizes.data(), nullptr), count);
    EXPECT_EQ(DrvDeviceCapabilities(printer, n, DC_PAPERNAMES, names.data(), nullptr), count);
    bool a3 = false;
    for (DWORD i = 0; i < count; i++)
        if (narrow(&names[PRD_NAME_LEN * i], PRD_NAME_LEN) == "A3") {
            a3 = true;
            EXPECT_EQ(ids[i], DMPAPER_A3);
            // Sizes are in tenths of a millimetre with the width first: 297 by 420 mm.
            EXPECT_EQ(sizes[2 * i], 2970);
            EXPECT_EQ(sizes[2 * i + 1], 4200);
        }
    // Without this flag the test would pass on a list that has no A3 in it.
    EXPECT_TRUE(a3);

    // A printer whose data file cannot be read answers -1 for everything.
    EXPECT_EQ(DrvDeviceCapabilities(nullptr, n, DC_SIZE, nullptr, nullptr), (DWORD)-1);
}

class FaceUpMono : public Entry {
protected:
    // Replaces the whole flags value, so duplex goes away by not being named; the test relies on
    // that for DC_DUPLEX.
    std::string source() override { return with(default_source(), "flags", "manual_feed|monochrome|face_up|stapler2"); }
};

TEST_F(FaceUpMono, CapabilitiesFollowTheFlags)
{
    LPWSTR n = (LPWSTR)name.c_str();
    // Each answer is the opposite of the default file's: 0x100, 1, 0 and 1 in the Entry test above
    // become 0, 0, 1 and 0.
    EXPECT_EQ(DrvDeviceCapabilities(printer, n, DC_BINADJUST, nullptr, nullptr), 0u);
    EXPECT_EQ(DrvDeviceCapabilities(printer, n, DC_COLORDEVICE, nullptr, nullptr), 0u);
    EXPECT_EQ(DrvDeviceCapabilities(printer, n, DC_STAPLE, nullptr, nullptr), 1u);
    EXPECT_EQ(DrvDeviceCapabilities(printer, n, DC_DUPLEX, nullptr, nullptr), 0u);
}

TEST_F(Entry, JobCheck)
{
    prd_devmode base = defaults();
    struct row {
        const char *what;
        void (*change)(prd_devmode &);
        // The code doubles as the resource number of the message, which is how the loop below
        // finds the expected text.
        int code;  // 0: prints
    } rows[] = {
        {"defaults", [](prd_devmode &) {}, 0},
        {"1200 dpi", [](prd_devmode &d) { d.pub.dmPrintQuality = 1200; }, PUI_QP_RESOLUTION},
        {"a quality by its alternative value", [](prd_devmode &d) { d.pub.dmPrintQuality = -4; }, 0},
        {"a source that is no tray", [](prd_devmode &d) { d.pub.dmDefaultSource = 99; }, PUI_QP_SOURCE},
        {"a cassette", [](prd_devmode &d) { d.pub.dmDefaultSource = 3; }, 0},
        {"a custom size larger than any paper",
         [](prd_devmode &d) {
             // Name and number are unmarked and the two lengths marked, so the job has a custom
             // size. A listed paper left marked could answer for it instead.
             d.pub.dmFields = (d.pub.dmFields & ~(DM_FORMNAME | DM_PAPERSIZE)) | DM_PAPERLENGTH | DM_PAPERWIDTH;
             // 500 by 500 mm.
             d.pub.dmPaperWidth = 5000;
             d.pub.dmPaperLength = 5000;
         },
         PUI_QP_CUSTOM_PAPER},
        {"a custom size within the limits",
         [](prd_devmode &d) {
             d.pub.dmFields = (d.pub.dmFields & ~(DM_FORMNAME | DM_PAPERSIZE)) | DM_PAPERLENGTH | DM_PAPERWIDTH;
             d.pub.dmPaperWidth = 2000;
             d.pub.dmPaperLength = 2500;
         },
         0},
        {"a large form fed by hand",
         [](prd_devmode &d) {
             d.pub.dmFields = (d.pub.dmFields & ~(DM_FORMNAME | DM_PAPERSIZE)) | DM_PAPERLENGTH | DM_PAPERWIDTH;
             // 558.8 by 863.6 mm, which is 22 by 34 inches. The refusal names the manual feed and
             // not the custom size.
             d.pub.dmPaperWidth = 5588;
             d.pub.dmPaperLength = 8636;
             d.pub.dmDefaultSource = DMBIN_MANUAL;
         },
         PUI_QP_MANUAL_PAPER},
        {"no paper at all",
         [](prd_devmode &d) { d.pub.dmFields &= ~(DM_FORMNAME | DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH); },
         PUI_QP_DEVMODE},
    };
    for (const row &r : rows) {
        prd_devmode job = base;
        r.change(job);
        // Starts with a stray character, so text found here later has to have been written by the
        // check.
        WCHAR err[128] = {'x'};
        DEVQUERYPRINT_INFO q = {sizeof q, 1, printer, &job.pub, err, 128, 0};
        BOOL ok = DevQueryPrintEx(&q);
        EXPECT_EQ(ok, r.code == 0) << r.what;
        if (r.code) {
            // Read from the module's own strings, so rewording a message does not break the test.
            const char *want = w32_string_utf8(module, (UINT)r.code, 0);
            ASSERT_NE(want, nullptr) << r.code;
            EXPECT_EQ(narrow(err), want) << r.what;
            // The length needed counts the terminator as well.
            EXPECT_EQ(q.cchNeeded, std::strlen(want) + 1) << r.what;
        }
    }
    // Without a device mode the job prints; a short buffer gets the start of the text.
    DEVQUERYPRINT_INFO none = {sizeof none, 1, printer, nullptr, nullptr, 0, 0};
    // With no device mode there is nothing to hold against the printer, and no message buffer is
    // needed either.
    EXPECT_TRUE(DevQueryPrintEx(&none));
    prd_devmode job = base;
    job.pub.dmPrintQuality = 1200;
    WCHAR small[8];
    DEVQUERYPRINT_INFO q = {sizeof q, 1, printer, &job.pub, small, 8, 0};
    EXPECT_FALSE(DevQueryPrintEx(&q));
    // Eight characters hold seven of the text and the terminator.
    EXPECT_EQ(narrow(small), "The job");
    // A printer without a readable data file.
    DEVQUERYPRINT_INFO bad = {sizeof bad, 1, nullptr, &job.pub, small, 8, 0};
    EXPECT_FALSE(DevQueryPrintEx(&bad));
    // cchNeeded gives the full length of the message, not the part that fitted into the eight
    // characters, so a caller can come back with a larger buffer.
    EXPECT_EQ(bad.cchNeeded, std::strlen(w32_string_utf8(module, PUI_QP_DATA_FILE, 0)) + 1);
}

TEST_F(Entry, EventsAndUpgrade)
{
    LPWSTR n = (LPWSTR)name.c_str();
    // Of these three calls none stores anything: the event has no work here, the second is not an
    // initialise, and the third names no printer. The failing read further down confirms it.
    EXPECT_EQ(DrvDocumentEvent(printer, nullptr, 1, 0, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(DrvPrinterEvent(n, 1, 0, 0));
    EXPECT_TRUE(DrvPrinterEvent(nullptr, PRINTER_EVENT_INITIALIZE, 0, 0));
    // Initialising stores a settings record.
    std::u16string v = wide("PrinterData");
    DWORD type = 0, needed = 0;
    BYTE rec[224];
    // Has to fail first, or the successful read below would not prove that initialising wrote the
    // record.
    EXPECT_NE(GetPrinterDataW(printer, (LPWSTR)v.c_str(), &type, rec, sizeof rec, &needed), ERROR_SUCCESS);
    EXPECT_TRUE(DrvPrinterEvent(n, PRINTER_EVENT_INITIALIZE, 0, 0));
    EXPECT_EQ(GetPrinterDataW(printer, (LPWSTR)v.c_str(), &type, rec, sizeof rec, &needed), ERROR_SUCCESS);
    EXPECT_EQ(needed, 224u);

    DRIVER_UPGRADE_INFO_1W up = {n, nullptr};
    // Cleared so that the error read below is known to come from the refused level.
    SetLastError(0);
    EXPECT_FALSE(DrvUpgradePrinter(2, (LPBYTE)&up));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(DrvUpgradePrinter(1, nullptr));
    EXPECT_TRUE(DrvUpgradePrinter(1, (LPBYTE)&up));
    std::u16string unknown = wide("No Such Printer");
    DRIVER_UPGRADE_INFO_1W gone = {(LPWSTR)unknown.c_str(), nullptr};
    // A proper level and structure are not enough: the printer named in it has to exist.
    EXPECT_FALSE(DrvUpgradePrinter(1, (LPBYTE)&gone));
}

} // namespace

namespace {

// Each allocation failing in turn: the sheet's context and description, and the job check, fail
// cleanly (nothing leaks, nothing half-made is used) until there is memory enough.
TEST_F(Entry, EachAllocationFailingInTurn)
{
    // Made before any failure is set, so the job itself is sound in each round.
    prd_devmode job = defaults();
    int made = 0, n = 1;
    // Ends after three clean rounds in a row. If the last failing allocation were the 40th, rounds
    // 41 to 43 would succeed and n would stop at 44. The limit of 300 keeps a fault that does not
    // go away from looping forever.
    for (; n < 300 && made < 3; n++) {
        prd_fail_at(n);
        pui_context *c = pui_create_context(printer, &job.pub, sizeof job);
        COMPROPSHEETUI *s = c ? pui_doc_sheet(c) : nullptr;
        // A context that was made is released even when its description failed. After this, s
        // serves only as a yes or no in the count below and is not read through.
        if (c)
            pui_release_context(c);
        WCHAR err[64];
        DEVQUERYPRINT_INFO q = {sizeof q, 1, printer, &job.pub, err, 64, 0};
        BOOL printable = DevQueryPrintEx(&q);
        // Failing is switched off and the error cleared before the next round, so neither the
        // bookkeeping nor a later check meets a leftover.
        prd_fail_at(0);
        prd_clear_error();
        // One failure puts the count back to 0. A single clean round could be luck, where the
        // failing allocation was one the code can do without.
        made = c && s && printable ? made + 1 : 0;
    }
    EXPECT_EQ(made, 3) << "still failing after " << n << " allocations";
    EXPECT_GT(n, 10);  // the failures reached well into the context
}

} // namespace
