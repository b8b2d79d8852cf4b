// The print dialog, answered as the set-up or a test said (cancelled unless told otherwise).
#include <cstring>
#include <string>

#include "platform/gdi/gdi_private.h"
#include "platform/win32/win32.h"

namespace {

struct dialog_answer {
    bool set = false;
    std::string device, port;
    int copies = 1;
};

dialog_answer answer;
thread_local DWORD last_error;   // per thread, as the dialog library keeps it

HGLOBAL global_copy(const void *data, size_t n)
{
    HGLOBAL h = GlobalAlloc(GHND, n);
    void *p = h ? GlobalLock(h) : nullptr;
    if (!p)
        return h ? GlobalFree(h), nullptr : nullptr;
    memcpy(p, data, n);
    GlobalUnlock(h);
    return h;
}

}  // namespace

void gdi_print_dialog_answer(const char *device, const char *port, int copies)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    answer.set = device != nullptr;
    answer.device = device ? device : "";
    answer.port = port ? port : "";
    answer.copies = copies;
}

DWORD WINAPI CommDlgExtendedError(void) { return last_error; }

BOOL WINAPI PrintDlgA(PRINTDLGA *pd)
{
    if (!pd || pd->lStructSize != sizeof(PRINTDLGA)) {
        last_error = CDERR_INITIALIZATION;
        return FALSE;
    }
    if ((pd->Flags & PD_ENABLEPRINTHOOK) && pd->lpfnPrintHook)
        pd->lpfnPrintHook(nullptr, WM_INITDIALOG, 0, (LPARAM)pd);
    dialog_answer a;
    {
        std::lock_guard<std::mutex> g(gdi_lock());
        a = answer;
    }
    last_error = 0;
    if (!a.set)
        return FALSE;   // cancelled: no extended error
    // Device names: the driver's name (empty), the device, the port, each ended by a zero.
    std::string names(sizeof(DEVNAMES), '\0');
    DEVNAMES dn = {(WORD)names.size(), 0, 0, 0};
    names.push_back('\0');
    dn.wDeviceOffset = (WORD)names.size();
    names += a.device;
    names.push_back('\0');
    dn.wOutputOffset = (WORD)names.size();
    names += a.port;
    names.push_back('\0');
    memcpy(&names[0], &dn, sizeof dn);
    DEVMODEA mode = {};
    snprintf(mode.dmDeviceName, sizeof mode.dmDeviceName, "%s", a.device.c_str());
    mode.dmSize = sizeof mode;
    mode.dmFields = 0x100;   // DM_COPIES
    mode.dmCopies = (short)a.copies;
    if (pd->hDevNames)
        GlobalFree(pd->hDevNames);
    if (pd->hDevMode)
        GlobalFree(pd->hDevMode);
    pd->hDevNames = global_copy(names.data(), names.size());
    pd->hDevMode = global_copy(&mode, sizeof mode);
    pd->nCopies = (WORD)a.copies;
    return pd->hDevNames && pd->hDevMode;
}
