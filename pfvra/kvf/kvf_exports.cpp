// Exported script calls: run a script from the caller's read function or from a file, and cut
// a Plenfold stream into one self-contained file per page.
#include <cstdio>
#include <cstring>

#include "pfvra/fs/fschain.h"
#include "pfvra/general/cbstream.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/pri/pri.h"
#include "pfvra/qel/split.h"

// Runs scripts from a caller's read function or a file, and cuts a stream into page files. Both
// parse calls go through begin_script and wrap the run in a memory budget. For splitting,
// split_stream drives the sp_ functions, which share one splitter_state. Text outside the pages
// gathers in a temporary prologue, and each selected page opens its own file, receives the
// prologue so far, then its own text and the closing lines.
#define ERR_KVF_SPLIT_NAME 605197  // a page file name longer than the name room


namespace {

#define ERR_KVF_NOT_STARTED 605198  // a script call before the library was started
#define ERR_KVF_BUDGET_RANGE 1202018  // a memory budget outside 0 to 1536 megabytes

// Scripts need the pool, the file chains and the device registry: the library's start-up
// (or a test's or benchmark's own partial one) must have run.
int ensure_library(void)
{
    // The pool and the general file chain stand for a finished start-up; without either, the call
    // fails before touching them.
    if (rip.pool && rip.general_chain)
        return 1;
    return err_fail(ERR_KVF_NOT_STARTED);
}

int begin_script(void)
{
    if (!ensure_library())
        return 0;
    // The interpreter is started by the first script call and kept for later ones.
    if (!rip.interp_started && !kvf_interp_start())
        return 0;
    // An abort or pause left from an earlier script must not stop this one, so both are reset
    // before each run.
    rip_set_abort(0);
    rip_set_paused(0);
    return 1;
}

}  // namespace

int PF_parse(PF_read_fn read, PF_read_error_fn error, void *user, int flags)
{
    if (!begin_script())
        return 0;
    stream *s = cb_stream_open(read, error, user);
    if (!s)
        return 0;
    msqm_budget_begin();
    // A script read through a callback has no file, so its name is empty. The run answers 0 for
    // success, which the return turns into 1.
    int r = script_run_stream(s, "", flags);
    msqm_budget_end();
    stream_close(s);
    return r == 0;
}

int PF_parse_file(const char *path, int flags)
{
    if (!begin_script())
        return 0;
    if (!path)
        return err_cannot_open(""), 0;
    if (!kvf_check_path(path, "rb"))
        return 0;
    stream *s = stream_open(rip.general_chain, path, "rb");
    if (!s) {
        // An error the open has already recorded is more precise and is kept; the general one is
        // added only when there is none.
        if (!err_pending())
            err_cannot_open(path);
        return 0;
    }
    msqm_budget_begin();
    int r = script_run_stream(s, path, flags);
    msqm_budget_end();
    // The error state is read before the stream is closed, so an error from closing is not
    // mistaken for one of the script. After a run without errors, whatever the close recorded is
    // cleared.
    int e = err_pending();
    stream_close(s);
    if (!e && r == 0)
        err_clear();
    return r == 0;
}

// ---- splitting into page files

namespace {

constexpr size_t NAME_ROOM = 260;  // longest page file name, with its NUL

// The state of one PF_split call. prologue and page_file own their streams; out only points at one
// of them or is null, so it must be reset whenever its stream is closed.
struct splitter_state {
    // Page numbers count from 1 and both ends are included; a last of 0 means no upper limit.
    int first, last;
    const char *prefix, *suffix;
    int with_device;
    int page;           // page counter
    int written;        // page files written
    int selected;       // the current page goes to a file
    stream *prologue;   // everything before the pages
    stream *out;        // the current output, or null (text dropped)
    stream *page_file;  // the open page file, or null
    int failed;         // a write failed: later sections go nowhere
};

void put(splitter_state *s, const char *text)
{
    // A null output swallows the text without error. A short write sets failed, which is never
    // reset and is reported at the end of the page.
    if (s->out && stream_write(text, 1, (u32)strlen(text), s->out) != strlen(text))
        s->failed = 1;
}

// open is only tested for null: any string selects the opening form, null the closing one. "page"
// with argument "3" gives "#[page 3", and the closing form gives "#]page".
void line(splitter_state *s, const char *open, const char *name, const char *arg)
{
    char b[1100];
    if (open)
        snprintf(b, sizeof b, "#[%s %s\r\n", name, arg ? arg : "");
    else
        snprintf(b, sizeof b, "#]%s\r\n", name);
    put(s, b);
}

// Copies the section's text to the current output (or drops it), with CR LF line ends.
void copy(splitter_state *s, section_reader *r, int keep)
{
    int c;
    // The section is read to its end even when its text is dropped, so the splitter can carry on
    // behind it.
    while ((c = section_getc(r)) >= 0) {
        if (!keep || !s->out)
            continue;
        if (c == '\n') {
            put(s, "\r\n");
        } else {
            char ch = (char)c;
            if (stream_write(&ch, 1, 1, s->out) != 1)
                s->failed = 1;
        }
    }
}

int use_prologue(splitter_state *s)
{
    // The temporary stream is made on first need. Text met between pages comes here too and is
    // appended, so pages after it carry it and earlier ones do not.
    if (!s->prologue && !(s->prologue = stream_open_temp(rip.general_chain)))
        return 0;
    s->out = s->prologue;
    return 1;
}

int sp_error(void *, int code, int argc, const char *const *args)
{
    err_issue_vs(code, argc, args);
    return 1;
}

int sp_job_begin(void *u) { return use_prologue((splitter_state *)u) ? 0 : 1; }

void close_page(splitter_state *s)
{
    if (s->page_file) {
        // out is cleared first if it points at this file, so later text is dropped and not written
        // to a closed stream. Calling this with no open page does nothing.
        if (s->out == s->page_file)
            s->out = nullptr;
        stream_close(s->page_file);
        s->page_file = nullptr;
    }
}

int sp_job_end(void *u)
{
    splitter_state *s = (splitter_state *)u;
    close_page(s);
    // Dropping the prologue here makes the next job in the same stream start with an empty one.
    if (s->prologue) {
        stream_close(s->prologue);
        s->prologue = nullptr;
    }
    s->out = nullptr;
    return 0;
}

int sp_abort(void *u)
{
    // An aborted section releases the same streams as a finished job, then returns 1 where the
    // normal end returns 0.
    sp_job_end(u);
    return 1;
}

int sp_between(void *u, section_reader *r)
{
    splitter_state *s = (splitter_state *)u;
    if (!use_prologue(s))
        return 1;
    copy(s, r, 1);
    return 0;
}

int sp_device(splitter_state *s, const char *name, const char *arg, section_reader *r)
{
    if (!use_prologue(s))
        return 1;
    // Without with_device both the opening line and the body are left out, and the matching end
    // function leaves out the closing line, so the pairs stay balanced.
    if (s->with_device)
        line(s, "", name, arg);
    copy(s, r, s->with_device);
    return 0;
}
int sp_device_body(void *u, const char *arg, section_reader *r) { return sp_device((splitter_state *)u, "device", arg, r); }
int sp_class_body(void *u, const char *arg, section_reader *r)
{
    return sp_device((splitter_state *)u, "device_class", arg, r);
}
int sp_device_end(void *u)
{
    splitter_state *s = (splitter_state *)u;
    if (s->with_device)
        line(s, nullptr, "device", nullptr);
    return 0;
}
int sp_class_end(void *u)
{
    splitter_state *s = (splitter_state *)u;
    if (s->with_device)
        line(s, nullptr, "device_class", nullptr);
    return 0;
}

int sp_document(void *u, const char *arg, section_reader *r)
{
    splitter_state *s = (splitter_state *)u;
    if (!use_prologue(s))
        return 1;
    // The document is only opened here. Each page file gets this line through the prologue and its
    // own closing line from sp_page_end.
    if (arg)
        line(s, "", "document", arg);
    copy(s, r, 1);
    return 0;
}

int sp_page(void *u, const char *arg, section_reader *r)
{
    splitter_state *s = (splitter_state *)u;
    if (!arg) {  // the page goes on after a subpage
        copy(s, r, s->selected);
        return 0;
    }
    // Skipped pages are counted as well, so file numbers match positions in the input. With first
    // 2 and last 3, pages 1 and 4 are dropped and the files carry 2 and 3.
    s->page++;
    if (s->page < s->first || (s->last && s->page > s->last)) {
        s->selected = 0;
        s->out = nullptr;
        copy(s, r, 0);
        return 0;
    }
    char name[NAME_ROOM];
    // Prefix "out", page 7 and suffix ".kv" give "out7.kv"; the number is not padded.
    int n = s->suffix ? snprintf(name, sizeof name, "%s%d%s", s->prefix, s->page, s->suffix)
                      : snprintf(name, sizeof name, "%s%d", s->prefix, s->page);
    if (n < 0 || (size_t)n >= sizeof name)
        return err_issue_s(ERR_KVF_SPLIT_NAME, s->prefix), 1;
    if (!kvf_check_path(name, "wb"))
        return 1;
    stream *f = stream_open(rip.general_chain, name, "wb");
    if (!f) {
        if (!err_pending())
            err_cannot_open(name);
        return 1;  // no page file: the split stops here rather than write nowhere
    }
    // The file is counted as soon as it is open, before its text is written.
    s->written++;
    s->selected = 1;
    s->page_file = f;
    s->out = f;
    if (s->prologue) {
        // Pending prologue text is flushed before rewinding, so the copy below starts at the
        // beginning and is complete.
        stream_sync(s->prologue);
        stream_seek(s->prologue, 0, 0);
        char buf[4096];
        u32 got;
        while ((got = stream_read(buf, 1, sizeof buf, s->prologue)) > 0)
            if (stream_write(buf, 1, got, f) != got)
                s->failed = 1;
        // Back to the end, so that text arriving after this page is appended and does not
        // overwrite the prologue.
        stream_seek(s->prologue, 0, 2);
    }
    line(s, "", "page", arg);
    copy(s, r, 1);
    return 0;
}

int sp_page_end(void *u)
{
    splitter_state *s = (splitter_state *)u;
    if (s->selected) {
        line(s, nullptr, "page", nullptr);
        // The document was opened in the copied prologue, so each page file has to close it itself
        // to stand alone.
        line(s, nullptr, "document", nullptr);
        close_page(s);
    }
    s->selected = 0;
    s->out = nullptr;
    return s->failed ? (err_issue_s(601000, "page file"), 1) : 0;
}

int sp_subpage(void *u, const char *arg, section_reader *r)
{
    splitter_state *s = (splitter_state *)u;
    // The subpage goes into the file of the page around it; in a skipped page its lines and text
    // are dropped.
    if (s->selected)
        line(s, "", "subpage", arg);
    copy(s, r, s->selected);
    return 0;
}

int sp_subpage_end(void *u)
{
    splitter_state *s = (splitter_state *)u;
    if (s->selected)
        line(s, nullptr, "subpage", nullptr);
    return 0;
}

int sp_unstructured(void *u, const char *arg, section_reader *r)
{
    splitter_state *s = (splitter_state *)u;
    if (!use_prologue(s))
        return 1;
    line(s, "", "unstructured", arg);
    copy(s, r, 1);
    return 0;
}

int sp_unstructured_end(void *u)
{
    line((splitter_state *)u, nullptr, "unstructured", nullptr);
    // An unstructured section ends the job as well, so the streams are released here.
    return sp_job_end(u);
}

}  // namespace

int PF_split(const char *path, int first, int last, const char *prefix, const char *suffix, int with_device,
             int flags)
{
    splitter_state s{};
    // A first page of 0 means the start, page 1.
    s.first = first ? first : 1;
    s.last = last;
    s.prefix = prefix ? prefix : "";
    s.suffix = suffix;
    s.with_device = with_device;
    // The 12 leaves room for the longest 32-bit number with its sign, 11 characters, and the NUL.
    // Prefix and suffix may thus have 248 characters together; one more is refused before any file
    // is opened.
    if (strlen(s.prefix) + (suffix ? strlen(suffix) : 0) + 12 > NAME_ROOM)
        return err_issue_s(ERR_KVF_SPLIT_NAME, s.prefix), 0;
    if (!path)
        return err_cannot_open(""), 0;
    if (!kvf_check_path(path, "rb"))
        return 0;
    stream *in = stream_open(rip.general_chain, path, "rb");
    if (!in) {
        if (!err_pending())
            err_cannot_open(path);
        return 0;
    }
    split_source src;
    split_source_stream(&src, in);
    split_callbacks cb{};
    cb.on_error = sp_error;
    cb.job_begin = sp_job_begin;
    cb.job_end = sp_job_end;
    cb.section_abort = sp_abort;
    cb.between_sections = sp_between;
    cb.device_body = sp_device_body;
    cb.device_end = sp_device_end;
    cb.device_class_body = sp_class_body;
    cb.device_class_end = sp_class_end;
    cb.document_body = sp_document;
    cb.page_body = sp_page;
    cb.page_end = sp_page_end;
    cb.subpage_body = sp_subpage;
    cb.subpage_end = sp_subpage_end;
    cb.unstructured_body = sp_unstructured;
    cb.unstructured_end = sp_unstructured_end;
    // The callbacks find their state through the pointer to s handed over here, so s has to live
    // until the split returns.
    split_stream(&src, &cb, &s, flags);
    // A split that stops early may leave a page file or the prologue open. After a normal job end
    // both are already null and nothing happens here.
    close_page(&s);
    if (s.prologue)
        stream_close(s.prologue);
    stream_close(in);
    // The answer is the number of page files opened; the early error returns give 0 too.
    return s.written;
}

const char *PF_script_error(int *line)
{
    if (line)
        *line = kvf_error_line();
    return kvf_error_text();
}

const char *PF_script_error_file(void) { return kvf_error_file(); }

int PF_set_memory_budget(int megabytes)
{
    // Negative values are refused before the conversion to an unsigned type, where they would
    // become huge.
    if (megabytes < 0 || megabytes > MSQM_MAX_BUDGET_MB)
        return err_issue_d(ERR_KVF_BUDGET_RANGE, megabytes), 0;
    // The shift turns megabytes into bytes: 64 becomes 67108864.
    msqm_set_budget((u64)megabytes << 20);
    return 1;
}

int PF_set_script_device(const char *name)
{
    // Only the library has to be up; setting the name does not start the interpreter.
    if (!ensure_library())
        return 0;
    kvf_set_default_device(name);
    return 1;
}
