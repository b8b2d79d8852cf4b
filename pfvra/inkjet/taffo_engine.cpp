// The inkjet engine's command language, its downloads and its status channel.
//
// Commands (one byte per word at the command area, sign-extended; ESC = 0x1b):
//   0 page start     ESC [ K 02 00 00 0F                 11 ROM header  ESC ( z LE16(n+5) b LE32(address)
//   1-6 "@ChangeHead" "@PowerOff" "@Sleep" "@WakeUp"     12 raw bytes
//       "@TestPrint" "@LFPrint"                          13 "@EjectPaperC"
//   7 "@LFAdjust=" and one byte                          14 status request ESC [ K LE16(52) 00 1E BE16(50) "SSR=..."
//   8 line feeds     ESC ( s 06 00 and six bytes         15 "@Cleaning=2"
//   9 display text   ESC ( q LE16(n) and n bytes         16 media ESC ( c 03 00 30 media passes
//   10 registration  ESC ( r 02 00 x y                   17 source ESC ( l 01 00 source
//   18 leading margin ESC ( i 04 00 BE16(v) 00 36        19 trailing margin ESC ( 0C 02 00 BE16(v)
//   20 "CleaningColor=" and one letter
//
// Status records from the driver: a big-endian 16-bit length counting itself, then items of a
// four-character key and a value up to and including the next ';'.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "pfvra/inkjet/taffo.h"
#include "pfvra/os/os.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_xfer.h"

namespace {

const char STATUS_REQUEST[] = "SSR=BST,APS,DBS,DWS,DOC,DSC,RPM,PAU,STK,VER,CPM;";
const u32 COMMAND_ROOM = 0x1000;   // words of the command area
const int LINK_POLLS = 999999;

struct taffo_link {
    HANDLE mutex;                  // guards status
    engine_status status;
    std::atomic<i32> attached;     // written by the poller, read by the page code
    u8 *request;                   // the prebuilt status-request download
    u32 request_tag, request_count;
};
taffo_link eng;
// One command at a time in the command area: the poller's status request and the page's commands.
std::mutex command_lock;

void put(u32 at, u8 byte) { si_reg_write(TAFFO_REG_COMMAND + at, (u32)(i32)(int8_t)byte); }

int read_ints(const char *text, int *v, int n)
{
    if (!text)
        return 0;
    return n == 6 ? sscanf(text, "%d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6
                  : sscanf(text, "%d %d", &v[0], &v[1]) == 2;
}

u8 small(int v) { return v >= -127 && v <= 126 ? (u8)v : 0; }

u8 pass_code(int passes) { return passes == 1 ? 0 : passes == 2 ? 1 : passes == 4 ? 2 : passes == 8 ? 3 : 1; }

void be16(u8 *p, u32 v) { p[0] = (u8)(v >> 8), p[1] = (u8)v; }
void le16(u8 *p, u32 v) { p[0] = (u8)v, p[1] = (u8)(v >> 8); }
void le32(u8 *p, u32 v) { le16(p, v), le16(p + 2, v >> 16); }

const si_xfer_callback free_download = {
    "taffo download",
    [](u32 data, void *object) -> int { return elm_free((void *)(uintptr_t)data, (u32)(uintptr_t)object), 1; },
    [](u32 data, void *object) { elm_free((void *)(uintptr_t)data, (u32)(uintptr_t)object); },
};

const struct {
    const char *key;
    size_t offset, size;
} FIELDS[] = {
    {"BST:", offsetof(engine_status, bst), 16}, {"APS:", offsetof(engine_status, aps), 256},
    {"DBS:", offsetof(engine_status, dbs), 64}, {"DWS:", offsetof(engine_status, dws), 64},
    {"DOC:", offsetof(engine_status, doc), 64}, {"DSC:", offsetof(engine_status, dsc), 64},
    {"RPM:", offsetof(engine_status, rpm), 256}, {"PAU:", offsetof(engine_status, pau), 32},
    {"STK:", offsetof(engine_status, stk), 16}, {"VER:", offsetof(engine_status, ver), 64},
};

int lock_status(void)
{
    int failed = 0;
    return eng.mutex && os_mutex_wait(eng.mutex, 1, &failed) && !failed;
}

int link_state(void) { return (int)((si_reg_read(TAFFO_REG_STATE) >> 8) & 7u); }
int attached_bit(void) { return (si_reg_read(TAFFO_REG_ATTACHED) & 0x20u) != 0; }

// Register r ORed with bits, with the link handed to the library for the write.
void set_bits(u32 r, u32 bits)
{
    os_fpga_hands_off(520);
    si_reg_write(r, si_reg_read(r) | bits);
    os_fpga_ecp_ready(520);
}

// The status record first, then the flag callers read: once taffo_engine_attached() tells of the
// change, the status text shows it too.
void set_attached(int on)
{
    if (lock_status()) {
        eng.status.attached = on;
        os_mutex_release(eng.mutex);
    }
    eng.attached.store(on, std::memory_order_release);
}

// Waits until the link is up and the engine attached; 0 when the worker thread is asked to stop
// or the status request fails.
int wait_ready(void)
{
    for (;;) {
        int state = link_state();
        if ((state == 1 || state == 2) && attached_bit())
            break;
        if (!attached_bit()) {
            set_attached(0);
            while (!attached_bit())
                if (!ink_poller_sleep(2000))
                    return 0;
            if (!ink_poller_sleep(2000))
                return 0;
            set_bits(TAFFO_REG_LINK, 1u << 10);
        }
        if (taffo_negotiate()) {
            if (!taffo_send_command(nullptr, TAFFO_CMD_STATUS, 1, nullptr, 0, 0))
                return 0;
        } else if (!card_thread_sleep(0)) {
            return 0;
        }
    }
    set_bits(2, 0x20);
    set_bits(3, 0x20);
    set_attached(1);
    return 1;
}

int status_provider_fn(int, i64, char *out, int room)
{
    if (room < 2)
        return 0;
    int n = taffo_status_text(out, room - 1);
    out[n] = 0;
    return n;
}

}  // namespace

engine_status taffo_status(void)
{
    engine_status s{};
    if (lock_status()) {
        s = eng.status;
        os_mutex_release(eng.mutex);
    }
    return s;
}
int taffo_engine_attached(void) { return eng.attached.load(std::memory_order_acquire); }

int taffo_build_command(taffo_device *d, int type, u32 *length_out, int measure_only, const void *object,
                        u32 length, u32 other)
{
    static const char *const WORDS[] = {nullptr,    "@ChangeHead", "@PowerOff", "@Sleep", "@WakeUp", "@TestPrint",
                                        "@LFPrint", "@LFAdjust="};
    u8 fixed[64];
    const u8 *bytes = fixed;
    u32 n = 0;
    auto add = [&](std::initializer_list<u8> b) {
        for (u8 v : b)
            fixed[n++] = v;
    };
    auto text = [&](const char *t) {
        size_t k = strlen(t);
        memcpy(fixed + n, t, k);
        n += (u32)k;
    };
    const char *arg = (const char *)object;
    int v[6] = {};
    switch (type) {
    case TAFFO_CMD_PAGE: add({0x1b, '[', 'K', 2, 0, 0, 0x0f}); break;
    case TAFFO_CMD_CHANGE_HEAD: case TAFFO_CMD_POWER_OFF: case TAFFO_CMD_SLEEP: case TAFFO_CMD_WAKE_UP:
    case TAFFO_CMD_TEST_PRINT: case TAFFO_CMD_LF_PRINT: text(WORDS[type]); break;
    case TAFFO_CMD_LF_ADJUST:
        text(WORDS[type]);
        fixed[n++] = object ? (u8)(i32) * (const f64 *)object : 0;
        break;
    case TAFFO_CMD_LINEFEED: {
        int ok = read_ints(arg, v, 6);
        add({0x1b, '(', 's', 6, 0});
        for (int i = 0; i < 6; i++)
            fixed[n++] = ok ? small(v[i]) : 0;
        break;
    }
    case TAFFO_CMD_DISPLAY: {
        u32 k = arg ? (u32)strlen(arg) : 0;
        if (k > COMMAND_ROOM - 5)
            return err_issue_s(TAFFO_ERR_SEND_COMMAND, "write_lcd"), 0;
        add({0x1b, '(', 'q', (u8)k, (u8)(k >> 8)});
        if (!measure_only) {
            for (u32 i = 0; i < 5; i++)
                put(i, fixed[i]);
            for (u32 i = 0; i < k; i++)
                put(5 + i, (u8)arg[i]);
        }
        *length_out = 5 + k;
        return 1;
    }
    case TAFFO_CMD_REGISTRATION: {
        int ok = read_ints(arg, v, 2);
        add({0x1b, '(', 'r', 2, 0, ok ? small(v[0]) : (u8)0, ok ? small(v[1]) : (u8)0});
        break;
    }
    case TAFFO_CMD_ROM_HEADER:
        add({0x1b, '(', 'z', 0, 0, object ? *(const u8 *)object : (u8)0});
        le16(fixed + 3, length + 5);
        le32(fixed + n, other);
        n += 4;
        break;
    case TAFFO_CMD_RAW:
        if (length > 256 || (length && !object))
            return err_issue_s(TAFFO_ERR_SEND_COMMAND, "send_command"), 0;
        bytes = (const u8 *)object;
        n = length;
        break;
    case TAFFO_CMD_EJECT: text("@EjectPaperC"); break;
    case TAFFO_CMD_STATUS: {
        const u32 k = sizeof STATUS_REQUEST - 1;
        add({0x1b, '[', 'K', 0, 0, 0, 0x1e, 0, 0});
        le16(fixed + 3, k + 4);
        be16(fixed + 7, k + 2);
        text(STATUS_REQUEST);
        break;
    }
    case TAFFO_CMD_CLEAN: text("@Cleaning=2"); break;
    case TAFFO_CMD_MEDIA:
        add({0x1b, '(', 'c', 3, 0, 0x30, d->media, (u8)(pass_code(d->print_passes) | (d->fixing ? 0 : 0x80))});
        break;
    case TAFFO_CMD_SOURCE: add({0x1b, '(', 'l', 1, 0, d->paper_source}); break;
    case TAFFO_CMD_LEADING: {
        u32 m = (u32)(i32)(d->leading_margin * d->resolution_y);
        add({0x1b, '(', 'i', 4, 0, (u8)(m >> 8), (u8)m, 0, 0x36});
        break;
    }
    case TAFFO_CMD_TRAILING: {
        u32 m = (u32)(i32)(d->trailing_margin * d->resolution_y);
        add({0x1b, '(', 0x0c, 2, 0, (u8)(m >> 8), (u8)m});
        break;
    }
    case TAFFO_CMD_CLEAN_COLOUR:
        text("CleaningColor=");
        fixed[n++] = arg && *arg ? (u8)*arg : 'A';
        break;
    default: return err_issue_s(TAFFO_ERR_SEND_COMMAND, "command"), 0;
    }
    if (!measure_only)
        for (u32 i = 0; i < n; i++)
            put(i, bytes[i]);
    *length_out = n;
    return 1;
}

// Raster lines get their lane headers from the line pipeline; the others are complete here.
u8 *taffo_build_download(taffo_device *d, int type, u32 p, u32 q, u32 *tag, u32 *count)
{
    u32 n = 0, size;
    switch (type) {
    case TAFFO_DL_RASTER: n = TAFFO_DOTS / (u32)d->x_divisor; size = 4 * (n + 12); *count = n + 12; break;
    case TAFFO_DL_COMMAND: size = *count = 12; break;
    case TAFFO_DL_THRESHOLD: size = *count = 68; break;
    case TAFFO_DL_MASK: size = *count = 1796; break;
    default: return nullptr;
    }
    u8 *b = (u8 *)elm_malloc_board((i32)size, 4, tag);
    if (!b)
        return nullptr;
    switch (type) {
    case TAFFO_DL_RASTER: memset(b, 0, 48); break;
    case TAFFO_DL_COMMAND: b[0] = 4, b[1] = 8, b[2] = b[3] = 0, le32(b + 4, p), le32(b + 8, q); break;
    case TAFFO_DL_THRESHOLD:
        b[0] = 6, b[1] = 0x40, b[2] = b[3] = 0;
        memcpy(b + 4, d->halftone->matrix[p] + 64 * q, 64);
        break;
    default:
        b[0] = 5, b[1] = 0, b[2] = 7, b[3] = 0;
        memcpy(b + 4, d->halftone->mask[p], 1792);
        break;
    }
    return b;
}

// The rendering thread gives up on the library's abort; the status poller (prebuilt requests)
// when the card layer stops the board worker thread, so that closing the board never waits on an
// engine that stays busy.
int taffo_wait_engine_ready(int poller)
{
    while (!(si_reg_read(TAFFO_REG_ACK) & 2u)) {
        if (poller) {
            if (!ink_poller_sleep(100))
                return 0;
            continue;
        }
        if (rip_aborted())
            return err_issue(TAFFO_ERR_ABORT), 0;
        os_sleep(100);
    }
    return 1;
}

int taffo_send_download(taffo_device *d, int type, u32 p, u32 q, int wait, int prebuilt)
{
    u32 seq;
    if (prebuilt) {
        if (!si_transfer_run_sync(si_work_queue(), &seq, (u32)(uintptr_t)eng.request, eng.request_count,
                                  si_queue_position(si_work_queue()), 0, nullptr))
            return 0;
    } else {
        u32 tag, count;
        u8 *b = taffo_build_download(d, type, p, q, &tag, &count);
        if (!b)
            return 0;
        command_queue *cq = si_work_queue();
        if (!si_transfer_add(cq, &seq, (u32)(uintptr_t)b, count, si_queue_position(cq),
                             si_xfer_callback_id(&free_download), (void *)(uintptr_t)tag)) {
            elm_free(b, tag);
            return 0;
        }
        if (!si_wait_sequence(seq))
            return 0;
    }
    return !wait || taffo_wait_engine_ready(prebuilt);
}

int taffo_send_command(taffo_device *d, int type, int prebuilt, const void *object, u32 length, u32 other)
{
    std::lock_guard<std::mutex> g(command_lock);
    u32 n;
    return taffo_build_command(d, type, &n, 0, object, length, other) &&
           taffo_send_download(d, TAFFO_DL_COMMAND, TAFFO_ENGINE_COMMAND, n, 1, prebuilt);
}

int taffo_link_mode(u32 mode)
{
    os_fpga_hands_off(520);
    u32 r = (si_reg_read(TAFFO_REG_LINK) & ~0xfu) | (mode & 0xfu);
    si_reg_write(TAFFO_REG_LINK, r);
    si_reg_write(TAFFO_REG_LINK, r | 0x10u);
    int reached = 0;
    for (int i = 0; i < LINK_POLLS && !reached; i++)
        reached = (si_reg_read(TAFFO_REG_ACK) & 5u) == 5u;
    os_fpga_ecp_ready(520);
    return reached;
}

int taffo_negotiate(void)
{
    int state = link_state();
    if (state == 1)
        return 1;
    if (state != 0 && !taffo_link_mode(0))
        return 0;
    return taffo_link_mode(5);
}

// Each record is parsed into a copy that replaces *status only when the record is sound: a bad
// record changes nothing, and the records after it still count.  Values longer than their field
// are cut to the field.  A length that cannot be followed ends the parse.
int taffo_status_decode(const u8 *bytes, u32 length, engine_status *status)
{
    u32 at = 0;
    int ok = 1;
    while (at < length) {
        u32 block = length - at >= 2 ? (u32)bytes[at] << 8 | bytes[at + 1] : 0;
        if (block < 2 || block > length - at)
            return 0;
        engine_status s = *status;
        u32 end = at + block, i = at + 2;
        int sound = 1;
        while (sound && i < end) {
            const auto *f = end - i >= 4 ? std::find_if(std::begin(FIELDS), std::end(FIELDS),
                                                        [&](const auto &x) { return !memcmp(x.key, bytes + i, 4); })
                                         : std::end(FIELDS);
            const u8 *semi = f != std::end(FIELDS) ? (const u8 *)memchr(bytes + i + 4, ';', end - i - 4) : nullptr;
            // A value is text up to its ';': a NUL inside it makes the record unsound, since
            // every reader of the field takes it as a terminated string.
            if (!semi || memchr(bytes + i + 4, 0, (size_t)(semi - (bytes + i + 4)))) {
                sound = 0;
                break;
            }
            i += 4;
            size_t n = (size_t)(semi - (bytes + i)) + 1, keep = n < f->size - 1 ? n : f->size - 1;
            char *field = (char *)&s + f->offset;
            memcpy(field, bytes + i, keep);
            field[keep] = 0;
            i += (u32)n;
        }
        if (sound)
            *status = s;
        ok = ok && sound;
        at = end;
    }
    return ok;
}

int taffo_parse_status(const u8 *bytes, u32 length)
{
    if (!lock_status())
        return 0;
    int ok = taffo_status_decode(bytes, length, &eng.status);
    os_mutex_release(eng.mutex);
    return ok;
}

int taffo_status_text(char *buffer, int capacity)
{
    char text[1400];
    if (!lock_status())
        return 0;
    int n = snprintf(text, sizeof text, "Printer attached: %s\n", eng.status.attached ? "yes" : "no");
    for (const auto &f : FIELDS)
        n += snprintf(text + n, sizeof text - (size_t)n, "%.3s = %s\n", f.key, (const char *)&eng.status + f.offset);
    os_mutex_release(eng.mutex);
    if (n > capacity)
        return 0;
    memcpy(buffer, text, (size_t)n);
    return n;
}

std::atomic<int> ink_poller_pace{100};

int ink_poller_sleep(u32 ms)
{
    u32 scaled = (u32)((u64)ms * (u32)ink_poller_pace.load(std::memory_order_acquire) / 100);
    return card_thread_sleep(ms && !scaled ? 1 : scaled);
}

// The board worker thread: reads the engine's status once a second until it is asked to stop.
// A read the driver cannot deliver (twice, the second time with room for what it reported) is
// tried again a second later: a failure of the moment must not end the status for the rest of
// the board's time.  A read that holds no sound status records is dropped.
unsigned taffo_status_poller(void *)
{
    u8 first[512];
    for (;;) {
        if (!wait_ready())
            break;
        u32 size = sizeof first;
        u8 *bytes = first;
        int got = os_printer_status(first, &size);
        if (!got) {
            u32 need = size;
            bytes = need > sizeof first ? (u8 *)lib_alloc(need) : first;
            size = need > sizeof first ? need : (u32)sizeof first;
            got = bytes && os_printer_status(bytes, &size);
        }
        if (got)
            taffo_parse_status(bytes, size);
        if (bytes && bytes != first)
            lib_free(bytes);
        err_clear();
        if (!ink_poller_sleep(1000))
            break;
    }
    err_clear();
    return 0;
}

// ---- Selection ----
static void undo_selection(void)
{
    st_unregister(status_provider_fn);
    if (eng.request)
        elm_free(eng.request, eng.request_tag);
    eng.request = nullptr;
    if (eng.mutex)
        os_mutex_close(eng.mutex);
    eng.mutex = nullptr;
}

int taffo_board_select(void)
{
    if (!pri_find_device("taffo", 1))
        return 0;
    memset(&eng.status, 0, sizeof eng.status);
    eng.attached.store(0);
    u32 seq;
    if (!(eng.mutex = os_mutex_create()))
        return err_no_memory(), undo_selection(), 0;
    if (!st_register(status_provider_fn) || !si_transfer_add(nullptr, &seq, 0, 0, 0, 0, nullptr) ||
        !(eng.request = taffo_build_download(nullptr, TAFFO_DL_COMMAND, TAFFO_ENGINE_COMMAND,
                                              sizeof STATUS_REQUEST - 1 + 9, &eng.request_tag,
                                              &eng.request_count)) ||
        !card_thread_start(taffo_status_poller, nullptr)) {
        if (!err_pending())
            err_no_memory();
        undo_selection();
        return 0;
    }
    return 1;
}

void taffo_board_deselect(void)
{
    if (st_is_registered(status_provider_fn))
        undo_selection();
}
