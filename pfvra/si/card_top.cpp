// The card layer's top: start and exit, opening and closing boards with their printer families,
// and the board worker thread.
#include "pfvra/si/card.h"

#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/os/os.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/sqm/pool.h"

namespace {

card_family families[] = {{"wemb", nullptr, nullptr, nullptr, nullptr},
                          {"hulm", nullptr, nullptr, nullptr, nullptr},
                          {"zlv", nullptr, nullptr, nullptr, nullptr},
                          {"taffo", nullptr, nullptr, nullptr, nullptr}};

const struct {
    int type;
    int family;   // index into families
} by_type[] = {{512, 0}, {514, 1}, {517, 2}, {518, 2}, {523, 2}, {520, 3}};

const char *const DEVICE_TYPES[] = {"wemb", "hulm", "zlv", "taffo", "snull", "flab-file"};

struct card_state {
    int started;       // card_init_all ran
    int driver;        // ... and opened the driver
    int reason;        // why not: the error OS_init raised
    int board_type;    // type of the open board
    HANDLE thread, stop;
    unsigned (*fn)(void *arg);   // the worker thread's routine and its argument
    void *arg;
};
card_state cs;

int copier(int type) { return type == 517 || type == 518 || type == 523; }

int family_select(int type)
{
    card_family *f = card_family_of(type);
    if (!f)
        return 1;   // a board without a printer family
    if (f->select && !f->select())
        return 0;
    if (copier(type) && f->scanner && !f->scanner()) {
        // As at card_close: the worker thread the selection started ends before deselect closes
        // what it uses.
        card_thread_stop();
        if (f->deselect)
            f->deselect();
        return 0;
    }
    return 1;
}

}  // namespace

int (*card_device_type_register)(const char *name);

card_family *card_family_of(int board_type)
{
    for (auto &t : by_type)
        if (t.type == board_type)
            return &families[t.family];
    return nullptr;
}

int card_family_set(const char *name, int (*select)(void), void (*deselect)(void), int (*scanner)(void))
{
    for (auto &f : families)
        if (!strcmp(f.name, name)) {
            f.select = select, f.deselect = deselect, f.scanner = scanner;
            return 1;
        }
    return 0;
}

int card_family_set_close(const char *name, void (*close_all)(void))
{
    for (auto &f : families)
        if (!strcmp(f.name, name)) {
            f.close_all = close_all;
            return 1;
        }
    return 0;
}

// Stops at the first failure without undoing: the library's failure path runs card_exit.  A
// driver that cannot be opened leaves the layer started without a card.
int card_init_all(void)
{
    cs = card_state{};
    cs.started = 1;
    if (!OS_init()) {
        cs.reason = err_code();
        err_clear();
        return 1;
    }
    cs.driver = 1;
    if (!si_init() || !ehm_init() || !sds_init() || !sds_jpeg_init() || !si_wait_status_start())
        return 0;
    if (card_device_type_register)
        for (const char *name : DEVICE_TYPES)
            if (!card_device_type_register(name))
                return 0;
    return 1;
}

int card_exit(void)
{
    if (!cs.started)
        return 1;
    // Everything the card layer locked goes when the driver handle closes below, all at once.
    os_free_at_close();
    card_close();
    // The printer families' shutdown hooks, after the open board's family was deselected.
    for (auto &f : families)
        if (f.close_all)
            f.close_all();
    sds_jpeg_close();
    sds_close();
    ehm_close();
    si_close();
    si_wait_status_stop();
    int ok = OS_close();
    cs = card_state{};
    return ok;
}

int card_available(int *reason)
{
    if (reason)
        *reason = cs.driver ? 0 : cs.reason;
    return cs.driver;
}

int card_board_number(void) { return si_board_open() ? (int)os_board_number() : 0; }

int card_open(int number, int wait)
{
    if (!cs.driver)
        return err_issue(cs.started && cs.reason ? cs.reason : OS_ERR_OPEN), 0;
    if (si_board_open()) {
        if (number == 0 || number == card_board_number())
            return 1;
        card_close();
    }
    if (!si_open(number, wait))
        return 0;
    if (!elm_board_start()) {
        si_free_board();
        return 0;
    }
    cs.board_type = si_board_type();
    // The family makes its printer the default while the board is open; the order marked here
    // gives the caller's default back when the board closes, so a job chooses its device the
    // same way whatever board an earlier job opened.
    pri_order_mark();
    if (!family_select(cs.board_type)) {
        pri_order_restore();
        card_thread_stop();
        elm_board_stop();
        si_free_board();
        return 0;
    }
    return 1;
}

void card_close(void)
{
    if (!si_board_open())
        return;
    si_wait_all();
    card_thread_stop();
    card_family *f = card_family_of(cs.board_type);
    if (f && f->deselect)
        f->deselect();
    pri_order_restore();
    elm_board_stop();
    si_free_board();
    cs.board_type = 0;
}

// The worker thread runs with an error state of its own, so what it raises or clears never
// touches the job's pending error.
static unsigned card_thread_main(void *)
{
    err_state own{};
    err_use_thread_state(&own);
    unsigned r = cs.fn(cs.arg);
    err_clear();
    err_use_thread_state(nullptr);
    return r;
}

int card_thread_start(unsigned (*fn)(void *arg), void *arg)
{
    card_thread_stop();   // one worker thread per process
    if (!(cs.stop = os_event_create()))
        return err_issue(CARD_ERR_STOP_EVENT), 0;
    cs.fn = fn, cs.arg = arg;   // read by the thread; not changed until it has ended
    // The worker allocates from the library's pools beside this thread (status texts, card
    // memory's list nodes, completion routines that free): the pools lock from here until it
    // has been joined.
    pool_threads_begin();
    if (!(cs.thread = os_thread_create(card_thread_main, nullptr))) {
        pool_threads_end();
        os_event_close(cs.stop);
        cs.stop = nullptr;
        return err_issue(CARD_ERR_THREAD), 0;
    }
    return 1;
}

void card_thread_stop(void)
{
    if (!cs.thread)
        return;
    os_event_set(cs.stop);
    os_thread_wait(cs.thread, 0xffffffffu);
    os_thread_close(cs.thread);
    cs.thread = nullptr;
    pool_threads_end();
    os_event_close(cs.stop);
    cs.stop = nullptr;
}

int card_thread_sleep(u32 ms) { return !cs.stop || !os_event_wait(cs.stop, ms); }

int card_thread_running(void) { return cs.thread != nullptr; }
