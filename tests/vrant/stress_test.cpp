// Every request code from several threads of two processes against one board, while the board is
// freed, taken (with and without a reset) and aborted under them: each request either finds the
// board held by its caller for its whole run or fails; every request that pends ends exactly once;
// and when the handles close, no kernel object, mapping, locked page, frame or pool block is left.
//
// The rounds are VRANT_STRESS_ROUNDS (default 100, what CI runs); a round is every request code
// once from each thread, in an order of its own.  The clock is virtual and moved on whenever a
// wait blocks, so queue and transfer waits that nothing satisfies end at once.
#include "platform/win32/w32_clock.h"
#include "tests/vrant/vr_card.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

int stress_rounds()
{
    const char *e = getenv("VRANT_STRESS_ROUNDS");
    return e && atoi(e) > 0 ? atoi(e) : 100;
}

// Caller words of a stress thread (word indices in page 0 of its memory).
enum : uint32_t { W_ALLOC = 16, W_MEM = 40, W_LOCKED = 60, W_OUT = 80, W_SIZE = 81, W_PASSES = 82, W_RCV = 84 };
// Byte offsets of its buffers.
enum : uint32_t { B_PACKET = 4096, B_RECEIVE = 4096 + 256, B_STAT = 2 * 4096, B_PCI = 3 * 4096,
                  B_PINGPONG = 3 * 4096 + 512, B_LOCK = 4 * 4096 };

struct stress_thread {
    caller &who;
    std::mt19937 rnd;
    low_mem mem{8 * 4096};
    std::vector<mem_block> blocks;   // its alloc_mem blocks
    std::vector<IRP *> pending;      // its requests that pended and have not ended yet
    uint32_t view = 0;               // the board window of its handle's last allocation
    int pended = 0, ended = 0;

    stress_thread(caller &c, unsigned seed) : who(c), rnd(seed) {}

    NTSTATUS send(uint32_t code, std::vector<uint32_t> w)
    {
        IRP *irp = nullptr;
        PEPROCESS old = nt_process_enter(who.proc);
        NTSTATUS s = nt_ioctl(who.f, code, w.data(), 4 * (uint32_t)w.size(), nullptr, 0, nullptr, &irp);
        nt_process_enter(old);
        if (irp) {
            pending.push_back(irp);
            pended++;
        }
        return s;
    }
    // Frees the requests that have ended; with give_up, cancels the others first (as CancelIo
    // does) and waits for them a bounded real time.  Answers how many did not end.
    int reap(bool give_up)
    {
        int lost = 0;
        std::vector<IRP *> still;
        for (IRP *irp : pending) {
            if (give_up)
                IoCancelIrp(irp);
            NTSTATUS s = nt_request_wait(irp, 0, nullptr);
            for (int i = 0; give_up && s == STATUS_TIMEOUT && i < 10000; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                s = nt_request_wait(irp, 0, nullptr);
            }
            if (s == STATUS_TIMEOUT) {
                if (give_up)
                    lost++;
                else
                    still.push_back(irp);
                continue;
            }
            EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_CANCELLED) << std::hex << s;
            nt_request_free(irp);
            ended++;
        }
        pending = still;
        return lost;
    }

    uint32_t at(uint32_t byte) { return mem.addr(byte); }
    uint32_t word(uint32_t w) { return mem.addr(4 * w); }

    // One request of the code, with a block that makes sense for it (and, now and then, for a
    // board or a target that will not do).
    void issue(uint32_t code)
    {
        NTSTATUS s;
        uint32_t coin = rnd() & 1;
        switch (code) {
        case VRANT_ALLOC_BOARD:
        case VRANT_ALLOC_BOARD_NO_RESET: {
            vrant_alloc_block b = alloc_block_into(mem, W_ALLOC, 1, rnd() % 2, coin);
            s = send(code, std::vector<uint32_t>((uint32_t *)&b, (uint32_t *)(&b + 1)));
            if (s == STATUS_SUCCESS)
                view = mem.word(W_ALLOC + 6);
            break;
        }
        case VRANT_ALLOC_MEM: {
            if (blocks.size() >= 3) {
                issue(VRANT_FREE_MEM);
                return;
            }
            uint32_t pages = 1 + rnd() % 3;
            s = send(code, {pages, coin ? 2u : 1u, word(W_MEM + 4), word(W_MEM), word(W_MEM + 1)});
            if (s == STATUS_SUCCESS) {
                mem_block m;
                m.user = mem.word(W_MEM);
                m.driver = mem.word(W_MEM + 1);
                blocks.push_back(m);
            }
            break;
        }
        case VRANT_FREE_MEM:
            if (blocks.empty()) {
                s = send(code, {0x12345000u});
            } else {
                s = send(code, {blocks.back().user});
                blocks.pop_back();
            }
            break;
        case VRANT_LOCK:
        case VRANT_UNLOCK:
            s = send(code, {at(B_LOCK + 4096 * (rnd() % 3)), 1, word(W_LOCKED), 0});
            break;
        case VRANT_SYNC_A:
        case VRANT_SYNC_B:
        case VRANT_SYNC_XFER:
            s = send(code, {0, coin ? 0u : 1000u});
            break;
        case VRANT_START_XFER: {
            if (blocks.empty()) {
                s = send(code, {0, at(B_STAT)});   // not in alloc_mem memory
                break;
            }
            uint8_t *d = blocks.front().p();
            const uint32_t fields[][2] = {{VRANT_XD_DATA, view + VRANT_CARD_MEMORY_OFFSET}, {VRANT_XD_COUNT, 64},
                                          {VRANT_XD_QUEUE, 0}, {VRANT_XD_POSITION, 0}, {VRANT_XD_NEXT, 0}};
            for (auto &f : fields)
                std::atomic_ref<uint32_t>(*(uint32_t *)(d + f[0])).store(f[1]);
            s = send(code, {0, blocks.front().user});
            break;
        }
        case VRANT_GET_LAST_ERR:
        case VRANT_LOCKABLE_MEMORY:
            s = send(code, {word(W_OUT)});
            break;
        case VRANT_GET_PCI_STAT:
            mem.word(W_SIZE) = coin ? 64 : 0;
            s = send(code, {at(B_PCI), word(W_SIZE)});
            break;
        case VRANT_PRINTER_COLLECT_STAT:
            mem.word(W_SIZE) = 512;
            s = send(code, {0, at(B_STAT), word(W_SIZE)});
            break;
        case VRANT_GET_PCI_CONTENTS:
            s = send(code, {0, 0, 64, at(B_PCI)});
            break;
        case VRANT_SET_PCI_CONTENTS:
            mem.p[B_PCI + 256] = 6;   // the command register as the set-up leaves it
            mem.p[B_PCI + 257] = 0;
            s = send(code, {0, 4, 2, at(B_PCI + 256)});
            break;
        case VRANT_PF_CNT:
        case VRANT_QUERY_PASS_COUNTER:
            s = send(code, {0, word(W_OUT)});
            break;
        case VRANT_SND_PKT: {
            static const uint8_t PACKET[] = {0x03, 0x05, 0x06};
            memcpy(mem.p + B_PACKET, PACKET, sizeof PACKET);
            s = send(code, {0, at(B_PACKET), sizeof PACKET, word(W_OUT)});
            break;
        }
        case VRANT_RCV_PKT:
            mem.word(W_RCV) = 100;
            mem.word(W_RCV + 3) = coin;
            s = send(code, {0, at(B_RECEIVE), word(W_RCV), word(W_RCV + 1), word(W_RCV + 2), word(W_RCV + 3)});
            break;
        case VRANT_PING_PONG_TRANSFERS: {
            vrant_ping_pong g{0, 0, 0, 64, 1024, view + VRANT_CARD_MEMORY_OFFSET,
                              view + VRANT_CARD_MEMORY_OFFSET + 4096, 2, 1, 1, 0};
            memcpy(mem.p + B_PINGPONG, &g, sizeof g);
            s = send(code, {0, at(B_PINGPONG), 0});
            break;
        }
        case VRANT_ADD_PING_PONG_PASSES:
            mem.word(W_PASSES) = 1;
            s = send(code, {0, word(W_PASSES)});
            break;
        default:   // the requests of the index alone
            s = send(code, {0});
            break;
        }
        if (code == VRANT_ABORT_SIGNAL) {
            EXPECT_EQ(s, STATUS_NOT_SUPPORTED);
        } else if (code == VRANT_SND_PKT || code == VRANT_RCV_PKT) {
            EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_PENDING || s == STATUS_INVALID_PARAMETER) << std::hex << s;
        } else {
            EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_UNSUCCESSFUL || s == STATUS_INVALID_PARAMETER)
                << std::hex << code << " " << s;
        }
    }

    void run(int rounds)
    {
        std::vector<uint32_t> codes;
        for (uint32_t n = VRANT_FN_ALLOC_BOARD; n < VRANT_FN_ALLOC_BOARD + VRANT_FUNCTIONS; n++)
            codes.push_back(vrant_code(n));
        for (int round = 0; round < rounds; round++) {
            std::shuffle(codes.begin(), codes.end(), rnd);
            for (uint32_t code : codes)
                issue(code);
            reap(false);
        }
        EXPECT_EQ(reap(true), 0) << "requests that never ended";
        send(VRANT_FREE_BOARD, {0});   // the last thread of a handle leaves the board free
    }
};

TEST(VrantStress, EveryRequestWhileTheBoardChangesHands)
{
    const int rounds = stress_rounds();
    for (int type : {518, 512}) {
        SCOPED_TRACE(type);
        driver_rig rig({type});
        bd_scripted_peer *peer = bd_scripted_create();
        if (type == 518)
            bd_link_attach(rig.board(0), bd_scripted_link(peer));   // the copier link is up
        bd_run_free(rig.board(0), 1);
        w32_clock_use_virtual(0);
        std::atomic<int> stop{0};
        std::thread clock([&] {
            while (!stop.load())
                if (!w32_clock_advance_to_next())
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
        { caller first; }   // the client list, which stays
        kernel_counters before;
        {
            caller a, b;
            std::vector<std::unique_ptr<stress_thread>> threads;
            for (caller *c : {&a, &a, &b, &b})
                threads.push_back(std::make_unique<stress_thread>(*c, (unsigned)(type + threads.size())));
            std::vector<std::thread> running;
            for (auto &t : threads)
                running.emplace_back([&t, rounds] { t->run(rounds); });
            for (auto &t : running)
                t.join();
            for (auto &t : threads)
                EXPECT_EQ(t->ended, t->pended);
            caller next;
            EXPECT_EQ(next.alloc(1), STATUS_SUCCESS) << "the board is free";
        }
        before.expect_same("after the handles closed");
        stop = 1;
        clock.join();
        w32_clock_use_real();
        bd_run_free(rig.board(0), 0);
        bd_link_attach(rig.board(0), nullptr);
        bd_scripted_destroy(peer);
    }
}

}  // namespace
