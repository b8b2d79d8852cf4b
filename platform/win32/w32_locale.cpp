// Wide strings and the user's locale of the Win32 stand-in.
#include "platform/win32/w32_locale.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>

#include "platform/win32/w32_base.h"
#include "platform/win32/w32_memory.h"
#include "platform/win32/w32_registry.h"
#include "platform/win32/w32_resource.h"

namespace {

// Counts 16-bit units up to the zero, so a surrogate pair adds two; s must not be null, which the
// callers check first.
size_t wide_length(LPCWSTR s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

// One UTF-16 character (a pair of surrogates counts as one) at w[*i], as a code point; a lone
// surrogate is U+FFFD.
uint32_t next_code_point(LPCWSTR w, size_t n, size_t *i)
{
    // The index moves past the unit before the pair test, so even a lone surrogate uses up input
    // and the callers' loops always end. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    uint32_t c = w[(*i)++];
    if (c >= 0xD800 && c < 0xDC00 && *i < n && w[*i] >= 0xDC00 && w[*i] < 0xE000)
        return 0x10000 + ((c - 0xD800) << 10) + (w[(*i)++] - 0xDC00);
    if (c >= 0xD800 && c < 0xE000)
        return 0xFFFD;
    return c;
}

// Expects a code point below 0x110000. The thresholds are where the payload outgrows 7, 11 and 16
// bits: 0x20AC needs three bytes and becomes E2 82 AC.
void append_utf8(std::string &out, uint32_t c)
{
    if (c < 0x80) {
        out += (char)c;
    } else if (c < 0x800) {
        out += (char)(0xC0 | c >> 6);
        out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += (char)(0xE0 | c >> 12);
        out += (char)(0x80 | (c >> 6 & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    } else {
        out += (char)(0xF0 | c >> 18);
        out += (char)(0x80 | (c >> 12 & 0x3F));
        out += (char)(0x80 | (c >> 6 & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    }
}

// One code point in the ANSI page through iconv; false when the page has no such character.
bool to_page(iconv_t cd, uint32_t c, std::string &out)
{
    char16_t in[2];
    size_t in_n = 0;
    // iconv reads UTF-16 here, so a code point above 0xFFFF is split into its pair again and both
    // halves go in one call.
    if (c >= 0x10000) {
        in[in_n++] = (char16_t)(0xD800 + ((c - 0x10000) >> 10));
        in[in_n++] = (char16_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        in[in_n++] = (char16_t)c;
    }
    char buf[8];
    char *ip = (char *)in, *op = buf;
    size_t left = in_n * 2, room = sizeof buf;
    // Input left over counts as failure too. The call with null buffers puts the descriptor back
    // in its initial state, so one refused character does not affect the next.
    if (iconv(cd, &ip, &left, &op, &room) == (size_t)-1 || left) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return false;
    }
    out.append(buf, (size_t)(op - buf));
    return true;
}

// Appends to out and returns false only when iconv has no such code page. A character the page
// lacks becomes def and sets *used_default; the UTF-8 branch uses neither, since it can write
// every code point.
bool encode(UINT cp, LPCWSTR w, size_t n, char def, std::string &out, BOOL *used_default)
{
    if (cp == CP_UTF8) {
        for (size_t i = 0; i < n;)
            append_utf8(out, next_code_point(w, n, &i));
        return true;
    }
    char name[16];
    snprintf(name, sizeof name, "CP%u", cp == CP_ACP ? GetACP() : cp);
    iconv_t cd = iconv_open(name, "UTF-16LE");
    if (cd == (iconv_t)-1)
        return false;
    for (size_t i = 0; i < n;) {
        uint32_t c = next_code_point(w, n, &i);
        // A zero is copied directly, so the terminator that a length of -1 includes never depends
        // on the converter.
        if (c == 0) {
            out += '\0';
        } else if (!to_page(cd, c, out)) {
            out += def;
            if (used_default)
                *used_default = TRUE;
        }
    }
    iconv_close(cd);
    return true;
}

// The reverse of encode: malformed input does not fail but turns into U+FFFD, and false means only
// that the code page is unknown to iconv.
bool decode(UINT cp, const char *s, size_t n, std::u16string &out)
{
    if (cp != CP_UTF8) {
        char name[16];
        snprintf(name, sizeof name, "CP%u", cp == CP_ACP ? GetACP() : cp);
        // Naming the byte order keeps iconv from putting a byte order mark in front of the text.
        iconv_t cd = iconv_open("UTF-16LE", name);
        if (cd == (iconv_t)-1)
            return false;
        char *ip = (char *)s;
        size_t left = n;
        while (left) {
            char16_t buf[64];
            char *op = (char *)buf;
            size_t room = sizeof buf;
            size_t r = iconv(cd, &ip, &left, &op, &room);
            // What was converted before a stop is kept, whatever the result. For 100 ASCII bytes
            // the first call fills the 64 units and stops with E2BIG, and the next delivers the
            // other 36.
            out.append(buf, (size_t)((char16_t *)(void *)op - buf));
            // E2BIG only means that buf is full. Any other error is a bad or cut-off sequence: one
            // byte is skipped, which also guarantees that the loop ends.
            if (r == (size_t)-1 && errno != E2BIG) {
                out += u'\uFFFD';
                ip++;
                left--;
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
            }
        }
        iconv_close(cd);
        return true;
    }
    const unsigned char *p = (const unsigned char *)s, *end = p + n;
    while (p < end) {
        // k is the number of continuation bytes the lead byte promises, and c keeps the lead's
        // payload bits. E2 82 AC starts with c = 2, k = 2, then gives 0x82 and 0x20AC.
        uint32_t c = *p++, k = 0;
        if (c >= 0xF0 && c < 0xF8)
            c &= 0x07, k = 3;
        else if (c >= 0xE0 && c < 0xF0)
            c &= 0x0F, k = 2;
        else if (c >= 0xC0 && c < 0xE0)
            c &= 0x1F, k = 1;
        else if (c >= 0x80)
            c = 0xFFFD;
        for (uint32_t j = 0; j < k; j++) {
            // The byte that breaks a sequence is not consumed, so it is read again as the start of
            // the next character.
            if (p >= end || (*p & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            c = c << 6 | (*p++ & 0x3F);
        }
        if (c >= 0x110000 || (c >= 0xD800 && c < 0xE000))
            c = 0xFFFD;
        if (c >= 0x10000) {
            out += (char16_t)(0xD800 + ((c - 0x10000) >> 10));
            out += (char16_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += (char16_t)c;
        }
    }
    return true;
}

// Returns 0 so that callers can set the error and return their failure value in one statement.
int fail(DWORD e)
{
    SetLastError(e);
    return 0;
}

} // namespace

int WINAPI WideCharToMultiByte(UINT cp, DWORD flags, LPCWSTR wide, int wide_len, LPSTR out, int size,
                               LPCSTR default_char, LPBOOL used_default)
{
    if (!wide || wide_len < -1 || wide_len == 0 || size < 0 || (size > 0 && !out))
        return fail(ERROR_INVALID_PARAMETER);
    if (cp == CP_UTF8 && (default_char || used_default))
        return fail(ERROR_INVALID_PARAMETER);
    if (used_default)
        *used_default = FALSE;
    // With -1 the terminator is converted and counted in the result; with an explicit length no
    // zero is added to the output.
    size_t n = wide_len == -1 ? wide_length(wide) + 1 : (size_t)wide_len;
    std::string bytes;
    if (!encode(cp, wide, n, default_char ? *default_char : '?', bytes, used_default))
        return fail(ERROR_INVALID_PARAMETER);
    // The whole text is converted before size is looked at, so a size query and the real call give
    // the same count, and a buffer that is too small is left untouched.
    if (size == 0)
        return (int)bytes.size();
    if (bytes.size() > (size_t)size)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(out, bytes.data(), bytes.size());
    return (int)bytes.size();
}

int WINAPI MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR text, int text_len, LPWSTR out, int size)
{
    if (!text || text_len < -1 || text_len == 0 || size < 0 || (size > 0 && !out))
        return fail(ERROR_INVALID_PARAMETER);
    size_t n = text_len == -1 ? strlen(text) + 1 : (size_t)text_len;
    std::u16string w;
    if (!decode(cp, text, n, w))
        return fail(ERROR_INVALID_PARAMETER);
    if (size == 0)
        return (int)w.size();
    // Sizes here count 16-bit units, not bytes, so a character above 0xFFFF needs room for two.
    if (w.size() > (size_t)size)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(out, w.data(), w.size() * sizeof(WCHAR));
    return (int)w.size();
}

std::string w32_wide_to_utf8(LPCWSTR s)
{
    std::string out;
    if (s)
        encode(CP_UTF8, s, wide_length(s), '?', out, nullptr);
    return out;
}

int WINAPI lstrlenW(LPCWSTR s) { return s ? (int)wide_length(s) : 0; }

// Folds without the C locale, so results are the same on every host. In the first ranges the small
// letter lies 0x20 above the capital; 0xD7, the multiplication sign, sits among the letters but
// has no case.
WCHAR w32_fold_wchar(WCHAR c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB) ||
        (c >= 0x410 && c <= 0x42F) || (c >= 0xFF21 && c <= 0xFF3A))
        return (WCHAR)(c + 0x20);
    if (c >= 0x400 && c <= 0x40F)
        return (WCHAR)(c + 0x50);
    if (c == 0x178)
        return 0xFF;
    // Latin Extended-A: pairs of capital and small letter, the capital even except in two runs.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (WCHAR)(c + (c & 1));
    // Here capitals are even, so setting the low bit gives the small letter: 0x100 becomes 0x101.
    // The excluded codes have no such partner; 0x130, for one, would otherwise fold to the dotless
    // i at 0x131.
    if (c >= 0x100 && c <= 0x177 && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149)
        return (WCHAR)(c | 1);
    return c;
}

// Null compares as an empty string. The result is the difference of the first folded units that
// differ, so only its sign and zero carry meaning.
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b)
{
    static const WCHAR empty[1] = {0};
    a = a ? a : empty;
    b = b ? b : empty;
    for (;; a++, b++) {
        int x = w32_fold_wchar(*a), y = w32_fold_wchar(*b);
        if (x != y || !x)
            return x - y;
    }
}

LPWSTR WINAPI lstrcpynW(LPWSTR out, LPCWSTR in, int size)
{
    if (!out || size <= 0)
        return out;
    // size includes the terminator: with 5, at most 4 units are copied. A null source leaves an
    // empty string.
    int i = 0;
    for (; in && i < size - 1 && in[i]; i++)
        out[i] = in[i];
    out[i] = 0;
    return out;
}

namespace {

// The country code that goes with the user's language when the registry names none.
int country_of_language(void)
{
    switch (W32_PRIMARY_LANG(GetUserDefaultLangID())) {
    case W32_PRIMARY_LANG(W32_LANG_DE): return 49;
    case W32_PRIMARY_LANG(W32_LANG_FR): return 33;
    case W32_PRIMARY_LANG(W32_LANG_ES): return 34;
    case W32_PRIMARY_LANG(W32_LANG_IT): return 39;
    case W32_PRIMARY_LANG(W32_LANG_JA): return 81;
    default: return 1;
    }
}

std::string user_country(void)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Control Panel\\International", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        char buf[16];
        DWORD type = 0, size = sizeof buf;
        LONG r = RegQueryValueExA(key, "iCountry", nullptr, &type, (LPBYTE)buf, &size);
        RegCloseKey(key);
        // A missing value, another type or one too long for buf falls through to the language's
        // country. size must be above 0 because the next line writes at size - 1, which guarantees
        // termination.
        if (r == ERROR_SUCCESS && type == REG_SZ && size > 0 && size <= sizeof buf) {
            buf[size - 1] = 0;
            return buf;
        }
    }
    return std::to_string(country_of_language());
}

} // namespace

int WINAPI GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR out, int size)
{
    if (size < 0 || (size > 0 && !out))
        return fail(ERROR_INVALID_PARAMETER);
    // Only the low 16 bits name the item; option flags in the high bits are ignored.
    if ((type & 0xFFFF) != LOCALE_ICOUNTRY)
        return fail(ERROR_INVALID_FLAGS);
    std::string v = user_country();
    // Counts the terminator, so "49" needs 3.
    int need = (int)v.size() + 1;
    if (size == 0)
        return need;
    if (need > size)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(out, v.c_str(), (size_t)need);
    return need;
}
