// The "null" device: a file device without a file.  It reads the frame's parameters at open and
// then takes any number of pages and drops their bands.
#include <new>

#include "pfvra/images/filedev.h"
#include "pfvra/si/card_buffer.h"

static file_device null_record;

static int null_begin_page(device_record *, int, const char *) { return 1; }

static int null_put_band(device_record *, edil_band_buffer *band)
{
    card_buffer_drop((card_buffer *)band);
    return 1;
}

static int null_end_page(device_record *, int *repeat)
{
    if (repeat)
        *repeat = 0;
    return 1;
}

static int null_query(device_record *) { return 1; }
static void null_abort_page(device_record *) {}
static int null_destroy(device_record *) { return 1; }

static const device_ops null_ops = {null_begin_page, null_put_band, null_end_page, null_query,
                                    null_abort_page, null_destroy, nullptr};

static const file_writer null_writer = {"null", nullptr, 0, sizeof(file_device), 5, 1, 0, 0};

// One static record, overwritten at each open; flag 0 gives none.
static device_record *null_open(int flag, void *, void *)
{
    if (flag == 0)
        return nullptr;
    new (&null_record) file_device{};   // all fields zero (the record holds an atomic word)
    null_record.writer = &null_writer;
    null_record.is_static = 1;
    if (!filedev_read_frame(&null_record, 0))
        return nullptr;
    null_record.rec.ops = &null_ops;
    null_record.rec.quality = 75;
    null_record.rec.flatness = 1.0f;
    return &null_record.rec;
}

int null_device_register(void) { return pri_register_device("null", "file", null_open, nullptr, nullptr); }
