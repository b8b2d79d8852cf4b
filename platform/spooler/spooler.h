// The print spooler stand-in: printers with their driver files, printer data and forms, kept in
// the machine's registry where Windows' own spooler keeps them, so that they survive restarts and
// two processes (the driver's user interface, the graphics driver, the port monitor) see one
// spooler.
//
//   HKLM\System\CurrentControlSet\Control\Print\Printers\<printer>    "Printer Driver", "Port"
//        ...\Printers\<printer>\PrinterDriverData                       the printer data values
//   HKLM\...\Control\Print\Environments\Windows NT x86\Drivers\Version-2\<driver>
//        "Driver", "Configuration File", "Data File", "Help File", "Dependent Files" (a list): a
//        bare file name lives in the driver folder C:\WINDOWS\SYSTEM32\spool\drivers\w32x86\2
//   HKLM\...\Control\Print\Forms    one value per form the users or drivers added
//
// The spooler's built-in forms (FORM_BUILTIN) come first in every enumeration and are numbered as
// the paper numbers of devmode.h (form n is DMPAPER n); added forms follow in the order they were
// added.  Form names match without regard to case.
//
// Rights: a printer opened with PRINTER_ACCESS_ADMINISTER (only an administrator gets it) may
// change its printer data; forms may be added and deleted by administrators.
#pragma once
#include "platform/spooler/devmode.h"
#include "platform/win32/w32_registry.h"
#include "platform/win32/w32_types.h"

#define ERROR_INVALID_PRINTER_NAME 1801u
#define ERROR_UNKNOWN_PRINTER_DRIVER 1797u
#define ERROR_INVALID_FORM_NAME 1902u
#define ERROR_INVALID_FORM_SIZE 1903u

#define PRINTER_ACCESS_ADMINISTER 0x00000004u
#define PRINTER_ACCESS_USE 0x00000008u
#define PRINTER_ALL_ACCESS 0x000F000Cu

#define FORM_USER 0x00000000u
#define FORM_BUILTIN 0x00000001u
#define FORM_PRINTER 0x00000002u

#define SPL_DRIVER_DIR "C:\\WINDOWS\\SYSTEM32\\spool\\drivers\\w32x86\\2"
#define SPL_MONITORS_KEY "System\\CurrentControlSet\\Control\\Print\\Monitors"
#define SPL_PRINTERS_KEY "System\\CurrentControlSet\\Control\\Print\\Printers"
#define SPL_ENVIRONMENT "Windows NT x86"

struct PRINTER_DEFAULTSW {
    LPWSTR pDatatype;
    DEVMODEW *pDevMode;
    DWORD DesiredAccess;
};

struct DRIVER_INFO_2W {
    DWORD cVersion;
    LPWSTR pName;
    LPWSTR pEnvironment;
    LPWSTR pDriverPath;
    LPWSTR pDataFile;
    LPWSTR pConfigFile;
};

// Level 3: level 2 and the help file, the dependent files (a list of zero-ended paths closed by an
// empty one, or null), the language monitor and the default data type (null when none).
struct DRIVER_INFO_3W {
    DWORD cVersion;
    LPWSTR pName;
    LPWSTR pEnvironment;
    LPWSTR pDriverPath;
    LPWSTR pDataFile;
    LPWSTR pConfigFile;
    LPWSTR pHelpFile;
    LPWSTR pDependentFiles;
    LPWSTR pMonitorName;
    LPWSTR pDefaultDataType;
};

struct SIZEL {
    LONG cx;
    LONG cy;
};

struct RECTL {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

// Sizes in micrometres.
struct FORM_INFO_1W {
    DWORD Flags;
    LPWSTR pName;
    SIZEL Size;
    RECTL ImageableArea;
};

// Printers.  OpenPrinterW fails with ERROR_INVALID_PRINTER_NAME for an unknown printer and with
// ERROR_ACCESS_DENIED when a user who is no administrator asks for PRINTER_ACCESS_ADMINISTER.
BOOL WINAPI OpenPrinterW(LPWSTR name, HANDLE *printer, PRINTER_DEFAULTSW *defaults);
BOOL WINAPI ClosePrinter(HANDLE printer);

// Levels 2 and 3 (others ERROR_INVALID_LEVEL); env null is the spooler's own environment.  The
// record and its strings go into buf; a short buffer gives FALSE with ERROR_INSUFFICIENT_BUFFER and
// *needed.  File names are full paths (a bare name lives in the driver folder); an empty help file
// is an empty string.
BOOL WINAPI GetPrinterDriverW(HANDLE printer, LPWSTR env, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed);

// Printer data: Windows error numbers as results.  A missing value is ERROR_FILE_NOT_FOUND; a short
// buffer ERROR_MORE_DATA with *needed.  Setting needs PRINTER_ACCESS_ADMINISTER.
DWORD WINAPI GetPrinterDataW(HANDLE printer, LPWSTR name, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed);
DWORD WINAPI SetPrinterDataW(HANDLE printer, LPWSTR name, DWORD type, LPBYTE data, DWORD size);
DWORD WINAPI DeletePrinterDataW(HANDLE printer, LPWSTR name);

// Forms, level 1.  EnumFormsW packs the records, then their names, into buf.  AddFormW refuses a
// name that exists (ERROR_FILE_EXISTS), an empty or over-long name (more than 63 characters) and a
// size or area that is not positive; DeleteFormW refuses built-in forms (ERROR_INVALID_PARAMETER)
// and unknown names (ERROR_INVALID_FORM_NAME).
BOOL WINAPI EnumFormsW(HANDLE printer, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned);
BOOL WINAPI AddFormW(HANDLE printer, DWORD level, LPBYTE form);
BOOL WINAPI DeleteFormW(HANDLE printer, LPWSTR name);

// The printer events the spooler sends a driver's user interface (DrvPrinterEvent).
#define PRINTER_EVENT_INITIALIZE 3
#define PRINTER_EVENT_DELETE 4
typedef BOOL(WINAPI *spl_printer_event_fn)(LPWSTR printer, int event, DWORD flags, LONG_PTR param);
// The user-interface modules the spooler can load: a driver whose configuration file is named
// config_file (case does not matter) has this DrvPrinterEvent.  The programs of this platform link
// the modules they use and name them here; a driver whose module is not named gets no events.
void spl_add_driver_ui(const char *config_file, spl_printer_event_fn event);

// Installing, as the set-up would (not Windows calls): a driver and its files, a printer that uses
// it on a port.  Names are UTF-8.  1 on success; 0 with the last error set.  As Windows does, the
// spooler sends the driver's user interface PRINTER_EVENT_INITIALIZE once a printer is added (its
// settings record is made there) and PRINTER_EVENT_DELETE before it is removed.
int spl_install_driver(const char *driver, const char *driver_file, const char *config_file,
                       const char *data_file, const char *help_file);
// The files a driver depends on, replacing any earlier list (count 0 clears it).
int spl_install_driver_dependents(const char *driver, const char *const *files, int count);
int spl_install_printer(const char *printer, const char *driver, const char *port);
int spl_remove_printer(const char *printer);
// The built-in forms (for tests).
int spl_builtin_form_count(void);

// ---- The monitor side: jobs, printer status, port monitors (spl_monitor.h has the records) ----

// The UTF-8 name of an open printer; null with ERROR_INVALID_HANDLE for any other handle.
const char *spl_printer_name(HANDLE printer);
// The port a printer prints to (its "Port" value; empty for an unknown printer).
std::string spl_printer_port(const char *printer);
// UTF-8 to UTF-16 (empty for text that is not UTF-8); <string> comes with the Win32 stand-in.
std::u16string spl_wide(const std::string &utf8);

// ---- Print jobs: the bytes a printer's driver writes (spl_write.cpp) ----
//
// A job runs from StartDocPrinterW to EndDocPrinter on one open printer; WritePrinter hands its
// bytes to the printer's sink.  A sink collects them in memory (the default) or appends them to a
// file of the host; tests read the collected bytes back and may make chosen writes short or fail.

#define ERROR_SPL_NO_STARTDOC 3003u
#define ERROR_PRINT_CANCELLED 63u
#ifndef ERROR_WRITE_FAULT
#define ERROR_WRITE_FAULT 29u
#endif

struct DOC_INFO_1W {
    LPWSTR pDocName;
    LPWSTR pOutputFile;
    LPWSTR pDatatype;
};

// The job's number in the spooler's queue (spl_job_add), or 0: a bad handle, a level other than
// 1, a job already running.  When the job ends (EndDocPrinter) and a monitor's port that the
// printer prints to is open for despooling (spl_port_open), the job goes to that port.
DWORD WINAPI StartDocPrinterW(HANDLE printer, DWORD level, LPBYTE doc_info);
// FALSE without a running job (ERROR_SPL_NO_STARTDOC), when the sink fails or for a write the
// tests made fail; *written says how many bytes went.
BOOL WINAPI WritePrinter(HANDLE printer, LPVOID data, DWORD count, LPDWORD written);
BOOL WINAPI EndDocPrinter(HANDLE printer);

// Sinks, per printer name (case does not matter).  path null: memory; else the host file is
// created at the next job's start and written to the end of each job.
int spl_sink_set(const char *printer, const char *path);
// The bytes collected in memory for the printer so far (all jobs): copies at most size and
// answers the whole count.
size_t spl_sink_read(const char *printer, void *buf, size_t size);
// Forgets the collected bytes, the fault and the counts.
void spl_sink_clear(const char *printer);
// The call-th WritePrinter from now (1 the next) writes at most bytes (-1: fails with nothing
// written); sticky: every later call too.
void spl_sink_fault(const char *printer, int call, int bytes, int sticky);
// Jobs started and WritePrinter calls made since the last clear.
int spl_sink_jobs(const char *printer);
int spl_sink_writes(const char *printer);
