// The generated tables: entry counts, range order, the documented rows, and that every character
// the encoders know comes back unchanged through the decoders.
#include "tests/pfvra/ros/ros_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

struct table_case {
    const char *name;
    const ros_table *table;
    size_t entries;  // pairs of the to-Unicode table
    int family, id;  // how the public calls reach it (family -1: only through Shift-JIS)
};

const table_case tables[] = {
    {"1250", &ros_tab_cp1250, 256, 3, 1250}, {"1251", &ros_tab_cp1251, 256, 3, 1251},
    {"1252", &ros_tab_cp1252, 256, 3, 1252}, {"1253", &ros_tab_cp1253, 256, 3, 1253},
    {"1254", &ros_tab_cp1254, 256, 3, 1254}, {"1255", &ros_tab_cp1255, 256, 3, 1255},
    {"1256", &ros_tab_cp1256, 256, 3, 1256}, {"1257", &ros_tab_cp1257, 256, 3, 1257},
    {"1299", &ros_tab_cp1299, 256, 3, 1299}, {"874", &ros_tab_cp874, 256, 3, 874},
    {"mac0", &ros_tab_mac0, 255, 4, 0}, {"mac1", &ros_tab_mac1, 255, 4, 1},
    {"mac2", &ros_tab_mac2, 255, 4, 2}, {"mac3", &ros_tab_mac3, 255, 4, 3},
    {"mac4", &ros_tab_mac4, 234, 4, 4}, {"mac5", &ros_tab_mac5, 255, 4, 5},
    {"mac6", &ros_tab_mac6, 255, 4, 6}, {"mac7", &ros_tab_mac7, 255, 4, 7},
    {"mac9", &ros_tab_mac9, 255, 4, 9}, {"mac10", &ros_tab_mac10, 255, 4, 10},
    {"mac11", &ros_tab_mac11, 222, 4, 11}, {"mac12", &ros_tab_mac12, 249, 4, 12},
    {"mac13", &ros_tab_mac13, 255, 4, 13}, {"mac14", &ros_tab_mac14, 255, 4, 14},
    {"ps15", &ros_tab_ps15, 181, 7, 15}, {"ps16", &ros_tab_ps16, 201, 7, 16},
    {"ps17", &ros_tab_ps17, 217, 7, 17},
    {"936", &ros_tab_cp936, 21919, 3, 936}, {"949", &ros_tab_cp949, 17174, 3, 949},
    {"950", &ros_tab_cp950, 13630, 3, 950},
    {"sjis main", &ros_tab_sjis_main, 7028, 5, 0}, {"sjis windows", &ros_tab_sjis_win, 888, 5, 0},
    {"sjis mac", &ros_tab_sjis_mac, 327, 5, 8},
};

void expect_sorted_disjoint(const char *name, const ros_range *r, int n)
{
    for (int i = 0; i < n; i++) {
        ASSERT_GT(r[i].count, 0) << name << " range " << i;
        ASSERT_LE(unsigned(r[i].first) + r[i].count, 0x10000u) << name;
        ASSERT_LE(unsigned(r[i].value) + r[i].count, 0x10000u) << name;
        if (i > 0) {
            ASSERT_GE(r[i].first, unsigned(r[i - 1].first) + r[i - 1].count) << name << " " << i;
        }
    }
}

TEST(RosTables, EntryCountsAndRangeOrder)
{
    for (const auto &c : tables) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pair_count(c.table->to, c.table->to_count), c.entries);
        expect_sorted_disjoint(c.name, c.table->to, c.table->to_count);
        if (c.table->from) {
            expect_sorted_disjoint(c.name, c.table->from, c.table->from_count);
        }
    }
    // From-Unicode sides that are not the to-Unicode pairs: GB 2312 only, and 949 without ASCII.
    EXPECT_EQ(pair_count(ros_tab_cp936.from, ros_tab_cp936.from_count), 7445u);
    EXPECT_EQ(pair_count(ros_tab_cp949.from, ros_tab_cp949.from_count), 17046u);
    // No Macintosh table holds byte 0x7F.
    for (const auto &c : tables) {
        if (c.family == 4) {
            EXPECT_EQ(ros_range_search(0x7F, c.table->to, c.table->to_count), -1) << c.name;
        }
    }
}

// The high-byte index answers exactly what a search over all ranges answers, for every key.
TEST(RosTables, IndexedLookupEqualsFullSearch)
{
    for (const auto &c : tables) {
        SCOPED_TRACE(c.name);
        for (unsigned k = 0; k <= 0xFFFF; k++) {
            ASSERT_EQ(ros_lookup_to(*c.table, u16(k)),
                      ros_range_search(u16(k), c.table->to, c.table->to_count)) << k;
            if (c.table->from) {
                ASSERT_EQ(ros_lookup_from(*c.table, u16(k)),
                          ros_range_search(u16(k), c.table->from, c.table->from_count)) << k;
            }
        }
    }
}

// A from-Unicode table holds one code for every character its to-Unicode side decodes to, and
// that code decodes back to the character (duplicates resolve to one of their codes).
TEST(RosTables, FromSideCoversEveryDecodedCharacter)
{
    for (const auto &c : tables) {
        if (!c.table->from || c.table == &ros_tab_cp936 || c.table == &ros_tab_cp949 ||
            c.table == &ros_tab_cp874) {
            continue;
        }
        SCOPED_TRACE(c.name);
        std::set<unsigned> decoded;
        each_pair(c.table->to, c.table->to_count, [&](unsigned, unsigned u) { decoded.insert(u); });
        EXPECT_EQ(pair_count(c.table->from, c.table->from_count), decoded.size());
        each_pair(c.table->from, c.table->from_count, [&](unsigned u, unsigned code) {
            ASSERT_EQ(ros_range_search(u16(code), c.table->to, c.table->to_count), int(u));
        });
    }
    each_pair(ros_tab_cp936.from, ros_tab_cp936.from_count, [](unsigned u, unsigned gb) {
        ASSERT_TRUE(gb >= 0x2121 && gb <= 0x777E) << std::hex << gb;
        ASSERT_EQ(ros_range_search(u16(gb + 0x8080), ros_tab_cp936.to, ros_tab_cp936.to_count), int(u));
    });
}

// Through the public calls: every character an encoder maps comes back from the decoder.
TEST(RosTables, EveryMappableCharacterRoundTrips)
{
    std::map<std::pair<int, int>, std::set<unsigned>> chars;
    auto add = [&](const ros_table &t, std::initializer_list<std::pair<int, int>> encs) {
        each_pair(t.from, t.from_count, [&](unsigned u, unsigned) {
            for (const auto &e : encs)
                chars[e].insert(u);
        });
    };
    for (const auto &c : tables)
        if (c.table->from && c.family != 5)
            add(*c.table, {{c.family, c.id}});
    // Shift-JIS: the main table serves both variants; EUC-JP goes through the Windows one.
    add(ros_tab_sjis_main, {{5, 0}, {5, 8}, {4, 8}, {8, 0}});
    add(ros_tab_sjis_win, {{5, 0}, {8, 0}});
    add(ros_tab_sjis_mac, {{5, 8}, {4, 8}});
    for (const auto &[enc, set] : chars) {
        SCOPED_TRACE(testing::Message() << "family " << enc.first << " id " << enc.second);
        for (unsigned u : set) {
            std::string bytes = from_u16({u16(u)}, enc.first, enc.second);
            ASSERT_FALSE(bytes.empty());
            if (enc.first == 8 && bytes == "\xA2\xA3" && u != 0x25A0) {
                // Only characters whose Shift-JIS code has no EUC-JP form: 0xA0 and the IBM
                // extension rows.
                std::string sjis = from_u16({u16(u)}, 5, 0);
                ASSERT_TRUE(sjis == "\xA0" || u8(sjis[0]) >= 0xFA) << std::hex << u;
                continue;
            }
            ASSERT_EQ(to_u16(bytes, enc.first, enc.second), units{u16(u)}) << std::hex << u;
        }
    }
}

// The rows the tables are documented to hold (additions and exceptions to the published
// mappings), read through the public decoder.
TEST(RosTables, DocumentedRows)
{
    struct row {
        int family, id;
        const char *bytes;
        u16 want;
    } rows[] = {
        {3, 1252, "\x80", 0x20AC}, {3, 1252, "\x81", 0x0081}, {3, 1250, "\x98", 0x0098},
        {3, 1253, "\xAA", 0xF8F9}, {3, 1253, "\xD2", 0xF8FA}, {3, 1253, "\xFF", 0xF8FB},
        {3, 1255, "\xCA", 0x05BA}, {3, 1255, "\xD9", 0xF88D}, {3, 1255, "\xDF", 0xF893},
        {3, 1255, "\xFB", 0xF894}, {3, 1255, "\xFC", 0xF895}, {3, 1255, "\xFF", 0xF896},
        {3, 1256, "\x8A", 0x008A}, {3, 1256, "\x8F", 0x008F}, {3, 1256, "\x98", 0x0098},
        {3, 1256, "\x9A", 0x009A}, {3, 1256, "\x9F", 0x009F}, {3, 1256, "\xAA", 0xF897},
        {3, 1256, "\xC0", 0xF898}, {3, 1256, "\xFF", 0xF899},
        {3, 1257, "\xA1", 0xF8FC}, {3, 1257, "\xA5", 0xF8FD},
        {3, 1299, "\x41", 0x0041}, {3, 1299, "\xE9", 0x00E9},
        {3, 874, "\x80", 0x0080}, {3, 874, "\x90", 0x0090}, {3, 874, "\xDB", 0xF71C},
        {3, 874, "\xDC", 0xF71D}, {3, 874, "\xDD", 0xFFFD}, {3, 874, "\xDE", 0xFFFD},
        {3, 874, "\xFF", 0xFFFD}, {3, 874, "\x81", 0x0E34}, {3, 874, "\x84", 0x0E37},
        {3, 874, "\x86", 0x0E48}, {3, 874, "\x8B", 0x0E48}, {3, 874, "\x8F", 0x0E4C},
        {3, 874, "\x98", 0x0E31}, {3, 874, "\x99", 0x0E4D}, {3, 874, "\x9A", 0x0E47},
        {3, 874, "\x9B", 0x0E48}, {3, 874, "\x9F", 0x0E4C}, {3, 874, "\xFC", 0x0E38},
        {3, 874, "\xFE", 0x0E3A},
        {4, 2, "\xDB", 0x00A4}, {4, 3, "\xA2", 0x00A2}, {4, 3, "\xB6", 0x2202},
        {4, 3, "\xFF", 0x00A4}, {4, 5, "\x9C", 0x00AD}, {4, 5, "\xFF", 0xF8A0},
        {4, 7, "\xDB", 0x00A4}, {4, 10, "\xAF", 0x0053}, {4, 10, "\xBF", 0x0073},
        {4, 10, "\xDE", 0x0054}, {4, 10, "\xDF", 0x0074}, {4, 10, "\xDB", 0x00A4},
        {4, 14, "\xFF", 0x00A4}, {4, 14, "\xA2", 0x0490}, {4, 4, "\x25", 0x260E},
        {4, 11, "\x22", 0x2200}, {4, 11, "\x24", 0x2203}, {4, 11, "\x41", 0x0391},
        {4, 12, "\x80", 0x00AB}, {4, 12, "\x83", 0x0E48}, {4, 12, "\xFA", 0x00AE},
        {4, 12, "\xFB", 0x00A9}, {4, 9, "\x7F", 0xFFFD},
        {7, 15, "\xFA", 0x0153}, {7, 15, "\xFB", 0x00DF}, {7, 16, "\xA9", 0x2665},
        {7, 16, "\xF2", 0x222B}, {7, 17, "\x21", 0x2701}, {7, 17, "\xFE", 0x27BE},
        {5, 8, "\x85\x40", 0x2460}, {5, 8, "\xFD", 0x00A9}, {4, 8, "\x85\x40", 0x2460},
        {5, 0, "\x87\x40", 0x2460}, {5, 0, "\x81\x60", 0xFF5E}, {5, 8, "\x81\x60", 0x301C},
    };
    for (const auto &r : rows)
        EXPECT_EQ(to_u16(r.bytes, r.family, r.id), units{r.want})
            << r.family << "/" << r.id << " byte " << std::hex << (unsigned(u8(r.bytes[0])));
}

}  // namespace
