// The image builtins run in pages: inline data read from the running script and from separate
// files, images built from delivered rows, local files, image files described, and the filters'
// argument checks and messages.
#include <gtest/gtest.h>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/kvf/funcs/funcs_fixture.h"

namespace {

using funcs_test::script_case;

// Runs scripts that read data blocks, build images, write local files and apply filters, then
// compares the message of the run with the expected one, empty meaning success. Two tables hold
// the short cases, and each has its own prelude of script functions put in front of the script.
// Data reaches load_image and load_local_file through a script function that hands over pieces
// until it answers null; read_data can be that function too, as the last test shows. Tests on
// sections, header length and inline blocks build their text in C++, because there the exact
// bytes, line starts and lengths matter.
class image_builtins : public funcs_fixture {};

// A script function delivering the pieces of an array one by one, then null.
const char FEED[] =
    "static feed(st) { if (st.i >= sizeof(st.p)) return NULL; st.i++; return st.p[st.i - 1]; }\n"
    "static pieces(list) { auto s = struct(); s.i = 0; s.p = list; return s; }\n"
    "static bytes(m) { return getfile(mopen(m)); }\n";

// Puts the helper functions ahead of the script. FEED ends in a line feed, so the body starts on a
// fresh line. With pieces([array "ab", "cd"]), feed answers "ab", then "cd", then null once i has
// reached 2.
std::string page(const std::string &body) { return std::string(FEED) + body; }

// Sizes are worked out to the byte. A 2 x 2 image of 3 channels at 8 bits takes 12 bytes, so
// "abcdefghijkl" fills it, and pieces of 3, 6 and 3 show that a piece may straddle the 6-byte
// rows. In the PackBits rows \002 means 3 literal bytes and \376, which is -2, repeats the next
// byte 3 times: 6 in all. \371 is -7 and asks for 8 copies, 2 more than the row holds. In the hex
// case, digits pair up across blanks and line ends, so "Ab c", "d", "0f" gives ab, cd, 0f.
const script_case CASES[] = {
    // load_image: a 2 x 2 RGB image, whole, in pieces, PackBits-coded and differenced
    {"auto i = load_image(2, 2, 1, 1, \"none\", 3, 8, \"\", \"RGB\", feed, pieces([array \"abcdefghijkl\"]));"
     "auto d = image_info(i); if (d.width_pixels != 2 || d.height_pixels != 2 || d.type != \"KVF Image\" ||"
     "d.num_channels != 3 || d.alpha != \"None\" || d.fully_opaque != 1 || d.color_space_tag != \"RGB\") fail(\"info\");",
     nullptr},
    {"load_image(2, 2, 1, 1, \"none\", 3, 8, \"\", \"RGB\", feed, pieces([array \"abc\", \"defghi\", \"jkl\"]));", nullptr},
    {"load_image(2, 1, 1, 1, \"none\", 3, 8, \"r\", \"RGB\", feed, pieces([array \"\\002abc\", \"\\376\\177\"]));", nullptr},
    {"load_image(2, 1, 1, 1, \"none\", 3, 8, \"rd\", \"RGB\", feed, pieces([array \"\\005abcdef\"]));", nullptr},
    {"load_image(2, 1, 2, 4, \"premultiplied\", 3, 8, \"\", \"RGB\", feed, pieces([array \"abcdefgh\"]));", nullptr},
    // the data's errors
    {"load_image(2, 1, 1, 1, \"none\", 3, 8, \"r\", \"RGB\", feed, pieces([array \"\\371a\"]));",
     "A run-length block overruns its row"},
    {"load_image(2, 1, 1, 1, \"none\", 3, 8, \"\", \"RGB\", feed, pieces([array \"abcdefg\"]));",
     "more data than the image holds"},
    {"load_image(2, 1, 1, 1, \"none\", 3, 8, \"\", \"RGB\", feed, pieces([array \"abcdef\", \"x\"]));",
     "more data than the image holds"},
    {"load_image(2, 2, 1, 1, \"none\", 3, 8, \"\", \"RGB\", feed, pieces([array \"abcdef\"]));",
     "the data ended before the last row"},
    {"load_image(2, 1, 1, 1, \"none\", 3, 8, \"\", \"RGB\", feed, pieces([array 5]));",
     "Data pieces must be strings or mem objects, not int"},
    {"static bad(x) { fail(\"no pixels\"); }"
     "load_image(2, 1, 1, 1, \"none\", 3, 8, \"\", \"RGB\", bad);", "no pixels"},
    // the arguments
    {"load_image(2, 1, 1, 1, \"none\", 3, 8, \"\", \"RGB\");", "9 arguments given to load_image, but it takes 11"},
    {"load_image(0, 1, 1, 1, \"none\", 3, 8, \"\", \"RGB\", feed);", "argument 1 of load_image()"},
    {"load_image(1, -1, 1, 1, \"none\", 3, 8, \"\", \"RGB\", feed);", "argument 2 of load_image()"},
    {"load_image(1, 1, 0, 1, \"none\", 3, 8, \"\", \"RGB\", feed);", "argument 3 of load_image()"},
    {"load_image(1, 1, 1, \"x\", \"none\", 3, 8, \"\", \"RGB\", feed);", "argument 4 of load_image()"},
    {"load_image(1, 1, 1, 1, \"some\", 3, 8, \"\", \"RGB\", feed);", "argument 5 of load_image()"},
    {"load_image(1, 1, 1, 1, \"none\", 0, 8, \"\", \"RGB\", feed);", "argument 6 of load_image()"},
    {"load_image(1, 1, 1, 1, \"none\", 5, 8, \"\", \"RGB\", feed);", "argument 6 of load_image()"},
    {"load_image(1, 1, 1, 1, \"none\", 3, 3, \"\", \"RGB\", feed);", "argument 7 of load_image()"},
    {"load_image(1, 1, 1, 1, \"none\", 3, 8, \"z\", \"RGB\", feed);", "argument 8 of load_image()"},
    {"load_image(1, 1, 1, 1, \"none\", 3, 8, \"\", \"Mauve\", feed);", "argument 9 of load_image()"},
    {"load_image(1, 1, 1, 1, \"none\", 3, 8, \"\", \"RGB\", 7);", "argument 10 of load_image()"},
    {"load_image(1, 1, 1, 1, \"none\", 4, 8, \"\", \"RGB\", feed);",
     "Four-channel images need the colour space CMYK_image_setter"},
    {"load_image(1, 1, 1, 1, \"none\", 3, 8, \"\", \"CMYK_image_setter\", feed);",
     "The colour space CMYK_image_setter needs four channels"},
    // load_local_file: written, read back, and removed after a failure
    {"load_local_file(\"lf1\", feed, pieces([array \"ab\", \"cd\"]));"
     "if (getfile(fopen(\"lf1\")) != \"abcd\") fail(\"contents\");", nullptr},
    {"load_local_file(\"lf2\", feed, pieces([array \"ab\", 3]));", "not int"},
    {"try load_local_file(\"lf3\", feed, pieces([array \"ab\", 3])); onerror fopen(\"lf3\");",
     "could not open \"lf3\""},
    {"load_local_file(\"lf4\", 3);", "argument 2 of load_local_file()"},
    {"load_local_file(3, feed);", "argument 1 of load_local_file()"},
    {"load_local_file(\"lf5\");", "1 arguments given to load_local_file, but it takes 3"},
    {"static bad(x) { fail(\"no bytes\"); } load_local_file(\"lf6\", bad);", "no bytes"},
    // read_data on separate files
    {"auto s = read_data_init(sopen(\"#hex 3\\nAb c\\n d\\n\\n 0f\\n#end_data\\n\"));"
     "if (bytes(read_data(s)) != \"\\xab\\xcd\\x0f\") fail(\"hex\"); if (read_data(s) != NULL) fail(\"end\");"
     "if (read_data(s) != NULL) fail(\"after the end\");", nullptr},
    {"auto s = read_data_init(sopen(\"#data 3\\r\\n \\n*a\\nb\\n#data 1\\n*c\\n#end_data  \\n\"));"
     "if (bytes(read_data(s)) != \"a\\nbc\") fail(\"two blocks\");", nullptr},
    {"read_data(read_data_init(sopen(\" #data 1\\n*a\\n#end_data\\n\")));", "does not begin a line"},
    {"read_data(read_data_init(sopen(\"#end_data\\n\")));", "\"#end_data\" is not a data header here"},
    {"read_data(read_data_init(sopen(\"#data x\\n*a\\n#end_data\\n\")));", "\"#data x\" is not a data header here"},
    {"read_data(read_data_init(sopen(\"#data 1 2\\n*a\\n#end_data\\n\")));", "is not a data header here"},
    {"read_data(read_data_init(sopen(\"#data 2\\n x*ab\\n#end_data\\n\")));", "is not a data header here"},
    {"read_data(read_data_init(sopen(\"#hex 2\\n a0g1\\n#end_data\\n\")));", "character 103 in a hexadecimal block"},
    {"read_data(read_data_init(sopen(\"#hex 2\\n a0\")));", "the file ends inside its data"},
    {"read_data(read_data_init(sopen(\"#data 20\\n*abc\")));", "the file ends inside its data"},
    {"read_data(read_data_init(sopen(\"#data 9999999999\\n*abc\")));", "is not a data header here"},
    {"read_data(read_data_init(sopen(\"#data 1\\n*a#end_data\\n\")));", "does not begin a line"},
    {"read_data(read_data_init(sopen(\"#data 1\\n*a\\n#end_data\")));", "a header without its line end"},
    {"read_data([array 1, 2, 3, 4, 5]);", "not a read-data state"},
    {"read_data([array stdin, 2, 3, 4]);", "not a read-data state"},
    {"read_data();", "0 arguments given to read_data, but it takes 1"},
    {"read_data_init(5);", "argument 1 of read_data_init()"},
    // image files
    {"image(\"no-such-file.png\");", "no-such-file.png"},
    {"image(\"x.png\", \"Mauve\");", "argument 2 of image()"},
    {"image(\"x.png\", 5);", "argument 2 of image()"},
    {"image(5);", "argument 1 of image()"},
    {"image_info(5);", "argument 1 of image_info()"},
    {"image_info(\"a\", \"b\");", "2 arguments given to image_info, but it takes 1"},
};

// Walks the table itself, because page() has to add the feed, pieces and bytes helpers to a script
// before it is run.
TEST_F(image_builtins, scripts_and_their_messages)
{
    // The checks inside are EXPECT, not ASSERT, so one bad row is reported and the rest still run.
    for (const script_case &c : CASES) {
        // Each row gets a run of its own. Two rows define a function called bad with different
        // messages, and neither may see the other's.
        std::string got = run_page(page(c.script));
        // A null message demands exactly empty text. Otherwise the expected text need only occur
        // somewhere in the message, which lets a row give just the telling part, such as "not
        // int". A script that wrongly succeeds leaves empty text, in which nothing is found, so it
        // fails the check as well.
        if (!c.error)
            EXPECT_EQ(got, "") << c.script;
        else
            EXPECT_NE(got.find(c.error), std::string::npos) << c.script << "\n  gave: " << got;
    }
}

// The filters over a rectangle's path: good calls answer a "gob", bad ones their messages.
const char FILTER_PRELUDE[] =
    "rect(1, 1, 5, 5); auto o = path();\n"
    "static kf(x, y, d) { return x == 0 && y == 0 ? 1 : 0.5; }\n"
    "static kbad(x, y, d) { fail(\"kernel broke\"); }\n"
    "static kstr(x, y, d) { return \"x\"; }\n"
    "static kint(x, y, a, b, c, d, area, data) { return area; }\n"
    "static isgob(g) { if (typeof(g) != \"gob\") fail(typeof(g)); }\n";

// Kernels given as plain arrays must be square: 4 or 9 numbers pass, 5 and 8 do not, and all
// kernels of one gradient share a size, so 4 beside 9 is refused. A function kernel needs the
// third argument, null or a method name, which moves the radius to fourth place. In the struct
// form, f holds one value for each pair of x and y, so 2 by 1 positions need 2 values. Positions
// may not decrease and may repeat once: 0, 0, 0 fails at position 2. Kernels, elements and
// positions count from 0 in messages, arguments from 1.
const script_case FILTER_CASES[] = {
    {"isgob(gradient(o, 1)); isgob(gradient(o, [array [array 1, 0, 0, -1], [array 0, 1, -1, 0]], 0.5, [set 0, 3], 0));",
     nullptr},
    {"gradient(o);", "1 arguments given to gradient, but it takes 2"},
    {"gradient(o, [array], 1);", "an empty array of kernels"},
    {"gradient(o, [array 5], 1);", "kernel 0 is not an array"},
    {"gradient(o, [array [array 1, 2, 3]], 1);", "kernel 0 has fewer than 4 numbers"},
    {"gradient(o, [array [array 1, 0, 0, -1], [array 1, 0, 0, 0, 0, 0, 0, 0, -1]], 1);", "kernel 1 is not the size"},
    {"gradient(o, [array [array 1, 2, 3, 4, 5]], 1);", "kernel 0 does not hold a square count"},
    {"gradient(o, [array [array 1, \"x\", 0, -1]], 1);", "kernel 0 holds something that is not a number"},
    {"gradient(o, 0);", "Argument 2: the gradient scale must be above 0"},
    {"gradient(o, 1, 5);", "Argument 3: a channel set is wanted"},
    {"gradient(o, 1, [set 4]);", "Argument 3: a channel set member is not an int from 0 to 3"},
    {"isgob(convolve(o, [array 1, 1, 1, 1, 1, 1, 1, 1, 1], 1));"
     "isgob(convolve(o, [array 1, 2, 1, 2, 4, 2, 1, 2, 1], \"integrate\", 1, 2, [set 0, 1], 0));", nullptr},
    {"isgob(convolve(o, kf, NULL, 1)); isgob(convolve(o, kint, NULL, \"sample_integral\", 1));", nullptr},
    {"isgob(convolve(o, [struct x = [array -0.5, 0.5], y = [array 0], f = [array 1, 2]], 1));", nullptr},
    {"convolve(o, [array 1, 1, 1, 1, 1, 1, 1, 1], 1);", "a kernel of 8 numbers is not square"},
    {"convolve(o, [array], 1);", "an empty kernel array"},
    {"convolve(o, [array 1, \"x\", 1, 1], 1);", "kernel element 1 is not a number"},
    {"convolve(o, [array 1], 0);", "Argument 3: the convolution radius must be above 0"},
    {"convolve(o, [array 1], \"blur\", 1);", "argument 3 of convolve()"},
    {"convolve(o, [array 1], \"sample_integral\", 1);", "argument 3 of convolve()"},
    {"convolve(o, [array 1]);", "2 arguments given to convolve, but it takes 3"},
    {"convolve(o, kf, 1);", "3 arguments given to convolve, but it takes 4"},
    {"convolve(o, 5, 1);", "argument 2 of convolve()"},
    {"convolve(o, kbad, NULL, 1);", "kernel broke"},
    {"convolve(o, kstr, NULL, 1);", "A kernel function answered \"x\", not a number"},
    {"convolve(o, [struct y = [array 0], f = [array 1]], 1);", "\"x\" is missing or not an array"},
    {"convolve(o, [struct x = [array], y = [array 0], f = [array 1]], 1);", "\"x\" is empty"},
    {"convolve(o, [struct x = [array 0], f = [array 1]], 1);", "\"y\" is missing or not an array"},
    {"convolve(o, [struct x = [array 0], y = [array], f = [array 1]], 1);", "\"y\" is empty"},
    {"convolve(o, [struct x = [array 0], y = [array 0]], 1);", "\"f\" is missing or not an array"},
    {"convolve(o, [struct x = [array 0, 0.5], y = [array 0], f = [array 1]], 1);", "\"f\" needs 2 values"},
    {"convolve(o, [struct x = [array \"a\"], y = [array 0], f = [array 1]], 1);", "x position 0 is not a number"},
    {"convolve(o, [struct x = [array 0, 2], y = [array 0], f = [array 1, 1]], 1);", "x position 1 lies outside"},
    {"convolve(o, [struct x = [array 0.5, 0], y = [array 0], f = [array 1, 1]], 1);", "x position 1 is below"},
    {"convolve(o, [struct x = [array 0, 0, 0], y = [array 0], f = [array 1, 1, 1]], 1);", "x position 2 is the third"},
    {"convolve(o, [struct x = [array 0], y = [array 0, \"b\"], f = [array 1, 1]], 1);", "y position 1 is not a number"},
    {"convolve(o, [struct x = [array 0], y = [array -1.5], f = [array 1]], 1);", "y position 0 lies outside"},
    {"convolve(o, [struct x = [array 0], y = [array 0.5, -0.5], f = [array 1, 1]], 1);", "y position 1 is below"},
    {"convolve(o, [struct x = [array 0], y = [array 0.1, 0.1, 0.1], f = [array 1, 1, 1]], 1);", "y position 2 is the third"},
    {"convolve(o, [struct x = [array 0], y = [array 0], f = [array \"f\"]], 1);", "kernel value 0 is not a number"},
    {"isgob(unsharp_mask(o, 0, 1, 1)); isgob(unsharp_mask(o, 1, 0.5, 2, 0.1, 0.9, [set 1], 1));", nullptr},
    {"unsharp_mask(o, 0, 0, 1);", "Unsharp mask: the radius must be above 0"},
    {"unsharp_mask(o, 0, 1, -1);", "Unsharp mask: the amount must be above 0"},
    {"unsharp_mask(o, 0, 1, 1, 0.1);", "Unsharp mask: a low limit needs a high limit"},
    {"unsharp_mask(o, 0, 1, 1, 0.1, \"x\");", "argument 6 of unsharp_mask()"},
    {"unsharp_mask(o, 0, \"r\", 1);", "argument 3 of unsharp_mask()"},
    {"unsharp_mask(o, 0, 1, \"a\");", "argument 4 of unsharp_mask()"},
    {"unsharp_mask(o, 0, 1);", "3 arguments given to unsharp_mask, but it takes 4"},
    {"unsharp_mask(o, 0, 1, 1, \"s\");", "Argument 5: a channel set is wanted"},
};

// Kept apart from the first table because these scripts need an object to filter and kernel
// functions to call, not data pieces.
TEST_F(image_builtins, filters_and_their_messages)
{
    // The rows do not depend on their order, as the path and the functions are made again for
    // each.
    for (const script_case &c : FILTER_CASES) {
        // The prelude builds the path object o before the script uses it. It is wrapped in
        // std::string because C++ cannot add a character array and a pointer.
        std::string got = run_page(std::string(FILTER_PRELUDE) + c.script);
        // Good rows call isgob, whose fail() names the type found, so a filter that answers the
        // wrong kind of object also ends in a message here.
        if (!c.error)
            EXPECT_EQ(got, "") << c.script;
        else
            EXPECT_NE(got.find(c.error), std::string::npos) << c.script << "\n  gave: " << got;
    }
}

// A local file belongs to the section that made it: a subpage's goes when the subpage ends, a
// page's when the page ends, and one made in a page is gone on the next page.
TEST_F(image_builtins, local_files_end_with_their_section)
{
    // The helpers stand before the first page, at document level, so that both pages and the
    // subpage can call them. gone(n) turns a failed fopen into 1 and a successful one into 0. Both
    // answers are needed: inside the subpage the two files must open, which shows that gone does
    // not simply answer 1, then "sub" must fail to open while "pg" still opens, and on the second
    // page "pg" must fail as well.
    std::string doc = std::string("#!Plenfold\n#[document 0 0 100 100\n") + FEED +
                      "static gone(n) { try { fopen(n); } onerror { return 1; } return 0; }\n"
                      "#[page\nload_local_file(\"pg\", feed, pieces([array \"ab\"]));\n"
                      "#[subpage\nload_local_file(\"sub\", feed, pieces([array \"cd\"]));"
                      "if (gone(\"pg\") || gone(\"sub\")) fail(\"missing inside\");\n#]subpage\n"
                      "if (!gone(\"sub\")) fail(\"subpage file kept\"); if (gone(\"pg\")) fail(\"page file lost\");\n"
                      "#]page\n"
                      "#[page\nif (!gone(\"pg\")) fail(\"page file kept\");\n#]page\n#]document\n";
    // Each fail() has its own text, so the message that turns up here names the step that broke.
    EXPECT_EQ(run(doc), "");
}

// A header line holds at most 99 characters before its line feed.
TEST_F(image_builtins, header_line_length)
{
    // Builds one data block whose header is padded with trailing blanks, which a header allows, so
    // that its length can be set without changing its meaning.
    auto data = [](int blanks) {
        // "#data 1" is 7 characters, so the header is 7 + blanks long. The doubled backslashes
        // leave \n for the script to decode, since this text ends up inside a script string passed
        // to sopen.
        return "#data 1" + std::string(blanks, ' ') + "\\n*a\\n#end_data\\n";
    };
    // 7 + 92 = 99 characters, the longest header that is accepted.
    EXPECT_EQ(run_page(page("read_data(read_data_init(sopen(\"" + data(92) + "\")));")), "");
    // 7 + 93 = 100 characters, one too many. The pair of calls holds the limit from both sides, so
    // moving it by one either way breaks a check.
    EXPECT_NE(run_page(page("read_data(read_data_init(sopen(\"" + data(93) + "\")));")).find("more than 99"),
              std::string::npos);
}

}  // namespace

namespace {

// Inline data in the running page: the bytes pass the section reader untouched, whatever they
// hold, and the next statement follows the closing line.
TEST_F(image_builtins, inline_data_in_the_page)
{
    // The block holds a, b, carriage return, line feed and the 6 characters of #]page, 10 bytes in
    // all. Its second line looks just like the end of the page; were it taken as such, the data
    // would be cut short. read_data_init() without an argument reads from the script itself, so
    // the block must follow directly on the line of the statement that calls read_data.
    EXPECT_EQ(run_page(page("auto st = read_data_init(), a = read_data(st);\n"
                            "#data 10\n*ab\r\n#]page\n#end_data\n"
                            "if (bytes(a) != \"ab\\r\\n#]page\") fail(\"raw\"); if (read_data(st) != NULL) fail(\"end\");")),
              "");
    // The digits of the second byte are split by a line end, 4 then 2, and must still join to 42,
    // so 41, 42, 43 spell ABC.
    EXPECT_EQ(run_page(page("auto st = read_data_init(), a = read_data(st);\n"
                            "#hex 3\n  41 4\n2 43\n#end_data\n"
                            "if (bytes(a) != \"ABC\") fail(bytes(a));")),
              "");
    // One blank before the # is enough for a refusal. The same rule is checked on a separate file
    // in the table above; here the header comes from the running script.
    EXPECT_NE(run_page(page("auto st = read_data_init(), a = read_data(st);\n"
                            " #data 1\n*a\n#end_data\n")).find("does not begin a line"),
              std::string::npos);
    // Without a block before it, the closing line is refused rather than read as empty data.
    EXPECT_NE(run_page(page("auto st = read_data_init(), a = read_data(st);\n#end_data\n")).find("not a data header"),
              std::string::npos);
}

// Piece sizes: a block's count sets the first buffer (at most 4000 bytes); afterwards the buffer
// doubles from 120 and gathers bytes from several blocks.
TEST_F(image_builtins, inline_piece_sizes)
{
    // 5000 is chosen to exceed the 4000-byte limit of one piece, so a single block has to be
    // split.
    std::string big(5000, 'q');
    // The loop stands on the line before the data, and its calls of read_data consume the block;
    // the if after the closing line runs once the loop has seen null. The first piece takes 4000
    // bytes and the second the 1000 that remain. On a mismatch the message gives the number of
    // pieces.
    std::string body = "auto st = read_data_init(), n = array(), m;\n"
                       "while ((m = read_data(st)) != NULL) push(n, sizeof(m));\n"
                       "#data 5000\n*" + big + "\n#end_data\n"
                       "if (n != [array 4000, 1000]) fail(sprintf(\"%d pieces\", sizeof(n)));";
    // The sizes are compared inside the script, so empty text here means that they matched in
    // number, value and order.
    EXPECT_EQ(run_page(page(body)), "");

    // Many small blocks, in contrast to the single big one above, so that a piece has to cross
    // headers to fill up.
    std::string blocks;
    std::string expect;
    // 200 blocks of 50 bytes make 10000. The first six pieces add up to 120 + 240 + 480 + 960 +
    // 1920 + 3840 = 7560, which leaves 2440. Another doubling would ask for 7680, but the limit of
    // 4000 applies, and the rest fits within it.
    for (int i = 0; i < 200; i++) {
        // The count in the header and the length of the string must agree, so change both 50s
        // together. The first piece of 120 bytes takes two whole blocks and 20 bytes of the third;
        // the next one starts in the middle of that block.
        blocks += "#data 50\n*" + std::string(50, (char)('a' + i % 26)) + "\n";
    }
    // 10000 bytes: 120, 240, 480, 960, 1920, 3840, then 2440 (the buffer stays at 4000).
    body = "auto st = read_data_init(), n = array(), m;\n"
           "while ((m = read_data(st)) != NULL) push(n, sizeof(m));\n" + blocks + "#end_data\n"
           "if (n != [array 120, 240, 480, 960, 1920, 3840, 2440]) fail(sprintf(\"%d pieces\", sizeof(n)));";
    // Whole headers lie between the bytes of a piece here; if their text were counted as data, the
    // sizes would no longer match.
    EXPECT_EQ(run_page(page(body)), "");
}

}  // namespace

namespace {

// Each allocation failing in turn: the page fails cleanly or succeeds, and the next run is whole.
TEST_F(image_builtins, each_allocation_failing_in_turn)
{
    // read_data itself feeds load_image here, and the coded image is split over two inline blocks.
    // The first has 7 bytes: \005 and 6 literals, the whole first row. The second has 6: 02 and 3
    // literals, then FE, which is -2, and 6a repeated 3 times, the second row of 6. The blocks
    // must directly follow the line that calls load_image. A local file, image_info and both the
    // array and the struct kernel come after, so that failures are met in those paths too.
    const std::string script = page(
        "auto st = read_data_init(), i = load_image(2, 2, 1, 1, \"none\", 3, 8, \"r\", \"RGB\", read_data, st);\n"
        "#data 7\n*\005abcdef\n#hex 6\n02 6768 69\nFE6a\n#end_data\n"
        "load_local_file(\"lf\", feed, pieces([array \"ab\", \"cd\"])); auto d = image_info(i);\n"
        "rect(1, 1, 5, 5); auto o = path(); convolve(o, [array 1, 2, 1, 2, 4, 2, 1, 2, 1], 1);\n"
        "convolve(o, [struct x = [array 0], y = [array -0.5, 0.5], f = [array 1, 2]], 1);");
    // More than 20 is asked for so that a script that breaks off near its start cannot pass by
    // leaving hardly any allocation to fail.
    EXPECT_GT(each_allocation_failing(script), 20);
}

}  // namespace
