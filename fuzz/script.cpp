// Fuzz target: arbitrary text through lexer, parser, compiler and evaluator.  Each input runs in
// a fresh interpreter with a step budget, so endless loops end with "aborted"; every run must end
// with success or a message, leave the stacks as it found them, and free what it took.  A first
// line "#F<n>" (a comment to the lexer) makes the interpreter's allocations fail from the n-th on.
#include <cstring>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_strfile.h"

namespace {

qel_rc print(qel_obj **, int, qel_func *) { return qel_rc::ok; }
qel_rc fail(qel_obj **args, int argc, qel_func *)
{
    return qel_fail("%s", argc && qel_as_string(args[0]) ? qel_as_string(args[0])->text : "failed");
}
qel_rc exit_(qel_obj **args, int argc, qel_func *) { return qel_exit(argc ? args[0] : qel_null); }
qel_rc gc(qel_obj **, int, qel_func *)
{
    qel_collect();
    return qel_rc::ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);  // the library pool as start-up makes it
    if (!rip.pool)
        __builtin_trap();
    if (size > 1 << 16)
        return 0;
    if (!qel_lang_init())
        __builtin_trap();
    qel_define_builtin(nullptr, "print", print, nullptr, nullptr);
    qel_define_builtin(nullptr, "fail", fail, nullptr, nullptr);
    qel_define_builtin(nullptr, "exit", exit_, nullptr, nullptr);
    qel_define_builtin(nullptr, "gc", gc, nullptr, nullptr);
    qel_set_step_budget(20000);
    u32 depth = qel_operand_depth();
    qel_obj *top = qel_top_scope();
    qel_clear_message();
    if (size > 2 && data[0] == '#' && data[1] == 'F') {
        long n = 0;
        for (size_t i = 2; i < size && i < 8 && data[i] >= '0' && data[i] <= '9'; i++)
            n = n * 10 + (data[i] - '0');
        qel_fail_nth_alloc(n);
    }
    int r = qel_run_text((const char *)data, (u32)size, "fuzz");
    qel_fail_nth_alloc(-1);
    if (r != 0 && !qel_message)
        __builtin_trap();
    if (qel_operand_depth() != depth || qel_top_scope() != top)
        __builtin_trap();
    qel_set_step_budget(0);
    qel_lang_exit();
    qel_heap_exit();
    return 0;
}
