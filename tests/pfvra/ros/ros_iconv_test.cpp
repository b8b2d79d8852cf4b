// The tables against the system's iconv, an independent implementation of the same published
// code pages: every pair of every table that iconv knows is decoded by both, and every character
// our encoder maps is encoded by both.  The only differences allowed are the rows the library
// documents as its own (additions and exceptions) and a few named vendor differences.
#include "tests/pfvra/ros/ros_test_util.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdio>
#include <set>

namespace {

// Decodes bytes with iconv; the single UTF-16 unit, or -1 when iconv refuses or gives more.
int iconv_decode(iconv_t cd, const std::string &bytes)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[8], out[16];
    memcpy(in, bytes.data(), bytes.size());
    char *ip = in, *op = out;
    size_t il = bytes.size(), ol = sizeof out;
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1) || il != 0)
        return -1;
    if (iconv(cd, nullptr, nullptr, &op, &ol) == size_t(-1))
        return -1;
    if (op - out != 2)
        return -1;
    return u8(out[0]) | u8(out[1]) << 8;
}

// Encodes one unit with iconv; empty when iconv has no code for it.
std::string iconv_encode(iconv_t cd, u16 unit)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[2] = {char(unit & 0xFF), char(unit >> 8)}, out[16];
    char *ip = in, *op = out;
    size_t il = 2, ol = sizeof out;
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1) || il != 0)
        return "";
    iconv(cd, nullptr, nullptr, &op, &ol);
    return std::string(out, size_t(op - out));
}

struct oracle_case {
    const char *charset;
    int family, id;
    const ros_table *table;
    // Codes (to-Unicode) and characters (from-Unicode) where the tables knowingly differ.
    std::set<unsigned> own_codes, own_chars;
};

std::set<unsigned> span(unsigned lo, unsigned hi, std::set<unsigned> more = {})
{
    for (unsigned c = lo; c <= hi; c++)
        more.insert(c);
    return more;
}

const oracle_case &case_at(size_t i);
size_t case_count();

class RosIconv : public testing::TestWithParam<size_t> {};

TEST_P(RosIconv, TablesAgree)
{
    const oracle_case &c = case_at(GetParam());
    iconv_t dec = iconv_open("UTF-16LE", c.charset), enc = iconv_open(c.charset, "UTF-16LE");
    if (dec == iconv_t(-1) || enc == iconv_t(-1))
        GTEST_SKIP() << c.charset << " is not available";
    int agree = 0, total = 0;
    std::set<unsigned> bad_codes, bad_chars;
    each_pair(c.table->to, c.table->to_count, [&](unsigned code, unsigned u) {
        total++;
        std::string bytes = code_bytes(code);
        int theirs = iconv_decode(dec, bytes);
        units ours = to_u16(bytes, c.family, c.id);
        if (ours == units{u16(u)} && theirs == int(u))
            agree++;
        else if (theirs < 0 && c.id >= 1250 && ours == units{u16(code)})
            ;  // bytes the published page leaves undefined map to their own number
        else if (!c.own_codes.count(code))
            bad_codes.insert(code);
    });
    if (c.table->from) {
        each_pair(c.table->from, c.table->from_count, [&](unsigned u, unsigned) {
            std::string theirs = iconv_encode(enc, u16(u));
            std::string ours = from_u16({u16(u)}, c.family, c.id);
            // Where two codes share the character, either is a right answer.
            bool duplicate = !theirs.empty() && to_u16(theirs, c.family, c.id) == units{u16(u)};
            if (theirs.empty() && c.id >= 1250 && u < 0x100 && ours == std::string(1, char(u)))
                return;
            if (theirs != ours && !duplicate && !c.own_chars.count(u))
                bad_chars.insert(u);
        });
    }
    iconv_close(dec);
    iconv_close(enc);
    std::string report;
    char buf[16];
    for (unsigned b : bad_codes)
        snprintf(buf, sizeof buf, " %X", b), report += buf;
    report += " |";
    for (unsigned b : bad_chars)
        snprintf(buf, sizeof buf, " %04X", b), report += buf;
    EXPECT_TRUE(bad_codes.empty() && bad_chars.empty()) << c.charset << ":" << report;
    EXPECT_GT(agree, total * 3 / 4) << c.charset;
}

INSTANTIATE_TEST_SUITE_P(Charsets, RosIconv, testing::Range(size_t(0), case_count()),
                         [](const testing::TestParamInfo<size_t> &p) {
                             std::string n = std::string(case_at(p.param).charset) + "_" + std::to_string(p.param);
                             for (char &ch : n)
                                 if (!isalnum(u8(ch)))
                                     ch = '_';
                             return n;
                         });

// EUC-JP: every two-byte code of JIS X 0208 and every half-width katakana.  The library reads
// EUC-JP through the Windows Shift-JIS tables, so the characters where that vendor's mapping of
// JIS X 0208 differs from the standard one differ here too; the user-defined and extension rows
// (0xF5-0xFE) are the Windows ones as well.
TEST(RosIconvEuc, JisCharactersAgree)
{
    iconv_t dec = iconv_open("UTF-16LE", "EUC-JP");
    if (dec == iconv_t(-1))
        GTEST_SKIP() << "EUC-JP is not available";
    const std::set<unsigned> vendor = {0xA1C1, 0xA1C2, 0xA1DD, 0xA1F1, 0xA1F2, 0xA2CC};
    int agree = 0;
    std::set<unsigned> bad;
    for (unsigned b1 = 0x8E; b1 <= 0xF4; b1++) {
        for (unsigned b2 = 0xA1; b2 <= 0xFE; b2++) {
            if ((b1 > 0x8E && b1 < 0xA1) || (b1 == 0x8E && b2 > 0xDF))
                continue;
            std::string bytes{char(b1), char(b2)};
            int theirs = iconv_decode(dec, bytes);
            if (theirs < 0)
                continue;
            units ours = to_u16(bytes, 8, 0);
            if (ours == units{u16(theirs)})
                agree++;
            else if (!vendor.count(b1 << 8 | b2))
                bad.insert(b1 << 8 | b2);
            if (ours.size() == 1 && ours[0] != 0xFFFD) {
                EXPECT_EQ(from_u16(ours, 8, 0), bytes) << std::hex << (b1 << 8 | b2);
            }
        }
    }
    iconv_close(dec);
    EXPECT_TRUE(bad.empty()) << bad.size() << " codes differ, first " << std::hex << *bad.begin();
    EXPECT_GT(agree, 6900);
}

const oracle_case cases[] = {
    {"CP1250", 3, 1250, &ros_tab_cp1250, {}, {}},
    {"CP1251", 3, 1251, &ros_tab_cp1251, {}, {}},
    {"CP1252", 3, 1252, &ros_tab_cp1252, {}, {}},
    {"CP1253", 3, 1253, &ros_tab_cp1253, {0xAA, 0xD2, 0xFF}, {0xF8F9, 0xF8FA, 0xF8FB}},
    {"CP1254", 3, 1254, &ros_tab_cp1254, {}, {}},
    {"CP1255", 3, 1255, &ros_tab_cp1255, span(0xD9, 0xDF, {0xCA, 0xFB, 0xFC, 0xFF}),
     span(0xF88D, 0xF896, {0x05BA})},
    {"CP1256", 3, 1256, &ros_tab_cp1256, {0x8A, 0x8F, 0x98, 0x9A, 0x9F, 0xAA, 0xC0, 0xFF},
     {0x8A, 0x8F, 0x98, 0x9A, 0x9F, 0xF897, 0xF898, 0xF899}},
    {"CP1257", 3, 1257, &ros_tab_cp1257, {0xA1, 0xA5}, {0xF8FC, 0xF8FD}},
    // 874: the positional forms of the Thai marks, and the rows the library fixes itself.
    {"CP874", 3, 874, &ros_tab_cp874,
     span(0x80, 0x90, span(0x98, 0x9F, span(0xDB, 0xDE, span(0xFC, 0xFF)))),
     {0x80, 0x90, 0xF71C, 0xF71D}},
    {"CP936", 3, 936, &ros_tab_cp936, {}, {}},
    {"CP949", 3, 949, &ros_tab_cp949, {}, {}},
    {"CP950", 3, 950, &ros_tab_cp950, {}, {}},
    {"CP932", 5, 0, &ros_tab_sjis_main, {0xA0}, {0xA0}},
    {"CP932", 5, 0, &ros_tab_sjis_win, {}, {}},
    // The system's table predates the vendor's 1998 revision (0xC6 INCREMENT, 0xF0 the logo).
    {"MACINTOSH", 4, 9, &ros_tab_mac9, {0xC6, 0xF0}, {0x2206, 0xF8FF}},
    {"MAC-CENTRALEUROPE", 4, 1, &ros_tab_mac1, {}, {}},
    {"MAC-UK", 4, 14, &ros_tab_mac14, {}, {}},
    {"MACCYRILLIC", 4, 3, &ros_tab_mac3, {0xA2, 0xB6}, {0xA2, 0x2202}},
};

const oracle_case &case_at(size_t i) { return cases[i]; }
size_t case_count() { return sizeof cases / sizeof cases[0]; }

}  // namespace
