// Contexts of the JPEG library made from table sets: the decoders' source manager (a first piece,
// the data, then EOI markers for ever), the encoders' memory destination (which cuts the headers
// off the coded bytes), and the parser that turns a stream's header into a set.
#include <cstring>

#include <jerror.h>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/jpeg/jpeg_private.h"

// ---- source manager ----

static const u8 eoi_marker[2] = {0xFF, 0xD9};

// Serves the current piece, or the next one that holds bytes: the data piece is refilled by the
// feed, when there is one, until the feed has no more.
static void serve_piece(jpeg_dctx *x)
{
    // Piece 0 is the header, piece 1 the data, and 2 means both are spent. A null or empty piece
    // is passed over, so piece 0 may be left unset.
    while (x->current < 2 && (!x->piece[x->current] || !x->piece_length[x->current])) {
        // After a successful feed call the loop tests piece 1 again, so a feed that hands over an
        // empty piece is simply asked once more.
        if (x->current == 1 && x->feed && x->feed(x->feed_user, &x->piece[1], &x->piece_length[1]))
            continue;
        x->current++;
    }
    if (x->current < 2) {
        x->src.next_input_byte = x->piece[x->current];
        x->src.bytes_in_buffer = x->piece_length[x->current];
    } else {
        // Two marker bytes are offered on every call from here on, so a truncated stream ends as a
        // finished image instead of stalling the library.
        x->src.next_input_byte = eoi_marker;
        x->src.bytes_in_buffer = 2;
    }
}

// The library calls this at the start of every header it reads, so reading begins at piece 0 again
// after a tables-only stream.
static void src_init(j_decompress_ptr d)
{
    jpeg_dctx *x = jpeg_dctx_of(d);
    x->current = 0;
    serve_piece(x);
}

// The current piece is used up: go on with the next one (the feed's next piece of data), or with
// EOI markers.
static boolean src_fill(j_decompress_ptr d)
{
    jpeg_dctx *x = jpeg_dctx_of(d);
    // Zeroing the length marks the fed piece as used, which makes serve_piece ask the feed for
    // another. Without a feed the index moves on, and at 2 it stays there.
    if (x->current == 1 && x->feed)
        x->piece_length[1] = 0;
    else if (x->current < 2)
        x->current++;
    serve_piece(x);
    // TRUE says that bytes are available, so the library does not go into its suspended state.
    return TRUE;
}

// Skips within the current piece only, except that fed data is skipped across its pieces.
static void src_skip(j_decompress_ptr d, long count)
{
    jpeg_source_mgr *s = d->src;
    jpeg_dctx *x = jpeg_dctx_of(d);
    if (count <= 0)
        return;
    // With 4 bytes left and a count of 10, 4 are dropped, the feed refills, and 6 remain to skip.
    // When the feed runs dry, current becomes 2 and the loop ends.
    while (x->current == 1 && x->feed && (size_t)count > s->bytes_in_buffer) {
        count -= (long)s->bytes_in_buffer;
        src_fill(d);
    }
    // What exceeds the piece is dropped, not carried into the next one. Zero bytes left makes the
    // library call src_fill at its next read.
    if ((size_t)count >= s->bytes_in_buffer) {
        s->next_input_byte += s->bytes_in_buffer;
        s->bytes_in_buffer = 0;
        return;
    }
    s->next_input_byte += count;
    s->bytes_in_buffer -= (size_t)count;
}

// Any restart marker is taken where one is expected, whatever its number; any other marker there
// is an error.
static boolean src_resync(j_decompress_ptr d, int)
{
    int m = d->unread_marker;
    if (m >= 0xD0 && m <= 0xD7) {
        // Clearing unread_marker tells the library that the marker is consumed and decoding may go
        // on with the data behind it.
        d->unread_marker = 0;
        return TRUE;
    }
    // ERREXIT1 does not return, so the return below it is there for the compiler.
    ERREXIT1(d, JERR_UNKNOWN_MARKER, m);
    return FALSE;
}

static void src_term(j_decompress_ptr) {}

// A decoder refuses streams whose scans never end.
static void progress_check(j_common_ptr c)
{
    // The library calls this hook repeatedly while it works. input_scan_number exists in
    // decompression contexts alone, hence the is_decompressor test ahead of it.
    j_decompress_ptr d = (j_decompress_ptr)c;
    if (c->is_decompressor && d->input_scan_number > JPEG_MAX_SCANS)
        ERREXIT1(c, JERR_BAD_SCAN_SCRIPT, d->input_scan_number);
}

// A new decompression context with this module's managers, or null (error recorded).
static jpeg_dctx *dctx_new(void)
{
    jpeg_dctx *x = (jpeg_dctx *)lib_calloc_or_fail(1, sizeof(jpeg_dctx));
    if (!x)
        return nullptr;
    // The guard goes in before creation because creating the context can already raise a library
    // error.
    jpeg_guard_install((j_common_ptr)&x->cinfo, &x->guard);
    if (!jpeg_try_create_decompress(&x->cinfo)) {
        jpeg_try_destroy_decompress(&x->cinfo);
        lib_free(x);
        return nullptr;
    }
    // Creation clears the library's struct except for its error handler and client data, so src,
    // progress and the memory limit have to be set after it.
    x->src.init_source = src_init;
    x->src.fill_input_buffer = src_fill;
    x->src.skip_input_data = src_skip;
    x->src.resync_to_restart = src_resync;
    x->src.term_source = src_term;
    x->cinfo.src = &x->src;
    x->progress.progress_monitor = progress_check;
    x->cinfo.progress = &x->progress;
    x->cinfo.mem->max_memory_to_use = JPEG_MAX_WORK_MEMORY;
    return x;
}

// Takes a void pointer so that it can be stored as a set's coder_release; jpeg_info_decoder also
// compares against its address to recognise the coder's type. Null is accepted, which
// jpeg_info_parse relies on.
void jpeg_decoder_release(void *context)
{
    jpeg_dctx *x = (jpeg_dctx *)context;
    if (!x)
        return;
    // The library's state goes first, since the struct it lives in is part of the block freed
    // last. The data in piece 1 belongs to the caller and is not freed.
    jpeg_try_destroy_decompress(&x->cinfo);
    lib_free(x->own_first);
    lib_free(x->header_copy);
    lib_free(x);
}

// Stores the pointer without copying, so the data must outlive the reading. It also drops an
// earlier feed, which would otherwise be asked for more once this piece is used up.
void jpeg_decoder_set_data(j_decompress_ptr d, const u8 *data, u32 length)
{
    jpeg_dctx *x = jpeg_dctx_of(d);
    x->piece[1] = data;
    x->piece_length[1] = length;
    x->feed = nullptr;
}

void jpeg_decoder_set_feed(j_decompress_ptr d, jpeg_feed_fn feed, void *user)
{
    jpeg_dctx *x = jpeg_dctx_of(d);
    // An empty piece 1 makes serve_piece call the feed as soon as it gets there.
    x->piece[1] = nullptr;
    x->piece_length[1] = 0;
    x->feed = feed;
    x->feed_user = user;
}

const u8 *jpeg_decoder_header(j_decompress_ptr d, u32 *length)
{
    // The copy is made by parse_into, so a context built from a set's own header gives null and
    // length 0. The context keeps ownership.
    jpeg_dctx *x = jpeg_dctx_of(d);
    *length = x->header_length;
    return x->header_copy;
}

// ---- tables into and out of contexts ----

static int load_quant(j_common_ptr c, JQUANT_TBL **slot, const u16 *table)
{
    // A slot that already holds a table is overwritten in place; setup_encoder depends on this, as
    // the library's defaults have filled some slots by then.
    if (!*slot && !(*slot = (JQUANT_TBL *)jpeg_try_alloc_quant_table(c)))
        return 0;
    for (int i = 0; i < 64; i++)
        (*slot)->quantval[i] = table[i];
    (*slot)->sent_table = TRUE;
    return 1;
}

static int load_huff(j_common_ptr c, JHUFF_TBL **slot, const u8 *table)
{
    if (!*slot && !(*slot = (JHUFF_TBL *)jpeg_try_alloc_huff_table(c)))
        return 0;
    // A table is 16 bytes of code counts, one per code length, followed by the symbols. The cap of
    // 256 is the size of huffval.
    u32 n = jpeg_huff_table_size(table) - 16;
    if (n > 256)
        n = 256;
    (*slot)->bits[0] = 0;
    // The library indexes bits by code length from 1 to 16, so the counts start at bits[1].
    memcpy(&(*slot)->bits[1], table, 16);
    // A reused slot may hold a longer table, whose symbols would otherwise remain behind the new
    // ones.
    memset((*slot)->huffval, 0, sizeof((*slot)->huffval));
    memcpy((*slot)->huffval, table + 16, n);
    (*slot)->sent_table = TRUE;
    return 1;
}

// Null entries in the set leave the context's slot as it was. On failure some tables may already
// be loaded, so callers give up the whole context.
static int load_tables(j_common_ptr c, JQUANT_TBL **q, JHUFF_TBL **dc, JHUFF_TBL **ac,
                       const jpeg_info *set)
{
    for (int i = 0; i < 4; i++) {
        if (set->quant[i] && !load_quant(c, &q[i], set->quant[i]))
            return 0;
        if (set->dc_huff[i] && !load_huff(c, &dc[i], set->dc_huff[i]))
            return 0;
        if (set->ac_huff[i] && !load_huff(c, &ac[i], set->ac_huff[i]))
            return 0;
    }
    return 1;
}

// The reverse of load_huff: 16 counts, then as many symbols as the counts add up to. A table with
// 12 codes gives 16 + 12 = 28 bytes, owned by the caller.
static u8 *huff_from_library(const JHUFF_TBL *t)
{
    u32 n = 0;
    for (int i = 1; i <= 16; i++)
        n += t->bits[i];
    if (n > 256)
        n = 256;
    u8 *out = (u8 *)lib_alloc_or_fail(16 + n);
    if (out) {
        memcpy(out, &t->bits[1], 16);
        memcpy(out + 16, t->huffval, n);
    }
    return out;
}

// ---- decoders ----

// The parser's context when the set holds one (handed over); otherwise a new context that reads
// the set's own header first, with the set's tables loaded as already sent.
j_decompress_ptr jpeg_info_decoder(jpeg_info *set)
{
    if (set->coder && set->coder_release == jpeg_decoder_release) {
        jpeg_dctx *x = (jpeg_dctx *)set->coder;
        // Clearing both fields passes ownership to the caller. A second call on the same set then
        // takes the path below and builds a context of its own.
        set->coder = nullptr;
        set->coder_release = nullptr;
        return &x->cinfo;
    }
    u8 *header;
    u32 length;
    if (!jpeg_info_write_header(set, &header, &length))
        return nullptr;
    jpeg_dctx *x = dctx_new();
    if (!x) {
        lib_free(header);
        return nullptr;
    }
    // From here the context owns the header, so the failure path below frees it through
    // jpeg_decoder_release; before this point it had to be freed by hand.
    x->own_first = header;
    x->piece[0] = header;
    x->piece_length[0] = length;
    j_decompress_ptr d = &x->cinfo;
    if (!load_tables((j_common_ptr)d, d->quant_tbl_ptrs, d->dc_huff_tbl_ptrs, d->ac_huff_tbl_ptrs, set)) {
        jpeg_decoder_release(x);
        return nullptr;
    }
    return d;
}

static int set_from_header(jpeg_info *set, j_decompress_ptr d)
{
    // Decimal SOF codes: 194 is 0xC2 for progressive, 201 is 0xC9 for arithmetic coding, and 192
    // is 0xC0 for the rest.
    set->sof_marker = d->progressive_mode ? 194 : d->arith_code ? 201 : 192;
    set->width = (i32)d->image_width;
    set->height = (i32)d->image_height;
    set->precision = d->data_precision;
    set->components = d->num_components;
    set->scan_components = d->comps_in_scan;
    // Both counts are checked before the loops below use them as bounds for the set's arrays.
    if (set->components > JPEG_MAX_COMPONENTS || set->scan_components > set->components)
        return err_issue_dd(JPEG_ERR_NO_COMPONENT, set->components, set->scan_components), 0;
    for (int i = 0; i < set->components; i++) {
        const jpeg_component_info *ci = &d->comp_info[i];
        jpeg_component *k = &set->component[i];
        k->id = ci->component_id;
        k->h_samp = ci->h_samp_factor;
        k->v_samp = ci->v_samp_factor;
        k->quant_table = ci->quant_tbl_no;
        k->ac_table = ci->ac_tbl_no;
        k->dc_table = ci->dc_tbl_no;
    }
    for (int j = 0; j < set->scan_components; j++) {
        const jpeg_component_info *ci = d->cur_comp_info[j];
        // The library lists a scan's components as pointers into comp_info; subtracting the base
        // gives the index. A scan that starts with comp_info[2] stores 2 in scan_order[0].
        long i = ci ? ci - d->comp_info : -1;
        if (i < 0 || i >= set->components)
            return err_issue_d(JPEG_ERR_NO_COMPONENT, j), 0;
        set->scan_order[j] = (i32)i;
    }
    // The tables are copied because the library's own belong to the context, which can be handed
    // over and destroyed before the set. A failed copy leaves the set partly filled, and
    // jpeg_info_parse then releases it.
    for (int i = 0; i < 4; i++) {
        if (d->quant_tbl_ptrs[i] && !(set->quant[i] = jpeg_quant_table_dup(d->quant_tbl_ptrs[i]->quantval)))
            return 0;
        if (d->ac_huff_tbl_ptrs[i] && !(set->ac_huff[i] = huff_from_library(d->ac_huff_tbl_ptrs[i])))
            return 0;
        if (d->dc_huff_tbl_ptrs[i] && !(set->dc_huff[i] = huff_from_library(d->dc_huff_tbl_ptrs[i])))
            return 0;
    }
    set->restart_interval = (u16)d->restart_interval;
    set->Ss = (u8)d->Ss;
    set->Se = (u8)d->Se;
    set->Ah = (u8)d->Ah;
    set->Al = (u8)d->Al;
    set->scale_denominator = 1;
    return 1;
}

// Reads the header of `data` (after a tables-only stream when one is given) into a new set, which
// keeps the context positioned at the first coded byte as its coder.  The caller keeps `data`
// alive while that context reads.
static int parse_into(jpeg_info *set, jpeg_dctx *x, const u8 *tables, u32 tables_length,
                      const u8 *data, u32 data_length)
{
    j_decompress_ptr d = &x->cinfo;
    if (tables) {
        x->piece[0] = tables;
        x->piece_length[0] = tables_length;
        // An image is not required here, so a stream of tables alone is accepted. Its tables stay
        // in the context and serve the image header read next.
        int r = jpeg_try_read_header(d, 0);
        if (r < 0)
            return 0;
        if (r != JPEG_HEADER_TABLES_ONLY)
            return err_fail(JPEG_ERR_NOT_TABLES);
        x->piece[0] = nullptr;   // read once: the next header starts with the data
        x->piece_length[0] = 0;
    }
    // Set only after the tables are read: until then piece 1 is empty, so a short tables stream
    // runs into EOI markers and not into the image.
    x->piece[1] = data;
    x->piece_length[1] = data_length;
    // An error already recorded is kept, and the general one is issued only when nothing is
    // pending.
    if (jpeg_try_read_header(d, 1) != JPEG_HEADER_OK)
        return err_pending() ? 0 : err_fail(JPEG_ERR_LIBRARY + JERR_NO_IMAGE);
    // While piece 1 is still being served, the read position minus its start is the header's size:
    // stopping at data + 623 gives 623. If the source has moved past the data, all of it was
    // header.
    u32 used = x->current == 1 ? (u32)(x->src.next_input_byte - data) : data_length;
    if (!(x->header_copy = (u8 *)lib_alloc_or_fail(used ? used : 1)))
        return 0;
    memcpy(x->header_copy, data, used);
    x->header_length = used;
    return set_from_header(set, d);
}

jpeg_info *jpeg_info_parse(const u8 *tables, u32 tables_length, const u8 *data, u32 data_length)
{
    jpeg_info *set = (jpeg_info *)lib_calloc_or_fail(1, sizeof(jpeg_info));
    if (!set)
        return nullptr;
    set->refcount = 1;
    jpeg_dctx *x = dctx_new();
    // The context is not yet the set's coder at this point, so the two are released separately and
    // the context is freed once.
    if (!x || !parse_into(set, x, tables, tables_length, data, data_length)) {
        jpeg_decoder_release(x);
        jpeg_info_release(set);
        return nullptr;
    }
    set->coder = x;
    set->coder_release = jpeg_decoder_release;
    return set;
}

// ---- memory destination ----

static int grow(jpeg_cctx *x, u32 need)
{
    // Capacity doubles from 4096, so a need of 4097 gives 8192.
    u32 cap = x->capacity ? x->capacity : 4096;
    while (cap < need) {
        // Doubling a larger capacity would overflow 32 bits; the largest one reachable is
        // 0x80000000.
        if (cap > 0x40000000u)
            return err_no_memory(), 0;
        cap *= 2;
    }
    if (cap == x->capacity)
        return 1;
    // The old pointer stays in x->buf when this fails, so the context can still free it.
    u8 *b = (u8 *)lib_realloc(x->buf, cap);
    if (!b)
        return err_no_memory(), 0;
    x->buf = b;
    x->capacity = cap;
    return 1;
}

// Runs at the start of each image. A buffer left from the previous image is reused from its
// beginning; after jpeg_encoder_take_output there is none and grow allocates one.
static void dest_init(j_compress_ptr e)
{
    jpeg_cctx *x = jpeg_cctx_of(e);
    x->length = 0;
    if (!grow(x, 4096))
        ERREXIT1(e, JERR_OUT_OF_MEMORY, 0);
    x->dest.next_output_byte = x->buf;
    x->dest.free_in_buffer = x->capacity;
}

static boolean dest_empty(j_compress_ptr e)
{
    jpeg_cctx *x = jpeg_cctx_of(e);
    // The library calls this when the buffer is full, so all of its capacity counts as written.
    u32 used = x->capacity;
    if (!grow(x, used + 1))
        ERREXIT1(e, JERR_OUT_OF_MEMORY, 0);
    // Growing may move the block, so the write position is rebuilt from the new address. Going
    // from 4096 to 8192, writing resumes at offset 4096 with 4096 bytes free.
    x->dest.next_output_byte = x->buf + used;
    x->dest.free_in_buffer = x->capacity - used;
    return TRUE;
}

// The end of the SOS segment in a coder's output (the first coded byte), or 0 when there is none.
static u32 after_sos(const u8 *b, u32 n)
{
    // Starts behind the two SOI bytes and hops from segment to segment. With a DQT at 2 of length
    // 67, p goes to 4 and then 71; an SOS there of length 12 gives 73 + 12 = 85.
    u32 p = 2;
    if (n < 2 || b[0] != 0xFF || b[1] != 0xD8)
        return 0;
    while (p + 4 <= n) {
        if (b[p] != 0xFF)
            return 0;
        // A marker may be preceded by any number of 0xFF fill bytes; p stops at the marker code.
        while (p < n && b[p] == 0xFF)
            p++;
        if (p + 3 > n)
            return 0;
        u8 m = b[p++];
        u32 len = (u32)b[p] << 8 | b[p + 1];
        // A segment's length includes its own two bytes, so less than 2 is invalid, and a segment
        // reaching past the end is refused.
        if (len < 2 || p + len > n)
            return 0;
        p += len;
        if (m == 0xDA)
            return p;
    }
    return 0;
}

// At the end of an image: cut the headers off (the first image's cut is kept as the header copy,
// later images lose the same number of bytes).
static void dest_term(j_compress_ptr e)
{
    jpeg_cctx *x = jpeg_cctx_of(e);
    x->length = x->capacity - (u32)x->dest.free_in_buffer;
    if (!x->cut)
        return;
    u32 cut = x->header_length;
    if (!x->header_copy) {
        // The error is recorded before ERREXIT, which leaves this function without returning.
        if (!(cut = after_sos(x->buf, x->length))) {
            err_issue(JPEG_ERR_NO_SOS);
            ERREXIT(e, JERR_BAD_LENGTH);
        }
        if (!(x->header_copy = (u8 *)lib_alloc(cut))) {
            err_no_memory();
            ERREXIT1(e, JERR_OUT_OF_MEMORY, 1);
        }
        memcpy(x->header_copy, x->buf, cut);
        x->header_length = cut;
    }
    // An image shorter than the cut ends up with length 0 instead of wrapping below zero.
    if (cut > x->length)
        cut = x->length;
    // Source and target overlap, hence memmove. With a cut of 623, 5000 bytes become 4377.
    memmove(x->buf, x->buf + cut, x->length - cut);
    x->length -= cut;
}

int jpeg_encoder_take_output(j_compress_ptr e, u8 **data, u32 *length)
{
    jpeg_cctx *x = jpeg_cctx_of(e);
    if (!x->buf)
        return err_no_memory(), 0;
    *data = x->buf;
    *length = x->length;
    // The buffer now belongs to the caller. Zeroing the capacity with it makes the next dest_init
    // allocate afresh rather than write into the block given away.
    x->buf = nullptr;
    x->capacity = x->length = 0;
    return 1;
}

const u8 *jpeg_encoder_header(j_compress_ptr e, u32 *length)
{
    // Null with length 0 until dest_term has finished a first image with cutting on. The copy
    // remains the context's.
    jpeg_cctx *x = jpeg_cctx_of(e);
    *length = x->header_length;
    return x->header_copy;
}

void jpeg_encoder_set_cut(j_compress_ptr e, int cut) { jpeg_cctx_of(e)->cut = cut; }

// ---- encoders ----

void jpeg_encoder_release(void *context)
{
    jpeg_cctx *x = (jpeg_cctx *)context;
    if (!x)
        return;
    jpeg_try_destroy_compress(&x->cinfo);
    lib_free(x->buf);
    lib_free(x->header_copy);
    lib_free(x);
}

static int try_set_colorspace(j_compress_ptr e, J_COLOR_SPACE space)
{
    jpeg_guard *g = &jpeg_cctx_of(e)->guard;
    // A library error in jpeg_set_colorspace jumps back here and becomes a 0 result. The jump
    // target is valid only while this function is running.
    if (setjmp(g->jump))
        return 0;
    jpeg_set_colorspace(e, space);
    return 1;
}

jpeg_samples jpeg_info_samples(const jpeg_info *set)
{
    return set->card_color_transform && set->components == 3 ? JPEG_SAMPLES_RGB : JPEG_SAMPLES_CODED;
}

void jpeg_encoder_set_samples(j_compress_ptr e, jpeg_samples samples)
{
    // The coded colour space is left as YCbCr, so RGB input makes the library convert and YCbCr
    // input goes through unchanged. Other component counts keep their setting.
    if (e->input_components == 3)
        e->in_color_space = samples == JPEG_SAMPLES_RGB ? JCS_RGB : JCS_YCbCr;
}

void jpeg_decoder_set_samples(j_decompress_ptr d, jpeg_samples samples)
{
    // Needs a header already read, since that sets num_components and jpeg_color_space. Asking for
    // the coded space itself turns conversion off.
    d->out_color_space = samples == JPEG_SAMPLES_RGB && d->num_components == 3 ? JCS_RGB : d->jpeg_color_space;
}

static int setup_encoder(j_compress_ptr e, const jpeg_info *set, jpeg_samples samples)
{
    int three = set->components == 3;
    e->image_width = (JDIMENSION)set->width;
    e->image_height = (JDIMENSION)set->height;
    e->input_components = set->components;
    // jpeg_set_defaults reads the input colour space, so it must be set before that call.
    // JCS_UNKNOWN makes the library code 1, 2 or 4 components as they are.
    e->in_color_space = three ? JCS_YCbCr : JCS_UNKNOWN;
    if (!jpeg_try_set_defaults(e) || !try_set_colorspace(e, three ? JCS_YCbCr : JCS_UNKNOWN))
        return 0;
    jpeg_encoder_set_samples(e, samples);
    e->data_precision = 8;
    // The defaults have just filled in sampling factors and table numbers, so the set's values
    // must come after them.
    for (int i = 0; i < set->components; i++) {
        jpeg_component_info *ci = &e->comp_info[i];
        const jpeg_component *k = &set->component[i];
        ci->component_id = k->id;
        ci->component_index = i;
        ci->h_samp_factor = k->h_samp;
        ci->v_samp_factor = k->v_samp;
        ci->quant_tbl_no = k->quant_table;
        ci->dc_tbl_no = k->dc_table;
        ci->ac_tbl_no = k->ac_table;
    }
    if (!load_tables((j_common_ptr)e, e->quant_tbl_ptrs, e->dc_huff_tbl_ptrs, e->ac_huff_tbl_ptrs, set))
        return 0;
    e->restart_interval = set->restart_interval;
    // With optimizing on, the library would compute Huffman tables of its own in place of those
    // loaded from the set.
    e->optimize_coding = FALSE;
    return 1;
}

j_compress_ptr jpeg_info_encoder(jpeg_info *set, jpeg_samples samples)
{
    // Sizes and component count are checked before anything is allocated, so these refusals have
    // nothing to release.
    if (set->width < 1 || set->width > JPEG_INFO_MAX_SIZE || set->height < 1 ||
        set->height > JPEG_INFO_MAX_SIZE)
        return err_issue_dd(JPEG_ERR_SIZE, set->width, set->height), nullptr;
    if (set->components < 1 || set->components > 4)
        return err_issue_dd(JPEG_ERR_NO_COMPONENT, set->components, set->scan_components), nullptr;
    jpeg_cctx *x = (jpeg_cctx *)lib_calloc_or_fail(1, sizeof(jpeg_cctx));
    if (!x)
        return nullptr;
    jpeg_guard_install((j_common_ptr)&x->cinfo, &x->guard);
    if (!jpeg_try_create_compress(&x->cinfo)) {
        jpeg_encoder_release(x);
        return nullptr;
    }
    // Hooked up after creation, which clears the library's struct and with it the dest pointer.
    x->dest.init_destination = dest_init;
    x->dest.empty_output_buffer = dest_empty;
    x->dest.term_destination = dest_term;
    x->cinfo.dest = &x->dest;
    // Headers are cut off unless the caller turns this off with jpeg_encoder_set_cut.
    x->cut = 1;
    if (!setup_encoder(&x->cinfo, set, samples)) {
        jpeg_encoder_release(x);
        return nullptr;
    }
    return &x->cinfo;
}
