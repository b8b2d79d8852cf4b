// The stack of numbered graphics states, copy-on-write, and the state-0 converter cache.
//
// Invariants: a state's refcount equals the number of slots over all levels that point to it;
// every state reachable from the stack holds exactly one reference on its converter, font and
// tiles, and owns its dash array.  State 0 of the top level is the current state.
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gc_private.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/paint.h"

// Links levels through their saved pointers; each level is an array of pointers to counted states.
// A push copies the pointers and raises the counts, and a shared state 0 is split off later, when
// gc_make_writable puts a duplicate into its slot. Caches in gcg and the paint module derive from
// state 0, so a change that gives slot 0 other contents must drop them. gc_init has to succeed
// before gc_stack_set or gc_stack_grow can, whereas gc_stack_push without a stack does nothing and
// returns 1.
gc_globals gcg;

// ---- states ----

void gc_release(gc_state *s)
{
    if (!s || --s->refcount > 0)
        return;
    lib_free(s->dash);
    if (s->colour_converter)
        csc_release(s->colour_converter);
    gc_font_release(s->font);
    if (s->colour_kind == GC_TILE)
        gc_tile_release(s->colour.tile);
    if (s->opacity_kind == GC_TILE)
        gc_tile_release(s->opacity.tile);
    lib_free(s);
}

// A byte copy that takes its own references: the dash array is duplicated, the converter, the
// font and the tiles gain one reference each.  Returns null after out of memory.
gc_state *gc_duplicate(const gc_state *s)
{
    gc_state *n = (gc_state *)lib_alloc_or_fail(sizeof *n);
    if (!n)
        return nullptr;
    *n = *s;
    n->refcount = 1;
    if (s->dash_count > 0 && s->dash) {
        n->dash = (f32 *)lib_alloc_or_fail(4u * (u32)s->dash_count);
        // The byte copy still points to the source's converter, font and tiles without having
        // counted them, so the bare record is freed; gc_release would give up references that
        // belong to s.
        if (!n->dash) {
            lib_free(n);
            return nullptr;
        }
        memcpy(n->dash, s->dash, 4u * (u32)s->dash_count);
    } else {
        n->dash = nullptr;
    }
    if (n->colour_converter)
        csc_retain(n->colour_converter);
    gc_font_retain(n->font);
    if (n->colour_kind == GC_TILE)
        gc_tile_retain(n->colour.tile);
    if (n->opacity_kind == GC_TILE)
        gc_tile_retain(n->opacity.tile);
    return n;
}

// A count of 1 means this slot is the sole holder and the state may be changed in place. At 2, the
// slot gets a duplicate with count 1 and the old state falls to 1. The caches stay valid because
// the duplicate has equal values.
int gc_copy_on_write(gc_state **slot)
{
    gc_state *s = *slot;
    if (!s || s->refcount <= 1)
        return 1;
    gc_state *n = gc_duplicate(s);
    if (!n)
        return 0;
    s->refcount--;
    *slot = n;
    return 1;
}

// A pointer taken from gc_current before this call may afterwards refer to a state held by other
// slots, so fetch it again. A missing state 0 gives 0 without raising an error.
int gc_make_writable(void)
{
    if (!gcg.stack || gcg.stack->count < 1 || !gcg.stack->slots[0])
        return 0;
    return gc_copy_on_write(&gcg.stack->slots[0]);
}

gc_state *gc_current(void)
{
    return gcg.stack && gcg.stack->count > 0 ? gcg.stack->slots[0] : nullptr;
}

// ---- levels ----

static gc_stack *new_level(i32 count)
{
    gc_stack *l = (gc_stack *)lib_alloc_or_fail(sizeof *l);
    if (!l)
        return nullptr;
    l->slots = (gc_state **)lib_calloc(count > 0 ? (u32)count : 1, sizeof(gc_state *));
    if (!l->slots) {
        lib_free(l);
        return err_no_memory(), nullptr;
    }
    l->count = count;
    l->saved = nullptr;
    return l;
}

static void free_level(gc_stack *l)
{
    for (i32 i = 0; i < l->count; i++)
        gc_release(l->slots[i]);
    lib_free(l->slots);
    lib_free(l);
}

int gc_state_number_ok(i32 n)
{
    if (n >= 0 && n < GC_MAX_STATES)
        return 1;
    return err_issue_sd(ERR_GC_RANGE, "state number", n), 0;
}

// Makes slots 0 to n - 1 exist in the top level: growing from 1 to 4 adds null slots 1 to 3. The
// array can move, so addresses from gc_stack_slot must not be kept across this.
int gc_stack_grow(i32 n)
{
    if (!gcg.stack)
        return 0;
    if (n <= gcg.stack->count)
        return 1;
    if (!gc_state_number_ok(n - 1))
        return 0;
    gc_state **s = (gc_state **)lib_realloc(gcg.stack->slots, (u32)n * (u32)sizeof(gc_state *));
    if (!s)
        return err_no_memory(), 0;
    for (i32 i = gcg.stack->count; i < n; i++)
        s[i] = nullptr;
    gcg.stack->slots = s;
    gcg.stack->count = n;
    return 1;
}

i32 gc_stack_count(void) { return gcg.stack ? gcg.stack->count : 0; }

int gc_stack_depth(void)
{
    int d = 0;
    for (gc_stack *l = gcg.stack; l && l->saved; l = l->saved)
        d++;
    return d;
}

gc_state **gc_stack_slot(i32 n)
{
    if (!gcg.stack || n < 0 || n >= gcg.stack->count)
        return nullptr;
    return &gcg.stack->slots[n];
}

void gc_drop_all_caches(void)
{
    gc_drop_paint_cache();
    gc_drop_line_style_cache();
    gc_drop_converter_cache();
}

int gc_stack_set(i32 n, gc_state *s)
{
    if (!gc_state_number_ok(n) || !gc_stack_grow(n + 1))
        return 0;
    gc_state **slot = &gcg.stack->slots[n];
    if (*slot == s)
        return 1;
    if (s)
        s->refcount++;
    gc_release(*slot);
    *slot = s;
    if (n == 0)
        gc_drop_all_caches();
    return 1;
}

int gc_stack_push(void)
{
    if (!gcg.stack)
        return 1;
    gc_stack *l = new_level(gcg.stack->count);
    if (!l)
        return 0;
    // State 0 is still the same state after the push, so the caches are kept, unlike in
    // gc_stack_pop.
    for (i32 i = 0; i < l->count; i++)
        if ((l->slots[i] = gcg.stack->slots[i]))
            l->slots[i]->refcount++;
    l->saved = gcg.stack;
    gcg.stack = l;
    return 1;
}

int gc_stack_pop(void)
{
    if (!gcg.stack || !gcg.stack->saved)
        return err_fail(ERR_GC_RESTORE_AT_BASE);
    gc_stack *top = gcg.stack;
    gcg.stack = top->saved;
    free_level(top);
    gc_drop_all_caches();
    return 1;
}

void gc_stack_clear(void)
{
    if (!gcg.stack)
        return;
    for (i32 i = 1; i < gcg.stack->count; i++) {
        gc_release(gcg.stack->slots[i]);
        gcg.stack->slots[i] = nullptr;
    }
    if (gcg.stack->count > 1)
        gcg.stack->count = 1;
}

// ---- life of the stack ----

int gc_init(const f64 default_matrix[6], typeface_list *standard_font)
{
    int at_base, mtx_at_base;
    gc_stack_reset(&at_base, &mtx_at_base);
    gc_stack *l = new_level(1);
    gc_state *s = l ? (gc_state *)lib_calloc_or_fail(1, sizeof *s) : nullptr;
    // s is in no slot yet, so free_level would miss it and it is freed here separately.
    if (!s || !mtx_stack_init(default_matrix)) {
        lib_free(s);
        if (l)
            free_level(l);
        gc_font_release(standard_font);
        return 0;
    }
    s->refcount = 1;
    l->slots[0] = s;
    gcg.stack = l;
    gcg.standard_font = standard_font;
    // Must precede gc_set_default, which copies this colour into the state.
    gc_default_colour_from_render_space();
    // The state needs its own reference beside the one in gcg. gc_set_default swaps this one for
    // another on the same font, so the balance holds.
    gc_font_retain(standard_font);
    s->font = standard_font;
    return gc_set_default(0);
}

// The flags are read before the levels are freed, because an emptied stack would count as being at
// its base.
void gc_stack_reset(int *at_base, int *matrix_at_base)
{
    *at_base = !gcg.stack || !gcg.stack->saved;
    *matrix_at_base = mtx_stack_at_base();
    while (gcg.stack) {
        gc_stack *l = gcg.stack;
        gcg.stack = l->saved;
        free_level(l);
    }
    mtx_stack_free();
    gc_drop_all_caches();
    gc_font_release(gcg.standard_font);
    gcg.standard_font = nullptr;
}

// ---- tiles draw under stacks of their own ----

int gc_stacks_stash(gc_stash *saved, const f64 default_matrix[6])
{
    gc_drop_all_caches();
    *saved = {gcg.stack, mtx_stack_detach(), gcg.standard_font, gcg.default_colour};
    // gc_init starts with a reset, which would otherwise free the levels and the font reference
    // that the stash now holds.
    gcg.stack = nullptr;
    gcg.standard_font = nullptr;
    gc_font_retain(saved->standard_font);  // the tile's stack takes its own
    if (gc_init(default_matrix, saved->standard_font))
        return 1;
    gc_stacks_unstash(saved);
    return 0;
}

// The reset comes first, while gcg still describes the tile's stack; after the assignments it
// would free the restored one. The default colour is put back because gc_init computed it anew.
void gc_stacks_unstash(gc_stash *saved)
{
    int at_base, mtx_at_base;
    gc_stack_reset(&at_base, &mtx_at_base);
    gcg.stack = saved->stack;
    gcg.standard_font = saved->standard_font;
    gcg.default_colour = saved->default_colour;
    mtx_stack_attach(saved->matrices);
    *saved = {};
}

// ---- the to-render converter cache of state 0 ----

void gc_drop_converter_cache(void)
{
    if (gcg.render_converter)
        csc_release(gcg.render_converter);
    if (gcg.render_key_converter)
        csc_release(gcg.render_key_converter);
    gcg.render_converter = nullptr;
    gcg.render_key_converter = nullptr;
    gcg.render_key_space = -1;
}

// The result is borrowed: the cache keeps the reference, so callers must not release it, and it
// lasts until the cache is next dropped. A failed build leaves the cache empty and the next call
// tries again.
csc_converter *gc_to_render_converter(i32 space, csc_converter *converter)
{
    if (gcg.render_converter && gcg.render_key_space == space && gcg.render_key_converter == converter)
        return gcg.render_converter;
    gc_drop_converter_cache();
    csc_converter *c = csc_to_render_converter(space, converter);
    if (!c)
        return nullptr;
    // The key is held too: were it freed, a new converter could take its address and be handed
    // this conversion.
    if (converter)
        csc_retain(converter);
    gcg.render_converter = c;
    gcg.render_key_space = space;
    gcg.render_key_converter = converter;
    return c;
}
