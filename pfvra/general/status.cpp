// Status registry: the provider table and the cached report, both under one mutex.
#include "pfvra/general/status.h"

#include "pfvra/general/err.h"

#include <cstring>
#include <ctime>
#include <mutex>

namespace {

struct registry {
    std::mutex lock;
    status_provider fns[ST_MAX_PROVIDERS];
    int count;
    bool changing;               // a provider came or went since the last build
    bool built;
    i64 (*clock)(void);
    char text[ST_REPORT_SIZE];
    u32 len;
    i64 time;
    int level;
};

registry reg;

i64 real_clock(void) { return (i64)time(nullptr); }

// Asks each provider in turn while more than 128 bytes of room are left.  A provider's count is
// trusted only as far as the text it really wrote.
void build(int level, i64 now)
{
    int room = ST_REPORT_SIZE;
    char *at = reg.text;
    for (int i = 0; i < reg.count && room > 128; i++) {
        *at = 0;
        int c = reg.fns[i](level, now, at, room);
        if (c <= 0)
            continue;
        int wrote = (int)strnlen(at, (size_t)room - 1);
        if (c > wrote)
            c = wrote;
        at += c;
        room -= c;
    }
    *at = 0;
    reg.len = (u32)(ST_REPORT_SIZE - room);
    reg.time = now;
    reg.level = level;
    reg.built = true;
    reg.changing = false;
}

const char *report_locked(int level)
{
    i64 now = (reg.clock ? reg.clock : real_clock)();
    if (!reg.built || reg.changing || now > reg.time || level != reg.level)
        build(level, now);
    return reg.text;
}

} // namespace

int st_register(status_provider fn)
{
    {
        std::lock_guard<std::mutex> g(reg.lock);
        if (reg.count < ST_MAX_PROVIDERS) {
            reg.fns[reg.count++] = fn;
            reg.changing = true;
            return 1;
        }
    }
    return err_fail(ST_ERR_TABLE_FULL);
}

int st_unregister(status_provider fn)
{
    {
        std::lock_guard<std::mutex> g(reg.lock);
        for (int i = 0; i < reg.count; i++) {
            if (reg.fns[i] != fn)
                continue;
            memmove(&reg.fns[i], &reg.fns[i + 1], sizeof reg.fns[0] * (size_t)(reg.count - i - 1));
            reg.count--;
            reg.changing = true;
            return 1;
        }
    }
    return err_issue_x(ST_ERR_NOT_REGISTERED, (i32)(uintptr_t)fn), 0;
}

void st_reset(void)
{
    std::lock_guard<std::mutex> g(reg.lock);
    reg.count = 0;
    reg.changing = true;
}

int st_count(void)
{
    std::lock_guard<std::mutex> g(reg.lock);
    return reg.count;
}

int st_is_registered(status_provider fn)
{
    std::lock_guard<std::mutex> g(reg.lock);
    for (int i = 0; i < reg.count; i++)
        if (reg.fns[i] == fn)
            return 1;
    return 0;
}

// The shared text may be rebuilt by another thread as soon as the lock goes, so each thread gets
// its own copy, made under the lock.
const char *st_report(int level)
{
    static thread_local char text[ST_REPORT_SIZE];
    st_report_copy(level, text, sizeof text);
    return text;
}

u32 st_report_copy(int level, char *out, u32 size)
{
    std::lock_guard<std::mutex> g(reg.lock);
    report_locked(level);
    if (size) {
        u32 n = reg.len < size - 1 ? reg.len : size - 1;
        memcpy(out, reg.text, n);
        out[n] = 0;
    }
    return reg.len;
}

void st_set_clock(i64 (*now)(void))
{
    std::lock_guard<std::mutex> g(reg.lock);
    reg.clock = now;
    reg.changing = true;
}
