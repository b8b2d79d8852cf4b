// The memory manager's lock limit: the registry values that bound how much memory a driver may
// lock for DMA, and the rules that turn the amount of physical memory into a lock limit.  The
// installation tools write these values (when installing, at every logon, and back at removal);
// the card driver reads the memory manager's two values when it starts.  The values take effect
// only after Windows restarts.
//
// Header only: the tools and the driver include it; nothing here touches the registry.
#pragma once
#include <cstdint>

// All keys are under HKEY_LOCAL_MACHINE; all values REG_DWORD unless noted.  Value names are
// compared without regard to case (the memory manager's documentation writes "IoPageLockLimit").
#define MM_KEY "System\\CurrentControlSet\\control\\Session Manager\\Memory Management"
#define MM_VALUE_LOCK_LIMIT "IOPageLockLimit"      // bytes a driver may lock
#define MM_VALUE_SYSTEM_PAGES "SystemPages"        // system page-table entries
#define MM_PRODUCT_KEY "Software\\Tarbel\\Brevander\\2.2"
#define MM_VALUE_OLD_MEMORY "oldPhysMemory"        // physical memory, rounded to 8 MB, at the last tuning
#define MM_VALUE_OLD_LOCK_LIMIT "oldIOPageLockLimit"
#define MM_VALUE_LOCK_PERCENT "LockPercent"        // share of memory wanted as lock limit; 50 after installing
#define MM_UNINSTALL_KEY "Software\\Tarbel\\Brevander\\2.2\\UnInstallSettings"   // values found before installing
#define MM_RUN_KEY "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"
#define MM_RUN_VALUE "Brevander"                   // REG_SZ "vrm_reg.exe": the logon tuner
#define MM_RUN_PROGRAM "vrm_reg.exe"

#define MM_8MB 0x800000ll
#define MM_128MB 0x8000000ll
#define MM_W2K_SYSTEM_PAGES 0x3F000ll              // the fixed Windows 2000 page count
#define MM_NT4_MAX_SYSTEM_PAGES 0x10000ll

// Who computes a limit: each subtracts its own adjustment from the rounded share of memory.
enum mm_variant { MM_INSTALLER, MM_COINSTALLER, MM_TUNER };
enum mm_system { MM_NT4, MM_W2K };

// Nearest multiple of 8 MB, halves upwards.
constexpr int64_t round8(int64_t bytes) { return (bytes + 0x400000) & ~(int64_t)0x7FFFFF; }

// The machine's memory as the tools keep it ("oldPhysMemory" and the comparisons with it): rounded
// to 8 MB, and no more than the largest such figure a DWORD holds, so a machine of 4 GB or more is
// not stored as 0.
constexpr int64_t mm_memory_figure(int64_t bytes)
{
    return round8(bytes) < 0xFF800000ll ? round8(bytes) : 0xFF800000ll;
}

constexpr int64_t mm_min(int64_t a, int64_t b) { return a < b ? a : b; }
constexpr int64_t mm_max(int64_t a, int64_t b) { return a > b ? a : b; }

// The lock limit for memory bytes of physical memory and the wanted share (0.5 for the
// installers, LockPercent / 100 for the tuner; never more than 0.75), clamped to
// [minimum, maximum] (8 MB and 128 MB).  The arithmetic is 64-bit, so no memory size wraps it.
constexpr int64_t lock_limit_for_memory(int64_t memory, double fraction, int64_t minimum, int64_t maximum,
                                        mm_variant variant)
{
    double q = fraction < 0.75 ? (fraction > 0 ? fraction : 0) : 0.75;
    int64_t l = round8((int64_t)(q * (double)memory));
    if (variant == MM_INSTALLER)
        l -= l / 4096;
    else if (variant == MM_COINSTALLER)
        l -= MM_W2K_SYSTEM_PAGES;
    return mm_max(mm_min(l, maximum), minimum);
}

// What the logon tuner writes from its target: the lock limit, and the system page count that goes
// with it.
struct mm_settings {
    int64_t lock_limit;
    int64_t system_pages;
};
constexpr mm_settings lock_limit_to_write(int64_t memory, double share, int64_t target, int64_t minimum,
                                          int64_t maximum, mm_system system)
{
    int64_t e = round8(target);
    e -= system == MM_W2K ? MM_W2K_SYSTEM_PAGES : e / 4096;
    e = mm_min(e, (int64_t)(share * (double)memory));
    e = mm_max(mm_min(e, maximum), minimum);
    return mm_settings{e, system == MM_W2K ? MM_W2K_SYSTEM_PAGES : e / 4096};
}

// Whether the values in force still suit the machine (the tuner rewrites them when they do not).
constexpr bool memory_settings_valid(int64_t memory, int64_t lock_limit, int64_t system_pages, mm_system system)
{
    if (lock_limit < MM_8MB || lock_limit > MM_128MB || lock_limit > (int64_t)(0.75 * (double)round8(memory)))
        return false;
    if (system == MM_W2K)
        return system_pages == MM_W2K_SYSTEM_PAGES;
    return system_pages >= lock_limit / 4096 && system_pages <= MM_NT4_MAX_SYSTEM_PAGES;
}
