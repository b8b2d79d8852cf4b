// Packets and exchanges of the second-generation protocol, and the card binding of its link port.
#include <cstring>

#include "pfvra/ipu2/ipu2_private.h"
#include "pfvra/ipu2/ipu_link.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"

namespace {

int card_send(const u8 *raw, u32 n, u32 ms) { return os_packet_send(raw, n, ms); }
int card_receive(u8 *buf, u32 *len, u32 ms) { return os_packet_receive(buf, len, ms); }
void card_flush(void) { os_packet_flush_receive(); }
u32 card_reg_read(u32 r) { return si_reg_read(r); }
void card_reg_write(u32 r, u32 v) { si_reg_write(r, v); }
int card_sleep(u32 ms) { return card_thread_sleep(ms); }
u32 card_passes(void)
{
    u32 v = 0;
    return os_pingpong_query_counter(&v) ? v : 0;
}
// The reset that abandons the card's work clears the link's set-up too: it is made again.
int card_abort(void) { return ipu_link_abort_card(); }
int card_type(void) { return si_board_type(); }
u32 card_param(void) { return (u32)si_board_type() & 127u; }

std::atomic<const ipu2_port *> port{&ipu2_card_port};

}  // namespace

const ipu2_port ipu2_card_port = {card_send,  card_receive, card_flush, card_reg_read, card_reg_write,
                                  card_sleep, card_passes,  card_abort, card_type,     card_param};

void ipu2_set_port(const ipu2_port *p) { port.store(p ? p : &ipu2_card_port, std::memory_order_release); }

const ipu2_port *ipu2_port_get(void) { return port.load(std::memory_order_acquire); }

u32 ipu2_encode(const u8 *values, u32 n, u8 *raw)
{
    for (u32 i = 0; i < n; i++)
        raw[i] = (u8)((values[i] & 127u) << 1 | (i + 1 < n ? 1u : 0u));
    return n;
}

int ipu2_exchange(const u8 *values, u32 n, u8 *reply, u32 cap, u32 *len, u32 ms)
{
    const ipu2_port *p = ipu2_port_get();
    u8 raw[64];
    *len = 0;
    memset(reply, 0, cap);
    if (n > sizeof raw || !p->send(raw, ipu2_encode(values, n, raw), IPU2_EXCHANGE_MS))
        return IPU2_TX_FAILED;
    int flags;
    for (;;) {
        u32 got = cap;
        flags = p->receive(reply, &got, ms);
        if (flags & IPU2_RX_TOO_LONG) {
            // The long reply stays with the driver: take it out so that it does not answer the
            // next command.  The driver hands out at most 100 bytes; a longer packet can only be
            // flushed.
            u8 drain[100];
            u32 d = sizeof drain;
            if (p->receive(drain, &d, ms) & IPU2_RX_TOO_LONG)
                p->flush();
            memset(reply, 0, cap);
            *len = got;
            return flags & ~IPU2_RX_MORE;
        }
        *len = got <= cap ? got : cap;
        if (*len < cap)
            memset(reply + *len, 0, cap - *len);
        if (!(flags & IPU2_RX_MORE))
            return flags;
    }
}

int ipu2_command(const u8 *values, u32 n, u8 *reply, u32 cap, u32 *len)
{
    // An aborted job does not wait ten seconds for each answer of a copier gone quiet.
    if (rip_aborted() && ipu2_copier_quiet()) {
        *len = 0;
        return 0;
    }
    int flags = ipu2_exchange(values, n, reply, cap, len, IPU2_EXCHANGE_MS);
    return ipu2_positive(flags, reply, *len);
}

void ipu2_reg0(u32 clear, u32 set)
{
    const ipu2_port *p = ipu2_port_get();
    p->reg_write(0, (p->reg_read(0) & ~clear) | set);
}
