// Escapes and device queries.
#include <cstring>

#include "tests/plenfol/drv_fixture.h"

namespace {

class Escapes : public drv_test {};

TEST_F(Escapes, QueriesAndTechnology)
{
    ASSERT_TRUE(open());
    struct {
        uint16_t asked;
        ULONG answer;
    } table[] = {{8, 1}, {19, 1}, {20, 1}, {17, 999}, {6, 0}, {24, 0}};
    char out[16];
    // Escape 8 asks whether another escape is supported, with its number as a 16-bit word. Support
    // is answered by 1, except for 17, which answers 999; 6 and 24 are not supported.
    for (auto &c : table)
        EXPECT_EQ(DrvEscape(so, 8, 2, (void *)&c.asked, sizeof out, out), c.answer) << c.asked;
    uint16_t w = 8;
    EXPECT_EQ(DrvEscape(so, 8, 1, &w, sizeof out, out), 0u);  // no whole word to read
    EXPECT_EQ(DrvEscape(so, 6, 2, &w, sizeof out, out), 0u);
    // Filled with x, so the string compares equal only if the driver writes the terminating zero
    // itself.
    memset(out, 'x', sizeof out);
    // "Plenfold" takes 8 characters and a zero, so 9 bytes are the least that will do; with 8 the
    // call fails and sets an error.
    EXPECT_EQ(DrvEscape(so, 20, 0, nullptr, 9, out), 1u);
    EXPECT_STREQ(out, "Plenfold");
    SetLastError(0);
    EXPECT_EQ(DrvEscape(so, 20, 0, nullptr, 8, out), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The drawing variant supports nothing but the query, and the query there knows only itself:
    // asking for 19 gives 0, although DrvEscape supports it.
    EXPECT_EQ(DrvDrawEscape(so, 8, nullptr, nullptr, 2, &w), 1u);
    uint16_t other = 19;
    EXPECT_EQ(DrvDrawEscape(so, 8, nullptr, nullptr, 2, &other), 0u);
    EXPECT_EQ(DrvDrawEscape(so, 19, nullptr, nullptr, 2, &w), 0u);
    EXPECT_EQ(DrvDrawEscape(so, 8, nullptr, nullptr, 1, &w), 0u);
}

TEST_F(Escapes, PassThroughMakesARawJob)
{
    // The length is given because the data holds a zero byte, at which a plain C string would end.
    std::string raw = std::string("\x1b%-engine bytes\n\x00\xff\x7f", 19);
    std::string quoted;
    for (unsigned char c : raw) {
        char b[8];
        snprintf(b, sizeof b, "\\x%02X", c);
        quoted += b;
    }
    // The pass-through returns the number of data bytes, 19. The page calls that follow still
    // succeed but add nothing, so the spool is the raw bytes without header or page section.
    std::string s = played("enable\nstartdoc\npassthrough \"" + quoted + "\"\nexpect " + std::to_string(raw.size()) +
                           "\nstartpage\nexpect 1\nsendpage\nexpect 1\nenddoc\nexpect 1\n");
    EXPECT_EQ(s, raw);
}

TEST_F(Escapes, PassThroughChecksItsCountAndFailures)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    // The first two bytes are the count, low byte first. It claims 12 bytes where only 8 follow in
    // the buffer.
    uint8_t in[10] = {12, 0, 'a', 'b'};
    char out[4];
    SetLastError(0);
    EXPECT_EQ(DrvEscape(so, 19, sizeof in, in, sizeof out, out), (ULONG)-1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // One byte is too short to hold even the count.
    EXPECT_EQ(DrvEscape(so, 19, 1, in, sizeof out, out), (ULONG)-1);
    // Now the count is 2 and the input valid, so the failure that follows comes from the write.
    in[0] = 2;
    spl_sink_fault("Copier", 1, -1, 0);
    EXPECT_EQ(DrvEscape(so, 19, sizeof in, in, sizeof out, out), (ULONG)-1);
    EXPECT_EQ(job->abort, 1);
    // With the abort bit set the count comes back and nothing is written.
    EXPECT_EQ(DrvEscape(so, 19, sizeof in, in, sizeof out, out), 2u);
    EXPECT_TRUE(end_doc());
    EXPECT_EQ(spool(), "");
}

std::string jpeg_with_jfif_at(size_t filler)
{
    std::string j = "\xFF\xD8";
    while (filler) {
        // Filler segments hold at most 1000 bytes, and their length field counts itself too: 1000
        // is stored as 1002, or 03 EA. For a filler of 5000 five segments of 1004 bytes put the
        // JFIF segment at 5022, beyond the 4096 bytes that are searched.
        size_t n = std::min<size_t>(filler, 1000);
        j += "\xFF\xE1";
        j += (char)((n + 2) >> 8);
        j += (char)((n + 2) & 0xFF);
        j += std::string(n, 'e');
        filler -= n;
    }
    // The explicit length of 18 keeps the zero bytes: a marker of 2 and the 16 that the segment's
    // own length field states.
    j += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x02\x00\x00\x48\x00\x48\x00\x00", 18);
    j += "\xFF\xD9";
    return j;
}

TEST_F(Escapes, JpegPassesOnlyWithAnEarlyJfifSegment)
{
    ASSERT_TRUE(open());
    std::string near = jpeg_with_jfif_at(0), far = jpeg_with_jfif_at(5000);
    EXPECT_TRUE(DrvQueryDeviceSupport(so, nullptr, nullptr, 0, (ULONG)near.size(), near.data(), 0, nullptr));
    EXPECT_FALSE(DrvQueryDeviceSupport(so, nullptr, nullptr, 0, (ULONG)far.size(), far.data(), 0, nullptr));
    std::string at_zero = near.substr(2);  // the segment at offset 0 does not count
    EXPECT_FALSE(DrvQueryDeviceSupport(so, nullptr, nullptr, 0, (ULONG)at_zero.size(), at_zero.data(), 0, nullptr));
    // The search stops at the data's end, never at 4096 bytes past a short buffer.
    EXPECT_FALSE(DrvQueryDeviceSupport(so, nullptr, nullptr, 0, 8, near.data(), 0, nullptr));
    // Query 1 is answered yes without looking at any data, unless the host manages the colours, as
    // the next check shows.
    EXPECT_TRUE(DrvQueryDeviceSupport(so, nullptr, nullptr, 1, 0, nullptr, 0, nullptr));
    XLATEOBJ managed = {};
    managed.flXlate = XO_HOST_ICM;
    EXPECT_FALSE(DrvQueryDeviceSupport(so, &managed, nullptr, 1, 0, nullptr, 0, nullptr));
    EXPECT_FALSE(DrvQueryDeviceSupport(so, nullptr, nullptr, 2, 0, nullptr, 0, nullptr));
}

} // namespace
