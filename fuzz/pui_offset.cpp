// Image offsets typed by the user, any bytes: refused or taken within the limit, and a value
// shown in millimetres reads back as itself.
#include <cstdlib>
#include <cstring>
#include <string>

#include "pfzlv/sheets/pui_sheet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64)
        return 0;
    std::string text((const char *)data, size);
    text = text.c_str();  // an edit's text ends at its first zero
    for (int inch = 0; inch < 2; inch++) {
        int parsed = pui_parse_number(text.c_str(), inch ? 2 : 1);
        if (parsed < -1 || parsed > 32766)
            abort();
        for (int limit : {2970, 4200}) {
            int v = pui_take_offset(text.c_str(), inch, limit);
            if (v < -1 || v > limit || (v == -1) != (parsed == -1))
                abort();
            if (v >= 0 && !inch) {
                char shown[32];
                pui_offset_text(v, 0, shown, sizeof shown);
                if (pui_take_offset(shown, 0, limit) != v)
                    abort();
            }
        }
    }
    return 0;
}
