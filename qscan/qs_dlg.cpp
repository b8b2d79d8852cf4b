// The main dialog, the Advanced Settings dialog and the About box.
//
// The main dialog lives from enable to disable: it starts the library, shows the scan settings
// and runs the Scan command.  Sizes are kept in micrometres and shown in the chosen unit.  The
// dialogs are the Win32 stand-in's dialog models, driven exactly as a user would drive them.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/win32/w32_message.h"
#include "platform/win32/w32_resource.h"
#include "qscan/qs_dlg.h"
#include "qscan/qs_int.h"
#include "qscan/qs_job.h"
#include "qscan/qs_lib.h"
#include "qscan/qs_watch.h"

namespace {

// Where the controls lie is the dialogs' layout in the module's resources (data/resources/qscan.txt).
const w32_dlg_control main_controls[] = {
    {1004, "COMBOBOX", ""},       {1006, "COMBOBOX", ""},       {1003, "COMBOBOX", ""},
    {1014, "EDIT", ""},           {1015, "EDIT", ""},           {1016, "COMBOBOX", ""},
    {1017, "EDIT", ""},           {1019, "EDIT", ""},           {8, "BUTTON", "A&dvanced..."},
    {5, "BUTTON", "&Restore Defaults"},                         {1023, "BUTTON", "Rotate Left"},
    {1024, "BUTTON", "Rotate Right"},                           {1022, "BUTTON", "Sharpen"},
    {1026, "BUTTON", "Suppress Moire"},                         {1027, "BUTTON", "Portrait"},
    {1028, "BUTTON", "Landscape"}, {1044, "BUTTON", "&Feeder Scan"},
    {1045, "BUTTON", "Platen &Scan"},                           {4, "BUTTON", "&Preview"},
    {3, "BUTTON", "&Zoom"},       {1054, "BUTTON", "Scan"},     {2, "BUTTON", "Close"},
    {1046, "BUTTON", "&Cancel"},  {1013, "STATIC", ""},         {1021, "STATIC", "", 144, 100},
};
const w32_dlg_control advanced_controls[] = {
    {1047, "SCROLLBAR", "", 280, 16},                            {1048, "STATIC", "", 256, 16},
    {1033, "EDIT", ""},        {1022, "BUTTON", "&Sharpen"},
    {1026, "BUTTON", "Suppress &Moire"},                      {1032, "BUTTON", "W&hiten"},
    {1027, "BUTTON", "Port&rait"}, {1028, "BUTTON", "&Landscape"},
    {1039, "BUTTON", "Top"},       {1037, "BUTTON", "Bottom"},
    {1029, "BUTTON", "1-sided"},   {1030, "BUTTON", "2-sided long"},
    {1031, "BUTTON", "2-sided short"},                        {1042, "STATIC", ""},
    {6, "BUTTON", "&About"},       {IDOK, "BUTTON", "OK"},    {IDCANCEL, "BUTTON", "Cancel"},
};
const w32_dlg_control about_controls[] = {{1, "STATIC", ""}, {IDOK, "BUTTON", "OK"}};

const int resolutions[] = {72, 75, 100, 150, 200, 300, 400, 600, 1200};
// Colour modes: their pixel types (the bit depth follows the pixel type).
const int mode_type[3] = {TWPT_BW, TWPT_GRAY, TWPT_RGB};
// A size field was typed in and not yet taken over into the scan area.
bool edits_pending;

// Controls disabled with the feeder (platen only) and with the platen (feeder only).
const int platen_only[] = {4, 1014, 1015, 1016, 1023, 1024};
const int feeder_only[] = {1027, 1028};
const int all_controls[] = {1004, 1006, 1003, 1014, 1015, 1016, 8,    5,    1023, 1024, 1022,
                            1026, 1027, 1028, 1044, 1045, 4,    3,    1054, 2};

HMODULE module() { return w32_module("qscan"); }

// ---- pictures, tool tips and context help ----

// The icon buttons of the main dialog and their icons; their tool tips are their captions.
struct control_picture {
  int control;
  UINT picture;
};
const control_picture icon_buttons[] = {{1023, 112}, {1024, 113}, {1022, 110},
                                        {1026, 115}, {1027, 139}, {1028, 140}};
constexpr UINT dialog_icon = 108;

// Context ids of the help file, by control.
struct control_help {
  int control;
  ULONG_PTR context;
};
const control_help main_help[] = {
    {1004, 1},  {1006, 2},  {1003, 3},  {1014, 4},  {1015, 4},  {1016, 4},  {1017, 5},
    {1046, 6},  {8, 7},     {5, 8},     {4, 9},     {3, 10},    {1054, 11}, {2, 12},
    {1023, 13}, {1024, 13}, {1022, 14}, {1026, 15}, {1027, 16}, {1028, 16}, {1044, 17},
    {1045, 17}, {1013, 18}, {1021, 19},
};
const control_help advanced_help[] = {
    {1047, 41}, {1033, 41}, {1022, 14}, {1026, 15}, {1032, 42}, {1027, 16}, {1028, 16},
    {1039, 43}, {1037, 43}, {1029, 44}, {1030, 44}, {1031, 44}, {1042, 44}, {6, 45},
};

// The help file (string 6), loaded once the library has started; empty until then.
char help_file[MAX_PATH];
// The main dialog's keys (Alt+A: Cancel), loaded once the library has started.
constexpr UINT accelerator_table = 142;
HACCEL accelerators;
// The main dialog's tool tip window.
HWND tool_tips;

// F1 on a control (WM_HELP) or a right click on it (WM_CONTEXTMENU): its topic as a pop-up.  A
// control without a topic, or no help file, asks for nothing.  Answers whether it was a help
// message.
template <size_t N>
bool context_help(HWND d, UINT msg, WPARAM wp, LPARAM lp, const control_help (&table)[N]) {
  int id;
  if (msg == WM_HELP) {
    auto *hi = (const HELPINFO *)lp;
    if (!hi || hi->iContextType != HELPINFO_WINDOW)
      return true;
    id = hi->iCtrlId;
  } else if (msg == WM_CONTEXTMENU) {
    id = GetDlgCtrlID((HWND)wp);
  } else {
    return false;
  }
  if (!help_file[0])
    return true;
  for (const control_help &h : table)
    if (h.control == id) {
      WinHelpA(GetDlgItem(d, id), help_file, HELP_CONTEXTPOPUP, h.context);
      break;
    }
  return true;
}

// Gives control id a picture of the module (an icon or a bitmap), freeing the one it had.
void set_picture(HWND d, int id, UINT msg, UINT type, UINT picture) {
  HANDLE image = picture ? LoadImageA(module(), MAKEINTRESOURCEA(picture), type, 0, 0, 0) : nullptr;
  auto old = (HGDIOBJ)SendDlgItemMessageA(d, id, msg, type, (LPARAM)image);
  if (old)
    type == IMAGE_ICON ? (void)DestroyIcon((HICON)old) : (void)DeleteObject(old);
}

// The threshold gradient above the scroll bar, inset by 12 pixels at both ends (where the scroll
// bar's arrows are): in its upper half the gradient itself, lighter to darker, and below it what a
// black-and-white scan at the threshold makes of it (a grey at or above the threshold white, below
// it black), so moving the threshold shows its effect.  Only in black and white.
constexpr int gradient_picture = 1048, gradient_inset = 12, gradient_band = 8;
constexpr UINT gradient_bitmap = 136;

void advanced_gradient(HWND d, int threshold, bool black_white) {
  RECT bar{};
  GetClientRect(GetDlgItem(d, 1047), &bar);
  int w = bar.right - 2 * gradient_inset;
  HBITMAP ramp = black_white && w > 0 ? (HBITMAP)LoadImageA(module(), MAKEINTRESOURCEA(gradient_bitmap),
                                                            IMAGE_BITMAP, w, gradient_band, 0)
                                      : nullptr;
  if (!ramp) {
    qs_dialog_set_bitmap(d, gradient_picture, nullptr);
    return;
  }
  BITMAPINFO bi = qs_rgb_rows(w, gradient_band);
  size_t stride = ((size_t)w * 3 + 3) / 4 * 4, band = stride * gradient_band;
  std::vector<BYTE> rows(2 * band);
  int got = GetDIBits(nullptr, ramp, 0, gradient_band, rows.data(), &bi, DIB_RGB_COLORS);
  DeleteObject(ramp);
  if (got != gradient_band) {
    qs_dialog_set_bitmap(d, gradient_picture, nullptr);
    return;
  }
  for (size_t i = 0; i < band; i += 3) {
    if (i % stride + 3 > (size_t)w * 3)
      continue;  // row padding
    const BYTE *p = &rows[i];
    int grey = (p[2] * 77 + p[1] * 150 + p[0] * 29) >> 8;
    BYTE out = grey >= threshold ? 255 : 0;
    rows[band + i] = rows[band + i + 1] = rows[band + i + 2] = out;
  }
  bi.bmiHeader.biHeight = -2 * gradient_band;
  qs_dialog_set_bitmap(d, gradient_picture,
                       CreateDIBitmap(nullptr, &bi.bmiHeader, CBM_INIT, rows.data(), &bi, DIB_RGB_COLORS));
}

void main_pictures(HWND d) {
  for (const control_picture &p : icon_buttons)
    set_picture(d, p.control, BM_SETIMAGE, IMAGE_ICON, p.picture);
}

// A tool tip window for dialog d whose tools show the captions of the controls ids (in the
// user's language): buttons that show a picture instead of their caption name themselves so.
HWND caption_tips(HWND d, const int *ids, size_t count) {
  HWND tips = CreateWindowExA(0, TOOLTIPS_CLASSA, nullptr, 0, 0, 0, 0, 0, d, nullptr, module(), nullptr);
  for (size_t i = 0; tips && i < count; i++) {
    char caption[64] = "";
    GetDlgItemTextA(d, ids[i], caption, sizeof caption);
    TOOLINFOA ti{};
    ti.cbSize = sizeof ti;
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = d;
    ti.uId = (UINT_PTR)GetDlgItem(d, ids[i]);
    ti.lpszText = caption;
    SendMessageA(tips, TTM_ADDTOOLA, 0, (LPARAM)&ti);
  }
  return tips;
}

// What the main dialog gets once the library has started: the help file, the tool tips of the
// icon buttons and the dialog's icon.
void main_extras(HWND d) {
  accelerators = LoadAcceleratorsA(module(), MAKEINTRESOURCEA(accelerator_table));
  snprintf(help_file, sizeof help_file, "%s", qs_string(6));
  int ids[sizeof icon_buttons / sizeof icon_buttons[0]];
  for (size_t i = 0; i < sizeof ids / sizeof ids[0]; i++)
    ids[i] = icon_buttons[i].control;
  tool_tips = caption_tips(d, ids, sizeof ids / sizeof ids[0]);
  HANDLE icon = LoadImageA(module(), MAKEINTRESOURCEA(dialog_icon), IMAGE_ICON, 0, 0, 0);
  SendMessageA(d, WM_SETICON, ICON_BIG, (LPARAM)icon);
  SendMessageA(d, WM_SETICON, ICON_SMALL, (LPARAM)icon);
}

// The main dialog goes: its pictures, tool tips and icon with it.
void main_destroyed(HWND d) {
  for (const control_picture &p : icon_buttons)
    set_picture(d, p.control, BM_SETIMAGE, IMAGE_ICON, 0);
  if (tool_tips)
    DestroyWindow(tool_tips);
  tool_tips = nullptr;
  qs_dialog_set_bitmap(d, 1021, nullptr);
  SendMessageA(d, WM_SETICON, ICON_SMALL, 0);
  if (auto icon = (HICON)SendMessageA(d, WM_SETICON, ICON_BIG, 0))
    DestroyIcon(icon);
  help_file[0] = 0;
  if (accelerators)
    DestroyAcceleratorTable(accelerators);
  accelerators = nullptr;
}

bool templates_added;
void add_templates() {
  if (templates_added)
    return;
  templates_added = true;
  w32_dialog_template_add(module(), 1010, main_controls,
                          sizeof main_controls / sizeof main_controls[0]);
  w32_dialog_template_add(module(), 116, advanced_controls,
                          sizeof advanced_controls / sizeof advanced_controls[0]);
  w32_dialog_template_add(module(), 109, about_controls,
                          sizeof about_controls / sizeof about_controls[0]);
}

bool checked(HWND d, int id) { return IsDlgButtonChecked(d, id) == BST_CHECKED; }
void check(HWND d, int id, bool on) { CheckDlgButton(d, id, on ? BST_CHECKED : BST_UNCHECKED); }
void enable(HWND d, int id, bool on) { EnableWindow(GetDlgItem(d, id), on ? TRUE : FALSE); }
int selection(HWND d, int id) { return (int)SendDlgItemMessageA(d, id, CB_GETCURSEL, 0, 0); }

bool feeder_on(HWND d) { return checked(d, 1044); }

// Whether the scan area is a selection smaller than the paper.
bool has_selection() {
  qs_area w = scan_whole_paper(), a = qs_job.area;
  return a.right > a.left && a.bottom > a.top &&
         (a.left != w.left || a.top != w.top || a.right != w.right || a.bottom != w.bottom);
}

void show_sizes(HWND d) {
  edits_pending = false;
  qs_area a = qs_job.area;
  if (a.right <= a.left || a.bottom <= a.top)
    a = scan_whole_paper();
  double res = cap_resolution();
  char text[32];
  qs_format_units(text, sizeof text, qs_units_from_um(a.right - a.left, qs_settings.units, res),
                  qs_settings.units);
  SetDlgItemTextA(d, 1014, text);
  qs_format_units(text, sizeof text, qs_units_from_um(a.bottom - a.top, qs_settings.units, res),
                  qs_settings.units);
  SetDlgItemTextA(d, 1015, text);
  int w = (int)((double)(a.right - a.left) * res / 25400);
  int h = (int)((double)(a.bottom - a.top) * res / 25400);
  SetDlgItemInt(d, 1017, (UINT)qs_data_size_kb(cap_bit_depth(), w, h), FALSE);
  qs_dialog_draw_platen(d);
}

void set_orientation(HWND d, int orientation);

// A new paper or orientation: the whole paper again, no selection, no preview.
void reset_view(HWND d) {
  qs_job.area = qs_job.view = scan_whole_paper();
  scan_free_previews();
  show_sizes(d);
}

// Preview of the whole paper, or (zoom) of the selection fitted into the pane.
void preview(HWND d, bool zoom) {
  qs_dialog_read_settings();
  qs_job.view = zoom && has_selection() ? qs_job.area : scan_whole_paper();
  const qs_area &v = qs_job.view;
  double scale = qs_pane_scale(v.right - v.left, v.bottom - v.top);
  scan_image_geometry((int)((double)(v.right - v.left) * scale),
                      (int)((double)(v.bottom - v.top) * scale), scale * 1000, cap_bit_depth());
  qs_status_text(qs_string(7));
  if (!scan_preview()) {
    qs_job.area = qs_job.view = scan_whole_paper();
    show_sizes(d);
  }
}

// Rotate Left (+1) and Rotate Right (-1): the selection, the view and the preview turn with the
// paper; no new scan.
void rotate(HWND d, bool left) {
  qs_area whole = scan_whole_paper();
  HGLOBAL &from = qs_job.preview[qs_settings.orientation & 1];
  HGLOBAL &to = qs_job.preview[1 - (qs_settings.orientation & 1)];
  HGLOBAL turned = from ? qs_dib_turn(from, left) : nullptr;
  if (to)
    GlobalFree(to);
  to = turned;
  qs_job.area = qs_area_turn(qs_job.area, whole.right, whole.bottom, left);
  qs_job.view = qs_area_turn(qs_job.view, whole.right, whole.bottom, left);
  set_orientation(d, qs_settings.orientation + (left ? 1 : 3));
  show_sizes(d);
}

void set_orientation(HWND d, int orientation) {
  qs_settings.orientation = orientation & 3;
  check(d, 1027, !(orientation & 1));
  check(d, 1028, (orientation & 1) != 0);
}

void show_settings(HWND d) {
  SendDlgItemMessageA(d, 1016, CB_SETCURSEL, (WPARAM)qs_settings.units, 0);
  SendDlgItemMessageA(d, 1004, CB_SETCURSEL, (WPARAM)qs_settings.paper, 0);
  for (int i = 0; i < 9; i++)
    if ((float)resolutions[i] == cap_resolution())
      SendDlgItemMessageA(d, 1003, CB_SETCURSEL, (WPARAM)i, 0);
  SendDlgItemMessageA(d, 1006, CB_SETCURSEL, (WPARAM)cap_pixel_type(), 0);
  bool feeder = cap_feeder_enabled() != 0;
  check(d, 1044, feeder);
  check(d, 1045, !feeder);
  check(d, 1022, qs_settings.sharpen != 0);
  check(d, 1026, qs_settings.descreen != 0);
  set_orientation(d, feeder ? qs_settings.feeder_orientation : 0);
  reset_view(d);
}

void fill_controls(HWND d) {
  for (UINT id : {30u, 31u, 32u})
    SendDlgItemMessageA(d, 1016, CB_ADDSTRING, 0, (LPARAM)qs_string(id));
  for (int r : resolutions) {
    char text[16];
    snprintf(text, sizeof text, "%d", r);
    SendDlgItemMessageA(d, 1003, CB_ADDSTRING, 0, (LPARAM)text);
  }
  for (qs_paper &p : qs_papers) {
    snprintf(p.name, sizeof p.name, "%s", qs_string(p.string_id));
    SendDlgItemMessageA(d, 1004, CB_ADDSTRING, 0, (LPARAM)p.name);
  }
  for (UINT id : {27u, 28u, 29u})
    SendDlgItemMessageA(d, 1006, CB_ADDSTRING, 0, (LPARAM)qs_string(id));
}

// Keeps only the characters a size may hold; 1 when something was removed.
int filter_number(HWND d, int id) {
  char text[64], kept[64];
  GetDlgItemTextA(d, id, text, sizeof text);
  size_t n = 0;
  for (const char *p = text; *p; p++)
    if (strchr("0123456789.", *p))
      kept[n++] = *p;
  kept[n] = 0;
  if (strcmp(kept, text) == 0)
    return 0;
  SetDlgItemTextA(d, id, kept);
  qs_dialog_beeps++;
  return 1;
}

INT_PTR CALLBACK about_proc(HWND d, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) {
    SetWindowTextA(d, qs_string(2));
    char text[256];
    snprintf(text, sizeof text, "%s\n%s", qs_string(3), qs_string(4));
    SetDlgItemTextA(d, 1, text);
    return TRUE;
  }
  if (msg == WM_COMMAND && LOWORD(wp) == IDOK)
    return EndDialog(d, IDOK), TRUE;
  return FALSE;
}

// What the Advanced dialog starts from and hands back.
struct advanced_values {
  int sharpen, descreen, landscape, bottom, pure_white, duplex, threshold;
  bool black_white, feeder;
};

// The Advanced dialog's pictures: the binding picture by the chosen binding and orientation,
// and the two feed-direction buttons by the paper's rotate flag and the orientation.
void advanced_pictures(HWND d) {
  static const UINT binding[6] = {127, 126, 124, 125, 122, 123};
  static const UINT feed[8] = {135, 129, 128, 130, 133, 131, 132, 134};
  int landscape = checked(d, 1028) ? 1 : 0, duplex = checked(d, 1031) ? 2 : checked(d, 1030) ? 1 : 0;
  int rotate = qs_papers[qs_settings.paper].rotate ? 1 : 0;
  set_picture(d, 1042, STM_SETIMAGE, IMAGE_BITMAP, binding[duplex * 2 + landscape]);
  set_picture(d, 1039, BM_SETIMAGE, IMAGE_BITMAP, feed[rotate * 4 + landscape * 2]);
  set_picture(d, 1037, BM_SETIMAGE, IMAGE_BITMAP, feed[rotate * 4 + landscape * 2 + 1]);
}

// The Advanced dialog's tool tips: its feed-direction buttons show pictures.
HWND advanced_tips;

void advanced_threshold(HWND d, int v, bool black_white) {
  v = v < 0 ? 0 : v > 255 ? 255 : v;
  SetDlgItemInt(d, 1033, (UINT)v, FALSE);
  SetDlgItemInt(d, 1047, (UINT)v, FALSE);
  SendDlgItemMessageA(d, 1047, SBM_SETRANGE, 0, 255);
  SendDlgItemMessageA(d, 1047, SBM_SETPOS, (WPARAM)v, TRUE);
  advanced_gradient(d, v, black_white);
}

INT_PTR CALLBACK advanced_proc(HWND d, UINT msg, WPARAM wp, LPARAM lp) {
  advanced_values *v = (advanced_values *)GetWindowLongPtrA(d, DWLP_USER);
  if (msg == WM_INITDIALOG) {
    v = (advanced_values *)lp;
    SetWindowLongPtrA(d, DWLP_USER, lp);
    advanced_threshold(d, v->threshold, v->black_white);
    check(d, 1022, v->sharpen);
    check(d, 1026, v->descreen);
    check(d, 1032, v->pure_white);
    check(d, 1027, !v->landscape);
    check(d, 1028, v->landscape);
    check(d, 1039, !v->bottom);
    check(d, 1037, v->bottom);
    for (int i = 0; i < 3; i++)
      check(d, 1029 + i, v->duplex == i);
    enable(d, 1047, v->black_white);
    enable(d, 1033, v->black_white);
    for (int id : {1027, 1028, 1039, 1037, 1029, 1030, 1031})
      enable(d, id, v->feeder);
    advanced_pictures(d);
    static const int feed_buttons[] = {1039, 1037};
    advanced_tips = caption_tips(d, feed_buttons, 2);
    return TRUE;
  }
  if (msg == WM_DESTROY) {
    if (advanced_tips)
      DestroyWindow(advanced_tips);
    advanced_tips = nullptr;
    for (int id : {1039, 1037})
      set_picture(d, id, BM_SETIMAGE, IMAGE_BITMAP, 0);
    set_picture(d, 1042, STM_SETIMAGE, IMAGE_BITMAP, 0);
    qs_dialog_set_bitmap(d, gradient_picture, nullptr);
    return FALSE;
  }
  if (context_help(d, msg, wp, lp, advanced_help))
    return TRUE;
  if (msg != WM_COMMAND || !v)
    return FALSE;
  int id = LOWORD(wp);
  switch (id) {
    case 1022:
      if (checked(d, 1022))
        check(d, 1026, false);
      break;
    case 1026:
      if (checked(d, 1026))
        check(d, 1022, false);
      break;
    case 1027:
    case 1028:
      check(d, 1027, id == 1027);
      check(d, 1028, id == 1028);
      advanced_pictures(d);
      break;
    case 1039:
    case 1037:
      check(d, 1039, id == 1039);
      check(d, 1037, id == 1037);
      break;
    case 1029:
    case 1030:
    case 1031:
      for (int i = 0; i < 3; i++)
        check(d, 1029 + i, id == 1029 + i);
      advanced_pictures(d);
      break;
    case 1033:
      if (HIWORD(wp) == EN_CHANGE) {
        BOOL ok = FALSE;
        UINT t = GetDlgItemInt(d, 1033, &ok, FALSE);
        if (ok) {
          SetDlgItemInt(d, 1047, t > 255 ? 255 : t, FALSE);
          SendDlgItemMessageA(d, 1047, SBM_SETPOS, t > 255 ? 255 : t, TRUE);
          advanced_gradient(d, t > 255 ? 255 : (int)t, v->black_white);
        }
      }
      break;
    case 6:
      DialogBoxParamA(module(), MAKEINTRESOURCEA(109), d, about_proc, 0);
      break;
    case IDOK: {
      BOOL ok = FALSE;
      UINT t = GetDlgItemInt(d, 1033, &ok, FALSE);
      v->threshold = ok ? (t > 255 ? 255 : (int)t) : v->threshold;
      v->sharpen = checked(d, 1022);
      v->descreen = checked(d, 1026);
      v->pure_white = checked(d, 1032);
      v->landscape = checked(d, 1028);
      v->bottom = checked(d, 1037);
      for (int i = 0; i < 3; i++)
        if (checked(d, 1029 + i))
          v->duplex = i;
      EndDialog(d, IDOK);
      break;
    }
    case IDCANCEL:
      EndDialog(d, IDCANCEL);
      break;
  }
  return TRUE;
}

void run_advanced(HWND d) {
  advanced_values v{};
  v.sharpen = checked(d, 1022);
  v.descreen = checked(d, 1026);
  v.landscape = qs_settings.orientation & 1;
  v.bottom = (qs_settings.orientation & 2) != 0;
  v.pure_white = qs_settings.pure_white;
  v.duplex = qs_settings.duplex;
  v.threshold = qs_settings.threshold;
  v.black_white = selection(d, 1006) == 0;
  v.feeder = feeder_on(d);
  if (DialogBoxParamA(module(), MAKEINTRESOURCEA(116), d, advanced_proc, (LPARAM)&v) != IDOK)
    return;
  check(d, 1022, v.sharpen);
  check(d, 1026, v.descreen);
  qs_settings.sharpen = v.sharpen;
  qs_settings.descreen = v.descreen;
  qs_settings.pure_white = v.pure_white;
  qs_settings.duplex = v.duplex;
  qs_settings.threshold = v.threshold;
  int orientation = v.landscape + 2 * v.bottom;
  bool changed = orientation != qs_settings.orientation;
  set_orientation(d, orientation);
  if (feeder_on(d))
    qs_settings.feeder_orientation = orientation;
  if (changed)
    reset_view(d);
  else
    qs_dialog_draw_platen(d);  // the binding may turn the sheet in the feeder
}

INT_PTR CALLBACK main_proc(HWND d, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    qs_job.dialog = d;
    SetWindowTextA(d, "Tarbel ZLV Scanner");
    fill_controls(d);
    main_pictures(d);
    show_settings(d);
    if (!scan_library_start()) {
      // Without the library only Close works; the application was asked to close the source.
      for (int id : all_controls)
        enable(d, id, id == 2);
      enable(d, 1046, false);
      return TRUE;
    }
    qs_status_text("");
    qs_dialog_enable_controls();
    main_extras(d);
    return TRUE;
  }
  if (msg == WM_DESTROY) {
    main_destroyed(d);
    return FALSE;
  }
  if (context_help(d, msg, wp, lp, main_help))
    return TRUE;
  if (msg != WM_COMMAND)
    return FALSE;
  int id = LOWORD(wp);
  if (!qs_job.library_started && id != 2)
    return TRUE;
  switch (id) {
    case 1054:
      scan_command();
      break;
    case 2:
      tw_notify_close_ds_req();
      break;
    case 1046:
      if (qs_scanning.load())
        scan_cancel_pressed();
      break;
    case 8:
      run_advanced(d);
      break;
    case 5:
      scan_settings_defaults();
      show_settings(d);
      break;
    case 1022:
    case 1026:
      if (checked(d, id))
        check(d, id == 1022 ? 1026 : 1022, false);
      qs_settings.sharpen = checked(d, 1022);
      qs_settings.descreen = checked(d, 1026);
      break;
    case 1027:
    case 1028:
      set_orientation(d, id == 1027 ? 0 : 1);
      qs_settings.feeder_orientation = qs_settings.orientation;
      reset_view(d);
      break;
    case 1023:
    case 1024:
      rotate(d, id == 1023);
      break;
    case 4:
    case 3:
      preview(d, id == 3);
      break;
    case 1044:
    case 1045:
      check(d, 1044, id == 1044);
      check(d, 1045, id == 1045);
      set_orientation(d, id == 1044 ? qs_settings.feeder_orientation : 0);
      qs_dialog_read_settings();
      reset_view(d);
      break;
    case 1004:
      set_orientation(d, 0);
      if (feeder_on(d))
        qs_settings.feeder_orientation = 0;
      qs_dialog_read_settings();
      reset_view(d);
      break;
    case 1003:
    case 1006:
      qs_dialog_read_settings();
      show_sizes(d);
      break;
    case 1016:
      qs_dialog_commit_edits();
      qs_settings.units = selection(d, 1016);
      show_sizes(d);
      break;
    case 1014:
    case 1015:
      if (HIWORD(wp) == EN_CHANGE) {
        filter_number(d, id);
        edits_pending = true;
      }
      return TRUE;
  }
  qs_dialog_enable_controls();
  return TRUE;
}

}  // namespace

int qs_dialog_beeps;

void qs_dialog_set_bitmap(HWND d, int id, HBITMAP bitmap) {
  if (auto old = (HGDIOBJ)SendDlgItemMessageA(d, id, STM_SETIMAGE, IMAGE_BITMAP, (LPARAM)bitmap))
    DeleteObject(old);
}

double qs_units_from_um(long um, int units, double res) {
  switch (units) {
    case 1:
      return um / 1000.0;
    case 2:
      return um * res / 25400.0;
    default:
      return um / 25400.0;
  }
}

long qs_units_to_um(double v, int units, double res) {
  double um = units == 1 ? v * 1000 : units == 2 ? v * 25400 / res : v * 25400;
  return (long)(um + 0.5);
}

void qs_format_units(char *out, size_t size, double v, int units) {
  if (units == 1)
    snprintf(out, size, "%.1f", v);
  else if (units == 2)
    snprintf(out, size, "%d", (int)v);
  else
    snprintf(out, size, "%.2f", v);
}

int qs_data_size_kb(int depth, int width, int height) {
  return (int)(((int64_t)depth * width / 8 * height + 512) / 1024);
}

bool qs_dialog_create(bool show) {
  if (qs_job.dialog)
    return true;
  add_templates();
  HWND d = CreateDialogParamA(module(), MAKEINTRESOURCEA(1010), nullptr, main_proc, 0);
  if (!d)
    return false;
  ShowWindow(d, show ? SW_SHOW : SW_HIDE);
  return true;
}

void qs_dialog_destroy() {
  edits_pending = false;
  status_watch_join();
  HWND d = qs_job.dialog;
  qs_job.dialog = nullptr;
  if (d)
    DestroyWindow(d);
  scan_library_stop();
}

void qs_dialog_dispatch_pending() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      PostQuitMessage((int)m.wParam);  // the application's loop ends, not this one
      return;
    }
    HWND d = qs_job.dialog;
    if (d && accelerators && TranslateAcceleratorA(d, accelerators, &m))
      continue;
    if (d && IsDialogMessageA(d, &m))
      continue;
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
}

void qs_dialog_show_sizes() {
  if (qs_job.dialog)
    show_sizes(qs_job.dialog);
}

void qs_dialog_commit_edits() {
  HWND d = qs_job.dialog;
  if (!d || !edits_pending)
    return;
  edits_pending = false;
  double res = cap_resolution();
  qs_area whole = scan_whole_paper(), &a = qs_job.area;
  if (a.right <= a.left || a.bottom <= a.top)
    a = whole;
  char text[64];
  long size[2];
  for (int i = 0; i < 2; i++) {
    GetDlgItemTextA(d, 1014 + i, text, sizeof text);
    size[i] = qs_units_to_um(atof(text), qs_settings.units, res);
  }
  // The new size from the area's top-left corner, at least an inch, inside the paper.
  long w = size[0] < 25400 ? 25400 : size[0], h = size[1] < 25400 ? 25400 : size[1];
  w = w > whole.right ? whole.right : w;
  h = h > whole.bottom ? whole.bottom : h;
  a.right = a.left + w;
  a.bottom = a.top + h;
  if (a.right > whole.right)
    a.left = whole.right - w, a.right = whole.right;
  if (a.bottom > whole.bottom)
    a.top = whole.bottom - h, a.bottom = whole.bottom;
  show_sizes(d);
  qs_dialog_enable_controls();
}

void qs_dialog_read_settings() {
  HWND d = qs_job.dialog;
  if (!d)
    return;
  int r = selection(d, 1003), p = selection(d, 1004), m = selection(d, 1006);
  float res = r >= 0 && r < 9 ? (float)resolutions[r] : cap_resolution();
  int type = m >= 0 && m < 3 ? mode_type[m] : cap_pixel_type();
  if (p >= 0 && p < qs_paper_count)
    qs_settings.paper = p;
  cap_set_scan_settings(type, res, qs_papers[qs_settings.paper].twain_size, feeder_on(d) ? 1 : 0);
}

void qs_dialog_enable_controls() {
  HWND d = qs_job.dialog;
  if (!d)
    return;
  bool busy = qs_scanning.load() != 0, feeder = feeder_on(d);
  for (int id : all_controls)
    enable(d, id, !busy);
  enable(d, 1046, busy);
  if (busy)
    return;
  for (int id : platen_only)
    enable(d, id, !feeder);
  for (int id : feeder_only)
    enable(d, id, feeder);
  enable(d, 3, !feeder && has_selection());
  // The image application saves what it scans and ends with the source: its buttons say so (the
  // others keep the dialog's own captions, in the user's language).
  if (strcmp(qs.app.ProductName, "ZUDAREZ") == 0) {
    SetDlgItemTextA(d, 1054, qs_string(48));
    SetDlgItemTextA(d, 2, qs_string(49));
  }
}
