// The command blocks of "wemb" and its status channel.
//
// A block (card memory, handed to the transfer ring at its address plus 1, which tells the engine
// it is byte-packed): LE16 payload length, two zero bytes, the payload, zero bytes up to a
// multiple of 4 from the block's start, and a four-byte trailer: for a raster header
// LE16(13824 / x divisor), 0x09, 0x00 (the row's bytes follow it), otherwise zeros.  Payloads
// (ESC = 0x1b):
//   0 leading margin  ESC ( i 04 00 BE16(v) 00 36     7 "@EjectPaperC"
//   1 trailing margin ESC ( 0C 02 00 BE16(v)           8 "@PowerOff"
//   2 raster header   "?" and the ink tag              9 "@ChangeHead"
//   3 page start      ESC [ K 02 00 00 0F              10 status request ESC [ K LE16(48) 00 1E BE16(46) "SSR=..."
//   4 media           ESC ( c 03 00 30 05 passes       11 status test, as 10 with "SER=%x,%d;"
//   5 "@Cleaning=2"                                    12 raw bytes
//   6 "CleaningColor=" and a letter                    13 "@LFAdjust=" and one byte
//
// The engine's status records come back through the driver; the poller parses them into the spare
// record and makes it current, the status provider shows the current one.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/status.h"
#include "pfvra/inkjet/taffo.h"
#include "pfvra/inkjet/wemb.h"
#include "pfvra/os/os.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_xfer.h"

namespace {

const char STATUS_REQUEST[] = "SSR=BST,APS,DBS,DWS,DOC,DSC,RPM,PAU,STK,VER;";
const char TAGS[WEMB_INKS + 1] = "CDMNYK";
const int NEGOTIATE_READS = 256;
const char *const KEYS[] = {"BST", "APS", "DBS", "DWS", "DOC", "DSC", "RPM", "PAU", "STK", "VER"};
const size_t FIELD_SIZE[] = {16, 256, 64, 64, 64, 64, 256, 32, 16, 64};

static_assert(offsetof(engine_status, bst) + sizeof(wemb_status_record) == sizeof(engine_status),
              "the engine's items follow the attached word");

// The two status records exist from the poller's start to its end; the lock keeps the provider
// from reading a record while the poller replaces it.
struct wemb_link {
    std::mutex lock;
    wemb_status_record *current, *spare;
    int valid;
    std::atomic<i32> attached, ready;
    std::atomic<i32> reset;   // the card layer reset the board since the poller last looked
};
wemb_link lk;

// A board reset takes the port's negotiation and its events with it (the board's set-up switches
// them off): the poller negotiates again at its next look, as when the port falls out of its
// modes, or no status record would be collected again.
void reset_notified(void *, int) { lk.reset.store(1, std::memory_order_release); }

void be16(u8 *p, u32 v) { p[0] = (u8)(v >> 8), p[1] = (u8)v; }

u8 pass_code(int passes) { return passes == 1 ? 0 : passes == 2 ? 1 : passes == 4 ? 2 : 3; }

const si_xfer_callback free_block = {
    "wemb block",
    [](u32 data, void *object) -> int { return elm_free((void *)(uintptr_t)(data - 1), (u32)(uintptr_t)object), 1; },
    [](u32 data, void *object) { elm_free((void *)(uintptr_t)(data - 1), (u32)(uintptr_t)object); },
};

// The payload of a command into out (at least 300 bytes); its length, or -1 for a type that
// builds nothing.
int payload(const wemb_device *d, int type, const void *value, u32 extra, u8 *out)
{
    int n = 0;
    auto add = [&](std::initializer_list<u8> b) {
        for (u8 v : b)
            out[n++] = v;
    };
    auto text = [&](const char *t) {
        size_t k = strlen(t);
        memcpy(out + n, t, k);
        n += (int)k;
    };
    auto request = [&](const char *t) {
        u32 k = (u32)strlen(t);
        add({0x1b, '[', 'K', (u8)(k + 4), (u8)((k + 4) >> 8), 0, 0x1e, 0, 0});
        be16(out + 7, k + 2);
        text(t);
    };
    switch (type) {
    case WEMB_CMD_LEADING: {
        u32 v = (u32)(i32)(d->leading_margin * d->resolution_y);
        add({0x1b, '(', 'i', 4, 0, (u8)(v >> 8), (u8)v, 0, 0x36});
        break;
    }
    case WEMB_CMD_TRAILING: {
        u32 v = (u32)(i32)(d->trailing_margin * d->resolution_y);
        add({0x1b, '(', 0x0c, 2, 0, (u8)(v >> 8), (u8)v});
        break;
    }
    case WEMB_CMD_RASTER: add({'?', (u8)TAGS[extra % WEMB_INKS]}); break;
    case WEMB_CMD_PAGE: add({0x1b, '[', 'K', 2, 0, 0, 0x0f}); break;
    case WEMB_CMD_MEDIA:
        add({0x1b, '(', 'c', 3, 0, 0x30, 0x05, (u8)(pass_code(d->print_passes) | (d->fixing ? 0 : 0x80))});
        break;
    case WEMB_CMD_CLEAN: text("@Cleaning=2"); break;
    case WEMB_CMD_CLEAN_COLOUR:
        text("CleaningColor=");
        out[n++] = value && *(const char *)value ? (u8) * (const char *)value : 'A';
        break;
    case WEMB_CMD_EJECT: text("@EjectPaperC"); break;
    case WEMB_CMD_POWER_OFF: text("@PowerOff"); break;
    case WEMB_CMD_CHANGE_HEAD: text("@ChangeHead"); break;
    case WEMB_CMD_STATUS: request(STATUS_REQUEST); break;
    case WEMB_CMD_STATUS_TEST: {
        char t[48];
        const u32 *v = (const u32 *)value;
        snprintf(t, sizeof t, "%s%x,%d;", "SER=", v ? v[0] : 0u, v ? (int)v[1] : 0);
        request(t);
        break;
    }
    case WEMB_CMD_RAW:
        if (!value || extra == 0 || extra > 256)
            return -1;
        memcpy(out, value, extra);
        n = (int)extra;
        break;
    case WEMB_CMD_LF_ADJUST:
        text("@LFAdjust=");
        out[n++] = value ? *(const u8 *)value : 0;
        break;
    default: return -1;
    }
    return n;
}

int attached_bit(void) { return (si_reg_read(WEMB_REG_ATTACHED) & 0x20u) != 0; }
int read_port_mode(void) { return (int)(si_reg_read(WEMB_REG_PORT) & 7u); }

int port_mode(void) { return wemb_port_mode_read.load(std::memory_order_acquire)(); }

// The port's mode as it stands: a value outside forward and reverse must read so again a moment
// later before the link counts as fallen out of its modes (a single odd read is a glitch of the
// port, and renegotiating a link that is in fact reversed would take it down).
int settled_port_mode(void)
{
    int mode = port_mode();
    for (int i = 0; i < 2 && mode != 1 && mode != 2; i++) {
        os_sleep(1);
        mode = port_mode();
    }
    return mode;
}

int wait_bit(u32 bit)
{
    for (int i = 0; i < NEGOTIATE_READS; i++)
        if (si_reg_read(WEMB_REG_NEGOTIATE) & bit)
            return 1;
    return 0;
}

void set_attached(int on)
{
    lk.attached.store(on, std::memory_order_release);
    if (!on)
        lk.ready.store(0, std::memory_order_release);
}

int request_status(void)
{
    if (!wemb_send_command(nullptr, WEMB_CMD_STATUS, nullptr, 0))
        return 0;
    si_reg_write(WEMB_REG_PORT_EVENTS, 2);
    return 1;
}

// Negotiates until it succeeds; 0 when the worker thread is asked to stop.
int negotiate_until_ready(void)
{
    while (!wemb_negotiate())
        if (!ink_poller_sleep(100))
            return 0;
    return 1;
}

// One status read: the bytes the driver collected (retried once at the size it reports), parsed
// into the spare record, which becomes current when every record in them was sound.
int read_status(u8 *first, u32 room)
{
    u32 size = room;
    u8 *bytes = first;
    if (!os_printer_status(first, &size)) {
        u32 need = size;
        if (need > room && !(bytes = (u8 *)lib_alloc(need)))
            return 0;
        size = need > room ? need : room;
        if (!os_printer_status(bytes, &size)) {
            if (bytes != first)
                lib_free(bytes);
            return 1;   // nothing this time; the next read tries again
        }
    }
    if (size) {
        engine_status parsed{};
        {
            std::lock_guard<std::mutex> g(lk.lock);
            memcpy(parsed.bst, lk.current, sizeof *lk.current);
        }
        if (taffo_status_decode(bytes, size, &parsed)) {
            memcpy(lk.spare, parsed.bst, sizeof *lk.spare);
            std::lock_guard<std::mutex> g(lk.lock);
            std::swap(lk.current, lk.spare);
            *lk.spare = *lk.current;
            lk.valid = 1;
        }
    }
    if (bytes != first)
        lib_free(bytes);
    return 1;
}

// Brought up, attached and negotiated; 0 when the worker thread is asked to stop.
int bring_up(void)
{
    wemb_link_reset();
    while (!attached_bit())
        if (!ink_poller_sleep(100))
            return 0;
    if (!ink_poller_sleep(2000))
        return 0;
    wemb_link_reset();
    set_attached(1);
    return negotiate_until_ready() && request_status();
}

int status_provider_fn(int, i64, char *out, int room)
{
    if (room < 2)
        return 0;
    int n = wemb_status_text(out, room - 1);
    out[n] = 0;
    return n;
}

void free_records(void)
{
    std::lock_guard<std::mutex> g(lk.lock);
    lib_free(lk.current);
    lib_free(lk.spare);
    lk.current = lk.spare = nullptr;
    lk.valid = 0;
}

}  // namespace

std::atomic<int (*)(void)> wemb_port_mode_read{read_port_mode};

u32 wemb_block_bytes(wemb_device *d, int type, const void *value, u32 extra, u8 *out, u32 room)
{
    u8 p[300];
    int n = payload(d, type, value, extra, p);
    if (n < 0)
        return 0;
    u32 padded = ((u32)n + 4 + 3) & ~3u, length = padded + 4;
    if (length > room)
        return 0;
    memset(out, 0, length);
    out[0] = (u8)n, out[1] = (u8)(n >> 8);
    memcpy(out + 4, p, (size_t)n);
    if (type == WEMB_CMD_RASTER) {
        u32 dots = WEMB_DOTS / (u32)(d && d->x_divisor > 0 ? d->x_divisor : 1);
        out[padded] = (u8)dots, out[padded + 1] = (u8)(dots >> 8), out[padded + 2] = 9;
    }
    return length;
}

u8 *wemb_build_block(wemb_device *d, int type, const void *value, u32 extra, u32 *tag, u32 *length)
{
    u8 tmp[300 + 8];
    u32 n = wemb_block_bytes(d, type, value, extra, tmp, sizeof tmp);
    if (!n)
        return type == WEMB_CMD_RAW ? (err_issue_ss(WEMB_ERR_EMPTY_COMMAND, "send_command", "wemb_send_command_string"), nullptr)
                                    : (err_issue_s(WEMB_ERR_PARAM, "command"), nullptr);
    u8 *b = (u8 *)elm_malloc_board((i32)n, 4, tag);
    if (!b)
        return nullptr;
    memcpy(b, tmp, n);
    *length = n;
    return b;
}

int wemb_send_block(u8 *block, u32 tag, u32 length, int ordered, u32 *sequence)
{
    u32 seq;
    command_queue *q = ordered ? si_queue(SI_QUEUE_MAIN) : nullptr;
    if (!si_transfer_add(q, &seq, (u32)(uintptr_t)block + 1, length, q ? si_queue_position(q) : 0,
                         si_xfer_callback_id(&free_block), (void *)(uintptr_t)tag)) {
        elm_free(block, tag);
        return 0;
    }
    if (sequence)
        *sequence = seq;
    return 1;
}

int wemb_send_command(wemb_device *d, int type, const void *value, u32 extra)
{
    u32 tag, length;
    u8 *b = wemb_build_block(d, type, value, extra, &tag, &length);
    return b && wemb_send_block(b, tag, length, 0, nullptr);
}

void wemb_link_reset(void)
{
    si_ctl_write(0, 5, 0);
    si_ctl_write(0, 5, 257);
    si_reg_write(WEMB_REG_MODE, 32);
    si_reg_write(WEMB_REG_EVENTS, 0xffffffffu);
    si_reg_write(WEMB_REG_PORT_EVENTS, 0xffffffffu);
    os_flush_status();
    si_reg_write(WEMB_REG_EVENT_ENABLE, 16);
}

int wemb_negotiate(void)
{
    int ok = 1;
    if (port_mode() != 0) {
        si_reg_write(WEMB_REG_MODE, (si_reg_read(WEMB_REG_MODE) & 0xf8u) | 8u);
        ok = wait_bit(4);
    }
    if (ok) {
        si_reg_write(WEMB_REG_MODE, (si_reg_read(WEMB_REG_MODE) & 0xfdu) | 0x0du);
        ok = wait_bit(8);
    }
    lk.ready.store(ok, std::memory_order_release);
    return ok;
}

int wemb_status_decode(const u8 *bytes, u32 length, wemb_status_record *status)
{
    engine_status s{};
    memcpy(s.bst, status, sizeof *status);
    if (!taffo_status_decode(bytes, length, &s))
        return 0;
    memcpy(status, s.bst, sizeof *status);
    return 1;
}

int wemb_link_ready(void) { return lk.ready.load(std::memory_order_acquire); }
int wemb_engine_attached(void) { return lk.attached.load(std::memory_order_acquire); }

int wemb_status(wemb_status_record *out)
{
    std::lock_guard<std::mutex> g(lk.lock);
    memset(out, 0, sizeof *out);
    if (lk.current && lk.valid)
        *out = *lk.current;
    return lk.current && lk.valid;
}

int wemb_status_text(char *buffer, int capacity)
{
    char text[1400];
    std::lock_guard<std::mutex> g(lk.lock);
    if (!lk.current)
        return 0;
    int n = snprintf(text, sizeof text, "Printer attached: %s\n", wemb_engine_attached() ? "yes" : "no");
    const char *field = lk.current->bst;
    for (int i = 0; i < 10; i++) {
        if (lk.valid)
            n += snprintf(text + n, sizeof text - (size_t)n, "%s = %s\n", KEYS[i], field);
        else
            n += snprintf(text + n, sizeof text - (size_t)n, "%s =\n", KEYS[i]);
        field += FIELD_SIZE[i];
    }
    if (n > capacity)
        return 0;
    memcpy(buffer, text, (size_t)n);
    return n;
}

// The board worker thread: brings the link up, asks for the engine's status and reads it four
// times a second, renegotiating when the port falls out of its modes or the board was reset, and
// starting over when the engine is detached.  Ends on a stop request or when memory runs out.
unsigned wemb_status_poller(void *)
{
    u8 *buffer = (u8 *)lib_alloc(512);
    wemb_status_record *a = (wemb_status_record *)lib_calloc_or_fail(1, sizeof *a);
    wemb_status_record *b = (wemb_status_record *)lib_calloc_or_fail(1, sizeof *b);
    if (!buffer || !a || !b) {
        lib_free(buffer), lib_free(a), lib_free(b);
        err_clear();
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(lk.lock);
        lk.current = a, lk.spare = b, lk.valid = 0;
    }
    si_reg_write(WEMB_REG_EVENT_ENABLE, 16);
    lk.reset.store(0, std::memory_order_release);   // bring-up negotiates anyway
    int running = bring_up();
    while (running) {
        if (!(running = ink_poller_sleep(250)))
            break;
        if (!attached_bit()) {
            set_attached(0);
            while (running && !attached_bit())
                if ((running = ink_poller_sleep(2000)))
                    wemb_link_reset();
            running = running && bring_up();
            continue;
        }
        int mode = settled_port_mode();
        if (lk.reset.exchange(0, std::memory_order_acq_rel) || (mode != 1 && mode != 2)) {
            // What the driver collected is read before the rest is discarded: a record once
            // whole in the ring is never lost, whatever the port's mode read a moment later.
            if (!(running = read_status(buffer, 512)))
                break;
            si_reg_write(WEMB_REG_EVENT_ENABLE, 0);
            si_reg_write(WEMB_REG_PORT_ENABLE, 0);
            os_flush_status();
            while (running && !wemb_negotiate())
                running = ink_poller_sleep(2000) && ink_poller_sleep(100);
            si_reg_write(WEMB_REG_EVENT_ENABLE, 16);
            running = running && request_status();
            continue;
        }
        running = read_status(buffer, 512);
    }
    lib_free(buffer);
    set_attached(0);
    err_clear();
    return 0;
}

// ---- Selection ----
static void undo_selection(void)
{
    si_reset_notify_remove(reset_notified, nullptr);
    st_unregister(status_provider_fn);
}

int wemb_board_select(void)
{
    if (!pri_find_device("wemb", 1))
        return 0;
    set_attached(0);
    free_records();
    if (!st_register(status_provider_fn))
        return undo_selection(), 0;
    if (!si_reset_notify_add(reset_notified, nullptr))
        return undo_selection(), 0;
    if (!card_thread_start(wemb_status_poller, nullptr)) {
        undo_selection();
        return 0;   // the card layer raised CARD_ERR_THREAD or its stop event's error
    }
    return 1;
}

void wemb_board_deselect(void)
{
    if (st_is_registered(status_provider_fn))
        undo_selection();
    free_records();
    set_attached(0);
}

void wemb_close_all(void) {}
