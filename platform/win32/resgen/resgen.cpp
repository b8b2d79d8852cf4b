// Build-time generator of the Win32 stand-in's resource table.
//
// Usage: w32_resgen OUT.cpp FILE.txt...   Each input file is one module's resources (the file
// name without ".txt" is the module's name); lines:
//   # comment
//   string ID LANG "text"          LANG: en de fr es it ja; escapes \n \t \" \\ and \xHH
//   pattern TYPE ID SIZE [SEED]    SIZE deterministic bytes (SEED defaults to ID)
//   file TYPE ID PATH [LANG]       the bytes of a file (PATH relative to the input file); with
//                                  LANG the item is that language's variant of the id
//   dialog ID LANG "caption" [WIDTH HEIGHT "font" POINTS]
//                                  one language's variant of a dialog's texts (size in dialog
//                                  units)
//   control ID LANG CONTROL "text" a control's text in that variant (after its dialog line);
//                                  CONTROL -1 is a label without an id
//   place ID CONTROL X Y W H [STYLE...]
//                                  where a control of dialog ID lies in every language (dialog
//                                  units) and its style words (see style_bit); a control id used
//                                  more than once (the labels, -1) takes its places in order
//   languages string|dialog ID LANG...
//                                  the languages a text exists in by design, when not all six
//                                  (read by scripts/check_resources.py; nothing is generated)
//   accelerator ID KEYS COMMAND    an entry of accelerator table ID (type 9, the Windows layout
//                                  of 8-byte entries): KEYS a letter or digit key with the
//                                  modifiers before it, "ALT+A", "CONTROL+SHIFT+S"
//   include FILE                   the lines of another file (relative to this one), as if
//                                  written here: a module that repeats another's texts
// A malformed line stops the build with its file and line number.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct item {
    std::string type;
    unsigned id, size, seed, lang;
    std::string bytes;
    bool pattern;
};

struct str {
    unsigned id;
    unsigned lang;
    std::string text;
};

struct dialog {
    unsigned id, lang;
    std::string caption, font;
    int width = 0, height = 0, points = 0;
    std::vector<std::pair<int, std::string>> texts;
};

struct place {
    unsigned dialog;
    int control;
    unsigned style;
    int x, y, w, h;
};

struct resources {
    std::vector<item> items;
    std::vector<str> strs;
    std::vector<dialog> dialogs;
    std::vector<place> places;
};

// The style bits a word of a place line names (0 with *ok false for an unknown word); the
// values are the Windows ones of the control's class.
unsigned style_bit(const std::string &word, bool *ok)
{
    static const struct { const char *word; unsigned bits; } words[] = {
        {"default", 0x1},     {"check", 0x3},      {"radio", 0x9},      {"group", 0x7},
        {"ownerdraw", 0xB},   {"pushlike", 0x1000}, {"center", 0x1},    {"right", 0x2},
        {"icon", 0x3},        {"drawn", 0xD},      {"picture", 0xE},    {"etched", 0x10},
        {"sunken", 0x1000},   {"multiline", 0x4},  {"readonly", 0x800}, {"dropdownlist", 0x3},
        {"vert", 0x1},        {"border", 0x800000}, {"disabled", 0x8000000}, {"image", 0x40},
    };
    *ok = true;
    for (auto &w : words)
        if (word == w.word)
            return w.bits;
    *ok = false;
    return 0;
}

[[noreturn]] void fail(const std::string &file, int line, const char *what)
{
    fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, what);
    exit(1);
}

unsigned lang_of(const std::string &s)
{
    static const struct { const char *code; unsigned id; } langs[] = {
        {"en", 0x0409}, {"de", 0x0407}, {"fr", 0x040C}, {"es", 0x040A}, {"it", 0x0410}, {"ja", 0x0411},
    };
    for (auto &l : langs)
        if (s == l.code)
            return l.id;
    return 0;
}

// The modifiers and key of an accelerator ("ALT+A"): the Windows entry flags (FVIRTKEY 1, FSHIFT
// 4, FCONTROL 8, FALT 16) and the virtual key, which for a letter or digit is its upper-case code.
bool accelerator_keys(const std::string &keys, int *flags, int *key)
{
    *flags = 1;
    size_t at = 0;
    for (size_t plus; (plus = keys.find('+', at)) != std::string::npos; at = plus + 1) {
        std::string m = keys.substr(at, plus - at);
        int bit = m == "ALT" ? 16 : m == "CONTROL" ? 8 : m == "SHIFT" ? 4 : 0;
        if (!bit)
            return false;
        *flags |= bit;
    }
    std::string k = keys.substr(at);
    if (k.size() != 1 || !isalnum((unsigned char)k[0]))
        return false;
    *key = toupper((unsigned char)k[0]);
    return true;
}

// Appends an entry to accelerator table id (made on its first entry); the last entry of a table
// carries the end flag 0x80.
void add_accelerator(std::vector<item> *items, unsigned id, int flags, int key, unsigned command)
{
    item *t = nullptr;
    for (item &it : *items)
        if (it.type == "#9" && it.id == id)
            t = &it;
    if (!t) {
        items->push_back(item{"#9", id, 0, 0, 0, "", false});
        t = &items->back();
    }
    if (!t->bytes.empty())
        t->bytes[t->bytes.size() - 8] &= 0x7F;
    const char e[8] = {(char)(flags | 0x80), 0, (char)key, 0, (char)(command & 255), (char)(command >> 8), 0, 0};
    t->bytes.append(e, 8);
    t->size = (unsigned)t->bytes.size();
}

// Reads the quoted text that starts at p; false when it is not closed.  *end (when given) is
// set just past the closing quote.
bool quoted(const char *p, std::string *out, const char **end = nullptr)
{
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p++ != '"')
        return false;
    for (; *p && *p != '"'; p++) {
        if (*p != '\\') {
            *out += *p;
            continue;
        }
        p++;
        switch (*p) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case 'x': {
            char hex[3] = {p[1], (char)(p[1] ? p[2] : 0), 0};
            char *end;
            long v = strtol(hex, &end, 16);
            if (end != hex + 2)
                return false;
            *out += (char)v;
            p += 2;
            break;
        }
        default: return false;
        }
    }
    if (end && *p == '"')
        *end = p + 1;
    return *p == '"';
}

// The rest of a line after the words already read.
std::string rest_of(std::istringstream &ls)
{
    std::string rest;
    std::getline(ls, rest);
    return rest;
}

// "caption" [WIDTH HEIGHT "font" POINTS] of a dialog line.
bool dialog_tail(const std::string &rest, dialog *d)
{
    const char *p;
    if (!quoted(rest.c_str(), &d->caption, &p))
        return false;
    std::istringstream more(p);
    if (!(more >> d->width))
        return more.eof() && (d->width = 0, true);
    std::string after;
    if (!(more >> d->height) || !std::getline(more, after))
        return false;
    const char *q;
    if (!quoted(after.c_str(), &d->font, &q))
        return false;
    std::istringstream last(q);
    std::string extra;
    return (last >> d->points) && !(last >> extra);
}

std::string c_bytes(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        char b[8];
        snprintf(b, sizeof b, "\\%03o", c);
        out += b;
    }
    return out + "\"";
}

std::string module_name(const std::string &path)
{
    std::string base = path.substr(path.find_last_of('/') + 1);
    return base.substr(0, base.size() - 4);
}

void parse(const std::string &path, resources *r, int depth = 0)
{
    std::vector<item> *items = &r->items;
    std::vector<str> *strs = &r->strs;
    std::ifstream in(path);
    if (!in)
        fail(path, 0, "cannot read");
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream ls(line);
        std::string kind;
        if (!(ls >> kind) || kind[0] == '#')
            continue;
        if (kind == "string") {
            str s;
            std::string lang;
            if (!(ls >> s.id >> lang) || !(s.lang = lang_of(lang)))
                fail(path, n, "expected: string ID LANG \"text\"");
            if (!quoted(rest_of(ls).c_str(), &s.text))
                fail(path, n, "bad quoted text");
            strs->push_back(s);
        } else if (kind == "dialog") {
            dialog d;
            std::string lang;
            if (!(ls >> d.id >> lang) || !(d.lang = lang_of(lang)) || !dialog_tail(rest_of(ls), &d))
                fail(path, n, "expected: dialog ID LANG \"caption\" [WIDTH HEIGHT \"font\" POINTS]");
            r->dialogs.push_back(d);
        } else if (kind == "control") {
            unsigned id, l;
            int control;
            std::string lang, text;
            if (!(ls >> id >> lang >> control) || !(l = lang_of(lang)) || control < -1)
                fail(path, n, "expected: control DIALOG LANG CONTROL \"text\"");
            if (!quoted(rest_of(ls).c_str(), &text))
                fail(path, n, "bad quoted text");
            dialog *d = nullptr;
            for (dialog &x : r->dialogs)
                if (x.id == id && x.lang == l)
                    d = &x;
            if (!d)
                fail(path, n, "a control before its dialog line");
            d->texts.push_back({control, text});
        } else if (kind == "place") {
            place pl{};
            if (!(ls >> pl.dialog >> pl.control >> pl.x >> pl.y >> pl.w >> pl.h) || pl.control < -1 || pl.w <= 0 ||
                pl.h <= 0 || pl.x < 0 || pl.y < 0)
                fail(path, n, "expected: place DIALOG CONTROL X Y W H [STYLE...] (W and H above 0)");
            for (std::string word; ls >> word;) {
                bool ok;
                pl.style |= style_bit(word, &ok);
                if (!ok)
                    fail(path, n, "unknown style word");
            }
            r->places.push_back(pl);
        } else if (kind == "languages") {
            std::string what, lang;
            unsigned id;
            if (!(ls >> what >> id) || (what != "string" && what != "dialog"))
                fail(path, n, "expected: languages string|dialog ID LANG...");
            int count = 0;
            for (; ls >> lang; count++)
                if (!lang_of(lang))
                    fail(path, n, "unknown language");
            if (!count)
                fail(path, n, "no language named");
        } else if (kind == "include") {
            std::string rel;
            if (!(ls >> rel) || depth > 4)
                fail(path, n, "expected: include FILE (nested at most 4 deep)");
            parse(dir + rel, r, depth + 1);
        } else if (kind == "pattern") {
            item it{};
            it.pattern = true;
            if (!(ls >> it.type >> it.id >> it.size))
                fail(path, n, "expected: pattern TYPE ID SIZE [SEED]");
            if (!(ls >> it.seed))
                it.seed = it.id;
            items->push_back(it);
        } else if (kind == "accelerator") {
            unsigned id, command;
            std::string keys;
            int flags = 0, key = 0;
            if (!(ls >> id >> keys >> command) || command > 0xFFFF || !accelerator_keys(keys, &flags, &key))
                fail(path, n, "expected: accelerator ID KEYS COMMAND (KEYS like ALT+A)");
            add_accelerator(items, id, flags, key, command);
        } else if (kind == "file") {
            item it{};
            std::string rel;
            if (!(ls >> it.type >> it.id >> rel))
                fail(path, n, "expected: file TYPE ID PATH [LANG]");
            std::string lang;
            if (ls >> lang && !(it.lang = lang_of(lang)))
                fail(path, n, "unknown language");
            std::ifstream f(dir + rel, std::ios::binary);
            if (!f)
                fail(path, n, "cannot read the named file");
            std::stringstream ss;
            ss << f.rdbuf();
            it.bytes = ss.str();
            it.size = (unsigned)it.bytes.size();
            items->push_back(it);
        } else {
            fail(path, n, "unknown line kind");
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: w32_resgen OUT.cpp FILE.txt...\n");
        return 2;
    }
    std::ostringstream out;
    out << "// Generated by w32_resgen from data/resources: do not edit.\n"
           "#include \"platform/win32/w32_resource.h\"\n\n";
    std::vector<std::string> modules;
    for (int a = 2; a < argc; a++) {
        resources r;
        parse(argv[a], &r);
        const std::vector<item> &items = r.items;
        const std::vector<str> &strs = r.strs;
        std::string m = "m";
        m += std::to_string(a);   // (GCC 12 warns wrongly about "literal" + string)
        out << "static const w32_res_item " << m << "_items[] = {\n";
        for (auto &it : items)
            out << "    {" << c_bytes(it.type) << ", " << it.id << "u, " << it.size << "u, "
                << (it.pattern ? "nullptr" : "(const uint8_t *)" + c_bytes(it.bytes)) << ", " << it.seed << "u, 0x" << std::hex << it.lang << std::dec << "},\n";
        out << "    {nullptr, 0, 0, nullptr, 0, 0}};\n";
        out << "static const w32_res_string " << m << "_strings[] = {\n";
        for (auto &s : strs)
            out << "    {" << s.id << "u, 0x" << std::hex << s.lang << std::dec << ", " << c_bytes(s.text) << "},\n";
        out << "    {0, 0, nullptr}};\n";
        for (size_t i = 0; i < r.dialogs.size(); i++) {
            out << "static const w32_res_dialog_text " << m << "_d" << i << "[] = {\n";
            for (auto &t : r.dialogs[i].texts)
                out << "    {" << t.first << ", " << c_bytes(t.second) << "},\n";
            out << "    {0, nullptr}};\n";
        }
        out << "static const w32_res_dialog " << m << "_dialogs[] = {\n";
        for (size_t i = 0; i < r.dialogs.size(); i++) {
            const dialog &d = r.dialogs[i];
            out << "    {" << d.id << "u, 0x" << std::hex << d.lang << std::dec << ", " << c_bytes(d.caption) << ", "
                << d.width << ", " << d.height << ", " << (d.font.empty() ? "nullptr" : c_bytes(d.font)) << ", "
                << d.points << ", " << m << "_d" << i << ", " << d.texts.size() << "},\n";
        }
        out << "    {0, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0}};\n";
        out << "static const w32_res_place " << m << "_places[] = {\n";
        for (const place &pl : r.places)
            out << "    {" << pl.dialog << "u, " << pl.control << ", 0x" << std::hex << pl.style << std::dec << "u, "
                << pl.x << ", " << pl.y << ", " << pl.w << ", " << pl.h << "},\n";
        out << "    {0, 0, 0, 0, 0, 0, 0}};\n";
        out << "static const w32_res_module " << m << " = {" << c_bytes(module_name(argv[a])) << ", " << m
            << "_items, " << items.size() << ", " << m << "_strings, " << strs.size() << ", " << m << "_dialogs, "
            << r.dialogs.size() << ", " << m << "_places, " << r.places.size() << "};\n\n";
        modules.push_back(m);
    }
    out << "extern const w32_res_module *const w32_generated_modules[];\n"
           "const w32_res_module *const w32_generated_modules[] = {";
    for (auto &m : modules)
        out << "&" << m << ", ";
    out << "nullptr};\n";
    // Write only when changed, so an unchanged table does not rebuild the library.
    std::ifstream old(argv[1]);
    std::stringstream was;
    was << old.rdbuf();
    if (was.str() != out.str()) {
        std::ofstream f(argv[1]);
        f << out.str();
        if (!f)
            return 1;
    }
    return 0;
}
