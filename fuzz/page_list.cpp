// Page lists on arbitrary text: a list is either refused with one of its three codes or made of
// ranges inside 1..2^31-1 that each lie inside the list in force before it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"

static bool inside(const i32 *ranges, i32 n, i32 lo, i32 hi)
{
    for (i32 i = 0; i < n; i++)
        if (lo >= ranges[2 * i] && hi <= ranges[2 * i + 1])
            return true;
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool && msqm_init(&w32_chunk_hooks) != 0)
        abort();
    std::string all((const char *)data, size);
    size_t cut = all.find('\n');
    std::string first = all.substr(0, cut), second = cut == std::string::npos ? "" : all.substr(cut + 1);
    for (const std::string &text : {first, second}) {
        i32 before_n = api.page_ranges;
        i32 *before = api.pages ? (i32 *)malloc(sizeof(i32) * 2 * (size_t)before_n + 1) : nullptr;
        for (i32 i = 0; before && i < 2 * before_n; i++)
            before[i] = api.pages[i];
        if (!PF_only_render(text.c_str())) {
            int code = err_code();
            if (code != ERR_API_PAGE_CHAR && code != ERR_API_PAGE_NUMBER && code != ERR_API_PAGE_RANGE)
                abort();
            err_clear();
        } else {
            for (i32 i = 0; i < api.page_ranges; i++) {
                i32 lo = api.pages[2 * i], hi = api.pages[2 * i + 1];
                if (lo < 1 || hi < lo || (before && !inside(before, before_n, lo, hi)))
                    abort();
            }
        }
        free(before);
    }
    lib_free(api.pages);
    api.pages = nullptr;
    api.page_ranges = 0;
    return 0;
}
