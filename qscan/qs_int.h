// Private records of the data source: the source record (identity, connected application, state,
// condition code) and the capability table.  Everything here runs on the application's thread.
#pragma once
#include "qscan/qscan.h"

struct qs_source {
  TW_IDENTITY identity;   // what the source reports; Id assigned at open
  TW_IDENTITY app;        // the connected application; Id 0 when none
  int state;              // 3..7
  TW_UINT16 cc;           // the condition code, read and cleared by DAT_STATUS
  bool dialog;            // the main dialog exists
  char file_name[256];    // file transfer name, empty until the application sets one
  TW_UINT16 file_format;  // file transfer format
  TW_ELEMENT8 gray[256];  // stored response curves (not applied to the image)
  TW_ELEMENT8 rgb[256];
};
extern qs_source qs;

// Capability table: built at open, cleared at close; values live for the process.
void cap_table_init();
void cap_table_free();
void cap_values_reset_for_load();
TW_UINT16 cap_dispatch(TW_CAPABILITY *cap, TW_UINT16 msg, TW_UINT16 *cc);

// Current values that drive the scan.
int cap_pixel_type();
float cap_resolution();
int cap_feeder_enabled();
int cap_supported_size();
int cap_units();
int cap_bit_depth();
// The four values the settings store writes (missing settings: the defaults).
void cap_set_scan_settings(int pixel_type, float resolution, int size, int feeder);
void cap_set_scan_defaults();
// Whether a value is among a capability's allowed values.
int cap_allows(TW_UINT16 id, float value);

// Image information, layout and transfers (DG_IMAGE).
TW_UINT16 xfer_imageinfo(TW_UINT16 msg, void *data);
TW_UINT16 xfer_imagelayout(TW_UINT16 msg, void *data);
TW_UINT16 xfer_native(TW_UINT16 msg, void *data);
TW_UINT16 xfer_file(TW_UINT16 msg, void *data);
TW_UINT16 xfer_memory(TW_UINT16 msg, void *data);
// Releases the bitmap or temporary file of a memory transfer under way.
void xfer_release();

// The main dialog (from enable to disable): made and started, or null; destroyed.
bool qs_dialog_create(bool show);
void qs_dialog_destroy();
// The stored scan settings, read at open (defaults when the store has none).
void scan_settings_load();
void scan_settings_defaults();

TW_FIX32 fix32_from_float(float x);
float fix32_to_float(TW_FIX32 f);
