/* A C program that uses the installed library: it draws a page with a filled rectangle, a
 * dashed line and a text over a white page, and writes it as a PPM file.
 *
 *   cc draw_page.c $(pkg-config --cflags --libs pfvra11) -o draw_page
 *   PLENFOLD_MACHINE=~/.plenfold/machine ./draw_page page.ppm
 *
 * The page is 100 x 60 mm at 4 pixels per millimetre; user space is in millimetres with y up. */
#include <pfvra11/pfvra11.h>
#include <stdio.h>

static int failed(const char *what)
{
    const char *why = PF_error();
    fprintf(stderr, "draw_page: %s: %s\n", what, why ? why : "failed");
    PF_exit();
    return 1;
}

int main(int argc, char **argv)
{
    const char *out = argc > 1 ? argv[1] : "page.ppm";
    if (!PF_init(0))
        return failed("start");
    /* The file device "ppm" writes each page to the file its render_filename names. */
    if (!PF_set_dev_param("render_filename", out, 0) || !PF_set_dev_param("resolution_x", NULL, 4) ||
        !PF_set_dev_param("resolution_y", NULL, 4) || !PF_device("ppm", NULL, 0, 0, 100, 60))
        return failed("device");

    /* Each part is drawn (PF_draw) with the graphics state as it stands, then composited over
     * the page, which starts as a white fill. */
    PF_gc_color_flat(1, 1, 1);
    gob *page = PF_page_fill();
    PF_gc_color_flat(1, 0, 0);
    PF_rect(10, 10, 50, 30);
    page = PF_over(PF_draw(PF_path()), page);

    float dash[2] = {4, 2};
    PF_gc_color_flat(0, 0, 1);
    PF_gc_draw_style(3); /* stroked */
    PF_gc_stroke_width(1.5);
    PF_gc_dash(0, 2, dash);
    PF_move(5, 50);
    PF_line(95, 5);
    page = PF_over(PF_draw(PF_path()), page);

    /* Text in the machine's serif font (generic font 0), 8 mm high, filled black. */
    PF_gc_draw_style(1);
    PF_gc_color_flat(0, 0, 0);
    PF_gc_std_font(0, 8);
    PF_move(12, 45);
    page = PF_over(PF_draw(PF_local_text("Plenfold")), page);
    if (!page || !PF_render(page))
        return failed("render");
    PF_close_device();
    PF_exit();
    printf("wrote %s\n", out);
    return 0;
}
