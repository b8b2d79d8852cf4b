// The format's class ids and property-set format identifiers, in the byte order of the file.
#include "pfvra/fpx/fpx.h"

// Builds the 16-byte identifiers as constant data: the first three fields go low byte first
// whatever the machine's byte order, the last eight bytes as given, so 0x56616700 is stored as 00
// 67 61 56.
#define FPX_GUID(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)                                              \
    {(u8)(d1), (u8)((d1) >> 8), (u8)((d1) >> 16), (u8)((u32)(d1) >> 24), (u8)(d2), (u8)((d2) >> 8), (u8)(d3), \
     (u8)((d3) >> 8), b0, b1, b2, b3, b4, b5, b6, b7}
// Fixes the second field and the last eight bytes; every use below passes 0x11CE as d3, so these
// identifiers differ in d1 alone.
#define FPX_OWN(d1, d3) FPX_GUID(d1, 0xC154, d3, 0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B)

const u8 fpx_root_class[16] = FPX_OWN(0x56616700, 0x11CE);
const u8 fpx_global_info_fmtid[16] = FPX_OWN(0x56616F00, 0x11CE);
const u8 fpx_data_object_fmtid[16] = FPX_OWN(0x56616080, 0x11CE);
const u8 fpx_transform_fmtid[16] = FPX_OWN(0x56616A00, 0x11CE);
const u8 fpx_object_store_class[16] = FPX_OWN(0x56616000, 0x11CE);
const u8 fpx_image_contents_fmtid[16] = FPX_OWN(0x56616400, 0x11CE);
const u8 fpx_image_info_fmtid[16] = FPX_OWN(0x56616500, 0x11CE);
const u8 fpx_resolution_class[16] = FPX_OWN(0x56616100, 0x11CE);
const u8 fpx_tile_header_class[16] = FPX_OWN(0x00010000, 0x11CE);
const u8 fpx_tile_data_class[16] = FPX_OWN(0x00010100, 0x11CE);
// Spelled out in full because its second field and last eight bytes are not those FPX_OWN
// supplies.
const u8 fpx_summary_fmtid[16] = FPX_GUID(0xF29F85E0, 0x4FF9, 0x1068, 0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9);
