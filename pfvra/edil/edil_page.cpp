// The back end's page: the hooks, the band and its lines, the band buffers handed to the device,
// and the queue helpers every painter uses.
#include <algorithm>
#include <cstring>
#include <utility>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob.h"
#include "pfvra/os/os.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si_mem.h"

edil_page edil;
static i32 pinned_revision = -1;

void edil_set_revision(i32 revision)
{
    pinned_revision = revision;
}

static void (*capture_fn)(const u32 words[8], void *user);
static void *capture_user;

void edil_set_capture(void (*fn)(const u32 words[8], void *user), void *user)
{
    capture_fn = fn;
    capture_user = user;
}

command_queue *edil_queue(void)
{
    return si_queue(SI_QUEUE_MAIN);
}

// Entries are committed in batches: the card hears of them once a batch has gathered, at the
// scanline's queue service, or when the host waits (si_queue_commit_later_batch).  The card runs a
// page's entries far faster than the host makes them, so it is idle at most scanline ends: long
// batches wake it a few times a band rather than every few scanlines, and it still has a band's
// time to finish them before the host waits for the band's rows.
static const u32 QUEUE_BATCH = 4096;

static void commit_later(command_queue *q, u32 n)
{
    si_queue_commit_later_batch(q, n, QUEUE_BATCH);
}

// Where both queues stand: any entry queued since changes one of them.
static void queue_positions(u32 pos[2])
{
    pos[0] = si_queue_position(si_queue(SI_QUEUE_MAIN));
    pos[1] = si_queue_position(si_queue(SI_QUEUE_SECONDARY));
}

// The pixel count of a composite that leaves every pixel it writes opaque, else 0: one opaque
// word at full coverage copied, or composited over or under the line (the paper, drawn first or
// after what lies on it).  Whatever the line held, alpha comes out as αA + mul(255, 255 - αA),
// which is 255, or as the word's; premultiplying keeps an opaque word as it is.
static u32 opaque_fill_count(const u32 w[8])
{
    u32 op = w[0] >> 24, route = w[1], b = (route >> 16) & 0xffu, cov = (route >> 8) & 0xffu;
    bool flat = b == BD_B_CONST || (b == BD_B_RAMP && w[2] == w[3]);
    bool full = cov == BD_COV_FULL || (cov == BD_COV_CONST && (w[4] & 0xffu) == 255);
    bool keeps_opaque = op == BD_OP_COPY || op == BD_OP_A_OVER_B || op == BD_OP_B_OVER_A;
    if (!keeps_opaque || (w[0] & BD_MODE_ROP) || (w[0] & BD_CMD_LONG) || !flat || !full ||
        (route & 0xf8u) != BD_ROUTE_SET || w[2] >> 24 != 0xffu)
        return 0;
    return w[0] & BD_CMD_COUNT;
}

// Whether a composite keeps opaque pixels of its destination opaque, whatever its source and
// coverage: over and under with the line as it stands as A, no raster operation and no output
// port.  Alpha comes out as αB + mul(255, 255 - αB) or 255 + mul(αB, 0), which is 255, and the
// mode's premultiplying and un-premultiplying keep alpha 255 and its colour as they are.
static bool keeps_opaque(const u32 w[8])
{
    u32 op = w[0] >> 24;
    return (op == BD_OP_A_OVER_B || op == BD_OP_B_OVER_A) && !(w[0] & BD_MODE_ROP) && w[1] >> 24 == BD_A_ROW &&
           !(w[1] & BD_ROUTE_OUT_PORT);
}

// The known opaque pixels after the entries just queued: a fill makes its pixels the known ones;
// a card register write, and a composite that writes none of the known pixels or keeps them
// opaque, leaves them known; any other entry forgets them.  Whatever is still known then stands
// at the queues' new positions.
static void note_opaque(const command_entry *entries, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        const u32 *w = entries[i].w;
        u32 op = w[0] >> 24, count = w[0] & BD_CMD_COUNT;
        if (u32 k = opaque_fill_count(w)) {
            edil.opaque_at = w[5];
            edil.opaque_n = k;
            continue;
        }
        if (op == BD_OP_REG_WRITE || !edil.opaque_n) continue;
        bool composite = op >= BD_OP_A_OVER_B && op <= BD_OP_PLUS + 7 && !(w[0] & BD_CMD_LONG);
        u64 from = w[5], to = from + 4 * (u64)count, at = edil.opaque_at, end = at + 4 * (u64)edil.opaque_n;
        if (composite && (to <= at || from >= end || keeps_opaque(w))) continue;
        edil.opaque_n = 0;
    }
    if (edil.opaque_n) queue_positions(edil.opaque_pos);
}

// The source port's registers after the entries just queued.  Only the back end writes them, on
// the main queue, whose entries the card runs in order; a board reset or entries given up move
// the card layer's register epoch (read before the entries were queued), which forgets them.
static void note_b_regs(const command_entry *entries, u32 n, u32 epoch)
{
    if (edil.b_regs_epoch != epoch) edil.b_regs_known = 0;
    edil.b_regs_epoch = epoch;
    for (u32 i = 0; i < n; i++) {
        const u32 *w = entries[i].w;
        if (w[0] >> 24 != BD_OP_REG_WRITE) continue;
        u32 reg = (w[2] >> 16) & 0xffu;
        if (reg == BD_REG_B_FILL) {
            edil.b_fill = w[3];
            edil.b_regs_known |= 1;
        } else if (reg == BD_REG_B_PORT) {
            edil.b_port = w[3];
            edil.b_regs_known |= 2;
        }
    }
}

bool edil_b_regs_hold(u32 fill, u32 port)
{
    return edil.b_regs_known == 3 && edil.b_regs_epoch == si_register_epoch() && edil.b_fill == fill &&
           edil.b_port == port;
}

int edil_emit_callback(const command_entry *entries, u32 n, u32 callback, void *object)
{
    u32 epoch = si_register_epoch();
    if (!si_queue_put_later(edil_queue(), entries, n, callback, object, QUEUE_BATCH)) return 0;
    if (capture_fn)
        for (u32 i = 0; i < n; i++) capture_fn(entries[i].w, capture_user);
    edil_operands_stamp();
    note_opaque(entries, n);
    note_b_regs(entries, n, epoch);
    return 1;
}

int edil_emit(const command_entry *entries, u32 n)
{
    return edil_emit_callback(entries, n, 0, nullptr);
}

static int opaque_lines = 1;   // tests: 0 queues every planned pass

void edil_set_opaque_lines(int on)
{
    opaque_lines = on;
}

// Whether pixels [line, line + 4n) are known to be opaque: nothing queued since they became known
// but passes left out.
static bool known_opaque(u32 line, i32 n)
{
    if (!opaque_lines || !edil.opaque_n || n <= 0 || line < edil.opaque_at ||
        (u64)line + 4 * (u64)n > (u64)edil.opaque_at + 4 * (u64)edil.opaque_n)
        return false;
    u32 pos[2];
    queue_positions(pos);
    return pos[0] == edil.opaque_pos[0] && pos[1] == edil.opaque_pos[1];
}

// The alpha passes over a line leave opaque pixels as they are (alpha 255 divides and multiplies
// by one), so a line made opaque by its paper needs none.
int edil_pass_unpremultiply(u32 line, i32 n)
{
    if (known_opaque(line, n)) return 1;
    command_entry e{{edil_op(BD_OP_A_OUT_B, BD_MODE_UNPREMUL) | (u32)n, EDIL_ROUTE_LINE, 0, 0, 255, line, 0, 0}};
    return edil_emit(&e, 1);
}

int edil_pass_premultiply(u32 line, i32 n)
{
    if (known_opaque(line, n)) return 1;
    command_entry e{{edil_op(BD_OP_A_OUT_B, BD_MODE_PREMUL_A) | (u32)n, EDIL_ROUTE_LINE, 0, 0, 255, line, 0, 0}};
    return edil_emit(&e, 1);
}

int edil_transfer(u32 src, u32 dst, u32 words)
{
    command_entry e[2];
    int k = si_entry_long_count(&e[0], words);
    e[k] = command_entry{{edil_op(BD_OP_TRANSFER) | si_count_word(words), BD_XFER_PIXELS, src, EDIL_PORT_ROW,
                          EDIL_PORT_LINE, dst, 0, 0}};
    return edil_emit(e, (u32)k + 1);
}

static int free_done(command_entry *e, void *)
{
    elm_free((void *)(uintptr_t)e->w[2], e->w[4]);
    return 1;
}

static void free_drop(command_entry *e, void *)
{
    elm_free((void *)(uintptr_t)e->w[2], e->w[4]);
}

static const si_callback free_callback = {"edil free", free_done, free_drop};

int edil_call_when_done(const si_callback *callback, void *object)
{
    command_queue *q = edil_queue();
    command_entry *e = si_queue_reserve(q, 1);
    if (!e) {
        // Nothing more can be queued: wait for what reads the object, then release it here.
        si_wait_all();
        command_entry stand_in{{edil_op(BD_OP_NULL), EDIL_ROUTE_NONE, 0, 0, 0, 0, 0, 0}};
        callback->done(&stand_in, object);
        return 0;
    }
    *e = command_entry{{edil_op(BD_OP_NULL), EDIL_ROUTE_NONE, 0, 0, 0, 0, 0, 0}};
    if (capture_fn) capture_fn(e->w, capture_user);
    si_entry_callback(q, e, si_callback_id(callback), object);
    commit_later(q, 1);
    return 1;
}

static int matrix_released(command_entry *, void *object)
{
    sds_matrix_release((sds_matrix *)object);
    return 1;
}

static void matrix_dropped(command_entry *, void *object)
{
    sds_matrix_release((sds_matrix *)object);
}

int edil_release_matrix_when_done(sds_matrix *m)
{
    static const si_callback callback = {"edil matrix", matrix_released, matrix_dropped};
    return m ? edil_call_when_done(&callback, m) : 1;
}

int edil_free_when_done(void *pointer, u32 tag)
{
    command_queue *q = edil_queue();
    command_entry *e = si_queue_reserve(q, 1);
    if (!e) {
        // Nothing more can be queued: wait for what reads the memory, then free it here.
        si_wait_all();
        elm_free(pointer, tag);
        return 0;
    }
    *e = command_entry{{edil_op(BD_OP_NULL), EDIL_ROUTE_NONE, edil_addr(pointer), 0, tag, 0, 0, 0}};
    if (capture_fn) capture_fn(e->w, capture_user);
    si_entry_callback(q, e, si_callback_id(&free_callback), nullptr);
    commit_later(q, 1);
    return 1;
}

int edil_wait(void)
{
    command_queue *q = edil_queue();
    return si_queue_wait(q, si_queue_position(q));
}

void edil_push_line(edil_line *l)
{
    l->next = edil.band.top;
    edil.band.top = l;
    edil.width = l->width;
    edil.x_origin = l->x_origin;
}

edil_line *edil_pop_line(void)
{
    edil_line *l = edil.band.top;
    if (!l) return nullptr;
    edil.band.top = l->next;
    if (edil.band.top) {
        edil.width = edil.band.top->width;
        edil.x_origin = edil.band.top->x_origin;
    }
    return l;
}

// ---- Band buffers ----

// Host copies of finished bands, kept for the page's next bands: fresh locked host memory for
// every band costs more than the copy into it.  Given back to the host pool at the page's end.
namespace {
struct spare_copy {
    u32 *data;
    u32 bytes;
};
spare_copy spares[EDIL_BANDS_AHEAD + 2];
}  // namespace

static u32 *copy_alloc(u32 bytes)
{
    for (spare_copy &s : spares)
        if (s.data && s.bytes >= bytes) {
            u32 *p = s.data;
            s = spare_copy{};
            return p;
        }
    pool *h = ehm_pool();
    return h ? (u32 *)pool_alloc_aligned(h, bytes, 16) : nullptr;
}

static void copy_free(u32 *p, u32 bytes)
{
    if (edil.page_line)
        for (spare_copy &s : spares)
            if (!s.data) {
                s = spare_copy{p, bytes};
                return;
            }
    pool_free(ehm_pool(), p);
}

static void copies_release(void)
{
    for (spare_copy &s : spares)
        if (s.data) {
            pool_free(ehm_pool(), s.data);
            s = spare_copy{};
        }
}

// Converts count pixels of `px` in place, in one call.
static int convert_all(csc_converter *c, u32 *px, u32 count)
{
    u8 *b = (u8 *)px;
    const u8 *in[3] = {b, b + 1, b + 2};
    u8 *out[3] = {b, b + 1, b + 2};
    return csc_convert(c, (i32)count, in, out, 4, 4);
}

// Converts the runs of pixels with alpha in `px` (count words) in place, one call a run.
static int convert_runs(csc_converter *c, u32 *px, u32 count)
{
    int ok = 1;
    for (u32 i = 0; ok && i < count;) {
        while (i < count && !(px[i] >> 24)) i++;
        u32 start = i;
        while (i < count && (px[i] >> 24)) i++;
        if (i > start) ok = convert_all(c, px + start, i - start);
    }
    return ok;
}

// Whether the four pixels at p equal those at q.
static bool same4(const u32 *p, const u32 *q)
{
#if defined(__SSE2__)
    __m128i a = _mm_loadu_si128((const __m128i *)p), b = _mm_loadu_si128((const __m128i *)q);
    return _mm_movemask_epi8(_mm_cmpeq_epi32(a, b)) == 0xffff;
#else
    return p[0] == q[0] && p[1] == q[1] && p[2] == q[2] && p[3] == q[3];
#endif
}

// Whether row y (`row`, its inputs) is the row above before conversion (blank paper, mostly): it
// then takes that row's result.
static bool same_as_above(u32 *row, i32 y, i32 width, const u32 *above)
{
    if (y > 0 && memcmp(row, above, 4 * (size_t)width) == 0) {
        memcpy(row, row - width, 4 * (size_t)width);
        return true;
    }
    return false;
}

// The same, and where the row differs its inputs are kept in `current` for the next row.
static bool take_row_above(u32 *row, i32 y, i32 width, const u32 *above, u32 *current)
{
    if (same_as_above(row, y, width, above)) return true;
    memcpy(current, row, 4 * (size_t)width);
    return false;
}

#if defined(__x86_64__)
// convert_rows sixteen pixels at a time with AVX-512, where the processor has it: a pixel equal
// to the one above takes that one's result; of the others with alpha, one equal to the pixel on
// its left takes that one's result too (a flat run across a row, the first row of a blob), and
// the rest are packed into `gathered` in column order.  Each block's masks (in `masks`: the
// gathered pixels' low, those taking their left neighbour's high) put the results back in the
// same order, left to right.  `scratch` holds 3 x width words: the inputs of the row above and of
// this row (kept as each block is read), the gathered pixels (with a vector's room past them, as each block stores a whole
// vector); the masks follow.
// How far ahead of the block in hand (in bytes) convert_rows_avx512 asks for the band's pixels:
// the band's copy has just come from the card, and its lines come in faster asked for this far
// ahead than by the processor's own prefetching alone (a third less time in the rows on a page
// of 1200 dpi).
#define PREFETCH_AHEAD 4096
__attribute__((target("avx512f"))) static int convert_rows_avx512(csc_converter *c, u32 *px, i32 width, i32 lines,
                                                                   u32 *scratch)
{
    u32 *above = scratch, *current = scratch + width, *gathered = scratch + 2 * width;
    u32 *masks = scratch + 3 * width + 16;
    const i32 blocks = (width + 15) / 16;
    const __m512i alpha = _mm512_set1_epi32((i32)0xFF000000u);
    int ok = 1;
    for (i32 y = 0; ok && y < lines; y++) {
        u32 *row = px + (size_t)y * (u32)width, *up = row - width;
        if (same_as_above(row, y, width, above)) continue;
        u32 n = 0;
        __m512i before = _mm512_setzero_si512();   // the block on the left (its inputs)
        for (i32 k = 0; k < blocks; k++) {
            i32 x = 16 * k;
            __mmask16 in = width - x >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (width - x)) - 1);
            _mm_prefetch((const char *)((uintptr_t)(row + x) + PREFETCH_AHEAD), _MM_HINT_T0);   // past the band: no fault
            __m512i p = _mm512_maskz_loadu_epi32(in, row + x);
            _mm512_mask_storeu_epi32(current + x, in, p);
            __mmask16 need = _mm512_mask_test_epi32_mask(in, p, alpha);
            if (y > 0) {
                __mmask16 same = _mm512_mask_cmpeq_epi32_mask(in, p, _mm512_maskz_loadu_epi32(in, above + x));
                if (same) _mm512_mask_storeu_epi32(row + x, same, _mm512_maskz_loadu_epi32(same, up + x));
                need &= (__mmask16)~same;
            }
            __m512i left = _mm512_alignr_epi32(p, before, 15);   // lane i: the pixel at x + i - 1
            __mmask16 take_left = _mm512_mask_cmpeq_epi32_mask(need, p, left) & (__mmask16)(k ? 0xFFFF : 0xFFFE);
            need &= (__mmask16)~take_left;
            masks[k] = need | (u32)take_left << 16;
            _mm512_storeu_si512(gathered + n, _mm512_maskz_compress_epi32(need, p));
            n += (u32)__builtin_popcount(need);
            before = p;
        }
        if (n == (u32)width) {   // every pixel gathered, in place (a photograph's rows)
            ok = convert_all(c, row, n);
        } else {
            ok = !n || convert_all(c, gathered, n);
            const u32 *g = gathered;
            __m512i before = _mm512_setzero_si512();   // the block on the left (its results)
            for (i32 k = 0; ok && k < blocks; k++) {
                i32 x = 16 * k;
                __mmask16 in = width - x >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (width - x)) - 1);
                __mmask16 need = (__mmask16)masks[k], take_left = (__mmask16)(masks[k] >> 16);
                __m512i r = _mm512_maskz_loadu_epi32(in, row + x);
                if (need) {
                    r = _mm512_mask_expandloadu_epi32(r, need, g);
                    g += __builtin_popcount(need);
                }
                if (take_left) {
                    // Each lane takes the nearest lane at or before it that does not take its
                    // left neighbour's (a running maximum of those lanes' numbers), or the left
                    // block's last lane (31 of the pair) where there is none.
                    __m512i from = _mm512_mask_mov_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                                         take_left, _mm512_set1_epi32(-1));
                    const __m512i none = _mm512_set1_epi32(-1);
                    from = _mm512_max_epi32(from, _mm512_alignr_epi32(from, none, 15));
                    from = _mm512_max_epi32(from, _mm512_alignr_epi32(from, none, 14));
                    from = _mm512_max_epi32(from, _mm512_alignr_epi32(from, none, 12));
                    from = _mm512_max_epi32(from, _mm512_alignr_epi32(from, none, 8));
                    from = _mm512_mask_mov_epi32(from, _mm512_cmplt_epi32_mask(from, _mm512_setzero_si512()), _mm512_set1_epi32(31));
                    r = _mm512_permutex2var_epi32(r, from, before);
                }
                if (need | take_left) _mm512_mask_storeu_epi32(row + x, need | take_left, r);
                before = r;
            }
        }
        std::swap(above, current);
    }
    return ok;
}
#endif

// Row by row: a pixel equal, before conversion, to the one above it takes that one's result (an
// image enlarged on the page repeats its rows, more colours than the converter's cache keeps);
// the others with alpha are gathered, converted in one call and put back.  A transparent pixel
// equal to the one above takes it too: both are left as they are.  Pixels are compared four at a
// time, as most of a row is its paper or repeats the row above.  `scratch` holds 4 x width
// words: the inputs of the row above and of this row, the gathered pixels and their columns.
static int convert_rows(csc_converter *c, u32 *px, i32 width, i32 lines, u32 *scratch)
{
    u32 *above = scratch, *current = scratch + width, *gathered = scratch + 2 * width, *column = scratch + 3 * width;
    int ok = 1;
    for (i32 y = 0; ok && y < lines; y++) {
        u32 *row = px + (size_t)y * (u32)width, *up = row - width;
        if (take_row_above(row, y, width, above, current)) continue;
        u32 n = 0;
        for (i32 x = 0; x < width;) {
            i32 end = std::min(width, x + 4);
            if (y > 0 && end - x == 4 && same4(row + x, above + x)) {
                memcpy(row + x, up + x, 16);
                x = end;
                continue;
            }
            for (; x < end; x++) {
                u32 p = row[x];
                if (!(p >> 24)) continue;
                if (y > 0 && p == above[x]) {
                    row[x] = up[x];
                    continue;
                }
                gathered[n] = p;
                column[n++] = (u32)x;
            }
        }
        if (n == (u32)width) {   // every pixel gathered, in place (a photograph's rows)
            ok = convert_all(c, row, n);
        } else {
            ok = !n || convert_all(c, gathered, n);
            for (u32 k = 0; k < n; k++) row[column[k]] = gathered[k];
        }
        std::swap(above, current);
    }
    return ok;
}

static int by_runs;   // tests: convert_runs over the whole band, the reference for convert_rows

void edil_set_band_convert_by_runs(int on) { by_runs = on; }

// The page's conversion of a band's host copy: every pixel that has alpha, in place (plain
// colour, as lines reach the device); transparent pixels keep colour 0.  Without room for the
// row scratch, run by run over the whole band.
static int band_convert(edil_band_buffer *bb, u32 *px)
{
    csc_converter *c = bb->convert;
    if (!c) return 1;
    bb->convert = nullptr;
    // Room for the rows' scratch: 4 x width words, or 3 x width, a vector's room and a mask per
    // 16 pixels.
    u32 *scratch = !by_runs && bb->width > 0 && bb->lines > 1 ? (u32 *)lib_alloc(16 * (u32)bb->width + 64) : nullptr;
    int ok;
#if defined(__x86_64__)
    static const int avx512 = __builtin_cpu_supports("avx512f");
    if (scratch && avx512 && csc_wide_kernels >= 2)
        ok = convert_rows_avx512(c, px, bb->width, bb->lines, scratch);
    else
#endif
        ok = scratch ? convert_rows(c, px, bb->width, bb->lines, scratch) : convert_runs(c, px, bb->words);
    lib_free(scratch);
    csc_release(c);
    return ok;
}

// Card memory of bands whose copies reached the host, kept for the page's next bands (of the same
// size): fresh card memory for every band would touch new pages all down the card.  Given back at
// the page's end.
namespace {
struct spare_band {
    u32 *card;
    u32 tag, bytes;
};
spare_band band_spares[EDIL_BANDS_AHEAD + 2];
}  // namespace

static void *band_alloc(u32 bytes, u32 *tag)
{
    for (spare_band &s : band_spares)
        if (s.card && s.bytes == bytes) {
            void *m = s.card;
            *tag = s.tag;
            s = spare_band{};
            return m;
        }
    return elm_malloc_nolimit(bytes, 4, tag);
}

static void band_free(u32 *card, u32 tag, u32 bytes)
{
    if (edil.page_line)
        for (spare_band &s : band_spares)
            if (!s.card) {
                s = spare_band{card, tag, bytes};
                return;
            }
    elm_free(card, tag);
}

static void band_spares_release(void)
{
    for (spare_band &s : band_spares)
        if (s.card) {
            elm_free(s.card, s.tag);
            s = spare_band{};
        }
}

static u32 *band_map(card_buffer *b)
{
    edil_band_buffer *bb = (edil_band_buffer *)b;
    if (b->data) {
        b->map_count++;
        return b->data;
    }
    if (!bb->card) return (u32 *)(err_no_memory(), nullptr);
    u32 *copy = copy_alloc(bb->words * 4);
    if (!copy) return (u32 *)(err_no_memory(), nullptr);
    if (!edil_transfer(edil_addr(bb->card), edil_addr(copy), bb->words) || !edil_wait() || !band_convert(bb, copy)) {
        si_wait_all();
        copy_free(copy, bb->words * 4);
        return nullptr;
    }
    b->data = copy;
    b->map_count++;
    return copy;
}

static void band_destroy(card_buffer *b)
{
    edil_band_buffer *bb = (edil_band_buffer *)b;
    // A band kept past its board (a tile's row) has no card memory to give back any more.
    if (bb->card && (bb->epoch == elm_board_epoch() || (bb->card_tag & ELM_TAG_NONE) == ELM_TAG_HOST))
        elm_free(bb->card, bb->card_tag);
    if (b->data) copy_free(b->data, bb->words * 4);
    csc_release(bb->convert);
    lib_free(bb);
}

static int band_card_address(card_buffer *b, int, u32 *address)
{
    edil_band_buffer *bb = (edil_band_buffer *)b;
    *address = bb->card ? edil_addr(bb->card) : 0;
    if (bb->card) bb->use_count++;   // the card reads it until band_unref
    return 1;
}

static void band_unref(card_buffer *b)
{
    ((edil_band_buffer *)b)->use_count--;
}

static const card_buffer_ops band_ops = {band_map, band_destroy, band_card_address, band_unref};

static int band_done(command_entry *, void *object)
{
    card_buffer *b = (card_buffer *)object;
    band_unref(b);
    card_buffer_drop(b);
    return 1;
}

static void band_drop(command_entry *, void *object)
{
    card_buffer *b = (card_buffer *)object;
    band_unref(b);
    card_buffer_drop(b);
}

static const si_callback band_callback = {"edil band", band_done, band_drop};

// The band's copy reached the host: its card memory goes and the device takes the band.
static int host_copy_done(command_entry *, void *object)
{
    edil_band_buffer *bb = (edil_band_buffer *)object;
    band_unref(&bb->head);
    band_free(bb->card, bb->card_tag, bb->head.size);
    bb->card = nullptr;
    device_record *dev = edil.dev;
    if (!dev) {
        card_buffer_drop(&bb->head);
        return 0;
    }
    // Once a stop is asked for, the device gets no more rows: the card may be bands ahead of the
    // render loop, which ends the page at its next look at the flag.
    if (rip_aborted()) {
        card_buffer_drop(&bb->head);
        return 1;
    }
    if (!band_convert(bb, bb->head.data)) {
        card_buffer_drop(&bb->head);
        return 0;
    }
    // The device takes its reference over whatever its answer (it drops the band itself).
    return dev->ops->put_band(dev, (::edil_band_buffer *)bb);
}

static void host_copy_drop(command_entry *, void *object)
{
    edil_band_buffer *bb = (edil_band_buffer *)object;
    band_unref(&bb->head);
    card_buffer_drop(&bb->head);   // the device's reference: it never saw the band
}

static const si_callback host_copy_callback = {"edil band copy", host_copy_done, host_copy_drop};

// The card has passed the band: a device that takes the pixels at once reads them where the card
// left them, and the card memory goes (to the page's spares) when the device is done with it.
static int band_ready(command_entry *, void *object)
{
    edil_band_buffer *bb = (edil_band_buffer *)object;
    card_buffer *b = &bb->head;
    band_unref(b);
    device_record *dev = edil.dev;
    int ok = dev != nullptr;
    if (dev && !rip_aborted()) {
        // The device's reference goes with the call; the entry's own keeps the band until after.
        b->data = bb->card;
        ok = band_convert(bb, b->data) ? dev->ops->put_band(dev, (::edil_band_buffer *)bb) : (card_buffer_drop(b), 0);
        b->data = nullptr;
    } else {
        // No device, or a stop was asked for: the device gets no more rows.
        card_buffer_drop(b);
    }
    band_free(bb->card, bb->card_tag, b->size);
    bb->card = nullptr;
    card_buffer_drop(b);
    return ok;
}

static void band_ready_drop(command_entry *, void *object)
{
    card_buffer *b = (card_buffer *)object;
    band_unref(b);
    card_buffer_drop(b);   // the device's reference: it never saw the band
    card_buffer_drop(b);
}

static const si_callback band_ready_callback = {"edil band ready", band_ready, band_ready_drop};

// Bands from this many pixels on are read from card memory by such devices (eight host pages).
#define EDIL_CARD_BAND_WORDS (8u * 1024u)

static int card_bands = 1;   // tests: 0 sends every band of a host-copy device through a host copy

void edil_set_card_bands(int on)
{
    card_bands = on;
}

// Queues the band's copy to the host; the completion hands it to the device.
static int band_to_host(edil_band_buffer *bb)
{
    u32 *copy = copy_alloc(bb->words * 4);
    if (!copy) return err_no_memory();
    bb->head.data = copy;
    bb->use_count++;
    command_queue *q = edil_queue();
    command_entry e[2];
    int k = si_entry_long_count(&e[0], bb->words);
    e[k] = command_entry{{edil_op(BD_OP_TRANSFER) | si_count_word(bb->words), BD_XFER_PIXELS, edil_addr(bb->card),
                          EDIL_PORT_ROW, EDIL_PORT_LINE, edil_addr(copy), 0, 0}};
    command_entry *r = si_queue_reserve(q, (u32)k + 1);
    if (!r) {
        bb->use_count--;
        return 0;
    }
    memcpy(r, e, sizeof(command_entry) * ((size_t)k + 1));
    if (capture_fn)
        for (int i = 0; i <= k; i++) capture_fn(r[i].w, capture_user);
    si_entry_callback(q, &r[k], si_callback_id(&host_copy_callback), bb);
    commit_later(q, (u32)k + 1);
    return 1;
}

// The band just queued for copying joins those ahead of the host; beyond EDIL_BANDS_AHEAD the
// oldest is waited for (its completion hands it to the device), so a page that draws quickly
// holds a few bands at a time, not the whole page.
static int keep_copies_ahead(void)
{
    command_queue *q = edil_queue();
    edil.copy_done_at[edil.copies_queued++] = si_queue_position(q);
    if (edil.copies_queued <= EDIL_BANDS_AHEAD) return 1;
    u32 oldest = edil.copy_done_at[0];
    memmove(edil.copy_done_at, edil.copy_done_at + 1, sizeof(u32) * EDIL_BANDS_AHEAD);
    edil.copies_queued--;
    return si_queue_wait(q, oldest);
}

// Band memory for the next band: from the device, or card memory of lines x width pixels.
static int next_band_memory(void)
{
    edil_line *p = edil.page_line;
    if (edil.band.device_buffers) {
        if (!edil.dev->ops->next_band_buffer(edil.dev, &edil.band)) return 0;
        p->pixels = edil.band.line;
        return 1;
    }
    u32 tag = 0;
    void *m = band_alloc((u32)(edil.lines_per_band * p->width * 4), &tag);
    if (!m) return 0;
    p->pixels = edil.band_memory = (u32 *)m;
    p->tag = tag;
    edil.band.line = p->pixels;
    return 1;
}

static int flush_band(void)
{
    edil_line *p = edil.page_line;
    if (edil.band.device_buffers) {
        // One call hands the finished band over and gives the next band's memory; after the
        // page's last row the device answers null: the page is done, not failed.
        if (edil.dev->ops->next_band_buffer(edil.dev, &edil.band)) {
            p->pixels = edil.band.line;
            return 1;
        }
        return edil.band.lines_done + 1 >= edil.dev->height && !err_pending();
    }
    edil_band_buffer *bb = (edil_band_buffer *)lib_calloc_or_fail(1, sizeof(edil_band_buffer));
    if (!bb) return 0;
    bb->head.ops = &band_ops;
    bb->head.refcount = 2;
    bb->head.size = (u32)(edil.lines_per_band * p->width * 4);
    bb->use_count = 1;
    bb->card = edil.band_memory;
    bb->card_tag = p->tag;
    bb->epoch = elm_board_epoch();
    bb->words = (u32)(edil.line_index * p->width);
    bb->width = p->width;
    bb->lines = edil.line_index;
    if (edil.band_converter) csc_retain(bb->convert = edil.band_converter);
    p->pixels = edil.band_memory = nullptr;
    p->tag = 0;
    edil.band.line = nullptr;
    command_queue *q = edil_queue();
    command_entry *e = si_queue_reserve(q, 1);
    if (!e) {
        si_wait_all();
        band_destroy(&bb->head);
        return 0;
    }
    *e = command_entry{{edil_op(BD_OP_NULL), EDIL_ROUTE_NONE, 0, 0, 0, 0, 0, 0}};
    if (capture_fn) capture_fn(e->w, capture_user);
    // A host-copy device that takes the pixels at once reads a band of some size from card
    // memory instead of a host copy: the card copies nothing, and the host reads the card's pages,
    // which it reaches far more quickly than freshly written pages of the host pool.  A band of a
    // few pages costs little either way and keeps its copy, so its card memory goes back at once.
    bool direct = edil.dev->host_copy && card_bands && bb->words >= EDIL_CARD_BAND_WORDS &&
                  edil_reads_bands_at_once(edil.dev);
    si_entry_callback(q, e, si_callback_id(direct ? &band_ready_callback : &band_callback), bb);
    commit_later(q, 1);
    if (direct) return keep_copies_ahead();
    if (edil.dev->host_copy) {
        if (band_to_host(bb)) return keep_copies_ahead();
        card_buffer_drop(&bb->head);   // the device's reference: it never saw the band
        return 0;
    }
    return edil.dev->ops->put_band(edil.dev, (::edil_band_buffer *)bb);   // it drops its reference
}

// ---- Hooks ----

static void free_page_state(void)
{
    while (edil_line *l = edil_pop_line()) {
        if (l != edil.page_line && l->tag) elm_free(l->pixels, l->tag);
        if (l != edil.page_line) lib_free(l);
    }
    if (edil.page_line) {
        if (edil.band_memory) elm_free(edil.band_memory, edil.page_line->tag);
        lib_free(edil.page_line);
    }
    edil.page_line = nullptr;
    edil.band_memory = nullptr;
    edil.band.line = nullptr;
    edil.band.top = nullptr;
    edil.width = edil.x_origin = 0;
    edil.dev = nullptr;
    csc_release(edil.band_converter);
    edil.band_converter = nullptr;
    edil.copies_queued = 0;
    edil.opaque_n = 0;
    edil.b_regs_known = 0;
    edil_groups_free();
    copies_release();
    band_spares_release();
}

// Rows of a band: the device's, but in bands the back end allocates no more than
// EDIL_BAND_BYTES of pixels, so that a page at a high resolution keeps its bands (and their
// copies in flight to the device) the size of a 400 dpi A4 page's rather than three times wider.
// A device that hands out its own buffers keeps its rows.
static i32 band_rows_of(const device_record *dev)
{
    i32 rows = dev->band_rows;
    if (rows <= 0 || edil.band.device_buffers || dev->width <= 0) return rows;
    i32 most = (i32)(EDIL_BAND_BYTES / (4 * (u32)dev->width));
    return std::max(1, std::min(rows, most));
}

static int start_page(device_record *dev, int converted, const char *label)
{
    // Pages render only through the card: without an open board the page cannot start.
    if (!si_board_open()) return err_issue(OS_ERR_NO_BOARD), 0;
    if (!edil_operands_start()) return 0;
    if (dev->ops->begin_page && !dev->ops->begin_page(dev, converted, label)) {
        edil_operands_end(1);
        return 0;
    }
    if (dev->width >= 65536) {
        err_issue_dd(ERR_EDIL_PAGE_TOO_WIDE, dev->width, 65535);
        edil_operands_end(1);
        if (dev->ops->abort_page) dev->ops->abort_page(dev);
        return 0;
    }
    edil.dev = dev;
    edil.b_regs_known = 0;
    edil.revision = pinned_revision >= 0 ? pinned_revision : (i32)card_revision;
    edil.band.device_buffers = dev->ops->next_band_buffer != nullptr;
    edil.groups = edil.group_count > 0 ? (edil_group *)lib_calloc_or_fail((u32)edil.group_count, sizeof(edil_group)) : nullptr;
    edil.page_line = edil.group_count > 0 && !edil.groups ? nullptr : (edil_line *)lib_calloc_or_fail(1, sizeof(edil_line));
    if (edil.page_line) {
        edil.page_line->width = dev->width;
        i32 rows = band_rows_of(dev);
        edil.lines_per_band = rows > 0 && rows < dev->height ? rows : dev->height;
        edil.line_index = 0;
        edil.copies_queued = 0;
        edil.band.lines_done = 0;
        edil.band.top = nullptr;
        edil_push_line(edil.page_line);
        if (next_band_memory()) return 1;
    }
    free_page_state();
    edil_operands_end(1);
    if (dev->ops->abort_page) dev->ops->abort_page(dev);
    return 0;
}

static int accept_render_list(gob_node **head, device_record *dev)
{
    return edil_plan(*head, dev);
}

static int emit_scanline(void)
{
    edil_line *p = edil.page_line;
    if (edil.band.finish_pass && !edil_pass_unpremultiply(edil_addr(p->pixels), p->width)) return 0;
    edil.line_index++;
    if (edil.line_index < edil.lines_per_band) {
        p->pixels += p->width;
        edil.band.line = p->pixels;
    } else {
        if (!flush_band()) return 0;
        i32 left = edil.dev->height - edil.band.lines_done - 1;
        i32 rows = band_rows_of(edil.dev);
        edil.lines_per_band = left < rows || rows <= 0 ? left : rows;
        if (edil.lines_per_band > 0 && !edil.band.device_buffers && !next_band_memory()) return 0;
        edil.line_index = 0;
    }
    edil.band.lines_done++;
    return si_queues_idle();
}

static int end_page(int *repeat)
{
    int ok = 1;
    if (edil.line_index > 0 && !flush_band()) ok = 0;
    if (!edil.band.device_buffers) {
        if (!si_wait_all()) ok = 0;
    }
    if (!edil_operands_end(0)) ok = 0;
    *repeat = 0;
    device_record *dev = edil.dev;
    if (dev->ops->end_page && !dev->ops->end_page(dev, repeat)) ok = 0;
    free_page_state();
    return ok;
}

static void abort_cleanup(void)
{
    // A device that takes host copies is told after the card's work is dropped (no copy can
    // reach it any more); one that reads card memory itself lets go of its bands first.
    device_record *dev = edil.dev;
    bool host_copies = !dev || dev->host_copy;
    if (host_copies) si_abort();
    if (dev && dev->ops->abort_page) dev->ops->abort_page(dev);
    if (!host_copies) si_abort();
    edil_operands_end(1);
    free_page_state();
}

static int no_op(void)
{
    return 1;
}

static int released(gob_node *)
{
    return 1;
}

int edil_install_ops(void)
{
    static const render_hooks hooks = {start_page, no_op, accept_render_list, edil_prepare_object,
                                       emit_scanline, end_page, released, abort_cleanup};
    lr_install_hooks(&hooks);
    static const lr_edge_blend_ops edge_blends = {eeb_new, eeb_free, eeb_add_triangle, eeb_render};
    lr_install_edge_blends(&edge_blends);
    return 1;
}
