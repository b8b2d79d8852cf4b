// Card-level signal tests of the PCI bus, the serial EEPROM, the saved PCI configuration, the FPGA
// configuration and the generic bus.  They address the card opened by the card-begin test through
// its board view: register word n at byte 4n, link word n at 16 MB + 4n, memory word n at 32 MB +
// 4n; registers 0x300-0x3FF mirror the PCI configuration.  Every fault is reported by the names of
// the signals concerned.
#include "pfadiag/diag_card.h"
#include "pfvra/general/err.h"
#include "pfvra/os/os_private.h"
#include "vrant/vrant_ioctl.h"

#include <cstring>
#include <string>

namespace {

// Checks a card's wiring by writing patterns to registers and link words, reading them back and
// turning each differing bit into a signal name. The tests need an open card, which
// diag_card_ready checks, and return 1 for a pass or 0 after a report. The bus tests go from
// coarse to fine: lines that do not move at all end the test before single bits are walked
// through. The configuration save and restore move a 256-byte image between a file named after the
// slot and the card, using os_pci_config_read and os_pci_config_write.
const uint32_t POLL_MS = 2000;

// "PCI_AD3 & PCI_AD7" for the set bits of bad.
std::string bit_names(const char *prefix, uint32_t bad, const char *joint)
{
    // The text stays empty when bad is 0; the joint goes only between names, so 0x88 gives two
    // names and one joint.
    std::string s;
    for (int i = 0; i < 32; i++)
        if (bad & (1u << i)) {
            if (!s.empty())
                s += joint;
            s += prefix + std::to_string(i);
        }
    return s;
}

// Stuck bits: those of the group (whose lines share one fault text) are reported together, the
// others one by one as the prefix and the bit number.  1 when any bit is bad.
int stuck_bits(const char *fn, const char *title, uint32_t bad, uint32_t group, const char *group_text,
               const char *prefix)
{
    // One bad bit of the group is enough for the group text, which is then the only report. With
    // group 0x4, bad 0x5 gives the group text, while bad 0x3 gives the prefix with 0 and the
    // prefix with 1.
    if (bad & group)
        diag_report_error(fn, title, group_text);
    else
        for (int i = 0; i < 32; i++)
            if (bad & (1u << i))
                diag_report_error(fn, title, (prefix + std::to_string(i)).c_str());
    return bad != 0;
}

// Bit i moves to bit 15 - i: 0x0001 becomes 0x8000 and 0x1234 becomes 0x2C48.
uint16_t reverse16(uint16_t v)
{
    uint16_t r = 0;
    for (int i = 0; i < 16; i++)
        if (v & (1u << i))
            r |= (uint16_t)(0x8000u >> i);
    return r;
}

// Polls until cond() holds, at most ms of the clock: 1 when it held.
template <class F>
int poll(F cond, uint32_t ms)
{
    // The condition is tried before the clock is read, so it is tested at least once. The unsigned
    // difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 0x20 ms.
    DWORD start = GetTickCount();
    for (;;) {
        if (cond())
            return 1;
        if (GetTickCount() - start >= ms)
            return 0;
        Sleep(1);
    }
}

// Null stands both for a path that cannot be converted and for a file that cannot be opened. The
// caller closes the file.
FILE *open_host(const char *name, const char *mode)
{
    char host[1024];
    return w32_path_to_host(name, host, sizeof host) ? fopen(host, mode) : nullptr;
}

// A card test's file: "now testing" its opening, then the card and the file; null after the
// error report (the failure text followed by the file's name).
FILE *open_test_file(const char *fn, const char *title, const char *name, const char *mode, const char *failure)
{
    // The card is checked before the file is opened, because mode "wb" would otherwise empty an
    // earlier saved file when no card is there.
    diag_report_testing(fn, "File I/O", (std::string("open ") + name).c_str());
    if (!diag_card_ready(fn, title))
        return nullptr;
    FILE *f = open_host(name, mode);
    if (!f)
        diag_report_error(fn, title, (failure + std::string(name)).c_str());
    return f;
}

// The identity of a configuration: vendor and device (dword 0) and subsystem (dword 11).
int same_card(const uint8_t *a, const uint8_t *b) { return !memcmp(a, b, 4) && !memcmp(a + 0x2C, b + 0x2C, 4); }

}  // namespace

// Both the open flag and the board view are needed, since the tests reach the registers through
// that view.
int diag_card_ready(const char *fn, const char *title)
{
    if (diag.card_open && os_board_view())
        return 1;
    diag_report_error_detailed(fn, title, "No card open");
    return 0;
}

// Copies the configuration in pieces of at most 4 * OS_ANSWER_WORDS bytes, the size of one answer.
// Each request carries the offset, the byte count and the address of the answer. On failure it
// returns 0 with the buffer perhaps partly filled; a length of 0 succeeds without a request.
int os_pci_config_read(uint32_t offset, uint32_t length, void *buffer)
{
    for (uint32_t done = 0; done < length;) {
        uint32_t n = length - done < 4 * OS_ANSWER_WORDS ? length - done : 4 * OS_ANSWER_WORDS;
        os_answer a;
        u32 w[3] = {offset + done, n, a.addr(0)};
        if (!os_board_request(VRANT_GET_PCI_CONTENTS, w, 3))
            return 0;
        memcpy((uint8_t *)buffer + done, a.words(), n);
        done += n;
    }
    return 1;
}

int os_pci_config_write(uint32_t offset, uint32_t length, const void *source)
{
    for (uint32_t done = 0; done < length;) {
        uint32_t n = length - done < 4 * OS_ANSWER_WORDS ? length - done : 4 * OS_ANSWER_WORDS;
        os_answer a;
        // The bytes must be in the answer block before the request is made, as the request takes
        // them from there. If a later piece fails, the earlier ones have already been written and
        // stay.
        memcpy(a.words(), (const uint8_t *)source + done, n);
        u32 w[3] = {offset + done, n, a.addr(0)};
        if (!os_board_request(VRANT_SET_PCI_CONTENTS, w, 3))
            return 0;
        done += n;
    }
    return 1;
}

// Takes the two accepted subsystem IDs as parameters. Identity, stuck bits, walking bits and byte
// enables are tested in this order, and a stage that fails ends the test after its own reports.
int tesk_diag_pcibus(const char *param)
{
    const char *fn = "tesk_diag_pcibus", *title = "PCI bus";
    diag_report_testing(fn, title, "");
    if (!diag_card_ready(fn, title))
        return 0;
    unsigned a = 0, b = 0;
    // %i reads decimal, 0x hexadecimal and octal. An ID that is not given stays 0 and then accepts
    // a card that reads 0.
    sscanf(param, " %i %i", (int *)&a, (int *)&b);
    char text[96];
    uint32_t sub = diag_reg(0x32C / 4);
    if (sub != a && sub != b) {
        snprintf(text, sizeof text, "Unknown Subsystem ID 0x%08X", sub);
        diag_report_error(fn, title, text);
        return 0;
    }
    // The low half is the vendor and the high half the device: 0x00021234 is vendor 0x1234, device
    // 2. Both halves are checked before returning, so two faults give two reports.
    uint32_t id = diag_reg(0x300 / 4);
    int ok = 1;
    if ((id & 0xffffu) != (uint32_t)diag.vendor_id) {
        snprintf(text, sizeof text, "Vendor ID 0x%04X", id & 0xffffu);
        diag_report_error(fn, title, text);
        ok = 0;
    }
    if ((id >> 16) != 2) {
        snprintf(text, sizeof text, "Device ID 0x%04X", id >> 16);
        diag_report_error(fn, title, text);
        ok = 0;
    }
    if (!ok)
        return 0;
    // After zeros are written, a bit that reads 1 is stuck high. One among bits 1-6 or 23-25 gives
    // the group text, and bit 0 gives PCI_AD0.
    diag_set_reg(119, 0);
    if (stuck_bits(fn, title, diag_reg(119), 0x380007Eu, "PCI_AD2, PCI_AD6, PCI_AD23, PCI_AD24, PCI_AD25", "PCI_AD"))
        return 0;
    // The opposite case: after ones are written the complement shows the bits that read 0. The
    // group here is bits 1-9.
    diag_set_reg(136, 0xFFFFFFFFu);
    if (stuck_bits(fn, title, ~diag_reg(136), 0x3FEu, "PCI_AD5, PCI_AD9", "PCI_AD"))
        return 0;
    for (int i = 0; i < 32; i++) {
        uint32_t one = 1u << i;
        diag_set_reg(37, one);
        uint32_t e = diag_reg(37);
        diag_set_reg(37, ~one);
        uint32_t f = diag_reg(37);
        // Each bit is written alone and then as the only 0, so a line that follows a neighbour
        // shows up in either direction. If 0x8 reads back as 0x18, one ^ e is 0x10 and PCI_AD4 is
        // named.
        uint32_t bad = (one ^ e) | (~one ^ f);
        if (bad) {
            diag_report_error(fn, title, bit_names("PCI_AD", bad, " & ").c_str());
            ok = 0;
        }
    }
    if (!ok)
        return 0;
    // 0x19C is the byte address of register 103. Writing one byte must change that byte alone: k =
    // 2 has to give 0x00FF0000. Anything else points to the enable line of byte k.
    for (int k = 0; k < 4; k++) {
        diag_set_reg(103, 0);
        os_view_write8(0x19C + k, 0xFF);
        if (diag_reg(103) != 0xFFu << (8 * k)) {
            snprintf(text, sizeof text, "PCI_CBE%d*", k);
            diag_report_error(fn, title, text);
            ok = 0;
        }
    }
    return ok;
}

int tesk_diag_eeprom(const char *param)
{
    const char *fn = "tesk_diag_eeprom", *title = "IC31";
    diag_report_testing(fn, title, "");
    if (!diag_card_ready(fn, title))
        return 0;
    unsigned short want[3] = {0, 0, 0};
    // The three expected words come from the parameter text; one that is missing is expected to be
    // 0.
    sscanf(param, " %hi %hi %hi", (short *)&want[0], (short *)&want[1], (short *)&want[2]);
    // The words stand in the configuration registers with their bits reversed, hence reverse16
    // before comparing. The low seven bits of the second are masked off and become its top seven,
    // so 0x0080 compares as 0x0100 and the expected word cannot exceed 0x01FF.
    uint32_t lo = (diag_reg(0x33C / 4) >> 16) & 0xffu, hi = (diag_reg(0x33C / 4) >> 24) & 0xffu;
    uint16_t got[3] = {(uint16_t)(hi << 8 | lo), (uint16_t)(diag_reg(0x338 / 4) & 0xFF80u),
                       (uint16_t)(diag_reg(0x338 / 4) >> 16)};
    int ok = 1;
    for (int k = 0; k < 3; k++) {
        uint16_t r = reverse16(got[k]);
        if (r != want[k]) {
            char text[32];
            // The words are reported as numbers 2 to 4, not 0 to 2.
            snprintf(text, sizeof text, "Word[%d]=0x%04X", k + 2, r);
            diag_report_error(fn, title, text);
            ok = 0;
        }
    }
    return ok;
}

int tesk_diag_power_save(const char *)
{
    const char *fn = "tesk_diag_power_save", *title = "PCI save configuration";
    char name[32];
    snprintf(name, sizeof name, "pow%d.pci", diag_selected_slot());
    FILE *f = open_test_file(fn, title, name, "wb", "Can't open file for writing: ");
    if (!f)
        return 0;
    uint8_t cfg[256];
    // The file is already created at this point, so a failed read leaves it empty;
    // tesk_diag_power_restore refuses such a file.
    int ok = os_pci_config_read(0, 256, cfg);
    if (!ok) {
        err_clear();
        diag_report_error(fn, title, "Couldn't read from PCI config space");
    } else if (fwrite(cfg, 1, 256, f) != 256) {
        diag_report_error(fn, title, "Couldn't write to file");
        ok = 0;
    }
    // Buffered data may reach the disk only on closing, so a failure here is a write failure. It
    // is reported only if nothing was reported before.
    if (fclose(f) != 0 && ok) {
        diag_report_error(fn, title, "Couldn't write to file");
        ok = 0;
    }
    return ok;
}

// Only a whole configuration saved from a card of the same identity is written back: a short or
// foreign file would leave the card unusable.
int tesk_diag_power_restore(const char *param)
{
    const char *fn = "tesk_diag_power_restore", *title = "PCI configuration";
    int slot = 0;
    sscanf(param, " %i", &slot);
    // The number picks only the file: 2 reads pow2.pci, and 0 or no number takes the selected
    // slot. The data goes to the open card in either case.
    if (slot == 0)
        slot = diag_selected_slot();
    char name[32];
    snprintf(name, sizeof name, "pow%d.pci", slot);
    diag_report_testing(fn, title, name);
    if (!diag_card_ready(fn, title))
        return 0;
    FILE *f = open_host(name, "rb");
    if (!f) {
        diag_report_error(fn, title, (std::string("Missing file: ") + name).c_str());
        return 0;
    }
    // The buffer has one byte more than a configuration, so a longer file reads as 257 bytes and
    // is refused instead of being cut to fit.
    uint8_t cfg[257], now[256];
    size_t n = fread(cfg, 1, sizeof cfg, f);
    fclose(f);
    if (n == 0) {
        diag_report_error(fn, title, "File empty");
        return 0;
    }
    if (n != 256) {
        diag_report_error(fn, title, (std::string("Not a saved configuration: ") + name).c_str());
        return 0;
    }
    // The card's present identity is read before anything is written. If it cannot be read, the
    // restore is refused with the same report.
    if (!os_pci_config_read(0, 256, now) || !same_card(cfg, now)) {
        err_clear();
        diag_report_error(fn, title, (std::string("Saved for another card: ") + name).c_str());
        return 0;
    }
    if (!os_pci_config_write(0, 256, cfg)) {
        err_clear();
        diag_report_error(fn, title, "Couldn't write to PCI config space");
        return 0;
    }
    diag_set_reg(0xD8 / 4, 0x8000);
    diag_set_reg(0xD8 / 4, 0);
    return 1;
}

int tesk_diag_configure(const char *param)
{
    const char *fn = "tesk_diag_configure", *title = "Generic bus";
    int n = 0;
    // The number becomes a letter: 3 gives 'a' + 2 = 'c' and the file zamo2c.rbf. The range 1 to
    // 26 keeps it between a and z.
    if (sscanf(param, " %i", &n) != 1 || n < 1 || n > 26) {
        diag_report_error(fn, title, "Incorrect parameters");
        return 0;
    }
    char name[32];
    snprintf(name, sizeof name, "zamo2%c.rbf", 'a' + n - 1);
    FILE *f = open_test_file(fn, title, name, "rb", "Missing file: ");
    if (!f)
        return 0;
    diag_report_testing(fn, title, "GEN_RDY*");
    const char *fault = nullptr;
    // Register 5 starts the device over. The value is below 0x40000000 only when bits 31 and 30 of
    // register 61 are both 0; after register 5 is released, bit 31 must rise before data may be
    // sent.
    diag_set_reg(5, 1);
    if (!poll([] { return diag_reg(61) < 0x40000000u; }, POLL_MS))
        fault = "NCONFIG, CONF_DONE, NSTATUS";
    if (!fault) {
        diag_set_reg(5, 0);
        if (!poll([] { return (diag_reg(61) & 0x80000000u) != 0; }, POLL_MS))
            fault = "NCONFIG, NSTATUS";
    }
    if (!fault) {
        int c;
        while ((c = fgetc(f)) != EOF)
            for (int j = 0; j < 8; j++) {
                // Each byte goes out lowest bit first, one link write per bit. The bit stands at
                // bit 2 of the value and, as link words are four bytes apart, of the byte address
                // too. For 0xA5 the first write puts 0x294 in word 0xA5 and the second 0x148 in
                // word 0x52.
                uint32_t v = (uint32_t)c >> j;
                diag_set_link(v, 4 * v);
            }
        // One more clock per poll until the device says it is done.
        DWORD start = GetTickCount();
        int done = 0;
        for (uint32_t k = 0; !(done = (diag_reg(61) & 0x40000000u) != 0); k++) {
            // The clock is read only every 256th round, so most rounds cost just the status read
            // and the clocking write.
            if ((k & 255) == 255) {
                if (GetTickCount() - start >= POLL_MS)
                    break;
                Sleep(1);
            }
            diag_set_link(0, 0);
        }
        if (!done)
            fault = "GEN_AD2, DATA0, DCLK, CONF_DONE";
        else
            for (int k = 0; k < 20; k++)
                diag_set_link(0, 0);
    }
    fclose(f);
    if (fault)
        diag_report_error(fn, title, fault);
    // Register 5 is left at 256 only after success; a failed configuration leaves it at 0.
    diag_set_reg(5, fault ? 0 : 256);
    return !fault;
}

int tesk_diag_genericbus(const char *)
{
    const char *fn = "tesk_diag_genericbus", *title = "Generic bus";
    // The mask covers bits 0-15, 22 and 23; other bits of a link word are ignored in the
    // comparisons.
    const uint32_t MASK = 0xC0FFFFu;
    const char *FIRST = "ZAMO_RESET*, GEN_WE*, GEN_RDY*, GEN_AD2, GEN_AD3, GEN_AD4";
    diag_report_testing(fn, title, "GEN_CLK, GEN_AS*");
    if (!diag_card_ready(fn, title))
        return 0;
    diag_set_reg(0, diag_reg(0) | 0x800u);
    // The bits cleared in register 3 are the same three that are later watched in register 2.
    diag_set_reg(3, diag_reg(3) & ~(0x4u | 0x200u | 0x1000000u));
    // Stuck high, then stuck low: lines 2-4 together name the reset, write and ready lines.
    const char *EACH = "ZAMO_RESET*, GEN_WE*, GEN_RDY*, GEN_AD";
    if (stuck_bits(fn, title, diag_link(0) & MASK, 0x1Cu, FIRST, EACH) ||
        stuck_bits(fn, title, ~diag_link(7) & MASK, 0x1Cu, FIRST, EACH))
        return 0;
    // Word 7 has just read as ones and must read as zeros after this write. If the ones are still
    // there, the write did not arrive, which points to the write line.
    diag_set_link(7, MASK);
    if (diag_link(7) & MASK) {
        diag_report_error(fn, title, "GEN_WE*");
        return 0;
    }
    int ok = 1;
    for (int i = 0; i < 32; i++) {
        uint32_t one = 1u << i;
        if (!(MASK & one))
            continue;
        diag_set_link(0, one);
        uint32_t e = diag_link(0);
        diag_set_link(0, ~one);
        uint32_t f = diag_link(0);
        // As on the PCI bus, each bit is written alone and then inverted, but both comparisons are
        // limited to MASK. The loop goes on after a fault so that later bits are reported too.
        uint32_t bad = ((one ^ e) & MASK) | ((~one & MASK) ^ (f & MASK));
        if (bad) {
            diag_report_error(fn, title, bit_names("GEN_AD", bad, " & ").c_str());
            ok = 0;
        }
    }
    if (!ok)
        return 0;
    // drive is written to link word 4 to make the card raise bit in register 2.
    struct line {
        uint32_t bit, drive;
        const char *name;
    };
    const line LINES[3] = {{0x1000000u, 0x2000u, "GEN_INT*"}, {0x200u, 0x1000u, "GEN_EXP*"}, {0x4u, 0x800u, "GEN_ERR*"}};
    for (const line &l : LINES) {
        // With the drive off, writing the bit to register 2 must leave it clear; with the drive on
        // it must read set. A line stuck either way fails one of the two reads. The first bad line
        // ends the loop, and the drive is switched off after it in every case.
        diag_set_link(4, 0);
        diag_set_reg(2, l.bit);
        int clear = !(diag_reg(2) & l.bit);
        diag_set_link(4, l.drive);
        if (!clear || !(diag_reg(2) & l.bit)) {
            diag_report_error(fn, title, l.name);
            ok = 0;
            break;
        }
    }
    diag_set_link(4, 0);
    if (!ok)
        return 0;
    // A single byte is written to the link, and bits 12 and 13 of link word 4 tell which enable
    // was seen: 0x1000 for byte 0, 0x2000 for byte 1. Each status must be read before the next
    // byte is written.
    os_view_write8(DIAG_LINK, 0);
    int be0 = (diag_link(4) & 0x3000u) == 0x1000u;
    os_view_write8(DIAG_LINK + 1, 0);
    int be1 = (diag_link(4) & 0x3000u) == 0x2000u;
    if (!be0 || !be1) {
        diag_report_error(fn, title, "GEN_BE0*, GEN_BE1*");
        return 0;
    }
    return 1;
}
