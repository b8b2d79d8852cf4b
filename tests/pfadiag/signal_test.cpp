// Card-level tests on the simulated board: each passes on a good board and names the failing
// signals under each injected fault.
#include "tests/pfadiag/card_rig.h"

namespace {

// One injected fault and the report it must cause. A function pointer can hold only a lambda
// without captures, so each case writes its masks and values inside the lambda and takes the board
// as an argument.
struct fault_case {
    const char *name;
    void (*inject)(bd_board *b);
    // Just the text between the parentheses; run_cases adds the title and compares the whole line,
    // so the order and spacing of the signal names count.
    const char *first_error;   // the first error line's detail
    size_t errors;             // how many error lines
};

// Splits at each newline and drops whatever follows the last one, so a report counts when it ends
// in a newline: "a\nb\n" gives two entries, "a\nb" one and empty text none.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Holds the masked bits of one board word at the levels in value: mask 0x10400 with the same value
// holds bits 10 and 16 high, mask 0x20 with value 0 holds bit 5 low. It starts from the defaults,
// so a second call replaces the first fault.
void stuck(bd_board *b, uint32_t word, uint32_t mask, uint32_t value)
{
    bd_faults f;
    bd_faults_default(&f);
    f.stuck_word = word;
    f.stuck_mask = mask;
    f.stuck_value = value;
    bd_set_faults(b, &f);
}

// Resets both fault sets, since a case may have used stuck() or line_fault() and the two are set
// through separate calls.
void clear_faults(bd_board *b)
{
    bd_faults f;
    bd_faults_default(&f);
    bd_set_faults(b, &f);
    bd_line_faults lf{};
    bd_set_line_faults(b, &lf);
}

// The structure is zeroed before the callback fills it, so a field left alone means no fault, and
// each call replaces the earlier line faults.
template <class F>
void line_fault(bd_board *b, F set)
{
    bd_line_faults f{};
    set(f);
    bd_set_line_faults(b, &f);
}

}  // namespace

class signal_test : public card_rig {
protected:
    void SetUp() override
    {
        card_rig::SetUp();
        diag.detail = 1;
        begin();
    }
    // The test passes on the good board, then fails under each fault with the texts given.
    void run_cases(int (*fn)(const char *), const char *param, const std::string &title,
                   const std::vector<fault_case> &cases)
    {
        // Proves the parameters right before a fault goes in; otherwise a failure below could come
        // from the set-up.
        auto good = check(fn, param);
        EXPECT_EQ(good.first, 1) << good.second;
        for (const fault_case &c : cases) {
            c.inject(board);
            auto got = check(fn, param);
            clear_faults(board);
            EXPECT_EQ(got.first, 0) << c.name;
            auto l = lines(got.second);
            EXPECT_EQ(l.size(), c.errors) << c.name << "\n" << got.second;
            // Each row expects at least one line, so an empty report has already failed the count
            // above; the guard keeps l[0] from reading an empty vector.
            if (!l.empty()) {
                EXPECT_EQ(l[0], "Error in '" + title + "' (" + c.first_error + ")") << c.name;
            }
        }
    }
    // Loads the test design through the generic bus.
    void configure()
    {
        // The call without a buffer returns the design's size, the second one fills a string of
        // that length.
        std::string bytes(bd_test_design(518, nullptr, 0), '\0');
        bd_test_design(518, (uint8_t *)bytes.data(), (uint32_t)bytes.size());
        // The parameter picks the file: 1 reads zamo2a.rbf, 2 zamo2b.rbf and 3 zamo2c.rbf.
        put("zamo2a.rbf", bytes);
        auto r = check(tesk_diag_configure, " 1\n");
        // A fatal assertion leaves configure() but not the test that called it, which then carries
        // on without a loaded design.
        ASSERT_EQ(r.first, 1) << r.second;
        ASSERT_EQ(bd_test_design_loaded(board), 1);
        EXPECT_EQ(bd_word(board, 5), 256u);
    }
};

TEST_F(signal_test, pci_bus)
{
    // The board's own id is 0x02060000, so the good run matches the second parameter. Bits 10 and
    // 16 (0x10400) give two lines, while bit 2 (0x4) is reported in one line with the rest of its
    // group.
    run_cases(tesk_diag_pcibus, " 0x02070000 0x02060000\n", "PCI bus",
              {
                  {"stuck high in the group", [](bd_board *b) { stuck(b, 119, 0x4, 0x4); },
                   "PCI_AD2, PCI_AD6, PCI_AD23, PCI_AD24, PCI_AD25", 1},
                  {"stuck high", [](bd_board *b) { stuck(b, 119, 0x10400, 0x10400); }, "PCI_AD10", 2},
                  {"stuck low in the group", [](bd_board *b) { stuck(b, 136, 0x20, 0); }, "PCI_AD5, PCI_AD9", 1},
                  {"stuck low", [](bd_board *b) { stuck(b, 136, 0x10000, 0); }, "PCI_AD16", 1},
                  {"walking one", [](bd_board *b) { stuck(b, 37, 0x80000000u, 0); }, "PCI_AD31", 32},
                  {"byte enable", [](bd_board *b) { line_fault(b, [](bd_line_faults &f) { f.reg_lane_dead = 4; }); },
                   "PCI_CBE2*", 1},
              });
    // Another maker's vendor id is reported with the card's.
    diag.vendor_id = 0x1234;
    EXPECT_EQ(check(tesk_diag_pcibus, " 0x02060000 0\n").second, "Error in 'PCI bus' (Vendor ID 0x1DA2)\n");
    // Put back before the next check, which would otherwise report the vendor id again.
    diag.vendor_id = VRANT_PCI_VENDOR;
    // Neither accepted subsystem: reported, and no later step runs.
    stuck(board, 119, 0x4, 0x4);
    // The held bit 2 gives a data line error in the first case above. The full text is compared
    // here, so its absence shows that the check ended at the subsystem id.
    auto r = check(tesk_diag_pcibus, " 1 2\n");
    EXPECT_EQ(r.second, "Error in 'PCI bus' (Unknown Subsystem ID 0x02060000)\n");
}

TEST_F(signal_test, eeprom_words_are_bit_reversed)
{
    uint8_t one[2] = {0x01, 0x00};
    ASSERT_EQ(bd_pci_write(board, 0x3E, one, 2), 2u);   // word 2: 0x0001 in the mirror
    uint32_t d14 = bd_word(board, 206);
    // Moves bit i to bit 15 - i and ignores everything above bit 15: 0x0080 becomes 0x0100 and
    // 0x5C00 becomes 0x003A.
    auto rev = [](uint32_t v) {
        uint32_t r = 0;
        for (int i = 0; i < 16; i++)
            if (v & (1u << i))
                r |= 0x8000u >> i;
        return r;
    };
    char param[64];
    snprintf(param, sizeof param, " 0x8000 0x%X 0x%X\n", rev(d14 & 0xFF80u), rev(d14 >> 16));
    EXPECT_EQ(check(tesk_diag_eeprom, param).first, 1);
    // All three values are wrong: the check goes on after a mismatch and gives one line per word.
    // A zero parameter is compared like any other and doesn't skip its word.
    auto r = check(tesk_diag_eeprom, " 0x8001 0 0\n");
    EXPECT_EQ(r.first, 0);
    char want[200];
    snprintf(want, sizeof want, "Error in 'IC31' (Word[2]=0x8000)\nError in 'IC31' (Word[3]=0x%04X)\nError in 'IC31' (Word[4]=0x%04X)\n",
             rev(d14 & 0xFF80u), rev(d14 >> 16));
    EXPECT_EQ(r.second, want);
}

TEST_F(signal_test, pci_configuration_save_and_restore)
{
    uint8_t before[256], now[256];
    bd_pci_read(board, 0, before, 256);
    // With no number given the configuration goes to pow1.pci, and the restore with 0 below reads
    // it back.
    EXPECT_EQ(check(tesk_diag_power_save, "\n").first, 1);
    std::ifstream in(host("pow1.pci"), std::ios::binary);
    std::string saved((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(saved.size(), 256u);
    EXPECT_EQ(memcmp(saved.data(), before, 256), 0);
    uint8_t line[2] = {0x0A, 0x02};
    // Changes two configuration bytes, so that a restore which wrote nothing would fail the
    // comparison.
    bd_pci_write(board, 0x3C, line, 2);
    // A non-zero marker; without it the zero read after the restore would prove nothing.
    bd_set_word(board, 53, 0x1234);
    EXPECT_EQ(check(tesk_diag_power_restore, " 0\n").first, 1);
    bd_pci_read(board, 0, now, 256);
    EXPECT_EQ(memcmp(now, before, 256), 0);
    EXPECT_EQ(bd_word(board, 53), 0u);   // the board was reset
    // The order of the rows matters: the first runs while pow7.pci doesn't exist, then each put()
    // replaces its contents.
    struct row {
        const char *file, *bytes, *error;
    } rows[] = {
        {nullptr, nullptr, "Missing file: pow7.pci"},
        {"pow7.pci", "", "File empty"},
        {"pow7.pci", "short", "Not a saved configuration: pow7.pci"},
    };
    for (const row &r : rows) {
        if (r.file)
            put(r.file, r.bytes);
        auto got = check(tesk_diag_power_restore, " 7\n");
        EXPECT_EQ(got.first, 0);
        EXPECT_EQ(got.second, std::string("Error in 'PCI configuration' (") + r.error + ")\n");
    }
    std::string foreign = saved;
    // Offset 0x2E is the low byte of the PCI subsystem id, so 0x0206 becomes 0x0207. The file
    // keeps its 256 bytes and so isn't refused like the short one.
    foreign[0x2E] = 0x07;   // another board type
    put("pow7.pci", foreign);
    EXPECT_EQ(check(tesk_diag_power_restore, " 7\n").second,
              "Error in 'PCI configuration' (Saved for another card: pow7.pci)\n");
}

TEST_F(signal_test, local_memory)
{
    // Bits 7 and 8 hold the latency: 0x80 is 1, 0x100 is 2 and 0x180 is 3. The mask clears the
    // seven bits below them.
    uint32_t d = bd_word(board, 206) & ~0x7fu;   // CAS latency 1
    char param[64];
    snprintf(param, sizeof param, " 16777216 0x2039fb82 0x%X\n", d);
    // Mask bits map to names: data mask 0x80 is M_DATA7, lane mask 2 is DOM1. The latency hint
    // changes just the latency bits of the parameter, 0x5C000080 to 0x5C000100.
    run_cases(tesk_diag_localmem, param, "SDRAM",
              {
                  {"dead", [](bd_board *b) { line_fault(b, [](bd_line_faults &f) { f.mem_dead = 1; }); },
                   "SDRAM_CLK, M_CKE, WE*, CAS*, RAS*, CS0*, CS1*, M_ADDR[11:0]", 1},
                  {"CAS latency", [](bd_board *b) { line_fault(b, [](bd_line_faults &f) { f.mem_cas = 2; }); },
                   "CAS latency=2 (try dcfg=0x5C000100)", 1},
                  {"address line", [](bd_board *b) { line_fault(b, [](bd_line_faults &f) { f.mem_addr_low = 1u << 12; }); },
                   "M_ADDR5, M_ADDR10, CS0*", 1},
                  {"data line", [](bd_board *b) {
                       line_fault(b, [](bd_line_faults &f) { f.mem_data_mask = 0x80; f.mem_data_value = 0; });
                   },
                   "M_DATA7", 1},
                  {"byte mask", [](bd_board *b) { line_fault(b, [](bd_line_faults &f) { f.mem_lane_dead = 2; }); },
                   "DOM1", 1},
              });
    // With D = 0 the search tries latencies 3, 2 and 1.
    EXPECT_EQ(d, 0x5C000080u);
    line_fault(board, [](bd_line_faults &f) { f.mem_cas = 1; });
    std::vector<uint32_t> words;
    // The callback has no captures, so the vector comes through ctx. Offsets are in bytes: 4 * 20
    // picks word 20.
    bd_set_trace(board, [](void *ctx, uint32_t off, uint32_t v, int) {
        if (off == 4 * 20)
            ((std::vector<uint32_t> *)ctx)->push_back(v);
    }, &words);
    auto r = check(tesk_diag_localmem, " 16777216 0x2039fb82 0\n");
    // Removes the callback, which still holds a pointer to the local vector.
    bd_set_trace(board, nullptr, nullptr);
    // A latency found by the search still counts as a failure; the report names the value to try.
    EXPECT_EQ(r.second, "Error in 'SDRAM' (CAS latency=1 (try dcfg=0x00000080))\n");
    // First the 0 that was passed in, then 3, 2 and 1 shifted left by 7.
    EXPECT_EQ(words, (std::vector<uint32_t>{0, 0x180, 0x100, 0x80}));
}

// The FPGA configuration through the generic bus, and its three faults.
TEST_F(signal_test, configure)
{
    w32_clock_use_virtual(1);
    auto r = check(tesk_diag_configure, " 3\n");
    // Must come first, while zamo2c.rbf doesn't exist yet.
    EXPECT_EQ(r.second, "Error in 'Generic bus' (Missing file: zamo2c.rbf)\n");
    // Five bytes are enough, since each load of this file is meant to fail on an injected fault.
    put("zamo2c.rbf", "short");
    // Bit 31 of word 61 held high puts CONF_DONE among the suspects; held low, the report leaves
    // it out.
    stuck(board, 61, 0x80000000u, 0x80000000u);
    EXPECT_EQ(check(tesk_diag_configure, " 3\n").second, "Error in 'Generic bus' (NCONFIG, CONF_DONE, NSTATUS)\n");
    stuck(board, 61, 0x80000000u, 0);
    EXPECT_EQ(check(tesk_diag_configure, " 3\n").second, "Error in 'Generic bus' (NCONFIG, NSTATUS)\n");
    bd_faults f;
    bd_faults_default(&f);
    f.never_done = 1;
    // Replaces the whole fault set, so the bit held by stuck() is released and never_done acts
    // alone.
    bd_set_faults(board, &f);
    EXPECT_EQ(check(tesk_diag_configure, " 3\n").second, "Error in 'Generic bus' (GEN_AD2, DATA0, DCLK, CONF_DONE)\n");
    // Stays 0 after a failed load, where configure() expects 256 after a good one.
    EXPECT_EQ(bd_word(board, 5), 0u);
    clear_faults(board);
    w32_clock_use_real();
    configure();
}

// The test design's buses: generic bus, loop-back plug, LVDS pairs and video bus.
TEST_F(signal_test, test_design_buses)
{
    // The buses tested below belong to the loaded design, so this call has to come first.
    configure();
    run_cases(tesk_diag_genericbus, "\n", "Generic bus",
              {
                  {"address 3 high", [](bd_board *b) {
                       // Mask and value alike hold the line high; 8 is bit 3, reported together
                       // with its neighbours GEN_AD2 and GEN_AD4.
                       line_fault(b, [](bd_line_faults &f) { f.link_stuck_word = 0; f.link_stuck_mask = f.link_stuck_value = 8; });
                   },
                   "ZAMO_RESET*, GEN_WE*, GEN_RDY*, GEN_AD2, GEN_AD3, GEN_AD4", 1},
                  {"address 8 high", [](bd_board *b) {
                       line_fault(b, [](bd_line_faults &f) { f.link_stuck_word = 0; f.link_stuck_mask = f.link_stuck_value = 0x100; });
                   },
                   "ZAMO_RESET*, GEN_WE*, GEN_RDY*, GEN_AD8", 1},
                  {"address 22 low", [](bd_board *b) {
                       // The value stays zero from line_fault(), so bit 22 is held low.
                       line_fault(b, [](bd_line_faults &f) { f.link_stuck_word = 7; f.link_stuck_mask = 0x400000; });
                   },
                   "ZAMO_RESET*, GEN_WE*, GEN_RDY*, GEN_AD22", 1},
                  {"write line", [](bd_board *b) { line_fault(b, [](bd_line_faults &f) { f.gen_we_dead = 1; }); },
                   "GEN_WE*", 1},
                  {"shorted pair", [](bd_board *b) {
                       line_fault(b, [](bd_line_faults &f) { f.link_short_word = 0; f.link_short_bits = 3; });
                   },
                   "GEN_AD0 & GEN_AD1", 2},
                  {"interrupt", [](bd_board *b) { line_fault(b, [](bd_line_faults &f) { f.gen_irq_dead = 2; }); },
                   "GEN_EXP*", 1},
                  {"byte enables", [](bd_board *b) { line_fault(b, [](bd_line_faults &f) { f.gen_be_dead = 1; }); },
                   "GEN_BE0*, GEN_BE1*", 1},
              });
    // loop_broken is a mask, so 4 breaks the third pair alone, with one line; a missing plug gives
    // five.
    run_cases(tesk_diag_loop, "\n", "Loop-back plug",
              {
                  {"no plug", [](bd_board *b) { line_fault(b, [](bd_line_faults &f) { f.loop_missing = 1; }); },
                   "ZLV_CPRDY*, ZLV_DPRDY*, ZLV_COMN66, ZLV_COMN67", 5},
                  {"third pair", [](bd_board *b) { line_fault(b, [](bd_line_faults &f) { f.loop_broken = 4; }); },
                   "ZLV_CMD*, ZLV_STS*, ZLV_COMN58, ZLV_COMN59, ZLV_COMN60, ZLV_COMN61", 1},
              });
    // The title is padded to twelve characters, like the blue one below, and the comparison needs
    // the trailing spaces. The function reports under several titles, so each has its own
    // run_cases call.
    run_cases(tesk_diag_txrx, "\n", "LVDS (red)  ",
              {
                  {"red 3 high", [](bd_board *b) {
                       line_fault(b, [](bd_line_faults &f) { f.link_stuck_word = 1; f.link_stuck_mask = f.link_stuck_value = 8; });
                   },
                   "ZLV_RP_BS3, ZLV_GP_RS3, ZLV_COMN6, ZLV_COMN7", 9},
              });
    run_cases(tesk_diag_txrx, "\n", "LVDS (blue) ",
              {
                  {"blue 0 and 1 shorted", [](bd_board *b) {
                       // Blue bit n uses ZLV_COMN 32 + 2n and the next number, so bits 0 and 1
                       // give 32 to 35.
                       line_fault(b, [](bd_line_faults &f) { f.link_short_word = 2; f.link_short_bits = 3; });
                   },
                   "ZLV_BP_GS0, ZLV_RP_BS0, ZLV_COMN32, ZLV_COMN33 & ZLV_BP_GS1, ZLV_RP_BS1, ZLV_COMN34, ZLV_COMN35", 2},
              });
    run_cases(tesk_diag_txrx, "\n", "LVDS",
              {
                  {"video clock pair", [](bd_board *b) {
                       line_fault(b, [](bd_line_faults &f) { f.link_stuck_word = 5; f.link_stuck_mask = 1; });
                   },
                   "ZLV_VCLKP, ZLV_VCLKS, ZLV_COMN50, ZLV_COMN51", 1},
              });
    run_cases(tesk_diag_videobus, "\n", "Video bus",
              {
                  {"master clock", [](bd_board *b) {
                       line_fault(b, [](bd_line_faults &f) { f.link_stuck_word = 5; f.link_stuck_mask = 8; });
                   },
                   "IC8(VELM_V_CLK), IC8(MASTER_CLK)", 1},
                  {"data line", [](bd_board *b) { line_fault(b, [](bd_line_faults &f) { f.video_data_low = 8; }); },
                   "V_DATA0", 8},   // the complement of every other bit carries the low line
                  {"diagnostic line", [](bd_board *b) { line_fault(b, [](bd_line_faults &f) { f.diag_line_dead = 4; }); },
                   "DIAG_I", 1},
              });
}

// A whole card script as a test button runs it: the card opened, the test design loaded, every
// bus tested, the card closed; a failure runs the handler, which closes the card.
TEST_F(signal_test, card_script)
{
    // Closes the card opened by begin() in SetUp, since the script opens it itself.
    EXPECT_EQ(DIAG_test_hard_teskend(""), 1);
    std::string bytes(bd_test_design(518, nullptr, 0), '\0');
    bd_test_design(518, (uint8_t *)bytes.data(), (uint32_t)bytes.size());
    put("zamo2b.rbf", bytes);
    // The handler is named first, so that it is in place before any card command can fail.
    std::string script = "# the card\nctrl_onerror EXEC hard_teskend\nhard_teskbegin\n"
                         "tesk_diag_pcibus 0x02060000 0x02070000\ntesk_diag_localmem 16777216 0x2039fb82 0x5C000080\n"
                         "tesk_diag_configure 2\ntesk_diag_genericbus\ntesk_diag_loop\ntesk_diag_txrx\n"
                         "tesk_diag_videobus\nhard_teskend\n";
    EXPECT_EQ(run(script), 1) << errors();
    // The script's ten commands; its comment line isn't counted.
    EXPECT_EQ(diag.progress_pos, 10);
    EXPECT_EQ(diag.card_open, 0);
    line_fault(board, [](bd_line_faults &f) { f.loop_missing = 1; });
    EXPECT_EQ(run(script), 0);
    // The same five lines as in the "no plug" case, so the handler adds no error of its own.
    EXPECT_EQ(lines(errors()).size(), 5u);
    EXPECT_EQ(diag.card_open, 0);
    // Six commands finished before tesk_diag_loop, the seventh, failed; neither it nor the handler
    // is counted.
    EXPECT_EQ(diag.progress_pos, 6);
}
