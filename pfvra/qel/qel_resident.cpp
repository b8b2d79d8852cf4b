// Builtin tables defined from resident records.
//
// An interpreter's start defines several hundred builtins, each a func record and (the first
// time its name is seen) a name string, in the order of its tables.  Those records never change:
// a builtin's func holds only its native function and words, and a name is an atom.  So the first
// time a table is defined in a process its records are made once, outside the object list, and
// every later start enters the same records: the names into the atom table, the funcs into their
// scopes.
//
// The later starts see exactly what a definition of fresh records would give: each resident
// carries the serial the fresh record would have had (the serials a table uses follow from the
// serial at its start, checked equal to the recorded one), the serial counter moves on by as
// much, and the scopes are filled in the same order.  A name that was already an atom when the
// table was first defined is looked up again each time.  When anything differs (another serial at
// the start, a name that is an atom now and was not then, or the reverse) the table is defined
// record by record as before.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_priv.h"

namespace {

struct resident_name {
    const char *text;
    qel_string *string;  // the resident atom, or (shared) a probe when the name was an atom before
    bool shared;         // an atom before the table: looked up at each start
    qel_obj *found;      // this start's key (shared names)
};

struct resident_def {
    const char *name;
    qel_native_fn fn;
    const void *word1, *word2;
    u32 name_index;
    qel_func *func;
};

// The slots of one scope the table fills, before and after, when every key and value in them is a
// static object (so the same slots hold the same objects in every interpreter): a later start
// that finds the scope as it was before takes the slots after at once.
struct scope_image {
    bool usable;
    u32 before_count, after_count;
    std::vector<qel_slot> before, after;  // the whole slot tables
};

struct resident_table {
    const void *key;
    u64 serial_base, serial_end;
    u32 owned = 0;  // names made here
    std::vector<resident_def> defs;
    std::vector<resident_name> names;
    bool imaged = false;              // images taken (at the first use)
    std::vector<scope_image> images;  // by scope, in order of first use in defs
    std::vector<u32> scope_of;        // each definition's scope then
    std::vector<const char *> texts;  // a table of names alone: its texts
    std::vector<u32> name_of;         // and the name of each
    ~resident_table()
    {
        for (resident_def &d : defs)
            free(d.func);
        for (resident_name &n : names)
            free(n.string);
    }
};

// Never destroyed: an interpreter still running while the process ends (its stop in a handler
// at exit) may still reach the records.
std::vector<std::unique_ptr<resident_table>> &tables = *new std::vector<std::unique_ptr<resident_table>>;

qel_string *new_resident_string(const char *text, u64 serial)
{
    size_t len = strlen(text);
    qel_string *s = (qel_string *)calloc(1, sizeof(qel_string) + len);
    if (!s)
        return nullptr;
    s->tcode = QEL_T_STRING;
    s->type = &qel_string_type;
    s->serial = serial;
    s->len = (u32)len;
    memcpy(s->text, text, len);
    return s;
}

// Puts a resident record back as it was made: a run may have left references, a name cache or
// (for a func) the atom flag on it.
void pristine_string(qel_string *s, bool atom)
{
    s->flags = (u8)(QEL_F_STATIC | (atom ? QEL_F_ATOM : 0));
    s->nrefs = 1;
    s->cache_struct = nullptr;
    s->cache_slot = 0;
    s->cache_version = 0;
}

void pristine_func(qel_func *f)
{
    f->flags = QEL_F_STATIC | QEL_F_TYPE;
    f->nrefs = 1;
}

bool all_static(const qel_struct *s)
{
    for (u32 i = 0; i < s->nslots; i++)
        if (s->slots[i].key && !(s->slots[i].key->flags & s->slots[i].value->flags & QEL_F_STATIC))
            return false;
    return true;
}

void take_image(const qel_struct *s, u32 *count, std::vector<qel_slot> *slots)
{
    *count = s->count;
    slots->assign(s->slots, s->slots + s->nslots);
}

// The scope as it was before the table when its image was taken: its slots become the ones after.
int image_applies(const scope_image &im, const qel_struct *s)
{
    return im.usable && !(s->flags & QEL_F_ATOM) && s->count == im.before_count &&
           s->nslots == im.before.size() && !memcmp((const void *)s->slots, im.before.data(), s->nslots * sizeof(qel_slot));
}

qel_rc apply_image(const scope_image &im, qel_struct *s)
{
    u32 n = (u32)im.after.size();
    if (s->nslots != n) {
        qel_slot *tab = (qel_slot *)qel_alloc(n * sizeof(qel_slot));
        if (!tab)
            return qel_rc::fail;
        qel_free(s->slots);
        s->slots = tab;
        s->nslots = n;
    }
    memcpy((void *)s->slots, im.after.data(), n * sizeof(qel_slot));
    s->count = im.after_count;
    qel_scope_version++;  // name caches go stale, as with each key added
    return qel_rc::ok;
}

// The name of text in the table being recorded, made (with the next serial when no atom of it
// exists, as a fresh record would take it) when the table has none yet; false when memory runs out.
bool record_name(resident_table *t, const char *text, u64 *serial, u32 *index)
{
    u32 ni = 0;
    while (ni < t->names.size() && strcmp(t->names[ni].text, text) != 0)
        ni++;
    *index = ni;
    if (ni < t->names.size())
        return true;
    qel_string *probe = new_resident_string(text, 0);
    if (!probe)
        return false;
    bool shared = qel_atom_table_find(probe) != nullptr;
    if (!shared) {
        probe->serial = (*serial)++;
        t->owned++;
    }
    t->names.push_back({text, probe, shared, nullptr});
    return true;
}

// Whether the names are as they were when the table was recorded: the serial counter where it
// was, and the same names atoms already (found now as this start's keys).
bool names_fit(resident_table *t)
{
    if (t->serial_base != qel_next_serial)
        return false;
    for (resident_name &nm : t->names) {
        nm.found = qel_atom_table_find(nm.string);
        if ((nm.found != nullptr) != nm.shared)
            return false;
    }
    return true;
}

// Enters the table's own names (as they were made) in the atom table and moves the serial
// counter past the table.
qel_rc enter_names(resident_table *t)
{
    if (!qel_atom_reserve(t->owned))
        return qel_no_memory();
    for (resident_name &nm : t->names)
        if (!nm.shared) {
            pristine_string(nm.string, true);
            if (!qel_resident_enter(nm.string))
                return qel_no_memory();
        }
    qel_next_serial = t->serial_end;
    return qel_rc::ok;
}

// Makes the resident records of a table defined for the first time, from the heap's state now.
// Null when memory runs out (the table is then defined record by record).
resident_table *record_table(const void *key, const qel_builtin_at *defs, u32 n)
{
    std::unique_ptr<resident_table> t(new resident_table);
    t->key = key;
    t->serial_base = qel_next_serial;
    u64 serial = qel_next_serial;
    t->defs.reserve(n);
    bool ok = true;
    for (u32 i = 0; i < n && ok; i++) {
        const qel_builtin_at &d = defs[i];
        qel_func *f = (qel_func *)calloc(1, sizeof(qel_func));
        if (!f) {
            ok = false;
            break;
        }
        f->tcode = QEL_T_OTHER;
        f->type = &qel_func_type;
        f->serial = serial++;
        f->bname = d.name;
        f->fn = d.fn;
        f->word1 = d.word1;
        f->word2 = d.word2;
        pristine_func(f);
        u32 ni;
        if (!record_name(t.get(), d.name, &serial, &ni)) {
            free(f);
            ok = false;
            break;
        }
        t->defs.push_back({d.name, d.fn, d.word1, d.word2, ni, f});
    }
    if (!ok)
        return nullptr;
    t->serial_end = serial;
    tables.push_back(std::move(t));
    return tables.back().get();
}

// Whether the table's records stand for these definitions in the heap as it is now; finds the
// keys of shared names.
bool table_fits(resident_table *t, const qel_builtin_at *defs, u32 n)
{
    if (t->defs.size() != n || t->serial_base != qel_next_serial)
        return false;
    for (u32 i = 0; i < n; i++) {
        const resident_def &r = t->defs[i];
        const qel_builtin_at &d = defs[i];
        if (r.name != d.name || r.fn != d.fn || r.word1 != d.word1 || r.word2 != d.word2)
            return false;
    }
    return names_fit(t);
}

resident_table *find_table(const void *key)
{
    for (auto &rt : tables)
        if (rt->key == key)
            return rt.get();
    return nullptr;
}

}  // namespace

qel_rc qel_define_builtins_at(const void *key, const qel_builtin_at *defs, u32 n)
{
    resident_table *t = find_table(key);
    if (!t)
        t = record_table(key, defs, n);
    if (!t || !table_fits(t, defs, n)) {
        for (u32 i = 0; i < n; i++)
            if (qel_define_builtin(defs[i].scope, defs[i].name, defs[i].fn, defs[i].word1, defs[i].word2) !=
                qel_rc::ok)
                return qel_rc::fail;
        return qel_rc::ok;
    }
    if (enter_names(t) != qel_rc::ok)
        return qel_rc::fail;
    for (resident_def &r : t->defs)
        pristine_func(r.func);
    // A shared name is held while the scopes fill (growing a scope may collect).
    for (resident_name &nm : t->names)
        if (nm.shared)
            qel_ref(nm.found);
    // The scopes in order of first use; a scope found as its image had it is filled at once.
    std::vector<qel_struct *> scopes;
    std::vector<u32> scope_of(n);
    for (u32 i = 0; i < n; i++) {
        u32 j = 0;
        while (j < scopes.size() && scopes[j] != (qel_struct *)defs[i].scope)
            j++;
        if (j == scopes.size())
            scopes.push_back((qel_struct *)defs[i].scope);
        scope_of[i] = j;
    }
    bool taking = !t->imaged;
    std::vector<scope_image> images(taking ? scopes.size() : 0);
    std::vector<char> filled(scopes.size());
    qel_rc rc = qel_rc::ok;
    for (u32 j = 0; j < scopes.size() && rc == qel_rc::ok; j++) {
        qel_struct *s = qel_as_struct(scopes[j]);
        if (!s)
            continue;
        if (taking) {
            images[j].usable = all_static(s);
            take_image(s, &images[j].before_count, &images[j].before);
        } else if (t->images.size() == scopes.size() && t->scope_of == scope_of && image_applies(t->images[j], s)) {
            rc = apply_image(t->images[j], s);
            filled[j] = 1;
        }
    }
    for (u32 i = 0; i < n && rc == qel_rc::ok; i++) {
        if (filled[scope_of[i]])
            continue;
        resident_name &nm = t->names[t->defs[i].name_index];
        qel_struct *s = qel_as_struct(defs[i].scope);
        rc = s ? qel_store_own(s, nm.shared ? nm.found : nm.string, t->defs[i].func)
               : qel_fail("NULL object pointer given to mkvar()");
    }
    if (taking && rc == qel_rc::ok) {
        for (u32 j = 0; j < scopes.size(); j++) {
            images[j].usable = images[j].usable && all_static(scopes[j]);
            take_image(scopes[j], &images[j].after_count, &images[j].after);
        }
        t->images = std::move(images);
        t->scope_of = std::move(scope_of);
        t->imaged = true;
    }
    for (resident_name &nm : t->names)
        if (nm.shared)
            qel_unref(nm.found);
    return rc;
}

qel_rc qel_new_cnames_at(const void *key, const char *const *texts, u32 n, qel_obj **out)
{
    resident_table *t = find_table(key);
    if (!t) {
        std::unique_ptr<resident_table> r(new resident_table);
        r->key = key;
        r->serial_base = qel_next_serial;
        u64 serial = qel_next_serial;
        bool ok = true;
        for (u32 i = 0; i < n && ok; i++) {
            u32 ni;
            ok = record_name(r.get(), texts[i], &serial, &ni);
            r->texts.push_back(texts[i]);
            r->name_of.push_back(ni);
        }
        r->serial_end = serial;
        if (ok) {
            tables.push_back(std::move(r));
            t = tables.back().get();
        }
    }
    bool fits = t && t->texts.size() == n && names_fit(t);
    for (u32 i = 0; fits && i < n; i++)
        fits = t->texts[i] == texts[i];
    if (!fits) {
        for (u32 i = 0; i < n; i++)
            if (!(out[i] = qel_new_cname(texts[i]))) {
                while (i-- > 0)
                    qel_unref(out[i]);
                return qel_rc::fail;
            }
        return qel_rc::ok;
    }
    if (enter_names(t) != qel_rc::ok)
        return qel_rc::fail;
    for (u32 i = 0; i < n; i++) {
        resident_name &nm = t->names[t->name_of[i]];
        out[i] = qel_ref(nm.shared ? nm.found : nm.string);
    }
    return qel_rc::ok;
}
