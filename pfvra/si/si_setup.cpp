// Set-up of a freshly taken or reset board: the generic register set-up every board gets, the
// memory configuration with its probe, and the set-up of each board type with its FPGA
// configuration.
#include "pfvra/general/err.h"
#include "pfvra/os/os.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/si_private.h"

namespace {

// Configuration families: the FPGA masks (bit n: loaded by this process into board number n)
// and the identifiers register 11 showed after each copier mode was loaded.
enum { FAMILY_512, FAMILY_515, FAMILY_520, FAMILY_COPIER };
u32 fpga_mask[4];
u32 copier_id[2];

const u32 PORT = SI_CARD_REGS, ENABLE = SI_PORT_ENABLE;

bool copier_type(int t) { return t == 517 || t == 518 || t == 523; }

// Board numbers wrap at 32, so boards 1 and 33 would share a bit.
u32 board_bit(void) { return 1u << (os_board_number() & 31); }

// The mask bit is tested first, so a board this process never loaded answers 0 without being
// asked. A set bit is not enough: the board must still report its configuration as done.
int loaded(int family, int mapped)
{
    if (!(fpga_mask[family] & board_bit()))
        return 0;
    return mapped ? si_fpga_done(ENABLE, PORT, PORT) : si_fpga_done_ctl();
}

// Loads configuration id unless this process already did and the board still holds it.
int ensure(int family, int id, int mapped)
{
    if (loaded(family, mapped))
        return 1;
    int ok = mapped ? si_download_resource_mapped(id, "ALTERA", ENABLE, PORT, PORT) : si_download_resource(id, "ALTERA");
    // The bit is set only on success, so a failed download is tried again at the next set-up.
    if (ok)
        fpga_mask[family] |= board_bit();
    return ok;
}

int board_512(void)
{
    si_ctl_write(0, 5, 256);
    if (!ensure(FAMILY_512, 103, 1))
        return 0;
    si_ctl_write(0, 5, 257);
    si_reg_write(2, 32);
    si_reg_write(10, 0xffffffffu);
    si_reg_write(11, 0xffffffffu);
    si_reg_write(12, 0);
    si_reg_write(13, 0);
    return 1;
}

int board_516(void)
{
    si_ctl_write(0, 5, 257);
    si_reg_write(2, 32);
    si_reg_write(10, 0xffffffffu);
    si_reg_write(11, 0xffffffffu);
    return 1;
}

// Differs from type 516 only in needing configuration 105 first; the registers are the same.
int board_515(void)
{
    si_ctl_write(0, 5, 256);
    if (!ensure(FAMILY_515, 105, 1))
        return 0;
    return board_516();
}

int board_520(void)
{
    si_ctl_write(0, 5, 0);
    if (!ensure(FAMILY_520, 108, 0))
        return 0;
    si_ctl_write(0, 5, 256);
    si_reg_write(2, 59);
    si_reg_write(3, 0);
    return 1;
}

int copier_scanning(void)
{
    const char *text = nullptr;
    f64 number = 0;
    return pri_get_param("init_zamo_scanning", &text, &number) && number > 0;
}

// The memory window's size as words 16, 17 and 20 configure it.
u32 window_size(void)
{
    // With word 20 at 0xa9704580 the two fields are 2 and 5, so the shift is 19 and the base size
    // 2 MB. Bit 0x800 of word 16 makes it 4 MB, and bit 0 of word 17 would double it again.
    u32 w16 = si_word(SI_W_MEM16), w20 = si_word(SI_W_MEM20);
    if (!(w16 & 0x1000u))
        return 0;
    u32 shift = ((w20 >> 26) & 7u) + ((w20 >> 29) & 7u) + 12u;
    u64 size = (u64)4 << shift;
    if (si_word(SI_W_MEM17) & 1u)
        size *= 2;
    if (w16 & 0x800u)
        size *= 2;
    return size > 0x80000000u ? 0x80000000u : (u32)size;
}

}  // namespace

// Afterwards loaded() answers 0 for every family and board, so the next set-up downloads again.
void si_fpga_forget(void)
{
    for (u32 &m : fpga_mask)
        m = 0;
    copier_id[0] = copier_id[1] = 0;
}

u8 *si_memory_window(u32 *size)
{
    u32 n = si_board_open() ? window_size() : 0;
    if (size)
        *size = n;
    return n ? os_board_view() + SI_CARD_MEMORY : nullptr;
}

// The configured size is probed: two patterns at the start must read back, and two at the middle
// must not change the start (else the memory answers at both halves: it is half the size).
int si_memory_config(void)
{
    // Both 0x1000 (window on) and 0x800 (doubled) are set, so the probe starts from the doubled
    // size and can only halve it.
    si_set_word(SI_W_MEM16, 0x2039fb82u);
    u32 offer = si_word(SI_W_MEM_OFFER);
    si_set_word(SI_W_MEM20, offer > 127 ? offer & ~0x7fu : 0xa9704580u);
    si_set_word(SI_W_MEM19, 0x200003fu);
    u32 size = window_size();
    if (!size) {
        si_set_word(SI_W_MEM16, 0);
        return 0;
    }
    // Volatile makes each probe read reach the card; otherwise the compiler could assume the
    // values just written.
    volatile u32 *m = (volatile u32 *)(os_board_view() + SI_CARD_MEMORY);
    u32 first[2] = {m[0], m[1]};
    m[0] = 0x12345678u;
    m[1] = 0x87654321u;
    if (m[0] != 0x12345678u || m[1] != 0x87654321u) {
        si_set_word(SI_W_MEM16, 0);
        return 0;
    }
    // The index counts 4-byte words, so size / 8 is half the bytes: 4 MB gives word 524288, at 2
    // MB.
    volatile u32 *mid = m + size / 8;
    u32 middle[2] = {mid[0], mid[1]};
    mid[0] = 0x9abcdef0u;
    mid[1] = 0x0fedcba9u;
    if (mid[0] == 0x9abcdef0u && mid[1] == 0x0fedcba9u && m[0] == 0x12345678u && m[1] == 0x87654321u) {
        mid[0] = middle[0];
        mid[1] = middle[1];
    } else {
        // The middle is not written back: if it mirrors the start, restoring the start below
        // restores both.
        si_set_word(SI_W_MEM16, si_word(SI_W_MEM16) & ~0x800u);
    }
    m[0] = first[0];
    m[1] = first[1];
    return 1;
}

// A failed memory probe does not fail the set-up; it leaves word 16 at 0, and si_memory_window
// then answers null.
int si_init_velm(void)
{
    int type = si_board_type();
    u32 view = (u32)(uintptr_t)os_board_view();
    // Bits 16-23 of the first word land in bits 8-15 and bit 8 of the second in bit 0: 0x20000 and
    // 0x100 give 0x201. The queue control word below depends on it.
    card_revision = ((si_word(SI_W_PCI0) & 0xff0000u) | (si_word(SI_W_REV_BIT) & 0x100u)) >> 8;
    si_set_word(SI_W_MODE, 0x1a000102u);
    si_set_word(SI_W_ERR_ENABLE, 0xff0000ffu);
    pt_load();
    si_memory_config();
    if (si_word(33) & 8u) {
        si_set_word(32, 0xff804002u);
        si_set_word(38, si_word(38) | 0xfu);
    } else {
        si_set_word(32, 0xff004002u);
    }
    si_set_word(34, 0xff000307u);
    si_set_word(35, copier_type(type) ? 0x307u : 0x4000307u);
    si_set_word(SI_W_GROUP3, 2);
    si_set_word(SI_W_SUM7, 0x7fff);
    si_set_word(SI_W_SUM9, 0x7fff);
    si_set_word(53, 0);
    si_set_word(SI_W_QCTL, card_revision > 0x100 ? 0x4e4e0082u : 0x4a4a0082u);
    si_set_word(SI_W_QEV_EN, 0xff0000ffu);
    si_queue_publish(si_queue(0));
    si_queue_publish(si_queue(1));
    static const u32 rest[][2] = {
        {80, 2}, {84, 1}, {83, 0xff}, {96, 0x5000002u}, {99, 0xff0000ffu}, {112, 2}, {115, 0xff0000ffu},
        {128, 2}, {131, 0xff0000ffu}, {160, 2}, {163, 0xff0000ffu}, {144, 2}, {147, 2}, {187, 0},
        {176, 2}, {179, 0xff0000ffu}, {216, 0}, {208, 0x1802}, {211, 0xff0000ffu},
    };
    // Words 187 and 216 take the view's address, which is known only at run time, instead of the
    // table's value.
    for (const auto &w : rest)
        si_set_word(w[0], w[0] == 187 || w[0] == 216 ? view : w[1]);
    // These bits go in last, after both queues are published and the other words are set.
    si_set_word(SI_W_QCTL, si_word(SI_W_QCTL) | 0x1010000u);
    return 1;
}

int si_init_zamo(int scanning)
{
    int type = si_board_type(), m = type == 517;
    // Reduced to 0 or 1 because it indexes copier_id.
    scanning = scanning ? 1 : 0;
    si_ctl_write(0, 5, 256 * (u32)m);
    int ready = 0;
    if (loaded(FAMILY_COPIER, m)) {
        si_ctl_write(0, 5, 256 + (u32)m);
        // Configurations 106 and 107 share one mask bit, so only the identifier in register 11
        // tells which mode the board holds. A mode not loaded yet has identifier 0, and any other
        // reading forces a download.
        ready = (si_reg_read(11) & 0xffffu) == copier_id[scanning];
    }
    if (!ready) {
        int id = type == 517 ? 104 : scanning ? 107 : 106;
        if (!(m ? si_download_resource_mapped(id, "ALTERA", ENABLE, PORT, PORT) : si_download_resource(id, "ALTERA")))
            return 0;
        fpga_mask[FAMILY_COPIER] |= board_bit();
    }
    si_ctl_write(0, 5, 256 + (u32)m);
    copier_id[scanning] = si_reg_read(11) & 0xffffu;
    si_reg_write(2, 0xffffffffu);
    si_reg_write(3, 207);
    return 1;
}

int si_init_board_regs(void)
{
    if (!si_init_velm())
        return 0;
    switch (si_board_type()) {
    case 512: return board_512();
    case 515: return board_515();
    case 516: return board_516();
    case 517: case 518: case 523: return si_init_zamo(copier_scanning());
    case 520: return board_520();
    // Other types need only the generic set-up.
    default: return 1;
    }
}
