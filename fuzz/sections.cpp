// Fuzz target: the section splitter over arbitrary bytes.  The handlers read every section (raw
// blocks partly through block reads), and the first byte chooses whether errors read on and
// whether multi-job mode is used.  Every run must end, with any answer, and free what it took.
#include <cstring>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/qel/split.h"

namespace {

struct input {
    const uint8_t *data;
    size_t size, pos;
};

int in_getc(void *a)
{
    input *in = (input *)a;
    return in->pos < in->size ? in->data[in->pos++] : -1;
}
void in_ungetc(int, void *a)
{
    input *in = (input *)a;
    if (in->pos)
        in->pos--;
}
long in_read(void *a, void *buf, long n)
{
    input *in = (input *)a;
    size_t k = in->size - in->pos < (size_t)n ? in->size - in->pos : (size_t)n;
    memcpy(buf, in->data + in->pos, k);
    in->pos += k;
    return (long)k;
}

struct mode {
    int read_on;
    long checksum;
};

int consume(void *u, const char *arg, section_reader *r)
{
    mode *m = (mode *)u;
    if (arg)
        m->checksum += (long)strlen(arg);
    char buf[7];
    for (;;) {
        if (r->state == SR_DATA_RAW) {
            long n = section_read(r, buf, sizeof buf);
            if (n < 0 || n > (long)sizeof buf)
                __builtin_trap();
            if (n > 0)
                continue;
        }
        int c = section_getc(r);
        if (c == -1)
            break;
        if (c < 0 || c > 255)
            __builtin_trap();
        m->checksum += c;
        if (c == 'U')
            section_ungetc(r, 'V');
    }
    return 0;
}

int between(void *u, section_reader *r) { return consume(u, nullptr, r); }
int on_error(void *u, int code, int argc, const char *const *args)
{
    if (argc < 1 || argc > 3 || !args[0] || code < 605000 || code > 902025)
        __builtin_trap();
    return ((mode *)u)->read_on ? 0 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);  // the library pool as start-up makes it
    if (size < 1)
        return 0;
    mode m{data[0] & 1, 0};
    int flags = (data[0] >> 1) & 1;
    input in{data + 1, size - 1, 0};
    split_source src = {in_getc, &in, in_ungetc, &in, (data[0] & 4) ? in_read : nullptr, &in, 0};
    split_callbacks cb{};
    cb.on_error = on_error;
    cb.between_sections = between;
    cb.device_body = cb.device_class_body = cb.document_body = consume;
    cb.page_body = cb.subpage_body = cb.unstructured_body = consume;
    split_stream(&src, &cb, &m, flags);
    return 0;
}
