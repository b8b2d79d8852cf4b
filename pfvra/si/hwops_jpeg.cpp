// The JPEG step types of the operation lists: decompression (type 9) and compression (type 10)
// on the card's codec, or on the host through the JPEG library when the card cannot take the set
// (no card tables) or no board is open.  The host steps give what the library gives.
//
// A compression writes into a buffer sized from an estimate and reads the coded byte count back.
// The list stops behind the step until the card is done (hwops_jpeg_encode_done): when the coded
// data fitted, the count becomes the stream's size; when not, the step is coded once more from
// the kept source into a buffer of the exact size.  A bounded compression (no size check) codes
// into an output of a fixed size and keeps what fits.
//
// A set with the colour transform gets a colour matrix step next to its card step (after a
// decompression, before a compression); on the host the library converts instead.
#include <cstdio>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <jpeglib.h>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/pix/pix.h"
#include "pfvra/si/hwops.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si.h"

namespace {

u32 addr(const void *p) { return (u32)(uintptr_t)p; }
jpeg_info *set_of(const hwops_step *s) { return (jpeg_info *)s->object; }
u32 ceil_div(u32 a, u32 b) { return (a + b - 1) / b; }

// Step arguments: the fill constant (decompression), the coded byte count and whether the step
// was coded again (checked compression), the output bytes of a bounded compression.
enum { ARG_FILL = 0, ARG_CODED = 1, ARG_REDONE = 2, ARG_BOUND = 3 };

void release_set(hwops_step *s) { jpeg_info_release(set_of(s)); }

u32 scale_of(const jpeg_info *j) { return j->scale_denominator > 1 ? (u32)j->scale_denominator : 1; }

// A failure of the library while reading becomes the read error, with the library's text; running
// out of memory stays as it is.
int read_failed(void)
{
    char text[256] = "";
    if (err_code() == ERR_NO_MEMORY)
        return 0;
    if (err_pending() && err_format())
        snprintf(text, sizeof text, "%s", err_format());
    err_clear();
    return err_issue_ss(HWOPS_ERR_JPEG_READ, "JPEG data", text), 0;
}

// ---- Host steps ----

// Where the components of a pixel go in its 32-bit word: one into byte 0, two into 0 and 1,
// three into 0-2, four as they are; with the alpha position the last one into byte 3.
void component_bytes(const jpeg_info *j, int byte_of[4])
{
    for (int c = 0; c < 4; c++)
        byte_of[c] = c;
    if (j->alpha_component && j->components < 4)
        byte_of[j->components - 1] = 3;
}

// A row of n packed samples at src as 32-bit pixels at dst: sample c into byte byte_of[c], the
// other bytes from base.
template <int N>
void expand_n(const u8 *src, u8 *dst, u32 count, const int *byte_of, u32 base)
{
    const u32 s0 = 8 * (u32)byte_of[0], s1 = 8 * (u32)byte_of[N > 1], s2 = 8 * (u32)byte_of[N > 2 ? 2 : 0];
    for (u32 i = 0; i < count; i++) {
        const u8 *p = src + (size_t)i * N;
        u32 v = base | (u32)p[0] << s0;
        if (N > 1)
            v |= (u32)p[1] << s1;
        if (N > 2)
            v |= (u32)p[2] << s2;
        if (N > 3)
            v |= (u32)p[3] << 24;
        memcpy(dst + 4 * (size_t)i, &v, 4);
    }
}

void expand_pixels(const u8 *src, u8 *dst, u32 count, int n, const int *byte_of, u32 base)
{
    if (n == 3 && byte_of[0] == 0 && byte_of[1] == 1 && byte_of[2] == 2) {
        pix_expand_3(src, dst, count, base);
        return;
    }
    switch (n) {
    case 1: expand_n<1>(src, dst, count, byte_of, base); break;
    case 2: expand_n<2>(src, dst, count, byte_of, base); break;
    case 3: expand_n<3>(src, dst, count, byte_of, base); break;
    default: expand_n<4>(src, dst, count, byte_of, base); break;
    }
}

int software_decode(hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    jpeg_info *j = set_of(s);
    int n = j->components;
    u32 sc = scale_of(j), w = ceil_div((u32)j->width, sc), h = ceil_div((u32)j->height, sc);
    if (n < 1 || n > 4)
        return err_issue_d(HWOPS_ERR_JPEG_COMPONENTS, n), 0;
    if ((u64)w * h * 32 > out->bits)
        return err_issue_d(HWOPS_ERR_ARGUMENT, (i32)s->type), 0;
    // A context parked on the set read some other data: make one for this stream.
    if (j->coder && j->coder_release == jpeg_decoder_release) {
        jpeg_decoder_release(j->coder);
        j->coder = nullptr, j->coder_release = nullptr;
    }
    jpeg_decompress_struct *d = jpeg_info_decoder(j);
    if (!d)
        return 0;
    jpeg_decoder_set_data(d, in->data + offset / 8, bits / 8);
    int ok = jpeg_try_read_header(d, 1) == JPEG_HEADER_OK;
    if (ok) {
        d->scale_num = 1;
        d->scale_denom = sc;
        // The host decodes to RGB itself: no colour matrix step runs after it.
        jpeg_decoder_set_samples(d, jpeg_info_samples(j));
        ok = jpeg_try_start_decompress(d) && d->output_width == w && d->output_height == h &&
             d->output_components == n;
    }
    // Each row is decoded into a row of packed samples and goes out at once as 32-bit pixels,
    // the other bytes from the fill, while it is still in the cache.
    int byte_of[4];
    component_bytes(j, byte_of);
    u32 fill = s->arg[ARG_FILL], keep = 0xffffffffu;
    for (int c = 0; c < n; c++)
        keep &= ~(0xffu << 8 * byte_of[c]);
    u8 *row = ok ? (u8 *)lib_alloc_or_fail((size_t)w * (u32)n) : nullptr;
    if (ok && !row) {
        jpeg_decoder_release(d);
        return 0;
    }
    while (ok && d->output_scanline < h) {
        u32 y = d->output_scanline;
        ok = jpeg_try_read_scanlines(d, &row, 1) > 0;
        if (ok)
            expand_pixels(row, out->data + (size_t)y * w * 4, w, n, byte_of, fill & keep);
    }
    lib_free(row);
    ok = ok && jpeg_try_finish_decompress(d);
    jpeg_decoder_release(d);
    if (!ok)
        return read_failed();
    return 1;
}

// One row of w 32-bit pixels into n packed samples: sample c from byte byte_of[c].
template <int N>
void pack_n(u8 *row, const u8 *src, u32 w, const int *byte_of)
{
    for (u32 x = 0; x < w; x++, src += 4, row += N)
        for (int c = 0; c < N; c++)
            row[c] = src[byte_of[c]];
}

void pack_row(u8 *row, const u8 *src, u32 w, int n, const int *byte_of)
{
    switch (n) {
    case 1: pack_n<1>(row, src, w, byte_of); break;
    case 2: pack_n<2>(row, src, w, byte_of); break;
    case 3: pack_n<3>(row, src, w, byte_of); break;
    default: memcpy(row, src, 4 * (size_t)w); break;
    }
}

int software_encode(hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    jpeg_info *j = set_of(s);
    int n = j->components;
    u32 w = (u32)j->width, h = (u32)j->height;
    if (n < 1 || n > 4)
        return err_issue_d(HWOPS_ERR_JPEG_COMPONENTS, n), 0;
    if (bits / 32 < (u64)w * h)
        return err_issue_d(HWOPS_ERR_ARGUMENT, (i32)s->type), 0;
    // The host codes RGB itself: no colour matrix step runs before it.
    jpeg_compress_struct *e = jpeg_info_encoder(j, jpeg_info_samples(j));
    u8 *row = e ? (u8 *)lib_alloc_or_fail((size_t)w * (u32)n) : nullptr;
    if (!row) {
        if (e)
            jpeg_encoder_release(e);
        return 0;
    }
    int byte_of[4];
    component_bytes(j, byte_of);
    const u8 *src = in->data + offset / 8;
    int ok = jpeg_try_start_compress(e, 1);
    for (u32 y = 0; ok && y < h; y++) {
        pack_row(row, src + 4 * (size_t)y * w, w, n, byte_of);
        ok = jpeg_try_write_scanlines(e, &row, 1) == 1;
    }
    ok = ok && jpeg_try_finish_compress(e);
    u8 *data = nullptr;
    u32 length = 0;
    ok = ok && jpeg_encoder_take_output(e, &data, &length);
    lib_free(row);
    jpeg_encoder_release(e);
    if (!ok)
        return 0;
    u32 bound = s->arg[ARG_BOUND];
    if (bound) {
        // A bounded compression keeps what fits; with no room for more, only the end marker.
        u8 *cut = (u8 *)lib_alloc_or_fail(bound);
        if (!cut)
            return lib_free(data), 0;
        memset(cut, 0, bound);
        if (bound <= 2)
            memcpy(cut + bound - 2, "\xff\xd9", 2);
        else
            memcpy(cut, data, length < bound ? length : bound);
        lib_free(data);
        data = cut;
        length = bound;
    }
    stream_buffer_adopt(out, data, 8 * length);
    s->out_bits = 8 * length;
    return 1;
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
    if (!sds_jpeg_hardware(j))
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
    if (s->arg[ARG_BOUND])
        s->out_bits = 8 * s->arg[ARG_BOUND];
    else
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

// A bounded compression: the card writes what fits into the output from its start byte.  With
// only 1 or 2 bytes of room the output gets the end-of-image marker alone; with 3 or 4 the start
// moves back by up to 4 bytes (never before the output).
int emit_bounded(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *out, u32 offset)
{
    u32 size = stream_buffer_bytes(out), start = 0, room = size - start;
    if (room <= 2) {
        // The marker's two bytes end the output: one word written by the card, in queue order.
        u32 at = size >= 2 ? size - 2 : 0, word = at & ~3u, shift = 8 * (at & 3);
        command_entry *e = si_queue_reserve(q, 1);
        if (!e)
            return 0;
        si_entry_transfer(e, SI_XFER_FILL, 0xd9ffu << shift, addr(out->data + word), 1);
        si_queue_commit(q, 1);
        return 1;
    }
    if (room <= 4)
        start = start >= 4 ? start - 4 : 0;
    return sds_jpeg_encode_queue(q, set_of(s), addr(in->data + offset / 8), addr(out->data), size, start, nullptr);
}

int emit_encode(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *out, u32, u32 offset)
{
    hwops *l = s->list;
    if (!sds_jpeg_hardware(set_of(s)))
        return err_issue_d(HWOPS_ERR_STEP, (i32)s->type), 0;
    if (!s->size_check)
        return emit_bounded(q, s, in, out, offset);
    if (l->jpeg_source != in)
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
    // The card's count is not trusted past what any coding of the picture can take.
    const jpeg_info *j = set_of(s);
    if ((u64)coded > 2ull * (u64)j->width * (u64)j->height * (u64)j->components + 1024) {
        err_issue(SI_ERR_BOARD);
        drop_source(l);
        return hwops_fail(l);
    }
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

// A colour matrix step with the set's matrix (a new reference), run on the card.
int add_matrix(hwops *l, jpeg_info *set)
{
    hwops_step *m = hwops_append(l, HWOPS_INVERT, 1, 1, 0);
    if (!m)
        return 0;
    sds_matrix *mx = (sds_matrix *)set->matrix;
    mx->refs++;
    m->object = mx;
    return 1;
}

int add_jpeg(hwops *l, u32 type, jpeg_info *set, u32 fill, u32 bound)
{
    if (!l->status)
        return 0;
    hwops_jpeg_install();
    int sc = set->scale_denominator;
    if (type == HWOPS_JPEG_DECODE && sc != 0 && sc != 1 && sc != 2 && sc != 4 && sc != 8)
        return err_issue_d(HWOPS_ERR_ARGUMENT, (i32)type), hwops_fail(l);
    if (!hwops_jpeg_prepare(set))
        return hwops_fail(l);
    int encode = type == HWOPS_JPEG_ENCODE;
    // A three-component set with the colour transform runs on the card only with its colour
    // matrix (none is made while no board is open); the host converts only three components too.
    int transform = set->card_color_transform && set->components == 3;
    int matrix = transform && set->has_matrix && set->matrix;
    int hardware = si_board_open() && sds_jpeg_hardware(set) && (matrix || !transform);
    matrix = matrix && hardware;
    if (matrix && encode && !add_matrix(l, set))
        return 0;
    hwops_step *s = hwops_append(l, type, hardware, 0, 0);
    if (!s)
        return 0;
    set->refcount++;
    s->object = set;
    s->arg[ARG_FILL] = fill;
    s->arg[ARG_BOUND] = bound;
    s->size_check = encode && hardware && !bound;
    if (matrix && !encode && !add_matrix(l, set))
        return 0;
    return 1;
}

}   // namespace

void hwops_jpeg_install(void)
{
    static const hwops_type decode = {plan_decode, emit_decode, software_decode, release_set};
    static const hwops_type encode = {plan_encode, emit_encode, software_encode, release_set};
    if (hwops_get_type(HWOPS_JPEG_DECODE)->software != software_decode) {
        hwops_set_type(HWOPS_JPEG_DECODE, &decode);
        hwops_set_type(HWOPS_JPEG_ENCODE, &encode);
    }
}

int hwops_add_jpeg_decode(hwops *l, jpeg_info *set, u32 fill)
{
    return add_jpeg(l, HWOPS_JPEG_DECODE, set, fill, 0);
}

int hwops_add_jpeg_encode(hwops *l, jpeg_info *set)
{
    return add_jpeg(l, HWOPS_JPEG_ENCODE, set, 0, 0);
}

int hwops_add_jpeg_encode_bounded(hwops *l, jpeg_info *set, u32 bytes)
{
    if (l->status && bytes < 2)
        return err_issue_d(HWOPS_ERR_ARGUMENT, HWOPS_JPEG_ENCODE), hwops_fail(l);
    return add_jpeg(l, HWOPS_JPEG_ENCODE, set, 0, bytes);
}
