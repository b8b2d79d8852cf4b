// Decimal conversion on arbitrary bytes: it must stay inside the text, agree with itself on the
// consumed prefix, and give 0 with nothing consumed when no number was found.
#include "pfvra/general/gen_str.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    const char *t = text.c_str();
    char *end = nullptr;
    double v = gen_strtod(t, &end);
    if (end < t || end > t + strlen(t))
        abort();
    if (end == t && v != 0.0)
        abort();
    // Converting just the consumed prefix gives the same value and the same end.
    std::string prefix(t, (size_t)(end - t));
    char *end2 = nullptr;
    double w = gen_strtod(prefix.c_str(), &end2);
    if ((size_t)(end2 - prefix.c_str()) != prefix.size() && !prefix.empty())
        abort();
    if (!(std::isnan(v) && std::isnan(w)) && v != w)
        abort();
    return 0;
}
