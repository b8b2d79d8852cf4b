// The document sheet's pages: what the option items cannot do themselves (static texts, the
// permission rule, the Finishing page's image offsets and preview, the balance texts, the check
// when the user leaves a page), the help file and the about box.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "pfzlv/sheets/pui_sheet.h"
#include "platform/win32/w32_file.h"

namespace {

#define BTN "BUTTON"
#define STA "STATIC"
#define EDT "EDIT"
#define CMB "COMBOBOX"
#define UPD UPDOWN_CLASSA
#define BAR "SCROLLBAR"

// The pages' controls; where each lies and its style is the pages' layout in the module's
// resources (data/resources/pfzlv2.txt).  Titles over a group of controls are group boxes.  The sheet's library binds the items' controls: item id
// + 1 the title, + 2 the control (the radio buttons + 2, + 4, + 6), + 3 an up-down's arrows.
const w32_dlg_control paper_tmpl[] = {
    {2001, STA, ""}, {2011, STA, ""}, {2012, CMB, ""}, {2021, STA, ""}, {2022, CMB, ""}, {2031, STA, ""},
    {2032, CMB, ""}, {2041, STA, ""}, {2042, CMB, ""}, {2052, EDT, ""}, {2053, UPD, ""}, {2061, BTN, ""},
    {2062, BTN, ""}, {2064, BTN, ""}, {2072, BTN, ""}, {2082, BTN, ""}, {2518, BTN, ""}, {2519, BTN, ""},
};
const w32_dlg_control finishing_tmpl[] = {
    {3001, STA, ""}, {3002, STA, ""}, {3003, STA, ""}, {3004, STA, ""}, {3005, STA, ""}, {3006, STA, ""},
    {3012, BTN, ""}, {3013, STA, ""}, {3014, BTN, ""}, {3016, BTN, ""}, {3021, BTN, ""}, {3022, BTN, ""},
    {3024, BTN, ""}, {3032, EDT, ""}, {3036, UPD, ""}, {3042, EDT, ""}, {3046, UPD, ""}, {3052, EDT, ""},
    {3056, UPD, ""}, {3062, EDT, ""}, {3066, UPD, ""}, {3081, BTN, ""}, {3082, BTN, ""}, {3084, BTN, ""},
    {3092, BTN, ""}, {2519, BTN, ""},
};
const w32_dlg_control layout_tmpl[] = {
    {4001, STA, ""}, {4002, STA, ""}, {4003, STA, ""}, {4012, CMB, ""}, {4013, STA, ""}, {4022, BTN, ""},
    {4032, EDT, ""}, {4033, UPD, ""}, {4034, STA, ""}, {4042, BTN, ""}, {4052, BTN, ""}, {2519, BTN, ""},
};
// The four scroll bars 5052 to 5082 are the balance bars that balance_colour measures for its
// brushes; the static controls 5007 to 5010 take the balance values as text.
const w32_dlg_control graphics_tmpl[] = {
    {5001, BTN, ""}, {5002, BTN, ""}, {5003, STA, ""}, {5004, STA, ""}, {5005, STA, ""}, {5006, STA, ""},
    {5007, STA, ""}, {5008, STA, ""}, {5009, STA, ""}, {5010, STA, ""}, {5016, STA, ""}, {5017, CMB, ""},
    {5021, STA, ""}, {5022, CMB, ""}, {5031, STA, ""}, {5032, CMB, ""}, {5041, STA, ""}, {5042, CMB, ""},
    {5052, BAR, "", 150, 12}, {5062, BAR, "", 150, 12}, {5072, BAR, "", 150, 12},
    {5082, BAR, "", 150, 12}, {5092, BTN, ""}, {5102, BTN, ""}, {2519, BTN, ""},
};
const w32_dlg_control fonts_tmpl[] = {
    {6001, BTN, ""}, {6012, BTN, ""}, {6014, BTN, ""}, {6016, BTN, ""}, {6052, BTN, ""}, {2519, BTN, ""},
};
// The about box's caption and button text are its dialog texts (data/resources/pfzlv2.txt).
const w32_dlg_control about_tmpl[] = {{8001, STA, ""}, {8002, STA, ""}, {IDOK, BTN, ""}};
// The hidden dialog: the picture fills the top of its client area, the OK button is below it.
const w32_dlg_control credits_tmpl[] = {{PUI_CREDITS_PICTURE, STA, "", 384, 297}, {IDOK, BTN, ""}};

// Gives null until attach has stored the context in the dialog, so messages that arrive before
// WM_INITDIALOG are left unhandled by page_proc.
pui_context *page_context(HWND dlg)
{
    auto *c = (pui_context *)GetWindowLongPtrA(dlg, DWLP_USER);
    return pui_context_valid(c) ? c : nullptr;
}

// On WM_INITDIALOG: the context from the sheet, kept in the page.
pui_context *attach(HWND dlg, LPARAM lp, int page)
{
    auto *init = (const PSUI_PAGE_INIT *)lp;
    auto *c = init ? (pui_context *)init->UserData : nullptr;
    if (!pui_context_valid(c))
        return nullptr;
    SetWindowLongPtrA(dlg, DWLP_USER, (LONG_PTR)c);
    // The slot must match the page's place in this table: pui_finishing_refresh takes slot 1 as
    // the Finishing page, and pui_show_choice walks all slots and skips the null ones.
    c->page_windows[page] = dlg;
    // The first page to open becomes the context's window; later pages leave it alone, and only
    // leave replaces it for the length of a check.
    if (!c->window)
        c->window = dlg;
    return c;
}

// A string that is missing or empty leaves the control's present text standing. Texts longer than
// 255 characters are cut by LoadStringA.
void text(HWND dlg, int control, unsigned id)
{
    char buf[256];
    if (LoadStringA(pui_module(), id, buf, sizeof buf) > 0)
        SetDlgItemTextA(dlg, control, buf);
}

// A page's static texts: control, string.
struct page_text {
    int control;
    unsigned string;
};
const page_text paper_texts[] = {{2001, 2508}, {2082, 2514}, {2519, 2513}, {2072, 2512}};
const page_text finishing_texts[] = {{3001, 3501}, {3002, 3505}, {3003, 3509}, {3004, 3510},
                                     {3005, 3511}, {3006, 3512}, {3092, 2514}, {2519, 2513}};
const page_text layout_texts[] = {{4001, 4502}, {4002, 4501}, {4003, 4504}, {4034, 4505}, {4042, 2514}, {2519, 2513}};
const page_text graphics_texts[] = {{5001, 5501}, {5002, 5518}, {5003, 5519}, {5004, 5520}, {5005, 5521},
                                    {5006, 5522}, {5092, 5523}, {5102, 2514}, {2519, 2513}};
const page_text fonts_texts[] = {{6001, 6501}, {6052, 6508}, {2519, 2513}};

void disable(HWND dlg, std::initializer_list<int> ids)
{
    for (int id : ids)
        if (HWND w = GetDlgItem(dlg, id))
            EnableWindow(w, FALSE);
}

// A missing item reads as selection 0, so a sheet without the duplex item shows the page as if
// duplex were off.
LONG item_sel(pui_context *c, int id)
{
    OPTITEM *it = pui_find_item(c->items, PUI_ITEM_COUNT, id);
    return it ? it->Sel : 0;
}

// The leave-page check: 1 keeps the user on the page.
INT_PTR leave(pui_context *c, HWND dlg, int groups)
{
    // The page being left stands in as the context's window during the check, and the former
    // window is put back whatever the answer.
    HWND before = c->window;
    c->window = dlg;
    int r = pui_check_constraints(c, c->items, PUI_ITEM_COUNT, 0, groups);
    c->window = before;
    return r == PUI_CHECK_REFUSED ? 1 : 0;
}

void offset_spun(pui_context *c, HWND dlg, const NMUPDOWN *u);

// Handles the notifications for all pages. A page with groups 0 can be left without a check, and a
// page without on_active does nothing when it becomes active.
INT_PTR notify(pui_context *c, HWND dlg, LPARAM lp, int groups, void (*on_active)(pui_context *, HWND))
{
    auto *h = (const NMHDR *)lp;
    if (!c || !h)
        return 0;
    if (h->code == UDN_DELTAPOS) {
        offset_spun(c, dlg, (const NMUPDOWN *)lp);
        return 1;  // the page has moved the value itself
    }
    if (h->code == PSN_KILLACTIVE)
        return groups ? leave(c, dlg, groups) : 0;
    // Items and the devmode are shared by the pages, so a page that draws from them must refresh
    // when it is shown again: the orientation, for one, decides which preview the Finishing and
    // Layout pages show.
    if (h->code == PSN_SETACTIVE && on_active)
        on_active(c, dlg);
    return 0;
}

// Help: the Help button shows the page's topic; F1 on a control the control's topic.
struct help_topic {
    int first, last, context;
};
const help_topic paper_topics[] = {{2519, 2519, 17}, {2001, 2001, 14}};
const help_topic finishing_topics[] = {{2519, 2519, 17}, {3001, 3001, 30}, {3002, 3006, 31}, {3032, 3032, 31},
                                       {3042, 3042, 31}, {3052, 3052, 31}, {3062, 3062, 31}};
const help_topic layout_topics[] = {{2519, 2519, 17}, {4001, 4002, 20}, {4003, 4003, 22}, {4034, 4034, 22}};
const help_topic graphics_topics[] = {{2519, 2519, 17}, {5001, 5001, 46}, {5002, 5010, 44}};
const help_topic other_topics[] = {{2519, 2519, 17}};

// Answers nonzero when the message was a help request, and page_proc then stops. The parameter
// page_context is the topic number of the Help button and hides the function of the same name in
// here.
INT_PTR help(pui_context *c, HWND dlg, UINT msg, WPARAM wp, LPARAM lp, int page_context, const help_topic *topics,
             size_t topic_count)
{
    if (msg == WM_COMMAND && LOWORD(wp) == 2519 && HIWORD(wp) == BN_CLICKED) {
        pui_show_help(dlg, c->help_file, HELP_CONTEXT, (ULONG_PTR)page_context);
        return 1;
    }
    // The cast is made for any message, but the pointer is read only after msg has been found to
    // be WM_HELP, so the order of the tests below must stay.
    auto *h = (const HELPINFO *)lp;
    if (msg != WM_HELP || !h || h->iContextType != HELPINFO_WINDOW)
        return 0;
    // The first range that holds the control wins, both ends included: on the Finishing page
    // control 3004 falls in 3002 to 3006 and shows topic 31.
    for (size_t i = 0; i < topic_count; i++)
        if (const help_topic &t = topics[i]; h->iCtrlId >= t.first && h->iCtrlId <= t.last) {
            pui_show_help(dlg, c->help_file, HELP_CONTEXTPOPUP, (ULONG_PTR)t.context);
            break;
        }
    // F1 on a control without a topic also counts as handled; it just shows nothing.
    return 1;
}

// ---- Finishing page ----

const int offset_edits[4] = {3032, 3052, 3042, 3062};  // front h, front v, back h, back v
// Limits in tenths of a millimetre, so 2970 is 297.0 mm. The edits, limits, spinners and the
// fields in offset_field are all indexed by the same k and must keep one order.
const int offset_limits[4] = {2970, 4200, 2970, 4200};
const int offset_spinners[4] = {3036, 3056, 3046, 3066};

// Points straight into the private part of the context's devmode, so a write through it changes
// the settings at once, without pui_apply_items. k must be 0 to 3.
int16_t *offset_field(pui_context *c, int k)
{
    prd_devmode_private &v = c->dm.priv;
    int16_t *fields[4] = {&v.shift_front_horizontal, &v.shift_front_vertical, &v.shift_back_horizontal,
                          &v.shift_back_vertical};
    return fields[k];
}

// Inches are what a clear unit bit means; only the millimetre bit is ever tested.
bool inch_mode(pui_context *c) { return !(c->dm.priv.unit_flags & PRD_UNIT_MILLIMETRES); }

void show_offset(pui_context *c, HWND dlg, int k)
{
    char buf[32];
    pui_offset_text(*offset_field(c, k), inch_mode(c), buf, sizeof buf);
    SetDlgItemTextA(dlg, offset_edits[k], buf);
}

// The preview bitmaps first..first + count - 1 (of 60..75), loaded into the context once, with
// their greys in the display's 3-D colours and their background the dialog's.
void load_previews(pui_context *c, int first, int count)
{
    for (int id = first; id < first + count; id++)
        if (!c->previews[id - 60])
            c->previews[id - 60] = LoadImageA(pui_module(), MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0,
                                              LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT);
}

// A picture control shows preview id: its bitmap, and the id as its text ("#60").
void show_preview(pui_context *c, HWND dlg, int control, int id)
{
    // The bitmap must have been loaded by load_previews before. The handle that STM_SETIMAGE
    // returns is not deleted, because the context keeps each bitmap for the next time it is shown.
    char pic[16];
    std::snprintf(pic, sizeof pic, "#%d", id);
    SetDlgItemTextA(dlg, control, pic);
    SendDlgItemMessageA(dlg, control, STM_SETIMAGE, IMAGE_BITMAP, (LPARAM)c->previews[id - 60]);
}

// Brings the whole page in line with the items and the devmode: preview, enabled controls, radio
// buttons and offset texts. It runs on opening, on becoming active, after a choice on the page and
// through pui_finishing_refresh.
void finishing_state(pui_context *c, HWND dlg)
{
    int duplex = (int)item_sel(c, PUI_DUPLEX);
    // Two pictures per duplex choice, the second for landscape: duplex 2 in landscape gives 4 + 1
    // = 5, which is bitmap 65, the last of the page's six.
    int index = (duplex == 1 ? 2 : duplex == 2 ? 4 : 0) + (c->dm.pub.dmOrientation == DMORIENT_LANDSCAPE ? 1 : 0);
    c->finishing_preview = index;
    show_preview(c, dlg, 3013, 60 + index);
    // The back offsets have a meaning only when the back is printed, so their edits and arrows
    // need both a duplex choice and permission.
    BOOL back = duplex > 0 && c->permitted;
    for (int id : {3042, 3062, 3046, 3066})
        if (HWND w = GetDlgItem(dlg, id))
            EnableWindow(w, back);
    CheckDlgButton(dlg, 3012, duplex == 0);
    CheckDlgButton(dlg, 3014, duplex == 1);
    CheckDlgButton(dlg, 3016, duplex == 2);
    // Only selection 0 lights the first button; any other value lights the second. pui_show_choice
    // follows the same rule.
    int area = (int)item_sel(c, PUI_IMAGEABLE);
    CheckDlgButton(dlg, 3082, area == 0);
    CheckDlgButton(dlg, 3084, area != 0);
    CheckDlgButton(dlg, 3022, inch_mode(c));
    CheckDlgButton(dlg, 3024, !inch_mode(c));
    for (int k = 0; k < 4; k++)
        show_offset(c, dlg, k);
}

// A disabled item keeps its selection. finishing_command calls finishing_state afterwards, which
// sets the radio buttons from the item again, so a click that was not taken does not stay visible.
void set_duplex_item(pui_context *c, int sel)
{
    OPTITEM *it = pui_find_item(c->items, PUI_ITEM_COUNT, PUI_DUPLEX);
    if (it && !(it->Flags & OPTIF_DISABLED)) {
        it->Sel = sel;
        pui_apply_items(c, &c->dm, c->items, PUI_ITEM_COUNT);
    }
}

// Called for the up-down notices of any page; ids that are not among the four offset arrows fall
// through the loop without effect, as do arrows that are disabled.
void offset_spun(pui_context *c, HWND dlg, const NMUPDOWN *u)
{
    for (int k = 0; k < 4; k++) {
        if ((int)u->hdr.idFrom != offset_spinners[k] || !IsWindowEnabled(GetDlgItem(dlg, offset_spinners[k])))
            continue;
        // In inch mode a stored 254 is shown as 100; a delta of 1 makes it 99, which is stored as
        // 251 (99 * 2.54 = 251.46) and shown as 0.99.
        int v = pui_spin_offset(*offset_field(c, k), u->iDelta, inch_mode(c), offset_limits[k]);
        *offset_field(c, k) = (int16_t)v;
        // The arrows' own text gets the shown value as a whole number without its decimal point:
        // 251 becomes 99 in inch mode and stays 251 in millimetres.
        SetDlgItemInt(dlg, offset_spinners[k], (UINT)(inch_mode(c) ? std::lround(v * 0.39370078740157477) : v), FALSE);
        show_offset(c, dlg, k);
    }
}

// Runs on each EN_CHANGE of an offset edit, so the devmode follows while the user types. An
// accepted text is not rewritten, since that would move the caret in the middle of the input; a
// number beyond the limit is therefore stored as the limit while the edit still shows what was
// typed.
void offset_typed(pui_context *c, HWND dlg, int k)
{
    char buf[64];
    GetDlgItemTextA(dlg, offset_edits[k], buf, sizeof buf);
    // Negative means refused, and an empty edit is refused too, as it has no digit.
    int v = pui_take_offset(buf, inch_mode(c), offset_limits[k]);
    if (v < 0) {
        // Refused: the stored value comes back and the user hears it.
        show_offset(c, dlg, k);
        psui_message_beep();
        return;
    }
    *offset_field(c, k) = (int16_t)v;
}

// ---- Layout page ----

// The layout picture: two per pages-per-sheet position (every position from 4 on shares one),
// the second for landscape.
void layout_preview(pui_context *c, HWND dlg)
{
    int pos = (int)item_sel(c, PUI_NUP);
    // Position 2 in landscape gives 2 * 2 + 1 = 5, bitmap 71. The cap at 4 keeps the index at 9 or
    // below, so the highest bitmap is 75, the last one loaded.
    int index = 2 * (pos >= 4 ? 4 : pos) + (c->dm.pub.dmOrientation == DMORIENT_LANDSCAPE ? 1 : 0);
    c->layout_preview = index;
    show_preview(c, dlg, 4013, 66 + index);
}

// A new pages-per-sheet choice in the combo box: the item follows, and under private scaling more
// than one page per sheet prints at 100 %.
void nup_chosen(pui_context *c, HWND dlg, int pos)
{
    // Reached from the combo box's notification and from typed digits. The range test also drops
    // the -1 that CB_GETCURSEL gives when nothing is selected.
    OPTITEM *nup = pui_find_item(c->items, PUI_ITEM_COUNT, PUI_NUP);
    if (!nup || pos < 0 || pos >= c->nup_count)
        return;
    nup->Sel = pos;
    // pos is the place in the list; nup_values turns it into the number of pages per sheet, and it
    // is that number which is compared with 1.
    if ((c->file->h->flags & PRD_FLAG_PRIVATE_SCALING) && c->nup_values[pos] > 1) {
        if (OPTITEM *scale = pui_find_item(c->items, PUI_ITEM_COUNT, PUI_SCALING))
            scale->Sel = 100;
        SetDlgItemTextA(dlg, 4032, "100");
    }
    // Applied once, after both the pages-per-sheet and the scaling item are set, so the devmode
    // never receives the new choice together with the old scale.
    pui_apply_items(c, &c->dm, c->items, PUI_ITEM_COUNT);
    layout_preview(c, dlg);
}

} // namespace

// Lets the user pick pages per sheet by typing a digit. A digit's place in the string is its place
// in the list: '6' is at index 3 and selects the fourth entry. Other characters are swallowed.
LRESULT CALLBACK pui_nup_combo(HWND combo, UINT msg, WPARAM wp, LPARAM lp)
{
    static const char digits[] = "12469";
    // While the list is dropped down the combo box asks for all keys, so that Enter and Escape
    // reach the list and not the dialog's default buttons; when closed it wants only arrows and
    // characters.
    if (msg == WM_GETDLGCODE)
        return SendMessageA(combo, CB_GETDROPPEDSTATE, 0, 0) ? DLGC_WANTALLKEYS : DLGC_WANTARROWS | DLGC_WANTCHARS;
    if (msg == WM_CHAR) {
        // strchr would find the string's closing zero for a character of 0, so that value is
        // sorted out first.
        const char *d = wp ? std::strchr(digits, (int)wp) : nullptr;
        if (!d)
            return 0;
        int pos = (int)(d - digits);
        // The list can hold fewer entries than there are digits; a digit past its end does
        // nothing.
        if (pos >= (int)SendMessageA(combo, CB_GETCOUNT, 0, 0))
            return 0;
        SendMessageA(combo, CB_SETCURSEL, (WPARAM)pos, 0);
        // CB_SETCURSEL sends no CBN_SELCHANGE, so the page must be told of the choice by its own
        // message, which page_proc hands to nup_chosen on the Layout page.
        SendMessageA(GetParent(combo), PUI_WM_NUP_CHANGED, (WPARAM)pos, 0);
        return 0;
    }
    return SendMessageA(combo, msg, wp, lp);
}

void pui_show_help(HWND wnd, const char *help_file, UINT command, ULONG_PTR context)
{
    if (!help_file || !help_file[0])
        return;
    // In WinHelp's notation the part after '>' names the window of the help file in which the
    // topic opens.
    std::string file = std::string(help_file) + ">Refer";
    psui_win_help(wnd, file.c_str(), command, context);
}

// Takes tenths of a millimetre and writes one decimal in millimetres or two in inches: 254 becomes
// "25.4" or "1.00", and 100 becomes "10.0" or "0.39".
void pui_offset_text(int v, int inch, char *out, int size)
{
    if (!inch) {
        std::snprintf(out, (size_t)size, "%d.%.1d", v / 10, v % 10);
        return;
    }
    int h = (int)std::lround(v * 0.39370078740157477);
    std::snprintf(out, (size_t)size, "%d.%.2d", h / 100, h % 100);
}

// Reads a plain decimal number as an integer scaled by ten for each of the wanted decimals: "12.5"
// with two decimals is 1250. Answers -1 for null, for text without a digit, for a sign or any
// other foreign character, and for results above 32766, so what it accepts fits an int16_t.
int pui_parse_number(const char *s, int decimals)
{
    if (!s)
        return -1;
    while (*s == ' ' || *s == '\t')
        s++;
    long v = 0;
    int digits = 0, taken = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s++ - '0');
        digits++;
        // Tested after each digit, so v is at most 32766 before the next multiplication and cannot
        // overflow however long the text is.
        if (v > 32766)
            return -1;
    }
    if (*s == '.') {
        s++;
        // Decimals beyond the wanted count are read but dropped without rounding: "1.239" with two
        // decimals is 123. They still count as digits, and so ".5" is accepted while "." alone is
        // not.
        while (*s >= '0' && *s <= '9') {
            if (taken < decimals) {
                v = v * 10 + (*s - '0');
                taken++;
                if (v > 32766)
                    return -1;
            }
            s++;
            digits++;
        }
    }
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s || !digits)
        return -1;
    // Missing decimals are filled with zeros so that the scale is the same for every text: "12"
    // with two decimals becomes 1200. The bound holds here too: "400" would become 40000 and is
    // refused.
    for (; taken < decimals; taken++) {
        v *= 10;
        if (v > 32766)
            return -1;
    }
    return (int)v;
}

// Steps in the unit the user sees, so one step is 0.1 mm or 0.01 inch, and clamps to 0 and the
// limit. The delta is subtracted, so a negative one raises the value.
int pui_spin_offset(int v, int delta, int inch, int limit)
{
    int shown = inch ? (int)std::lround(v * 0.39370078740157477) : v;
    int lim = inch ? (int)std::lround(limit / 2.54) : limit;
    int next = shown - delta;
    next = next < 0 ? 0 : next > lim ? lim : next;
    int stored = inch ? (int)std::lround(next * 2.54) : next;
    // The rounded inch limit can convert back to more than the limit: 4200 gives 1654 hundredths,
    // which are 4201 tenths again, and this cuts them to 4200.
    return stored > limit ? limit : stored;
}

// Only unreadable text gives -1; a readable number above the limit is taken as the limit. Typing
// 20 in inch mode with limit 4200 gives 2000, cut to 1654, and ends as 4200.
int pui_take_offset(const char *text, int inch, int limit)
{
    int v = pui_parse_number(text, inch ? 2 : 1);
    if (v < 0)
        return -1;
    int lim = inch ? (int)std::lround(limit / 2.54) : limit;
    if (v > lim)
        v = lim;
    // Back in tenths of a millimetre the rounded inch limit may lie a tenth beyond the limit.
    int stored = inch ? (int)std::lround(v * 2.54) : v;
    return stored > limit ? limit : stored;
}

// Builds the name from the driver's help file by putting string 128 in place of ".HLP" and
// whatever follows it. The search is case-sensitive, so a name with ".hlp" finds nothing. On each
// failure the answer is 0, and out is empty if it has any room.
int pui_help_file_for(const char *driver_help, char *out, int size)
{
    if (size > 0)
        out[0] = 0;
    if (!driver_help || size <= 0)
        return 0;
    const char *hlp = std::strstr(driver_help, ".HLP");
    char ending[32];
    if (!hlp || LoadStringA(pui_module(), 128, ending, sizeof ending) <= 0)
        return 0;
    size_t stem = (size_t)(hlp - driver_help);
    // The one extra is the closing zero; a name that would not fit whole is refused, never cut.
    if (stem + std::strlen(ending) + 1 > (size_t)size)
        return 0;
    std::memcpy(out, driver_help, stem);
    std::strcpy(out + stem, ending);
    // A name counts only if the file exists; otherwise out is emptied again, which pui_show_help
    // takes as having no help.
    if (GetFileAttributesA(out) == INVALID_FILE_ATTRIBUTES) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

int pui_help_file(HANDLE printer, char *out, int size)
{
    if (size > 0)
        out[0] = 0;
    DWORD need = 0;
    // This call has no buffer and is expected to fail; it only fills in the size. If it fails for
    // another reason, need stays 0 and the test below ends the search.
    GetPrinterDriverW(printer, nullptr, 3, nullptr, 0, &need);
    if (need < sizeof(DRIVER_INFO_3W) || need > 65536)
        return 0;
    auto *buf = (uint8_t *)prd_alloc(need);
    int found = 0;
    if (buf && GetPrinterDriverW(printer, nullptr, 3, buf, need, &need)) {
        // The strings of the record lie in the same buffer, so the help file name must be used
        // before the buffer is freed.
        auto *d = (DRIVER_INFO_3W *)(void *)buf;
        if (d->pHelpFile && d->pHelpFile[0])
            found = pui_help_file_for(w32_wide_to_utf8(d->pHelpFile).c_str(), out, size);
    }
    prd_free(buf);
    return found;
}

// The dialogs can be created only after their control tables are registered. Repeated calls do
// nothing, so each place that opens a dialog may call it first, as pui_show_about does.
void pui_register_templates(void)
{
    static bool done = false;
    if (done)
        return;
    HMODULE m = pui_module();
    w32_dialog_template_add(m, PUI_PAGE_PAPER, paper_tmpl, sizeof paper_tmpl / sizeof *paper_tmpl);
    w32_dialog_template_add(m, PUI_PAGE_FINISHING, finishing_tmpl, sizeof finishing_tmpl / sizeof *finishing_tmpl);
    w32_dialog_template_add(m, PUI_PAGE_LAYOUT, layout_tmpl, sizeof layout_tmpl / sizeof *layout_tmpl);
    w32_dialog_template_add(m, PUI_PAGE_GRAPHICS, graphics_tmpl, sizeof graphics_tmpl / sizeof *graphics_tmpl);
    w32_dialog_template_add(m, PUI_PAGE_FONTS, fonts_tmpl, sizeof fonts_tmpl / sizeof *fonts_tmpl);
    w32_dialog_template_add(m, PUI_DLG_ABOUT, about_tmpl, sizeof about_tmpl / sizeof *about_tmpl);
    w32_dialog_template_add(m, PUI_DLG_CREDITS, credits_tmpl, sizeof credits_tmpl / sizeof *credits_tmpl);
    done = true;
}

// Shows a choice made elsewhere on every open page that has a control for it. A combo of 0 means
// that there is no combo box to set.
void pui_show_choice(pui_context *c, int id, int value, int combo)
{
    for (HWND page : c->page_windows) {
        if (!page)
            continue;
        if (combo && GetDlgItem(page, combo))
            SendDlgItemMessageA(page, combo, CB_SETCURSEL, (WPARAM)value, 0);
        // Control 3012 exists only on the Finishing page, so its presence identifies that page.
        // Setting a button's check this way sends no click, so finishing_command does not run
        // again.
        if (id == PUI_DUPLEX && GetDlgItem(page, 3012)) {
            CheckDlgButton(page, 3012, value == 0);
            CheckDlgButton(page, 3014, value == 1);
            CheckDlgButton(page, 3016, value == 2);
        }
        if (id == PUI_IMAGEABLE && GetDlgItem(page, 3082)) {
            CheckDlgButton(page, 3082, value == 0);
            CheckDlgButton(page, 3084, value != 0);
        }
    }
}

// Does nothing if the user has not opened the Finishing page yet; it reads the current state when
// it opens.
void pui_finishing_refresh(pui_context *c, HWND)
{
    if (HWND page = c->page_windows[1])
        finishing_state(c, page);
}

namespace {

// The balance bars' brushes and the page that made them.  Process-wide, as the page's saved
// window procedure: a second Graphics page replaces the first one's (and frees its brushes).
HBRUSH balance_brushes[4];
HWND balance_page;
WNDPROC balance_previous;
const int balance_bars[4] = {5052, 5062, 5072, 5082};

// May be called repeatedly, since the handles are cleared. balance_previous is kept on purpose:
// the page still gets messages after WM_DESTROY, and pui_balance_colors needs it to pass them on.
void balance_free(void)
{
    for (HBRUSH &b : balance_brushes) {
        if (b)
            DeleteObject(b);
        b = nullptr;
    }
    balance_page = nullptr;
}

// What each page adds to the handling all pages share: its texts, the controls locked without
// permission, its help, the check groups when it is left, and its own steps on opening, on
// becoming active and on commands.
#define LIST(a) a, sizeof a / sizeof *a
// One constant record per page drives page_proc. index is the slot in page_windows, LIST fills a
// pointer and its count together, groups 0 means no check on leaving, and a null function is
// skipped.
struct page_kind {
    int index;
    int help_context;
    const help_topic *topics;
    size_t topic_count;
    const page_text *texts;
    size_t text_count;
    const int *locked;
    size_t locked_count;
    int groups;
    void (*opened)(pui_context *, HWND);
    void (*active)(pui_context *, HWND);
    void (*command)(pui_context *, HWND, int id, int code);
};

INT_PTR page_proc(const page_kind &k, HWND dlg, UINT msg, WPARAM wp, LPARAM lp)
{
    // Only WM_INITDIALOG carries the context in lp; every other message must find the one attach
    // stored.
    pui_context *c = msg == WM_INITDIALOG ? attach(dlg, lp, k.index) : page_context(dlg);
    if (!c)
        return 0;
    if (INT_PTR r = help(c, dlg, msg, wp, lp, k.help_context, k.topics, k.topic_count))
        return r;
    switch (msg) {
    // Texts and locks come first and opened last, so a page's own step has the final word on the
    // state of its controls.
    case WM_INITDIALOG:
        for (size_t i = 0; i < k.text_count; i++)
            text(dlg, k.texts[i].control, k.texts[i].string);
        for (size_t i = 0; !c->permitted && i < k.locked_count; i++)
            if (HWND w = GetDlgItem(dlg, k.locked[i]))
                EnableWindow(w, FALSE);
        if (k.opened)
            k.opened(c, dlg);
        return 1;
    case WM_NOTIFY:
        return notify(c, dlg, lp, k.groups, k.active);
    case WM_COMMAND:
        if (k.command)
            k.command(c, dlg, LOWORD(wp), HIWORD(wp));
        return 0;
    case PUI_WM_NUP_CHANGED:
        if (k.index == 2)
            nup_chosen(c, dlg, (int)wp);
        return 1;
    // The brushes are shared by the process, so only the page that made the present ones may free
    // them; an earlier Graphics page closing later leaves them alone.
    case WM_DESTROY:
        if (dlg == balance_page)
            balance_free();
        return 0;
    default:
        return 0;
    }
}

const int paper_locked[] = {2011, 2021, 2031, 2041, 2061, 2001, 2519, 2082};
// The back offset controls 3042, 3046, 3062 and 3066 are not listed because finishing_state
// enables or disables them and looks at the permission itself.
const int finishing_locked[] = {3021, 3081, 3001, 3002, 3003, 3004, 3005, 3006, 3032, 3036, 3052, 3056, 2519};
const int layout_locked[] = {4001, 4002, 4003, 4034, 4042, 2519};
// The balance texts 5003 to 5010 are not listed; graphics_opened disables them, as it has a second
// reason to do so.
const int graphics_locked[] = {5016, 5021, 5031, 5041, 5001, 5002, 2519, 5102};
const int fonts_locked[] = {6001, 2519, 6052};

void paper_active(pui_context *, HWND dlg) { text(dlg, 2072, 2512); }

// GetKeyState gives a negative value while a key is down, which is what the test of the two keys
// relies on.
void paper_command(pui_context *c, HWND dlg, int id, int)
{
    // (The About button 2072 is the About item's push button: the sheet's library pushes it.)
    // The unlabelled button opens the hidden dialog, only with Ctrl and Shift held down.
    if (id == 2518 && GetKeyState(VK_CONTROL) < 0 && GetKeyState(VK_SHIFT) < 0)
        DialogBoxParamA(pui_module(), MAKEINTRESOURCEA(PUI_DLG_CREDITS), dlg, pui_credits_box, 0);
}

// The bitmaps must be loaded before finishing_state picks one: six, for three duplex choices in
// two orientations.
void finishing_opened(pui_context *c, HWND dlg)
{
    load_previews(c, 60, 6);
    finishing_state(c, dlg);
}

void layout_opened(pui_context *c, HWND dlg)
{
    // Ten bitmaps, for five pages-per-sheet positions in two orientations.
    load_previews(c, 66, 10);
    layout_preview(c, dlg);
}

void finishing_command(pui_context *c, HWND dlg, int id, int code)
{
    if (code == BN_CLICKED && (id == 3012 || id == 3014 || id == 3016)) {
        set_duplex_item(c, id == 3012 ? 0 : id == 3014 ? 1 : 2);
        finishing_state(c, dlg);
    } else if (code == BN_CLICKED && (id == 3022 || id == 3024)) {
        // The item and the devmode bit are set together so that they agree. Offsets are stored in
        // tenths of a millimetre in either unit, so a switch needs no conversion here, only new
        // texts.
        if (OPTITEM *units = pui_find_item(c->items, PUI_ITEM_COUNT, PUI_UNITS))
            units->Sel = id == 3024;
        c->dm.priv.unit_flags = (uint8_t)(id == 3024 ? (c->dm.priv.unit_flags | PRD_UNIT_MILLIMETRES)
                                                     : (c->dm.priv.unit_flags & ~PRD_UNIT_MILLIMETRES));
        finishing_state(c, dlg);
    } else if (code == EN_CHANGE) {
        for (int k = 0; k < 4; k++)
            if (id == offset_edits[k])
                offset_typed(c, dlg, k);
    }
}

void layout_command(pui_context *c, HWND dlg, int id, int code)
{
    // Covers choices made in the list itself; typed digits arrive through PUI_WM_NUP_CHANGED
    // instead.
    if (id == 4012 && code == CBN_SELCHANGE)
        nup_chosen(c, dlg, (int)SendDlgItemMessageA(dlg, 4012, CB_GETCURSEL, 0, 0));
}

// Each bar gets a pattern brush of its bitmap stretched to the bar's client size: 80 + i, or
// 90 + i on a display with a palette (a colour count other than -1).
void balance_colour(HWND dlg)
{
    // Brushes of an earlier page go first, as the handles are about to be overwritten and would
    // otherwise be lost.
    balance_free();
    HDC screen = GetDC(nullptr);
    bool palette = screen && GetDeviceCaps(screen, NUMCOLORS) != -1;
    if (screen)
        ReleaseDC(nullptr, screen);
    for (int i = 0; i < 4; i++) {
        RECT r = {};
        GetClientRect(GetDlgItem(dlg, balance_bars[i]), &r);
        HBITMAP bm = (HBITMAP)LoadImageA(pui_module(), MAKEINTRESOURCEA((palette ? 90 : 80) + i), IMAGE_BITMAP,
                                         r.right, r.bottom, 0);
        if (bm) {
            balance_brushes[i] = CreatePatternBrush(bm);
            // A pattern brush keeps its own copy of the bitmap, so the bitmap can go at once.
            DeleteObject(bm);
        }
    }
    balance_page = dlg;
    // From here on the page's messages pass through pui_balance_colors first, which hands what it
    // does not answer to the procedure saved here.
    balance_previous = (WNDPROC)SetWindowLongPtrA(dlg, GWLP_WNDPROC, (LONG_PTR)pui_balance_colors);
}

// The balance values as text; the balance controls locked without permission or when the
// settings record does not offer colour balance.
void graphics_opened(pui_context *c, HWND dlg)
{
    // The order yellow, magenta, cyan, black is that of the text controls 5007 to 5010.
    const int16_t values[4] = {c->dm.priv.balance_yellow, c->dm.priv.balance_magenta, c->dm.priv.balance_cyan,
                               c->dm.priv.balance_black};
    for (int k = 0; k < 4; k++) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%d", values[k]);
        SetDlgItemTextA(dlg, 5007 + k, buf);
    }
    // The values are written before this test, so a locked page still shows them; it only gets no
    // coloured bars.
    if (!c->permitted || !prd_enable(&c->settings, PRD_EN_BALANCE)) {
        disable(dlg, {5003, 5004, 5005, 5006, 5007, 5008, 5009, 5010});
        return;
    }
    balance_colour(dlg);
}

// Extended encoding is never offered.
void fonts_active(pui_context *, HWND dlg) { disable(dlg, {6014}); }

// Selection 2 lights the button 6016, and any other value lights 6012, as 6014 is not on offer.
void fonts_opened(pui_context *c, HWND dlg)
{
    fonts_active(c, dlg);
    CheckDlgButton(dlg, 6012, item_sel(c, PUI_FONTS) != 2);
    CheckDlgButton(dlg, 6016, item_sel(c, PUI_FONTS) == 2);
}

// Button 6052 returns the item to selection 0 and sets both radio buttons by hand to match, since
// nothing else redraws them here.
void fonts_command(pui_context *c, HWND dlg, int id, int)
{
    if (id != 6052)
        return;
    if (OPTITEM *it = pui_find_item(c->items, PUI_ITEM_COUNT, PUI_FONTS))
        it->Sel = 0;
    CheckDlgButton(dlg, 6012, BST_CHECKED);
    CheckDlgButton(dlg, 6016, BST_UNCHECKED);
}

const page_kind paper_page = {0, 1, LIST(paper_topics), LIST(paper_texts), LIST(paper_locked),
                              PUI_CHECK_PAPER | PUI_CHECK_DUPLEX, nullptr, paper_active, paper_command};
const page_kind finishing_page = {1, 3, LIST(finishing_topics), LIST(finishing_texts), LIST(finishing_locked),
                                  PUI_CHECK_DUPLEX, finishing_opened, finishing_state, finishing_command};
const page_kind layout_page = {2, 2, LIST(layout_topics), LIST(layout_texts), LIST(layout_locked),
                               PUI_CHECK_SCALING, layout_opened, layout_preview, layout_command};
const page_kind graphics_page = {3, 4, LIST(graphics_topics), LIST(graphics_texts), LIST(graphics_locked),
                                 0, graphics_opened, nullptr, nullptr};
const page_kind fonts_page = {4, 53, LIST(other_topics), LIST(fonts_texts), LIST(fonts_locked),
                              0, fonts_opened, fonts_active, fonts_command};

} // namespace

// A dialog procedure has no argument for the page's record, so each page needs a function of its
// own that adds it.
INT_PTR CALLBACK pui_paper_page(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) { return page_proc(paper_page, dlg, msg, wp, lp); }
INT_PTR CALLBACK pui_finishing_page(HWND dlg, UINT msg, WPARAM wp, LPARAM lp)
{
    return page_proc(finishing_page, dlg, msg, wp, lp);
}
INT_PTR CALLBACK pui_layout_page(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) { return page_proc(layout_page, dlg, msg, wp, lp); }
INT_PTR CALLBACK pui_graphics_page(HWND dlg, UINT msg, WPARAM wp, LPARAM lp)
{
    return page_proc(graphics_page, dlg, msg, wp, lp);
}
INT_PTR CALLBACK pui_fonts_page(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) { return page_proc(fonts_page, dlg, msg, wp, lp); }

INT_PTR CALLBACK pui_about_box(HWND dlg, UINT msg, WPARAM wp, LPARAM)
{
    if (msg == WM_INITDIALOG) {
        // The strings start empty, so one that is missing from the resources leaves a gap in the
        // line and not stray bytes.
        char a[128] = "", b[64] = "", line[256];
        LoadStringA(pui_module(), PUI_STR_CALLER, a, sizeof a);
        LoadStringA(pui_module(), 8501, b, sizeof b);
        std::snprintf(line, sizeof line, "%s%s1.4.0", a, b);
        SetDlgItemTextA(dlg, 8001, line);
        text(dlg, 8002, 8503);
        return 1;
    }
    if (msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL))
        EndDialog(dlg, LOWORD(wp));
    return 0;
}

// The templates are registered here as well because the box can be asked for before any page was
// set up.
void pui_show_about(pui_context *, HWND owner)
{
    pui_register_templates();
    DialogBoxParamA(pui_module(), MAKEINTRESOURCEA(PUI_DLG_ABOUT), owner, pui_about_box, 0);
}

// Answers the colour request of a balance bar with that bar's brush, which stays owned by
// balance_brushes. A bar whose bitmap did not load gets the normal colours from the previous
// procedure.
LRESULT CALLBACK pui_balance_colors(HWND page, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_CTLCOLORSCROLLBAR) {
        int id = GetDlgCtrlID((HWND)lp);
        for (int i = 0; i < 4; i++)
            if (id == balance_bars[i] && balance_brushes[i])
                return (LRESULT)balance_brushes[i];
    }
    return CallWindowProcA(balance_previous, page, msg, wp, lp);
}

HBRUSH pui_balance_brush(int i) { return i >= 0 && i < 4 ? balance_brushes[i] : nullptr; }

// ---- the hidden dialog ----

namespace {

// The order is that of the areas, left to right and top row first. The first layout uses only the
// first ten names, the second all fourteen.
const char *const part_names[14] = {
    "Script interpreter", "Renderer", "Colour management", "Fonts", "Image file formats", "Output devices",
    "Card interface", "Card driver", "Port monitor", "Printer graphics driver", "Printer driver user interface",
    "Scanner data source", "Diagnostics", "Installation",
};

// Two rows of areas across the picture: five a row on the first layout, seven on the second.
struct credit_layout {
    int width, height, count;
    pui_credit_area areas[14];
};

// Divides the width, less a margin of 12 on each side, into equal steps: 512 wide with five a row
// gives (512 - 24) / 5 = 97, so area 0 spans 16 to 105 across and 40 to 184 down, and area 5
// starts the second row at 216. per_row may be at most 7, as there is room for 14 areas.
credit_layout make_layout(int width, int height, int per_row)
{
    credit_layout l = {width, height, 2 * per_row, {}};
    int step = (width - 24) / per_row;
    for (int k = 0; k < l.count; k++) {
        int x = 12 + step * (k % per_row), y = 40 + 176 * (k / per_row);
        l.areas[k] = {x + 4, y, x + step - 4, y + 144, part_names[k]};
    }
    return l;
}

const credit_layout layouts[2] = {make_layout(512, 395, 5), make_layout(564, 396, 7)};

// The presence of string 127 in the resources selects the second layout; a missing or empty string
// means the first.
int credits_layout(void)
{
    char t[8];
    return LoadStringA(pui_module(), 127, t, sizeof t) > 0 ? 1 : 0;
}

} // namespace

// Any nonzero layout means the second. The areas belong to the static table, so the caller must
// not free them.
const pui_credit_area *pui_credit_areas(int layout, int *count, int *width, int *height)
{
    const credit_layout &l = layouts[layout ? 1 : 0];
    *count = l.count;
    *width = l.width;
    *height = l.height;
    return l.areas;
}

// The OK button names the area under the mouse (client coordinates, the picture control at the
// top left, its areas scaled from picture pixels to the control), else the build version.
INT_PTR CALLBACK pui_credits_box(HWND dlg, UINT msg, WPARAM wp, LPARAM lp)
{
    HWND picture = GetDlgItem(dlg, PUI_CREDITS_PICTURE);
    switch (msg) {
    case WM_INITDIALOG: {
        RECT r = {};
        GetClientRect(picture, &r);
        // The bitmap is stretched to the control's size, which is why the mouse test has to scale
        // the areas by the same client rectangle.
        HANDLE bm = LoadImageA(pui_module(), MAKEINTRESOURCEA(2515), IMAGE_BITMAP, r.right, r.bottom, 0);
        if (bm)
            SendMessageA(picture, STM_SETIMAGE, IMAGE_BITMAP, (LPARAM)bm);
        SetDlgItemTextA(dlg, IDOK, PUI_BUILD_VERSION);
        return 1;
    }
    case WM_MOUSEMOVE: {
        RECT r = {};
        GetClientRect(picture, &r);
        // Mouse coordinates are signed 16-bit values; without the cast to short a negative one
        // would turn into a large positive number.
        int x = (int)(short)LOWORD(lp), y = (int)(short)HIWORD(lp);
        const credit_layout &l = layouts[credits_layout()];
        const char *caption = PUI_BUILD_VERSION;
        // A picture without a size matches no area, and the build version stays as the caption.
        for (int k = 0; k < l.count && r.right > 0 && r.bottom > 0; k++) {
            const pui_credit_area &a = l.areas[k];
            // Left and top belong to the area, right and bottom do not. With the first layout and
            // a picture 384 pixels wide, area 0 runs from 16 * 384 / 512 = 12 up to but not
            // including 78.
            if (x >= a.left * r.right / l.width && x < a.right * r.right / l.width &&
                y >= a.top * r.bottom / l.height && y < a.bottom * r.bottom / l.height)
                caption = a.caption;
        }
        SetDlgItemTextA(dlg, IDOK, caption);
        return 1;
    }
    case WM_COMMAND:
        if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)
            EndDialog(dlg, LOWORD(wp));
        return 0;
    // The child controls still exist at this point, so the picture can hand back its bitmap in
    // exchange for a null one, and the bitmap is then deleted here.
    case WM_DESTROY:
        // The picture goes with the dialog.
        if (HANDLE bm = (HANDLE)SendMessageA(picture, STM_SETIMAGE, IMAGE_BITMAP, 0))
            DeleteObject(bm);
        return 0;
    default:
        return 0;
    }
}
