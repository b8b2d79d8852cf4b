// Screen files: header syntax and checks with their error codes and line counts, shift
// normalisation, transforms, screen choice and the default names.
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/scr/scr.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/pf_test.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/pfvra/scr/scr_testfiles.h"

// These tests build screen files as strings, store them through the fixture and read them back
// with scr_read_file. A good header gives a scr_file holding screens and separations; scr_create
// then picks a screen for a frequency and resolution and builds the scr_set with the thresholds of
// its channels. Failures return null and leave a code and text arguments in rip.err, which loops
// clear with err_clear before their next case. What a test creates it also releases, the set
// before the file it came from.
class ScrFile : public scr_test {
protected:
    std::string last;  // name of the last file loaded

    // Keeps the name in last because a failed read reports it as the error's first argument. The
    // caller owns the returned file and releases it.
    scr_file *load(const std::string &bytes)
    {
        last = add(bytes);
        return scr_read_file(last.c_str());
    }
};

// Twelve periods, which is where the count 12 in the header cases comes from. The last is 23
// because a list ending at 19 is refused.
static const std::vector<double> good_periods = {1, 2, 3, 4, 5, 6.25, 7.8, 9.75, 12, 15, 18.75, 23};

// Takes the list by value, so the caller's list stays as it was and can be the base of many cases.
// The line goes in before index at, which must not exceed the list's size.
static std::vector<std::string> with(std::vector<std::string> l, size_t at, const std::string &line)
{
    l.insert(l.begin() + at, line);
    return l;
}

TEST_F(ScrFile, HeadersParseOrFailWithTheirCodeAndLine)
{
    auto good = t_periods(good_periods);
    auto few = t_periods({1, 2, 3, 4, 6});
    auto short_end = t_periods({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 15, 19});
    auto three = t_periods(good_periods);
    // Index 1 is the first screen's own line and 2 to 5 are its four separations. The count in the
    // line drops to 3 along with the erased separation, so the syntax stays valid and the check on
    // the number of separations is what fails.
    three[1] = "screen def 1 3";
    three.erase(three.begin() + 5);
    auto half = t_periods(good_periods);
    half[1] = "screen def 0.5 4";
    // Reals are read by the library's decimal converter: blanks before them, an exponent mark
    // without digits.
    auto lib_reals = t_periods(good_periods);
    lib_reals[1] = "screen def 1.e 4";
    lib_reals[2] = "sep def 2 2 0 x 1.5e";
    struct {
        const char *name;
        std::string file;
        int code;
        int line;  // lines read when the error is raised (syntax errors)
    } cases[] = {
        {"good", t_screen_file(good), 0, 0},
        {"reals as the library reads them", t_screen_file(lib_reals), 0, 0},
        {"comment between seps", t_screen_file(with(good, 3, "# a comment")), 0, 0},
        {"global and screen transforms",
         t_screen_file(with(with(good, 0, "globaltransform 3rm"), 3, "screentransform r")), 0, 0},
        {"blank after ##ss", "##ss \n" + t_screen_file(good).substr(5), 605085, 1},
        {"period 0.5", t_screen_file(half), 605085, 3},
        {"three separations", t_screen_file(three), 605084, 0},
        {"too fast growth", t_screen_file(few), 605084, 0},
        {"ends below 20", t_screen_file(short_end), 605084, 0},
        {"carriage return", t_screen_file(with(std::vector<std::string>(good.begin() + 1, good.end()), 0, "screens 12\r")),
         605085, 2},
        {"text after count", t_screen_file(with(std::vector<std::string>(good.begin() + 1, good.end()), 0, "screens 12 x")),
         605085, 2},
        {"negative width", t_screen_file(with(good, 2, "sep def -2 2 0 x0")), 605085, 4},
        {"bad axis", t_screen_file(with(good, 2, "sep def 2 2 0 z0")), 605085, 4},
        {"no form feed", t_screen_file(good).substr(0, t_screen_file(good).size() - 1), 605085, 0},
        {"end inside header", "##ss\nscreens 2\nscreen def 1 4\n", 605085, 0},
        {"rel index past the list", t_screen_file({"screens 1", "screen rel 5 2"}), 605085, 3},
        {"rel cycle", t_screen_file({"screens 2", "screen rel 1 1", "screen rel 0 1"}), 605084, 0},
        {"sep rel cycle",
         t_screen_file({"screens 1", "screen def 1 4", "sep rel 1 r", "sep rel 0 r", "sep def 2 2 0 x0",
                        "sep def 2 2 0 x0"}),
         605084, 0},
        {"sep rel index past the screen", t_screen_file({"screens 1", "screen def 1 4", "sep rel 4 r"}), 605085, 4},
        {"no transform steps", t_screen_file(with(good, 0, "globaltransform x")), 605085, 2},
        {"endless line", "##ss\n" + std::string(200000, 'a'), 605085, 0},
        {"empty", "", 605085, 0},
    };
    for (auto &c : cases) {
        scr_file *f = load(c.file);
        if (c.code == 0) {
            ASSERT_NE(f, nullptr) << c.name << ": " << err_code();
            EXPECT_EQ(f->screen_count, 12) << c.name;
            // These files carry no threshold bytes, so the data would start right after the
            // closing form feed, at the file's size.
            EXPECT_EQ(f->data_offset, (i32)c.file.size()) << c.name;
            scr_file_release(f);
            continue;
        }
        // The 605084 cases parse as text but break a rule on the finished lists, such as a cycle
        // of references; 605085 is for text that can't be read as a header.
        EXPECT_EQ(f, nullptr) << c.name;
        EXPECT_EQ(err_code(), c.code) << c.name;
        EXPECT_EQ(rip.err.args[0], last) << c.name;
        if (c.code == 605085 && c.line) {
            EXPECT_STREQ(rip.err.args[1], std::to_string(c.line).c_str()) << c.name;
        }
        // Without this the next case could be judged by the code left from this one.
        err_clear();
    }
}

TEST_F(ScrFile, FilesAreFoundThroughTheFileSystem)
{
    // A file that isn't there has its own code, apart from the two header codes.
    EXPECT_EQ(scr_read_file("C:\\nowhere\\none.ss"), nullptr);
    EXPECT_EQ(err_code(), 601013);
    err_clear();
    // "[pf]" names the library's folder, where the default files live.
    std::ifstream in(pf_source_path("data/trad.ss"), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Puts the real default file into the simulated machine's system folder, which is the place
    // the [pf] prefix must lead to.
    machine.write("C:\\WINDOWS\\SYSTEM32\\trad.ss", bytes.str());
    scr_file *f = scr_read_file("[pf]trad.ss");
    ASSERT_NE(f, nullptr) << err_code();
    double got;
    scr_set *s = scr_create(f, 85, 600, 4, &got);
    EXPECT_NE(s, nullptr);
    scr_release(s);
    scr_file_release(f);
}

TEST_F(ScrFile, ShiftsNormaliseIntoTheCell)
{
    // An x shift wraps by the cell's width and a y shift by its height: -3 + 8 = 5, and 14 - 2 * 6
    // = 2. Both ends of the range occur for whole multiples: 8 becomes 0, but -16 becomes 8, the
    // full height.
    struct {
        const char *sep;
        double want;
    } cases[] = {
        {"sep def 8 8 0 x-3", 5}, {"sep def 8 8 0 x8", 0}, {"sep def 8 6 0 y14", 2},
        {"sep def 8 8 0 x 2.5 c", 2.5}, {"sep def 8 8 0 y-16", 8},
    };
    for (auto &c : cases) {
        auto l = t_periods(good_periods);
        l[2] = c.sep;
        scr_file *f = load(t_screen_file(l));
        ASSERT_NE(f, nullptr) << c.sep;
        EXPECT_EQ(f->screens[0].seps[0].shift, c.want) << c.sep;
        scr_file_release(f);
    }
}

TEST_F(ScrFile, TransformsComposeLeftToRight)
{
    auto l = t_periods(good_periods);
    // Index 3 is the first screen's second separation; its 0 names the first separation of the
    // same screen.
    l[3] = "sep rel 0 2rm";
    scr_file *f = load(t_screen_file(l));
    ASSERT_NE(f, nullptr);
    // (x, y) -> (x + 2, y) -> (-y, x + 2) -> (y, x + 2)
    const scr_transform want = {0, 1, 1, 0, 0, 2}, &got = f->screens[0].seps[1].transform;
    EXPECT_EQ(memcmp(&got, &want, sizeof want), 0);
    // The link points into the file's own screens, so it is good only until the file is released.
    EXPECT_EQ(f->screens[0].seps[1].rel, &f->screens[0].seps[0]);
    scr_file_release(f);

    // A quarter turn of an 8 x 4 cell gives a 4 x 8 cell: old (x, y) lands at (3 - y, x).
    u8 cell[32], old[32];
    for (int i = 0; i < 32; i++)
        cell[i] = old[i] = (u8)i;
    i32 w = 8, h = 4;
    // The first two numbers give the new x from the old x and y, the next two the new y, and the
    // last two are offsets: here x' = -y and y' = x. Pixel row y covers y to y + 1, which turns to
    // -y - 1 to -y; adding the new width 4 gives column 3 - y.
    const scr_transform r = {0, -1, 1, 0, 0, 0};
    // Width and height are passed by address because the quarter turn swaps them, and the bytes
    // are rearranged in place.
    ASSERT_EQ(scr_transform_cell(cell, &w, &h, &r), 1);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 8);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(cell[x * 4 + (3 - y)], old[y * 8 + x]);
}

TEST_F(ScrFile, ScreensAreChosenByPeriodAndPass)
{
    std::string f_bytes = t_screen_file(t_periods(good_periods), "\x10\x50\x90\xd0");
    scr_file *f = load(f_bytes);
    ASSERT_NE(f, nullptr);
    struct {
        double res, freq, period, achieved;
        int replication;
    } cases[] = {
        {600, 100, 6.25, 96, 1},
        {2400, 20, 23, 2400.0 / 115, 5},
        {300, 300, 1, 300, 1},
        {100, 1000, 1, 100, 1},  // finer than one pixel: the first screen
    };
    // The wanted cell is res / freq pixels. 600 / 100 = 6 picks period 6.25, which really gives
    // 600 / 6.25 = 96. 2400 / 20 = 120 is beyond the last period, so 23 is replicated 5 times: 115
    // pixels and a frequency of 2400 / 115. Period 15 taken 8 times would fit exactly, yet the
    // last screen is expected.
    for (auto &c : cases) {
        double got = 0;
        scr_set *s = scr_create(f, c.freq, c.res, 4, &got);
        ASSERT_NE(s, nullptr);
        i32 pass = 0;
        const scr_screen *sc = scr_choose_screen(f, c.freq, c.res, &pass);
        EXPECT_EQ(sc->period, c.period) << c.res << "/" << c.freq;
        EXPECT_EQ(s->replication, c.replication) << c.res << "/" << c.freq;
        EXPECT_NEAR(got, c.achieved, 1e-9) << c.res << "/" << c.freq;
        scr_release(s);
    }
    // Frequencies from device settings that no screen can serve: zero, a cell of 6e14 pixels,
    // and periods so far below one pixel (or infinitely far) that no ratio is below the
    // chooser's first bound.
    const double refused[] = {0, 1e-12, 1e15, HUGE_VAL, -HUGE_VAL, NAN};
    for (double freq : refused) {
        double got;
        EXPECT_EQ(scr_create(f, freq, 600, 4, &got), nullptr) << freq;
        EXPECT_EQ(err_code(), SCR_ERR_REQUEST) << freq;
        err_clear();
    }
    scr_file_release(f);
}

TEST_F(ScrFile, MissingThresholdBytesFailTheSet)
{
    // The header is complete, so reading succeeds; the shortage shows only when scr_create needs
    // the thresholds. The file still belongs to the test after that failure.
    scr_file *f = load(t_screen_file(t_periods(good_periods), "\x10\x50"));  // 2 of 4 bytes
    ASSERT_NE(f, nullptr);
    double got;
    EXPECT_EQ(scr_create(f, 100, 600, 4, &got), nullptr);
    EXPECT_EQ(err_code(), 604012);
    scr_file_release(f);
}

TEST_F(ScrFile, ChannelsBeyondTheSeparationsReuseThemTransformed)
{
    // 4 separations of a 4 x 2 cell; the screen transform is a quarter turn.
    std::vector<std::string> l = {"screens 1", "screen def 1 4", "screentransform r"};
    for (int k = 0; k < 4; k++)
        l.push_back("sep def 4 2 " + std::to_string(8 * k) + " x0");
    std::string data;
    // The values run from 0 to 217 without a repeat, so a cell taken from the wrong offset or
    // turned wrongly can't match by chance.
    for (int i = 0; i < 32; i++)
        data += (char)(i * 7);
    auto periods = t_periods({2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 15, 18, 21});
    l[0] = "screens 14";
    // Adds 13 screens without their own count line, hence the 14 above. They bring the list up to
    // period 21, and the request of 300 / 300 = 1 pixel still picks the first screen.
    l.insert(l.end(), periods.begin() + 1, periods.end());
    scr_file *f = load(t_screen_file(l, data));
    ASSERT_NE(f, nullptr) << err_code();
    double got;
    scr_set *s = scr_create(f, 300, 300, 6, &got);
    ASSERT_NE(s, nullptr);
    // Channels 4 and 5 take the cells of separations 0 and 1 with the screen transform applied, so
    // 4 x 2 becomes 2 x 4. Channel 0 below must keep its bytes unturned.
    for (int k = 4; k < 6; k++) {
        u8 want[8];
        memcpy(want, data.data() + 8 * (k - 4), 8);
        i32 w = 4, h = 2;
        const scr_transform r = {0, -1, 1, 0, 0, 0};
        scr_transform_cell(want, &w, &h, &r);
        EXPECT_EQ(s->seps[k].w, 2);
        EXPECT_EQ(s->seps[k].h, 4);
        EXPECT_EQ(memcmp(s->seps[k].thresholds, want, 8), 0) << k;
    }
    EXPECT_EQ(memcmp(s->seps[0].thresholds, data.data(), 8), 0);
    scr_release(s);
    scr_file_release(f);
}

TEST_F(ScrFile, TurnedCellsKeepTheirBrickShiftInside)
{
    // A 33 x 3 cell with a brick shift of 27 along x, linked three times with a quarter turn:
    // the turned cells are 3 wide, so the shift must be kept within 3 to tile them.
    std::vector<std::string> l = {"screens 13", "screen def 1 4", "sep def 33 3 0 x27"};
    for (int k = 0; k < 3; k++)
        l.push_back("sep rel 0 r");
    // Twelve screens that refer to screen 0 complete the list up to period 20 without separations
    // or data of their own, so the 99 bytes of the one 33 x 3 cell are all the data there is.
    for (int m : {2, 3, 4, 5, 6, 7, 8, 10, 12, 15, 16, 20})
        l.push_back("screen rel 0 " + std::to_string(m));
    std::string data;
    for (int i = 0; i < 99; i++)
        data += (char)(i * 5 % 251);
    scr_file *f = load(t_screen_file(l, data));
    ASSERT_NE(f, nullptr) << err_code();
    double got;
    scr_set *s = scr_create(f, 300, 300, 4, &got);
    ASSERT_NE(s, nullptr) << err_code();
    u8 src[200], out[26];
    memset(src, 128, sizeof src);
    for (int k = 0; k < 4; k++) {
        const scr_sep &sep = s->seps[k];
        // A nonzero axis measures the shift along the width, zero along the height. The shift may
        // equal the dimension, as normalising can give that value.
        double dim = sep.axis ? sep.w : sep.h;
        EXPECT_TRUE(sep.shift >= 0 && sep.shift <= dim) << k << ": " << sep.shift << " in " << dim;
        // 70 rows go more than twice through a cell 33 high, and the changing start x tests the
        // phase along the row too. Pixel 0 is the top bit of a byte.
        for (int y = 0; y < 70; y++) {
            scr_halftone_line(s, k, y % 7, y, 200, src, 1, 1, out);
            for (int i = 0; i < 200; i++)
                ASSERT_EQ((out[i / 8] >> (7 - i % 8)) & 1, 128 > t_threshold_at(sep, 1, y % 7 + i, y))
                    << "channel " << k << " row " << y << " pixel " << i;
        }
    }
    scr_release(s);
    scr_file_release(f);
}

TEST_F(ScrFile, DefaultNamesComeFromWinIni)
{
    scr_read_default_names();  // no WIN.INI entries yet
    EXPECT_STREQ(scr_screen_file_name(0), "[pf]stoc.ss");
    EXPECT_STREQ(scr_screen_file_name(1), "[pf]trad.ss");
    machine.write("C:\\WINDOWS\\WIN.INI",
                  "[Plenfold RIP]\r\nSCREEN_1=[pf]mine.ss\r\nSCREEN_0=a_name_that_is_longer_than_31_characters.ss\r\n");
    // Names are read from WIN.INI by this call, so it must be repeated after the file is written.
    // The number in the key gives the index, not the order of the entries, and a name is cut to 31
    // characters.
    scr_read_default_names();
    EXPECT_STREQ(scr_screen_file_name(0), "a_name_that_is_longer_than_31_c");
    EXPECT_STREQ(scr_screen_file_name(1), "[pf]mine.ss");
}

TEST_F(ScrFile, DefaultNamesByIndex)
{
    const char *names[2] = {"[pf]stoc.ss", "[pf]trad.ss"};
    scr_set_screen_files(names, 2);
    EXPECT_STREQ(scr_screen_file_name(0), "[pf]stoc.ss");
    EXPECT_STREQ(scr_screen_file_name(1), "[pf]trad.ss");
    // Two names were set, so index 2 is the first one out of range; the error carries the index as
    // text.
    EXPECT_EQ(scr_screen_file_name(2), nullptr);
    EXPECT_EQ(err_code(), 1301040);
    EXPECT_STREQ(rip.err.args[0], "2");
}

TEST_F(ScrFile, EveryFailedAllocationFailsCleanly)
{
    // Each allocation of reading a file and building a set fails in turn: the call returns null
    // with out of memory, and nothing is left allocated (the pool's leak check at tear-down).
    std::string name = add(t_screen_file(t_periods(good_periods), "\x10\x50\x90\xd0"));
    for (int n = 1; n < 300; n++) {
        pool_fail_at(rip.pool, n);
        scr_file *f = scr_read_file(name.c_str());
        scr_set *s = f ? scr_create(f, 100, 600, 6, nullptr) : nullptr;
        // Must be read before the next line disarms the pool. If the failure is still armed, n is
        // past the last allocation, so both calls had to succeed and the loop is done.
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!fired) {
            EXPECT_NE(s, nullptr);
            scr_release(s);
            scr_file_release(f);
            break;
        }
        EXPECT_EQ(s, nullptr) << n;
        EXPECT_EQ(err_code(), ERR_NO_MEMORY) << n;
        err_clear();
        // The file is null when the read itself failed, so the release has to accept null; when
        // scr_create failed, the file is still there to be freed.
        scr_file_release(f);
    }
}
