// Inside the JPEG table sets: the JPEG library's headers and the records that wrap its contexts.
//
// Each context made here is the first member of a wrapper record, so the context pointer that
// callers hold is also the wrapper's address.  The wrapper carries the error manager (whose fatal
// exit jumps back to the guarded call in progress), the source manager's pieces (decoders) or
// the memory destination (encoders).
//
// Guard rule: a guarded call is a small function whose only work after setjmp is the one library
// call; no object with a destructor lives in its frame, and no C++ frame lies between it and the
// library, so the jump skips nothing but the library's own C frames.
#pragma once
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "pfvra/jpeg/jpeg_info.h"

// The longest scan sequence and working memory a decoder accepts before it refuses the stream.
#define JPEG_MAX_SCANS 1000
#define JPEG_MAX_WORK_MEMORY (256L << 20)

struct jpeg_guard {
    jpeg_error_mgr mgr;   // the library's standard manager with three replacements
    jmp_buf jump;         // set by the guarded call in progress
};

struct jpeg_dctx {
    jpeg_decompress_struct cinfo;   // first: the callers' pointer
    jpeg_guard guard;
    jpeg_source_mgr src;
    jpeg_progress_mgr progress;
    const u8 *piece[2];             // first piece (header or tables stream), then the data
    u32 piece_length[2];
    int current;                    // piece being read; 2: the EOI markers
    jpeg_feed_fn feed;              // hands out the data piece by piece, or null
    void *feed_user;
    u8 *own_first;                  // the first piece when the context owns it (pool)
    u8 *header_copy;                // the parser's consumed header bytes (pool)
    u32 header_length;
};

struct jpeg_cctx {
    jpeg_compress_struct cinfo;     // first: the callers' pointer
    jpeg_guard guard;
    jpeg_destination_mgr dest;
    u8 *buf;                        // output of the image in progress (pool)
    u32 capacity;
    u32 length;                     // bytes finished at the end of the image
    int cut;                        // cut the headers off the output
    u8 *header_copy;                // the headers cut from the first image (pool)
    u32 header_length;
    int failed;                     // the destination ran out of memory
};

inline jpeg_dctx *jpeg_dctx_of(jpeg_decompress_struct *d) { return (jpeg_dctx *)d; }
inline jpeg_cctx *jpeg_cctx_of(jpeg_compress_struct *e) { return (jpeg_cctx *)e; }

// Error manager set-up for a new context.
void jpeg_guard_install(jpeg_common_struct *c, jpeg_guard *g);
