// Localisation of the copier's status text: the printer mode, the spooler status it maps to, and
// the operator and service details turned into localised sentences.
//
// A detail is matched against patterns tried in order; a pattern matches when the detail begins
// with it.  "%s" in a pattern matches the first entry of its list that the text at that point
// begins with (no backtracking), "%d" a run of digits after blanks.  The pattern's string then
// gets the captures: "%1" to "%5" by number, "%s" and "%d" in order; a list entry is replaced by
// its own localised string (whose "%d"s take the digits the entry matched).
#include <cstring>
#include <string>
#include <vector>

#include "vrm/vrm.h"

namespace {

struct vrm_list_entry {
    const char *text;
    UINT string;
};

struct vrm_pattern {
    const char *text;
    UINT string;
    const char *lists;    // the list of each "%s", in order
};

const vrm_list_entry list_A[] = {
    {"any", 44},
    {"A1", 45},
    {"A2", 46},
    {"A3", 47},
    {"A4R", 63},
    {"A4", 48},
    {"A5R", 64},
    {"A5", 49},
    {"B2", 50},
    {"B3", 51},
    {"B4", 52},
    {"B5R", 65},
    {"B5", 53},
    {"11x17", 54},
    {"LetterR", 66},
    {"Letter", 55},
    {"Foolscap", 56},
    {"Folio", 57},
    {"Officio", 58},
    {"Legal", 59},
    {"Statement", 60},
    {"PostcardR", 67},
    {"Postcard", 61},
    {"%dx%d", 62},
    {nullptr, 0},
};
const vrm_list_entry list_B[] = {
    {"any", 44},
    {"cassette-1", 68},
    {"cassette-2", 69},
    {"cassette-3", 70},
    {"cassette-4", 71},
    {"paper-deck", 113},
    {nullptr, 0},
};
const vrm_list_entry list_C[] = {
    {"plain", 153},
    {"transparency", 119},
    {"thick2", 142},
    {"thick", 120},
    {"special2", 146},
    {"special3", 147},
    {"special", 145},
    {nullptr, 0},
};
const vrm_list_entry list_D[] = {
    {"A1", 45},
    {"A2", 46},
    {"A3", 47},
    {"A4R", 63},
    {"A4", 48},
    {"A5R", 64},
    {"A5", 49},
    {"B2", 50},
    {"B3", 51},
    {"B4", 52},
    {"B5R", 65},
    {"B5", 53},
    {"11x17", 54},
    {"letterR", 66},
    {"letter", 55},
    {"foolscap", 56},
    {"folio", 57},
    {"officio", 58},
    {"legal", 59},
    {"statement", 60},
    {"postcard", 61},
    {"LetterR", 66},
    {"Letter", 55},
    {"Foolscap", 56},
    {"Folio", 57},
    {"Officio", 58},
    {"Legal", 59},
    {"Statement", 60},
    {"Postcard", 61},
    {"%dx%d", 62},
    {nullptr, 0},
};
const vrm_list_entry list_E[] = {
    {"plain", 163},
    {"transparency", 164},
    {"thick2", 166},
    {"thick", 165},
    {"special2", 169},
    {"special3", 170},
    {"special", 167},
    {nullptr, 0},
};
const vrm_list_entry list_F[] = {
    {"any", 44},
    {"cassette-1", 68},
    {"cassette-2", 69},
    {"cassette-3", 70},
    {"cassette-4", 71},
    {"paper-deck", 113},
    {"manual-feed", 112},
    {"stack-bypass", 118},
    {nullptr, 0},
};
const vrm_list_entry list_G[] = {
    {"portrait", 72},
    {"landscape", 73},
    {nullptr, 0},
};
const vrm_list_entry list_H[] = {
    {"manual", 74},
    {"cassette", 75},
    {nullptr, 0},
};
const vrm_list_entry list_I[] = {
    {"front", 76},
    {"feeder", 77},
    {nullptr, 0},
};
const vrm_list_entry list_J[] = {
    {"C", 106},
    {"M", 107},
    {"Y", 108},
    {"K", 109},
    {"c", 110},
    {"m", 111},
    {nullptr, 0},
};
const vrm_pattern patterns[] = {
    {"warming-up", 80, ""},
    {"busy", 81, ""},
    {"start-up", 78, ""},
    {"shut-down", 79, ""},
    {"connect-printer", 82, ""},
    {"insert-cassette:any:any", 129, ""},
    {"insert-cassette:%s:any", 132, "A"},
    {"insert-cassette:any:%s", 134, "B"},
    {"insert-cassette:%s:%s", 83, "AB"},
    {"insert-cassette:%s:%s:any", 154, "AC"},
    {"insert-cassette:%s:%s:%s", 155, "ACB"},
    {"insert-size:%s:%s:any", 156, "DC"},
    {"insert-size:%s:%s:paper-deck", 149, "DC"},
    {"insert-size:%s:%s:%s", 157, "DEF"},
    {"insert-media:%s:%s:any", 158, "DC"},
    {"insert-media:%s:%s:paper-deck", 161, "DC"},
    {"insert-media:%s:%s:%s", 159, "DCF"},
    {"insert-paper:%s:%s:any:%s", 130, "DEG"},
    {"insert-paper:postcard:%s:%s:%s", 143, "CFG"},
    {"insert-paper:%s:%s:%s:%s", 84, "DEFG"},
    {"insert-paper:%s:%s:any", 131, "DE"},
    {"insert-paper:%s:%s:%s", 85, "DEF"},
    {"insert-paper", 86, ""},
    {"select-manual-feed:size:any", 133, ""},
    {"select-manual-feed:size:%s", 114, "A"},
    {"select-manual-feed:%s", 87, "H"},
    {"no-toner", 7, ""},
    {"waste-toner-full", 6, ""},
    {"no-paper", 5, ""},
    {"paper-jam:%s", 4, "F"},
    {"paper-jam", 18, ""},
    {"door-open:%s", 3, "I"},
    {"door-open", 3, ""},
    {"no-fixing-oil", 2, ""},
    {"no-id-registration", 11, ""},
    {"no-key-counter", 10, ""},
    {"power-saving", 9, ""},
    {"no-management-key", 88, ""},
    {"document-handler-alarm", 14, ""},
    {"document-handler-open", 13, ""},
    {"document-handler-jam", 12, ""},
    {"stapling-request-rejected", 19, ""},
    {"stapler-alarm", 91, ""},
    {"sorter-alarm", 90, ""},
    {"stapler-jam", 92, ""},
    {"stapler-safety", 93, ""},
    {"stapler-overload", 94, ""},
    {"no-stapler", 95, ""},
    {"no-stapler-pin", 96, ""},
    {"staple-curl-over", 97, ""},
    {"sorter-tray-full", 98, ""},
    {"sorter-paper-jagged", 99, ""},
    {"sorter-stack-curl", 100, ""},
    {"sorter-open", 16, ""},
    {"sorter-jam", 15, ""},
    {"media-setting", 101, ""},
    {"feeder-full", 102, ""},
    {"feeder-error", 103, ""},
    {"illegal-paper-length", 104, ""},
    {"no-ink:%s", 105, "J"},
    {"no-fixing-belt", 128, ""},
    {"drum-clock-failure", 128, ""},
    {"laser-temperature-failure", 128, ""},
    {"laser-scanner-failure", 128, ""},
    {"BD-failure", 128, ""},
    {"fixing-unit-failure", 128, ""},
    {"transfer-drum-failure", 128, ""},
    {"developer-unit-failure", 128, ""},
    {"counter-disconnected", 128, ""},
    {"ATR-abnormality", 128, ""},
    {"PSYNC-abnormality", 128, ""},
    {"abnormal-potential-control", 128, ""},
    {"main-motor-failure", 128, ""},
    {"lifter-failure", 128, ""},
    {"transfer-drum-motor-failure", 128, ""},
    {"reading-scanner-failure", 128, ""},
    {"communication-failure", 128, ""},
    {"document-handler-error", 128, ""},
    {"document-handler-down", 128, ""},
    {"sorter-error", 128, ""},
    {"sorter-down", 128, ""},
    {"projector-error", 128, ""},
    {"projector-down", 128, ""},
    {"empty-duplexer", 135, ""},
};

const vrm_list_entry *list_of(char c)
{
    static const vrm_list_entry *const all[] = {list_A, list_B, list_C, list_D, list_E,
                                                list_F, list_G, list_H, list_I, list_J};
    return c >= 'A' && c <= 'J' ? all[c - 'A'] : nullptr;
}

const size_t scratch_limit = 2048;

// Fills a localised string: "%1".."%5" by number, "%s"/"%d" in order; other text as it stands.
std::string fill(const std::string &text, const std::vector<std::string> &caps)
{
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < text.size() && out.size() < scratch_limit; i++) {
        char c = text[i], d = i + 1 < text.size() ? text[i + 1] : 0;
        if (c == '%' && d >= '1' && d <= '5') {
            if ((size_t)(d - '1') < caps.size())
                out += caps[(size_t)(d - '1')];
            i++;
        } else if (c == '%' && (d == 's' || d == 'd')) {
            if (next < caps.size())
                out += caps[next++];
            i++;
        } else {
            out += c;
        }
    }
    return out.substr(0, scratch_limit);
}

bool match(const char *pat, const char *lists, const char *text, size_t *used, std::vector<std::string> *caps);

// Matches one list entry at text: its localised string with the entry's own digits filled in.
bool match_entry(const vrm_list_entry &e, const char *text, size_t *used, std::string *out)
{
    std::vector<std::string> digits;
    if (!match(e.text, "", text, used, &digits))
        return false;
    *out = fill(vrm_string(e.string), digits);
    return true;
}

bool match(const char *pat, const char *lists, const char *text, size_t *used, std::vector<std::string> *caps)
{
    const char *t = text;
    for (const char *p = pat; *p; p++) {
        if (p[0] == '%' && p[1] == 's') {
            const vrm_list_entry *l = list_of(*lists ? *lists++ : 0);
            size_t n = 0;
            std::string loc;
            while (l && l->text && !match_entry(*l, t, &n, &loc))
                l++;
            if (!l || !l->text)
                return false;
            caps->push_back(loc);
            t += n;
            p++;
        } else if (p[0] == '%' && p[1] == 'd') {
            while (*t == ' ' || *t == '\t')
                t++;
            const char *s = t;
            while (*t >= '0' && *t <= '9' && t - s < 16)
                t++;
            if (t == s)
                return false;
            caps->push_back(std::string(s, t));
            p++;
        } else if (*t++ != *p) {
            return false;
        }
    }
    *used = (size_t)(t - text);
    return true;
}

std::string first_line(const char *s, size_t limit)
{
    size_t n = 0;
    while (s[n] && s[n] != '\n' && s[n] != '\r' && n < limit)
        n++;
    return std::string(s, n);
}

// The value after the last occurrence of key, blanks skipped; null when the key is missing.
const char *value_after(const char *text, const char *key)
{
    const char *last = nullptr;
    for (const char *p = text; (p = strstr(p, key)); p++)
        last = p;
    if (!last)
        return nullptr;
    last += strlen(key);
    while (*last == ' ' || *last == '\t')
        last++;
    return last;
}

int word_index(const char *value, const char *const *words, int count)
{
    if (!value)
        return 0;
    for (int i = 0; i < count; i++)
        if (!strncmp(value, words[i], strlen(words[i])))
            return i + 1;
    return 0;
}

}  // namespace

int vrm_printer_mode(const char *text)
{
    static const char *const words[] = {"none", "idle", "printing", "scanning", "wait", "operator", "service"};
    if (!text || !*text)
        return VRM_MODE_NONE;
    return word_index(value_after(text, "printer-mode:"), words, 7);
}

int vrm_wait_detail(const char *text)
{
    static const char *const words[] = {"none", "warming-up", "busy"};
    return word_index(text ? value_after(text, "wait-detail:") : nullptr, words, 3);
}

DWORD vrm_printer_status(int mode, int wait)
{
    switch (mode) {
    case VRM_MODE_PRINTING: return PRINTER_STATUS_PRINTING;
    case VRM_MODE_SCANNING: return PRINTER_STATUS_BUSY;
    case VRM_MODE_WAIT:
        return wait == VRM_WAIT_WARMING_UP ? PRINTER_STATUS_WARMING_UP
               : wait == VRM_WAIT_BUSY     ? PRINTER_STATUS_BUSY
                                           : PRINTER_STATUS_WAITING;
    case VRM_MODE_OPERATOR: return PRINTER_STATUS_USER_INTERVENTION | PRINTER_STATUS_ERROR;
    case VRM_MODE_SERVICE: return PRINTER_STATUS_ERROR;
    default: return 0;
    }
}

std::string vrm_localise_status(const char *value)
{
    for (const vrm_pattern &p : patterns) {
        std::vector<std::string> caps;
        size_t used = 0;
        if (match(p.text, p.lists, value, &used, &caps))
            return first_line(fill(vrm_string(p.string), caps).c_str(), 511);
    }
    return first_line(value, 511);
}

std::string vrm_status_detail_text(const char *status, const char *key)
{
    const char *v = status ? value_after(status, key) : nullptr;
    return v ? vrm_localise_status(v) : first_line(vrm_string(128).c_str(), 511);
}
