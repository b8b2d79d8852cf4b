// The call-script replayer.
#include "platform/ddi/ddi_replay.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/w32_base.h"

namespace {

// Reads a line-based script of printer driver calls and replays it against a driver, standing in
// for the graphics engine that would normally make those calls. Parsing turns a line into words
// and the words into one checked op; running walks the ops in order and dispatches on their kind.
// One engine object lives for a whole run and carries the open printer, device, surface, brush,
// clip, font and named bitmaps from call to call, so a script must enable the device before it
// draws. Driver answers land in one shared slot that an expect line compares with a number. The
// first error ends the run, after which teardown still takes place.
enum op_kind { OP_PRINTER, OP_DEVMODE, OP_ENABLE, OP_RESET, OP_STARTDOC, OP_STARTPAGE, OP_SENDPAGE, OP_ENDDOC,
               OP_ESCAPE, OP_PASSTHROUGH, OP_CANCEL, OP_DISABLE, OP_EXPECT, OP_BRUSH, OP_CLIP, OP_FILL, OP_RECT,
               OP_STROKE, OP_PAINT, OP_ELLIPSE, OP_GRADIENT, OP_BITMAP, OP_XLATE, OP_BLIT, OP_COPYBITS,
               OP_STRETCH, OP_FONT, OP_FONTFILE, OP_TEXT };

// One checked script line. The parser settles counts and ranges before an op is stored, so the
// runner indexes nums and names without repeating those tests; loosening a check in parse_op means
// adding one in ddi_script_run.
struct op {
    op_kind kind;
    int line;
    // The meaning depends on the kind: a mix, ROP4, escape code, expected answer, font size, solid
    // colour, hatch style, or the abort flag of enddoc.
    long number;
    std::string text;
    // Rectangles are held as left, top, right, bottom and come first. Points follow them, source
    // before mask. A stroke starts with its width instead, and a complex or outline clip with one
    // extra number ahead of its rectangles.
    std::vector<long> nums;
    std::vector<std::pair<int, std::string>> fields;  // devmode: key index, value
    std::vector<std::string> names;                   // bitmaps a call names; font options
    std::string bytes;                                // bitmap data, font file
};

// Device-mode fields: byte offset in the 220-byte public part followed by the 1668-byte private
// part, kind (h 16-bit, d 32-bit, s narrow text, w wide text), size of a text, dmFields bit.
struct field {
    const char *key;
    uint32_t offset;
    char kind;
    uint32_t size;
    uint32_t bit;
};

const uint32_t P = 220;  // the private part's start
// An op stores an index into this table rather than a pointer or a key, and parse_op and the
// runner both resolve it here. A bit of 0 marks an entry that leaves dmFields alone. The "fields"
// entry writes dmFields itself, so given after other keys it replaces the bits they have set.
const field fields_table[] = {
    {"fields", 72, 'd', 0, 0},
    {"orientation", 76, 'h', 0, DM_ORIENTATION},
    {"papersize", 78, 'h', 0, DM_PAPERSIZE},
    {"paperlength", 80, 'h', 0, DM_PAPERLENGTH},
    {"paperwidth", 82, 'h', 0, DM_PAPERWIDTH},
    {"scale", 84, 'h', 0, DM_SCALE},
    {"copies", 86, 'h', 0, DM_COPIES},
    {"source", 88, 'h', 0, DM_DEFAULTSOURCE},
    {"quality", 90, 'h', 0, DM_PRINTQUALITY},
    {"color", 92, 'h', 0, DM_COLOR},
    {"duplex", 94, 'h', 0, DM_DUPLEX},
    {"yresolution", 96, 'h', 0, DM_YRESOLUTION},
    {"formname", 102, 'w', 32, DM_FORMNAME},
    {"mediatype", 196, 'd', 0, DM_MEDIATYPE},
    {"paper_index", P + 0, 'h', 0, 0},
    {"scale_percent", P + 2, 'h', 0, 0},
    {"color_map_name", P + 6, 's', 256, 0},
    {"out_paper_index", P + 266, 'h', 0, 0},
    {"out_paper_width", P + 268, 'h', 0, 0},
    {"out_paper_height", P + 270, 'h', 0, 0},
    {"out_paper_orientation", P + 272, 'h', 0, 0},
    {"out_margin_top", P + 274, 'h', 0, 0},
    {"out_margin_bottom", P + 276, 'h', 0, 0},
    {"out_margin_left", P + 278, 'h', 0, 0},
    {"out_margin_right", P + 280, 'h', 0, 0},
    {"out_paper_unrotated", P + 282, 'h', 0, 0},
    {"pages_per_sheet", P + 498, 'h', 0, 0},
    {"device_name", P + 510, 's', 32, 0},
    {"extra_header_text", P + 1054, 's', 512, 0},
    {"resize_mode", P + 1610, 'h', 0, 0},
    {"scale_to_fit", P + 1612, 'h', 0, 0},
    {"color_mode", P + 1622, 'h', 0, 0},
    {"reverse_order", P + 1630, 'h', 0, 0},
    {"shift_back_vertical", P + 1632, 'h', 0, 0},
    {"shift_back_horizontal", P + 1634, 'h', 0, 0},
    {"shift_front_vertical", P + 1636, 'h', 0, 0},
    {"shift_front_horizontal", P + 1638, 'h', 0, 0},
    {"symmetric_margins", P + 1648, 'h', 0, 0},
    {"color_space_name", P + 1650, 's', 16, 0},
};
const int field_count = (int)(sizeof fields_table / sizeof fields_table[0]);
// 220 + 1668 = 1888 bytes, the same two sizes the runner writes to dmSize and dmDriverExtra; the
// three places have to agree.
const uint32_t devmode_size = 220 + 1668;

// Formats into the caller's buffer, cutting the text to fit and ending it with a zero. A null
// buffer or a zero size means that the caller wants no message.
void say(char *why, size_t size, const char *format, ...)
{
    if (!why || !size)
        return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(why, size, format, ap);
    va_end(ap);
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Splits a line into words; false for an unterminated quote or a bad escape.
bool split(const std::string &line, std::vector<std::string> &words, std::string &err)
{
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            i++;
        if (i >= n)
            break;
        std::string w;
        // A quote opens a quoted word only at the word's start; inside a bare word it is an
        // ordinary character. The closing quote ends the word at once, so "a"b gives the two words
        // a and b.
        if (line[i] == '"') {
            i++;
            bool closed = false;
            while (i < n) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c != '\\') {
                    w += c;
                    continue;
                }
                // A backslash as the last character leaves closed false, so it is reported as an
                // unterminated quote.
                if (i >= n)
                    break;
                char e = line[i++];
                switch (e) {
                case 'n': w += '\n'; break;
                case 'r': w += '\r'; break;
                case 't': w += '\t'; break;
                case '\\': w += '\\'; break;
                case '"': w += '"'; break;
                case 'x': {
                    // Needs exactly two hexadecimal digits, and tests the bounds before reading
                    // either: \x41 gives 4 * 16 + 1 = 65, the letter A.
                    int a = i < n ? hexval(line[i]) : -1, b = i + 1 < n ? hexval(line[i + 1]) : -1;
                    if (a < 0 || b < 0)
                        return err = "bad \\x escape", false;
                    w += (char)(a * 16 + b);
                    i += 2;
                    break;
                }
                default:
                    return err = "unknown escape", false;
                }
            }
            if (!closed)
                return err = "unterminated quote", false;
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                w += line[i++];
        }
        // An empty pair of quotes still yields a word, which is how a script passes an empty text.
        words.push_back(w);
    }
    return true;
}

// Base 0 lets strtol pick the base from the prefix: 0x10 is 16, 010 is octal 8 and 10 is ten.
// Trailing characters and overflow, the latter seen through errno, are refused. *out is written
// only on success, so a caller's preset default survives a failure.
bool number(const std::string &s, long *out)
{
    if (s.empty() || s.size() > 20)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (*end || errno)
        return false;
    *out = v;
    return true;
}

// The argument counts leave out the verb itself. parse_op tests them first, so its cases may index
// words up to min_args without looking at the size again.
struct verb {
    const char *name;
    op_kind kind;
    int min_args, max_args;
};
const verb verbs[] = {
    {"printer", OP_PRINTER, 1, 1},     {"devmode", OP_DEVMODE, 1, 64},   {"enable", OP_ENABLE, 0, 0},
    {"reset", OP_RESET, 0, 0},         {"startdoc", OP_STARTDOC, 0, 1},  {"startpage", OP_STARTPAGE, 0, 0},
    {"sendpage", OP_SENDPAGE, 0, 0},   {"enddoc", OP_ENDDOC, 0, 1},      {"escape", OP_ESCAPE, 1, 2},
    {"passthrough", OP_PASSTHROUGH, 1, 1}, {"cancel", OP_CANCEL, 0, 0}, {"disable", OP_DISABLE, 0, 0},
    {"expect", OP_EXPECT, 1, 1},       {"brush", OP_BRUSH, 1, 3},          {"clip", OP_CLIP, 1, 4097},
    {"fill", OP_FILL, 7, 4097},        {"rect", OP_RECT, 4, 5},          {"stroke", OP_STROKE, 6, 4097},
    {"paint", OP_PAINT, 1, 1},         {"ellipse", OP_ELLIPSE, 4, 5},    {"gradient", OP_GRADIENT, 7, 7},
    {"bitmap", OP_BITMAP, 4, 5},       {"xlate", OP_XLATE, 1, 256},      {"blit", OP_BLIT, 5, 11},
    {"copybits", OP_COPYBITS, 7, 7},   {"stretch", OP_STRETCH, 9, 12},   {"font", OP_FONT, 2, 8},
    {"fontfile", OP_FONTFILE, 1, 1},   {"text", OP_TEXT, 4, 5},
};

// Appends to out as it goes, so a bad digit halfway leaves the earlier bytes there. The callers
// abandon the whole op in that case.
bool hex_bytes(const std::string &h, std::string &out)
{
    if (h.size() % 2 || h.size() > 2000000)   // a font file or bitmap of up to 1 MB
        return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        int a = hexval(h[i]), b = hexval(h[i + 1]);
        if (a < 0 || b < 0)
            return false;
        out += (char)(a * 16 + b);
    }
    return true;
}

// A bitmap name followed by a point: NAME X Y.
bool named_point(const std::vector<std::string> &w, size_t at, op &o)
{
    long x, y;
    // The size test stands first so that the words after the name are read only if they exist.
    // Nothing is pushed until both numbers have passed, which keeps names and nums in step.
    if (at + 2 >= w.size() + 0 || !number(w[at + 1], &x) || !number(w[at + 2], &y) || x < -(1L << 24) ||
        x > (1L << 24) || y < -(1L << 24) || y > (1L << 24))
        return false;
    o.names.push_back(w[at]);
    o.nums.push_back(x);
    o.nums.push_back(y);
    return true;
}

// Takes six hexadecimal digits, or the word pattern, which yields all ones in 32 bits. FF8000 is
// read as v = 0xFF8000; red moves to the low byte, green stays and blue goes to the top, giving
// 0x0080FF.
bool colour(const std::string &s, long *out)
{
    if (s == "pattern") {
        *out = 0xFFFFFFFFL;
        return true;
    }
    if (s.size() != 6)
        return false;
    long v = 0;
    for (char c : s) {
        int h = hexval(c);
        if (h < 0)
            return false;
        v = v * 16 + h;
    }
    // Written red, green, blue; held as the engine's 0x00BBGGRR.
    *out = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
    return true;
}

// Numbers from word `from` on, each within +-2^24 (pixel coordinates and mixes).
bool numbers(const std::vector<std::string> &w, size_t from, std::vector<long> &out)
{
    for (size_t i = from; i < w.size(); i++) {
        long v;
        // The bound also protects later arithmetic: polygon multiplies coordinates by 16, and 2^24
        // * 16 = 2^28 still fits a 32-bit FIX.
        if (!number(w[i], &v) || v < -(1L << 24) || v > (1L << 24))
            return false;
        out.push_back(v);
    }
    return true;
}

// Fills o from the words of one line; w must hold at least the verb. On failure err is set by the
// comma expressions, which assign the message and then return false, and o may be half filled, so
// the caller must discard it.
bool parse_op(const std::vector<std::string> &w, op &o, std::string &err)
{
    const verb *v = nullptr;
    for (const verb &x : verbs)
        if (w[0] == x.name)
            v = &x;
    if (!v)
        return err = "unknown call " + w[0].substr(0, 40), false;
    int args = (int)w.size() - 1;
    if (args < v->min_args || args > v->max_args)
        return err = "wrong number of words for " + w[0], false;
    o.kind = v->kind;
    switch (o.kind) {
    case OP_PRINTER:
    case OP_STARTDOC:
    case OP_PASSTHROUGH:
        if (args)
            o.text = w[1];
        // The runner puts a 16-bit byte count in front of this text, so 65535 is the longest it
        // can describe.
        if (o.kind == OP_PASSTHROUGH && o.text.size() > 65535)
            return err = "pass-through text too long", false;
        return true;
    case OP_ENDDOC:
        if (args && w[1] != "abort")
            return err = "enddoc takes only \"abort\"", false;
        // With the word checked above, the argument count doubles as the flag: 1 for abort, 0 for
        // a normal end.
        o.number = args;
        return true;
    case OP_EXPECT:
        if (!number(w[1], &o.number))
            return err = "expect needs a number", false;
        return true;
    case OP_ESCAPE:
        if (!number(w[1], &o.number) || o.number < 0 || o.number > 0xFFFF)
            return err = "bad escape number", false;
        if (args == 2) {
            const std::string &h = w[2];
            // 131072 digits make 65536 bytes. An odd number of digits cannot form whole bytes and
            // is refused.
            if (h.size() % 2 || h.size() > 131072)
                return err = "bad hexadecimal input", false;
            for (size_t i = 0; i < h.size(); i += 2) {
                int a = hexval(h[i]), b = hexval(h[i + 1]);
                if (a < 0 || b < 0)
                    return err = "bad hexadecimal input", false;
                o.text += (char)(a * 16 + b);
            }
        }
        return true;
    case OP_DEVMODE:
        for (int i = 1; i <= args; i++) {
            // Splits at the first equals sign, so a value may itself contain one.
            size_t eq = w[i].find('=');
            if (eq == std::string::npos)
                return err = "devmode needs KEY=VALUE", false;
            std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
            int k = -1;
            for (int f = 0; f < field_count; f++)
                if (key == fields_table[f].key)
                    k = f;
            if (k < 0)
                return err = "unknown devmode field " + key.substr(0, 40), false;
            const field &f = fields_table[k];
            long n;
            // The range covers signed and unsigned spellings of the same 16 bits: -1 and 65535 are
            // both accepted and both stored as 0xFFFF. n is read only after number has succeeded.
            if (f.kind == 'h' && (!number(value, &n) || n < -32768 || n > 65535))
                return err = "bad 16-bit value for " + key, false;
            if (f.kind == 'd' && (!number(value, &n) || n < -2147483647L - 1 || n > 4294967295L))
                return err = "bad 32-bit value for " + key, false;
            // A text must be shorter than its slot so that a terminating zero remains; formname,
            // with 32 places, takes at most 31 characters.
            if ((f.kind == 's' || f.kind == 'w') && value.size() >= f.size)
                return err = "text too long for " + key, false;
            // The value is kept as text and converted again by set_field at run time, which can
            // ignore failures because the checks were made here.
            o.fields.emplace_back(k, value);
        }
        return true;
    // Three forms share this op, and text tells them apart later: it stays empty for a plain
    // colour and otherwise holds hatch or bitmap.
    case OP_BRUSH:
        if (w[1] == "hatch") {
            o.text = "hatch";
            if (args != 2 || !number(w[2], &o.number) || o.number < 0 || o.number > 255)
                return err = "brush hatch needs a style", false;
            return true;
        }
        if (w[1] == "bitmap") {
            o.text = "bitmap";
            if (args < 2 || args > 3)
                return err = "brush bitmap needs NAME [MASK]", false;
            o.names.assign(w.begin() + 2, w.end());
            return true;
        }
        if (args != 1 || !colour(w[1], &o.number))
            return err = "brush needs RRGGBB or pattern", false;
        return true;
    case OP_BITMAP: {
        o.text = w[1];
        std::vector<long> n;
        // numbers reads to the end of the vector it is given, so a copy of the first five words
        // keeps the optional hexadecimal data out of it. n then holds format, width and height.
        if (!numbers(std::vector<std::string>(w.begin(), w.begin() + 5), 2, n) || n[0] < 1 || n[0] > 10 || n[1] < 1 ||
            n[1] > 4096 || n[2] < 1 || n[2] > 4096)
            return err = "bitmap needs NAME FORMAT WIDTH HEIGHT [HEX]", false;
        o.nums = n;
        if (args == 5 && !hex_bytes(w[5], o.bytes))
            return err = "bad hexadecimal input", false;
        return true;
    }
    case OP_XLATE:
        // Leaves nums empty, which the runner takes as switching the translation off.
        if (w[1] == "none")
            return args == 1 || (err = "xlate none takes nothing more", false);
        for (int i = 1; i <= args; i++) {
            long c;
            if (!colour(w[i], &c) || c < 0)
                return err = "xlate needs RRGGBB colours", false;
            o.nums.push_back(c);
        }
        return true;
    case OP_BLIT: {
        long v;
        // Accepts 5, 8 or 11 arguments, that is no bitmap, a source, or a source and a mask. nums
        // grows from 4 to 6 to 8 entries, and since the source is read first it becomes names[0]
        // and the mask names[1].
        if (!numbers(std::vector<std::string>(w.begin(), w.begin() + 5), 1, o.nums) || !number(w[5], &v) || v < 0 ||
            v > 0xFFFF || (args != 5 && args != 8 && args != 11) || (args >= 8 && !named_point(w, 6, o)) ||
            (args == 11 && !named_point(w, 9, o)))
            return err = "blit needs L T R B ROP4 [SOURCE X Y [MASK X Y]]", false;
        o.number = v;
        return true;
    }
    case OP_COPYBITS:
        if (!numbers(std::vector<std::string>(w.begin(), w.begin() + 5), 1, o.nums) || !named_point(w, 5, o))
            return err = "copybits needs L T R B SOURCE X Y", false;
        return true;
    case OP_STRETCH:
        // Only 9 or 12 arguments make sense: the mask comes as a name with two coordinates or not
        // at all. The second copy starts at the source name and skips it, so nums holds the target
        // in 0 to 3, the source rectangle in 4 to 7 and the mask point in 8 and 9.
        if (args == 10 || args == 11 ||
            !numbers(std::vector<std::string>(w.begin(), w.begin() + 5), 1, o.nums) ||
            !numbers(std::vector<std::string>(w.begin() + 5, w.begin() + 10), 1, o.nums) ||
            (args == 12 && !named_point(w, 10, o)))
            return err = "stretch needs L T R B SOURCE SL ST SR SB [MASK X Y]", false;
        // named_point may already have pushed the mask, so the source goes in at the front to keep
        // names[0] the source and names[1] the mask, as for a blit.
        o.names.insert(o.names.begin(), w[5]);
        return true;
    case OP_FONT: {
        o.text = w[1];
        long size;
        if (!number(w[2], &size) || size < 1 || size > 10000)
            return err = "font needs FAMILY SIZE", false;
        o.number = size;
        // These words are looked up again by spelling in the runner's font case, so a new option
        // has to be added in both places. The option roman changes nothing there, since roman is
        // what remains when neither fixed nor swiss is given.
        static const char *const options[] = {"simbold", "simitalic", "outline", "swiss", "roman", "fixed", "bold", "mirror"};
        for (int i = 3; i <= args; i++) {
            bool known = false;
            for (const char *k : options)
                known = known || w[i] == k;
            if (!known)
                return err = "unknown font option " + w[i].substr(0, 40), false;
            o.names.push_back(w[i]);
        }
        return true;
    }
    case OP_FONTFILE:
        if (!hex_bytes(w[1], o.bytes))
            return err = "bad hexadecimal input", false;
        return true;
    case OP_TEXT: {
        // The mix used when the sixth word is absent; number overwrites it only if a valid one is
        // given.
        long v = 0x0D0D;
        if (!numbers(std::vector<std::string>(w.begin(), w.begin() + 4), 1, o.nums) || (args == 5 && !number(w[5], &v)) ||
            v < 0 || v > 0xFFFF || w[4].size() > 4096)
            return err = "text needs X Y STEP TEXT [MIX]", false;
        o.text = w[4];
        o.number = v;
        return true;
    }
    case OP_CLIP: {
        o.text = w[1];
        bool rect = o.text == "rect", listed = o.text == "complex" || o.text == "outline";
        if (o.text == "none")
            return args == 1 || (err = "clip none takes nothing more", false);
        if (!rect && !listed)
            return err = "clip is none, rect, complex or outline", false;
        // rect takes exactly four numbers. The listed kinds take one leading number and then whole
        // rectangles, so 5, 9 or 13 numbers pass and 6 does not.
        if (!numbers(w, 2, o.nums) || o.nums.size() < (size_t)(rect ? 4 : 5) || (rect && o.nums.size() != 4) ||
            (listed && (o.nums.size() - 1) % 4))
            return err = "bad clip rectangles", false;
        return true;
    }
    case OP_FILL:
    case OP_STROKE: {
        size_t at = 2;
        long v;
        if (!number(w[1], &v) || v < 0 || v > 0xFFFF)
            return err = "bad mix", false;
        o.number = v;
        // The optional word shifts the points by one place. Reading w[2] needs no size test
        // because a fill has at least seven arguments.
        if (o.kind == OP_FILL && w[2] == "alternate") {
            o.text = "alternate";
            at = 3;
        }
        // A fill needs three points, hence 6 numbers; a stroke needs its width and two points,
        // hence 5. The width is taken off before the test for complete pairs.
        if (!numbers(w, at, o.nums) || o.nums.size() < (o.kind == OP_STROKE ? 5u : 6u) ||
            (o.nums.size() - (o.kind == OP_STROKE ? 1 : 0)) % 2)
            return err = "bad points", false;
        return true;
    }
    case OP_RECT:
    case OP_ELLIPSE:
        if (!numbers(w, 1, o.nums))
            return err = "bad rectangle", false;
        // The optional fifth number is the mix, so it moves to number and nums is cut back to the
        // bare rectangle.
        o.number = o.nums.size() == 5 ? o.nums[4] : 0x0D0D;
        if (o.number < 0 || o.number > 0xFFFF)
            return err = "bad mix", false;
        o.nums.resize(4);
        return true;
    case OP_PAINT:
        if (!number(w[1], &o.number) || o.number < 0 || o.number > 0xFFFF)
            return err = "bad mix", false;
        return true;
    case OP_GRADIENT: {
        o.text = w[1];
        long a, b;
        if ((o.text != "h" && o.text != "v") || !numbers(std::vector<std::string>(w.begin(), w.begin() + 6), 2, o.nums) ||
            !colour(w[6], &a) || !colour(w[7], &b) || a < 0 || b < 0)
            return err = "gradient needs h|v L T R B RRGGBB RRGGBB", false;
        // The two colours follow the rectangle, at nums[4] and nums[5].
        o.nums.push_back(a);
        o.nums.push_back(b);
        return true;
    }
    default:
        return true;
    }
}

// Writes one value into the raw device-mode bytes. The value must have passed parse_op: the text
// branches copy its full length without comparing it with the slot.
void set_field(uint8_t *dm, const field &f, const std::string &value)
{
    long n = 0;
    if (f.kind == 'h') {
        number(value, &n);
        uint16_t v = (uint16_t)n;
        memcpy(dm + f.offset, &v, 2);
    } else if (f.kind == 'd') {
        number(value, &n);
        uint32_t v = (uint32_t)n;
        memcpy(dm + f.offset, &v, 4);
    } else if (f.kind == 's') {
        // Clearing the whole slot first supplies the terminating zero and removes the tail of a
        // longer text set earlier.
        memset(dm + f.offset, 0, f.size);
        memcpy(dm + f.offset, value.data(), value.size());
    } else {
        // For wide text the size counts characters, so the slot is twice as many bytes: 64 for
        // formname.
        memset(dm + f.offset, 0, f.size * 2);
        for (size_t i = 0; i < value.size(); i++) {
            uint16_t c = (unsigned char)value[i];
            memcpy(dm + f.offset + 2 * i, &c, 2);
        }
    }
    // A device mode declares which public fields hold values in dmFields, at offset 72. The bit is
    // added to those already there, so fields set by earlier lines stay declared.
    if (f.bit) {
        uint32_t fields;
        memcpy(&fields, dm + 72, 4);
        fields |= f.bit;
        memcpy(dm + 72, &fields, 4);
    }
}

// Widens byte by byte and does not decode UTF-8: 0xE9 becomes U+00E9. The unsigned loop variable
// keeps bytes above 127 from being sign-extended.
std::u16string wide(const std::string &s)
{
    std::u16string w;
    for (unsigned char c : s)
        w += (char16_t)c;
    return w;
}

// Looks an entry point up in the table the driver filled in, by its index. The result is null if
// the driver does not offer it or the table is still empty. The cast is unchecked, so F must be
// the signature that belongs to the index.
template <typename F> F fn(const DRVENABLEDATA &d, ULONG index)
{
    for (ULONG i = 0; i < d.c; i++)
        if (d.pdrvfn[i].iFunc == index)
            return (F)(void *)d.pdrvfn[i].pfn;
    return nullptr;
}

// The typedefs from here on give the signatures for fn. A wrong parameter list would compile and
// then break the call at run time. pdev_fn and surface_fn each serve two entry points of the same
// shape.
typedef DHPDEV (*enable_pdev_fn)(DEVMODEW *, LPWSTR, ULONG, HSURF *, ULONG, ULONG *, ULONG, DEVINFO *, HDEV, LPWSTR,
                                 HANDLE);
typedef void (*complete_pdev_fn)(DHPDEV, HDEV);
typedef BOOL (*reset_pdev_fn)(DHPDEV, DHPDEV);
typedef void (*pdev_fn)(DHPDEV);
typedef HSURF (*enable_surface_fn)(DHPDEV);
typedef BOOL (*start_doc_fn)(SURFOBJ *, LPWSTR, DWORD);
typedef BOOL (*surface_fn)(SURFOBJ *);
typedef BOOL (*end_doc_fn)(SURFOBJ *, FLONG);
typedef ULONG (*escape_fn)(SURFOBJ *, ULONG, ULONG, void *, ULONG, void *);
typedef BOOL (*fill_fn)(SURFOBJ *, PATHOBJ *, CLIPOBJ *, BRUSHOBJ *, POINTL *, MIX, FLONG);
typedef BOOL (*stroke_fn)(SURFOBJ *, PATHOBJ *, CLIPOBJ *, XFORMOBJ *, BRUSHOBJ *, POINTL *, LINEATTRS *, MIX);
typedef BOOL (*paint_fn)(SURFOBJ *, CLIPOBJ *, BRUSHOBJ *, POINTL *, MIX);
typedef BOOL (*bitblt_fn)(SURFOBJ *, SURFOBJ *, SURFOBJ *, CLIPOBJ *, XLATEOBJ *, RECTL *, POINTL *, POINTL *,
                          BRUSHOBJ *, POINTL *, ULONG);
typedef BOOL (*copybits_fn)(SURFOBJ *, SURFOBJ *, CLIPOBJ *, XLATEOBJ *, RECTL *, POINTL *);
typedef BOOL (*stretch_fn)(SURFOBJ *, SURFOBJ *, SURFOBJ *, CLIPOBJ *, XLATEOBJ *, COLORADJUSTMENT *, POINTL *,
                           RECTL *, RECTL *, POINTL *, ULONG);
typedef BOOL (*textout_fn)(SURFOBJ *, STROBJ *, FONTOBJ *, CLIPOBJ *, RECTL *, RECTL *, BRUSHOBJ *, BRUSHOBJ *,
                           POINTL *, MIX);
typedef BOOL (*gradient_fn)(SURFOBJ *, CLIPOBJ *, XLATEOBJ *, TRIVERTEX *, ULONG, void *, ULONG, RECTL *, POINTL *,
                            ULONG);

// A closed polygon (or an open polyline) of pixel points as a path.
PATHOBJ *polygon(const std::vector<long> &xy, size_t from, bool closed)
{
    std::vector<POINTFIX> pts;
    // FIX has four fraction bits, so pixels are multiplied by 16: the point (10, 20) becomes (160,
    // 320). The start index lets a stroke skip the width in front of its points.
    for (size_t i = from; i + 1 < xy.size(); i += 2)
        pts.push_back({(FIX)(xy[i] * 16), (FIX)(xy[i + 1] * 16)});
    PATHOBJ *p = ddi_path_new(0);
    if (p)
        ddi_path_add(p, PD_BEGINSUBPATH | PD_ENDSUBPATH | (closed ? PD_CLOSEFIGURE : 0), pts.data(), (ULONG)pts.size());
    return p;
}

// The engine's side of one device context.
struct engine {
    DRVENABLEDATA d = {};
    // Opened by the first enable and kept through disable and reset until shut closes it; dev is
    // created along with it and lives as long.
    HANDLE printer = nullptr;
    HDEV dev = nullptr;
    DHPDEV pdev = nullptr;
    // Comes from DrvEnableSurface and is released through DrvDisableSurface, so here it is only
    // set to null once its PDEV has been dropped.
    HSURF surf = nullptr;
    // True while a spooler job started by this run is open, so that shut can end one the script
    // left behind.
    bool doc = false;
    std::string printer_name = "Copier";
    uint8_t devmode[devmode_size] = {};
    bool have_devmode = false;
    // Answer of the latest driver call, for expect. Lines that only change state, such as brush,
    // clip or font, leave it as it was.
    long last = 0;
    BRUSHOBJ brush = {0, nullptr, 0, nullptr};
    CLIPOBJ *clip = nullptr;
    // The surfaces are owned here and the names are unique, since defining a name again replaces
    // its surface.
    std::vector<std::pair<std::string, HSURF>> bitmaps;
    // xlate points into this vector's storage, so the two must be rebuilt together and the vector
    // left unchanged in between.
    std::vector<ULONG> table;
    XLATEOBJ xlate = {};
    bool have_xlate = false;
    FONTOBJ *font = nullptr;
    ULONG font_size = 0;
    bool outline_font = false;

    // Null for an unknown name; the runner turns that into an error before calling the driver.
    SURFOBJ *bitmap(const std::string &name)
    {
        for (auto &b : bitmaps)
            if (b.first == name)
                return ddi_bitmap(b.second);
        return nullptr;
    }
    XLATEOBJ *xl() { return have_xlate ? &xlate : nullptr; }
    void drop_brush()
    {
        ddi_brush_free(brush.engine);
        brush = {0, nullptr, 0, nullptr};
    }

    SURFOBJ *so() { return surf ? EngLockSurface(surf) : nullptr; }

    // Asks the driver for a PDEV from the current name and device mode and leaves the engine's own
    // pdev untouched, because reset needs the old and the new one side by side. With no devmode
    // line so far the driver gets a null device mode. The two info structures only give the driver
    // somewhere to write and are then dropped.
    DHPDEV new_pdev()
    {
        GDIINFO gi;
        DEVINFO di;
        std::u16string name = wide(printer_name);
        auto enable = fn<enable_pdev_fn>(d, INDEX_DrvEnablePDEV);
        if (!enable)
            return nullptr;
        return enable(have_devmode ? (DEVMODEW *)(void *)devmode : nullptr, nullptr, 0, nullptr, sizeof gi,
                      (ULONG *)(void *)&gi, sizeof di, &di, dev, (LPWSTR)name.c_str(), printer);
    }
    // Shared by enable and reset, and expects pdev to be set already. The device learns of the
    // PDEV first, then the driver learns of the device through the optional DrvCompletePDEV, and
    // only then is the surface requested. False means there is no surface, though the PDEV still
    // exists.
    bool surface_up()
    {
        ddi_device_set_pdev(dev, pdev);
        if (auto complete = fn<complete_pdev_fn>(d, INDEX_DrvCompletePDEV))
            complete(pdev, dev);
        auto es = fn<enable_surface_fn>(d, INDEX_DrvEnableSurface);
        surf = es ? es(pdev) : nullptr;
        return surf != nullptr;
    }
    // The surface belongs to the PDEV and so goes first. pdev and surf are left for the caller to
    // update, since reset drops the old PDEV while a new one is waiting.
    void drop_pdev(DHPDEV p)
    {
        if (auto ds = fn<pdev_fn>(d, INDEX_DrvDisableSurface))
            ds(p);
        if (auto dp = fn<pdev_fn>(d, INDEX_DrvDisablePDEV))
            dp(p);
    }
    // Teardown for finished and failed runs alike. The PDEV goes while the printer handle and the
    // device are still open, because the driver was given both; an unfinished job is ended before
    // its printer is closed.
    void shut()
    {
        ddi_clip_free(clip);
        clip = nullptr;
        drop_brush();
        for (auto &b : bitmaps)
            EngDeleteSurface(b.second);
        bitmaps.clear();
        ddi_font_free(font);
        font = nullptr;
        if (pdev)
            drop_pdev(pdev);
        pdev = nullptr;
        surf = nullptr;
        if (doc)
            EndDocPrinter(printer);
        doc = false;
        if (printer)
            ClosePrinter(printer);
        printer = nullptr;
        if (dev)
            ddi_device_free(dev);
        dev = nullptr;
    }
};

} // namespace

// Running takes the script as const and builds its own engine, so no state of one run is written
// back into the script.
struct ddi_script {
    std::vector<op> ops;
};

// Returns a script that the caller releases with ddi_script_free, or null with the reason in why
// and the line, counted from 1, in *line. The first bad line discards what was parsed before it.
// *line is 0 on success.
ddi_script *ddi_script_parse(const char *text, size_t len, int *line, char *why, size_t why_size)
{
    auto *s = new ddi_script;
    size_t at = 0;
    int no = 0;
    if (line)
        *line = 0;
    while (at < len) {
        size_t end = at;
        // The last line needs no newline: end stops at len, and at then moves past it and ends the
        // loop. A carriage return before the newline is dropped by split as white space.
        while (end < len && text[end] != '\n')
            end++;
        std::string l(text + at, end - at);
        at = end + 1;
        no++;
        if (l.size() > 2000100) {   // a keyword and the hex of up to 1 MB
            say(why, why_size, "line too long");
            if (line)
                *line = no;
            delete s;
            return nullptr;
        }
        std::vector<std::string> words;
        std::string err;
        if (!split(l, words, err)) {
            say(why, why_size, "%s", err.c_str());
            if (line)
                *line = no;
            delete s;
            return nullptr;
        }
        // Comment lines have been through split by now, so a word in them that opens with a quote
        // must also close it. An empty quoted first word is no comment either: its index 0 reads
        // as a zero character, and parse_op refuses it as an unknown call.
        if (words.empty() || words[0][0] == '#')
            continue;
        // The braces zero the number, which matters for kinds whose parsing never sets it.
        op o{};
        o.line = no;
        if (!parse_op(words, o, err)) {
            say(why, why_size, "%s", err.c_str());
            if (line)
                *line = no;
            delete s;
            return nullptr;
        }
        s->ops.push_back(std::move(o));
    }
    return s;
}

void ddi_script_free(ddi_script *script) { delete script; }

// Returns 1 if the whole script ran and 0 at the first error, with its line and reason. A driver
// call that answers failure is not an error in itself: it goes into e.last, and only an expect
// line makes it count.
int ddi_script_run(const ddi_script *script, ddi_enable_driver_fn enable, int *line, char *why, size_t why_size)
{
    engine e;
    std::string err;
    int at = 0;
    for (const op &o : script->ops) {
        at = o.line;
        SURFOBJ *so = e.so();
        switch (o.kind) {
        case OP_PRINTER:
            e.printer_name = o.text;
            break;
        case OP_DEVMODE:
            // The first devmode line builds a header with matching sizes and letter paper; later
            // ones change just the fields they name. The driver sees the result at the next enable
            // or reset, when new_pdev passes the buffer on.
            if (!e.have_devmode) {
                DEVMODEW &p = *(DEVMODEW *)(void *)e.devmode;
                p.dmSpecVersion = DM_SPECVERSION;
                p.dmDriverVersion = 0x400;
                p.dmSize = 220;
                p.dmDriverExtra = 1668;
                p.dmFields = DM_PAPERSIZE;
                p.dmPaperSize = DMPAPER_LETTER;
                e.have_devmode = true;
            }
            for (auto &f : o.fields)
                set_field(e.devmode, fields_table[f.first], f.second);
            break;
        case OP_ENABLE: {
            if (e.pdev) {
                err = "already enabled";
                break;
            }
            // The function table survives disable, so DrvEnableDriver is not called again when the
            // script enables a second time.
            if (!e.d.pdrvfn && !enable(DDI_DRIVER_VERSION_NT4, sizeof e.d, &e.d)) {
                err = "DrvEnableDriver failed";
                break;
            }
            // The printer is likewise opened once. A printer line after that changes only the name
            // given to DrvEnablePDEV, not the open handle.
            if (!e.printer) {
                std::u16string w = wide(e.printer_name);
                PRINTER_DEFAULTSW def = {nullptr, nullptr, PRINTER_ACCESS_USE};
                if (!OpenPrinterW((LPWSTR)w.c_str(), &e.printer, &def)) {
                    err = "no printer " + e.printer_name;
                    break;
                }
                e.dev = ddi_device_new(e.printer);
            }
            e.pdev = e.new_pdev();
            e.last = e.pdev != nullptr;
            // If the surface fails the PDEV is kept with an answer of 0, so it still has to be
            // disabled or reset before another enable is accepted.
            if (e.pdev && !e.surface_up())
                e.last = 0;
            break;
        }
        case OP_RESET: {
            if (!e.pdev) {
                err = "reset before enable";
                break;
            }
            DHPDEV n = e.new_pdev();
            e.last = 0;
            // If the driver refuses a new PDEV, the old one and its surface stay in use and the
            // answer is 0.
            if (!n)
                break;
            auto reset = fn<reset_pdev_fn>(e.d, INDEX_DrvResetPDEV);
            // DrvResetPDEV gets both PDEVs so that the driver can carry state across, so it must
            // run before the old one is dropped.
            e.last = reset ? reset(e.pdev, n) : 0;
            e.drop_pdev(e.pdev);
            e.pdev = n;
            e.surf = nullptr;
            if (!e.surface_up())
                e.last = 0;
            break;
        }
        case OP_STARTDOC: {
            if (!so) {
                err = "no surface";
                break;
            }
            std::u16string name = wide(o.text.empty() ? "Document" : o.text);
            DOC_INFO_1W info = {(LPWSTR)name.c_str(), nullptr, nullptr};
            // The spooler job has to exist first because its number is an argument of DrvStartDoc.
            // Once doc is set, shut ends the job even if the script stops early.
            DWORD job = StartDocPrinterW(e.printer, 1, (LPBYTE)&info);
            if (!job) {
                err = "StartDocPrinter failed";
                break;
            }
            e.doc = true;
            auto sd = fn<start_doc_fn>(e.d, INDEX_DrvStartDoc);
            e.last = sd ? sd(so, (LPWSTR)name.c_str(), job) : 0;
            break;
        }
        case OP_STARTPAGE:
        case OP_SENDPAGE: {
            auto f = fn<surface_fn>(e.d, o.kind == OP_STARTPAGE ? INDEX_DrvStartPage : INDEX_DrvSendPage);
            if (!so || !f) {
                err = "no surface";
                break;
            }
            e.last = f(so);
            break;
        }
        case OP_ENDDOC: {
            auto f = fn<end_doc_fn>(e.d, INDEX_DrvEndDoc);
            if (!so || !f) {
                err = "no surface";
                break;
            }
            // The driver finishes while the spooler job is still open, so whatever it writes here
            // belongs to that job.
            e.last = f(so, o.number ? 1 : 0);
            if (e.doc)
                EndDocPrinter(e.printer);
            e.doc = false;
            break;
        }
        case OP_ESCAPE:
        case OP_PASSTHROUGH: {
            auto f = fn<escape_fn>(e.d, INDEX_DrvEscape);
            if (!so || !f) {
                err = "no surface";
                break;
            }
            std::string in = o.text;
            ULONG code = (ULONG)o.number;
            if (o.kind == OP_PASSTHROUGH) {
                // The input starts with its byte count as 16 bits: on a little-endian machine the
                // text hi is sent as 02 00 68 69. The count comes from the text alone and leaves
                // out its own two bytes.
                uint16_t n = (uint16_t)o.text.size();
                in = std::string((const char *)&n, 2) + o.text;
                code = 19;
            }
            char out[64] = {};
            // Going through int32_t keeps negative answers negative where long has 64 bits:
            // 0xFFFFFFFF becomes -1 and matches expect -1. The output buffer only gives the driver
            // room to write; its content is not looked at.
            e.last = (long)(int32_t)f(so, code, (ULONG)in.size(), in.empty() ? nullptr : (void *)in.data(), sizeof out,
                                      out);
            break;
        }
        case OP_CANCEL:
            // The device exists from the first successful opening of the printer and outlives
            // disable, so cancel can also come after a disable.
            if (!e.dev) {
                err = "cancel before enable";
                break;
            }
            ddi_device_cancel(e.dev, 1);
            break;
        // Drops just the PDEV and its surface. Printer, device, function table, brush, clip, font
        // and bitmaps remain for a later enable, and a second disable does nothing.
        case OP_DISABLE:
            if (e.pdev)
                e.drop_pdev(e.pdev);
            e.pdev = nullptr;
            e.surf = nullptr;
            break;
        case OP_BRUSH: {
            // The old brush goes before the new one is checked, so an unknown bitmap leaves a
            // cleared brush behind, not the previous one.
            e.drop_brush();
            if (o.text.empty()) {
                e.brush.iSolidColor = (ULONG)o.number;
                break;
            }
            SURFOBJ *pattern = nullptr, *mask = nullptr;
            if (o.text == "bitmap") {
                pattern = e.bitmap(o.names[0]);
                mask = o.names.size() > 1 ? e.bitmap(o.names[1]) : nullptr;
                if (!pattern || (o.names.size() > 1 && !mask)) {
                    err = "no such bitmap";
                    break;
                }
            }
            // A bitmap brush carries all ones in place of a colour, while a hatch passes its style
            // number there. The translation and surface are those in force on this line, so an
            // xlate meant for the brush has to come before it.
            if (!ddi_brush_new(&e.brush, pattern, mask, e.xl(), pattern ? 0xFFFFFFFFu : (ULONG)o.number, so,
                               fn<ddi_realize_fn>(e.d, INDEX_DrvRealizeBrush)))
                err = "no memory for the brush";
            break;
        }
        case OP_BITMAP: {
            HSURF b = ddi_bitmap_new((ULONG)o.nums[0], (LONG)o.nums[1], (LONG)o.nums[2], o.bytes.data(),
                                     (ULONG)o.bytes.size());
            if (!b) {
                err = "bad bitmap";
                break;
            }
            // A known name keeps its entry: the old surface is deleted, the new one takes its
            // place, and b is set to null so that the step after the loop does not add it again.
            for (auto &x : e.bitmaps)
                if (x.first == o.text) {
                    EngDeleteSurface(x.second);
                    x.second = b;
                    b = nullptr;
                }
            if (b)
                e.bitmaps.emplace_back(o.text, b);
            break;
        }
        case OP_XLATE:
            // The table is filled before its address is taken, since assign may move the storage.
            // An empty table makes xl() return null, which means no translation.
            e.table.assign(o.nums.begin(), o.nums.end());
            e.have_xlate = !e.table.empty();
            e.xlate = {1, XO_TABLE, PAL_INDEXED, PAL_RGB, (ULONG)e.table.size(), e.table.data()};
            break;
        case OP_BLIT:
        case OP_COPYBITS:
        case OP_STRETCH: {
            RECTL r = {(LONG)o.nums[0], (LONG)o.nums[1], (LONG)o.nums[2], (LONG)o.nums[3]};
            SURFOBJ *src = o.names.empty() ? nullptr : e.bitmap(o.names[0]);
            SURFOBJ *mask = o.names.size() > 1 ? e.bitmap(o.names[1]) : nullptr;
            // Having no source is allowed for a blit, but a name that was given must be found.
            if (!so || (!o.names.empty() && !src) || (o.names.size() > 1 && !mask)) {
                err = so ? "no such bitmap" : "no surface";
                break;
            }
            if (o.kind == OP_BLIT) {
                // These three calls answer 0 when the driver lacks the entry point, rather than
                // stopping the run, so a script can test for that with expect 0.
                auto f = fn<bitblt_fn>(e.d, INDEX_DrvBitBlt);
                // nums has 4 entries without a source, 6 with one and 8 with a mask too, so the
                // sizes show which points exist. A missing bitmap also gets a null point below.
                POINTL at = {o.nums.size() > 5 ? (LONG)o.nums[4] : 0, o.nums.size() > 5 ? (LONG)o.nums[5] : 0};
                POINTL mat = {o.nums.size() > 7 ? (LONG)o.nums[6] : 0, o.nums.size() > 7 ? (LONG)o.nums[7] : 0};
                e.last = f ? f(so, src, mask, e.clip, e.xl(), &r, src ? &at : nullptr, mask ? &mat : nullptr, &e.brush,
                               nullptr, (ULONG)o.number)
                           : 0;
            } else if (o.kind == OP_COPYBITS) {
                auto f = fn<copybits_fn>(e.d, INDEX_DrvCopyBits);
                POINTL at = {(LONG)o.nums[4], (LONG)o.nums[5]};
                e.last = f ? f(so, src, e.clip, e.xl(), &r, &at) : 0;
            } else {
                auto f = fn<stretch_fn>(e.d, INDEX_DrvStretchBlt);
                RECTL sr = {(LONG)o.nums[4], (LONG)o.nums[5], (LONG)o.nums[6], (LONG)o.nums[7]};
                POINTL mat = {o.nums.size() > 9 ? (LONG)o.nums[8] : 0, o.nums.size() > 9 ? (LONG)o.nums[9] : 0};
                e.last = f ? f(so, src, mask, e.clip, e.xl(), nullptr, nullptr, &r, &sr, mask ? &mat : nullptr, 0) : 0;
            }
            break;
        }
        case OP_FONT: {
            ddi_font_free(e.font);
            auto has = [&](const char *k) {
                for (auto &n : o.names)
                    if (n == k)
                        return true;
                return false;
            };
            // The font has 2048 units to the em and device space 16 steps to the pixel. Size 64
            // gives 64 * 16 / 2048 = 0.5, so 2048 units become 1024 steps, which are 64 pixels.
            float s = (float)o.number * 16 / 2048;
            // mirror negates the horizontal scale alone, which flips the glyphs left to right.
            XFORML x = {has("mirror") ? -s : s, 0, 0, s, 0, 0};
            FLONG type = (has("outline") ? 0 : FO_TYPE_TRUETYPE) | (has("simbold") ? FO_SIM_BOLD : 0) |
                         (has("simitalic") ? FO_SIM_ITALIC : 0);
            FLONG info = has("outline") ? FM_INFO_TECH_OUTLINE_NOT_TRUETYPE | FM_INFO_RETURNS_OUTLINES
                                        : FM_INFO_TECH_TRUETYPE | FM_INFO_RETURNS_OUTLINES;
            BYTE pf = has("fixed") ? FIXED_PITCH | FF_MODERN : has("swiss") ? FF_SWISS : FF_ROMAN;
            e.font = ddi_font_new(o.text.c_str(), 2048, &x, type, info, pf, has("bold") ? 700 : 400, 0, 0);
            e.font_size = (ULONG)o.number;
            e.outline_font = has("outline");
            if (!e.font)
                err = "no memory for the font";
            break;
        }
        case OP_FONTFILE:
            // The file is attached to the current font object, and the next font line replaces
            // that object, so fontfile belongs after the font line it is meant for.
            if (!e.font) {
                err = "fontfile before font";
                break;
            }
            ddi_font_set_file(e.font, o.bytes.data(), (ULONG)o.bytes.size());
            break;
        case OP_TEXT: {
            auto f = fn<textout_fn>(e.d, INDEX_DrvTextOut);
            if (!so || !f || !e.font) {
                err = e.font ? "no surface" : "text before font";
                break;
            }
            std::vector<WCHAR> chars;
            std::vector<POINTL> pos;
            for (size_t i = 0; i < o.text.size(); i++) {
                WCHAR c = (unsigned char)o.text[i];
                chars.push_back(c);
                // Characters sit at a fixed step along one baseline: X 100, Y 50 and STEP 30 put
                // the second character at (130, 50).
                pos.push_back({(LONG)(o.nums[0] + (long)i * o.nums[2]), (LONG)o.nums[1]});
                // Outline fonts: every character a square of half the size, standing on the baseline.
                void *have = nullptr;
                // The character code doubles as the glyph handle. The font is asked first, so an
                // outline is built only for a glyph it cannot yet supply.
                HGLYPH h = c;
                if (e.outline_font && FONTOBJ_cGetGlyphs(e.font, FO_PATHOBJ, 1, &h, &have) != 1) {
                    // Half the size in sixteenths of a pixel, hence times 8: size 40 gives 320,
                    // which is 20 pixels. The square's y values are negative because y grows
                    // downwards and the glyph stands above the baseline.
                    FIX q = (FIX)(e.font_size * 8);
                    POINTFIX sq[4] = {{0, 0}, {q, 0}, {q, -q}, {0, -q}};
                    PATHOBJ *p = ddi_path_new(0);
                    if (p && ddi_path_add(p, PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE, sq, 4))
                        ddi_font_set_glyph(e.font, c, p);
                    EngDeletePath(p);
                }
            }
            STROBJ *str = ddi_string_new(chars.data(), (ULONG)chars.size(), pos.data(), 0, SO_HORIZONTAL);
            if (!str) {
                err = "no memory for the string";
                break;
            }
            e.last = f(so, str, e.font, e.clip, nullptr, nullptr, &e.brush, nullptr, nullptr, (MIX)o.number);
            ddi_string_free(str);
            break;
        }
        case OP_CLIP: {
            // The old clip is released first, so "none" only has to leave the pointer null, and
            // later drawing calls then pass no clip.
            ddi_clip_free(e.clip);
            e.clip = nullptr;
            if (o.text == "none")
                break;
            std::vector<RECTL> rects;
            // The listed kinds have a leading number that is handed to ddi_clip_new separately, so
            // their rectangles start at index 1. The loop takes four numbers at a time.
            size_t from = o.text == "rect" ? 0 : 1;
            for (size_t i = from; i + 3 < o.nums.size(); i += 4)
                rects.push_back({(LONG)o.nums[i], (LONG)o.nums[i + 1], (LONG)o.nums[i + 2], (LONG)o.nums[i + 3]});
            e.clip = ddi_clip_new(o.text == "rect" ? DC_RECT : DC_COMPLEX, rects.data(), (ULONG)rects.size(),
                                  from ? (ULONG)o.nums[0] : 0, o.text == "outline" ? TC_PATHOBJ : TC_RECTANGLES);
            break;
        }
        case OP_FILL:
        case OP_RECT:
        case OP_ELLIPSE: {
            auto f = fn<fill_fn>(e.d, INDEX_DrvFillPath);
            if (!so || !f) {
                err = "no surface";
                break;
            }
            PATHOBJ *p;
            if (o.kind == OP_FILL) {
                p = polygon(o.nums, 0, true);
            } else {
                const std::vector<long> &r = o.nums;
                // The corners run around the rectangle from the top left: 0 0 10 5 gives (0,0),
                // (10,0), (10,5), (0,5). An ellipse is the same path with PO_ELLIPSE set, so its
                // points are the corners of the bounding box and not points on the curve.
                std::vector<long> corners = {r[0], r[1], r[2], r[1], r[2], r[3], r[0], r[3]};
                p = polygon(corners, 0, true);
                if (p && o.kind == OP_ELLIPSE)
                    p->fl |= PO_ELLIPSE;
            }
            // Only a fill line can have set text to alternate; rectangles and ellipses leave it
            // empty and use winding mode.
            e.last = f(so, p, e.clip, &e.brush, nullptr, (MIX)o.number, o.text == "alternate" ? FP_ALTERNATEMODE : FP_WINDINGMODE);
            EngDeletePath(p);
            break;
        }
        case OP_STROKE: {
            auto f = fn<stroke_fn>(e.d, INDEX_DrvStrokePath);
            if (!so || !f) {
                err = "no surface";
                break;
            }
            LINEATTRS la = {};
            // nums[0] is the width, stored in the integer member of the union, so the points start
            // at index 1. The path is left open.
            la.elWidth.l = (LONG)o.nums[0];
            PATHOBJ *p = polygon(o.nums, 1, false);
            e.last = f(so, p, e.clip, nullptr, &e.brush, nullptr, &la, (MIX)o.number);
            EngDeletePath(p);
            break;
        }
        case OP_PAINT: {
            auto f = fn<paint_fn>(e.d, INDEX_DrvPaint);
            if (!so || !f) {
                err = "no surface";
                break;
            }
            e.last = f(so, e.clip, &e.brush, nullptr, (MIX)o.number);
            break;
        }
        case OP_GRADIENT: {
            auto f = fn<gradient_fn>(e.d, INDEX_DrvGradientFill);
            if (!so || !f) {
                err = "no surface";
                break;
            }
            auto vertex = [](long x, long y, long c) {
                // Spreads 0x00BBGGRR over three 16-bit channels with each value in the high byte.
                // For 0x0080FF, red is 0xFF << 8 = 0xFF00, green is already in place as 0x8000 and
                // blue is 0.
                TRIVERTEX v = {(LONG)x, (LONG)y, (uint16_t)((c & 0xFF) << 8), (uint16_t)(c & 0xFF00),
                               (uint16_t)((c >> 8) & 0xFF00), 0};
                return v;
            };
            TRIVERTEX v[2] = {vertex(o.nums[0], o.nums[1], o.nums[4]), vertex(o.nums[2], o.nums[3], o.nums[5])};
            // Indexes into v: the rectangle runs from vertex 0, its left top, to vertex 1, its
            // right bottom.
            GRADIENT_RECT r = {0, 1};
            RECTL ext = {(LONG)o.nums[0], (LONG)o.nums[1], (LONG)o.nums[2], (LONG)o.nums[3]};
            e.last = f(so, e.clip, nullptr, v, 2, &r, 1, &ext, nullptr,
                       o.text == "h" ? GRADIENT_FILL_RECT_H : GRADIENT_FILL_RECT_V);
            break;
        }
        case OP_EXPECT:
            // Leaves e.last unchanged, so several expect lines in a row test the same answer.
            if (e.last != o.number)
                err = "the call answered " + std::to_string(e.last) + ", not " + std::to_string(o.number);
            break;
        }
        // A break inside the switch leaves only the switch, so this test is what stops the script.
        // It leads to shut below, which a return from a case would skip.
        if (!err.empty())
            break;
    }
    e.shut();
    if (line)
        *line = err.empty() ? 0 : at;
    if (!err.empty()) {
        say(why, why_size, "%s", err.c_str());
        return 0;
    }
    return 1;
}
