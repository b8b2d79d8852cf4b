// The TrueType font driver: opens TrueType fonts and collections for the font handler, maps their
// characters, and gives outlines (hinted by the font's own programs where the matrix allows),
// metrics, kerning, vertical forms and renderings through the driver contract of fh_driver.h.
//
// Start-up registers ttf_font_driver with fh_driver_register before the native typeface driver,
// so that TrueType files are recognised first.
#pragma once
#include "pfvra/fh/fh_driver.h"

extern const fh_driver ttf_font_driver;

// The driver's open: 0 opened, 1 not a TrueType file, 2 a TrueType file that cannot be used.
int ttf_open(fh_font **out, stream *file, layer *fs, const char *name);

// Errors of the TrueType driver
#define ERR_TTF_PATH 201026             // the outline's path cannot be made
#define ERR_TTF_TABLE_READ 604032       // a table cannot be read (name, tag)
#define ERR_TTF_PREP_READ 604033        // the control value program cannot be read (name, "CVT")
#define ERR_TTF_DIRECTORY 604034        // header or table directory cannot be read (name)
#define ERR_TTF_BAD_SLOT 605031         // glyph slot at or above the glyph count (name, slot)
#define ERR_TTF_NAME_SHORT 605032       // naming table of 5 bytes or less (name)
#define ERR_TTF_NAME_RECORDS 605033     // naming records or strings beyond the table (name)
#define ERR_TTF_MISSING_TABLE 605034    // a required table is missing (name, tag)
#define ERR_TTF_BAD_CMAP 605035         // malformed character map (name)
#define ERR_TTF_BAD_GLYPH 605036        // glyph index beyond the glyph count (name)
#define ERR_TTF_CONTOURS 605037         // more contours than maxp allows (name, glyph)
#define ERR_TTF_GLYPH_SHORT 605038      // glyph data shorter than its contour ends (name, glyph)
#define ERR_TTF_POINTS 605039           // last contour end at or above maxp's points (name, glyph)
#define ERR_TTF_NESTING 605040          // composites nested too deep or too many components (name)
#define ERR_TTF_COMPONENT 605041        // a component record beyond the glyph data (name)
#define ERR_TTF_COMPOSITE_POINTS 605042 // more composite points than maxp allows (name)
#define ERR_TTF_GLYPH_DATA 605043       // flags or coordinates beyond the glyph data (name)
#define ERR_TTF_FONT_PROGRAM 605052     // the font program cannot run (name)
#define ERR_TTF_BAD_TABLE 605053        // a table contradicts the font's counts (name, tag)
#define ERR_TTF_CONTOUR_ORDER 605054    // contour ends that do not increase (name, glyph)
