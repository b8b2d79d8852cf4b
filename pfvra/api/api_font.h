// Fonts, texts and string encodings: the exported calls are declared in the public header.  A
// font is a typeface_list handle; the calls that make one return a new reference, which the
// caller gives back with PF_close_font.  Texts are graphic-object handles of kind 2 laid out at
// the current point.
#pragma once
#include "pfvra/base/pf_types.h"
#include "include/pfvra11/pf_text.h"  // the exported calls

struct typeface_list;
struct gob;

#define ERR_API_CHAR_DATA 1201019   // glyph metrics without either set ("char_data")
#define ERR_API_NOT_TEXT 1201020    // a handle that is not a text

