// Exported calls of devices, rendering, status, abort and pause.
//
// The open device's state (path builder, current point, page counter, page list, standard font)
// lives in api_state; the device record itself is the registry's current device.
#include <cmath>
#include <cstring>

#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_fontmap.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/lr/lr.h"
#include "pfvra/os/os.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"
#include "pfvra/sur/sur.h"

// Opens and closes the current device, sends trees to the renderer page by page, and passes abort,
// pause and progress between the caller and the render loop. PF_device closes what was open, then
// sets up the path builder, the device, its colour conversion and a default graphics state,
// undoing a partial open on failure. PF_render draws a handle, tests the page number against the
// page list, converts colours, hands the render list to lr_render and moves on to the next page.
// These calls share the api record, and those that need an open device ask api_need_device first.
api_state api = {.card_wait = 1};

i32 api_page_number(void) { return api.page_number; }
const char *api_page_name(void) { return api.page_name; }

// Tests the path builder as well as the device record, because api_device_reset_state sets the
// builder to null and the drawing state is usable only with both. The recorded error carries the
// name of the call.
int api_need_device(const char *call)
{
    if (pri_current_device() && api.builder)
        return 1;
    return err_issue_s(ERR_API_NO_DEVICE, call), 0;
}

// Stops at the first NaN or infinity, so one error is recorded however many values are bad.
int api_finite(const char *call, std::initializer_list<double> values)
{
    for (double v : values)
        if (!std::isfinite(v))
            return err_issue_s(ERR_API_NOT_FINITE, call), 0;
    return 1;
}


static void write_page_name(void) { snprintf(api.page_name, sizeof api.page_name, "%d", api.page_number); }

void api_device_reset_state(void)
{
    api.cp_set = api.cp_started = 0;
    if (api.builder)
        path_builder_free(api.builder);
    api.builder = nullptr;
}

// Closes whatever is open: the result of the device's destroy, or 1.
static int device_reset(void)
{
    api.save_level = 0;
    lib_free(api.pages);
    api.pages = nullptr;
    api.page_ranges = 0;
    api_device_reset_state();
    int result = 1;
    // A destroy that fails does not end the loop: the remaining devices are still popped and the
    // rest of the state is still released. Only the result turns 0.
    while (device_record *top = pri_pop_device()) {
        if (top->ops && top->ops->destroy && !top->ops->destroy(top))
            result = 0;
    }
    pri_set_current_device(nullptr);
    int at_base, matrix_at_base;
    gc_stack_reset(&at_base, &matrix_at_base);
    paint_cache_purge();   // paints no longer used let go of their tiles while the card is open
    lfile_delete(0);
    // Carries out a PF_compact that was put off because a device was open.
    if (api.compact_pending) {
        rip_font_map_free();
        fh_compact();
        csc_flush_cache();
        api.compact_pending = 0;
    }
    fh_typeface_list_release(api.std_font);
    api.std_font = nullptr;
    return result;
}

// A fresh default graphics state from the device's matrix, "RGB" and the standard font.
static int fresh_graphics_state(device_record *dev)
{
    fh_typeface_list_retain(api.std_font);  // the stack takes one reference, ours stays
    return gc_init(dev->default_matrix, api.std_font) && gc_set_cspace(5, nullptr);
}

PF_API int PF_device(const char *name, void *open_arg, double min_x, double min_y, double max_x, double max_y)
{
    if (os_opened() && !os_check_driver())
        return 0;
    rip_set_abort(0);
    rip_set_paused(0);
    err_clear();
    if (!name)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_device"), 0;
    // Parameters that an earlier open has used are dropped here, so they do not carry over to the
    // next device. When the flag is 0, the caller's parameters are kept for this open.
    if (pri_params_used()) {
        pri_set_params_used(0);
        if (!pri_clear_params())
            return 0;
    }
    static const char *const area_names[4] = {"image_area_min_x", "image_area_min_y", "image_area_max_x",
                                              "image_area_max_y"};
    const double area[4] = {min_x, min_y, max_x, max_y};
    // Declared ahead of the first goto, because C++ does not allow a jump to the label to pass an
    // initialised variable that is in scope there.
    device_record *dev = nullptr;
    // The old device is closed before the area and the device name are checked, so a bad area or
    // an unknown name leaves no device open. The returns above this point leave the old device in
    // place.
    if (!device_reset())
        goto failed;
    api.builder = path_create();
    if (!api.builder)
        goto failed;
    // Must come before the area test: comparisons with NaN are false, so a NaN would slip past min
    // >= max.
    if (!api_finite("PF_device", {min_x, min_y, max_x, max_y}))
        goto failed;
    if (min_x >= max_x || min_y >= max_y) {
        err_issue(ERR_API_EMPTY_AREA);
        goto failed;
    }
    // An image area parameter that is already set wins over the argument: the argument is stored
    // only where no value is found.
    for (int i = 0; i < 4; i++) {
        f64 number;
        if (!pri_get_param(area_names[i], nullptr, &number) && !pri_set_param(area_names[i], nullptr, area[i]))
            goto failed;
    }
    // Modes 1 and 2 skip this step, since PF_set_render_hardware opens the card for them when it
    // is given a board number of 0 or more.
    if (api.render_mode == 0 && !card_open(api.board, api.card_wait))
        goto failed;
    dev = pri_open_device(name, 1, open_arg);
    if (!dev)
        goto failed;
    pri_set_current_device(dev);
    pri_set_params_used(1);
    // Glyphs are looked up (hinted, rasterised) at this device's resolutions and dot gain.
    fh_set_resolution(dev->x_resolution, dev->y_resolution, dev->dot_gain);
    if (dev->render_converter)
        csc_retain(dev->render_converter);
    if (!csc_set_device_space(dev->render_space, dev->render_converter))
        goto failed;
    api.save_level = 1;
    api.page_number = 1;
    // The font must be in api.std_font before fresh_graphics_state runs, because that function
    // retains it and passes it to the stack.
    api.std_font = rip_font_map_get(0);
    if (!api.std_font || !fresh_graphics_state(dev))
        goto failed;
    write_page_name();
    return 1;
// Reached with any part of the setup done, so the teardown has to cope with a null builder, font
// or device. The parameters are cleared too, so a caller who tries again must set them again. Mode
// 2 keeps its card open.
failed:
    pri_clear_params();
    device_reset();
    if (api.render_mode != 2)
        card_close();
    return 0;
}

PF_API int PF_device_class(const char *class_name, double min_x, double min_y, double max_x, double max_y)
{
    if (os_opened() && !os_check_driver())
        return 0;
    rip_set_abort(0);
    rip_set_paused(0);
    if (!class_name)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_device_class"), 0;
    const char **names = pri_device_names(class_name);
    if (!names)
        return 0;
    if (!names[0]) {
        lib_free(names);
        return err_issue_s(ERR_API_EMPTY_CLASS, class_name), 0;
    }
    // The name is copied out before the list is freed, and is cut to 63 characters. PF_device then
    // works on the copy.
    char first[64];
    snprintf(first, sizeof first, "%s", names[0]);
    lib_free(names);
    return PF_device(first, nullptr, min_x, min_y, max_x, max_y);
}

// Gives 0 when a device's destroy failed, though everything is closed all the same, and 1 when
// nothing was open. Mode 1 lasts for one device: the card is closed and the mode falls back to 0.
// Mode 2 keeps the card open for the next device.
PF_API int PF_close_device(void)
{
    int result = device_reset();
    if (api.render_mode != 2) {
        csc_flush_cache();
        card_close();
    }
    if (api.render_mode == 1)
        api.render_mode = 0;
    return result;
}

void api_close_all(void)
{
    // Comes first, because device_reset still resets the graphics stack that gc_stack_clear takes
    // down further on.
    PF_close_device();
    api.render_mode = 0;
    api.board = 0;
    api.card_wait = 1;
    api.compact_pending = 0;
    rip.caller_progress = nullptr;
    rip.progress_fn = nullptr;
    rip.progress_enabled = 0;
    gob_set_draw_hook(nullptr);
    gc_stack_clear();
    mtx_stack_free();
    pri_params_free();
}

PF_API int PF_compact(void)
{
    // With a device open the request is only noted, since the graphics state still uses a font
    // from the map. device_reset carries it out at the next close, and the caller gets 1 either
    // way.
    if (pri_current_device()) {
        api.compact_pending = 1;
        return 1;
    }
    rip_font_map_free();
    fh_compact();
    csc_flush_cache();
    return 1;
}

PF_API int PF_clear_render_info(void)
{
    if (!api_need_device("PF_clear_render_info"))
        return 0;
    // Puts the stacks, the current point, the path builder and the graphics state back to their
    // start values. The page number and the page list stay as they are.
    int at_base, matrix_at_base;
    gc_stack_reset(&at_base, &matrix_at_base);
    api.cp_set = api.cp_started = 0;
    path_builder_reset(api.builder);
    return fresh_graphics_state(pri_current_device());
}

PF_API int PF_device_names(int flags, int *count, char names[][32])
{
    static const char *const classes[4] = {"printer", "file", "screen", "memory"};
    if (!count)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_device_names"), 0;
    // On entry *count is the capacity of names, and on return the number stored. With a null names
    // the limit is lifted and the names are only counted. Bit c of flags selects classes[c], so
    // flags 5 lists printers and screens.
    int room = names ? *count : 0x7FFFFFFF, stored = 0;
    for (int c = 0; c < 4; c++) {
        if (!(flags & (1 << c)))
            continue;
        const char **list = pri_device_names(classes[c]);
        if (!list)
            continue;  // 202006 is pending; the class adds nothing
        for (const char **n = list; *n && stored < room; n++) {
            if (names)
                snprintf(names[stored], 32, "%s", *n);
            stored++;
        }
        lib_free(list);
    }
    *count = stored;
    return 1;
}

PF_API int PF_set_default_dev(const char *name, int class_too) { return pri_find_device(name, class_too); }

PF_API int PF_set_render_hardware(int mode, int board, int wait)
{
    if (mode < 0 || mode > 2)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_set_render_hardware"), 0;
    // Mode 2 is the one whose card outlives its devices, so it is closed here before the new
    // settings take over.
    if (api.render_mode == 2)
        card_close();
    api.render_mode = mode;
    api.board = board;
    api.card_wait = wait;
    // Mode 0 only remembers the board, and PF_device opens it later. The settings are stored first
    // and stay even when the card fails to open.
    if (mode != 0 && board >= 0)
        return card_open(board, wait);
    return 1;
}

PF_API int PF_set_render_color_space(const char *name) { return csc_set_render_space(name, nullptr, nullptr); }

// ---- page lists ----

// Whether the list in force allows page n (no list allows every page).
static bool page_allowed(i32 n)
{
    // A list with no ranges left differs from no list: it allows no page at all.
    if (!api.pages)
        return true;
    for (i32 i = 0; i < api.page_ranges; i++)
        if (n >= api.pages[2 * i] && n <= api.pages[2 * i + 1])
            return true;
    return false;
}

// Adds [lo, hi] narrowed by the list in force to the new list.
static int add_range(i32 **list, i32 *count, i32 *room, i32 lo, i32 hi)
{
    auto add = [&](i32 a, i32 b) {
        // a > b means that the two ranges do not meet. Nothing is added, and that counts as
        // success.
        if (a > b)
            return 1;
        if (*count == *room) {
            i32 grown = *room * 2;
            i32 *bigger = (i32 *)lib_realloc(*list, (u32)grown * 2 * sizeof(i32));
            if (!bigger)
                return err_no_memory(), 0;
            *list = bigger;
            *room = grown;
        }
        (*list)[2 * *count] = a;
        (*list)[2 * *count + 1] = b;
        ++*count;
        return 1;
    };
    if (!api.pages)
        return add(lo, hi);
    // A new list can only narrow the one in force. With 1-10 in force, stored as [1,1] and [2,10],
    // the text "5-20" arrives as [5,5] and [6,20] and leaves [5,5] and [6,10].
    for (i32 i = 0; i < api.page_ranges; i++) {
        i32 a = api.pages[2 * i] > lo ? api.pages[2 * i] : lo, b = api.pages[2 * i + 1] < hi ? api.pages[2 * i + 1] : hi;
        if (!add(a, b))
            return 0;
    }
    return 1;
}

// Page lists are kept as ranges, so "1-2000000000" costs two numbers.
PF_API int PF_only_render(const char *text)
{
    if (!text)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_only_render"), 0;
    // The new ranges are built in a list of their own, so an error anywhere in the text leaves the
    // list in force untouched.
    i32 room = 15, count = 0;
    i32 *list = (i32 *)lib_alloc(room * 2 * sizeof(i32));
    if (!list)
        return err_no_memory(), 0;
    const char *p = text;
    i32 last = 0;
    bool range = false;
    for (;;) {
        i64 n = 0;
        bool digits = false;
        while (*p == ' ' || *p == '\t')
            p++;
        // The loop stops as soon as n passes 0x7FFFFFFF, so n stays far inside 64 bits however
        // many digits follow.
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + (*p++ - '0');
            digits = true;
            if (n > 0x7FFFFFFF)
                break;
        }
        if (!digits || n <= 0 || n > 0x7FFFFFFF) {
            lib_free(list);
            return err_issue(ERR_API_PAGE_NUMBER), 0;
        }
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p && *p != ',' && *p != '-') {
            lib_free(list);
            return err_issue(ERR_API_PAGE_CHAR), 0;
        }
        if (range && n < last) {
            lib_free(list);
            return err_issue(ERR_API_PAGE_RANGE), 0;
        }
        // The start of a range was already added as a single page, so the range goes on from the
        // page after it. "1-3,7" gives [1,1], [2,3] and [7,7], while "5-5" gives lo 6 and adds
        // nothing more. The sum is done in 64 bits because last may be 2147483647.
        i64 lo = range ? (i64)last + 1 : n;
        if (lo <= n && !add_range(&list, &count, &room, (i32)lo, (i32)n)) {
            lib_free(list);
            return 0;
        }
        last = (i32)n;
        if (!*p)
            break;
        range = *p == '-';
        p++;
    }
    lib_free(api.pages);
    api.pages = list;
    api.page_ranges = count;
    return 1;
}

// ---- rendering ----

int api_render_tree(gob_node *tree, int (*selected)(void), const char *label)
{
    device_record *dev = pri_current_device();
    gob_node *root = tree, *converter_node = nullptr;
    int converted = 1;
    // In colour mode 2 the tree goes to the renderer as it stands, and selected is not asked. In
    // the other modes an unselected page ends here with 1, as a success without output.
    if (dev->render_colour_mode != 2) {
        if (!selected())
            return 1;
        csc_converter *c = csc_render_to_device();
        if (!c)
            return 0;
        // An identity converter is dropped and the tree counts as converted. In mode 1 with input
        // space 2 the tree stays unconverted, and lr_render is told so through converted = 0.
        // Otherwise a converter node goes over the tree.
        if (csc_is_identity(c)) {
            csc_release(c);
        } else if (dev->render_colour_mode == 1 && csc_input_space(c) == 2) {
            csc_release(c);
            converted = 0;
        } else {
            converter_node = gob_apply_converter(tree, c, 0);
            if (!converter_node)
                return 0;
            root = converter_node;
        }
    }
    gob_node *list = root;
    int ok = sur_build_render_list(&list, dev);
    if (ok) {
        ok = lr_render(dev, converted, label);
        sur_free_buckets();
    }
    // gob_apply_converter may hand back the tree itself, which belongs to the caller's handle, so
    // only a separate node is released.
    if (converter_node && converter_node != tree)
        gob_release(converter_node);
    return ok;
}

static int api_page_selected(void) { return page_allowed(api.page_number); }

static int render_node(gob_node *tree)
{
    if (tree->kind_flags & GOB_RAW)
        return err_issue(ERR_API_NOT_COLOURS), 0;
    return api_render_tree(tree, api_page_selected, api.page_name);
}

// Uses up g whether it succeeds or fails. The page number moves on only after success, and a page
// left out by the list counts as one: with the list "2" the first call normally draws nothing and
// makes page 2 current.
PF_API int PF_render(gob *g)
{
    if (!g)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_render"), 0;
    if (!api_need_device("PF_render")) {
        gob_handle_release(g);
        return 0;
    }
    gob *drawn = api_draw_gob(g);
    if (!drawn)
        return 0;
    int ok = render_node((gob_node *)drawn->body);
    gob_handle_release(drawn);
    if (!ok)
        return 0;
    api.page_number++;
    write_page_name();
    return 1;
}

// ---- status, abort, pause, progress ----

PF_API const char *PF_status(int level) { return st_report(level); }

// A wait in the card driver does not look at the flag: it is ended through the driver (only
// while one is in progress), so that the job ends at once wherever it waits.
PF_API int PF_abort_render(void)
{
    // The exchange tells in one atomic step whether an abort was already requested. A first
    // request sets the flag, wakes the waits and returns 0, and a repeated one also signals the
    // driver if it is open. PF_device clears the flag.
    int was = rip.abort_requested.exchange(1, std::memory_order_seq_cst);
    si_wake_waits();
    if (was)
        return os_opened() ? os_abort_signal() : 0;
    return 0;
}

PF_API int PF_abort_hard(void)
{
    // Unlike PF_abort_render, signals an open driver on the first call.
    rip.abort_requested.store(1, std::memory_order_seq_cst);
    si_wake_waits();
    return os_opened() ? os_abort_signal() : 0;
}

PF_API int PF_pause(int on)
{
    rip_set_paused(on);
    return on;
}

// The render loop's progress callback: the caller's function with the page's label.
// The loop clamps the percentage and raises the refusal itself.
static int progress_bridge(int percent, void *)
{
    return rip.caller_progress ? rip.caller_progress(percent, api.page_name) : 1;
}

int rip_progress(int percent, const char *page_name)
{
    // Without a callback the answer is 1, which lets the render go on. A zero from the caller's
    // function becomes ERR_PROGRESS_REFUSED.
    if (!rip.caller_progress)
        return 1;
    if (percent < 0)
        percent = 0;
    if (percent > 100)
        percent = 100;
    if (!rip.caller_progress(percent, page_name))
        return err_fail(ERR_PROGRESS_REFUSED);
    return 1;
}

PF_API int PF_set_callback(PF_progress_fn fn)
{
    // The three fields must agree: the loop gets progress_bridge, and the bridge finds the
    // caller's function in rip.caller_progress. A null fn switches all three off.
    rip.caller_progress = fn;
    rip.progress_fn = fn ? progress_bridge : nullptr;
    rip.progress_enabled = fn != nullptr;
    return 1;
}
