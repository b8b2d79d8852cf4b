// The data source's entry and its state machine.
//
// Every triplet arrives through DS_Entry on the application's thread.  The source is in one of
// the states 3 (loaded) to 7 (transferring); each handler lists the states it accepts and answers
// a triplet outside them with a sequence error.  The condition code is cleared before every
// triplet except the status query, which reads and clears it.  A failing triplet changes neither
// the state nor the stored values.
#include <cstring>

#include "platform/twain/tw_dsm.h"
#include "platform/win32/w32_file.h"
#include "platform/win32/w32_message.h"
#include "qscan/qs_int.h"
#include "qscan/qs_job.h"

qs_source qs;

namespace {

constexpr unsigned st(int s) { return 1u << s; }
constexpr unsigned any_state = st(3) | st(4) | st(5) | st(6) | st(7);
constexpr unsigned open_states = st(4) | st(5) | st(6) | st(7);
constexpr unsigned setup_states = st(4) | st(5) | st(6);

qs_feeder_query_fn feeder_query;

TW_UINT16 fail(TW_UINT16 cc) { return qs.cc = cc, TWRC_FAILURE; }

// Checks the state against a handler row's states; records a sequence error when outside.
bool in_states(unsigned states) { return (states & st(qs.state)) != 0; }

void copy_str(char *dst, const char *src, size_t cap) {
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

void fill_identity(TW_IDENTITY *id) {
  memset(id, 0, sizeof *id);
  id->Version.MajorNum = 1;
  id->Version.MinorNum = 603;
  id->Version.Language = TWLG_USA;
  id->Version.Country = TWCY_USA;
  copy_str(id->Version.Info, "Version 1.4.0", sizeof id->Version.Info);
  id->ProtocolMajor = 1;
  id->ProtocolMinor = 6;
  id->SupportedGroups = DG_CONTROL | DG_IMAGE;
  copy_str(id->Manufacturer, "Halvex", sizeof id->Manufacturer);
  copy_str(id->ProductFamily, "Tarbel ZLV Scanner", sizeof id->ProductFamily);
  copy_str(id->ProductName, "Tarbel ZLV Scanner", sizeof id->ProductName);
}

void identity_curve(TW_ELEMENT8 *curve) {
  for (int i = 0; i < 256; i++)
    curve[i] = TW_ELEMENT8{(TW_UINT8)i, (TW_UINT8)i, (TW_UINT8)i, (TW_UINT8)i};
}

// Opening builds the capability table and loads the stored scan settings.
TW_UINT16 do_identity(pTW_IDENTITY origin, TW_UINT16 msg, void *data) {
  TW_IDENTITY *id = (TW_IDENTITY *)data;
  switch (msg) {
    case MSG_GET:
      if (!id)
        return fail(TWCC_BADVALUE);
      *id = qs.identity;
      return TWRC_SUCCESS;
    case MSG_OPENDS:
      if (!in_states(st(3)))
        return fail(TWCC_SEQERROR);
      if (!id || !origin)
        return fail(TWCC_BADVALUE);
      qs.app = *origin;
      qs.identity = *id;
      qs.state = 4;
      cap_table_init();
      scan_settings_load();
      return TWRC_SUCCESS;
    case MSG_CLOSEDS:
      if (!in_states(open_states))
        return fail(TWCC_SEQERROR);
      // Closing while enabled also ends the dialog, and with it the library.
      xfer_release();
      qs_dialog_destroy();
      qs.dialog = false;
      qs.app.Id = 0;
      qs.state = 3;
      cap_table_free();
      return TWRC_SUCCESS;
    default:
      return fail(TWCC_BADPROTOCOL);
  }
}

TW_UINT16 do_userinterface(TW_UINT16 msg, void *data) {
  TW_USERINTERFACE *ui = (TW_USERINTERFACE *)data;
  if (msg == MSG_ENABLEDS) {
    if (!in_states(st(4)))
      return fail(TWCC_SEQERROR);
    if (!ui)
      return fail(TWCC_BADVALUE);
    if (!qs_dialog_create(ui->ShowUI != 0))
      return fail(TWCC_LOWMEMORY);
    qs.dialog = true;
    if (ui->ShowUI) {
      qs.state = 5;
    } else {
      qs.state = 6;
      if (qs_job.library_started)
        scan_command();
    }
    return TWRC_SUCCESS;
  }
  if (msg == MSG_DISABLEDS) {
    if (!in_states(st(5) | st(6) | st(7)))
      return fail(TWCC_SEQERROR);
    xfer_release();
    qs_dialog_destroy();
    qs.dialog = false;
    qs.state = 4;
    return TWRC_SUCCESS;
  }
  return fail(TWCC_BADPROTOCOL);
}

TW_UINT16 do_capability(pTW_IDENTITY, TW_UINT16 msg, void *data) {
  TW_UINT16 cc = TWCC_SUCCESS;
  TW_UINT16 rc = cap_dispatch((TW_CAPABILITY *)data, msg, &cc);
  qs.cc = cc;
  return rc;
}

TW_UINT16 do_status(pTW_IDENTITY, TW_UINT16 msg, void *data) {
  if (msg != MSG_GET)
    return fail(TWCC_BADPROTOCOL);
  TW_STATUS *s = (TW_STATUS *)data;
  if (!s)
    return fail(TWCC_BADVALUE);
  s->ConditionCode = qs.cc;
  s->Reserved = 0;
  qs.cc = TWCC_SUCCESS;
  return TWRC_SUCCESS;
}

TW_UINT16 do_pendingxfers(pTW_IDENTITY, TW_UINT16 msg, void *data) {
  TW_PENDINGXFERS *p = (TW_PENDINGXFERS *)data;
  unsigned states = msg == MSG_GET ? open_states : st(6) | st(7);
  if (msg != MSG_GET && msg != MSG_ENDXFER && msg != MSG_RESET)
    return fail(TWCC_BADPROTOCOL);
  if (!in_states(states))
    return fail(TWCC_SEQERROR);
  if (!p)
    return fail(TWCC_BADVALUE);
  if (msg == MSG_GET) {
    p->Count = cap_feeder_enabled() ? (TW_UINT16)qs_feeder_peek() : qs.state == 7 ? 0 : 1;
  } else if (msg == MSG_ENDXFER) {
    xfer_release();
    p->Count = cap_feeder_enabled() && qs_feeder_loaded() == 1 ? 0xFFFF : 0;
    qs.state = 6;
  } else {
    xfer_release();
    p->Count = 0;
    qs.state = 5;
  }
  return TWRC_SUCCESS;
}

TW_UINT16 do_setupmemxfer(pTW_IDENTITY, TW_UINT16 msg, void *data) {
  if (msg != MSG_GET)
    return fail(TWCC_BADPROTOCOL);
  if (!in_states(setup_states))
    return fail(TWCC_SEQERROR);
  TW_SETUPMEMXFER *m = (TW_SETUPMEMXFER *)data;
  if (!m)
    return fail(TWCC_BADVALUE);
  *m = TW_SETUPMEMXFER{16384, 65535, 65535};
  return TWRC_SUCCESS;
}

// Creates the named file empty when it does not exist yet; an existing file is left as it is.
bool create_if_missing(const char *name) {
  HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  CloseHandle(h);
  return true;
}

TW_UINT16 do_setupfilexfer(pTW_IDENTITY, TW_UINT16 msg, void *data) {
  bool get = msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT;
  if (!get && msg != MSG_SET)
    return fail(TWCC_BADPROTOCOL);
  if (!in_states(setup_states))
    return fail(TWCC_SEQERROR);
  TW_SETUPFILEXFER *f = (TW_SETUPFILEXFER *)data;
  if (!f)
    return fail(TWCC_BADVALUE);
  // The gets answer what the application set (the default until then) and change nothing, so a
  // later file transfer writes the format that was set.
  if (get) {
    bool set = qs.file_name[0] && msg != MSG_GETDEFAULT;
    memset(f->FileName, 0, sizeof f->FileName);
    copy_str(f->FileName, set ? qs.file_name : "c:\\twain.bmp", sizeof f->FileName);
    f->Format = set ? qs.file_format : (TW_UINT16)TWFF_BMP;
    f->VRefNum = 0;
    return TWRC_SUCCESS;
  }
  memcpy(qs.file_name, f->FileName, sizeof qs.file_name - 1);
  qs.file_name[sizeof qs.file_name - 1] = 0;
  qs.file_format = f->Format;
  if (!qs.file_name[0] || !create_if_missing(qs.file_name))
    return fail(TWCC_BADVALUE);
  return TWRC_SUCCESS;
}

TW_UINT16 do_xfergroup(pTW_IDENTITY, TW_UINT16 msg, void *data) {
  bool known = msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT ||
               msg == MSG_RESET || msg == MSG_SET;
  if (!known)
    return fail(TWCC_BADPROTOCOL);
  if (!in_states(setup_states))
    return fail(TWCC_SEQERROR);
  if (msg != MSG_SET) {
    if (!data)
      return fail(TWCC_BADVALUE);
    *(TW_UINT32 *)data = DG_IMAGE;
  }
  return TWRC_SUCCESS;
}

TW_UINT16 do_palette8(pTW_IDENTITY, TW_UINT16 msg, void *data) {
  bool known = msg == MSG_GET || msg == MSG_GETDEFAULT || msg == MSG_SET || msg == MSG_RESET;
  if (!known)
    return fail(TWCC_BADPROTOCOL);
  if (!in_states(setup_states))
    return fail(TWCC_SEQERROR);
  if (msg == MSG_GET) {
    TW_PALETTE8 *p = (TW_PALETTE8 *)data;
    if (!p)
      return fail(TWCC_BADVALUE);
    p->NumColors = 0;
    p->PaletteType = TWPA_RGB;
  }
  return TWRC_SUCCESS;
}

TW_UINT16 response(TW_ELEMENT8 *curve, TW_UINT16 msg, void *data) {
  if (msg == MSG_SET) {
    if (!data)
      return fail(TWCC_BADVALUE);
    memcpy(curve, data, 256 * sizeof(TW_ELEMENT8));
  } else if (msg == MSG_RESET) {
    identity_curve(curve);
  }
  return TWRC_SUCCESS;
}

TW_UINT16 do_grayresponse(pTW_IDENTITY, TW_UINT16 msg, void *data) {
  return response(qs.gray, msg, data);
}

TW_UINT16 do_rgbresponse(pTW_IDENTITY, TW_UINT16 msg, void *data) {
  return response(qs.rgb, msg, data);
}

// Fixed colour description: device-dependent RGB with unit stages and a D65-like white point.
TW_UINT16 do_ciecolor(pTW_IDENTITY, TW_UINT16, void *data) {
  TW_CIECOLOR *c = (TW_CIECOLOR *)data;
  if (!c)
    return fail(TWCC_BADVALUE);
  memset(c, 0, offsetof(TW_CIECOLOR, Samples));
  c->ColorSpace = TWPT_RGB;
  c->LowEndian = 0;
  c->DeviceDependent = 1;
  c->VersionNumber = 0;
  TW_TRANSFORMSTAGE *stages[2] = {&c->StageABC, &c->StageLMN};
  for (TW_TRANSFORMSTAGE *s : stages)
    for (int i = 0; i < 3; i++) {
      s->Decode[i].EndIn = s->Decode[i].EndOut = s->Decode[i].Gamma = fix32_from_float(1);
      s->Mix[i][i] = fix32_from_float(1);
    }
  c->WhitePoint = TW_CIEPOINT{fix32_from_float(0.9505f), fix32_from_float(1),
                              fix32_from_float(1.089f)};
  c->WhitePaper = c->WhitePoint;
  return TWRC_SUCCESS;
}

TW_UINT16 do_nothing(pTW_IDENTITY, TW_UINT16, void *) { return TWRC_SUCCESS; }

TW_UINT16 do_imageinfo(pTW_IDENTITY, TW_UINT16 msg, void *data) {
  return xfer_imageinfo(msg, data);
}
TW_UINT16 do_imagelayout(pTW_IDENTITY, TW_UINT16 msg, void *data) {
  return xfer_imagelayout(msg, data);
}
TW_UINT16 do_memxfer(pTW_IDENTITY, TW_UINT16 msg, void *data) { return xfer_memory(msg, data); }
TW_UINT16 do_nativexfer(pTW_IDENTITY, TW_UINT16 msg, void *data) {
  return xfer_native(msg, data);
}
TW_UINT16 do_filexfer(pTW_IDENTITY, TW_UINT16 msg, void *data) { return xfer_file(msg, data); }

TW_UINT16 do_ui(pTW_IDENTITY, TW_UINT16 msg, void *data) { return do_userinterface(msg, data); }

typedef TW_UINT16 (*qs_handler)(pTW_IDENTITY origin, TW_UINT16 msg, void *data);
struct dat_row {
  TW_UINT16 dat;
  qs_handler handler;
};

constexpr dat_row control_table[] = {
    {DAT_IDENTITY, do_identity},
    {DAT_USERINTERFACE, do_ui},
    {DAT_CAPABILITY, do_capability},
    {DAT_STATUS, do_status},
    {DAT_PENDINGXFERS, do_pendingxfers},
    {DAT_SETUPMEMXFER, do_setupmemxfer},
    {DAT_SETUPFILEXFER, do_setupfilexfer},
    {DAT_XFERGROUP, do_xfergroup},
    {0, nullptr},
};

constexpr dat_row image_table[] = {
    {DAT_IMAGEINFO, do_imageinfo},
    {DAT_IMAGELAYOUT, do_imagelayout},
    {DAT_IMAGEMEMXFER, do_memxfer},
    {DAT_IMAGENATIVEXFER, do_nativexfer},
    {DAT_IMAGEFILEXFER, do_filexfer},
    {DAT_PALETTE8, do_palette8},
    {DAT_GRAYRESPONSE, do_grayresponse},
    {DAT_RGBRESPONSE, do_rgbresponse},
    {DAT_CIECOLOR, do_ciecolor},
    {DAT_JPEGCOMPRESSION, do_nothing},
    {0, nullptr},
};

// The application's loop hands each of its messages to the source first.  While the main dialog
// exists, a message for the dialog or one of its controls is the dialog's (the user's input
// reaches it this way): it is handled here and the application hears MSG_NULL.  Transfer ready
// and close requests never travel this way: they go through the source manager.
TW_UINT16 process_event(void *data) {
  TW_EVENT *ev = (TW_EVENT *)data;
  if (!ev || !ev->pEvent || !qs.dialog || !qs_job.dialog)
    return TWRC_NOTDSEVENT;
  if (!IsDialogMessageA(qs_job.dialog, (LPMSG)ev->pEvent))
    return TWRC_NOTDSEVENT;
  ev->TWMessage = MSG_NULL;
  return TWRC_DSEVENT;
}

// Sends one message to the connected application through the source manager; a missing manager
// library or entry drops the message.
void notify(TW_UINT16 msg) {
  DSMENTRYPROC entry = tw_dsm_load_entry("TWAIN_32.DLL");
  if (!entry)
    return;
  entry(&qs.identity, &qs.app, DG_CONTROL, DAT_NULL, msg, nullptr);
}

struct load_init {
  load_init() { qs_reset_for_load(); }
} at_load;

}  // namespace

TW_UINT16 DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                   TW_MEMREF data) {
  if (qs.app.Id != 0 && (!origin || origin->Id != qs.app.Id))
    return TWRC_FAILURE;  // not the connected application: nothing changes
  if (msg == MSG_PROCESSEVENT)
    return process_event(data);
  if (!(dg == DG_CONTROL && dat == DAT_STATUS))
    qs.cc = TWCC_SUCCESS;
  const dat_row *rows = dg == DG_CONTROL ? control_table : dg == DG_IMAGE ? image_table : nullptr;
  if (!rows)
    return fail(TWCC_BADPROTOCOL);
  for (; rows->handler; rows++)
    if (rows->dat == dat)
      return rows->handler(origin, msg, data);
  return fail(TWCC_BADPROTOCOL);
}

int qs_state() { return qs.state; }
bool qs_dialog_exists() { return qs.dialog; }

void qs_reset_for_load() {
  xfer_release();
  qs_dialog_destroy();
  scan_job_reset();
  feeder_query = nullptr;
  memset(&qs, 0, sizeof qs);
  fill_identity(&qs.identity);
  qs.state = 3;
  qs.file_format = TWFF_BMP;
  identity_curve(qs.gray);
  identity_curve(qs.rgb);
  cap_table_free();
  cap_values_reset_for_load();
}

void tw_notify_xfer_ready() {
  qs.state = 6;
  notify(MSG_XFERREADY);
}

void tw_notify_close_ds_req() { notify(MSG_CLOSEDSREQ); }

void qs_set_feeder_query(qs_feeder_query_fn fn) { feeder_query = fn; }

// The scan job's query, unless the host put its own in place.
int qs_feeder_loaded() { return feeder_query ? feeder_query() : scan_feeder_loaded(); }

// Asking leaves the page counter and the device as they are.
int qs_feeder_peek() { return feeder_query ? feeder_query() : scan_feeder_has_documents(); }
