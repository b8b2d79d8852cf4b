// Fuzz target: clip stacks from arbitrary bytes.  Up to four clip sources (paths under any draw
// style, strokes included, and boxes, each possibly inverted) are advanced a scanline at a time
// and pushed and popped in an order taken from the input, while a fill converter and a box run
// source clip against the stack.
#include <cstdint>

#include "fuzz/ssc_fuzz_input.h"
#include "pfvra/ssc/ssc.h"

struct clip_set {
    ssc_sorted_entry *sorted[4] = {};
    ssc_clip_source *src[4] = {};
    int count = 0;
    ~clip_set()
    {
        for (int i = 0; i < count; i++) {
            ssc_clip_free(src[i]);
            ssc_free_path(sorted[i]);
        }
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size = std::min(size, fuzz_max_input / 2);
    fuzz_library_ready();
    fuzz_input in = {data, size};
    int samples = 1 + in.byte() % 16, first = (int8_t)in.byte(), sources = in.byte() % 5;
    fuzz_style style(in);
    fuzz_path paths(in, 6, 16);
    if (fuzz_heavy_dashes(paths.p, style.ls))
        return 0;
    ssc_clipper *clipper = ssc_clipper_new(samples);
    clip_set clips;
    for (int i = 0; i < sources && clipper; i++) {
        u8 kind = in.byte();
        if (kind & 1) {
            const f64 box[4] = {in.coord(), in.coord(), in.coord(), in.coord()};
            clips.src[clips.count] = ssc_clip_box_new(box, samples, first, i, kind & 2);
        } else {
            // each path source takes the components from one position on
            path sub = {1, paths.p.count - std::min(i, (int)paths.p.count), paths.p.components + std::min(i, (int)paths.p.count)};
            int draw = (kind >> 2) % 4;
            clips.sorted[clips.count] = ssc_sort_path(&sub, draw == SSC_STROKED ? ssc_stroke_halfwidth(&style.ls) : 0, nullptr);
            if (clips.sorted[clips.count])
                clips.src[clips.count] = ssc_clip_path_new(clips.sorted[clips.count], draw, &style.ls, samples,
                                                           in.byte() / 32.0, nullptr, first, kind & 2);
        }
        if (!clips.src[clips.count]) {
            ssc_free_path(clips.sorted[clips.count]);
            clips.sorted[clips.count] = nullptr;
            err_clear();
            continue;
        }
        clips.count++;
    }
    const f64 box[4] = {in.coord(), in.coord(), in.coord(), in.coord()};
    int fill_samples = in.byte() & 1 ? samples : 0;
    ssc_sorted_entry *sorted = clipper ? ssc_sort_path(&paths.p, 0, nullptr) : nullptr;
    ssc_converter *c = sorted ? ssc_new(sorted, in.byte() % 3, nullptr, fill_samples, 0.25, nullptr, first, clipper, 0, 0, 0)
                              : nullptr;
    ssc_box_source *bs = clipper ? ssc_box_new(box, fill_samples, first, clipper) : nullptr;
    u8 order = in.byte();
    for (int y = 0; c && bs && y < 16; y++) {
        bool ok = true;
        for (int i = 0; ok && i < clips.count; i++) {
            ok = ssc_clip_next(clips.src[i]) == 1;
            if (ok && (order >> (i + y) % 8 & 1) && !ssc_clip_push(clipper, clips.src[i]))
                err_clear();
        }
        i32 n = 0;
        if (ok)
            ok = (fill_samples ? ssc_next_coverage(c) >= 0 : ssc_next_level_runs(c, &n) != nullptr) &&
                 ssc_box_next(bs, &n) != nullptr;
        while (ssc_clip_level(clipper) > 0)
            ssc_clip_pop(clipper);
        if (!ok)
            break;
    }
    ssc_box_free(bs);
    ssc_free(c);
    ssc_free_path(sorted);
    ssc_clipper_free(clipper);
    err_clear();
    return 0;
}
