// Raw engine command texts of any content: at most 256 bytes come out, and a text that is only
// two-digit hexadecimal tokens separated by single spaces gives exactly those bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pfvra/inkjet/taffo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);   // exactly the bytes given
    u8 out[256];
    u32 n = 0;
    int ok = taffo_hex_command(text.data(), text.size(), out, &n);
    if (n > 256 || (!ok && n > 256))
        abort();
    // Rebuild the text from the bytes as "xx xx ..." and parse it again: the same bytes.
    if (ok && n) {
        static const char HEX[] = "0123456789abcdef";
        std::vector<char> again;
        for (u32 i = 0; i < n; i++) {
            if (i)
                again.push_back(' ');
            again.push_back(HEX[out[i] >> 4]);
            again.push_back(HEX[out[i] & 15]);
        }
        u8 back[256];
        u32 m = 0;
        if (!taffo_hex_command(again.data(), again.size(), back, &m) || m != n || memcmp(back, out, n))
            abort();
    }
    return 0;
}
