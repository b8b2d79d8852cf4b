/* Plenfold library pfvra11: start-up, shutdown and identification. */
#ifndef PFVRA11_PF_START_H
#define PFVRA11_PF_START_H

#include "pf_base.h"

PFVRA11_BEGIN

/* Starts the library (once per process; a second call answers 1).  The argument is ignored.
 * The library finds its message file, printers and fonts in the machine directory named by the
 * environment variable PLENFOLD_MACHINE. */
PFVRA11_API int PF_init(int reserved);
/* Shuts the library down and frees all its memory; 0 when it was not started. */
PFVRA11_API int PF_exit(void);
PFVRA11_API const char *PF_platform_name(void);
PFVRA11_API double PF_platform_number(void);
PFVRA11_API const char *PF_software_name(void);
PFVRA11_API double PF_software_number(void);

PFVRA11_END

#endif
