// The image handler registry: three arrays that grow by one entry per registration, in
// registration order, which is also the order in which a name is offered to the handlers.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/images.h"

struct image_handler {
    const char *name;   // the registrant's constant
    image_open_fn open;
};

struct handler_list {
    image_handler *entries;
    i32 count;
};

static handler_list lists[3];

static handler_list *list_of(int kind)
{
    return &lists[kind == IMAGE_KIND_SCANNER ? 1 : kind == IMAGE_KIND_FILE ? 0 : 2];
}

int image_handlers_start(void)
{
    for (auto &l : lists)
        l = handler_list{};
    return 1;
}

void image_handlers_stop(void)
{
    for (auto &l : lists) {
        lib_free(l.entries);
        l = handler_list{};
    }
}

// A name already present in the kind keeps its first open function.
int image_handler_register(const char *name, int kind, image_open_fn open)
{
    handler_list *l = list_of(kind);
    for (i32 i = 0; i < l->count; i++)
        if (strcmp(l->entries[i].name, name) == 0)
            return 1;
    image_handler *grown = (image_handler *)lib_alloc((u32)(l->count + 1) * (u32)sizeof(image_handler));
    if (!grown)
        return err_no_memory(), 0;
    if (l->count)
        memcpy(grown, l->entries, (size_t)l->count * sizeof(image_handler));
    lib_free(l->entries);
    grown[l->count] = image_handler{name, open};
    l->entries = grown;
    l->count++;
    return 1;
}

int image_handler_names(int kind, image_name_fn visit, void *user)
{
    handler_list *l = list_of(kind);
    for (i32 i = 0; i < l->count; i++)
        if (!visit(user, l->entries[i].name))
            return 0;
    return 1;
}

image_source *image_handler_open(int kind, const char *name, const char *extra,
                                 csc_converter *colour_map, int space)
{
    stream *file = nullptr;
    if (kind != IMAGE_KIND_SCANNER && !(file = stream_open(rip.general_chain, name ? name : "", "rb")))
        return nullptr;
    handler_list *l = list_of(kind);
    int r = 1;
    for (i32 i = 0; i < l->count && r == 1; i++) {
        image_source *src = nullptr;
        r = l->entries[i].open(&src, file, name, extra, colour_map, space);
        if (r == 0)
            return src;
    }
    if (file)
        stream_close(file);
    // A handler that failed has recorded why; otherwise no handler took the name.
    if (r == 1 || !err_pending())
        err_issue_ss(IMAGE_ERR_NO_READER, kind == IMAGE_KIND_SCANNER ? "Scanner" : "Image",
                     name ? name : "<default>");
    return nullptr;
}
