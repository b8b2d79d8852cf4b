// Head-shading tables and halftone sets of the inkjet engine printers: good files land in the
// right lanes and tables, every bad file gets its numbered error and leaves no table behind, and
// the per-line selection rules pick the expected table, matrix row, entry and direction.
#include <cstdio>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/inkjet/ink_tables.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/pf_fail_each.h"
#include "tests/support/pf_library.h"

namespace {

// Each test writes its input with file(), hands the name to a loader and checks the block or set
// it gets back, or the error code when the load is refused. The builders below make texts whose
// values follow a formula, so expected entries can be computed instead of listed.
class ink_tables : public pf_library_test {
protected:
    void SetUp() override
    {
        pf_library_test::SetUp();
        // The loaders allocate from this pool, so a test without it stops here rather than failing
        // later on a null result.
        ASSERT_NE(ehm_pool(), nullptr);
    }
    // Writes text to a new file of the machine and answers its name.
    std::string file(const std::string &text)
    {
        // The counter gives each text its own name, so a later file cannot overwrite an earlier
        // one, and the error tests can look for exactly this name in the message.
        std::string name = machine().dir() + "/ink" + std::to_string(files++) + ".txt";
        // Binary mode keeps carriage returns and line feeds as given; the line-length and "\r\n"
        // cases depend on the exact bytes.
        FILE *f = fopen(name.c_str(), "wb");
        // Writing by size, not as a C string, lets a text with a NUL inside reach the file whole.
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return name;
    }
    int files = 0;
};

// A data line "r: v v ..." (wemb form: any separator) of 16 values.
std::string data_line(int row, int first, int step, char sep = ':')
{
    char b[128];
    // A row takes 4 + 16 * 4 = 68 characters, well within the buffer. Values stay below 256, so
    // the width of 4 leaves at least one blank before each number and the row still parses when
    // the separator is a blank too.
    int n = snprintf(b, sizeof b, "%3d%c", row, sep);
    for (int i = 0; i < 16; i++)
        n += snprintf(b + n, sizeof b - n, "%4d", (first + step * i) & 255);
    return std::string(b) + "\n";
}

// A whole table: entry v holds (v * mul + add) & 255.
std::string table(const char *ink, int number, int mul, int add, char sep = ':')
{
    std::string s = std::string(ink) + " " + std::to_string(number) + "\n";
    for (int r = 0; r < 16; r++) {
        // A comment and an empty line between rows 4 and 5 make every table also check that the
        // loaders skip both in the middle of the data.
        if (r == 5)
            s += "# a comment among the data\n\n";
        // Row r starts at entry 16r and steps by mul. With mul 3 and add 1, row 2 starts at 97 and
        // its value 3 is 106, which is entry 35: 35 * 3 + 1.
        s += data_line(r, (16 * r * mul + add) & 255, mul, sep);
    }
    return s;
}

// The block has 4 leading bytes, the first holding the number of valid tables, then two groups of
// 256 tables of 256 entries of 4 lanes. Ink k sits in group k / 3, lane k % 3, so BLACK (5) is
// group 1, lane 2. Group 1, table 2, entry 17, lane 0 is byte 4 + 262144 + 2048 + 68 = 264264.
u8 lane(const u8 *block, int group, int t, int v, int l) { return block[4 + group * 0x40000 + t * 1024 + v * 4 + l]; }

TEST_F(ink_tables, head_shading_file_fills_the_ink_lanes_and_lines_cycle_through_the_valid_tables)
{
    // BLACK's table 255 lies beyond the 3 valid tables and must still be stored: the valid count
    // limits the cycling of lines, not the table numbers a file may fill.
    std::string text = "#!CHSLUT\r\n# comment\n#[VALID_TABLES 3\n\n" + table("MAGENTA-", 2, 3, 1) +
                       table("YELLOW", 2, 1, 7) + table("BLACK", 255, 5, 0) + table("CYAN+", 0, 0, 9);
    u8 *b = taffo_load_head_shading(file(text).c_str());
    ASSERT_NE(b, nullptr) << err_format();
    EXPECT_EQ(b[0], 3);
    // Steps of 17 reach both ends of the table, since 255 is 15 * 17.
    for (int v = 0; v < 256; v += 17) {
        EXPECT_EQ(lane(b, 1, 2, v, 0), (v * 3 + 1) & 255);   // MAGENTA-: group 1, lane 0
        EXPECT_EQ(lane(b, 1, 2, v, 1), (v + 7) & 255);       // YELLOW: lane 1
        EXPECT_EQ(lane(b, 1, 2, v, 2), v);                   // BLACK's table 2 untouched
        EXPECT_EQ(lane(b, 1, 255, v, 2), (v * 5) & 255);
        EXPECT_EQ(lane(b, 0, 0, v, 0), 9);                   // CYAN+: group 0, lane 0
        EXPECT_EQ(lane(b, 0, 0, v, 1), v);                   // CYAN- keeps the identity
        // The fourth lane carries no ink and stays 0, unlike the untouched ink lanes, which hold
        // the identity.
        EXPECT_EQ(lane(b, 0, 2, v, 3), 0);
        EXPECT_EQ(lane(b, 1, 200, v, 1), v);
    }
    // Lines cycle through tables 0, 1, 2.
    for (int line = 0; line < 7; line++) {
        EXPECT_EQ(taffo_shading_index(b, line), line % 3);
        EXPECT_EQ((const u8 *)taffo_shading_table(b, 1, line), b + 4 + 0x40000 + (line % 3) * 1024);
    }
    taffo_shading_free(b);

    // Without a file: identity tables, 252 of them.
    b = taffo_load_head_shading(nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0], 252);
    EXPECT_EQ(taffo_shading_index(b, 253), 1);
    EXPECT_EQ(lane(b, 1, 251, 200, 2), 200);
    EXPECT_EQ(lane(b, 1, 251, 200, 3), 0);
    taffo_shading_free(b);
}

TEST_F(ink_tables, bad_head_shading_files_get_their_error_and_no_tables)
{
    // A complete, correct table follows the bad first line below, so only that line can cause the
    // error.
    std::string full = table("CYAN-", 4, 1, 0);
    std::string short_row = "CYAN- 4\n" + data_line(0, 0, 1);
    // The last value and its line feed take 5 characters ("  15\n"); cutting them leaves the
    // values 0 to 14. The row that uses this text adds the line feed again.
    short_row.resize(short_row.size() - 5);   // 15 values
    // wemb picks the loader, because the two differ in limits and codes. An empty file is 605013
    // for one and 605015 for the other, and table numbers end at 255 for taffo but at 251 for
    // wemb.
    struct row {
        std::string text;
        int code;
        int wemb;
    } rows[] = {
        {"", 605013, 0},
        {"", 605015, 1},
        {"#!CHSLUTX\n" + full, 605016, 0},
        {"#!CHSLUT", 605016, 0},
        {"#!CHSLUT\n#[VALID_TABLES 0\n", 605009, 0},
        {"#!CHSLUT\n#[VALID_TABLES 256\n", 605009, 0},
        {"#!CHSLUT\n#[VALID_TABLES\n", 605009, 0},
        {"#!CHSLUT\n#[VALID_TABLES 253\n", 605009, 1},
        {"#!CHSLUT\n#[VALID_TABLEZ x\n", 605009, 1},   // the key is recognised on 13 characters
        {"#!CHSLUT\nCYAN-\n", 605010, 0},
        {"#!CHSLUT\nCYAN- four\n", 605010, 0},
        {"#!CHSLUT\nGREEN 1\n", 605011, 0},
        {"#!CHSLUT\nCYAN 1\n", 605011, 0},
        {"#!CHSLUT\nCYAN- 256\n", 605012, 0},
        {"#!CHSLUT\nCYAN- -1\n", 605012, 0},
        {"#!CHSLUT\nCYAN- 252\n", 605012, 1},
        {"#!CHSLUT\n" + short_row + "\n", 605014, 0},
        {"#!CHSLUT\nCYAN- 4\n" + data_line(0, 250, 1), 605014, 0},   // 256 and more
        {"#!CHSLUT\nCYAN- 4\n" + data_line(0, 0, 1).insert(4, "1 "), 605014, 0},   // 17 numbers
        {"#!CHSLUT\nCYAN- 4\n" + data_line(0, 0, 1) + data_line(1, 0, 1), 605014, 0},
        {"#!CHSLUT\nCYAN- 4\n" + data_line(0, 0, 1, '|') + data_line(1, 0, 1), 605013, 1},
        {"#!CHSLUT\n#" + std::string(255, 'x') + "\n", 605018, 0},
        {"#!CHSLUT\n" + std::string("CYAN-\0 4\n", 9), 605018, 0},
    };
    for (const row &r : rows) {
        std::string name = file(r.text);
        SCOPED_TRACE(r.text.substr(0, 60));
        if (r.wemb) {
            wemb_shading s = {7, nullptr};
            EXPECT_EQ(wemb_load_head_shading(name.c_str(), &s), 0);
            // The pointer starts null, so this shows that a refused load hands out no tables the
            // caller would have to free.
            EXPECT_EQ(s.tables, nullptr);
        } else {
            EXPECT_EQ(taffo_load_head_shading(name.c_str()), nullptr);
        }
        EXPECT_EQ(err_code(), r.code) << err_format();
        EXPECT_NE(std::string(err_format()).find(name), std::string::npos);
        // Neighbouring rows often expect the same code; without clearing, a load that set no error
        // could pass on the code of the row before.
        err_clear();
    }
    // A line of exactly 255 characters (and a carriage return) is fine; a missing file is 601005.
    std::string edge = "#!CHSLUT\n#" + std::string(254, 'x') + "\r\n" + full;
    u8 *b = taffo_load_head_shading(file(edge).c_str());
    EXPECT_NE(b, nullptr) << err_format();
    taffo_shading_free(b);
    EXPECT_EQ(taffo_load_head_shading((machine().dir() + "/none.txt").c_str()), nullptr);
    EXPECT_EQ(err_code(), 601005);
    err_clear();
}

TEST_F(ink_tables, wemb_reads_per_ink_byte_tables)
{
    // The separators '|' and ' ' are both accepted here, while the taffo loader refuses the '|'
    // form. The "_X" after the key does no harm, as only its first 13 characters are compared.
    std::string text = "#!CHSLUT\n#[VALID_TABLES_X 252\n" + table("BLACK", 251, 2, 1, '|') + table("CYAN-", 0, 1, 3, ' ');
    wemb_shading s = {};
    ASSERT_EQ(wemb_load_head_shading(file(text).c_str(), &s), 1) << err_format();
    EXPECT_EQ(s.valid, 252);
    for (int v = 0; v < 256; v += 5) {
        // Tables are picked by ink number and line: 5 is BLACK and 1 is CYAN-. Ink 0 is absent
        // from the file and keeps the identity.
        EXPECT_EQ(wemb_shading_table(&s, 5, 251)[v], (2 * v + 1) & 255);
        EXPECT_EQ(wemb_shading_table(&s, 1, 252)[v], (v + 3) & 255);   // line 252 wraps to table 0
        EXPECT_EQ(wemb_shading_table(&s, 0, 0)[v], v);
    }
    wemb_shading_free(&s);
}

TEST_F(ink_tables, error_diffusion_masks)
{
    std::vector<u8> m(TAFFO_MASK_BYTES);
    // All the weight on the first table sends the whole doubled error there, so the other six must
    // be 0 throughout.
    const i32 one[7] = {1, 0, 0, 0, 0, 0, 0};
    for (int eddy = 0; eddy < 2; eddy++) {
        ASSERT_EQ(taffo_make_ed_mask(m.data(), one, 0, eddy, "x"), 1);
        for (int e = -128; e < 128; e++) {
            // With eddy set, only the low 6 bits survive, and negative values get their upper bits
            // filled with ones. For e = 40, 80 becomes 16; for e = -40, -80 becomes -16, stored as
            // 240.
            int want = eddy ? (2 * e < 0 ? (2 * e) | ~0x3f : (2 * e) & 0x3f) : 2 * e;
            // Tables are indexed by the error as an unsigned byte, so e = -1 is entry 255.
            EXPECT_EQ(m[e & 255], (u8)want) << e;
            for (int k = 1; k < 7; k++)
                EXPECT_EQ(m[256 * k + (e & 255)], 0);
        }
    }
    // The default weights 31 8 1 6 8 6 1 (sum 61) at e = 127: 254 w / 61 gives 129 33 4 24 33 24 4,
    // 251 in all; the missing 3 go to table 4.
    taffo_halftone_set *set = taffo_init_halftone(nullptr, 0);
    ASSERT_NE(set, nullptr);
    const u8 want[7] = {129, 33, 4, 24, 36, 24, 4};
    for (int k = 0; k < 7; k++)
        EXPECT_EQ(set->mask[0][256 * k + 127], want[k]) << k;
    // Every error value is spread whole: the seven parts add up to 2e (modulo 256).
    for (int e = -128; e < 128; e++) {
        int sum = 0;
        for (int k = 0; k < 7; k++)
            sum += set->mask[0][256 * k + (e & 255)];
        // If rounding losses were dropped instead of given to one table, this sum would fall
        // short: 251 instead of 254 at e = 127.
        EXPECT_EQ(sum & 255, (2 * e) & 255);
    }
    EXPECT_EQ(set->matrix_count, 1);
    EXPECT_EQ(set->mask_count, 1);
    // A matrix is 64 rows of 64 thresholds, so 4095 is its last entry.
    EXPECT_EQ(set->matrix[0][4095], 128);
    for (const taffo_ink_rasters &k : set->ink)
        EXPECT_TRUE(k.matrix == 0 && k.count == 1 && k.entry[0].direction == TAFFO_FORWARD && k.entry[0].mask == 0);
    taffo_halftone_free(set);
    // Each share is divided by the sum of the weights, so weights adding up to 0 have to be
    // refused.
    const i32 zero[7] = {};
    EXPECT_EQ(taffo_make_ed_mask(m.data(), zero, 0, 0, "x"), 0);
    EXPECT_EQ(err_code(), 605010);
    err_clear();
}

// The text stops right after the number of matrix 1, so a caller must append matrix_rows() to
// complete it. CYAN names matrix 1 and mask 2 before either is defined, so such references can
// only be checked once the whole file is read. The shortened ink name is fine here, but a
// head-shading file refuses it with 605011.
const char *const GOOD_SET =
    "# halftone set\n"
    "\n"
    "[Rasters]\n"
    "CYAN\n"         // the beginning of "CYAN+"
    "1\n"
    "F0\n"
    "R2\n"
    "R 2\n"
    "\n"
    "BLACK\n"
    "0\n"
    "R0\n"
    "#\n"
    "[EDMasks]\n"
    "2\n"
    "1 0 0 0 0 0 0 0\n"
    "[ThresholdMatricies]\n"
    "1\n";

// Value n of the output is (base + n) & 255, 16 to a line. Four lines fill one matrix row of 64,
// and 256 lines fill a whole matrix.
std::string matrix_rows(int lines, int base)
{
    std::string s;
    for (int l = 0; l < lines; l++) {
        for (int i = 0; i < 16; i++)
            s += std::to_string((base + 16 * l + i) & 255) + (i < 15 ? " " : "\n");
    }
    return s;
}

TEST_F(ink_tables, halftone_set_file_and_the_selection_rules)
{
    std::string text = std::string(GOOD_SET) + matrix_rows(8, 0) + "\n3\n" + matrix_rows(1, 7);
    taffo_halftone_set *set = taffo_init_halftone(file(text).c_str(), 0);
    ASSERT_NE(set, nullptr) << err_format();
    // The count is the highest number plus one, gaps included: matrices 0, 1 and 3 give 4, and the
    // exists bits 0xb show that 2 is missing. Masks 0 and 2 give 3 and 0x5 in the same way.
    EXPECT_EQ(set->matrix_count, 4);
    EXPECT_EQ(set->mask_count, 3);
    EXPECT_EQ(set->matrix_exists, 0xbu);
    EXPECT_EQ(set->mask_exists, 0x5u);
    EXPECT_EQ(set->matrix[1][0], 0);
    EXPECT_EQ(set->matrix[1][127], 127);   // rows 0 and 1 given
    EXPECT_EQ(set->matrix[1][128], 128);   // the rest at the default threshold
    EXPECT_EQ(set->matrix[3][15], 22);
    EXPECT_EQ(set->matrix[3][16], 128);
    // Entry 255 stands for an error of -1, which the single weight of mask 2 doubles to -2.
    EXPECT_EQ(set->mask[2][255], (u8)-2);
    const taffo_ink_rasters &c = set->ink[0];
    EXPECT_EQ(c.matrix, 1);
    ASSERT_EQ(c.count, 3);
    EXPECT_TRUE(c.entry[0].direction == TAFFO_FORWARD && c.entry[0].mask == 0);
    EXPECT_TRUE(c.entry[2].direction == TAFFO_REVERSE && c.entry[2].mask == 2);
    EXPECT_EQ(set->ink[5].count, 1);
    EXPECT_EQ(set->ink[5].entry[0].direction, TAFFO_REVERSE);
    EXPECT_EQ(set->ink[1].count, 1);   // inks the file leaves alone keep the default
    EXPECT_EQ(set->ink[1].entry[0].direction, TAFFO_FORWARD);

    // Raster entry of a line: entry L modulo the count; matrix row L modulo 64.
    for (int line = 0; line < 7; line++)
        EXPECT_EQ(taffo_raster_entry_of(set, 0, line), &c.entry[line % 3]);
    // 130 is 2 * 64 + 2, hence row 2.
    EXPECT_EQ(taffo_matrix_row(130), 2);

    // Direction test over inks 0 (F R R), 1 (F) and 5 (R).
    struct sel {
        i32 line, direction, lines;
        u32 in, out;
    } rules[] = {
        {0, TAFFO_FORWARD, 1, 0x23, 0x03}, {1, TAFFO_FORWARD, 1, 0x23, 0x02}, {1, TAFFO_FORWARD, 2, 0x23, 0x02},
        {1, TAFFO_FORWARD, 3, 0x23, 0x03},
        {1, TAFFO_REVERSE, 1, 0x23, 0x21}, {3, TAFFO_REVERSE, 1, 0x23, 0x20}, {3, TAFFO_REVERSE, 9, 0x21, 0x21},
        {0, TAFFO_REVERSE, 0, 0x23, 0x00}, {2, TAFFO_FORWARD, 5, 0x20, 0x00},
    };
    for (const sel &r : rules) {
        u32 mask = r.in;
        // The answer tells whether an ink is left, and the mask is narrowed in place, so each rule
        // starts from a fresh copy.
        EXPECT_EQ(taffo_select_kind(set, r.line, r.direction, &mask, r.lines), r.out != 0);
        EXPECT_EQ(mask, r.out) << r.line << " " << r.direction << " " << r.lines;
    }
    taffo_halftone_free(set);
}

TEST_F(ink_tables, bad_halftone_set_files_get_their_error_and_no_set)
{
    std::string rows64 = matrix_rows(256, 0);
    // Nearly every row fails with the general format code 605000; the exceptions are a mask whose
    // weights are all 0 (605010) and an overlong line (605018). Most texts end inside the matrix
    // section because a file ending elsewhere is itself an error and would hide the fault being
    // tested.
    struct row {
        std::string text;
        int code;
    } rows[] = {
        {"[Rasters]\nCYAN+\n0\nF0\n\n", 605000},                        // ends outside the matrices
        {"[Rasters]\nCYAN+\n0\nX3\n\n[ThresholdMatricies]\n", 605000},   // "X3"
        {"[Rasters]\nCYAN+\n0\nF0\n", 605000},                           // entries end at the file's end
        {"[Rasters]\nCYAN+\n0\n\n[ThresholdMatricies]\n", 605000},       // no entries
        {"[Rasters]\nGREEN\n0\nF0\n\n[ThresholdMatricies]\n", 605000},
        {"[Rasters]\nCYAN+\n64\nF0\n\n[ThresholdMatricies]\n", 605000},
        {"[Rasters]\nCYAN+\n0\nF64\n\n[ThresholdMatricies]\n", 605000},
        {"[Rasters]\nCYAN+\n0\nF-1\n\n[ThresholdMatricies]\n", 605000},
        {"[Rasters]\nCYAN+\n0\nF1\n\n[ThresholdMatricies]\n", 605000},   // mask 1 does not exist
        {"[Rasters]\nCYAN+\n2\nF0\n\n[ThresholdMatricies]\n", 605000},   // matrix 2 does not exist
        {"[Rasters]\nCYAN+\n0\n" + [] {
             // Builds 65 raster entries for one ink, a count that is refused although each entry
             // is valid.
             std::string s;
             for (int i = 0; i < 65; i++)
                 s += "F0\n";
             return s;
         }() + "\n[ThresholdMatricies]\n",
         605000},
        {"[EDMasks]\n64\n1 1 1 1 1 1 1 0\n[ThresholdMatricies]\n", 605000},
        {"[EDMasks]\n1\n1 1 1 1 1 1 1 7\n[ThresholdMatricies]\n", 605000},
        {"[EDMasks]\n1\n1 1 1 1 1 1 1\n[ThresholdMatricies]\n", 605000},
        {"[EDMasks]\n1\n1 1 1 1 1 1 -1 0\n[ThresholdMatricies]\n", 605000},
        {"[EDMasks]\n1\n0 0 0 0 0 0 0 0\n[ThresholdMatricies]\n", 605010},
        {"[EDMasks]\n1\n", 605000},
        {"[ThresholdMatricies]\n[Rasters]\n", 605000},                   // headers in order only
        {"[EDMasks]\n[EDMasks]\n[ThresholdMatricies]\n", 605000},
        {"[Halftones]\n[ThresholdMatricies]\n", 605000},
        {"stray\n[ThresholdMatricies]\n", 605000},
        {"[ThresholdMatricies]\n1\n" + rows64 + matrix_rows(1, 0), 605000},   // a 65th row
        {"[ThresholdMatricies]\n1\n" + matrix_rows(1, 0).insert(0, "1 "), 605000},   // 17 values
        {"[ThresholdMatricies]\n1\n1 2 3\n", 605000},
        {"[ThresholdMatricies]\n1\n" + matrix_rows(1, 0).replace(0, 1, "256"), 605000},
        {"[ThresholdMatricies]\n64\n", 605000},
        {"[ThresholdMatricies]\n#" + std::string(300, 'm') + "\n", 605018},
    };
    for (const row &r : rows) {
        std::string name = file(r.text);
        SCOPED_TRACE(r.text.substr(0, 80));
        EXPECT_EQ(taffo_init_halftone(name.c_str(), 0), nullptr);
        EXPECT_EQ(err_code(), r.code) << err_format();
        EXPECT_NE(std::string(err_format()).find(name), std::string::npos);
        err_clear();
    }
    // The largest matrix fits, and a missing file is 601000.
    taffo_halftone_set *set = taffo_init_halftone(file("[ThresholdMatricies]\n63\n" + rows64).c_str(), 1);
    ASSERT_NE(set, nullptr) << err_format();
    // 63 is the highest matrix number accepted, and 256 lines fill it to the last entry: 4095 &
    // 255 is 255.
    EXPECT_EQ(set->matrix[63][4095], 255);
    taffo_halftone_free(set);
    EXPECT_EQ(taffo_init_halftone((machine().dir() + "/none").c_str(), 0), nullptr);
    EXPECT_EQ(err_code(), 601000);
    err_clear();
}

TEST_F(ink_tables, each_allocation_failing_in_turn)
{
    std::string ht = file(std::string(GOOD_SET) + matrix_rows(4, 0));
    // The callable answers whether the load succeeded and frees the set itself, so repeated runs
    // do not pile up memory.
    pf_each_allocation_failing(
        [&] {
            taffo_halftone_set *s = taffo_init_halftone(ht.c_str(), 0);
            taffo_halftone_free(s);
            return s != nullptr;
        },
        {902025});
    std::string hs = file("#!CHSLUT\n" + table("YELLOW", 1, 1, 1));
    for (int n = 1; n < 4; n++) {
        pool_fail_at(ehm_pool(), n);
        u8 *b = taffo_load_head_shading(hs.c_str());
        wemb_shading w = {};
        int ok = wemb_load_head_shading(hs.c_str(), &w);
        // Failing is switched off before the blocks are freed and before the next round sets its
        // own count.
        pool_fail_at(ehm_pool(), 0);
        taffo_shading_free(b);
        wemb_shading_free(&w);
        // For n of 1 and 2 at least one of the two loads must fail; a third allocation need not
        // take place, so n = 3 may pass with both loaded.
        EXPECT_TRUE(n > 2 || !b || !ok);
        err_clear();
    }
}

}  // namespace
