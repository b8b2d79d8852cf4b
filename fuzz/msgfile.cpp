// Feeds arbitrary bytes to the message-file scanner as a message file and formats the texts it
// finds.  The first bytes choose the language, the country and the codes looked up, the rest is the
// file; every text found is then used as a format with a varying number of arguments.
#include "pfvra/api/w32_chunk.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/general/err_msg.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"

#include <cstring>

static const char *const langs[][2] = {{"en", "US"}, {"de", "DE"}, {"fr", "FR"}, {"en", "GB"}, {"", ""}};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);  // the library pool as start-up makes it
    if (!rip.pool)
        __builtin_trap();  // without a pool every input would stop at "out of memory"
    if (!rip.general_chain)
        fs_chains_init();
    if (size < 4)
        return 0;
    const auto *lc = langs[data[0] % 5];
    int codes[3] = {
        (int)((data[1] | data[2] << 8 | data[3] << 16) % 9999999),
        1202011, 902025,
    };
    char name[32];
    const void *block = data + 4;
    int bytes = (int)(size - 4);
    if (!mfile_register(name, 1, &block, &bytes))
        return 0;
    char *args[ERR_MAX_ARGS] = {(char *)"alpha", (char *)"%s%d", nullptr};
    for (int code : codes) {
        stream *s = stream_open(rip.general_chain, name, "rb");
        if (!s)
            break;
        char text[ERR_TEXT_MAX + 1];
        int n = err_scan_messages(s, code, lc[0], lc[1], text);
        stream_close(s);
        if (n < 0 || n > ERR_TEXT_MAX || (size_t)n != strlen(text))
            __builtin_trap();
        char out[ERR_FORMATTED_MAX + 1];
        for (int argc = 0; argc <= 2; argc++) {
            int m = err_fill_text(text, code, argc, args, out);
            if (m < 0 || m > ERR_FORMATTED_MAX || (size_t)m != strlen(out))
                __builtin_trap();
        }
    }
    mfile_remove(name);
    err_clear();
    return 0;
}
