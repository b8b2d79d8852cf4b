// The printer's and the job's status from the copier's status text, and the operator box.
//
// The status thread of a port reads the status text that the sub-process keeps in the shared
// block, gives the printer the matching spooler status and, for operator and service conditions,
// marks the job in error and shows the localised condition in a box with OK and Cancel.  One box
// is shown at a time in the whole system (the named mutex "VRM_MBT_ID_MUTEX").  The status lock is
// handed between threads: the status thread takes it, the box thread releases it once it holds
// the mutex, and the status thread takes it back.
#include <cstdio>
#include <cstring>
#include <vector>

#include "vrm/vrm.h"

namespace {

// Sleeps ms of clock time, ending early when the port closes.
void nap(vrm_port *p, DWORD ms) { WaitForSingleObject(p->stop_event, ms); }

std::string status_text(vrm_shared_block *b)
{
    WCHAR copy[VRM_STATUS_CHARS];
    memcpy(copy, b->status_text, sizeof copy);
    copy[VRM_STATUS_CHARS - 1] = 0;
    return w32_wide_to_utf8(copy);
}

DWORD WINAPI vrm_operator_box_thread(LPVOID arg)
{
    auto *p = (vrm_port *)arg;
    vrm_shared_block *b = p->block;
    DWORD job = p->job;
    std::string text = p->box_text;
    std::string title = vrm_box_title(p->number);
    DWORD w = WaitForSingleObject(p->box_mutex, 10000);
    vrm_give(b->status_lock);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED_0) {
        p->box_thread_id = 0;
        return 0;
    }
    int answer = vrm_message_box(text.c_str(), title.c_str(), 1);
    int locked = vrm_take(b->status_lock, 10000);
    // Cancel aborts the job the box was shown for, never a job that started since.
    if (answer == IDCANCEL && p->job == job && (p->state & VRM_DOC_ACTIVE))
        vrm_set_flag(b->abort, 1);
    p->box_thread_id = 0;
    if (locked)
        vrm_give(b->status_lock);
    vrm_box_forget(GetCurrentThreadId());
    ReleaseMutex(p->box_mutex);
    return 0;
}

void set_printer_status(vrm_port *p, DWORD status)
{
    if (status == p->last_printer_status)
        return;
    if (SetPrinterW(p->printer, 0, (LPBYTE)&status, PRINTER_CONTROL_SET_STATUS))
        p->last_printer_status = status;
}

// A printer marked for offline work gets the new status and comes back online.
void bring_online(vrm_port *p, DWORD status)
{
    DWORD need = 0;
    GetPrinterW(p->printer, 2, nullptr, 0, &need);
    std::vector<BYTE> buf(need ? need : 1);
    if (!need || !GetPrinterW(p->printer, 2, buf.data(), need, &need))
        return;
    auto *info = (PRINTER_INFO_2W *)buf.data();
    if (!(info->Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE))
        return;
    info->Attributes &= ~PRINTER_ATTRIBUTE_WORK_OFFLINE;
    info->Status = status;
    SetPrinterW(p->printer, 2, buf.data(), 0);
}

void start_box(vrm_port *p, const std::string &detail)
{
    p->box_text = detail;
    DWORD id = 0;
    if (p->box_thread) {
        WaitForSingleObject(p->box_thread, 5000);
        CloseHandle(p->box_thread);
    }
    p->box_thread = CreateThread(nullptr, 0, vrm_operator_box_thread, p, 0, &id);
    if (!p->box_thread)
        return;
    p->box_thread_id = id;
    // The box thread releases the status lock once it holds the mutex; take it back.
    vrm_take(p->block->status_lock, 10000);
}

// One look at the status text with the printer open; the interval to the next look.
void printer_round(vrm_port *p)
{
    std::string text = status_text(p->block);
    int mode = vrm_printer_mode(text.c_str());
    set_printer_status(p, vrm_printer_status(mode, vrm_wait_detail(text.c_str())));
    if (mode == VRM_MODE_OPERATOR || mode == VRM_MODE_SERVICE) {
        std::string detail =
            vrm_status_detail_text(text.c_str(), mode == VRM_MODE_OPERATOR ? "operator-detail:" : "service-detail:");
        vrm_set_job_status(p, JOB_STATUS_ERROR, 0);
        p->job_status_bits = 32;
        if (p->box_thread_id && p->box_text != detail)
            vrm_close_operator_box(p, 1);
        if (!p->box_thread_id && !vrm_flag(p->block->abort))
            start_box(p, detail);
        return;
    }
    // The condition is over: its box goes, and the job leaves the error state even when the
    // box was answered before (an answered box alone would leave the job marked in error).
    if (p->box_thread_id)
        vrm_close_operator_box(p, 1);
    if (p->job_status_bits == 32) {
        vrm_set_job_status(p, JOB_STATUS_PRINTING, JOB_STATUS_ERROR | JOB_STATUS_OFFLINE);
        p->box_text.clear();
    }
    p->job_status_bits = 16;
    bring_online(p, p->last_printer_status);
}

}  // namespace

DWORD WINAPI vrm_status_thread(LPVOID arg)
{
    auto *p = (vrm_port *)arg;
    vrm_shared_block *b = p->block;
    while (!vrm_flag(b->terminate)) {
        DWORD w = WaitForSingleObject(vrm_handle(b->status_lock), 10000);
        if (w == WAIT_FAILED)
            break;
        if (w != WAIT_OBJECT_0)
            continue;
        DWORD interval = 500;
        if (!p->printer) {
            if (p->state & VRM_DOC_ACTIVE) {
                SetEvent(p->open_event);
                WaitForSingleObject(p->ack_event, 5000);
            } else {
                vrm_close_operator_box(p, 1);
            }
            interval = 5000;
        } else {
            printer_round(p);
        }
        vrm_give(b->status_lock);
        nap(p, interval);
    }
    return 0;
}

void vrm_close_operator_box(vrm_port *p, int holding_status_lock)
{
    DWORD id = p->box_thread_id;
    if (!id)
        return;
    vrm_box_close(id);
    if (holding_status_lock)
        vrm_give(p->block->status_lock);
    DWORD w = WaitForSingleObject(p->box_mutex, 10000);
    if (holding_status_lock)
        vrm_take(p->block->status_lock, 10000);
    p->box_thread_id = 0;
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED_0)
        ReleaseMutex(p->box_mutex);
}

BOOL vrm_set_job_status(vrm_port *p, DWORD set, DWORD clear)
{
    DWORD need = 0;
    if (!p->printer)
        return FALSE;
    GetJobW(p->printer, p->job, 1, nullptr, 0, &need);
    std::vector<BYTE> buf(need ? need : 1);
    if (!need || !GetJobW(p->printer, p->job, 1, buf.data(), need, &need))
        return FALSE;
    auto *j = (JOB_INFO_1W *)buf.data();
    j->Status = set | (j->Status & ~clear);
    j->pStatus = nullptr;
    if (!SetJobW(p->printer, p->job, 1, buf.data(), 0)) {
        vrm_error_box("VRM SetJob failed: " + vrm_system_text(GetLastError()));
        return FALSE;
    }
    return TRUE;
}

void vrm_clear_printer_status(vrm_port *p)
{
    DWORD zero = 0;
    if (p->printer && p->last_printer_status && SetPrinterW(p->printer, 0, (LPBYTE)&zero, PRINTER_CONTROL_SET_STATUS))
        p->last_printer_status = 0;
}
