// Typefaces and handles: opening, sharing, loading through the driver table, made fonts,
// releasing and freeing, compaction, start-up and shutdown.
#include <cstring>

#include "pfvra/fh/fh_discover.h"
#include "pfvra/fh/fh_private.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/gob/path.h"

fh_state fhs;

// The handler table (drivers in the order they are tried).
static const fh_driver *drivers[FH_MAX_DRIVERS];
static i32 driver_count;

int fh_driver_register(const fh_driver *driver)
{
    for (i32 i = 0; i < driver_count; i++)
        if (drivers[i] == driver)
            return 1;
    if (driver_count == FH_MAX_DRIVERS)
        return err_fail(ERR_NO_MEMORY);
    drivers[driver_count++] = driver;
    return 1;
}

void fh_driver_unregister(const fh_driver *driver)
{
    for (i32 i = 0; i < driver_count; i++) {
        if (drivers[i] != driver)
            continue;
        memmove(&drivers[i], &drivers[i + 1], (size_t)(driver_count - i - 1) * sizeof drivers[0]);
        driver_count--;
        return;
    }
}

const fh_driver *const *fh_drivers(i32 *count)
{
    *count = driver_count;
    return drivers;
}

// ---- Glyph records ----

fh_glyph_rec *fh_glyph_push(typeface *tf, i32 slot, i32 level, void *glyph)
{
    fh_glyph_rec *g = (fh_glyph_rec *)lib_alloc_or_fail(sizeof *g);
    if (!g)
        return nullptr;
    fh_lookups_changed();
    fh_slot &s = tf->slots[slot];
    *g = {1, level, 1, s.glyphs, glyph, tf};
    s.glyphs = g;
    fhs.glyph_records++;
    return g;
}

void fh_glyph_release(fh_glyph_rec *g)
{
    if (!g || --g->refcount > 0)
        return;
    fh_lookups_changed();
    typeface *tf = g->face;
    if (g->level == FH_LEVEL_FILE) {
        tf->font->ops->release_glyph(tf->font, g->glyph);
    } else {
        fh_patch_glyph *p = (fh_patch_glyph *)g->glyph;
        path_release(p->outline);
        lib_free(p);
        if (g->level >= 0)
            tf->patch_count--;
    }
    lib_free(g);
    fhs.glyph_records--;
}

void fh_glyph_pop(typeface *tf, i32 slot)
{
    fh_lookups_changed();
    fh_glyph_rec *g = tf->slots[slot].glyphs;
    tf->slots[slot].glyphs = g->older;
    g->older = nullptr;
    g->in_chain = 0;
    fh_glyph_release(g);
}

// ---- Typeface records ----

static typeface *typeface_new(const char *name, layer *fs)
{
    typeface *tf = (typeface *)lib_calloc(1, sizeof *tf);
    char *copy = name ? lib_strdup(name) : nullptr;
    if (!tf || (name && !copy)) {
        lib_free(tf);
        lib_free(copy);
        return nullptr;
    }
    tf->refcount = 1;
    tf->name = copy;
    tf->fs = fs;
    tf->kind = 1;
    tf->next_free_slot = 1;
    tf->prev = fhs.last;
    if (fhs.last)
        fhs.last->next = tf;
    else
        fhs.first = tf;
    fhs.last = tf;
    return tf;
}

int fh_make_slots(typeface *tf)
{
    if (tf->slots)
        return 1;
    fh_lookups_changed();
    tf->slots = (fh_slot *)lib_calloc_or_fail((u32)tf->slot_capacity, sizeof(fh_slot));
    return tf->slots != nullptr;
}

// Pops every chain; with no character records left the records go at once.
static void drop_chains(typeface *tf)
{
    fh_lookups_changed();
    for (i32 s = 0; tf->slots && s < tf->slot_capacity; s++)
        while (tf->slots[s].glyphs)
            fh_glyph_pop(tf, s);
    fh_patch_index_forget(tf);
    lib_free(tf->slots);
    tf->slots = nullptr;
}

// Closes the driver object (the handler owns its code table) and the file.
static void close_font(typeface *tf)
{
    fh_lookups_changed();
    fh_font *font = tf->font;
    tf->font = nullptr;
    if (font) {
        fh_code_table *codes = font->codes;
        if (tf->made)
            lib_free(font);
        else
            font->ops->close(font);
        lib_free(codes);
    }
    if (tf->file)
        stream_close(tf->file);
    tf->file = nullptr;
}

void fh_typeface_free(typeface *tf)
{
    drop_chains(tf);
    close_font(tf);
    lib_free(tf->identity);
    lib_free(tf->name);
    if (!tf->detached) {
        (tf->prev ? tf->prev->next : fhs.first) = tf->next;
        (tf->next ? tf->next->prev : fhs.last) = tf->prev;
    }
    lib_free(tf);
}

void fh_typeface_unload(typeface *tf)
{
    if (!tf->plain || !tf->font || tf->char_count || tf->patch_count)
        return;
    drop_chains(tf);
    close_font(tf);
    tf->slot_capacity = 0;
}

// The last handle is gone: free it, or, while character records still hold it, drop its patches
// (every glyph record above the file glyph) so that it lives on unpatched until they go.
void fh_typeface_release(typeface *tf)
{
    if (!tf || --tf->refcount > 0)
        return;
    if (tf->char_count == 0) {
        fh_typeface_free(tf);
        return;
    }
    for (i32 s = 0; tf->slots && s < tf->slot_capacity; s++) {
        fh_slot &slot = tf->slots[s];
        while (slot.glyphs && slot.glyphs->level != FH_LEVEL_FILE)
            fh_glyph_pop(tf, s);
    }
    fh_patch_index_forget(tf);
}

// ---- Loading ----

// Tries the drivers in order; 0 with the driver object, 1 when none knows the file, 2 broken.
static int open_with_drivers(typeface *tf, fh_font **font)
{
    for (i32 i = 0; i < driver_count; i++) {
        *font = nullptr;
        int answer = drivers[i]->open(font, tf->file, tf->fs, tf->name);
        if (answer == FH_OPEN_NOT_MINE)
            continue;
        if (answer == FH_OPEN_OK && *font) {
            tf->driver = drivers[i];
            return FH_OPEN_OK;
        }
        if (answer == FH_OPEN_OK)
            err_issue_s(ERR_FH_NO_DRIVER, tf->name);
        return FH_OPEN_BROKEN;
    }
    err_issue_s(ERR_FH_NO_DRIVER, tf->name);
    return FH_OPEN_NOT_MINE;
}

// After a driver took the file: the hashed code table, the glyph count and the kind.
static int settle_font(typeface *tf, fh_font *font)
{
    fh_lookups_changed();
    fh_code_table *codes = font->codes ? fh_code_table_rehash(font->codes, 0) : fh_code_table_new(fh_prime_size(0));
    if (!codes)
        return 0;
    font->codes = codes;
    i32 n = 0;
    font_description d;
    if (!font->ops->glyph_count(font, &n) || !font->ops->info(font, &d))
        return 0;
    n &= 0xFFFF;
    tf->slot_capacity = n + 11;
    tf->file_slots = tf->next_free_slot = n + 1;
    tf->patch_count = 0;
    tf->kind = strncmp(d.type, "Quintrel", sizeof d.type) == 0 ? 2 : 1;
    return 1;
}

// Loads a typeface through the driver table.  A failure leaves it unloaded with its file closed
// (a typeface of the system chain raises 604009 on top of the driver's reason).  Quiet loads
// leave no error behind when none was pending before: a missing or broken fallback font is
// simply skipped.
int fh_load_typeface(typeface *tf, int quiet)
{
    int had_error = err_pending();
    fh_font *font = nullptr;
    if (!tf->file && tf->plain && !(tf->file = stream_open(tf->fs, tf->name, "rb"))) {
        err_issue_s(ERR_FH_CANNOT_OPEN, tf->name);
        goto failed;
    }
    if (open_with_drivers(tf, &font) != FH_OPEN_OK)
        goto failed;
    if (!settle_font(tf, font)) {
        fh_code_table *codes = font->codes;
        font->ops->close(font);
        lib_free(codes);
        goto failed;
    }
    tf->font = font;
    fh_lookups_changed();
    return 1;
failed:
    if (tf->file)
        stream_close(tf->file);
    tf->file = nullptr;
    tf->driver = nullptr;
    if (tf->plain)
        err_issue_s(ERR_FH_BAD_LAZY_FONT, tf->name);
    if (quiet && !had_error)
        err_clear();
    return 0;
}

// A typeface to share: of the same name (and, when an identity is given, of the same file).
static typeface *find_shared(const char *name, const stream_id *id)
{
    for (typeface *tf = fhs.first; tf; tf = tf->next)
        if (tf->name && strcmp(tf->name, name) == 0 &&
            (!id || (tf->identity && !stream_info_differs(tf->identity, id))))
            return tf;
    return nullptr;
}

// Opens a file with its identity; nothing stays open after a failure.
static int open_identified(const char *name, layer *fs, stream **s, stream_id **id)
{
    if (!(*s = stream_open(fs, name, "rb")))
        return err_issue_s(ERR_FH_CANNOT_OPEN, name), 0;
    if (!(*id = stream_info(*s))) {
        stream_close(*s);
        return err_issue_s(ERR_FH_NO_IDENTITY, name), 0;
    }
    return 1;
}

// The general chain opens the file now and shares a typeface of the same file identity and the
// same name; the system chain shares by name alone and opens at first use.
int fh_typeface_open(const char *name, layer *fs, typeface **out)
{
    int plain = fs == rip.system_chain;
    stream *s = nullptr;
    stream_id *id = nullptr;
    *out = nullptr;
    if (!plain && !open_identified(name, fs, &s, &id))
        return 0;
    typeface *shared = find_shared(name, id), *tf = shared ? nullptr : typeface_new(name, fs);
    if (!tf) {   // shared, or no memory: the file opened here is not needed
        if (s)
            stream_close(s);
        lib_free(id);
        if (!shared)
            return err_issue_s(ERR_FH_TYPEFACE_MEMORY, name), 0;
        shared->refcount++;
        *out = shared;
        return 1;
    }
    tf->plain = plain;
    tf->file = s;
    tf->identity = id;
    if (!plain && !fh_load_typeface(tf, 0)) {
        fh_typeface_release(tf);
        return 0;
    }
    *out = tf;
    return 1;
}

// ---- Handles ----

void fh_typeface_list_retain(typeface_list *list)
{
    if (list)
        list->refcount++;
}

// Iterative, so a long fallback chain cannot exhaust the stack.
void fh_typeface_list_release(typeface_list *list)
{
    while (list && --list->refcount <= 0) {
        typeface_list *next = list->next;
        fh_lookups_changed();
        fh_typeface_release(list->face);
        lib_free(list);
        list = next;
    }
}

// The graphics states count the fonts they hold through the font handler's calls, installed as
// the first node is made, so that no state holds a font uncounted.  They stay installed: a state
// may give its font back after fh_exit.
static typeface_list *list_node_alloc(void)
{
    static const gc_font_hooks counting = {fh_typeface_list_retain, fh_typeface_list_release,
                                           fh_font_default_gcs};
    gc_set_font_hooks(&counting);
    return (typeface_list *)lib_alloc_or_fail(sizeof(typeface_list));
}

int fh_load_font(const char *name, layer *fs, typeface_list *next, typeface_list **out)
{
    *out = next;
    typeface *tf;
    if (!name || !fs)
        return err_issue_s(ERR_FH_CANNOT_OPEN, name ? name : ""), 0;
    if (!fh_typeface_open(name, fs, &tf))
        return 0;
    typeface_list *node = list_node_alloc();
    if (!node) {
        fh_typeface_release(tf);
        return 0;
    }
    fh_typeface_list_retain(next);
    *node = {1, next, tf};
    *out = node;
    return 1;
}

// The companion goes between the new node and `next`: the new node hands its reference on `next`
// over to the companion, which holds its own.
int fh_load_font_and_eudc(const char *name, layer *fs, typeface_list *next, typeface_list **out)
{
    if (!fh_load_font(name, fs, next, out))
        return 0;
    char eudc[260];
    if (strncmp(name, "[font]", 6) != 0 || strlen(name) >= sizeof eudc)
        return 1;
    memcpy(eudc, "[eudc]", 6);
    strcpy(eudc + 6, name + 6);
    int had_error = err_pending();
    typeface_list *companion;
    if (fh_load_font(eudc, fs, next, &companion)) {
        (*out)->next = companion;
        fh_typeface_list_release(next);
    } else if (!had_error) {
        err_clear();
    }
    return 1;
}

int fh_typeface_usable(typeface_list *node)
{
    typeface *tf = node->face;
    if (!tf)
        return 0;
    if (fh_loaded(tf) || fh_load_typeface(tf, 1))
        return 1;
    node->face = nullptr;
    fh_lookups_changed();
    fh_typeface_release(tf);
    return 0;
}

typeface_list *fh_first_usable(typeface_list *list)
{
    for (typeface_list *n = list; n; n = n->next)
        if (fh_typeface_usable(n))
            return n;
    return err_issue(ERR_FH_NO_TYPEFACE), nullptr;
}

// ---- Made fonts ----

// The default character's points: horizontal origin (0, 0) and advance (1, 0), vertical origin
// (0.5, 1) and advance (0, -1).
static const f32 default_points[8] = {0, 0, 1, 0, 0.5f, 1, 0, -1};

static path *unit_square(void)
{
    if (fhs.unit_square)
        return fhs.unit_square;
    path_builder *b = path_create();
    if (!b)
        return nullptr;
    path *p = nullptr;
    if (path_moveto(b, 0, 0) && path_lineto(b, 1, 0) && path_lineto(b, 1, 1) && path_lineto(b, 0, 1) &&
        path_lineto(b, 0, 0) && path_end_subpath(b, 0))
        p = path_take(b);
    path_builder_free(b);
    fhs.unit_square = p;
    return p;
}

int fh_make_font(i32 fill_rule, typeface_list *next, typeface_list **out)
{
    *out = next;
    typeface *tf = nullptr;
    fh_glyph_rec *g = nullptr;
    typeface_list *node = list_node_alloc();
    fh_font *font = (fh_font *)lib_calloc_or_fail(1, sizeof *font);
    fh_code_table *codes = fh_code_table_new(61);
    path *square = unit_square();
    if (!node || !font || !codes || !square || !(tf = typeface_new(nullptr, nullptr)))
        goto failed;
    *font = {codes, nullptr, fill_rule, 0, 2048, 0};
    tf->font = font;
    tf->made = 1;
    tf->slot_capacity = 60;
    if (!fh_make_slots(tf) || !(g = fh_patch_glyph_new(tf, 0, square, default_points, FH_LEVEL_DEFAULT)))
        goto failed;
    fh_typeface_list_retain(next);
    *node = {1, next, tf};
    *out = node;
    return 1;
failed:
    err_no_memory();
    lib_free(node);
    if (tf)
        fh_typeface_free(tf);   // its font and code table with it
    else
        lib_free(font), lib_free(codes);
    return 0;
}

// ---- Queries ----

void fh_builtin_description(font_description *d)
{
    memset(d, 0, sizeof *d);
    strcpy(d->type, "Plenfold");
    strcpy(d->format_name, "Plenfold");
    d->ascender = 0.891;
    d->descender = -0.216;
    d->ascender_units = 1825;
    d->descender_units = -443;
    d->win_ascent = 1825;
    d->win_descent = 443;
    d->line_gap = 87;
    d->units_per_em = 2048;
    d->italic_angle = 0.0;
    d->underline_pos = -223;
    d->underline_width = 100;
    d->strikeout_pos = 530;
    d->strikeout_width = 102;
}

int fh_font_description(typeface_list *list, font_description *out)
{
    typeface_list *n = fh_first_usable(list);
    if (!n)
        return 0;
    fh_font *font = n->face->font;
    if (!font->ops)
        return fh_builtin_description(out), 1;
    return font->ops->info(font, out) ? 1 : 0;
}

int fh_font_fill_rule(typeface_list *list, i32 *out)
{
    typeface_list *n = fh_first_usable(list);
    if (!n)
        return 0;
    *out = n->face->font->fill_rule;
    return 1;
}

i32 fh_font_kind(typeface_list *list)
{
    return list && fh_typeface_usable(list) ? list->face->kind : 0;
}

int fh_font_symbol(typeface_list *list)
{
    int had_error = err_pending();
    typeface_list *n = fh_first_usable(list);
    if (!n) {
        if (!had_error)
            err_clear();
        return 0;
    }
    return n->face->font->ops && n->face->font->extra != 0;
}

const char *fh_font_name(typeface_list *list)
{
    return list && list->face ? list->face->name : nullptr;
}

int fh_font_default_gcs(typeface_list *list, i32 *count, const fh_default_gc *const **records)
{
    *count = 0;
    *records = nullptr;
    for (typeface_list *n = list; n; n = n->next) {
        if (!fh_typeface_usable(n) || n->face->kind != 2)
            continue;
        const fh_driver *d = n->face->driver;
        return d && d->default_gcs ? d->default_gcs(n->face->font, count, records) : 1;
    }
    return 1;
}

i32 fh_char_code_map(typeface_list *list, i32 slot)
{
    if (!list || !fh_typeface_usable(list))
        return 0xFFFD;
    i32 code = fh_code_of_slot(slot, list->face->font->codes);
    return code < 0 ? 0xFFFD : code;
}

// ---- Start-up, shutdown, compaction ----

int fh_init(void)
{
    if (fhs.started)
        fh_exit();
    fh_lookups_changed();
    path_release(fhs.unit_square);
    fhs = fh_state{};
    fhs.budget = FH_CACHE_BUDGET;
    fh_cache_init();
    if (!fh_patch_index_init())
        return 0;
    font_layer_reset();
    fs_set_font_layer(&font_layer_ops);
    fh_text_hooks_install(1);
    fhs.started = 1;
    return 1;
}

// Everything the handler holds goes.  Typefaces that callers still hold (they should have
// released their handles before) have their files closed and leave the global list; their records
// go with the pool.
void fh_exit(void)
{
    fh_lookups_changed();
    fh_text_hooks_install(0);
    fs_set_font_layer(nullptr);
    fh_cache_exit();
    for (typeface *tf = fhs.first, *next; tf; tf = next) {
        next = tf->next;
        if (tf->file)
            stream_close(tf->file);
        tf->file = nullptr;
        tf->prev = tf->next = nullptr;
        tf->detached = 1;
    }
    fhs.first = fhs.last = nullptr;
    path_release(fhs.unit_square);
    fhs.unit_square = nullptr;
    fh_patch_index_exit();
    fhs.started = 0;
}

void fh_compact(void)
{
    fh_lookups_changed();
    fh_cache_trim(10000000);
    for (typeface *tf = fhs.first; tf; tf = tf->next)
        fh_typeface_unload(tf);
    if (fhs.unit_square && fhs.unit_square->refcount == 1) {
        path_release(fhs.unit_square);
        fhs.unit_square = nullptr;
    }
}

void fh_get_figures(fh_figures *out)
{
    *out = fh_figures{};
    for (typeface *tf = fhs.first; tf; tf = tf->next) {
        out->typefaces++;
        out->loaded += tf->font != nullptr && !tf->made;
    }
    out->chars = fhs.chars;
    out->glyph_records = fhs.glyph_records;
    out->patch_slots = fhs.patch_used;
    out->entries = fhs.entries;
    out->free_entries = fhs.free_entries;
    out->bytes = fhs.bytes;
}
