// The installation tools: the logon tuner, the installer, the uninstaller and the device
// co-installer.  Each program's main is a function here so that tests run it in-process against a
// temporary machine; the programs themselves only call it.
#pragma once
#include "platform/win32/win32.h"
#include "setup/mm_limits.h"

// Exit codes of the logon tuner.
enum { VRM_REG_DONE = 0, VRM_REG_REGISTRY_ERROR = 1, VRM_REG_WRONG_SYSTEM = 2 };

// The logon tuner: checks the memory manager's lock limit against the machine, corrects or re-tunes
// it, records what it did and offers to restart Windows.
int vrm_reg_main(void);

// Shared by the tools.
// The system's major version with the Windows 9x bit kept (so a 9x system is never 4 or 5).
DWORD setup_major_version(void);
// Physical memory in bytes.
int64_t setup_physical_memory(void);
// A REG_DWORD value; 0 when it cannot be read (*ok, when given, says whether it was).
DWORD setup_read_dword(HKEY key, const char *name, int *ok = nullptr);
LONG setup_write_dword(HKEY key, const char *name, DWORD value);
// A text from the module's string table in the user's language ("" when missing).
std::string setup_string(const char *module, UINT id);

// ---- The installer ----
enum { VRINST_DONE = 0, VRINST_INF_FAILED = 1, VRINST_QUEUE_FAILED = 2, VRINST_REFUSED = 3, VRINST_CANCELLED = 4 };
#define SETUP_INF ".\\vra.inf"
#define SETUP_INSTALL_SECTION "BRVA_Inst"
#define SETUP_SERVICES_SECTION "BRVA_Inst.Services"
#define SETUP_SERVICE "VRABoard"
#define SETUP_MONITOR "PlenfoldVRAPortMonitor"
#define SETUP_MONITOR_DLL "VRM.DLL"
#define SETUP_ENVIRONMENT "Windows NT x86"
#define SETUP_MONITOR_KEY "System\\CurrentControlSet\\Control\\Print\\Monitors\\PlenfoldVRAPortMonitor"

// Installs the card driver's service and the port monitor from ".\vra.inf", marks the monitor's
// ports for rendering while spooling, tunes the memory values and registers the logon tuner.
int vrinst_main(void);
// Whether the user belongs to the local Administrators group.
int check_admin_group(void);
// Shows the system's text for the thread's last error under caption (a failed step's name).
void setup_error_box(const char *caption);
// Whether name is a whole "PFA<number>:" port name.
int setup_is_pfa_port(const char *name);

// ---- The uninstaller ----
enum { VRM_RM_DONE = 0, VRM_RM_FAILED = 1, VRM_RM_REFUSED = 3, VRM_RM_CANCELLED = 4, VRM_RM_NOTHING = 5 };
// The name the port monitor gives its ports starts with this.
#define SETUP_PORT_MONITOR_PREFIX "Brevander Port Monitor"

int vrm_rm_main(void);
// 0 installed, 1 not installed, 2..4 enumeration failures.
int monitor_installed(void);
// 0 exists, 1 does not exist, 2 or 3 failures (with a box).
int service_installed(void);
// Conflicts between printers and the monitor's ports.  prefix_len: how much of the monitor name
// must match the prefix above; on_failure: what a failing enumeration adds (after its box) --
// the uninstaller counts it as one conflict, the co-installer answers -1 at once.
int monitor_ports_in_use(const char *module, size_t prefix_len, int on_failure);
// 0 removed or never there, 1 failed (with a box).
int delete_port_monitor(const char *module);
// 0 removed or never there, 2..5 failures (with a box).
int remove_service(void);
// Puts the values found before installation back and deletes the tools' keys and Run entry.
int restore_memory_settings(void);
// The uninstaller's system error box: string 2 and the system's text for code.
void setup_system_error_box(const char *module, DWORD code);

// ---- The device co-installer ----
#include "platform/setupapi/sa_coinst.h"
extern "C" DWORD CALLBACK VraDevCoInstaller(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA *data,
                                           COINSTALLER_CONTEXT_DATA *context);
