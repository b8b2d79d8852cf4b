// "zlv" pairing and the settling of runs: which pages share a run and in which order their planes
// reach the simulated copier, a duplex back cut short, making room while a run is open or by
// giving up pairing (each allocation failing in turn), and a card that stalls inside a program.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/copier/cop_private.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu_gen1.h"
#include "pfvra/ipu2/ipu_link.h"
#include "pfvra/os/os.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"
#include "pfvra/sqm/pool.h"
#include "platform/board/bd_copier.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"
#include "tests/support/fake_copier.h"
#include "tests/support/pf_library.h"

namespace {

const f64 RES = 15.748031;   // 400 dots per inch, in dots per mm
// The printable area the copier chooses, on a sheet 4 pixels wider and 3 higher than the area
// and its margins.
const i32 W = 40, H = 20, LEFT = 3, TOP = 2, STRIDE = LEFT + W + 4, ROWS = TOP + H + 3;

struct run {
    int side, sheets, mask, eject, paired;
    bool operator==(const run &o) const
    {
        return side == o.side && sheets == o.sheets && mask == o.mask && eject == o.eject && paired == o.paired;
    }
};
std::vector<run> runs;

class cop_pair : public pf_library_test {
protected:
    fake_copier &f = fake_copier::get();
    bd_copier *cp = nullptr;
    void SetUp() override
    {
        pf_library_test::SetUp();
        f.reset();
        f.on(0, [](const std::vector<double> &) {
            while (card_thread_sleep(5)) {
            }
            return 0;
        });
        f.on(6, [](const std::vector<double> &a) {
            runs.push_back(run{(int)a[4], (int)a[2], (int)a[0], (int)a[6], (int)a[1]});
            return 1;
        });
        f.pairing = -1;   // the copier takes pairs
        f.started = 0;    // and shows nothing of a run's start (no wait for it)
        runs.clear();
        fake_copier::paper_out &p = f.paper;
        p.width = W, p.height = H, p.left = LEFT, p.top = TOP;
        f64 m[6] = {RES, 0, 0, -RES, 0, (f64)H};
        memcpy(p.matrix, m, sizeof m);
        p.size[0] = (f32)((W + LEFT + 4) / RES);
        p.size[1] = (f32)((H + TOP + 3) / RES);
        ipu_link_set_probes([] { return fake_copier::get().table(); }, [] { return fake_copier::get().table(); });
        ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
        cp = bd_copier_create(5);
        bd_link_attach(nt_board(0), bd_copier_peer(cp));
    }
    void TearDown() override
    {
        PF_close_device();
        bd_link_attach(nt_board(0), nullptr);
        bd_copier_destroy(cp);
        card_close();
        PF_set_render_hardware(0, 0, 0);
        ipu_link_set_probes(ipu2_probe, ipu1_probe);
        pri_clear_params();
        f.reset();
        pf_library_test::TearDown();
    }
    cop_printer *open(int copies, const char *duplex)
    {
        pri_clear_params();
        pri_set_param("num_copies", nullptr, copies);
        if (duplex)
            pri_set_param("duplex", duplex, 0);
        f.on(24, [](const std::vector<double> &a) { return a[0] == IPU_CAP_DUPLEX ? 1 : 0; });
        cop_printer *d = (cop_printer *)pri_open_device("zlv", 1, nullptr);
        if (d)
            bd_copier_set_plane_bytes(cp, (u32)(ROWS * STRIDE));
        return d;
    }
    // Page k: dark grey in columns 10k+2 .. 10k+8, white elsewhere, so that every plane tells the
    // pages apart.
    static int page(cop_printer *d, const char *options, int k)
    {
        device_record *r = &d->rec;
        if (!r->ops->begin_page(r, 1, options))
            return 0;
        edil_band_state band = {};
        if (!r->ops->next_band_buffer(r, &band))
            return 0;
        for (i32 y = 0; y < r->height; y++) {
            si_wait_all();
            for (i32 x = 0; x < r->width; x++)
                band.line[x] = x >= 10 * k + 2 && x < 10 * k + 9 ? 0xff505050u : 0xffffffffu;
            if (!r->ops->next_band_buffer(r, &band) && (y + 1 < r->height || err_pending()))
                return 0;
        }
        int repeat = 0;
        return r->ops->end_page(r, &repeat);
    }
    // The pages of the planes the copier received from plane `from` on: 'A' + k for page k, '-' for
    // a blank plane, '?' for a plane that matches no page.
    std::string pages_received(int from)
    {
        std::string s;
        std::vector<u8> all((size_t)ROWS * STRIDE);
        for (int i = from; i < bd_copier_planes(cp); i++) {
            if (bd_copier_plane(cp, i, all.data(), all.size()) != all.size())
                return s + "?";
            long band[4] = {0, 0, 0, 0}, total = 0;
            for (i32 y = 0; y < H; y++)
                for (i32 x = 0; x < W; x++) {
                    int v = all[(size_t)(TOP + y) * STRIDE + LEFT + x];
                    total += v;
                    if (x >= 2 && x % 10 >= 2 && x % 10 < 9)
                        band[x / 10] += v;
                }
            int best = 0;
            for (int k = 1; k < 4; k++)
                best = band[k] > band[best] ? k : best;
            s += total == 0 ? '-' : 2 * band[best] > total ? (char)('A' + best) : '?';
        }
        return s;
    }
};

// Which pages share a run: with pairing and one copy, pages go two at a time, their planes in
// turn (a lone last page alone at the end of the job); pages of different toner print alone; a
// copier that allows one sheet at a time gets them one by one; with copies each page prints alone
// and the copier is asked to take its sheets in pairs.  Duplex: a back whose run the copier cut
// short, with no fronts left in its duplex unit, prints again after its front.  A copier that
// refuses a pair gets its pages one after the other, and no pairs after that.
TEST_F(cop_pair, page_sequences_to_runs_and_planes)
{
    struct row {
        const char *what, *duplex;
        int copies, most;
        std::vector<const char *> pages;   // options of page k
        std::vector<run> runs;
        const char *planes;                // the pages of the planes the copier received, in order
        std::vector<int> told;             // state_value's answers, run by run
        int refused = 0;                   // the copier will not take pairs
    } rows[] = {
        {"pairs", nullptr, 1, 99, {"", "", ""}, {{0, 2, 15, 0, 1}, {0, 1, 15, 0, 0}}, "ABABABABCCCC", {}},
        {"black pair", nullptr, 1, 99, {"black", "black"}, {{0, 2, 8, 0, 1}}, "AB", {}},
        {"eject pair", nullptr, 1, 99, {"eject", "eject"}, {{0, 2, 8, 1, 1}}, "AB", {}},
        {"toner differs", nullptr, 1, 99, {"", "black", ""}, {{0, 1, 15, 0, 0}, {0, 1, 8, 0, 0}, {0, 1, 15, 0, 0}},
         "AAAABCCCC", {}},
        {"one sheet at a time", nullptr, 1, 1, {"", ""}, {{0, 1, 15, 0, 0}, {0, 1, 15, 0, 0}}, "AAAABBBB", {}},
        {"copies", nullptr, 2, 99, {"", ""}, {{0, 2, 15, 0, 1}, {0, 2, 15, 0, 1}}, "AAAAAAAABBBBBBBB", {}},
        {"copies, one page", nullptr, 3, 2, {""}, {{0, 2, 15, 0, 1}, {0, 1, 15, 0, 0}}, "AAAAAAAAAAAA", {}},
        {"duplex cut short", "long", 2, 99, {"", ""},
         {{1, 2, 15, 0, 1}, {2, 2, 15, 0, 1}, {1, 1, 15, 0, 0}, {2, 1, 15, 0, 0}}, "AAAAAAAABBBBBBBBAAAABBBB", {-1, 1}},
        {"odd duplex", "long", 1, 99, {"", "", ""}, {{1, 1, 15, 0, 0}, {2, 1, 15, 0, 0}, {1, 1, 15, 0, 0}, {2, 1, 8, 1, 0}},
         "AAAABBBBCCCC-", {}},
        // A copier that refuses a pair: its pages go as two sheets one after the other, the rest
        // one at a time.
        {"pairs refused", nullptr, 1, 99, {"", "", "", ""}, {{0, 2, 15, 0, 1}, {0, 1, 15, 0, 0}, {0, 1, 15, 0, 0}},
         "AAAABBBBCCCCDDDD", {}, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        runs.clear();
        f.answer(17, r.most);
        f.script(19, r.told);
        f.pairing = r.refused ? 0 : -1;
        cop_printer *d = open(r.copies, r.duplex);
        ASSERT_NE(d, nullptr) << err_code();
        int from = bd_copier_planes(cp);
        for (size_t k = 0; k < r.pages.size(); k++)
            ASSERT_EQ(page(d, r.pages[k], (int)k), 1) << err_code();
        ASSERT_EQ(d->rec.ops->destroy(&d->rec), 1) << err_code();
        EXPECT_EQ(pages_received(from), r.planes);
        EXPECT_EQ(runs.size(), r.runs.size());
        for (size_t i = 0; i < runs.size() && i < r.runs.size(); i++)
            EXPECT_TRUE(runs[i] == r.runs[i]) << "run " << i << ": side " << runs[i].side << " sheets "
                                              << runs[i].sheets << " mask " << runs[i].mask << " eject "
                                              << runs[i].eject << " paired " << runs[i].paired;
        EXPECT_EQ(si_work_queue(), si_queue(SI_QUEUE_SECONDARY));
    }
}

}  // namespace

// Making room: a run the copier is still printing ends first (its sheets awaited, its planes
// given back); a pair whose pages cannot both be given to the card prints page by page from then
// on.  Each allocation failing in turn: the job fails cleanly or prints both pages.
TEST_F(cop_pair, making_room_ends_a_run_or_gives_up_pairing)
{
    cop_printer *d = open(1, "long");
    ASSERT_NE(d, nullptr) << err_code();
    ASSERT_EQ(page(d, "", 0), 1) << err_code();   // a front waits for its back
    cop_frame *fr = &d->frame[d->retire];
    f64 q = fr->quality;
    int from = bd_copier_planes(cp), changes = f.count(14);
    ASSERT_EQ(cop_stream_start(d, fr, 1), 1) << err_code();
    cop_stream_commit(d);   // the copier took the run: the card sends it
    f.script(11, {1, 1});   // the copier is busy with it for two status changes
    EXPECT_EQ(cop_make_room(d, fr), 1);
    EXPECT_EQ(f.count(14) - changes, 2);
    EXPECT_EQ(d->streaming, nullptr);
    EXPECT_EQ(fr->quality, q);   // nothing recompressed
    EXPECT_EQ(pages_received(from), "AAAA");
    EXPECT_EQ(si_work_queue(), si_queue(SI_QUEUE_SECONDARY));
    ASSERT_EQ(d->rec.ops->destroy(&d->rec), 1) << err_code();

    int unpaired = 0;
    for (i32 n = 1; n < 400; n++) {
        runs.clear();
        from = bd_copier_planes(cp);
        d = open(1, nullptr);
        ASSERT_NE(d, nullptr) << err_code();
        ASSERT_EQ(page(d, "", 0), 1) << err_code();   // waits for its partner
        pool_fail_at(rip.pool, n);
        int ok = page(d, "", 1) == 1;
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        int paired = d->pairing;
        if (!d->rec.ops->destroy(&d->rec))
            ok = 0;
        if (ok) {
            EXPECT_EQ(pages_received(from), paired ? "ABABABAB" : "AAAABBBB") << "allocation " << n;
            unpaired += !paired;
        } else {
            EXPECT_EQ(err_code(), 902025) << "allocation " << n;
            err_clear();
        }
        EXPECT_EQ(f.count(1), f.count(2)) << "allocation " << n;   // every job begun was ended
        ASSERT_EQ(pool_check(rip.pool, nullptr), 1);
        if (!fired)
            break;
        ASSERT_LT(n, 399);
    }
    EXPECT_GT(unpaired, 0) << "no failure reached the pair's planes";
}

// A card that stops inside a program (a watchdog gives up the waits for it): the run fails, the
// card is stopped, the secondary queue gets its ring back and the next page prints whole.  Entries
// the card has not finished when a run starts make the protocol start over first.
TEST_F(cop_pair, a_card_stalled_in_a_program)
{
    cop_printer *d = open(2, nullptr);
    ASSERT_NE(d, nullptr) << err_code();
    static int stall;
    stall = 1;
    f.on(10, [](const std::vector<double> &) {   // ready_for_page: the program is about to start
        bd_faults bf;
        bd_faults_default(&bf);
        if (stall)
            bf.stall_at[0] = (int64_t)si_queue_position(si_queue(SI_QUEUE_SECONDARY)) + 5;
        bd_set_faults(nt_board(0), &bf);
        return 1;
    });
    std::atomic<int> stop{0};
    std::thread watchdog([&stop] {
        while (!stop) {
            if (bd_word(nt_board(0), BD_W_QSTAT) & (1u << 18))
                os_abort_board();
            os_sleep(10);
        }
    });
    int resyncs = f.count(8);
    EXPECT_EQ(page(d, "", 0), 0);
    stop = 1;
    watchdog.join();
    EXPECT_TRUE(err_pending());
    err_clear();
    EXPECT_EQ(f.count(8) - resyncs, 1);
    EXPECT_EQ(si_work_queue(), si_queue(SI_QUEUE_SECONDARY));
    EXPECT_EQ(d->streaming, nullptr);
    EXPECT_EQ(d->stored, 0);
    stall = 0;
    int from = bd_copier_planes(cp);
    EXPECT_EQ(page(d, "", 1), 1) << err_code();
    EXPECT_EQ(pages_received(from), "BBBBBBBB");
    // Entries the card has not been told of when a run starts: the protocol starts over.
    f.on(4, [](const std::vector<double> &) {
        command_queue *q = si_queue(SI_QUEUE_SECONDARY);
        command_entry *e = si_queue_reserve(q, 2);
        e[0] = e[1] = command_entry{{0xa0000000u, 0x80u, 0, 0, 0, 0, 0, 0}};
        si_queue_commit_later(q, 2);
        return 1;
    });
    from = bd_copier_planes(cp);
    resyncs = f.count(8);
    EXPECT_EQ(page(d, "", 2), 1) << err_code();
    EXPECT_EQ(f.count(8) - resyncs, 1);
    EXPECT_EQ(pages_received(from), "CCCCCCCC");
    EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1);
}
