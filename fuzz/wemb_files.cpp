// Fuzz target: arbitrary bytes as the six-ink engine's set-up texts and status: as a RAM load file
// (all twelve tables filled, or a numbered error), as a raw command file (at most 256 bytes, and a
// file that fails says why), as a raw command parameter line, and as an engine status record
// (every field a terminated text within its size).  The record is read from exactly the bytes
// given, so a read past them is caught.
#include <cstring>
#include <vector>

#include "fuzz/file_fuzz.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/inkjet/wemb.h"

static void status_record(const uint8_t *data, size_t size)
{
    std::vector<u8> bytes(data, data + size);
    wemb_status_record r;
    memset(&r, 0, sizeof r);
    wemb_status_decode(bytes.data(), (u32)bytes.size(), &r);
    const char *fields[] = {r.bst, r.aps, r.dbs, r.dws, r.doc, r.dsc, r.rpm, r.pau, r.stk, r.ver};
    const size_t sizes[] = {sizeof r.bst, sizeof r.aps, sizeof r.dbs, sizeof r.dws, sizeof r.doc,
                            sizeof r.dsc, sizeof r.rpm, sizeof r.pau, sizeof r.stk, sizeof r.ver};
    for (int k = 0; k < 10; k++)
        if (!memchr(fields[k], 0, sizes[k]))
            __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    file_fuzz_start();
    char name[32];
    if (!image_fuzz_register(data, size, name))
        return 0;
    if (stream *s = stream_open(rip.general_chain, name, "rb")) {
        u8 tables[WEMB_RAMS][256];
        if (!wemb_ram_file_read(s, name, tables) && !err_pending())
            __builtin_trap();  // a refusal without its reason
        stream_close(s);
    }
    err_clear();
    if (stream *s = stream_open(rip.general_chain, name, "rb")) {
        u8 bytes[256];
        u32 count = 0;
        if (!wemb_command_file_read(s, name, bytes, &count) && !err_pending())
            __builtin_trap();
        if (count > 256)
            __builtin_trap();
        stream_close(s);
    }
    err_clear();
    mfile_remove(name);
    std::vector<char> line(data, data + size);  // exactly the bytes given
    u8 bytes[256];
    u32 count = 0;
    wemb_hex_line(line.data(), line.size(), bytes, &count);
    if (count > 256)
        __builtin_trap();
    status_record(data, size);
    return 0;
}
