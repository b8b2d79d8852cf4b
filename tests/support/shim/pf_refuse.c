/* Loaded with LD_PRELOAD into a program under test: refuses the Nth thread start of the process
 * (PF_REFUSE_THREAD=N, counted from 1) with EAGAIN, as a system out of threads would, and lets
 * every other start through to the real call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

static int started;

int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!real)
        real = (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(RTLD_NEXT,
                                                                                           "pthread_create");
    const char *refuse = getenv("PF_REFUSE_THREAD");
    int n = __atomic_add_fetch(&started, 1, __ATOMIC_SEQ_CST);
    if (refuse && atoi(refuse) == n)
        return EAGAIN;
    return real(t, attr, fn, arg);
}
