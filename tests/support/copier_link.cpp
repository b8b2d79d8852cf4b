#include "tests/support/copier_link.h"

#include <thread>

#include "pfvra/si/card.h"
#include "platform/win32/win32.h"

namespace {

std::atomic<copier_link *> current{nullptr};

bd_copier *sim() { return current.load(std::memory_order_acquire)->sim; }

int send(const u8 *raw, u32 n, u32)
{
    bd_copier_receive(sim(), raw, n);
    return 1;
}

int receive(u8 *buf, u32 *len, u32 ms)
{
    size_t n = 0;
    uint32_t flags = 0;
    if (!bd_copier_take_reply(sim(), buf, *len, &n, &flags)) {
        current.load()->timeouts++;
        w32_clock_advance(ms);
        return IPU2_RX_TIMEOUT;
    }
    if (n > *len) {
        *len = (u32)n;
        return IPU2_RX_TOO_LONG | (int)(flags & 0x20);
    }
    *len = (u32)n;
    return (int)flags;
}

void flush(void) { bd_copier_flush(sim()); }
u32 reg_read(u32 r) { return bd_copier_reg_read(sim(), r); }
void reg_write(u32 r, u32 v) { bd_copier_reg_write(sim(), r, v); }

int sleep_on_stop(u32 ms)
{
    copier_link *l = current.load();
    if (void (*hook)(copier_link *) = l->between_polls.load())
        hook(l);
    w32_clock_advance(ms);
    std::this_thread::yield();
    return card_thread_sleep(0);
}

u32 pass_counter(void) { return current.load()->passes.load(); }
int abort_transfers(void) { return current.load()->aborts++, 1; }
int board_type(void) { return current.load()->board_type.load(); }
u32 board_param(void) { return bd_copier_get_board_param(sim()); }

const ipu2_port sim_port = {send, receive, flush, reg_read, reg_write, sleep_on_stop, pass_counter,
                            abort_transfers, board_type, board_param};

}  // namespace

copier_link *copier_link_open(int model)
{
    copier_link *l = new copier_link();
    l->sim = bd_copier_create(model);
    current.store(l, std::memory_order_release);
    w32_clock_use_virtual(0);
    ipu2_set_port(&sim_port);
    return l;
}

void copier_link_close(copier_link *l)
{
    ipu2_set_port(nullptr);
    w32_clock_use_real();
    current.store(nullptr, std::memory_order_release);
    bd_copier_destroy(l->sim);
    delete l;
}

copier_link *copier_link_current(void) { return current.load(std::memory_order_acquire); }

void copier_link_video(copier_link *l, const u8 *p, size_t n) { bd_copier_video(l->sim, p, n); }
