// The port monitor side of the spooler stand-in: print jobs, printer status and attributes, the
// port monitor's function table, and a harness that drives a loaded monitor the way the spooler
// does when it sends a job to a port.
//
// Jobs and printer states live in this process (they are the running spooler's state, not its
// configuration): a test or the harness adds a job, the monitor reads and changes it with GetJobW
// and SetJobW, and every status the monitor gives a printer (SetPrinterW) is kept in a log that a
// test reads back.
#pragma once
#include <string>
#include <vector>

#include "platform/spooler/spooler.h"
#include "platform/win32/w32_clock.h"
#include "platform/win32/w32_dialog.h"

#define ERROR_PROC_NOT_FOUND 127u

// Job status bits.
#define JOB_STATUS_PAUSED 0x00000001u
#define JOB_STATUS_ERROR 0x00000002u
#define JOB_STATUS_DELETING 0x00000004u
#define JOB_STATUS_SPOOLING 0x00000008u
#define JOB_STATUS_PRINTING 0x00000010u
#define JOB_STATUS_OFFLINE 0x00000020u
#define JOB_STATUS_PAPEROUT 0x00000040u
#define JOB_STATUS_PRINTED 0x00000080u
#define JOB_STATUS_DELETED 0x00000100u
#define JOB_STATUS_RESTART 0x00000800u

#define JOB_CONTROL_PAUSE 1u
#define JOB_CONTROL_RESUME 2u
#define JOB_CONTROL_CANCEL 3u
#define JOB_CONTROL_RESTART 4u
#define JOB_CONTROL_DELETE 5u
#define JOB_CONTROL_SENT_TO_PRINTER 6u

// Printer status bits and attributes used by the monitor.
#define PRINTER_STATUS_ERROR 0x00000002u
#define PRINTER_STATUS_BUSY 0x00000200u
#define PRINTER_STATUS_PRINTING 0x00000400u
#define PRINTER_STATUS_WAITING 0x00002000u
#define PRINTER_STATUS_WARMING_UP 0x00010000u
#define PRINTER_STATUS_USER_INTERVENTION 0x00100000u
#define PRINTER_ATTRIBUTE_WORK_OFFLINE 0x00000400u
#define PRINTER_CONTROL_SET_STATUS 4u

struct JOB_INFO_1W {
    DWORD JobId;
    LPWSTR pPrinterName;
    LPWSTR pMachineName;
    LPWSTR pUserName;
    LPWSTR pDocument;
    LPWSTR pDatatype;
    LPWSTR pStatus;
    DWORD Status;
    DWORD Priority;
    DWORD Position;
    DWORD TotalPages;
    DWORD PagesPrinted;
    SYSTEMTIME Submitted;
};

struct PRINTER_INFO_2W {
    LPWSTR pServerName, pPrinterName, pShareName, pPortName, pDriverName, pComment, pLocation;
    void *pDevMode;
    LPWSTR pSepFile, pPrintProcessor, pDatatype, pParameters;
    void *pSecurityDescriptor;
    DWORD Attributes, Priority, DefaultPriority, StartTime, UntilTime, Status, cJobs, AveragePPM;
};

struct PORT_INFO_1W {
    LPWSTR pName;
};

struct PORT_INFO_2W {
    LPWSTR pPortName;
    LPWSTR pMonitorName;
    LPWSTR pDescription;
    DWORD fPortType;
    DWORD Reserved;
};
#define PORT_TYPE_WRITE 0x0001u

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout, ReadTotalTimeoutMultiplier, ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier, WriteTotalTimeoutConstant;
};

// The port monitor's function table, in the spooler's slot order (empty slots are null).
struct MONITOR {
    BOOL(WINAPI *pfnEnumPorts)(LPWSTR name, DWORD level, LPBYTE ports, DWORD size, LPDWORD needed, LPDWORD returned);
    BOOL(WINAPI *pfnOpenPort)(LPWSTR name, HANDLE *port);
    BOOL(WINAPI *pfnOpenPortEx)(LPWSTR name, LPWSTR printer, HANDLE *port, MONITOR *monitor);
    BOOL(WINAPI *pfnStartDocPort)(HANDLE port, LPWSTR printer, DWORD job, DWORD level, LPBYTE doc_info);
    BOOL(WINAPI *pfnWritePort)(HANDLE port, LPBYTE data, DWORD size, LPDWORD written);
    BOOL(WINAPI *pfnReadPort)(HANDLE port, LPBYTE data, DWORD size, LPDWORD read);
    BOOL(WINAPI *pfnEndDocPort)(HANDLE port);
    BOOL(WINAPI *pfnClosePort)(HANDLE port);
    BOOL(WINAPI *pfnAddPort)(LPWSTR name, HWND window, LPWSTR monitor);
    BOOL(WINAPI *pfnAddPortEx)(LPWSTR name, DWORD level, LPBYTE data, LPWSTR monitor);
    BOOL(WINAPI *pfnConfigurePort)(LPWSTR name, HWND window, LPWSTR port);
    BOOL(WINAPI *pfnDeletePort)(LPWSTR name, HWND window, LPWSTR port);
    BOOL(WINAPI *pfnGetPrinterDataFromPort)(HANDLE port, DWORD control, LPWSTR value, LPWSTR in, DWORD in_size,
                                            LPWSTR out, DWORD out_size, LPDWORD returned);
    BOOL(WINAPI *pfnSetPortTimeOuts)(HANDLE port, COMMTIMEOUTS *timeouts, DWORD reserved);
};

struct MONITOREX {
    DWORD dwMonitorSize;   // sizeof(MONITOR)
    MONITOR Monitor;
};

typedef MONITOREX *(WINAPI *spl_monitor_init_fn)(LPWSTR registry_root);

// Jobs.  Level 1 only.  GetJobW packs the record and its strings into buf (a short buffer:
// FALSE with ERROR_INSUFFICIENT_BUFFER and *needed); an unknown job fails with
// ERROR_INVALID_PARAMETER.  SetJobW with level 1 takes the record's Status (and its pStatus text)
// and with level 0 a job control (JOB_CONTROL_*); the controls are recorded.
BOOL WINAPI GetJobW(HANDLE printer, DWORD job, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed);
BOOL WINAPI SetJobW(HANDLE printer, DWORD job, DWORD level, LPBYTE info, DWORD command);

// Printers at level 2 (name, port, driver, attributes, status; other strings empty); SetPrinterW
// takes level 2 (attributes and status) or level 0 with PRINTER_CONTROL_SET_STATUS (info points
// at the new status word).
BOOL WINAPI GetPrinterW(HANDLE printer, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed);
BOOL WINAPI SetPrinterW(HANDLE printer, DWORD level, LPBYTE info, DWORD command);

// ---- For tests and the harness (names in UTF-8) ----

// Adds a job to a printer's queue; its id (from 1), 0 when the printer is unknown.
DWORD spl_job_add(const char *printer, const char *user, const char *document, const char *machine);
// The newest job of a printer's queue, 0 when it has none.
DWORD spl_job_last(const char *printer);
// Changes a job's status bits as a person using the queue would (pause, delete, restart).
int spl_job_set_bits(DWORD job, DWORD set, DWORD clear);
// The job's status, or ~0u when there is no such job.
DWORD spl_job_status(DWORD job);
// The job controls the monitor sent for a job, in order.
std::vector<DWORD> spl_job_controls(DWORD job);
// Removes every job and printer state (between tests).
void spl_jobs_reset(void);
// Each status that SetPrinterW gave a printer, in order; its attributes now.
std::vector<DWORD> spl_printer_status_log(const char *printer);
DWORD spl_printer_attributes(const char *printer);
void spl_printer_set_attributes(const char *printer, DWORD attributes);

// A loaded port monitor.
struct spl_monitor {
    void *library;            // dlopen handle, or null for a monitor linked in
    MONITOREX *table;
};
// Loads a monitor: from the shared library at path (its "InitializePrintMonitor"), or when path is
// null by calling init; registry_root is the monitor's key below HKLM.  1 on success; 0 with the
// last error set (ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND, or the monitor's own failure).
int spl_monitor_load(spl_monitor *m, const char *path, spl_monitor_init_fn init, const char *registry_root);
void spl_monitor_unload(spl_monitor *m);
// The port names the monitor offers (EnumPorts level 1), in its order.
std::vector<std::string> spl_monitor_ports(spl_monitor *m);
// The ports of the loaded monitor whose registry root is root (compared without regard to case),
// as the monitor describes them (EnumPorts level 2: port name, monitor name, description).  0 when
// no monitor loaded in this process has that root; the spooler's EnumPorts then reads the ports
// from the registry.
struct spl_port_row {
    std::string port, monitor, description;
};
int spl_loaded_monitor_ports(const std::string &root, std::vector<spl_port_row> *rows);
// Sends one job through an open port the way the spooler does: StartDocPort, WritePort in pieces
// of at most chunk bytes (a write that takes nothing is retried until timeout_ms of clock time
// have passed), EndDocPort.  1 when every byte was taken and the port calls succeeded.
int spl_monitor_send_job(spl_monitor *m, HANDLE port, const char *printer, DWORD job, const void *data, size_t size,
                         size_t chunk, uint64_t timeout_ms);

// ---- Despooling: the jobs of a monitor's port go through the monitor (spl_despool.cpp) ----
// Opens a port of a loaded monitor for the spooler (OpenPort).  From then on every job that a
// printer on the port ends (EndDocPrinter) is sent through the monitor by the port's spooler
// thread, as the spooler sends spooled jobs: StartDocPort, WritePort in pieces of 4096 bytes (a
// write that takes nothing is made again), EndDocPort; jobs one after another in the order they
// ended.  A job deleted from the queue (JOB_STATUS_DELETING, spl_job_set_bits) gets no further
// data; its EndDocPort still comes.  The job is then marked printed (or deleted; neither when
// EndDocPort failed, which leaves the monitor's marks).  1 when the port
// opened; 0 with the last error (the monitor's, or ERROR_BUSY for a port open already).
int spl_port_open(spl_monitor *m, const char *port);
// The monitor's handle of an open port, or null.
HANDLE spl_port_handle(const char *port);
// Waits (clock time, at most timeout_ms) until the port has sent every job that ended so far; 1
// when it has (or the port is not open).
int spl_port_wait(const char *port, uint64_t timeout_ms);
// Sends what is still waiting, then closes the port (ClosePort).
void spl_port_close(const char *port);
// For EndDocPrinter: hands a finished job to the open port its printer prints to; 0 when none is.
int spl_despool_job(const char *printer, DWORD job, std::string bytes);
