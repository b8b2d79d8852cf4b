// The device, rendering, compositing, bounds, scanning, colour-map and ternary builtins called
// from scripts with good and bad arguments: each case is one statement list in the section kind
// that offers the builtin, and either runs or fails with the message given.
#include <gtest/gtest.h>

#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob.h"
#include "pfvra/kvf/kvf_objects.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pri/pri.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_strfile.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/kvf/render/render_fixture.h"

namespace {

// The empty derived class gives the tests their own suite name, since GoogleTest names a suite
// after the fixture class, and takes its setup from render_script_test. The tests share one
// pattern: a helper runs script text and hands back an outcome, whose ok says whether the script
// ran and whose message holds the error.
class kvf_builtin_args_test : public render_script_test {};

// Picks the wrapper that a row's code is run in. DEVICE is the last, unnamed branch of the
// conditional in the table test, so a new enumerator without a branch of its own would run as a
// device section.
enum section { PAGE, UNSTRUCTURED, CLASS, DEVICE };

// One row of the table. Results are checked inside the script itself: a row that expects a value
// calls fail() when it gets another, so a wrong result shows up as a failed run with that short
// word as its message.
struct args_case {
    section where;
    const char *code;
    // Matched as a substring, so the text around the message may vary. An empty string would match
    // any message, which is why NULL marks a row that must run.
    const char *fails;  // a part of the message, or NULL when the code runs
};

// Messages count arguments from 1 but array elements and slots from 0. In the colour matrix row
// the string "1" is the third number of the third group of five, 2 * 5 + 2, hence element 12.
// Bounds are read as minimum and maximum pairs, one per slot: in 0, 1, 2, 2, 0, 1, 0, 1 the second
// pair is 2, 2, so slot 1 is refused because equal limits count as not below. Rows that need a
// script function define it in their own code.
const args_case cases[] = {
    // devices
    {CLASS, "auto i = device_info(\"memory_image\"); if (i.class != \"screen\") fail(\"class\");", nullptr},
    {CLASS, "device_info(\"nowhere\");", "No device named nowhere to describe"},
    {DEVICE, "device_info(1);", "argument 1 of device_info() incorrectly supplied as"},
    {CLASS, "auto n = device_names(); if (nels(n) < 2 || typeof(n[0]) != \"string\") fail(\"names\");", nullptr},
    {CLASS, "device_names(1);", "1 arguments given to device_names, but it takes 0"},
    {CLASS, "set_dev_param(\"a\", 1, 2);", "3 arguments given to set_dev_param, but it takes 2"},
    {CLASS, "set_dev_param(\"a\", [array]);", "argument 2 of set_dev_param() incorrectly supplied as"},
    {CLASS, "set_imageable_area(0, 0, 10);", "3 arguments given to set_imageable_area, but it takes 4"},
    {DEVICE, "set_render_color_space(1);", "argument 1 of set_render_color_space() incorrectly supplied as"},
    {DEVICE, "set_render_color_space(\"Nowhere\");", "Nowhere is not a render colour space"},
    {DEVICE, "set_render_color_space(\"RGB\", 1, 2);", "3 arguments given to set_render_color_space, but it takes 2"},
    {CLASS, "set_render_color_space(make_cmap(\"Lab\", NULL, \"RGB\", NULL, NULL, 0), 1);",
     "argument 2 of set_render_color_space() incorrectly supplied as"},
    {CLASS,
     "static f(d, i, o) { o[0] = o[1] = o[2] = 0; }\n"
     "set_render_color_space(make_cmap(\"Lab\", NULL, \"RGB\", NULL, NULL, 0), "
     "make_cmap(\"x\", NULL, \"Lab\", NULL, f, 0, [set 0], NULL));",
     "Render colour maps must give and take three channels"},
    {CLASS,
     "static f(d, i, o) { o[0] = o[1] = o[2] = 0.5; }\n"
     "set_render_color_space(make_cmap(\"Lab\", NULL, \"RGB\", NULL, f, 0), "
     "make_cmap(\"RGB\", NULL, \"Lab\", NULL, NULL, 0));",
     "Render colour maps do not bring black and white back"},
    {CLASS,
     "set_render_color_space(make_cmap(\"Lab\", NULL, \"RGB\", NULL, NULL, 0), "
     "make_cmap(\"RGB\", NULL, \"Lab\", NULL, NULL, 0));",
     nullptr},
    {CLASS, "set_render_hardware(0, 1, 2);", "3 arguments given to set_render_hardware, but it takes 2"},
    {CLASS, "set_render_hardware(\"0\");", "argument 1 of set_render_hardware() incorrectly supplied as"},
    {CLASS, "set_render_hardware(0); set_render_hardware(0, 0);", nullptr},
    {CLASS, "only_render(1);", "argument 1 of only_render() incorrectly supplied as"},
    {CLASS, "only_render([set \"1\", 2]);", "Page names to render must be strings, not 2"},
    {UNSTRUCTURED, "if (number_pages_printed() != 1) fail(\"pages\");", nullptr},
    {UNSTRUCTURED, "number_pages_printed(1);", "1 arguments given to number_pages_printed, but it takes 0"},
    {UNSTRUCTURED, "render(1);", "attempt to convert int into gob"},
    {UNSTRUCTURED, "render(page_fill(), 1);", "2 arguments given to render, but it takes 1"},
    {UNSTRUCTURED, "clear_render_info(1);", "1 arguments given to clear_render_info, but it takes 0"},
    {UNSTRUCTURED, "clear_render_info(); render(page_fill());", nullptr},
    // graphic objects
    {PAGE, "draw();", "0 arguments given to draw, but it takes 1"},
    {PAGE, "d(\"x\");", "attempt to convert string into gob"},
    {PAGE, "if (typeof(d(page_fill())) != \"gob\") fail(\"gob\");", nullptr},
    {PAGE, "page_fill(1);", "1 arguments given to page_fill, but it takes 0"},
    {PAGE, "if (typeof(co(page_fill(), \"r2_xorpen\", page_fill(), 7)) != \"gob\") fail(\"co\");", nullptr},
    {PAGE, "co(page_fill(), 1, page_fill());", "argument 2 of co() incorrectly supplied as 1"},
    {PAGE, "co(page_fill(), \"sideways\", page_fill());", "No composite operator named sideways"},
    {PAGE, "composite(page_fill(), \"over\");", "2 arguments given to composite, but it takes 3"},
    {PAGE, "co(page_fill(), \"over\", 3);", "attempt to convert int into gob"},
    {PAGE, "page = page_fill() over page;", nullptr},
    {PAGE, "page = 1 over page;", "over"},
    {PAGE, "new_tile(0, 0);", "A tile of width and height both 0 or below cannot be made"},
    {PAGE, "new_tile(0, 5);", "A tile must be at least 0.01 device pixels wide and high"},
    {PAGE, "new_tile(10);", "1 arguments given to new_tile, but it takes 2"},
    {PAGE, "render_tile(page_fill());", "The current device is not a tile"},
    {PAGE, "new_tile(4, 3); translate(1, 1); gs(); auto t = render_tile(page_fill()); if (typeof(t) != \"tile\") fail(\"t\");\n"
           "render_tile(page_fill());",
     "The current device is not a tile"},
    {PAGE, "new_tile(4, 3); render_tile(12);", "attempt to convert int into gob"},
    {PAGE, "new_tile(4, 3); gc(0, 0, 1);", nullptr},
    // bounds
    {PAGE, "auto b = gob_bounding_box(page_fill()); if (b.infinite != 1 || b.bounds != NULL) fail(\"inf\");", nullptr},
    {PAGE, "gob_bounding_box(page_fill(), 1);", "2 arguments given to gob_bounding_box, but it takes 1"},
    {PAGE, "gob_drawing_area(3);", "attempt to convert int into gob"},
    // scanning, cliparts, local files
    {PAGE, "auto t = image_file_types(); if (typeof(t) != \"array\") fail(\"types\");", nullptr},
    {PAGE, "image_file_types(1);", "1 arguments given to image_file_types, but it takes 0"},
    {PAGE, "if (typeof(scanner_names()) != \"array\") fail(\"scanners\");", nullptr},
    {PAGE, "scan(1);", "argument 1 of scan() incorrectly supplied as 1"},
    {PAGE, "scan(\"Nowhere\");", "argument 1 of scan() incorrectly supplied as"},
    {PAGE, "scan(\"RGB\", 2);", "argument 2 of scan() incorrectly supplied as 2"},
    {PAGE, "scan(\"RGB\", \"a\", 3);", "3 arguments given to scan, but it takes 2"},
    {PAGE, "scan(make_cmap(\"Lab\", NULL, \"RGB\", NULL, NULL, 0));", "A scanner's colour map must give Lab"},
    {PAGE, "scan(\"RGB\", \"no such scanner\");", "no reader takes it"},
    {PAGE, "load_clipart(\"/no/such/clipart.pfc\");", "clipart.pfc"},
    {PAGE, "delete_local_file(\"never made\");", "never made"},
    // colour maps
    {PAGE, "static f(d, i, o) { o[0] = i[0]; o[1] = i[1]; o[2] = i[2]; }\n"
           "if (typeof(make_cmap(\"RGB\", NULL, \"RGB\", NULL, f, 0)) != \"cmap\") fail(\"cmap\");", nullptr},
    {PAGE, "make_cmap(\"RGB\", NULL, \"RGB\", NULL, 1, 0, NULL);", "7 arguments given to make_cmap, but it takes 1, 3, 6, 8, 9 or 10"},
    {PAGE, "make_cmap(1, NULL, \"RGB\", NULL, NULL, 0);", "argument 1 of make_cmap() incorrectly supplied as 1"},
    {PAGE, "make_cmap(\"RGB\", NULL, 2, NULL, NULL, 0);", "argument 3 of make_cmap() incorrectly supplied as 2"},
    {PAGE, "make_cmap(\"x\", NULL, \"RGB\", NULL, 4, 0);", "argument 5 of make_cmap() incorrectly supplied as 4"},
    {PAGE, "static f(d, i, o) { }\nmake_cmap(\"RGB\", NULL, \"RGB\", NULL, f, 0, NULL, NULL, 1);",
     "argument 9 of make_cmap() incorrectly supplied as 1"},
    {PAGE, "static f(d, i, o) { }\nmake_cmap(\"RGB\", NULL, \"RGB\", NULL, f, 0, NULL, NULL, 101);",
     "argument 9 of make_cmap() incorrectly supplied as 101"},
    {PAGE, "static f(d, i, o) { }\nmake_cmap(\"RGB\", NULL, \"RGB\", NULL, f, 0, NULL, NULL, 16, 3);",
     "argument 10 of make_cmap() incorrectly supplied as 3"},
    {PAGE, "static f(d, i, o) { }\nmake_cmap(\"x\", 5, \"RGB\", NULL, f, 0);",
     "argument 2 of make_cmap() incorrectly supplied as 5"},
    {PAGE, "static f(d, i, o) { }\nmake_cmap(\"x\", [array 0, 1], \"RGB\", NULL, f, 0);",
     "Input bounds need eight numbers, not 2"},
    {PAGE, "static f(d, i, o) { }\nmake_cmap(\"x\", [array 0, 1, 0, \"1\", 0, 1, 0, 1], \"RGB\", NULL, f, 0);",
     "Input bound 3 is not a number"},
    {PAGE, "static f(d, i, o) { }\nmake_cmap(\"x\", [array 0, 1, 2, 2, 0, 1, 0, 1], \"RGB\", NULL, f, 0);",
     "Input bounds of slot 1: the minimum is not below the maximum"},
    {PAGE, "static f(d, i, o) { }\nmake_cmap(\"RGB\", NULL, \"y\", [array 0, 1, 0, 1, 0, 1, 1, 0], f, 0);",
     "Output bounds of slot 3: the minimum is not below the maximum"},
    {PAGE, "static f(d, i, o) { }\nmake_cmap(\"RGB\", NULL, \"RGB\", NULL, f, 0, 1, NULL);",
     "argument 7 of make_cmap() incorrectly supplied as 1"},
    {PAGE, "static f(d, i, o) { }\nmake_cmap(\"RGB\", NULL, \"RGB\", NULL, f, 0, [set], NULL);",
     "Argument 7: an empty channel selection"},
    {PAGE, "static f(d, i, o) { }\nmake_cmap(\"RGB\", NULL, \"RGB\", NULL, f, 0, [set 0, 1, 2, 3], NULL);",
     "Argument 7: a selection of 4 channels is too large"},
    {PAGE, "static f(d, i, o) { }\nmake_cmap(\"RGB\", NULL, \"RGB\", NULL, f, 0, NULL, [set 4]);",
     "Argument 8: a selected channel outside 0 to 3"},
    {PAGE, "make_cmap(\"/no/such/table.csc\");", "table.csc"},
    {PAGE, "static f(d, i, o) { }\nstatic c(n, x, d) { return x * x; }\n"
           "if (typeof(make_cmap(\"RGB\", NULL, \"RGB\", NULL, f, 0, NULL, NULL, 8, c)) != \"cmap\") fail(\"c\");",
     nullptr},
    {PAGE, "static f(d, i, o) { }\nstatic c(n, x, d) { if (x > 0.5) fail(\"curve broke\"); return x; }\n"
           "make_cmap(\"RGB\", NULL, \"RGB\", NULL, f, 0, NULL, NULL, 8, c);",
     "curve broke"},
    {PAGE, "static f(d, i, o) { }\nstatic c(n, x, d) { return 1; }\n"
           "make_cmap(\"RGB\", NULL, \"RGB\", NULL, f, 0, NULL, NULL, 8, c);",
     "incorrect return type"},
    {PAGE, "make_cmap(1, 2, 3, 4, 5);", "5 arguments given to make_cmap, but it takes 1, 3, 6, 8, 9 or 10"},
    {CLASS,
     "static f(d, i, o) { o[0] = \"x\"; o[1] = o[2] = 0; }\n"
     "set_render_color_space(make_cmap(\"Lab\", NULL, \"RGB\", NULL, f, 0), "
     "make_cmap(\"RGB\", NULL, \"Lab\", NULL, NULL, 0));",
     "left output slot 0 without a number"},
    {CLASS,
     "static f(d, i, o) { fail(\"inside the map\"); }\n"
     "set_render_color_space(make_cmap(\"Lab\", NULL, \"RGB\", NULL, f, 0), "
     "make_cmap(\"RGB\", NULL, \"Lab\", NULL, NULL, 0));",
     "inside the map"},
    {PAGE, "cmap(page_fill(), make_cmap(\"Lab\", NULL, \"RGB\", NULL, NULL, 0));",
     "2 arguments given to cmap, but it takes 3"},
    {PAGE, "cmap(page_fill());", "1 arguments given to cmap, but it takes 3"},
    {PAGE, "cmap(page_fill(), \"m\");", "argument 2 of cmap() incorrectly supplied as"},
    {PAGE, "cmap(page_fill(), [array 1, 2]);", "A colour matrix needs 20 numbers, not 2"},
    {PAGE, "cmap(page_fill(), [array 1,0,0,0,0, 0,1,0,0,0, 0,0,\"1\",0,0, 0,0,0,1,0]);",
     "Element 12 of the colour matrix is not a number"},
    {PAGE, "static f(d, i, o) { }\ncmap(page_fill(), make_cmap(\"x\", NULL, \"y\", NULL, f, 0), 1);",
     "A colour map applied to colours needs a named output space"},
    {PAGE, "auto g = page_fill(); if (!eq(cmap(g, [array 1,0,0,0,0, 0,1,0,0,0, 0,0,1,0,0, 0,0,0,1,0]), g)) fail(\"same\");",
     nullptr},
    {PAGE, "if (typeof(cmap(page_fill(), make_cmap(\"RGB\", NULL, \"RGB\", NULL, NULL, 0), 1)) != \"gob\") fail(\"c\");",
     nullptr},
    // ternary raster operations
    {PAGE, "composite_ternary(\"SRCCOPY\", page, page);", "3 arguments given to composite_ternary, but it takes 4"},
    {PAGE, "composite_ternary(\"SIDEWAYS\", page, page, page);", "No ternary raster operation named SIDEWAYS"},
    {PAGE, "composite_ternary([array], page, page, page);", "argument 1 of composite_ternary() incorrectly supplied as"},
    {PAGE, "composite_ternary(\"DPSoon\", page, 2, page);", "attempt to convert int into gob"},
    {PAGE, "auto n; forall (n in [array \"SRCCOPY\", \"S\", 204, 13369376, 204.7, \"BLACKNESS\", \"0\", \"D\", 0, 255, "
           "\"DPSoon\"]) if (typeof(composite_ternary(n, page, page, page)) != \"gob\") fail(\"t\");",
     nullptr},
};

}  // namespace

// All rows go through one fixture instance, and nothing here resets it between them. The checks
// are EXPECTs, so a row that goes wrong is reported with its code and the rest of the table still
// runs.
TEST_F(kvf_builtin_args_test, every_builtin_with_good_and_bad_arguments)
{
    for (const args_case &c : cases) {
        // The first three kinds have helpers; a device section is spelled out here for the
        // memory_image device. The newline put before the closing marker keeps it on a line of its
        // own, as table code need not end with one.
        outcome r = c.where == PAGE           ? page(c.code)
                    : c.where == UNSTRUCTURED ? unstructured(c.code)
                    : c.where == CLASS        ? device_class(c.code)
                                              : run(std::string("#[device memory_image\n") + c.code + "\n#]device\n");
        if (!c.fails) {
            EXPECT_EQ(r.ok, 1) << c.code << "\n  -> " << r.message;
        } else {
            // Both checks are needed. A failed run alone could come from an unrelated error, such
            // as a slip in the row's own script, and only the message shows that the intended
            // argument was refused.
            EXPECT_EQ(r.ok, 0) << c.code;
            EXPECT_NE(r.message.find(c.fails), std::string::npos) << c.code << "\n  -> " << r.message;
        }
    }
}

// Checks two different answers: gob_bounding_box gives the extent of the object itself, while
// gob_drawing_area gives the part of it that falls on the page.
TEST_F(kvf_builtin_args_test, bounds_of_a_rectangle_in_user_coordinates)
{
    // The rectangle is given as x, y, width and height, and the bounds come back as right, top,
    // left, bottom: 10 + 20 = 30, 5 + 15 = 20, then 10 and 5.
    define_rect("box", 10, 5, 20, 15);
    // Sticks out of the page on three sides to show the clipping. It spans -10 to 90 across and 40
    // to 70 up; cut to a page of 50 by 50 this leaves 0 to 50 and 40 to 50, so the area is 50, 50,
    // 0, 40.
    define_rect("wide", -10, 40, 100, 30);
    // The comparisons allow 0.01 instead of asking for exact values. On a mismatch the script puts
    // the four numbers it got into the failure message, which the check below prints.
    outcome r = page(
        "auto b = gob_bounding_box(box);\n"
        "if (b.infinite != 0 || nels(b.bounds) != 4) fail(\"form\");\n"
        "if (abs(b.bounds[0] - 30) > 0.01 || abs(b.bounds[1] - 20) > 0.01 || abs(b.bounds[2] - 10) > 0.01 ||\n"
        "    abs(b.bounds[3] - 5) > 0.01) fail(sprintf(\"box %g %g %g %g\", b.bounds[0], b.bounds[1], b.bounds[2], "
        "b.bounds[3]));\n"
        "auto a = gob_drawing_area(wide);\n"
        "if (abs(a[0] - 50) > 0.01 || abs(a[1] - 50) > 0.01 || abs(a[2]) > 0.01 || abs(a[3] - 40) > 0.01)\n"
        "    fail(sprintf(\"area %g %g %g %g\", a[0], a[1], a[2], a[3]));\n");
    EXPECT_EQ(r.ok, 1) << r.message;
}

// Setting a parameter a second time is not an error, as the whole script must run, but the later
// value is dropped. The value is read back through the C interface, not from the script.
TEST_F(kvf_builtin_args_test, parameters_keep_their_first_value)
{
    outcome r = device_class("set_dev_param(\"kept\", 1); set_dev_param(\"kept\", 2); set_dev_param(\"named\", \"a\");");
    ASSERT_EQ(r.ok, 1) << r.message;
    // The starting values matter to the checks: number begins at 0, so finding 1 proves it was
    // written, and text begins as null, so it must still be null after a numeric parameter is
    // fetched.
    char *text = nullptr;
    double number = 0;
    ASSERT_EQ(PF_get_dev_param("kept", &text, &number), 1);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(text, nullptr);
}

// A page that uses the builtins, run with each library allocation failing in turn: every run
// either draws or fails with a message, and the library stays sound for the next run.
TEST_F(kvf_builtin_args_test, each_allocation_failing_in_turn)
{
    // Chains the builtins so that one page reaches the allocations of many of them: compositing, a
    // colour map with a script function, a ternary operation, a matrix, bounds and a tile used as
    // a colour. A builtin added here is covered by the loop without further change.
    const std::string code =
        "static f(d, i, o) { o[0] = i[2]; o[1] = i[1]; o[2] = i[0]; }\n"
        "auto g = co(page_fill(), \"r2_xorpen\", page);\n"
        "g = cmap(g, make_cmap(\"RGB\", NULL, \"RGB\", NULL, f, 0, NULL, NULL, 2), 1);\n"
        "g = composite_ternary(\"DPSoon\", g, page, page_fill());\n"
        "g = cmap(g, [array 1,0,0,0,0, 0,1,0,0,0, 0,0,1,0,0, 0,0,0,0.5,0]);\n"
        "gob_bounding_box(g);\n"
        "new_tile(4, 3); gc(0, 0, 1); auto t = render_tile(page_fill()); gc(t, 1, 1);\n"
        "page := co(page_fill(), \"r2_xorpen\", page);\n";
    // The page must draw with no failure injected, or the errors counted below would say nothing
    // about allocation. The second call to page() runs only when the check fails, to supply the
    // message.
    ASSERT_EQ(page(code).ok, 1) << page(code).message;
    int failures = 0;
    // Each pass fails one later allocation than the pass before. The loop normally ends when n
    // passes the number the page makes: with 500 allocations, pass 501 would find its failure
    // still armed and stop. The upper limit only keeps the loop finite.
    for (i32 n = 1; n < 20000; n++) {
        pool_fail_at(rip.pool, n);
        outcome r = page(code);
        // Read before the next line clears the request, because the armed state is what tells
        // whether allocation n was reached.
        bool fired = !pool_fail_armed(rip.pool);
        // Cleared before anything else runs, so a request that was never reached cannot strike the
        // pool check or a later page.
        pool_fail_at(rip.pool, 0);
        // A failed allocation need not fail the page, so a run that succeeds is accepted even if
        // the failure fired. What is required is that a run which does fail says why.
        if (!r.ok) {
            failures++;
            EXPECT_FALSE(r.message.empty()) << "allocation " << n;
        }
        // An ASSERT, because once the pool is damaged the results of later passes mean nothing. It
        // comes before the break, so the last, undisturbed pass is checked as well.
        ASSERT_EQ(pool_check(rip.pool, nullptr), 1) << "allocation " << n;
        if (!fired)
            break;
    }
    // Guards against a loop that proves nothing: had no injected failure ever reached the script,
    // all the checks above would still pass.
    EXPECT_GT(failures, 0);
    EXPECT_EQ(page(code).ok, 1);
}

// A clipart loads into its statics, whose function the script calls itself; a local file goes
// once.
TEST_F(kvf_builtin_args_test, cliparts_and_local_files)
{
    std::string c = (dir / "c.pfc").string();
    // The clipart's header lists its own full path under #files, and the same path is handed to
    // load_clipart. Its one function doubles its argument, so the script expects s.clipart(4) to
    // be 8.
    write("c.pfc", "#PFC1\n#dim 0 0 10 10\n#files\n" + c + "\n#end-header\nstatic clipart(x) { return x * 2; }\n");
    // The scratch file is made from the hook, as part of the run that deletes it. A failed ASSERT
    // in the lambda leaves only the lambda, not the test; the script would then fail at its first
    // delete.
    before_parse = [] { ASSERT_EQ(lfile_create("scratch", 1), 1); };
    // The second delete has to raise an error. If it does not, fail("twice") raises one inside the
    // same try, so the handler compares the text and fails again for that word alone; any other
    // error is the expected refusal.
    outcome r = page("auto s = load_clipart(\"" + c + "\");\n"
                     "if (typeof(s) != \"struct\" || s.clipart(4) != 8) fail(\"clipart\");\n"
                     "delete_local_file(\"scratch\");\n"
                     "try { delete_local_file(\"scratch\"); fail(\"twice\"); } onerror if (error == \"twice\") fail(error);\n");
    EXPECT_EQ(r.ok, 1) << r.message;
}

// A confined job loads no colour table from outside its roots.
TEST_F(kvf_builtin_args_test, colour_tables_obey_confinement)
{
    // The file really exists, one level above the root, so the refusal cannot be put down to a
    // missing file. Its content is no valid table, so an attempt to read it would not give the
    // "may not open" message either.
    std::string outside = write("../outside.csc", "not a table");
    ASSERT_EQ(PF_confine(dir.c_str(), nullptr), 1);
    outcome r = page("make_cmap(\"" + outside + "\");");
    EXPECT_EQ(r.ok, 0);
    EXPECT_NE(r.message.find("may not open"), std::string::npos) << r.message;
    // The checks before this are EXPECTs, so confinement is lifted and the file removed even when
    // they fail. The file lies beside dir, not in it, and therefore has to be removed by name.
    kvf_unconfine();
    std::filesystem::remove(outside);
}
