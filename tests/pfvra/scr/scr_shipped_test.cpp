// The default screen files shipped with the system load, pass their checks, and print a grey
// level as that fraction of dots at every resolution and frequency a device asks for.
#include "pfvra/scr/scr.h"
#include "tests/support/pf_test.h"

#include <fstream>
#include <sstream>

#include "tests/pfvra/scr/scr_testfiles.h"

class ScrShipped : public scr_test {};

TEST_F(ScrShipped, DefaultFilesGiveTheirGreyLevels)
{
    for (const char *name : {"stoc.ss", "trad.ss"}) {
        std::ifstream in(pf_source_path((std::string("data/") + name).c_str()), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        scr_file *f = scr_read_file(add(ss.str()).c_str());
        ASSERT_NE(f, nullptr) << name;
        for (double res : {300.0, 600.0, 1200.0})
            for (double freq : {30.0, 85.0, 150.0}) {
                double got = 0;
                scr_set *s = scr_create(f, freq, res, 4, &got);
                ASSERT_NE(s, nullptr) << name << " " << res << "/" << freq;
                EXPECT_NEAR(got / freq, 1, 0.12) << name << " " << res << "/" << freq;
                // Over a whole number of magnified cells the share of set bits is v / 255.
                const scr_sep &sep = s->seps[0];
                int W = sep.w * s->replication, H = sep.h * s->replication;
                for (int v : {0, 64, 128, 200, 255}) {
                    std::vector<u8> src(W, (u8)v), out((W + 7) / 8);
                    long on = 0;
                    for (int y = 0; y < H; y++) {
                        scr_halftone_line(s, 0, 0, y, W, src.data(), 1, 1, out.data());
                        for (int x = 0; x < W; x++)
                            on += (out[x / 8] >> (7 - x % 8)) & 1;
                    }
                    EXPECT_NEAR((double)on / ((double)W * H), v / 255.0, 1.0 / (sep.w * sep.h) + 0.004)
                        << name << " grey " << v;
                }
                scr_release(s);
            }
        scr_file_release(f);
    }
}
