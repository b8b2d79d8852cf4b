// Windows font discovery: "[font]" and "[eudc]" names resolved through the machine's registry and
// WIN.INI, the font folders, the name tables of TrueType files and collections (checked against
// FreeType on the shipped fonts), substitutes, and the layer's pass-through.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_SFNT_NAMES_H

#include <filesystem>

#include "pfvra/fh/fh_discover.h"
#include "pfvra/fh/fh_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "platform/win32/win32.h"
#include "tests/pfvra/fh/fh_sfnt.h"
#include "tests/support/pf_font_test.h"

namespace {

const char *const fonts_key = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";

class fh_discover : public pf_font_test {
protected:
    void TearDown() override
    {
        w32_set_acp(0);
        pf_font_test::TearDown();
    }
    // The identity of the file a name opens through a chain; "" when none opens.
    static std::string opened(const std::string &name, layer *chain = rip.general_chain)
    {
        stream *s = stream_open(chain, name.c_str(), "rb");
        if (!s)
            return "";
        stream_id *id = stream_info(s);
        std::string r(id ? (const char *)id->bytes : "", id ? id->count : 0);
        lib_free(id);
        stream_close(s);
        return r;
    }
    static std::string font(const char *file) { return opened(std::string("C:\\WINDOWS\\Fonts\\") + file); }
    static void set(HKEY root, const char *key, const char *value, const char *data)
    {
        HKEY k;
        ASSERT_EQ(RegCreateKeyA(root, key, &k), 0);
        ASSERT_EQ(RegSetValueExA(k, value, 0, REG_SZ, (const BYTE *)data, (DWORD)strlen(data) + 1), 0);
        RegCloseKey(k);
    }
    void put(const char *file, const std::string &bytes)
    {
        machine.write((std::string("C:\\WINDOWS\\Fonts\\") + file).c_str(), bytes);
    }
};

TEST_F(fh_discover, the_machine_settings_resolve_a_table_of_names)
{
    install_machine_fonts();
    struct {
        const char *name, *file;   // file null: nothing opens
        bool both_chains = false;  // also through the system chain, which the standard fonts use
    } cases[] = {
        // exact: the installed names
        {"[font]Liberation Serif", "LiberationSerif-Regular.ttf"},
        {"[font]family=Liberation Sans;weight=700", "LiberationSans-Bold.ttf"},
        {"[font]family = Liberation Mono ; italic = 1", "LiberationMono-Italic.ttf"},
        {"[font]family=DejaVu Sans;weight=700", "DejaVuSans-Bold.ttf"},
        {"[font]IPAPGothic", "ipagp.ttf"},
        // substituted: the Windows names
        {"[font]Times New Roman", "LiberationSerif-Regular.ttf"},
        {"[font]@MS Gothic", "ipag.ttf"},
        {"[font]family=Arial;weight=700;italic=1", "LiberationSans-BoldItalic.ttf"},
        {"[font]family=@Courier New;weight=700", "LiberationMono-Bold.ttf"},
        // the library's standard fonts
        {"[font]family=Times New Roman", "LiberationSerif-Regular.ttf", true},
        {"[font]family=Times New Roman;weight=700", "LiberationSerif-Bold.ttf"},
        {"[font]family=Times New Roman;italic=1", "LiberationSerif-Italic.ttf"},
        {"[font]family=Times New Roman;weight=700;italic=1", "LiberationSerif-BoldItalic.ttf", true},
        {"[font]family=Arial", "LiberationSans-Regular.ttf"},
        {"[font]family=Courier New;italic=1", "LiberationMono-Italic.ttf"},
        {"[font]MS Mincho", "ipag.ttf", true},
        {"[font]MS Gothic", "ipag.ttf"},
        {"[font]Symbol", nullptr, true},
        {"[font]WingDings", nullptr},
        // missing, and names the layer does not touch
        {"[font]No Such Face", nullptr},
        {"[font]family=No Such Family;weight=700", nullptr},
        {"[eudc]MS Gothic", nullptr},   // code page 1252 has no EUDC fonts
        {"C:\\WINDOWS\\Fonts\\DejaVuSans.ttf", "DejaVuSans.ttf"},
    };
    for (auto &c : cases) {
        for (layer *chain : {rip.general_chain, rip.system_chain}) {
            if (chain == rip.system_chain && !c.both_chains)
                continue;
            std::string got = opened(c.name, chain);
            if (c.file) {
                EXPECT_NE(got, "") << c.name;
                EXPECT_EQ(got, font(c.file)) << c.name;
                EXPECT_FALSE(err_pending()) << c.name;
            } else {
                EXPECT_EQ(got, "") << c.name;
                // A "[font]" name goes on unchanged: the lower layer's error names it.
                EXPECT_EQ(err_code(), strncmp(c.name, "[font]", 6) == 0 ? 601019 : 0) << c.name;
            }
            err_clear();
        }
    }
}

// Family, weight and italic as FreeType reads them from the fonts the machine ships (read where
// the font packages put them: host paths are taken as they stand).
TEST_F(fh_discover, family_matching_agrees_with_freetype_on_the_shipped_fonts)
{
    FT_Library ft;
    ASSERT_EQ(FT_Init_FreeType(&ft), 0);
    int fonts = 0;
    std::vector<std::filesystem::path> files;
    for (const char *dir : {"/usr/share/fonts/truetype/liberation2", "/usr/share/fonts/truetype/dejavu",
                            "/usr/share/fonts/opentype/ipafont-gothic"})
        for (auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".ttf")
                files.push_back(entry.path());
    for (auto &path : files) {
        std::string file = path.filename().string(), win = path.string();
        FT_Face face;
        ASSERT_EQ(FT_New_Face(ft, path.c_str(), 0, &face), 0) << file;
        const TT_OS2 *os2 = (const TT_OS2 *)FT_Get_Sfnt_Table(face, FT_SFNT_OS2);
        ASSERT_NE(os2, nullptr);
        int weight = os2->usWeightClass >= 100 && os2->usWeightClass <= 900 ? os2->usWeightClass
                     : (os2->fsSelection & 0x20)                            ? 700
                                                                            : 400;
        // Every Windows family name record (name id 1), as FreeType reads it.
        int families = 0;
        for (FT_UInt i = 0, n = FT_Get_Sfnt_Name_Count(face); i < n; i++) {
            FT_SfntName name;
            if (FT_Get_Sfnt_Name(face, i, &name) || name.name_id != 1 || name.platform_id != 3)
                continue;
            std::string family;
            for (FT_UInt k = 0; k + 1 < name.string_len; k += 2)
                family += name.string[k] ? '?' : (char)name.string[k + 1];
            if (family.find('?') != std::string::npos)
                continue;   // not ASCII: the code page decides
            i32 w = 0, italic = -1;
            EXPECT_EQ(font_file_match(win.c_str(), family.c_str(), &w, &italic), 1) << file << " " << family;
            EXPECT_EQ(w, weight) << file;
            EXPECT_EQ(italic, os2->fsSelection & 1) << file;
            families++;
        }
        EXPECT_GT(families, 0) << file;
        i32 w, italic;
        EXPECT_EQ(font_file_match(win.c_str(), "Liberation", &w, &italic), 0) << file;   // no prefixes
        FT_Done_Face(face);
        fonts++;
    }
    FT_Done_FreeType(ft);
    EXPECT_GE(fonts, 20);
}

TEST_F(fh_discover, weight_and_italic_choose_among_a_family)
{
    put("TS.TTF", sfnt::file(sfnt::face(u"Test Sans")));
    put("TSB.TTF", sfnt::file(sfnt::face(u"Test Sans", 700)));
    put("TSI.TTF", sfnt::file(sfnt::face(u"Test Sans", 300, 1)));
    put("OTHER.TTF", sfnt::file(sfnt::face(u"Other", 700)));
    set(HKEY_LOCAL_MACHINE, fonts_key, "Test Sans (TrueType)", "TS.TTF");
    set(HKEY_LOCAL_MACHINE, fonts_key, "Test Sans Italic (TrueType)", "TSI.TTF");
    set(HKEY_LOCAL_MACHINE, fonts_key, "Test Sans Bold (TrueType)", "TSB.TTF");
    set(HKEY_LOCAL_MACHINE, fonts_key, "Zzz Font (TrueType)", "OTHER.TTF");   // fails the quick filter
    set(HKEY_LOCAL_MACHINE, fonts_key, "Test Sans Wide (TrueType)", "GONE.TTF");   // a stale entry
    struct {
        const char *props, *file;
    } cases[] = {
        {"family=Test Sans", "TS.TTF"},
        {"family=Test Sans;weight=700", "TSB.TTF"},
        {"family=Test Sans;weight=650", "TSB.TTF"},
        {"family=Test Sans;weight=900;italic=1", "TSI.TTF"},   // italic outweighs 600 of weight
        {"family=Test Sans;weight=100;italic=1", "TSI.TTF"},
        {"family=Test Sans;weight=700;italic=1", "TSI.TTF"},   // 400 off beats the upright bold
        {"family=Test Sans;weight=2400", "TSB.TTF"},
        {"family=Other;weight=700", nullptr},                   // "ot" is in no entry's name
    };
    for (auto &c : cases) {
        std::string name = std::string("[font]") + c.props;
        EXPECT_EQ(opened(name), c.file ? font(c.file) : "") << c.props;
        err_clear();
    }
}

TEST_F(fh_discover, faces_take_the_first_suffix_then_collections)
{
    put("TRUE.TTF", sfnt::file(sfnt::face(u"Face A")));
    put("SPACE.TTF", sfnt::file(sfnt::face(u"Face A")));
    put("REG.TTF", sfnt::file(sfnt::face(u"Face B")));
    put("COLL.TTC", sfnt::collection({sfnt::face(u"Coll One"), sfnt::face(u"Coll Two", 700)}));
    put("HID.TTC", sfnt::collection({sfnt::face(u"Hidden A"), sfnt::face(u"Deep Face", 300, 1)}));
    set(HKEY_LOCAL_MACHINE, fonts_key, "Face A (True Type)", "SPACE.TTF");
    set(HKEY_LOCAL_MACHINE, fonts_key, "Face A (TrueType)", "TRUE.TTF");
    set(HKEY_LOCAL_MACHINE, fonts_key, "Face B Regular (True Type)", "REG.TTF");
    set(HKEY_LOCAL_MACHINE, fonts_key, "Gone (TrueType)", "GONE.TTC");
    set(HKEY_LOCAL_MACHINE, fonts_key, "Hidden (TrueType)", "HID.TTC");
    set(HKEY_LOCAL_MACHINE, fonts_key, "Coll One & Coll Two (TrueType)", "COLL.TTC");
    EXPECT_EQ(opened("[font]Face A"), font("TRUE.TTF"));
    EXPECT_EQ(opened("[font]Face B"), font("REG.TTF"));
    EXPECT_EQ(opened("[font]Coll Two"), font("COLL.TTC"));   // named in the value
    EXPECT_EQ(opened("[font]Deep Face"), font("HID.TTC"));   // found in the file
    i32 w = 0, it = 0;
    ASSERT_EQ(font_file_match(machine.host("C:\\WINDOWS\\Fonts\\HID.TTC").c_str(), "Deep Face", &w, &it), 1);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(it, 1);
    EXPECT_EQ(opened("[font]family=Coll Two;weight=700"), font("COLL.TTC"));
}

TEST_F(fh_discover, name_records_styles_and_damaged_tables)
{
    sfnt_face mac;
    mac.families = {{1, u"Mac Face"}};
    mac.has_os2 = false;
    mac.mac_style = 3;   // bold and italic
    sfnt_face odd = sfnt::face(u"Odd Weight", 0, 0x20);
    sfnt_face cut = sfnt::face(u"Cut Face");
    cut.families.push_back({3, u"Cut Face Two"});
    cut.cut_name = true;
    sfnt_face two = sfnt::face(u"Plain", 1000);
    two.families.insert(two.families.begin(), {3, u"A Much Longer Family Name That Runs On And On"});
    struct {
        sfnt_face face;
        const char *family;
        int match, weight, italic;
    } cases[] = {
        {mac, "Mac Face", 1, 700, 1},             // bytes compared; style from "head"
        {mac, "Mac Fac", 0, 0, 0},
        {odd, "Odd Weight", 1, 700, 0},           // weight class out of range, bold bit set
        {sfnt::face(u"Odd", 950), "Odd", 1, 400, 0},
        {cut, "Cut Face", 1, 400, 0},             // matched before the bad record
        {cut, "Cut Face Two", 0, 0, 0},           // the bad record ends the search
        {two, "Plain", 1, 400, 0},
        {two, "A Much Longer Family Name That Runs On And Off", 1, 400, 0},   // 32 units compared
    };
    for (auto &c : cases) {
        put("T.TTF", sfnt::file(c.face));
        i32 w = 0, it = 0;
        std::string path = machine.host("C:\\WINDOWS\\Fonts\\T.TTF");
        EXPECT_EQ(font_file_match("C:\\WINDOWS\\Fonts\\T.TTF", c.family, &w, &it), c.match) << c.family;
        if (c.match) {
            EXPECT_EQ(w, c.weight) << c.family;
            EXPECT_EQ(it, c.italic) << c.family;
        }
    }
    // A family in the ANSI code page against a Windows record in UTF-16.
    w32_set_acp(932);
    put("J.TTF", sfnt::file(sfnt::face(u"\u3042\u3044")));
    i32 w, it;
    EXPECT_EQ(font_file_match("C:\\WINDOWS\\Fonts\\J.TTF", "\x82\xa0\x82\xa2", &w, &it), 1);
    // Files too short, a collection of no fonts, a directory past the end.
    for (std::string bytes : {std::string("ttcf"), sfnt::collection({}), std::string("\0\1\0\0\0\x30", 6)}) {
        put("BAD.TTF", bytes);
        EXPECT_EQ(font_file_match("C:\\WINDOWS\\Fonts\\BAD.TTF", "x", &w, &it), 0);
    }
    EXPECT_EQ(font_file_match("C:\\WINDOWS\\Fonts\\NONE.TTF", "x", &w, &it), 0);
}

TEST_F(fh_discover, folders_fot_files_ini_and_substitutes)
{
    put("REAL.TTF", sfnt::file(sfnt::face(u"Old Face")));
    std::string fot(1024, 'x');
    fot += "REAL.TTF";
    fot += std::string(300, '\0');
    put("OLD.FOT", fot);
    machine.write("C:\\WINDOWS\\SYSTEM\\SYS.TTF", sfnt::file(sfnt::face(u"Sys Face")));
    machine.write("C:\\FONTS\\UP.TTF", sfnt::file(sfnt::face(u"Up Face")));
    set(HKEY_LOCAL_MACHINE, fonts_key, "Old Face (TrueType)", "OLD.FOT");
    set(HKEY_LOCAL_MACHINE, fonts_key, "Sys Face (TrueType)", "SYS.TTF");
    set(HKEY_LOCAL_MACHINE, fonts_key, "Up Face (TrueType)", "UP.TTF");
    WriteProfileStringA("Fonts", "Ini Face (TrueType)", "SYS.TTF");
    WriteProfileStringA("FontSubstitutes", "Helv", "Up Face");
    WriteProfileStringA("FontSubstitutes", "Both", "Sys Face");
    set(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes", "Both", "Old Face,0");
    struct {
        const char *name, *path;
    } cases[] = {
        {"[font]Old Face", "C:\\WINDOWS\\Fonts\\REAL.TTF"},
        {"[font]Sys Face", "C:\\WINDOWS\\SYSTEM\\SYS.TTF"},
        {"[font]Up Face", "C:\\FONTS\\UP.TTF"},
        {"[font]Ini Face", "C:\\WINDOWS\\SYSTEM\\SYS.TTF"},
        {"[font]Helv", "C:\\FONTS\\UP.TTF"},
        {"[font]Both", "C:\\WINDOWS\\Fonts\\REAL.TTF"},   // the registry's substitute first
        {"[font]family=Helv;weight=700", "C:\\FONTS\\UP.TTF"},
    };
    for (auto &c : cases)
        EXPECT_EQ(opened(c.name), opened(c.path)) << c.name;
    // Font names are for reading only.
    for (const char *mode : {"wb", "ab", "wb+"}) {
        EXPECT_EQ(stream_open(rip.general_chain, "[font]Old Face", mode), nullptr) << mode;
        EXPECT_EQ(err_code(), 601016) << mode;
        err_clear();
    }
    EXPECT_EQ(opened("[font]Old Face"), opened("C:\\WINDOWS\\Fonts\\REAL.TTF"));
    char name[FONT_NAME_LEN] = "NOWHERE.TTF";
    EXPECT_EQ(font_file_locate(name), 0);
    strcpy(name, "D:\\ANY\\WHERE.TTF");
    EXPECT_EQ(font_file_locate(name), 1);   // a path is taken as it stands
    EXPECT_STREQ(name, "D:\\ANY\\WHERE.TTF");
}

// A description is resolved once a session: what the settings said at its first use holds until
// the layer is reset (the library's start-up), the code page being part of the question; a name
// that resolved to nothing is not found again either.
TEST_F(fh_discover, resolved_names_are_kept_until_the_layer_is_reset)
{
    put("ONE.TTF", sfnt::file(sfnt::face(u"Kept Face")));
    put("TWO.TTF", sfnt::file(sfnt::face(u"Kept Face", 700)));
    set(HKEY_LOCAL_MACHINE, fonts_key, "Kept Face (TrueType)", "ONE.TTF");
    EXPECT_EQ(opened("[font]Kept Face"), font("ONE.TTF"));
    EXPECT_EQ(opened("[font]Late Face"), "");
    err_clear();
    set(HKEY_LOCAL_MACHINE, fonts_key, "Kept Face (TrueType)", "TWO.TTF");
    set(HKEY_LOCAL_MACHINE, fonts_key, "Late Face (TrueType)", "TWO.TTF");
    EXPECT_EQ(opened("[font]Kept Face"), font("ONE.TTF"));
    EXPECT_EQ(opened("[font]Late Face"), "");
    err_clear();
    w32_set_acp(932);   // another code page asks again
    EXPECT_EQ(opened("[font]Kept Face"), font("TWO.TTF"));
    w32_set_acp(0);
    font_layer_reset();
    EXPECT_EQ(opened("[font]Kept Face"), font("TWO.TTF"));
    EXPECT_EQ(opened("[font]Late Face"), font("TWO.TTF"));
    // More descriptions than the layer keeps: each still opens its own file.
    for (int i = 0; i < 40; i++) {
        std::string face = "Face " + std::to_string(i % 20);
        if (i < 20)
            set(HKEY_LOCAL_MACHINE, fonts_key, (face + " (TrueType)").c_str(), i % 2 ? "ONE.TTF" : "TWO.TTF");
        EXPECT_EQ(opened("[font]" + face), font(i % 2 ? "ONE.TTF" : "TWO.TTF")) << i;
    }
}

TEST_F(fh_discover, eudc_fonts_follow_the_code_page)
{
    put("EUDC.TTE", "eudc");
    put("MINE.TTE", "mine");
    set(HKEY_CURRENT_USER, "EUDC\\932", "SystemDefaultEUDCFont", "EUDC.TTE");
    set(HKEY_CURRENT_USER, "EUDC\\932", "My Face", "C:\\WINDOWS\\Fonts\\MINE.TTE");
    struct {
        UINT acp;
        const char *name, *file;
    } cases[] = {
        {932, "[eudc]Any Face", "EUDC.TTE"},   // a bare file name is looked for in the fonts folder
        {932, "[eudc]@My Face", "MINE.TTE"},
        {932, "[eudc]family=My Face;weight=700", "MINE.TTE"},
        {949, "[eudc]My Face", nullptr},       // no key for the code page
        {1252, "[eudc]My Face", nullptr},
    };
    for (auto &c : cases) {
        w32_set_acp(c.acp);
        EXPECT_EQ(opened(c.name), c.file ? font(c.file) : "") << c.acp << " " << c.name;
        EXPECT_FALSE(err_pending()) << c.name;
    }
}

TEST(fh_names, properties_are_read_from_font_names)
{
    struct {
        const char *text, *name, *value;
    } cases[] = {
        {"family=Times New Roman;weight=700", "family", "Times New Roman"},
        {"family=Times New Roman;weight=700", "weight", "700"},
        {" family = @Mincho ; italic = 1 ", "family", "Mincho"},
        {" family = @Mincho ; italic = 1 ", "italic", "1"},
        {"weight=700", "family", nullptr},
        {"familyname=X", "family", nullptr},
        {"MS Gothic", "family", nullptr},
        {";;=;family=", "family", ""},
    };
    for (auto &c : cases) {
        char out[64] = "unchanged";
        EXPECT_EQ(font_name_property(c.text, c.name, out, sizeof out), c.value != nullptr) << c.text;
        if (c.value) {
            EXPECT_STREQ(out, c.value) << c.text;
        }
    }
    char small[4];
    ASSERT_EQ(font_name_property("family=Arial", "family", small, sizeof small), 1);
    EXPECT_STREQ(small, "Ari");
}

}  // namespace
