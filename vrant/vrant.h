// vrant: the kernel-mode driver of the card.  It finds the boards on the PCI bus, gives each to
// one caller at a time, maps the board and the memory it asks for into that caller, locks the
// caller's pages for DMA, serves the board's interrupts, waits for its command queues and runs
// its transfer lists.  Its request protocol is vrant_ioctl.h.
//
// Here the driver runs in the calling process against the kernel stand-in (platform/nt): the first
// open of "\\.\VRABOARD" or "\\.\EVTARNOD.vxd" loads it against the machine's board fixture
// (vrant_install registers that loader with the Win32 device routing; every program that links
// the driver has it installed at start).  Each process thus has its own simulated machine; a lock
// file per board in the machine directory makes two processes that want one board see each other.
#pragma once
#include "platform/nt/nt.h"

// The system's calls into the driver.
NTSTATUS VRANT_driver_entry(DRIVER_OBJECT *drv, const char *registry_path);
NTSTATUS VRANT_dispatch(DEVICE_OBJECT *dev, IRP *irp);
void VRANT_unload(DRIVER_OBJECT *drv);

// The service's registry path (its key under Services).
#define VRANT_REGISTRY_PATH "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VraBoard"
// The maker's PCI vendor id: the driver takes functions with this vendor id and device id 2.
#define VRANT_PCI_VENDOR 0x1DA2u
#define VRANT_PCI_DEVICE 2u

// Loading in this process.  vrant_load starts the machine from its fixture when no machine runs,
// loads the driver and publishes both device names; 1 when the driver is loaded (also when it
// already was), 0 when it cannot load (no board, a board it refuses).  vrant_unload removes
// everything again (the machine too, when vrant_load started it).  vrant_install makes the first
// open of either device name call vrant_load.
int vrant_load(void);
void vrant_unload(void);
int vrant_loaded(void);
void vrant_install(void);

// The budget of lockable pages for a machine of physical_pages pages and the memory manager's
// two values (bytes, pages; 0 when missing): 15 % of memory when either value is 0, else the lock
// limit in pages held between 15 % and 60 % of memory.
uint32_t vrant_lockable_pages(uint64_t physical_pages, uint32_t io_page_lock_limit, uint32_t system_pages);
