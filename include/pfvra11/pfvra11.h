/* Plenfold library pfvra11: the whole public interface, which is exactly what libpfvra11.so
 * exports.  Build against it with: cc prog.c $(pkg-config --cflags --libs pfvra11) */
#ifndef PFVRA11_H
#define PFVRA11_H

#include "pf_base.h"
#include "pf_start.h"
#include "pf_error.h"
#include "pf_render.h"
#include "pf_text.h"
#include "pf_script.h"

#endif
