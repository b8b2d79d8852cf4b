// The render loop (see lr.h).
//
// One page pass: prepare the images and learn the pre-roll P (scanlines above the page at which
// some object starts), start the page, prepare the background object, then for each scanline
// from -P to the page's last: progress, retire, activate the scanline's bucket, render the active
// objects, emit the scanline when it lies on the page, test the abort flag.  A device may ask for
// the page again at its end; the buckets are reused.
//
// Clean-up rule: abort_cleanup runs exactly when a failure comes after start_page succeeded and
// before end_page was called.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/fh/fh.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "pfvra/gob/gob.h"
#include "pfvra/lr/lr.h"
#include "pfvra/lr/lr_private.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rot/rot.h"
#include "pfvra/sur/sur.h"

enum { OP_IDLE = 0, OP_STARTING = 1, OP_RENDERING = 2, OP_ENDING = 3 };

// The render context.  The fields the status report reads are atomics (relaxed: the report may
// see a scanline from the middle of a render, never a torn word).
static struct {
    std::atomic<i32> op;
    std::atomic<i32> height;
    std::atomic<i32> width;
    std::atomic<i32> first;
    std::atomic<i32> scanline;
    device_record *dev;
    ssc_clipper *clipper;
    void **clip_masks;
    i32 clip_count;
    lr_object *background;
} ctx;

void lr_install_hooks(const render_hooks *hooks)
{
    lr_hooks = *hooks;
}

lr_object *lr_background_object(void)
{
    return ctx.background;
}

device_record *lr_device(void)
{
    return ctx.dev;
}

ssc_clipper *lr_clipper(void)
{
    return ctx.clipper;
}

ssc_clip_source **lr_clip_sources(void)
{
    return (ssc_clip_source **)ctx.clip_masks;
}

i32 lr_clip_source_count(void)
{
    return ctx.clip_count;
}

i32 lr_current_scanline(void)
{
    return ctx.scanline.load(std::memory_order_relaxed);
}

int lr_init(void)
{
    lr_object *o = (lr_object *)lib_calloc_or_fail(1, sizeof(lr_object));
    if (!o) return 0;
    o->node = gob_ctl_background();
    if (!o->node) {
        lib_free(o);
        return 0;
    }
    if (!st_is_registered(lr_status_report) && !st_register(lr_status_report)) {
        gob_unref_tree(o->node, GOB_HOLD_CHAIN, 0);
        lib_free(o);
        return 0;
    }
    ctx.background = o;
    ctx.op.store(OP_IDLE, std::memory_order_relaxed);
    rot_install();   // image leaves get their transformed-image contexts from here on
    // The glyph cache makes bitmaps and alpha maps of glyph outlines with this renderer's scan
    // conversion; without these entries small text could only be drawn from outlines.
    static const fh_raster_ops rasters = {ssc_path_to_bitmap, ssc_path_to_alphamap, ssc_stroke_halfwidth};
    fh_set_raster_ops(&rasters);
    return 1;
}

void lr_exit(void)
{
    lr_coverage_rows_free();
    lr_text_rows_free();
    gob_set_image_context_maker(nullptr);
    fh_set_raster_ops(nullptr);
    if (st_is_registered(lr_status_report)) st_unregister(lr_status_report);
    if (!ctx.background) return;
    gob_unref_tree(ctx.background->node, GOB_HOLD_CHAIN, 0);
    lib_free(ctx.background);
    ctx.background = nullptr;
}

// The progress callback's answer; a refusal raises 100001.
static int report_progress(int percent)
{
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    if (!rip.progress_fn(percent, rip.progress_user)) return err_fail(ERR_PROGRESS_REFUSED);
    return 1;
}

// Each whole percentage p is reported once, at the top of the scanline at which exactly
// floor(T p / 100) scanlines are complete (T the scanlines of the pass, pre-roll included).
struct progress_state {
    i32 countdown;
    i32 percent;
};

static int progress_step(progress_state *ps, i32 total, i32 done)
{
    if (--ps->countdown > 0) return 1;
    if (!report_progress(ps->percent)) return 0;
    i64 due;
    do {
        ps->percent++;
        due = (i64)total * ps->percent / 100;
    } while (due <= done && ps->percent < 100);
    ps->countdown = (i32)(due - done);
    return 1;
}

static void free_clip_state(void)
{
    if (ctx.clipper) ssc_clipper_free(ctx.clipper);
    lib_free(ctx.clip_masks);
    ctx.clipper = nullptr;
    ctx.clip_masks = nullptr;
    ctx.clip_count = 0;
}

static int make_clip_state(const device_record *dev)
{
    ctx.clip_count = sur_clip_count();
    if (ctx.clip_count <= 0) return 1;
    ctx.clipper = ssc_clipper_new(dev->antialias_samples);
    if (!ctx.clipper) return 0;
    ctx.clip_masks = (void **)lib_calloc_or_fail((u32)ctx.clip_count, sizeof(void *));
    return ctx.clip_masks != nullptr;
}

// The scanlines of one pass; 0 at the first failing step.
static int scanlines(i32 height, i32 pre_roll)
{
    progress_state ps{1, 0};
    bool progress = rip.progress_fn != nullptr;
    for (i32 row = -pre_roll; row < height; row++) {
        ctx.scanline.store(row, std::memory_order_relaxed);
        if (progress && !progress_step(&ps, height + pre_roll, row + pre_roll)) return 0;
        if (!lr_retire_objects()) return 0;
        if (!lr_add_objects(sur_next_bucket())) return 0;
        if (!lr_render_objects()) return 0;
        if (row >= 0 && !lr_hooks.emit_scanline()) return 0;
        if (rip_aborted()) return err_fail(ERR_ABORT);
    }
    return 1;
}

// One page pass from image preparation to end_page: 1 done (repeat says whether to go again),
// 0 failed (cleaned up).
static int page_pass(device_record *dev, int converted, const char *label, int *repeat)
{
    ctx.op.store(OP_STARTING, std::memory_order_relaxed);
    ctx.scanline.store(0, std::memory_order_relaxed);
    i32 pre_roll = 0;
    if (!sur_prepare_images(dev->quality, &pre_roll)) return 0;
    i32 height = ctx.height.load(std::memory_order_relaxed);
    ctx.first.store(-pre_roll, std::memory_order_relaxed);
    if (!lr_hooks.start_page(dev, converted, label)) return 0;
    int ok = lr_hooks.prepare_object(ctx.background);
    if (ok) {
        ctx.op.store(OP_RENDERING, std::memory_order_relaxed);
        ok = scanlines(height, pre_roll);
        ctx.op.store(OP_ENDING, std::memory_order_relaxed);
        ctx.scanline.store(height, std::memory_order_relaxed);
        if (!lr_retire_all()) ok = 0;
        if (ctx.background->finish && !ctx.background->finish(ctx.background)) ok = 0;
    }
    if (!ok) {
        lr_retire_all();
        lr_hooks.abort_cleanup();
        return 0;
    }
    *repeat = 0;
    if (!lr_hooks.end_page(repeat)) return 0;
    if (rip.progress_fn && !report_progress(100)) return 0;
    return 1;
}

int lr_render(device_record *dev, int converted, const char *page_label)
{
    ctx.dev = dev;
    ctx.height.store(dev->height, std::memory_order_relaxed);
    ctx.width.store(dev->width, std::memory_order_relaxed);
    ctx.first.store(0, std::memory_order_relaxed);
    ctx.op.store(OP_STARTING, std::memory_order_relaxed);
    int ok = make_clip_state(dev);
    int repeat = 1;
    while (ok && repeat) ok = page_pass(dev, converted, page_label, &repeat);
    free_clip_state();
    ctx.op.store(OP_IDLE, std::memory_order_relaxed);
    ctx.dev = nullptr;
    return ok;
}

// "%.1f" of a non-negative value without the locale's decimal point.
static int format_tenths(char *out, size_t room, f64 v)
{
    i64 t = (i64)std::floor(v * 10 + 0.5);
    return snprintf(out, room, "%lld.%lld", (long long)(t / 10), (long long)(t % 10));
}

int lr_status_report(int level, i64 now, char *out, int room)
{
    (void)now;
    static const char *const ops[] = {" current-op idle\n", " current-op starting-render\n",
                                      " current-op rendering\n", " current-op ending-render\n"};
    if (level < 5 || room <= 0) return 0;
    i32 op = ctx.op.load(std::memory_order_relaxed);
    int n = snprintf(out, (size_t)room, "rendering:%s", ops[op & 3]);
    if (n >= room) return out[0] = 0, 0;
    if (op == OP_IDLE) return n;
    i32 h = ctx.height.load(std::memory_order_relaxed);
    i32 w = ctx.width.load(std::memory_order_relaxed);
    i32 first = ctx.first.load(std::memory_order_relaxed);
    i32 s = op == OP_STARTING ? 0 : op == OP_ENDING ? h : ctx.scanline.load(std::memory_order_relaxed);
    f64 denom = (f64)h - first;
    f64 pct = denom > 0 ? ((f64)s - first) * 100 / denom : 0.0;
    if (pct < 0) pct = 0;
    char num[32];
    format_tenths(num, sizeof num, pct);
    char line[160];
    int m = snprintf(line, sizeof line, "image-dimensions: scanlines %d pixels-per-scanline %d done %s%%,%d\n",
                     h, w, num, s);
    if (n + m < room) {
        memcpy(out + n, line, (size_t)m + 1);
        n += m;
    }
    return n;
}
