// The library runs what the driver wrote for bitmaps, brushes and text, and the pixels it paints
// are read back: positions and sizes as the calls gave them, colours as the bitmaps held them.
#include <array>

#include "pfvra/api/api.h"
#include "pfvra/general/err.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/rip/rip.h"
#include "tests/plenfol/drv_fixture.h"
#include "tests/support/pf_library.h"

namespace {

// A part of the page at the driver's own resolution (400 dpi): the lower left 600 by 600 device
// pixels, the printable area starting 4 mm in from the left edge and 5 mm up from the bottom.
const int PW = 600, PH = 600;
const double res = 400 / 25.4;

typedef std::array<int, 3> rgb;

struct picture {
    std::vector<unsigned char> px;
    int page_h = 0;   // printable height in device pixels
    // The pixel that device pixel (x, y) of the page landed on.
    rgb at(int x, int y) const
    {
        int col = x + 63, row = PH - 1 - (page_h - 1 - y) - 79;  // 4 mm is 63 pixels, 5 mm 79
        if (col < 0 || col >= PW || row < 0 || row >= PH)
            return {-1, -1, -1};
        const unsigned char *q = &px[((size_t)row * PW + col) * 3];
        return {q[0], q[1], q[2]};
    }
};

// Masks, two-colour bitmaps and hatches reach the library as one-bit coverage images; what it
// paints is worked out pixel by pixel from the bitmaps, the mask and the hatch rows.
const char *const src_hex = "0000FF00FF00FF0000000000FFFFFF00000000FFFFFF7F7F";
const unsigned char two[4] = {0xA5, 0x3C, 0x0F, 0x81};

void check_coverage(const picture &a)
{
    const rgb white = {255, 255, 255}, red = {255, 0, 0}, blue = {0, 0, 255};
    // Masked blit: the source inside the mask, the page (white) outside.
    const unsigned char mask[2] = {0xA0, 0xF0};
    for (int y = -1; y <= 2; y++)
        for (int xx = -1; xx <= 4; xx++) {
            rgb want = white;
            if (y >= 0 && y < 2 && xx >= 0 && xx < 4 && (mask[y] >> (7 - xx) & 1)) {
                const char *h = src_hex + (y * 4 + xx) * 6;
                auto byte = [&](int k) { return std::stoi(std::string(h + 2 * k, 2), nullptr, 16); };
                want = {byte(2), byte(1), byte(0)};
            }
            EXPECT_EQ(a.at(200 + xx, 4000 + y), want) << "masked " << xx << "," << y;
        }
    // Two colours: bit 1 the second table entry, bit 0 the first, nothing around.
    for (int y = -1; y <= 4; y++)
        for (int xx = -1; xx <= 8; xx++) {
            bool in = y >= 0 && y < 4 && xx >= 0 && xx < 8;
            rgb want = !in ? white : (two[y] >> (7 - xx) & 1) ? blue : red;
            EXPECT_EQ(a.at(100 + xx, 4000 + y), want) << "two-colour " << xx << "," << y;
        }
    // Hatch: the pattern repeats every 16 pixels from the page origin, lines in the brush colour.
    static const unsigned short fdiag[16] = {0xC001, 0xE000, 0x7000, 0x3800, 0x1C00, 0x0E00, 0x0700, 0x0380,
                                             0x01C0, 0x00E0, 0x0070, 0x0038, 0x001C, 0x000E, 0x0007, 0x8003};
    int wrong = 0;
    for (int y = 4099; y <= 4132; y++)
        for (int xx = 59; xx <= 92; xx++) {
            bool in = y >= 4100 && y < 4132 && xx >= 60 && xx < 92;
            rgb want = !in ? white : (fdiag[y % 16] >> (15 - xx % 16) & 1) ? red : white;
            wrong += a.at(xx, y) != want;
        }
    EXPECT_EQ(wrong, 0);
}

class Render : public drv_test {};

TEST_F(Render, TheLibraryPaintsBitmapsPatternsMasksAndText)
{
    // Two jobs drawn through the replayer, one with text through the entry points.
    std::string blits = played(
        "devmode device_name=memory_image color_space_name=RGB\nenable\nstartdoc\nstartpage\n"
        // 4 by 2 pixels, 24 bits: red green blue black / white black yellow light blue
        "bitmap b 5 4 2 0000FF00FF00FF0000000000FFFFFF00000000FFFFFF7F7F\n"
        "copybits 100 4000 104 4002 b 0 0\nexpect 1\n"
        "stretch 300 4000 308 4004 b 0 0 4 2\nexpect 1\n"
        // An 8 by 8 pattern of three colours through a table: black, white, green.
        "xlate 000000 FFFFFF 00FF00\nbitmap p 3 8 8 0001020001020001\nbrush bitmap p\n"
        "blit 60 4100 90 4130 0xF0F0\nexpect 1\nsendpage\nenddoc\nexpect 1\n");

    // Source 4 by 2, 24 bits (blue, green, red bytes) through a mask that keeps pixels 0 and 2 of
    // row 0 and all of row 1; a one-bit 8 by 4 bitmap through a red and blue table; a forward
    // diagonal hatch in red on white.
    spl_sink_clear("Copier");
    std::string coverage = played(
        std::string("devmode device_name=memory_image color_space_name=RGB\nenable\nstartdoc\nstartpage\n"
                    "bitmap b 5 4 2 ") + src_hex + "\nbitmap m 1 4 2 A0000000F0000000\n"
        "blit 200 4000 204 4002 0xAACC b 0 0 m 0 0\nexpect 1\n"
        "xlate FF0000 0000FF\nbitmap t 1 8 4 A50000003C0000000F00000081000000\n"
        "copybits 100 4000 108 4004 t 0 0\nexpect 1\n"
        "xlate FFFFFF FF0000\nbrush hatch 2\nblit 60 4100 92 4132 0xF0F0\nexpect 1\n"
        "sendpage\nenddoc\nexpect 1\n");
    EXPECT_NE(coverage.find("\"nonpremultiplied\",0,1"), std::string::npos);
    spl_sink_clear("Copier");
    prd_devmode dm = app_devmode();
    ASSERT_TRUE(open(&dm.pub));
    strcpy(job->dm.priv.device_name, "memory_image");
    strcpy(job->dm.priv.color_space_name, "RGB");
    int page_h = job->lay.px_h;
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    std::ifstream f("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    std::string ttf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(ttf.empty());
    float s = 60.0f * 16 / 2048;
    XFORML x = {s, 0, 0, s, 0, 0};
    FONTOBJ *font = ddi_font_new("DEJAVU.TMP", 2048, &x, FO_TYPE_TRUETYPE, FM_INFO_TECH_TRUETYPE, FF_SWISS, 400, 0, 0);
    ddi_font_set_file(font, ttf.data(), (ULONG)ttf.size());
    WCHAR text[] = {'H', 'H'};
    POINTL pos[] = {{100, 4200}, {150, 4200}};
    STROBJ *str = ddi_string_new(text, 2, pos, 0, SO_HORIZONTAL);
    BRUSHOBJ blue = {0xFF0000, nullptr, 0, nullptr};
    EXPECT_TRUE(DrvTextOut(so, str, font, nullptr, nullptr, nullptr, &blue, nullptr, nullptr, 0x0D0D));
    ddi_string_free(str);
    ddi_font_free(font);
    ASSERT_TRUE(DrvSendPage(so));
    ASSERT_TRUE(end_doc());
    std::string text_job = spool();

    ASSERT_EQ(PF_init(0), 1);
    auto render = [&](const std::string &job_text) {
        picture p;
        p.page_h = page_h;
        p.px.assign((size_t)PW * PH * 3, 0xEE);
        memory_image_desc d{PW, PH, res, res, 3, 8, PW * 3, 0, "RGB", p.px.data()};
        EXPECT_TRUE(PF_set_render_color_space("RGB") && PF_device("memory_image", &d, 0, 0, PW / res, PH / res))
            << err_code();
        int ok = pf_parse_text(job_text);
        std::string why = ok ? "" : PF_script_error(nullptr);
        EXPECT_EQ(ok, 1) << why;
        err_clear();
        PF_close_device();
        err_clear();
        return p;
    };
    picture a = render(blits);
    picture t = render(text_job);
    picture c = render(coverage);
    EXPECT_EQ(PF_exit(), 1);

    const rgb white = {255, 255, 255}, black = {0, 0, 0}, green = {0, 255, 0};
    // Unscaled: every pixel exactly where the call put it, nothing around it.
    const rgb bitmap[2][4] = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, black},
                              {white, black, {255, 255, 0}, {127, 127, 255}}};
    for (int y = -1; y <= 2; y++)
        for (int xx = -1; xx <= 4; xx++) {
            bool in = y >= 0 && y < 2 && xx >= 0 && xx < 4;
            EXPECT_EQ(a.at(100 + xx, 4000 + y), in ? bitmap[y][xx] : white) << xx << "," << y;
        }
    // Stretched twice: 8 by 4 pixels, the corners keep their colours.
    EXPECT_EQ(a.at(300, 4000), bitmap[0][0]);
    EXPECT_EQ(a.at(307, 4003), bitmap[1][3]);
    EXPECT_EQ(a.at(299, 4001), white);
    EXPECT_EQ(a.at(308, 4001), white);
    EXPECT_EQ(a.at(303, 3999), white);
    EXPECT_EQ(a.at(303, 4004), white);
    // The pattern fills the rectangle, repeats every 8 pixels and keeps its pixels one to one.
    int greens = 0, whites = 0;
    for (int y = 4100; y < 4130; y++)
        for (int xx = 60; xx < 90; xx++) {
            rgb c = a.at(xx, y);
            ASSERT_TRUE(c == black || c == white || c == green) << xx << "," << y;
            EXPECT_EQ(c, a.at(xx < 82 ? xx + 8 : xx - 8, y < 4122 ? y + 8 : y - 8)) << xx << "," << y;
            greens += c == green, whites += c == white;
        }
    // Row 0 of the pattern holds two or three greens and whites of eight; the rest is black.
    EXPECT_GE(greens, 3 * 4 * 2);
    EXPECT_LE(greens, 4 * 4 * 3);
    EXPECT_GE(whites, 3 * 4 * 2);
    EXPECT_EQ(a.at(59, 4110), white);
    EXPECT_EQ(a.at(90, 4110), white);
    EXPECT_EQ(a.at(70, 4099), white);
    EXPECT_EQ(a.at(70, 4130), white);

    check_coverage(c);

    // Text: two blue letters on the baseline at 100 and 150, 60 pixels tall.
    int ink[2] = {0, 0};
    for (int y = 4200 - 60; y <= 4200; y++)
        for (int xx = 95; xx < 210; xx++)
            if (t.at(xx, y) == rgb{0, 0, 255})
                ink[xx < 150 ? 0 : 1]++;
    EXPECT_GT(ink[0], 100);
    EXPECT_EQ(ink[0], ink[1]);
    for (int xx = 95; xx < 210; xx++) {
        EXPECT_EQ(t.at(xx, 4200 - 70), white) << xx;   // nothing above the letters
        EXPECT_EQ(t.at(xx, 4205), white) << xx;        // nor below the baseline
    }
}

} // namespace
