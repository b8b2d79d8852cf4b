// The dispatch routine and the request protocol: the table of control codes with the least block
// each accepts, reading the block, the caller-memory helpers, and the requests that need no board
// (get_pci_stat, lockable_memory, check_driver).
//
// A request block is read once, at the request's own length, into the request record; nothing
// else of the caller's memory is touched except through the addresses in the block, each copied
// with the access-checked helpers.  A block shorter than its code's least length, or unreadable,
// fails with last error 1 and STATUS_INVALID_PARAMETER before anything is done.
#include "vrant/vr_int.h"

#include <cstdio>
#include <cstring>

namespace {

int get_pci_stat(vr_request *r);
int lockable_memory(vr_request *r);
int check_driver(vr_request *) { return 1; }

struct request_kind {
    uint32_t fn;
    uint32_t min;         // least block length; 0: the request reads no block
    vr_handler handler;   // null: not supported (STATUS_NOT_SUPPORTED)
};

// abort_signal (a Windows 9x request) answers STATUS_NOT_SUPPORTED, as every code without a
// handler does.
const request_kind KINDS[] = {
    {VRANT_FN_ALLOC_BOARD, 52, vr_alloc_board},
    {VRANT_FN_FREE_BOARD, 4, vr_free_board},
    {VRANT_FN_ALLOC_MEM, 20, vr_alloc_mem},
    {VRANT_FN_FREE_MEM, 4, vr_free_mem},
    {VRANT_FN_LOCK, 16, vr_lock},
    {VRANT_FN_UNLOCK, 8, vr_unlock},
    {VRANT_FN_SYNC_A, 8, vr_sync_a},
    {VRANT_FN_SYNC_B, 8, vr_sync_b},
    {VRANT_FN_SYNC_XFER, 8, vr_sync_xfer},
    {VRANT_FN_START_XFER, 8, vr_start_xfer},
    {VRANT_FN_ABORT, 4, vr_abort},
    {VRANT_FN_GET_LAST_ERR, 4, vr_get_last_err},
    {VRANT_FN_GET_PCI_STAT, 8, get_pci_stat},
    {VRANT_FN_PRINTER_COLLECT_STAT, 12, vr_printer_collect_stat},
    {VRANT_FN_FLUSH_STATUS, 4, vr_flush_status},
    {VRANT_FN_GET_PCI_CONTENTS, 16, vr_get_pci_contents},
    {VRANT_FN_SET_PCI_CONTENTS, 16, vr_set_pci_contents},
    {VRANT_FN_PF_CNT, 8, vr_pf_cnt},
    {VRANT_FN_LOCKABLE_MEMORY, 4, lockable_memory},
    {VRANT_FN_ABORT_SIGNAL, 0, nullptr},
    {VRANT_FN_SND_PKT, 16, vr_snd_pkt},
    {VRANT_FN_RCV_PKT, 24, vr_rcv_pkt},
    {VRANT_FN_ABORT_SND, 4, vr_abort_snd},
    {VRANT_FN_ABORT_RCV, 4, vr_abort_rcv},
    {VRANT_FN_FLUSH_RCV, 4, vr_flush_rcv},
    {VRANT_FN_CHECK_DRIVER, 0, check_driver},
    {VRANT_FN_CLEAR_PASS_COUNTER, 4, vr_clear_pass_counter},
    {VRANT_FN_QUERY_PASS_COUNTER, 8, vr_query_pass_counter},
    {VRANT_FN_FPGA_HANDS_OFF, 4, vr_fpga_hands_off},
    {VRANT_FN_FPGA_ECP_READY, 4, vr_fpga_ecp_ready},
    {VRANT_FN_ALLOC_BOARD_NO_RESET, 52, vr_alloc_board_no_reset},
    {VRANT_FN_PING_PONG_TRANSFERS, 12, vr_ping_pong_transfers},
    {VRANT_FN_CLEAR_PING_PONG_TRANSFERS, 4, vr_clear_ping_pong_transfers},
    {VRANT_FN_ADD_PING_PONG_PASSES, 8, vr_add_ping_pong_passes},
};
static_assert(sizeof KINDS / sizeof KINDS[0] == VRANT_FUNCTIONS);

NTSTATUS complete(IRP *irp, NTSTATUS s)
{
    irp->IoStatus.Status = s;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return s;
}

// Serves one device control of client c.
NTSTATUS device_control(vr_client *c, IRP *irp)
{
    IO_STACK_LOCATION *st = IoGetCurrentIrpStackLocation(irp);
    uint32_t fn = vrant_function_of(st->Parameters.DeviceIoControl.IoControlCode);
    const request_kind *k = fn ? &KINDS[fn - VRANT_FN_ALLOC_BOARD] : nullptr;
    if (!k || !k->handler)
        return STATUS_NOT_SUPPORTED;
    vr_request r = {};
    r.client = c;
    r.irp = irp;
    r.length = st->Parameters.DeviceIoControl.InputBufferLength;
    r.fail_status = STATUS_UNSUCCESSFUL;
    const void *block = st->Parameters.DeviceIoControl.Type3InputBuffer;
    if (k->min && (!block || r.length < k->min || nt_copy_from_user(r.w, block, k->min) != STATUS_SUCCESS)) {
        vr_fail(&r, VRANT_ERR_ARGUMENT);
        return STATUS_INVALID_PARAMETER;
    }
    int ok = k->handler(&r);
    vr_board_done(&r);
    if (!ok)
        return r.fail_status;
    return r.pended ? STATUS_PENDING : STATUS_SUCCESS;
}

// The block's size word says how much room the buffer has; the answer's size goes back in every
// case.
int get_pci_stat(vr_request *r)
{
    uint32_t room;
    if (!r->w[1] || !vr_user_get(r->w[1], &room))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    uint32_t need = 16u * (uint32_t)vr.boards;
    if (!vr_user_put(r->w[1], need))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    if (!r->w[0] || room < need)
        return 0;
    vrant_pci_record rec[VR_MAX_BOARDS] = {};
    for (int i = 0; i < vr.boards; i++) {
        snprintf(rec[i].slot, sizeof rec[i].slot, "slot%u", vr.board[i]->number);
        rec[i].flags = (uint32_t)vr.board[i]->type << 16 | (vr_type_printer(vr.board[i]->type) ? 1u : 0u);
    }
    return vr_user_write(r->w[0], rec, need) ? 1 : vr_fail(r, VRANT_ERR_ARGUMENT);
}

int lockable_memory(vr_request *r)
{
    if (!r->w[0]) {
        r->fail_status = STATUS_INVALID_PARAMETER;
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    }
    return vr_user_put(r->w[0], vr_budget()) ? 1 : vr_fail(r, VRANT_ERR_ARGUMENT);
}

}  // namespace

int vr_user_read(void *dst, uint32_t addr, size_t n)
{
    return addr && nt_copy_from_user(dst, vr_ptr(addr), n) == STATUS_SUCCESS;
}

int vr_user_write(uint32_t addr, const void *src, size_t n)
{
    return addr && nt_copy_to_user(vr_ptr(addr), src, n) == STATUS_SUCCESS;
}

// All memory handed to callers comes from the low arena; anything above 4 GiB is a fault of the
// platform, not of a caller, and stops at once.
uint32_t vr_addr32(const void *p)
{
    uintptr_t a = (uintptr_t)p;
    if (a >> 32) {
        fprintf(stderr, "vrant: address %p above 4 GiB\n", p);
        abort();
    }
    return (uint32_t)a;
}

uint32_t vr_budget(void) { return vr.lockable_pages / (uint32_t)(vr.boards ? vr.boards : 1); }

vrant_board *vr_owned_board(vr_request *r)
{
    if (r->held)
        return r->held;
    if (r->w[0] >= (uint32_t)vr.boards) {
        vr_fail(r, VRANT_ERR_ARGUMENT);
        return nullptr;
    }
    vrant_board *b = vr.board[r->w[0]];
    int mine = 0;
    vr_synchronized(b, [&] {
        if (b->owner.load() == r->client) {
            b->users++;
            mine = 1;
        }
    });
    if (!mine) {
        vr_fail(r, VRANT_ERR_NOT_OWNER);
        return nullptr;
    }
    return r->held = b;
}

void vr_board_done(vr_request *r)
{
    vrant_board *b = r->held;
    if (!b)
        return;
    r->held = nullptr;
    vr_synchronized(b, [b] {
        if (--b->users == 0)
            KeSetEvent(&b->idle, 0, FALSE);
    });
}

// Requests wait in user mode, alertable; closing and unlocking wait in kernel mode.
int vr_list_lock(int user_wait)
{
    NTSTATUS s = KeWaitForSingleObject(&vr.list_sem, user_wait ? UserRequest : Executive,
                                       user_wait ? UserMode : KernelMode, user_wait ? TRUE : FALSE, nullptr);
    return s == STATUS_SUCCESS;
}

void vr_list_unlock(void) { KeReleaseSemaphore(&vr.list_sem, 0, 1, FALSE); }

// Create enters the handle's client; cleanup ends its waits (the handle is going); close releases
// what it holds once no request of it runs any more.  Device controls are counted while served so
// that close can wait for them.
NTSTATUS VRANT_dispatch(DEVICE_OBJECT *, IRP *irp)
{
    IO_STACK_LOCATION *st = IoGetCurrentIrpStackLocation(irp);
    FILE_OBJECT *f = st->FileObject;
    switch (st->MajorFunction) {
    case IRP_MJ_CREATE:
        return complete(irp, vr_client_create(f));
    case IRP_MJ_CLEANUP:
        vr_client_cleanup(f);
        return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
        vr_client_close(f);
        return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL: {
        vr_client *c = vr_client_enter(f);
        if (!c)
            return complete(irp, STATUS_INVALID_PARAMETER);
        NTSTATUS s = device_control(c, irp);
        vr_client_leave(c);
        return s == STATUS_PENDING ? s : complete(irp, s);
    }
    default:
        return complete(irp, STATUS_NOT_IMPLEMENTED);
    }
}
