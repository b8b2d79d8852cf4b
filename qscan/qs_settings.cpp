// The scan settings in the registry: twelve DWORD values under one key, read when the source
// opens and written at every Scan command.  A value that is missing or out of its range keeps its
// default; a key that cannot be written is ignored.
#include <cstring>

#include "platform/win32/w32_registry.h"
#include "platform/win32/w32_resource.h"
#include "qscan/qs_int.h"
#include "qscan/qs_job.h"

namespace {

// Moves the scan settings between the registry and two places in memory: the first eight values
// live in qs_settings, the last four behind the cap_ functions. Loading first resets both to
// defaults, then lays each accepted registry value over them, so a failed open still leaves a
// complete set. Saving reads both back in the same order.
const char *const settings_key = "Software\\Tarbel\\Brevander\\2.2\\Scanner";

// The position is the contract: load picks names by index and save pairs names[i] with values[i],
// so a reordering must be made in all three places.
const char *const names[12] = {"UnitsOfMeasure", "PaperIndex", "UnsharpMask", "Descreen",
                               "FeederRotation", "DuplexFeed", "Threshold",   "PureWhite",
                               "PixelType",      "Resolution", "SupportedSizes",
                               "FeederEnabled"};

// 1033 is the Windows language identifier for English (United States).
bool us_english() { return GetUserDefaultLangID() == 1033; }

// Succeeds only for a REG_DWORD of exactly four bytes; otherwise *out is left untouched.
bool read_dword(HKEY key, const char *name, DWORD *out) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, &type, (BYTE *)&value, &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return false;
  *out = value;
  return true;
}

// Takes a stored value when it lies in lo..hi.
void take(HKEY key, const char *name, int lo, int hi, int *field) {
  // The comparison is made in 64 bits, so a stored 0xFFFFFFFF counts as 4294967295 and is refused,
  // not read as -1.
  DWORD v;
  if (read_dword(key, name, &v) && (int64_t)v >= lo && (int64_t)v <= hi)
    *field = (int)v;
}

}  // namespace

void scan_settings_defaults() {
  cap_set_scan_defaults();
  qs_scan_settings &s = qs_settings;
  // Clears every field first; only the nonzero defaults need setting below.
  s = qs_scan_settings{};
  s.units = us_english() ? 0 : 1;
  s.paper = us_english() ? 9 : 3;
  s.threshold = 192;
  s.pure_white = 1;
}

void scan_settings_load() {
  HKEY key = nullptr;
  scan_settings_defaults();
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, settings_key, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return;
  qs_scan_settings &s = qs_settings;
  take(key, names[0], 0, 2, &s.units);
  take(key, names[1], 0, qs_paper_count - 1, &s.paper);
  take(key, names[2], 0, 1, &s.sharpen);
  take(key, names[3], 0, 1, &s.descreen);
  take(key, names[4], 0, 1, &s.feeder_orientation);
  take(key, names[5], 0, 2, &s.duplex);
  take(key, names[6], 0, 255, &s.threshold);
  take(key, names[7], 0, 1, &s.pure_white);
  // The two filters exclude each other; when both are stored as 1, sharpening wins.
  if (s.sharpen && s.descreen)
    s.descreen = 0;
  // Starts from the defaults just set, so a refused value is handed back unchanged in the joint
  // call below.
  int pixel_type = cap_pixel_type(), size = cap_supported_size(), feeder = cap_feeder_enabled();
  float res = cap_resolution();
  DWORD v;
  if (read_dword(key, names[8], &v) && v <= 2)
    pixel_type = (int)v;
  if (read_dword(key, names[9], &v) && v <= 1200 && cap_allows(ICAP_XRESOLUTION, (float)v))
    res = (float)v;
  if (read_dword(key, names[10], &v) && v <= 0xFFFF && cap_allows(ICAP_SUPPORTEDSIZES, (float)v))
    size = (int)v;
  if (read_dword(key, names[11], &v) && v <= 1)
    feeder = (int)v;
  cap_set_scan_settings(pixel_type, res, size, feeder);
  // The stored feeder orientation takes effect only with the feeder on; otherwise orientation is
  // 0.
  s.orientation = feeder ? s.feeder_orientation : 0;
  RegCloseKey(key);
}

void scan_settings_save() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, settings_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return;
  const qs_scan_settings &s = qs_settings;
  // The resolution is a float and loses any fraction here.
  DWORD values[12] = {(DWORD)s.units,
                      (DWORD)s.paper,
                      (DWORD)s.sharpen,
                      (DWORD)s.descreen,
                      (DWORD)(s.feeder_orientation & 1),
                      (DWORD)s.duplex,
                      (DWORD)s.threshold,
                      (DWORD)s.pure_white,
                      (DWORD)cap_pixel_type(),
                      (DWORD)cap_resolution(),
                      (DWORD)cap_supported_size(),
                      (DWORD)cap_feeder_enabled()};
  for (int i = 0; i < 12; i++)
    RegSetValueExA(key, names[i], 0, REG_DWORD, (const BYTE *)&values[i], sizeof values[i]);
  RegCloseKey(key);
}
