// The files devices have finished writing, reported to the caller one by one.
#include "pfvra/pri/pri.h"

static PF_output_notify_fn notify_fn;
static void *notify_user;

void pri_note_output(const char *name)
{
    if (notify_fn && name)
        notify_fn(name, notify_user);
}

void PF_set_output_notify(PF_output_notify_fn fn, void *user)
{
    notify_fn = fn;
    notify_user = user;
}
