// Two simple file devices: "ppm" writes each page as a portable pixmap of raw bytes (through a
// printer colour map that may give more than three channels a pixel), "scitex" writes each page
// as a Scitex CT file of four line-interleaved CMYK separations, converting to CMYK itself and
// writing in large chunks with overlapped output.
#pragma once
#include "pfvra/base/pf_types.h"

#define PPM_ERR_CREATE 601025             // the PPM file cannot be created (name)
#define PPM_ERR_OUTPUT_MAP 702048         // output_color_map cannot be loaded (parameter, name)
#define PPM_ERR_OUTPUT_MAP_INPUT 702049   // output_color_map does not take Lab (parameter, name)
#define PPM_ERR_PRINTER_MAP 702050        // printer_color_map cannot be loaded (parameter, name)
#define PPM_ERR_PRINTER_CHANNELS 702051   // printer_color_map gives fewer than 3 channels (parameter, name)
#define SCITEX_ERR_ORGANIZATION 702052    // organization other than "ct" (parameter)
#define SCITEX_ERR_COLOUR_TAG 702053      // output_color_tag names no colour space (parameter, name)

int ppm_device_register(void);
int scitex_device_register(void);
