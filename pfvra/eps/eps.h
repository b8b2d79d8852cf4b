// The file output device "eps": each page becomes an Encapsulated PostScript file holding one
// raster image (grey, RGB or CMYK, 1 to 8 bits a sample, halftoned or not, hexadecimal or raw
// data), or one such file per colour channel.  Registered at start-up with the file devices.
#pragma once
#include "pfvra/base/pf_types.h"

// Errors of the device's parameters
#define EPS_ERR_BITS 702018           // bits per sample not 1, 2, 4 or 8 (name, value)
#define EPS_ERR_COLOUR_SPACE 702019   // color_space not gray, rgb or cmyk (name, text)
#define EPS_ERR_HALFTONE_RES 702020   // halftoning with unequal resolutions (names, x, y)
#define EPS_ERR_FREQUENCY 702021      // halftone frequency not above 0 (name, value)
#define EPS_ERR_REDUCTION 702022      // reduction factor below 1 or above the width (name, r, width)
#define EPS_ERR_ENCODING 702023       // data_encoding not hex or binary (name, text)
#define EPS_ERR_MAP_CHANNELS 702027   // a colour table file's channels (name, in, out, 3, expected)
#define EPS_ERR_COLOR_TAG 702041      // output_color_tag names no colour space ("EPS", name, text)
#define EPS_ERR_BITS_HALFTONE 702042  // halftoning writes 1 bit (name, value)

int eps_device_register(void);
