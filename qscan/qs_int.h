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

TW_FIX32 fix32_from_float(float x);
float fix32_to_float(TW_FIX32 f);
