// Command entries: the table of completion routines that entries name by id, and the builders of
// the entries the card layer writes itself (register writes, no-operations, transfers, the long
// count and the codec start).
#include <atomic>
#include <mutex>

#include "pfvra/si/si_private.h"

namespace {

// Ids are handed out under the lock and never taken back; a slot is filled before the count that
// publishes it, so a lookup (every retired entry makes one) needs no lock.
const u32 MAX_CALLBACKS = 255;
std::mutex table_lock;
std::atomic<const si_callback *> table[MAX_CALLBACKS + 1];
std::atomic<u32> table_count;

}  // namespace

// The id of a routine already in the table, or 0.
static u32 find_callback(const si_callback *cb, u32 n)
{
    for (u32 i = 1; i <= n; i++)
        if (table[i].load(std::memory_order_relaxed) == cb)
            return i;
    return 0;
}

u32 si_callback_id(const si_callback *cb)
{
    // A routine named before (every buffer handed to the card names one) is found without the
    // lock, as a lookup is; only a new one takes it.
    if (u32 id = find_callback(cb, table_count.load(std::memory_order_acquire)))
        return id;
    std::lock_guard<std::mutex> g(table_lock);
    u32 n = table_count.load(std::memory_order_relaxed);
    if (u32 id = find_callback(cb, n))
        return id;
    if (n == MAX_CALLBACKS)
        return 0;
    table[n + 1].store(cb, std::memory_order_relaxed);
    table_count.store(n + 1, std::memory_order_release);
    return n + 1;
}

const si_callback *si_callback_get(u32 id)
{
    return id && id <= table_count.load(std::memory_order_acquire) ? table[id].load(std::memory_order_relaxed) : nullptr;
}

// Register write: 0xa8010000, 0x80, 0x8f000000 with the register in bits 16-23, the value.
void si_entry_reg(command_entry *e, u32 reg, u32 value)
{
    *e = command_entry{{0xa8010000u, 0x80u, 0x8f000000u | (reg & 0xffu) << 16, value, 0, 0, 0, 0}};
}

// No operation that only carries a completion routine (words 6 and 7 are set by the queue).
void si_entry_null(command_entry *e, u32 pointer, u32 value)
{
    *e = command_entry{{0xa0000000u, 0x80u, pointer, 0, value, 0, 0, 0}};
}

// Transfers: bytes (any source to any destination, count in bytes), words, one word repeated,
// or the constant in word 2 repeated; the port words follow from the kind.
void si_entry_transfer(command_entry *e, u32 kind, u32 src, u32 dst, u32 count)
{
    u32 sport = 0xe4003085u, dport = 0xe4003080u;
    switch (kind) {
    case SI_XFER_BYTES: sport = 0xe40030c5u; dport = 0xe40030c0u; break;
    case SI_XFER_REPEAT: sport = 0xe4003087u; break;
    case SI_XFER_FILL: sport = 0xe4003083u; break;
    default: break;
    }
    *e = command_entry{{0x90000000u | si_count_word(count), kind, src, sport, dport, dst, 0, 0}};
}

// Counts of 65536 and more travel in register 0x67, named by a register-write entry before the
// command; the command's count field then holds 0x20000 (bit 17, low 16 bits 0).
int si_count_entries(u32 count) { return count > 0xffffu ? 2 : 1; }
u32 si_count_word(u32 count) { return count > 0xffffu ? 0x20000u : count; }

int si_entry_long_count(command_entry *e, u32 count)
{
    if (count <= 0xffffu)
        return 0;
    si_entry_reg(e, 0x67, count);
    return 1;
}

int si_cmd_codec_start(command_entry *e, u32 value)
{
    si_entry_reg(&e[0], 0x55, value);
    e[1] = command_entry{{0xae010000u, 0x80u, 0xe1540302u, 0, 0, 0, 0, 0}};
    e[2] = command_entry{{0xb4010000u, 0x80u, 0, 0, 0, 0, 0, 0}};
    return 3;
}

int si_cmd_codec_mode(command_entry *e)
{
    si_entry_reg(e, 0x54, 0x701);
    e->w[0] = 0xa8000000u;
    return 1;
}
