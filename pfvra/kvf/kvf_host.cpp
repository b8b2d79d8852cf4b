// The script host: the interpreter's start with the standard names, the section scopes, and the
// run of a stream through the section splitter.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pfvra/api/api_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_fontmap.h"
#include "pfvra/general/err.h"
#include "pfvra/general/gen_str.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "pfvra/general/stream.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/paint.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/kvf/kvf_objects.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pri/pri.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_strfile.h"
#include "pfvra/qel/split.h"
#include "pfvra/si/card.h"
#include "pfvra/tile/tile.h"

namespace {

// A run scope: locals over section statics over a builtin scope.  Both structs are held.
struct run_scope {
    qel_obj *autos;
    qel_obj *statics;
};

constexpr int MAX_SUBPAGES = 256;  // deepest subpage nesting the host keeps contexts for

// An entry of the caller's page selection: a whole number counts pages in order, any other text
// is a page name.  matched: some page of the current run was selected by it.
struct page_choice {
    std::string text;
    i32 number;   // 0 for a name
    bool matched;
};

struct host_state {
    int started;
    qel_obj *scopes[KVF_NSCOPES];
    std::atomic<i32> line;  // line ends read from the stream; -1 while none runs
    std::atomic<i32> phase; // what the host is doing, for the progress line
    i32 error_line;
    std::string error_text;
    std::string error_file;  // the included file a failure arose in ("" for the stream itself)
    char *device_name;      // chosen device (pool), or null
    int device_open;        // the host opened the current device
    int card_open;          // and the card for it
    std::string page_name;
    i32 page_number;
    run_scope document;
    run_scope page;
    run_scope sub[MAX_SUBPAGES];
    int nsub;
    qel_obj *pending;       // array of finished subpage scopes, kept until their page ends
    kvf_page_renderer renderer;
    int quit;               // a quiet exit ended the run
    int close_failed;       // closing the job's device failed (its error is the run's)
    std::string default_device;
    std::vector<page_choice> only_pages;  // the caller's page selection (empty: every page)
    PF_page_notify_fn notify;
    void *notify_user;
    // stream reading
    split_source inner;
    stream *input;
    int input_checked;      // the stream's error state was asked at its end
    int input_failed;       // and it reported an input error
    int in_raw_data;        // between the data callbacks: bytes pass unfolded
    int cr_seen;            // the last byte read outside raw data was a CR
    u8 pushed[4];           // bytes put back, as they were handed out
    int npushed;
    const u8 *span_at;      // the bytes the last counting_span answered
    // what the job holds that the library skips or does not know (PF_set_warning_notify)
    PF_warning_notify_fn warn;
    void *warn_user;
    i32 jobs;               // jobs the run began
    struct param_place {
        std::string name, file;
        i32 line;
    };
    std::vector<param_place> param_places;  // where the script set each device parameter
};

host_state H;

// The progress line's section text, read by status reports on other threads.
std::mutex name_lock;
char section_name[128];

void set_section(int phase, const char *text)
{
    {
        std::lock_guard<std::mutex> g(name_lock);
        snprintf(section_name, sizeof section_name, "%s", text ? text : "");
    }
    H.phase = phase;
}

// The status provider: "parsing: ..." while a stream runs, nothing when idle.
int script_progress(int, i64, char *out, int room)
{
    int phase = H.phase;
    if (phase == 0 || room <= 0)
        return 0;
    std::string t = "parsing: ";
    if (phase == 1) {
        t += "end-of-job";
    } else if (phase == 2) {
        t += "start-of-job";
    } else {
        i32 line = H.line;
        if (line != -1)
            t += "line " + std::to_string(line) + " ";
        t += "section ";
        const char *what = nullptr;
        switch (phase) {
        case 3: what = "error error-status"; break;
        case 4: case 5: what = "device device-name"; break;
        case 6: case 7: what = "device-class device-class-name"; break;
        case 10: case 11: what = "page page-name"; break;
        case 12: case 13: what = "subpage subpage-name"; break;
        default: break;
        }
        if (what) {
            std::lock_guard<std::mutex> g(name_lock);
            t += std::string(what) + " \"" + section_name + "\"";
        } else {
            t += phase <= 9 ? "document" : "unstructured";
        }
    }
    t += "\n";
    int n = snprintf(out, (size_t)room, "%s", t.c_str());
    return n < room ? n : room - 1;
}

// ---- interpreter start

constexpr const char *STD_NAMES[] = {"stdin", "stdout", "stderr", "pi", "software_name",
                                     "software_number", "platform_name", "platform_number"};

void clear_scope(run_scope *r)
{
    qel_unref(r->autos);
    qel_unref(r->statics);
    r->autos = r->statics = nullptr;
}

// A new run scope over the given super; 1 or 0 (out of memory raised).
int make_run_scope(run_scope *r, qel_obj *super)
{
    clear_scope(r);
    r->statics = qel_new_struct();
    r->autos = r->statics ? qel_new_struct() : nullptr;
    if (!r->autos) {
        clear_scope(r);
        return err_no_memory(), 0;
    }
    ((qel_struct *)r->statics)->super = (qel_struct *)super;
    ((qel_struct *)r->autos)->super = (qel_struct *)r->statics;
    qel_scope_version++;
    return 1;
}

// The line of a "LINE: " position at p: the line, with *rest after the ": "; 0 when there is none.
i32 position_line(const char *p, const char **rest)
{
    i32 line = 0;
    const char *d = p;
    while (*d >= '0' && *d <= '9' && line < 100000000)
        line = line * 10 + (*d++ - '0');
    if (d == p || d[0] != ':' || d[1] != ' ')
        return 0;
    *rest = d + 2;
    return line;
}

// The position of an interpreter message: "LINE: text" in the stream itself, or "FILE, LINE: text"
// in a file that the stream included.  A message without one (an exit's) is kept whole.
void note_position(const char *m)
{
    const char *rest = m;
    H.error_file.clear();
    H.error_line = position_line(m, &rest);
    for (const char *c = m; !H.error_line && (c = strstr(c, ", ")); c += 2)
        if ((H.error_line = position_line(c + 2, &rest)))
            H.error_file.assign(m, (size_t)(c - m));
    H.error_text = rest;
}

// The interpreter's message becomes the library error 801000 and the recorded position.
int script_failed(void)
{
    const char *m = qel_message ? qel_message : "error";
    note_position(m);
    // A failure that a library call caused keeps the library's number (a refused file is 605196
    // wherever the job met it); the script's own failures are 801000.  An abort ends the job with
    // 100000 and the budget with 902026, wherever the job met them, so a caller reads one code
    // per cause: the interpreter's "aborted" is the abort when the library's flag is up (its own
    // step budget says the same word).
    if (H.error_text == qel_budget_message)
        err_issue(ERR_BUDGET);
    else if (H.error_text == "aborted" && rip_aborted())
        err_abort();
    else if (!kvf_lib_cause_raise(H.error_text.c_str()))
        err_issue_s(ERR_KVF_SCRIPT, m);
    return 0;
}

// ---- section text as an interpreter file

int rd_getch(void *h)
{
    int c = section_getc((section_reader *)h);
    return c < 0 ? EOF : c;
}
int rd_ungetch(int c, void *h)
{
    if (c != EOF)
        section_ungetc((section_reader *)h, c);
    return c;
}
int rd_putch(int, void *) { return EOF; }
int rd_flush(void *) { return 0; }
int rd_close(void *) { return 0; }
long rd_seek(void *, long, int) { return -1; }
int rd_eof(void *) { return 0; }
long rd_read(void *buf, long size, long count, void *h)
{
    if (size <= 0 || count <= 0 || size * count > (1L << 30))
        return 0;
    long n = section_read((section_reader *)h, buf, size * count);
    return n <= 0 ? 0 : n / size;
}
qel_window *rd_window(void *h) { return section_window((section_reader *)h); }
int rd_refill(void *h) { return section_refill((section_reader *)h); }
const qel_file_ops reader_ops = {rd_getch, rd_ungetch, rd_putch, rd_flush,  rd_close,
                                 rd_seek,  rd_eof,     rd_read,  rd_window, rd_refill};

// Runs the section's text in scope (its autos); 1 on success, 0 with the error set.  A quiet
// exit counts as success.
int run_text(section_reader *r, run_scope *scope)
{
    qel_obj *file = qel_new_file(r, &reader_ops, nullptr);
    if (!file)
        return script_failed();
    qel_parse *p = (qel_parse *)qel_new_parse(file);
    if (!p) {
        qel_unref(file);
        return script_failed();
    }
    p->line_base = H.line;
    qel_clear_message();
    qel_current_file_push(file);
    qel_obj *res = qel_evaluate_in(p, scope->autos);
    qel_current_file_pop();
    qel_parse_end(p);
    qel_unref(p);
    file->flags |= QEL_F_TYPE;  // the reader goes with the section
    qel_unref(file);
    if (res) {
        qel_unref(res);
        return 1;
    }
    if (qel_exit_kind() == 2) {
        H.quit = 1;  // ends the run with success
        return 0;
    }
    return script_failed();
}

// Tells the caller of something the job holds that the library passes over, with the message
// of the code (its one argument arg) in the caller's language.  Nothing while an error is
// pending: its text must survive, and the job is failing anyway.
void warn(const char *file, i32 line, int code, const char *arg, const char *arg2 = nullptr)
{
    if (!H.warn || err_pending())
        return;
    if (arg2)
        err_issue_ss(code, arg, arg2);
    else
        err_issue_s(code, arg);
    const char *t = err_format();
    std::string text = t ? t : "";
    err_clear();
    H.warn(file && *file ? file : nullptr, line > 0 ? line : 0, text.c_str(), H.warn_user);
}

// The device parameters that nothing of the job read: a misspelt name, or one no device takes.
void warn_unread_params(void)
{
    i32 at = 0;
    while (const char *name = pri_unread_param(&at)) {
        const char *file = nullptr;
        i32 line = 0;
        for (const auto &p : H.param_places)
            if (p.name == name) {
                file = p.file.empty() ? nullptr : p.file.c_str();
                line = p.line;
                break;
            }
        warn(file, line, ERR_KVF_PARAM_UNREAD, name);
    }
}

void drop_text(section_reader *r)
{
    while (section_getc(r) >= 0)
        ;
}

// ---- device and job

// Closes the job's own device.  Its destroy finishes the job on the device (a copier prints the
// pages it still holds there), so a failing destroy is the job's failure: 0, its reason recorded.
int close_device(void)
{
    int ok = 1;
    while (tile_top())
        tile_close(0);
    device_record *dev = pri_current_device();
    if (dev && H.device_open) {
        pri_set_current_device(nullptr);
        if (dev->ops && dev->ops->destroy && !dev->ops->destroy(dev))
            ok = 0;
    }
    H.device_open = 0;
    if (H.card_open && api.render_mode != 2)
        card_close();
    H.card_open = 0;
    return ok;
}

// Opens the card for the job unless the caller keeps it open or the job opened it already.  An
// open copier board makes its printer the default, so a job that names no device chooses after.
int open_job_card(void)
{
    if (api.render_mode == 0 && !H.card_open) {
        if (!card_open(api.board, api.card_wait))
            return 0;
        H.card_open = 1;
    }
    return 1;
}

int open_device(int mode)
{
    if (pri_current_device())
        return 1;
    // A device that renders draws through the card: it is opened first.
    if (mode == 1 && !open_job_card())
        return 0;
    const char *name = H.device_name;
    const char **names = nullptr;
    if (!name && !H.default_device.empty())
        name = H.default_device.c_str();
    if (!name) {
        names = pri_device_names(nullptr);
        name = names && names[0] ? names[0] : nullptr;
    }
    device_record *dev = name ? pri_open_device(name, mode, nullptr) : nullptr;
    if (!name)
        err_issue_s(ERR_PRI_OPEN_UNKNOWN, "(none)");
    lib_free(names);
    if (!dev) {
        int ok = mode == 0 && !err_pending();  // a bare open may give no record
        if (H.card_open && api.render_mode != 2)
            card_close();
        H.card_open = 0;
        return ok;
    }
    pri_set_current_device(dev);
    H.device_open = 1;
    pri_set_params_used(1);
    // Glyphs are looked up at this device's resolutions and dot gain.
    fh_set_resolution(dev->x_resolution, dev->y_resolution, dev->dot_gain);
    // The device's colour space and converter become the end of the render conversion.
    if (dev->render_converter)
        csc_retain(dev->render_converter);
    if (!csc_set_device_space(dev->render_space, dev->render_converter)) {
        close_device();
        return 0;
    }
    return 1;
}

void free_names(void)
{
    lib_free(H.device_name);
    H.device_name = nullptr;
    H.page_name.clear();
    H.page_number = 0;
}

void drop_pages(void)
{
    for (int i = 0; i < H.nsub; i++)
        clear_scope(&H.sub[i]);
    H.nsub = 0;
    clear_scope(&H.page);
    qel_unref(H.pending);
    H.pending = nullptr;
}

// Ends the job: 0 when closing its device failed (the reason recorded).
int close_job(void)
{
    drop_pages();
    clear_scope(&H.document);
    qel_collect();
    qel_collect();
    kvf_only_render_drop();
    kvf_path_free();
    int at_base, matrix_at_base;
    gc_stack_reset(&at_base, &matrix_at_base);
    paint_cache_purge();   // dead paints let go of their tiles
    // A job that opened its own device takes its device parameters (its image area among them)
    // with it: the next job starts from what its caller gives, whatever ran before.  A device
    // the caller opened keeps the caller's parameters.
    int own_parameters = H.device_open || !pri_current_device();
    if (H.device_open)
        warn_unread_params();
    H.param_places.clear();
    int ok = close_device();
    if (!ok)
        H.close_failed = 1;
    free_names();
    if (own_parameters) {
        pri_clear_params();
        pri_set_params_used(0);
    }
    lfile_delete(0);
    fh_patches_restore(0);
    return ok;
}

// ---- callbacks

int on_error(void *, int code, int argc, const char *const *args)
{
    char where[24];
    snprintf(where, sizeof where, "%d", (int)H.line);
    const char *a[8];
    int n = argc < 8 ? argc : 8;
    for (int i = 0; i < n; i++)
        a[i] = args[i];
    if (n > 0)
        a[0] = where;
    err_issue_vs(code, n, a);
    const char *t = err_format();
    H.error_line = H.line;
    H.error_text = t ? t : "error";
    H.error_file.clear();
    set_section(3, H.error_text.c_str());
    std::string lead = std::string(where) + ": ";  // the position goes to error_line
    if (H.error_text.compare(0, lead.size(), lead) == 0)
        H.error_text.erase(0, lead.size());
    return 1;
}

int job_begin(void *)
{
    H.jobs++;
    H.phase = 2;
    drop_pages();
    return 0;
}

int job_end(void *)
{
    H.phase = 1;
    int ok = 1;
    if (!pri_current_device() && H.device_name)
        ok = open_device(0);
    if (!close_job())
        ok = 0;
    return ok ? 0 : 1;
}

int section_abort(void *)
{
    close_job();
    return 1;
}

// The single word of a device or class marker: 1 with the word in *w, 0 for none, 2 for more.
int one_word(const char *arg, std::string *w)
{
    const char *p = arg ? arg : "";
    while (*p == ' ' || *p == '\t')
        p++;
    const char *s = p;
    while (*p && *p != ' ' && *p != '\t')
        p++;
    w->assign(s, (size_t)(p - s));
    while (*p == ' ' || *p == '\t')
        p++;
    return w->empty() ? 0 : *p ? 2 : 1;
}

int choose(const char *name)
{
    lib_free(H.device_name);
    H.device_name = gen_fstrdup(name);
    return H.device_name ? 1 : (err_no_memory(), 0);
}

int run_in_new_scope(section_reader *r, int kind)
{
    run_scope s{};
    int ok = make_run_scope(&s, kvf_section_scope(kind)) && run_text(r, &s);
    clear_scope(&s);
    return ok;
}

int device_body(void *, const char *arg, section_reader *r)
{
    set_section(4, arg);
    std::string w;
    int k = one_word(arg, &w);
    if (k != 1)
        return err_issue_s(k ? ERR_KVF_DEVICE_NAMES : ERR_KVF_DEVICE_NO_NAME, arg ? arg : ""), 1;
    if (!pri_device_exists(w.c_str())) {
        err_clear();
        warn(nullptr, H.line, ERR_KVF_DEVICE_SKIPPED, w.c_str());
        drop_text(r);
        return 0;
    }
    if (!choose(w.c_str()))
        return 1;
    return run_in_new_scope(r, KVF_SCOPE_DEVICE) ? 0 : 1;
}

// The text between sections is dropped; a line in it that would be a section marker but for the
// blanks before it is named, since a reader takes it for one.
int between_sections(void *, section_reader *r)
{
    std::string line;
    for (;;) {
        int c = section_getc(r);
        if (c >= 0 && c != '\n') {
            if (line.size() < 64)
                line += (char)c;
            continue;
        }
        size_t at = line.find_first_not_of(" \t");
        if (at && at != std::string::npos && line.size() > at + 1 && line[at] == '#' &&
            (line[at + 1] == '[' || line[at + 1] == ']'))
            warn(nullptr, (i32)H.line + (c == '\n' ? 0 : 1), ERR_KVF_MARKER_INDENTED, line.c_str() + at);
        line.clear();
        if (c < 0)
            return 0;
    }
}

int device_class_body(void *, const char *arg, section_reader *r)
{
    set_section(6, arg);
    std::string w;
    int k = one_word(arg, &w);
    if (k != 1)
        return err_issue_s(k ? ERR_KVF_CLASS_NAMES : ERR_KVF_CLASS_NO_NAME, arg ? arg : ""), 1;
    if (H.device_name) {
        if (!pri_device_in_class(H.device_name, w.c_str())) {
            err_clear();
            drop_text(r);
            return 0;
        }
    } else {
        // The device is the class's first once the card is open (a copier board puts its printer
        // first), or the caller's device for jobs naming none when it is of the class.
        if (!open_job_card())
            return 1;
        const char **names = pri_device_names(w.c_str());
        if (!names) {
            err_clear();
            names = pri_device_names(nullptr);
        }
        const char *name = names && names[0] ? names[0] : nullptr;
        if (name && !H.default_device.empty() && pri_device_in_class(H.default_device.c_str(), w.c_str()))
            name = H.default_device.c_str();
        int ok = name ? choose(name) : 1;
        lib_free(names);
        if (!ok)
            return 1;
    }
    return run_in_new_scope(r, KVF_SCOPE_CLASS) ? 0 : 1;
}

// The imageable area of a document or unstructured marker, then the device.
int open_area(const char *arg)
{
    f64 v[4];
    const char *p = arg ? arg : "";
    for (int i = 0; i < 4; i++) {
        while (*p == ' ' || *p == '\t')
            p++;
        char *end;
        v[i] = gen_strtod(p, &end);
        if (end == p || !std::isfinite(v[i]) || (*end && *end != ' ' && *end != '\t'))
            return err_issue_s(ERR_KVF_AREA_FORM, arg ? arg : ""), 0;
        p = end;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p)
        return err_issue_s(ERR_KVF_AREA_FORM, arg), 0;
    if (v[0] >= v[2] || v[1] >= v[3])
        return err_issue_s(ERR_KVF_AREA_ORDER, arg), 0;
    static const char *const names[4] = {"image_area_min_x", "image_area_min_y", "image_area_max_x",
                                         "image_area_max_y"};
    for (int i = 0; i < 4; i++) {
        const char *t;
        f64 n;
        if (pri_get_param(names[i], &t, &n))
            continue;  // the script's own setting stays
        err_clear();
        if (!pri_set_param(names[i], nullptr, v[i]))
            return 0;
    }
    if (pri_current_device())
        return 1;
    return open_device(1);
}

int document_body(void *, const char *arg, section_reader *r)
{
    H.phase = 8;
    if (arg) {
        if (!open_area(arg))
            return 1;
        if (!make_run_scope(&H.document, kvf_section_scope(KVF_SCOPE_DOCUMENT)))
            return 1;
        H.page_number = 0;
    }
    if (!H.document.autos)
        return err_issue_s(ERR_KVF_SCRIPT, "document text without a document"), 1;
    if (!run_text(r, &H.document)) {
        clear_scope(&H.document);
        return 1;
    }
    return 0;
}

int document_end(void *)
{
    H.phase = 9;
    clear_scope(&H.document);
    qel_collect();
    qel_collect();
    paint_cache_purge();   // dead paints let go of their tiles
    return 0;
}

}  // namespace

// A new graphics-state stack and matrix stack for the current device: its default matrix, the
// generic font "Serif" and the colour space "RGB".
int kvf_page_state_begin(void)
{
    static const f64 identity[6] = {1, 0, 0, 1, 0, 0};
    device_record *dev = pri_current_device();
    // gc_init takes this reference over, also when it fails.
    typeface_list *font = rip_font_map_get(0);
    return gc_init(dev ? dev->default_matrix : identity, font) && gc_set_cspace(5, nullptr);
}

namespace {

// Drops the page's stacks; saves left unmatched are errors (states first).
int end_graphics(void)
{
    // A tile left open ends with the section: its stacks go and the section's come back.
    while (tile_top())
        tile_close(0);
    int at_base, matrix_at_base;
    gc_stack_reset(&at_base, &matrix_at_base);
    if (!at_base)
        return err_issue(ERR_KVF_STATES_SAVED), 0;
    if (!matrix_at_base)
        return err_issue(ERR_KVF_MATRICES_SAVED), 0;
    return 1;
}

// Defines name in the struct alone (its supers untouched).
int set_own(qel_obj *s, const char *name, qel_obj *value)
{
    if (mkvar(s, name, 'o', value) != qel_rc::ok)
        return script_failed();
    return 1;
}

// The value of name in the struct alone (one reference), or null.
qel_obj *get_own(qel_obj *s, const char *name)
{
    qel_struct *st = (qel_struct *)s;
    qel_obj *key = qel_new_cname(name);
    if (!key)
        return nullptr;
    qel_struct *found;
    qel_slot *slot = qel_struct_lookup(st, key, &found);
    qel_obj *v = slot->key && found == st ? qel_ref(slot->value) : nullptr;
    qel_unref(key);
    return v;
}

void reparent_document(int to_page)
{
    if (H.document.statics) {
        ((qel_struct *)H.document.statics)->super =
            (qel_struct *)kvf_section_scope(to_page ? KVF_SCOPE_PAGE : KVF_SCOPE_DOCUMENT);
        qel_scope_version++;
    }
}

int page_body(void *, const char *arg, section_reader *r)
{
    if (arg)
        set_section(10, arg);
    else
        H.phase = 10;
    if (!H.document.statics)
        return err_issue_s(ERR_KVF_SCRIPT, "page without a document"), 1;
    reparent_document(1);
    if (arg) {
        qel_collect();
        qel_collect();
        paint_cache_purge();
        if (!kvf_page_state_begin())
            return 1;
        H.page_number++;
        H.page_name = *arg ? std::string(arg) : std::to_string(H.page_number);
        qel_obj *background = kvf_page_background(1.0f);
        if (!background)
            return script_failed(), 1;
        int made = make_run_scope(&H.page, H.document.statics) && set_own(H.page.statics, "page", background);
        qel_unref(background);
        if (!made) {
            clear_scope(&H.page);
            return 1;
        }
    }
    if (!H.page.autos)
        return err_issue_s(ERR_KVF_SCRIPT, "page text without a page"), 1;
    if (!run_text(r, &H.page)) {
        clear_scope(&H.page);
        return 1;
    }
    return 0;
}

int page_end(void *)
{
    H.phase = 11;
    int ok = 1;
    // A tile left open ends with the page, before the page goes to its device.
    while (tile_top())
        tile_close(0);
    qel_obj *page = H.page.statics ? get_own(H.page.statics, "page") : nullptr;
    if (!page) {
        err_issue_s(ERR_KVF_NO_PAGE, "page");
        ok = 0;
    } else {
        if (kvf_page_selected(H.page_number, H.page_name.c_str())) {
            if (H.notify)
                H.notify(H.page_name.c_str(), H.notify_user);
            ok = H.renderer(page == qel_null ? nullptr : page, H.page_name.c_str());
        }
        qel_unref(page);
    }
    if (!end_graphics() && ok)
        ok = 0;
    fh_patches_restore(2);
    lfile_delete(2);
    kvf_path_clear();
    reparent_document(0);
    drop_pages();
    return ok ? 0 : 1;
}

int subpage_body(void *, const char *arg, section_reader *r)
{
    set_section(12, arg);
    run_scope *outer = H.nsub ? &H.sub[H.nsub - 1] : &H.page;
    if (arg) {
        if (!outer->statics)
            return err_issue_s(ERR_KVF_SCRIPT, "subpage without a page"), 1;
        if (H.nsub >= MAX_SUBPAGES)
            return err_issue_s(ERR_KVF_SCRIPT, "subpages nested too deeply"), 1;
        run_scope *s = &H.sub[H.nsub];
        *s = run_scope{};
        qel_obj *background = kvf_page_background(0.0f);
        int made = background && make_run_scope(s, outer->statics) && set_own(s->statics, "page", background);
        qel_unref(background);
        if (!made) {
            if (!background)
                script_failed();
            clear_scope(s);
            return 1;
        }
        if (!kvf_path_push()) {
            clear_scope(s);
            return 1;
        }
        if (gc_current() && (!mtx_save() || !gc_stack_push() || !gc_set_default(0))) {
            kvf_path_pop();
            clear_scope(s);
            return 1;
        }
        H.nsub++;
        outer = s;
    }
    if (!run_text(r, outer))
        return 1;
    return 0;
}

int subpage_end(void *)
{
    H.phase = 13;
    if (!H.nsub)
        return 0;
    run_scope *s = &H.sub[H.nsub - 1];
    run_scope *outer = H.nsub > 1 ? &H.sub[H.nsub - 2] : &H.page;
    qel_obj *page = get_own(s->statics, "page");
    // The subpage's objects may be referred to from the enclosing page until it ends.
    if (!H.pending)
        H.pending = qel_new_array();
    if (H.pending)
        qel_array_push((qel_array *)H.pending, s->autos);
    clear_scope(s);
    fh_patches_restore(kvf_save_level());
    lfile_delete(kvf_save_level());
    H.nsub--;
    kvf_path_pop();
    if (gc_current()) {
        gc_stack_pop();
        mtx_restore();
        err_clear();  // a subpage's own unmatched restores leave nothing to pop here
    }
    if (!page) {
        qel_fail("no \"page\" variable in subpage scope");
        return script_failed(), 1;
    }
    int ok = set_own(outer->statics, "subpage", page);
    qel_unref(page);
    return ok ? 0 : 1;
}

int unstructured_body(void *, const char *arg, section_reader *r)
{
    H.phase = 14;
    if (!open_area(arg))
        return 1;
    if (!kvf_page_state_begin())
        return 1;
    H.page_number = 1;
    H.page_name.assign(1, '1');
    return run_in_new_scope(r, KVF_SCOPE_UNSTRUCTURED) ? 0 : 1;
}

int unstructured_end(void *)
{
    H.phase = 15;
    return close_job() ? 0 : 1;
}

// ---- stream reading with line counting
//
// Line ends: a CR LF pair and a lone CR each reach the splitter as one LF, and each counts one
// line; the bytes of a raw data block pass as they are (their LFs still count, as an editor
// shows them).  A byte put back is handed out again as it was first handed out, so putting back
// the LF that stood for a CR never loses the CR LF pair it began.

void note_end_of_input(int c)
{
    // At the end, an input error of the stream is raised first, so it is what the run reports.
    if (c < 0 && !H.input_checked) {
        H.input_checked = 1;
        if (H.input->ops->check_error && stream_check_error(H.input))
            H.input_failed = 1;
    }
}

int counting_getc(void *)
{
    if (H.npushed) {
        int c = H.pushed[--H.npushed];
        if (c == '\n')
            H.line++;
        return c;
    }
    int c = H.inner.getc(H.inner.getc_arg);
    if (!H.in_raw_data) {
        if (c == '\n' && H.cr_seen)
            c = H.inner.getc(H.inner.getc_arg);  // the CR before it was the line end
        H.cr_seen = c == '\r';
        if (c == '\r')
            c = '\n';
    }
    if (c == '\n')
        H.line++;
    note_end_of_input(c);
    return c;
}

void counting_ungetc(int c, void *)
{
    if (c < 0 || H.npushed == (int)sizeof H.pushed)
        return;
    if (c == '\n')
        H.line--;
    H.pushed[H.npushed++] = (u8)c;
}

// Text in blocks: the stream's buffered bytes up to the next CR pass as they are (their line
// feeds counted when taken); a CR, anything put back and raw data go a byte at a time.
long counting_span(void *, const u8 **at)
{
    if (H.npushed || H.in_raw_data || H.cr_seen || !H.inner.span)
        return 0;
    long k = H.inner.span(H.inner.span_arg, at);
    if (k <= 0)
        return 0;
    if (const u8 *cr = (const u8 *)memchr(*at, '\r', (size_t)k))
        k = cr - *at;
    H.span_at = *at;
    return k;
}

void counting_skip(void *, long n)
{
    H.line += (i32)gen_count_byte(H.span_at, (size_t)n, '\n');
    H.inner.skip(H.inner.span_arg, n);
}

long counting_read(void *, void *buf, long count)
{
    long n = 0;
    for (; n < count && H.npushed; n++)
        ((u8 *)buf)[n] = (u8)counting_getc(nullptr);
    long got = n < count ? H.inner.read(H.inner.read_arg, (u8 *)buf + n, count - n) : 0;
    if (got > 0)
        H.line += (i32)gen_count_byte((const u8 *)buf + n, (size_t)got, '\n');
    return n + (got > 0 ? got : 0);
}

int data_begin(void *, long)
{
    H.in_raw_data = 1;
    H.cr_seen = 0;
    return 0;
}

int data_end(void *)
{
    H.in_raw_data = 0;
    return 0;
}

}  // namespace

int kvf_interp_start(void)
{
    if (H.started)
        return 1;
    if (!qel_lang_init())
        return 0;
    // The atom table takes at once the size the last start left it at, rather than growing to it
    // step by step.
    static u32 atoms_after_start;
    qel_heap_stats st;
    qel_stats(&st);
    if (atoms_after_start > st.atoms && !qel_atom_reserve(atoms_after_start - st.atoms))
        return kvf_interp_stop(), err_no_memory(), 0;
    if (qel_define_core_builtins() != qel_rc::ok)
        return kvf_interp_stop(), err_issue_s(ERR_KVF_SCRIPT, qel_message ? qel_message : "start"), 0;
    qel_obj *g = qel_global_statics();
    stream *std[3] = {rip.std_in, rip.std_out, rip.std_err};
    for (int i = 0; i < 3; i++)
        if (std[i] && mkvar(g, STD_NAMES[i], 'u', std[i]) != qel_rc::ok)
            return kvf_interp_stop(), err_no_memory(), 0;
    if (mkvar(g, "pi", 'f', 4 * std::atan2(1.0, 1.0)) != qel_rc::ok ||
        mkvar(g, "software_name", 's', "Plenfold") != qel_rc::ok ||
        mkvar(g, "software_number", 'f', 1.3) != qel_rc::ok ||
        mkvar(g, "platform_name", 's', rip.platform_name ? rip.platform_name : "Linux") != qel_rc::ok ||
        mkvar(g, "platform_number", 'f', rip.platform_number) != qel_rc::ok)
        return kvf_interp_stop(), err_no_memory(), 0;
    for (int i = 0; i < KVF_NSCOPES; i++) {
        H.scopes[i] = qel_new_struct();
        if (!H.scopes[i])
            return kvf_interp_stop(), err_no_memory(), 0;
        ((qel_struct *)H.scopes[i])->super = (qel_struct *)g;
    }
    kvf_objects_start();
    if (!gfx_builtins_start())
        return kvf_interp_stop(), 0;
    if (!st_register(script_progress))
        return kvf_interp_stop(), 0;
    if (!H.renderer)
        H.renderer = kvf_render_page;
    qel_stats(&st);
    atoms_after_start = st.atoms;
    H.line = -1;
    H.started = 1;
    rip.interp_started = 1;
    return 1;
}

void kvf_interp_stop(void)
{
    if (st_is_registered(script_progress))
        st_unregister(script_progress);
    close_job();
    qel_obj *g = qel_global_statics();
    // The standard files hand their streams back to the library without closing them.
    for (int i = 0; g && i < 3; i++) {
        qel_obj *key = qel_new_cname(STD_NAMES[i]);
        qel_obj *v = key ? qel_fetch(g, key) : nullptr;
        if (qel_as_file(v))
            v->flags |= QEL_F_TYPE;
        qel_unref(v);
        qel_unref(key);
    }
    gfx_builtins_stop();
    for (int i = 0; i < KVF_NSCOPES; i++) {
        qel_unref(H.scopes[i]);
        H.scopes[i] = nullptr;
    }
    qel_lang_exit();
    qel_heap_exit();
    H.error_text.clear();
    H.error_text.shrink_to_fit();
    H.error_file.clear();
    H.error_file.shrink_to_fit();
    H.default_device.clear();
    H.default_device.shrink_to_fit();
    H.only_pages.clear();
    H.only_pages.shrink_to_fit();
    H.page_name.shrink_to_fit();
    H.started = 0;
    rip.interp_started = 0;
}

qel_obj *kvf_section_scope(int kind) { return kind >= 0 && kind < KVF_NSCOPES ? H.scopes[kind] : nullptr; }

int kvf_page_selected(i32 number, const char *name)
{
    if (H.only_pages.empty())
        return 1;
    int selected = 0;
    for (page_choice &c : H.only_pages)
        if (c.number ? c.number == number : c.text == name)
            selected = 1, c.matched = true;
    return selected;
}

// A run in which an entry of the selection found no page fails: an entry that matched no page (a page
// number beyond the job, a name no page has) is most likely a mistake.
static int check_page_selection(void)
{
    std::string missing;
    for (const page_choice &c : H.only_pages)
        if (!c.matched)
            missing += (missing.empty() ? "" : ", ") + c.text;
    if (missing.empty())
        return 1;
    err_issue_s(ERR_KVF_NO_SUCH_PAGE, missing.c_str());
    const char *t = err_format();
    H.error_text = t ? t : "";
    H.error_line = 0;  // the whole job's
    return 0;
}

int PF_only_render_pages(const char *list)
{
    H.only_pages.clear();
    for (const char *p = list ? list : ""; *p;) {
        size_t n = strcspn(p, ",");
        std::string t(p, n);
        p += n + (p[n] == ',');
        t.erase(0, t.find_first_not_of(' '));
        t.erase(t.find_last_not_of(' ') + 1);
        if (t.empty())
            continue;
        char *end;
        long v = strtol(t.c_str(), &end, 10);
        i32 number = t[0] >= '0' && t[0] <= '9' && !*end && v > 0 && v <= 0x7FFFFFFF ? (i32)v : 0;
        H.only_pages.push_back({t, number, false});
    }
    return 1;
}

void PF_set_page_notify(PF_page_notify_fn fn, void *user)
{
    H.notify = fn;
    H.notify_user = user;
}

void PF_set_warning_notify(PF_warning_notify_fn fn, void *user)
{
    H.warn = fn;
    H.warn_user = user;
}

int PF_script_jobs(void) { return H.jobs; }

void kvf_warn(int code, const char *arg, const char *arg2)
{
    const char *file = nullptr;
    i32 line = qel_current_line(&file);
    warn(file, line, code, arg, arg2);
}

void kvf_note_param_place(const char *name)
{
    const char *file = nullptr;
    i32 line = qel_current_line(&file);
    H.param_places.push_back({name, file ? file : "", line});
}

void kvf_set_default_device(const char *name) { H.default_device = name ? name : ""; }

void kvf_set_page_renderer(kvf_page_renderer fn) { H.renderer = fn ? fn : kvf_render_page; }

i32 kvf_error_line(void) { return H.error_line; }
const char *kvf_error_text(void) { return H.error_text.c_str(); }
const char *kvf_error_file(void) { return H.error_file.empty() ? nullptr : H.error_file.c_str(); }
i32 kvf_page_number(void) { return H.page_number; }
i32 kvf_save_level(void) { return (H.page.statics ? 2 : 1) + H.nsub; }
const char *kvf_page_name(void) { return H.page_name.c_str(); }

void kvf_page_advance(void)
{
    H.page_number++;
    H.page_name = std::to_string(H.page_number);
}

int script_run_stream(stream *s, const char *, int flags)
{
    if (!kvf_interp_start())
        return 1;
    err_clear();
    qel_clear_message();
    kvf_lib_cause_forget();
    H.line = 0;
    H.jobs = 0;
    H.param_places.clear();
    H.phase = 2;
    H.error_line = 0;
    H.error_text.clear();
    H.error_file.clear();
    H.quit = 0;
    H.close_failed = 0;
    H.input = s;
    H.input_checked = H.input_failed = 0;
    for (page_choice &c : H.only_pages)
        c.matched = false;
    H.in_raw_data = H.cr_seen = H.npushed = 0;
    split_source_stream(&H.inner, s);
    split_source src = {counting_getc, nullptr, counting_ungetc, nullptr, counting_read, nullptr, 0,
                        counting_span, counting_skip, nullptr};
    split_callbacks cb{};
    cb.on_error = on_error;
    cb.job_begin = job_begin;
    cb.job_end = job_end;
    cb.section_abort = section_abort;
    cb.between_sections = between_sections;
    cb.device_body = device_body;
    cb.device_class_body = device_class_body;
    cb.document_body = document_body;
    cb.document_end = document_end;
    cb.page_body = page_body;
    cb.page_end = page_end;
    cb.subpage_body = subpage_body;
    cb.subpage_end = subpage_end;
    cb.unstructured_body = unstructured_body;
    cb.unstructured_end = unstructured_end;
    cb.data_begin = data_begin;
    cb.data_end = data_end;
    int r = split_stream(&src, &cb, nullptr, flags);
    if (H.input_failed && !r)
        r = 1;
    if (!r && !H.quit && !check_page_selection())
        r = 1;
    if (r && H.quit) {
        // A quiet exit ends the run with success, unless the job's device failed to close.
        if (!H.close_failed)
            err_clear();
        r = close_job() && !H.close_failed ? 0 : 1;
    }
    if (r && !H.error_text.size()) {
        const char *t = err_format();
        H.error_line = H.line > 0 ? (i32)H.line : 0;
        H.error_text = t ? t : "error";
    }
    if (r)
        close_job();
    H.line = -1;
    H.phase = 0;
    qel_obj *g = qel_global_statics();
    for (const char *n : {"stdout", "stderr"}) {
        qel_obj *key = qel_new_cname(n);
        qel_obj *v = key && g ? qel_fetch(g, key) : nullptr;
        if (qel_file *f = qel_as_file(v))
            if (!(f->flags & QEL_F_TYPE))
                f->ops->flush(f->handle);
        qel_unref(v);
        qel_unref(key);
    }
    return r;
}
