// Fuzz target: arbitrary bytes as a finished strip file, read as the inkjet printers' pass-through
// actions read one: the header, then strips until the page's count or the first error.
#include <cstdint>

#include "fuzz/file_fuzz.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/inkjet/flab.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/pri/pri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    file_fuzz_start();
    char name[32];
    if (!image_fuzz_register(data, size, name))
        return 0;
    pri_clear_params();
    pri_set_param("source_filename", name, 0);   // no signal names: a finished file
    strip_reader *r = strip_reader_open();
    jpeg_info *set = nullptr;
    if (r && strip_reader_header(r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &set)) {
        for (i32 i = 0; i < strip_reader_strips(r); i++) {
            u32 n;
            u8 *strip;
            if (!strip_reader_next(r, &n, &strip))
                break;
            if (n > size)
                __builtin_trap();   // a strip can never be larger than the file
            lib_free(strip);
        }
    }
    jpeg_info_release(set);
    strip_reader_close(r);
    pri_clear_params();
    mfile_remove(name);
    err_clear();
    return 0;
}
