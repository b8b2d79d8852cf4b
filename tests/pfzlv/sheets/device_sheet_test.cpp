// The device property sheet: the side paper deck as an installable option, stored in the
// printer's settings record.
#include <cstring>

#include "tests/pfzlv/sheets/sheet_fixture.h"

namespace {

class DeviceSheet : public sheet_test {
protected:
    // Hands the record back by value, so the library's copy and the data file can both be released
    // before the caller looks at it. If either cannot be had, the answer is a zeroed record, in
    // which the deck bit reads as clear.
    prd_device_settings stored()
    {
        prd_data_file *f = prd_acquire_data_file(printer, 1);
        prd_device_settings *rec = f ? prd_read_settings_record(printer, f) : nullptr;
        prd_device_settings copy = rec ? *rec : prd_device_settings{};
        prd_free(rec);
        prd_release_data_file(f);
        return copy;
    }
};

TEST_F(DeviceSheet, InstallingTheDeckIsStoredAndOffersItAsASource)
{
    on_sheet([&](psui_sheet *s) {
        const COMPROPSHEETUI *d = psui_description(s);
        ASSERT_EQ(d->cOptItem, 2);
        EXPECT_EQ(d->pDlgPage, CPSUI_PDLGPAGE_PRINTERPROP);
        EXPECT_TRUE(d->Flags & CPSUIF_ABOUT_CALLBACK);
        // pName carries a string resource number in place of a pointer, hence the cast. Item 0 is
        // the heading, with no option type of its own; its number is 9550 here and 9555 when there
        // is no option to list.
        EXPECT_EQ((ULONG_PTR)d->pOptItem[0].pName, 9550u);
        EXPECT_EQ(d->pOptItem[0].pOptType, nullptr);
        OPTITEM *deck = psui_item(s, PUI_DECK);
        ASSERT_NE(deck, nullptr);
        EXPECT_EQ(deck->Level, 2);
        EXPECT_EQ(deck->Sel, 1);  // not installed
        // Choice 0 means installed and 1 means not installed, the reverse of the record's bit: Sel
        // 0 here ends up as PRD_OPT_DECK set in the record.
        EXPECT_EQ(psui_select(s, PUI_DECK, 0), CPSUICB_ACTION_NONE);
        EXPECT_EQ(psui_apply(s), CPSUICB_ACTION_ITEMS_APPLIED);
    });
    EXPECT_TRUE(PrinterProperties(nullptr, printer));
    prd_device_settings rec = stored();
    EXPECT_TRUE(rec.installed_options & PRD_OPT_DECK);
    // The mark left by the defaults stays at 1 although the user has changed an option.
    EXPECT_EQ(rec.made_by_defaults, 1u);

    // The next document sheet offers the deck and the job may ask for it.
    prd_devmode out = {};
    on_sheet([&](psui_sheet *s) {
        int deck = position(s, PUI_SOURCE, "Side paper deck");
        ASSERT_GT(deck, 0);
        psui_select(s, PUI_SOURCE, deck);
        psui_apply(s);
    });
    ASSERT_EQ(document_sheet(&out), IDOK);
    EXPECT_EQ(out.pub.dmDefaultSource, DMBIN_LARGECAPACITY);
    EXPECT_NE(text_of(out).find("\"paper_deck\", 1"), std::string::npos) << text_of(out);

    // Marking it not installed again clears the bit and keeps the record's other defaults.
    on_sheet([&](psui_sheet *s) {
        EXPECT_EQ(psui_item(s, PUI_DECK)->Sel, 0);
        psui_select(s, PUI_DECK, 1);
        psui_apply(s);
    });
    EXPECT_TRUE(PrinterProperties(nullptr, printer));
    EXPECT_FALSE(stored().installed_options & PRD_OPT_DECK);
}

TEST_F(DeviceSheet, WithoutTheRightToChangeSettingsNothingIsStored)
{
    HANDLE user = open_printer("Copier", PRINTER_ACCESS_USE);
    on_sheet([&](psui_sheet *s) {
        EXPECT_FALSE(psui_description(s)->Flags & CPSUIF_UPDATE_PERMISSION);
        psui_select(s, PUI_DECK, 0);
        EXPECT_EQ(psui_apply(s), CPSUICB_ACTION_NONE);
        psui_close(s);
    });
    EXPECT_FALSE(PrinterProperties(nullptr, user));
    EXPECT_FALSE(stored().installed_options & PRD_OPT_DECK);
    ClosePrinter(user);
}

class DeviceSheetWithoutDeck : public DeviceSheet {
protected:
    // Leaves the sorter in the mask without the deck, so the sheet loses its deck item and the
    // heading stands alone.
    std::string source() override { return with(default_source(), "option_mask", "sorter"); }
};

TEST_F(DeviceSheetWithoutDeck, ShowsNoOptionsAndStoresTheDefaults)
{
    on_sheet([&](psui_sheet *s) {
        const COMPROPSHEETUI *d = psui_description(s);
        ASSERT_EQ(d->cOptItem, 1);
        EXPECT_EQ((ULONG_PTR)d->pOptItem[0].pName, 9555u);
        EXPECT_EQ(psui_item(s, PUI_DECK), nullptr);
        // With nothing to choose, applying still counts as applied, and that is what gets the
        // default record written.
        EXPECT_EQ(psui_apply(s), CPSUICB_ACTION_ITEMS_APPLIED);
    });
    EXPECT_TRUE(PrinterProperties(nullptr, printer));
    prd_data_file *f = prd_acquire_data_file(printer, 1);
    ASSERT_NE(f, nullptr);
    // Zeroed first because the memcmp below compares whole records, including bytes the defaults
    // may not set.
    prd_device_settings fresh = {};
    prd_default_settings_record(f, &fresh);
    prd_release_data_file(f);
    prd_device_settings rec = stored();
    EXPECT_EQ(std::memcmp(&rec, &fresh, sizeof rec), 0);
    DWORD type = 0, size = 0, needed = 0;
    std::u16string v = wide("PrinterDataSize");
    EXPECT_EQ(GetPrinterDataW(printer, (LPWSTR)v.c_str(), &type, (LPBYTE)&size, sizeof size, &needed), ERROR_SUCCESS);
    // The record's length is stored as a DWORD value of its own, beside the record.
    EXPECT_EQ(size, 224u);
}

} // namespace
