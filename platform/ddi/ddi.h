// The graphics engine as a printer graphics driver sees it: the records the engine hands to the
// driver's Drv* entry points and the Eng* services the driver calls back.  Only what the printer
// driver uses is here, laid out as the driver reads it; the engine side is small records kept in
// this process (devices, surfaces, palettes) with switches that tests use to make a service fail
// or a job look cancelled.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/spooler/spooler.h"
#include "platform/win32/w32_types.h"

typedef void *DHPDEV;
typedef void *DHSURF;
typedef struct ddi_device_tag *HDEV;
typedef struct ddi_surface_tag *HSURF;
typedef struct ddi_palette_tag *HPALETTE;
typedef ULONG FLONG;
typedef LONG FIX;          // 28.4 fixed point
typedef uint16_t USHORT;
typedef ULONG_PTR (*PFN)(void);

#ifndef ERROR_BAD_DRIVER_LEVEL
#define ERROR_BAD_DRIVER_LEVEL 119u
#endif

struct POINTL {
    LONG x;
    LONG y;
};

struct POINTFIX {
    FIX x;
    FIX y;
};

// ---- Enabling the driver ----

#define DDI_DRIVER_VERSION_NT5 0x00030000u
#define DDI_DRIVER_VERSION_NT4 0x00020000u

struct DRVFN {
    ULONG iFunc;
    PFN pfn;
};

struct DRVENABLEDATA {
    ULONG iDriverVersion;
    ULONG c;
    DRVFN *pdrvfn;
};
// 32-bit layout: version, count, pointer (12 bytes); the engine passes this size or more.
#define DDI_DRVENABLEDATA_MIN 12u

// Function indexes of the driver table.
#define INDEX_DrvEnablePDEV 0
#define INDEX_DrvCompletePDEV 1
#define INDEX_DrvDisablePDEV 2
#define INDEX_DrvEnableSurface 3
#define INDEX_DrvDisableSurface 4
#define INDEX_DrvResetPDEV 7
#define INDEX_DrvRealizeBrush 12
#define INDEX_DrvStrokePath 14
#define INDEX_DrvFillPath 15
#define INDEX_DrvStrokeAndFillPath 16
#define INDEX_DrvPaint 17
#define INDEX_DrvBitBlt 18
#define INDEX_DrvCopyBits 19
#define INDEX_DrvStretchBlt 20
#define INDEX_DrvTextOut 23
#define INDEX_DrvEscape 24
#define INDEX_DrvDrawEscape 25
#define INDEX_DrvStartDoc 31
#define INDEX_DrvSendPage 32
#define INDEX_DrvStartPage 33
#define INDEX_DrvEndDoc 34
#define INDEX_DrvGradientFill 68
#define INDEX_DrvStretchBltROP 69
#define INDEX_DrvPlgBlt 70
#define INDEX_DrvAlphaBlend 71
#define INDEX_DrvTransparentBlt 74
#define INDEX_DrvQueryDeviceSupport 76

// ---- Capabilities ----

struct LOGFONTW {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[32];
};

struct CIECHROMA {
    LONG x;
    LONG y;
    LONG Y;
};

struct COLORINFO {
    CIECHROMA Red, Green, Blue, Cyan, Magenta, Yellow, AlignmentWhite;
    LONG RedGamma, GreenGamma, BlueGamma;
    LONG MagentaInCyanDye, YellowInCyanDye, CyanInMagentaDye, YellowInMagentaDye, CyanInYellowDye, MagentaInYellowDye;
};

struct GDIINFO {
    ULONG ulVersion;
    ULONG ulTechnology;
    ULONG ulHorzSize;
    ULONG ulVertSize;
    ULONG ulHorzRes;
    ULONG ulVertRes;
    ULONG cBitsPixel;
    ULONG cPlanes;
    ULONG ulNumColors;
    ULONG flRaster;
    ULONG ulLogPixelsX;
    ULONG ulLogPixelsY;
    ULONG flTextCaps;
    ULONG ulDACRed;
    ULONG ulDACGreen;
    ULONG ulDACBlue;
    ULONG ulAspectX;
    ULONG ulAspectY;
    ULONG ulAspectXY;
    LONG xStyleStep;
    LONG yStyleStep;
    LONG denStyleStep;
    POINTL ptlPhysOffset;
    SIZEL szlPhysSize;
    ULONG ulNumPalReg;
    COLORINFO ciDevice;
    ULONG ulDevicePelsDPI;
    ULONG ulPrimaryOrder;
    ULONG ulHTPatternSize;
    ULONG ulHTOutputFormat;
    ULONG flHTFlags;
    ULONG ulVRefresh;
    ULONG ulBltAlignment;
    ULONG ulPanningHorzRes;
    ULONG ulPanningVertRes;
    ULONG xPanningAlignment;
    ULONG yPanningAlignment;
    ULONG cxHTPat;
    ULONG cyHTPat;
    LPBYTE pHTPatA;
    LPBYTE pHTPatB;
    LPBYTE pHTPatC;
    ULONG flShadeBlend;
    ULONG ulPhysicalPixelCharacteristics;
    ULONG ulPhysicalPixelGamma;
};

#define DT_RASPRINTER 2u

struct DEVINFO {
    FLONG flGraphicsCaps;
    LOGFONTW lfDefaultFont;
    LOGFONTW lfAnsiVarFont;
    LOGFONTW lfAnsiFixFont;
    ULONG cFonts;
    ULONG iDitherFormat;
    USHORT cxDither;
    USHORT cyDither;
    HPALETTE hpalDefault;
    FLONG flGraphicsCaps2;
};

// ---- Surfaces and objects ----

#define BMF_1BPP 1u
#define BMF_4BPP 2u
#define BMF_8BPP 3u
#define BMF_16BPP 4u
#define BMF_24BPP 5u
#define BMF_32BPP 6u
#define BMF_4RLE 7u
#define BMF_8RLE 8u
#define BMF_JPEG 9u
#define BMF_PNG 10u

#define STYPE_BITMAP 0
#define STYPE_DEVICE 1

struct SURFOBJ {
    DHSURF dhsurf;
    HSURF hsurf;
    DHPDEV dhpdev;
    HDEV hdev;
    SIZEL sizlBitmap;
    ULONG cjBits;
    void *pvBits;
    void *pvScan0;
    LONG lDelta;
    ULONG iUniq;
    ULONG iBitmapFormat;
    USHORT iType;
    USHORT fjBitmap;
};

// Colour translation: flags the driver tests.
#define XO_TRIVIAL 0x01u
#define XO_TABLE 0x02u
#define XO_TO_MONO 0x04u
#define XO_FROM_CMYK 0x08u
#define XO_DEVICE_ICM 0x10u
#define XO_HOST_ICM 0x20u

struct XLATEOBJ {
    ULONG iUniq;
    FLONG flXlate;
    USHORT iSrcType;
    USHORT iDstType;
    ULONG cEntries;
    ULONG *pulXlate;
};

// Clip objects: complexity and mode.
#define DC_TRIVIAL 0
#define DC_RECT 1
#define DC_COMPLEX 3
#define TC_RECTANGLES 0
#define TC_PATHOBJ 2

struct CLIPOBJ {
    ULONG iUniq;
    RECTL rclBounds;
    BYTE iDComplexity;
    BYTE iFComplexity;
    BYTE iMode;
    BYTE fjOptions;
};

// Rectangle enumeration of a clip: rectangles in any order, at most cLimit (0: all).
#define CT_RECTANGLES 0
#define CD_ANY 4
struct ENUMRECTS {
    ULONG c;
    RECTL arcl[1];
};
ULONG CLIPOBJ_cEnumStart(CLIPOBJ *clip, BOOL all, ULONG type, ULONG direction, ULONG limit);
// Fills buf (size bytes) with the next rectangles; TRUE while more remain after these.
BOOL CLIPOBJ_bEnum(CLIPOBJ *clip, ULONG size, ULONG *buf);

// Paths: segment records of 28.4 points.
#define PO_BEZIERS 0x1u
#define PO_ELLIPSE 0x2u
#define PD_BEGINSUBPATH 0x1u
#define PD_ENDSUBPATH 0x2u
#define PD_RESETSTYLE 0x4u
#define PD_CLOSEFIGURE 0x8u
#define PD_BEZIERS 0x10u

struct RECTFX {
    FIX xLeft, yTop, xRight, yBottom;
};

struct PATHOBJ {
    FLONG fl;
    ULONG cCurves;
};

struct PATHDATA {
    FLONG flags;
    ULONG count;
    POINTFIX *pptfx;
};

void PATHOBJ_vEnumStart(PATHOBJ *path);
// The next record; TRUE while more records follow it.
BOOL PATHOBJ_bEnum(PATHOBJ *path, PATHDATA *data);
void PATHOBJ_vGetBounds(PATHOBJ *path, RECTFX *bounds);
// The outline of a clip region as a path (null for a trivial clip); EngDeletePath frees it.
PATHOBJ *CLIPOBJ_ppoGetPath(CLIPOBJ *clip);
void EngDeletePath(PATHOBJ *path);

// Brushes: a solid colour (0x00BBGGRR) or 0xFFFFFFFF for a pattern the driver realises.
struct ddi_brush_tag;
struct BRUSHOBJ {
    ULONG iSolidColor;
    void *pvRbrush;
    FLONG flColorType;
    ddi_brush_tag *engine;   // the engine's pattern behind a brush it can realise (null: none)
};
void *BRUSHOBJ_pvGetRbrush(BRUSHOBJ *brush);
void *BRUSHOBJ_pvAllocRbrush(BRUSHOBJ *brush, ULONG size);

// Transforms.
#define GX_IDENTITY 0
#define GX_OFFSET 1
#define GX_SCALE 2
#define GX_GENERAL 3
struct XFORML {
    float eM11, eM12, eM21, eM22, eDx, eDy;
};
struct XFORMOBJ {
    ULONG iComplexity;
    XFORML xform;
};
ULONG XFORMOBJ_iGetXform(XFORMOBJ *xo, XFORML *out);

// Line attributes.
#define LA_GEOMETRIC 0x1u
#define LA_ALTERNATE 0x2u
#define LA_STARTGAP 0x4u
#define LA_STYLED 0x8u
#define JOIN_ROUND 0
#define JOIN_BEVEL 1
#define JOIN_MITER 2
#define ENDCAP_ROUND 0
#define ENDCAP_SQUARE 1
#define ENDCAP_BUTT 2
union FLOAT_LONG {
    float e;
    LONG l;
};
struct LINEATTRS {
    FLONG fl;
    ULONG iJoin;
    ULONG iEndCap;
    FLOAT_LONG elWidth;
    float eMiterLimit;
    ULONG cstyle;
    FLOAT_LONG *pstyle;
    FLOAT_LONG elStyleState;
};

// Gradients.
#define GRADIENT_FILL_RECT_H 0
#define GRADIENT_FILL_RECT_V 1
#define GRADIENT_FILL_TRIANGLE 2
struct TRIVERTEX {
    LONG x, y;
    uint16_t Red, Green, Blue, Alpha;
};
struct GRADIENT_TRIANGLE {
    ULONG Vertex1, Vertex2, Vertex3;
};
struct GRADIENT_RECT {
    ULONG UpperLeft, LowerRight;
};

// A mix: low byte the foreground ROP2, next byte the background's.
typedef ULONG MIX;
#define FP_ALTERNATEMODE 1u
#define FP_WINDINGMODE 2u

// Colour translation of one source pixel value to the device's colour (0x00BBGGRR).
ULONG XLATEOBJ_iXlate(XLATEOBJ *xlate, ULONG colour);

// Hatch styles of brushes.
#define HS_HORIZONTAL 0
#define HS_VERTICAL 1
#define HS_FDIAGONAL 2
#define HS_BDIAGONAL 3
#define HS_CROSS 4
#define HS_DIAGCROSS 5
#define HS_DDI_MAX 6

// Blending.
#define AC_SRC_OVER 0
#define AC_SRC_ALPHA 1
struct BLENDFUNCTION {
    BYTE BlendOp;
    BYTE BlendFlags;
    BYTE SourceConstantAlpha;
    BYTE AlphaFormat;
};
struct BLENDOBJ {
    BLENDFUNCTION BlendFunction;
};
struct COLORADJUSTMENT;

// ---- Fonts and strings ----

#define FO_TYPE_RASTER 0x1u
#define FO_TYPE_DEVICE 0x2u
#define FO_TYPE_TRUETYPE 0x4u
#define FO_SIM_BOLD 0x2000u
#define FO_SIM_ITALIC 0x4000u

#define FM_INFO_TECH_TRUETYPE 0x4u
#define FM_INFO_RETURNS_OUTLINES 0x20u
#define FM_INFO_TECH_OUTLINE_NOT_TRUETYPE 0x8000u

#define FF_ROMAN 0x10u
#define FF_SWISS 0x20u
#define FF_MODERN 0x30u
#define FIXED_PITCH 0x1u

// The font metrics the driver reads.
struct IFIMETRICS {
    FLONG flInfo;
    BYTE jWinCharSet;
    BYTE jWinPitchAndFamily;
    USHORT usWinWeight;
    LONG lItalicAngle;
    USHORT fwdUnitsPerEm;
    WCHAR wszFamilyName[64];
};

struct FONTOBJ {
    ULONG iUniq;
    ULONG iFace;
    ULONG cxMax;
    FLONG flFontType;
    ULONG_PTR iTTUniq;
    ULONG_PTR iFile;
    void *pvConsumer;
    void *pvProducer;
};

typedef ULONG HGLYPH;
struct GLYPHDEF {
    PATHOBJ *ppo;
};
struct GLYPHPOS {
    HGLYPH hg;
    GLYPHDEF *pgdf;
    POINTL ptl;
};

#define SO_HORIZONTAL 0x2u
#define SO_VERTICAL 0x4u

struct STROBJ {
    ULONG cGlyphs;
    FLONG flAccel;
    ULONG ulCharInc;
    RECTL rclBkGround;
    GLYPHPOS *pgp;       // all positions at once, or null: enumerate them in batches
    LPWSTR pwszOrg;      // the characters (null: none)
};

IFIMETRICS *FONTOBJ_pifi(FONTOBJ *font);
XFORMOBJ *FONTOBJ_pxoGetXform(FONTOBJ *font);
// The font's TrueType file in memory and its size (null when it has none).
void *FONTOBJ_pvTrueTypeFontFile(FONTOBJ *font, ULONG *size);
#define FO_PATHOBJ 2
// The outlines of glyphs (device 28.4 units relative to the glyph origin, y downward): one at a
// time; 1 when *out got a path.
ULONG FONTOBJ_cGetGlyphs(FONTOBJ *font, ULONG mode, ULONG count, HGLYPH *glyphs, void **out);
void STROBJ_vEnumStart(STROBJ *string);
// The next batch of glyph positions; TRUE while more batches follow.
BOOL STROBJ_bEnum(STROBJ *string, ULONG *count, GLYPHPOS **positions);

// ---- Palettes, surfaces, devices ----

#define PAL_INDEXED 0x1u
#define PAL_BITFIELDS 0x2u
#define PAL_RGB 0x4u
#define PAL_BGR 0x8u

HPALETTE EngCreatePalette(ULONG mode, ULONG count, ULONG *colors, FLONG red, FLONG green, FLONG blue);
BOOL EngDeletePalette(HPALETTE pal);
HSURF EngCreateDeviceSurface(DHSURF dhsurf, SIZEL size, ULONG format);
BOOL EngDeleteSurface(HSURF surf);
// Binds the surface to the engine device (whose driver PDEV it then carries) with the driver's
// hook flags.
BOOL EngAssociateSurface(HSURF surf, HDEV dev, FLONG hooks);
SURFOBJ *EngLockSurface(HSURF surf);
void EngUnlockSurface(SURFOBJ *so);
// Copies a rectangle between bitmaps of one uncompressed format (the engine's own blit).
BOOL EngCopyBits(SURFOBJ *target, SURFOBJ *src, CLIPOBJ *clip, XLATEOBJ *xlate, RECTL *rect, POINTL *src_point);
// TRUE when the job that the surface's device prints has been cancelled.
BOOL EngCheckAbort(SURFOBJ *so);

// ---- The engine side, for the replayer and tests ----

// An engine device: what the engine keeps per device context on a printer.
HDEV ddi_device_new(HANDLE printer);
void ddi_device_free(HDEV dev);
void ddi_device_set_pdev(HDEV dev, DHPDEV pdev);
DHPDEV ddi_device_pdev(HDEV dev);
// From now on the device's job counts as cancelled (or no longer).
void ddi_device_cancel(HDEV dev, int cancelled);
// The hooks and format the driver gave the surface.
FLONG ddi_surface_hooks(HSURF surf);
ULONG ddi_surface_format(HSURF surf);
// Tests: the n-th palette or surface the engine creates from now fails (0: none).
void ddi_fail_at(int n);
// Palettes, surfaces and paths alive (leak checks).
int ddi_live_objects(void);

// Paths the engine builds: records appended in order (flags PD_*); freed with EngDeletePath.
PATHOBJ *ddi_path_new(FLONG fl);
int ddi_path_add(PATHOBJ *path, FLONG flags, const POINTFIX *points, ULONG count);
// A clip of complexity DC_RECT (one rectangle) or DC_COMPLEX (the union of disjoint rectangles),
// with its unique number and mode; freed with ddi_clip_free.
CLIPOBJ *ddi_clip_new(BYTE complexity, const RECTL *rects, ULONG count, ULONG uniq, BYTE mode);
void ddi_clip_free(CLIPOBJ *clip);

// Bitmaps an application hands to the driver: a copy of rows top to bottom, each row padded to 32
// bits (or, for JPEG and PNG, the compressed bytes); freed with EngDeleteSurface.
HSURF ddi_bitmap_new(ULONG format, LONG width, LONG height, const void *bits, ULONG size);
SURFOBJ *ddi_bitmap(HSURF surf);
// The row stride of a bitmap format (0 for compressed formats).
LONG ddi_stride(ULONG format, LONG width);

// A brush the engine realises through the driver: its pattern (or a hatch style when the pattern is
// null), an optional one-bit mask, the colour translation and the target surface.  The engine calls
// realize the first time the driver asks for the realised brush; ddi_brush_free releases both.
typedef BOOL (*ddi_realize_fn)(BRUSHOBJ *brush, SURFOBJ *target, SURFOBJ *pattern, SURFOBJ *mask, XLATEOBJ *xlate,
                               ULONG hatch);
ddi_brush_tag *ddi_brush_new(BRUSHOBJ *brush, SURFOBJ *pattern, SURFOBJ *mask, XLATEOBJ *xlate, ULONG hatch,
                             SURFOBJ *target, ddi_realize_fn realize);
void ddi_brush_free(ddi_brush_tag *b);

// A font: its metrics, its transform (font units to device 28.4 units), optional TrueType file bytes
// and glyph outlines by character code.  Freed with ddi_font_free.
FONTOBJ *ddi_font_new(const char *family, USHORT units_per_em, const XFORML *xform, FLONG type, FLONG info,
                      BYTE pitch_family, USHORT weight, LONG italic, BYTE charset);
void ddi_font_set_file(FONTOBJ *font, const void *bytes, ULONG size);
// The glyph of a character code takes the path's records (copied); 1 or 0.
int ddi_font_set_glyph(FONTOBJ *font, HGLYPH code, PATHOBJ *outline);
void ddi_font_free(FONTOBJ *font);
// A string of characters at pixel positions; batch 0 hands all positions at once (pgp set), else
// the driver enumerates batches of that many.  The glyph handles are the character codes.
STROBJ *ddi_string_new(const WCHAR *text, ULONG count, const POINTL *positions, ULONG batch, FLONG accel);
void ddi_string_free(STROBJ *string);
