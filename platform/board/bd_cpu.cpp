// The processor's side of a view: a program that holds a view reads and writes the card's
// registers as memory, and every such access must reach the board's accessors so that it has the
// card's side effects (the register part of a view is inaccessible memory).  Also the bus write
// trace that golden tests read.
#include "platform/board/bd_private.h"

#include <cstdio>
#include <cstdlib>

namespace {

bd_board *find_or_die(const volatile void *addr, uint32_t *off)
{
    bd_board *b = bd_view_find((const void *)addr, off);
    if (!b) {
        fprintf(stderr, "board: access at %p lies in no view of a board\n", (const void *)addr);
        abort();
    }
    return b;
}

// A run's two addresses, which must lie in views of one board.
bd_board *find_run_or_die(const volatile void *write, const volatile void *status, uint32_t *off,
                          uint32_t *status_off)
{
    bd_board *b = find_or_die(write, off);
    if (find_or_die(status, status_off) != b) {
        fprintf(stderr, "board: run at %p reads status of another board\n", (const void *)write);
        abort();
    }
    return b;
}

}  // namespace

uint32_t bd_cpu_read32(const volatile void *addr)
{
    uint32_t off;
    bd_board *b = find_or_die(addr, &off);
    return bd_read32(b, off);
}

void bd_cpu_write32(volatile void *addr, uint32_t v)
{
    uint32_t off;
    bd_board *b = find_or_die(addr, &off);
    bd_write32(b, off, v);
}

uint32_t bd_cpu_clock_run(volatile void *clock, const volatile void *status, uint32_t mask, const uint8_t *bytes,
                          uint32_t n)
{
    uint32_t off, status_off;
    bd_board *b = find_run_or_die(clock, status, &off, &status_off);
    return bd_clock_run(b, off, status_off, mask, bytes, n);
}

uint32_t bd_cpu_port_run(volatile void *port, const volatile void *status, const bd_port_bits *bits,
                         const uint8_t *bytes, uint32_t n)
{
    uint32_t off, status_off;
    bd_board *b = find_run_or_die(port, status, &off, &status_off);
    return bd_port_run(b, off, status_off, bits, bytes, n);
}

uint8_t bd_cpu_read8(const volatile void *addr)
{
    uint32_t off;
    bd_board *b = find_or_die(addr, &off);
    return bd_read8(b, off);
}

void bd_cpu_write8(volatile void *addr, uint8_t v)
{
    uint32_t off;
    bd_board *b = find_or_die(addr, &off);
    bd_write8(b, off, v);
}

void bd_set_trace(bd_board *b, bd_trace_fn fn, void *ctx)
{
    bd_guard g(b);
    b->trace = fn;
    b->trace_ctx = ctx;
    bd_fast_refresh_l(b);   // a traced board takes every access the full way
}
