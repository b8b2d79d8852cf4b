// Drives a co-installer through one installation step.
#include "platform/setupapi/sa_coinst.h"

// Hands both calls the same device data and context record, so whatever the co-installer leaves in
// PrivateData on the first call is there for the second.
DWORD sa_call_coinstaller(PSP_COINSTALLER coinstaller, DI_FUNCTION function, DWORD step_result)
{
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof data;
    COINSTALLER_CONTEXT_DATA ctx = {FALSE, 0, nullptr};
    DWORD answer = coinstaller(function, nullptr, &data, &ctx);
    if (answer != ERROR_DI_POSTPROCESSING_REQUIRED)
        return answer;
    ctx.PostProcessing = TRUE;
    ctx.InstallResult = step_result;
    return coinstaller(function, nullptr, &data, &ctx);
}
