// Capability table of the data source.
//
// Each capability has an item type, the container it is answered in for MSG_GET and the one for
// the current and default values, a support mask and three value lists (allowed, default,
// current).  The lists live in static storage for the life of the process: building the table at
// open only points the entries at them, so values an application set survive a close and reopen.
// X and Y resolution share their lists, as do X and Y scaling.  A range entry's allowed list is
// minimum, maximum and step.  FIX32 values are kept as floats and converted at the interface.
#include <cmath>
#include <cstring>

#include "qscan/qs_int.h"

namespace {

// Capacity of every list. The supported ids fill it exactly and the transfer counts use 26 places;
// list filling does not check the limit, so a longer list needs a larger number here.
constexpr int max_values = 40;
constexpr TW_UINT32 ops_get = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT;
constexpr TW_UINT32 ops_all = ops_get | TWQC_SET | TWQC_RESET;

// The entry's type decides which member is in use: f for FIX32, frame for FRAME, s for STR32 and i
// for everything else. Reading a value under another type gives meaningless data.
union cap_value {
  int32_t i;
  float f;
  float frame[4];
  char s[34];
};

struct cap_list {
  int count;
  cap_value v[max_values];
};

// The three pointers borrow lists from the static store and own nothing. A write through cur is
// therefore seen at once by an entry that shares the list and by the getters at the end of the
// file.
struct cap_entry {
  TW_UINT16 id;
  TW_UINT16 type;
  TW_UINT16 get_con;
  TW_UINT16 cur_con;
  TW_UINT32 mask;
  cap_list *allowed;
  cap_list *def;
  cap_list *cur;
};

// Description of one entry and where its lists start in the store.
struct cap_desc {
  TW_UINT16 id;
  TW_UINT16 type;
  TW_UINT16 get_con;
  TW_UINT16 cur_con;
  TW_UINT32 mask;
  // The shared index is a position in descs and must name an entry that has its own lists: 19 is
  // ICAP_XSCALING and 34 is ICAP_XRESOLUTION.
  int shares;  // index of the entry whose lists it shares, or -1
};

constexpr TW_UINT16 E = TWON_ENUMERATION, O = TWON_ONEVALUE, R = TWON_RANGE, A = TWON_ARRAY;

// A row's position is also its index in the stores and in table, so inserting a row ahead of
// position 19 or 34 means adjusting the shares numbers too. Rows answered as a range must be
// FIX32, because value_allowed reads their limits as floats.
constexpr cap_desc descs[] = {
    {CAP_SUPPORTEDCAPS, TWTY_UINT16, A, A, ops_get, -1},
    {CAP_FEEDERENABLED, TWTY_BOOL, O, O, ops_all, -1},
    {ICAP_PIXELFLAVOR, TWTY_UINT16, E, O, ops_all, -1},
    {ICAP_XFERMECH, TWTY_UINT16, E, O, ops_all, -1},
    {ICAP_PLANARCHUNKY, TWTY_UINT16, E, O, ops_get, -1},
    {ICAP_COMPRESSION, TWTY_UINT16, E, O, ops_all, -1},
    {ICAP_MINIMUMWIDTH, TWTY_FIX32, O, O, ops_get, -1},
    {ICAP_MINIMUMHEIGHT, TWTY_FIX32, O, O, ops_get, -1},
    {ICAP_PHYSICALWIDTH, TWTY_FIX32, O, O, ops_get, -1},
    {ICAP_PHYSICALHEIGHT, TWTY_FIX32, O, O, ops_get, -1},
    {ICAP_UNITS, TWTY_UINT16, E, O, ops_all, -1},
    {CAP_DEVICEONLINE, TWTY_BOOL, O, O, ops_get, -1},
    {CAP_AUTOFEED, TWTY_BOOL, O, O, ops_get, -1},
    {CAP_FEEDERLOADED, TWTY_BOOL, O, O, ops_get, -1},
    {ICAP_AUTOBRIGHT, TWTY_BOOL, O, O, ops_all, -1},
    {ICAP_BRIGHTNESS, TWTY_FIX32, R, O, ops_all, -1},
    {ICAP_CONTRAST, TWTY_FIX32, R, O, ops_all, -1},
    {ICAP_HIGHLIGHT, TWTY_FIX32, R, O, ops_all, -1},
    {ICAP_SHADOW, TWTY_FIX32, R, O, ops_all, -1},
    {ICAP_XSCALING, TWTY_FIX32, E, O, ops_all, -1},
    {ICAP_YSCALING, TWTY_FIX32, E, O, ops_all, 19},
    {0x9000, TWTY_UINT16, E, O, ops_all, -1},
    {0x9001, TWTY_UINT16, E, O, ops_all, -1},
    {0x9002, TWTY_UINT16, E, O, ops_all, -1},
    {ICAP_PIXELTYPE, TWTY_UINT16, E, O, ops_all, -1},
    {ICAP_BITDEPTHREDUCTION, TWTY_UINT16, E, O, ops_all, -1},
    {ICAP_BITORDER, TWTY_UINT16, E, O, ops_get, -1},
    {ICAP_THRESHOLD, TWTY_FIX32, R, O, ops_all, -1},
    {ICAP_HALFTONES, TWTY_STR32, E, O, ops_all, -1},
    {ICAP_FRAMES, TWTY_FRAME, O, O, ops_all, -1},
    {ICAP_MAXFRAMES, TWTY_UINT16, O, O, ops_get, -1},
    {ICAP_SUPPORTEDSIZES, TWTY_UINT16, E, O, ops_all, -1},
    {ICAP_XNATIVERESOLUTION, TWTY_FIX32, O, O, ops_get, -1},
    {ICAP_YNATIVERESOLUTION, TWTY_FIX32, O, O, ops_get, -1},
    {ICAP_XRESOLUTION, TWTY_FIX32, E, O, ops_all, -1},
    {ICAP_YRESOLUTION, TWTY_FIX32, E, O, ops_all, 34},
    {CAP_XFERCOUNT, TWTY_INT16, O, O, ops_all, -1},
    {ICAP_IMAGEFILEFORMAT, TWTY_UINT16, E, O, ops_all, -1},
    {ICAP_UNDEFINEDIMAGESIZE, TWTY_BOOL, O, O, ops_all, -1},
    {CAP_INDICATORS, TWTY_BOOL, O, O, ops_all, -1},
    {CAP_UICONTROLLABLE, TWTY_BOOL, O, O, ops_get, -1},
};
constexpr int n_caps = sizeof descs / sizeof descs[0];
static_assert(n_caps == 41, "the table holds 41 capabilities");

constexpr TW_UINT16 supported_ids[] = {
    0x1005, 0x1002, 0x0103, 0x111f, 0x1120, 0x0100, 0x1111, 0x1112, 0x1130, 0x1131,
    0x0102, 0x100f, 0x1007, 0x1003, 0x1100, 0x1101, 0x1103, 0x110a, 0x1113, 0x1124,
    0x1125, 0x0101, 0x112b, 0x112c, 0x111c, 0x1109, 0x1123, 0x1114, 0x111a, 0x1122,
    0x1116, 0x1117, 0x1118, 0x1119, 0x0001, 0x110c, 0x112d, 0x100b, 0x100e, 0};
static_assert(sizeof supported_ids / sizeof supported_ids[0] == max_values, "40 supported ids");

// The value store: three lists per entry (shared entries leave theirs unused).
cap_list store_allowed[n_caps], store_def[n_caps], store_cur[n_caps];
cap_entry table[n_caps];
// With 0 here find_entry finds nothing, so cap_dispatch fails and cap_allows answers 0. The
// getters read the store directly and keep working.
int table_size;  // 0 while the source is closed

cap_value ival(int32_t i) {
  cap_value v{};
  v.i = i;
  return v;
}
cap_value fval(float f) {
  cap_value v{};
  v.f = f;
  return v;
}

// The two overloads let set_list pick the right union member from its element type.
cap_value to_value(int32_t i) { return ival(i); }
cap_value to_value(float f) { return fval(f); }

// One entry's allowed list, with its default and current value set to `def`.
template <class T>
void set_list(int k, std::initializer_list<T> allowed, T def) {
  store_allowed[k].count = 0;
  for (T a : allowed)
    store_allowed[k].v[store_allowed[k].count++] = to_value(a);
  store_def[k].count = 1;
  store_def[k].v[0] = to_value(def);
  // Copies the whole list, count included, so current and default start equal but can change
  // separately.
  store_cur[k] = store_def[k];
}

void set_ints(int k, std::initializer_list<int32_t> allowed, int32_t def) {
  set_list<int32_t>(k, allowed, def);
}
void set_fix(int k, std::initializer_list<float> allowed, float def) {
  set_list<float>(k, allowed, def);
}

// Searches descs and not table, so it also works while the source is closed. The callers use the
// result as an index without testing for -1, so they must pass an id that has a row.
int index_of(TW_UINT16 id) {
  for (int k = 0; k < n_caps; k++)
    if (descs[k].id == id)
      return k;
  return -1;
}

// Values the table holds when the library is loaded.
void load_values() {
  // Clears every list first. Entries that share another's lists are not filled below, so their own
  // store slots stay at count 0.
  for (int k = 0; k < n_caps; k++)
    store_allowed[k] = store_def[k] = store_cur[k] = cap_list{};
  int k = index_of(CAP_SUPPORTEDCAPS);
  store_allowed[k].count = max_values;
  for (int i = 0; i < max_values; i++)
    store_allowed[k].v[i] = ival(supported_ids[i]);
  // Default and current hold all the ids, not a single value, because an array answer sends
  // exactly the list it is given.
  store_def[k] = store_cur[k] = store_allowed[k];
  set_ints(index_of(CAP_FEEDERENABLED), {1}, 0);
  set_ints(index_of(ICAP_PIXELFLAVOR), {0, 1}, 0);
  set_ints(index_of(ICAP_XFERMECH), {0, 1, 2}, 0);
  set_ints(index_of(ICAP_PLANARCHUNKY), {0, 1}, 0);
  set_ints(index_of(ICAP_COMPRESSION), {0}, 0);
  set_fix(index_of(ICAP_MINIMUMWIDTH), {1}, 1);
  set_fix(index_of(ICAP_MINIMUMHEIGHT), {1}, 1);
  set_fix(index_of(ICAP_PHYSICALWIDTH), {8.5f}, 8.5f);
  set_fix(index_of(ICAP_PHYSICALHEIGHT), {11}, 11);
  set_ints(index_of(ICAP_UNITS), {0, 1, 5}, 0);
  set_ints(index_of(CAP_DEVICEONLINE), {1, 0}, 1);
  set_ints(index_of(CAP_AUTOFEED), {1, 0}, 0);
  set_ints(index_of(CAP_FEEDERLOADED), {0, 1}, 0);
  set_ints(index_of(ICAP_AUTOBRIGHT), {1, 0}, 0);
  // With a step of 1000 the range from -1000 to 1000 admits just three values: -1000, 0 and 1000.
  set_fix(index_of(ICAP_BRIGHTNESS), {-1000, 1000, 1000}, 0);
  set_fix(index_of(ICAP_CONTRAST), {-1000, 1000, 1000}, 0);
  set_fix(index_of(ICAP_HIGHLIGHT), {0, 255, 1}, 128);
  set_fix(index_of(ICAP_SHADOW), {0, 255, 1}, 128);
  set_fix(index_of(ICAP_XSCALING), {100}, 100);
  // One entry per pixel type, each with a single depth. find_entry and cap_bit_depth add the pixel
  // type to 0x9000, so types 0, 1 and 2 lead to 1, 8 and 24 bits.
  set_ints(index_of(0x9000), {1}, 1);
  set_ints(index_of(0x9001), {8}, 8);
  set_ints(index_of(0x9002), {24}, 24);
  set_ints(index_of(ICAP_PIXELTYPE), {0, 1, 2}, 2);
  set_ints(index_of(ICAP_BITDEPTHREDUCTION), {0, 1, 3}, 0);
  set_ints(index_of(ICAP_BITORDER), {1, 0}, 1);
  set_fix(index_of(ICAP_THRESHOLD), {0, 255, 1}, 128);
  // Strings and frames are filled by hand, since set_list handles only integers and floats.
  k = index_of(ICAP_HALFTONES);
  store_allowed[k].count = 2;
  strcpy(store_allowed[k].v[0].s, "FLOYD/STEINBURG");
  strcpy(store_allowed[k].v[1].s, "ORDERED");
  store_def[k].count = 1;
  store_def[k].v[0] = store_allowed[k].v[0];
  store_cur[k] = store_def[k];
  k = index_of(ICAP_FRAMES);
  cap_value frame{};
  // The order is left, top, right, bottom; left and top stay 0 from the initializer.
  frame.frame[2] = 11.7f;
  frame.frame[3] = 16.5f;
  store_allowed[k].count = store_def[k].count = 1;
  store_allowed[k].v[0] = store_def[k].v[0] = frame;
  store_cur[k] = store_def[k];
  set_ints(index_of(ICAP_MAXFRAMES), {1}, 1);
  set_ints(index_of(ICAP_SUPPORTEDSIZES), {11, 38, 1, 2, 9, 4, 3}, 11);
  set_fix(index_of(ICAP_XNATIVERESOLUTION), {400}, 400);
  set_fix(index_of(ICAP_YNATIVERESOLUTION), {400}, 400);
  set_fix(index_of(ICAP_XRESOLUTION), {72, 75, 100, 150, 200, 300, 400, 600, 1200}, 100);
  k = index_of(CAP_XFERCOUNT);
  set_ints(k, {-1}, -1);
  // Appends 1 to 25 after the -1 already there, giving 26 entries; 0 is not among them, so setting
  // it is refused.
  for (int i = 1; i <= 25; i++)
    store_allowed[k].v[store_allowed[k].count++] = ival(i);
  set_ints(index_of(ICAP_IMAGEFILEFORMAT), {0, 2, 4, 5, 7}, 2);
  set_ints(index_of(ICAP_UNDEFINEDIMAGESIZE), {0, 1}, 0);
  set_ints(index_of(CAP_INDICATORS), {1, 0}, 1);
  set_ints(index_of(CAP_UICONTROLLABLE), {1, 0}, 1);
}

// The constructor fills the store during static initialization, before the table is ever built.
// Static initializers in other files cannot count on it having run yet.
struct values_loader {
  values_loader() { load_values(); }
} loader;

// Size of one item inside a container.
size_t item_size(TW_UINT16 type) {
  switch (type) {
    case TWTY_INT8:
    case TWTY_UINT8:
      return 1;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32:
      return 4;
    case TWTY_FRAME:
      return 16;
    case TWTY_STR32:
      return 34;
    // BOOL, INT16 and UINT16 end up here, and so would a type missing from the cases above.
    default:
      return 2;
  }
}

// The 32-bit form of a value in a range or one-value: 16-bit items zero-extended, FIX32 as its
// two halves.
TW_UINT32 value_word(TW_UINT16 type, const cap_value &v) {
  if (type == TWTY_FIX32) {
    TW_FIX32 f = fix32_from_float(v.f);
    TW_UINT32 w;
    // Copies the two halves as they lie in memory: on a little-endian machine 1.5 has Whole 1 and
    // Frac 0x8000 and becomes 0x80000001.
    memcpy(&w, &f, 4);
    return w;
  }
  if (item_size(type) == 1)
    return (TW_UINT32)(uint8_t)v.i;
  // The cast to 16 bits drops the sign extension that read_item adds, so an INT16 of -1 goes out
  // as 0x0000FFFF.
  if (item_size(type) == 2)
    return (TW_UINT32)(uint16_t)v.i;
  return (TW_UINT32)v.i;
}

// dst needs room for item_size(type) bytes but no alignment: items follow a 2-byte type field, so
// everything is moved with memcpy.
void write_item(TW_UINT16 type, const cap_value &v, TW_UINT8 *dst) {
  if (type == TWTY_FRAME) {
    TW_FRAME fr{fix32_from_float(v.frame[0]), fix32_from_float(v.frame[1]),
                fix32_from_float(v.frame[2]), fix32_from_float(v.frame[3])};
    memcpy(dst, &fr, sizeof fr);
  } else if (type == TWTY_STR32) {
    memcpy(dst, v.s, 34);
  } else {
    TW_UINT32 w = value_word(type, v);
    // Takes the first item_size bytes of the word, which are its low bytes only on a little-endian
    // machine.
    memcpy(dst, &w, item_size(type));
  }
}

cap_value read_item(TW_UINT16 type, const TW_UINT8 *src) {
  cap_value v{};
  if (type == TWTY_FRAME) {
    TW_FRAME fr;
    memcpy(&fr, src, sizeof fr);
    v.frame[0] = fix32_to_float(fr.Left);
    v.frame[1] = fix32_to_float(fr.Top);
    v.frame[2] = fix32_to_float(fr.Right);
    v.frame[3] = fix32_to_float(fr.Bottom);
  } else if (type == TWTY_STR32) {
    // Takes 33 bytes and sets the last one itself, so the string is terminated even if the
    // application's was not.
    memcpy(v.s, src, 33);
    v.s[33] = 0;
  } else if (type == TWTY_FIX32) {
    TW_FIX32 f;
    memcpy(&f, src, 4);
    v.f = fix32_to_float(f);
  } else {
    TW_UINT32 w = 0;
    memcpy(&w, src, item_size(type));
    // The signed types are widened with their sign so that v.i holds -1 and not 65535; unsigned
    // and BOOL items keep the zeros from w.
    if (type == TWTY_INT8)
      w = (TW_UINT32)(int32_t)(int8_t)w;
    if (type == TWTY_INT16)
      w = (TW_UINT32)(int32_t)(int16_t)w;
    v.i = (int32_t)w;
  }
  return v;
}

bool same_value(TW_UINT16 type, const cap_value &a, const cap_value &b) {
  if (type == TWTY_STR32)
    return strncmp(a.s, b.s, 34) == 0;
  if (type == TWTY_FRAME)
    return memcmp(a.frame, b.frame, sizeof a.frame) == 0;
  if (type == TWTY_FIX32)
    return a.f == b.f;
  // Compares integers at the width of the type, so values that differ only in the extended upper
  // bits count as equal.
  return value_word(type, a) == value_word(type, b);
}

// Positions count from 0: a resolution of 100 in the list 72, 75, 100 and so on gives 2.
int position(const cap_entry &e, const cap_value &v) {
  for (int i = 0; i < e.allowed->count; i++)
    if (same_value(e.type, e.allowed->v[i], v))
      return i;
  return 0;  // a value outside the list (hand-edited settings) reports the first position
}

bool value_allowed(const cap_entry &e, const cap_value &v) {
  if (e.get_con == TWON_RANGE) {
    float lo = e.allowed->v[0].f, hi = e.allowed->v[1].f, step = e.allowed->v[2].f;
    // Written as a negated test so that a NaN, which fails both comparisons, is refused as well.
    if (!(v.f >= lo && v.f <= hi))
      return false;
    // The value must lie a whole number of steps above the minimum. For brightness, 0 gives (0 +
    // 1000) / 1000 = 1 and passes, while 500 gives 1.5 and is refused. The step must not be 0.
    double n = (v.f - lo) / step;
    return n == std::floor(n);
  }
  for (int i = 0; i < e.allowed->count; i++)
    if (same_value(e.type, e.allowed->v[i], v))
      return true;
  return false;
}

// Allocates an answer container of `bytes` and hands it to the application in cap.
TW_UINT8 *answer_alloc(TW_CAPABILITY *cap, TW_UINT16 con, size_t bytes) {
  // The application receives this block and frees it under the TWAIN rules, so it is not kept or
  // freed here. If the allocation fails, cap is left unchanged.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (!h)
    return nullptr;
  cap->hContainer = h;
  cap->ConType = con;
  return (TW_UINT8 *)GlobalLock(h);
}

void answer_done(TW_CAPABILITY *cap) { GlobalUnlock(cap->hContainer); }

// The type field takes 2 bytes and the item at least 4, as a one-value's item is a 32-bit field. A
// BOOL needs 6 bytes, a FRAME 18 and a STR32 36.
size_t onevalue_size(TW_UINT16 type) {
  size_t s = item_size(type);
  return 2 + (s < 4 ? 4 : s);
}

// Answers the list in the container type con.  Arrays and one-values carry the list itself;
// enumerations and ranges the allowed list with the current and default values.
TW_UINT16 answer(const cap_entry &e, TW_CAPABILITY *cap, TW_UINT16 con, const cap_list &list,
                 TW_UINT16 *cc) {
  size_t isz = item_size(e.type);
  // The fixed parts are 6 bytes for an array (type and count) and 14 for an enumeration (type,
  // count, current index and default index). Three UINT16 choices make an enumeration of 14 + 2 *
  // 3 = 20 bytes.
  size_t bytes = con == TWON_ARRAY        ? 6 + isz * list.count
                 : con == TWON_ENUMERATION ? 14 + isz * e.allowed->count
                 : con == TWON_RANGE       ? sizeof(TW_RANGE)
                                           : onevalue_size(e.type);
  TW_UINT8 *p = answer_alloc(cap, con, bytes);
  if (!p)
    return *cc = TWCC_LOWMEMORY, TWRC_FAILURE;
  memcpy(p, &e.type, 2);
  if (con == TWON_ONEVALUE) {
    // Small items are written as the full 32-bit word, so an application that reads the whole item
    // field finds zeros above a 16-bit value.
    if (isz <= 4) {
      TW_UINT32 w = value_word(e.type, list.v[0]);
      memcpy(p + 2, &w, 4);
    } else {
      write_item(e.type, list.v[0], p + 2);
    }
  } else if (con == TWON_ARRAY) {
    TW_UINT32 n = list.count;
    memcpy(p + 2, &n, 4);
    for (int i = 0; i < list.count; i++)
      write_item(e.type, list.v[i], p + 6 + isz * i);
  } else if (con == TWON_ENUMERATION) {
    // The current and default values go out as indexes into the item list that follows, not as
    // values.
    TW_UINT32 head[3] = {(TW_UINT32)e.allowed->count, (TW_UINT32)position(e, e.cur->v[0]),
                         (TW_UINT32)position(e, e.def->v[0])};
    memcpy(p + 2, head, 12);
    for (int i = 0; i < e.allowed->count; i++)
      write_item(e.type, e.allowed->v[i], p + 14 + isz * i);
  } else {
    // The order is fixed by the range container: minimum, maximum, step, default, current.
    TW_UINT32 r[5] = {value_word(e.type, e.allowed->v[0]), value_word(e.type, e.allowed->v[1]),
                      value_word(e.type, e.allowed->v[2]), value_word(e.type, e.def->v[0]),
                      value_word(e.type, e.cur->v[0])};
    memcpy(p + 2, r, 20);
  }
  answer_done(cap);
  return *cc = TWCC_SUCCESS, TWRC_SUCCESS;
}

// The application's container, locked, when it is a live block of at least `need` bytes.
TW_UINT8 *app_container(TW_CAPABILITY *cap, size_t need, size_t *size) {
  if (!cap->hContainer)
    return nullptr;
  *size = GlobalSize(cap->hContainer);
  // GlobalSize gives 0 for a handle that is not valid, so such a handle fails here along with
  // blocks that are too small. A caller that gets a pointer must unlock the container again.
  if (*size < need)
    return nullptr;
  return (TW_UINT8 *)GlobalLock(cap->hContainer);
}

TW_UINT16 set_onevalue(cap_entry &e, TW_CAPABILITY *cap, TW_UINT16 *cc) {
  size_t size = 0;
  TW_UINT8 *p = app_container(cap, onevalue_size(e.type), &size);
  if (!p)
    return *cc = TWCC_BADVALUE, TWRC_FAILURE;
  TW_UINT16 type;
  memcpy(&type, p, 2);
  // Reads by the entry's own type, for which the size was checked, whatever type the container
  // claims. The value is copied out and the block unlocked before the checks, so no failure leaves
  // it locked.
  cap_value v = read_item(e.type, p + 2);
  GlobalUnlock(cap->hContainer);
  if (type != e.type || !value_allowed(e, v))
    return *cc = TWCC_BADVALUE, TWRC_FAILURE;
  e.cur->count = 1;
  // Lands in the static store, so the value also changes for an entry sharing the list and
  // survives a close.
  e.cur->v[0] = v;
  return *cc = TWCC_SUCCESS, TWRC_SUCCESS;
}

// An enumeration does not set anything: the container comes back holding the current values.
TW_UINT16 set_enumeration(const cap_entry &e, TW_CAPABILITY *cap, TW_UINT16 *cc) {
  size_t isz = item_size(e.type), size = 0;
  // The block must hold the header and the current values, since the reply is written over the
  // application's own data and not into a new block.
  TW_UINT8 *p = app_container(cap, 14 + isz * e.cur->count, &size);
  if (!p)
    return *cc = TWCC_BADVALUE, TWRC_FAILURE;
  // Both indexes are 0 because the reply lists the current values, not the allowed ones.
  TW_UINT32 head[3] = {(TW_UINT32)e.cur->count, 0, 0};
  memcpy(p, &e.type, 2);
  memcpy(p + 2, head, 12);
  for (int i = 0; i < e.cur->count; i++)
    write_item(e.type, e.cur->v[i], p + 14 + isz * i);
  GlobalUnlock(cap->hContainer);
  return *cc = TWCC_SUCCESS, TWRC_SUCCESS;
}

cap_entry *find_entry(TW_UINT16 id) {
  // The bit depth has no row of its own: with pixel type 2 the request goes to entry 0x9002, so
  // the answer changes whenever the pixel type does.
  if (id == ICAP_BITDEPTH)
    id = (TW_UINT16)(0x9000 + cap_pixel_type());
  for (int k = 0; k < table_size; k++)
    if (table[k].id == id)
      return &table[k];
  return nullptr;
}

TW_UINT32 msg_bit(TW_UINT16 msg) {
  switch (msg) {
    case MSG_GET:
      return TWQC_GET;
    case MSG_GETCURRENT:
      return TWQC_GETCURRENT;
    case MSG_GETDEFAULT:
      return TWQC_GETDEFAULT;
    case MSG_SET:
      return TWQC_SET;
    case MSG_RESET:
      return TWQC_RESET;
    default:
      return 0;
  }
}

TW_UINT16 dispatch_entry(cap_entry &e, TW_CAPABILITY *cap, TW_UINT16 msg, TW_UINT16 *cc) {
  // Handled before the mask test, so every entry answers it whatever operations it supports.
  if (msg == MSG_QUERYSUPPORT) {
    cap_list mask{};
    mask.count = 1;
    mask.v[0].i = (int32_t)e.mask;
    // Works on a copy, so changing the type to UINT32 for the mask does not alter the table entry.
    cap_entry q = e;
    q.type = TWTY_UINT32;
    return answer(q, cap, TWON_ONEVALUE, mask, cc);
  }
  TW_UINT32 bit = msg_bit(msg);
  // Leaves *cc as cap_dispatch set it, so an unknown message reports TWCC_CAPUNSUPPORTED.
  if (!bit)
    return TWRC_FAILURE;
  if (!(e.mask & bit))
    return *cc = TWCC_CAPBADOPERATION, TWRC_FAILURE;
  // Asks the feeder for fresh state only on MSG_GET with the dialog open. The result is stored, so
  // a later MSG_GETCURRENT reports what was last seen.
  if (e.id == CAP_FEEDERLOADED && msg == MSG_GET && qs.dialog)
    e.cur->v[0].i = qs_feeder_peek();
  switch (msg) {
    case MSG_GET:
      return answer(e, cap, e.get_con, *e.cur, cc);
    case MSG_GETCURRENT:
      return answer(e, cap, e.cur_con, *e.cur, cc);
    case MSG_GETDEFAULT:
      return answer(e, cap, e.cur_con, *e.def, cc);
    case MSG_RESET:
      *e.cur = *e.def;
      // The default list serves as the answer because the current one has just been made equal to
      // it.
      return answer(e, cap, e.cur_con, *e.def, cc);
    // Only MSG_SET gets here, since msg_bit turns away unknown messages and the others have their
    // own cases.
    default:
      if (cap->ConType == TWON_ONEVALUE)
        return set_onevalue(e, cap, cc);
      if (cap->ConType == TWON_ENUMERATION)
        return set_enumeration(e, cap, cc);
      return *cc = TWCC_BADVALUE, TWRC_FAILURE;
  }
}

// id must have a row that owns its lists: the slot of a sharing entry such as ICAP_YRESOLUTION is
// never filled and would read as 0.
int32_t cur_int(TW_UINT16 id) { return store_cur[index_of(id)].v[0].i; }

}  // namespace

// Rounds to the nearest 1/65536, halves away from zero, so that negative values round like
// positive ones.
TW_FIX32 fix32_from_float(float x) {
  // Working in double keeps the scaled value exact before rounding. x must fit the 16-bit whole
  // part, because converting a larger result to int32_t is undefined.
  double s = (double)x * 65536.0;
  int32_t v = (int32_t)(s < 0 ? s - 0.5 : s + 0.5);
  TW_FIX32 f;
  // The shift rounds toward minus infinity and the fraction stays positive: -1.5 scales to -98304,
  // which gives Whole -2 and Frac 32768. fix32_to_float adds them back to -1.5.
  f.Whole = (TW_INT16)(v >> 16);
  f.Frac = (TW_UINT16)(v & 0xffff);
  return f;
}

float fix32_to_float(TW_FIX32 f) { return (float)f.Whole + (float)f.Frac / 65536.0f; }

void cap_table_init() {
  for (int k = 0; k < n_caps; k++) {
    const cap_desc &d = descs[k];
    // A sharing entry gets the pointers of the entry it names, so setting X resolution also sets
    // Y. Only pointers are written here, never values.
    int s = d.shares < 0 ? k : d.shares;
    table[k] = cap_entry{d.id, d.type, d.get_con, d.cur_con, d.mask,
                         &store_allowed[s], &store_def[s], &store_cur[s]};
  }
  table_size = n_caps;
}

void cap_table_free() {
  for (int k = 0; k < n_caps; k++)
    table[k] = cap_entry{};
  table_size = 0;
}

// Discards everything an application or the dialog has set. The table needs no rebuilding, as its
// pointers lead to the same store.
void cap_values_reset_for_load() { load_values(); }

// The capability handler: every message, every state.  Failures report through the condition
// code only; applications of protocol 1.5 and older do not know the codes above 12.
TW_UINT16 cap_dispatch(TW_CAPABILITY *cap, TW_UINT16 msg, TW_UINT16 *cc) {
  *cc = TWCC_CAPUNSUPPORTED;
  TW_UINT16 rc = TWRC_FAILURE;
  if (cap) {
    cap_entry *e = find_entry(cap->Cap);
    if (e)
      rc = dispatch_entry(*e, cap, msg, cc);
  }
  // Runs after the handler so that it covers every failure path: an application at protocol 1.5
  // gets TWCC_BADCAP where one at 1.9 gets TWCC_CAPUNSUPPORTED.
  if (rc != TWRC_SUCCESS && *cc > 12 && qs.app.ProtocolMajor <= 1 && qs.app.ProtocolMinor <= 5)
    *cc = TWCC_BADCAP;
  return rc;
}

int cap_pixel_type() { return cur_int(ICAP_PIXELTYPE); }
// Holds for both directions, since Y resolution shares this list.
float cap_resolution() { return store_cur[index_of(ICAP_XRESOLUTION)].v[0].f; }
int cap_feeder_enabled() { return cur_int(CAP_FEEDERENABLED); }
int cap_supported_size() { return cur_int(ICAP_SUPPORTEDSIZES); }
int cap_units() { return cur_int(ICAP_UNITS); }
// Relies on the pixel type being 0, 1 or 2; any other value has no 0x9000 row.
int cap_bit_depth() { return cur_int((TW_UINT16)(0x9000 + cap_pixel_type())); }

// Writes the values without testing them against the allowed lists, so a caller with values from
// outside can ask cap_allows first. The pixel type set here also decides the bit depth.
void cap_set_scan_settings(int pixel_type, float resolution, int size, int feeder) {
  store_cur[index_of(ICAP_PIXELTYPE)].v[0] = ival(pixel_type);
  store_cur[index_of(ICAP_XRESOLUTION)].v[0] = fval(resolution);
  store_cur[index_of(ICAP_SUPPORTEDSIZES)].v[0] = ival(size);
  store_cur[index_of(CAP_FEEDERENABLED)].v[0] = ival(feeder);
}

// For integer capabilities the fraction of value is cut off before the test, so 2.9 is tested as
// 2. Unknown ids and a closed source give 0.
int cap_allows(TW_UINT16 id, float value) {
  const cap_entry *e = find_entry(id);
  if (!e)
    return 0;
  return value_allowed(*e, e->type == TWTY_FIX32 ? fval(value) : ival((int32_t)value)) ? 1 : 0;
}

// Restores these four settings alone; units, threshold and the rest keep their current values.
void cap_set_scan_defaults() {
  cap_set_scan_settings(store_def[index_of(ICAP_PIXELTYPE)].v[0].i,
                        store_def[index_of(ICAP_XRESOLUTION)].v[0].f,
                        store_def[index_of(ICAP_SUPPORTEDSIZES)].v[0].i,
                        store_def[index_of(CAP_FEEDERENABLED)].v[0].i);
}
