// Paths, fills, strokes, gradients and clips, played as the engine's calls; the result run by the
// library and its pixels read back.
#include <array>
#include <cmath>
#include <regex>

#include "pfvra/api/api.h"
#include "pfvra/general/err.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/rip/rip.h"
#include "tests/plenfol/drv_fixture.h"
#include "tests/support/pf_library.h"

namespace {

// The text of the first page section after its prologue.
std::string page_body(const std::string &s)
{
    // The searches are chained: each starts where the last one matched, and one that starts from
    // npos finds nothing. The test for a missing part can therefore wait until all three are done.
    size_t page = s.find("\n#[page");
    size_t start = s.find("ga(0);\n\n", page);
    size_t end = s.find("rx();\n#]page", start);
    if (page == std::string::npos || start == std::string::npos || end == std::string::npos)
        return "(no page) " + s;
    // The 8 is the length of the marker "ga(0);\n\n", which is not part of the body.
    return s.substr(start + 8, end - start - 8);
}

class Draw : public drv_test {
protected:
    // Each call plays a whole job of one page into an emptied sink, so clip numbers, colours and
    // pending rectangles of an earlier call cannot show in the result.
    std::string page(const std::string &calls)
    {
        spl_sink_clear("Copier");
        return page_body(played("enable\nstartdoc\nstartpage\n" + calls + "\nsendpage\nenddoc\nexpect 1\n"));
    }
};

TEST_F(Draw, APageWithARectangleWholeFile)
{
    expect_golden("rect_page.pf", played("devmode papersize=9\nenable\nstartdoc\nstartpage\nbrush 336699\n"
                                         "rect 100 100 300 200\nsendpage\nenddoc\nexpect 1\n"));
}

// Two rectangles become one when they share a whole edge, the colour and the clip. Rows 10..60 and
// 60..90 give one of height 80 whose lower edge is 4258 - 90 = 4168. Scripts write colours as
// RRGGBB, so FF0000 is red here, while a BRUSHOBJ has red in its low byte.
TEST_F(Draw, SolidRectanglesOfOneColourMerge)
{
    // Below, beside, and one of another colour in between; the clip must match too.
    EXPECT_EQ(page("brush FF0000\nrect 10 10 110 60\nexpect 1\nrect 10 60 110 90\n"),
              "rect(10,4168,100,80);\ngc(1,0,0);\nbsh=d(p());\npage:=bsh;\n");
    // Merging goes on over more than two: 0..10, 10..30 and 30..31 end as a single rectangle.
    EXPECT_EQ(count(page("brush 0000FF\nrect 0 0 10 10\nrect 10 0 30 10\nrect 30 0 31 10\n"), "rect("), 1u);
    // The green rectangle lies between the two red ones in painting order, so they stay apart
    // although they touch.
    EXPECT_EQ(count(page("brush FF0000\nrect 10 10 110 60\nbrush 00FF00\nrect 0 0 5 5\nbrush FF0000\n"
                         "rect 10 60 110 90\n"),
                      "rect("),
              3u);
    // The edges match, but the second rectangle is drawn under a clip that the first did not have.
    EXPECT_EQ(count(page("rect 0 0 10 10\nclip complex 5 0 0 20 20\nrect 0 10 10 20\n"), "rect("), 2u);
    // Not touching, or only partly sharing an edge: two fills.
    EXPECT_EQ(count(page("rect 0 0 10 10\nrect 0 11 10 20\n"), "rect("), 2u);
    // The edges touch, but the widths are 10 and 12, so the union is not a rectangle.
    EXPECT_EQ(count(page("rect 0 0 10 10\nrect 0 10 12 20\n"), "rect("), 2u);
}

TEST_F(Draw, StrokesSitOnPixelCentresAndSetTheirAttributes)
{
    std::string fill = page("fill 0x0D0D 0 0 50 50 100 0\n");
    // A fill keeps to the pixel corners: the point 0,0 is the top of the page, 4258.
    EXPECT_EQ(fill.substr(0, fill.find('\n')), "m(0,4258);");
    std::string stroke = page("brush 00FF00\nstroke 0x0D0D 3 0 0 50 50 100 0\n");
    // The stroke starts half a pixel right and down from the same point. The later points are
    // written as differences, with down as negative: 0,0 to 50,50 is rl(50,-50).
    EXPECT_EQ(stroke, "m(.5,4257.5);\nrl(50,-50,50,50);\ngd(ST);\ngj(BV);\ngw(3);\ngc(0,1,0);\nbsh=d(p());\npage:=bsh;\n");
    // A long polyline breaks its lines after 76 characters.
    std::string points;
    // A zigzag 1000 pixels high makes every step a long pair of numbers, enough to need several
    // line breaks.
    for (int i = 0; i < 60; i++)
        points += " " + std::to_string(i * 7) + " " + std::to_string((i % 2) * 1000);
    std::string wrapped = page("stroke 0x0D0D 1" + points + "\n");
    size_t longest = 0, at = 0;
    for (size_t nl; (nl = wrapped.find('\n', at)) != std::string::npos; at = nl + 1)
        longest = std::max(longest, nl - at);
    // The bound is above 76 because a line is broken only after it has passed that length, by as
    // much as the last item written.
    EXPECT_LT(longest, 100u);
    EXPECT_GT(count(wrapped, "\n"), 5u);
}

TEST_F(Draw, LineAttributesDashesAndTheThinnestWidth)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    // Set by hand on the open job, as if its pages were shrunk to half size; the width and the
    // dash lengths are multiplied by it.
    job->lay.eff_recip = 2;  // an effective scale of 0.5
    FLOAT_LONG style[2];
    // Lines without LA_GEOMETRIC hold their width and style as integers in the l member; geometric
    // ones below use the float member e.
    style[0].l = 3, style[1].l = 1;
    LINEATTRS la = {};
    la.fl = LA_STARTGAP | LA_STYLED;
    la.elWidth.l = 0;
    la.cstyle = 2;
    la.pstyle = style;
    la.elStyleState.l = 1;
    size_t before = job->dops_len;
    ASSERT_TRUE(pdrv_emit_line_attrs(job, &la, nullptr));
    std::string out(job->dops_len - before, '\0');
    pdrv_stream_read(job->dops, before, out.data(), (uint32_t)out.size());
    // The width 0 becomes 2, which is one pixel again after the scale of 0.5, and the dash lengths
    // 3 and 1 become 6 and 2.
    EXPECT_EQ(out, "gj(BV);\ngw(2);\ngc_dash(1,0,6,2,0);\n");
    // Geometric lines under a pure scale: the width grows by the mean of the two factors.
    la = {};
    la.fl = LA_GEOMETRIC;
    la.iJoin = JOIN_ROUND;
    la.iEndCap = ENDCAP_SQUARE;
    la.elWidth.e = 4;
    la.eMiterLimit = 0.5f;
    // The factors 2 and 3 have the mean 2.5, so the width 4 becomes 10.
    XFORMOBJ xo = {GX_SCALE, {2, 0, 0, 3, 0, 0}};
    before = job->dops_len;
    ASSERT_TRUE(pdrv_emit_line_attrs(job, &la, &xo));
    out.assign(job->dops_len - before, '\0');
    pdrv_stream_read(job->dops, before, out.data(), (uint32_t)out.size());
    // A miter limit of 0.5 is raised to 1, and a line without a style writes an empty dash to end
    // the one set before.
    EXPECT_EQ(out, "gj(RO);\ngp(PJ);\ngw(10);\ngc_miter_limit(1);\ngc_dash(0);\n");
    ASSERT_TRUE(end_doc(1));
}

TEST_F(Draw, NoOperationMixesAndMissingBrushes)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    PATHOBJ *p = ddi_path_new(0);
    // Path points are fixed-point numbers with four fraction bits: 160 is 10 pixels.
    POINTFIX pts[3] = {{0, 0}, {160, 0}, {160, 160}};
    ddi_path_add(p, PD_BEGINSUBPATH | PD_ENDSUBPATH, pts, 3);
    BRUSHOBJ solid = {0, nullptr, 0}, pattern = {0xFFFFFFFFu, nullptr, 0};
    uint32_t len = job->dops_len;
    // The mix 0x0B0B leaves the page as it is. Fill and stroke report success without writing,
    // while the combined call returns false; the length check after them holds for all three.
    EXPECT_TRUE(DrvFillPath(so, p, nullptr, &solid, nullptr, 0x0B0B, 0));
    EXPECT_TRUE(DrvStrokePath(so, p, nullptr, nullptr, &solid, nullptr, nullptr, 0x0B0B));
    EXPECT_FALSE(DrvStrokeAndFillPath(so, p, nullptr, nullptr, &solid, nullptr, &solid, nullptr, 0x0B0B, 0));
    EXPECT_EQ(job->dops_len, len);
    SetLastError(0);
    EXPECT_FALSE(DrvFillPath(so, p, nullptr, &pattern, nullptr, 0x0D0D, 0));  // no pattern brushes here
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // With a solid brush and the mix that copies the pen, the combined call does the work itself.
    EXPECT_TRUE(DrvStrokeAndFillPath(so, p, nullptr, nullptr, &solid, nullptr, &solid, nullptr, 0x0D0D, 0));
    // The test owns the path and frees it; the fixture checks at the end that no engine object is
    // left.
    EngDeletePath(p);
    ASSERT_TRUE(end_doc(1));
}

TEST_F(Draw, ComplexClipsAreWrittenOncePerSheet)
{
    // The first number after "clip complex" identifies the clip. Sheet one draws three times under
    // clip 9, which is defined once and used three times.
    std::string s = played("enable\nstartdoc\nstartpage\nclip complex 9 0 0 50 50 60 60 90 90\n"
                           "ellipse 0 0 40 40\nellipse 10 10 50 50\nfill 0x0D0D 0 0 9 0 9 9\nsendpage\n"
                           "startpage\nclip complex 11 0 0 5 5 6 6 9 9\nellipse 0 0 40 40\nclip complex 9 0 0 50 50 60 60 90 90\n"
                           "ellipse 0 0 40 40\nsendpage\nenddoc\n");
    // The inner search finds the first page section, the outer one starts a character later and so
    // finds the second.
    size_t second = s.find("\n#[page", s.find("\n#[page") + 1);
    std::string one = s.substr(0, second), two = s.substr(second);
    EXPECT_EQ(count(one, "clp[0]=d(p());\n"), 1u);
    EXPECT_EQ(count(one, " in clp[0];\n"), 3u);
    // The next sheet numbers from 0 again.
    EXPECT_EQ(count(two, "clp[0]=d(p());\n"), 1u);
    // On this sheet clip 11 comes first and takes 0, so clip 9, which was 0 on the sheet before,
    // is defined again as 1.
    EXPECT_EQ(count(two, "clp[1]=d(p());\n"), 1u);
    EXPECT_EQ(count(two, " in clp[1];\n"), 1u);
    // A rectangle clip that holds the drawing writes nothing; one that cuts it is used once.
    EXPECT_EQ(page("clip rect 0 0 500 500\nfill 0x0D0D 10 10 20 10 20 20\n").find("clpx"), std::string::npos);
    // The triangle spans 10..20 across and the clip starts at 15, so it really cuts.
    EXPECT_EQ(count(page("clip rect 15 0 500 500\nfill 0x0D0D 10 10 20 10 20 20\n"), " in clpx;\n"), 1u);
}

TEST_F(Draw, ClipCacheKeepsItsNumbersSorted)
{
    ASSERT_TRUE(open());
    // Numbers are given in order of arrival: 50 gets 0, 10 gets 1, 30 gets 2 and 60 gets 3. A
    // repeated identity returns 1 and brings its old number back; 20, which is new at the end,
    // gets 4.
    ULONG order[] = {50, 10, 30, 60, 10, 30, 50, 60, 20};
    int want[] = {0, 1, 2, 3, 1, 2, 0, 3, 4};
    int hit[] = {0, 0, 0, 0, 1, 1, 1, 1, 0};
    for (size_t i = 0; i < sizeof order / sizeof order[0]; i++) {
        EXPECT_EQ(pdrv_clip_cache_lookup(job, order[i]), hit[i]) << i;
        EXPECT_EQ(job->clip_number, want[i]) << i;
    }
    // The list is ordered by identity and not by number: 10, 20, 30, 50, 60 carry the numbers 1,
    // 4, 2, 0, 3. The start value 0 also requires that no identity is 0.
    ULONG last = 0;
    for (pdrv_clip_entry *e = job->clip_cache; e; e = e->next) {
        EXPECT_GT(e->uniq, last);
        last = e->uniq;
    }
    // 20 came last but belongs in the middle, so the tail must still be 60.
    EXPECT_EQ(job->clip_last->uniq, 60u);
    pdrv_clip_cache_clear(job);
    EXPECT_EQ(job->clip_cache, nullptr);
}

TEST_F(Draw, RegionRectanglesComeInBatches)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    std::vector<RECTL> rects;
    for (int i = 0; i < 50; i++)
        rects.push_back({i * 10, 0, i * 10 + 5, 7});
    CLIPOBJ *c = ddi_clip_new(DC_COMPLEX, rects.data(), (ULONG)rects.size(), 0, TC_RECTANGLES);
    uint32_t before = job->dops_len;
    ASSERT_TRUE(pdrv_emit_clip_rects(job, c, 1));
    std::string out(job->dops_len - before, '\0');
    pdrv_stream_read(job->dops, before, out.data(), (uint32_t)out.size());
    // The exact count would show a rectangle lost or written twice where one batch ends and the
    // next begins.
    EXPECT_EQ(count(out, "rect("), 50u);
    // The last rectangle, i = 49, starts at 490 and its lower edge is 4258 - 7 = 4251.
    EXPECT_NE(out.find("rect(490,4251,5,7);\n"), std::string::npos);
    ddi_clip_free(c);
    ASSERT_TRUE(end_doc(1));
}

TEST_F(Draw, GradientFootPointsLieOnTheOppositeEdge)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    // Page-size coordinates and steep edges, where 32-bit fixed-point products would overflow.
    TRIVERTEX v[3] = {{100, 200, 0xFF00, 0, 0, 0}, {3000, 4100, 0, 0xFF00, 0, 0}, {2900, 150, 0, 0, 0xFF00, 0}};
    GRADIENT_TRIANGLE t = {0, 1, 2};
    uint32_t before = job->dops_len;
    ASSERT_TRUE(DrvGradientFill(so, nullptr, nullptr, v, 3, &t, 1, nullptr, nullptr, GRADIENT_FILL_TRIANGLE));
    std::string out(job->dops_len - before, '\0');
    pdrv_stream_read(job->dops, before, out.data(), (uint32_t)out.size());
    // A gradient runs from 1 at a corner to 0 at the foot point on the opposite edge; the groups
    // are the coordinates of these two, as whole numbers.
    std::regex go("go\\(1,(-?\\d+),(-?\\d+),0,(-?\\d+),(-?\\d+)\\);");
    int seen = 0;
    long H = job->lay.px_h;
    for (std::sregex_iterator it(out.begin(), out.end(), go), end; it != end; ++it, ++seen) {
        double vx = std::stod((*it)[1]), vy = std::stod((*it)[2]), px = std::stod((*it)[3]), py = std::stod((*it)[4]);
        // The gradients come in the order of the corners, so number seen starts at corner seen and
        // its opposite edge joins the other two.
        const TRIVERTEX &a = v[(seen + 1) % 3], &b = v[(seen + 2) % 3];
        double ax = a.x, ay = H - a.y, bx = b.x, by = H - b.y, dx = bx - ax, dy = by - ay, len = std::hypot(dx, dy);
        // The cross product over the edge's length is the distance of the foot point from the
        // edge's line. One pixel is allowed for rounding to whole coordinates.
        EXPECT_NEAR(((px - ax) * dy - (py - ay) * dx) / len, 0, 1.0) << seen;  // on the edge's line
        // The dot product over the same length is how far the line from corner to foot leans away
        // from the perpendicular, in pixels.
        EXPECT_NEAR(((vx - px) * dx + (vy - py) * dy) / len, 0, 1.0) << seen;  // at right angles
    }
    EXPECT_EQ(seen, 3);
    // The first channel starts the source and the other two are added to it; the sum is painted
    // once.
    EXPECT_EQ(count(out, "src plusc= pth;\n"), 2u);
    EXPECT_NE(out.find("page:=src;\n"), std::string::npos);
    ASSERT_TRUE(end_doc(1));
}

// The library runs what the driver wrote: a drawing lands where it was drawn, and a job of three
// pages two to a sheet renders.  (One start of the library per test program: its card stays
// with the first machine.)
TEST_F(Draw, TheLibraryPaintsWhatTheDriverWrote)
{
    ASSERT_TRUE(open());
    // Changed on the open job before the document starts, because the header written for the job
    // names the device.
    strcpy(job->dm.priv.device_name, "memory_image");
    strcpy(job->dm.priv.color_space_name, "RGB");
    ASSERT_TRUE(start_doc());
    ASSERT_TRUE(DrvStartPage(so));
    PATHOBJ *p = ddi_path_new(0);
    // Device pixels 400..800 across and down at 400 dpi.
    POINTFIX r[4] = {{400 * 16, 400 * 16}, {800 * 16, 400 * 16}, {800 * 16, 800 * 16}, {400 * 16, 800 * 16}};
    ddi_path_add(p, PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE, r, 4);
    BRUSHOBJ red = {0x0000FF, nullptr, 0};
    ASSERT_TRUE(DrvFillPath(so, p, nullptr, &red, nullptr, 0x0D0D, 0));
    EngDeletePath(p);
    PATHOBJ *e = ddi_path_new(PO_ELLIPSE);
    // An ellipse path holds only two opposite corners of its bounding box, here with its centre at
    // 1200, 1100.
    POINTFIX eb[2] = {{1000 * 16, 1000 * 16}, {1400 * 16, 1200 * 16}};
    ddi_path_add(e, PD_BEGINSUBPATH | PD_ENDSUBPATH, eb, 2);
    BRUSHOBJ blue = {0xFF0000, nullptr, 0};
    ASSERT_TRUE(DrvFillPath(so, e, nullptr, &blue, nullptr, 0x0D0D, 0));
    EngDeletePath(e);
    ASSERT_TRUE(DrvSendPage(so));
    ASSERT_TRUE(end_doc());
    // The text is copied out before the sink is cleared for the second job.
    std::string drawing = spool();
    close();

    spl_sink_clear("Copier");
    prd_devmode dm = app_devmode();
    dm.priv.pages_per_sheet = 2;
    ASSERT_TRUE(open(&dm.pub));
    strcpy(job->dm.priv.device_name, "memory_image");
    strcpy(job->dm.priv.color_space_name, "RGB");
    ASSERT_TRUE(start_doc());
    // Three pages at two to a sheet leave the second sheet half empty, which must render as well.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(DrvStartPage(so));
        ASSERT_TRUE(draw("rect(10,10,100,100);\npage:=d(p());\n"));
        ASSERT_TRUE(DrvSendPage(so));
    }
    ASSERT_TRUE(end_doc());
    std::string nup = spool();

    ASSERT_EQ(PF_init(0), 1);
    std::vector<unsigned char> px(300 * 300 * 3);
    auto render = [&](const std::string &text) {
        // Every byte starts as 0xEE, so bytes that were painted can be told from those the library
        // never touched.
        std::fill(px.begin(), px.end(), 0xEE);
        memory_image_desc d{300, 300, 1.0, 1.0, 3, 8, 300 * 3, 0, "RGB", px.data()};
        EXPECT_TRUE(PF_set_render_color_space("RGB") && PF_device("memory_image", &d, 0, 0, 300, 300)) << err_code();
        int ok = pf_parse_text(text);
        // The message is fetched before err_clear and before the device is closed.
        std::string why = ok ? "" : PF_script_error(nullptr);
        EXPECT_EQ(ok, 1) << why;
        err_clear();
        PF_close_device();
        err_clear();
    };
    render(drawing);
    // Letter paper, margins left 4 mm and top 4 mm: the rectangle spans 29.4 .. 54.8 mm across
    // and down from the top edge of the 279.4 mm sheet.
    auto at = [&](double x_mm, double y_from_top_mm) {
        // One pixel is one millimetre. The image has 300 rows and the sheet stands on its lower
        // edge, so the sheet's top is at 300 - 279.4 = 20.6, and a point 42 mm down falls in row
        // 62.
        int col = (int)x_mm, row = (int)(300 - (279.4 - y_from_top_mm));
        const unsigned char *q = &px[((size_t)row * 300 + col) * 3];
        return std::array<int, 3>{q[0], q[1], q[2]};
    };
    EXPECT_EQ(at(42, 42), (std::array<int, 3>{255, 0, 0}));
    EXPECT_NE(at(60, 42), (std::array<int, 3>{255, 0, 0}));
    EXPECT_NE(at(42, 60), (std::array<int, 3>{255, 0, 0}));
    // The ellipse's centre: 1200 and 1100 pixels, 76.2 + 4 and 69.85 + 4 mm.
    EXPECT_EQ(at(80.2, 73.85), (std::array<int, 3>{0, 0, 255}));
    render(nup);
    size_t marked = 0;
    for (unsigned char c : px)
        marked += c != 0xEE;
    // For the n-up job this proves only that it runs and paints something; positions are checked
    // on the first drawing.
    EXPECT_GT(marked, 0u);
    EXPECT_EQ(PF_exit(), 1);
}

} // namespace
