// Decimal conversion: the mantissa accumulates in extended precision, the decimal exponent in a
// 64-bit integer (so any text length is safe); the scale is applied once with a power of ten
// computed in extended precision.
#include "pfvra/general/gen_str.h"

#include "pfvra/general/lib_pool.h"

#include <cmath>
#include <cstring>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 10^n for 0 <= n <= 326 (the largest scale a value within the limits needs): table below 5, odd n as 10^(n-1)*10, even n as (10^(n/2))^2.
long double pow10_ext(int n)
{
    static const long double small[5] = {1.0L, 10.0L, 100.0L, 1000.0L, 10000.0L};
    if (n < 5)
        return small[n];
    if (n & 1)
        return pow10_ext(n - 1) * 10.0L;
    long double h = pow10_ext(n / 2);
    return h * h;
}

// One mantissa digit.  Leading zeros only move the point; past the 19 significant digits that
// extended precision holds, integer digits only raise the exponent and fraction digits are dropped.
void add_digit(int d, bool point, long double *x, int *kept, i64 *e)
{
    if (*kept == 0 && d == 0) {
        *e -= point;
    } else if (*kept < 19) {
        *x = 10.0L * *x + d;
        (*kept)++;
        *e -= point;
    } else if (!point) {
        (*e)++;
    }
}

// Exponent digits after the letter: v grows only while it is at most 307, later digits are
// consumed without effect.
const char *read_exponent(const char *s, i64 *e)
{
    bool neg = false;
    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    i64 v = 0;
    for (; is_digit(*s); s++)
        if (v <= 307)
            v = 10 * v + (*s - '0');
    *e += neg ? -v : v;
    return s;
}

// The value x * 10^e, where x holds `kept` significant digits.  The limits apply to the decimal
// exponent of the value itself (as in d.ddd * 10^m): above 308 infinity, below -307 zero.  Taking
// them on e alone would turn 4.94e-300 into 0 only because its mantissa has fraction digits.
f64 scale(bool neg, long double x, int kept, i64 e)
{
    if (x == 0.0L)
        return neg ? -0.0 : 0.0;
    i64 mag = e + kept - 1;
    if (mag > 308)
        return neg ? -HUGE_VAL : HUGE_VAL;
    if (mag < -307)
        return 0.0;
    if (neg)
        x = -x;
    if (e < 0)
        return (f64)(x / pow10_ext((int)-e));
    return (f64)(pow10_ext((int)e) * x);
}

} // namespace

f64 gen_strtod(const char *text, char **end)
{
    const char *s = text;
    while (is_space(*s))
        s++;
    bool neg = false, found = false, point = false;
    if ((*s == '+' || *s == '-') && s[1])
        neg = *s++ == '-';
    long double x = 0.0L;
    int kept = 0;
    i64 e = 0;
    for (;; s++) {
        if (is_digit(*s)) {
            add_digit(*s - '0', point, &x, &kept, &e);
        } else if (*s == '.') {
            point = true;
        } else {
            break;
        }
        found = true;
    }
    if (*s == 'e' || *s == 'E') {
        found = true;
        s = read_exponent(s + 1, &e);
    }
    if (end)
        *end = (char *)(found ? s : text);
    return found ? scale(neg, x, kept, e) : 0.0;
}

char *gen_fstrdup(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    if (n > 0xFFFFFFFFu)
        return nullptr;
    char *r = (char *)lib_alloc((u32)n);
    if (r)
        memcpy(r, s, n);
    return r;
}

size_t gen_count_byte(const void *p, size_t n, int c)
{
    size_t count = 0;
    for (const u8 *at = (const u8 *)p, *end = at + n; (at = (const u8 *)memchr(at, c, (size_t)(end - at))); at++)
        count++;
    return count;
}
