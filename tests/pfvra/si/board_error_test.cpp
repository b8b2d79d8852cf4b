// Decoding the card's error summaries: which summary wins, which group and bit give the code, the
// fall-backs through group 0 and the copier link's error bits.
#include "pfvra/si/si_private.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

struct raise_case {
    const char *what;
    int type;
    u32 group, status, enable;      // one control group's error status and enable
    u32 group2, status2, enable2;   // a second one (group2 16: none)
    u32 link_status, link_enable;   // card registers 2 and 3
    int code;
};

// Status words of control groups live at 16g + 2; some clear on a written 1, the rest store.
void clear_groups(void)
{
    for (u32 g = 0; g < 16; g++) {
        si_ctl_write(g, 2, 0xffffffffu);
        si_ctl_write(g, 2, 0);
        si_ctl_write(g, 3, 0);
    }
    si_reg_write(2, 0xfffu);
}

void set_group(bd_board *b, u32 g, u32 status, u32 enable)
{
    if (g >= 16)
        return;
    si_ctl_write(g, 3, enable);
    bd_raise(b, 4 * (16 * g + 2), status);
}

const raise_case CASES[] = {
    {"group 1 bit 3 in summary 7", 518, 1, 1u << 3, ~0u, 16, 0, 0, 0, 0, 304004},
    {"group 1 bit 24 (summary 9)", 518, 1, 1u << 24, ~0u, 16, 0, 0, 0, 0, 304007},
    {"lowest enabled bit of group 2", 514, 2, 0x0300u, 0x0200u, 16, 0, 0, 0, 0, 305005},
    {"summary 8 over 7 and 9", 518, 9, 1u << 10, ~0u, 4, 1u << 24, ~0u, 0, 0, 312005},
    {"summary 7 over 9", 518, 6, 1u << 1, ~0u, 10, 1u << 24, ~0u, 0, 0, 309002},
    {"group 0 bit 2 in summary 7", 514, 0, 1u << 2, ~0u, 16, 0, 0, 0, 0, 316008},
    {"group 0 bit 7 in summary 7", 514, 0, 1u << 7, ~0u, 16, 0, 0, 0, 0, 300013},
    {"group 0 bit 10 in summary 8", 514, 0, 1u << 10, ~0u, 16, 0, 0, 0, 0, 300012},
    {"group 0 bit 9, copier link bits 9 and 5", 518, 0, 1u << 9, ~0u, 16, 0, 0, 0x220, 0xfff, 317010},
    {"group 0 bit 9, no link bit", 518, 0, 1u << 9, ~0u, 16, 0, 0, 0x220, 0, 316009},
    {"group 0 bit 9 on a printer board", 514, 0, 1u << 9, ~0u, 16, 0, 0, 0, 0, 316009},
    {"group 0 bit 24 (a link event), copier link bits 9 and 5", 518, 0, 0, ~0u, 16, 0, 0, 0x220, 0xfff, 317006},
    {"group 0 bit 24 (a link event) on a printer board", 514, 0, 0, ~0u, 16, 0, 0, 0x20, 0xff, 316010},
    {"group 0 bit 25", 514, 0, 1u << 25, ~0u, 16, 0, 0, 0, 0, 300011},
    {"group 3 reports but has no bits", 518, 3, 1u << 12, ~0u, 16, 0, 0, 0, 0, 300012},
    {"nothing reports", 518, 16, 0, 0, 16, 0, 0, 0, 0, SI_ERR_BOARD},
};

TEST_F(card_test, board_errors_decode_as_the_table_says)
{
    start({{518}, {514}});
    for (const raise_case &c : CASES) {
        ASSERT_EQ(si_open(c.type == 518 ? 1 : 2, 0), 1);
        bd_board *b = board(c.type == 518 ? 0 : 1);
        si_set_word(SI_W_QCTL, si_word(SI_W_QCTL) & ~2u);   // no interrupts: the driver stays out
        clear_groups();
        set_group(b, c.group, c.status, c.enable);
        set_group(b, c.group2, c.status2, c.enable2);
        si_reg_write(3, c.link_enable);
        bd_raise(b, 0x1000008, c.link_status);
        err_clear();
        EXPECT_EQ(si_raise_board_error(), 0);
        EXPECT_EQ(err_code(), c.code) << c.what;
        err_clear();
        EXPECT_EQ(si_check_board(), c.code == SI_ERR_BOARD || (si_word(SI_W_SUM7) < 0x10000u && si_word(SI_W_SUM8) < 0x10000u)) << c.what;
        si_free_board();
    }
}

// At revision 0x200 every record counts for summary 8, whatever the summary shows; at 0x201 only
// the groups the summary names.  A summary stuck at "group 3" tells the two apart.
TEST_F(card_test, summary_8_at_both_revisions)
{
    start({{518}});
    ASSERT_EQ(si_open(1, 0), 1);
    si_set_word(SI_W_QCTL, si_word(SI_W_QCTL) & ~2u);
    clear_groups();
    set_group(board(), 2, 1u << 9, ~0u);
    bd_faults f;
    bd_faults_default(&f);
    f.stuck_word = SI_W_SUM8;
    f.stuck_mask = 0xffff0000u;
    f.stuck_value = 1u << (16 + 3);
    bd_set_faults(board(), &f);
    for (u32 rev : {0x200u, 0x201u}) {
        card_revision = rev;
        err_clear();
        si_raise_board_error();
        EXPECT_EQ(err_code(), rev == 0x200 ? 305005 : 300012) << rev;
    }
    err_clear();
}

}  // namespace
