// "flab-file", the writing side of the strip file: rows are rendered straight into a strip's card
// buffer; each full strip is coded by the card's JPEG codec into a locked host buffer while later
// rows render, and appended to the file once the card is done with it.
//
// At most one encode is outstanding.  The finished strip is written by the render thread (when it
// sees the card past the encode, or before it queues the next one), never from a queue completion:
// file writes, the strip delay and a re-encode then never stall the card's completion processing.
// A strip that codes larger than its buffer (a fifth of the raw strip) is coded again into a
// buffer of the size the codec reported.
#include "pfvra/inkjet/flab.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/filedev.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/pri/pri.h"
#include "pfvra/pri/pri_place.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/sds_jpeg.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_buffer.h"
#include "pfvra/si/si_mem.h"
#include "platform/board/bd_command.h"
#include "platform/win32/w32_base.h"
#include "platform/win32/w32_clock.h"
#include "platform/win32/w32_sync.h"

namespace {

struct flab_device;

// One strip in flight: its rows in card memory, the coded result in a host buffer from the pool
// "EHM", whose pages the card reaches.
struct flab_strip {
    u8 *card;
    u32 card_tag;
    u8 *host;
    u32 host_size;
    i32 rows;
    i32 retries;
    u32 coded;        // coded bytes the card reported
    u32 done_at;      // queue position past the encode
};

struct flab_device {
    device_record rec;              // first: the record the renderer reads
    char *file_name;
    char *header_name;
    char *finished_name;
    char *sem_names[FLAB_MAX_SEMAPHORES];
    i32 sem_count;
    f64 strip_delay;                // seconds
    f64 x_resolution, y_resolution;
    i32 lcc;                        // code strips with the colour transform
    i32 page_space;                 // colour space written into the header
    i32 pages;                      // pages begun on this record
    stream *file;
    HANDLE header_event;
    HANDLE finished_event;
    HANDLE sems[FLAB_MAX_SEMAPHORES];
    jpeg_info *set;                 // table set of the strips being coded
    i32 set_rows;
    i32 rows_per_strip;
    flab_strip *current;            // the strip rows go into
    flab_strip *pending;            // the strip the card is coding
    i32 band_index;                 // row of the page the current buffer is for
    i32 started;                    // the page's first buffer was handed out
};

u32 addr(const void *p) { return (u32)(uintptr_t)p; }

int system_error(int code, const char *name) { return err_issue_sd(code, name, (i32)GetLastError()), 0; }

char *text_param(const char *name, const char *fallback)
{
    const char *text = nullptr;
    if (!pri_get_param(name, &text, nullptr) || !text)
        text = fallback;
    char *copy = lib_strdup(text);
    if (!copy)
        err_no_memory();
    return copy;
}

f64 number_param(const char *name, f64 fallback)
{
    f64 v;
    return pri_get_param(name, nullptr, &v) ? v : fallback;
}

// ---- strips ----

void strip_free(flab_strip *s)
{
    if (!s)
        return;
    if (s->card)
        elm_free(s->card, s->card_tag);
    if (s->host)
        pool_free(ehm_pool(), s->host);
    lib_free(s);
}

flab_strip *strip_new(flab_device *d)
{
    flab_strip *s = (flab_strip *)lib_calloc_or_fail(1, sizeof *s);
    if (!s)
        return nullptr;
    u32 raw = (u32)d->rows_per_strip * (u32)d->rec.width * 4;
    s->card = (u8 *)elm_malloc_nolimit((i32)raw, 64, &s->card_tag);
    s->host_size = raw / 5 > 0 ? raw / 5 : 1;
    s->host = ehm_pool() ? (u8 *)pool_alloc(ehm_pool(), s->host_size) : nullptr;
    if (!s->host)
        err_no_memory();
    if (!s->card || !s->host) {
        strip_free(s);
        return nullptr;
    }
    return s;
}

// The table set for strips of `rows` rows (kept while the row count stays).
int make_set(flab_device *d, i32 rows)
{
    if (d->set && d->set_rows == rows)
        return 1;
    jpeg_info_release(d->set);
    d->set = nullptr;
    int rgb = csc_space_family(d->page_space) == 0;
    jpeg_info *set = jpeg_info_new(d->rec.width, d->rec.quality, 0, rgb, d->lcc);
    if (!set)
        return err_pending() ? 0 : err_no_memory();
    set->width = d->rec.width;
    set->height = rows;
    if (!jpeg_info_finalise(set)) {
        jpeg_info_release(set);
        return 0;
    }
    d->set = set;
    d->set_rows = rows;
    return 1;
}

// The colour-transform pass over the strip in place, releasing the matrix when done.
int queue_matrix(flab_device *d, command_queue *q, flab_strip *s, u32 pixels)
{
    sds_matrix *m = nullptr;
    if (!sds_jpeg_matrix(d->set, &m))
        return 0;
    if (!m)
        return 1;
    command_entry *e = si_queue_reserve(q, 2);
    if (!e)
        return sds_matrix_release(m), err_fail(ELM_ERR_FULL);
    int n = si_entry_long_count(e, pixels);
    e[n] = command_entry{{BD_MATRIX_CLAMP + si_count_word(pixels), 0x8def0080u, addr(s->card), sds_matrix_address(m),
                          0, addr(s->card), 0, 0}};
    si_entry_callback(q, &e[n++], si_cb_release_matrix(), m);
    si_queue_commit(q, (u32)n);
    return 1;
}

// Queues the coding of a strip (and the colour pass first with the transform).
int queue_encode(flab_device *d, flab_strip *s)
{
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    s->coded = 0;
    if (d->lcc && s->retries == 0 && !queue_matrix(d, q, s, (u32)(s->rows * d->rec.width)))
        return 0;
    if (!sds_jpeg_encode_queue(q, d->set, addr(s->card), addr(s->host), s->host_size, 0, &s->coded))
        return err_pending() ? 0 : err_fail(SDS_ERR_SOFTWARE);
    s->done_at = si_queue_position(q);
    d->pending = s;
    return 1;
}

int release_semaphores(flab_device *d)
{
    for (i32 i = 0; i < d->sem_count; i++)
        if (!ReleaseSemaphore(d->sems[i], 1, nullptr))
            return system_error(ERR_FLAB_SEM_RELEASE, d->sem_names[i]);
    return 1;
}

void strip_delay(const flab_device *d)
{
    if (d->strip_delay > 0)
        Sleep((DWORD)std::fmin(d->strip_delay * 1000, 86400000.0));
}

// Appends a coded strip: its length, its bytes, flushed to the file before the readers hear of it.
int write_strip(flab_device *d, const u8 *data, u32 n)
{
    i32 length = (i32)n;
    errno = 0;
    if (stream_write(&length, 4, 1, d->file) != 1 || stream_write(data, 1, n, d->file) != n ||
        stream_flush(d->file) != 0 || stream_sync(d->file) != 0) {
        err_clear();
        return err_issue_sdd(ERR_FLAB_STRIP_WRITE, d->file_name, (i32)n, errno), 0;
    }
    strip_delay(d);
    return release_semaphores(d);
}

// Waits for the outstanding encode and writes its strip; a strip that did not fit its buffer is
// coded once more into a buffer of the reported size.
int finish_pending(flab_device *d)
{
    flab_strip *s = d->pending;
    if (!s)
        return 1;
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    for (;;) {
        if (!si_queue_wait(q, s->done_at))
            return 0;
        if (s->coded <= s->host_size || s->retries > 0)
            break;
        u8 *grown = (u8 *)pool_realloc(ehm_pool(), s->host, s->coded);
        if (!grown)
            return err_no_memory();
        s->host = grown;
        s->host_size = s->coded;
        s->retries++;
        if (!make_set(d, s->rows) || !queue_encode(d, s))
            return 0;
    }
    d->pending = nullptr;
    int ok;
    if (s->coded > 0 && s->coded <= s->host_size)
        ok = write_strip(d, s->host, s->coded);
    else
        ok = (err_issue_sdd(ERR_FLAB_STRIP_WRITE, d->file_name, (i32)s->coded, 0), 0);   // the codec failed
    strip_free(s);
    return ok;
}

// The strip just filled goes to the card; at most one encode waits in the queue.
int send_strip(flab_device *d, flab_strip *s)
{
    if (!finish_pending(d))
        return 0;
    if (!make_set(d, s->rows))
        return 0;
    d->current = nullptr;
    if (!queue_encode(d, s)) {
        if (d->pending != s)
            strip_free(s);
        return 0;
    }
    return 1;
}

// Writes the outstanding strip as soon as the card is past it, without waiting.
int poll_pending(flab_device *d)
{
    if (!d->pending)
        return 1;
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    if ((i32)(d->pending->done_at - si_queue_done_position(q)) > 0)
        return 1;
    return finish_pending(d);
}

void drop_page_strips(flab_device *d)
{
    if (d->pending) {
        si_wait_all();   // the card may still write the host buffer
        strip_free(d->pending);
        d->pending = nullptr;
    }
    strip_free(d->current);
    d->current = nullptr;
    d->started = 0;
    d->band_index = 0;
}

void close_file(flab_device *d)
{
    if (d->file)
        stream_close(d->file);
    d->file = nullptr;
}

int set_event(HANDLE h, const char *name) { return SetEvent(h) ? 1 : system_error(ERR_FLAB_EVENT_SET, name); }

// ---- device operations ----

int write_header(flab_device *d)
{
    u8 h[FLAB_HEADER_BYTES] = {};
    i32 ints[3] = {0, d->rec.width, d->rec.height};
    memcpy(h, ints, 12);
    memcpy(h + 16, &d->x_resolution, 8);
    memcpy(h + 24, &d->y_resolution, 8);
    i32 tail[4] = {d->rows_per_strip, d->page_space, d->lcc, (i32)d->rec.quality};
    memcpy(h + 32, tail, 16);
    errno = 0;
    if (stream_write(h, 1, sizeof h, d->file) != sizeof h || stream_flush(d->file) != 0 ||
        stream_sync(d->file) != 0)
        return err_clear(), err_issue_sd(ERR_FLAB_HEADER_WRITE, d->file_name, errno), 0;
    return 1;
}

HANDLE event_for(const char *name)
{
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name);
    if (!h)
        system_error(ERR_FLAB_EVENT_CREATE, name);
    return h;
}

int flab_begin_page(device_record *dev, int converted, const char *)
{
    flab_device *d = (flab_device *)dev;
    if (!converted)
        d->page_space = csc_render_space();
    if (csc_space_family(d->page_space) != 0)
        d->lcc = 0;
    if (!make_set(d, FLAB_DEFAULT_ROWS))
        return 0;
    d->rows_per_strip = d->set->height;
    if (d->pages++ > 0) {
        // A reader of this page must not take the previous page's signals for its own.
        if (d->header_event)
            ResetEvent(d->header_event);
        if (d->finished_event)
            ResetEvent(d->finished_event);
    }
    if (!cnf_check(d->file_name, "wb+"))
        return 0;
    errno = 0;
    if (!(d->file = stream_open(rip.general_chain, d->file_name, "wb+"))) {
        if (err_replaceable())
            err_issue_sd(ERR_FLAB_CREATE, d->file_name, errno);
        return 0;
    }
    if (!write_header(d))
        return 0;
    if (!d->header_event && !(d->header_event = event_for(d->header_name)))
        return 0;
    strip_delay(d);
    if (!set_event(d->header_event, d->header_name))
        return 0;
    for (i32 i = 0; i < d->sem_count; i++)
        if (!d->sems[i] && !(d->sems[i] = CreateSemaphoreA(nullptr, 0, FLAB_SEMAPHORE_MAX, d->sem_names[i])))
            return system_error(ERR_FLAB_SEM_CREATE, d->sem_names[i]);
    if (!d->finished_event && !(d->finished_event = event_for(d->finished_name)))
        return 0;
    d->started = 0;
    d->band_index = 0;
    return 1;
}

// Hands out row band_index of the current strip's card buffer.
edil_band_state *row_buffer(flab_device *d, edil_band_state *band)
{
    i32 a = d->band_index % d->rows_per_strip;
    band->line = (u32 *)(d->current->card + (size_t)a * (size_t)d->rec.width * 4);
    return band;
}

// The rows are done: the partial last strip goes to the card, and every strip to the file.
int finish_rows(flab_device *d)
{
    flab_strip *s = d->current;
    i32 a = d->rec.height % d->rows_per_strip;
    if (s && a > 0) {
        s->rows = a;
        if (!send_strip(d, s))
            return 0;
    }
    if (!finish_pending(d) || !si_wait_all())
        return 0;
    d->started = 0;
    return 1;
}

edil_band_state *flab_next_band_buffer(device_record *dev, edil_band_state *band)
{
    flab_device *d = (flab_device *)dev;
    if (!d->started) {
        if (!(d->current = strip_new(d)))
            return nullptr;
        d->current->rows = d->rows_per_strip;
        d->started = 1;
        d->band_index = 0;
        return row_buffer(d, band);
    }
    d->band_index++;
    if (!poll_pending(d))
        return nullptr;
    if (d->band_index >= d->rec.height) {
        finish_rows(d);
        band->line = nullptr;
        return nullptr;
    }
    if (d->band_index % d->rows_per_strip == 0) {
        if (!send_strip(d, d->current))
            return nullptr;
        if (!(d->current = strip_new(d)))
            return nullptr;
        d->current->rows = d->rows_per_strip;
    }
    return row_buffer(d, band);
}

// Bands handed over whole (a back end that does not take row buffers): their rows are copied
// into the strips row by row through the same path.
int flab_put_band(device_record *dev, edil_band_buffer *band)
{
    flab_device *d = (flab_device *)dev;
    card_buffer *b = (card_buffer *)band;
    u32 row_bytes = (u32)d->rec.width * 4;
    u32 rows = b->size / row_bytes;
    i32 left = d->rec.height - (d->started ? d->band_index + 1 : 0);
    int ok = 1;
    if (rows == 0 || rows > (u32)left)
        ok = (err_issue_ddd(FILEDEV_ERR_BAND, (i32)b->size, d->rec.width, left), 0);
    const u8 *px = ok && si_wait_all() ? (const u8 *)card_buffer_pixels(b) : nullptr;
    ok = px != nullptr;
    for (u32 i = 0; ok && i < rows; i++) {
        edil_band_state st = {};
        ok = flab_next_band_buffer(dev, &st) != nullptr;
        if (ok)
            memcpy(st.line, px + (size_t)i * row_bytes, row_bytes);
    }
    if (px)
        card_buffer_unpixels(b);
    card_buffer_drop(b);
    return ok;
}

int flab_end_page(device_record *dev, int *repeat)
{
    flab_device *d = (flab_device *)dev;
    if (repeat)
        *repeat = 0;
    int ok = 1;
    if (d->started) {   // rows handed over through put_band: the last call is still to come
        edil_band_state st = {};
        while (ok && d->started)
            ok = flab_next_band_buffer(dev, &st) != nullptr || !err_pending();
    }
    ok = ok && finish_pending(d) && si_wait_all();
    if (!ok)
        return 0;
    close_file(d);
    return set_event(d->finished_event, d->finished_name);
}

int flab_query(device_record *) { return 1; }

void flab_abort_page(device_record *dev)
{
    flab_device *d = (flab_device *)dev;
    drop_page_strips(d);
    if (d->file) {
        static const i32 aborted = 1;
        if (stream_seek(d->file, 0, 0) != 0 || stream_write(&aborted, 4, 1, d->file) != 1 ||
            stream_flush(d->file) != 0 || stream_sync(d->file) != 0)
            err_issue_s(ERR_FLAB_ABORT_WRITE, d->file_name);
        close_file(d);
    }
    if (d->finished_event)
        set_event(d->finished_event, d->finished_name);
}

int flab_destroy(device_record *dev)
{
    flab_device *d = (flab_device *)dev;
    drop_page_strips(d);
    close_file(d);
    jpeg_info_release(d->set);
    if (d->header_event)
        CloseHandle(d->header_event);
    if (d->finished_event)
        CloseHandle(d->finished_event);
    for (i32 i = 0; i < FLAB_MAX_SEMAPHORES; i++) {
        if (d->sems[i])
            CloseHandle(d->sems[i]);
        lib_free(d->sem_names[i]);
    }
    lib_free(d->file_name);
    lib_free(d->header_name);
    lib_free(d->finished_name);
    lib_free(d);
    return 1;
}

const device_ops flab_ops = {flab_begin_page, flab_put_band, flab_end_page,         flab_query,
                             flab_abort_page, flab_destroy,  flab_next_band_buffer};

// "a;b;c" into at most 16 names (empty parts are skipped).
int split_semaphores(flab_device *d, const char *list)
{
    const char *p = list;
    while (*p) {
        size_t n = strcspn(p, ";");
        if (n) {
            if (d->sem_count == FLAB_MAX_SEMAPHORES)
                return err_issue_s(ERR_FLAB_SEMAPHORES, list), 0;
            char *name = (char *)lib_alloc_or_fail((u32)n + 1);
            if (!name)
                return 0;
            memcpy(name, p, n);
            name[n] = 0;
            d->sem_names[d->sem_count++] = name;
        }
        p += n + (p[n] == ';');
    }
    return 1;
}

// The paper is the image area itself, without margins; its long side leads when
// "lead_long_edge" says so, or, without the parameter, for areas up to 297 mm high.
int place(flab_device *d)
{
    static const char *const names[4] = {"image_area_min_x", "image_area_min_y", "image_area_max_x",
                                         "image_area_max_y"};
    f64 area[4];
    for (int i = 0; i < 4; i++)
        if (!pri_get_param(names[i], nullptr, &area[i]))
            return err_fail(ERR_PRI_IMAGE_AREA);
    f64 w = area[2] - area[0], h = area[3] - area[1];
    f64 lead;
    int long_first = pri_get_param("lead_long_edge", nullptr, &lead) ? lead != 0 : h <= 297;
    f64 longer = std::fmax(w, h), shorter = std::fmin(w, h);
    pri_paper paper = {};
    paper.width = paper.x_max = (f32)(long_first ? longer : shorter);
    paper.height = paper.y_max = (f32)(long_first ? shorter : longer);
    i32 x_offset, y_offset, index;
    device_record *r = &d->rec;
    if (!pri_place_image(&r->width, &r->height, &x_offset, &y_offset, r->default_matrix, &index,
                         (f32)d->x_resolution, (f32)d->y_resolution, 1, &paper, nullptr, nullptr))
        return 0;
    if (index < 0)
        return pri_place_error(), 0;
    if (r->width <= 0 || r->height <= 0 || r->width > JPEG_INFO_MAX_SIZE)
        return err_issue_gg(FILEDEV_ERR_TOO_LARGE, r->width, r->height), 0;
    return 1;
}

int read_params(flab_device *d)
{
    device_record *r = &d->rec;
    d->x_resolution = (f32)number_param("resolution_x", 15.748031616210938);
    d->y_resolution = (f32)number_param("resolution_y", 11.811023712158203);
    if (!(d->x_resolution > 0) || !(d->y_resolution > 0) || !std::isfinite(d->x_resolution) ||
        !std::isfinite(d->y_resolution))
        return err_issue_sgg(ERR_PRI_RESOLUTION, "resolution_x, resolution_y", d->x_resolution, d->y_resolution), 0;
    r->type_name = "flab-file";
    r->band_rows = 1;
    r->x_resolution = (f32)d->x_resolution;
    r->y_resolution = (f32)d->y_resolution;
    r->tone_step = 1.0f / 256;
    r->dot_gain = (f32)number_param("dot_gain", 0);
    r->render_colour_mode = 1;
    r->render_space = 2;
    d->page_space = 2;
    if (!place(d))
        return 0;
    r->quality = pri_get_quality();
    r->antialias_samples = pri_get_antialias(r->x_resolution, r->y_resolution, r->quality, 0);
    r->flatness = pri_get_flatness_tolerance(r->x_resolution, r->y_resolution, r->quality, r->antialias_samples);
    d->strip_delay = number_param("strip-delay", 0);
    const char *lcc_text;
    f64 lcc_number;
    d->lcc = pri_get_param("jpeg_lcc", &lcc_text, &lcc_number);   // present is enough
    const char *sems = nullptr;
    if (!pri_get_param("sasem", &sems, nullptr) || !sems)
        sems = "sasem";
    return (d->file_name = text_param("render_filename", "rfpshared")) &&
           (d->header_name = text_param("wdevt", "wdevt")) && (d->finished_name = text_param("wfevt", "wfevt")) &&
           split_semaphores(d, sems);
}

device_record *flab_open(int flag, void *, void *)
{
    flab_device *d = (flab_device *)lib_calloc_or_fail(1, sizeof *d);
    if (!d)
        return nullptr;
    d->rec.ops = &flab_ops;
    d->rec.type_name = "flab-file";
    if (flag && !read_params(d)) {
        flab_destroy(&d->rec);
        return nullptr;
    }
    return &d->rec;
}

}  // namespace

int flab_register_device(void)
{
    return pri_register_device("flab-file", "file", flab_open, filedev_info_none, nullptr);
}
