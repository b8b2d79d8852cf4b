// Confinement of the files a job may open: the roots and the checks live in the file layers'
// door (pfvra/mswin32/confine.h); scripts' own file access asks the same door.
#include "pfvra/kvf/kvf.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/qel/qel_builtin.h"

namespace {

int script_check(const char *name, const char *mode) { return kvf_check_path(name, mode); }

}  // namespace

int kvf_confine(const char *read_roots, const char *write_roots)
{
    qel_set_file_check(script_check);
    return cnf_set(read_roots, write_roots);
}

void kvf_unconfine(void)
{
    cnf_clear();
    qel_set_file_check(nullptr);
}

int kvf_confined(void) { return cnf_on(); }

int kvf_check_path(const char *name, const char *mode) { return cnf_check(name, mode); }

int PF_confine(const char *read_roots, const char *write_roots)
{
    if (!read_roots && !write_roots) {
        kvf_unconfine();
        return 1;
    }
    return kvf_confine(read_roots, write_roots);
}
