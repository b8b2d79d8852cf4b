// "gdi_print": a printer device that prints each rendered page on a Windows printer through GDI.
// It chooses the printer (device parameters, WIN.INI, a saved device mode), creates the printer's
// device context, places the page on the printable area and draws each band of 24-bit rows with
// StretchDIBits, optionally through GDI banding; copies the printer cannot make itself are made
// by rendering the page again.  The library's default file names are read from WIN.INI's section
// "Plenfold RIP" here too.
#pragma once
#include "pfvra/base/pf_types.h"

#define ERR_GDIP_DIALOG 400002          // the print dialog was cancelled or failed (code)
#define ERR_GDIP_START_DOC 400004       // StartDoc failed (system text)
#define ERR_GDIP_START_PAGE 400005      // StartPage failed (system text)
#define ERR_GDIP_END 400007             // EndPage or EndDoc failed (system text)
#define ERR_GDIP_MODE_OPEN 601030       // the device-mode file cannot be opened (name)
#define ERR_GDIP_MODE_READ 604040       // the device-mode file cannot be read (name)
#define ERR_GDIP_MODE_SHORT 605199      // the device-mode file is too short (name, size, least)
#define ERR_GDIP_MODE_SIZE 605200       // the file's size is not the mode's (name, size, dmSize, extra)
#define ERR_GDIP_COLOUR_MAP 1302010     // the output colour map cannot be loaded (name)
#define ERR_GDIP_CREATE_DC 1302019      // the printer's device context cannot be made (device, driver, port)
#define ERR_GDIP_COLOUR_TAG 1301012     // "output_color_tag" names no colour space (name)

int gdiprint_register_device(void);

// For i in 0 .. count - 1: value i (size bytes each, in values) is WIN.INI "Plenfold RIP" key
// "<key>_<i>", default defaults[i].  A key of 62 characters or more is refused with a message on
// the standard error stream: 0.
int gdiprint_default_files(const char *key, char *values, const char *const *defaults, int count, int size);
