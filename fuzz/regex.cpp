// Fuzz target: the regular-expression compiler and matcher.  The input is a pattern, a NUL and
// a subject.  Compilation answers a program or a message; matching answers -1, 0 or 1, and a
// match's captures lie inside the subject in order.
#include <cstring>
#include <string>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/qel/qel_regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);  // the library pool as start-up makes it
    std::string in((const char *)data, size);
    size_t cut = in.find('\0');
    std::string pattern = in.substr(0, cut);
    std::string subject = cut == std::string::npos ? pattern : in.substr(cut + 1);
    qel_regprog *p = qel_regcomp(pattern.c_str());
    if (!p) {
        if (!qel_message)
            __builtin_trap();
        return 0;
    }
    const char *s = subject.c_str();
    size_t n = strlen(s);
    int r = qel_regexec(p, s);
    if (r < -1 || r > 1)
        __builtin_trap();
    if (r == 1) {
        for (int i = 0; i < QEL_NSUBEXP; i++) {
            if (!p->startp[i] != !p->endp[i] && i == 0)
                __builtin_trap();
            if (p->startp[i] && p->endp[i] &&
                (p->startp[i] < s || p->endp[i] > s + n || p->startp[i] > p->endp[i]))
                __builtin_trap();
        }
    }
    qel_regfree(p);
    return 0;
}
