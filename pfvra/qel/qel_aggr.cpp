// Aggregates: struct, array and set.
//
// Structs and sets are open-addressed tables probing downward (wrapping) from a home slot made
// from the key's serial (qel_slot_home).  They grow to 2n + 1 slots when the count reaches
// n - n/5, so at least one slot in five stays empty and every probe ends.  Removal moves later
// members of the probe chain back into the gap.
#include "pfvra/qel/qel_priv.h"

u32 qel_scope_version = 1;

namespace {

u32 prev(u32 i, u32 n) { return i ? i - 1 : n - 1; }

// Members ahead of the one at hand that marking and growing ask the memory for early: the
// members of a large table lie anywhere in the heap, and reading them one at a time would wait
// out the memory's latency for each.  Asking for a line that is not an object costs nothing.
constexpr u32 MARK_AHEAD = 8;
u32 home(const qel_obj *k, u32 n) { return qel_slot_home(k, n); }

// ---- open-addressed tables shared by struct (key, value slots) and set (member slots)

inline qel_obj *key_of(const qel_slot &t) { return t.key; }
inline qel_obj *key_of(qel_obj *m) { return m; }

// Own slot index of key, or the empty slot where it would go.
template <class T>
u32 table_probe(const T *slots, u32 n, const qel_obj *key)
{
    u32 i = home(key, n);
    while (key_of(slots[i]) && key_of(slots[i]) != key)
        i = prev(i, n);
    return i;
}

// Rehashes into a new table of n slots; the old table is kept when memory runs out.
template <class T>
qel_rc table_resize(T **slots, u32 *nslots, u32 n)
{
    T *t = (T *)qel_alloc((size_t)n * sizeof(T));
    if (!t)
        return qel_rc::fail;
    memset((void *)t, 0, (size_t)n * sizeof(T));
    // Each key is read for its home and lands anywhere in the new table: both are asked for
    // ahead, the key twice as far ahead as its home slot, whose place needs the key.
    const T *from = *slots;
    const u32 old_n = *nslots;
    for (u32 i = 0; i < old_n; i++) {
        if (i + 2 * MARK_AHEAD < old_n)
            __builtin_prefetch(key_of(from[i + 2 * MARK_AHEAD]));
        if (i + MARK_AHEAD < old_n && key_of(from[i + MARK_AHEAD]))
            __builtin_prefetch(&t[home(key_of(from[i + MARK_AHEAD]), n)], 1);
        if (key_of(from[i]))
            t[table_probe(t, n, key_of(from[i]))] = from[i];
    }
    qel_free(*slots);
    *slots = t;
    *nslots = n;
    return qel_rc::ok;
}

// Empties slot i and moves later members of its probe chain (downward, wrapping) into the gap.
template <class T>
void table_remove(T *slots, u32 n, u32 i)
{
    u32 gap = i;
    slots[i] = T{};
    for (u32 k = prev(i, n); key_of(slots[k]); k = prev(k, n)) {
        u32 h = home(key_of(slots[k]), n);
        if ((h + n - gap) % n < (h + n - k) % n) {
            slots[gap] = slots[k];
            slots[k] = T{};
            gap = k;
        }
    }
}

// A new table of the same size holding the same entries (for copies).
template <class T>
qel_rc table_clone(T **slots, u32 *nslots, const T *from, u32 n)
{
    if (*nslots != n) {
        T *t = (T *)qel_alloc((size_t)n * sizeof(T));
        if (!t)
            return qel_rc::fail;
        qel_free(*slots);
        *slots = t;
        *nslots = n;
    }
    memcpy((void *)*slots, from, (size_t)n * sizeof(T));
    return qel_rc::ok;
}

// ---- struct

u32 struct_probe(const qel_struct *s, const qel_obj *key) { return table_probe(s->slots, s->nslots, key); }
qel_rc struct_resize(qel_struct *s, u32 n) { return table_resize(&s->slots, &s->nslots, n); }
// Taking a key out moves others of its chain: name caches that trust a slot while the scope
// version holds must see it.
void struct_remove_slot(qel_struct *s, u32 i)
{
    table_remove(s->slots, s->nslots, i);
    s->count--;
    qel_scope_version++;
}

int cache_hit(qel_obj *key, const qel_struct *s)
{
    if (key->tcode != QEL_T_STRING)
        return -1;
    qel_string *k = (qel_string *)key;
    if (k->cache_version != qel_scope_version || k->cache_struct != s || k->cache_slot >= s->nslots ||
        s->slots[k->cache_slot].key != key)
        return -1;
    return (int)k->cache_slot;
}

u32 struct_mark(qel_obj *o)
{
    qel_struct *s = (qel_struct *)o;
    qel_mark_push(s->super);
    for (u32 i = 0; i < s->nslots; i++) {
        if (i + MARK_AHEAD < s->nslots) {
            __builtin_prefetch(s->slots[i + MARK_AHEAD].key);
            __builtin_prefetch(s->slots[i + MARK_AHEAD].value);
        }
        qel_mark_push(s->slots[i].key);
        qel_mark_push(s->slots[i].value);
    }
    return (u32)sizeof(qel_struct) + s->nslots * (u32)sizeof(qel_slot);
}

void struct_free(qel_obj *o)
{
    qel_free(((qel_struct *)o)->slots);
    qel_obj_free(o);
}

// A slot may hold its variable's own int, which is not the atom of its value (see QEL_F_OWNED):
// ints are hashed and compared by value, which for atoms is the same as by identity.
u32 slot_value_id(const qel_obj *v)
{
    return v && v->tcode == QEL_T_INT ? (u32)((const qel_int *)v)->value * 2654435761u : (u32)qel_obj_id(v);
}
bool same_slot_value(const qel_obj *a, const qel_obj *b)
{
    return a == b || (a && b && a->tcode == QEL_T_INT && b->tcode == QEL_T_INT &&
                      ((const qel_int *)a)->value == ((const qel_int *)b)->value);
}

// Order-independent over the whole table so that equal structs hash alike.
u32 struct_hash(const qel_obj *o)
{
    const qel_struct *s = (const qel_struct *)o;
    u32 a = 0, b = 0;
    for (u32 i = 0; i < s->nslots; i++) {
        if (!s->slots[i].key)
            continue;
        a += (u32)qel_obj_id(s->slots[i].key);
        b += slot_value_id(s->slots[i].value);
    }
    return a * 858378967u + b * 237045793u + 407393009u;
}

int struct_cmp(const qel_obj *x, const qel_obj *y)
{
    const qel_struct *a = (const qel_struct *)x, *b = (const qel_struct *)y;
    if (a->count != b->count || a->super != b->super)
        return 1;
    for (u32 i = 0; i < a->nslots; i++) {
        if (!a->slots[i].key)
            continue;
        const qel_slot &t = b->slots[struct_probe(b, a->slots[i].key)];
        if (!t.key || !same_slot_value(t.value, a->slots[i].value))
            return 1;
    }
    return 0;
}

qel_obj *struct_copy(qel_obj *o)
{
    qel_struct *s = (qel_struct *)o;
    // The copy's table is made at the original's size at once (a call's autos are copied on
    // every call), not at the default size first.
    qel_struct *c = (qel_struct *)qel_new_record(sizeof(qel_struct), QEL_T_STRUCT, &qel_struct_type);
    if (!c)
        return nullptr;
    c->super = s->super;
    if (table_clone(&c->slots, &c->nslots, s->slots, s->nslots) != qel_rc::ok) {
        qel_unref(c);
        return nullptr;
    }
    c->count = s->count;
    c->keys_of = s;
    c->keys_version = qel_scope_version;
    qel_names_watch(c);
    qel_names_watch(s);
    // The copy holds every value too: none stays a single variable's own int.
    for (u32 i = 0; i < c->nslots; i++)
        if (c->slots[i].key)
            c->slots[i].value = qel_shared(c->slots[i].value);
    return c;
}

// A missing key is added to s itself; the table grows after the store so that the new pair is
// reachable if growing collects.  If it cannot grow the pair is taken out again.
qel_rc struct_add(qel_struct *s, qel_obj *key, qel_obj *value)
{
    u32 i = struct_probe(s, key);
    s->slots[i] = qel_slot{key, value};
    s->count++;
    if (s->flags & (QEL_F_NAMED | QEL_F_STATIC))
        qel_scope_version++;
    if (s->count < s->nslots - s->nslots / 5)
        return qel_rc::ok;
    if (s->nslots > QEL_MAX_ELEMS || struct_resize(s, s->nslots * 2 + 1) != qel_rc::ok) {
        struct_remove_slot(s, struct_probe(s, key));
        return qel_no_memory();
    }
    return qel_rc::ok;
}

qel_rc struct_assign(qel_obj *o, qel_obj *key, qel_obj *value)
{
    qel_struct *s = (qel_struct *)o;
    if (s->flags & QEL_F_ATOM)
        return qel_fail("attempt to write on constant struct");
    int c = cache_hit(key, s);
    if (c >= 0) {
        s->slots[c].value = value;
        return qel_rc::ok;
    }
    u32 hops = 0;
    for (qel_struct *t = s; t && hops < QEL_MAX_ELEMS; t = t->super, hops++) {
        if (t != s && (t->flags & QEL_F_ATOM))
            continue;
        u32 i = struct_probe(t, key);
        if (t->slots[i].key) {
            t->slots[i].value = value;
            return qel_rc::ok;
        }
    }
    return struct_add(s, key, value);
}

qel_obj *struct_fetch(qel_obj *o, qel_obj *key)
{
    qel_struct *s = (qel_struct *)o;
    int c = cache_hit(key, s);
    if (c >= 0)
        return qel_ref(qel_shared(s->slots[c].value));
    qel_struct *found;
    qel_slot *slot = qel_struct_lookup(s, key, &found);
    return qel_ref(slot->key ? slot->value : qel_null);
}

// ---- array

u32 array_mark(qel_obj *o)
{
    qel_array *a = (qel_array *)o;
    for (u32 i = 0; i < a->len; i++) {
        if (i + MARK_AHEAD < a->len)
            __builtin_prefetch(a->elems[i + MARK_AHEAD]);
        qel_mark_push(a->elems[i]);
    }
    return (u32)sizeof(qel_array) + a->cap * (u32)sizeof(qel_obj *);
}

void array_free(qel_obj *o)
{
    qel_xcode_free((qel_array *)o);
    qel_free(((qel_array *)o)->elems);
    qel_obj_free(o);
}

const u32 array_mult[5] = {35117, 47389, 45893, 9551, 26597};

u32 array_hash(const qel_obj *o)
{
    const qel_array *a = (const qel_array *)o;
    u32 h = 804624649u;
    for (u32 i = 0; i < a->len; i++)
        h += (u32)qel_obj_id(a->elems[i]) * array_mult[i % 5];
    return h;
}

int array_cmp(const qel_obj *x, const qel_obj *y)
{
    const qel_array *a = (const qel_array *)x, *b = (const qel_array *)y;
    return a->len != b->len || (a->len && memcmp(a->elems, b->elems, a->len * sizeof(qel_obj *)));
}

qel_obj *array_copy(qel_obj *o)
{
    qel_array *a = (qel_array *)o;
    qel_array *c = (qel_array *)qel_new_array();
    if (!c)
        return nullptr;
    if (a->len && qel_array_push_room(c, a->len) != qel_rc::ok) {
        qel_unref(c);
        return nullptr;
    }
    if (a->len)
        memcpy(c->elems, a->elems, a->len * sizeof(qel_obj *));
    c->len = a->len;
    return c;
}

qel_rc array_assign(qel_obj *o, qel_obj *key, qel_obj *value)
{
    qel_array *a = (qel_array *)o;
    i32 k;
    if (!qel_int_key(key, &k))
        return qel_fail_set(o, key, value);
    if (a->flags & QEL_F_ATOM)
        return qel_fail("attempt to write on constant array");
    if (k < 0)
        return qel_fail("attempt to write at array index %d\n", (int)k);
    if ((u32)k >= a->len && qel_array_extend(a, (u32)k) != qel_rc::ok)
        return qel_rc::fail;
    a->elems[k] = value;
    qel_xcode_stale(a);
    return qel_rc::ok;
}

qel_obj *array_fetch(qel_obj *o, qel_obj *key)
{
    qel_array *a = (qel_array *)o;
    i32 k;
    if (!qel_int_key(key, &k))
        return qel_fail_read(o, key);
    return qel_ref(k >= 0 && (u32)k < a->len ? a->elems[k] : qel_null);
}

// ---- set

u32 set_probe(const qel_set *s, const qel_obj *m) { return table_probe(s->slots, s->nslots, m); }
qel_rc set_resize(qel_set *s, u32 n) { return table_resize(&s->slots, &s->nslots, n); }
void set_remove_slot(qel_set *s, u32 i)
{
    table_remove(s->slots, s->nslots, i);
    s->count--;
}

u32 set_mark(qel_obj *o)
{
    qel_set *s = (qel_set *)o;
    for (u32 i = 0; i < s->nslots; i++)
        qel_mark_push(s->slots[i]);
    return (u32)sizeof(qel_set) + s->nslots * (u32)sizeof(qel_obj *);
}

void set_free(qel_obj *o)
{
    qel_free(((qel_set *)o)->slots);
    qel_obj_free(o);
}

u32 set_hash(const qel_obj *o)
{
    const qel_set *s = (const qel_set *)o;
    u32 a = 0;
    for (u32 i = 0; i < s->nslots; i++)
        if (s->slots[i])
            a += (u32)qel_obj_id(s->slots[i]);
    return a * 249512633u + 7070389u;
}

int set_cmp(const qel_obj *x, const qel_obj *y)
{
    const qel_set *a = (const qel_set *)x, *b = (const qel_set *)y;
    if (a->count != b->count)
        return 1;
    for (u32 i = 0; i < a->nslots; i++)
        if (a->slots[i] && !b->slots[set_probe(b, a->slots[i])])
            return 1;
    return 0;
}

qel_obj *set_copy(qel_obj *o)
{
    qel_set *s = (qel_set *)o;
    qel_set *c = (qel_set *)qel_new_set();
    if (!c)
        return nullptr;
    if (table_clone(&c->slots, &c->nslots, s->slots, s->nslots) != qel_rc::ok) {
        qel_unref(c);
        return nullptr;
    }
    c->count = s->count;
    return c;
}

int removes(const qel_obj *v)
{
    return v == qel_null || (v->tcode == QEL_T_INT && ((const qel_int *)v)->value == 0);
}

qel_rc set_assign(qel_obj *o, qel_obj *member, qel_obj *value)
{
    qel_set *s = (qel_set *)o;
    if (s->flags & QEL_F_ATOM)
        return qel_fail("attempt to modify an atomic set");
    u32 i = set_probe(s, member);
    if (removes(value)) {
        if (s->slots[i])
            set_remove_slot(s, i);
        return qel_rc::ok;
    }
    if (s->slots[i])
        return qel_rc::ok;
    s->slots[i] = member;
    s->count++;
    if (s->count < s->nslots - s->nslots / 5)
        return qel_rc::ok;
    if (s->nslots > QEL_MAX_ELEMS || set_resize(s, s->nslots * 2 + 1) != qel_rc::ok) {
        set_remove_slot(s, set_probe(s, member));
        return qel_no_memory();
    }
    return qel_rc::ok;
}

qel_obj *set_fetch(qel_obj *o, qel_obj *member)
{
    qel_set *s = (qel_set *)o;
    return qel_ref(s->slots[set_probe(s, member)] ? qel_one : qel_null);
}

}  // namespace

const qel_type qel_struct_type = {struct_mark, struct_free, struct_hash, struct_cmp,
                                  struct_copy, struct_assign, struct_fetch, "struct"};
const qel_type qel_array_type = {array_mark, array_free, array_hash, array_cmp,
                                 array_copy, array_assign, array_fetch, "array"};
const qel_type qel_set_type = {set_mark, set_free, set_hash, set_cmp,
                               set_copy, set_assign, set_fetch, "set"};

// ---- constructors and calls

qel_obj *qel_new_struct(void)
{
    qel_struct *s = (qel_struct *)qel_new_record(sizeof(qel_struct), QEL_T_STRUCT, &qel_struct_type);
    if (!s)
        return nullptr;
    s->nslots = 0;
    if (struct_resize(s, 3) != qel_rc::ok) {  // s holds a reference: safe if this collects
        qel_unref(s);
        return nullptr;
    }
    return s;
}

qel_obj *qel_new_array(void)
{
    return qel_new_record(sizeof(qel_array), QEL_T_ARRAY, &qel_array_type);
}

qel_obj *qel_new_set(void)
{
    qel_set *s = (qel_set *)qel_new_record(sizeof(qel_set), QEL_T_SET, &qel_set_type);
    if (!s)
        return nullptr;
    if (set_resize(s, 5) != qel_rc::ok) {
        qel_unref(s);
        return nullptr;
    }
    return s;
}

qel_slot *qel_struct_find(qel_struct *s, qel_obj *key, qel_struct **found)
{
    u32 hops = 0;
    for (qel_struct *t = s; t && hops < QEL_MAX_ELEMS; t = t->super, hops++) {
        u32 i = struct_probe(t, key);
        if (t->slots[i].key) {
            *found = t;
            return &t->slots[i];
        }
    }
    *found = s;
    return &s->slots[struct_probe(s, key)];
}

qel_slot *qel_struct_lookup(qel_struct *s, qel_obj *key, qel_struct **found)
{
    qel_slot *slot = qel_struct_find(s, key, found);
    if (slot->key)
        slot->value = qel_shared(slot->value);  // the caller may keep the value
    return slot;
}

qel_rc qel_struct_unassign(qel_struct *s, qel_obj *key)
{
    if (s->flags & QEL_F_ATOM)
        return qel_fail("attempt to write on constant struct");
    u32 i = struct_probe(s, key);
    if (s->slots[i].key)
        struct_remove_slot(s, i);
    return qel_rc::ok;
}

int qel_struct_next(const qel_struct *s, u32 *pos, qel_obj **key, qel_obj **value)
{
    while (*pos < s->nslots) {
        const qel_slot &t = s->slots[(*pos)++];
        if (t.key) {
            *key = t.key;
            *value = qel_shared(t.value);
            return 1;
        }
    }
    return 0;
}

int qel_set_next(const qel_set *s, u32 *pos, qel_obj **member)
{
    while (*pos < s->nslots) {
        qel_obj *m = s->slots[(*pos)++];
        if (m) {
            *member = m;
            return 1;
        }
    }
    return 0;
}

qel_rc qel_array_push_room(qel_array *a, u32 n)
{
    if (a->flags & QEL_F_ATOM)
        return qel_fail("attempt to write on constant array");
    if ((u64)a->len + n > QEL_MAX_ELEMS)
        return qel_no_memory();
    if (a->len + n <= a->cap)
        return qel_rc::ok;
    u64 cap = a->elems ? (u64)a->cap * 3 / 2 : (u64)n + 4;
    if (cap < (u64)a->len + n)
        cap = (u64)a->cap + n + 10;
    qel_obj **e = (qel_obj **)qel_alloc(cap * sizeof(qel_obj *));
    if (!e)
        return qel_rc::fail;
    if (a->len)
        memcpy(e, a->elems, a->len * sizeof(qel_obj *));
    qel_free(a->elems);
    a->elems = e;
    a->cap = (u32)cap;
    return qel_rc::ok;
}

qel_rc qel_array_reserve(qel_array *a, u32 n)
{
    if (a->elems || n == 0 || n > QEL_MAX_ELEMS || (a->flags & QEL_F_ATOM))
        return qel_array_push_room(a, n);
    qel_obj **e = (qel_obj **)qel_alloc(n * sizeof(qel_obj *));
    if (!e)
        return qel_rc::fail;
    a->elems = e;
    a->cap = n;
    return qel_rc::ok;
}

qel_rc qel_array_extend(qel_array *a, u32 index)
{
    if (index < a->len)
        return qel_rc::ok;
    if (index >= QEL_MAX_ELEMS)
        return qel_no_memory();
    if (qel_array_push_room(a, index + 1 - a->len) != qel_rc::ok)
        return qel_rc::fail;
    while (a->len <= index)
        a->elems[a->len++] = qel_null;
    return qel_rc::ok;
}

qel_rc qel_array_push(qel_array *a, qel_obj *value)
{
    if (qel_array_push_room(a, 1) != qel_rc::ok)
        return qel_rc::fail;
    a->elems[a->len++] = value;
    return qel_rc::ok;
}
