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
