// Exported calls that register memory files and the caller's file access.
#include "pfvra/api/api_err.h"
#include "pfvra/fs/fschain.h"

/// Registers `count` caller blocks, read in order as one read-only file, and writes its name
/// (at most 31 characters and the terminator) into name_out, which holds 32 bytes.  The blocks
/// must stay valid until the file is removed.  1 on success, 0 on failure.
PF_API int PF_register_memory_file(char *name_out, int count, const void **blocks, const int *sizes)
{
    return mfile_register(name_out, count, blocks, sizes);
}

/// Removes a memory file; streams still reading it read nothing more.  0 with 610002 when the
/// name is not registered.
PF_API int PF_remove_memory_file(const char *name) { return mfile_remove(name); }

/// Installs the caller's file-access function (null removes it) and returns the previous one.
/// The function answers the name to open (the given one, or a rewrite placed in its 260-byte
/// buffer), or null to refuse the file.
PF_API PF_access_fn PF_register_file_access(PF_access_fn fn) { return fs_register_access(fn); }
