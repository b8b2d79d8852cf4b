/*
 * Defines the single library-wide state that PF_init fills and PF_exit unwinds.
 */
#include "pfvra/rip/rip_state.h"

lib_state rip;
