// The device mode: defaults, copies between revisions, the validating merge of device modes from
// applications (short, long, foreign, damaged), and the private part that always validates.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "tests/pfzlv/prd_fixture.h"

namespace {

// Fixture that adds one shared check, expect_valid, to the module, data file f, settings and
// defaults() it takes from prd_model_test. The tests build a current device mode, pass it with an
// incoming one through the library, compare the fields they care about and, after defaults and
// merges, run expect_valid over the whole result. Tests that need other papers or flags free f and
// parse a new data file into it, so later calls in that test see the replacement.
class Devmode : public prd_model_test {
protected:
    std::string form_name(const prd_devmode &dm) { return narrow(dm.pub.dmFormName, 32); }

    // What the Part promises of every device mode the library hands out, checked field by field.
    void expect_valid(const prd_devmode &dm, const char *what)
    {
        SCOPED_TRACE(what);
        const DEVMODEW &p = dm.pub;
        const prd_devmode_private &v = dm.priv;
        // dmSize and dmDriverExtra place the private part: it starts at byte 220 and runs for 1668
        // bytes, 1888 in all, even when the incoming device mode had other sizes.
        EXPECT_EQ(p.dmSize, 220);
        EXPECT_EQ(p.dmDriverExtra, 1668);
        EXPECT_EQ(p.dmSpecVersion, 0x401);
        EXPECT_EQ(p.dmDriverVersion, 0x400);
        EXPECT_TRUE(p.dmOrientation == 1 || p.dmOrientation == 2);
        EXPECT_TRUE(p.dmScale >= 10 && p.dmScale <= 1000);
        EXPECT_TRUE(p.dmCopies >= 1 && p.dmCopies <= 999);
        EXPECT_TRUE(p.dmColor == 1 || p.dmColor == 2);
        EXPECT_TRUE(p.dmDuplex >= 1 && p.dmDuplex <= 3);
        EXPECT_TRUE(p.dmCollate == 0 || p.dmCollate == 1);
        // A paper must be named by a number that the data file lists, or by both custom
        // dimensions. One dimension alone is not enough, because both bits and both positive
        // values are required.
        bool by_id = (p.dmFields & DM_PAPERSIZE) && prd_find_paper_by_id(f, p.dmPaperSize) >= 0;
        bool custom = (p.dmFields & DM_PAPERLENGTH) && (p.dmFields & DM_PAPERWIDTH) && p.dmPaperLength > 0 &&
                      p.dmPaperWidth > 0;
        EXPECT_TRUE(by_id || custom);
        if (p.dmFields & DM_FORMNAME) {
            // dmFormName is 32 wide characters, 64 bytes, and may be filled with no terminator.
            // The 33rd element stays zero, so the lookup by name cannot run past the copy.
            WCHAR name[33] = {};
            memcpy(name, p.dmFormName, 64);
            EXPECT_GE(prd_find_paper_by_name(module, f, name), 0);
        }
        // Both numbers have to match in the same table entry. An x taken from one entry and a y
        // from another would leave entry false.
        bool entry = false;
        for (uint32_t i = 0; i < f->h->resolution_count; i++)
            entry |= f->resolutions[i].x == p.dmPrintQuality && f->resolutions[i].y == p.dmYResolution;
        EXPECT_TRUE(entry) << p.dmPrintQuality << "x" << p.dmYResolution;

        int papers = (int)f->h->paper_count, res = (int)f->h->resolution_count;
        EXPECT_TRUE(v.paper_index >= 0 && v.paper_index < papers) << v.paper_index;
        EXPECT_TRUE(v.scale_percent >= 10 && v.scale_percent <= 1000);
        EXPECT_TRUE(v.font_mode >= 0 && v.font_mode <= 2);
        int16_t nup[16];
        int n = prd_nup_values(f, nup);
        EXPECT_NE(std::find(nup, nup + n, v.pages_per_sheet), nup + n) << v.pages_per_sheet;
        EXPECT_TRUE(v.resolution_index >= 0 && v.resolution_index < res);
        EXPECT_TRUE(v.render_resolution_index >= 0 && v.render_resolution_index < res);
        // Modes 0 and 1 name no output paper. From 2 on, the mode is a paper index plus 2, so the
        // highest mode with N papers is (N - 1) + 2 = N + 1.
        EXPECT_TRUE(v.resize_mode >= 0 && v.resize_mode <= papers + 1);
        EXPECT_EQ(v.scale_to_fit, v.resize_mode == 1 ? 1 : 0);
        if (v.resize_mode >= 2) {
            EXPECT_EQ(v.out_paper_index, v.resize_mode - 2);
            // The data file holds thousandths of a millimetre and the device mode holds tenths, so
            // the width is divided by 100 with rounding: 297000 becomes (297000 + 50) / 100 =
            // 2970.
            EXPECT_EQ(v.out_paper_width, (f->papers[v.out_paper_index].width + 50) / 100);
        }
        EXPECT_TRUE(v.staple_mode >= 0 && v.staple_mode <= 3);
        EXPECT_GE(v.sort_mode, 0);
        for (int16_t m : {v.color_mode, v.color_matching, v.text_photo_priority})
            EXPECT_TRUE(m >= 0 && m <= 2);
        EXPECT_TRUE(v.monitor_gamma == 22 || v.monitor_gamma == 18 || v.monitor_gamma == 14);
        EXPECT_TRUE(v.reverse_order == 0 || v.reverse_order == 1);
        EXPECT_TRUE(v.symmetric_margins == 0 || v.symmetric_margins == 1);
        for (int16_t b : {v.balance_cyan, v.balance_magenta, v.balance_yellow, v.balance_black})
            EXPECT_TRUE(b >= -50 && b <= 50);
        EXPECT_EQ(v.model_number, 1100);
        // The text must end inside its own 512 bytes, otherwise a reader that treats it as a C
        // string would run on into the fields that follow.
        EXPECT_NE(memchr(v.dev_param_text, 0, 512), nullptr);
        EXPECT_NE(memchr(v.extra_header_text, 0, 512), nullptr);
        // The terminator is looked for first, within n bytes, and that bounds the loop. Control
        // characters and 0x7F are refused for each name, while bytes from 0x80 up pass unless
        // device is set. A device name is held to letters, digits and the three characters in the
        // strchr list.
        auto printable = [](const char *s, size_t n, bool device) {
            const void *end = memchr(s, 0, n);
            if (!end)
                return false;
            for (const char *c = s; c < (const char *)end; c++) {
                unsigned char u = (unsigned char)*c;
                if (u < 0x20 || u == 0x7F || (device && !isalnum(u) && !strchr("_-.", u)))
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(printable(v.device_name, 32, true));
        EXPECT_TRUE(printable(v.color_map_name, 256, false));
        EXPECT_TRUE(printable(v.color_space_name, 16, false));
    }
};

// Builds a zeroed device mode of exactly size + extra bytes, so a field beyond size has no storage
// of its own in the public part. The specification version follows the size: 188 gives 0x320, 212
// gives 0x400 and the rest give 0x401. Tests fill in dmFields themselves, since with no bits set
// the buffer claims no field as valid.
std::vector<uint8_t> app_devmode(WORD size, WORD extra)
{
    std::vector<uint8_t> b(size + extra, 0);
    DEVMODEW *dm = (DEVMODEW *)(void *)b.data();
    dm->dmSpecVersion = size == 188 ? 0x320 : size == 212 ? 0x400 : 0x401;
    dm->dmSize = size;
    dm->dmDriverExtra = extra;
    return b;
}
DEVMODEW *pub(std::vector<uint8_t> &b) { return (DEVMODEW *)(void *)b.data(); }

TEST_F(Devmode, DefaultsFollowTheDataFileTheRecordAndTheLocale)
{
    // The argument chooses the metric or the other locale: 1 leads to A4 and millimetres here, 0
    // to Letter and unit flags of 0 below.
    prd_devmode dm = defaults(1);
    EXPECT_EQ(narrow(dm.pub.dmDeviceName, 32), "Copier");
    EXPECT_EQ(dm.pub.dmFields, 0x3812F13u | DM_DUPLEX | DM_TTOPTION);
    EXPECT_EQ(dm.pub.dmPaperSize, DMPAPER_A4);
    EXPECT_EQ(form_name(dm), "A4");
    EXPECT_EQ(dm.pub.dmPrintQuality, 400);
    EXPECT_EQ(dm.pub.dmColor, 2);
    EXPECT_EQ(dm.pub.dmTTOption, 2);
    EXPECT_EQ(dm.priv.unit_flags, PRD_UNIT_MILLIMETRES);
    EXPECT_EQ(std::string(dm.priv.device_name), "zlv");
    EXPECT_EQ(std::string(dm.priv.color_map_name), "[pf]zlv22PM.csc");
    EXPECT_EQ(std::string(dm.priv.color_space_name), "RGB_709_22");
    EXPECT_EQ(dm.priv.source_count, 3);
    EXPECT_EQ(dm.priv.defaults_marker, 1);
    EXPECT_NE(std::string(dm.priv.dev_param_text).find("\"antialias\", 1"), std::string::npos);
    expect_valid(dm, "metric defaults");

    dm = defaults(0);
    EXPECT_EQ(dm.pub.dmPaperSize, DMPAPER_LETTER);
    EXPECT_EQ(dm.priv.paper_index, 5);
    EXPECT_EQ(dm.priv.unit_flags, 0);
    // Letter fed rotated, portrait: its own margins, top 4 mm and bottom 5 mm.
    EXPECT_EQ(dm.priv.margin_top, 40);
    EXPECT_EQ(dm.priv.margin_bottom, 50);

    // This assignment replaces the options instead of adding to them, and it stays in force for
    // the later defaults() calls in this test. The sorter brings DM_COLLATE and the deck raises
    // the source count from 3 to 4.
    settings.installed_options = PRD_OPT_SORTER | PRD_OPT_DECK;
    dm = defaults();
    EXPECT_TRUE(dm.pub.dmFields & DM_COLLATE);
    EXPECT_EQ(dm.priv.source_count, 4);

    prd_free_data_file(f);
    f = parse(build(with(with(default_source(), "flags", "monochrome|private_scaling"), "device_name", "zlv-2")));
    ASSERT_NE(f, nullptr);
    dm = defaults();
    // Compared with the first mask, 0x10 is gone, which is DM_SCALE, and so is DM_DUPLEX.
    // DM_COLLATE is present because settings still lists the sorter.
    EXPECT_EQ(dm.pub.dmFields, 0x3812F03u | DM_COLLATE | DM_TTOPTION);
    EXPECT_EQ(dm.pub.dmColor, 1);

    // A paper whose name is missing from the string table gives no defaults.
    prd_free_data_file(f);
    f = parse(build(tables(with(default_source(), "default_paper_other", "A4"), "paper",
                           {"A4 dmpaper=9 width=210000 height=297000 string=9999"})));
    ASSERT_NE(f, nullptr);
    prd_devmode bad;
    // Clearing first ties the code read below to this call. The output structure is left
    // uninitialised and is not read after the failure.
    prd_clear_error();
    EXPECT_EQ(prd_set_default_devmode(module, &bad, nullptr, f, &settings, 1), 0);
    EXPECT_EQ(prd_error(), PRD_ERR_NAME_LOAD);
}

TEST_F(Devmode, MetricLocaleByCountryCode)
{
    // The pairs 49/50, 59/60 and 599/600 stand on both sides of the boundaries: the two-digit
    // codes from 50 to 59 and the three-digit codes up to 599 count as non-metric, as do 1 and 2.
    struct { const char *country; int metric; } cases[] = {
        {"1", 0}, {"2", 0}, {"44", 1}, {"49", 1}, {"50", 0}, {"59", 0}, {"60", 1}, {"501", 0}, {"599", 0}, {"600", 1},
    };
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Control Panel\\International", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              (LONG)ERROR_SUCCESS);
    for (auto &c : cases) {
        // The length of a REG_SZ value includes its terminating zero, hence the + 1.
        RegSetValueExA(key, "iCountry", 0, REG_SZ, (const BYTE *)c.country, (DWORD)strlen(c.country) + 1);
        EXPECT_EQ(prd_is_metric_locale(), c.metric) << c.country;
    }
    // The country setting takes precedence over the language, so it has to go before the fallback
    // below can be seen.
    RegDeleteValueA(key, "iCountry");
    RegCloseKey(key);
    w32_set_user_language(W32_LANG_DE);  // no setting: the language's country
    EXPECT_EQ(prd_is_metric_locale(), 1);
    w32_set_user_language(W32_LANG_EN);
    EXPECT_EQ(prd_is_metric_locale(), 0);
}

TEST_F(Devmode, CopiesBetweenRevisions)
{
    prd_devmode base = defaults();
    // The copied count is the public size, plus 1668 only when the extra size is exactly that of
    // the private part. 188 with 1668 gives 1856, but 220 with 100 gives just 220.
    struct { WORD size, extra; int copied; bool priv; } cases[] = {
        {188, 0, 188, false}, {212, 0, 212, false}, {220, 0, 220, false},
        {188, 1668, 188 + 1668, true}, {212, 1668, 212 + 1668, true}, {220, 1668, 220 + 1668, true},
        {220, 100, 220, false},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> in = app_devmode(c.size, c.extra);
        // Setting every validity bit, even for fields the source is too short to hold, lets the
        // checks below see which bits the copy removes.
        pub(in)->dmFields = 0xFFFFFFFFu;
        pub(in)->dmCopies = 7;
        if (c.extra == 1668)
            memcpy(in.data() + c.size, "private!", 8);
        prd_devmode out = base;
        EXPECT_EQ(prd_copy_devmode(pub(in), (uint32_t)in.size(), &out.pub, sizeof out), c.copied) << c.size;
        EXPECT_EQ(out.pub.dmSize, 220);
        EXPECT_EQ(out.pub.dmSpecVersion, 0x401);
        EXPECT_EQ(out.pub.dmDriverVersion, 0x400);
        // The output keeps the incoming extra size even where no private bytes were copied, as
        // with 100. Code that reads the result must not take a nonzero dmDriverExtra as proof of a
        // private part.
        EXPECT_EQ(out.pub.dmDriverExtra, c.extra);
        EXPECT_EQ(out.pub.dmCopies, 7);
        // The marker was written at the start of the incoming private part, and color_map_name
        // lies 6 bytes into it, so stepping back 6 reaches that start. Changing the layout before
        // color_map_name means changing this offset.
        EXPECT_EQ(memcmp(out.priv.color_map_name - 6, "private!", 8) == 0, c.priv);
        // Validity bits of fields an older revision does not hold are dropped.
        EXPECT_EQ((out.pub.dmFields & DM_ICMMETHOD) != 0, c.size >= 192) << c.size;
        // The form name ends at byte 166 of the structure, inside even the 188-byte revision, so
        // its bit survives in each case. The ICM method occupies bytes 188 to 191 and first fits
        // in the 212-byte one.
        EXPECT_EQ((out.pub.dmFields & DM_FORMNAME) != 0, true);
    }
    // Sizes that claim more than the caller may read, or too little to hold dmFields.
    std::vector<uint8_t> in = app_devmode(220, 1668);
    prd_devmode out = base;
    // The structure claims 220 + 1668 = 1888 bytes while the caller vouches for 1220, so the copy
    // must refuse before reading the rest.
    EXPECT_EQ(prd_copy_devmode(pub(in), 220 + 1000, &out.pub, sizeof out), -1);
    // dmFields occupies bytes 72 to 75, so a public part of 40 bytes ends before it.
    pub(in)->dmSize = 40;
    EXPECT_EQ(prd_copy_devmode(pub(in), (uint32_t)in.size(), &out.pub, sizeof out), -1);
    pub(in)->dmSize = 220;
    pub(in)->dmSpecVersion = 0;
    pub(in)->dmSize = 150;  // an unknown size keeps its own version: 0 fails
    EXPECT_EQ(prd_copy_devmode(pub(in), (uint32_t)in.size(), &out.pub, sizeof out), -1);
    // A refused copy writes nothing, not even a normalised header: after three failures the
    // destination still equals base byte for byte.
    EXPECT_EQ(memcmp(&out, &base, sizeof out), 0);

    // Conversion to the smaller of two revisions.
    std::vector<uint8_t> small = app_devmode(212, 0), dst(2000);
    // The third argument serves as a model for the wanted revision. The source is 220 + 1668 and
    // the model 212 + 0, so the output takes 212 and 0.
    ASSERT_EQ(prd_convert_devmode(&base.pub, sizeof base, pub(small), (uint32_t)small.size(), pub(dst), 2000), 1);
    EXPECT_EQ(pub(dst)->dmSize, 212);
    EXPECT_EQ(pub(dst)->dmDriverExtra, 0);
    // With no model the source keeps its own sizes and needs 1888 bytes. A capacity of 1000 fails,
    // while 2000 yields an exact copy.
    EXPECT_EQ(prd_convert_devmode(&base.pub, sizeof base, nullptr, 0, pub(dst), 1000), 0);
    ASSERT_EQ(prd_convert_devmode(&base.pub, sizeof base, nullptr, 0, pub(dst), 2000), 1);
    EXPECT_EQ(memcmp(dst.data(), &base, sizeof base), 0);
}

// One device mode from an application: what it sets, what the merge answers and what the current
// device mode holds afterwards.
struct merge_case {
    const char *what;
    WORD size, extra;
    // The second pointer is null unless extra is 1668, so only cases with that size may write
    // through it.
    std::function<void(DEVMODEW *, prd_devmode_private *)> set;
    // 1 means that the private part was merged too. 0 does not mean that nothing changed: the
    // public fields may have been merged, wholly or up to the paper.
    int result;
    std::function<void(const prd_devmode &)> check;
};

TEST_F(Devmode, MergesDeviceModesFromApplications)
{
    using P = prd_devmode_private;
    const merge_case cases[] = {
        {"short 188 bytes, no private part", 188, 0,
         [](DEVMODEW *d, P *) {
             d->dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_SCALE;
             d->dmOrientation = 2, d->dmPaperSize = DMPAPER_A3, d->dmCopies = 3, d->dmScale = 50;
         },
         0,
         [](const prd_devmode &m) {
             EXPECT_EQ(m.pub.dmOrientation, 2);
             EXPECT_EQ(m.pub.dmPaperSize, DMPAPER_A3);
             EXPECT_FALSE(m.pub.dmFields & DM_FORMNAME);
             EXPECT_EQ(m.pub.dmCopies, 3);
             EXPECT_EQ(m.pub.dmScale, 50);
             EXPECT_EQ(m.priv.scale_percent, 100);  // the private part was not merged
         }},
        {"bad values are replaced", 220, 0,
         [](DEVMODEW *d, P *) {
             d->dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_SCALE | DM_DUPLEX | DM_COLLATE | DM_COLOR;
             d->dmOrientation = 7, d->dmPaperSize = DMPAPER_A4, d->dmCopies = 0, d->dmScale = 1001;
             d->dmDuplex = 9, d->dmCollate = 1, d->dmColor = 5;
         },
         0,
         [](const prd_devmode &m) {
             // Out-of-range values fall back to fixed ones and do not fail the merge: orientation
             // 7 becomes 1, 0 copies become 1, scale 1001 becomes 100, duplex 9 becomes 1 and
             // colour 5 becomes 1.
             EXPECT_EQ(m.pub.dmOrientation, 1);
             EXPECT_EQ(m.pub.dmCopies, 1);
             EXPECT_EQ(m.pub.dmScale, 100);
             EXPECT_EQ(m.pub.dmDuplex, 1);
             EXPECT_EQ(m.pub.dmCollate, 0);
             EXPECT_FALSE(m.pub.dmFields & DM_COLLATE);  // no sorter
             EXPECT_EQ(m.pub.dmColor, 1);
         }},
        {"scale 5", 220, 0, [](DEVMODEW *d, P *) { d->dmFields = DM_PAPERSIZE | DM_SCALE, d->dmPaperSize = 9, d->dmScale = 5; },
         0, [](const prd_devmode &m) { EXPECT_EQ(m.pub.dmScale, 100); }},
        {"form name and another paper's number", 220, 0,
         [](DEVMODEW *d, P *) {
             d->dmFields = DM_FORMNAME | DM_PAPERSIZE, d->dmPaperSize = DMPAPER_A3;
             memcpy(d->dmFormName, u"A4", 6);
         },
         0,
         [](const prd_devmode &m) {
             // When the number is a known paper it wins over the form name. The name and its bit
             // are cleared so that the two cannot contradict each other; only with an unknown
             // number, as in the next case, does the name decide.
             EXPECT_EQ(m.pub.dmPaperSize, DMPAPER_A3);
             EXPECT_FALSE(m.pub.dmFields & DM_FORMNAME);
             EXPECT_EQ(m.pub.dmFormName[0], 0);
         }},
        {"form name of a paper and an unknown number", 220, 0,
         [](DEVMODEW *d, P *) {
             d->dmFields = DM_FORMNAME | DM_PAPERSIZE, d->dmPaperSize = 4242;
             memcpy(d->dmFormName, u"letter", 14);
         },
         0,
         [](const prd_devmode &m) {
             EXPECT_EQ(m.pub.dmPaperSize, DMPAPER_LETTER);
             EXPECT_TRUE(m.pub.dmFields & DM_FORMNAME);
         }},
        {"a custom size", 220, 0,
         [](DEVMODEW *d, P *) {
             d->dmFields = DM_PAPERLENGTH | DM_PAPERWIDTH, d->dmPaperLength = 2000, d->dmPaperWidth = 1500;
         },
         0,
         [](const prd_devmode &m) {
             // A custom size replaces the paper's identity: the number and form name bits go, so
             // exactly the two dimension bits remain of these four.
             EXPECT_EQ(m.pub.dmFields & (DM_PAPERSIZE | DM_FORMNAME | DM_PAPERLENGTH | DM_PAPERWIDTH),
                       DM_PAPERLENGTH | DM_PAPERWIDTH);
             EXPECT_EQ(m.pub.dmPaperLength, 2000);
         }},
        {"quality -4 without y resolution", 220, 0,
         [](DEVMODEW *d, P *) { d->dmFields = DM_PAPERSIZE | DM_PRINTQUALITY, d->dmPaperSize = 9, d->dmPrintQuality = -4; },
         0, [](const prd_devmode &m) { EXPECT_EQ(m.pub.dmPrintQuality, 600); }},
        {"quality 250 x 250", 220, 1668,
         [](DEVMODEW *d, P *) {
             d->dmFields = DM_PAPERSIZE | DM_PRINTQUALITY | DM_YRESOLUTION, d->dmPaperSize = 9;
             d->dmPrintQuality = 250, d->dmYResolution = 250;
         },
         1,
         [](const prd_devmode &m) {
             // 250 x 250 is not in the resolution table, so a listed entry takes its place, and
             // both private indexes have to point at that same entry.
             EXPECT_EQ(m.pub.dmPrintQuality, 400);
             EXPECT_EQ(m.priv.resolution_index, 1);
             EXPECT_EQ(m.priv.render_resolution_index, 1);
         }},
        {"private part from another computer, empty device name", 220, 1668,
         [](DEVMODEW *d, P *p) {
             d->dmFields = DM_PAPERSIZE, d->dmPaperSize = 9;
             // With an empty device name the private part is merged selectively. Zero fields such
             // as paper_index and balance_cyan count as not given, while the nonzero 12 and 4 are
             // taken.
             p->paper_index = 0, p->balance_cyan = 0, p->balance_black = 12, p->pages_per_sheet = 4;
             p->color_matching = 1, p->monitor_gamma = 18, strcpy(p->color_space_name, "other_18");
         },
         1,
         [](const prd_devmode &m) {
             EXPECT_EQ(m.priv.paper_index, 1);    // the current's, kept: the incoming one is 0
             EXPECT_EQ(m.priv.balance_cyan, -7);  // likewise
             EXPECT_EQ(m.priv.balance_black, 12);
             EXPECT_EQ(m.priv.pages_per_sheet, 4);
             EXPECT_EQ(m.priv.color_matching, 1);
             EXPECT_EQ(m.priv.text_photo_priority, 0);  // taken with the group
             EXPECT_EQ(std::string(m.priv.color_space_name), "other_18");
         }},
        {"whole private part with bad fields", 220, 1668,
         [](DEVMODEW *d, P *p) {
             d->dmFields = DM_PAPERSIZE, d->dmPaperSize = 9;
             // Filling with 0x7F makes each 16-bit field 0x7F7F = 32639, outside its range, and
             // leaves the strings with no terminator. The matching device name set next makes the
             // merge take the part whole, so validation has to repair it.
             memset(p, 0x7F, sizeof *p);
             memcpy(p->device_name, "zlv\n#[page", 11);
             p->resize_mode = 5, p->monitor_gamma = 18;
         },
         1,
         [](const prd_devmode &m) {
             // The name is cut at its first forbidden character, the line feed, which keeps the
             // rest out of the result.
             EXPECT_EQ(std::string(m.priv.device_name), "zlv");
             EXPECT_EQ(m.priv.resize_mode, 5);
             // Mode 5 minus 2 gives paper 3, computed again from the mode and not taken from the
             // 0x7F7F that came in.
             EXPECT_EQ(m.priv.out_paper_index, 3);
             EXPECT_EQ(m.priv.monitor_gamma, 18);
             // In a whole copy a bad index becomes 0. It does not fall back to the current device
             // mode's 1, unlike the selective merge above.
             EXPECT_EQ(m.priv.paper_index, 0);
         }},
        {"a longer public part from a later revision", 300, 1668,
         [](DEVMODEW *d, P *p) {
             d->dmFields = DM_PAPERSIZE, d->dmPaperSize = DMPAPER_A5;
             strcpy(p->device_name, "zlv");
             // These bytes start at offset 300, not 220. The merge has to find the private part by
             // the incoming dmSize, or it would read them 80 bytes too early.
             p->paper_index = 2, p->pages_per_sheet = 2, p->scale_percent = 100, p->monitor_gamma = 14;
         },
         1,
         [](const prd_devmode &m) {
             EXPECT_EQ(m.pub.dmPaperSize, DMPAPER_A5);
             EXPECT_EQ(m.priv.paper_index, 2);
             EXPECT_EQ(m.priv.pages_per_sheet, 2);
             EXPECT_EQ(m.priv.monitor_gamma, 14);
         }},
        {"a foreign driver's extra bytes", 220, 200,
         [](DEVMODEW *d, P *) { d->dmFields = DM_PAPERSIZE | DM_COPIES, d->dmPaperSize = 9, d->dmCopies = 2; }, 0,
         [](const prd_devmode &m) { EXPECT_EQ(m.pub.dmCopies, 2); }},
        {"no paper at all", 220, 1668,
         [](DEVMODEW *d, P *) { d->dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES, d->dmOrientation = 2, d->dmPaperSize = 4242, d->dmCopies = 5; },
         0,
         [](const prd_devmode &m) {
             EXPECT_EQ(m.pub.dmOrientation, 2);   // taken before the paper
             EXPECT_EQ(m.pub.dmPaperSize, DMPAPER_LETTER);  // the current paper stays whole
             EXPECT_TRUE(m.pub.dmFields & DM_FORMNAME);
             EXPECT_EQ(m.pub.dmCopies, 1);        // the merge stopped
         }},
        {"a form name beyond a 100-byte device mode", 100, 0,
         [](DEVMODEW *d, P *) { d->dmFields = DM_FORMNAME | DM_PAPERSIZE, d->dmPaperSize = DMPAPER_A3; }, 0,
         [](const prd_devmode &m) { EXPECT_EQ(m.pub.dmPaperSize, DMPAPER_A3); }},
    };
    for (const merge_case &c : cases) {
        // Each case starts from fresh defaults. The index 1 and balance -7 differ from the zeros
        // of an incoming buffer, so a check can tell a kept value from a taken one.
        prd_devmode cur = defaults(0);
        cur.priv.paper_index = 1;
        cur.priv.balance_cyan = -7;
        std::vector<uint8_t> in = app_devmode(c.size, c.extra);
        prd_devmode_private *p = c.extra == 1668 ? (prd_devmode_private *)(void *)(in.data() + c.size) : nullptr;
        c.set(pub(in), p);
        prd_clear_error();
        EXPECT_EQ(prd_apply_devmode(module, &cur, pub(in), (uint32_t)in.size(), f, &settings), c.result) << c.what;
        SCOPED_TRACE(c.what);
        c.check(cur);
        expect_valid(cur, c.what);
    }
    // A null device mode means that there is nothing to merge, which counts as success and leaves
    // the current one untouched.
    prd_devmode cur = defaults();
    prd_devmode before = cur;
    EXPECT_EQ(prd_apply_devmode(module, &cur, nullptr, 0, f, &settings), 1);
    EXPECT_EQ(memcmp(&cur, &before, sizeof cur), 0);
    // The header claims 1888 bytes but only 300 are declared readable. Here the 0 does mean that
    // nothing was changed, and an error code is set.
    std::vector<uint8_t> lying = app_devmode(220, 1668);
    prd_clear_error();
    EXPECT_EQ(prd_apply_devmode(module, &cur, pub(lying), 300, f, &settings), 0);
    EXPECT_EQ(prd_error(), PRD_ERR_DEVMODE);
    EXPECT_EQ(memcmp(&cur, &before, sizeof cur), 0);
}

TEST_F(Devmode, RandomDeviceModesAlwaysLeaveAValidResult)
{
    // The fixed seed gives the same sequence on each run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        WORD sizes[] = {188, 212, 220, 100, 300};
        // 1668 appears three times in five so that most rounds carry a private part for validation
        // to work on.
        WORD extras[] = {0, 1668, 1668, 1668, 50};
        WORD size = sizes[rng() % 5], extra = extras[rng() % 5];
        std::vector<uint8_t> in(size + extra);
        for (auto &b : in)
            b = (uint8_t)rng();
        DEVMODEW *d = pub(in);
        // Only the two sizes are made truthful, so the call stays within the buffer. The remaining
        // bytes, the version and dmFields included, stay random.
        d->dmSize = size;
        d->dmDriverExtra = extra;
        // A random paper number is rarely a listed one, and without a paper the merge stops early.
        // Giving A4 to about half of the rounds carries them on to the later fields.
        if (rng() % 2)
            d->dmPaperSize = DMPAPER_A4, d->dmFields |= DM_PAPERSIZE;
        if (extra == 1668 && rng() % 2)
            memcpy(in.data() + size + 510, "zlv", 4);  // a whole private copy
        prd_devmode cur = defaults();
        // The result is ignored on purpose, because either answer must leave a valid device mode
        // behind.
        prd_apply_devmode(module, &cur, d, (uint32_t)in.size(), f, &settings);
        expect_valid(cur, ("round " + std::to_string(round)).c_str());
        if (HasFailure())
            break;
    }
}

TEST_F(Devmode, TheResolutionCompatibilityRuleComparesTheNamesTail)
{
    // The hook is a lambda without captures and can reach only static data. It reads name when
    // called, so each case merely changes the pointer.
    static const char *name;
    prd_set_image_name_hook([] { return name; });
    // The match ignores case and compares only the end of the path, so "oldmervak.exe" counts as
    // well. The full name with its extension must be the very end, which rules out ".bak" and the
    // bare "mervak".
    struct { const char *image; int forced; } cases[] = {
        {"C:\\APPS\\MERVAK.EXE", 1}, {"/opt/bin/mervak.exe", 1}, {"C:\\x\\oldmervak.exe", 1},
        {"C:\\mervak.exe.bak", 0},   {"mervak", 0},
    };
    for (auto &c : cases) {
        name = c.image;
        prd_devmode cur = defaults();
        cur.priv.compat_flags = PRD_COMPAT_RESOLUTION;
        cur.pub.dmPrintQuality = cur.pub.dmYResolution = 200;
        prd_devmode in = cur;
        // With only the paper bit set, the incoming 200 x 200 is not offered as a setting. A
        // change to 400 therefore comes from the compatibility rule.
        in.pub.dmFields = DM_PAPERSIZE;
        in.priv.device_name[0] = 0;
        ASSERT_EQ(prd_merge_devmode(&cur, &in, f), 1);
        EXPECT_EQ(cur.pub.dmPrintQuality, c.forced ? 400 : 200) << c.image;
    }
}

TEST_F(Devmode, MarginsFollowSymmetryAndOrientation)
{
    prd_free_data_file(f);
    f = parse(build(tables(with(default_source(), "default_paper_other", "A4"), "paper",
                           {"A4 dmpaper=9 width=210000 height=297000 margins=3000,5000,4000,6000 rotated=1 string=14000",
                            "A3 dmpaper=8 width=297000 height=420000 margins=3000,5000,4000,6000 rotated=0 string=14001"})));
    ASSERT_NE(f, nullptr);
    // The margins in the data file are top, bottom, left and right, and 3000 becomes 30 here.
    // Symmetry raises the smaller margin of a pair to the larger: left and right for the paper fed
    // rotated (40 and 60 give 60, 60), top and bottom for the other (30 and 50 give 50, 50).
    struct { int paper, symmetric, orientation; std::vector<int> tblr; } cases[] = {
        {0, 0, 1, {30, 50, 40, 60}}, {0, 1, 1, {30, 50, 60, 60}}, {1, 1, 1, {50, 50, 40, 60}},
        {0, 0, 2, {40, 60, 50, 30}},  // turned: top = left, left = bottom, bottom = right, right = top
    };
    for (auto &c : cases) {
        prd_devmode dm = {};
        dm.priv.paper_index = (int16_t)c.paper;
        dm.priv.symmetric_margins = (int16_t)c.symmetric;
        dm.pub.dmOrientation = (short)c.orientation;
        ASSERT_EQ(prd_compute_margins(&dm, f), 1);
        EXPECT_EQ((std::vector<int>{dm.priv.margin_top, dm.priv.margin_bottom, dm.priv.margin_left, dm.priv.margin_right}),
                  c.tblr);
    }
    prd_devmode dm = {};
    // The table now holds two papers, 0 and 1, so 2 is the first index past its end.
    dm.priv.paper_index = 2;
    EXPECT_EQ(prd_compute_margins(&dm, f), 0);
    EXPECT_EQ(prd_error(), PRD_ERR_PAPER_INDEX);
}

TEST_F(Devmode, ResizeModesWriteTheOutputPaperGroup)
{
    prd_devmode dm = defaults();
    prd_set_resize_mode(&dm, f, 3);  // output paper 1: A3, not fed rotated
    EXPECT_EQ(dm.priv.resize_mode, 3);
    EXPECT_EQ(dm.priv.scale_to_fit, 0);
    EXPECT_EQ(dm.priv.out_paper_index, 1);
    EXPECT_EQ(dm.priv.out_paper_width, 2970);
    EXPECT_EQ(dm.priv.out_paper_height, 4200);
    EXPECT_EQ(dm.priv.out_margin_bottom, 50);
    EXPECT_EQ(dm.priv.out_paper_unrotated, 1);
    // Moving from a paper mode to mode 1 has to clear the output size, or the A3 dimensions of the
    // previous mode would linger beside scale_to_fit.
    prd_set_resize_mode(&dm, f, 1);
    EXPECT_EQ(dm.priv.resize_mode, 1);
    EXPECT_EQ(dm.priv.scale_to_fit, 1);
    EXPECT_EQ(dm.priv.out_paper_width, 0);
    EXPECT_EQ(dm.priv.out_paper_height, 0);
}

TEST_F(Devmode, ColourNamesAreCutToTheirFields)
{
    prd_free_data_file(f);
    f = parse(build(with(default_source(), "color_space_prefix", "averyverylongprefix")));
    ASSERT_NE(f, nullptr);
    prd_device_settings rec = {};
    // Without a private part the names go into the settings record, whose field is wide enough for
    // all 22 characters. The zeroed record supplies no gamma, and the name ends in 22.
    prd_build_color_names(nullptr, f, &rec);
    EXPECT_EQ(std::string(rec.color_space_name), "averyverylongprefix_22");
    prd_devmode dm = {};
    dm.priv.monitor_gamma = 14, dm.priv.color_matching = 2, dm.priv.text_photo_priority = 1;
    prd_build_color_names(&dm.priv, f, nullptr);
    // The map name carries the gamma, 14, and letters chosen by the two modes: ST here, where the
    // defaults gave PM.
    EXPECT_EQ(std::string(dm.priv.color_map_name), "[pf]zlv14ST.csc");
    EXPECT_EQ(std::string(dm.priv.color_space_name), "averyverylongpr");  // 15 characters and the zero
}

} // namespace
