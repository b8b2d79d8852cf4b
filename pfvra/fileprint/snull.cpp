// "snull": a file-class device that renders each page through the card into one reused row
// buffer and throws the rows away; it serves to time or test rendering without output.
//
// Each open makes its own record (a second open leaves the first device intact).  The record owns
// the row buffer in card memory from the page's first band to its last.
#include "pfvra/fileprint/snull.h"

#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/images/filedev.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/si_mem.h"

struct snull_device {
    file_device frame;   // first: the record the renderer reads
    u32 *row;            // the row buffer in card memory, null between pages
    u32 row_tag;
    i32 row_index;
};

static void free_row(snull_device *d)
{
    if (d->row)
        elm_free(d->row, d->row_tag);
    d->row = nullptr;
    d->row_tag = 0;
    d->row_index = 0;
}

static int snull_begin_page(device_record *, int, const char *) { return 1; }

static int snull_put_band(device_record *, edil_band_buffer *band)
{
    card_buffer_drop((card_buffer *)band);
    return 1;
}

static int snull_end_page(device_record *, int *repeat)
{
    *repeat = 0;
    return 1;
}

static int snull_query(device_record *) { return 1; }

// The renderer stops asking for rows after an abandoned page: the buffer goes now.
static void snull_abort_page(device_record *dev) { free_row((snull_device *)dev); }

static int snull_destroy(device_record *dev)
{
    free_row((snull_device *)dev);
    lib_free(dev);
    return 1;
}

// The first call of a page makes the row buffer; every further call moves to the next row and
// hands out the same buffer, until the page's rows are done: then the buffer goes and the answer
// is null.
static edil_band_state *snull_next_band_buffer(device_record *dev, edil_band_state *band)
{
    snull_device *d = (snull_device *)dev;
    if (!d->row) {
        void *m = elm_malloc_nolimit(dev->width * 4, 16, &d->row_tag);
        if (!m)
            return nullptr;
        d->row = (u32 *)m;
        d->row_index = 0;
        band->line = d->row;
        return band;
    }
    if (++d->row_index >= dev->height) {
        free_row(d);
        band->line = nullptr;
        return nullptr;
    }
    band->line = d->row;
    return band;
}

static const device_ops snull_ops = {snull_begin_page, snull_put_band,   snull_end_page,        snull_query,
                                     snull_abort_page, snull_destroy, snull_next_band_buffer};

static const file_writer snull_writer = {"snull", nullptr, 0, sizeof(snull_device), 5, 1, 0, 0};

static device_record *snull_open(int flag, void *, void *)
{
    if (flag == 0)
        return nullptr;
    snull_device *d = (snull_device *)lib_calloc_or_fail(1, sizeof *d);
    if (!d)
        return nullptr;
    d->frame.writer = &snull_writer;
    if (!filedev_read_frame(&d->frame, 0)) {
        lib_free(d);
        return nullptr;
    }
    d->frame.rec.ops = &snull_ops;
    return &d->frame.rec;
}

int snull_register_device(void) { return pri_register_device("snull", "file", snull_open, nullptr, nullptr); }
