// Colour conversion on the card: a converter compiled at 8 bits becomes a chain of card stages
// (colour matrices, 1-D tables, 3-D tables with their curves), cached on the converter, and the
// entries that run the chain between two pixel buffers.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/csc/csc_compiled.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "platform/board/bd_command.h"

namespace {

// The card object of a stage.  Tables keep their host copies until the first run puts them into
// card memory; the card blocks then live with the stage.
struct sds_object {
    u32 kind;            // kind word (word 1)
    u32 mode;            // mode and signed-output bits of word 0
    sds_matrix *matrix;
    u8 *host_grid, *host_curve;
    u32 grid_bytes, grid_align;
    u8 *grid, *curve;    // card blocks, null until the first use
    u32 grid_tag, curve_tag;
};

u32 card_address(const void *p) { return (u32)(uintptr_t)p; }

void object_release(void *o)
{
    sds_object *b = (sds_object *)o;
    if (!b)
        return;
    sds_matrix_release(b->matrix);
    lib_free(b->host_grid);
    lib_free(b->host_curve);
    if (b->grid)
        elm_free(b->grid, b->grid_tag);
    if (b->curve)
        elm_free(b->curve, b->curve_tag);
    lib_free(b);
}

// Puts a host table into a card block of the given alignment; the host copy is freed.
int upload(u8 **host, u32 bytes, u32 align, u8 **card, u32 *tag)
{
    if (*card || !*host)
        return 1;
    *card = (u8 *)elm_malloc_nolimit((i32)bytes, align, tag);
    if (!*card)
        return 0;
    memcpy(*card, *host, bytes);
    lib_free(*host);
    *host = nullptr;
    return 1;
}

int upload_tables(sds_object *b)
{
    return upload(&b->host_grid, b->grid_bytes, b->grid_align, &b->grid, &b->grid_tag) &&
           upload(&b->host_curve, BD_TABLE_CURVE_BYTES, 64, &b->curve, &b->curve_tag);
}

// A byte copy of count pixels, unless input and output are the same.
int queue_copy(command_queue *q, u32 in, u32 out, u32 count)
{
    if (in == out)
        return 1;
    command_entry *e = si_queue_reserve(q, 2);
    if (!e)
        return 0;
    u32 n = (u32)si_entry_long_count(e, 4 * count);
    si_entry_transfer(&e[n++], SI_XFER_BYTES, in, out, 4 * count);
    si_queue_commit(q, n);
    return 1;
}

int copy_first(const sds_stage *s, command_queue *q, u32 in, u32 out, u32 count)
{
    return !(s->flags & SDS_COPY_FIRST) || queue_copy(q, in, out, count);
}

int emit_matrix(const sds_stage *s, command_queue *q, u32 in, u32 out, u32 count)
{
    const sds_object *b = (const sds_object *)s->object;
    if (!copy_first(s, q, in, out, count))
        return 0;
    command_entry *e = si_queue_reserve(q, 4);
    if (!e)
        return 0;
    u32 n = sds_port_registers(e, s, count);
    e[n++] = command_entry{{0x30000000u + b->mode + si_count_word(count), b->kind, in,
                            sds_matrix_address(b->matrix), 0, out, 0, 0}};
    si_queue_commit(q, n);
    return 1;
}

int emit_lut3(const sds_stage *s, command_queue *q, u32 in, u32 out, u32 count)
{
    sds_object *b = (sds_object *)s->object;
    if (!upload_tables(b) || !copy_first(s, q, in, out, count))
        return 0;
    command_entry *e = si_queue_reserve(q, 4);
    if (!e)
        return 0;
    u32 n = sds_port_registers(e, s, count);
    e[n++] = command_entry{{0x10000000u + b->mode + si_count_word(count), b->kind, in, card_address(b->grid),
                            card_address(b->curve), out + s->byte_offset, 0, 0}};
    si_queue_commit(q, n);
    return 1;
}

int emit_lut1(const sds_stage *s, command_queue *q, u32 in, u32 out, u32 count)
{
    sds_object *b = (sds_object *)s->object;
    if (!upload_tables(b) || !copy_first(s, q, in, out, count))
        return 0;
    return sds_table_block(q, in, out, count, s->source_port, s->dest_port, s->flags, card_address(b->curve),
                           b->kind);
}

u8 to_byte(i32 v) { return (u8)(v < 0 ? 0 : v > 255 ? 255 : v); }

u32 kind_ports(u32 kind, u32 flags)
{
    return kind + (flags & SDS_SOURCE_PORT ? BD_KIND_SOURCE_PORT : 0u) + (flags & SDS_DEST_PORT ? 0x10u : 0u);
}

sds_object *object_new(void)
{
    sds_object *b = (sds_object *)lib_calloc(1, sizeof *b);
    if (!b)
        err_no_memory();
    return b;
}

// Matrix stage: rows of the step's coefficients padded to four inputs, the offset in whole
// channels; rows past the outputs are identity rows (the destination port keeps those bytes).
int build_matrix(const csc_compiled_step *st, sds_stage *s, int *fits)
{
    float m[4][5] = {};
    int nin = st->in_count, cols = nin + (st->u.mtx.offset ? 1 : 0);
    for (int r = 0; r < 4; r++) {
        if (r >= st->out_count) {
            m[r][r] = 1;
            continue;
        }
        const f32 *row = st->u.mtx.coef + r * cols;
        for (int k = 0; k < nin; k++)
            m[r][k] = row[k];
        m[r][4] = st->u.mtx.offset ? row[nin] / 4080.0f : 0.0f;
    }
    sds_object *b = object_new();
    if (!b)
        return 0;
    s->object = b;
    if (!sds_matrix_create(m, &b->matrix))
        return 0;
    *fits = b->matrix != nullptr;
    b->mode = st->u.mtx.wrap ? 0u : 0x100000u;
    b->kind = kind_ports(0x8def0080u, s->flags);
    s->emit = emit_matrix;
    return 1;
}

// 1-D stage: entry n holds, in byte j, the step's output j for the input code n on every input
// (the step's own kernel, so any shift, base and entry count come out as the host has them).
int build_lut1(const csc_compiled_step *st, sds_stage *s, int *fits)
{
    if (st->in_count != st->out_count || st->in_count > 3) {
        *fits = 0;
        return 1;
    }
    sds_object *b = object_new();
    if (!b)
        return 0;
    s->object = b;
    b->host_curve = (u8 *)lib_calloc(1, BD_TABLE_CURVE_BYTES);
    if (!b->host_curve)
        return err_no_memory(), 0;
    for (int n = 0; n < 256; n++) {
        i32 v[CSC_CHANNELS] = {};
        for (int j = 0; j < st->in_count; j++)
            v[st->in_ch[j]] = csc_from_byte((u32)n);
        st->kernel(st, v);
        for (int j = 0; j < st->out_count; j++)
            b->host_curve[8 * n + j] = b->host_curve[8 * n + 4 + j] = csc_to_byte(v[st->out_ch[j]]);
    }
    b->kind = kind_ports(BD_TABLE_KIND_WIDE, s->flags);
    s->emit = emit_lut1;
    return 1;
}

struct grid_fill {
    sds_object *b;
    int wide, newer;
    u32 signed_outputs;   // bit j: output j has values outside 0..4095
};

// First pass over the grid: the outputs that need the signed form.
int scan_node(i16 *values, const i32 *, csc_compiled_step *st, void *data)
{
    grid_fill *f = (grid_fill *)data;
    for (int j = 0; j < st->out_count; j++) {
        i32 v = values[st->u.grid.pos[j]];
        if (v < 0 || v > 4095)
            f->signed_outputs |= 1u << j;
    }
    return 1;
}

// One grid node: its 12-bit output values as bytes ((v + 8) / 16, or (v + 2064) / 32 for an
// output stored signed), at every place the layout keeps the node.  An output is stored signed
// when some node value of it lies outside 0..4095: the step's own out-of-range marks are cleared
// for grids that a matrix started, yet their values must not be cut off before interpolating.
int fill_node(i16 *values, const i32 *nodes, csc_compiled_step *st, void *data)
{
    const grid_fill *f = (const grid_fill *)data;
    u32 i[3] = {0, 0, 0};
    for (int k = 0; k < st->in_count; k++)
        i[k] = (u32)nodes[k];
    u8 out[4] = {};
    for (int j = 0; j < st->out_count; j++) {
        i32 v = values[st->u.grid.pos[j]];
        out[j] = to_byte((f->signed_outputs >> j) & 1u ? (v + 2064) / 32 : (v + 8) / 16);
    }
    // Where the node lies: its own cell, and on the newer chip the copies in the cells below it.
    struct { u32 d0, d1, d2, k; } const places[4] = {{0, 0, 0, 6}, {1, 1, 1, 4}, {1, 1, 0, 2}, {1, 0, 0, 0}};
    for (int p = 0; p < (f->newer ? 4 : 1); p++) {
        const auto &c = places[p];
        u32 at = bd_grid_entry(f->wide, f->newer, i[0] - c.d0, i[1] - c.d1, i[2] - c.d2, f->newer ? c.k : 0);
        if (f->wide)
            memcpy(f->b->host_grid + 4 * at, out, 4);
        else
            f->b->host_grid[at] = out[0];
    }
    return 1;
}

// 3-D stage: the grid in the card's layout and the curve table (node and fraction of each input
// code, input j in byte j).
int build_lut3(const csc_compiled_step *st, sds_stage *s, int *fits)
{
    if (st->in_count < 1 || st->in_count > 3 || st->out_count < 1 || st->out_count > 4 ||
        st->u.grid.nodes < 2 || st->u.grid.nodes > 16) {
        *fits = 0;
        return 1;
    }
    sds_object *b = object_new();
    if (!b)
        return 0;
    s->object = b;
    grid_fill f{b, st->out_count > 1, card_revision >= 0x200, 0};
    b->grid_bytes = bd_grid_bytes(f.wide, f.newer);
    b->grid_align = f.newer ? 65536 : 16384;
    b->host_grid = (u8 *)lib_calloc(1, b->grid_bytes);
    b->host_curve = (u8 *)lib_calloc(1, BD_TABLE_CURVE_BYTES);
    if (!b->host_grid || !b->host_curve)
        return err_no_memory(), 0;
    if (!csc_lut_fill_grid((csc_compiled_step *)st, scan_node, &f) ||
        !csc_lut_fill_grid((csc_compiled_step *)st, fill_node, &f))
        return 0;
    for (int n = 0; n < 256; n++)
        for (int j = 0; j < st->in_count; j++) {
            b->host_curve[8 * n + j] = st->u.grid.node[j][n];
            b->host_curve[8 * n + 4 + j] = st->u.grid.frac[j][n];
        }
    if (f.wide) {
        b->mode = BD_TABLE_WIDE;
        for (int j = 0; j < st->out_count; j++)
            b->mode += (f.signed_outputs >> j & 1u) << (24 + j);
        b->kind = kind_ports(BD_TABLE_KIND_WIDE, s->flags);
    } else {
        b->mode = (f.signed_outputs & 1u) << 24;
        s->flags &= ~SDS_DEST_PORT;   // the one byte goes straight to its channel
        b->kind = kind_ports(BD_TABLE_KIND_BYTE, s->flags);
        s->byte_offset = (u32)st->out_ch[0];
    }
    s->emit = emit_lut3;
    return 1;
}

u32 channel_mask(int n, const i32 *ch)
{
    u32 m = 0;
    for (int j = 0; j < n; j++)
        m |= 1u << ch[j];
    return m;
}

// Ports and the port flags of a stage from its channel maps.  Every input and output is checked
// (not just the last), so a stage whose channels are permuted elsewhere still goes through ports.
void stage_ports(const csc_compiled_step *st, sds_stage *s)
{
    s->source_port = 0x3085u;
    for (int j = 0; j < st->in_count; j++) {
        s->source_port += (u32)st->in_ch[j] << (24 + 2 * j);
        if (st->in_ch[j] != j)
            s->flags |= SDS_SOURCE_PORT;
    }
    s->dest_port = 0x3080u;
    for (int j = 0; j < st->out_count; j++) {
        s->dest_port += (u32)j << (24 + 2 * st->out_ch[j]);
        if (st->out_ch[j] != j)
            s->flags |= SDS_DEST_PORT;
    }
    u32 unwritten = ~channel_mask(st->out_count, st->out_ch) & 0xfu;
    if (unwritten)
        s->flags |= SDS_DEST_PORT;
    if (s->flags & SDS_DEST_PORT)
        s->dest_port += unwritten << 16;
}

int tables_done(command_entry *, void *object);
void tables_drop(command_entry *, void *object);
const si_callback run_done = {"sds_run_done", tables_done, tables_drop};

struct run_record {
    sds_card_tables *tables;
    void *temp;
    u32 tag;
};

void run_end(run_record *r)
{
    sds_tables_release(r->tables);
    if (r->temp)
        elm_free(r->temp, r->tag);
    lib_free(r);
}

int tables_done(command_entry *, void *object)
{
    run_end((run_record *)object);
    return 1;
}

void tables_drop(command_entry *, void *object) { run_end((run_record *)object); }

void converter_release(void *tables) { sds_tables_release((sds_card_tables *)tables); }

}  // namespace

u32 sds_port_registers(command_entry *e, const sds_stage *s, u32 count)
{
    u32 n = 0;
    if (s->flags & SDS_SOURCE_PORT)
        si_entry_reg(&e[n++], BD_REG_A_PORT, s->source_port);
    if (s->flags & SDS_DEST_PORT)
        si_entry_reg(&e[n++], BD_REG_OUT_PORT, s->dest_port);
    n += (u32)si_entry_long_count(&e[n], count);
    return n;
}

void sds_tables_release(sds_card_tables *t)
{
    if (!t || --t->refs > 0)
        return;
    for (int i = 0; i < t->count; i++)
        if (t->stages[i].release)
            t->stages[i].release(t->stages[i].object);
    lib_free(t->stages);
    csc_compiled_free(t->chain);
    lib_free(t);
}

int sds_csc_chain_build(csc_compiled_step *chain, int channels, sds_card_tables **out)
{
    *out = nullptr;
    int n = 0;
    for (csc_compiled_step *st = chain; st; st = st->next)
        n++;
    sds_card_tables *t = (sds_card_tables *)lib_calloc(1, sizeof *t);
    if (!t)
        return err_no_memory(), 0;
    t->refs = 1;
    t->spread = -1;
    if (n && !(t->stages = (sds_stage *)lib_calloc((u32)n, sizeof(sds_stage)))) {
        lib_free(t);
        return err_no_memory(), 0;
    }
    u32 reads[64], writes[64];
    int fits = n <= 64 && channels >= 1 && channels <= 4;
    int ok = 1;
    for (csc_compiled_step *st = chain; ok && fits && st; st = st->next) {
        sds_stage *s = &t->stages[t->count];
        for (int j = 0; j < st->in_count; j++)
            fits &= st->in_ch[j] >= 0 && st->in_ch[j] < channels;
        for (int j = 0; j < st->out_count; j++)
            fits &= st->out_ch[j] >= 0 && st->out_ch[j] < channels;
        if (!fits || st->in_count > 4 || st->out_count > 4) {
            fits = 0;
            break;
        }
        reads[t->count] = channel_mask(st->in_count, st->in_ch);
        writes[t->count] = channel_mask(st->out_count, st->out_ch);
        stage_ports(st, s);
        s->release = object_release;
        t->count++;
        switch (st->kind) {
        case 0:
            s->kind = SDS_STAGE_LUT3;
            ok = build_lut3(st, s, &fits);
            break;
        case 1:
            s->kind = SDS_STAGE_LUT1;
            ok = build_lut1(st, s, &fits);
            break;
        case 2:
            s->kind = SDS_STAGE_MATRIX;
            ok = build_matrix(st, s, &fits);
            break;
        default: fits = 0;
        }
    }
    if (!ok || !fits) {
        sds_tables_release(t);
        return ok;
    }
    // The output needs the input first where the stage leaves channels that a later stage reads
    // before anything rewrites them, or that no stage from here on writes.
    u32 all = (1u << channels) - 1;
    for (int i = 0; i < t->count; i++) {
        if ((writes[i] & all) == all)
            continue;
        u32 covered = writes[i], later = writes[i];
        int need = 0;
        for (int k = i + 1; k < t->count; k++) {
            need |= (reads[k] & ~covered) != 0;
            covered |= writes[k];
            later |= writes[k];
        }
        if (need || (later & all) != all)
            t->stages[i].flags |= SDS_COPY_FIRST;
    }
    *out = t;
    return 1;
}

int sds_csc_setup(csc_converter *c, int channels, int *hardware)
{
    *hardware = 0;
    // The grid layout depends on the open board's revision: without a board the conversion
    // stays on the host and nothing is cached for a later board.
    if (!c->card_tables && !si_board_open())
        return 1;
    if (!c->card_tables) {
        csc_compiled_step *chain = nullptr;
        if (!csc_compile(c, 8, &chain))
            return 0;
        sds_card_tables *t;
        int ok = sds_csc_chain_build(chain, channels, &t);
        if (!ok || !t) {
            csc_compiled_free(chain);
            return ok;
        }
        t->chain = chain;
        c->card_tables = t;
        c->card_release = converter_release;
    }
    *hardware = 1;
    return 1;
}

namespace {

// The probe colours of sds_csc_faithful for three inputs: the dark corner every second code up to
// 10 first (where a grid of bytes most often strays from a gamma curve), then every 16th code (and
// 255) of each; three bytes a colour.
constexpr i32 DARK_PROBES = 6 * 6 * 6;
constexpr i32 PROBES = DARK_PROBES + 17 * 17 * 17;
// The probes are converted and compared a block at a time, so a chain that strays is found
// without converting the rest.
constexpr i32 PROBE_BLOCK = 512;

void fill_probes(u8 *p)
{
    auto add = [&](int a, int b, int c) {
        *p++ = (u8)std::min(a, 255);
        *p++ = (u8)std::min(b, 255);
        *p++ = (u8)std::min(c, 255);
    };
    for (int a = 0; a <= 10; a += 2)
        for (int b = 0; b <= 10; b += 2)
            for (int c = 0; c <= 10; c += 2) add(a, b, c);
    for (int a = 0; a <= 256; a += 16)
        for (int b = 0; b <= 256; b += 16)
            for (int c = 0; c <= 256; c += 16) add(a, b, c);
}

// Largest difference, over probes [from, from + count), between the 8-bit chain and the host's
// conversion already in host (4 bytes a probe).
int block_spread(const csc_compiled_step *chain, const u8 *in, const u8 *host, i32 from, i32 count, int nout)
{
    int worst = 0;
    for (i32 i = from; i < from + count; i++) {
        i32 v[CSC_CHANNELS] = {};
        for (int k = 0; k < 3; k++)
            v[k] = csc_from_byte(in[3 * i + k]);
        for (const csc_compiled_step *st = chain; st; st = st->next)
            st->kernel(st, v);
        for (int j = 0; j < nout; j++)
            worst = std::max(worst, std::abs((int)csc_to_byte(v[j]) - (int)host[4 * i + j]));
    }
    return worst;
}

// Largest difference between the 8-bit chain (what the card's tables hold; compiled here when
// the tables did not keep it) and the host's conversion over the probes, or the first one found
// above `limit` (the probes after it are not converted); -1 when the converter is not 3 inputs to
// at most 4 outputs.
int chain_spread(csc_converter *c, const csc_compiled_step *kept, int limit, int *spread)
{
    *spread = -1;
    int nout = csc_output_channels(c);
    if (csc_input_channels(c) != 3 || nout > 4)
        return 1;
    u8 *in = (u8 *)lib_alloc_or_fail(PROBES * 7);
    if (!in)
        return 0;
    u8 *host = in + PROBES * 3;
    fill_probes(in);
    csc_compiled_step *compiled = nullptr;
    int ok = kept || csc_compile(c, 8, &compiled);
    const csc_compiled_step *chain = kept ? kept : compiled;
    int worst = 0;
    for (i32 from = 0; ok && worst <= limit && from < PROBES; from += PROBE_BLOCK) {
        i32 count = std::min(PROBE_BLOCK, PROBES - from);
        const u8 *ip[3] = {&in[3 * from], &in[3 * from + 1], &in[3 * from + 2]};
        u8 *op[4] = {&host[4 * from], &host[4 * from + 1], &host[4 * from + 2], &host[4 * from + 3]};
        ok = csc_convert(c, count, ip, op, 3, 4);
        if (ok)
            worst = std::max(worst, block_spread(chain, in, host, from, count, nout));
    }
    csc_compiled_free(compiled);
    lib_free(in);
    *spread = worst;
    return ok;
}

}  // namespace

int sds_csc_faithful(csc_converter *c, int *faithful)
{
    *faithful = 0;
    sds_card_tables *t = (sds_card_tables *)c->card_tables;
    if (!t)
        return 1;
    if (t->spread < 0) {
        int spread = 0;
        if (!chain_spread(c, t->chain, SDS_CSC_FAITHFUL, &spread))
            return 0;
        t->spread = spread < 0 ? SDS_CSC_FAITHFUL + 1 : spread;
        csc_compiled_free(t->chain);
        t->chain = nullptr;
    }
    *faithful = t->spread <= SDS_CSC_FAITHFUL;
    return 1;
}

int sds_csc_run(sds_card_tables *t, command_queue *q, u32 source, int source_in_card, u32 destination,
                int destination_in_card, u32 count)
{
    if (!count)
        return 1;
    u32 work = destination, tag = 0;
    void *temp = nullptr;
    if (!(destination_in_card || (t->count <= 1 && (card_revision > 0x100 || source_in_card)))) {
        temp = elm_malloc_nolimit(-(i32)(4 * count), 4, &tag);
        if (!temp)
            return 0;
        work = card_address(temp);
    }
    t->refs++;
    run_record *r = nullptr;
    u32 in = source;
    int ok = 1;
    for (int i = 0; ok && i < t->count; i++) {
        u32 out = i == t->count - 1 && t->count >= 2 ? destination : work;
        ok = t->stages[i].emit(&t->stages[i], q, in, out, count);
        in = out;
    }
    if (ok)
        ok = queue_copy(q, in, destination, count);
    if (ok) {
        r = (run_record *)lib_alloc(sizeof *r);
        ok = r ? 1 : (err_no_memory(), 0);
    }
    if (ok) {
        *r = run_record{t, temp, tag};
        u32 id = si_callback_id(&run_done);
        ok = id && si_queue_callback(q, id, r, 0, 0);
        if (ok)
            return 1;
    }
    si_queue_wait(q, si_queue_position(q));
    lib_free(r);
    sds_tables_release(t);
    if (temp)
        elm_free(temp, tag);
    return 0;
}

int sds_csc_emit(csc_converter *c, command_queue *q, u32 source, int source_in_card, u32 destination,
                 int destination_in_card, u32 count)
{
    int hardware = 1;
    if (!c->card_tables && !sds_csc_setup(c, 4, &hardware))
        return 0;
    if (!hardware)
        return err_fail(SDS_ERR_SOFTWARE);
    sds_card_tables *t = (sds_card_tables *)c->card_tables;
    if (!t->count)
        return queue_copy(q, source, destination, count);
    return sds_csc_run(t, q, source, source_in_card, destination, destination_in_card, count);
}
