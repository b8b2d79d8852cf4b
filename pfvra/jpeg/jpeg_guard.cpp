// The error manager of every JPEG library context and the guarded calls.  A fatal error of the
// library reports its message as error 1101010 + its message code and jumps back into the
// guarded call that is running, which returns its failure value.  Warnings are only counted.
#include <jerror.h>

#include "pfvra/general/err.h"
#include "pfvra/jpeg/jpeg_private.h"

// Routes fatal library errors through a jump buffer kept beside the error manager.
// jpeg_guard_install ties a context to its guard before the guarded create call runs. From then on
// a guarded call arms the buffer with setjmp and enters the library; error_exit records the
// message and lands back at that setjmp. The buffer is stale once the guarded call has returned,
// so library calls that can fail must go through these wrappers. The cast holds because mgr is the
// first member of jpeg_guard.
static jpeg_guard *guard_of(j_common_ptr c) { return (jpeg_guard *)c->err; }

// The library's message text, recorded as this library's numbered error (the first error stays).
static void output_message(j_common_ptr c)
{
    char text[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, text);
    // Message code 53, for example, is recorded as 1101010 + 53 = 1101063.
    err_issue_s(JPEG_ERR_LIBRARY + c->err->msg_code, text);
}

[[noreturn]] static void error_exit(j_common_ptr c)
{
    (*c->err->output_message)(c);
    // The library requires that error_exit never returns. The value 1 makes setjmp answer
    // non-zero, which selects the failure branch.
    longjmp(guard_of(c)->jump, 1);
}

// Warnings (level -1) are counted, not shown (a caller may ask whether damaged data was met);
// trace messages are dropped.
static void emit_message(j_common_ptr c, int level)
{
    if (level < 0)
        c->err->num_warnings++;
}

void jpeg_guard_install(j_common_ptr c, jpeg_guard *g)
{
    // jpeg_std_error fills in the whole manager, so the three replacements must follow it or they
    // would be overwritten.
    c->err = jpeg_std_error(&g->mgr);
    g->mgr.error_exit = error_exit;
    g->mgr.emit_message = emit_message;
    g->mgr.output_message = output_message;
}

// ---- guarded calls: the one library call after setjmp, nothing else ----

int jpeg_try_create_decompress(j_decompress_ptr d)
{
    jpeg_guard *g = guard_of((j_common_ptr)d);
    if (setjmp(g->jump))
        return 0;
    // The library compares version and size with its own and raises a fatal error on a mismatch.
    // It clears that many bytes but keeps err, so the size must be the bare context's, not the
    // wrapper's.
    jpeg_CreateDecompress(d, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    return 1;
}

int jpeg_try_create_compress(j_compress_ptr e)
{
    jpeg_guard *g = guard_of((j_common_ptr)e);
    if (setjmp(g->jump))
        return 0;
    jpeg_CreateCompress(e, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    return 1;
}

void *jpeg_try_alloc_quant_table(j_common_ptr c)
{
    jpeg_guard *g = guard_of(c);
    if (setjmp(g->jump))
        return nullptr;
    // The table comes from the context's permanent pool: it survives an abort and goes with the
    // destroy call.
    return jpeg_alloc_quant_table(c);
}

void *jpeg_try_alloc_huff_table(j_common_ptr c)
{
    jpeg_guard *g = guard_of(c);
    if (setjmp(g->jump))
        return nullptr;
    return jpeg_alloc_huff_table(c);
}

int jpeg_try_set_defaults(j_compress_ptr e)
{
    jpeg_guard *g = guard_of((j_common_ptr)e);
    if (setjmp(g->jump))
        return 0;
    jpeg_set_defaults(e);
    return 1;
}

int jpeg_try_start_compress(j_compress_ptr e, int write_all_tables)
{
    jpeg_guard *g = guard_of((j_common_ptr)e);
    if (setjmp(g->jump))
        return 0;
    jpeg_start_compress(e, write_all_tables ? TRUE : FALSE);
    return 1;
}

int jpeg_try_write_scanlines(j_compress_ptr e, u8 **rows, u32 count)
{
    jpeg_guard *g = guard_of((j_common_ptr)e);
    if (setjmp(g->jump))
        return -1;
    // The result is the number of rows taken, which may be below count; 0 is therefore not the
    // failure value.
    return (int)jpeg_write_scanlines(e, rows, count);
}

int jpeg_try_finish_compress(j_compress_ptr e)
{
    jpeg_guard *g = guard_of((j_common_ptr)e);
    if (setjmp(g->jump))
        return 0;
    jpeg_finish_compress(e);
    return 1;
}

int jpeg_try_abort(j_common_ptr c)
{
    jpeg_guard *g = guard_of(c);
    if (setjmp(g->jump))
        return 0;
    jpeg_abort(c);
    return 1;
}

int jpeg_try_start_decompress(j_decompress_ptr d)
{
    jpeg_guard *g = guard_of((j_common_ptr)d);
    if (setjmp(g->jump))
        return 0;
    // FALSE means a suspended source, so 0 can also come back without a jump.
    return jpeg_start_decompress(d) ? 1 : 0;
}

int jpeg_try_read_scanlines(j_decompress_ptr d, u8 **rows, u32 count)
{
    jpeg_guard *g = guard_of((j_common_ptr)d);
    if (setjmp(g->jump))
        return -1;
    return (int)jpeg_read_scanlines(d, rows, count);
}

int jpeg_try_read_all_scanlines(j_decompress_ptr d, u8 **rows, u32 count)
{
    jpeg_guard *g = guard_of((j_common_ptr)d);
    if (setjmp(g->jump))
        return -1;
    u32 got = 0;
    while (got < count && d->output_scanline < d->output_height) {
        // With count 10 and passes of 4, 4 and 2 rows, the calls start at rows + 0, + 4 and + 8.
        // An error in a later pass still yields -1, not the rows already decoded.
        JDIMENSION n = jpeg_read_scanlines(d, rows + got, count - got);
        // Without this exit a source that delivers nothing would loop for ever.
        if (n == 0)
            break;
        got += n;
    }
    return (int)got;
}

int jpeg_try_calc_output_dimensions(j_decompress_ptr d)
{
    jpeg_guard *g = guard_of((j_common_ptr)d);
    if (setjmp(g->jump))
        return 0;
    jpeg_calc_output_dimensions(d);
    return 1;
}

int jpeg_try_read_raw_data(j_decompress_ptr d, u8 ***planes, u32 rows)
{
    jpeg_guard *g = guard_of((j_common_ptr)d);
    if (setjmp(g->jump))
        return -1;
    // rows must cover one whole MCU row, or the library raises an error: 16 for a largest vertical
    // sampling of 2 at full scale.
    return (int)jpeg_read_raw_data(d, planes, rows);
}

int jpeg_try_finish_decompress(j_decompress_ptr d)
{
    jpeg_guard *g = guard_of((j_common_ptr)d);
    if (setjmp(g->jump))
        return 0;
    return jpeg_finish_decompress(d) ? 1 : 0;
}

int jpeg_try_destroy_compress(j_compress_ptr e)
{
    jpeg_guard *g = guard_of((j_common_ptr)e);
    if (setjmp(g->jump))
        return 0;
    jpeg_destroy_compress(e);
    return 1;
}

int jpeg_try_destroy_decompress(j_decompress_ptr d)
{
    jpeg_guard *g = guard_of((j_common_ptr)d);
    if (setjmp(g->jump))
        return 0;
    jpeg_destroy_decompress(d);
    return 1;
}

int jpeg_try_read_header(j_decompress_ptr d, int require_image)
{
    jpeg_guard *g = guard_of((j_common_ptr)d);
    if (setjmp(g->jump))
        return -1;
    // With require_image set, a stream holding just tables is a fatal error; otherwise it answers
    // JPEG_HEADER_TABLES_ONLY, so callers must tell the positive results apart.
    return jpeg_read_header(d, require_image ? TRUE : FALSE);
}

int jpeg_try_suppress_tables(j_compress_ptr e, int suppress)
{
    jpeg_guard *g = guard_of((j_common_ptr)e);
    if (setjmp(g->jump))
        return 0;
    // This marks the tables as already sent or not; a later start with write_all_tables non-zero
    // overrides it.
    jpeg_suppress_tables(e, suppress ? TRUE : FALSE);
    return 1;
}

int jpeg_try_write_tables(j_compress_ptr e)
{
    jpeg_guard *g = guard_of((j_common_ptr)e);
    if (setjmp(g->jump))
        return 0;
    jpeg_write_tables(e);
    return 1;
}
