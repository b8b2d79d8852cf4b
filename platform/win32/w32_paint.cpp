// The dialog painter (see w32_paint.h).
//
// Layout: a dialog's client area lies inside a frame of FRAME pixels and below a caption bar of
// CAPTION pixels; a control's rectangle is its place in dialog units times cx / 4 across and
// cy / 8 down, rounded, in the dialog's font.  Each control kind has one drawing function; a
// disabled control draws its text grey; a hidden one is not drawn.
#include "platform/win32/w32_paint.h"
#include "platform/win32/w32_locale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Paints a dialog or a message box entirely through the callbacks of w32_paint_ops, keeping no
// pixels itself. An entry function makes a painter with the font's measures and the client origin,
// draws the window frame, and then goes through the contents; draw_control turns a control's
// dialog units into pixels and picks the drawing function by class name. Later calls cover earlier
// ones, so the order of fills, edges and texts matters throughout. A message box is laid out by
// layout_box for both its size and its painting, so the two agree, and its buttons share
// draw_button with the dialogs.
constexpr int FRAME = 3, CAPTION = 18;
constexpr uint32_t FACE = W32_COLOR_3DFACE, LIGHT = W32_COLOR_3DHILIGHT, SHADOW = W32_COLOR_3DSHADOW, DARK = 0x404040, TEXT = 0x000000,
                   GREY_TEXT = 0x808080, FIELD = W32_COLOR_WINDOW, TITLE = 0x0A246A, TITLE_TEXT = 0xFFFFFF,
                   TRACK = 0xE8E6E2, BAR = 0x0A246A;

struct rect {
    int x, y, w, h;
};

// What every drawing function needs: the back end, the font size and the client area's origin.
struct painter {
    // Held by reference: the painter must not outlive the ops it was made from.
    const w32_paint_ops &ops;
    double px;
    // The dialog base units of the font, in pixels; cy also serves as the height of a text line.
    int cx, cy;
    int ox, oy;

    void fill(const rect &r, uint32_t c) const { ops.fill(ops.ctx, r.x, r.y, r.w, r.h, c); }
    void line(int x0, int y0, int x1, int y1, uint32_t c) const { ops.line(ops.ctx, x0, y0, x1, y1, c); }
    // Measures the string as given, so a text with access keys has to go through without_keys
    // first or its "&" characters count too.
    int width(const std::string &t) const { return ops.text_width(ops.ctx, t.c_str(), px, 0); }
    int line_height() const { return cy; }
};

// With cx 6 and cy 13, a control at (10, 8) lies 15 pixels across and 13 down in the client area;
// the origin (3, 21) then puts it at (18, 34) in the window.
rect place_of(const painter &p, const w32_control_view &c)
{
    return {p.ox + (int)std::lround(c.x * p.cx / 4), p.oy + (int)std::lround(c.y * p.cy / 8),
            (int)std::lround(c.w * p.cx / 4), (int)std::lround(c.h * p.cy / 8)};
}

// A 3-D edge: raised (light top-left, dark bottom-right) or sunken (the reverse), two pixels.
void edge(const painter &p, const rect &r, bool raised)
{
    // The names ending in 1 colour the outer ring and those ending in 2 the ring one pixel inside
    // it.
    uint32_t tl1 = raised ? LIGHT : SHADOW, tl2 = raised ? FACE : DARK;
    uint32_t br1 = raised ? DARK : LIGHT, br2 = raised ? SHADOW : FACE;
    int r0 = r.x + r.w - 1, b0 = r.y + r.h - 1;
    p.line(r.x, r.y, r0, r.y, tl1);
    p.line(r.x, r.y, r.x, b0, tl1);
    p.line(r.x + 1, r.y + 1, r0 - 1, r.y + 1, tl2);
    p.line(r.x + 1, r.y + 1, r.x + 1, b0 - 1, tl2);
    // The bottom and right sides come after the top and left, so the two corners they share take
    // the bottom-right colour.
    p.line(r.x, b0, r0, b0, br1);
    p.line(r0, r.y, r0, b0, br1);
    p.line(r.x + 1, b0 - 1, r0 - 1, b0 - 1, br2);
    p.line(r0 - 1, r.y + 1, r0 - 1, b0 - 1, br2);
}

// A text with its access key ("&x": x underlined; "&&": a plain "&"), top at y.
void label(const painter &p, int x, int y, const std::string &raw, uint32_t colour)
{
    std::string shown;
    // A byte offset into shown, not raw, because the dropped "&" characters shift everything
    // behind them.
    size_t key = std::string::npos;
    for (size_t i = 0; i < raw.size(); i++) {
        // "&Save && Exit" becomes "Save & Exit" with key 0. Only the first access key is kept, and
        // an "&" at the very end has nothing to mark, so it is shown as it is.
        if (raw[i] == '&' && i + 1 < raw.size()) {
            if (raw[i + 1] != '&' && key == std::string::npos)
                key = shown.size();
            i++;
        }
        shown += raw[i];
    }
    p.ops.text(p.ops.ctx, x, y, shown.c_str(), colour, p.px, 0);
    if (key == std::string::npos)
        return;
    // The key may be a character of several UTF-8 bytes; taking in its continuation bytes
    // (10xxxxxx) keeps the measured prefix from ending in the middle of one.
    size_t end = key + 1;
    while (end < shown.size() && ((unsigned char)shown[end] & 0xC0) == 0x80)
        end++;
    // The underline runs between the widths of the text before the key and the text including it,
    // so it follows the font's real spacing.
    int x0 = x + p.width(shown.substr(0, key)), x1 = x + p.width(shown.substr(0, end));
    int under = y + (int)std::lround(p.px * 1.05);
    p.line(x0, under, x1 - 1, under, colour);
}

// Must drop the same "&" characters as label does; otherwise wrapping and centring would work with
// a width that is not the one drawn.
std::string without_keys(const std::string &raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '&' && i + 1 < raw.size())
            i++;
        out += raw[i];
    }
    return out;
}

// Lines of a text broken at line feeds and, where wrap, at blanks to fit the width.
std::vector<std::string> lines_of(const painter &p, const std::string &text, int width, bool wrap)
{
    std::vector<std::string> out;
    size_t start = 0;
    // The <= lets an empty text give one empty line, and "a\n" give "a" and an empty line. The
    // result therefore has at least one line.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!para.empty() && para.back() == '\r')
            para.pop_back();
        // Breaks at the last blank whose left part fits, drops that blank and goes on with the
        // rest. If even the first word is too wide there is no such blank, and the remaining
        // paragraph stays on one overlong line; the break is what ends the loop then.
        while (wrap && p.width(without_keys(para)) > width) {
            size_t cut = para.rfind(' ');
            while (cut != std::string::npos && cut > 0 && p.width(without_keys(para.substr(0, cut))) > width)
                cut = para.rfind(' ', cut - 1);
            if (cut == std::string::npos || cut == 0)
                break;
            out.push_back(para.substr(0, cut));
            para = para.substr(cut + 1);
        }
        out.push_back(para);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return out;
}

uint32_t text_colour(const w32_control_view &c) { return c.enabled ? TEXT : GREY_TEXT; }

// The image callback is optional. centred_image calls it without a check of its own, so this test
// has to come first.
bool can_draw_image(const painter &p, const w32_control_view &c) { return c.image && p.ops.image; }

// A button's image at its natural size (or as much as fits), centred.
void centred_image(const painter &p, const w32_control_view &c, const rect &r)
{
    // The size stays 0 when the back end has no image_size, and then the room inside a 3 pixel
    // margin is used. Width and height are limited separately: a 32 x 32 image on a 40 x 20 button
    // is drawn 32 x 14.
    int w = 0, h = 0;
    if (p.ops.image_size)
        p.ops.image_size(p.ops.ctx, c.image, &w, &h);
    w = w <= 0 || w > r.w - 6 ? r.w - 6 : w;
    h = h <= 0 || h > r.h - 6 ? r.h - 6 : h;
    p.ops.image(p.ops.ctx, c.image, r.x + (r.w - w) / 2, r.y + (r.h - h) / 2, w, h);
}

int text_top(const painter &p, const rect &r) { return r.y + (r.h - p.line_height()) / 2; }

// Three rows that widen by one pixel on each side per step, starting from the tip: the top row
// when up, the bottom row otherwise.
void triangle(const painter &p, int cx, int cy, bool up, uint32_t colour)
{
    for (int i = 0; i < 3; i++) {
        int y = up ? cy - 1 + i : cy + 1 - i;
        p.line(cx - i, y, cx + i, y, colour);
    }
}

// Each stroke is drawn three times, one pixel lower each time, for a thick mark.
void check_mark(const painter &p, int x, int y, uint32_t colour)
{
    for (int i = 0; i < 3; i++) {
        p.line(x + 2, y + 4 + i, x + 4, y + 6 + i, colour);
        p.line(x + 4, y + 6 + i, x + 8, y + 2 + i, colour);
    }
}

void draw_button(const painter &p, const w32_control_view &c, const rect &r)
{
    UINT kind = c.style & BS_TYPEMASK;
    std::string text = w32_paint_utf8(c.text);
    if (kind == BS_GROUPBOX) {
        // The frame's top side runs through the middle of the title line, so the box starts half a
        // line below the control's top.
        int top = r.y + p.line_height() / 2;
        rect box = {r.x, top, r.w, r.h - (top - r.y)};
        p.line(box.x, box.y, box.x + box.w - 2, box.y, SHADOW);
        p.line(box.x, box.y, box.x, box.y + box.h - 2, SHADOW);
        p.line(box.x + box.w - 2, box.y, box.x + box.w - 2, box.y + box.h - 2, SHADOW);
        p.line(box.x, box.y + box.h - 2, box.x + box.w - 2, box.y + box.h - 2, SHADOW);
        // The light lines follow the shadow lines one pixel to the right and below, which makes
        // the frame look etched.
        p.line(box.x + 1, box.y + 1, box.x + box.w - 3, box.y + 1, LIGHT);
        p.line(box.x + 1, box.y + box.h - 1, box.x + box.w - 1, box.y + box.h - 1, LIGHT);
        p.line(box.x + box.w - 1, box.y, box.x + box.w - 1, box.y + box.h - 1, LIGHT);
        if (!text.empty()) {
            // Clears the frame behind the title, with 2 pixels to spare on either side of the text
            // that starts at r.x + 8.
            p.fill({r.x + 6, r.y, p.width(without_keys(text)) + 4, p.line_height()}, FACE);
            label(p, r.x + 8, r.y, text, text_colour(c));
        }
        return;
    }
    bool check = kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX || kind == 5 || kind == 6;
    bool radio = kind == BS_RADIOBUTTON || kind == BS_AUTORADIOBUTTON;
    // A check box or radio button with BS_PUSHLIKE goes on to the push button code below, where
    // being checked shows as pressed.
    if ((check || radio) && !(c.style & BS_PUSHLIKE)) {
        int box = 13, top = r.y + (r.h - box) / 2;
        uint32_t mark = c.enabled ? TEXT : GREY_TEXT;
        if (radio) {
            p.ops.ellipse(p.ops.ctx, r.x, top, box - 1, box - 1, c.enabled ? FIELD : FACE, SHADOW);
            if (c.check == BST_CHECKED)
                p.ops.ellipse(p.ops.ctx, r.x + 4, top + 4, 4, 4, mark, mark);
        } else {
            p.fill({r.x, top, box, box}, c.enabled ? FIELD : FACE);
            edge(p, {r.x, top, box, box}, false);
            if (c.check == BST_CHECKED)
                check_mark(p, r.x + 1, top + 1, mark);
        }
        label(p, r.x + box + 4, text_top(p, r), text, text_colour(c));
        return;
    }
    bool pressed = (c.style & BS_PUSHLIKE) && c.check == BST_CHECKED;
    rect face = r;
    // The default button's dark outline takes the outermost pixel on each side, so the 3-D edge
    // moves in by one; the text is still centred on the full rectangle.
    if (kind == BS_DEFPUSHBUTTON) {
        p.fill({r.x, r.y, r.w, 1}, DARK), p.fill({r.x, r.y + r.h - 1, r.w, 1}, DARK);
        p.fill({r.x, r.y, 1, r.h}, DARK), p.fill({r.x + r.w - 1, r.y, 1, r.h}, DARK);
        face = {r.x + 1, r.y + 1, r.w - 2, r.h - 2};
    }
    edge(p, face, !pressed);
    // A button with an image shows it instead of its text; an owner-drawn button and an icon
    // button without one show nothing (their tool tips name them).
    if (can_draw_image(p, c)) {
        centred_image(p, c, face);
        return;
    }
    if (kind == BS_OWNERDRAW || (c.style & BS_ICON) || text.empty())
        return;
    std::vector<std::string> lines = lines_of(p, text, r.w - 6, true);
    // The lines are centred as one block: two lines of 13 pixels in a height of 40 start 7 pixels
    // down. A pressed button moves its text one pixel right and down.
    int top = r.y + (r.h - (int)lines.size() * p.line_height()) / 2;
    for (size_t i = 0; i < lines.size(); i++) {
        int w = p.width(without_keys(lines[i]));
        int x = r.x + (r.w - w) / 2 + (pressed ? 1 : 0);
        int y = top + (int)i * p.line_height() + (pressed ? 1 : 0);
        // The light copy goes first, one pixel right and down, so that the grey text lies over it
        // and looks engraved.
        if (!c.enabled)
            label(p, x + 1, y + 1, lines[i], LIGHT);
        label(p, x, y, lines[i], text_colour(c));
    }
}

void draw_static(const painter &p, const w32_control_view &c, const rect &r)
{
    UINT kind = c.style & SS_TYPEMASK;
    if (kind == SS_ETCHEDHORZ) {
        p.line(r.x, r.y, r.x + r.w - 1, r.y, SHADOW);
        p.line(r.x, r.y + 1, r.x + r.w - 1, r.y + 1, LIGHT);
        return;
    }
    bool sunken = (c.style & SS_SUNKEN) != 0;
    if (kind == SS_BITMAP || kind == SS_ICON || kind == SS_OWNERDRAW) {
        p.fill(r, sunken ? FIELD : FACE);
        // A sunken picture is inset by the 2 pixels of its edge, and the edge is drawn after it.
        int b = sunken ? 2 : 0;
        if (can_draw_image(p, c))
            p.ops.image(p.ops.ctx, c.image, r.x + b, r.y + b, r.w - 2 * b, r.h - 2 * b);
        if (sunken)
            edge(p, r, false);
        return;
    }
    rect in = r;
    if (sunken) {
        edge(p, r, false);
        in = {r.x + 3, r.y + 2, r.w - 6, r.h - 4};
    }
    std::vector<std::string> lines = lines_of(p, w32_paint_utf8(c.text), in.w, true);
    // A panel that holds more lines than fit shows its last ones, as a results panel scrolls.
    size_t fit = (size_t)std::max(1, in.h / p.line_height());
    // With room for 3 lines and 5 to show, first is 2. A panel that is not sunken starts at its
    // first line and draws all of them, even past its bottom.
    size_t first = sunken && lines.size() > fit ? lines.size() - fit : 0;
    for (size_t i = first; i < lines.size(); i++) {
        int w = p.width(without_keys(lines[i]));
        int x = kind == SS_CENTER ? in.x + (in.w - w) / 2 : kind == SS_RIGHT ? in.x + in.w - w : in.x;
        int y = in.y + (int)(i - first) * p.line_height();
        if (!c.enabled)
            label(p, x + 1, y + 1, lines[i], LIGHT);
        label(p, x, y, lines[i], text_colour(c));
    }
}

// Also draws the closed part of a combo box. The text goes straight to the back end instead of
// through label, so an "&" in it is shown literally.
void draw_field(const painter &p, const w32_control_view &c, const rect &r, const std::string &text, bool multi)
{
    bool editable = c.enabled && !(c.style & ES_READONLY);
    p.fill(r, editable ? FIELD : FACE);
    edge(p, r, false);
    if (!multi) {
        p.ops.text(p.ops.ctx, r.x + 4, text_top(p, r), w32_paint_utf8(text).c_str(), text_colour(c), p.px, 0);
        return;
    }
    std::vector<std::string> lines = lines_of(p, w32_paint_utf8(text), r.w - 8, true);
    // A line is drawn only when its whole height fits: a field 46 pixels high with lines of 13
    // shows three.
    for (size_t i = 0; i < lines.size() && (int)(i + 1) * p.line_height() <= r.h - 4; i++)
        p.ops.text(p.ops.ctx, r.x + 4, r.y + 3 + (int)i * p.line_height(), lines[i].c_str(), text_colour(c), p.px, 0);
}

void arrow_button(const painter &p, const rect &r, bool up, bool enabled)
{
    p.fill(r, FACE);
    edge(p, r, true);
    triangle(p, r.x + r.w / 2, r.y + r.h / 2, up, enabled ? TEXT : GREY_TEXT);
}

void draw_combo(const painter &p, const w32_control_view &c, const rect &r)
{
    // The closed field: one line of the font, whatever the dropped-down height.
    rect field = {r.x, r.y, r.w, std::min(r.h, p.line_height() + 8)};
    // An index outside the items, such as a negative one for no selection, falls back to the
    // control's own text.
    std::string shown = c.selection >= 0 && (size_t)c.selection < c.items.size() ? c.items[c.selection] : c.text;
    draw_field(p, c, field, shown, false);
    // The arrow button is a square inside the field's 2 pixel edge: a field 21 pixels high gets a
    // button of 17.
    int b = field.h - 4;
    arrow_button(p, {field.x + field.w - 2 - b, field.y + 2, b, b}, false, c.enabled);
}

void draw_list(const painter &p, const w32_control_view &c, const rect &r)
{
    p.fill(r, c.enabled ? FIELD : FACE);
    edge(p, r, false);
    // Rows start at item 0 and stop at the last one that fits whole, so a selected item further
    // down is not shown.
    for (size_t i = 0; i < c.items.size() && (int)(i + 1) * p.line_height() <= r.h - 4; i++) {
        rect row = {r.x + 2, r.y + 2 + (int)i * p.line_height(), r.w - 4, p.line_height()};
        bool sel = (int)i == c.selection;
        if (sel)
            p.fill(row, TITLE);
        p.ops.text(p.ops.ctx, row.x + 2, row.y, w32_paint_utf8(c.items[i]).c_str(), sel ? FIELD : text_colour(c),
                   p.px, 0);
    }
}

void draw_scrollbar(const painter &p, const w32_control_view &c, const rect &r)
{
    bool vert = (c.style & SBS_VERT) != 0;
    // Arrows and thumb are squares as wide as the bar is thick, which is why room leaves out three
    // of them.
    int b = vert ? r.w : r.h;
    p.fill(r, TRACK);
    // An empty or reversed range counts as 1, which avoids a division by zero here and in
    // draw_progress.
    int span = c.hi > c.lo ? c.hi - c.lo : 1;
    int room = (vert ? r.h : r.w) - 3 * b;
    // The thumb's offset from the bar's start. For a bar 16 wide and 100 high with range 0 to 100,
    // room is 52: position 0 gives 16, 50 gives 42 and 100 gives 68, where the thumb touches the
    // far arrow.
    int at = b + (int)std::lround((double)(c.pos - c.lo) * room / span);
    if (vert) {
        arrow_button(p, {r.x, r.y, b, b}, true, c.enabled);
        arrow_button(p, {r.x, r.y + r.h - b, b, b}, false, c.enabled);
        p.fill({r.x, r.y + at, b, b}, FACE), edge(p, {r.x, r.y + at, b, b}, true);
        return;
    }
    // Sideways arrows: the up-down triangles turned, drawn as short columns.
    p.fill({r.x, r.y, b, b}, FACE), edge(p, {r.x, r.y, b, b}, true);
    p.fill({r.x + r.w - b, r.y, b, b}, FACE), edge(p, {r.x + r.w - b, r.y, b, b}, true);
    uint32_t a = c.enabled ? TEXT : GREY_TEXT;
    // Column i reaches i pixels above and below the middle, so each arrow starts from its tip at
    // the outer side.
    for (int i = 0; i < 3; i++) {
        p.line(r.x + b / 2 - 1 + i, r.y + b / 2 - i, r.x + b / 2 - 1 + i, r.y + b / 2 + i, a);
        p.line(r.x + r.w - b / 2 + 1 - i, r.y + b / 2 - i, r.x + r.w - b / 2 + 1 - i, r.y + b / 2 + i, a);
    }
    if (c.enabled)
        p.fill({r.x + at, r.y, b, b}, FACE), edge(p, {r.x + at, r.y, b, b}, true);
}

void draw_updown(const painter &p, const w32_control_view &c, const rect &r)
{
    // The lower button takes the odd pixel: a height of 21 is split into 10 and 11.
    arrow_button(p, {r.x, r.y, r.w, r.h / 2}, true, c.enabled);
    arrow_button(p, {r.x, r.y + r.h / 2, r.w, r.h - r.h / 2}, false, c.enabled);
}

void draw_progress(const painter &p, const w32_control_view &c, const rect &r)
{
    p.fill(r, FACE);
    edge(p, r, false);
    int span = c.hi > c.lo ? c.hi - c.lo : 1;
    int w = (int)((long)(r.w - 4) * (c.pos - c.lo) / span);
    // Only whole blocks of 6 pixels, 8 apart, are drawn: a bar 104 wide at half its range has w 50
    // and shows six blocks.
    for (int x = 0; x + 6 <= w; x += 8)
        p.fill({r.x + 2 + x, r.y + 2, 6, r.h - 4}, BAR);
}

void draw_control(const painter &p, const w32_control_view &c)
{
    // Nothing is drawn for an empty rectangle, nor below for a class name that matches none of
    // these upper-case names.
    if (!c.visible || c.w <= 0 || c.h <= 0)
        return;
    rect r = place_of(p, c);
    if (c.cls == "BUTTON")
        draw_button(p, c, r);
    else if (c.cls == "STATIC")
        draw_static(p, c, r);
    else if (c.cls == "EDIT")
        draw_field(p, c, r, c.text, (c.style & ES_MULTILINE) != 0);
    else if (c.cls == "COMBOBOX")
        draw_combo(p, c, r);
    else if (c.cls == "LISTBOX")
        draw_list(p, c, r);
    else if (c.cls == "SCROLLBAR")
        draw_scrollbar(p, c, r);
    else if (c.cls == "MSCTLS_UPDOWN32")
        draw_updown(p, c, r);
    else if (c.cls == "MSCTLS_PROGRESS32")
        draw_progress(p, c, r);
}

// The window around a client area of w x h: frame, caption bar with its text and close box.
void draw_frame(const painter &p, int w, int h, const std::string &caption)
{
    // The window starts at (0, 0) of the back end's surface. The client area begins at (FRAME,
    // FRAME + CAPTION), the same origin that painter_for gives the controls.
    rect all = {0, 0, w + 2 * FRAME, h + 2 * FRAME + CAPTION};
    p.fill(all, FACE);
    edge(p, all, true);
    p.fill({FRAME, FRAME, w, CAPTION - 1}, TITLE);
    p.ops.text(p.ops.ctx, FRAME + 4, FRAME + (CAPTION - 1 - p.line_height()) / 2, w32_paint_utf8(caption).c_str(),
               TITLE_TEXT, p.px, 1);
    rect close = {FRAME + w - 18, FRAME + 2, 16, 14};
    p.fill(close, FACE);
    edge(p, close, true);
    for (int i = 0; i < 2; i++) {
        p.line(close.x + 4 + i, close.y + 3, close.x + 10 + i, close.y + 9, TEXT);
        p.line(close.x + 10 + i, close.y + 3, close.x + 4 + i, close.y + 9, TEXT);
    }
}

painter painter_for(const w32_paint_ops &ops, int points)
{
    int cx, cy;
    w32_dialog_base_units(points, &cx, &cy);
    // Points become pixels at 96 to the inch: 8 points are about 10.67 pixels.
    return {ops, points * 96.0 / 72.0, cx, cy, FRAME, FRAME + CAPTION};
}

// ---- message boxes ----

struct box_layout {
    std::vector<std::string> lines;
    std::vector<const char *> buttons;
    int icon;          // 0 none, else the MB_ICON value
    int text_w, w, h;  // client size
};

constexpr int BOX_BUTTON_W = 75, BOX_BUTTON_H = 23, BOX_ICON = 32, BOX_MARGIN = 11;

box_layout layout_box(const painter &p, const w32_msgbox_record &b)
{
    static const char *const sets[6][3] = {{"OK"}, {"OK", "Cancel"}, {"&Abort", "&Retry", "&Ignore"},
                                           {"&Yes", "&No", "Cancel"}, {"&Yes", "&No"}, {"&Retry", "Cancel"}};
    box_layout l;
    l.lines = lines_of(p, w32_paint_utf8(b.text), 420, true);
    // Rows with fewer than three names are filled up with null pointers, which are skipped. Type
    // 4, for example, yields "&Yes" and "&No".
    for (const char *s : sets[b.type & MB_TYPEMASK])
        if (s)
            l.buttons.push_back(s);
    l.icon = (int)(b.type & 0xF0);
    l.text_w = 0;
    // Measured with any "&" included, because w32_paint_box draws these lines without label.
    for (const std::string &s : l.lines)
        l.text_w = std::max(l.text_w, p.width(s));
    int text_h = (int)l.lines.size() * p.line_height();
    int icon_w = l.icon ? BOX_ICON + BOX_MARGIN : 0;
    // Each button takes its width and a gap of 6, less the gap after the last: two buttons need 2
    // * 81 - 6 = 156 pixels.
    int buttons_w = (int)l.buttons.size() * (BOX_BUTTON_W + 6) - 6;
    // The extra 30 pixels make room for the caption's indent and the close box.
    int caption_w = p.ops.text_width(p.ops.ctx, w32_paint_utf8(b.caption).c_str(), p.px, 1) + 30;
    l.w = std::max({BOX_MARGIN * 2 + icon_w + l.text_w, BOX_MARGIN * 2 + buttons_w, caption_w});
    l.h = BOX_MARGIN + std::max(text_h, l.icon ? BOX_ICON : 0) + BOX_MARGIN + BOX_BUTTON_H + BOX_MARGIN;
    return l;
}

// The four icons in the classic colours: a red stop with a cross, a yellow warning triangle, a
// blue information or question circle.
void draw_icon(const painter &p, int kind, int x, int y)
{
    if (kind == (int)MB_ICONWARNING) {
        // The triangle is filled row by row, one pixel wider on each side every second row.
        for (int i = 0; i < 28; i++)
            p.line(x + 16 - i / 2, y + 2 + i, x + 16 + i / 2, y + 2 + i, 0xF8D030);
        p.line(x + 2, y + 30, x + 30, y + 30, DARK);
        p.fill({x + 15, y + 11, 3, 11}, TEXT);
        p.fill({x + 15, y + 24, 3, 3}, TEXT);
        return;
    }
    bool error = kind == (int)MB_ICONERROR;
    p.ops.ellipse(p.ops.ctx, x + 1, y + 1, 30, 30, error ? 0xD02020 : 0x2050D0, DARK);
    if (error) {
        for (int i = -1; i <= 1; i++) {
            p.line(x + 10 + i, y + 10, x + 22 + i, y + 22, LIGHT);
            p.line(x + 22 + i, y + 10, x + 10 + i, y + 22, LIGHT);
        }
        return;
    }
    // Any kind other than warning, error or question gets the "i".
    const char *mark = kind == (int)MB_ICONQUESTION ? "?" : "i";
    p.ops.text(p.ops.ctx, x + 16 - p.ops.text_width(p.ops.ctx, mark, 20, 1) / 2, y + 4, mark, LIGHT, 20, 1);
}

}  // namespace

std::string w32_paint_utf8(const std::string &text)
{
    // Valid UTF-8 (ASCII included) is taken as it is.
    bool valid = true;
    for (size_t i = 0; i < text.size() && valid;) {
        unsigned char c = (unsigned char)text[i];
        // n is the number of continuation bytes the lead byte calls for, 9 marking a byte that
        // cannot start a character. A lone code page byte such as 0xE9 before a space fails the
        // continuation test, and the text is then converted from the ANSI code page.
        size_t n = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : 9;
        valid = n < 9 && i + n < text.size();
        for (size_t k = 1; valid && k <= n; k++)
            valid = ((unsigned char)text[i + k] & 0xC0) == 0x80;
        i += n + 1;
    }
    if (valid)
        return text;
    // One unit per byte plus the terminator is enough for a code page text. The length of -1
    // converts the NUL as well, so the buffer can be read as a string; if the conversion fails,
    // the bytes are returned unchanged.
    std::vector<WCHAR> wide(text.size() + 1);
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), (int)wide.size());
    return n > 0 ? w32_wide_to_utf8(wide.data()) : text;
}

void w32_paint_dialog_size(const w32_dialog_view &v, int *width, int *height)
{
    int cx, cy;
    w32_dialog_base_units(v.points, &cx, &cy);
    *width = (int)std::lround(v.width * cx / 4) + 2 * FRAME;
    *height = (int)std::lround(v.height * cy / 8) + 2 * FRAME + CAPTION;
}

void w32_paint_dialog(const w32_dialog_view &v, const w32_paint_ops &ops)
{
    painter p = painter_for(ops, v.points);
    int w, h;
    w32_paint_dialog_size(v, &w, &h);
    // draw_frame wants the client size, so the frame and caption that w32_paint_dialog_size added
    // are taken off again.
    draw_frame(p, w - 2 * FRAME, h - 2 * FRAME - CAPTION, v.caption);
    // Group boxes first, so the controls inside them are drawn over their frames.
    for (const w32_control_view &c : v.controls)
        if (c.cls == "BUTTON" && (c.style & BS_TYPEMASK) == BS_GROUPBOX)
            draw_control(p, c);
    for (const w32_control_view &c : v.controls)
        if (!(c.cls == "BUTTON" && (c.style & BS_TYPEMASK) == BS_GROUPBOX))
            draw_control(p, c);
}

void w32_paint_box_size(const w32_msgbox_record &box, const w32_paint_ops &ops, int *width, int *height)
{
    // The 8 points must match those in w32_paint_box, or the size reported would not fit what is
    // painted.
    box_layout l = layout_box(painter_for(ops, 8), box);
    *width = l.w + 2 * FRAME;
    *height = l.h + 2 * FRAME + CAPTION;
}

void w32_paint_box(const w32_msgbox_record &box, const w32_paint_ops &ops)
{
    painter p = painter_for(ops, 8);
    box_layout l = layout_box(p, box);
    draw_frame(p, l.w, l.h, box.caption);
    int x = p.ox + BOX_MARGIN, y = p.oy + BOX_MARGIN;
    if (l.icon) {
        draw_icon(p, l.icon, x, y);
        x += BOX_ICON + BOX_MARGIN;
    }
    int text_h = (int)l.lines.size() * p.line_height();
    // Text shorter than the icon is centred beside it: one line of 13 pixels starts (32 - 13) / 2
    // = 9 pixels down. Taller text starts level with the icon.
    int top = y + (l.icon && text_h < BOX_ICON ? (BOX_ICON - text_h) / 2 : 0);
    for (size_t i = 0; i < l.lines.size(); i++)
        p.ops.text(p.ops.ctx, x, top + (int)i * p.line_height(), l.lines[i].c_str(), TEXT, p.px, 0);
    int buttons_w = (int)l.buttons.size() * (BOX_BUTTON_W + 6) - 6;
    // The row of buttons is placed up from the bottom margin, which matches the height that
    // layout_box reserved for it.
    int bx = p.ox + (l.w - buttons_w) / 2, by = p.oy + l.h - BOX_MARGIN - BOX_BUTTON_H;
    // The default button as an index from 0: MB_DEFBUTTON2 is 0x100 and gives 1, the second
    // button. An index past the last button leaves the box without a default.
    UINT def = (box.type & MB_DEFMASK) >> 8;
    for (size_t i = 0; i < l.buttons.size(); i++) {
        // The zeroed view has no image and no check state, so draw_button takes its plain text
        // path.
        w32_control_view b = {};
        b.cls = "BUTTON";
        b.text = l.buttons[i];
        b.style = i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
        b.enabled = b.visible = true;
        draw_button(p, b, {bx + (int)i * (BOX_BUTTON_W + 6), by, BOX_BUTTON_W, BOX_BUTTON_H});
    }
}
