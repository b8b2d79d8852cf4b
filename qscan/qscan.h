// Qscan: the scanner data source.  Its one export is DS_Entry; the source manager calls it for
// every operation triplet.  The remaining calls are shared inside the source and with its tests.
#pragma once
#include "platform/twain/twain.h"

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg,
                                                                     TW_UINT16 dat, TW_UINT16 msg,
                                                                     TW_MEMREF data);

// Source state (3 loaded, 4 open, 5 enabled, 6 transfer ready, 7 transferring).
int qs_state();
// Whether the main dialog exists (from enable to disable).
bool qs_dialog_exists();
// Puts the source back as it is when the library is loaded (tests and the host between runs).
void qs_reset_for_load();

// Notifications to the connected application through the source manager.
void tw_notify_xfer_ready();
void tw_notify_close_ds_req();

// The feeder-loaded query of the scan job (1 loaded, 0 not); replaceable by the host.
typedef int (*qs_feeder_query_fn)();
void qs_set_feeder_query(qs_feeder_query_fn fn);
int qs_feeder_loaded();
// The same question without ending a page.
int qs_feeder_peek();
