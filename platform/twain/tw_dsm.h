// Stand-in of the source manager as a data source sees it.  A data source sends its
// notifications (transfer ready, close request) by loading the source manager's library by name
// and calling its entry; here the "library" is whatever entry the host installed, and no entry
// installed is a missing library.  The recording manager keeps every notification it was sent.
#pragma once
#include <vector>

#include "platform/twain/twain.h"

// Installs the source manager's entry (null: the library is missing).
void tw_dsm_install(DSMENTRYPROC entry);
// What loading the library and looking up its entry yields now (null when missing).
DSMENTRYPROC tw_dsm_load_entry(const char *library_name);

// One notification as the recording manager received it.
struct tw_dsm_note {
  TW_UINT32 source_id;
  TW_UINT32 dest_id;
  TW_UINT32 dg;
  TW_UINT16 dat;
  TW_UINT16 msg;
  bool had_data;
};
// The recording manager: installs itself, clears and returns its record.
void tw_dsm_record_start();
const std::vector<tw_dsm_note> &tw_dsm_record();
