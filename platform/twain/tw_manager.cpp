// Source-manager stand-in, the application's side: the installed sources, the manager's open
// state and the notifications sources leave for the application.
#include "platform/twain/tw_manager.h"

#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "platform/twain/tw_dsm.h"

namespace {

// An installed source. Its identity's Id is its position in the list plus one, so by_id needs no
// search and entries can't be taken out singly without renumbering the rest.
struct source {
    TW_IDENTITY identity;
    DSENTRYPROC entry;
    bool open;
    TW_UINT16 pending;   // a notification not yet passed to the application
};

// Recursive because the MSG_CLOSEDSM case calls tw_manager_open_sources, which locks again on the
// same thread.
std::recursive_mutex lock;
bool installed = false;
int loaded = 0;
// Allocated and not freed, so no destructor empties the lists at exit while other code may still
// call in.
std::vector<source> &sources = *new std::vector<source>;
std::vector<tw_manager_call> &calls = *new std::vector<tw_manager_call>;
bool opened = false;
HWND parent = nullptr;
// The code of the latest failure, kept until a DAT_STATUS request reads it.
TW_UINT16 condition = TWCC_SUCCESS;
size_t cursor = 0;
int select_answer = -2;   // -2: no scripted answer
bool fail_close = false;
// Only its address matters: it serves as the module handle that tw_manager_load gives out.
int library_token;

// A name in a string record: at most 33 characters, never past the record.
std::string record_text(const TW_STR32 s) { return std::string(s, strnlen(s, sizeof(TW_STR32) - 1)); }

// With two sources, ids 1 and 2 resolve while 0 and 3 give null. The pointer is good only while
// the lock is held, as adding a source may move the list.
source *by_id(TW_UINT32 id)
{
    return id >= 1 && id <= sources.size() ? &sources[id - 1] : nullptr;
}

// Stores the condition code and yields TWRC_FAILURE in one expression; the caller must hold the
// lock.
TW_UINT16 fail(TW_UINT16 cc) { return condition = cc, (TW_UINT16)TWRC_FAILURE; }

// The source side: a source's notification for the application.
TW_UINT16 notify(pTW_IDENTITY origin, pTW_IDENTITY, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF)
{
    HWND wnd;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        source *s = origin ? by_id(origin->Id) : nullptr;
        if (!opened || !s || !s->open || dg != DG_CONTROL || dat != DAT_NULL ||
            (msg != MSG_XFERREADY && msg != MSG_CLOSEDSREQ))
            return TWRC_FAILURE;
        // There is one slot per source: a second notification before the application collects the
        // first replaces it.
        s->pending = msg;
        wnd = parent;
    }
    // The empty message wakes the application's message loop, whose next MSG_PROCESSEVENT call
    // picks up the pending notification. Without a valid parent window it goes to the calling
    // thread's own queue.
    PostMessageA(wnd && IsWindow(wnd) ? wnd : nullptr, WM_NULL, 0, 0);
    return TWRC_SUCCESS;
}

// Tells the source it is opened or closed (outside the lock: the source may call back) and
// records its answer.
TW_UINT16 open_or_close(std::unique_lock<std::recursive_mutex> &g, source *s, pTW_IDENTITY origin, TW_UINT16 msg,
                        TW_IDENTITY *id)
{
    // The entry and id are copied before unlocking, because the list may change during the call
    // and leave s dangling; afterwards the source is looked up again by id.
    DSENTRYPROC entry = s->entry;
    TW_UINT32 sid = id->Id;
    g.unlock();
    TW_UINT16 rc = entry(origin, DG_CONTROL, DAT_IDENTITY, msg, id);
    g.lock();
    // A refused open or close leaves the open flag and any pending notification as they were.
    if (rc == TWRC_SUCCESS)
        by_id(sid)->open = msg == MSG_OPENDS, by_id(sid)->pending = 0;
    return rc;
}

TW_UINT16 manager_triplet(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    // A unique_lock rather than a lock_guard, since open_or_close has to release it around the
    // source's call.
    std::unique_lock<std::recursive_mutex> g(lock);
    if (dg != DG_CONTROL)
        return fail(TWCC_BADPROTOCOL);
    if (dat == DAT_STATUS && msg == MSG_GET) {
        if (!data)
            return fail(TWCC_BADVALUE);
        ((TW_STATUS *)data)->ConditionCode = condition;
        // Reading the status resets it, so a second read in a row gives TWCC_SUCCESS.
        condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    if (dat == DAT_PARENT && msg == MSG_OPENDSM) {
        if (opened)
            return fail(TWCC_SEQERROR);
        if (!data)
            return fail(TWCC_BADVALUE);
        // The data points to the window handle; it is not the handle itself.
        parent = *(HWND *)data;
        if (origin->Id == 0)
            origin->Id = 1000;
        opened = true;
        // From here a source that asks tw_dsm_load_entry for the manager reaches notify.
        tw_dsm_install(notify);
        return TWRC_SUCCESS;
    }
    if (dat == DAT_PARENT && msg == MSG_CLOSEDSM) {
        if (!opened || fail_close || tw_manager_open_sources())
            return fail(TWCC_SEQERROR);
        opened = false;
        parent = nullptr;
        tw_dsm_install(nullptr);
        return TWRC_SUCCESS;
    }
    if (dat != DAT_IDENTITY)
        return fail(TWCC_BADPROTOCOL);
    if (!opened)
        return fail(TWCC_SEQERROR);
    if (!data)
        return fail(TWCC_BADVALUE);
    TW_IDENTITY *id = (TW_IDENTITY *)data;
    switch (msg) {
    case MSG_GETFIRST:
        cursor = 0;
        [[fallthrough]];
    case MSG_GETNEXT:
        if (cursor >= sources.size())
            return TWRC_ENDOFLIST;
        *id = sources[cursor++].identity;
        return TWRC_SUCCESS;
    case MSG_USERSELECT: {
        if (sources.empty())
            return fail(TWCC_NODS);
        // Without a scripted answer the first source is chosen. A script serves one selection:
        // after tw_manager_select(5) with two sources the first call gives TWRC_CANCEL, the next
        // picks source 0.
        int answer = select_answer == -2 ? 0 : select_answer;
        select_answer = -2;
        if (answer < 0 || (size_t)answer >= sources.size())
            return TWRC_CANCEL;
        *id = sources[(size_t)answer].identity;
        return TWRC_SUCCESS;
    }
    case MSG_OPENDS: {
        std::string want = record_text(id->ProductName);
        source *s = nullptr;
        // Opening goes by product name, with case significant, and an empty name takes the first
        // source; closing goes by Id instead.
        for (source &c : sources)
            if (want.empty() || record_text(c.identity.ProductName) == want) {
                s = &c;
                break;
            }
        if (!s || !s->entry)
            return fail(TWCC_NODS);
        if (s->open)
            return fail(TWCC_MAXCONNECTIONS);
        *id = s->identity;
        return open_or_close(g, s, origin, msg, id);
    }
    case MSG_CLOSEDS: {
        source *s = by_id(id->Id);
        if (!s || !s->open)
            return fail(TWCC_BADDEST);
        return open_or_close(g, s, origin, msg, id);
    }
    }
    return fail(TWCC_BADPROTOCOL);
}

// A triplet for an open source; an event passed to a source that does not take it carries the
// source's notification, if one waits.
TW_UINT16 source_triplet(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                         TW_MEMREF data)
{
    // Copied out under the lock and called without it, so that the source can send notifications
    // from another thread meanwhile.
    DSENTRYPROC entry;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        source *s = by_id(dest->Id);
        if (!opened || !s || !s->open)
            return fail(TWCC_BADDEST);
        entry = s->entry;
    }
    TW_UINT16 rc = entry(origin, dg, dat, msg, data);
    // For example, after notify stored MSG_XFERREADY, an event the source declines comes back as
    // TWRC_DSEVENT with TWMessage set to MSG_XFERREADY. If the source takes the event itself, the
    // notification waits for a later one.
    if (dg == DG_CONTROL && dat == DAT_EVENT && msg == MSG_PROCESSEVENT && rc != TWRC_DSEVENT && data) {
        std::lock_guard<std::recursive_mutex> g(lock);
        source *s = by_id(dest->Id);
        if (s && s->pending) {
            ((TW_EVENT *)data)->TWMessage = s->pending;
            s->pending = 0;
            rc = TWRC_DSEVENT;
        }
    }
    return rc;
}

} // namespace

void tw_manager_set_installed(int on)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    installed = on != 0;
}

int tw_manager_library_exists(const char *name)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return installed && name && strcasecmp(name, "TWAIN_32.DLL") == 0;
}

HMODULE tw_manager_load(const char *name)
{
    if (!tw_manager_library_exists(name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(lock);
    // Every load returns the same handle; the count lets tw_manager_free refuse more frees than
    // loads.
    loaded++;
    return (HMODULE)&library_token;
}

void *tw_manager_proc(HMODULE library, const char *name)
{
    if (library != (HMODULE)&library_token || !name || strcmp(name, "DSM_Entry") != 0)
        return nullptr;
    return (void *)&DSM_Entry;
}

BOOL tw_manager_free(HMODULE library)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    if (library != (HMODULE)&library_token || loaded == 0)
        return FALSE;
    loaded--;
    return TRUE;
}

TW_UINT16 DSM_Entry(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                    TW_MEMREF data)
{
    TW_UINT16 rc;
    if (!origin) {
        std::lock_guard<std::recursive_mutex> g(lock);
        rc = fail(TWCC_BADVALUE);
    } else {
        // A null destination addresses the manager itself, any other a source.
        rc = dest ? source_triplet(origin, dest, dg, dat, msg, data) : manager_triplet(origin, dg, dat, msg, data);
    }
    std::lock_guard<std::recursive_mutex> g(lock);
    // Calls are noted once they finish, so one made from inside a source's entry precedes the call
    // that led to it. The limit bounds memory; later calls still run but go unrecorded.
    if (calls.size() < 100000)
        calls.push_back({dg, dat, msg, rc});
    return rc;
}

void tw_manager_add_source(const TW_IDENTITY &identity, DSENTRYPROC entry)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    source s{identity, entry, false, 0};
    // The caller's Id is overwritten: the third source added gets 3.
    s.identity.Id = (TW_UINT32)sources.size() + 1;
    sources.push_back(s);
}

// Leaves the installed flag and the load count alone, so library handles stay valid across a
// clear.
void tw_manager_clear(void)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    sources.clear();
    calls.clear();
    // Only an open manager has put notify in place; when closed, another installed entry, such as
    // the recording one, is kept.
    if (opened)
        tw_dsm_install(nullptr);
    opened = false;
    parent = nullptr;
    condition = TWCC_SUCCESS;
    cursor = 0;
    select_answer = -2;
    fail_close = false;
}

void tw_manager_select(int index)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    // Every negative index becomes -1, a cancel, so that -2 can't be mistaken for no script.
    select_answer = index < 0 ? -1 : index;
}

int tw_manager_is_open(void)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return opened;
}

int tw_manager_open_sources(void)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    int n = 0;
    for (const source &s : sources)
        n += s.open;
    return n;
}

void tw_manager_fail_close(int on)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    fail_close = on != 0;
}

// Returns a copy, which the caller can read without the lock while further calls are recorded.
std::vector<tw_manager_call> tw_manager_calls(void)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return calls;
}
