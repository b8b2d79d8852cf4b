// The stored scan settings and the dialogs: defaults by language, values read and written, units,
// the size fields, and the rules of the main and Advanced dialogs.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/win32/w32_dialog.h"
#include "platform/win32/w32_registry.h"
#include "qscan/qs_dlg.h"
#include "qscan/qs_int.h"
#include "qscan_rig.h"

namespace {

const char *const key_path = "Software\\Tarbel\\Brevander\\2.2\\Scanner";

void write_values(const std::map<std::string, DWORD> &values) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  for (const auto &v : values)
    RegSetValueExA(k, v.first.c_str(), 0, REG_DWORD, (const BYTE *)&v.second, 4);
  RegCloseKey(k);
}

std::map<std::string, DWORD> read_values() {
  std::map<std::string, DWORD> out;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &k) != ERROR_SUCCESS)
    return out;
  for (DWORD i = 0;; i++) {
    char name[64];
    DWORD n = sizeof name, type = 0, value = 0, size = 4;
    if (RegEnumValueA(k, i, name, &n, nullptr, &type, (BYTE *)&value, &size) != ERROR_SUCCESS)
      break;
    out[name] = value;
  }
  RegCloseKey(k);
  return out;
}

std::string text_of(HWND d, int id) {
  char buf[128] = "";
  GetDlgItemTextA(d, id, buf, sizeof buf);
  return buf;
}

std::string selected(HWND d, int id) {
  int i = (int)SendDlgItemMessageA(d, id, CB_GETCURSEL, 0, 0);
  char buf[128] = "";
  SendDlgItemMessageA(d, id, CB_GETLBTEXT, (WPARAM)i, (LPARAM)buf);
  return buf;
}

TEST(QscanSettings, FirstRunDefaultsByLanguage) {
  {
    qscan_app a;
    a.open();
    a.enable(1);
    HWND d = qs_job.dialog;
    EXPECT_EQ(selected(d, 1004), "Letter (11 x 8.5 inch)");
    EXPECT_EQ(selected(d, 1016), "Inch");
    EXPECT_EQ(selected(d, 1003), "100");
    EXPECT_EQ(selected(d, 1006), "Color");
    EXPECT_EQ(IsDlgButtonChecked(d, 1045), BST_CHECKED) << "platen";
    EXPECT_EQ(qs_settings.threshold, 192);
    EXPECT_EQ(qs_settings.pure_white, 1);
    EXPECT_EQ(text_of(d, 1014), "8.50");
    EXPECT_EQ(text_of(d, 1015), "11.00");
    EXPECT_EQ(text_of(d, 1017), "2739") << "data size in KB";
  }
  {
    qscan_app a;
    w32_set_user_language(W32_LANG_DE);
    a.open();
    a.enable(1);
    EXPECT_EQ(qs_settings.paper, 3);
    EXPECT_EQ(selected(qs_job.dialog, 1016), "mm");
    EXPECT_EQ(selected(qs_job.dialog, 1006), "Farbe");
    EXPECT_EQ(text_of(qs_job.dialog, 1014), "210.0");
    w32_set_user_language(W32_LANG_EN);
  }
}

TEST(QscanSettings, StoredValuesAndMissingOnes) {
  qscan_app a;
  write_values({{"UnitsOfMeasure", 2}, {"PaperIndex", 1}, {"UnsharpMask", 1},
                {"Descreen", 0}, {"FeederRotation", 1}, {"DuplexFeed", 2},
                {"PureWhite", 0}, {"PixelType", 1}, {"Resolution", 300},
                {"SupportedSizes", 11}, {"FeederEnabled", 1}});
  a.open();
  EXPECT_EQ(qs_settings.threshold, 192) << "missing: its default";
  EXPECT_EQ(qs_settings.units, 2);
  EXPECT_EQ(qs_settings.paper, 1);
  EXPECT_EQ(qs_settings.sharpen, 1);
  EXPECT_EQ(qs_settings.duplex, 2);
  EXPECT_EQ(qs_settings.pure_white, 0);
  EXPECT_EQ(qs_settings.orientation, 1) << "the feeder's orientation with the feeder on";
  EXPECT_EQ(cap_pixel_type(), 1);
  EXPECT_EQ(cap_resolution(), 300);
  EXPECT_EQ(cap_feeder_enabled(), 1);
  ASSERT_EQ(a.call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_SUCCESS);
  // Hand-edited values outside their ranges keep the defaults.
  write_values({{"PaperIndex", 99}, {"Resolution", 250}, {"Threshold", 256}, {"DuplexFeed", 7}});
  a.open();
  EXPECT_EQ(qs_settings.paper, 9);
  EXPECT_EQ(cap_resolution(), 100);
  EXPECT_EQ(qs_settings.threshold, 192);
  EXPECT_EQ(qs_settings.duplex, 0);
}

// Scan writes all twelve values; the feeder orientation only as its landscape bit.
TEST(QscanSettings, SavedAtEveryScan) {
  qscan_app a;
  a.open();
  a.enable(1);
  HWND d = qs_job.dialog;
  w32_dialog_click(d, 1044);  // feeder
  w32_dialog_select(d, 1006, 1);
  w32_dialog_select(d, 1003, 5);
  qs_settings.feeder_orientation = 3;
  EXPECT_TRUE(read_values().empty()) << "nothing stored before a scan";
  w32_dialog_click(d, 1054);
  auto v = read_values();
  EXPECT_EQ(v.size(), 12u);
  EXPECT_EQ(v["FeederRotation"], 1u);
  EXPECT_EQ(v["FeederEnabled"], 1u);
  EXPECT_EQ(v["PixelType"], 1u);
  EXPECT_EQ(v["Resolution"], 300u);
  EXPECT_EQ(v["SupportedSizes"], 3u) << "Letter's size code";
  EXPECT_EQ(v["Threshold"], 192u);
  EXPECT_EQ(v["PaperIndex"], 9u);
}

TEST(QscanSettings, UnitsAndDataSize) {
  struct row {
    long um;
    int units;
    double res;
    const char *shown;
  } rows[] = {{25400, 0, 100, "1.00"}, {215900, 1, 100, "215.9"}, {215900, 2, 300, "2550"},
              {12700, 0, 72, "0.50"},  {297000, 1, 72, "297.0"}, {1000, 2, 72, "2"}};
  for (const row &r : rows) {
    char text[32];
    double v = qs_units_from_um(r.um, r.units, r.res);
    qs_format_units(text, sizeof text, v, r.units);
    EXPECT_STREQ(text, r.shown);
    if (r.units != 2) {
      EXPECT_EQ(qs_units_to_um(v, r.units, r.res), r.um);
    }
  }
  EXPECT_EQ(qs_units_to_um(2550, 2, 300), 215900);
  EXPECT_EQ(qs_data_size_kb(24, 850, 1100), 2739);
  EXPECT_EQ(qs_data_size_kb(1, 93, 72), 1);
}

// The size fields: at least an inch, and only digits and a point.
TEST(QscanSettings, SizeFields) {
  qscan_app a;
  a.open();
  a.enable(1);
  HWND d = qs_job.dialog;
  int beeps = qs_dialog_beeps;
  w32_dialog_type(d, 1014, "0.5");
  w32_dialog_type(d, 1015, "12a");
  EXPECT_EQ(text_of(d, 1015), "12");
  EXPECT_EQ(qs_dialog_beeps, beeps + 1);
  qs_dialog_commit_edits();
  EXPECT_EQ(qs_job.area.right - qs_job.area.left, 25400);
  EXPECT_EQ(qs_job.area.bottom - qs_job.area.top, 279400) << "held inside the paper";
  EXPECT_EQ(text_of(d, 1014), "1.00");
  EXPECT_EQ(text_of(d, 1015), "11.00");
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, 3))) << "a selection can be zoomed";
  w32_dialog_select(d, 1016, 1);  // mm
  EXPECT_EQ(text_of(d, 1014), "25.4");
}

TEST(QscanSettings, MainDialogRules) {
  qscan_app a;
  a.open();
  a.enable(1);
  HWND d = qs_job.dialog;
  auto on = [&](int id) { return IsDlgButtonChecked(d, id) == BST_CHECKED; };
  auto enabled = [&](int id) { return IsWindowEnabled(GetDlgItem(d, id)) != FALSE; };
  w32_dialog_click(d, 1022);
  CheckDlgButton(d, 1026, BST_CHECKED);
  w32_dialog_click(d, 1026);
  EXPECT_FALSE(on(1022)) << "suppress moire switches sharpen off";
  CheckDlgButton(d, 1022, BST_CHECKED);
  w32_dialog_click(d, 1022);
  EXPECT_FALSE(on(1026));
  EXPECT_TRUE(qs_settings.sharpen && !qs_settings.descreen);
  // Platen: preview and sizes; feeder: the orientation boxes.
  EXPECT_TRUE(enabled(4) && enabled(1014) && enabled(1023));
  EXPECT_FALSE(enabled(1027) || enabled(3) || enabled(1046));
  w32_dialog_click(d, 1044);
  EXPECT_FALSE(enabled(4) || enabled(3) || enabled(1014) || enabled(1016) || enabled(1024));
  EXPECT_TRUE(enabled(1027) && enabled(1028));
  w32_dialog_click(d, 1028);
  EXPECT_EQ(qs_settings.orientation, 1);
  EXPECT_EQ(qs_settings.feeder_orientation, 1);
  w32_dialog_click(d, 1045);
  EXPECT_EQ(qs_settings.orientation, 0) << "the platen scans upright";
  for (int i = 0; i < 3; i++)
    w32_dialog_click(d, 1023);
  EXPECT_EQ(qs_settings.orientation, 3);
  EXPECT_TRUE(on(1028));
  w32_dialog_click(d, 1023);
  EXPECT_EQ(qs_settings.orientation, 0) << "four quarter turns";
  w32_dialog_click(d, 2);
  ASSERT_EQ(tw_dsm_record().size(), 1u);
  EXPECT_EQ(tw_dsm_record()[0].msg, MSG_CLOSEDSREQ);
  EXPECT_EQ(text_of(d, 1054), "Scan");
}

TEST(QscanSettings, SaveAndExitForTheImageApplication) {
  qscan_app a;
  snprintf(a.app.ProductName, sizeof a.app.ProductName, "ZUDAREZ");
  a.open();
  a.enable(1);
  EXPECT_EQ(text_of(qs_job.dialog, 1054), "Save");
  EXPECT_EQ(text_of(qs_job.dialog, 2), "Exit");
}

struct advanced_script {
  bool ok;
  bool threshold_enabled;
};

void advanced_user(HWND d, void *ctx) {
  advanced_script *s = (advanced_script *)ctx;
  s->threshold_enabled = IsWindowEnabled(GetDlgItem(d, 1033)) != FALSE;
  w32_dialog_click(d, 1028);
  w32_dialog_click(d, 1037);
  w32_dialog_click(d, 1030);
  CheckDlgButton(d, 1032, BST_UNCHECKED);  // the check box flips as it is clicked
  w32_dialog_click(d, 1032);
  w32_dialog_type(d, 1033, "300");
  w32_dialog_click(d, s->ok ? IDOK : IDCANCEL);
}

TEST(QscanSettings, AdvancedDialog) {
  for (bool ok : {false, true}) {
    qscan_app a;
    a.open();
    a.enable(1);
    HWND d = qs_job.dialog;
    w32_dialog_click(d, 1044);
    w32_dialog_select(d, 1006, 0);
    advanced_script s{ok, false};
    w32_dialog_set_runner(advanced_user, &s);
    w32_dialog_click(d, 8);
    w32_dialog_set_runner(nullptr, nullptr);
    EXPECT_TRUE(s.threshold_enabled) << "black and white";
    if (!ok) {
      EXPECT_EQ(qs_settings.orientation, 0);
      EXPECT_EQ(qs_settings.threshold, 192);
      EXPECT_EQ(qs_settings.pure_white, 1);
      continue;
    }
    EXPECT_EQ(qs_settings.orientation, 3) << "landscape, fed from the bottom";
    EXPECT_EQ(qs_settings.feeder_orientation, 3);
    EXPECT_EQ(qs_settings.duplex, 1);
    EXPECT_EQ(qs_settings.threshold, 255);
    EXPECT_EQ(qs_settings.pure_white, 0);
    EXPECT_EQ(IsDlgButtonChecked(d, 1028), BST_CHECKED);
  }
}

// The resource id and type of the picture a control or the dialog shows (0 for none).
UINT picture_of(HANDLE image, UINT want_type) {
  UINT type = 99, id = gdi_image_resource((HGDIOBJ)image, &type);
  return type == want_type ? id : 0;
}

// The icon buttons show their icons and name themselves in tool tips; the dialog has its icon.
// Everything goes with the dialog.  Without the library only the icons of the buttons are there.
TEST(QscanDialogs, IconsAndToolTips) {
  struct button {
    int id;
    UINT icon;
    const char *tip;
  } buttons[] = {{1023, 112, "Rotate Left"}, {1024, 113, "Rotate Right"},
                 {1022, 110, "Sharpen"},     {1026, 115, "Suppress Moire"},
                 {1027, 139, "Portrait"},    {1028, 140, "Landscape"}};
  for (int started : {1, 0}) {
    {
      qscan_app a;
      a.lib.init_result = started;
      a.lib.init_error = started ? 0 : 902025;
      a.open();
      a.enable(1);
      HWND d = qs_job.dialog;
      ASSERT_NE(d, nullptr);
      for (const button &b : buttons) {
        auto image = (HANDLE)SendDlgItemMessageA(d, b.id, BM_GETIMAGE, IMAGE_ICON, 0);
        EXPECT_EQ(picture_of(image, IMAGE_ICON), b.icon) << b.id;
        EXPECT_EQ(w32_tooltip_text(GetDlgItem(d, b.id)), started ? b.tip : "") << b.id;
      }
      for (int id : {1054, 2, 8, 1004})
        EXPECT_EQ(w32_tooltip_text(GetDlgItem(d, id)), "") << id;
      for (int which : {ICON_BIG, ICON_SMALL}) {
        auto icon = (HANDLE)SendMessageA(d, WM_GETICON, (WPARAM)which, 0);
        EXPECT_EQ(picture_of(icon, IMAGE_ICON), started ? 108u : 0u) << which;
      }
      // The six icons, the platen panel's picture, and the dialog's icon once started.
      EXPECT_EQ(gdi_images_alive(), started ? 8 : 7);
    }
    EXPECT_EQ(gdi_images_alive(), 0) << "the pictures go with the dialog";
  }
}

// F1 and a right click on a control ask for its topic of the help file in a pop-up; a control
// without a topic asks for nothing.  The Advanced dialog has topics of its own.
TEST(QscanDialogs, ContextHelp) {
  qscan_app a;
  a.open();
  a.enable(1);
  HWND d = qs_job.dialog;
  const struct {
    int id;
    ULONG_PTR context;
  } main_topics[] = {{1004, 1}, {1006, 2},  {1003, 3},  {1015, 4},  {1016, 4},  {1017, 5},
                     {1046, 6}, {8, 7},     {5, 8},     {4, 9},     {3, 10},    {1054, 11},
                     {2, 12},   {1024, 13}, {1022, 14}, {1026, 15}, {1028, 16}, {1045, 17},
                     {1013, 18}, {1021, 19}, {1019, 0}};
  for (const auto &t : main_topics) {
    for (int click = 0; click < 2; click++) {
      w32_help_reset();
      click ? w32_dialog_right_click(d, t.id) : w32_dialog_help(d, t.id);
      std::vector<w32_help_request> r = w32_help_shown();
      if (!t.context) {
        EXPECT_TRUE(r.empty()) << t.id;
        continue;
      }
      ASSERT_EQ(r.size(), 1u) << t.id;
      EXPECT_EQ(r[0].file, "qscan.hlp");
      EXPECT_EQ(r[0].command, HELP_CONTEXTPOPUP);
      EXPECT_EQ(r[0].data, t.context) << t.id << (click ? " right click" : " F1");
    }
  }
  struct seen {
    std::vector<ULONG_PTR> topics;
  } got;
  w32_dialog_set_runner(
      [](HWND adv, void *ctx) {
        for (int id : {1047, 1033, 1022, 1026, 1032, 1027, 1039, 1037, 1029, 1042, 6, IDOK}) {
          w32_help_reset();
          w32_dialog_help(adv, id);
          std::vector<w32_help_request> r = w32_help_shown();
          ((seen *)ctx)->topics.push_back(r.size() == 1 ? r[0].data : 0);
        }
        w32_dialog_click(adv, IDCANCEL);
      },
      &got);
  w32_dialog_click(d, 8);
  w32_dialog_set_runner(nullptr, nullptr);
  EXPECT_EQ(got.topics, (std::vector<ULONG_PTR>{41, 41, 14, 15, 42, 16, 43, 43, 44, 44, 45, 0}));
  w32_help_reset();
}

// The Advanced dialog's binding picture follows the binding and the orientation; the feed-
// direction buttons show the paper (upright or across by its rotate flag and the orientation)
// with the edge that enters first.
// The binding picture and the two feed-direction pictures the Advanced dialog shows now.
void record_advanced_pictures(HWND adv, std::vector<UINT> &out) {
  out.push_back(picture_of((HANDLE)SendDlgItemMessageA(adv, 1042, STM_GETIMAGE, IMAGE_BITMAP, 0), IMAGE_BITMAP));
  out.push_back(picture_of((HANDLE)SendDlgItemMessageA(adv, 1039, BM_GETIMAGE, IMAGE_BITMAP, 0), IMAGE_BITMAP));
  out.push_back(picture_of((HANDLE)SendDlgItemMessageA(adv, 1037, BM_GETIMAGE, IMAGE_BITMAP, 0), IMAGE_BITMAP));
}

TEST(QscanDialogs, AdvancedPictures) {
  struct seen {
    std::vector<UINT> pictures;   // binding, top, bottom after each step
  } got;
  w32_dialog_set_runner(
      [](HWND adv, void *ctx) {
        std::vector<UINT> &g = ((seen *)ctx)->pictures;
        record_advanced_pictures(adv, g);  // one-sided, portrait
        w32_dialog_click(adv, 1030);       // long edge
        record_advanced_pictures(adv, g);
        w32_dialog_click(adv, 1028);       // landscape
        record_advanced_pictures(adv, g);
        w32_dialog_click(adv, 1031);       // short edge
        record_advanced_pictures(adv, g);
        w32_dialog_click(adv, IDCANCEL);
      },
      &got);
  for (int paper : {9, 1}) {   // Letter (rotate flag 0), then a paper with the flag set
    got.pictures.clear();
    {
      qscan_app a;
      a.open();
      a.enable(1);
      HWND d = qs_job.dialog;
      w32_dialog_click(d, 1044);
      w32_dialog_select(d, 1004, paper);
      w32_dialog_click(d, 8);
      EXPECT_EQ(gdi_images_alive(), 8) << "the Advanced dialog's pictures went with it";
    }
    std::vector<UINT> want = paper == 9 ? std::vector<UINT>{127, 135, 129, 124, 135, 129, 125, 128, 130, 123, 128, 130}
                                        : std::vector<UINT>{127, 133, 131, 124, 133, 131, 125, 132, 134, 123, 132, 134};
    EXPECT_EQ(got.pictures, want) << paper;
  }
  w32_dialog_set_runner(nullptr, nullptr);
}

// What the threshold gradient above the Advanced dialog's scroll bar shows.
struct gradient_seen {
  int bar_width = 0, width = 0, height = 0;
  std::vector<int> ramp, result;  // the grey of each column of the upper and the lower band
  bool uniform_bands = true;      // each band's rows alike, every pixel grey
};

gradient_seen read_gradient(HWND adv) {
  gradient_seen g;
  RECT bar{};
  GetClientRect(GetDlgItem(adv, 1047), &bar);
  g.bar_width = bar.right;
  auto pic = (HGDIOBJ)SendDlgItemMessageA(adv, 1048, STM_GETIMAGE, IMAGE_BITMAP, 0);
  const BYTE *px = pic ? gdi_image_pixels(pic, &g.width, &g.height) : nullptr;
  if (!px)
    return g;
  int half = g.height / 2;
  for (int x = 0; x < g.width; x++) {
    g.ramp.push_back(px[3 * x]);
    g.result.push_back(px[3 * ((size_t)half * g.width + x)]);
    for (int y = 0; y < g.height; y++) {
      const BYTE *p = px + 3 * ((size_t)y * g.width + x);
      int want = y < half ? g.ramp[x] : g.result[x];
      if (p[0] != want || p[1] != want || p[2] != want)
        g.uniform_bands = false;
    }
  }
  return g;
}

// In black and white the Advanced dialog draws the gradient over the scroll bar's track (inset by
// the arrows), lighter to darker, and below it what a scan at the threshold makes of each grey:
// it follows the threshold as the user types it.  Other colour modes show no gradient.
TEST(QscanDialogs, ThresholdGradient) {
  struct script {
    std::vector<const char *> typed;
    std::vector<gradient_seen> seen;
  } s{{"0", "100", "255", "300"}, {}};
  w32_dialog_set_runner(
      [](HWND adv, void *ctx) {
        auto *sc = (script *)ctx;
        sc->seen.push_back(read_gradient(adv));
        for (const char *t : sc->typed) {
          w32_dialog_type(adv, 1033, t);
          sc->seen.push_back(read_gradient(adv));
        }
        w32_dialog_click(adv, IDCANCEL);
      },
      &s);
  qscan_app a;
  a.open();
  a.enable(1);
  HWND d = qs_job.dialog;
  int images = gdi_images_alive();
  w32_dialog_select(d, 1006, 0);
  w32_dialog_click(d, 8);
  const int thresholds[] = {192, 0, 100, 255, 255};
  ASSERT_EQ(s.seen.size(), 5u);
  for (size_t i = 0; i < s.seen.size(); i++) {
    const gradient_seen &g = s.seen[i];
    int t = thresholds[i];
    SCOPED_TRACE(t);
    ASSERT_EQ(g.width, g.bar_width - 24) << "inset 12 pixels at both ends";
    ASSERT_GT(g.height, 1);
    EXPECT_TRUE(g.uniform_bands);
    EXPECT_EQ(g.ramp.front(), 255) << "lighter at the left";
    EXPECT_EQ(g.ramp.back(), 0) << "darker at the right";
    int black = 0;
    for (int x = 0; x < g.width; x++) {
      if (x > 0) {
        EXPECT_LE(g.ramp[x], g.ramp[x - 1]) << x;
      }
      // The scan's rule: a grey at or above the threshold is white.
      EXPECT_EQ(g.result[x], g.ramp[x] >= t ? 255 : 0) << x;
      black += g.result[x] == 0;
    }
    if (g.width == 256) {
      EXPECT_EQ(black, t) << "one column per grey";
    }
  }
  EXPECT_EQ(gdi_images_alive(), images) << "the gradient went with the dialog";

  s.typed.clear();
  s.seen.clear();
  w32_dialog_select(d, 1006, 1);  // grey: no threshold, no gradient
  w32_dialog_click(d, 8);
  ASSERT_EQ(s.seen.size(), 1u);
  EXPECT_EQ(s.seen[0].width, 0);
  w32_dialog_set_runner(nullptr, nullptr);
}

// The scanning-area panel follows the paper, its orientation, the feeder and the scan area:
// where they lie on the platen (x along its long edge from where the copier starts reading, y
// across it, micrometres) and the picture drawn from that.  The placements are those the copier
// gets: the sheet against the starting corner on the glass, centred across the feeder.
TEST(QscanDialogs, PlatenMiniature) {
  struct placement {
    const char *what;
    int paper;            // index into the paper list
    int feeder;           // the Feeder Scan button
    int clicks[3];        // rotate or orientation buttons pressed in turn (0: none)
    const char *width, *height;  // typed into the size fields (inches), or null
    qs_area paper_on_platen, area_on_platen;
    int leading;
    int binding = 0;      // chosen in the Advanced dialog: 1 long edge, 2 short edge
  } cases[] = {
      // A3 upright: its length along the platen, its top read first.
      {"A3", 1, 0, {}, nullptr, nullptr, {0, 0, 420000, 297000}, {0, 0, 420000, 297000}, 0},
      // Letter lies across: its width along the platen, read from its right edge.
      {"Letter", 9, 0, {}, nullptr, nullptr, {0, 0, 215900, 279400}, {0, 0, 215900, 279400}, 3},
      // LetterR upright; a 2 x 3 inch area at the page's top-left corner.
      {"LetterR area", 10, 0, {}, "2.00", "3.00", {0, 0, 279400, 215900}, {0, 0, 76200, 50800}, 0},
      // The rotate buttons turn the view, not the sheet: the paper and the area stay where they
      // lie on the glass, and the edge read first is another edge of the turned page.
      {"LetterR left", 10, 0, {1023}, "2.00", "3.00", {0, 0, 279400, 215900}, {0, 0, 76200, 50800}, 1},
      {"LetterR twice", 10, 0, {1023, 1023}, "2.00", "3.00", {0, 0, 279400, 215900},
       {0, 0, 76200, 50800}, 2},
      {"LetterR right", 10, 0, {1024}, "2.00", "3.00", {0, 0, 279400, 215900}, {0, 0, 76200, 50800}, 3},
      // A4 from the feeder fills the platen's short edge; A4R, narrower, is centred across it and
      // read from its bottom edge (one-sided), or from its right edge in landscape.
      {"A4 feeder", 3, 1, {}, nullptr, nullptr, {0, 0, 210000, 297000}, {0, 0, 210000, 297000}, 3},
      {"A4R feeder", 4, 1, {}, nullptr, nullptr, {0, 43500, 297000, 253500}, {0, 43500, 297000, 253500}, 2},
      {"A4R feeder landscape", 4, 1, {1028}, nullptr, nullptr, {0, 43500, 297000, 253500},
       {0, 43500, 297000, 253500}, 3},
      // Two-sided, bound on the long edge: the front is read from its top.
      {"A4R feeder two-sided", 4, 1, {}, nullptr, nullptr, {0, 43500, 297000, 253500},
       {0, 43500, 297000, 253500}, 0, 1},
  };
  for (const placement &c : cases) {
    SCOPED_TRACE(c.what);
    qscan_app a;
    a.open();
    a.enable(1);
    HWND d = qs_job.dialog;
    w32_dialog_click(d, c.feeder ? 1044 : 1045);
    w32_dialog_select(d, 1004, c.paper);
    if (c.width) {
      w32_dialog_select(d, 1016, 0);
      w32_dialog_type(d, 1014, c.width);
      w32_dialog_type(d, 1015, c.height);
      qs_dialog_commit_edits();
    }
    for (int id : c.clicks)
      if (id)
        w32_dialog_click(d, id);
    if (c.binding) {
      int binding = c.binding;
      w32_dialog_set_runner(
          [](HWND adv, void *ctx) {
            w32_dialog_click(adv, 1029 + *(int *)ctx);
            w32_dialog_click(adv, IDOK);
          },
          &binding);
      w32_dialog_click(d, 8);
      w32_dialog_set_runner(nullptr, nullptr);
    }
    qs_miniature m = qs_dialog_miniature();
    auto same = [](const qs_area &x, const qs_area &y) {
      return x.left == y.left && x.top == y.top && x.right == y.right && x.bottom == y.bottom;
    };
    EXPECT_TRUE(same(m.paper, c.paper_on_platen))
        << m.paper.left << "," << m.paper.top << "," << m.paper.right << "," << m.paper.bottom;
    EXPECT_TRUE(same(m.area, c.area_on_platen))
        << m.area.left << "," << m.area.top << "," << m.area.right << "," << m.area.bottom;
    EXPECT_EQ(m.leading_edge, c.leading);

    // The picture: the platen's long edge across; the paper white, the scan area tinted, the
    // glass around them darker, a red mark left of the paper's middle.
    auto pic = (HGDIOBJ)SendDlgItemMessageA(d, 1021, STM_GETIMAGE, IMAGE_BITMAP, 0);
    int w = 0, h = 0;
    const BYTE *px = pic ? gdi_image_pixels(pic, &w, &h) : nullptr;
    ASSERT_NE(px, nullptr);
    ASSERT_GT(w, h) << "the long edge across";
    double s = std::min((w - 10) / 430900.0, (h - 4) / 297000.0);
    auto at = [&](long x, long y) {
      const BYTE *p = px + 3 * ((size_t)(2 + (int)(y * s)) * w + 8 + (int)(x * s));
      return std::vector<int>{p[0], p[1], p[2]};
    };
    const qs_area &ar = c.area_on_platen, &pa = c.paper_on_platen;
    EXPECT_EQ(at((ar.left + ar.right) / 2, (ar.top + ar.bottom) / 2), (std::vector<int>{160, 192, 255}));
    EXPECT_EQ(at(425000, (pa.top + pa.bottom) / 2), (std::vector<int>{128, 128, 128})) << "the bare glass";
    if (pa.right - ar.right > 20000) {
      EXPECT_EQ(at((ar.right + pa.right) / 2, (pa.top + pa.bottom) / 2), (std::vector<int>{255, 255, 255}));
    }
    const BYTE *mark = px + 3 * ((size_t)(2 + (int)((pa.top + pa.bottom) / 2 * s)) * w + 5);
    EXPECT_EQ(mark[0], 255);
    EXPECT_EQ(mark[1], 0);
  }
}

}  // namespace
