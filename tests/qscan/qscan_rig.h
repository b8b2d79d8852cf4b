// A small test application for the data source: it holds its own identity, the source identity
// the manager assigned, and calls DS_Entry as the source manager would pass triplets on.  The
// library is the recording double, the user's language US English, and the stored settings are
// removed first.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "lib_double.h"
#include "platform/twain/tw_dsm.h"
#include "platform/win32/w32_registry.h"
#include "platform/win32/w32_resource.h"
#include "qscan/qs_job.h"
#include "qscan/qs_lib.h"
#include "qscan/qscan.h"

struct qscan_app {
  TW_IDENTITY app{};
  TW_IDENTITY src{};

  lib_double &lib;

  explicit qscan_app(TW_UINT16 minor = 9) : lib(lib_double::install()) {
    w32_set_user_language(W32_LANG_EN);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Tarbel\\Brevander\\2.2\\Scanner");
    qs_reset_for_load();
    qs_set_feeder_query(nullptr);
    tw_dsm_record_start();
    app.Id = 7;
    app.ProtocolMajor = 1;
    app.ProtocolMinor = minor;
    src.Id = 12;
  }
  ~qscan_app() {
    qs_reset_for_load();
    lib_double::remove();
    tw_dsm_install(nullptr);
  }

  TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void *data) {
    return DS_Entry(&app, dg, dat, msg, data);
  }
  TW_UINT16 status() {
    TW_STATUS s{0xffff, 0xffff};
    EXPECT_EQ(call(DG_CONTROL, DAT_STATUS, MSG_GET, &s), TWRC_SUCCESS);
    return s.ConditionCode;
  }
  void open() { ASSERT_EQ(call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &src), TWRC_SUCCESS); }
  void enable(TW_BOOL show) {
    TW_USERINTERFACE ui{show, 0, nullptr};
    ASSERT_EQ(call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  }
  // Opens and enables the source with its dialog, chooses the colour mode (0 black and white,
  // 1 grey, 2 colour), the resolution (index into 72, 75, 100 ...) and the size in inches, and
  // presses Scan: state 6, the page announced.
  void scan(int mode, int res_index, const char *width, const char *height) {
    open();
    enable(1);
    HWND d = qs_job.dialog;
    ASSERT_NE(d, nullptr);
    w32_dialog_select(d, 1006, mode);
    w32_dialog_select(d, 1003, res_index);
    w32_dialog_type(d, 1014, width);
    w32_dialog_type(d, 1015, height);
    w32_dialog_click(d, 1054);
    ASSERT_EQ(qs_state(), 6);
  }
  // Brings a fresh source to state s (3..6) by the ordinary road.
  void reach(int s) {
    if (s >= 4)
      open();
    if (s == 5)
      enable(1);
    if (s == 6)
      enable(0);
  }
};

// Reads and frees a capability answer.
template <class F>
void with_container(TW_CAPABILITY &cap, F f) {
  HGLOBAL h = cap.hContainer;  // a packed field: copied before use
  ASSERT_NE(h, nullptr);
  const TW_UINT8 *p = (const TW_UINT8 *)GlobalLock(h);
  f(p, GlobalSize(h));
  GlobalUnlock(h);
  GlobalFree(h);
  cap.hContainer = nullptr;
}

inline TW_UINT32 u32_at(const TW_UINT8 *p, size_t off) {
  TW_UINT32 v;
  memcpy(&v, p + off, 4);
  return v;
}
inline TW_UINT16 u16_at(const TW_UINT8 *p, size_t off) {
  TW_UINT16 v;
  memcpy(&v, p + off, 2);
  return v;
}

// The double's scanner image, as the scan job would open it.
inline gob *qs_lib_scan() { return qs_lib->scan_cmap("zlv", nullptr); }
