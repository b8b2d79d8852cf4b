// Step types of the operation lists: the builders and, per type, the planning, emit, software and
// release handlers.  Emit and software handlers of one type give the same bytes; the tests run
// both on random streams.
//
// Conventions: bits is the stream's bit length, words = bits / 32; src is the input's data plus
// the bit offset / 8; dst the output's data.  Counts of 65536 and more go into register 0x67 by a
// register-write entry placed first (si_entry_long_count).
#include <algorithm>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/hwops.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si_buffer.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_private.h"
#include "platform/board/bd_command.h"

namespace {

// Keeps the low 32 bits of a pointer, so it gives a usable card address only for memory below 4
// GiB, the condition hwops_reachable tests.
u32 addr(const void *p) { return (u32)(uintptr_t)p; }
// Drops the bit phase (offset % 8). Handlers whose data may start inside a byte, unpack and
// fields, work out that phase themselves; the others read from this byte on.
const u8 *src_of(const stream_buffer *in, u32 offset) { return in->data + offset / 8; }

// ---- Entries ----

// Up to a handful of entries of one step, reserved at once and committed together.
struct emitter {
    command_queue *q;
    // Eight slots are enough only because the loops flush in time. Those that test for 6 start a
    // round with at most 5 entries and add at most 3 (a fields run: long count, run, closing
    // entry). An expand row can fill all 8 by itself. A handler that adds more per round has to
    // flush sooner, as next() does not check the bound.
    command_entry e[8];
    u32 n;
};

command_entry *next(emitter *m) { return &m->e[m->n++]; }

// One transfer, preceded by a register write when the count does not fit the entry, so a single
// call can take two slots.
void put_transfer(emitter *m, u32 kind, u32 src, u32 dst, u32 count, u32 sport, u32 dport)
{
    m->n += (u32)si_entry_long_count(&m->e[m->n], count);
    command_entry *e = next(m);
    si_entry_transfer(e, kind, src, dst, count);
    // The port words are written after si_entry_transfer so that the caller's values are the ones
    // that stand.
    e->w[3] = sport;
    e->w[4] = dport;
}

// Writes the collected entries; the last carries cb(object) when cb is set.
int flush(emitter *m, u32 cb = 0, void *object = nullptr)
{
    // With nothing collected a callback must still run, because the caller has already taken a
    // reference for it (sink_emit with a strip of no words). hwops_behind queues it or runs it at
    // once; the object is handed over either way, hence the answer 1.
    if (!m->n)
        return cb ? hwops_behind(m->q, cb, object), 1 : 1;
    command_entry *r = si_queue_reserve(m->q, m->n);
    // Nothing of this batch has reached the queue and cb has not been attached, so a caller that
    // took a reference for the callback must take it back. Batches flushed earlier stay queued.
    if (!r)
        return 0;
    memcpy(r, m->e, sizeof(command_entry) * m->n);
    // Attached to the queue's copy of the last entry, after the memcpy that would otherwise
    // overwrite it, so that it comes behind the whole batch.
    if (cb)
        si_entry_callback(m->q, &r[m->n - 1], cb, object);
    si_queue_commit(m->q, m->n);
    // Empties the emitter so that a loop can go on filling it after a flush in mid-step.
    m->n = 0;
    return 1;
}

// The exponent of an exact power of two up to 64, otherwise 7: 16 gives 4, 12 gives 7.
// hwops_add_unpack lets a size onto the card only when the answer is at most 5, and unpack_emit
// puts the answer into the source port.
u32 log2_size(u32 n)
{
    for (u32 k = 0; k <= 6; k++)
        if (n == 1u << k)
            return k;
    return 7;
}

// ---- 0: unpack samples of n bits to bytes ----
// Rows of s samples, most significant bit first; each row starts at the bit offset's phase in a
// new byte.  Samples below 8 bits scale to 0..255 (1 bit: 0/255, 2 bits: 85v, 4 bits: 17v),
// larger ones keep their top 8 bits.

u32 unpack_stride(u32 n, u32 s, u32 offset) { return (u32)(((u64)offset % 8 + (u64)s * n + 7) / 8); }

// Whole rows in the stream, but at least one. With 10 one-bit samples per row (stride 2), 40 bits
// give 2 rows and the half row is dropped; 8 bits still give 1 row, whose missing samples the
// software handler reads as 0.
u32 unpack_rows(u32 n, u32 s, u32 bits, u32 offset)
{
    u32 stride = unpack_stride(n, s, offset);
    u32 r = stride ? (u32)(((u64)bits + offset % 8) / (8ull * stride)) : 0;
    return r ? r : 1;
}

// The small sizes are scaled with rounding: the 4-bit value 5 gives (1275 + 7) / 15 = 85, the
// 3-bit value 3 gives (765 + 3) / 7 = 109. A 12-bit 0xabc is just shifted to 0xab.
u8 scale_sample(u32 v, u32 n)
{
    if (n >= 8)
        return (u8)(v >> (n - 8));
    u32 max = (1u << n) - 1;
    return (u8)((v * 255 + max / 2) / max);
}

int unpack_plan(hwops_step *s, u32 *cost, int, u32 bits)
{
    // Only the list's first step is planned with the stream's bit offset; a later one is planned
    // as starting at bit 0. The phase matters here because it can lengthen the stride and so
    // change the row count.
    u32 offset = s == s->list->head ? s->list->offset : 0;
    u32 n = s->arg[0], sp = s->arg[1], r = unpack_rows(n, sp, bits, offset);
    u64 out = 8ull * sp * r;
    // The cap is the largest 32-bit size that is still a whole number of bytes.
    s->out_bits = out ? (u32)std::min<u64>(out, 0xfffffff8u) : bits;
    s->arg[2] = r;
    u32 b = sp * r;
    // The formulas are rates per output byte and per row in fifths, rounded up: 1000 one-bit
    // samples in 10 rows cost (2000 + 400 + 4) / 5 = 480.
    switch (n) {
    case 1: *cost = (2 * b + 40 * r + 4) / 5; break;
    case 2: *cost = (3 * b + 40 * r + 4) / 5; break;
    case 4: *cost = (4 * b + 40 * r + 4) / 5; break;
    case 12: *cost = (6 * b + 10 * r + 4) / 5; break;
    case 16: *cost = (4 * b + 10 * r + 4) / 5; break;
    default: break;   // the running value stands
    }
    return 1;
}

// Collects each sample bit by bit, so any size from 1 to 32 and any phase takes the same path,
// including the sizes the card cannot unpack.
int unpack_software(hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    u32 n = s->arg[0], sp = s->arg[1], rows = unpack_rows(n, sp, bits, offset);
    // have counts the input bytes from the source start on. It bounds the reads below: a row that
    // runs past the buffer gets 0 bits.
    u32 stride = unpack_stride(n, sp, offset), have = (in->bits + 7) / 8 - offset / 8;
    const u8 *src = src_of(in, offset);
    for (u32 r = 0; r < rows; r++) {
        u8 *o = out->data + (size_t)r * sp;
        // Each row starts at the same phase in its first byte: with stride 3 and phase 3, row 2
        // starts at bit 2 * 24 + 3 = 51.
        u64 bit = (u64)r * stride * 8 + offset % 8;
        for (u32 i = 0; i < sp; i++, bit += n) {
            u32 v = 0;
            for (u32 k = 0; k < n; k++) {
                u64 b = bit + k;
                u32 byte = b / 8 < have ? src[b / 8] : 0;
                v = v << 1 | ((byte >> (7 - b % 8)) & 1u);
            }
            o[i] = scale_sample(v, n);
        }
    }
    return 1;
}

int unpack_emit(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    u32 n = s->arg[0], sp = s->arg[1], rows = unpack_rows(n, sp, bits, offset);
    if (s->out_bits < 8)
        return 1;
    u32 stride = unpack_stride(n, sp, offset);
    // The bit phase goes into bits 8-10 and the sample size's exponent into bits 12-14: 4-bit
    // samples at phase 4 give 0xe40024c5.
    u32 sport = 0xe40000c5u + ((offset % 8) << 8) + (log2_size(n) << 12);
    emitter m{q, {}, 0};
    u32 src = addr(src_of(in, offset)), dst = addr(out->data);
    // When rows start and end on byte boundaries there are no padding bits between them, so the
    // whole picture is one run of samples. Otherwise each row needs its own transfer to skip the
    // padding and return to the starting phase.
    if (offset % 8 == 0 && ((u64)sp * n) % 8 == 0) {
        put_transfer(&m, SI_XFER_BYTES, src, dst, sp * rows, sport, 0xe40030c0u);
        return flush(&m);
    }
    for (u32 r = 0; r < rows; r++) {
        put_transfer(&m, SI_XFER_BYTES, src + r * stride, dst + r * sp, sp, sport, 0xe40030c0u);
        if (m.n >= 6 && !flush(&m))
            return 0;
    }
    return flush(&m);
}

// ---- 2: expand n-byte pixels to 4-byte pixels ----

u32 expand_rows(const hwops_step *s, u32 bits)
{
    // Whole rows only: 500 bits of 3-byte pixels, 10 to a row, are 62 bytes, 20 pixels and so 2
    // rows. The builder rejects a pixel size or row length of 0, which the divisions rely on.
    u32 n = s->arg[0], ppr = s->arg[3];
    return (u32)((u64)bits / 8 / n / ppr);
}

int expand_plan(hwops_step *s, u32 *cost, int, u32 bits)
{
    // Padding pixels count as output: 2 rows of 10 pixels with 2 of padding make 24 pixels, 768
    // bits. The cap below is the largest 32-bit size made of whole 32-bit pixels.
    u64 w = (u64)expand_rows(s, bits) * (s->arg[3] + s->arg[4]);
    s->out_bits = w ? (u32)std::min<u64>(32 * w, 0xffffffe0u) : bits;
    *cost = (u32)((4 * w + 4) / 5);
    return 1;
}

// Source bytes fill the pixel from byte 0; with alpha the last one moves to byte 3, and bytes not
// covered keep the fill. Two bytes 0x11, 0x22 with alpha over fill 0x00ffffff give 0x22ffff11.
// Four bytes pass through whatever alpha says; longer pixels keep their first three bytes and the
// last. The interleave step uses the same rule for its planes.
u32 expand_pixel(const u8 *p, u32 n, int alpha, u32 fill)
{
    switch (n) {
    case 0: return fill;
    case 1: return alpha ? (fill & 0xffffffu) | (u32)p[0] << 24 : (fill & 0xffffff00u) | p[0];
    case 2: return alpha ? (fill & 0x00ffff00u) | p[0] | (u32)p[1] << 24 : (fill & 0xffff0000u) | p[0] | (u32)p[1] << 8;
    case 3:
        return alpha ? (fill & 0x00ff0000u) | p[0] | (u32)p[1] << 8 | (u32)p[2] << 24
                     : (fill & 0xff000000u) | p[0] | (u32)p[1] << 8 | (u32)p[2] << 16;
    case 4: return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
    default: return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[n - 1] << 24;
    }
}

void put_word(u8 *d, u32 v) { memcpy(d, &v, 4); }

int expand_software(hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    u32 n = s->arg[0], fill = s->arg[2], ppr = s->arg[3], pad = s->arg[4], rows = expand_rows(s, bits);
    int alpha = (int)s->arg[1];
    const u8 *src = src_of(in, offset);
    u8 *dst = out->data;
    for (u32 r = 0; r < rows; r++) {
        // Remembers the row's latest pixel, since the padding repeats the last one and not the
        // fill.
        u32 last = fill;
        for (u32 i = 0; i < ppr; i++, src += n, dst += 4) {
            last = expand_pixel(src, n, alpha, fill);
            put_word(dst, last);
        }
        for (u32 i = 0; i < pad; i++, dst += 4)
            put_word(dst, last);
    }
    return 1;
}

// Indexed by [n - 1][alpha]; a set bit marks an output byte that keeps the fill. Three bytes
// without alpha leave byte 3 (0x8), with alpha byte 2 (0x4). This must agree with the masks in
// expand_pixel, or card and host would give different pixels.
const u32 fill_masks[4][2] = {{0xe, 0x7}, {0xc, 0x6}, {0x8, 0x4}, {0, 0}};

// The chips before revision 0x300 misread the last 3-byte pixel of a row whose source starts 1
// or 2 bytes into a word and ends at a page edge; that pixel goes by separate entries.
int expand_split_last(u32 n, u32 src, u32 bytes)
{
    if (card_revision >= 0x300 || n != 3 || !bytes)
        return 0;
    // The end's offset in its 4 KiB page. A row of 0xfff bytes at 0x1001 ends at 0x2000, offset 0
    // with phase 1, and is split.
    u32 end = (src + bytes) & 0xfffu;
    return (src % 4 == 1 && (end == 0 || end == 0xfff)) || (src % 4 == 2 && end == 0);
}

int expand_emit(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    u32 n = s->arg[0], fill = s->arg[2], ppr = s->arg[3], pad = s->arg[4], rows = expand_rows(s, bits);
    int alpha = (int)s->arg[1];
    // The source port carries n % 4 in bits 3-4; the destination port carries n - 1 in bits 30-31
    // and the fill mask in bits 20-23. For n = 3 without alpha that is 0xe400309d and 0xa4803080.
    // The mask table has four rows, so n must be at most 4; the builder sends larger pixels to the
    // host.
    u32 sport = 0xe4003085u + ((n % 4) << 3);
    u32 dport = 0x24003080u + (((n + 3) % 4) << 30) + (fill_masks[n - 1][alpha ? 1 : 0] << 20);
    u32 src = addr(src_of(in, offset)), dst = addr(out->data);
    // Without padding the rows lie end to end on both sides and go as one run. With padding each
    // row is a run of its own, since the padding interrupts the output.
    u32 chunk = pad ? ppr : rows * ppr, row_count = pad ? rows : (rows ? 1 : 0);
    emitter m{q, {}, 0};
    for (u32 r = 0; r < row_count; r++) {
        if (n <= 3) {
            // The fill must be in the register before the transfer that draws on it. Four-byte
            // pixels have no byte left over and skip this.
            si_entry_reg(next(&m), BD_REG_OUT_FILL, fill);
        }
        u32 count = chunk;
        int split = chunk && expand_split_last(n, src, n * chunk);
        if (split)
            count--;
        if (count)
            put_transfer(&m, SI_XFER_WORDS, src, dst, count, sport, dport);
        if (split) {
            u32 ls = src + n * count, ld = dst + 4 * count, colour = alpha ? 2 : 3;
            // The order counts: the fill writes the whole last pixel, then the byte transfers lay
            // the source bytes over it. With alpha the first two bytes go to 0 and 1 and the third
            // to byte 3, so byte 2 keeps the fill.
            put_transfer(&m, SI_XFER_FILL, fill, ld, 1, 0xe4003083u, 0xe4003080u);
            put_transfer(&m, SI_XFER_BYTES, ls, ld, colour, 0xe40030c5u, 0xe40030c0u);
            if (alpha)
                put_transfer(&m, SI_XFER_BYTES, ls + 2, ld + 3, 1, 0xe40030c5u, 0xe40030c0u);
        }
        if (pad) {
            u32 pd = dst + 4 * chunk;
            // The padding is repeated from the last pixel in the output, which the entries before
            // it have just written, so it has to come last.
            if (chunk)
                put_transfer(&m, SI_XFER_REPEAT, pd - 4, pd, pad, 0xe4003087u, 0xe4003080u);
            else
                put_transfer(&m, SI_XFER_FILL, fill, pd, pad, 0xe4003083u, 0xe4003080u);
        }
        // Flushed on every row because one row can take all eight slots: the fill register, two
        // for the main run, three for a split pixel and two for the padding.
        if (!flush(&m))
            return 0;
        src += n * chunk;
        dst += 4 * (chunk + pad);
    }
    return 1;
}

// ---- 3: interleave planes into 4-byte pixels ----

int interleave_plan(hwops_step *s, u32 *cost, int, u32 bits)
{
    u32 len = s->arg[0];
    s->out_bits = len ? 32 * len : bits;
    *cost = (8 * len + 4) / 5;
    return 1;
}

int interleave_software(hwops_step *s, stream_buffer *in, stream_buffer *out, u32, u32 offset)
{
    u32 len = s->arg[0], planes = s->arg[1] < 4 ? s->arg[1] : 4, fill = s->arg[3];
    int alpha = (int)s->arg[2];
    const u8 *src = src_of(in, offset);
    for (u32 i = 0; i < len; i++) {
        u8 p[4];
        // Plane k starts k * len bytes into the stream, without gaps between planes, so the stream
        // must hold planes * len bytes.
        for (u32 k = 0; k < planes; k++)
            p[k] = src[(size_t)k * len + i];
        put_word(out->data + 4 * (size_t)i, expand_pixel(p, planes, alpha, fill));
    }
    return 1;
}

int interleave_emit(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *out, u32, u32 offset)
{
    u32 len = s->arg[0], planes = s->arg[1], fill = s->arg[3];
    int alpha = (int)s->arg[2];
    u32 src = addr(src_of(in, offset)), dst = addr(out->data);
    emitter m{q, {}, 0};
    // Writes whole pixels, so it has to come before the planes, which then replace single bytes.
    // Four planes cover every byte and need no fill.
    if (planes < 4)
        put_transfer(&m, SI_XFER_FILL, fill, dst, len, 0xe4003083u, 0xe4003080u);
    for (u32 i = 0; i < planes; i++) {
        // Same byte placement as expand_pixel: three planes with alpha go to bytes 0, 1 and 3, and
        // byte 2 keeps the fill.
        u32 lane = alpha && i == planes - 1 ? 3 : i;
        put_transfer(&m, 0xcd000040u, src + i * len, dst + lane, len, 0xe40030c5u, 0xe4003040u);
        if (m.n >= 6 && !flush(&m))
            return 0;
    }
    return flush(&m);
}

// ---- 4: unpremultiply ----
// Colour byte v of a pixel with alpha a becomes min(255, (128 + v round(65280 / a)) >> 8); alpha
// 0 gives colour 0.  The card's unpremultiply pass computes the same.

u32 reciprocal[256];

// Entry 1 (65280) is never 0 once filled, so it serves as the mark that the table is ready. Both
// the unpremultiply and the CMYK host steps call this before using the table.
void reciprocals_init(void)
{
    if (reciprocal[1])
        return;
    // Dividing twice 65280 and halving with 1 added rounds to nearest: for a = 7, 130560 / 7 =
    // 18651 and 18652 / 2 = 9326. Entry 0 stays 0.
    for (u32 a = 1; a < 256; a++)
        reciprocal[a] = (130560u / a + 1u) / 2u;
}

u32 unpremultiply_pixel(u32 p)
{
    u32 a = p >> 24, r = p & 0xff000000u;
    if (!a)
        return r;
    for (int k = 0; k < 3; k++) {
        // With alpha 128 the reciprocal is 510, so 64 becomes (128 + 32640) >> 8 = 128. A colour
        // above its alpha comes out past 255 (200 gives 398) and is clipped on the next line so
        // that it does not spill into the neighbouring byte.
        u32 v = (128u + ((p >> (8 * k)) & 0xffu) * reciprocal[a]) >> 8;
        r |= (v > 255 ? 255 : v) << (8 * k);
    }
    return r;
}

int unpremultiply_plan(hwops_step *s, u32 *cost, int, u32 bits)
{
    // In place the stream keeps its full length, since bits after the last whole pixel stay where
    // they are. A separate output holds whole pixels only: 100 bits give 96.
    s->out_bits = s->in_place || bits < 32 ? bits : bits & ~31u;
    *cost = (4 * (bits / 32) + 4) / 5;
    return 1;
}

int unpremultiply_software(hwops_step *, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    reciprocals_init();
    const u8 *src = src_of(in, offset);
    for (u32 i = 0; i < bits / 32; i++) {
        u32 p;
        // The pixel is read in full before its result is written, so input and output may be the
        // same buffer.
        memcpy(&p, src + 4 * (size_t)i, 4);
        put_word(out->data + 4 * (size_t)i, unpremultiply_pixel(p));
    }
    return 1;
}

int unpremultiply_emit(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits,
                       u32 offset)
{
    u32 words = bits / 32;
    emitter m{q, {}, 0};
    if (!words)
        return 1;
    m.n += (u32)si_entry_long_count(&m.e[0], words);
    command_entry *e = next(&m);
    // Decided by the buffers actually passed; the step's in_place flag only permits sharing. The
    // in-place form has its own opcode and routing and names just the output address.
    int in_place = out == in;
    *e = command_entry{{(in_place ? 0xc4800000u : 0xcf800000u) + si_count_word(words), in_place ? 0x8d8bab80u : 0x8b8dab80u,
                        in_place ? 0u : addr(src_of(in, offset)), 0, 255, addr(out->data), 0, 0}};
    (void)s;
    return flush(&m);
}

// ---- 5: bit fields ----
// The run table: pairs (source bit offset, width); arg 0 runs, arg 1 total output bits.

int fields_plan(hwops_step *s, u32 *cost, int, u32 bits)
{
    const u32 *runs = (const u32 *)s->object;
    // A single run that covers the stream from bit 0 would copy it unchanged, so the step is
    // planned at no cost.
    if (s->arg[0] == 1 && runs[0] == 0 && runs[1] == bits) {
        s->out_bits = bits;
        *cost = 0;
        return 1;
    }
    // The output is rounded up to whole bytes: 19 packed bits take 24.
    u32 out = (s->arg[1] + 7) & ~7u;
    s->out_bits = out ? out : bits;
    *cost = (4 * (out / 8) + 4) / 5;
    return 1;
}

// Bit 0 is the most significant bit of byte 0, here and in put_bit, matching the sample order of
// the unpack step.
u32 get_bit(const u8 *p, u64 b) { return (p[b / 8] >> (7 - b % 8)) & 1u; }

void put_bit(u8 *p, u64 b, u32 v)
{
    u8 m = (u8)(0x80u >> (b % 8));
    p[b / 8] = v ? (u8)(p[b / 8] | m) : (u8)(p[b / 8] & ~m);
}

int fields_software(hwops_step *s, stream_buffer *in, stream_buffer *out, u32, u32 offset)
{
    const u32 *runs = (const u32 *)s->object;
    const u8 *src = src_of(in, offset);
    u64 o = 0, base = offset % 8;
    // put_bit changes one bit at a time, so clearing first gives defined zeros in the unused end
    // of the last byte.
    memset(out->data, 0, (s->out_bits + 7) / 8);
    for (u32 r = 0; r < s->arg[0]; r++) {
        u64 from = runs[2 * r] + base, w = runs[2 * r + 1];
        // Whole bytes can be copied only when source and output are both on a byte boundary; the
        // run's remaining bits, fewer than 8, follow singly. In any other case the whole run goes
        // bit by bit.
        if (from % 8 == 0 && o % 8 == 0) {
            memcpy(out->data + o / 8, src + from / 8, (size_t)(w / 8));
            for (u64 k = w / 8 * 8; k < w; k++)
                put_bit(out->data, o + k, get_bit(src, from + k));
        } else {
            for (u64 k = 0; k < w; k++)
                put_bit(out->data, o + k, get_bit(src, from + k));
        }
        o += w;
    }
    return 1;
}

// One entry per run: opcode 0x94 (0x95 when the run spans fewer source bytes than output bytes,
// 0x96 when more), the output bit phase in bits 20-22, bit 16 while more output follows, the
// source bytes as the count; routing 0xcd0000c0 + the source bit phase.
int fields_emit(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *out, u32, u32 offset)
{
    const u32 *runs = (const u32 *)s->object;
    u32 src = addr(src_of(in, offset)), dst = addr(out->data), base = offset % 8;
    emitter m{q, {}, 0};
    u64 o = 0;
    for (u32 r = 0; r < s->arg[0]; r++) {
        u64 from = runs[2 * r] + base, w = runs[2 * r + 1];
        // Bytes touched on each side, counting the partial ones. A 10-bit run at source phase 7
        // spans (7 + 10 + 7) / 8 = 3 bytes but 2 output bytes at phase 0, so it takes opcode 0x96.
        u32 sbytes = (u32)((from % 8 + w + 7) / 8), obytes = (u32)((o % 8 + w + 7) / 8);
        u32 op = sbytes < obytes ? 0x95u : sbytes > obytes ? 0x96u : 0x94u;
        int last = r + 1 == s->arg[0];
        // The last run also keeps the flag when it ends inside a byte, because the closing entry
        // below still follows it.
        u32 more = last && (o + w) % 8 == 0 ? 0 : 0x10000u;
        m.n += (u32)si_entry_long_count(&m.e[m.n], sbytes);
        command_entry *e = next(&m);
        *e = command_entry{{op << 24 | (u32)(o % 8) << 20 | more | si_count_word(sbytes), 0xcd0000c0u + (u32)(from % 8),
                            src + (u32)(from / 8), 0xe40030c5u, 0xe40030c0u, dst + (u32)(o / 8), 0, 0}};
        o += w;
        // After the last run o % 8 is the number of bits used in the final byte; one entry without
        // a source address completes that byte.
        if (last && o % 8)
            *next(&m) = command_entry{{0x94000001u | (u32)(o % 8) << 20, 0xcb0000c0u, 0, 0xe40030c3u, 0xe40030c0u,
                                       dst + (u32)(o / 8), 0, 0}};
        if (m.n >= 6 && !flush(&m))
            return 0;
    }
    return flush(&m);
}

// The run table is the pool block hwops_add_fields allocated, owned by the step.
void fields_release(hwops_step *s) { lib_free(s->object); }

// ---- 6: store into the caller's buffer ----

int store_plan(hwops_step *s, u32 *cost, int, u32 bits)
{
    // A store leaves the stream as it is, so the next step sees the same size.
    s->out_bits = bits;
    *cost = ((s->arg[1] + 3) / 4 + 4) / 5;
    return 1;
}

int store_software(hwops_step *s, stream_buffer *in, stream_buffer *, u32 bits, u32 offset)
{
    u32 have = bits / 8, from = s->arg[0], n = s->arg[1];
    // The start is compared first, so that have - from cannot wrap. store_emit makes the same
    // check.
    if (from > have || n > have - from)
        return err_issue_d(HWOPS_ERR_ARGUMENT, HWOPS_STORE), 0;
    memcpy(s->object, src_of(in, offset) + from, n);
    return 1;
}

int unlock_caller_done(command_entry *e, void *)
{
    si_pages_unlock((const void *)(uintptr_t)e->w[5], e->w[4] ? e->w[4] : 1);
    return 1;
}
// When the queue is aborted the pages still have to be unlocked, so dropping does the same as
// completing.
void unlock_caller_drop(command_entry *e, void *o) { unlock_caller_done(e, o); }
const si_callback unlock_caller_cb = {"unlock caller buffer", unlock_caller_done, unlock_caller_drop};

int store_emit(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *, u32 bits, u32 offset)
{
    u32 from = s->arg[0], n = s->arg[1];
    if (from > bits / 8 || n > bits / 8 - from)
        return err_issue_d(HWOPS_ERR_ARGUMENT, HWOPS_STORE), 0;
    if (!n)
        return 1;
    // The caller's pages stay locked from before the transfer is queued until the card has passed
    // it, which is why the unlock is a queue entry of its own behind the transfer.
    if (!si_pages_lock(s->object, n, 1))
        return 0;
    emitter m{q, {}, 0};
    put_transfer(&m, SI_XFER_BYTES, addr(src_of(in, offset) + from), addr(s->object), n, 0xe40030c5u, 0xe40030c0u);
    int ok = flush(&m);
    // The unlock entry names the range in words 5 and 4.
    command_entry *e = ok ? si_queue_reserve(q, 1) : nullptr;
    if (e) {
        si_entry_null(e, 0, n);
        e->w[5] = addr(s->object);
        si_entry_callback(q, e, si_callback_id(&unlock_caller_cb), nullptr);
        si_queue_commit(q, 1);
        return 1;
    }
    // No unlock entry could be queued, but the transfer may already be in the queue. The pages may
    // be unlocked only after the card has finished, so this waits and then unlocks here; the step
    // still counts as failed.
    si_queue_wait(q, si_queue_position(q));
    si_pages_unlock(s->object, n);
    return 0;
}

// ---- 8: colour conversion ----

hwops_csc_card csc_card;

int csc_plan(hwops_step *s, u32 *cost, int, u32 bits)
{
    csc_converter *c = (csc_converter *)s->object;
    // Only a conversion with equal channel counts that may run in place keeps trailing bits;
    // otherwise the output is cut to whole pixels, unless the stream is shorter than one.
    s->out_bits = c->in_count == c->out_count && s->in_place ? bits : bits >= 32 ? bits & ~31u : bits;
    *cost = (100 * (bits / 32) + 4) / 5;
    return 1;
}

int csc_software(hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    csc_converter *c = (csc_converter *)s->object;
    const u8 *src = src_of(in, offset);
    u32 words = bits / 32;
    // A converter with fewer than four outputs leaves some bytes of each pixel unwritten. Copying
    // the input first carries those bytes over; in place they are already there.
    if (out->data != src && c->out_count != 4)
        memcpy(out->data, src, 4 * (size_t)words);
    // One pointer per channel, each stepping 4 bytes, lets the converter work on interleaved
    // pixels.
    const u8 *ip[4] = {src, src + 1, src + 2, src + 3};
    u8 *op[4] = {out->data, out->data + 1, out->data + 2, out->data + 3};
    return csc_convert(c, (i32)words, ip, op, 4, 4);
}

int csc_emit(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    csc_converter *c = (csc_converter *)s->object;
    if (csc_card.emit && csc_card.emit(c, q, addr(src_of(in, offset)), in->in_card, addr(out->data), out->in_card,
                                       bits / 32))
        return 1;
    // Reached without an emit call or when it fails. Entries may already be queued that use these
    // buffers, so the queue is drained before the failure is reported.
    si_queue_wait(q, si_queue_position(q));
    return 0;
}

// Gives back the reference hwops_add_csc took.
void csc_step_release(hwops_step *s) { csc_release((csc_converter *)s->object); }

// ---- 11: invert colour channels (1 - x) through a card matrix ----

int invert_plan(hwops_step *s, u32 *cost, int, u32 bits)
{
    s->out_bits = bits;
    *cost = (20 * (bits / 32) + 4) / 5;
    return 1;
}

// Exclusive-or with 0xff equals 255 - x, and alpha is left alone: 0x80102030 becomes 0x80efdfcf.
// The step's matrix is not consulted, so this matches only steps from hwops_add_invert. The JPEG
// module appends this type with a colour matrix of its own, and such a step has to run on the
// card.
int invert_software(hwops_step *, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    const u8 *src = src_of(in, offset);
    for (u32 i = 0; i < bits / 32; i++) {
        u32 p;
        memcpy(&p, src + 4 * (size_t)i, 4);
        put_word(out->data + 4 * (size_t)i, p ^ 0x00ffffffu);
    }
    return 1;
}

int invert_emit(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    sds_matrix *mx = (sds_matrix *)s->object;
    u32 words = bits / 32;
    if (!words)
        return 1;
    emitter m{q, {}, 0};
    m.n += (u32)si_entry_long_count(&m.e[0], words);
    *next(&m) = command_entry{{BD_MATRIX_CLAMP + si_count_word(words), 0x8def0080u, addr(src_of(in, offset)),
                               sds_matrix_address(mx), 0, addr(out->data), 0, 0}};
    // The queued entry holds the matrix's address, and the step may be released before the card
    // gets there. The extra reference keeps the matrix until the callback on the entry drops it;
    // if nothing was queued it is taken back here.
    mx->refs++;
    if (!flush(&m, si_cb_release_matrix(), mx)) {
        mx->refs--;
        return 0;
    }
    return 1;
}

void invert_release(hwops_step *s) { sds_matrix_release((sds_matrix *)s->object); }

// ---- 12: strip sink into a card buffer ----
// args: 0 stream byte offset, 1 buffer word offset, 2 buffer byte length, 4/5 window start and
// count (6: a window was merged in).

int sink_plan(hwops_step *s, u32 *cost, int, u32 bits)
{
    s->out_bits = bits;
    *cost = (s->arg[2] + 19) / 20;
    return 1;
}

int sink_emit(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *, u32 bits, u32 offset)
{
    card_buffer *cb = (card_buffer *)s->object;
    // The buffer needs its memory before the block's address is read below.
    if (!card_buffer_alloc(cb))
        return 0;
    si_card_buffer *b = card_buffer_own(cb);
    u32 e_words = s->arg[2] / 4, g = bits / 32, start = s->arg[4], count = s->arg[5];
    // A strip can begin before the window's first word or inside the window, so the difference is
    // signed; a negative one means no leading words. Without a merged window it is 0.
    i64 dd = s->arg[6] ? (i64)start - s->arg[0] / 4 : 0;
    u32 d = dd < 0 ? 0 : (u32)std::min<i64>(dd, e_words);
    // The strip is written as d leading words, the stream's words and f trailing words. For 20
    // words, a stream of 10 and a window at 4 with count 20, d is 4, f is min(20, 6) = 6 and mid
    // is 10. The leading part repeats the first stream word, the trailing part the last.
    u32 f = s->arg[6] && (u64)d + g < e_words ? std::min(count, e_words - g - d) : 0;
    u32 base = addr(b->block) + 4 * s->arg[1], src = addr(src_of(in, offset) + s->arg[0]);
    u32 mid = e_words > f + d ? e_words - f - d : 0;
    u32 avail = g > s->arg[0] / 4 ? g - s->arg[0] / 4 : 0;
    if (mid > avail)
        mid = avail;   // never read past the stream
    emitter m{q, {}, 0};
    if (d)
        put_transfer(&m, SI_XFER_REPEAT, src, base, d, 0xe4003087u, 0xe4003080u);
    if (mid)
        put_transfer(&m, SI_XFER_WORDS, src, base + 4 * d, mid, 0xe4003085u, 0xe4003080u);
    if (f)
        put_transfer(&m, SI_XFER_REPEAT, src + 4 * (g ? g - 1 : 0), base + 4 * (d + mid), f, 0xe4003087u, 0xe4003080u);
    // Holds the buffer until the card has written it; the callback on the last entry drops this
    // reference. The step's own reference ends in sink_release, which may come earlier.
    cb->refcount++;
    if (!flush(&m, si_cb_drop_buffer(), cb)) {
        cb->refcount--;
        return 0;
    }
    return 1;
}

void sink_release(hwops_step *s) { card_buffer_drop((card_buffer *)s->object); }

// ---- 13: swizzle channels ----

int swizzle_plan(hwops_step *s, u32 *cost, int, u32 bits)
{
    s->out_bits = bits;
    *cost = (4 * (bits / 32) + 4) / 5;
    return 1;
}

int swizzle_software(hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    const u8 *src = src_of(in, offset);
    // Two bits per output byte, the lowest for byte 0, name the source byte: 0xe4 leaves pixels as
    // they are, 0xc6 swaps bytes 0 and 2.
    u32 code = s->arg[0];
    for (u32 i = 0; i < bits / 32; i++) {
        u8 p[4], o[4];
        // Works on a copy of the pixel, since in place the output bytes would overwrite inputs
        // still needed.
        memcpy(p, src + 4 * (size_t)i, 4);
        for (int j = 0; j < 4; j++)
            o[j] = p[(code >> (2 * j)) & 3u];
        memcpy(out->data + 4 * (size_t)i, o, 4);
    }
    return 1;
}

int swizzle_emit(command_queue *q, hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    u32 words = bits / 32;
    if (!words)
        return 1;
    emitter m{q, {}, 0};
    // The code becomes the top byte of the destination port; the identity 0xe4 gives 0xe4003080,
    // the port of a plain word transfer.
    put_transfer(&m, SI_XFER_WORDS, addr(src_of(in, offset)), addr(out->data), words, 0xe4003085u,
                 (s->arg[0] << 24) + 0x3080u);
    return flush(&m);
}

// ---- 15: CMYK to RGB ----
// k + x (1 - k) per colour byte, 255 x that rounded: k + mul(x, 255 - k) exactly.

int cmyk_plan(hwops_step *s, u32 *cost, int, u32 bits)
{
    // Five-byte pixels with alpha give four-byte pixels: the output is the pixels, not the input's size.
    s->out_bits = s->arg[0] ? 32 * (bits / 40) : bits < 8 ? bits : bits & ~7u;
    *cost = (bits / 8 + 4) / 5;
    return 1;
}

// Product over 255, rounded to nearest: 100 * 200 gives 20127 / 255 = 78. For byte arguments the
// result never exceeds y, which cmyk_software relies on.
u32 mul255(u32 x, u32 y) { return (x * y + 127u) / 255u; }

int cmyk_software(hwops_step *s, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    reciprocals_init();
    int alpha = (int)s->arg[0], pre = (int)s->arg[1];
    // With alpha the fifth byte is the alpha and each pixel shrinks from five bytes to four;
    // without it the result is opaque.
    u32 size = alpha ? 5 : 4, n = bits / 8 / size;
    const u8 *src = src_of(in, offset);
    for (u32 i = 0; i < n; i++) {
        u8 p[5];
        memcpy(p, src + (size_t)size * i, size);
        u32 a = alpha ? p[4] : 255;
        if (alpha && pre)
            for (int k = 0; k < 4; k++) {
                // Premultiplied input has all four inks divided by alpha, k included, before the
                // conversion; alpha 0 makes them 0.
                u32 v = a ? (128u + p[k] * reciprocal[a]) >> 8 : 0;
                p[k] = (u8)(v > 255 ? 255 : v);
            }
        // The sum is at most k + (255 - k) = 255, so no byte carries into the next. With k = 55
        // and x = 100 it is 55 + 78 = 133.
        u32 k = p[3], r = a << 24;
        for (int c = 0; c < 3; c++)
            r |= (k + mul255(p[c], 255 - k)) << (8 * c);
        put_word(out->data + 4 * (size_t)i, r);
    }
    return 1;
}

// Handles four-byte pixels only; the builder keeps those with alpha on the host.
int cmyk_emit(command_queue *q, hwops_step *, stream_buffer *in, stream_buffer *out, u32 bits, u32 offset)
{
    u32 words = bits / 32;
    if (!words)
        return 1;
    u32 src = addr(src_of(in, offset)), dst = addr(out->data);
    emitter m{q, {}, 0};
    // With separate buffers the pixels are first copied to the output, and the conversion then
    // runs over them. The three register writes must come before the conversion entry, whose ports
    // and fill they set. Seven entries at most, so one flush is enough.
    if (src != dst)
        put_transfer(&m, SI_XFER_WORDS, src, dst, words, 0xe4003085u, 0xe4003080u);
    si_entry_reg(next(&m), BD_REG_A_PORT, 0xff003085u);
    si_entry_reg(next(&m), BD_REG_OUT_FILL, 0xff000000u);
    si_entry_reg(next(&m), BD_REG_OUT_PORT, 0xe4803080u);
    m.n += (u32)si_entry_long_count(&m.e[m.n], words);
    *next(&m) = command_entry{{0xc0000000u + si_count_word(words), 0x9b8dab90u, src, 0, 255, dst, 0, 0}};
    return flush(&m);
}

}  // namespace

// The table, by type: planning, emit, software, release.
extern const hwops_type hwops_builtin_types[HWOPS_TYPES] = {
    {unpack_plan, unpack_emit, unpack_software, nullptr},
    {},
    {expand_plan, expand_emit, expand_software, nullptr},
    {interleave_plan, interleave_emit, interleave_software, nullptr},
    {unpremultiply_plan, unpremultiply_emit, unpremultiply_software, nullptr},
    {fields_plan, fields_emit, fields_software, fields_release},
    {store_plan, store_emit, store_software, nullptr},
    {},
    {csc_plan, csc_emit, csc_software, csc_step_release},
    {},
    {},
    {invert_plan, invert_emit, invert_software, invert_release},
    {sink_plan, sink_emit, nullptr, sink_release},
    {swizzle_plan, swizzle_emit, swizzle_software, nullptr},
    {},
    {cmyk_plan, cmyk_emit, cmyk_software, nullptr},
};

// Null clears both calls. hwops_add_csc then finds no setup and marks its steps for the host.
void hwops_set_csc_card(const hwops_csc_card *t) { csc_card = t ? *t : hwops_csc_card{}; }

// ---- Builders ----

static int bad_argument(hwops *l, u32 type)
{
    err_issue_d(HWOPS_ERR_ARGUMENT, (i32)type);
    return hwops_fail(l);
}

int hwops_add_unpack(hwops *l, u32 n, u32 samples)
{
    if (!l->status)
        return 0;
    if (n == 0 || n > 32 || samples == 0)
        return bad_argument(l, HWOPS_UNPACK);
    int processing = hwops_has_processing(l);
    // Bytes need no unpacking when they start on a byte boundary, or when an earlier step has
    // already produced the stream. Stores do not count as such a step, as they leave the stream
    // unchanged.
    if (n == 8 && (processing || l->offset % 8 == 0))
        return 1;
    // The card needs samples to start at a multiple of their size in memory, so an odd data
    // address adds 8 bits: 16-bit samples at an odd address have phase 8 and run on the host.
    // After another step the caller's address no longer matters.
    u32 phase = l->offset + ((l->cur && ((uintptr_t)l->cur->data & 1)) ? 8 : 0);
    int hw = log2_size(n) <= 5 && (processing || phase % n == 0);
    hwops_step *s = hwops_append(l, HWOPS_UNPACK, hw, 0, 0);
    if (!s)
        return 0;
    s->arg[0] = n;
    s->arg[1] = samples;
    return 1;
}

int hwops_add_expand(hwops *l, u32 n, int alpha, u32 fill, u32 pixels, u32 pad)
{
    if (!l->status)
        return 0;
    if (n == 0 || pixels == 0)
        return bad_argument(l, HWOPS_EXPAND);
    // Four-byte pixels that are unpadded and start on a 32-bit offset already have the output
    // form, so no step is added.
    if (n == 4 && pad == 0 && !hwops_has_processing(l) && l->offset % 32 == 0)
        return 1;
    hwops_step *s = hwops_append(l, HWOPS_EXPAND, n < 5, 0, 0);
    if (!s)
        return 0;
    s->arg[0] = n;
    s->arg[1] = alpha ? 1 : 0;
    s->arg[2] = fill;
    s->arg[3] = pixels;
    s->arg[4] = pad;
    return 1;
}

int hwops_add_interleave(hwops *l, u32 plane_length, u32 planes, int alpha, u32 fill)
{
    if (!l->status)
        return 0;
    // More than four planes would not fit a 4-byte pixel, and emit has only lanes 0 to 3 to give
    // out.
    if (planes < 1 || planes > 4)
        return bad_argument(l, HWOPS_INTERLEAVE);
    hwops_step *s = hwops_append(l, HWOPS_INTERLEAVE, 1, 0, 0);
    if (!s)
        return 0;
    s->arg[0] = plane_length;
    s->arg[1] = planes;
    s->arg[2] = alpha ? 1 : 0;
    s->arg[3] = fill;
    return 1;
}

int hwops_add_unpremultiply(hwops *l) { return hwops_append(l, HWOPS_UNPREMULTIPLY, 1, 1, 0) != nullptr; }

// Fields sorted by offset, merged into runs where they overlap or touch; the runs are packed from
// output bit 0 and every field keeps its distance from its run's start.
int hwops_add_fields(hwops *l, u32 count, u32 *offsets, const u32 *widths)
{
    if (!l->status)
        return 0;
    if (!count)
        return bad_argument(l, HWOPS_FIELDS);
    u32 *order = (u32 *)lib_alloc_or_fail(4 * count);
    u32 *runs = (u32 *)lib_alloc_or_fail(8 * count);
    // Appended only when both tables exist, so that no fields step is ever in the list without its
    // run table.
    hwops_step *s = order && runs ? hwops_append(l, HWOPS_FIELDS, 1, 0, 0) : nullptr;
    if (!s) {
        lib_free(order);
        lib_free(runs);
        return hwops_fail(l);
    }
    for (u32 i = 0; i < count; i++)
        order[i] = i;
    // Sorts indices and not the fields, because the output positions go back in the caller's
    // order.
    std::sort(order, order + count, [&](u32 a, u32 b) { return offsets[a] < offsets[b]; });
    u32 n = 0;
    u64 out = 0, run_start = 0, run_end = 0;
    for (u32 k = 0; k < count; k++) {
        u32 i = order[k];
        u64 from = offsets[i], to = from + widths[i];
        // A field starting exactly at the run's end joins it; only a gap opens a new run. Fields
        // (16, 8), (0, 4), (4, 4) give the runs (0, 8) and (16, 8), output positions 8, 0 and 4,
        // and 16 bits in all.
        if (n == 0 || from > run_end) {
            if (n)
                out += run_end - run_start;
            runs[2 * n] = (u32)from;
            n++;
            run_start = from;
            run_end = to;
        } else if (to > run_end) {
            run_end = to;
        }
        // n already counts the current run, so 2n - 1 is its width slot, rewritten as the run
        // grows.
        runs[2 * n - 1] = (u32)(run_end - run_start);
        // Overwrites the caller's offset only after the sort and the reads of this field are done.
        offsets[i] = (u32)(out + from - run_start);
    }
    out += run_end - run_start;
    lib_free(order);
    s->object = runs;
    s->arg[0] = n;
    s->arg[1] = (u32)out;
    return 1;
}

int hwops_add_store(hwops *l, void *address, u32 byte_offset, u32 byte_length)
{
    // Runs on the card only when the whole target range lies below 4 GiB. The address is kept and
    // not copied, so the caller's memory must stay valid until the store and its queued unlock are
    // over.
    hwops_step *s = hwops_append(l, HWOPS_STORE, hwops_reachable(address, byte_length), 0, 1);
    if (!s)
        return 0;
    s->object = address;
    s->arg[0] = byte_offset;
    s->arg[1] = byte_length;
    return 1;
}

int hwops_add_csc(hwops *l, csc_converter *c)
{
    if (!l->status)
        return 0;
    if (csc_is_identity(c))
        return 1;
    int hardware = 0;
    // A failing setup fails the list; a setup that succeeds with hardware still 0 just places the
    // step on the host.
    if (csc_card.setup && !csc_card.setup(c, 4, &hardware))
        return hwops_fail(l);
    hwops_step *s = hwops_append(l, HWOPS_CSC, hardware != 0, 1, 0);
    if (!s)
        return 0;
    // Taken only once the step exists, so a failed append leaves the converter's count unchanged.
    csc_retain(c);
    s->object = c;
    return 1;
}

int hwops_add_invert(hwops *l)
{
    if (!l->status)
        return 0;
    // Each colour row is -1 times its channel plus the constant 1; the last row passes alpha
    // through.
    const float m[4][5] = {{-1, 0, 0, 0, 1}, {0, -1, 0, 0, 1}, {0, 0, -1, 0, 1}, {0, 0, 0, 1, 0}};
    sds_matrix *mx = nullptr;
    if (!sds_matrix_create(m, &mx))
        return hwops_fail(l);
    // Creation can succeed without giving a matrix; the step is then a host step, and its software
    // handler needs none.
    hwops_step *s = hwops_append(l, HWOPS_INVERT, mx != nullptr, 1, 0);
    if (!s) {
        sds_matrix_release(mx);
        return 0;
    }
    s->object = mx;
    return 1;
}

int hwops_add_strip_sink(hwops *l, card_buffer *b, u32 stream_byte_offset, u32 word_offset, u32 byte_length)
{
    // This type has no software handler in the table, so the step is always added as a card step.
    hwops_step *s = hwops_append(l, HWOPS_STRIP_SINK, 1, 0, 1);
    if (!s)
        return 0;
    b->refcount++;
    // Ties the buffer to the list's queue, the one that will carry the writes into it.
    card_buffer_own(b)->queue = l->queue;
    s->object = b;
    s->arg[0] = stream_byte_offset;
    s->arg[1] = word_offset;
    s->arg[2] = byte_length;
    return 1;
}

int hwops_add_swizzle(hwops *l, u32 code)
{
    hwops_step *s = hwops_append(l, HWOPS_SWIZZLE, 1, 1, 0);
    if (s)
        s->arg[0] = code & 0xffu;
    return s != nullptr;
}

int hwops_add_window(hwops *l, u32 start, u32 count)
{
    // The window's type has an empty row in the table above; sink_emit applies a window through
    // arguments 4 to 6 of the strip sink.
    hwops_step *s = hwops_append(l, HWOPS_WINDOW, 1, 0, 0);
    if (s) {
        s->arg[0] = start;
        s->arg[1] = count;
    }
    return s != nullptr;
}

int hwops_add_cmyk(hwops *l, int alpha, int premultiplied)
{
    // Alpha input has five-byte pixels, which the card pass, counting in 32-bit words, does not
    // take, so it goes to the host.
    hwops_step *s = hwops_append(l, HWOPS_CMYK, !alpha, 1, 0);
    if (s) {
        s->arg[0] = alpha ? 1 : 0;
        s->arg[1] = premultiplied ? 1 : 0;
    }
    return s != nullptr;
}
