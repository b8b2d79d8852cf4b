// The two FPGA loaders.  A configuration is a resource of the library's own (type "ALTERA"), a raw
// bitstream sent least significant bit first, either through the memory-mapped configuration port
// (the byte at 16 MB, enabled by the byte at 20 MB) or through the control register (group 0
// word 5 holds configuration, each card register write clocks one bit, status in word 61).
//
// Every wait for the device is bounded (500 ms of clock time); an attempt that fails starts again
// from the reset of the device, ten attempts in all.
#include "pfvra/general/err.h"
#include "pfvra/os/os.h"
#include "pfvra/si/si_private.h"
#include "platform/win32/win32.h"

namespace {

const int ATTEMPTS = 10;
const DWORD WAIT_MS = 500;

// Port bits written (nCONFIG released, DCLK, DATA) and read (CONF_DONE, nSTATUS).
const u8 NCONFIG = 1, DCLK = 2, DATA_SHIFT = 2, CONF_DONE = 1, NSTATUS = 2;
const u32 W61_NSTATUS = 0x80000000u, W61_DONE = 0x40000000u;
// Bytes of a configuration clocked through either port in one call: runs short enough that the
// card's own work is not held up long.
const u32 CLOCK_RUN = 512;

// The bytes of a configuration, or an error raised with the type and the id.
struct resource {
    const u8 *bytes = nullptr;
    u32 size = 0;
    HGLOBAL handle = nullptr;

    int load(int id, const char *type)
    {
        HMODULE mod = w32_library_module();
        HRSRC r = FindResourceA(mod, MAKEINTRESOURCEA(id), type);
        if (!r)
            return err_issue_sd(SI_ERR_RES_NOT_FOUND, type, id), 0;
        size = SizeofResource(mod, r);
        if (!size)
            return err_issue_sd(SI_ERR_RES_EMPTY, type, id), 0;
        handle = LoadResource(mod, r);
        if (!handle)
            return err_issue_sd(SI_ERR_RES_LOAD, type, id), 0;
        bytes = (const u8 *)LockResource(handle);
        if (!bytes)
            return err_issue_sd(SI_ERR_RES_LOCK, type, id), 0;
        return 1;
    }
    ~resource()
    {
        if (handle)
            FreeResource(handle);
    }
};

// Polls until ready() or the wait runs out; between polls the thread gives up the processor for
// a millisecond of clock time.
template <class F> int wait_for(F &&ready)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (ready())
            return 1;
        if (GetTickCount() - start >= WAIT_MS)
            return 0;
        Sleep(1);
    }
}

// Clocks the whole configuration in runs of CLOCK_RUN bytes; run(bytes, n) answers the bits
// clocked before nSTATUS fell, 8n when it stayed high.
template <class F> int in_runs(const resource &r, F &&run)
{
    for (u32 i = 0; i < r.size; i += CLOCK_RUN) {
        u32 n = r.size - i < CLOCK_RUN ? r.size - i : CLOCK_RUN;
        if (run(r.bytes + i, n) != 8 * n)
            return 0;
    }
    return 1;
}

struct mapped_port {
    u32 enable, port, status;
    void put(u8 v) { os_view_write8(port, v); }
    u8 get() { return os_view_read8(status); }
};

int mapped_attempt(mapped_port &p, const resource &r)
{
    p.put(0);
    if (!wait_for([&] { return (p.get() & (CONF_DONE | NSTATUS)) == 0; }))
        return 0;
    p.put(NCONFIG);
    if (!wait_for([&] { return (p.get() & NSTATUS) != 0; }))
        return 0;
    // Each bit: port := d | nCONFIG, the status read, port := d | nCONFIG | DCLK (d the bit at
    // DATA); the attempt fails at the first read showing nSTATUS low.
    if (!in_runs(r, [&](const u8 *bytes, u32 n) {
            return os_view_port_run(p.port, p.status, NCONFIG, DCLK, DATA_SHIFT, NSTATUS, bytes, n);
        }))
        return 0;
    int done = wait_for([&] {
        if (p.get() & CONF_DONE)
            return true;
        p.put(NCONFIG);
        p.put(NCONFIG | DCLK);
        return false;
    });
    if (!done)
        return 0;
    for (int i = 0; i < 10; i++) {
        p.put(NCONFIG);
        p.put(NCONFIG | DCLK);
    }
    return 1;
}

u32 w61(void) { return si_word(SI_W_FPGA); }

int control_attempt(const resource &r)
{
    si_ctl_write(0, 5, 1);
    if (!wait_for([] { return (w61() & (W61_NSTATUS | W61_DONE)) == 0; }))
        return 0;
    si_ctl_write(0, 5, 0);
    if (!wait_for([] { return (w61() & W61_NSTATUS) != 0; }))
        return 0;
    // Each bit: card register v written with 4v (v the byte shifted right by the bit's index),
    // then nSTATUS read.
    if (!in_runs(r, [](const u8 *bytes, u32 n) {
            return os_view_clock_run(SI_CARD_REGS, 4 * SI_W_FPGA, W61_NSTATUS, bytes, n);
        }))
        return 0;
    int done = wait_for([] {
        if (w61() & W61_DONE)
            return true;
        si_reg_write(0, 0);
        return false;
    });
    if (!done)
        return 0;
    for (int i = 0; i < 20; i++)
        si_reg_write(0, 0);
    return 1;
}

}  // namespace

int si_download_resource_mapped(int id, const char *type, u32 enable, u32 port, u32 status)
{
    mapped_port p{enable, port, status};
    p.put(NCONFIG);
    os_view_write8(enable, 1);
    resource r;
    int found = r.load(id, type), done = 0;
    for (int a = 0; found && !done && a < ATTEMPTS; a++)
        done = mapped_attempt(p, r);
    os_view_write8(enable, 0);
    if (found && !done)
        err_issue_s(SI_ERR_FPGA, type);
    return done;
}

int si_download_resource(int id, const char *type)
{
    si_ctl_write(0, 5, 0);
    resource r;
    int found = r.load(id, type), done = 0;
    for (int a = 0; found && !done && a < ATTEMPTS; a++)
        done = control_attempt(r);
    si_ctl_write(0, 5, 0);
    if (found && !done)
        err_issue_s(SI_ERR_FPGA, type);
    return done;
}

int si_fpga_done(u32 enable, u32 port, u32 status)
{
    os_view_write8(port, NCONFIG);
    os_view_write8(enable, 1);
    u8 s = os_view_read8(status);
    os_view_write8(enable, 0);
    return s & CONF_DONE;
}

int si_fpga_done_ctl(void)
{
    si_ctl_write(0, 5, 0);
    u32 s = w61();
    si_ctl_write(0, 5, 0);
    return (s & W61_DONE) != 0;
}
