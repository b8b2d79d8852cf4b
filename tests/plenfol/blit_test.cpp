// Raster operations: every row of the ternary table checked as a bit function of source, brush
// and page, the brush-and-page writer, and the colour statement of monochrome jobs.
#include <map>

#include "tests/plenfol/drv_fixture.h"

namespace {

// The two-operand operations with the first operand as the pen and the second as the page.
int r2(const std::string &op, int pen, int dst)
{
    // The lambdas work on whole ints, so the negated ones set bits above the low byte: ~0xCC is
    // 0xFFFFFF33. The mask at the return cuts that to 0x33.
    static const std::map<std::string, int (*)(int, int)> ops = {
        {"r2_notmergepen", [](int p, int d) { return ~(p | d); }}, {"r2_masknotpen", [](int p, int d) { return ~p & d; }},
        {"r2_notcopypen", [](int p, int d) { return (void)d, ~p; }}, {"r2_maskpennot", [](int p, int d) { return p & ~d; }},
        {"r2_not", [](int p, int d) { return (void)p, ~d; }},        {"r2_xorpen", [](int p, int d) { return p ^ d; }},
        {"r2_notmaskpen", [](int p, int d) { return ~(p & d); }},   {"r2_maskpen", [](int p, int d) { return p & d; }},
        {"r2_notxorpen", [](int p, int d) { return ~(p ^ d); }},    {"r2_mergenotpen", [](int p, int d) { return ~p | d; }},
        {"r2_mergepennot", [](int p, int d) { return p | ~d; }},    {"r2_mergepen", [](int p, int d) { return p | d; }},
    };
    auto it = ops.find(op);
    EXPECT_NE(it, ops.end()) << op;
    // An unknown name yields -1, which equals no code from 0 to 255, so the caller's comparison
    // fails as well and the missing entry is never called through.
    return it == ops.end() ? -1 : it->second(pen, dst) & 0xFF;
}

TEST(Rop3, EveryRowComputesItsCode)
{
    // The three operands are the columns of an eight-row truth table: together their bits run
    // through each combination of source, brush and page once. An operation worked out on them
    // therefore gives its own code, as in brush xor page: 0xF0 ^ 0xAA = 0x5A.
    const int S = 0xCC, B = 0xF0, D = 0xAA;
    int partial = 0;
    for (int code = 0; code < 256; code++) {
        char text[64];
        int ops = pdrv_rop3_row(code, text, sizeof text);
        std::string t = text;
        if (t == "ct(" + std::to_string(code) + ",src,bsh,page)") {
            // The general form names all three operands, so all three bits of the mask must be
            // set; its result is not worked out here.
            EXPECT_EQ(ops, 7) << code;
            continue;
        }
        partial++;
        auto value = [&](const std::string &name) {
            // A fill has no operand of its own: it counts as all zeros for code 0 and as all ones
            // otherwise. Code 0x55 also passes a fill as its pen, but r2_not ignores the pen.
            return name == "src" ? S : name == "bsh" ? B : name == "page" ? D : code == 0 ? 0 : 0xFF;  // d(pth): fill
        };
        int got;
        if (t.rfind("co(", 0) == 0) {
            // Splits co(A,"op",B) at its quotes. For co(bsh,"r2_xorpen",page) q1 is 6 and q2 is
            // 17, so A starts at 3, the name at 8 and B at 19, and the closing bracket is dropped.
            size_t q1 = t.find(",\""), q2 = t.find("\",", q1 + 2);
            got = r2(t.substr(q1 + 2, q2 - q1 - 2), value(t.substr(3, q1 - 3)), value(t.substr(q2 + 2, t.size() - q2 - 3)));
        } else {
            // An empty row leaves the page as it is, which is right only for code 0xAA.
            got = t.empty() ? D : value(t);
        }
        EXPECT_EQ(got, code) << std::hex << code << " " << t;
        bool uses_s = t.find("src") != std::string::npos, uses_b = t.find("bsh") != std::string::npos;
        // The mask has to agree with the text: bit 0 set exactly when the source is named, bit 1
        // when the brush is.
        EXPECT_EQ((ops & 1) != 0, uses_s) << code;
        EXPECT_EQ((ops & 2) != 0, uses_b) << code;
    }
    EXPECT_EQ(partial, 38);
}

class Blits : public drv_test {
protected:
    std::string blit(ULONG rop4, ULONG colour = 0x336699, bool expect = true, SURFOBJ *src = nullptr)
    {
        // Only the text added by this call is returned, so each expectation stands alone, although
        // the colour and line state carry over from one call to the next.
        uint32_t before = job->dops_len;
        RECTL r = {30, 20, 10, 40};  // right to left: normalised
        BRUSHOBJ b = {colour, nullptr, 0};
        EXPECT_EQ(DrvBitBlt(so, src, nullptr, nullptr, nullptr, &r, nullptr, nullptr, &b, nullptr, rop4), expect) << rop4;
        std::string out(job->dops_len - before, '\0');
        pdrv_stream_read(job->dops, before, out.data(), (uint32_t)out.size());
        return out;
    }
};

TEST_F(Blits, BrushAndPageOperations)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    EXPECT_EQ(blit(0xAAAA), "");
    // The rectangle covers 10..30 by 20..40. The page is 4258 pixels high and the output counts
    // upwards, so its lower edge is 4258 - 40 = 4218. Red is the low byte of the colour: 0x99 /
    // 255 = .6.
    EXPECT_EQ(blit(0xF0F0), "gw(0);\nrect(10,4218,20,20);\ngc(.6,.4,.2);\nbsh=d(p());\npage:=bsh;\n");
    EXPECT_EQ(blit(0x0000), "rect(10,4218,20,20);\npth=p();\ngc(0,0,0);\npage:=d(pth);\n");
    EXPECT_EQ(blit(0x5555), "rect(10,4218,20,20);\npth=p();\ngc(1,1,1);\npage=co(d(pth),\"r2_not\",page);\n");
    EXPECT_EQ(blit(0x5A5A), "rect(10,4218,20,20);\ngc(.6,.4,.2);\nbsh=d(p());\npage=co(bsh,\"r2_xorpen\",page);\n");
    // Sources, masks and patterns are embedded images, not written here.
    SURFOBJ src = *so;
    // An operation that needs the source is refused before a byte is written.
    EXPECT_EQ(blit(0xCCCC, 0x336699, false, &src), "");
    // 0xFFFFFFFF marks a brush that is not a solid colour, which has no single value to write.
    EXPECT_EQ(blit(0xF0F0, 0xFFFFFFFF, false), "");
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(end_doc(1));
}

TEST_F(Blits, MonochromeJobsWriteGrey)
{
    prd_devmode dm = app_devmode();
    dm.pub.dmFields |= DM_COLOR;
    dm.pub.dmColor = DMCOLOR_MONOCHROME;
    ASSERT_TRUE(open(&dm.pub));
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    uint32_t before = job->dops_len;
    ASSERT_TRUE(pdrv_set_colour(job, 255, 0, 0));
    ASSERT_TRUE(pdrv_set_colour(job, 255, 0, 0));  // cached
    std::string out(job->dops_len - before, '\0');
    pdrv_stream_read(job->dops, before, out.data(), (uint32_t)out.size());
    // Pure red turns into its luminance weight, .299, in all three components, and the second call
    // adds nothing because the colour has not changed.
    EXPECT_EQ(out, "gc(.299,.299,.299);\n");
    EXPECT_FALSE(pdrv_current_page(job)->flags & PDRV_PAGE_COLOUR);
    ASSERT_TRUE(end_doc(1));
}

} // namespace
