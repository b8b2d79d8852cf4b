// The driver interface entry points of the user-interface module, as the spooler and
// applications call them (exported with C linkage from the shared library).
#pragma once
#include "pfzlv/sheets/pui_sheet.h"
#include "platform/psui/psui_driver.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1

// Error codes of the job check, each with a text in the string table.
#define PUI_QP_DATA_FILE 11002
#define PUI_QP_SETTINGS 11003
#define PUI_QP_MEMORY 11004
#define PUI_QP_DEVMODE 11005
#define PUI_QP_RESOLUTION 11007
#define PUI_QP_CUSTOM_PAPER 11008
#define PUI_QP_MANUAL_PAPER 11009
#define PUI_QP_NO_FORM 11011
#define PUI_QP_SOURCE 11012

extern "C" {
BOOL WINAPI DllInitialize(HANDLE module, ULONG reason, void *reserved);
LONG WINAPI DrvDocumentPropertySheets(PROPSHEETUI_INFO *info, LPARAM param);
LONG WINAPI DrvDevicePropertySheets(PROPSHEETUI_INFO *info, LPARAM param);
LONG WINAPI DrvDocumentProperties(HWND wnd, HANDLE printer, LPWSTR device, DEVMODEW *out, DEVMODEW *in, DWORD mode);
LONG WINAPI DrvAdvancedDocumentProperties(HWND wnd, HANDLE printer, LPWSTR device, DEVMODEW *out, DEVMODEW *in);
BOOL WINAPI PrinterProperties(HWND wnd, HANDLE printer);
BOOL WINAPI DrvConvertDevMode(LPWSTR printer_name, DEVMODEW *in, DEVMODEW *out, LONG *size, DWORD mode);
DWORD WINAPI DrvDeviceCapabilities(HANDLE printer, LPWSTR device_name, WORD capability, void *output, DEVMODEW *dm);
BOOL WINAPI DevQueryPrintEx(DEVQUERYPRINT_INFO *info);
BOOL WINAPI DrvPrinterEvent(LPWSTR printer_name, int event, DWORD flags, LPARAM param);
BOOL WINAPI DrvUpgradePrinter(DWORD level, LPBYTE info);
LONG WINAPI DrvDocumentEvent(HANDLE printer, void *hdc, int event, ULONG in_size, void *in, ULONG out_size, void *out);
}

// Shows a sheet on the library's own account through the property-sheet library loaded by name:
// the sheet's result, or -1 when the library or its function is missing or the sheet failed.
LONG pui_show_common_sheet(HWND owner, PFNPROPSHEETUI fn, LPARAM header);
// The error text of a format ("%!" loads the string of the code) into out (size characters with
// the zero); answers the length the whole text needs with its zero.
DWORD pui_format_error(LPWSTR out, DWORD size, const char *format, ...);
