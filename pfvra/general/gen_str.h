// Decimal text conversion and string copies shared by every module that reads numbers from text.
#pragma once
#include <cstddef>

#include "pfvra/base/pf_types.h"

// The longest leading decimal number of text, independent of the locale: optional white space,
// a sign (only when something follows it), digits and points (points after the first are
// skipped), an optional exponent ("e", "e+", "e-" count even without digits).  *end (may be null)
// receives the position after what was used, or text when no number was found.  Values whose
// decimal exponent (in d.ddd * 10^m form) is above 308 give infinity with the sign, below -307 +0.
f64 gen_strtod(const char *text, char **end);

// A pool copy of s with its NUL; null (no error raised) when s is null or the pool is exhausted.
char *gen_fstrdup(const char *s);

// How many bytes of p[0, n) equal c (the line feeds of text read in blocks).
size_t gen_count_byte(const void *p, size_t n, int c);
