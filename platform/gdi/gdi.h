// The GDI stand-in: device contexts of windows and printers, drawing of device-independent
// bitmaps, palettes and the document calls of printing, headless.
//
// A device context draws into a canvas of 24-bit colour pixels that starts white.  A window's
// canvas is kept as a PPM file in the machine directory ("windows/<name>.ppm") when its context
// is deleted, and every printed page as "printed/<device>_<job>_<page>.ppm" at its EndPage, so a
// person can look at what was drawn; the newest 16 finished pages are also kept in memory for
// tests.
//
// Printers come from a table that the set-up (or a test) fills with gdi_add_printer; CreateDCA
// opens only the printers in it, and those that the machine's WIN.INI lists in [devices], which
// it adds as A4 page printers at 300 dots per inch.  Coordinates on a printer's context are those of its printable
// area (HORZRES x VERTRES pixels), as on Windows.
#pragma once
#include "platform/win32/w32_dialog.h"
#include "platform/win32/w32_types.h"

typedef struct gdi_dc_tag *HDC;
typedef struct gdi_palette_tag *HPALETTE;
typedef void *HGDIOBJ;
typedef DWORD COLORREF;

struct RGBQUAD {
    BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved;
};

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;   // positive: rows stored bottom-up
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER layout");

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];   // the colour table (or three DWORD masks for BI_BITFIELDS) follows
};

struct PALETTEENTRY {
    BYTE peRed, peGreen, peBlue, peFlags;
};

struct LOGPALETTE {
    WORD palVersion;
    WORD palNumEntries;
    PALETTEENTRY palPalEntry[1];
};

struct DOCINFOA {
    int cbSize;
    LPCSTR lpszDocName;
    LPCSTR lpszOutput;
    LPCSTR lpszDatatype;
    DWORD fwType;
};

// The ANSI device mode (156 bytes): the fields of DEVMODEW with 8-bit names.
#pragma pack(push, 1)
struct DEVMODEA {
    CHAR dmDeviceName[32];
    WORD dmSpecVersion;
    WORD dmDriverVersion;
    WORD dmSize;
    WORD dmDriverExtra;
    DWORD dmFields;
    short dmOrientation;
    short dmPaperSize;
    short dmPaperLength;
    short dmPaperWidth;
    short dmScale;
    short dmCopies;
    short dmDefaultSource;
    short dmPrintQuality;
    short dmColor;
    short dmDuplex;
    short dmYResolution;
    short dmTTOption;
    short dmCollate;
    CHAR dmFormName[32];
    WORD dmLogPixels;
    DWORD dmBitsPerPel;
    DWORD dmPelsWidth;
    DWORD dmPelsHeight;
    DWORD dmDisplayFlags;
    DWORD dmDisplayFrequency;
    DWORD dmICMMethod;
    DWORD dmICMIntent;
    DWORD dmMediaType;
    DWORD dmDitherType;
    DWORD dmReserved1;
    DWORD dmReserved2;
    DWORD dmPanningWidth;
    DWORD dmPanningHeight;
};
#pragma pack(pop)
static_assert(sizeof(DEVMODEA) == 156, "DEVMODEA layout");

// GetDeviceCaps indexes
#define HORZSIZE 4
#define VERTSIZE 6
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define NUMCOLORS 24
#define RASTERCAPS 38
#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define SIZEPALETTE 104
#define PHYSICALWIDTH 110
#define PHYSICALHEIGHT 111
#define PHYSICALOFFSETX 112
#define PHYSICALOFFSETY 113

#define RC_BANDING 0x0002
#define RC_PALETTE 0x0100

#define BI_RGB 0u
#define BI_BITFIELDS 3u
#define DIB_RGB_COLORS 0u

#define SRCCOPY 0x00CC0020u
#define SRCPAINT 0x00EE0086u
#define SRCAND 0x008800C6u

#define NEXTBAND 3
#define GETTECHNOLOGY 20
#define DI_APPBANDING 0x00000001u
#define SP_ERROR (-1)

// Window contexts.  A window context is made by the stand-in (as the window system would hand
// one out); its canvas is width x height pixels.
struct gdi_window_caps {
    int bits_per_pixel;   // BITSPIXEL (24 when 0)
    int num_colors;       // NUMCOLORS (-1 when 0: more than 256 colours)
    int palette;          // RC_PALETTE in RASTERCAPS, SIZEPALETTE 256
    int width_mm, height_mm;   // HORZSIZE, VERTSIZE (one pixel per 0.25 mm when 0)
};
HDC gdi_window_dc(const char *name, int width, int height, const gdi_window_caps *caps);

// The display: GetDC hands out a context of it with these capabilities (set by the set-up or a
// test; a 24-bit display without a palette when never set).  ReleaseDC deletes that context.
void gdi_set_display(const gdi_window_caps *caps);
HDC WINAPI GetDC(HWND wnd);
int WINAPI ReleaseDC(HWND wnd, HDC dc);

// Bitmaps and brushes.  LoadImageA loads a bitmap resource (type 2, a device-independent bitmap
// of 1, 4, 8 or 24 bits, with or without the file header) of a module, stretched to cx x cy
// pixels (nearest pixel) when they are not 0.  Flags of a bitmap with a colour table (1, 4 or 8
// bits): LR_LOADMAP3DCOLORS maps the table's dark grey (128), grey (192) and light grey (223) to
// the display's shadow, face and light colours; LR_LOADTRANSPARENT gives the table entry of the
// first pixel (the first of the stored rows) the window colour, or the face colour together with
// LR_LOADMAP3DCOLORS, so the picture's background becomes the dialog's.  An icon (IMAGE_ICON) is
// kept here as such a bitmap
// under the icon type (3), without a transparency mask; DestroyIcon frees it.  A pattern brush
// keeps a copy of its bitmap.
typedef struct gdi_image_tag *HBITMAP;
typedef struct gdi_image_tag *HBRUSH;
typedef struct gdi_image_tag *HICON;
#define RT_BITMAP_NAME "#2"
#define LR_LOADTRANSPARENT 0x0020u
#define LR_LOADMAP3DCOLORS 0x1000u
#define RT_ICON_NAME "#3"
HANDLE WINAPI LoadImageA(HINSTANCE module, LPCSTR name, UINT type, int cx, int cy, UINT flags);
BOOL WINAPI DestroyIcon(HICON icon);
HBRUSH WINAPI CreatePatternBrush(HBITMAP bitmap);
// A bitmap of the header's size; with CBM_INIT its pixels come from bits laid out as info says
// (1, 4, 8 or 24 bits, BI_RGB, rows bottom-up or top-down), else it starts black.  The context
// is not used (the stand-in's bitmaps are device-independent).
#define CBM_INIT 0x04u
HBITMAP WINAPI CreateDIBitmap(HDC dc, const BITMAPINFOHEADER *header, DWORD init, const void *bits,
                              const BITMAPINFO *info, UINT usage);
// Copies lines rows of a bitmap, from DIB row start (counted from the bottom of a bottom-up
// layout), into bits as 24-bit BI_RGB rows of the width and height that info names; with bits
// null it fills info's header with the bitmap's size in that form.  Answers the rows done.
int WINAPI GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void *bits, BITMAPINFO *info, UINT usage);
// What a test sees of a bitmap or brush: its size and RGB pixels (top row first), or null.
const BYTE *gdi_image_pixels(HGDIOBJ object, int *width, int *height);
// The resource a live bitmap or icon was loaded from: its id, and the image type (IMAGE_BITMAP or
// IMAGE_ICON) in *type when asked; 0 for a brush or what is no image.
UINT gdi_image_resource(HGDIOBJ object, UINT *type);
// Bitmaps and brushes alive now.
int gdi_images_alive(void);

// The printer table.  CreateDCA fails with ERROR_INVALID_PRINTER_NAME for a name not in it.
struct gdi_printer {
    const char *name;          // the device name
    const char *driver;        // the driver name
    const char *technology;    // GETTECHNOLOGY's answer ("" for none)
    int dpi_x, dpi_y;          // LOGPIXELSX, LOGPIXELSY
    int phys_width, phys_height;     // PHYSICALWIDTH/HEIGHT in printer pixels
    int offset_x, offset_y;          // PHYSICALOFFSETX/Y
    int printable_width, printable_height;   // HORZRES, VERTRES
    int banding;               // RC_BANDING in RASTERCAPS
    const RECT *bands;         // the rectangles NEXTBAND hands out on each page, then an empty one
    int band_count;
    int fail;                  // GDI_FAIL_* bits: the named calls fail (ERROR_NOT_ENOUGH_MEMORY)
};
#define GDI_FAIL_STARTDOC 1
#define GDI_FAIL_STARTPAGE 2
#define GDI_FAIL_ENDPAGE 4
#define GDI_FAIL_ENDDOC 8
int gdi_add_printer(const gdi_printer *p);   // copies the record; replaces a printer of that name
void gdi_remove_printers(void);

HDC WINAPI CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR port, const DEVMODEA *mode);
BOOL WINAPI DeleteDC(HDC dc);
int WINAPI GetDeviceCaps(HDC dc, int index);
int WINAPI StretchDIBits(HDC dc, int x_dest, int y_dest, int dest_width, int dest_height, int x_src, int y_src,
                         int src_width, int src_height, const void *bits, const BITMAPINFO *info, UINT usage,
                         DWORD rop);
HPALETTE WINAPI CreatePalette(const LOGPALETTE *palette);
HPALETTE WINAPI SelectPalette(HDC dc, HPALETTE palette, BOOL background);
UINT WINAPI RealizePalette(HDC dc);
BOOL WINAPI DeleteObject(HGDIOBJ object);
int WINAPI StartDocA(HDC dc, const DOCINFOA *doc);
int WINAPI StartPage(HDC dc);
int WINAPI EndPage(HDC dc);
int WINAPI EndDoc(HDC dc);
int WINAPI AbortDoc(HDC dc);
int WINAPI Escape(HDC dc, int escape, int in_size, LPCSTR in, LPVOID out);
int WINAPI ExtEscape(HDC dc, int escape, int in_size, LPCSTR in, int out_size, LPSTR out);

// The print dialog.  Headless, it answers as the set-up (or a test) told it with
// gdi_print_dialog_answer: the chosen printer, port and copies, or cancel (the default).  The hook
// is called once with WM_INITDIALOG.  The dialog's device names and mode are new movable global
// blocks that the caller frees.
struct DEVNAMES {
    WORD wDriverOffset, wDeviceOffset, wOutputOffset, wDefault;
};
typedef UINT_PTR(CALLBACK *LPPRINTHOOKPROC)(HWND dialog, UINT message, WPARAM wp, LPARAM lp);
struct PRINTDLGA {
    DWORD lStructSize;
    HWND hwndOwner;
    HGLOBAL hDevMode;
    HGLOBAL hDevNames;
    HDC hDC;
    DWORD Flags;
    WORD nFromPage, nToPage, nMinPage, nMaxPage, nCopies;
    HINSTANCE hInstance;
    LPARAM lCustData;
    LPPRINTHOOKPROC lpfnPrintHook;
    void *lpfnSetupHook;
    LPCSTR lpPrintTemplateName;
    LPCSTR lpSetupTemplateName;
    HGLOBAL hPrintTemplate;
    HGLOBAL hSetupTemplate;
};
#define PD_NOSELECTION 0x00000004u
#define PD_NOPAGENUMS 0x00000008u
#define PD_PRINTSETUP 0x00000040u
#define PD_NOWARNING 0x00000080u
#define PD_ENABLEPRINTHOOK 0x00001000u
#define CDERR_INITIALIZATION 0x0002u
BOOL WINAPI PrintDlgA(PRINTDLGA *pd);
DWORD WINAPI CommDlgExtendedError(void);
// device null: the dialog is cancelled.
void gdi_print_dialog_answer(const char *device, const char *port, int copies);

// What was drawn, for tests and people.
struct gdi_log {
    int stretch_calls;         // StretchDIBits calls that drew
    int last_x, last_y, last_width, last_height;
    DWORD last_rop;
    int last_bits;
    int palette_selects, palette_realizes;
    int documents, pages, aborted;
    char datatype[16];         // of the last document ("" when none was given)
    char doc_name[64];
    DWORD doc_flags;
    const DEVMODEA *mode_seen;  // null after CreateDCA without a device mode
    short mode_copies;          // dmCopies of the device mode CreateDCA was given
    short mode_orientation;
};
const gdi_log *gdi_dc_log(HDC dc);
// The log of the last context of the named printer that was deleted (null before any); its
// mode_seen is null.
const gdi_log *gdi_printer_log(const char *device);
// The canvas of a context: width x height pixels of red, green, blue bytes, top row first.
const BYTE *gdi_canvas(HDC dc, int *width, int *height);
// The pages printed since the last reset (all printers), in order; the pixels of all but the
// newest 16 are gone (null).
int gdi_printed_count(void);
// Called with the path of each page or window picture kept in the machine directory (null: none).
typedef void (*gdi_kept_fn)(const char *path);
void gdi_set_kept_notify(gdi_kept_fn fn);
const BYTE *gdi_printed_page(int index, int *width, int *height);
void gdi_printed_reset(void);
