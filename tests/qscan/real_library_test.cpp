// The data source on the real image library.  No copier scanner is registered on this machine,
// so a transfer fails cleanly: the library's numbered error is shown, the transfer is cancelled,
// and nothing stays pending.
#include "pfvra/api/api_err.h"
#include "platform/win32/w32_dialog.h"
#include "qscan/qs_lib.h"
#include "qscan_rig.h"

namespace {

TEST(QscanRealLibrary, NoScannerIsANumberedFailure) {
  qscan_app a;
  qs_set_library(nullptr);
  a.open();
  qs_settings.pure_white = 0;
  w32_msgbox_reset();
  a.enable(0);
  ASSERT_TRUE(qs_job.library_started);
  ASSERT_EQ(qs_state(), 6);
  TW_HANDLE h = nullptr;
  EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_CANCEL);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(qs_state(), 7);
  auto shown = w32_msgbox_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Scanner zlv: no reader takes it");
  EXPECT_EQ(shown[0].caption, "Tarbel ZLV Scanner");
  EXPECT_FALSE(PF_errored());
  TW_PENDINGXFERS px{};
  ASSERT_EQ(a.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &px), TWRC_SUCCESS);
  EXPECT_EQ(px.Count, 0);
  ASSERT_EQ(a.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, nullptr), TWRC_SUCCESS);
  EXPECT_FALSE(qs_job.library_started);
}

}  // namespace
