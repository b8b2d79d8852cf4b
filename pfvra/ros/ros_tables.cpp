// Table lookup and the directory of the code-page tables; the library's string encodings.
#include "pfvra/ros/ros_private.h"

// Last range of ranges[lo..hi] whose first key is <= key, then a test that key lies inside it.
static int search(u16 key, const ros_range *ranges, int lo, int hi)
{
    int found = -1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (ranges[mid].first <= key) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (found < 0)
        return -1;
    const ros_range &r = ranges[found];
    unsigned off = unsigned(key) - r.first;
    return off < r.count ? int(r.value + off) : -1;
}

// At most 16 probes for the largest table.
int ros_range_search(u16 key, const ros_range *ranges, int count)
{
    return search(key, ranges, 0, count - 1);
}

// The range holding key starts in key's high byte or is the last one before it.
static int indexed(u16 key, const ros_range *ranges, const u16 *index)
{
    if (!ranges)
        return -1;
    unsigned h = key >> 8;
    return search(key, ranges, index[h] > 0 ? index[h] - 1 : 0, int(index[h + 1]) - 1);
}

int ros_lookup_to(const ros_table &t, u16 code) { return indexed(code, t.to, t.to_index); }
int ros_lookup_from(const ros_table &t, u16 unit) { return indexed(unit, t.from, t.from_index); }

const ros_table *ros_single_table(int family, int id)
{
    static const ros_table *const windows[] = {&ros_tab_cp1250, &ros_tab_cp1251, &ros_tab_cp1252,
        &ros_tab_cp1253, &ros_tab_cp1254, &ros_tab_cp1255, &ros_tab_cp1256, &ros_tab_cp1257};
    static const ros_table *const mac[] = {&ros_tab_mac0, &ros_tab_mac1, &ros_tab_mac2,
        &ros_tab_mac3, &ros_tab_mac4, &ros_tab_mac5, &ros_tab_mac6, &ros_tab_mac7, nullptr,
        &ros_tab_mac9, &ros_tab_mac10, &ros_tab_mac11, &ros_tab_mac12, &ros_tab_mac13,
        &ros_tab_mac14};
    switch (family) {
    case ROS_WINDOWS:
        if (id >= 1250 && id <= 1257)
            return windows[id - 1250];
        if (id == 1299)
            return &ros_tab_cp1299;
        return id == 874 ? &ros_tab_cp874 : nullptr;
    case ROS_MAC:
        return id >= 0 && id <= 14 ? mac[id] : nullptr;
    case ROS_POSTSCRIPT:
        if (id == 15)
            return &ros_tab_ps15;
        if (id == 16)
            return &ros_tab_ps16;
        return id == 17 ? &ros_tab_ps17 : nullptr;
    }
    return nullptr;
}

// C0 controls and DEL are common to every Shift-JIS variant; the Macintosh additions carry none,
// so they are passed through here rather than turned into U+FFFD.
static bool is_control(unsigned c) { return c < 0x20 || c == 0x7F; }

// Main table first, then the additions of the id; `to` picks the direction.
static int sjis_search(u16 key, int id, bool to)
{
    const ros_table &main = ros_tab_sjis_main, &add = id == 8 ? ros_tab_sjis_mac : ros_tab_sjis_win;
    int v = to ? ros_lookup_to(main, key) : ros_lookup_from(main, key);
    if (v < 0)
        v = to ? ros_lookup_to(add, key) : ros_lookup_from(add, key);
    return v < 0 && is_control(key) ? key : v;
}

// The same searches spread out once into flat tables, one set per variant (Windows, Macintosh),
// on first use: every single byte and every pair of a lead byte (0x81-0x9F, 0xE0-0xFC) with any
// second byte on the decoding side (31 KB), every UTF-16 unit on the encoding side (128 KB).
// 0xFFFF marks "none": no code decodes to U+FFFF and no lead byte is 0xFF.
namespace {

const u16 NONE = ROS_SJIS_NONE;

struct sjis_flat {
    u16 to[ROS_SJIS_TO_SLOTS];
    u16 from[65536];
};

const sjis_flat &flat_of(int id)
{
    static sjis_flat tables[2];
    auto fill = [](int variant_id) {
        sjis_flat &t = tables[variant_id == 8];
        for (unsigned k = 0; k < 65536; k++) {
            int v = sjis_search(u16(k), variant_id, false);
            t.from[k] = v < 0 ? NONE : u16(v);
            int slot = ros_sjis_slot(k);
            if (slot >= 0) {
                v = sjis_search(u16(k), variant_id, true);
                t.to[slot] = v < 0 ? NONE : u16(v);
            }
        }
        return &t;
    };
    static const sjis_flat *const win = fill(0);
    if (id != 8)
        return *win;
    static const sjis_flat *const mac = fill(8);
    return *mac;
}

}  // namespace

const u16 *ros_sjis_to_table(int id) { return flat_of(id).to; }
const u16 *ros_sjis_from_table(int id) { return flat_of(id).from; }

int ros_sjis_to(u16 code, int id)
{
    int slot = ros_sjis_slot(code);
    if (slot < 0)
        return sjis_search(code, id, true);
    u16 v = flat_of(id).to[slot];
    return v == NONE ? -1 : v;
}

int ros_sjis_from(u16 unit, int id)
{
    u16 v = flat_of(id).from[unit];
    return v == NONE ? -1 : v;
}

// ---------------------------------------------------------------- string encodings

struct string_encoding {
    const char *name;
    i16 family;
    i16 id;
};

static const string_encoding encodings[ROS_STRING_ENCODINGS] = {
    {nullptr, 1, 0}, {"Unicode", 1, 0},
    {"win_1250", 3, 1250}, {"win_1251", 3, 1251}, {"win_1252", 3, 1252}, {"win_1253", 3, 1253},
    {"win_1254", 3, 1254}, {"win_1255", 3, 1255}, {"win_1256", 3, 1256}, {"win_1257", 3, 1257},
    {"win_Shift_JIS", 5, 0}, {"win_Chinese_trad", 3, 950},
    {"mac_Arabic", 4, 0}, {"mac_European", 4, 1}, {"mac_Croatian", 4, 2},
    {"mac_Cyrillic", 4, 3}, {"mac_Greek", 4, 5}, {"mac_Hebrew", 4, 6}, {"mac_Icelandic", 4, 7},
    {"mac_Japanese", 4, 8}, {"mac_Roman", 4, 9}, {"mac_Romanian", 4, 10}, {"mac_Thai", 4, 12},
    {"mac_Turkish", 4, 13}, {"mac_Ukrainian", 4, 14},
    {"ps_Standard", 7, 15}, {"ps_Symbol", 7, 16}, {"ps_ZapfDingbats", 7, 17},
    {"Dingbats", 4, 4}, {"Symbol", 4, 11}, {"Wingdings", 3, 1299}, {"Euc", 8, 0},
    {"win_Chinese_simp", 3, 936}, {"win_Korean", 3, 949}, {"win_Thai", 3, 874},
};

int ros_string_encoding_pair(int n, int *family, int *id)
{
    if (n < 0 || n >= ROS_STRING_ENCODINGS)
        return 0;
    *family = encodings[n].family;
    *id = encodings[n].id;
    return 1;
}

const char *ros_string_encoding_name(int n)
{
    return n >= 0 && n < ROS_STRING_ENCODINGS ? encodings[n].name : nullptr;
}

int ros_local_encoding(int code_page, int *number, int *family, int *id)
{
    static const struct { i16 code_page, number; } by_page[] = {
        {874, 34}, {932, 10}, {936, 32}, {949, 33}, {950, 11}, {1250, 2}, {1251, 3}, {1252, 4},
        {1253, 5}, {1254, 6}, {1255, 7}, {1256, 8}, {1257, 9}};
    int n = 4;
    for (const auto &row : by_page)
        if (row.code_page == code_page)
            n = row.number;
    *number = n;
    return ros_string_encoding_pair(n, family, id);
}
