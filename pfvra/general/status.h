// The status registry: modules register providers of status lines; a report asks each provider
// in registration order and joins their lines into one text ("name: fields\n" per line).
//
// Threads: providers are registered and removed by the working thread; reports run on polling
// threads.  One mutex covers the table and the report buffer, and providers are called with it
// held: a provider that was removed is never running or called afterwards, so its module may free
// what it reads once st_unregister has returned.  Providers must not call the registry.
#pragma once
#include "pfvra/base/pf_types.h"

#define ST_MAX_PROVIDERS 64
#define ST_REPORT_SIZE 4097
#define ST_ERR_TABLE_FULL 904003
#define ST_ERR_NOT_REGISTERED 901005

// A provider writes a NUL-terminated text of at most room-1 characters at out and answers the
// number of characters written (0 or less: nothing).  now is the report time in seconds.
typedef int (*status_provider)(int level, i64 now, char *out, int room);

// Registration (working thread)
int st_register(status_provider fn);      // 1; 0 with 904003 when 64 are registered
int st_unregister(status_provider fn);    // 1; 0 with 901005 when fn is not registered
void st_reset(void);                      // forgets every provider
int st_count(void);
int st_is_registered(status_provider fn);

// Reports (any thread).  st_report answers a copy kept per thread, valid until that thread's
// next report; st_report_copy copies into the caller's buffer and answers the full length.  Both
// copy under the lock, so another thread's report never changes a text already handed out.  A
// report reuses the last text when it is asked again within the same second at the same level
// and no provider came or went since.
const char *st_report(int level);
u32 st_report_copy(int level, char *out, u32 size);

// The clock in seconds (tests set their own; null: the real one).
void st_set_clock(i64 (*now)(void));
