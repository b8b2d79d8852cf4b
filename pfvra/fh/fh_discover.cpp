// Windows font discovery: the "[font]"/"[eudc]" file layer, locating font files in the font
// folders, and matching a family against the name tables of TrueType files and collections.
//
// Outside input: font names come from scripts, file names from the registry and WIN.INI, and
// the font files themselves are read here.  Every name is built in a bounded buffer (a name that
// does not fit is not found), every table read is checked against the file's size, and the name
// table is read whole only up to a bounded size.
#include "pfvra/fh/fh_discover.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/ros/ros.h"
#include "platform/win32/win32.h"

#define WINDIR_MAX 64
#define NAME_TABLE_MAX (4u << 20)     // larger name tables are not read
#define DIRECTORY_RECORDS 50          // table records examined per font
#define COLLECTION_FONTS_MAX 1024
#define FAMILY_COMPARE_MAX 32
#define NO_SCORE 1000000
#define ERR_NO_LAYER 601016           // no layer takes the name in that mode

static const char *const fonts_key_nt = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";
static const char *const fonts_key_9x = "Software\\Microsoft\\Windows\\CurrentVersion\\Fonts";
static const char *const substitutes_key = "Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes";

// ---- Font folders ----

static struct {
    int found;
    char windir[WINDIR_MAX + 1];   // empty when the Windows folder is unknown or too long
    int has_fonts;                 // its "fonts" folder exists
} folders;

// ---- Descriptions resolved in this session ----
//
// Resolving a description asks WIN.INI, walks the registry's Fonts key and reads the name tables
// of the files it names, and a script that sets the same font at several sizes asks again for each.
// The answers (a path, or none) are kept until the layer is reset, which the font handler does at
// every start of the library (the port monitor starts it for each job), as the font folders are;
// the code page is part of the question, since it decides how a family compares with the files'
// names.  A description too long for a slot is not kept, nor an answer that an error cut short;
// when every slot is taken the oldest goes.
#define RESOLVED_SLOTS 16

struct resolved_name {
    UINT acp;
    int found;
    char description[FONT_NAME_LEN];
    char path[FONT_NAME_LEN];
};

static struct {
    resolved_name slots[RESOLVED_SLOTS];
    i32 count, next;
} resolved;

void font_layer_reset(void)
{
    folders = {};
    resolved.count = resolved.next = 0;
}

static const resolved_name *resolved_find(const char *rest)
{
    UINT acp = GetACP();
    for (i32 i = 0; i < resolved.count; i++)
        if (resolved.slots[i].acp == acp && strcmp(resolved.slots[i].description, rest) == 0)
            return &resolved.slots[i];
    return nullptr;
}

static void resolved_keep(const char *rest, int found, const char *path)
{
    size_t n = strlen(rest);
    if (n >= FONT_NAME_LEN)
        return;
    resolved_name &r = resolved.slots[resolved.next];
    resolved.next = (resolved.next + 1) % RESOLVED_SLOTS;
    if (resolved.count < RESOLVED_SLOTS)
        resolved.count++;
    r.acp = GetACP();
    r.found = found;
    memcpy(r.description, rest, n + 1);
    if (found)
        memcpy(r.path, path, FONT_NAME_LEN);
}

static bool is_file(const char *path)
{
    DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

static void find_folders(void)
{
    if (folders.found)
        return;
    folders.found = 1;
    char dir[WINDIR_MAX + 2];
    UINT n = GetWindowsDirectoryA(dir, sizeof dir);
    if (n == 0 || n > WINDIR_MAX)
        return;
    memcpy(folders.windir, dir, n + 1);
    char fonts[WINDIR_MAX + 8];
    snprintf(fonts, sizeof fonts, "%s\\fonts", folders.windir);
    DWORD a = GetFileAttributesA(fonts);
    folders.has_fonts = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// dir + "\" + sub + "\" + name into out when it fits and names an existing file.
static bool try_path(char *out, const char *dir, size_t dir_len, const char *sub, const char *name)
{
    int n = snprintf(out, FONT_NAME_LEN, "%.*s\\%s\\%s", (int)dir_len, dir, sub, name);
    return n > 0 && n < FONT_NAME_LEN && is_file(out);
}

int font_file_locate(char name[FONT_NAME_LEN])
{
    if (strchr(name, '\\') || strchr(name, '/'))
        return 1;
    if (!name[0])
        return 0;
    find_folders();
    const char *w = folders.windir;
    size_t len = strlen(w);
    char path[FONT_NAME_LEN];
    bool found = len && ((folders.has_fonts && try_path(path, w, len, "fonts", name)) ||
                         try_path(path, w, len, "system", name));
    for (size_t up = len; !found && up > 0;) {
        while (up > 0 && w[up - 1] != '\\')
            up--;
        if (up == 0)
            break;
        up--;   // the folder above, without its backslash
        found = try_path(path, w, up, "fonts", name);
    }
    if (found)
        memcpy(name, path, strlen(path) + 1);
    return found;
}

// ---- Reading font files ----

struct font_reader {
    HANDLE h;
    u32 size;
};

static bool reader_open(font_reader *r, const char *path)
{
    r->h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (r->h == INVALID_HANDLE_VALUE)
        return false;
    DWORD high = 0;
    DWORD low = GetFileSize(r->h, &high);
    r->size = high || low > 0x7FFFFFFFu ? 0x7FFFFFFFu : low;
    return true;
}

static bool reader_read(const font_reader *r, u32 offset, void *buf, u32 n)
{
    if (offset > r->size || n > r->size - offset)
        return false;
    if (SetFilePointer(r->h, (LONG)offset, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return false;
    DWORD done = 0;
    return ReadFile(r->h, buf, n, &done, nullptr) && done == n;
}

static u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
static u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

int font_file_resolve(char name[FONT_NAME_LEN])
{
    if (!font_file_locate(name))
        return 0;
    size_t len = strlen(name);
    if (len < 4 || strcasecmp(name + len - 4, ".FOT") != 0)
        return 1;
    font_reader r;
    if (!reader_open(&r, name))
        return 0;
    char inner[FONT_NAME_LEN] = {};
    bool ok = reader_read(&r, 1024, inner, FONT_NAME_LEN - 1) || reader_read(&r, 1024, inner, r.size - 1024);
    CloseHandle(r.h);
    if (!ok || !inner[0])
        return 0;
    memcpy(name, inner, FONT_NAME_LEN);
    return font_file_locate(name);
}

struct table_ref {
    u32 offset, length;
};

struct font_tables {
    table_ref head, name, os2;
};

// The table directory of the font at `offset` (at most its first 50 records).
static bool read_directory(const font_reader *r, u32 offset, font_tables *t)
{
    u8 hdr[12];
    *t = {};
    if (!reader_read(r, offset, hdr, sizeof hdr))
        return false;
    u32 count = be16(hdr + 4);
    if (count > DIRECTORY_RECORDS)
        count = DIRECTORY_RECORDS;
    u8 rec[16 * DIRECTORY_RECORDS];
    if (!reader_read(r, offset + 12, rec, 16 * count))
        return false;
    for (u32 i = 0; i < count; i++) {
        const u8 *p = rec + 16 * i;
        table_ref ref = {be32(p + 8), be32(p + 12)};
        if (memcmp(p, "head", 4) == 0)
            t->head = ref;
        else if (memcmp(p, "name", 4) == 0)
            t->name = ref;
        else if (memcmp(p, "OS/2", 4) == 0)
            t->os2 = ref;
    }
    return true;
}

// The family in UTF-16 as the ANSI code page reads it.
static i32 family_utf16(const char *family, u16 *out, i32 room)
{
    int number = 0, fam = 0, id = 0;
    ros_local_encoding((int)GetACP(), &number, &fam, &id);
    int count = room;
    ROS_convert_to_UNICODE(family, room, (int)strlen(family), fam, id, &count, out);
    return count;
}

// A Windows record compares as UTF-16 over the longer of the two lengths (at most 32 units), any
// record as bytes over the longer of the two lengths (at most 32): past its end a text reads 0.
static bool record_matches(const u8 *text, u32 length, u16 platform, const char *family, const u16 *wide,
                           i32 wide_len)
{
    if (platform == 3) {
        i32 units = (i32)(length / 2);
        i32 n = wide_len > units ? wide_len : units;
        n = n > FAMILY_COMPARE_MAX ? FAMILY_COMPARE_MAX : n;
        bool same = true;
        for (i32 i = 0; i < n && same; i++)
            same = (i < wide_len ? wide[i] : 0) == (i < units ? be16(text + 2 * i) : 0);
        if (same)
            return true;
    }
    u32 flen = (u32)strlen(family);
    u32 n = length > flen ? length : flen;
    n = n > FAMILY_COMPARE_MAX ? FAMILY_COMPARE_MAX : n;
    for (u32 i = 0; i < n; i++)
        if ((i < length ? text[i] : 0) != (u8)(i < flen ? family[i] : 0))
            return false;
    return true;
}

enum { NO_MATCH, MATCH, STOP };

// Walks the family-name records (name id 1) of one name table; a record that runs past the table
// stops the search in this file.
static int name_table_matches(const u8 *t, u32 len, const char *family, const u16 *wide, i32 wide_len)
{
    if (len < 6)
        return STOP;
    u32 count = be16(t + 2), strings = be16(t + 4);
    for (u32 i = 0; i < count; i++) {
        if (6 + 12 * (i + 1) > len)
            return STOP;
        const u8 *rec = t + 6 + 12 * i;
        if (be16(rec + 6) != 1)
            continue;
        u32 length = be16(rec + 8), at = strings + be16(rec + 10);
        if (at > len || length > len - at)
            return STOP;
        if (record_matches(t + at, length, be16(rec), family, wide, wide_len))
            return MATCH;
    }
    return NO_MATCH;
}

// Weight and italic flag: from "OS/2" (weight class, selection bits 0 italic and 5 bold), else
// from the style bits of "head".
static void weight_and_italic(const font_reader *r, const font_tables *t, i32 *weight, i32 *italic)
{
    u8 b[64];
    if (t->os2.length >= 64 && reader_read(r, t->os2.offset, b, 64)) {
        i32 w = be16(b + 4);
        u16 sel = be16(b + 62);
        *italic = sel & 1;
        *weight = w >= 100 && w <= 900 ? w : (sel & 0x20) ? 700 : 400;
        return;
    }
    u16 style = t->head.length >= 46 && reader_read(r, t->head.offset, b, 46) ? be16(b + 44) : 0;
    *italic = (style >> 1) & 1;
    *weight = style & 1 ? 700 : 400;
}

// One font of a file: MATCH (weight and italic set), NO_MATCH, or STOP for the whole file.
static int match_font(const font_reader *r, u32 offset, const char *family, const u16 *wide, i32 wide_len,
                      i32 *weight, i32 *italic)
{
    font_tables t;
    if (!read_directory(r, offset, &t) || !t.head.length || !t.name.length)
        return STOP;
    if (t.name.length > NAME_TABLE_MAX)
        return NO_MATCH;
    u8 *table = (u8 *)lib_alloc(t.name.length);
    if (!table)
        return err_no_memory(), STOP;
    int m = reader_read(r, t.name.offset, table, t.name.length)
                ? name_table_matches(table, t.name.length, family, wide, wide_len)
                : STOP;
    lib_free(table);
    if (m == MATCH)
        weight_and_italic(r, &t, weight, italic);
    return m;
}

int font_file_match(const char *path, const char *family, i32 *weight, i32 *italic)
{
    font_reader r;
    if (!reader_open(&r, path))
        return 0;
    u16 wide[FAMILY_COMPARE_MAX + 1];
    i32 wide_len = family_utf16(family, wide, FAMILY_COMPARE_MAX + 1);
    u8 hdr[12];
    int result = NO_MATCH;
    if (reader_read(&r, 0, hdr, sizeof hdr)) {
        bool collection = memcmp(hdr, "ttcf", 4) == 0;
        u32 fonts = collection ? be32(hdr + 8) : 1;
        if (fonts > COLLECTION_FONTS_MAX)
            fonts = COLLECTION_FONTS_MAX;
        for (u32 i = 0; i < fonts && result == NO_MATCH; i++) {
            u8 off[4] = {0, 0, 0, 0};
            if (collection && !reader_read(&r, 12 + 4 * i, off, 4))
                break;
            result = match_font(&r, be32(off), family, wide, wide_len, weight, italic);
        }
    }
    CloseHandle(r.h);
    return result == MATCH;
}

// ---- Names ----

int font_name_property(const char *text, const char *name, char *out, i32 size)
{
    size_t want = strlen(name);
    for (const char *p = text; *p;) {
        while (*p == ' ')
            p++;
        const char *key = p;
        while (*p && *p != '=' && *p != ';')
            p++;
        const char *key_end = p;
        while (key_end > key && key_end[-1] == ' ')
            key_end--;
        if (*p == '=') {
            const char *v = p + 1;
            while (*v == ' ')
                v++;
            if (*v == '@')
                v++;
            p = v;
            while (*p && *p != ';')
                p++;
            const char *v_end = p;
            while (v_end > v && v_end[-1] == ' ')
                v_end--;
            if ((size_t)(key_end - key) == want && strncmp(key, name, want) == 0) {
                size_t n = (size_t)(v_end - v);
                if (size <= 0)
                    return 1;
                n = n < (size_t)size - 1 ? n : (size_t)size - 1;
                memcpy(out, v, n);
                out[n] = 0;
                return 1;
            }
        }
        if (*p == ';')
            p++;
    }
    return 0;
}

static i32 property_int(const char *text, const char *name, i32 dflt)
{
    char v[32];
    if (!font_name_property(text, name, v, sizeof v))
        return dflt;
    long n = strtol(v, nullptr, 10);
    return n > 100000 ? 100000 : n < -100000 ? -100000 : (i32)n;
}

static bool ends_with_ttc(const char *file)
{
    size_t n = strlen(file);
    return n >= 4 && strcasecmp(file + n - 4, ".TTC") == 0;
}

// ---- The registry's Fonts key ----

static HKEY open_fonts_key(void)
{
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, fonts_key_nt, 0, KEY_READ, &k) == ERROR_SUCCESS)
        return k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, fonts_key_9x, 0, KEY_READ, &k) == ERROR_SUCCESS)
        return k;
    return nullptr;
}

// A string value into out (FONT_NAME_LEN bytes); false when missing, not a string or too long.
static bool query_string(HKEY k, const char *value, char *out)
{
    DWORD type = 0, size = FONT_NAME_LEN - 1;
    if (RegQueryValueExA(k, value, nullptr, &type, (BYTE *)out, &size) != ERROR_SUCCESS || type != REG_SZ)
        return false;
    out[size] = 0;
    return out[0] != 0;
}

// Visits the string values of a key; the visitor answers true to stop.  Values whose name or data
// do not fit the buffers are passed over.
template <class Visit>
static void each_string_value(HKEY k, Visit visit)
{
    char name[256], data[FONT_NAME_LEN];
    for (DWORD i = 0;; i++) {
        DWORD name_len = sizeof name, size = sizeof data - 1, type = 0;
        LONG e = RegEnumValueA(k, i, name, &name_len, nullptr, &type, (BYTE *)data, &size);
        if (e == ERROR_MORE_DATA)
            continue;
        if (e != ERROR_SUCCESS)
            return;
        data[size] = 0;
        if (type == REG_SZ && visit(name, data))
            return;
    }
}

// The installed file of the best font of a family: the lowest score |Δitalic| × 2000 + |Δweight|.
// An entry whose file cannot be found is passed over (it does not end the search).
static bool family_search(HKEY k, const char *family, i32 weight, i32 italic, char *path)
{
    size_t word = strcspn(family, " ");
    size_t n = word < 2 ? word : 2;
    char prefix[3] = {};
    for (size_t i = 0; i < n; i++)
        prefix[i] = (char)tolower((unsigned char)family[i]);
    i64 best = NO_SCORE;
    each_string_value(k, [&](const char *value, const char *data) {
        if (!strstr(value, "(TrueType)"))
            return false;
        if (!ends_with_ttc(data)) {
            char lower[256];
            size_t i = 0;
            for (; value[i] && i < sizeof lower - 1; i++)
                lower[i] = (char)tolower((unsigned char)value[i]);
            lower[i] = 0;
            if (!strstr(lower, prefix))
                return false;
        }
        char file[FONT_NAME_LEN];
        i32 w = 0, it = 0;
        memcpy(file, data, FONT_NAME_LEN);
        if (!font_file_resolve(file) || !font_file_match(file, family, &w, &it))
            return false;
        i64 score = llabs((i64)italic - it) * 2000 + llabs((i64)weight - w);
        if (score < best) {
            best = score;
            memcpy(path, file, FONT_NAME_LEN);
        }
        return score == 0;
    });
    return best < NO_SCORE;
}

// A face: its value under one of the four usual suffixes, else a collection whose value name
// holds the face, else a collection that holds a font of that family.
static bool face_search(HKEY k, const char *face, char *path)
{
    static const char *const suffixes[] = {" (TrueType)", " (True Type)", " Regular (TrueType)",
                                           " Regular (True Type)"};
    char value[FONT_NAME_LEN];
    for (const char *s : suffixes) {
        int n = snprintf(value, sizeof value, "%s%s", face, s);
        if (n > 0 && n < (int)sizeof value && query_string(k, value, path))
            return font_file_resolve(path);
    }
    bool found = false;
    each_string_value(k, [&](const char *name, const char *data) {
        if (!ends_with_ttc(data) || !strstr(name, face))
            return false;
        memcpy(path, data, FONT_NAME_LEN);
        return found = true;
    });
    if (found)
        return font_file_resolve(path);
    each_string_value(k, [&](const char *, const char *data) {
        i32 w, it;
        if (!ends_with_ttc(data))
            return false;
        memcpy(path, data, FONT_NAME_LEN);
        return found = font_file_resolve(path) && font_file_match(path, face, &w, &it);
    });
    return found;
}

// A "[font]" description (the text after the prefix) to the path of a file; false when it cannot
// be resolved.
static bool resolve_description(const char *rest, char *path)
{
    char key[FONT_NAME_LEN];
    int n = snprintf(key, sizeof key, "%s (TrueType)", rest);
    if (n > 0 && n < (int)sizeof key && GetProfileStringA("Fonts", key, "", path, FONT_NAME_LEN) > 0)
        return font_file_resolve(path);
    HKEY k = open_fonts_key();
    if (!k)
        return false;
    char family[FONT_NAME_LEN];
    i32 weight = property_int(rest, "weight", 400), italic = property_int(rest, "italic", 0);
    bool found = font_name_property(rest, "family", family, sizeof family)
                     ? family_search(k, family, weight, italic, path)
                     : face_search(k, rest, path);
    RegCloseKey(k);
    return found;
}

// The substitute the machine names for a face or family that is not installed, without its
// character set (", 0"); false when there is none.
static bool substitute(const char *face, char *out)
{
    HKEY k;
    bool found = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, substitutes_key, 0, KEY_READ, &k) == ERROR_SUCCESS) {
        found = query_string(k, face, out);
        RegCloseKey(k);
    }
    if (!found)
        found = GetProfileStringA("FontSubstitutes", face, "", out, FONT_NAME_LEN) > 0;
    if (!found)
        return false;
    out[strcspn(out, ",")] = 0;
    size_t len = strlen(out);
    while (len > 0 && out[len - 1] == ' ')
        out[--len] = 0;
    return len > 0 && strcasecmp(out, face) != 0;
}

// The description as it stands, else with its face (or family) replaced by the substitute.
static bool resolve_font(const char *rest, char *path)
{
    if (resolve_description(rest, path))
        return true;
    char family[FONT_NAME_LEN], sub[FONT_NAME_LEN], other[FONT_NAME_LEN];
    bool has_family = font_name_property(rest, "family", family, sizeof family);
    if (!substitute(has_family ? family : rest, sub))
        return false;
    int n = has_family ? snprintf(other, sizeof other, "family=%s;weight=%d;italic=%d", sub,
                                  property_int(rest, "weight", 400), property_int(rest, "italic", 0))
                       : snprintf(other, sizeof other, "%s", sub);
    return n > 0 && n < (int)sizeof other && resolve_description(other, path);
}

// "[eudc]": the font of the ANSI code page's EUDC key under the current user, named by the face
// (or family) or else the system default.  A bare file name is looked for in the font folders.
static stream *open_eudc(layer *l, const char *rest, const char *mode)
{
    const char *key;
    switch (GetACP()) {
    case 932: key = "EUDC\\932"; break;
    case 936: key = "EUDC\\936"; break;
    case 949: key = "EUDC\\949"; break;
    case 950: key = "EUDC\\950"; break;
    default: return nullptr;
    }
    char face[FONT_NAME_LEN], file[FONT_NAME_LEN];
    if (!font_name_property(rest, "family", face, sizeof face))
        snprintf(face, sizeof face, "%s", rest);
    HKEY k;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return nullptr;
    bool found = query_string(k, face, file) || query_string(k, "SystemDefaultEUDCFont", file);
    RegCloseKey(k);
    if (!found)
        return nullptr;
    char located[FONT_NAME_LEN];
    memcpy(located, file, sizeof located);
    return layer_pass(l, font_file_locate(located) ? located : file, mode);
}

// Font names are for reading: a font file is never written through them.
static stream *font_open(layer *l, const char *name, const char *mode)
{
    bool font = strncmp(name, "[font]", 6) == 0, eudc = strncmp(name, "[eudc]", 6) == 0;
    if (!font && !eudc)
        return layer_pass(l, name, mode);
    if (strcmp(mode, "r") != 0 && strcmp(mode, "rb") != 0)
        return err_issue_s(ERR_NO_LAYER, name), nullptr;
    const char *rest = name + 6;
    if (*rest == '@')
        rest++;
    if (eudc)
        return open_eudc(l, rest, mode);
    if (const resolved_name *r = resolved_find(rest))
        return layer_pass(l, r->found ? r->path : name, mode);
    char path[FONT_NAME_LEN];
    int found = resolve_font(rest, path);
    if (!err_pending())   // an answer cut short (no memory for a name table) is asked again
        resolved_keep(rest, found, path);
    return layer_pass(l, found ? path : name, mode);
}

const file_ops font_layer_ops = {font_open, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, layer_pass_temp};
