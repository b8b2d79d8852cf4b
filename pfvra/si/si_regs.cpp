// The board view's registers, the card lock, and the decoding of the card's error summaries into
// error codes.
#include "pfvra/general/err.h"
#include "pfvra/os/os.h"
#include "pfvra/si/si_private.h"

std::atomic<u32> card_revision;
si_card_lock si_lock;

// ---- The card lock ----

// A thread finds its own id in owner_ only if it stored it itself (under the mutex), so the
// owner word needs no ordering of its own: the mutex orders everything it guards.
void si_card_lock::lock()
{
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        depth_++;
        return;
    }
    m_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = 1;
}

void si_card_lock::unlock()
{
    if (--depth_ == 0) {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        m_.unlock();
    }
}

int si_card_lock::unlock_all()
{
    int d = depth_;
    depth_ = 0;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
    return d;
}

void si_card_lock::relock(int depth)
{
    m_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = depth;
}

// ---- Accessors ----

u32 si_word(u32 n) { return os_view_read32(4 * n); }
void si_set_word(u32 n, u32 v) { os_view_write32(4 * n, v); }
u32 si_reg_read(u32 r) { return os_view_read32(SI_CARD_REGS + 4 * r); }
void si_reg_write(u32 r, u32 v) { os_view_write32(SI_CARD_REGS + 4 * r, v); }
u32 si_ctl_read(u32 g, u32 k) { return si_word(16 * g + k); }
void si_ctl_write(u32 g, u32 k, u32 v) { si_set_word(16 * g + k, v); }
u32 si_status_read(u32 n) { return si_word(48 + n); }
int si_board_type(void) { return (int)(si_word(SI_W_BOARD_TYPE) >> 16); }
int si_board_open(void) { return os_board_view() != nullptr; }

void si_space_write(u32 a, u32 i, u32 v) { os_view_write32(a == 0 ? 1024 + 4 * i : a * 65536 + 4 * i, v); }

// ---- Board errors ----

namespace {

// Per control group: a base code and, for each error bit, its code offset (0: ignored).
struct err_record {
    u32 group;
    i32 base;
    u8 offset[32];
};

// Bit ranges written as (first bit, last bit, first offset).
constexpr err_record make_record(u32 g, i32 base, std::initializer_list<int> spans)
{
    err_record r{g, base, {}};
    const int *p = spans.begin();
    for (size_t i = 0; i + 3 <= spans.size(); i += 3)
        for (int b = p[i]; b <= p[i + 1]; b++)
            r.offset[b] = (u8)(p[i + 2] + b - p[i]);
    return r;
}

const err_record ERRORS[13] = {
    make_record(1, 304000, {0, 5, 1, 24, 24, 7, 25, 25, 8}),
    make_record(2, 305000, {0, 2, 1, 8, 8, 4, 9, 9, 5, 24, 31, 6}),
    make_record(3, 306000, {}),
    make_record(4, 307000, {8, 8, 1, 16, 16, 2, 24, 31, 3}),
    make_record(5, 308000, {0, 0, 1}),
    make_record(6, 309000, {0, 2, 1}),
    make_record(7, 310000, {0, 1, 1}),
    make_record(8, 311000, {0, 1, 1}),
    make_record(9, 312000, {0, 1, 1, 8, 18, 3}),
    make_record(10, 313000, {0, 2, 1, 8, 13, 4}),
    make_record(11, 314000, {0, 3, 1}),
    make_record(13, 315000, {0, 3, 1}),
    make_record(0, 316000, {0, 0, 1, 1, 1, 2, 3, 6, 3, 8, 8, 7}),
};

bool copier_type(int t) { return t == 517 || t == 518 || t == 523; }

// Decodes summary word s (7, 8 or 9) over its range of error bits; 1 when a code was raised.
int decode_summary(int which, u32 s)
{
    u32 lo = which == 7 ? 0 : which == 8 ? 8 : 24, hi = which == 7 ? 7 : which == 8 ? 23 : 31;
    for (const err_record &r : ERRORS) {
        if (!(s & (1u << (16 + r.group))) && !(which == 8 && card_revision == 0x200))
            continue;
        u32 bits = si_ctl_read(r.group, 2) & si_ctl_read(r.group, 3);
        for (u32 b = lo; b <= hi; b++)
            if (r.offset[b] && (bits & (1u << b)))
                return err_issue(r.base + r.offset[b]), 1;
    }
    return 0;
}

// The link error bits of copier boards: card registers 2 (status) and 3 (enable), bits 11-0.
int link_error(int downwards)
{
    u32 bits = si_reg_read(2) & si_reg_read(3);
    for (int i = 0; i < 12; i++) {
        int b = downwards ? 11 - i : i;
        if (bits & (1u << b))
            return err_issue(317000 + b + 1), 1;
    }
    return 0;
}

void fallback(int which)
{
    u32 st = si_ctl_read(0, 2) & si_ctl_read(0, 3);
    int copier = copier_type(si_board_type());
    if (which == 7)
        err_issue(st & 4u ? 316008 : 300013);
    else if (which == 8 && !(st & 0x200u))
        err_issue(300012);
    else if (which == 8 && !(copier && link_error(1)))
        err_issue(316009);
    else if (which == 9 && !(st & 0x1000000u))
        err_issue(300011);
    else if (which == 9 && !(copier && link_error(0)))
        err_issue(316010);
}

void decode(int which, u32 s)
{
    if (!decode_summary(which, s))
        fallback(which);
}

}  // namespace

// Summary 8 first, then 7, then 9; 301013 stays pending only when nothing more specific was
// raised, since the first error raised stays.
int si_raise_board_error(void)
{
    u32 s7 = si_word(SI_W_SUM7), s8 = si_word(SI_W_SUM8), s9 = si_word(SI_W_SUM9);
    if (s8 >= 0x10000u)
        decode(8, s8);
    else if (s7 >= 0x10000u)
        decode(7, s7);
    else if (s9 >= 0x10000u)
        decode(9, s9);
    return err_fail(SI_ERR_BOARD);
}

int si_check_board(void)
{
    if (si_word(SI_W_SUM7) < 0x10000u && si_word(SI_W_SUM8) < 0x10000u)
        return 1;
    return si_raise_board_error();
}
