// pfprinter: adds the copier printer to a machine as Add Printer does.  The spooler writes the
// printer's key and sends the printer driver's interface its "initialize" event, on which the
// interface writes the printer's settings (its device mode among them) from the driver's data
// file.  scripts/make-machine.sh runs it to make the shipped registry.
//
//   pfprinter DIR [NAME [PORT]]     default "Plenfold Copier" on "PFA0:"
//
// DIR is the machine directory; its driver folder must hold the driver's data file.  A printer of
// the name already there is removed first, as a new installation replaces it.
#include <cstdio>
#include <string>

#include "pfzlv/sheets/pui_entry.h"
#include "platform/spooler/spooler.h"
#include "platform/win32/w32_machine.h"
#include "platform/win32/w32_resource.h"
#include "platform/win32/win32.h"

namespace {

const char DRIVER[] = "Plenfold Copier";

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: pfprinter DIR [NAME [PORT]]\n");
        return 2;
    }
    const char *name = argc > 2 ? argv[2] : DRIVER;
    const char *port = argc > 3 ? argv[3] : "PFA0:";
    w32_machine_set(argv[1]);
    DllInitialize(w32_module("pfzlv2"), 1, nullptr);   // DLL_PROCESS_ATTACH
    spl_add_driver_ui("PFZLV2.DLL", DrvPrinterEvent);
    if (!spl_install_driver(DRIVER, "PLENFOL2.DLL", "PFZLV2.DLL", "pfzlv1100.rdx", "PFZLV2.HLP")) {
        fprintf(stderr, "pfprinter: %s: the driver cannot be installed (error %lu)\n", argv[1],
                (unsigned long)GetLastError());
        return 1;
    }
    spl_remove_printer(name);
    if (!spl_install_printer(name, DRIVER, port)) {
        fprintf(stderr, "pfprinter: %s: printer %s cannot be installed (error %lu)\n", argv[1], name,
                (unsigned long)GetLastError());
        return 1;
    }
    // The interface writes its settings only when it can read the driver's data file.
    HKEY key;
    std::string path = std::string("System\\CurrentControlSet\\Control\\Print\\Printers\\") + name +
                       "\\PrinterDriverData";
    DWORD size = 0;
    bool written = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (written) {
        written = RegQueryValueExA(key, "PrinterData", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS && size;
        RegCloseKey(key);
    }
    if (!written) {
        fprintf(stderr, "pfprinter: %s: the driver wrote no settings for %s (is its data file in the driver folder?)\n",
                argv[1], name);
        return 1;
    }
    DllInitialize(w32_module("pfzlv2"), 0, nullptr);   // DLL_PROCESS_DETACH
    return 0;
}
