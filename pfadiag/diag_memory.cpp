// Card-level tests of the card's SDRAM, the copier connector with a loop-back plug, the LVDS pairs
// of the copier link and the video bus.  Faults name signals and connector pins ("ZLV_COMN%d").
#include "pfadiag/diag_card.h"

#include <string>

namespace {

std::string join(const std::string &a, const std::string &b, const char *joint)
{
    // The first piece goes in without the joint, so callers can start from an empty string and
    // never get a leading separator.
    return a.empty() ? b : a + joint + b;
}

// Memory works when a word changes on being written its complement.
int memory_answers(void)
{
    // The test is only that the word changed, not that it equals the complement, so memory with
    // one stuck data line still passes here and is named later by the M_DATA check. Word 7 is left
    // overwritten.
    uint32_t v = diag_mem(7);
    diag_set_mem(7, ~v);
    return diag_mem(7) != v;
}

void pulses(int n)
{
    // Bit 3 of link word 5 starts and ends low, giving n full low-high-low pulses. Each write
    // replaces the whole word, so nothing else set in word 5 survives a call.
    diag_set_link(5, 0);
    for (int k = 0; k < n; k++) {
        diag_set_link(5, 8);
        diag_set_link(5, 0);
    }
}

void video_mode(uint32_t v)
{
    diag_set_reg(0x80 / 4, v);
    pulses(3);
}

void video_reset(void)
{
    // Ends with the mode register and link word 4 both zero, so a check that follows must set its
    // own mode and outputs again.
    diag_set_reg(0x90 / 4, 0);
    diag_set_link(4, 32);
    pulses(256);
    video_mode(0);
    diag_set_link(4, 0);
}

void video_send(uint8_t v)
{
    // The byte goes into lane 1 of memory word 0 before the registers that start the transfer are
    // written. The closing pulses clock it, so the bus state is meaningful only after this
    // returns.
    os_view_write8(DIAG_MEMORY + 1, v);
    video_mode(0x80000002u);
    diag_set_reg(0x94 / 4, 1);
    diag_set_reg(0x90 / 4, 0x2F000001u);
    pulses(3);
}

// Drives an output line low and high; the input must follow it (or its inverse).
int line_check(uint32_t out_word, int out_bit, uint32_t in_word, int in_bit, int n, int inverted)
{
    // Writes replace the whole output word, so its other outputs go low. Callers driving word 5
    // must pass n as 0, because pulses() writes that same word and would overwrite the line under
    // test.
    diag_set_link(out_word, 0);
    if (n)
        pulses(n);
    uint32_t r = diag_link(in_word);
    // Flipping the word lets one test serve both senses. With inverted set and in_bit 4, a low
    // output must read back 0x10, which the flip turns into a clear bit. After the output goes
    // high the flip applies to the direct case instead.
    if (inverted)
        r = ~r;
    if (r & (1u << in_bit))
        return 0;
    diag_set_link(out_word, 1u << out_bit);
    if (n)
        pulses(n);
    r = diag_link(in_word);
    if (!inverted)
        r = ~r;
    return !(r & (1u << in_bit));
}

// Both bits are in link word 4. Each pin number is the first of two neighbouring connector pins,
// so 62 stands for 62 and 63.
struct loop_pair {
    const char *out;
    int out_bit, out_pin;
    const char *in;
    int in_bit, in_pin;
};
// ZLV_BI* appears twice because one output is checked against two inputs.
const loop_pair LOOP_PAIRS[5] = {
    {"ZLV_CPRDY*", 6, 66, "ZLV_DPRDY*", 6, 66}, {"ZLV_SRR*", 9, 62, "ZLV_CRR*", 9, 64},
    {"ZLV_CMD*", 8, 58, "ZLV_STS*", 8, 60},     {"ZLV_BI*", 10, 48, "ZLV_PSYNC*", 11, 54},
    {"ZLV_BI*", 10, 48, "ZLV_LSYNC*", 10, 52},
};

// Signal i of a group is bit first + i of the link word and uses connector pins pin + 2i and pin +
// 2i + 1. The mode goes to link word 6 before the group is driven.
struct lvds_group {
    const char *label;
    uint32_t mode, word;
    int bits, first;
    const char *a, *b;
    int pin;
};
const lvds_group LVDS_GROUPS[5] = {
    {" (red)  ", 73, 1, 8, 0, "ZLV_RP_BS", "ZLV_GP_RS", 0},
    {" (green)", 146, 1, 8, 8, "ZLV_GP_RS", "ZLV_BP_GS", 16},
    {" (blue) ", 292, 2, 8, 0, "ZLV_BP_GS", "ZLV_RP_BS", 32},
    {"", 72, 5, 1, 0, "ZLV_VCLKP", "ZLV_VCLKS", 50},
    {"", 72, 4, 1, 7, "ZLV_LEP*", "ZLV_LES*", 56},
};

// For the green group and i = 3 this gives "ZLV_GP_RS3, ZLV_BP_GS3, ZLV_COMN22, ZLV_COMN23".
// One-bit groups carry no index in their signal names.
std::string lvds_fault(const lvds_group &g, int i)
{
    char text[128];
    if (g.bits == 1)
        snprintf(text, sizeof text, "%s, %s, ZLV_COMN%d, ZLV_COMN%d", g.a, g.b, g.pin, g.pin + 1);
    else
        snprintf(text, sizeof text, "%s%d, %s%d, ZLV_COMN%d, ZLV_COMN%d", g.a, i, g.b, i, g.pin + 2 * i,
                 g.pin + 2 * i + 1);
    return text;
}

}  // namespace

// Runs from the coarsest fault to the finest: does memory answer at all, then address lines, data
// lines and byte lanes. Each stage returns on failure, since its faults would make the later
// stages blame the wrong signals.
int tesk_diag_localmem(const char *param)
{
    const char *fn = "tesk_diag_localmem", *title = "SDRAM";
    diag_report_testing(fn, title, "");
    if (!diag_card_ready(fn, title))
        return 0;
    // Values absent from the parameter stay 0, and a size s of 0 skips the address-line loop. %i
    // accepts both decimal and 0x notation.
    unsigned s = 0, m = 0, d = 0;
    sscanf(param, " %i %i %i", (int *)&s, (int *)&m, (int *)&d);
    diag_set_reg(19, 0);
    diag_set_reg(16, m);
    diag_set_reg(20, d);
    if (!memory_answers()) {
        // The latency sits in bits 7 and 8 of d. If d holds 3 (0x180), the retries use 0x100 and
        // then 0x80. A setting that works is only reported as a hint, and the test still fails.
        for (uint32_t lat = 3; lat >= 1; lat--) {
            uint32_t d2 = (d & ~0x180u) | (lat << 7);
            if (d2 == d)
                continue;
            diag_set_reg(20, d2);
            if (memory_answers()) {
                char text[64];
                snprintf(text, sizeof text, "CAS latency=%u (try dcfg=0x%08X)", lat, d2);
                diag_report_error(fn, title, text);
                return 0;
            }
        }
        diag_report_error(fn, title, "SDRAM_CLK, M_CKE, WE*, CAS*, RAS*, CS0*, CS1*, M_ADDR[11:0]");
        return 0;
    }
    // Address lines: a write at a single-bit address must not reach address 0 (and the same from
    // the top of the memory down).
    uint32_t c = ((d >> 26) & 7u) + 6, r = (d >> 29) + 6, b1 = ((d >> 19) & 7u) + 5, b2 = ((d >> 22) & 7u) + 5;
    uint32_t lines = 0;
    int cs0 = 0, cs1 = 0, bad_any = 0;
    // k is a byte-address bit. It starts at 2 because bits 0 and 1 select a byte inside a word,
    // which the lane check at the end covers.
    for (uint32_t k = 2; k < 32 && (1u << k) < s; k++) {
        diag_set_mem(0, 0);
        // The value read back is the reference, not the 0 written, so a stuck data line is not
        // mistaken for an address fault.
        uint32_t v0 = diag_mem(0);
        diag_set_mem((1u << k) / 4, 0xFFFFFFFFu);
        int bad = diag_mem(0) != v0;
        uint32_t top = (s - 1) / 4;
        diag_set_mem(top, 0);
        uint32_t v1 = diag_mem(top);
        // Clearing one bit of the top address catches a line stuck high, which the write near
        // address 0 cannot show. With s = 0x400000 and k = 4, the top word is 0xFFFFF and the word
        // written is 0xFFFFB.
        diag_set_mem(((s - 1) & ~(1u << k)) / 4, 0xFFFFFFFFu);
        bad |= diag_mem(top) != v1;
        if (!bad)
            continue;
        bad_any = 1;
        uint32_t w = 1u << (k - 2);
        for (uint32_t i = 0; i < c && i < 32; i++)
            if (i != b1 && i != b2 && (w & (1u << i)))
                lines |= 1u << i;
        lines |= 1u << b1;
        for (uint32_t j = 0; j < r && c + j + 1 < 32; j++)
            if (j != b1 && (w & (1u << (c + j + 1))))
                lines |= 1u << j;
        lines |= 1u << b2;
        // Word-address bits from hi up to 20 count towards the second chip select, and only if m
        // has 0x800 set. With c = 8 and r = 11, hi is 20, so just k = 22 qualifies; other faults
        // count as CS0*.
        uint32_t hi = c + r + 1;
        uint32_t upper = hi < 32 ? w >> hi : 0;
        if (hi < 21)
            upper &= (1u << (21 - hi)) - 1;
        if ((m & 0x800u) && upper)
            cs1 = 1;
        else
            cs0 = 1;
    }
    if (bad_any) {
        std::string text;
        for (int i = 0; i < 12; i++)
            if (lines & (1u << i))
                text = join(text, "M_ADDR" + std::to_string(i), ", ");
        if (cs0)
            text = join(text, "CS0*", ", ");
        if (cs1)
            text = join(text, "CS1*", ", ");
        diag_report_error(fn, title, text.c_str());
        return 0;
    }
    int ok = 1;
    for (int i = 0; i < 32; i++) {
        uint32_t one = 1u << i;
        diag_set_mem(0, one);
        uint32_t a = diag_mem(0);
        diag_set_mem(0, ~one);
        uint32_t b = diag_mem(0);
        if (!(a & one) || (b & one)) {
            diag_report_error(fn, title, ("M_DATA" + std::to_string(i)).c_str());
            ok = 0;
        }
    }
    if (!ok)
        return 0;
    // A byte write must change its own lane and leave the other three at zero: for k = 2 the word
    // must read 0x00FF0000.
    for (int k = 0; k < 4; k++) {
        diag_set_mem(0, 0);
        os_view_write8(DIAG_MEMORY + k, 0xFF);
        if (diag_mem(0) != 0xFFu << (8 * k)) {
            diag_report_error(fn, title, ("DOM" + std::to_string(k)).c_str());
            ok = 0;
        }
    }
    return ok;
}

int tesk_diag_loop(const char *)
{
    const char *fn = "tesk_diag_loop", *title = "Loop-back plug";
    diag_report_testing(fn, title, "");
    if (!diag_card_ready(fn, title))
        return 0;
    int ok = 1;
    for (const loop_pair &p : LOOP_PAIRS) {
        uint32_t in = 1u << p.in_bit;
        diag_set_link(4, 0);
        int low = 0, high = 0;
        // The loop condition does the work: it rereads the input up to 1000 times and stops at the
        // first low reading, giving the line time to settle. The high phase below works the same
        // way.
        for (int k = 0; k < 1000 && !(low = !(diag_link(4) & in)); k++) {
        }
        diag_set_link(4, 1u << p.out_bit);
        for (int k = 0; k < 1000 && !(high = (diag_link(4) & in) != 0); k++) {
        }
        if (low && high)
            continue;
        ok = 0;
        // Pins are listed lowest first. A pair on 62 and 64 names 62 to 65, while one with both
        // ends on 66 names just 66 and 67.
        int lo = p.out_pin < p.in_pin ? p.out_pin : p.in_pin, hi = p.out_pin < p.in_pin ? p.in_pin : p.out_pin;
        char text[160];
        int n = snprintf(text, sizeof text, "%s, %s, ZLV_COMN%d, ZLV_COMN%d", p.out, p.in, lo, lo + 1);
        if (hi != lo)
            snprintf(text + n, sizeof text - n, ", ZLV_COMN%d, ZLV_COMN%d", hi, hi + 1);
        diag_report_error(fn, title, text);
    }
    diag_set_link(4, 0);
    return ok;
}

int tesk_diag_txrx(const char *)
{
    const char *fn = "tesk_diag_txrx";
    diag_report_testing(fn, "LVDS", "");
    if (!diag_card_ready(fn, "LVDS"))
        return 0;
    int ok = 1;
    for (const lvds_group &g : LVDS_GROUPS) {
        std::string title = std::string("LVDS") + g.label;
        // For the green group m is 0xFF and field is 0xFF00.
        uint32_t m = (1u << g.bits) - 1, field = m << g.first;
        diag_set_link(6, g.mode);
        diag_set_link(g.word, 0);
        uint32_t got = (diag_link(g.word) >> g.first) & m;
        for (int i = 0; i < g.bits; i++)
            if (got & (1u << i)) {
                diag_report_error(fn, title.c_str(), lvds_fault(g, i).c_str());
                ok = 0;
            }
        diag_set_link(g.word, field);
        got = (diag_link(g.word) >> g.first) & m;
        for (int i = 0; i < g.bits; i++)
            if (!(got & (1u << i))) {
                diag_report_error(fn, title.c_str(), lvds_fault(g, i).c_str());
                ok = 0;
            }
        // All-zero and all-one patterns cannot reveal two lines joined together, so a single one
        // and then a single zero walk through the group. If red bits 0 and 1 are joined so that
        // either pulls both high, k = 0 reads 0x03 and 0xFF, bad becomes 0x03, and both are named
        // in one report. A one-bit group has no neighbour to check.
        for (int k = 0; g.bits > 1 && k < g.bits; k++) {
            uint32_t one = 1u << k;
            diag_set_link(g.word, one << g.first);
            uint32_t e = (diag_link(g.word) >> g.first) & m;
            diag_set_link(g.word, (~one & m) << g.first);
            uint32_t f = (diag_link(g.word) >> g.first) & m;
            uint32_t bad = (e ^ one) | (f ^ (~one & m));
            std::string text;
            for (int i = 0; i < g.bits; i++)
                if (bad & (1u << i))
                    text = join(text, lvds_fault(g, i), " & ");
            if (!text.empty()) {
                diag_report_error(fn, title.c_str(), text.c_str());
                ok = 0;
            }
        }
        diag_set_link(6, 0);
    }
    return ok;
}

int tesk_diag_videobus(const char *)
{
    const char *fn = "tesk_diag_videobus", *title = "Video bus";
    diag_report_testing(fn, title, "");
    if (!diag_card_ready(fn, title))
        return 0;
    auto fail = [&](const char *text) {
        diag_report_error(fn, title, text);
        return 0;
    };
    // This is the line pulses() toggles, so it is proved first; every later check depends on those
    // pulses.
    if (!line_check(5, 3, 5, 3, 0, 0))
        return fail("IC8(VELM_V_CLK), IC8(MASTER_CLK)");
    video_mode(0x80000202u);
    if (!line_check(5, 3, 5, 4, 0, 1))
        return fail("VCLK_IN, VCLK_OUT");
    video_mode(0x80000102u);
    if (!line_check(4, 4, 5, 4, 1, 1))
        return fail("V_CLK_EN_IN*");
    video_reset();
    // Bit 5 of link word 4 must read low after a reset, high once a byte is sent, still high after
    // another pulse, and low again after 32 is written and pulsed. The fault is held back so that
    // the reset below runs before returning.
    const char *fault = nullptr;
    if (diag_link(4) & 0x20u) {
        fault = "V_RDY*";
    } else {
        video_send(0);
        if (!(diag_link(4) & 0x20u)) {
            fault = "V_RDY*";
        } else {
            pulses(1);
            int held = (diag_link(4) & 0x20u) != 0;
            diag_set_link(4, 32);
            pulses(1);
            if (!held || (diag_link(4) & 0x20u))
                fault = "V_DATA_EN_IN*";
        }
    }
    video_reset();
    if (fault)
        return fail(fault);
    video_mode(0x80000002u);
    if (!line_check(4, 5, 4, 4, 1, 0))
        return fail("V_DATA_EN_OUT*");
    video_reset();
    diag_set_link(6, 1024);
    int ok = 1;
    for (int i = 0; i < 8; i++) {
        uint8_t one = (uint8_t)(1u << i);
        video_send(one);
        diag_set_link(4, 32);
        pulses(1);
        // Both reads take bits 8 to 15 of link word 2. For i = 2 the byte 0x04 must come back,
        // then 0xFB, whose complement is again 0x04, so the line is seen in both states.
        int good = os_view_read8(DIAG_LINK + 9) == one;
        video_send((uint8_t)~one);
        diag_set_link(4, 32);
        pulses(1);
        good = good && (uint8_t)~(diag_link(2) >> 8) == one;
        if (!good) {
            diag_report_error(fn, title, ("V_DATA" + std::to_string(i)).c_str());
            ok = 0;
        }
    }
    video_reset();
    diag_set_link(6, 0);
    if (!ok)
        return 0;
    diag_set_reg(53, 8);
    // These lines read back inverted: for c = 1, link bit 6 must be 1 while register bit 5 is
    // clear, and 0 once it is set.
    for (int c = 0; c < 3; c++) {
        diag_set_reg(53, diag_reg(53) & ~0x7F0u);
        int set = (diag_link(5) >> (c + 5)) & 1;
        diag_set_reg(53, diag_reg(53) | (1u << (c + 4)));
        int cleared = !((diag_link(5) >> (c + 5)) & 1);
        if (!set || !cleared) {
            diag_report_error(fn, title, c < 2 ? ("DIAG_D" + std::to_string(c)).c_str() : "DIAG_I");
            ok = 0;
        }
    }
    // 2032 is 0x7F0, so bits 4 to 10 are left set and bit 3 is cleared.
    diag_set_reg(53, 2032);
    return ok;
}
