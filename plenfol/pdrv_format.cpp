// The statement formatter: the small printf subset that every script statement goes through.
// Numbers below 1 lose their leading zero ("0.5" is ".5"), as the script language reads them.
// Output never runs past the buffer: what does not fit is cut, and the result is terminated.
#include <cmath>
#include <cstring>

#include "plenfol/pdrv.h"

namespace {

struct out {
    char *buf;
    size_t size;
    size_t n;
    void put(char c)
    {
        if (n + 1 < size)
            buf[n++] = c;
    }
    void puts(const char *s)
    {
        while (*s)
            put(*s++);
    }
};

void put_unsigned(out &o, uint64_t v)
{
    char t[24];
    int k = 0;
    do {
        t[k++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (k)
        o.put(t[--k]);
}

// The fraction's digits, trailing zeros removed (at least one digit).
void put_fraction(out &o, uint32_t digits, int width)
{
    char t[12];
    for (int i = width - 1; i >= 0; i--) {
        t[i] = (char)('0' + digits % 10);
        digits /= 10;
    }
    int last = width - 1;
    while (last > 0 && t[last] == '0')
        last--;
    for (int i = 0; i <= last; i++)
        o.put(t[i]);
}

void put_float(out &o, float value)
{
    double v = value;
    if (std::isnan(v) || v == 0) {
        o.put('0');
        return;
    }
    if (v < 0) {
        o.put('-');
        v = -v;
    }
    if (v > 4294967295.0)
        v = 4294967295.0;
    double whole = std::floor(v);
    if (whole != 0)
        put_unsigned(o, (uint64_t)whole);
    double frac = v - whole;
    if (frac > 0) {
        o.put('.');
        put_fraction(o, (uint32_t)(frac * 1000000.0), 6);
    }
}

// A signed count of 1/unit parts: the sign, the whole part when it is not 0, then the fraction
// in digits (scaled by frac_scale) without trailing zeros; "0" for 0.
void put_parts(out &o, int32_t v, uint32_t unit, uint32_t frac_scale, int digits)
{
    if (v == 0) {
        o.put('0');
        return;
    }
    uint32_t m = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    if (v < 0)
        o.put('-');
    if (m / unit)
        put_unsigned(o, m / unit);
    if (m % unit) {
        o.put('.');
        put_fraction(o, (m % unit) * frac_scale, digits);
    }
}

// Thousandths, and 28.4 fixed point as sign and magnitude (so that -40 is "-2.5").
void put_thousandths(out &o, int32_t v) { put_parts(o, v, 1000, 1, 3); }
void put_fix(out &o, int32_t v) { put_parts(o, v, 16, 625, 4); }

void put_hex(out &o, uint32_t v)
{
    static const char digits[] = "0123456789ABCDEF";
    char t[8];
    int k = 0;
    do {
        t[k++] = digits[v & 15];
        v >>= 4;
    } while (v);
    if (k < 2)
        t[k++] = '0';
    while (k)
        o.put(t[--k]);
}

// Control and 8-bit bytes, quotes and backslashes as a backslash and three octal digits, so the
// text stays one line inside a string literal.
void put_escaped(out &o, const char *s)
{
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c < 0x20 || c > 0x7F || c == '"' || c == '\\') {
            o.put('\\');
            o.put((char)('0' + (c >> 6)));
            o.put((char)('0' + ((c >> 3) & 7)));
            o.put((char)('0' + (c & 7)));
        } else {
            o.put((char)c);
        }
    }
}

} // namespace

int pdrv_vformat(char *buf, size_t size, const char *f, va_list ap)
{
    if (!buf || !size)
        return 0;
    out o{buf, size, 0};
    while (f && *f) {
        if (*f != '%') {
            o.put(*f++);
            continue;
        }
        f++;
        while (*f == '+' || *f == '.' || (*f >= '0' && *f <= '9'))
            f++;
        if (!*f)
            break;
        char c = *f++;
        switch (c) {
        case 'd':
        case 'l': {
            int32_t v = va_arg(ap, int32_t);
            if (v < 0)
                o.put('-');
            put_unsigned(o, v < 0 ? 0u - (uint32_t)v : (uint32_t)v);
            break;
        }
        case 'u':
            put_unsigned(o, va_arg(ap, uint32_t));
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            o.puts(s ? s : "");
            break;
        }
        case 'S': {
            const char *s = va_arg(ap, const char *);
            put_escaped(o, s ? s : "");
            break;
        }
        case 'c':
            o.put((char)va_arg(ap, int));
            break;
        case 'b':
            o.puts(va_arg(ap, int32_t) ? "true" : "false");
            break;
        case 'x':
        case 'X':
            put_hex(o, va_arg(ap, uint32_t));
            break;
        case 'F': {
            const float *p = va_arg(ap, const float *);
            put_float(o, p ? *p : 0.0f);
            break;
        }
        case 'T':
            put_thousandths(o, va_arg(ap, int32_t));
            break;
        case 'f':
            put_fix(o, va_arg(ap, int32_t));
            break;
        default:
            o.put(c);
            break;
        }
    }
    buf[o.n] = 0;
    return (int)o.n;
}

int pdrv_format(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = pdrv_vformat(buf, size, format, ap);
    va_end(ap);
    return n;
}
