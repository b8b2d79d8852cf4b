// The call-script replayer: a small text of the engine's calls into a printer graphics driver,
// played against the driver with the spooler stand-in catching what the driver writes.
//
// One call a line; '#' starts a comment line; words are separated by blanks; a word in double
// quotes may hold blanks and the escapes \n \r \t \\ \" \xHH.
//
//   printer NAME              the printer the next enable opens (default "Copier")
//   devmode KEY=VALUE ...     fields of the device mode that the next enable or reset passes
//                             (public: orientation papersize paperlength paperwidth scale copies
//                             source quality color duplex yresolution mediatype formname fields;
//                             private: see the key table in ddi_replay.cpp); the device mode
//                             starts as Letter paper with every other field 0
//   enable                    DrvEnableDriver, DrvEnablePDEV, DrvCompletePDEV, DrvEnableSurface
//   reset                     a new PDEV from the device mode, DrvResetPDEV, the old one disabled
//   startdoc [NAME]           StartDocPrinter, then DrvStartDoc
//   startpage | sendpage      DrvStartPage, DrvSendPage
//   enddoc [abort]            DrvEndDoc (with ED_ABORTDOC), then EndDocPrinter
//   escape N [HEX]            DrvEscape with the input bytes given in hexadecimal (output 64 bytes)
//   passthrough TEXT          DrvEscape PASSTHROUGH with the byte count word and the text
//   cancel                    the job counts as cancelled from now on
//   disable                   DrvDisableSurface, DrvDisablePDEV
//   expect VALUE              the last call answered VALUE (a number; TRUE is 1)
//
// Drawing (pixel coordinates, y downward; MIX the engine's two ROP2 codes, 0x0D0D copy):
//   brush RRGGBB | pattern    the brush of the calls that follow (solid colour)
//   brush hatch N | brush bitmap NAME [MASK]   a brush the engine realises through the driver
//   clip none                 no clip from now on
//   clip rect L T R B         a rectangular clip
//   clip complex UNIQ L T R B ...   a region of rectangles (UNIQ its unique number, 0 none)
//   clip outline UNIQ L T R B ...   the same, given to the driver as an outline path
//   fill MIX [alternate] X Y X Y X Y ...   DrvFillPath of a closed polygon
//   rect L T R B [MIX]        DrvFillPath of a rectangle
//   ellipse L T R B [MIX]     DrvFillPath of the ellipse in the rectangle
//   stroke MIX WIDTH X Y X Y ...   DrvStrokePath of a polyline, cosmetic lines WIDTH pixels wide
//   paint MIX                 DrvPaint of the clip region
//   gradient h|v L T R B RRGGBB RRGGBB   DrvGradientFill of one rectangle
//
// Bitmaps and text:
//   bitmap NAME FORMAT W H [HEX]   a bitmap of the engine's format code (1 to 10), rows padded to
//                             32 bits (the bytes of compressed data)
//   xlate none | RRGGBB ...   the colour table of the calls that follow (indexed sources)
//   blit L T R B ROP4 [NAME X Y [MASK X Y]]   DrvBitBlt with the brush, clip and table
//   copybits L T R B NAME X Y DrvCopyBits
//   stretch L T R B NAME SL ST SR SB [MASK X Y]   DrvStretchBlt
//   font FAMILY SIZE [simbold simitalic outline swiss roman fixed bold mirror]   the font of
//                             the texts that follow (outline: not TrueType, every character a
//                             square of half the size)
//   fontfile HEX              the font's file bytes (up to 1 MB, as for a bitmap's)
//   text X Y STEP TEXT [MIX]  DrvTextOut of a horizontal string, one character every STEP pixels
#pragma once
#include <cstddef>

#include "platform/ddi/ddi.h"

typedef BOOL (*ddi_enable_driver_fn)(ULONG engine_version, ULONG size, DRVENABLEDATA *data);

struct ddi_script;

// Null when the text breaks the format; *line and why then say where and what.
ddi_script *ddi_script_parse(const char *text, size_t len, int *line, char *why, size_t why_size);
void ddi_script_free(ddi_script *script);
// 1 when every call ran and every expectation held; else 0 with the line and the reason.  What
// the script left enabled is disabled at the end.
int ddi_script_run(const ddi_script *script, ddi_enable_driver_fn enable, int *line, char *why, size_t why_size);
