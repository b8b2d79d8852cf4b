/*
 * Serves resources, strings and dialog layouts from constant tables compiled into the program or
 * added at run time, through the Windows resource calls. A module handle is first resolved to a
 * module name, the name to the tables carrying it, and the tables are then searched for an id in
 * the language that suits the user best. The language comes from a forced setting, the registry,
 * the environment or English, in that order. One non-recursive mutex guards the shared state, so
 * the user's language has to be asked for before a lookup takes that mutex. Resource handles are
 * plain addresses of table entries.
 */
#include "platform/win32/w32_resource.h"

#include "platform/win32/w32_base.h"
#include "platform/win32/w32_memory.h"
#include "platform/win32/w32_registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

// The list ends with a null pointer, which is what stops the loop in tables_of.
extern const w32_res_module *const w32_generated_modules[];

// The address of a record serves as the HMODULE, so records are never freed or moved.
struct w32_module_tag {
    std::string name;   // lower case, without ".dll"
};

namespace {

// Guards the containers below and forced_lang. It is not recursive: a helper marked "lock held"
// must not take it, and its callers must not call GetUserDefaultLangID while holding it.
std::mutex lock;
// All of these live as long as the process: handles and pointers into them are handed out.
std::vector<const w32_res_module *> &added = *new std::vector<const w32_res_module *>;
// Holds pointers rather than records, so growth of the vector leaves the handles already given out
// intact.
std::vector<w32_module_tag *> &modules = *new std::vector<w32_module_tag *>;
// Generated bytes for items without data of their own, by item address. Map nodes stay put on
// insertion, so LockResource can return pointers into the vectors.
std::map<const w32_res_item *, std::vector<uint8_t>> &patterns = *new std::map<const w32_res_item *, std::vector<uint8_t>>;
// UTF-16 copies keyed by the address of the UTF-8 text, not by its content. Entries are never
// changed or erased, because LoadStringW may hand out pointers into them.
std::map<const char *, std::u16string> &wide = *new std::map<const char *, std::u16string>;
// 0 means that no language is forced.
LANGID forced_lang = 0;

// Makes module names comparable: "PFVRA11.DLL" and "pfvra11" both become "pfvra11". Null becomes
// the empty string, and a bare ".dll" stays as it is.
std::string key_of(const char *name)
{
    std::string k = name ? name : "";
    for (char &c : k)
        c = (char)tolower((unsigned char)c);
    if (k.size() > 4 && k.compare(k.size() - 4, 4, ".dll") == 0)
        k.resize(k.size() - 4);
    return k;
}

// The tables of a module, the latest added first (lock held).
std::vector<const w32_res_module *> tables_of(const std::string &key)
{
    std::vector<const w32_res_module *> out;
    // Added tables come before the generated ones. The searches keep the first of equally good
    // matches, so an added table overrides entries without replacing the rest of the module.
    for (auto it = added.rbegin(); it != added.rend(); ++it)
        if (key_of((*it)->name) == key)
            out.push_back(*it);
    for (size_t i = 0; w32_generated_modules[i]; i++)
        if (key_of(w32_generated_modules[i]->name) == key)
            out.push_back(w32_generated_modules[i]);
    return out;
}

// The record of a module name (lock held), made on first use.
w32_module_tag *tag_of(const std::string &key)
{
    for (w32_module_tag *t : modules)
        if (t->name == key)
            return t;
    modules.push_back(new w32_module_tag{key});
    return modules.back();
}

// The library's own module handle (the one GetModuleFileNameA knows) stands for "pfvra11".
constexpr const char *LIBRARY = "pfvra11";

// Only compares the handle with known ones and never dereferences it, so a null or foreign handle
// yields nullptr. The lock must be held, since tag_of may add a record for the library.
w32_module_tag *module_of(HMODULE m)
{
    if (m && m == w32_library_module())
        return tag_of(LIBRARY);
    for (w32_module_tag *t : modules)
        if (t == m)
            return t;
    return nullptr;
}

// The running program's module name: its file name without folder and extension.
std::string program_key(void)
{
    char buf[4096];
    // readlink writes no terminating zero, hence the byte kept free. On failure n is -1 and the
    // name becomes empty.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = 0;
    std::string k = key_of(strrchr(buf, '/') ? strrchr(buf, '/') + 1 : buf);
    // Only the last extension goes: "/opt/x/Tool.bin" gives "tool".
    size_t dot = k.rfind('.');
    return dot == std::string::npos ? k : k.substr(0, dot);
}

LANGID lang_of_code(const char *s)
{
    static const struct { const char *code; LANGID id; } langs[] = {
        {"en", W32_LANG_EN}, {"de", W32_LANG_DE}, {"fr", W32_LANG_FR},
        {"es", W32_LANG_ES}, {"it", W32_LANG_IT}, {"ja", W32_LANG_JA},
    };
    // The two letters must not be followed by a third: "de" and "de_DE.UTF-8" are German, "deu" is
    // not. Reading s[2] is within the string because two characters have already matched.
    for (auto &l : langs)
        if (s && strncasecmp(s, l.code, 2) == 0 && !isalpha((unsigned char)s[2]))
            return l.id;
    return 0;
}

// How well a resource's language serves the user, best first: the user's language, no language,
// English, any other.
int language_rank(LANGID have, LANGID user)
{
    // Only the primary language counts, so regional variants of one language match fully. Ranks
    // run from 0 to 3, which is why searches start with a best rank of 4.
    if (have && W32_PRIMARY_LANG(have) == W32_PRIMARY_LANG(user))
        return 0;
    return have == 0 ? 1 : W32_PRIMARY_LANG(have) == W32_PRIMARY_LANG(W32_LANG_EN) ? 2 : 3;
}

// Name or integer id ("#103" is the integer 103) as Windows reads resource names.
bool int_name(LPCSTR name, uint32_t *id)
{
    // This test must come first: such a "pointer" is a small number and cannot be read as text.
    if (IS_INTRESOURCE(name)) {
        *id = (uint32_t)(ULONG_PTR)name;
        return true;
    }
    if (name[0] == '#') {
        char *end;
        unsigned long v = strtoul(name + 1, &end, 10);
        // "#", "#12x" and "#70000" fail here and remain ordinary names; *id is then left
        // untouched.
        if (*end == 0 && end != name + 1 && v <= 0xffff) {
            *id = (uint32_t)v;
            return true;
        }
    }
    return false;
}

// An integer type matches only an item type that also reads as an integer, so 10 finds "#10".
// Other types are compared as text without regard to case.
bool type_matches(const char *item_type, LPCSTR type)
{
    uint32_t want, have;
    if (int_name(type, &want))
        return int_name(item_type, &have) && have == want;
    return strcasecmp(item_type, type) == 0;
}

// UTF-8 to UTF-16; malformed bytes become U+FFFD.
std::u16string utf16(const char *s)
{
    std::u16string out;
    auto *p = (const unsigned char *)s;
    while (*p) {
        uint32_t c = *p, n = 0;
        // The lead byte gives the number n of continuation bytes and keeps its own payload bits. A
        // continuation byte without a lead becomes U+FFFD.
        if (c >= 0xF0 && c < 0xF8)
            c &= 0x07, n = 3;
        else if (c >= 0xE0)
            c &= 0x0F, n = 2;
        else if (c >= 0xC0)
            c &= 0x1F, n = 1;
        else if (c >= 0x80)
            c = 0xFFFD;
        p++;
        for (uint32_t i = 0; i < n; i++, p++) {
            // The offending byte is not consumed and starts the next character. The terminating
            // zero also fails this test, so a truncated sequence cannot carry p past the end.
            if ((*p & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            c = c << 6 | (*p & 0x3F);
        }
        // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which gives D83D and
        // DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += (char16_t)(0xD800 + (c >> 10));
            out += (char16_t)(0xDC00 + (c & 0x3FF));
        } else {
            out += (char16_t)c;
        }
    }
    return out;
}

// UTF-8 to an ANSI code page; what it cannot hold becomes '?'.
std::string ansi(const char *s, UINT cp)
{
    char name[16];
    snprintf(name, sizeof name, "CP%u", cp);
    iconv_t cd = iconv_open(name, "UTF-8");
    // Without a converter for the code page the text is returned unchanged, still in UTF-8.
    if (cd == (iconv_t)-1)
        return s;
    std::string out;
    char *in = (char *)s;
    size_t left = strlen(s);
    char buf[256];
    while (left > 0) {
        char *o = buf;
        size_t room = sizeof buf;
        size_t r = iconv(cd, &in, &left, &o, &room);
        out.append(buf, (size_t)(o - buf));
        // E2BIG only says that buf is full; its content has been appended and the next round goes
        // on from where iconv stopped. Other errors concern the character at in.
        if (r == (size_t)-1 && errno != E2BIG) {
            out += '?';
            // Skip the whole UTF-8 sequence that could not be converted.
            do {
                // At least one byte is dropped each time, so the outer loop ends even on malformed
                // text or a sequence cut off at the end.
                in++;
                left--;
            } while (left > 0 && ((unsigned char)*in & 0xC0) == 0x80);
        }
    }
    iconv_close(cd);
    return out;
}

} // namespace

// Stores the pointer, not a copy: the table and all it points to must stay valid as long as the
// process runs.
void w32_resources_add(const w32_res_module *module)
{
    std::lock_guard<std::mutex> g(lock);
    added.push_back(module);
}

HMODULE w32_module(const char *name)
{
    std::string key = key_of(name);
    if (key == LIBRARY)
        return w32_library_module();
    std::lock_guard<std::mutex> g(lock);
    // Known records are tried first, so the program's own record, once GetModuleHandleA(nullptr)
    // has made it, is found by name even if it has no tables.
    for (w32_module_tag *t : modules)
        if (t->name == key)
            return t;
    if (tables_of(key).empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return tag_of(key);
}

// The text belongs to a record that is never freed, so the caller may keep the pointer. An unknown
// handle gives nullptr.
const char *w32_module_name(HMODULE module)
{
    std::lock_guard<std::mutex> g(lock);
    if (module && module == w32_library_module())
        return LIBRARY;
    w32_module_tag *t = module_of(module);
    return t ? t->name.c_str() : nullptr;
}

void w32_resource_pattern(uint32_t seed, uint8_t *out, size_t n)
{
    // xorshift32 from a seed that is never zero: cheap, deterministic and far from constant.
    uint32_t x = seed * 2654435761u ^ 0x9E3779B9u;
    // Zero would stay zero through every shift and xor, and the whole output would be zeros.
    if (x == 0)
        x = 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (uint8_t)(x >> 24);
    }
}

// Passing 0 withdraws the override and lets GetUserDefaultLangID look at the registry and
// environment again.
void w32_set_user_language(LANGID lang)
{
    std::lock_guard<std::mutex> g(lock);
    forced_lang = lang;
}

namespace {

const char *const INTERNATIONAL = "Control Panel\\International";

// The language of the user's locale in the machine's registry; 0 when it names none.
LANGID machine_language(void)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, INTERNATIONAL, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    char buf[16];
    // One byte of buf is held back for the zero written below. A longer value makes the query
    // fail, which counts as no language.
    DWORD type = 0, size = sizeof buf - 1;
    LONG r = RegQueryValueExA(key, "Locale", nullptr, &type, (LPBYTE)buf, &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ)
        return 0;
    buf[size] = 0;
    char *end;
    unsigned long lcid = strtoul(buf, &end, 16);
    // The whole text must be hexadecimal. The low 16 bits of a locale id are its language:
    // "00000407" gives 0x0407.
    return end != buf && *end == 0 ? (LANGID)(lcid & 0xFFFF) : 0;
}

} // namespace

// Writes the value that machine_language reads, for instance 0x0407 as "00000407"; a lang of 0
// deletes it.
LONG w32_set_machine_language(LANGID lang)
{
    HKEY key;
    LONG r = RegCreateKeyExA(HKEY_CURRENT_USER, INTERNATIONAL, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS)
        return r;
    char text[16];
    snprintf(text, sizeof text, "%08X", (unsigned)lang);
    r = lang ? RegSetValueExA(key, "Locale", 0, REG_SZ, (const BYTE *)text, (DWORD)strlen(text) + 1)
             : RegDeleteValueA(key, "Locale");
    RegCloseKey(key);
    // Deleting a value that was not there already reaches the goal, so it counts as success.
    return r == ERROR_FILE_NOT_FOUND && !lang ? ERROR_SUCCESS : r;
}

LANGID WINAPI GetUserDefaultLangID(void)
{
    {
        // The lock covers only this check and is released before the registry is read.
        std::lock_guard<std::mutex> g(lock);
        if (forced_lang)
            return forced_lang;
    }
    // Asking must not disturb a caller that is about to read its last error.
    DWORD error = GetLastError();
    LANGID lang = machine_language();
    SetLastError(error);
    if (lang)
        return lang;
    // The first variable that is set and not empty decides, even if its language is unknown:
    // LC_ALL=pl_PL gives English although LANG may say de_DE.
    for (const char *var : {"PLENFOLD_LANG", "LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char *v = getenv(var); v && *v)
            return lang_of_code(v) ? lang_of_code(v) : W32_LANG_EN;
    return W32_LANG_EN;
}

LANGID WINAPI GetUserDefaultUILanguage(void) { return GetUserDefaultLangID(); }

HMODULE WINAPI GetModuleHandleA(LPCSTR name)
{
    if (name)
        return w32_module(name);
    // Null asks for the running program. Its record is made on demand, with or without tables, so
    // this branch does not fail.
    std::string key = program_key();
    std::lock_guard<std::mutex> g(lock);
    return tag_of(key);
}

HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type)
{
    if (!name || !type) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LANGID user = GetUserDefaultUILanguage();   // (takes the table lock itself)
    std::lock_guard<std::mutex> g(lock);
    w32_module_tag *t = module_of(module);
    if (!t) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    uint32_t id = 0;
    bool by_id = int_name(name, &id), type_seen = false;
    // Best match first: the user's language, then no language, then English, then any.
    const w32_res_item *best = nullptr;
    int best_rank = 4;
    for (const w32_res_module *m : tables_of(t->name))
        for (size_t i = 0; i < m->item_count; i++) {
            const w32_res_item &it = m->items[i];
            if (!type_matches(it.type, type))
                continue;
            type_seen = true;
            // Items carry only integer ids, so a textual name other than the "#103" form matches
            // none. type_seen is set before this test to tell a missing name from a missing type.
            if (!by_id || it.id != id)
                continue;
            int rank = language_rank(it.lang, user);
            // Strictly less keeps the earlier of equal ranks, thus the latest added table.
            // Language still outranks table order: for a German user a German item in a generated
            // table beats an English one in an added table.
            if (rank < best_rank)
                best = &it, best_rank = rank;
        }
    if (best)
        return (HRSRC)best;
    SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

DWORD WINAPI SizeofResource(HMODULE module, HRSRC res)
{
    if (!res) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return ((const w32_res_item *)res)->size;
}

// Nothing is loaded or copied; the same item address goes on to LockResource under another handle
// type.
HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC res)
{
    if (!res)
        SetLastError(ERROR_INVALID_HANDLE);
    return (HGLOBAL)res;
}

LPVOID WINAPI LockResource(HGLOBAL data)
{
    auto *it = (const w32_res_item *)data;
    if (!it)
        return nullptr;
    if (it->data)
        return (LPVOID)it->data;
    std::lock_guard<std::mutex> g(lock);
    std::vector<uint8_t> &bytes = patterns[it];
    // A new entry is empty, so the bytes are generated on the first lock. Later locks return the
    // same pointer and content.
    if (bytes.size() != it->size) {
        bytes.resize(it->size);
        w32_resource_pattern(it->seed, bytes.data(), bytes.size());
    }
    return bytes.data();
}

// There is nothing to release, and FALSE is what Windows returns here for success.
BOOL WINAPI FreeResource(HGLOBAL data) { return FALSE; }

namespace {

// The text of string id in lang, else in English; *found says which language it is in.
const char *find_string(HMODULE module, UINT id, LANGID lang, LANGID *found)
{
    std::lock_guard<std::mutex> g(lock);
    w32_module_tag *t = module_of(module);
    if (!t)
        return nullptr;
    const char *english = nullptr;
    for (const w32_res_module *m : tables_of(t->name))
        for (size_t i = 0; i < m->string_count; i++) {
            const w32_res_string &s = m->strings[i];
            if (s.id != id)
                continue;
            // A match in the wanted language ends the search at once, while English is only
            // remembered, since a later table may still hold the wanted one. Strings in other
            // languages are not used as a fallback, unlike in FindResourceA.
            if (language_rank(s.lang, lang) == 0) {
                *found = s.lang;
                return s.text;
            }
            if (s.lang == W32_LANG_EN && !english)
                english = s.text;
        }
    *found = W32_LANG_EN;
    return english;
}

} // namespace

const char *w32_string_utf8(HMODULE module, UINT id, LANGID lang)
{
    LANGID found;
    // A lang of 0 means the user's language. It is worked out before find_string takes the lock.
    return find_string(module, id, lang ? lang : GetUserDefaultLangID(), &found);
}

const w32_res_dialog *w32_dialog_texts(HMODULE module, UINT id, LANGID lang)
{
    LANGID user = lang ? lang : GetUserDefaultUILanguage();
    std::lock_guard<std::mutex> g(lock);
    w32_module_tag *t = module_of(module);
    if (!t)
        return nullptr;
    const w32_res_dialog *best = nullptr;
    int best_rank = 4;
    for (const w32_res_module *m : tables_of(t->name))
        for (size_t i = 0; i < m->dialog_count; i++) {
            const w32_res_dialog &d = m->dialogs[i];
            int rank = language_rank(d.lang, user);
            // As in FindResourceA, the best language wins and the earlier table wins a tie.
            if (d.id == id && rank < best_rank)
                best = &d, best_rank = rank;
        }
    return best;
}

int WINAPI LoadStringA(HINSTANCE module, UINT id, LPSTR out, int size)
{
    if (!out || size <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Makes out an empty string should the lookup fail.
    out[0] = 0;
    LANGID lang;
    const char *text = find_string(module, id, GetUserDefaultLangID(), &lang);
    if (!text) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    UINT cp = GetACP();
    std::string a = ansi(text, cp);
    // Counts bytes of the converted text, with one byte of size kept for the zero.
    size_t n = a.size() < (size_t)size - 1 ? a.size() : (size_t)size - 1;
    // Never cut a double-byte character in half.
    if (n < a.size() && cp == 932) {
        // A trail byte can look like a lead byte, so characters are walked from the start. With
        // two double-byte characters and size 4, n is 3; the walk stops at 2 and only the first
        // character is copied.
        size_t i = 0;
        while (i < n) {
            unsigned char c = (unsigned char)a[i];
            size_t w = ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) ? 2 : 1;
            if (i + w > n)
                break;
            i += w;
        }
        n = i;
    }
    memcpy(out, a.data(), n);
    out[n] = 0;
    return (int)n;
}

int WINAPI LoadStringW(HINSTANCE module, UINT id, LPWSTR out, int size)
{
    // Has to run before the lock below, because the lookup takes it too.
    const char *text = w32_string_utf8(module, id, 0);
    if (!out || size < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!text) {
        if (size > 0)
            out[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    std::lock_guard<std::mutex> g(lock);
    auto it = wide.find(text);
    if (it == wide.end())
        it = wide.emplace(text, utf16(text)).first;
    const std::u16string &w = it->second;
    // With size 0, out is really the address of a pointer, which receives the cached text itself
    // instead of a copy. It stays valid because wide never drops an entry.
    if (size == 0) {
        *(LPCWSTR *)(void *)out = (LPCWSTR)w.c_str();
        return (int)w.size();
    }
    size_t n = w.size() < (size_t)size - 1 ? w.size() : (size_t)size - 1;
    memcpy(out, w.data(), n * sizeof(WCHAR));
    out[n] = 0;
    return (int)n;
}

const w32_res_place *w32_dialog_place(HMODULE module, UINT dialog, int control, int nth)
{
    std::lock_guard<std::mutex> g(lock);
    w32_module_tag *t = module_of(module);
    if (!t)
        return nullptr;
    // The first table that places the dialog at all holds its whole layout.
    for (const w32_res_module *m : tables_of(t->name)) {
        int seen = 0, any = 0;
        for (size_t i = 0; i < m->place_count; i++) {
            const w32_res_place &p = m->places[i];
            if (p.dialog != dialog)
                continue;
            any = 1;
            // nth counts from 0 among controls with the same id, so 1 means the second. seen
            // advances only on a matching control.
            if (p.control == control && seen++ == nth)
                return &p;
        }
        // A control missing from this layout is not looked up in older tables, which would mix two
        // layouts of one dialog.
        if (any)
            return nullptr;
    }
    return nullptr;
}
