// The co-installer call interface: SetupAPI calls a device's co-installer for each installation
// step with the step's code, and again after the step (post-processing) when the first call asked
// for it.
#pragma once
#include "platform/win32/win32.h"

typedef UINT DI_FUNCTION;
typedef void *HDEVINFO;

#define DIF_SELECTDEVICE 0x01u
#define DIF_INSTALLDEVICE 0x02u
#define DIF_REMOVE 0x05u
#define DIF_PROPERTYCHANGE 0x12u

#define ERROR_DI_POSTPROCESSING_REQUIRED 0xE0000226u

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    uint8_t ClassGuid[16];
    DWORD DevInst;
    ULONG_PTR Reserved;
};

struct COINSTALLER_CONTEXT_DATA {
    BOOL PostProcessing;       // TRUE on the call after the step
    DWORD InstallResult;       // the step's result on that call
    void *PrivateData;
};

typedef DWORD(CALLBACK *PSP_COINSTALLER)(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA *data,
                                         COINSTALLER_CONTEXT_DATA *context);

// Calls a co-installer for one step the way SetupAPI does: the first call, and the post-processing
// call when the first answered ERROR_DI_POSTPROCESSING_REQUIRED (with step_result as the step's
// result).  Returns the last answer.
DWORD sa_call_coinstaller(PSP_COINSTALLER coinstaller, DI_FUNCTION function, DWORD step_result);
