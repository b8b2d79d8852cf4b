// Parsing stream headers into table sets, decoding through the parser's context, and damaged
// streams: every failure is a numbered error returned by a guarded call.
#include <cstring>

#include <jerror.h>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/jpeg/jpeg_test_util.h"
#include "tests/support/pf_test.h"

namespace {

// Encodes pictures with the JPEG library, feeds the streams to jpeg_info_parse and compares the
// resulting sets and decoded rows with what the library yields by itself. Parsing leaves a decoder
// parked in set->coder, positioned after the first scan header; decode_parked takes it over and
// reads the rows, so header checks have to come before decoding. The later tests damage headers
// and coded data, repeat a scan over and over, and make allocations fail, expecting a null set or
// empty rows plus a numbered error. The error state outlives a call, so loops over failures clear
// it before the next case.
class JpegParse : public pf_lib_test {};

// Library errors are reported as JPEG_ERR_LIBRARY plus the library's message number. Both bounds
// are exclusive because number 0 is the "no message" entry and JMSG_LASTMSGCODE is one past the
// last real one.
bool library_error(int code) { return code > JPEG_ERR_LIBRARY && code < JPEG_ERR_LIBRARY + JMSG_LASTMSGCODE; }

// All rows through the set's parked decoder, raw components; empty after a failure.
std::vector<unsigned char> decode_parked(jpeg_info *set)
{
    // No release is needed here: read_rows releases the context whether or not decoding succeeds.
    jpeg_decompress_struct *d = jpeg_info_decoder(set);
    return d ? jt::read_rows(d) : std::vector<unsigned char>{};
}

TEST_F(JpegParse, HeadersBecomeSetsAndTheParkedDecoderReadsOn)
{
    // The options run components, colour space, quality, restart interval, progressive, h0, v0,
    // abbreviated. The expected sof is the marker's second byte: 192 is 0xC0 (baseline), 194 is
    // 0xC2 (progressive). Quality 50 leaves the standard quantisation tables unscaled, so they can
    // be compared exactly.
    struct {
        const char *what;
        jt::options o;
        int sof, comps, h0, v0, restart;
    } cases[] = {
        {"baseline 4:2:0", {3, JCS_RGB, 50, 0, 0, 2, 2, 0}, 192, 3, 2, 2, 0},
        {"progressive", {3, JCS_RGB, 50, 0, 1, 2, 1, 0}, 194, 3, 2, 1, 0},
        {"restart every 3 MCUs", {3, JCS_RGB, 50, 3, 0, 1, 1, 0}, 192, 3, 1, 1, 3},
        {"grey", {1, JCS_GRAYSCALE, 50, 0, 0, 1, 1, 0}, 192, 1, 1, 1, 0},
        {"CMYK", {4, JCS_CMYK, 50, 0, 0, 1, 1, 0}, 192, 4, 1, 1, 0},
    };
    for (auto &t : cases) {
        auto px = jt::picture(45, 19, t.o.components);
        std::string s = jt::encode(px, 45, 19, t.o);
        ASSERT_FALSE(s.empty()) << t.what;
        jpeg_info *set = jpeg_info_parse(nullptr, 0, (const u8 *)s.data(), (u32)s.size());
        ASSERT_NE(set, nullptr) << t.what;
        EXPECT_EQ(set->direction, 0);
        EXPECT_EQ(set->sof_marker, t.sof) << t.what;
        EXPECT_EQ(set->width, 45);
        EXPECT_EQ(set->height, 19);
        EXPECT_EQ(set->components, t.comps) << t.what;
        EXPECT_EQ(set->component[0].h_samp, t.h0) << t.what;
        EXPECT_EQ(set->component[0].v_samp, t.v0) << t.what;
        EXPECT_EQ(set->restart_interval, t.restart) << t.what;
        ASSERT_NE(set->quant[0], nullptr);
        EXPECT_EQ(0, memcmp(set->quant[0], jpeg_std_luminance_quant, 128)) << t.what;
        // Progressive streams carry Huffman tables made for the picture, and grey and CMYK images
        // use table 0 alone, so only the baseline three-component cases can be held against the
        // standard chrominance table.
        if (!t.o.progressive && t.comps == 3) {
            ASSERT_NE(set->ac_huff[1], nullptr);
            EXPECT_EQ(jpeg_huff_table_compare(set->ac_huff[1], jpeg_std_ac_chrominance), 0);
            EXPECT_EQ(jpeg_huff_table_compare(set->ac_huff[1], jpeg_std_ac_luminance), 1);
        }
        // The consumed header ends with the first scan's SOS segment.
        u32 hn = 0;
        ASSERT_NE(set->coder, nullptr);
        const u8 *h = jpeg_decoder_header((jpeg_decompress_struct *)set->coder, &hn);
        ASSERT_GT(hn, 4u);
        EXPECT_EQ(0, memcmp(h, s.data(), hn));
        // Walks back from the end of the header until sos is just past the FF DA marker, on the
        // segment's length field. That length counts its own two bytes but not the marker: with
        // three components it is 2 + 1 + 3 * 2 + 3 = 12, so sos must be hn - 12.
        u32 sos = hn;
        while (sos > 2 && !(h[sos - 2] == 0xFF && h[sos - 1] == 0xDA))
            sos--;
        EXPECT_EQ(sos + (h[sos] << 8 | h[sos + 1]), hn) << t.what;
        EXPECT_EQ(decode_parked(set), jt::decode_raw(s)) << t.what;
        EXPECT_EQ(set->coder, nullptr);  // handed over
        jpeg_info_release(set);
    }
}

TEST_F(JpegParse, TablesStreamsComeFirstAndMustHoldNoImage)
{
    auto px = jt::picture(30, 16, 3);
    jt::options o;
    o.quality = 70;
    std::string tables;
    std::string image = jt::encode(px, 30, 16, o, &tables);
    ASSERT_FALSE(image.empty());
    ASSERT_FALSE(tables.empty());
    jpeg_info *set = jpeg_info_parse((const u8 *)tables.data(), (u32)tables.size(), (const u8 *)image.data(),
                                     (u32)image.size());
    ASSERT_NE(set, nullptr);
    u16 q70[64];
    // Quality 70 scales by 200 - 2 * 70 = 60 percent, so the first entry, 16, becomes 9.6 and
    // rounds to 10. The tolerance of 1 allows for the two sides rounding differently.
    jpeg_quant_table_scaled(q70, 70, 1);
    for (int i = 0; i < 64; i++)
        EXPECT_NEAR(set->quant[0][i], q70[i], 1);
    // The reference is one stream joined from both: the tables lose their closing EOI marker and
    // the image its opening SOI, two bytes each.
    EXPECT_EQ(decode_parked(set), jt::decode_raw(tables.substr(0, tables.size() - 2) + image.substr(2)));
    jpeg_info_release(set);
    // A whole image given as the tables stream is refused.
    EXPECT_EQ(jpeg_info_parse((const u8 *)image.data(), (u32)image.size(), (const u8 *)image.data(),
                              (u32)image.size()),
              nullptr);
    EXPECT_EQ(err_code(), JPEG_ERR_NOT_TABLES);
}

TEST_F(JpegParse, DamagedHeadersGiveNumberedErrors)
{
    auto px = jt::picture(20, 20, 3);
    std::string good = jt::encode(px, 20, 20, jt::options{});
    std::string bad_length = good;
    bad_length[4] = (char)0xFF;   // APP0 length beyond the stream
    std::string zero_width = good;
    // From the FF of the marker, the length is at +2, the precision at +4, the height at +5 and
    // the width at +7, both sizes high byte first. Cutting at sof + 6 below therefore ends the
    // stream in the middle of the height.
    size_t sof = good.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    zero_width[sof + 7] = 0;
    zero_width[sof + 8] = 0;
    std::string cases[] = {"", "not a JPEG stream", std::string("\xFF\xD8", 2), good.substr(0, sof + 6),
                           good.substr(0, 200), bad_length, zero_width, std::string("\xFF\xD8\xFF\xD9", 4)};
    for (auto &c : cases) {
        EXPECT_EQ(jpeg_info_parse(nullptr, 0, (const u8 *)c.data(), (u32)c.size()), nullptr) << c.size();
        EXPECT_TRUE(library_error(err_code())) << err_code();
        EXPECT_GT(rip.err.arg_count, 0);
        err_clear();
    }
}

// Damaged coded data never ends the process: rows come out (the library fills what it cannot
// read) or the guarded call fails with the library's numbered error.
TEST_F(JpegParse, DamagedCodedDataNeverEndsTheProcess)
{
    for (int progressive = 0; progressive < 2; progressive++) {
        jt::options o;
        o.progressive = progressive;
        o.restart = progressive ? 0 : 2;
        auto px = jt::picture(64, 48, 3);
        std::string good = jt::encode(px, 64, 48, o);
        unsigned seed = 7;
        for (int round = 0; round < 60; round++) {
            std::string s = good;
            for (int k = 0; k < 6; k++) {
                seed = seed * 1103515245u + 12345u;
                // The first 200 bytes stay intact. They include the frame header, which ends at 2
                // + 18 + 2 * 69 + 19 = 177, so the picture size below still holds. Huffman tables
                // lie beyond that point and can be hit, which is why parsing itself may fail.
                size_t at = 200 + (seed >> 8) % (s.size() - 200);
                s[at] = (char)(seed >> 24);
            }
            // Keeps between 1/9 and 7/9 of the stream: round 0 keeps 1/9, round 3 keeps 4/9, round
            // 6 keeps 7/9.
            if (round % 3 == 0)
                s.resize(s.size() * (round % 7 + 1) / 9);
            jpeg_info *set = jpeg_info_parse(nullptr, 0, (const u8 *)s.data(), (u32)s.size());
            if (set) {
                auto rows = decode_parked(set);
                // read_rows empties its result when a row fails, so a partial picture never shows
                // up here: it is either all 9216 bytes or an error.
                EXPECT_TRUE(rows.size() == 64u * 48 * 3 || library_error(err_code())) << round;
                jpeg_info_release(set);
            } else {
                EXPECT_TRUE(library_error(err_code())) << round << " " << err_code();
            }
            err_clear();
        }
    }
}

// A progressive stream whose scans never end is refused instead of running on.
TEST_F(JpegParse, EndlessScansAreRefused)
{
    jt::options o;
    o.progressive = 1;
    auto px = jt::picture(16, 16, 3);
    std::string s = jt::encode(px, 16, 16, o);
    size_t last = s.rfind("\xFF\xDA");
    ASSERT_NE(last, std::string::npos);
    // Runs from the last SOS marker up to, but not including, the two-byte EOI. Inside coded data
    // an FF is followed by a stuffed 00 or a restart marker, so the search does not stop there.
    std::string scan = s.substr(last, s.size() - 2 - last);
    std::string endless = s.substr(0, s.size() - 2);
    for (int i = 0; i < 1100; i++)
        endless += scan;
    endless += "\xFF\xD9";
    jpeg_info *set = jpeg_info_parse(nullptr, 0, (const u8 *)endless.data(), (u32)endless.size());
    // Parsing succeeds because it stops at the first scan header; the repeated scans are met only
    // when decoding starts to consume them.
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(decode_parked(set).empty());
    EXPECT_EQ(err_code(), JPEG_ERR_LIBRARY + JERR_BAD_SCAN_SCRIPT);
    jpeg_info_release(set);
}

TEST_F(JpegParse, CopiesAreDeepUnfinalisedAndCarryNoCoder)
{
    auto px = jt::picture(24, 8, 3);
    std::string s = jt::encode(px, 24, 8, jt::options{});
    jpeg_info *set = jpeg_info_parse(nullptr, 0, (const u8 *)s.data(), (u32)s.size());
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(jpeg_info_finalise(set), 1);
    // Component 0 is sampled 2x2, which makes an MCU 16x16 pixels, so 24 x 8 rounds up to 32 x 16.
    EXPECT_EQ(set->mcu_width, 32);
    EXPECT_EQ(set->mcu_height, 16);
    jpeg_info *copy = jpeg_info_copy(set);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->finalised, 0);
    EXPECT_EQ(copy->coder, nullptr);
    EXPECT_EQ(copy->refcount, 1);
    EXPECT_NE(copy->quant[0], set->quant[0]);
    EXPECT_EQ(0, memcmp(copy->quant[0], set->quant[0], 128));
    EXPECT_EQ(jpeg_huff_table_compare(copy->ac_huff[0], set->ac_huff[0]), 0);
    // References: the set lives until its last holder lets go (the parked coder goes with it).
    set->refcount++;
    // Drops the count from 2 to 1, so reading set->coder on the next line is still valid; the
    // second release frees the set.
    jpeg_info_release(set);
    EXPECT_NE(set->coder, nullptr);
    jpeg_info_release(set);
    jpeg_info_release(copy);
}

// Every allocation of building, copying, writing the header and making contexts fails in turn.
TEST_F(JpegParse, EachAllocationFailingInTurn)
{
    auto px = jt::picture(24, 8, 3);
    std::string s = jt::encode(px, 24, 8, jt::options{});
    for (int n = 1; n < 200; n++) {
        pool_fail_at(rip.pool, n);
        int ok = 0;
        // Each step runs only if the one before it succeeded, so a non-null parsed set at the end
        // proves that all five did. After a failure the remaining pointers are null, and the
        // releases below are called with them as they are.
        jpeg_info *set = jpeg_info_build(40, 80, 1, 0, 1);
        jpeg_info *copy = set ? jpeg_info_copy_flip(set) : nullptr;
        jpeg_compress_struct *e = copy ? jpeg_info_encoder(set, jpeg_info_samples(set)) : nullptr;
        jpeg_decompress_struct *d = e ? jpeg_info_decoder(copy) : nullptr;
        jpeg_info *parsed = d ? jpeg_info_parse(nullptr, 0, (const u8 *)s.data(), (u32)s.size()) : nullptr;
        ok = parsed != nullptr;
        // Has to be read before the next line resets the trigger, which in turn comes before the
        // releases so that cleanup runs without an injected failure.
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        jpeg_info_release(parsed);
        jpeg_decoder_release(d);
        jpeg_encoder_release(e);
        jpeg_info_release(copy);
        jpeg_info_release(set);
        // The trigger is still armed, so n exceeds the number of allocations the chain makes:
        // everything must have worked, and there is nothing left to fail.
        if (!fired) {
            EXPECT_TRUE(ok);
            break;
        }
        // A failure that fired must stop the chain and surface as out of memory, not be swallowed
        // or reported under another code.
        EXPECT_FALSE(ok) << n;
        EXPECT_EQ(err_code(), ERR_NO_MEMORY) << n;
        err_clear();
    }
}

}  // namespace
