// Source-manager stand-in: one installed entry, and a recording manager for tests and tools.
#include "platform/twain/tw_dsm.h"

#include <atomic>
#include <cstring>
#include <strings.h>
#include <mutex>

namespace {
std::atomic<DSMENTRYPROC> installed{nullptr};
std::mutex record_lock;
std::vector<tw_dsm_note> notes;

TW_UINT16 record_entry(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat,
                       TW_UINT16 msg, TW_MEMREF data) {
  tw_dsm_note n{origin ? origin->Id : 0, dest ? dest->Id : 0, dg, dat, msg, data != nullptr};
  std::lock_guard<std::mutex> g(record_lock);
  notes.push_back(n);
  return TWRC_SUCCESS;
}
}  // namespace

void tw_dsm_install(DSMENTRYPROC entry) { installed.store(entry); }

// The source manager's library is known by one name; any other name is a missing library.
DSMENTRYPROC tw_dsm_load_entry(const char *library_name) {
  if (!library_name || strcasecmp(library_name, "TWAIN_32.DLL") != 0)
    return nullptr;
  return installed.load();
}

void tw_dsm_record_start() {
  std::lock_guard<std::mutex> g(record_lock);
  notes.clear();
  installed.store(record_entry);
}

const std::vector<tw_dsm_note> &tw_dsm_record() { return notes; }
