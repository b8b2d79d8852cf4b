// Inkjet engine status records of any content: every field stays a terminated text within its
// size, a sound record is taken whole, and a record is never read past the bytes given.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pfvra/inkjet/taffo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly the bytes given, so that a read past them is caught.
    std::vector<u8> bytes(data, data + size);
    engine_status s;
    memset(&s, 0, sizeof s);
    int ok = taffo_status_decode(bytes.data(), (u32)bytes.size(), &s);
    const char *fields[] = {s.bst, s.aps, s.dbs, s.dws, s.doc, s.dsc, s.rpm, s.pau, s.stk, s.ver};
    const size_t sizes[] = {sizeof s.bst, sizeof s.aps, sizeof s.dbs, sizeof s.dws, sizeof s.doc,
                            sizeof s.dsc, sizeof s.rpm, sizeof s.pau, sizeof s.stk, sizeof s.ver};
    for (int k = 0; k < 10; k++)
        if (!memchr(fields[k], 0, sizes[k]))
            abort();
    // A sound parse of one record that names BST ends BST's value with ';' unless it was cut.
    if (ok && size >= 7 && !memcmp(data + 2, "BST:", 4) && memchr(data + 6, ';', size - 6)) {
        size_t n = strlen(s.bst);
        if (n < sizeof s.bst - 1 && (n == 0 || s.bst[n - 1] != ';') && (size_t)(data[0] << 8 | data[1]) == size)
            abort();
    }
    return 0;
}
