// The JPEG step types of the operation lists: decompression (type 9) and compression (type 10)
// on the card's codec.  There is no host fallback yet: a set the card cannot take (no card
// tables, or a decoding scale other than 1) makes a host step that fails with HWOPS_ERR_STEP.
//
// A compression writes into a buffer sized from an estimate and reads the coded byte count back.
// The list stops behind the step until the card is done (hwops_jpeg_encode_done): when the coded
// data fitted, the count becomes the stream's size; when not, the step is coded once more from
// the kept source into a buffer of the exact size.
#include "pfvra/general/err.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/si/hwops.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si.h"

namespace {

u32 addr(const void *p) { return (u32)(uintptr_t)p; }
jpeg_info *set_of(const hwops_step *s) { return (jpeg_info *)s->object; }
u32 ceil_div(u32 a, u32 b) { return (a + b - 1) / b; }

// Step arguments.
enum { ARG_FILL = 0, ARG_CODED = 1, ARG_REDONE = 2 };

void release_set(hwops_step *s) { jpeg_info_release(set_of(s)); }

int software_none(hwops_step *s, stream_buffer *, stream_buffer *, u32, u32)
{
    return err_issue_d(HWOPS_ERR_STEP, (i32)s->type), 0;
}

// ---- Decompression ----

int plan_decode(hwops_step *s, u32 *cost, int, u32 bits)
{
    const jpeg_info *j = set_of(s);
    u32 sc = j->scale_denominator > 0 ? (u32)j->scale_denominator : 1;
    u32 p = ceil_div((u32)j->height, sc) * ceil_div((u32)j->width, sc);
    s->out_bits = p ? 32 * p : bits;
    *cost = (10 * p + 4) / 5;
    return 1;
}

int emit_decode(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    jpeg_info *j = set_of(s);
    if (!sds_jpeg_hardware(j) || j->scale_denominator != 1)
        return err_issue_d(HWOPS_ERR_STEP, (i32)s->type), 0;
    if (!sds_jpeg_decode_queue(q, j, addr(in->data + offset / 8), bits / 8, addr(out->data), s->arg[ARG_FILL]))
        return 0;
    return 1;
}

// ---- Compression ----

int plan_encode(hwops_step *s, u32 *cost, int, u32 bits)
{
    const jpeg_info *j = set_of(s);
    u32 estimate = bits / 40 * 8;
    s->out_bits = s->hardware && estimate > 64 ? estimate : 64;
    *cost = (10 * (u32)j->mcu_width * (u32)j->mcu_height + 4) / 5;
    if (!*cost)
        *cost = 1;
    return 1;
}

int encode_done(command_entry *, void *object);
void encode_drop(command_entry *, void *object);
const si_callback ENCODE_DONE = {"jpeg step done", encode_done, encode_drop};

// Queues the coding of the kept source into out (room bytes) and the completion behind it.
int queue_encode(hwops *l, hwops_step *s, stream_buffer *out, u32 room)
{
    const stream_buffer *in = l->jpeg_source;
    s->arg[ARG_CODED] = 0;
    if (!sds_jpeg_encode_queue(l->queue, set_of(s), addr(in->data + l->jpeg_offset / 8), addr(out->data), room, 0,
                               &s->arg[ARG_CODED]))
        return 0;
    return si_queue_callback(l->queue, si_callback_id(&ENCODE_DONE), s, 0, 0);
}

int emit_encode(command_queue *, hwops_step *s, stream_buffer *in, stream_buffer *out, u32, u32)
{
    hwops *l = s->list;
    if (!sds_jpeg_hardware(set_of(s)) || !s->size_check || l->jpeg_source != in)
        return err_issue_d(HWOPS_ERR_STEP, (i32)s->type), 0;
    return queue_encode(l, s, out, stream_buffer_bytes(out));
}

void drop_source(hwops *l)
{
    stream_buffer_free(l->jpeg_source);
    l->jpeg_source = nullptr;
}

}   // namespace

int hwops_jpeg_encode_done(hwops_step *s)
{
    hwops *l = s->list;
    u32 coded = s->arg[ARG_CODED];
    stream_buffer *out = l->cur;
    if (!l->status || l->head != s)
        return 0;
    if (coded > stream_buffer_bytes(out)) {
        // Too little room: code once more into a buffer of the exact size.
        stream_buffer *n = s->arg[ARG_REDONE] ? nullptr : stream_buffer_new(8 * coded, out->in_card, !out->in_card, 1);
        if (!n) {
            if (s->arg[ARG_REDONE])
                err_issue_d(HWOPS_ERR_STEP, (i32)s->type);
            drop_source(l);
            return hwops_fail(l);
        }
        s->arg[ARG_REDONE] = 1;
        stream_buffer_free(out);
        l->cur = n;
        if (!queue_encode(l, s, n, coded)) {
            drop_source(l);
            return hwops_fail(l);
        }
        l->bits = 8 * coded;
        l->idle = 0;
        l->done_seq = si_queue_position(l->queue);
        return 1;
    }
    s->out_bits = 8 * coded;
    l->bits = 8 * coded;
    l->offset = 0;
    drop_source(l);
    hwops_remove_head(l);
    return 1;
}

namespace {

int encode_done(command_entry *, void *object)
{
    hwops_jpeg_encode_done((hwops_step *)object);
    return 1;
}

// The queue was aborted: the list fails and gives up its kept source.
void encode_drop(command_entry *, void *object)
{
    hwops *l = ((hwops_step *)object)->list;
    drop_source(l);
    hwops_fail(l);
}

const hwops_type DECODE = {plan_decode, emit_decode, software_none, release_set};
const hwops_type ENCODE = {plan_encode, emit_encode, software_none, release_set};

int add_jpeg(hwops *l, u32 type, jpeg_info *set, u32 fill)
{
    if (!l->status)
        return 0;
    if (!hwops_jpeg_prepare(set))
        return hwops_fail(l);
    int hardware = sds_jpeg_hardware(set) && (type == HWOPS_JPEG_ENCODE || set->scale_denominator == 1);
    hwops_step *s = hwops_append(l, type, hardware, 0, 0);
    if (!s)
        return 0;
    set->refcount++;
    s->object = set;
    s->arg[ARG_FILL] = fill;
    s->size_check = type == HWOPS_JPEG_ENCODE && hardware;
    return 1;
}

}   // namespace

void hwops_jpeg_install(void)
{
    hwops_set_type(HWOPS_JPEG_DECODE, &DECODE);
    hwops_set_type(HWOPS_JPEG_ENCODE, &ENCODE);
}

int hwops_add_jpeg_decode(hwops *l, jpeg_info *set, u32 fill)
{
    return add_jpeg(l, HWOPS_JPEG_DECODE, set, fill);
}

int hwops_add_jpeg_encode(hwops *l, jpeg_info *set)
{
    return add_jpeg(l, HWOPS_JPEG_ENCODE, set, 0);
}
