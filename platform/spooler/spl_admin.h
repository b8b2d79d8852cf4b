// The spooler's administration calls: print monitors, ports and printers as the installation
// tools see them.  The monitors are HKLM "System\CurrentControlSet\Control\Print\Monitors\<name>"
// (value "Driver").  A monitor loaded in this process (spl_monitor_load with its key as registry
// root) reports its own ports, as EnumPorts level 2 gives them (the monitor's name for its ports,
// its descriptions); for one not loaded its ports are the sub-keys of its key named like ports
// ("PFA0:"), reported under the name its string value "Port Monitor Name" gives, else the
// monitor's name.  The printers are the spooler's own (their "Port"
// value, a comma-separated list).
#pragma once
#include "platform/spooler/spooler.h"
#include "platform/win32/win32.h"

#define ERROR_INVALID_ENVIRONMENT 1805u
#define ERROR_UNKNOWN_PRINT_MONITOR 3000u
#define ERROR_PRINT_MONITOR_ALREADY_INSTALLED 3006u
#define ERROR_PRINT_MONITOR_IN_USE 3008u
#define NERR_DevInUse 2404u

#define PRINTER_ENUM_LOCAL 0x00000002u

struct MONITOR_INFO_1A {
    LPSTR pName;
};
struct MONITOR_INFO_2A {
    LPSTR pName;
    LPSTR pEnvironment;
    LPSTR pDLLName;
};
struct PORT_INFO_2A {
    LPSTR pPortName;
    LPSTR pMonitorName;
    LPSTR pDescription;
    DWORD fPortType;
    DWORD Reserved;
};
struct PRINTER_INFO_5A {
    LPSTR pPrinterName;
    LPSTR pPortName;
    DWORD Attributes;
    DWORD DeviceNotSelectedTimeout;
    DWORD TransmissionRetryTimeout;
};

// Level 2 only.  ERROR_PRINT_MONITOR_ALREADY_INSTALLED when the monitor's key has a "Driver".
BOOL WINAPI AddMonitorA(LPSTR server, DWORD level, LPBYTE info);
// ERROR_UNKNOWN_PRINT_MONITOR when missing; ERROR_PRINT_MONITOR_IN_USE while a printer uses one of
// its ports.  Deletes the key with its ports.
BOOL WINAPI DeleteMonitorA(LPSTR server, LPSTR environment, LPSTR name);
// The enumerations follow Windows: a first call with no room fails with ERROR_INSUFFICIENT_BUFFER
// and *needed set; the records come first in buf, their strings after them.
BOOL WINAPI EnumMonitorsA(LPSTR server, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned);
BOOL WINAPI EnumPortsA(LPSTR server, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned);
BOOL WINAPI EnumPrintersA(DWORD flags, LPSTR name, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed,
                          LPDWORD returned);
