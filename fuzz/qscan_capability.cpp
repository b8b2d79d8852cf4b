// Capability containers as an application hands them to the scanner data source: the first six
// bytes choose the capability, the message and the container type, the rest is the container.
// Every answer the source allocates is freed again; nothing may read or write outside a block.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qscan/qscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6)
    return 0;
  static bool opened;
  static TW_IDENTITY app, src;
  if (!opened) {
    app.Id = 3;
    app.ProtocolMajor = 1;
    app.ProtocolMinor = (TW_UINT16)(data[5] & 7);
    src.Id = 4;
    DS_Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &src);
    opened = true;
  }
  TW_UINT16 id, msg, con;
  memcpy(&id, data, 2);
  msg = (TW_UINT16)(data[2] % 10);
  con = (TW_UINT16)(data[3] % 8);
  size_t body = size - 6;
  HGLOBAL h = body ? GlobalAlloc(GMEM_MOVEABLE, body) : nullptr;
  if (h) {
    memcpy(GlobalLock(h), data + 6, body);
    GlobalUnlock(h);
  }
  TW_CAPABILITY cap{id, con, h};
  DS_Entry(&app, DG_CONTROL, DAT_CAPABILITY, msg, &cap);
  HGLOBAL answer = cap.hContainer;
  if (answer && answer != h)
    GlobalFree(answer);
  if (h)
    GlobalFree(h);
  return 0;
}
