// Types and numbers of the scanner interface between an application, the source manager and a
// data source (interface version 1.x).  Records are packed to 2 bytes, as the interface lays
// them out; handles and pointers are this platform's native width.
#pragma once
#include <cstdint>

#include "platform/win32/win32.h"

// Fixes the record layouts and numeric codes that an application, the source manager and a source
// must share; it holds no functions. A call names a data group, a data type and a message, and
// passes its record as an untyped pointer, so the compiler cannot check that the record fits the
// data type. Capabilities add a second level: TW_CAPABILITY carries a handle, ConType tells which
// container struct lies behind it, and ItemType tells how to read the values inside. The outcome
// returns as a TWRC code, and the reason for a failure is asked for separately through DAT_STATUS.
typedef uint8_t TW_UINT8;
typedef int8_t TW_INT8;
typedef uint16_t TW_UINT16;
typedef int16_t TW_INT16;
typedef uint32_t TW_UINT32;
typedef int32_t TW_INT32;
// Two bytes wide, unlike the four-byte Win32 BOOL, so a pointer to one must not be passed where
// the other is expected.
typedef uint16_t TW_BOOL;
typedef void *TW_HANDLE;
typedef void *TW_MEMREF;
// Room for 32 characters and a terminator, rounded up to an even 34 bytes so that the fields after
// it stay on 2-byte boundaries.
typedef char TW_STR32[34];
typedef char TW_STR255[256];

#pragma pack(push, 2)
// The value is Whole + Frac / 65536, and Frac always adds upwards, even below zero: -1.5 is Whole
// -2 with Frac 32768.
struct TW_FIX32 {
  TW_INT16 Whole;
  TW_UINT16 Frac;
};
struct TW_VERSION {
  TW_UINT16 MajorNum;
  TW_UINT16 MinorNum;
  TW_UINT16 Language;
  TW_UINT16 Country;
  TW_STR32 Info;
};
// The packing puts SupportedGroups at offset 50 and makes the record 156 bytes; natural alignment
// would insert two bytes before that field and shift all the names after it.
struct TW_IDENTITY {
  TW_UINT32 Id;
  TW_VERSION Version;
  TW_UINT16 ProtocolMajor;
  TW_UINT16 ProtocolMinor;
  TW_UINT32 SupportedGroups;
  TW_STR32 Manufacturer;
  TW_STR32 ProductFamily;
  TW_STR32 ProductName;
};
// hContainer refers to a memory block that must be locked before it is read as the struct ConType
// names.
struct TW_CAPABILITY {
  TW_UINT16 Cap;
  TW_UINT16 ConType;
  TW_HANDLE hContainer;
};
// Item sits at offset 2 and holds any value type in 32 bits. A TW_FIX32 is copied in bit for bit,
// not converted: on a little-endian machine 300.5 is stored as 0x8000012C.
struct TW_ONEVALUE {
  TW_UINT16 ItemType;
  TW_UINT32 Item;
};
// ItemList is only the start of the values. Size a block from the list's offset, not from sizeof,
// which includes padding: three TWTY_UINT16 items need 6 + 3 * 2 = 12 bytes.
struct TW_ARRAY {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  TW_UINT8 ItemList[1];
};
// CurrentIndex and DefaultIndex are zero-based positions in ItemList, not values: with items 100,
// 200, 300 an index of 1 means 200. The list starts at offset 14, so 32-bit items in it may be
// misaligned for direct access.
struct TW_ENUMERATION {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  TW_UINT32 CurrentIndex;
  TW_UINT32 DefaultIndex;
  TW_UINT8 ItemList[1];
};
struct TW_RANGE {
  TW_UINT16 ItemType;
  TW_UINT32 MinValue;
  TW_UINT32 MaxValue;
  TW_UINT32 StepSize;
  TW_UINT32 DefaultValue;
  TW_UINT32 CurrentValue;
};
struct TW_FRAME {
  TW_FIX32 Left;
  TW_FIX32 Top;
  TW_FIX32 Right;
  TW_FIX32 Bottom;
};
struct TW_STATUS {
  TW_UINT16 ConditionCode;
  TW_UINT16 Reserved;
};
struct TW_USERINTERFACE {
  TW_BOOL ShowUI;
  TW_BOOL ModalUI;
  TW_HANDLE hParent;
};
// A source that does not know how many images follow reports -1, which reads as 65535 in this
// unsigned field and never equals a plain int -1.
struct TW_PENDINGXFERS {
  TW_UINT16 Count;
  TW_UINT32 Reserved;
};
struct TW_SETUPMEMXFER {
  TW_UINT32 MinBufSize;
  TW_UINT32 MaxBufSize;
  TW_UINT32 Preferred;
};
struct TW_SETUPFILEXFER {
  TW_STR255 FileName;
  TW_UINT16 Format;
  TW_INT16 VRefNum;
};
struct TW_ELEMENT8 {
  TW_UINT8 Index;
  TW_UINT8 Channel1;
  TW_UINT8 Channel2;
  TW_UINT8 Channel3;
};
struct TW_PALETTE8 {
  TW_UINT16 NumColors;
  TW_UINT16 PaletteType;
  TW_ELEMENT8 Colors[256];
};
struct TW_GRAYRESPONSE {
  TW_ELEMENT8 Response[1];
};
struct TW_DECODEFUNCTION {
  TW_FIX32 StartIn, BreakIn, EndIn, StartOut, BreakOut, EndOut, Gamma, SampleCount;
};
struct TW_TRANSFORMSTAGE {
  TW_DECODEFUNCTION Decode[3];
  TW_FIX32 Mix[3][3];
};
struct TW_CIEPOINT {
  TW_FIX32 X, Y, Z;
};
struct TW_CIECOLOR {
  TW_UINT16 ColorSpace;
  TW_INT16 LowEndian;
  TW_INT16 DeviceDependent;
  TW_INT32 VersionNumber;
  TW_TRANSFORMSTAGE StageABC;
  TW_TRANSFORMSTAGE StageLMN;
  TW_CIEPOINT WhitePoint;
  TW_CIEPOINT BlackPoint;
  TW_CIEPOINT WhitePaper;
  TW_CIEPOINT BlackInk;
  TW_FIX32 Samples[1];
};
// pEvent carries the window message to the source; TWMessage carries the answer back, such as
// MSG_XFERREADY.
struct TW_EVENT {
  TW_MEMREF pEvent;
  TW_UINT16 TWMessage;
};
struct TW_IMAGEINFO {
  TW_FIX32 XResolution;
  TW_FIX32 YResolution;
  TW_INT32 ImageWidth;
  TW_INT32 ImageLength;
  TW_INT16 SamplesPerPixel;
  TW_INT16 BitsPerSample[8];
  TW_INT16 BitsPerPixel;
  TW_BOOL Planar;
  TW_INT16 PixelType;
  TW_UINT16 Compression;
};
struct TW_IMAGELAYOUT {
  TW_FRAME Frame;
  TW_UINT32 DocumentNumber;
  TW_UINT32 PageNumber;
  TW_UINT32 FrameNumber;
};
// Flags decides whether TheMem is a pointer or a handle that must be locked first, and who owns
// the memory.
struct TW_MEMORY {
  TW_UINT32 Flags;
  TW_UINT32 Length;
  TW_MEMREF TheMem;
};
// Describes one strip or tile. Step through it by BytesPerRow, which may include padding, rather
// than by a width computed from Columns.
struct TW_IMAGEMEMXFER {
  TW_UINT16 Compression;
  TW_UINT32 BytesPerRow;
  TW_UINT32 Columns;
  TW_UINT32 Rows;
  TW_UINT32 XOffset;
  TW_UINT32 YOffset;
  TW_UINT32 BytesWritten;
  TW_MEMORY Memory;
};
#pragma pack(pop)

typedef TW_IDENTITY *pTW_IDENTITY;
// Has no dest parameter, unlike the manager's entry below, because the manager has already used
// dest to pick the source.
typedef TW_UINT16 (*DSENTRYPROC)(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                 TW_MEMREF data);
typedef TW_UINT16 (*DSMENTRYPROC)(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg,
                                  TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

// Data groups.
#define DG_CONTROL 0x0001u
// Group values are single bits, so SupportedGroups can combine them: control and image together
// give 3.
#define DG_IMAGE 0x0002u

// Data argument types.
#define DAT_NULL 0x0000u
#define DAT_CAPABILITY 0x0001u
#define DAT_EVENT 0x0002u
#define DAT_IDENTITY 0x0003u
#define DAT_PARENT 0x0004u
#define DAT_PENDINGXFERS 0x0005u
#define DAT_SETUPMEMXFER 0x0006u
#define DAT_SETUPFILEXFER 0x0007u
#define DAT_STATUS 0x0008u
#define DAT_USERINTERFACE 0x0009u
#define DAT_XFERGROUP 0x000au
#define DAT_IMAGEINFO 0x0101u
#define DAT_IMAGELAYOUT 0x0102u
#define DAT_IMAGEMEMXFER 0x0103u
#define DAT_IMAGENATIVEXFER 0x0104u
#define DAT_IMAGEFILEXFER 0x0105u
#define DAT_CIECOLOR 0x0106u
#define DAT_GRAYRESPONSE 0x0107u
#define DAT_RGBRESPONSE 0x0108u
#define DAT_JPEGCOMPRESSION 0x0109u
#define DAT_PALETTE8 0x010au

// Messages.
#define MSG_NULL 0x0000u
#define MSG_GET 0x0001u
#define MSG_GETCURRENT 0x0002u
#define MSG_GETDEFAULT 0x0003u
#define MSG_GETFIRST 0x0004u
#define MSG_GETNEXT 0x0005u
#define MSG_SET 0x0006u
#define MSG_RESET 0x0007u
#define MSG_QUERYSUPPORT 0x0008u
#define MSG_XFERREADY 0x0101u
#define MSG_CLOSEDSREQ 0x0102u
#define MSG_OPENDSM 0x0301u
#define MSG_CLOSEDSM 0x0302u
#define MSG_OPENDS 0x0401u
#define MSG_CLOSEDS 0x0402u
#define MSG_USERSELECT 0x0403u
#define MSG_DISABLEDS 0x0501u
#define MSG_ENABLEDS 0x0502u
#define MSG_PROCESSEVENT 0x0601u
#define MSG_ENDXFER 0x0701u

// Return codes.
#define TWRC_SUCCESS 0u
#define TWRC_FAILURE 1u
#define TWRC_CHECKSTATUS 2u
#define TWRC_CANCEL 3u
// Not every nonzero code is an error: this one, TWRC_NOTDSEVENT, TWRC_XFERDONE and TWRC_ENDOFLIST
// are normal outcomes, so compare with TWRC_FAILURE instead of testing for nonzero.
#define TWRC_DSEVENT 4u
#define TWRC_NOTDSEVENT 5u
#define TWRC_XFERDONE 6u
#define TWRC_ENDOFLIST 7u

// Condition codes.
#define TWCC_SUCCESS 0u
#define TWCC_BUMMER 1u
#define TWCC_LOWMEMORY 2u
#define TWCC_NODS 3u
#define TWCC_MAXCONNECTIONS 4u
#define TWCC_OPERATIONERROR 5u
#define TWCC_BADCAP 6u
#define TWCC_BADPROTOCOL 9u
#define TWCC_BADVALUE 10u
#define TWCC_SEQERROR 11u
#define TWCC_BADDEST 12u
#define TWCC_CAPUNSUPPORTED 13u
#define TWCC_CAPBADOPERATION 14u
#define TWCC_CAPSEQERROR 15u

// Containers.
#define TWON_ARRAY 3u
#define TWON_ENUMERATION 4u
#define TWON_ONEVALUE 5u
#define TWON_RANGE 6u
#define TWON_DONTCARE32 0xffffffffu

// Item types.
#define TWTY_INT8 0x0000u
#define TWTY_INT16 0x0001u
#define TWTY_INT32 0x0002u
#define TWTY_UINT8 0x0003u
#define TWTY_UINT16 0x0004u
#define TWTY_UINT32 0x0005u
#define TWTY_BOOL 0x0006u
#define TWTY_FIX32 0x0007u
#define TWTY_FRAME 0x0008u
#define TWTY_STR32 0x0009u
#define TWTY_STR64 0x000au
#define TWTY_STR128 0x000bu
#define TWTY_STR255 0x000cu

// Query-support bits.
#define TWQC_GET 0x0001u
// These bits are not the MSG_ numbers: MSG_SET is 6 but its bit here is 2, and a capability that
// can be read and set reports at least 3.
#define TWQC_SET 0x0002u
#define TWQC_GETDEFAULT 0x0004u
#define TWQC_GETCURRENT 0x0008u
#define TWQC_RESET 0x0010u

// Capabilities.
#define CAP_XFERCOUNT 0x0001u
#define CAP_AUTHOR 0x1000u
#define CAP_FEEDERENABLED 0x1002u
#define CAP_FEEDERLOADED 0x1003u
#define CAP_SUPPORTEDCAPS 0x1005u
#define CAP_AUTOFEED 0x1007u
#define CAP_FEEDPAGE 0x1009u
#define CAP_INDICATORS 0x100bu
#define CAP_UICONTROLLABLE 0x100eu
#define CAP_DEVICEONLINE 0x100fu
#define ICAP_COMPRESSION 0x0100u
#define ICAP_PIXELTYPE 0x0101u
#define ICAP_UNITS 0x0102u
#define ICAP_XFERMECH 0x0103u
#define ICAP_AUTOBRIGHT 0x1100u
#define ICAP_BRIGHTNESS 0x1101u
#define ICAP_CONTRAST 0x1103u
#define ICAP_HALFTONES 0x1109u
#define ICAP_HIGHLIGHT 0x110au
#define ICAP_IMAGEFILEFORMAT 0x110cu
#define ICAP_PHYSICALWIDTH 0x1111u
#define ICAP_PHYSICALHEIGHT 0x1112u
#define ICAP_SHADOW 0x1113u
#define ICAP_FRAMES 0x1114u
#define ICAP_XNATIVERESOLUTION 0x1116u
#define ICAP_YNATIVERESOLUTION 0x1117u
#define ICAP_XRESOLUTION 0x1118u
#define ICAP_YRESOLUTION 0x1119u
#define ICAP_MAXFRAMES 0x111au
#define ICAP_BITORDER 0x111cu
#define ICAP_PIXELFLAVOR 0x111fu
#define ICAP_PLANARCHUNKY 0x1120u
#define ICAP_SUPPORTEDSIZES 0x1122u
#define ICAP_THRESHOLD 0x1123u
#define ICAP_XSCALING 0x1124u
#define ICAP_YSCALING 0x1125u
#define ICAP_BITDEPTH 0x112bu
#define ICAP_BITDEPTHREDUCTION 0x112cu
#define ICAP_UNDEFINEDIMAGESIZE 0x112du
#define ICAP_MINIMUMHEIGHT 0x1130u
#define ICAP_MINIMUMWIDTH 0x1131u

// Other values.
#define TWFF_TIFF 0u
#define TWFF_BMP 2u
#define TWFF_JFIF 4u
#define TWFF_FPX 5u
#define TWFF_PNG 7u
#define TWUN_INCHES 0u
#define TWUN_CENTIMETERS 1u
#define TWUN_PIXELS 5u
#define TWMF_APPOWNS 0x1u
// Combined with an ownership bit: memory the application owns and passes by pointer has Flags 0x1
// | 0x8 = 0x9.
#define TWMF_POINTER 0x8u
#define TWMF_HANDLE 0x10u
#define TWCP_NONE 0u
#define TWPT_BW 0u
#define TWPT_GRAY 1u
#define TWPT_RGB 2u
#define TWPA_RGB 0u
#define TWLG_USA 13u
#define TWCY_USA 1u
