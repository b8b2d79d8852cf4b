// Thread starts that fail on demand, as on a system out of memory.  A test program that includes
// this header in one of its files (one only: it defines pthread_create) takes every thread start
// of the process through the definition below: std::thread, CreateThread and the stand-ins' own
// threads alike.  While pf_thread_starts_failing is above 0, each start takes one from it and
// fails with EAGAIN; otherwise the start goes on to the real call.
#pragma once
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

inline std::atomic<int> pf_thread_starts_failing{0};

extern "C" int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    using real_create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static real_create real = (real_create)dlsym(RTLD_NEXT, "pthread_create");
    for (int n = pf_thread_starts_failing.load(); n > 0;)
        if (pf_thread_starts_failing.compare_exchange_weak(n, n - 1))
            return EAGAIN;
    return real(t, attr, fn, arg);
}
