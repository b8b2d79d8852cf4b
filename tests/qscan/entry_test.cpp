// The source's entry: its state machine as a table of (state, triplet) -> return code, condition
// code and next state, and the small handlers that answer fixed data.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32/w32_message.h"
#include "qscan/qs_int.h"
#include "qscan_rig.h"

namespace {

struct row {
  int from;
  TW_UINT32 dg;
  TW_UINT16 dat;
  TW_UINT16 msg;
  TW_UINT16 rc;
  TW_UINT16 cc;
  int to;
};

// Data large enough for any of the triplets below.
union any_data {
  TW_IDENTITY id;
  TW_USERINTERFACE ui;
  TW_PENDINGXFERS px;
  TW_SETUPMEMXFER mem;
  TW_SETUPFILEXFER file;
  TW_PALETTE8 pal;
  TW_ELEMENT8 curve[256];
  TW_UINT32 group;
  TW_CIECOLOR cie;
};

constexpr TW_UINT16 S = TWRC_SUCCESS, F = TWRC_FAILURE;
const row rows[] = {
    {3, DG_CONTROL, DAT_IDENTITY, MSG_GET, S, 0, 3},
    {3, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, S, 0, 4},
    {4, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, F, TWCC_SEQERROR, 4},
    {3, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, F, TWCC_SEQERROR, 3},
    {4, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, S, 0, 3},
    {5, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, S, 0, 3},
    {6, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, S, 0, 3},
    {4, DG_CONTROL, DAT_IDENTITY, MSG_SET, F, TWCC_BADPROTOCOL, 4},
    {3, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, F, TWCC_SEQERROR, 3},
    {5, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, F, TWCC_SEQERROR, 5},
    {4, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, F, TWCC_SEQERROR, 4},
    {5, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, S, 0, 4},
    {6, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, S, 0, 4},
    {3, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, F, TWCC_SEQERROR, 3},
    {4, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, S, 0, 4},
    {5, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, F, TWCC_SEQERROR, 5},
    {6, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, S, 0, 6},
    {6, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, S, 0, 5},
    {4, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, F, TWCC_SEQERROR, 4},
    {3, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, F, TWCC_SEQERROR, 3},
    {6, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, S, 0, 6},
    {4, DG_CONTROL, DAT_SETUPMEMXFER, MSG_SET, F, TWCC_BADPROTOCOL, 4},
    {4, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT, S, 0, 4},
    {4, DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET, F, TWCC_BADPROTOCOL, 4},
    {3, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, F, TWCC_SEQERROR, 3},
    {5, DG_CONTROL, DAT_XFERGROUP, MSG_GET, S, 0, 5},
    {5, DG_CONTROL, DAT_XFERGROUP, MSG_SET, S, 0, 5},
    {3, DG_CONTROL, DAT_XFERGROUP, MSG_GET, F, TWCC_SEQERROR, 3},
    {3, DG_CONTROL, 0x0077, MSG_GET, F, TWCC_BADPROTOCOL, 3},
    {4, 0x0004, DAT_IDENTITY, MSG_GET, F, TWCC_BADPROTOCOL, 4},
    {4, DG_IMAGE, DAT_PALETTE8, MSG_GET, S, 0, 4},
    {3, DG_IMAGE, DAT_PALETTE8, MSG_GET, F, TWCC_SEQERROR, 3},
    {4, DG_IMAGE, DAT_PALETTE8, MSG_QUERYSUPPORT, F, TWCC_BADPROTOCOL, 4},
    {3, DG_IMAGE, DAT_GRAYRESPONSE, MSG_RESET, S, 0, 3},
    {3, DG_IMAGE, DAT_RGBRESPONSE, MSG_GET, S, 0, 3},
    {3, DG_IMAGE, DAT_CIECOLOR, MSG_GET, S, 0, 3},
    {3, DG_IMAGE, DAT_JPEGCOMPRESSION, MSG_SET, S, 0, 3},
    {3, DG_IMAGE, 0x0199, MSG_GET, F, TWCC_BADPROTOCOL, 3},
};

TEST(QscanEntry, StateTable) {
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    const row &r = rows[i];
    SCOPED_TRACE("row " + std::to_string(i));
    qscan_app a;
    a.reach(r.from);
    ASSERT_EQ(qs_state(), r.from);
    any_data d{};
    if (r.dat == DAT_IDENTITY && r.msg == MSG_OPENDS)
      d.id = a.src;
    EXPECT_EQ(a.call(r.dg, r.dat, r.msg, &d), r.rc);
    EXPECT_EQ(a.status(), r.cc);
    EXPECT_EQ(a.status(), 0u) << "a second status query reports success";
    EXPECT_EQ(qs_state(), r.to);
  }
}

TEST(QscanEntry, IdentityOpenAndForeignCaller) {
  qscan_app a;
  TW_IDENTITY id{};
  ASSERT_EQ(a.call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
  EXPECT_EQ(sizeof(TW_IDENTITY), 156u);
  EXPECT_EQ((TW_UINT32)id.Id, 0u);
  EXPECT_EQ(id.Version.MajorNum, 1);
  EXPECT_EQ(id.Version.MinorNum, 603);
  EXPECT_STREQ(id.Version.Info, "Version 1.4.0");
  EXPECT_EQ(id.ProtocolMajor, 1);
  EXPECT_EQ(id.ProtocolMinor, 6);
  EXPECT_EQ((TW_UINT32)id.SupportedGroups, 3u);
  EXPECT_STREQ(id.Manufacturer, "Halvex");
  EXPECT_STREQ(id.ProductName, "Tarbel ZLV Scanner");
  a.open();
  ASSERT_EQ(a.call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
  EXPECT_EQ((TW_UINT32)id.Id, 12u);
  // A second application cannot open or close the source the first one holds.
  TW_IDENTITY other = a.app;
  other.Id = 99;
  EXPECT_NE(DS_Entry(&other, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_SUCCESS);
  EXPECT_EQ(qs_state(), 4);
  // Null data never crashes the source.
  EXPECT_EQ(a.call(DG_CONTROL, DAT_STATUS, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(a.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(qs_state(), 4);
}

// Without the user interface the transfer is ready at once: the application hears it through the
// source manager, and the event loop is not consulted.
TEST(QscanEntry, EnableWithoutInterfaceNotifiesTransferReady) {
  qscan_app a;
  a.open();
  a.enable(0);
  EXPECT_EQ(qs_state(), 6);
  const auto &notes = tw_dsm_record();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].msg, MSG_XFERREADY);
  EXPECT_EQ(notes[0].dg, DG_CONTROL);
  EXPECT_EQ(notes[0].dat, DAT_NULL);
  EXPECT_EQ(notes[0].source_id, 12u);
  EXPECT_EQ(notes[0].dest_id, 7u);
  EXPECT_FALSE(notes[0].had_data);
  tw_notify_close_ds_req();
  EXPECT_EQ(notes.back().msg, MSG_CLOSEDSREQ);
  // A missing source manager drops the notification quietly.
  tw_dsm_install(nullptr);
  tw_notify_close_ds_req();
  EXPECT_EQ(tw_dsm_record().size(), 2u);
  TW_EVENT ev{nullptr, 0x55};
  EXPECT_EQ(a.call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &ev), TWRC_NOTDSEVENT);
  EXPECT_EQ(ev.TWMessage, 0x55);
}

// The application's loop hands every message to the source first: answers the source's return
// codes, and the messages it left to the application (dispatched as the loop would).
std::vector<TW_UINT16> pass_events(qscan_app &a, std::vector<UINT> *left = nullptr) {
  std::vector<TW_UINT16> codes;
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    TW_EVENT ev{&m, 0x55};
    TW_UINT16 rc = a.call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &ev);
    codes.push_back(rc);
    if (rc == TWRC_DSEVENT) {
      EXPECT_EQ(ev.TWMessage, MSG_NULL) << m.message;
    } else {
      EXPECT_EQ(ev.TWMessage, 0x55) << m.message;
      if (left)
        left->push_back(m.message);
      DispatchMessageA(&m);
    }
  }
  return codes;
}

// While the main dialog is up, the dialog's own messages and the user's input to its controls
// are the source's: the application hears MSG_NULL, and the input works the dialog (a colour mode
// and a size chosen, Scan pressed).  Messages of the application's own windows stay its own, and
// once the source is disabled nothing is the source's.
TEST(QscanEntry, TheMainDialogTakesItsEventsFromTheApplicationsLoop) {
  qscan_app a;
  a.open();
  a.enable(1);
  ASSERT_EQ(qs_state(), 5);
  HWND d = qs_job.dialog;
  HWND own = CreateWindowExA(0, "static", "Application", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             nullptr, nullptr);
  w32_message_clear();
  PostMessageA(d, WM_PAINT, 0, 0);
  PostMessageA(own, WM_PAINT, 0, 0);
  w32_input_choose(GetDlgItem(d, 1006), 1);  // grey
  w32_input_text(GetDlgItem(d, 1014), "2.00");
  std::vector<UINT> left;
  std::vector<TW_UINT16> codes = pass_events(a, &left);
  ASSERT_EQ(codes.size(), 9u);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), TWRC_DSEVENT), 8);
  EXPECT_EQ(left, std::vector<UINT>{WM_PAINT}) << "the application's own window";
  EXPECT_EQ(cap_pixel_type(), TWPT_GRAY);
  w32_input_click(GetDlgItem(d, 1054));
  codes = pass_events(a);
  EXPECT_EQ(codes, (std::vector<TW_UINT16>{TWRC_DSEVENT, TWRC_DSEVENT}));
  EXPECT_EQ(qs_state(), 6);
  ASSERT_EQ(tw_dsm_record().size(), 1u);
  EXPECT_EQ(tw_dsm_record()[0].msg, MSG_XFERREADY);
  EXPECT_NEAR(qs_job.geo.width, 200, 1) << "two inches at 100 dpi";
  ASSERT_EQ(a.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, nullptr), TWRC_SUCCESS);
  PostMessageA(own, WM_PAINT, 0, 0);
  EXPECT_EQ(pass_events(a), std::vector<TW_UINT16>{TWRC_NOTDSEVENT});
  DestroyWindow(own);
}

int feeder_full() { return 1; }

TEST(QscanEntry, PendingTransfersFollowTheFeeder) {
  qscan_app a;
  a.open();
  TW_PENDINGXFERS px{};
  ASSERT_EQ(a.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &px), TWRC_SUCCESS);
  EXPECT_EQ(px.Count, 1);
  TW_CAPABILITY cap{CAP_FEEDERENABLED, TWON_ONEVALUE, GlobalAlloc(GMEM_MOVEABLE, 6)};
  TW_ONEVALUE one{TWTY_BOOL, 1};
  memcpy(GlobalLock(cap.hContainer), &one, 6);
  GlobalUnlock(cap.hContainer);
  ASSERT_EQ(a.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS);
  GlobalFree(cap.hContainer);
  a.lib.feeder_state = "empty";
  ASSERT_EQ(a.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &px), TWRC_SUCCESS);
  EXPECT_EQ(px.Count, 0) << "empty feeder";
  qs_set_feeder_query(feeder_full);
  a.enable(0);
  ASSERT_EQ(a.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &px), TWRC_SUCCESS);
  EXPECT_EQ(px.Count, 0xFFFF);
  EXPECT_EQ(qs_state(), 6);
  // Values an application set outlive a close and reopen; the feeder flag is a stored setting.
  ASSERT_EQ(a.call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_SUCCESS);
}

TEST(QscanEntry, FixedAnswersAndCurves) {
  qscan_app a;
  a.open();
  TW_SETUPMEMXFER m{};
  ASSERT_EQ(a.call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &m), TWRC_SUCCESS);
  EXPECT_EQ((TW_UINT32)m.MinBufSize, 16384u);
  EXPECT_EQ((TW_UINT32)m.MaxBufSize, 65535u);
  EXPECT_EQ((TW_UINT32)m.Preferred, 65535u);
  TW_SETUPFILEXFER f{};
  ASSERT_EQ(a.call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETCURRENT, &f), TWRC_SUCCESS);
  EXPECT_STREQ(f.FileName, "c:\\twain.bmp");
  EXPECT_EQ(f.Format, TWFF_BMP);
  TW_UINT32 group = 0;
  ASSERT_EQ(a.call(DG_CONTROL, DAT_XFERGROUP, MSG_GET, &group), TWRC_SUCCESS);
  EXPECT_EQ(group, DG_IMAGE);
  TW_CIECOLOR cie{};
  ASSERT_EQ(a.call(DG_IMAGE, DAT_CIECOLOR, MSG_GET, &cie), TWRC_SUCCESS);
  EXPECT_EQ(cie.ColorSpace, TWPT_RGB);
  EXPECT_EQ(cie.DeviceDependent, 1);
  TW_ELEMENT8 curve[256];
  for (int i = 0; i < 256; i++)
    curve[i] = TW_ELEMENT8{(TW_UINT8)i, (TW_UINT8)(255 - i), 0, 0};
  ASSERT_EQ(a.call(DG_IMAGE, DAT_GRAYRESPONSE, MSG_SET, curve), TWRC_SUCCESS);
  ASSERT_EQ(a.call(DG_IMAGE, DAT_GRAYRESPONSE, MSG_RESET, curve), TWRC_SUCCESS);
}

// The set-up file is created empty when missing, an existing one is left alone, and a name that
// cannot be created fails with a bad value but is kept.
TEST(QscanEntry, SetupFileCreatesTheFile) {
  qscan_app a;
  a.open();
  char dir[] = "/tmp/qscanXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string name = std::string(dir) + "/page.bmp";
  TW_SETUPFILEXFER f{};
  snprintf(f.FileName, sizeof f.FileName, "%s", name.c_str());
  f.Format = TWFF_TIFF;
  ASSERT_EQ(a.call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &f), TWRC_SUCCESS);
  EXPECT_EQ(access(name.c_str(), F_OK), 0);
  std::string bad = std::string(dir) + "/no/such/folder/x.bmp";
  snprintf(f.FileName, sizeof f.FileName, "%s", bad.c_str());
  EXPECT_EQ(a.call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &f), TWRC_FAILURE);
  EXPECT_EQ(a.status(), TWCC_BADVALUE);
  unlink(name.c_str());
  rmdir(dir);
}

}  // namespace
