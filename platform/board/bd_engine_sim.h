// What the simulated inkjet engines share (bd_inkjet.cpp, bd_wemb.cpp): a test's change to an
// engine made under the board's lock, with the board's follow-up work after it, and the capture
// handed over and cleared.  engine(b) answers the board's engine, or null on another board type.
#pragma once
#include <utility>

#include "platform/board/bd_private.h"

template <class E, class F>
void bd_engine_change(bd_board *b, E *(*engine)(bd_board *), F change)
{
    bd_lock g = bd_lock_access(b);
    if (E *e = engine(b))
        change(*e);
    bd_after(b, g);
}

template <class E>
auto bd_engine_take(bd_board *b, E *(*engine)(bd_board *)) -> decltype(E::cap)
{
    bd_guard g(b);
    E *e = engine(b);
    if (!e)
        return {};
    decltype(E::cap) c = std::move(e->cap);
    e->cap = {};
    return c;
}
