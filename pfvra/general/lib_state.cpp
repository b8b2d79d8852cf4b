#include "pfvra/general/lib_state.h"

#include <cstring>

#include "pfvra/general/lib_pool.h"
#include "platform/win32/w32_memory.h"

lib_state rip;

// The module's file name into a pool buffer of 260 bytes, grown while the name does not fit;
// the folder is the name up to its last backslash, kept in a buffer of its own length.
const char *rip_library_dir(void)
{
    if (rip.library_dir)
        return rip.library_dir;
    HMODULE module = rip.module_handle ? (HMODULE)rip.module_handle : w32_library_module();
    u32 size = 260;
    char *name = (char *)lib_alloc(size);
    DWORD n;
    while (name && (n = GetModuleFileNameA(module, name, size)) >= size) {
        lib_free(name);
        size *= 2;
        name = size <= 65536 ? (char *)lib_alloc(size) : nullptr;
    }
    if (!name)
        return err_no_memory(), nullptr;
    char *cut = n ? strrchr(name, '\\') : nullptr;
    if (cut) {
        *cut = 0;
        rip.library_dir = (char *)lib_realloc(name, (u32)(cut - name + 1));
        if (!rip.library_dir)
            rip.library_dir = name;  // a smaller block was refused: keep the large one
        return rip.library_dir;
    }
    lib_free(name);
    return nullptr;
}

void rip_library_dir_free(void)
{
    lib_free(rip.library_dir);
    rip.library_dir = nullptr;
}

const char *rip_software_name(void) { return "Plenfold"; }
f64 rip_software_number(void) { return 1.3; }
