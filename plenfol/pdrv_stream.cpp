// Script and image streams, page nodes, the emitters every drawing call writes through, and the
// path to the spooler: a 4096-byte spool buffer that long ranges bypass in 4096-byte pieces.
#include <cstring>

#include "plenfol/pdrv.h"

// ---- Streams ----

pdrv_chunk *pdrv_stream_add_chunk(pdrv_stream *s)
{
    auto *c = (pdrv_chunk *)pdrv_heap_alloc(s->heap, sizeof(pdrv_chunk));
    if (!c)
        return nullptr;
    c->data = (uint8_t *)pdrv_global_alloc(s->chunk_size);
    if (!c->data) {
        // The chunk is linked in only once it has its data, so a failure here leaves the stream as
        // it was.
        pdrv_heap_free(s->heap, c);
        return nullptr;
    }
    if (s->last) {
        // A chunk is added only when the last one is full, so its start is the previous start plus
        // one chunk size; the first keeps the 0 of zeroed memory.
        c->start = s->last->start + s->chunk_size;
        s->last->next = c;
    } else {
        s->first = c;
    }
    s->last = c;
    return c;
}

pdrv_stream *pdrv_stream_create(pdrv_heap *heap, uint32_t tag)
{
    if (!heap || !tag)
        return nullptr;
    auto *s = (pdrv_stream *)pdrv_heap_alloc(heap, sizeof(pdrv_stream));
    if (!s)
        return nullptr;
    s->chunk_size = PDRV_CHUNK_SIZE;
    s->heap = heap;
    s->tag = tag;
    // A stream has at least one chunk from birth. Append and reset rely on that and use last and
    // first without a null test.
    if (!pdrv_stream_add_chunk(s)) {
        pdrv_heap_free(heap, s);
        return nullptr;
    }
    return s;
}

// Returns count, or -1 on failure; bytes copied before a chunk could not be added stay in the
// stream.
long pdrv_stream_append(pdrv_stream *s, const void *data, uint32_t count)
{
    if (!s || !data)
        return -1;
    if (!count)
        return 0;
    auto *p = (const uint8_t *)data;
    uint32_t left = count;
    while (left) {
        pdrv_chunk *c = s->last;
        if (c->used == s->chunk_size) {
            // The new chunk would start one chunk size after c and end one size later, and it is
            // that end which must fit.
            if ((uint64_t)c->start + 2 * (uint64_t)s->chunk_size > 0xFFFFFFFFu)
                return -1;  // offsets are 32-bit
            c = pdrv_stream_add_chunk(s);
            if (!c)
                return -1;
        }
        uint32_t n = s->chunk_size - c->used;
        if (n > left)
            n = left;
        memcpy(c->data + c->used, p, n);
        c->used += n;
        p += n;
        left -= n;
    }
    return count;
}

pdrv_chunk *pdrv_stream_find_chunk(const pdrv_stream *s, uint32_t offset)
{
    if (!s)
        return nullptr;
    // Tests only where a chunk ends by capacity, so the offset may lie past the bytes in use;
    // callers compare it with used themselves.
    for (pdrv_chunk *c = s->first; c; c = c->next)
        if ((uint64_t)c->start + s->chunk_size > offset)
            return c;
    return nullptr;
}

long pdrv_stream_read(const pdrv_stream *s, uint32_t offset, void *dst, uint32_t count)
{
    pdrv_chunk *c = pdrv_stream_find_chunk(s, offset);
    // Starting past the data is an error, except when reading nothing; data that runs out later
    // gives a short count instead.
    if (!c || (count && offset - c->start >= c->used))
        return -1;
    auto *d = (uint8_t *)dst;
    uint32_t done = 0;
    while (c && done < count) {
        uint32_t at = offset + done - c->start;
        if (at >= c->used)
            break;
        uint32_t n = c->used - at;
        if (n > count - done)
            n = count - done;
        memcpy(d + done, c->data + at, n);
        done += n;
        // Only a full chunk can have more data after it, so a partly filled one ends the read.
        if (at + n == c->used)
            c = c->used == s->chunk_size ? c->next : nullptr;
    }
    return done;
}

void pdrv_stream_reset(pdrv_stream *s)
{
    if (!s)
        return;
    pdrv_chunk *c = s->first->next;
    while (c) {
        pdrv_chunk *next = c->next;
        pdrv_global_free(c->data);
        pdrv_heap_free(s->heap, c);
        c = next;
    }
    // The first chunk is kept and emptied, so the stream can be appended to again without an
    // allocation.
    s->first->next = nullptr;
    s->first->used = 0;
    s->last = s->first;
}

void pdrv_stream_free(pdrv_stream *s)
{
    if (!s)
        return;
    for (pdrv_chunk *c = s->first; c;) {
        pdrv_chunk *next = c->next;
        pdrv_global_free(c->data);
        pdrv_heap_free(s->heap, c);
        c = next;
    }
    pdrv_heap_free(s->heap, s);
}

// ---- Emitting ----

pdrv_page *pdrv_new_page_node(pdrv_job *j)
{
    pdrv_document *d = j->documents;
    if (!d)
        return nullptr;
    auto *p = (pdrv_page *)pdrv_heap_alloc(j->heap, sizeof(pdrv_page));
    if (!p)
        return nullptr;
    // The page's script begins at the present end of dops; pdrv_emit_page_marker later reads start
    // and length as a range in that stream.
    p->start = j->dops_len;
    // Pages go in at the front, which makes the head of the list the page being drawn.
    p->next = d->pages;
    d->pages = p;
    return p;
}

pdrv_page *pdrv_current_page(pdrv_job *j)
{
    pdrv_document *d = j->documents;
    if (!d)
        return nullptr;
    if (d->pages)
        return d->pages;
    j->dops_len = 0;
    return pdrv_new_page_node(j);
}

long pdrv_emit(pdrv_job *j, const void *data, uint32_t length)
{
    if (!length)
        return 0;
    pdrv_page *p = pdrv_current_page(j);
    if (!p || !j->dops)
        return -1;
    if (pdrv_stream_append(j->dops, data, length) != (long)length)
        return -1;
    // Both counts grow together and only after a complete append, so the newest page's start plus
    // length equals dops_len.
    j->dops_len += length;
    p->length += length;
    return length;
}

long pdrv_emitf(pdrv_job *j, const char *format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, format);
    int n = pdrv_vformat(buf, sizeof buf, format, ap);
    va_end(ap);
    // One call formats into 256 bytes, so longer statements are built from several calls; empty
    // output counts as success.
    return n ? pdrv_emit(j, buf, (uint32_t)n) : 0;
}

long pdrv_emits(pdrv_job *j, const char *text) { return pdrv_emit(j, text, (uint32_t)strlen(text)); }

// ---- Spool output ----

namespace {

// One WritePrinter; a failed or short write sets the abort bit.
int write_printer(pdrv_job *j, const void *data, uint32_t count)
{
    if (!count)
        return 1;
    DWORD written = 0;
    if (!WritePrinter(j->printer, (LPVOID)data, count, &written) || written != count) {
        // Later flushes and buffered writes see the bit and give up at once.
        j->abort = 1;
        return 0;
    }
    return 1;
}

} // namespace

int pdrv_spool_flush(pdrv_job *j)
{
    if (j->abort)
        return 0;
    uint32_t n = j->spool.count;
    // The buffer is marked empty before the write, so a failure does not leave the same bytes to
    // be sent twice.
    j->spool.pos = 0;
    j->spool.count = 0;
    return write_printer(j, j->spool.bytes, n);
}

int pdrv_spool_buffered_write(pdrv_job *j, const void *data, uint32_t count)
{
    if (j->abort)
        return 0;
    auto *p = (const uint8_t *)data;
    if (j->spool.count + count > j->spool.capacity) {
        if (!pdrv_spool_flush(j))
            return 0;
        // With 4096-byte pieces, 5000 bytes go out as one piece of 4096 and the remaining 904 are
        // buffered; a tail of up to 1024 is left for the copy below.
        while (count > 1024) {
            uint32_t n = count < PDRV_SPOOL_SIZE ? count : PDRV_SPOOL_SIZE;
            if (!write_printer(j, p, n))
                return 0;
            p += n;
            count -= n;
        }
    }
    memcpy(j->spool.bytes + j->spool.pos, p, count);
    j->spool.pos += count;
    j->spool.count += count;
    return 1;
}

long pdrv_spool_printf(pdrv_job *j, const char *format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, format);
    int n = pdrv_vformat(buf, sizeof buf, format, ap);
    va_end(ap);
    return pdrv_spool_buffered_write(j, buf, (uint32_t)n) ? n : -1;
}

int pdrv_spool_puts(pdrv_job *j, const char *text) { return pdrv_spool_buffered_write(j, text, (uint32_t)strlen(text)); }

// Goes round the buffer, so bytes still waiting there would reach the printer after these unless
// they are flushed first.
int pdrv_spool_write_direct(pdrv_job *j, const void *data, uint32_t count) { return write_printer(j, data, count); }

// Returns the bytes taken from the stream, which may be fewer than asked, or 0 once aborted;
// callers compare the result with count to notice a shortfall.
long pdrv_spool_write(pdrv_job *j, const pdrv_stream *s, uint32_t offset, uint32_t count)
{
    if (!count || j->abort)
        return 0;
    if (!s)
        return -1;
    uint32_t done = 0;
    if (j->spool.count + count > j->spool.capacity) {
        if (!pdrv_spool_flush(j))
            return -1;
        while (count - done > 1024) {
            uint32_t at = offset + done;
            pdrv_chunk *c = pdrv_stream_find_chunk(s, at);
            if (!c || at - c->start >= c->used)
                return done ? (long)done : -1;
            // A piece stops at the chunk's end, at the spool size or at what is left, whichever
            // comes first.
            uint32_t n = c->used - (at - c->start);
            if (n > PDRV_SPOOL_SIZE)
                n = PDRV_SPOOL_SIZE;
            if (n > count - done)
                n = count - done;
            // The flush above emptied the buffer, so it can serve as scratch space; pos and count
            // stay 0 because the piece is written straight away.
            memcpy(j->spool.bytes, c->data + (at - c->start), n);
            if (!write_printer(j, j->spool.bytes, n))
                return -1;
            done += n;
        }
    }
    uint32_t rest = count - done;
    if (rest) {
        // The tail is read directly into the free part of the buffer, and pos and count move only
        // if it arrived whole.
        long got = pdrv_stream_read(s, offset + done, j->spool.bytes + j->spool.pos, rest);
        if (got != (long)rest)
            return done ? (long)done : -1;
        j->spool.pos += rest;
        j->spool.count += rest;
        done += rest;
    }
    return done;
}

// Writes the current document's pages, newest first (so that in reverse order the sheets come out
// last to first; in print order one sheet waits at a time).  Pages are freed as they go.
int pdrv_emit_page_marker(pdrv_job *j, int final)
{
    pdrv_document *d = j->documents;
    if (!d)
        return 0;
    // Colour keys and fonts go out ahead of the pages.
    if (!pdrv_emit_colour_keys(j, d) || !pdrv_download_fonts(j, d))
        return 0;
    while (d->pages) {
        pdrv_page *p = d->pages;
        const char *a, *b;
        int marked = (p->flags & PDRV_PAGE_MARKED) != 0;
        // In colour mode 2 a marked page without colour is tagged black; a page never marked is
        // tagged eject, and its script is left out further down.
        if (j->dm.priv.color_mode == 2 && marked && !(p->flags & PDRV_PAGE_COLOUR))
            a = "", b = " black";
        else
            a = marked ? "" : " eject", b = "";
        if (pdrv_spool_printf(j, "\n#[page%s%s\n", a, b) < 0)
            return 0;
        uint32_t at = p->start, left = p->length;
        // Each image's definition goes in front of the statement that first uses it.
        while (pdrv_image *img = p->first_image) {
            // Splice points must not run backwards or past the page, or the unsigned subtraction
            // would wrap. For a page at 100 of length 50 with an image at 120, 20 bytes are
            // written first, leaving 30 from 120 on.
            if (img->splice < at || img->splice - at > left)
                return 0;
            uint32_t n = img->splice - at;
            if (n && pdrv_spool_write(j, j->dops, at, n) != (long)n)
                return 0;
            left -= n;
            at = img->splice;
            if (!pdrv_emit_image(j, img))
                return 0;
            p->first_image = img->next;
            if (p->last_image == img)
                p->last_image = nullptr;
            pdrv_heap_free(j->heap, img);
        }
        if (marked && left && pdrv_spool_write(j, j->dops, at, left) != (long)left)
            return 0;
        if (!pdrv_spool_puts(j, "#]page\n"))
            return 0;
        // A page leaves the list only after its closing line is written, so on failure it and the
        // older pages are still there.
        d->pages = p->next;
        pdrv_heap_free(j->heap, p);
    }
    if (final) {
        // The streams can be emptied now because no page in this document's list still holds
        // offsets into them.
        pdrv_stream_reset(j->dops);
        pdrv_stream_reset(j->dopi);
        j->dops_len = j->dopi_len = 0;
    }
    return 1;
}
