// Conversion behaviour: the documented cases, the user-defined rows, substitutions, the room and
// counting rules, malformed input, and the string encodings.
#include "tests/pfvra/ros/ros_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

struct decode_case {
    int family, id;
    std::string bytes;
    units want;
};

void expect_decodes(const decode_case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const decode_case &c = cases[i];
        EXPECT_EQ(to_u16(c.bytes, c.family, c.id), c.want)
            << "case " << i << ": family " << c.family << " id " << c.id;
    }
}

TEST(RosConvert, DocumentedCases)
{
    const decode_case cases[] = {
        {3, 1252, "\x81", {0x0081}},
        {4, 9, "\x7F", {0xFFFD}},
        {3, 936, "\xAB\xA1", {0xE05E}},
        {3, 950, "\xFA\x40", {0xE000}},
        {3, 950, "\x81\x40", {0xEEB8}},
        {0, 0, std::string("\xFE\xFF\x00\x41", 4), {0x0041}},
        {0, 0, std::string("\xFF\xFE\x41\x00", 4), {0xFEFF, 0x0041}},
        {0, 0, std::string("\xFF\xFF\x41\x00", 4), {0x0041}},
        {2, 0, "A\x80", {0x41, 0xFFFD}},
        {1, 0, "\xC3\xA9\xE2\x82\xAC", {0xE9, 0x20AC}},
        {3, 1234, "Ab", {0xFFFD, 0xFFFD}},  // an id without tables
        {4, 8, "\x82\xA0", {0x3042}},      // Mac Japanese is Shift-JIS with id 8
    };
    expect_decodes(cases, std::size(cases));
    // 16-bit units of 936 in host order decode as the byte pair they hold.
    u16 unit = 0xABA1;
    EXPECT_EQ(to_u16(std::string(reinterpret_cast<char *>(&unit), 2), 3, 1636), units{0xE05E});
    // Shift-JIS units the way the font layer recodes a character map, one code at a time (id 18
    // takes the Windows additions, id 8 the Macintosh ones).
    const u16 sjis_units[][3] = {{0x82A0, 18, 0x3042}, {0x0041, 18, 'A'}, {0x8740, 18, 0x2460},
                                 {0x8540, 8, 0x2460}, {0x00FD, 8, 0xA9}, {0xF040, 18, 0xE000}};
    for (const auto &c : sjis_units)
        EXPECT_EQ(to_u16(std::string(reinterpret_cast<const char *>(&c[0]), 2), 6, c[1]),
                  units{c[2]}) << std::hex << c[0];

    EXPECT_EQ(from_u16({0x20AC}, 3, 1252), "\x80");
    EXPECT_EQ(from_u16({0x20AC}, 3, 874), "\x1A");
    EXPECT_EQ(from_u16({0x20AC}, 3, 874, 901), "U+20AC");
    EXPECT_EQ(from_u16({0x41, 0x42}, 0, 0), std::string("\xFF\xFE\x41\x00\x42\x00", 6));
    EXPECT_EQ(from_u16({0x41}, 3, 949), "A");
}

// The rows each double-byte page leaves to user-defined characters, at their corners.
TEST(RosConvert, UserDefinedRows)
{
    const decode_case cases[] = {
        {3, 936, "\xAA\xA1", {0xE000}}, {3, 936, "\xAF\xFE", {0xE233}},
        {3, 936, "\xF8\xA1", {0xE234}}, {3, 936, "\xFE\xFE", {0xE4C5}},
        {3, 936, "\xA1\x40", {0xFFFD}},
        {3, 949, "\xC9\xA1", {0xE000}}, {3, 949, "\xC9\xFE", {0xE05D}},
        {3, 949, "\xFE\xA1", {0xE05E}}, {3, 949, "\xFE\xFE", {0xE0BB}},
        {3, 949, "\xC9\x41", {0xFFFD}},
        {3, 950, "\xFE\xFE", {0xE310}}, {3, 950, "\x8E\x40", {0xE311}},
        {3, 950, "\xA0\xFE", {0xEEB7}}, {3, 950, "\x8D\xFE", {0xF6B0}},
        {3, 950, "\xC6\xA1", {0xF6B1}}, {3, 950, "\xC6\xFE", {0xF70E}},
        {3, 950, "\xC7\x40", {0xF70F}}, {3, 950, "\xC8\xFE", {0xF848}},
        {3, 950, "\xFA\x80", {0xFFFD}},
        {5, 0, "\xF0\x40", {0xE000}}, {5, 0, "\xF0\x7E", {0xE03E}}, {5, 0, "\xF0\x80", {0xE03F}},
        {5, 0, "\xF9\xFC", {0xE757}}, {5, 8, "\xF0\x40", {0xE000}}, {5, 0, "\xF0\x7F", {0xFFFD}},
    };
    expect_decodes(cases, std::size(cases));
    // The user-defined characters are not encoded back.
    EXPECT_EQ(from_u16({0xE000}, 5, 0), "\x81\xA1");
}

TEST(RosConvert, Substitutions)
{
    struct {
        int family, id;
        const char *want;
    } cases[] = {
        {2, 0, "\x1A"}, {3, 1252, "\x1A"}, {3, 1299, "\x1A"},
        // 0x81 0xA1 is a real character in 936 and 949, so those write "?".
        {3, 936, "?"}, {3, 949, "?"}, {3, 950, "\x81\xA1"},
        {4, 9, "?"}, {4, 4, "n"}, {4, 8, "\x81\xA1"}, {5, 0, "\x81\xA1"},
        {7, 15, "?"}, {7, 17, "n"}, {8, 0, "\xA2\xA3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.family << "/" << c.id);
        EXPECT_EQ(from_u16({0x20, 0x10FF, 0x20}, c.family, c.id),
                  std::string(" ") + c.want + " ");
        if (c.family == 8)
            continue;  // EUC-JP always writes its substitution
        EXPECT_EQ(from_u16({0x20, 0x10FF, 0x20}, c.family, c.id, 900), "  ");
        EXPECT_EQ(from_u16({0x10FF}, c.family, c.id, 901), "U+10FF");
    }
    // The 16-bit unit ids of the double-byte pages decode only: every character is unmapped.
    EXPECT_EQ(from_u16({'A'}, 3, 1636), "\x1A");
    // The substitutes of 936 and 949 decode to what they stand for, not to a character.
    EXPECT_EQ(to_u16(from_u16({0x10FF}, 3, 936), 3, 936), units{'?'});
    EXPECT_EQ(to_u16("\x81\xA1", 3, 936), units{0x4EED});
    // "U+XXXX" that does not fit ends the conversion.
    u16 in[] = {0x10FF, 0x41};
    char out[8];
    int size = 5;
    ROS_convert_from_UNICODE(in, 2, 3, 1252, 901, &size, out);
    EXPECT_EQ(size, 0);
}

TEST(RosConvert, Utf16Output)
{
    EXPECT_EQ(from_u16({0x41}, 0, 2), std::string("\xFE\xFF\x00\x41", 4));
    EXPECT_EQ(from_u16({0x41}, 0, 4), std::string("\x41\x00", 2));
    EXPECT_EQ(from_u16({0x41}, 0, 6), std::string("\x00\x41", 2));
    // The byte-order mark is written and counted only when it fits.
    u16 in[] = {0x41};
    char out[4] = {'x', 'x', 'x', 'x'};
    for (int room : {0, 1}) {
        int size = room;
        ROS_convert_from_UNICODE(in, 1, 0, 0, 0, &size, out);
        EXPECT_EQ(size, 0) << room;
        size = room;
        ROS_convert_from_UNICODE(in, 1, 0, 0, 0, &size, nullptr);
        EXPECT_EQ(size, 0) << room;
    }
    EXPECT_EQ(out[0], 'x');
    int size = 3;
    ROS_convert_from_UNICODE(in, 1, 0, 0, 0, &size, out);
    EXPECT_EQ(size, 2);
}

// UTF-16 input of odd length ends at its last whole unit; nothing past the input is read (the
// buffer below is exactly the input, so the sanitizer would see an over-read).
TEST(RosConvert, OddLengthUtf16)
{
    std::vector<char> data = {'A', 0, 'B'};
    int n = 10;
    u16 out[10];
    ROS_convert_to_UNICODE(data.data(), 10, 3, 0, 0, &n, out);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(out[0], 'A');
    // At most two bytes per character are read.
    EXPECT_EQ(to_u16(std::string("A\0B\0", 4), 0, 0, 1), units{'A'});
}

TEST(RosConvert, Utf8Output)
{
    EXPECT_EQ(from_u16({0x41, 0xE9, 0x20AC}, 1, 0), "A\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(from_u16({0xD83D, 0xDE00}, 1, 0), "\xF0\x9F\x98\x80");
    EXPECT_EQ(from_u16({0xD83D, 0x41}, 1, 0), "\xEF\xBF\xBD" "A");
    EXPECT_EQ(from_u16({0xDE00}, 1, 0), "\xEF\xBF\xBD");
    EXPECT_EQ(to_u16("\xF0\x9F\x98\x80", 1, 0), (units{0xD83D, 0xDE00}));
    // A pair that does not fit the room is not split.
    u16 out[1];
    int n = 1;
    ROS_convert_to_UNICODE("\xF0\x9F\x98\x80", 10, 4, 1, 0, &n, out);
    EXPECT_EQ(n, 0);
}

// Python running `script` on `input` (both written to files named after `name` in the test's
// temporary folder): its output to read, or null when it cannot start.
FILE *run_python(const std::string &script, const std::string &input, const char *name)
{
    std::string in_file = testing::TempDir() + name + "_in.txt";
    std::string py_file = testing::TempDir() + name + ".py";
    for (const auto &[file, text] : {std::pair{in_file, input}, std::pair{py_file, script}}) {
        FILE *f = fopen(file.c_str(), "w");
        if (!f)
            return nullptr;
        fputs(text.c_str(), f);
        fclose(f);
    }
    return popen(("python3 " + py_file + " < " + in_file).c_str(), "r");
}

// Python's decoder is the reference for ill-formed UTF-8: one U+FFFD per maximal ill-formed
// subpart.  Each sample ends with "A" so that no sequence is cut by the end of the input (there
// the conversion stops, see below).
TEST(RosConvert, MalformedUtf8AgreesWithPython)
{
    std::mt19937 rng(5);
    const u8 pick[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                       0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
    std::vector<std::string> samples;
    std::string script = "import sys\nfor l in sys.stdin:\n b=bytes.fromhex(l.strip())\n"
                         " s=b.decode('utf-8','replace').encode('utf-16-le')\n"
                         " print(s.hex())\n";
    std::string input;
    for (int i = 0; i < 400; i++) {
        std::string s;
        for (int k = int(rng() % 8); k > 0; k--)
            s += char(pick[rng() % sizeof pick]);
        s += 'A';
        samples.push_back(s);
        for (char ch : s) {
            char h[3];
            snprintf(h, sizeof h, "%02x", u8(ch));
            input += h;
        }
        input += '\n';
    }
    FILE *p = run_python(script, input, "ros_utf8");
    ASSERT_TRUE(p);
    char line[512];
    for (size_t i = 0; i < samples.size(); i++) {
        ASSERT_TRUE(fgets(line, sizeof line, p)) << "python gave no answer";
        units want;
        for (size_t k = 0; line[k] && line[k + 1] && line[k] != '\n'; k += 4) {
            unsigned lo, hi;
            sscanf(line + k, "%2x%2x", &lo, &hi);
            want.push_back(u16(lo | hi << 8));
        }
        EXPECT_EQ(to_u16(samples[i], 1, 0), want) << "sample " << i;
    }
    pclose(p);
}

// Long UTF-8 and UTF-16 texts (whole runs of one-, two-, three- and four-byte characters, where
// the converters take their quick paths, with ill-formed bytes and lone surrogates among them)
// against Python's codecs both ways; then every room and character limit on one of them: the
// output is the head of the whole conversion that ends on a character boundary.
TEST(RosConvert, LongUtf8TextsAgreeWithPython)
{
    std::mt19937 rng(11);
    auto some_unit = [&](int kind) -> u16 {
        switch (kind) {
        case 0: return u16(0x20 + rng() % 0x5F);
        case 1: return u16(0x80 + rng() % 0x780);
        case 2: return u16(0x800 + rng() % 0xD000);
        case 3: return u16(0xE000 + rng() % 0x2000);
        default: return u16(0xD800 + rng() % 0x800);  // a surrogate: paired or not by chance
        }
    };
    const u8 odd_bytes[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    std::vector<units> texts;
    std::vector<std::string> byte_texts;
    std::string input;
    auto hex_line = [&](char way, const std::string &bytes) {
        input += way;
        input += ' ';
        for (char ch : bytes) {
            char h[3];
            snprintf(h, sizeof h, "%02x", u8(ch));
            input += h;
        }
        input += '\n';
    };
    for (int i = 0; i < 60; i++) {
        units u;
        int len = 100 + int(rng() % 900), kind = int(rng() % 4);
        while (int(u.size()) < len) {
            if (rng() % 8 == 0)
                kind = int(rng() % 5);  // runs of one kind, as real text has
            if (kind == 4 && rng() % 2 == 0) {
                u.push_back(u16(0xD800 + rng() % 0x400));
                u.push_back(u16(0xDC00 + rng() % 0x400));
            } else {
                u.push_back(some_unit(kind));
            }
        }
        texts.push_back(u);
        hex_line('e', std::string(reinterpret_cast<const char *>(u.data()), u.size() * 2));
        // The same text as UTF-8 (lone surrogates as U+FFFD), with ill-formed bytes dropped in.
        std::string b = from_u16(u, 1, 0);
        for (int k = int(rng() % 6); k > 0; k--)
            b.insert(rng() % (b.size() + 1), 1, char(odd_bytes[rng() % sizeof odd_bytes]));
        b += 'A';  // no sequence is cut by the end of the input
        byte_texts.push_back(b);
        hex_line('d', b);
    }
    std::string script = "import sys\nfor l in sys.stdin:\n w,h=l.split()\n b=bytes.fromhex(h)\n"
                         " if w=='e': print(b.decode('utf-16-le','replace').encode('utf-8').hex())\n"
                         " else: print(b.decode('utf-8','replace').encode('utf-16-le').hex())\n";
    FILE *p = run_python(script, input, "ros_long");
    ASSERT_TRUE(p);
    std::vector<char> line(16384);
    auto unhex = [](const char *l) {
        std::string out;
        for (size_t k = 0; l[k] && l[k + 1] && l[k] != '\n'; k += 2) {
            unsigned v;
            sscanf(l + k, "%2x", &v);
            out += char(v);
        }
        return out;
    };
    for (size_t i = 0; i < texts.size(); i++) {
        ASSERT_TRUE(fgets(line.data(), int(line.size()), p)) << "python gave no answer";
        EXPECT_EQ(from_u16(texts[i], 1, 0), unhex(line.data())) << "text " << i;
        ASSERT_TRUE(fgets(line.data(), int(line.size()), p)) << "python gave no answer";
        std::string want = unhex(line.data());
        EXPECT_EQ(to_u16(byte_texts[i], 1, 0), units(reinterpret_cast<const u16 *>(want.data()),
                                                     reinterpret_cast<const u16 *>(want.data()) +
                                                         want.size() / 2))
            << "bytes " << i;
    }
    pclose(p);

    // Rooms and limits on the first text.
    const units &text = texts[0];
    const std::string full = from_u16(text, 1, 0);
    for (int room = 0; room <= int(full.size()) + 1; room++) {
        std::string out(size_t(room) + 4, '#');
        int got = room;
        ROS_convert_from_UNICODE(text.data(), int(text.size()), 1, 0, 0, &got, out.data());
        size_t want = size_t(std::min(room, int(full.size())));
        while (want < full.size() && (u8(full[want]) & 0xC0) == 0x80)
            want--;  // back to the start of the character that does not fit
        ASSERT_EQ(size_t(got), want) << "room " << room;
        ASSERT_EQ(out.substr(0, want), full.substr(0, want)) << "room " << room;
        ASSERT_EQ(out.substr(want), std::string(out.size() - want, '#')) << "room " << room;
    }
    const units all = to_u16(full, 1, 0);
    std::vector<size_t> ends = {0};  // where each character's units end
    for (size_t k = 0; k < all.size(); k++)
        if (all[k] < 0xD800 || all[k] > 0xDBFF)
            ends.push_back(k + 1);
    for (int room = 0; room <= int(all.size()) + 1; room++) {
        std::vector<u16> out(size_t(room) + 4, 0xBEEF);
        int got = room;
        ROS_convert_to_UNICODE(full.data(), INT_MAX, int(full.size()), 1, 0, &got, out.data());
        size_t want = 0;
        for (size_t e : ends)
            if (e <= size_t(room))
                want = e;
        ASSERT_EQ(size_t(got), want) << "room " << room;
        ASSERT_TRUE(std::equal(all.begin(), all.begin() + long(want), out.begin())) << "room " << room;
        for (size_t k = want; k < out.size(); k++)
            ASSERT_EQ(out[k], 0xBEEF) << "room " << room;
    }
    for (size_t chars = 0; chars < ends.size(); chars++)
        ASSERT_EQ(to_u16(full, 1, 0, int(chars)), units(all.begin(), all.begin() + long(ends[chars])))
            << "limit " << chars;
}

TEST(RosConvert, Utf8CutAtTheEnd)
{
    const decode_case cases[] = {
        {1, 0, "A\xE2\x82", {'A'}}, {1, 0, "A\xC3", {'A'}}, {1, 0, "A\xF0\x9F\x98", {'A'}},
        {1, 0, "A\xE2\x41", {'A', 0xFFFD, 'A'}},
        {3, 936, "A\xB0", {'A'}}, {5, 0, "A\x82", {'A'}}, {8, 0, "A\xA4", {'A'}},
        {8, 0, "A\x8F\xA1", {'A'}},
    };
    expect_decodes(cases, std::size(cases));
}

TEST(RosConvert, EucJp)
{
    const decode_case cases[] = {
        {8, 0, "\xA4\xA2", {0x3042}},
        {8, 0, "\x8E\xB1", {0xFF71}},
        {8, 0, "A\n", {'A', '\n'}},
        // JIS X 0212 has no table: one U+FFFD, not the JIS X 0208 character of the same bytes.
        {8, 0, "\x8F\xB0\xA1" "A", {0xFFFD, 'A'}},
        {8, 0, "\x8E\x41", {0xFFFD, 'A'}},
        // A bad second byte is known before the input ends: it is not a cut character.
        {8, 0, "\x8F\x41", {0xFFFD, 'A'}}, {8, 0, "\x8F\xA1\x41", {0xFFFD, 0xFFFD, 'A'}},
        {8, 0, "\xA4\x41", {0xFFFD, 'A'}},
        {8, 0, "\x80\xA0\xFF", {0xFFFD, 0xFFFD, 0xFFFD}},
    };
    expect_decodes(cases, std::size(cases));
    EXPECT_EQ(from_u16({0x3042, 0xFF71, 'A'}, 8, 0), "\xA4\xA2\x8E\xB1" "A");
    // An IBM extension character has a Shift-JIS code but no EUC-JP one.
    EXPECT_EQ(from_u16({0x2170}, 5, 0), "\xFA\x40");
    EXPECT_EQ(from_u16({0x2170}, 8, 0), "\xA2\xA3");
}

TEST(RosConvert, ShiftJisVariants)
{
    const decode_case cases[] = {
        {5, 0, "\x5C\x82\xA0", {0x5C, 0x3042}},
        {5, 8, "\x80\xFD", {0x5C, 0xA9}},
        {5, 8, "A\r\n", {'A', '\r', '\n'}},  // controls are the same in both variants
        {5, 0, "\xED\x40\xFA\x5C", {0x7E8A, 0x7E8A}},
    };
    expect_decodes(cases, std::size(cases));
    EXPECT_EQ(from_u16({0x7E8A}, 5, 0), "\xFA\x5C");  // the IBM row, not the NEC-selected copy
    EXPECT_EQ(from_u16({0xFF5E, 0x301C}, 5, 0), "\x81\x60\x81\xA1");
    EXPECT_EQ(from_u16({0xFF5E, 0x301C}, 5, 8), "\x81\xA1\x81\x60");
    EXPECT_EQ(from_u16({'\r', '\n'}, 5, 8), "\r\n");
}

// Room and counting: for every encoding and random input, the count asked with no buffer equals
// what a buffer of that size receives, and no room is ever overrun.
TEST(RosConvert, CountingMatchesWritingAndRoomHolds)
{
    const int encodings[][2] = {{0, 0}, {0, 2}, {1, 0}, {2, 0}, {3, 1252}, {3, 874}, {3, 936},
                                {3, 949}, {3, 950}, {3, 1636}, {3, 1650}, {4, 0}, {4, 8},
                                {4, 11}, {5, 0}, {5, 8}, {6, 0}, {7, 16}, {8, 0}};
    std::mt19937 rng(7);
    for (const auto &e : encodings) {
        SCOPED_TRACE(testing::Message() << e[0] << "/" << e[1]);
        for (int trial = 0; trial < 200; trial++) {
            std::string bytes(rng() % 24, '\0');
            for (char &b : bytes)
                b = char(rng() % 3 ? 0x80 + rng() % 0x80 : rng() % 0x80);
            int room = int(rng() % 30), counted = room;
            ROS_convert_to_UNICODE(bytes.data(), 1000, int(bytes.size()), e[0], e[1], &counted,
                                   nullptr);
            std::vector<u16> buf(size_t(room) + 4, 0xBEEF);
            int written = room;
            ROS_convert_to_UNICODE(bytes.data(), 1000, int(bytes.size()), e[0], e[1], &written,
                                   buf.data());
            ASSERT_EQ(counted, written);
            ASSERT_LE(written, room);
            for (size_t k = size_t(written); k < buf.size(); k++)
                ASSERT_EQ(buf[k], 0xBEEF);
            units u(buf.begin(), buf.begin() + written);
            if (e[0] == 6)
                continue;  // no encoder
            int bytes_room = int(rng() % 40), need = bytes_room;
            ROS_convert_from_UNICODE(u.data(), int(u.size()), e[0], e[1], int(rng() % 3) + 900,
                                     &need, nullptr);
            std::string out(size_t(bytes_room) + 4, '#');
            int got = bytes_room;
            ROS_convert_from_UNICODE(u.data(), int(u.size()), e[0], e[1], 0, &got, out.data());
            ASSERT_LE(got, bytes_room);
            for (size_t k = size_t(got); k < out.size(); k++)
                ASSERT_EQ(out[k], '#');
            int got2 = bytes_room;
            ROS_convert_from_UNICODE(u.data(), int(u.size()), e[0], e[1], 0, &got2, nullptr);
            ASSERT_EQ(got, got2);
        }
    }
}

// Every room from 0 to the full size: what is written is a prefix of the full conversion, ends
// only where the next character would not fit, and an exact room holds everything.
TEST(RosConvert, ShortRoomsGivePrefixesOfWholeCharacters)
{
    const units text = {'A', 0x3042, 0x4E00, 0xD83D, 0xDE00, 0x10FF, 'z', 0xAC00, 0xFF71};
    struct {
        int family, id, unmapped;
    } encodings[] = {{0, 0, 0}, {0, 2, 0}, {0, 4, 0}, {1, 0, 0}, {3, 1252, 901}, {3, 936, 0},
                     {3, 949, 901}, {3, 950, 0}, {5, 0, 901}, {4, 8, 0}, {8, 0, 0}};
    for (const auto &e : encodings) {
        SCOPED_TRACE(testing::Message() << e.family << "/" << e.id);
        std::string full = from_u16(text, e.family, e.id, e.unmapped);
        // Where the pieces of the full output end (a byte-order mark is a piece of its own).
        std::vector<size_t> ends = {0};
        for (size_t k = 0; k <= text.size(); k++) {
            units head(text.begin(), text.begin() + long(k));
            std::string part = from_u16(head, e.family, e.id, e.unmapped);
            if (part.size() != ends.back() && full.compare(0, part.size(), part) == 0)
                ends.push_back(part.size());  // not a head that splits a surrogate pair
        }
        ASSERT_EQ(ends.back(), full.size());
        for (int room = 0; room <= int(full.size()) + 1; room++) {
            std::string out(size_t(room) + 1, '#');
            int got = room;
            ROS_convert_from_UNICODE(text.data(), int(text.size()), e.family, e.id, e.unmapped,
                                     &got, room ? out.data() : nullptr);
            size_t want = 0;
            for (size_t end : ends)
                if (end <= size_t(room))
                    want = end;
            ASSERT_EQ(size_t(got), want) << "room " << room;
            if (room) {
                ASSERT_EQ(out.substr(0, want), full.substr(0, want)) << "room " << room;
            }
            ASSERT_EQ(out[size_t(room)], '#') << "room " << room;
        }
    }
    // The same on the way in: units, with a surrogate pair never split.
    const std::string utf8 = "A\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC" "b";
    const units want_all = {'A', 0xE9, 0xD83D, 0xDE00, 0x20AC, 'b'};
    const int fits[] = {0, 1, 2, 2, 4, 5, 6, 6};
    for (int room = 0; room <= 7; room++) {
        std::vector<u16> out(size_t(room) + 1, 0xBEEF);
        int got = room;
        ROS_convert_to_UNICODE(utf8.data(), INT_MAX, int(utf8.size()), 1, 0, &got, out.data());
        ASSERT_EQ(got, fits[room]) << "room " << room;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, want_all.begin()));
        EXPECT_EQ(out[size_t(room)], 0xBEEF);
    }
}

TEST(RosConvert, LimitsAndUnknownFamilies)
{
    EXPECT_EQ(to_u16("ABC", 1, 0, 2), (units{'A', 'B'}));
    EXPECT_EQ(to_u16("\x82\xA0\x82\xA2", 5, 0, 1), units{0x3042});
    int n = 7;
    ROS_convert_to_UNICODE("AB", 10, 2, 9, 0, &n, nullptr);
    EXPECT_EQ(n, 7);
    u16 in[] = {'A'};
    n = 7;
    ROS_convert_from_UNICODE(in, 1, 6, 0, 0, &n, nullptr);
    EXPECT_EQ(n, 7);
    n = 7;
    ROS_convert_from_UNICODE(in, 1, -1, 0, 0, &n, nullptr);
    EXPECT_EQ(n, 7);
    // Negative lengths and rooms convert nothing; null data reads as empty.
    n = 10;
    ROS_convert_to_UNICODE("AB", 10, -2, 1, 0, &n, nullptr);
    EXPECT_EQ(n, 0);
    n = -3;
    ROS_convert_to_UNICODE("AB", 10, 2, 1, 0, &n, nullptr);
    EXPECT_EQ(n, 0);
    n = 10;
    ROS_convert_to_UNICODE(nullptr, 10, 5, 1, 0, &n, nullptr);
    EXPECT_EQ(n, 0);
    n = 10;
    ROS_convert_from_UNICODE(nullptr, 3, 1, 0, 0, &n, nullptr);
    EXPECT_EQ(n, 0);
}

TEST(RosEncodings, PairsNamesAndLocalEncoding)
{
    struct {
        int code_page, number, family, id;
        const char *name;
    } cases[] = {
        {874, 34, 3, 874, "win_Thai"}, {932, 10, 5, 0, "win_Shift_JIS"},
        {936, 32, 3, 936, "win_Chinese_simp"}, {949, 33, 3, 949, "win_Korean"},
        {950, 11, 3, 950, "win_Chinese_trad"}, {1250, 2, 3, 1250, "win_1250"},
        {1251, 3, 3, 1251, "win_1251"}, {1252, 4, 3, 1252, "win_1252"},
        {1253, 5, 3, 1253, "win_1253"}, {1254, 6, 3, 1254, "win_1254"},
        {1255, 7, 3, 1255, "win_1255"}, {1256, 8, 3, 1256, "win_1256"},
        {1257, 9, 3, 1257, "win_1257"}, {437, 4, 3, 1252, "win_1252"},
        {65001, 4, 3, 1252, "win_1252"},
    };
    for (const auto &c : cases) {
        int number = -1, family = -1, id = -1;
        ASSERT_EQ(ros_local_encoding(c.code_page, &number, &family, &id), 1);
        EXPECT_EQ(number, c.number) << c.code_page;
        EXPECT_EQ(family, c.family) << c.code_page;
        EXPECT_EQ(id, c.id) << c.code_page;
        EXPECT_STREQ(ros_string_encoding_name(number), c.name);
    }
    int family, id;
    EXPECT_EQ(ros_string_encoding_pair(0, &family, &id), 1);
    EXPECT_EQ(family, 1);
    EXPECT_EQ(ros_string_encoding_name(0), nullptr);
    EXPECT_STREQ(ros_string_encoding_name(31), "Euc");
    EXPECT_EQ(ros_string_encoding_pair(31, &family, &id), 1);
    EXPECT_EQ(family, 8);
    EXPECT_STREQ(ros_string_encoding_name(19), "mac_Japanese");
    EXPECT_STREQ(ros_string_encoding_name(27), "ps_ZapfDingbats");
    EXPECT_EQ(ros_string_encoding_pair(35, &family, &id), 0);
    EXPECT_EQ(ros_string_encoding_pair(-1, &family, &id), 0);
    EXPECT_EQ(ros_string_encoding_name(35), nullptr);
}

}  // namespace
