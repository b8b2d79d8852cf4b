// Capability negotiation: answers in each container type, setting and resetting values, the
// support mask, and containers from the application that are refused.
#include <vector>

#include "qscan/qs_int.h"
#include "qscan_rig.h"

namespace {

// Opens the source on construction, so a test can negotiate at once; minor is the protocol minor
// version the application claims.
struct cap_rig : qscan_app {
  explicit cap_rig(TW_UINT16 minor = 9) : qscan_app(minor) { open(); }

  TW_UINT16 ask(TW_UINT16 id, TW_UINT16 msg, TW_CAPABILITY &cap) {
    // The container handle starts null, so whatever a test reads afterwards came from the source.
    // The mask cuts the 32-bit "don't care" constant to the 16-bit ConType field.
    cap = TW_CAPABILITY{id, TWON_DONTCARE32 & 0xffff, nullptr};
    return call(DG_CONTROL, DAT_CAPABILITY, msg, &cap);
  }
  // MSG_SET with a one-value of the given type and 32-bit item.
  TW_UINT16 set_one(TW_UINT16 id, TW_UINT16 type, TW_UINT32 item) {
    // The item is always passed as 32 bits, whatever the type says; a 16-bit value sits in its low
    // half. Longer items, such as strings, need a container built by hand.
    TW_ONEVALUE one{type, item};
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, sizeof one);
    memcpy(GlobalLock(h), &one, sizeof one);
    GlobalUnlock(h);
    TW_CAPABILITY cap{id, TWON_ONEVALUE, h};
    TW_UINT16 rc = call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    // For MSG_SET the container stays the application's, so it is freed here whether the call
    // succeeded or not.
    GlobalFree(h);
    return rc;
  }
  TW_UINT32 current(TW_UINT16 id) {
    TW_CAPABILITY cap;
    EXPECT_EQ(ask(id, MSG_GETCURRENT, cap), TWRC_SUCCESS);
    EXPECT_EQ(cap.ConType, TWON_ONEVALUE);
    TW_UINT32 v = 0;
    // The item follows the 2-byte item type, hence offset 2. All four bytes are read even for
    // 16-bit types, so callers also see what the source left in the upper half.
    with_container(cap, [&](const TW_UINT8 *p, size_t) { v = u32_at(p, 2); });
    return v;
  }
};

// Packs a number the way a FIX32 lies in a 32-bit item, whole part in the low half: 8.5 becomes
// 0x80000008. The cast cuts toward zero, so negative arguments must be whole numbers, as -1000 is.
TW_UINT32 fix(float x) {
  TW_FIX32 f{(TW_INT16)x, (TW_UINT16)((x - (int)x) * 65536)};
  TW_UINT32 w;
  memcpy(&w, &f, 4);
  return w;
}

// The whole part rounds down and the fraction is added to it, never subtracted: -0.5 is -1 plus
// 0x8000/65536. For 11.7 the fraction is 0.7 * 65536 = 45875, or 0xb333.
TEST(QscanCapability, Fix32Conversion) {
  struct {
    float x;
    TW_INT16 whole;
    TW_UINT16 frac;
  } cases[] = {{8.5f, 8, 0x8000}, {-1000, -1000, 0}, {11.7f, 11, 0xb333}, {0.25f, 0, 0x4000},
               {-0.5f, -1, 0x8000}};
  for (auto &c : cases) {
    TW_FIX32 f = fix32_from_float(c.x);
    EXPECT_EQ(f.Whole, c.whole) << c.x;
    EXPECT_EQ(f.Frac, c.frac) << c.x;
    EXPECT_NEAR(fix32_to_float(f), c.x, 1.0 / 65536) << c.x;
  }
}

// Every container type the table answers in, checked field by field.
TEST(QscanCapability, ContainersOfEachType) {
  cap_rig r;
  TW_CAPABILITY cap;
  ASSERT_EQ(r.ask(CAP_SUPPORTEDCAPS, MSG_GET, cap), TWRC_SUCCESS);
  EXPECT_EQ(cap.ConType, TWON_ARRAY);
  with_container(cap, [](const TW_UINT8 *p, size_t size) {
    EXPECT_EQ(u16_at(p, 0), TWTY_UINT16);
    // An array container holds the item type at 0, the count at 2 and the items from 6. Forty
    // 2-byte ids take 80 bytes; entry 22 lies at offset 50, and the last entry is zero.
    ASSERT_EQ(u32_at(p, 2), 40u);
    EXPECT_GE(size, 6u + 80u);
    EXPECT_EQ(u16_at(p, 6), CAP_SUPPORTEDCAPS);
    EXPECT_EQ(u16_at(p, 6 + 2 * 22), ICAP_BITDEPTH);
    EXPECT_EQ(u16_at(p, 6 + 2 * 39), 0);
  });
  ASSERT_EQ(r.ask(ICAP_XRESOLUTION, MSG_GET, cap), TWRC_SUCCESS);
  EXPECT_EQ(cap.ConType, TWON_ENUMERATION);
  with_container(cap, [](const TW_UINT8 *p, size_t) {
    EXPECT_EQ(u16_at(p, 0), TWTY_FIX32);
    // An enumeration holds the count at 2, the current index at 6, the default index at 10 and the
    // items from 14. The two indexes are positions in the list, not values; the ninth 4-byte item
    // starts at 14 + 32 = 46.
    EXPECT_EQ(u32_at(p, 2), 9u);
    EXPECT_EQ(u32_at(p, 6), 2u) << "current 100 dpi";
    EXPECT_EQ(u32_at(p, 10), 2u) << "default 100 dpi";
    EXPECT_EQ(u32_at(p, 14), fix(72));
    EXPECT_EQ(u32_at(p, 14 + 4 * 8), fix(1200));
  });
  ASSERT_EQ(r.ask(ICAP_BRIGHTNESS, MSG_GET, cap), TWRC_SUCCESS);
  EXPECT_EQ(cap.ConType, TWON_RANGE);
  with_container(cap, [](const TW_UINT8 *p, size_t) {
    // A range holds minimum, maximum, step, default and current value, in that order from offset
    // 2. With a step of 1000 only -1000, 0 and 1000 are on the grid.
    EXPECT_EQ(u32_at(p, 2), fix(-1000));
    EXPECT_EQ(u32_at(p, 6), fix(1000));
    EXPECT_EQ(u32_at(p, 10), fix(1000));
    EXPECT_EQ(u32_at(p, 14), 0u);
    EXPECT_EQ(u32_at(p, 18), 0u);
  });
  ASSERT_EQ(r.ask(ICAP_PHYSICALWIDTH, MSG_GET, cap), TWRC_SUCCESS);
  EXPECT_EQ(cap.ConType, TWON_ONEVALUE);
  with_container(cap, [](const TW_UINT8 *p, size_t) { EXPECT_EQ(u32_at(p, 2), fix(8.5f)); });
  // Sign extension of the 16-bit item would read back as 0xffffffff.
  EXPECT_EQ(r.current(CAP_XFERCOUNT), 0xffffu) << "16-bit items zero-extended";
  ASSERT_EQ(r.ask(ICAP_FRAMES, MSG_GETCURRENT, cap), TWRC_SUCCESS);
  with_container(cap, [](const TW_UINT8 *p, size_t size) {
    // A frame is four FIX32 values, 16 bytes, so this one-value is larger than the usual 6 bytes:
    // 2 for the type and 16 for the frame.
    ASSERT_GE(size, 18u);
    TW_FRAME fr;
    memcpy(&fr, p + 2, sizeof fr);
    EXPECT_EQ(fr.Left.Whole, 0);
    EXPECT_EQ(fr.Right.Whole, 11);
    EXPECT_EQ(fr.Bottom.Whole, 16);
    EXPECT_EQ(fr.Bottom.Frac, 0x8000);
  });
  ASSERT_EQ(r.ask(ICAP_HALFTONES, MSG_GET, cap), TWRC_SUCCESS);
  with_container(cap, [](const TW_UINT8 *p, size_t) {
    EXPECT_EQ(u32_at(p, 2), 2u);
    // STR32 items have a fixed width of 34 bytes, so the second string starts 34 bytes after the
    // first, however short that one is.
    EXPECT_STREQ((const char *)p + 14, "FLOYD/STEINBURG");
    EXPECT_STREQ((const char *)p + 14 + 34, "ORDERED");
  });
}

TEST(QscanCapability, SetResetAndSharedLists) {
  cap_rig r;
  // Only the X resolution is set, yet the Y resolution must follow.
  EXPECT_EQ(r.set_one(ICAP_XRESOLUTION, TWTY_FIX32, fix(300)), TWRC_SUCCESS);
  EXPECT_EQ(r.current(ICAP_YRESOLUTION), fix(300));
  // 250 lies between the smallest and largest resolution but is not offered, so being inside the
  // limits is not enough.
  EXPECT_EQ(r.set_one(ICAP_XRESOLUTION, TWTY_FIX32, fix(250)), TWRC_FAILURE);
  EXPECT_EQ(r.status(), TWCC_BADVALUE);
  EXPECT_EQ(r.current(ICAP_XRESOLUTION), fix(300)) << "a failed set keeps the value";
  EXPECT_EQ(r.set_one(ICAP_BRIGHTNESS, TWTY_FIX32, fix(0)), TWRC_SUCCESS);
  // 500 is inside the range but off its step: from -1000 in steps of 1000 the next values are 0
  // and 1000.
  EXPECT_EQ(r.set_one(ICAP_BRIGHTNESS, TWTY_FIX32, fix(500)), TWRC_FAILURE);
  EXPECT_EQ(r.set_one(ICAP_BRIGHTNESS, TWTY_FIX32, fix(1000)), TWRC_SUCCESS);
  EXPECT_EQ(r.set_one(ICAP_THRESHOLD, TWTY_FIX32, fix(128)), TWRC_SUCCESS);
  EXPECT_EQ(r.set_one(ICAP_THRESHOLD, TWTY_FIX32, fix(256)), TWRC_FAILURE);
  // The value 1 is acceptable, as the UINT16 set further down shows; only the signed item type
  // makes this one fail.
  EXPECT_EQ(r.set_one(ICAP_PIXELTYPE, TWTY_INT16, 1), TWRC_FAILURE) << "wrong item type";
  EXPECT_EQ(r.status(), TWCC_BADVALUE);

  // Bit depth follows the pixel type.
  TW_CAPABILITY cap;
  ASSERT_EQ(r.ask(ICAP_BITDEPTH, MSG_GET, cap), TWRC_SUCCESS);
  with_container(cap, [](const TW_UINT8 *p, size_t) {
    // The list has a single entry, so both indexes are 0 and the one depth offered is 24 while the
    // pixel type is 2. Pixel type 0 below brings the depth to 1.
    EXPECT_EQ(u32_at(p, 2), 1u);
    EXPECT_EQ(u32_at(p, 6), 0u);
    EXPECT_EQ(u32_at(p, 10), 0u);
    EXPECT_EQ(u16_at(p, 14), 24);
  });
  EXPECT_EQ(r.set_one(ICAP_PIXELTYPE, TWTY_UINT16, 1), TWRC_SUCCESS);
  // The pixel type was just set to 1, so reading 2 now proves that the reset really moved it.
  ASSERT_EQ(r.ask(ICAP_PIXELTYPE, MSG_RESET, cap), TWRC_SUCCESS);
  with_container(cap, [](const TW_UINT8 *p, size_t) { EXPECT_EQ(u32_at(p, 2), 2u); });
  EXPECT_EQ(r.current(ICAP_PIXELTYPE), 2u);
  EXPECT_EQ(r.set_one(ICAP_PIXELTYPE, TWTY_UINT16, 0), TWRC_SUCCESS);
  EXPECT_EQ(r.current(ICAP_BITDEPTH), 1u);

  // Strings compare as text.
  TW_UINT8 buf[2 + 34] = {};
  // The string needs 34 bytes after the type, more than set_one's 4-byte item can carry, so the
  // container is laid out by hand.
  TW_UINT16 type = TWTY_STR32;
  memcpy(buf, &type, 2);
  strcpy((char *)buf + 2, "ORDERED");
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, sizeof buf);
  memcpy(GlobalLock(h), buf, sizeof buf);
  GlobalUnlock(h);
  cap = TW_CAPABILITY{ICAP_HALFTONES, TWON_ONEVALUE, h};
  EXPECT_EQ(r.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS);
  GlobalFree(h);
  ASSERT_EQ(r.ask(ICAP_HALFTONES, MSG_GETCURRENT, cap), TWRC_SUCCESS);
  with_container(cap, [](const TW_UINT8 *p, size_t) { EXPECT_STREQ((const char *)p + 2, "ORDERED"); });

  // Set values survive a close and reopen in the same process.
  ASSERT_EQ(r.call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_SUCCESS);
  r.open();
  // Brightness defaults to 0, so 1000 can only be the value set before the close.
  EXPECT_EQ(r.current(ICAP_BRIGHTNESS), fix(1000));
}

TEST(QscanCapability, SupportMaskAndRefusals) {
  struct {
    TW_UINT16 minor;
    TW_UINT16 id;
    TW_UINT16 msg;
    TW_UINT16 cc;
  } cases[] = {
      {9, CAP_DEVICEONLINE, MSG_SET, TWCC_CAPBADOPERATION},
      {5, CAP_DEVICEONLINE, MSG_SET, TWCC_BADCAP},
      {9, CAP_AUTHOR, MSG_GET, TWCC_CAPUNSUPPORTED},
      {9, ICAP_XRESOLUTION, MSG_GETFIRST, TWCC_CAPUNSUPPORTED},
      {9, ICAP_PLANARCHUNKY, MSG_RESET, TWCC_CAPBADOPERATION},
  };
  for (auto &c : cases) {
    // Each case gets its own rig because the minor version is fixed at construction. It matters
    // for the answer: the same refused set gives TWCC_CAPBADOPERATION at minor 9 but TWCC_BADCAP
    // at minor 5.
    cap_rig r(c.minor);
    TW_CAPABILITY cap;
    EXPECT_EQ(r.ask(c.id, c.msg, cap), TWRC_FAILURE);
    EXPECT_EQ(r.status(), c.cc) << std::hex << c.id;
  }
  cap_rig r;
  TW_CAPABILITY cap;
  ASSERT_EQ(r.ask(CAP_SUPPORTEDCAPS, MSG_QUERYSUPPORT, cap), TWRC_SUCCESS);
  EXPECT_EQ(r.status(), TWCC_SUCCESS);
  with_container(cap, [](const TW_UINT8 *p, size_t) {
    EXPECT_EQ(u16_at(p, 0), TWTY_UINT32);
    // 13 is 1 + 4 + 8: get, get default and get current, without the bits for set (2) and reset
    // (16).
    EXPECT_EQ(u32_at(p, 2), 13u);
  });
  // Containers that are not one-values or enumerations, too small, or missing.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 3);
  // Three bytes cannot hold even the 6-byte one-value, let alone the 14 bytes before an
  // enumeration's items.
  cap = TW_CAPABILITY{ICAP_PIXELTYPE, TWON_ONEVALUE, h};
  EXPECT_EQ(r.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_FAILURE);
  cap = TW_CAPABILITY{ICAP_PIXELTYPE, TWON_RANGE, h};
  EXPECT_EQ(r.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_FAILURE);
  cap = TW_CAPABILITY{ICAP_PIXELTYPE, TWON_ENUMERATION, h};
  EXPECT_EQ(r.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_FAILURE);
  EXPECT_EQ(r.status(), TWCC_BADVALUE);
  GlobalFree(h);
  cap = TW_CAPABILITY{ICAP_PIXELTYPE, TWON_ONEVALUE, nullptr};
  EXPECT_EQ(r.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_FAILURE);
  EXPECT_EQ(r.call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, nullptr), TWRC_FAILURE);
  // After all the refusals the pixel type is unchanged.
  EXPECT_EQ(r.current(ICAP_PIXELTYPE), 2u);
}

// MSG_SET with an enumeration rewrites the application's container with the current values.
TEST(QscanCapability, SetWithEnumerationAnswersCurrent) {
  cap_rig r;
  // Room for the 14-byte header and three 16-bit items. The block starts zeroed, so the non-zero
  // fields checked below were written by the call.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 14 + 2 * 3);
  TW_CAPABILITY cap{ICAP_PIXELTYPE, TWON_ENUMERATION, h};
  ASSERT_EQ(r.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS);
  // Reads through the original handle: the answer is written in place, and the block is still the
  // application's to free.
  const TW_UINT8 *p = (const TW_UINT8 *)GlobalLock(h);
  EXPECT_EQ(u16_at(p, 0), TWTY_UINT16);
  EXPECT_EQ(u32_at(p, 2), 1u);
  EXPECT_EQ(u16_at(p, 14), 2);
  GlobalUnlock(h);
  GlobalFree(h);
  EXPECT_EQ(r.current(ICAP_PIXELTYPE), 2u);
}

}  // namespace
