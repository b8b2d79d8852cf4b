// Second-generation scanning: one page per scan_page, from the platen or through the document
// feeder, with the feeder's preparation, its state after each page and its errors.
#include <cstdio>
#include <cstring>

#include "pfvra/ipu2/ipu2_job.h"
#include "pfvra/ipu2/ipu2_private.h"

namespace {

enum { SENT_OK = 1, SENT_REFUSED = 0, SENT_FAILED = -1 };

// A code-96 command: accepted, refused (negative or corrupted reply), or failed (the exchange).
int scan_command(int s, int t)
{
    u8 cmd[9] = {96, 1, 0, 0, 0, 0, (u8)s, (u8)t, 0}, reply[4];
    u32 len;
    int flags = ipu2_exchange(cmd, 9, reply, 1, &len, IPU2_EXCHANGE_MS);
    if (flags == IPU2_TX_FAILED || flags & (IPU2_RX_LINK | IPU2_RX_FAILED))
        return SENT_FAILED;
    return ipu2_positive(flags, reply, len) ? SENT_OK : SENT_REFUSED;
}

// The feeder status (code 10, 0): 1 with its 12 bytes, 0 after raising 403013.
int feeder_status(u8 reply[12])
{
    u8 cmd[2] = {10, 0};
    u32 len;
    int flags = ipu2_exchange(cmd, 2, reply, 12, &len, IPU2_EXCHANGE_MS);
    if (!ipu2_positive(flags, reply, len))
        return err_issue(IPU2_ERR_FEEDER_STATUS), 0;
    return 1;
}

// The copier ID table and the scanner preparation that go before every scan start.
int prepare_scanner(void)
{
    if (!ipu2_idcheck_set_lut())
        return err_issue(IPU2_ERR_ID_TABLE), 0;
    u8 cmd[3] = {108, 0, 0}, reply[4];
    u32 len;
    if (!ipu2_command(cmd, 3, reply, 1, &len))
        return err_issue(IPU2_ERR_SCANNER_PREP), 0;
    return 1;
}

void scan_registers(int mode, int half_resolution)
{
    ipu2_reg0(0xee50, (half_resolution ? 0x410u : 0u) | ((u32)mode & 7u) << 13);
}

void clear_pending(void)
{
    if (ipu2_lock_state()) {
        ipu2.pending[0] = 0;
        ipu2_unlock_state();
    }
}

int aborted_scan(void)
{
    clear_pending();
    err_issue(IPU_ERR_ABORT);
    return 0;
}

// Waits for a valid status in which the copier is not busy; 0 on abort or a failed wait.
int wait_idle(void)
{
    for (;;) {
        if (rip_aborted())
            return aborted_scan();
        if (!ipu2_lock_state())
            return 0;
        int ready = ipu2.valid && !ipu2_busy_locked();
        if (!ipu2.valid)
            ipu2_set_pending("connect-printer");
        else if (!strcmp(ipu2.pending, "connect-printer"))
            ipu2.pending[0] = 0;
        ipu2_unlock_state();
        if (ready)
            return 1;
        if (!ipu2_wait_change())
            return 0;
    }
}

// The error a scan stopped by the document handler gets, from status byte 6.
int handler_error(u8 b6)
{
    if (b6 & 0x06)
        return IPU2_ERR_FEEDER_JAM;
    if (b6 & 0x08)
        return IPU2_ERR_SCANNER;
    return IPU2_ERR_SCAN;
}

// A feeder scan that failed: after the next status, the scanner's own condition tells why.
int feeder_failed(void)
{
    ipu2_unlock_exchange();
    if (!ipu2_wait_change() || !ipu2_lock_state())
        return 0;
    u8 b6 = ipu2.status[6];
    ipu2_unlock_state();
    return err_issue(handler_error(b6)), 0;
}

}  // namespace

int ipu2_scan_page(int mode, int half_resolution, const char *feeder_text, int page_number, int *feeder_state,
                   int short_page)
{
    int platen = !feeder_text || !strcmp(feeder_text, "not_selected");
    int two_sided = feeder_text && (!strcmp(feeder_text, "duplex_long") || !strcmp(feeder_text, "duplex_short"));
    int t_scan = short_page ? 32 : 0;
    for (;;) {
        if (!wait_idle())
            return 0;
        if (!ipu2_lock_exchange())
            return 0;
        if (!prepare_scanner())
            return ipu2_unlock_exchange(), 0;
        int sent;
        if (platen) {
            scan_registers(mode, half_resolution);
            sent = scan_command(0, t_scan);
            if (sent == SENT_FAILED) {
                ipu2_unlock_exchange();
                return err_issue(IPU2_ERR_SCAN), 0;
            }
        } else {
            u8 f[12];
            if (page_number == 1) {
                if (!feeder_status(f))
                    return ipu2_unlock_exchange(), 0;
                if (f[2] & 0x10) {
                    ipu2_unlock_exchange();
                    return err_issue(IPU2_ERR_FEEDER_STATE), 0;
                }
                int s = two_sided ? 1 : 0;
                if (scan_command(s, 65) != SENT_OK)
                    return feeder_failed();
                for (;;) {   // until the feeder has the first document in place
                    if (!feeder_status(f))
                        return ipu2_unlock_exchange(), 0;
                    if (f[1] & 0x80) {
                        ipu2_unlock_exchange();
                        return err_issue(IPU2_ERR_FEEDER), 0;
                    }
                    if (f[2] & 0x10) {
                        ipu2_unlock_exchange();
                        return err_issue(IPU2_ERR_FEEDER_STATE), 0;
                    }
                    if (f[1] & 0x40)
                        return feeder_failed();
                    if (f[1] & 0x20)
                        break;
                    ipu2_unlock_exchange();
                    if (rip_aborted())
                        return aborted_scan();
                    if (!ipu2_wait_change() || !ipu2_lock_exchange())
                        return 0;
                }
                if (!prepare_scanner())
                    return ipu2_unlock_exchange(), 0;
                scan_registers(mode, half_resolution);
                sent = scan_command(s, t_scan);
            } else {
                scan_registers(mode, half_resolution);
                sent = scan_command(0, t_scan);
            }
            if (sent != SENT_OK)
                return feeder_failed();
        }
        if (sent == SENT_OK) {
            if (ipu2_lock_state()) {
                ipu2.job_kind = IPU_JOB_SCANNING;
                ipu2_unlock_state();
            }
        }
        ipu2_unlock_exchange();
        if (!ipu2_wait_change())
            return 0;
        if (sent == SENT_OK)
            break;
        if (rip_aborted())
            return aborted_scan();
    }
    if (platen)
        return 1;

    // The feeder: wait until the scan is through, then see whether more documents follow.
    for (;;) {
        if (rip_aborted())
            return aborted_scan();
        if (!ipu2_lock_state())
            return 0;
        int scanning = (ipu2.status[2] & 0x08) != 0;
        ipu2_unlock_state();
        if (!scanning)
            break;
        if (!ipu2_wait_change())
            return 0;
    }
    if (!ipu2_lock_exchange())
        return 0;
    u8 f[12];
    if (!feeder_status(f))
        return ipu2_unlock_exchange(), 0;
    if (f[1] & 0x80)
        return ipu2_unlock_exchange(), err_issue(IPU2_ERR_FEEDER), 0;
    if (f[1] & 0x40)
        return ipu2_unlock_exchange(), err_issue(IPU2_ERR_FEEDER_JAM), 0;
    *feeder_state = !(f[1] & 0x02) || (two_sided && page_number >= 0) ? 1 : 0;
    int s = 0, t = 66;
    if (*feeder_state)
        s = !two_sided ? 0 : page_number < 0 ? 1 : 4, t = !two_sided || page_number < 0 ? 65 : 64;
    if (scan_command(s, t) != SENT_OK)
        fputs("\nError in feed out command.", stdout);
    ipu2_unlock_exchange();
    return 1;
}

int ipu2_scan_condition(void)
{
    if (!ipu2_lock_state())
        return IPU2_ERR_SCAN_STOPPED;
    int code = !ipu2.valid || ipu2_in_order_locked() ? 0 : handler_error(ipu2.status[6]);
    if (code == IPU2_ERR_SCAN)
        code = IPU2_ERR_SCAN_STOPPED;
    ipu2_unlock_state();
    return code;
}
