// Private records of the code-page layer: the generated range tables and their directory.
#pragma once
#include "pfvra/ros/ros.h"

// Keys first..first+count-1 map to values value..value+count-1.  A table's ranges are sorted by
// key and never overlap (the generator and the tests check both).
struct ros_range {
    u16 first;
    u16 value;
    u16 count;
};

// One code page: the to-Unicode ranges keyed by code, the from-Unicode ranges keyed by Unicode
// value (null when the page is decoded only).  Where several codes decode to one character the
// from side holds the preferred code only.  Constant data, owned by nobody.
// Each side also has an index by high byte (257 entries: index[h] is the number of ranges that
// start below h * 256), which narrows the search to the ranges of the key's high byte.
struct ros_table {
    const ros_range *to;
    const u16 *to_index;
    int to_count;
    const ros_range *from;
    const u16 *from_index;
    int from_count;
};

// Binary search over ranges: the value key maps to, or -1.
int ros_range_search(u16 key, const ros_range *ranges, int count);

// The same through the high-byte index of one side of a table.
int ros_lookup_to(const ros_table &t, u16 code);
int ros_lookup_from(const ros_table &t, u16 unit);

// The table of a single-byte encoding: family 3 (1250-1257, 1299, 874), 4 (0..14 but 8) or
// 7 (15..17); null for any other pair.
const ros_table *ros_single_table(int family, int id);

// Shift-JIS tables: main, then the additions of the id (8 Macintosh, others Windows).
int ros_sjis_to(u16 code, int id);     // the character of a code, or -1
int ros_sjis_from(u16 unit, int id);   // the code of a character, or -1

// The same as flat tables (built on first use, constant after): ros_sjis_to_table by
// ros_sjis_slot of the code, ros_sjis_from_table by UTF-16 unit; ROS_SJIS_NONE where the
// search answers -1.
#define ROS_SJIS_NONE 0xFFFF
#define ROS_SJIS_TO_SLOTS (256 + 60 * 256)
const u16 *ros_sjis_to_table(int id);
const u16 *ros_sjis_from_table(int id);

// Slot of a single byte or of a pair whose first byte is a lead byte (0x81-0x9F, 0xE0-0xFC);
// -1 for other pairs.
inline int ros_sjis_slot(unsigned code)
{
    if (code < 256)
        return int(code);
    unsigned h = code >> 8;
    int lead = h >= 0x81 && h <= 0x9F ? int(h - 0x81) : h >= 0xE0 && h <= 0xFC ? int(h - 0xE0 + 31) : -1;
    return lead < 0 ? -1 : 256 + lead * 256 + int(code & 0xFF);
}

// Code page tables.
extern const ros_table ros_tab_cp1250, ros_tab_cp1251, ros_tab_cp1252, ros_tab_cp1253,
    ros_tab_cp1254, ros_tab_cp1255, ros_tab_cp1256, ros_tab_cp1257, ros_tab_cp1299, ros_tab_cp874;
extern const ros_table ros_tab_mac0, ros_tab_mac1, ros_tab_mac2, ros_tab_mac3, ros_tab_mac4,
    ros_tab_mac5, ros_tab_mac6, ros_tab_mac7, ros_tab_mac9, ros_tab_mac10, ros_tab_mac11,
    ros_tab_mac12, ros_tab_mac13, ros_tab_mac14;
extern const ros_table ros_tab_ps15, ros_tab_ps16, ros_tab_ps17;
extern const ros_table ros_tab_cp936, ros_tab_cp949, ros_tab_cp950;
extern const ros_table ros_tab_sjis_main, ros_tab_sjis_win, ros_tab_sjis_mac;
