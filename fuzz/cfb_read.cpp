// Feeds arbitrary bytes to the compound-file reader: the file opened, every stream and storage
// the root's directory names opened and read whole (forwards and from the end), every stream
// also tried as a property set.  A failure must come back with its numbered error.
#include <cstring>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/cfb/cfb_private.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"

static void read_stream(cfb_stream *s)
{
    // Longer streams are read only up to the buffer's 70000 bytes; the tail is reached by the seek
    // below.
    static u8 buf[70000];
    u32 size = cfb_stream_size(s);
    cfb_read(buf, 1, size < sizeof buf ? size : sizeof buf, s);
    // Origin 2 is the end of the stream, so the seek back by 100 needs a stream longer than that.
    if (size > 100) {
        cfb_seek(s, -100, 2);
        cfb_read(buf, 1, 100, s);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The pool outlives an input, so this setup runs only while none exists.
    if (!rip.pool) {
        msqm_init(&w32_chunk_hooks);
        fs_chains_init();
        mfile_init();
    }
    char name[32];
    const void *block = data;
    int len = (int)(size < (1u << 24) ? size : 1u << 24);
    err_clear();
    if (!mfile_register(name, 1, &block, &len)) {
        err_clear();
        return 0;
    }
    stream *s = stream_open(rip.general_chain, name, "rb");
    u8 any[16] = {};
    cfb_storage *root = s ? cfb_open(s, "r", any) : nullptr;
    if (root) {
        cfb_file *f = root->file;
        // Entry 0 is the root itself; the cap of 64 bounds the work for one input.
        for (i32 i = 1; i < f->entries && i < 64; i++) {
            char entry[CFB_NAME_MAX];
            const u8 *e = cfb_entry(f, i);
            u32 n = cfb_le16(e + DE_NAME_LEN) / 2;
            // The stored length is in bytes and counts the terminator: 10 bytes give 5 units, so n
            // = 4. A length outside 1 to 32 units gives an empty name.
            n = n > 0 && n <= 32 ? n - 1 : 0;
            // Units are cut to 7 bits, so 0x00E9 becomes 0x69 and the lookup may miss this entry
            // or find another.
            for (u32 k = 0; k < n; k++)
                entry[k] = (char)(cfb_le16(e + DE_NAME + 2 * k) & 0x7F);
            entry[n] = 0;
            if (e[DE_TYPE] == DE_STREAM) {
                if (cfb_stream *st = cfb_open_stream(root, entry, nullptr)) {
                    read_stream(st);
                    cfb_check_error(st);
                    cfb_close_stream(st);
                }
                err_clear();
                // The file keeps its own error beside the pending one; both are reset so that one
                // entry's failure does not carry into the next attempt.
                f->error = 0;
                if (cfb_property_set *p = cfb_open_property_set(root, entry, any))
                    cfb_close_property_set(p);
            } else if (e[DE_TYPE] == DE_STORAGE) {
                if (cfb_storage *st = cfb_open_storage(root, entry, any))
                    cfb_close_storage(st);
            }
            err_clear();
            f->error = 0;
        }
        cfb_close_storage(root);
    }
    if (s)
        stream_close(s);
    mfile_remove(name);
    err_clear();
    return 0;
}
