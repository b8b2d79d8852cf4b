// Document and page control: the job header with the device section, one document section per
// run of pages with equal settings, the sheet prologue (statics, save bracket, image shift,
// orientation turn, n-up cell, device-to-millimetre matrix), n-up sheets of subpages, placement on
// another output paper, and the order in which sheets reach the spooler.
#include <cstring>

#include "plenfol/pdrv.h"
#include "platform/win32/w32_base.h"

namespace {

const char version_text[] = "0.3.0.85";
const char build_number[] = "291";
const char build_date[] = "Tue Jun 12 17:20:23 2001";

const char document_statics[] =
    "static ac=add_char_to_font;\nstatic OE=\"odd_even\";\nstatic NZ=\"nonzero_winding\";\nstatic ST=\"stroked\";\n"
    "static RO=\"round\";\nstatic PJ=\"projected\";\nstatic BT=\"butt\";\nstatic BV=\"bevel\";\nstatic MT=\"miter\";\n"
    "static fnts=array();\n"
    "static cdat=[struct horz_set_x=0,horz_set_y=0,horz_set_dx=0,horz_set_dy=0,vert_set_x=0,vert_set_y=0,"
    "vert_set_dx=0.0,vert_set_dy=0];\nauto c;\n";

// `clp` and `img` begin as new arrays on each sheet, so entries written on an earlier sheet cannot
// be referred to.
const char sheet_statics[] =
    "static clpx, clp=array(), img=array(), pth, txt, src, src1, bsh1;\nstatic tile, patn, fg, bg, bsh, pen, mask;\n";

const char sheet_aliases[] =
    "static gd=gc_draw_style;\nstatic gw=gc_stroke_width;\nstatic gt=gc_image_transform_style;\nstatic tr=translate;\n"
    "static sc=scale;\nstatic fm=gc_font_matrix;\nstatic fs=gc_font_scale;\nstatic ga=gc_set_antialiasing;\n"
    "static gp=gc_line_cap_style;\nstatic gj=gc_line_join_style;\nstatic co=composite;\nstatic ct=composite_ternary;\n";

// A copy of a fixed-size text field, always terminated.
void copy_text(char *out, size_t size, const char *in, size_t in_size)
{
    // Copying ends at the first zero, at the end of the field or when one byte is left in `out`,
    // so a field filled to its last byte without a terminator is handled too.
    size_t n = 0;
    while (n + 1 < size && n < in_size && in[n])
        n++;
    memcpy(out, in, n);
    out[n] = 0;
}

// A shift in tenths of a millimetre as millimetres with one decimal, the sign before the whole
// value ("-1.5", "-0.5").
void shift_text(char *out, int tenths)
{
    // The sign is split off first because -5 / 10 is 0 in whole numbers and would lose it.
    int m = tenths < 0 ? -tenths : tenths;
    pdrv_format(out, 16, "%s%d.%d", tenths < 0 ? "-" : "", m / 10, m % 10);
}

// pdrv_emitf takes the values for %F by address; this wrapper lets callers pass plain expressions.
// A format that uses fewer than four leaves the rest unread.
long emit_matrix(pdrv_job *j, const char *format, float a, float b, float c, float d)
{
    return pdrv_emitf(j, format, &a, &b, &c, &d);
}

int emit_shift(pdrv_job *j)
{
    const prd_devmode_private &v = j->dm.priv;
    int h = v.shift_front_horizontal, vv = v.shift_front_vertical;
    // pdrv_write_prologue has already counted the current sheet, so sheet 1 is a front and sheet 2
    // a back.
    if ((j->flags & PDRV_JOB_DUPLEX) && j->sheets % 2 == 0) {
        h = v.shift_back_horizontal;
        vv = v.shift_back_vertical;
    }
    if (!h && !vv)
        return 1;
    char tx[16], ty[16];
    shift_text(tx, h);
    shift_text(ty, vv);
    return pdrv_emitf(j, "concat_matrix([struct a=1,b=0,c=0,d=1,tx=%s,ty=%s]);\n", tx, ty) > 0;
}

// Keeps the layout as the document's settings gave it, so that turn_after_reset can swap the
// page's sides and later return to it.
void save_layout(pdrv_job *j)
{
    j->saved.px_w = j->lay.px_w, j->saved.px_h = j->lay.px_h;
    j->saved.nup_scale = j->lay.nup_scale, j->saved.user_scale = j->lay.user_scale;
    j->saved.eff_scale = j->lay.eff_scale, j->saved.eff_recip = j->lay.eff_recip;
    j->saved.origin_x = j->lay.origin_x, j->saved.origin_y = j->lay.origin_y;
}

void restore_layout(pdrv_job *j)
{
    j->lay.px_w = j->saved.px_w, j->lay.px_h = j->saved.px_h;
    j->lay.nup_scale = j->saved.nup_scale, j->lay.user_scale = j->saved.user_scale;
    j->lay.eff_scale = j->saved.eff_scale, j->lay.eff_recip = j->saved.eff_recip;
    j->lay.origin_x = j->saved.origin_x, j->lay.origin_y = j->saved.origin_y;
}

// After a reset that turned the orientation, the page is turned a quarter one way and back the
// next time.
void turn_after_reset(pdrv_job *j)
{
    if (!(j->flags & PDRV_JOB_TURNED))
        return;
    // Cleared at once so that one reset turns the page only once, however many pages follow.
    j->flags &= ~PDRV_JOB_TURNED;
    if (j->rotation == 0) {
        j->rotation = (j->paper.width > j->paper.height || j->lay.orientation == 1) ? -1 : 1;
        // A page of 4000 by 6000 pixels becomes 6000 by 4000. The origin is worked out again with
        // the sides exchanged, or the page would be centred for its old shape.
        j->lay.px_w = j->saved.px_h;
        j->lay.px_h = j->saved.px_w;
        pdrv_nup_origin(j, j->lay.print_h, j->lay.print_w);
    } else {
        j->rotation = 0;
        restore_layout(j);
    }
}

// Writes the matrix that puts page k, counted from 0, in its cell. A single page only needs moving
// to its origin.
int emit_cell(pdrv_job *j, int k)
{
    const pdrv_layout &L = j->lay;
    pdrv_document *d = j->documents;
    float s = L.nup_scale;
    if (L.pages_per_sheet < 2)
        return emit_matrix(j, "concat_matrix([struct a=1,b=0,c=0,d=1,tx=%F,ty=%F]);\n", L.origin_x, L.origin_y, 0, 0) >
               0;
    int cols = L.columns > 0 ? L.columns : 1, rows = L.rows > 0 ? L.rows : 1;
    if (!L.nup_rotated) {
        // Cells fill left to right from the top row down, while y runs upwards: in a 2 by 2 grid
        // page 0 gets column 0 and row 1, and page 3 gets column 1 and row 0.
        float tx = (float)(k % cols) * L.advance_x + L.origin_x;
        float ty = (float)(rows - k / cols - 1) * L.advance_y + L.origin_y;
        return emit_matrix(j, "concat_matrix([struct a=%F,b=0,c=0,d=%F,tx=%F,ty=%F]);\n", s, s, tx, ty) > 0;
    }
    if (L.orientation == 1) {
        // The quarter turn makes the page extend leftwards from tx, so tx is the cell's right edge
        // less the centring offset. origin_x already contains box_left, hence the doubling: with
        // box_left 5, a 100 wide cell, no gap and origin_x 7, tx is 103, 2 inside the edge at 105.
        float tx = 2 * d->box_left + (float)(k / rows + 1) * L.advance_x - (float)L.gap_x / 1000.0f - L.origin_x;
        float ty = (float)(k % rows) * L.advance_y + L.origin_y;
        return emit_matrix(j, "concat_matrix([struct a=0,b=%F,c=-%F,d=0,tx=%F,ty=%F]);\n", s, s, tx, ty) > 0;
    }
    // Turned the other way: cells fill down each column, starting with the rightmost, and ty is
    // measured from the cell's top edge because the page now extends downwards from it.
    float tx = (float)(cols - k / rows - 1) * L.advance_x + L.origin_x;
    float ty = 2 * d->box_bottom + (float)(rows - k % rows) * L.advance_y - (float)L.gap_y / 1000.0f - L.origin_y;
    return emit_matrix(j, "concat_matrix([struct a=0,b=-%F,c=%F,d=0,tx=%F,ty=%F]);\n", s, s, tx, ty) > 0;
}

// Maps device pixels to millimetres for the current rotation. The user scale shrinks towards the
// page's top: with a print height of 280000 and a scale of 0.5, the unrotated page is raised by
// 140 mm.
int emit_device_matrix(pdrv_job *j)
{
    const pdrv_layout &L = j->lay;
    float P = (float)L.print_h, Q = (float)L.print_w, u = L.user_scale, a = L.mm_px_x, d = L.mm_px_y;
    if (j->rotation == 0)
        return emit_matrix(j, "concat_matrix([struct a=%F,b=0,c=0,d=%F,tx=0,ty=%F]);\n", a, d, (P - P * u) / 1000, 0) >
               0;
    if (j->rotation == 1)
        return emit_matrix(j, "concat_matrix([struct a=0,b=-%F,c=%F,d=0,tx=%F,ty=%F]);\n", d, a, (P - P * u) / 1000,
                           Q / 1000) > 0;
    return emit_matrix(j, "concat_matrix([struct a=0,b=%F,c=-%F,d=0,tx=%F,ty=0]);\n", d, a, P * u / 1000, 0) > 0;
}

// Opens a subpage and covers it with a white rectangle, kept as pgmask; pdrv_end_page_group later
// composes the finished subpage through that mask.
int emit_subpage(pdrv_job *j)
{
    const prd_devmode_private &v = j->dm.priv;
    char cs[sizeof v.color_space_name + 1];
    copy_text(cs, sizeof cs, v.color_space_name, sizeof v.color_space_name);
    float one = 1;
    if (pdrv_emits(j, "\n#[subpage\n") < 0 || (cs[0] && pdrv_emitf(j, "gc_cspace(\"%S\");\n", cs) < 0) ||
        pdrv_emits(j, "ga(0);\n") < 0 || pdrv_emitf(j, "gd(%s);\n", "OE") < 0 ||
        pdrv_emitf(j, "gc(%F,%F,%F);\n", &one, &one, &one) < 0 ||
        pdrv_emitf(j, "rect(0,0,%d,%d);\n", j->lay.px_w, j->lay.px_h) < 0)
        return 0;
    // These must mirror the statements just written, since later code leaves out settings it
    // believes are in force.
    j->attrs.antialias = 0;
    j->attrs.draw_style = 1;
    j->attrs.colour_known = 1;
    j->attrs.colour[0] = j->attrs.colour[1] = j->attrs.colour[2] = 255;
    j->page_state |= PDRV_SUBPAGE_OPEN;
    // Counts the page when it is begun, so during and after page k the index is k + 1.
    j->nup_index++;
    return pdrv_emits(j, "pgmask=d(p());\n") >= 0 && pdrv_emits(j, "page=pgmask;\n") >= 0;
}

} // namespace

// Puts a new document at the head of the list, so the list runs from newest to oldest. Its box is
// the printable area in millimetres from the lower left corner: a height of 297000 with a top
// margin of 5000 gives box_top 292.
pdrv_document *pdrv_new_document(pdrv_job *j)
{
    auto *d = (pdrv_document *)pdrv_heap_alloc(j->heap, sizeof(pdrv_document));
    if (!d)
        return nullptr;
    const pdrv_paper &p = j->paper;
    d->box_right = (float)(p.width - p.margin_right) / 1000;
    d->box_left = (float)p.margin_left / 1000;
    d->box_top = (float)(p.height - p.margin_top) / 1000;
    d->box_bottom = (float)p.margin_bottom / 1000;
    d->next = j->documents;
    j->documents = d;
    // Sheet counting restarts with each document, which makes its first sheet a front again.
    j->sheets = 0;
    return d;
}

// Fills the newest document from the device mode and lays out its pages. The document must exist
// already, as its texts are stored there and its box is used for the page origin.
int pdrv_load_document_settings(pdrv_job *j)
{
    pdrv_document *d = j->documents;
    if (!d || !prd_write_dev_params(pdrv_strings(j), nullptr, &j->dm, j->data, j->settings)) {
        prd_clear_error();
        return 0;
    }
    const prd_devmode_private &v = j->dm.priv;
    copy_text(d->settings, sizeof d->settings, v.dev_param_text, sizeof v.dev_param_text);
    copy_text(d->extra_header, sizeof d->extra_header, v.extra_header_text, sizeof v.extra_header_text);
    copy_text(d->color_space, sizeof d->color_space, v.color_space_name, sizeof v.color_space_name);
    j->lay.pages_per_sheet = v.pages_per_sheet > 0 ? v.pages_per_sheet : 1;
    pdrv_layout_nup(j);
    // Saved only after the layout is complete, since this is what restore_layout goes back to.
    save_layout(j);
    // pdrv_layout_nup has just set eff_scale afresh, so the placement factor has to be applied to
    // it once more.
    j->flags &= ~PDRV_JOB_PLACED;
    return 1;
}

// Writes the header once per document, guarded by PDRV_DOC_HEADER. With nothing to write, in a raw
// job for example, it reports success.
int pdrv_write_job_header(pdrv_job *j, pdrv_document *d)
{
    if ((j->flags & PDRV_JOB_RAW) || !d || (d->flags & PDRV_DOC_HEADER))
        return 1;
    d->flags |= PDRV_DOC_HEADER;
    if (pdrv_spool_printf(j, "#!Plenfold\n#!Created by Version %s\n# Windows NT Plenfold driver\n", version_text) < 0 ||
        pdrv_spool_printf(j, "# Build number %s, Date %s.\n", build_number, build_date) < 0)
        return 0;
    char name[sizeof j->device_name + 1];
    copy_text(name, sizeof name, j->device_name, sizeof j->device_name);
    // A missing name or plain "printer" selects the generic device class, and the closing line
    // further down has to match this choice.
    bool cls = !name[0] || strcmp(name, "printer") == 0;
    if ((cls ? pdrv_spool_puts(j, "#[device_class printer\n") : pdrv_spool_printf(j, "#[device %s\n", name) >= 0) == 0)
        return 0;
    // The extra header text goes out as it stands, ended by a line end so the next line stays its own.
    size_t extra = strlen(d->extra_header);
    if ((extra && !pdrv_spool_puts(j, d->extra_header)) ||
        (extra && d->extra_header[extra - 1] != '\n' && !pdrv_spool_puts(j, "\n")) ||
        (d->settings[0] && !pdrv_spool_puts(j, d->settings)))
        return 0;
    if (pdrv_spool_printf(j, "set_render_color_space(\"%S\");\n", d->color_space[0] ? d->color_space : "RGB") < 0 ||
        !pdrv_spool_puts(j, cls ? "#]device_class\n" : "#]device\n"))
        return 0;
    const prd_devmode_private &v = j->dm.priv;
    float x0, y0, x1, y1;
    if (v.resize_mode > 1 && v.paper_index != v.out_paper_index) {
        // The output paper is measured in tenths of a millimetre. Taking 1 off a margin widens the
        // box by 0.1 mm, as the other branch does: a left margin of 50 gives 4.9.
        x0 = (float)(v.out_margin_left - 1) * 0.1f;
        y0 = (float)(v.out_margin_bottom - 1) * 0.1f;
        x1 = (float)(v.out_paper_width - v.out_margin_right + 1) * 0.1f;
        y1 = (float)(v.out_paper_height - v.out_margin_top + 1) * 0.1f;
    } else {
        x0 = d->box_left - 0.1f;
        y0 = d->box_bottom - 0.1f;
        x1 = d->box_right + 0.1f;
        y1 = d->box_top + 0.1f;
    }
    return pdrv_spool_printf(j, "#[document %F %F %F %F\n", &x0, &y0, &x1, &y1) >= 0 &&
           pdrv_spool_puts(j, document_statics);
}

// Sets the tracked attributes to the values taken to hold at the start of a page, so that later
// changes are written out. A document must exist.
void pdrv_reset_page_state(pdrv_job *j)
{
    pdrv_attrs &a = j->attrs;
    a.opacity = 1;
    a.antialias = 1;
    a.dash = 0;
    a.draw_style = 2;
    a.join = 3;  // miter
    a.cap = 3;   // butt
    a.miter_limit = 10;
    a.line_width = 0.2f;
    a.colour_known = 0;
    a.font_selected = 0;
    a.dash_off = 1;
    j->text = pdrv_text_state{};
    j->text.font_index = -1;
    j->text.cosine = 1;
    pdrv_clip_cache_clear(j);
    j->pending.on = 0;
    // Pages that share an n-up sheet also share one page node, so a node is added only for the
    // first of them or when the document has none.
    if (j->nup_index == 0 || !j->documents->pages)
        pdrv_new_page_node(j);
}

// Keeps at most one save bracket open. Opening while one is open closes that first; closing when
// none is open succeeds without output.
int pdrv_set_bracket(pdrv_job *j, int on)
{
    if (on) {
        if ((j->page_state & PDRV_BRACKET_OPEN) && pdrv_emits(j, "rx();\n") < 0)
            return 0;
        j->page_state |= PDRV_BRACKET_OPEN;
        return pdrv_emits(j, "sx();\n") >= 0;
    }
    if (!(j->page_state & PDRV_BRACKET_OPEN))
        return 1;
    j->page_state &= ~PDRV_BRACKET_OPEN;
    return pdrv_emits(j, "rx();\n") >= 0;
}

// Starts a page. Each matrix builds on those before it, so the order placement, shift, cell,
// device matrix has to stay.
int pdrv_write_prologue(pdrv_job *j)
{
    if (j->flags & PDRV_JOB_RAW)
        return 1;
    // The index is read here because emit_subpage raises it further down.
    int n = j->lay.pages_per_sheet, k = j->nup_index;
    pdrv_reset_page_state(j);
    if (!j->documents->pages)
        return 0;
    if (n == 1 || k == 0) {
        const prd_devmode_private &v = j->dm.priv;
        char cs[sizeof v.color_space_name + 1];
        copy_text(cs, sizeof cs, v.color_space_name, sizeof v.color_space_name);
        if (pdrv_emits(j, sheet_statics) < 0 || (n > 1 && pdrv_emits(j, "static pgmask;\n") < 0) ||
            (cs[0] && pdrv_emitf(j, "gc_cspace(\"%S\");\n", cs) < 0) || pdrv_emits(j, sheet_aliases) < 0)
            return 0;
        j->page_state |= n == 1 ? PDRV_SHEET_OPEN : PDRV_GROUP_OPEN;
        // Counted before emit_shift, which takes front or back from this number.
        j->sheets++;
        // Placement is written outside the save bracket and so holds for all pages of the sheet;
        // the shift, cell and device matrices are inside and end with each page.
        if (!pdrv_emit_placement(j))
            return 0;
    }
    if (!pdrv_set_bracket(j, 1) || !emit_shift(j))
        return 0;
    // Must come before emit_cell and emit_device_matrix, as it changes the rotation and the origin
    // they use.
    turn_after_reset(j);
    if (!emit_cell(j, k) || !emit_device_matrix(j))
        return 0;
    if (n > 1 && !emit_subpage(j))
        return 0;
    if (j->attrs.antialias) {
        if (pdrv_emits(j, "ga(0);\n") < 0)
            return 0;
        j->attrs.antialias = 0;
    }
    if (j->attrs.opacity != 1) {
        if (pdrv_emits(j, "go(1);\n") < 0)
            return 0;
        j->attrs.opacity = 1;
    }
    return pdrv_emits(j, "\n") >= 0;
}

// Closes the current page, and the sheet as well once its last cell is used or `final` is set.
int pdrv_end_page_group(pdrv_job *j, int final)
{
    int ok = pdrv_flush_pending(j);
    pdrv_clip_cache_clear(j);
    if (j->page_state & (PDRV_GROUP_OPEN | PDRV_SUBPAGE_OPEN)) {
        if (j->page_state & PDRV_SUBPAGE_OPEN) {
            ok = pdrv_emits(j, "#]subpage\npage:=subpage in pgmask;\n") >= 0;
            j->page_state &= ~PDRV_SUBPAGE_OPEN;
        }
        ok = pdrv_set_bracket(j, 0) && ok;
        // After the third page of a 4-up sheet the index is 3, so the sheet stays open. When it is
        // full the index returns to 0, which DrvSendPage reads as a finished sheet.
        if (j->nup_index < j->lay.pages_per_sheet && !final)
            return ok;
        j->page_state &= ~PDRV_GROUP_OPEN;
        j->nup_index = 0;
    } else if (j->page_state & PDRV_SHEET_OPEN) {
        ok = pdrv_set_bracket(j, 0);
        j->page_state &= ~PDRV_SHEET_OPEN;
    }
    if (final && (j->flags & PDRV_JOB_REVERSE) && (j->flags & PDRV_JOB_DUPLEX) && (j->sheets % 2) == 1 &&
        j->documents) {
        // A blank back side keeps the sheets paired once their order is reversed.
        if (!pdrv_new_page_node(j))
            return 0;
    }
    return ok;
}

// Writes out and frees every document from the head of the list, so newest first. In reverse order
// the headers were held back and are written here.
int pdrv_write_documents(pdrv_job *j)
{
    while (j->documents) {
        pdrv_document *d = j->documents;
        if ((j->flags & PDRV_JOB_REVERSE) && !pdrv_write_job_header(j, d))
            return 0;
        if (!pdrv_emit_page_marker(j, d->next == nullptr) || !pdrv_spool_puts(j, "#]document\n\n"))
            return 0;
        // Unlinked only after its closing line has gone out. If writing fails, the document is
        // still on the list and pdrv_free_job releases it.
        j->documents = d->next;
        pdrv_free_document(j, d);
    }
    return 1;
}

// Fonts and images go before the nodes that lead to them. The document is not taken off the list
// here; callers do that first.
void pdrv_free_document(pdrv_job *j, pdrv_document *d)
{
    pdrv_free_fonts(j, d);
    for (pdrv_page *p = d->pages; p;) {
        pdrv_page *next = p->next;
        pdrv_free_images(j, p);
        pdrv_heap_free(j->heap, p);
        p = next;
    }
    pdrv_heap_free(j->heap, d);
}

// Tries each full grid of n cells and keeps the one with the largest page scale. `best` goes in as
// the scale to beat, so two calls can compete; the result tells whether this one won. Equal scales
// do not replace the earlier choice.
int pdrv_best_nup_grid(int n, double w, double h, double gx, double gy, double page_w, double page_h, double *best,
                       int *rows, int *cols)
{
    int improved = 0;
    for (int r = 1; r <= n; r++) {
        int c = (n + r - 1) / r;
        // Grids with empty cells are passed over: for 6 pages, 4 rows would need 2 columns, which
        // makes 8.
        if (c * r != n)
            continue;
        double room_x = c == 1 ? w : w - (c - 1) * gx;
        double room_y = r == 1 ? h : h - (r - 1) * gy;
        double sx = room_x / (c * page_w), sy = room_y / (r * page_h);
        double s = sx < sy ? sx : sy;
        if (s > *best) {
            *best = s;
            *rows = r;
            *cols = c;
            improved = 1;
        }
    }
    return improved;
}

// Centres a page of a by b, in thousandths of a millimetre, in its cell. All other layout values
// must be set before the call.
void pdrv_nup_origin(pdrv_job *j, double a, double b)
{
    pdrv_layout &L = j->lay;
    pdrv_document *d = j->documents;
    int cols = L.columns > 0 ? L.columns : 1, rows = L.rows > 0 ? L.rows : 1;
    double cell_w = ((double)L.print_w - (cols - 1) * (double)L.gap_x) / cols;
    double cell_h = ((double)L.print_h - (rows - 1) * (double)L.gap_y) / rows;
    // A turned page lies with its width along the cell's height, so its sides are exchanged before
    // the free space is measured.
    if (L.nup_rotated) {
        double t = a;
        a = b;
        b = t;
    }
    // 0.0005 halves the free space and converts it to millimetres: 20000 left over gives 10 mm on
    // each side.
    L.origin_x = (float)((cell_w - L.nup_scale * a) * 0.0005 + (d ? d->box_left : 0));
    L.origin_y = (float)((cell_h - L.nup_scale * b) * 0.0005 + (d ? d->box_bottom : 0));
}

void pdrv_layout_nup(pdrv_job *j)
{
    pdrv_layout &L = j->lay;
    pdrv_document *d = j->documents;
    int n = L.pages_per_sheet;
    if (n < 2) {
        L.nup_rotated = 0;
        L.nup_scale = 1;
        L.eff_scale = L.user_scale;
        L.eff_recip = 1.0f / L.eff_scale;
        L.columns = L.rows = 1;
        L.gap_x = L.gap_y = 0;
        L.advance_x = L.advance_y = 0;
        L.origin_x = d ? d->box_left : 0;
        L.origin_y = d ? d->box_bottom : 0;
        return;
    }
    L.gap_x = j->paper.gap_across;
    L.gap_y = j->paper.gap_down;
    double W = L.print_w, H = L.print_h, best = 0;
    int rows = 1, cols = n;
    if (n != 6)
        pdrv_best_nup_grid(n, W, H, L.gap_x, L.gap_y, W, H, &best, &rows, &cols);
    // The second search has the page's sides exchanged and wins only if strictly better. Two pages
    // of 200 by 300 on a sheet of that size without gaps reach 0.5 upright and 0.667 turned. For 6
    // pages only the turned search is run.
    L.nup_rotated = pdrv_best_nup_grid(n, W, H, L.gap_x, L.gap_y, H, W, &best, &rows, &cols);
    // No grid fits when the gaps use up the sheet; a scale of 1 keeps the reciprocal below from
    // dividing by zero.
    if (best <= 0)
        best = 1;
    L.nup_scale = (float)best;
    L.eff_scale = L.nup_scale * L.user_scale;
    L.eff_recip = 1.0f / L.eff_scale;
    L.columns = (int16_t)cols;
    L.rows = (int16_t)rows;
    // The step from one cell to the next is cell plus gap: a width of 200000 with 2 columns and a
    // gap of 10000 gives cells of 95000 and a step of 105 mm.
    L.advance_x = (float)(((W - (cols - 1) * (double)L.gap_x) / cols + L.gap_x) / 1000);
    L.advance_y = (float)(((H - (rows - 1) * (double)L.gap_y) / rows + L.gap_y) / 1000);
    pdrv_nup_origin(j, W, H);
}

// Writes the matrix that fits the document's printable box into the output paper's. It does
// nothing, successfully, when no other paper is chosen or the source box is empty.
int pdrv_emit_placement(pdrv_job *j)
{
    const prd_devmode_private &v = j->dm.priv;
    pdrv_document *d = j->documents;
    if (v.resize_mode < 2 || !v.out_paper_width || !v.out_paper_height || v.paper_index == v.out_paper_index || !d)
        return 1;
    int n = j->lay.pages_per_sheet, portrait = j->lay.orientation == 1;
    int turn;
    if (j->lay.orientation == v.out_paper_orientation)
        turn = 0;
    else if ((portrait && (n > 1 || v.out_paper_unrotated == 0)) || (!portrait && n < 2 && v.out_paper_unrotated))
        turn = 1;
    else
        turn = -1;
    double top = v.out_margin_top, right = v.out_margin_right, bottom = v.out_margin_bottom, left = v.out_margin_left;
    double width = v.out_paper_width, height = v.out_paper_height;
    // The margins travel round with the paper, so each side takes the value of the neighbour that
    // ends up there; width and height are exchanged below.
    if (turn == 1) {
        double t = top, r = right, b = bottom, l = left;
        top = r, right = b, bottom = l, left = t;
    } else if (turn == -1) {
        double t = top, r = right, b = bottom, l = left;
        top = l, right = t, bottom = r, left = b;
    }
    if (turn) {
        double w = width;
        width = height, height = w;
    }
    double room_x = (width - right - left) * 0.1, room_y = (height - bottom - top) * 0.1;
    double dw = d->box_right - d->box_left, dh = d->box_top - d->box_bottom;
    if (dw <= 0 || dh <= 0)
        return 1;
    // The smaller ratio keeps the proportions and lets both directions fit.
    double fx = room_x / dw, fy = room_y / dh, f = fx < fy ? fx : fy;
    // Half the free space, plus the output margin less the scaled source margin. With an output
    // margin of 50 tenths, a source margin of 4000, a factor of 0.5 and no free space, tx is 3 mm,
    // and the source box at 4 mm lands on 5 mm.
    double tx = (room_x - f * dw) * 0.5 + (left * 100 - f * j->paper.margin_left) * 0.001;
    double ty = (room_y - f * dh) * 0.5 + (bottom * 100 - f * j->paper.margin_bottom) * 0.001;
    long r;
    if (turn == 0)
        r = emit_matrix(j, "concat_matrix([struct a=%F,b=0,c=0,d=%F,tx=%F,ty=%F]);\n", (float)f, (float)f, (float)tx,
                        (float)ty);
    else if (turn == 1)
        r = emit_matrix(j, "concat_matrix([struct a=0,b=-%F,c=%F,d=0,tx=%F,ty=%F]);\n", (float)f, (float)f, (float)ty,
                        (float)(height * 0.1 - tx));
    else
        r = emit_matrix(j, "concat_matrix([struct a=0,b=%F,c=-%F,d=0,tx=%F,ty=%F]);\n", (float)f, (float)f,
                        (float)(width * 0.1 - ty), (float)tx);
    if (r < 0)
        return 0;
    // The matrix is written on every sheet, but the scale may be multiplied only once per loaded
    // layout, or it would shrink or grow from sheet to sheet.
    if (!(j->flags & PDRV_JOB_PLACED)) {
        j->lay.eff_scale *= (float)f;
        j->lay.eff_recip = 1.0f / j->lay.eff_scale;
        j->flags |= PDRV_JOB_PLACED;
    }
    return 1;
}

// Drops everything the job holds and returns it to a state from which another can start. Bytes
// still in the spool buffer are discarded, so a job that should print must be flushed first.
void pdrv_free_job(pdrv_job *j)
{
    while (j->documents) {
        pdrv_document *d = j->documents;
        j->documents = d->next;
        pdrv_free_document(j, d);
    }
    pdrv_stream_free(j->dops);
    pdrv_stream_free(j->dopi);
    j->dops = j->dopi = nullptr;
    j->dops_len = j->dopi_len = 0;
    pdrv_clip_cache_clear(j);
    j->pending.on = 0;
    j->spool.pos = j->spool.count = 0;
    pdrv_setup_geometry(j);
}

extern "C" {

BOOL DrvStartDoc(SURFOBJ *so, LPWSTR doc_name, DWORD job_id)
{
    (void)job_id;
    pdrv_job *j = pdrv_of_surface(so);
    if (!j)
        return FALSE;
    // What an aborted job left behind is cleared before the new one begins.
    if (j->abort) {
        pdrv_free_job(j);
        j->abort = 0;
    }
    j->flags |= PDRV_JOB_DOC;
    // A job already under way keeps its name and streams, since earlier pages may still refer to
    // them.
    if (!(j->flags & PDRV_JOB_STARTED)) {
        j->page_state &= ~(PDRV_SHEET_OPEN | PDRV_SUBPAGE_OPEN);
        j->flags &= ~(PDRV_JOB_STARTED | PDRV_JOB_RAW);
        if (j->doc_name)
            pdrv_heap_free(j->heap, j->doc_name);
        j->doc_name = nullptr;
        if (doc_name) {
            size_t n = 0;
            while (doc_name[n] && n < 32767)
                n++;
            j->doc_name = (WCHAR *)pdrv_heap_alloc(j->heap, (n + 1) * sizeof(WCHAR));
            if (j->doc_name)
                memcpy(j->doc_name, doc_name, n * sizeof(WCHAR));
        }
        pdrv_stream_reset(j->dops);
        pdrv_stream_reset(j->dopi);
        j->dops_len = j->dopi_len = 0;
    }
    return TRUE;
}

// Starts a page, and on the first one the job itself. A call while a sheet or subpage is open
// succeeds without doing anything.
BOOL DrvStartPage(SURFOBJ *so)
{
    pdrv_job *j = pdrv_of_surface(so);
    if (!j)
        return FALSE;
    if (j->abort)
        return FALSE;
    if ((j->page_state & (PDRV_SHEET_OPEN | PDRV_SUBPAGE_OPEN)) || (j->flags & PDRV_JOB_RAW))
        return TRUE;
    if (!j->dops)
        j->dops = pdrv_stream_create(j->heap, PDRV_TAG_SCRIPT);
    if (!j->dopi)
        j->dopi = pdrv_stream_create(j->heap, PDRV_TAG_IMAGE);
    if (!j->dops || !j->dopi)
        return FALSE;
    bool first = !(j->flags & PDRV_JOB_STARTED);
    bool reverse;
    // Device name and page order are taken from the first page and then hold for the whole job.
    if (first) {
        copy_text(j->device_name, sizeof j->device_name, j->dm.priv.device_name, sizeof j->dm.priv.device_name);
        if (j->dm.priv.reverse_order)
            j->flags |= PDRV_JOB_REVERSE;
    }
    reverse = (j->flags & PDRV_JOB_REVERSE) != 0;
    uint32_t changed = j->flags & (PDRV_JOB_SETTINGS | PDRV_JOB_NUP_CHANGED);
    // Changed settings need a document of their own. In normal order the earlier documents are
    // written out first; in reverse order they stay on the list until DrvEndDoc.
    if ((j->flags & PDRV_JOB_SETTINGS) || !j->documents) {
        if (!reverse && !pdrv_write_documents(j))
            return FALSE;
        if (!pdrv_new_document(j))
            return FALSE;
    }
    if ((j->flags & PDRV_JOB_NUP_CHANGED) && !pdrv_end_page_group(j, 1))
        return FALSE;
    if (changed || first) {
        // The settings must be loaded before the header is written, as the header is made from the
        // texts stored in the document.
        if (!pdrv_load_document_settings(j))
            return FALSE;
        if (!reverse && !pdrv_write_job_header(j, j->documents))
            return FALSE;
    }
    // Cleared only after the changes have been carried out, so a failure above leaves the flags
    // set.
    j->flags &= ~(PDRV_JOB_CONTINUED | PDRV_JOB_SETTINGS | PDRV_JOB_NUP_CHANGED);
    j->flags |= PDRV_JOB_STARTED;
    if (j->dm.pub.dmDuplex != DMDUP_SIMPLEX)
        j->flags |= PDRV_JOB_DUPLEX;
    else
        j->flags &= ~PDRV_JOB_DUPLEX;
    return pdrv_write_prologue(j) ? TRUE : FALSE;
}

// Ends a page. An abort is looked for before and after the closing output, and once noted it stays
// set, so DrvEndDoc throws the job away.
BOOL DrvSendPage(SURFOBJ *so)
{
    pdrv_job *j = pdrv_of_surface(so);
    if (!j)
        return FALSE;
    if (j->flags & PDRV_JOB_RAW)
        return TRUE;
    if (j->abort || EngCheckAbort(so)) {
        j->abort = 1;
        return FALSE;
    }
    if (!pdrv_end_page_group(j, 0))
        return FALSE;
    if (j->abort || EngCheckAbort(so)) {
        j->abort = 1;
        return FALSE;
    }
    // Only a completed sheet is passed on here. In reverse order nothing is, because the last
    // sheet has to come first.
    if (!(j->flags & PDRV_JOB_REVERSE) && j->nup_index == 0 && !pdrv_emit_page_marker(j, 1))
        return FALSE;
    return TRUE;
}

BOOL DrvEndDoc(SURFOBJ *so, FLONG flags)
{
    pdrv_job *j = pdrv_of_surface(so);
    if (!j)
        return FALSE;
    const FLONG abort_doc = 1;  // ED_ABORTDOC
    // A job that never began a page, or was raw or aborted, has nothing to finish; it is released
    // and reported as a success.
    if (!(j->flags & PDRV_JOB_STARTED) || (j->flags & PDRV_JOB_RAW) || j->abort || (flags & abort_doc)) {
        pdrv_free_job(j);
        return TRUE;
    }
    // The last sheet must be closed before the documents are written, and the buffer flushed after
    // them. The first failure stops the chain.
    int ok = pdrv_end_page_group(j, 1) && pdrv_write_documents(j) && pdrv_spool_flush(j);
    pdrv_free_job(j);
    if (!ok) {
        // Set after the cleanup so that nothing done while freeing the job can replace the error
        // code.
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}

} // extern "C"
