// Loading the driver in this process, as the system loads the installed service: the first open of
// either device name starts the machine (from its board fixture, unless a machine already runs),
// runs driver entry and publishes the names; unload takes all of it down again.
//
// The loader is installed when the program starts, by the static object below; the linker keeps
// this file in every program that links the driver through vrant_loader_anchor (vrant/CMakeLists.txt).
#include "vrant/vrant.h"
#include "vrant/vrant_ioctl.h"
#include "platform/win32/w32_device.h"

#include <mutex>
#include <strings.h>

extern "C" {
extern const int vrant_loader_anchor;
const int vrant_loader_anchor = 1;
}

namespace {

const char *const NAMES[] = {"VRABOARD", "EVTARNOD.vxd"};
const char *const LINK_9X = "\\DosDevices\\EVTARNOD.vxd";

std::mutex load_lock;
DRIVER_OBJECT *driver;
int machine_started;

void on_open(const char *name)
{
    for (const char *n : NAMES)
        if (strcasecmp(name, n) == 0) {
            vrant_load();
            return;
        }
}

struct install_at_start {
    install_at_start() { vrant_install(); }
} installed;

}  // namespace

int vrant_load(void)
{
    std::lock_guard<std::mutex> g(load_lock);
    if (driver)
        return 1;
    int started = 0;
    if (nt_board_count() == 0) {
        if (!nt_machine_start(nullptr))
            return 0;
        started = 1;
    }
    DRIVER_OBJECT *d;
    if (nt_driver_load(VRANT_driver_entry, VRANT_REGISTRY_PATH, &d) != STATUS_SUCCESS) {
        if (started)
            nt_machine_stop();
        return 0;
    }
    IoCreateSymbolicLink(LINK_9X, VRANT_KERNEL_DEVICE "0");
    for (const char *n : NAMES)
        nt_device_publish(n);
    driver = d;
    machine_started = started;
    return 1;
}

// Every handle must be closed first: the names go, and with them the routes of open handles.
void vrant_unload(void)
{
    std::lock_guard<std::mutex> g(load_lock);
    if (!driver)
        return;
    for (const char *n : NAMES)
        nt_device_unpublish(n);
    IoDeleteSymbolicLink(LINK_9X);
    nt_driver_unload(driver);
    driver = nullptr;
    if (machine_started)
        nt_machine_stop();
    machine_started = 0;
}

int vrant_loaded(void)
{
    std::lock_guard<std::mutex> g(load_lock);
    return driver != nullptr;
}

void vrant_install(void) { w32_device_set_loader(on_open); }
