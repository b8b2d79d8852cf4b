// The settings record in the printer data, and the spooler forms of the data file's papers.
#include <algorithm>
#include <cstring>

#include "tests/pfzlv/prd_fixture.h"

namespace {

class SettingsForms : public prd_test {
protected:
    prd_data_file *f = nullptr;
    HANDLE printer = nullptr;

    void SetUp() override
    {
        prd_test::SetUp();
        install(build(default_source()));
        f = load_default();
        ASSERT_NE(f, nullptr);
        printer = open_printer();
    }
    void TearDown() override
    {
        ClosePrinter(printer);
        prd_free_data_file(f);
        prd_test::TearDown();
    }
    void store(const void *data, DWORD size, DWORD declared)
    {
        ASSERT_EQ(SetPrinterDataW(printer, (LPWSTR)W(u"PrinterDataSize"), REG_DWORD, (LPBYTE)&declared, 4), 0u);
        ASSERT_EQ(SetPrinterDataW(printer, (LPWSTR)W(u"PrinterData"), REG_BINARY, (LPBYTE)data, size), 0u);
    }
    prd_device_settings read()
    {
        prd_device_settings *r = prd_read_settings_record(printer, f);
        EXPECT_NE(r, nullptr);
        prd_device_settings copy = r ? *r : prd_device_settings{};
        prd_free(r);
        return copy;
    }
    static std::vector<int> enabled(const prd_device_settings &r)
    {
        std::vector<int> v;
        for (int i = 0; i < 64; i++)
            if (r.enable[i])
                v.push_back(PRD_ENABLE_FIRST + i);
        return v;
    }
    FORM_INFO_1W form(const char16_t *name, LONG cx, LONG cy, DWORD flags = FORM_USER)
    {
        return {flags, (LPWSTR)W(name), {cx, cy}, {0, 0, cx, cy}};
    }
};

TEST_F(SettingsForms, ANewRecordFollowsTheModel)
{
    const std::vector<int> always = {160, 161, 163, 166, 168, 169, 170, 171, 176, 177, 178, 179,
                                     180, 182, 183, 184, 185, 186, 187, 190, 191, 192, 194, 197, 199};
    struct { const char *model; std::vector<int> extra; } cases[] = {
        {"600", {}}, {"700", {165, 172, 195, 196}}, {"1100", {165, 172, 195, 196, 200, 201}},
    };
    for (auto &c : cases) {
        prd_data_file *m = parse(build(with(default_source(), "model_number", c.model)));
        ASSERT_NE(m, nullptr);
        prd_device_settings r = {};
        prd_default_settings_record(m, &r);
        std::vector<int> want = always;
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(enabled(r), want) << c.model;
        EXPECT_EQ(r.enable[199 - 160], 2);
        EXPECT_EQ(r.version, 1024);
        EXPECT_EQ(r.size, 224);
        EXPECT_EQ(r.stamp, m->h->checksum);
        EXPECT_EQ(r.made_by_defaults, 1u);
        EXPECT_STREQ(r.color_map_name, "[pf]zlv22PM.csc");
        EXPECT_STREQ(r.color_space_name, "RGB_709_22");
        EXPECT_EQ(r.default_gamma, 22u);
        prd_free_data_file(m);
    }
}

TEST_F(SettingsForms, TheRecordRoundTripsThroughThePrinterData)
{
    prd_device_settings fresh = read();  // nothing stored yet
    EXPECT_EQ(fresh.made_by_defaults, 1u);
    fresh.installed_options = PRD_OPT_DECK | PRD_OPT_SORTER;
    fresh.enable[0] = 0;
    ASSERT_EQ(prd_write_settings_record(printer, &fresh), 1);
    prd_device_settings again = read();
    EXPECT_EQ(memcmp(&again, &fresh, sizeof again), 0);

    // Written for another data file: fresh enable bytes and names, the installed options stay.
    prd_device_settings other = fresh;
    other.stamp ^= 1;
    other.reserved = 77;
    strcpy(other.color_map_name, "old.csc");
    store(&other, sizeof other, sizeof other);
    prd_device_settings r = read();
    EXPECT_EQ(r.installed_options, PRD_OPT_DECK | PRD_OPT_SORTER);
    EXPECT_EQ(r.reserved, 77u);
    EXPECT_EQ(r.enable[0], 1);
    EXPECT_STREQ(r.color_map_name, "[pf]zlv22PM.csc");
    EXPECT_EQ(r.stamp, f->h->checksum);

    // A short stored record is zero-extended; a long one is cut to 224 bytes and its names end.
    store(&fresh, 100, 100);
    r = read();
    EXPECT_EQ(memcmp(&r, &fresh, 100), 0);
    EXPECT_EQ(r.enable[0], 0);
    EXPECT_EQ(r.default_gamma, 0u);
    std::vector<uint8_t> longer(300, 'a');
    memcpy(longer.data(), &fresh, 20);
    store(longer.data(), 300, 300000);
    r = read();
    EXPECT_EQ(strlen(r.color_map_name), 63u);
    EXPECT_EQ(strlen(r.color_space_name), 63u);

    // No size value, or 0: a fresh record.
    store(&fresh, sizeof fresh, 0);
    r = read();
    EXPECT_EQ(r.installed_options, 0u);

    // A printer opened without the right to change its data cannot write.
    HANDLE user = open_printer("Copier", PRINTER_ACCESS_USE);
    prd_clear_error();
    EXPECT_EQ(prd_write_settings_record(user, &fresh), 0);
    EXPECT_EQ(prd_error(), PRD_ERR_PRINTER_DATA);
    ClosePrinter(user);
}

TEST_F(SettingsForms, UpgradeWidensOldRecordsAndDropsForeignOnes)
{
    prd_device_settings old = read();
    old.version = 512;
    old.size = 160;
    old.installed_options = PRD_OPT_STAPLER1;
    store(&old, sizeof old, sizeof old);
    ASSERT_EQ(prd_upgrade_settings_record(printer, f), 1);
    prd_device_settings r = read();
    EXPECT_EQ(r.version, 1024);
    EXPECT_EQ(r.size, 224);
    EXPECT_EQ(r.installed_options, PRD_OPT_STAPLER1);
    EXPECT_EQ(enabled(r), std::vector<int>{});  // bytes past the old size are cleared

    old.version = 1024;
    old.made_by_defaults = 0;
    store(&old, sizeof old, sizeof old);
    EXPECT_EQ(prd_upgrade_settings_record(printer, f), 0);
    r = read();
    EXPECT_EQ(r.made_by_defaults, 0u);  // nothing written
}

TEST_F(SettingsForms, FormsAreInstalledOnceForTheFilesPapers)
{
    DWORD before;
    prd_free(prd_enum_forms(printer, &before));
    EXPECT_EQ((int)before, spl_builtin_form_count());
    ASSERT_EQ(prd_install_forms(module, printer, f), 1);
    DWORD n;
    FORM_INFO_1W *forms = prd_enum_forms(printer, &n);
    ASSERT_NE(forms, nullptr);
    // The spooler has forms named as most of the papers: only 12x18 and the post card are new.
    ASSERT_EQ(n, before + 2);
    EXPECT_EQ(narrow(forms[before].pName), "12x18");
    EXPECT_EQ(forms[before].Flags, FORM_PRINTER);
    EXPECT_EQ(forms[before].Size.cx, 304800);
    EXPECT_EQ(forms[before].ImageableArea.left, 3000);
    EXPECT_EQ(forms[before].ImageableArea.bottom, 457200 - 5000);
    EXPECT_EQ(narrow(forms[before + 1].pName), "Post Card (100 x 148 mm");  // 23 characters
    // It is matched to its paper again through its exact size and area.
    int paper;
    prd_paper rec;
    EXPECT_EQ(prd_match_form(module, f, &forms[before + 1], &rec, &paper, 1, -1), 1);
    EXPECT_EQ(paper, 9);
    EXPECT_EQ(narrow(rec.name), "Post Card (100 x 148 mm)");
    prd_free(forms);

    DWORD type, flag = 0, need;
    ASSERT_EQ(GetPrinterDataW(printer, (LPWSTR)W(u"Forms?"), &type, (LPBYTE)&flag, 4, &need), 0u);
    EXPECT_EQ(flag, 2u);
    ASSERT_TRUE(DeleteFormW(printer, (LPWSTR)W(u"12x18")));
    ASSERT_EQ(prd_install_forms(module, printer, f), 1);  // installed before: nothing happens
    prd_free(prd_enum_forms(printer, &n));
    EXPECT_EQ(n, before + 1);
}

TEST_F(SettingsForms, RefreshReplacesUserFormsNamedAsPapers)
{
    FORM_INFO_1W user = form(u"12X18", 100000, 100000);
    ASSERT_TRUE(AddFormW(printer, 1, (LPBYTE)&user));
    DWORD two = 2;
    SetPrinterDataW(printer, (LPWSTR)W(u"Forms?"), REG_DWORD, (LPBYTE)&two, 4);
    prd_refresh_forms(module, printer, f);
    DWORD n;
    FORM_INFO_1W *forms = prd_enum_forms(printer, &n);
    ASSERT_NE(forms, nullptr);
    int found = 0;
    for (DWORD k = 0; k < n; k++)
        if (lstrcmpiW(forms[k].pName, W(u"12x18")) == 0) {
            found++;
            EXPECT_EQ(forms[k].Flags, FORM_PRINTER);
            EXPECT_EQ(forms[k].Size.cx, 304800);
        }
    EXPECT_EQ(found, 1);
    prd_free(forms);
}

TEST_F(SettingsForms, TheFormOfADeviceMode)
{
    prd_devmode dm = {};
    dm.pub.dmSize = 220;
    prd_form out;
    dm.pub.dmFields = DM_FORMNAME;
    memcpy(dm.pub.dmFormName, u"legal", 12);
    EXPECT_EQ(prd_form_for_devmode(printer, &dm.pub, &out), 0);
    EXPECT_EQ(narrow(out.name), "Legal");
    dm.pub.dmFields = DM_PAPERSIZE;
    dm.pub.dmPaperSize = 9;
    EXPECT_EQ(prd_form_for_devmode(printer, &dm.pub, &out), 0);
    EXPECT_EQ(narrow(out.name), "A4");
    dm.pub.dmFields = DM_PAPERLENGTH | DM_PAPERWIDTH;
    dm.pub.dmPaperWidth = 2100, dm.pub.dmPaperLength = 2974;
    EXPECT_EQ(prd_form_for_devmode(printer, &dm.pub, &out), 0);
    EXPECT_EQ(narrow(out.name), "A4");
    dm.pub.dmPaperLength = 2990;
    EXPECT_EQ(prd_form_for_devmode(printer, &dm.pub, &out), 1);
    EXPECT_EQ(out.name[0], 0);
    EXPECT_EQ(out.info.Size.cy, 299000);
    EXPECT_EQ(out.info.ImageableArea.bottom, 299000);
    dm.pub.dmFields = DM_PAPERSIZE;
    dm.pub.dmPaperSize = 500;
    EXPECT_EQ(prd_form_for_devmode(printer, &dm.pub, &out), 2);
}

TEST_F(SettingsForms, FormsMatchPapers)
{
    int paper;
    prd_paper rec;
    FORM_INFO_1W letter = form(u"LETTER", 1, 1);
    ASSERT_EQ(prd_match_form(module, f, &letter, &rec, &paper, 1, -1), 1);
    EXPECT_EQ(paper, 5);
    // A rotated paper takes the printer margins turned: left 4, top 3, right 5, bottom 3 mm.
    EXPECT_EQ((std::vector<int>{rec.margin_left, rec.margin_top, rec.margin_right, rec.margin_bottom}),
              (std::vector<int>{4000, 4000, 5000, 5000}));
    FORM_INFO_1W a3 = form(u"Big", 297000, 420000);
    a3.ImageableArea = {3000, 4000, 297000 - 3000, 420000 - 5000};
    ASSERT_EQ(prd_match_form(module, f, &a3, &rec, &paper, 1, -1), 1);  // exact size and area
    EXPECT_EQ(paper, 1);
    EXPECT_EQ((std::vector<int>{rec.margin_left, rec.margin_top, rec.margin_right, rec.margin_bottom}),
              (std::vector<int>{3000, 4000, 3000, 5000}));
    FORM_INFO_1W odd = form(u"Odd", 1000, 1000);
    ASSERT_EQ(prd_match_form(module, f, &odd, &rec, &paper, 1, DMPAPER_LEGAL), 1);  // by the hint
    EXPECT_EQ(paper, 6);

    FORM_INFO_1W near = form(u"Nearly A4", 209000, 296000);
    ASSERT_EQ(prd_match_form(module, f, &near, &rec, &paper, 1, -1), 1);  // the smallest larger paper
    EXPECT_EQ(paper, 0);
    near.Flags = FORM_PRINTER;  // another printer's form: only by name or exact size
    EXPECT_EQ(prd_match_form(module, f, &near, &rec, &paper, 1, -1), 0);
    EXPECT_EQ(prd_match_form(module, f, &near, &rec, &paper, 0, -1), 1);
    EXPECT_EQ(paper, 0);
    near.Flags = FORM_USER;

    // Papers only from the file: a form that is none of them becomes custom, if custom papers
    // are allowed and it fits.
    prd_data_file *only = parse(build(with(default_source(), "flags", "duplex|file_papers")));
    ASSERT_NE(only, nullptr);
    ASSERT_EQ(prd_match_form(module, only, &near, &rec, &paper, 1, -1), 1);
    EXPECT_EQ(paper, -1);
    EXPECT_EQ(rec.dmpaper, DMPAPER_USER);
    EXPECT_EQ(narrow(rec.name), "Nearly A4");
    EXPECT_EQ(rec.width, 209000);
    EXPECT_EQ(rec.tray_mask, 0xFFFFFFFFu);
    FORM_INFO_1W wide_form = form(u"Wide", 300000, 400000);
    EXPECT_EQ(prd_match_form(module, only, &wide_form, &rec, &paper, 1, -1), 0);  // wider than 304.8 - 6 mm
    prd_free_data_file(only);
    only = parse(build(with(with(default_source(), "flags", "file_papers"), "uniform_custom_margins", "1")));
    ASSERT_EQ(prd_match_form(module, only, &wide_form, &rec, &paper, 1, -1), 1);
    EXPECT_EQ((std::vector<int>{rec.margin_left, rec.margin_top, rec.margin_right, rec.margin_bottom}),
              (std::vector<int>{5000, 5000, 5000, 5000}));
    prd_free_data_file(only);
    only = parse(build(with(with(default_source(), "flags", "file_papers"), "custom_paper_allowed", "0")));
    EXPECT_EQ(prd_match_form(module, only, &near, &rec, &paper, 1, -1), 0);
    prd_free_data_file(only);

    FORM_INFO_1W huge = form(u"Huge", 2000000, 2000000);
    EXPECT_EQ(prd_match_form(module, f, &huge, &rec, &paper, 1, -1), 0);
}

TEST_F(SettingsForms, CustomFitsEitherWayRound)
{
    FORM_INFO_1W a = form(u"a", 290000, 440000), b = form(u"b", 440000, 290000), c = form(u"c", 299000, 300000);
    EXPECT_EQ(prd_custom_fits(f, &a), 1);
    EXPECT_EQ(prd_custom_fits(f, &b), 1);
    EXPECT_EQ(prd_custom_fits(f, &c), 0);
    prd_data_file *unlimited = parse(build(with(with(default_source(), "max_custom_width", "0"), "max_custom_height", "0")));
    FORM_INFO_1W huge = form(u"h", 5000000, 5000000);
    EXPECT_EQ(prd_custom_fits(unlimited, &huge), 1);
    prd_free_data_file(unlimited);
}

TEST_F(SettingsForms, ThePaperListComesFromFormsOrFromTheFile)
{
    FORM_INFO_1W forms[] = {form(u"A4", 210000, 297000, FORM_BUILTIN), form(u"Tiny", 50000, 50000),
                            form(u"Huge", 2000000, 2000000), form(u"12x18", 304800, 457200, FORM_PRINTER),
                            form(u"Odd printer form", 120000, 120000, FORM_PRINTER), form(u"Card", 150000, 150000)};
    WCHAR names[16][PRD_NAME_LEN];
    int16_t ids[16];
    int32_t papers[16], sizes[16][2];
    int n = prd_list_papers(module, f, forms, 6, 16, names, ids, papers, sizes);
    ASSERT_EQ(n, 4);
    std::vector<std::string> got;
    for (int i = 0; i < n; i++)
        got.push_back(narrow(names[i]) + "|" + std::to_string(ids[i]) + "|" + std::to_string(papers[i]) + "|" +
                      std::to_string(sizes[i][0]) + "x" + std::to_string(sizes[i][1]));
    EXPECT_EQ(got, (std::vector<std::string>{"A4|9|0|2100x2970", "Post Card (100 x 148 mm)|43|9|500x500",
                                             "12x18|260|8|3048x4572",
                                             "A5|11|2|1500x1500"}));

    prd_data_file *only = parse(build(with(default_source(), "flags", "file_papers")));
    ASSERT_NE(only, nullptr);
    n = prd_list_papers(module, only, forms, 5, 16, names, ids, papers, sizes);
    ASSERT_EQ(n, 10);
    EXPECT_EQ(narrow(names[5]), "Letter");
    EXPECT_EQ(ids[5], 1);
    EXPECT_EQ(sizes[5][0], 2159);
    EXPECT_EQ(prd_list_papers(module, only, forms, 5, 3, names, ids, papers, sizes), 3);
    prd_free_data_file(only);
}

} // namespace
