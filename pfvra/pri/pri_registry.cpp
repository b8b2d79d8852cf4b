// The device registry: classes in a singly linked list, each with its devices in order.  The
// order is the order of every listing; finding a device as the default moves it (and, when asked,
// its class) to the front.  Names compare byte for byte.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/pri/pri.h"

struct device_entry {
    device_entry *next;
    device_open_fn open;
    void *user_data;       // owned by the registry from registration on
    device_info_fn info;
    u32 mark;              // place in the listing when the order was last marked
    char name[1];          // inline, NUL-terminated
};

struct device_class {
    device_class *next;
    device_entry *devices;
    u32 mark;
    char name[1];
};

// Classes and entries made after the order was marked sort after every marked one.
static const u32 UNMARKED = 0xFFFFFFFFu;

static device_class *classes;
static device_record *current_device;

template <class T>
static T *new_named(const char *name)
{
    size_t len = strlen(name);
    if (len > 0xFFFF)
        return err_no_memory(), nullptr;
    T *r = (T *)lib_calloc_or_fail(1, (u32)(sizeof(T) + len));
    if (r) {
        memcpy(r->name, name, len + 1);
        r->mark = UNMARKED;
    }
    return r;
}

static device_class *find_class(const char *name)
{
    for (device_class *c = classes; c; c = c->next)
        if (strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

static device_entry *find_in(device_class *c, const char *name)
{
    for (device_entry *e = c->devices; e; e = e->next)
        if (strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

// The first class holding the device, and the device.
static device_entry *find_device(const char *name, device_class **cls)
{
    for (device_class *c = classes; c; c = c->next)
        if (device_entry *e = find_in(c, name)) {
            if (cls)
                *cls = c;
            return e;
        }
    return nullptr;
}

int pri_registry_init(void)
{
    classes = nullptr;
    current_device = nullptr;
    return pri_clear_params();
}

void pri_registry_exit(void)
{
    pri_params_free();
    while (classes) {
        device_class *c = classes;
        classes = c->next;
        while (c->devices) {
            device_entry *e = c->devices;
            c->devices = e->next;
            lib_free(e->user_data);
            lib_free(e);
        }
        lib_free(c);
    }
    current_device = nullptr;
}

static void append_class(device_class *c)
{
    device_class **at = &classes;
    while (*at)
        at = &(*at)->next;
    *at = c;
}

static void append_entry(device_class *c, device_entry *e)
{
    device_entry **at = &c->devices;
    while (*at)
        at = &(*at)->next;
    *at = e;
}

// True when the record is on the device stack.
static bool on_device_stack(const void *record)
{
    for (device_record *d = current_device; d; d = d->next)
        if (d == record)
            return true;
    return false;
}

// The registry owns the user data (a pool block or null) from the call on: a registration that
// fails frees it, one that replaces an entry frees the entry's old data.  A device whose user
// data is the record of the open device (a caller's raster device) keeps its entry until it
// closes: freeing the data would pull the record from under the open device.
int pri_register_device(const char *name, const char *class_name, device_open_fn open,
                        device_info_fn info, void *user_data)
{
    if (!name || !class_name) {
        lib_free(user_data);
        return err_fail(ERR_PRI_NO_NAME);
    }
    device_class *c = find_class(class_name);
    device_entry *e = c ? find_in(c, name) : nullptr;
    if (e && e->user_data && e->user_data != user_data && on_device_stack(e->user_data)) {
        lib_free(user_data);
        return err_issue_s(ERR_PRI_OPEN_AGAIN, name), 0;
    }
    if (e) {
        if (e->user_data != user_data)
            lib_free(e->user_data);
    } else {
        device_class *made = nullptr;
        if ((!c && !(c = made = new_named<device_class>(class_name))) || !(e = new_named<device_entry>(name))) {
            lib_free(made);
            lib_free(user_data);
            return 0;
        }
        if (made)
            append_class(made);
        append_entry(c, e);
    }
    e->open = open;
    e->info = info;
    e->user_data = user_data;
    for (device_class *o = classes; o; o = o->next)
        if (o != c && find_in(o, name))
            return err_issue_s(ERR_PRI_TWO_CLASSES, name), 0;
    return 1;
}

int pri_find_device(const char *name, int class_too)
{
    device_class *c = nullptr;
    device_entry *e = name ? find_device(name, &c) : nullptr;
    if (!e)
        return err_issue_s(ERR_PRI_DEFAULT_UNKNOWN, name ? name : ""), 0;
    device_entry **at = &c->devices;
    while (*at != e)
        at = &(*at)->next;
    *at = e->next;
    e->next = c->devices;
    c->devices = e;
    if (class_too) {
        device_class **ct = &classes;
        while (*ct != c)
            ct = &(*ct)->next;
        *ct = c->next;
        c->next = classes;
        classes = c;
    }
    return 1;
}

// ---- marking and restoring the order

void pri_order_mark(void)
{
    u32 n = 0;
    for (device_class *c = classes; c; c = c->next) {
        c->mark = n++;
        for (device_entry *e = c->devices; e; e = e->next)
            e->mark = n++;
    }
}

// Stable insertion sort of a singly linked list by mark (a few dozen devices at most).
template <class T>
static T *sorted_by_mark(T *list)
{
    T *out = nullptr;
    while (list) {
        T *item = list;
        list = list->next;
        T **at = &out;
        while (*at && (*at)->mark <= item->mark)
            at = &(*at)->next;
        item->next = *at;
        *at = item;
    }
    return out;
}

void pri_order_restore(void)
{
    classes = sorted_by_mark(classes);
    for (device_class *c = classes; c; c = c->next)
        c->devices = sorted_by_mark(c->devices);
}

const char **pri_device_names(const char *class_name)
{
    device_class *only = nullptr;
    if (class_name && !(only = find_class(class_name)))
        return err_issue_s(ERR_PRI_CLASS_UNKNOWN, class_name), nullptr;
    u32 n = 0;
    for (device_class *c = only ? only : classes; c; c = only ? nullptr : c->next)
        for (device_entry *e = c->devices; e; e = e->next)
            n++;
    const char **names = (const char **)lib_alloc_or_fail((n + 1) * (u32)sizeof(char *));
    if (!names)
        return nullptr;
    n = 0;
    for (device_class *c = only ? only : classes; c; c = only ? nullptr : c->next)
        for (device_entry *e = c->devices; e; e = e->next)
            names[n++] = e->name;
    names[n] = nullptr;
    return names;
}

int pri_device_exists(const char *name) { return name && find_device(name, nullptr) != nullptr; }

int pri_device_in_class(const char *name, const char *class_name)
{
    device_class *c = class_name ? find_class(class_name) : nullptr;
    return c && (!name || find_in(c, name));
}

int pri_enum_device_info(const char *name, device_visitor_fn visitor, void *visitor_data)
{
    device_class *c = nullptr;
    device_entry *e = name ? find_device(name, &c) : nullptr;
    if (!e)
        return err_issue_s(ERR_PRI_INFO_UNKNOWN, name ? name : ""), 0;
    if (!visitor(visitor_data, "class", c->name, 0.0))
        return 0;
    return e->info ? e->info(visitor, visitor_data) : 1;
}

device_record *pri_open_device(const char *name, int mode, void *argument)
{
    device_entry *e = name ? find_device(name, nullptr) : nullptr;
    if (!e)
        return err_issue_s(ERR_PRI_OPEN_UNKNOWN, name ? name : ""), nullptr;
    if (!e->open)
        return err_issue_s(ERR_PRI_OPEN_UNKNOWN, name), nullptr;
    return e->open(mode, e->user_data, argument);
}

// ---- the current device ----

device_record *pri_current_device(void) { return current_device; }

void pri_set_current_device(device_record *dev)
{
    if (dev)
        dev->next = nullptr;
    current_device = dev;
}

void pri_push_device(device_record *dev)
{
    dev->next = current_device;
    current_device = dev;
}

device_record *pri_pop_device(void)
{
    device_record *top = current_device;
    if (top)
        current_device = top->next;
    return top;
}
