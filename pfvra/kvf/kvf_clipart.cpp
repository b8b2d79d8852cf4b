// Clipart files: the header reader, locating the listed files, running the code, and the
// exported calls that load, describe and free cliparts.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "pfvra/api/api_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/gen_str.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/images/image_source.h"
#include "pfvra/kvf/clipart.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/kvf/kvf_objects.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_strfile.h"

namespace {

// Reads a clipart file's text header into a clipart record, then runs the code after the header
// and keeps the names it defined for later drawing. clipart_load opens the source and passes one
// reader through read_header. The script parser then continues on the same open file, so the
// header must stop exactly at its closing line. clipart_draw wraps the caller's arguments as
// script values, calls the file's "clipart" function under fresh graphics state and returns the
// answer as a drawable handle. Failures are recorded in the library's error state and come back as
// 0 or null.
enum {
    // The values run on from 605167, so E_ARG_NAME is 605177; E_ICON restarts the count at 605179,
    // leaving 605178 unused. Inserting a name in the middle shifts the codes after it.
    E_DIM_TWICE = 605167, E_DIM_BOX, E_DIM_FORM, E_NAME, E_FILES_TEXT, E_FIRST_FILE, E_FILE, E_FILE_LONG,
    E_ARG, E_ARG_BOX, E_ARG_NAME, E_ICON = 605179, E_NO_DIM, E_NO_FILES, E_UNKNOWN, E_EOF, E_MAGIC,
    E_FILES_TWICE, E_ARG_INDEX,
};

// Records the code and yields 0, so a parser can report and fail in a single return statement.
int header_error(int code) { return err_issue_s(code, "clipart"), 0; }

// ---- pool lists

int push_text(char ***list, i32 *count, const char *text)
{
    // The copy is made before the list grows, and neither *list nor *count changes until both
    // succeed. After a failure the list is still whole and its owner can free it as usual.
    char *copy = gen_fstrdup(text);
    char **grown = copy ? (char **)lib_realloc(*list, (u32)(*count + 1) * sizeof(char *)) : nullptr;
    if (!grown) {
        lib_free(copy);
        return err_no_memory(), 0;
    }
    grown[(*count)++] = copy;
    *list = grown;
    return 1;
}

void free_texts(char **list, i32 count)
{
    for (i32 i = 0; i < count; i++)
        lib_free(list[i]);
    lib_free(list);
}

// A name "cc name": a later one with the same two-character code replaces the earlier.
int add_name(char ***list, i32 *count, const std::string &text)
{
    // Replacement keeps the slot's position: "en Star", "de Stern", "en Sun" leaves "en Sun", "de
    // Stern". The position matters because choose_name falls back on the first entry.
    for (i32 i = 0; i < *count; i++)
        if (!strncmp((*list)[i], text.c_str(), 2)) {
            // The old name is freed only once the new copy exists, so running out of memory keeps
            // the earlier name.
            char *copy = gen_fstrdup(text.c_str());
            if (!copy)
                return err_no_memory(), 0;
            lib_free((*list)[i]);
            (*list)[i] = copy;
            return 1;
        }
    return push_text(list, count, text.c_str());
}

// ---- line reading over the source file

struct reader {
    qel_file *f;
    bool at_end;
};

// The next line without its end (CR, LF or CR LF); false at the end of the file.
bool next_line(reader *r, std::string *line)
{
    line->clear();
    // Only an end of file met before any character counts as the end. A last line without a line
    // end is still returned as a line, and an empty line returns true with empty text.
    int c = r->f->ops->getch(r->f->handle);
    if (c == EOF) {
        r->at_end = true;
        return false;
    }
    while (c != EOF && c != '\n' && c != '\r') {
        *line += (char)c;
        // Bounds the memory a file without line ends can take. Reading stops once the text passes
        // 1048576 characters, and the next call goes on from there as if a new line began.
        if (line->size() > (1u << 20))
            break;
        c = r->f->ops->getch(r->f->handle);
    }
    if (c == '\r') {
        // A CR needs one character of look-ahead: an LF belongs to the same line end and is
        // swallowed, while anything else opens the next line and is pushed back.
        int d = r->f->ops->getch(r->f->handle);
        if (d != '\n' && d != EOF)
            r->f->ops->ungetch(d, r->f->handle);
    }
    return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }
bool only_blanks(const char *p)
{
    while (blank(*p))
        p++;
    return !*p;
}

// A decimal number at *p (blanks before it skipped); false when there is none.
bool number(const char **p, f64 *v)
{
    while (blank(**p))
        (*p)++;
    char *end;
    *v = gen_strtod(*p, &end);
    // The number must be followed by a blank or the end of the text, so "12" passes and "12pt" is
    // refused.
    if (end == *p || (*end && !blank(*end)))
        return false;
    *p = end;
    return true;
}

// A whole number >= 0 at *p after at least one blank.
bool index_after_blank(const char **p, i32 *n)
{
    // The blank is required so that a keyword with the digits stuck to it, such as "#arg3", is not
    // taken as an index.
    if (!blank(**p))
        return false;
    while (blank(**p))
        (*p)++;
    if (!isdigit((unsigned char)**p))
        return false;
    i64 v = 0;
    while (isdigit((unsigned char)**p)) {
        v = v * 10 + (**p - '0');
        // Testing after each digit refuses an index of CLIPART_MAX_ARGS or more at once, so a long
        // run of digits cannot overflow v.
        if (v >= CLIPART_MAX_ARGS)
            return false;
        (*p)++;
    }
    *n = (i32)v;
    return true;
}

// Makes record n exist. Indexes may come in any order and with gaps: with one record present, n =
// 3 grows the array to four and records 1 to 3 start as zeros.
int ensure_arg(clipart *c, i32 n)
{
    if (n < c->arg_count)
        return 1;
    clipart_arg_rec *grown = (clipart_arg_rec *)lib_realloc(c->args, (u32)(n + 1) * sizeof(clipart_arg_rec));
    if (!grown)
        return err_no_memory(), 0;
    // Zeroed records have no names and a null list, which lets add_name fill them later and
    // clipart_free walk them even if no line ever describes them.
    memset(grown + c->arg_count, 0, (size_t)(n + 1 - c->arg_count) * sizeof(clipart_arg_rec));
    c->args = grown;
    c->arg_count = n + 1;
    return 1;
}

// ---- files

bool opens(const std::string &p)
{
    // Trying a path is only a probe, so the error of a refused or missing candidate is cleared and
    // the search in read_files can go on to the next one.
    if (!kvf_check_path(p.c_str(), "rb")) {
        err_clear();
        return false;
    }
    stream *s = stream_open(rip.general_chain, p.c_str(), "rb");
    if (!s) {
        err_clear();
        return false;
    }
    stream_close(s);
    return true;
}

// What one found file teaches about the others: from is a path as the list spells it, to is the
// path that really opened. An empty pair leaves a path as it is.
struct relocation {
    std::string from, to;
};

// p relocated by a pair: the common beginning of p and from (without case) is kept, the end of
// to loses as many characters as match the end of from beyond that beginning.
std::string relocate(const std::string &p, const relocation &r)
{
    if (r.from.empty() && r.to.empty())
        return p;
    // For example, p "/a/x/two" with from "/a/x/one" and to "/b/x/one": the common beginning
    // "/a/x/" has 5 characters, the shared end "one" gives a drop of 3, and the result is "/b/x/"
    // plus "two".
    size_t common = 0;
    while (common < p.size() && common < r.from.size() && tolower((u8)p[common]) == tolower((u8)r.from[common]))
        common++;
    size_t drop = 0;
    // The end match stops at the common beginning, so no character of from is counted in both
    // parts.
    while (drop < r.to.size() && r.from.size() - drop > common &&
           tolower((u8)r.to[r.to.size() - 1 - drop]) == tolower((u8)r.from[r.from.size() - 1 - drop]))
        drop++;
    return r.to.substr(0, r.to.size() - drop) + p.substr(common);
}

// Keeps the script's "files" array and c->files in step: both receive the same path in the same
// order. The array holds its own reference to the string, so the local one is dropped after the
// push.
int add_file(clipart *c, qel_obj *files, const std::string &p)
{
    qel_obj *s = qel_new_string(p.data(), (u32)p.size());
    if (!s || qel_array_push((qel_array *)files, s) != qel_rc::ok) {
        qel_unref(s);
        return err_issue_s(ERR_KVF_SCRIPT, qel_message ? qel_message : "files"), 0;
    }
    qel_unref(s);
    return push_text(&c->files, &c->file_count, p.c_str());
}

// The "#files" list; *line ends holding the first line after it (or at_end).
int read_files(clipart *c, reader *r, std::string *line, const char *path, clipart_locate_fn locate)
{
    // The array becomes the static "files" before anything is read, so the clipart's code can look
    // up its files by index once it runs.
    qel_obj *files = qel_new_array();
    if (!files || mkvar(c->statics, "files", 'o', files) != qel_rc::ok) {
        qel_unref(files);
        return err_issue_s(ERR_KVF_SCRIPT, qel_message ? qel_message : "files"), 0;
    }
    qel_unref(files);  // the statics keep it
    if (!next_line(r, line))
        return header_error(E_EOF);
    // The first listed path stands for the clipart file itself. It is never opened; it is only
    // compared with the path given to the load, which takes its place as entry 0.
    if (line->empty() || (*line)[0] != '/')
        return header_error(E_FIRST_FILE);
    if (line->size() > CLIPART_PATH_MAX)
        return header_error(E_FILE_LONG);
    // Pair 0 stays empty and so stands for the path exactly as listed. Later pairs are added
    // behind it.
    relocation pairs[64];
    int npairs = 1;
    // If the file now has another path than the one it lists, that difference becomes the first
    // guess for where the other files went.
    if (*line != path)
        pairs[npairs++] = relocation{*line, path};
    if (!add_file(c, files, path))
        return 0;
    for (;;) {
        if (!next_line(r, line))
            return header_error(E_EOF);
        // The list has no end mark of its own: the next line starting with "#" ends it and stays
        // in *line for read_header to handle.
        if (!line->empty() && (*line)[0] == '#')
            return 1;
        if (line->empty() || (*line)[0] != '/')
            return header_error(E_FILE);
        if (line->size() > CLIPART_PATH_MAX)
            return header_error(E_FILE_LONG);
        std::string found;
        // The newest relocation is tried first and the unchanged path last, because pair 0 is
        // reached at the end of the countdown.
        for (int i = npairs; i-- > 0 && found.empty();) {
            std::string cand = relocate(*line, pairs[i]);
            if (opens(cand))
                found = cand;
        }
        if (found.empty() && locate) {
            // The callback receives the listed path in this buffer and answers by rewriting it in
            // place. The length check above guarantees that the path fits.
            char buf[CLIPART_PATH_MAX + 4];
            snprintf(buf, sizeof buf, "%s", line->c_str());
            if (locate(buf)) {
                // The buffer was in the callback's hands, so its last byte is set to NUL before it
                // is read as a string.
                buf[sizeof buf - 1] = 0;
                if (opens(buf)) {
                    found = buf;
                    // A located file helps to find those listed after it. When all 64 places are
                    // taken the file is still accepted, but its relocation is not remembered.
                    if (npairs < 64)
                        pairs[npairs++] = relocation{*line, buf};
                }
            }
        }
        // One file that cannot be found makes the whole load fail.
        if (found.empty())
            return err_issue_s(601000, line->c_str()), 0;
        if (!add_file(c, files, found))
            return 0;
    }
}

int hex(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    ch = (char)tolower((u8)ch);
    return ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
}

// Collects exactly CLIPART_ICON_BYTES hex digits, one for each icon byte, starting on the "#icon"
// line and running over as many lines as needed. Blanks between digits are skipped. A "#" line
// inside the data is an error, since "#" is no hex digit.
int read_icon(clipart *c, reader *r, const std::string &first)
{
    u8 *icon = (u8 *)lib_alloc(CLIPART_ICON_BYTES);
    if (!icon)
        return err_no_memory(), 0;
    int n = 0;
    std::string line = first.substr(5);
    if (line.empty() || !blank(line[0])) {
        lib_free(icon);
        return header_error(E_ICON);
    }
    for (;;) {
        for (size_t i = 0; i < line.size(); i++) {
            if (blank(line[i]))
                continue;
            int d = hex(line[i]);
            // The full count is tested before storing, so a surplus digit on the last line is an
            // error and never writes past the buffer.
            if (n == CLIPART_ICON_BYTES || d < 0) {
                lib_free(icon);
                return header_error(E_ICON);
            }
            // Multiplying by 17 spreads 0 to 15 evenly over 0 to 255: "8" becomes 136 and "f"
            // becomes 255.
            icon[n++] = (u8)(d * 17);
        }
        if (n == CLIPART_ICON_BYTES)
            break;
        if (!next_line(r, &line)) {
            lib_free(icon);
            return header_error(E_ICON);
        }
    }
    // A complete later icon replaces an earlier one; until then the earlier one stays in place.
    lib_free(c->icon);
    c->icon = icon;
    return 1;
}

int placement(char ch, bool vertical, i32 *out)
{
    ch = (char)tolower((u8)ch);
    const char *h = "clrx", *v = "ctbx";
    // Both tables are indexed by the letter's position in its set, so "lt" gives 1 and 3. "c" is 0
    // and "x" is 5 in both directions.
    static const i32 hv[4] = {0, 1, 2, 5}, vv[4] = {0, 3, 4, 5};
    const char *set = vertical ? v : h;
    // The zero test is needed because strchr finds the terminating NUL as well, which would give
    // index 4, past the end of the tables.
    const char *at = ch ? strchr(set, ch) : nullptr;
    if (!at)
        return 0;
    *out = (vertical ? vv : hv)[at - set];
    return 1;
}

// Parses "#arg", an index, a type word, four box numbers and an optional pair of placement
// letters. The record is touched only after the whole line has passed, so a bad line leaves the
// arguments as they were.
int read_arg(clipart *c, const std::string &line)
{
    const char *p = line.c_str() + 4;
    i32 n;
    if (!index_after_blank(&p, &n))
        return header_error(E_ARG);
    while (blank(*p))
        p++;
    i32 type;
    // Only the start of the word is compared, so "number" counts as "num". The resulting 1, 2 and
    // 3 are the same values that draw_argument switches on as an argument's kind.
    if (!strncmp(p, "string", 6)) {
        type = 2;
        p += 6;
    } else if (!strncmp(p, "num", 3)) {
        type = 3;
        p += 3;
    } else if (!strncmp(p, "gob", 3)) {
        type = 1;
        p += 3;
    } else {
        return header_error(E_ARG);
    }
    while (*p && !blank(*p))  // the rest of a longer type word
        p++;
    f64 b[4];
    for (f64 &v : b)
        if (!number(&p, &v))
            return header_error(E_ARG);
    // Without placement letters both values stay 0, the same as writing "cc".
    i32 h = 0, v = 0;
    while (blank(*p))
        p++;
    if (*p) {
        // The order of the tests matters: if only one letter is present, p[1] is the NUL,
        // placement refuses it, and p + 2 is never read.
        if (!placement(p[0], false, &h) || !placement(p[1], true, &v) || !only_blanks(p + 2))
            return header_error(E_ARG);
    }
    // The box must have a width and a height above zero; equal edges are refused.
    if (b[0] >= b[2] || b[1] >= b[3])
        return header_error(E_ARG_BOX);
    if (!ensure_arg(c, n))
        return 0;
    // Only type, box and places are assigned, so names from an earlier "#arg-name" line for the
    // same index survive.
    clipart_arg_rec &a = c->args[n];
    a.type = type;
    memcpy(a.box, b, sizeof b);
    a.h_place = h;
    a.v_place = v;
    return 1;
}

int read_header(clipart *c, reader *r, const char *path, clipart_locate_fn locate)
{
    std::string line;
    // Only the first five characters are compared; anything after them on the first line is
    // ignored.
    if (!next_line(r, &line) || line.compare(0, 5, "#PFC1") != 0)
        return header_error(E_MAGIC);
    // pending means that line already holds an unread header line, left by read_files, so the loop
    // must not fetch another and lose it.
    bool dim = false, files = false, pending = false;
    for (;;) {
        if (!pending && !next_line(r, &line))
            return header_error(E_EOF);
        pending = false;
        const char *l = line.c_str();
        if (!strncmp(l, "#dim", 4)) {
            if (dim)
                return header_error(E_DIM_TWICE);
            const char *p = l + 4;
            if (!blank(*p))
                return header_error(E_DIM_FORM);
            for (f64 &v : c->box)
                if (!number(&p, &v))
                    return header_error(E_DIM_FORM);
            if (!only_blanks(p))
                return header_error(E_DIM_FORM);
            if (c->box[0] >= c->box[2] || c->box[1] >= c->box[3])
                return header_error(E_DIM_BOX);
            dim = true;
        } else if (!strncmp(l, "#name", 5)) {
            const char *p = l + 5;
            if (!blank(*p))
                return header_error(E_NAME);
            while (blank(*p))
                p++;
            // A name needs a two-character code, a blank and at least that much length, as in "en
            // Star"; add_name relies on the code being there.
            if (strlen(p) < 3 || !blank(p[2]))
                return header_error(E_NAME);
            if (!add_name(&c->names, &c->name_count, p))
                return 0;
        } else if (!strncmp(l, "#files", 6)) {
            if (files)
                return header_error(E_FILES_TWICE);
            if (!only_blanks(l + 6))
                return header_error(E_FILES_TEXT);
            if (!read_files(c, r, &line, path, locate))
                return 0;
            files = true;
            pending = true;  // the line that ended the list is a header line
        } else if (!strncmp(l, "#fonts", 6)) {
            // accepted; nothing of it is read
        } else if (!strncmp(l, "#arg-name", 9)) {
            // This keyword is tested before "#arg", whose four characters it also starts with; in
            // the other order these lines would end up in read_arg.
            const char *p = l + 9;
            i32 n;
            if (!index_after_blank(&p, &n))
                return header_error(E_ARG_INDEX);
            while (blank(*p))
                p++;
            if (strlen(p) < 3)
                return header_error(E_ARG_NAME);
            if (!ensure_arg(c, n) || !add_name(&c->args[n].names, &c->args[n].name_count, p))
                return 0;
        } else if (!strncmp(l, "#arg", 4)) {
            if (!read_arg(c, line))
                return 0;
        } else if (!strncmp(l, "#icon", 5)) {
            if (!read_icon(c, r, line))
                return 0;
        } else if (!strncmp(l, "#end-header", 11)) {
            // The box and the file list are the required parts. Names, arguments and the icon may
            // be absent.
            if (!dim)
                return header_error(E_NO_DIM);
            if (!files)
                return header_error(E_NO_FILES);
            return 1;
        } else if (!only_blanks(l)) {
            // Blank lines between header lines are skipped; any other text without a known keyword
            // ends the load.
            return header_error(E_UNKNOWN);
        }
    }
}

}  // namespace

// Also serves a load that failed halfway: the record starts zeroed and the counts cover only
// entries that exist, so each stage leaves something this can release.
void clipart_free(clipart *c)
{
    if (!c)
        return;
    free_texts(c->names, c->name_count);
    free_texts(c->files, c->file_count);
    for (i32 i = 0; i < c->arg_count; i++)
        free_texts(c->args[i].names, c->args[i].name_count);
    lib_free(c->args);
    lib_free(c->icon);
    qel_unref(c->statics);
    lib_free(c);
}

clipart *clipart_load(const char *path, clipart_locate_fn locate)
{
    if (!path)
        return err_issue_s(601012, ""), nullptr;
    if (!kvf_check_path(path, "rb"))
        return nullptr;
    clipart *c = (clipart *)lib_calloc(1, sizeof(clipart));
    if (!c)
        return err_no_memory(), nullptr;
    qel_obj *file = qel_open_source_file(path, "rb");
    if (!file) {
        // Nothing hangs on the record yet, so freeing the block itself is enough here.
        lib_free(c);
        return err_issue_s(601012, path), nullptr;
    }
    c->statics = qel_new_struct();
    if (!c->statics) {
        qel_file_close((qel_file *)file);
        qel_unref(file);
        clipart_free(c);
        return err_no_memory(), nullptr;
    }
    ((qel_struct *)c->statics)->super = (qel_struct *)qel_global_statics();
    // During the load, names missing from the clipart's statics are looked up in the global
    // statics through super. The reader shares the file handle with the later parse.
    reader r{(qel_file *)file, false};
    int ok = read_header(c, &r, path, locate);
    if (ok) {
        // The code runs once in a scope of its own over the statics; its non-static names go.
        qel_obj *autos = qel_new_struct();
        if (autos) {
            ((qel_struct *)autos)->super = (qel_struct *)c->statics;
            // Clears any older message, so that one found after a failed run belongs to this run.
            qel_clear_message();
            // A run that stopped with exit kind 2 also counts as a successful load.
            ok = qel_parse_file(file, autos) == 0 || qel_exit_kind() == 2;
            if (!ok)
                err_issue_s(ERR_KVF_SCRIPT, qel_message ? qel_message : "clipart");
        } else {
            err_no_memory();
            ok = 0;
        }
        qel_unref(autos);
    }
    // Reached on success and failure alike. The source is not needed afterwards, since drawing
    // works from the statics.
    qel_file_close((qel_file *)file);
    qel_unref(file);
    if (!ok) {
        clipart_free(c);
        return nullptr;
    }
    ((qel_struct *)c->statics)->super = (qel_struct *)kvf_section_scope(KVF_SCOPE_PAGE);
    // Marks that the scope chain has just changed: the statics now lead to the page section's
    // scope in place of the global statics.
    qel_scope_version++;
    return c;
}

// ---- drawing

namespace {

// The script value of one drawing argument (one reference), or null with the error set.  An
// image, path or text handle becomes a wrapper over its body, and the caller's handle goes; a
// drawn handle is wrapped with a reference of its own.
qel_obj *draw_argument(const clipart_arg &a, u8 *quoted)
{
    *quoted = 0;
    qel_obj *o = nullptr;
    switch (a.kind) {
    case 1: {
        gob *g = a.object;
        // A missing object is passed to the script as its null value, not treated as an error.
        if (!g)
            return qel_ref(qel_null);
        switch (g->kind) {
        case GOB_IMAGE: {
            image_source *src = (image_source *)g->body;
            // The body gets a reference of its own because release_taken drops the caller's handle
            // before the script function runs.
            src->refcount++;
            o = kvf_new_image(src);
            break;
        }
        case GOB_PATH:
            path_retain((path *)g->body);
            o = kvf_new_path((path *)g->body);
            break;
        case GOB_TEXT:
            text_retain((text_object *)g->body);
            o = kvf_new_text((text_object *)g->body);
            break;
        default:
            o = kvf_new_gob(gob_handle_retain(g));
            break;
        }
        break;
    }
    case 2:
        o = qel_new_cname(a.text ? a.text : "");
        *quoted = 1;
        break;
    case 3: o = qel_new_float(a.number); break;
    default: return qel_ref(qel_null);
    }
    // A wrapper that could not be made is reported as lack of memory, and clipart_draw then stops
    // before the call.
    if (!o)
        err_no_memory();
    return o;
}

// The call's own handles: image, path and text handles are taken over.
void release_taken(i32 count, const clipart_arg *args)
{
    // Runs once on each way through a draw call, failed ones included, so a caller never has to
    // release these handles after an error. Drawn handles remain the caller's.
    for (i32 i = 0; i < count; i++)
        if (args[i].kind == 1 && args[i].object && args[i].object->kind != GOB_DRAWN)
            gob_handle_release(args[i].object);
}

// Runs fn over the arguments with the matrix and graphics-state stacks saved and graphics state
// 0 at its defaults; the result (one reference) or null with the interpreter's message.
qel_obj *call_fresh(qel_obj *fn, i32 count, qel_obj *const *values, const u8 *quoted)
{
    // The two stacks are saved in this order and restored in reverse. If the second save fails,
    // the first is undone before returning.
    if (!mtx_save())
        return nullptr;
    if (!gc_stack_push()) {
        mtx_restore();
        return nullptr;
    }
    qel_obj *r = nullptr;
    // m is the status of the whole call: null means success, and the empty string stands for a
    // failed reset, where the function is not run and no script error is added.
    const char *m = gc_set_default(0) ? nullptr : "";
    if (!m) {
        qel_clear_message();
        m = qel_funcall_args(fn, (u32)count, values, quoted, &r);
        if (m)
            err_issue_s(ERR_KVF_SCRIPT, m);
    }
    gc_stack_pop();
    mtx_restore();
    return m ? (qel_unref(r), nullptr) : r;
}

}  // namespace

gob *clipart_draw(clipart *c, i32 count, const clipart_arg *args)
{
    if (!c || count < 0 || (count && !args)) {
        // A refused call still consumes the handles, provided there is an array to walk.
        if (count > 0 && args)
            release_taken(count, args);
        return err_issue(ERR_CLIPART_NO_FUNCTION), nullptr;
    }
    // At least one element is requested, so a null result means lack of memory and not an empty
    // argument list. The zero fill lets the cleanup below run over values that were never made.
    qel_obj **values = (qel_obj **)lib_calloc(count ? (u32)count : 1, sizeof(qel_obj *));
    u8 *quoted = (u8 *)lib_calloc(count ? (u32)count : 1, 1);
    int ok = values && quoted;
    if (!ok)
        err_no_memory();
    for (i32 i = 0; ok && i < count; i++)
        ok = (values[i] = draw_argument(args[i], &quoted[i])) != nullptr;
    // Done even if wrapping failed partway; the wrappers made so far hold their own references to
    // the bodies.
    release_taken(count, args);
    // fn takes its own reference, so the function stays alive even if its code gives the name
    // "clipart" another value while running.
    qel_obj *fn = nullptr;
    if (ok) {
        qel_obj *key = qel_new_cname("clipart");
        qel_struct *found = nullptr;
        // The lookup can go on into outer scopes, so the scope where it succeeded is compared with
        // the clipart's own statics: a "clipart" defined elsewhere does not count.
        qel_slot *slot = key ? qel_struct_lookup((qel_struct *)c->statics, key, &found) : nullptr;
        qel_unref(key);
        if (!key)
            ok = (err_no_memory(), 0);
        else if (!slot || !slot->key || found != (qel_struct *)c->statics || !slot->value)
            ok = (err_issue(ERR_CLIPART_NO_FUNCTION), 0);
        else if (!qel_as_func(slot->value))
            ok = (err_issue(ERR_CLIPART_NOT_FUNCTION), 0);
        else
            fn = qel_ref(slot->value);
    }
    qel_obj *r = ok ? call_fresh(fn, count, values, quoted) : nullptr;
    qel_unref(fn);
    for (i32 i = 0; values && i < count; i++)
        qel_unref(values[i]);
    lib_free(values);
    lib_free(quoted);
    if (!r)
        return nullptr;
    // What the function answered, drawn under the caller's state.  A value that cannot be drawn
    // reports the interpreter's message rather than running out of memory.
    qel_obj *g = qel_to_gob(r);
    qel_unref(r);
    if (!g) {
        if (!err_pending())
            err_issue_s(ERR_KVF_SCRIPT, qel_message ? qel_message : "clipart");
        return nullptr;
    }
    // The handle is retained before the script value around it is dropped, so the caller receives
    // a reference of its own.
    gob *h = gob_handle_retain(kvf_gob_of(g));
    qel_unref(g);
    return h;
}

// ---- exports

namespace {

// The first name whose code is in the language list, else the first name; null for none.
char *choose_name(char **names, i32 count, const short *languages, int *failed)
{
    // Null here means that there are no names, which is not a failure; callers tell the two apart
    // by *failed.
    if (!count)
        return nullptr;
    const char *pick = names[0];
    bool found = false;
    // The list ends at an entry whose low byte is zero, and a null list selects the first name.
    // The caller's order decides: its first language with a name wins, wherever that name stands.
    for (const short *l = languages; l && (*l & 0xFF) && !found; l++) {
        // The code's first character sits in the low byte, so "en" is 0x6E65.
        char code[2] = {(char)(*l & 0xFF), (char)((*l >> 8) & 0xFF)};
        for (i32 i = 0; i < count && !found; i++)
            if (names[i][0] == code[0] && names[i][1] == code[1]) {
                pick = names[i];
                found = true;
            }
    }
    // The copy is the stored text in full, with the two-character code still in front.
    char *copy = gen_fstrdup(pick);
    if (!copy)
        *failed = 1;
    return copy;
}

}  // namespace

clipart *PF_load_clipart(const char *path, clipart_locate_fn locate)
{
    // The interpreter is started on first use, since loading already runs the clipart's code.
    if (!rip.interp_started && !kvf_interp_start())
        return nullptr;
    return clipart_load(path, locate);
}

void PF_free_clipart_info(clipart_info *i)
{
    if (!i)
        return;
    lib_free(i->name);
    free_texts(i->files, i->file_count);
    // The test of args covers an info whose argument array was never allocated.
    for (i32 k = 0; i->args && k < i->arg_count; k++)
        lib_free(i->args[k].name);
    lib_free(i->args);
    lib_free(i->icon);
    lib_free(i);
}

// Builds a deep copy, so the info stays valid after the clipart is freed. PF_free_clipart_info
// releases it.
clipart_info *PF_clipart_info(clipart *c, const short *languages)
{
    if (!c)
        return err_issue(902025), nullptr;
    clipart_info *i = (clipart_info *)lib_calloc(1, sizeof(clipart_info));
    if (!i)
        return err_no_memory(), nullptr;
    int failed = 0;
    memcpy(i->box, c->box, sizeof i->box);
    i->name = choose_name(c->names, c->name_count, languages, &failed);
    for (i32 k = 0; !failed && k < c->file_count; k++)
        failed = !push_text(&i->files, &i->file_count, c->files[k]);
    if (!failed && c->arg_count) {
        i->args = (clipart_info_arg *)lib_calloc((u32)c->arg_count, sizeof(clipart_info_arg));
        failed = !i->args;
        for (i32 k = 0; !failed && k < c->arg_count; k++) {
            // The count is raised before the record is filled, so that cleanup after a failure
            // reaches this record too; its name is null until set.
            i->arg_count = k + 1;
            clipart_info_arg &a = i->args[k];
            a.type = c->args[k].type;
            memcpy(a.box, c->args[k].box, sizeof a.box);
            a.h_place = c->args[k].h_place;
            a.v_place = c->args[k].v_place;
            a.name = choose_name(c->args[k].names, c->args[k].name_count, languages, &failed);
        }
    }
    if (!failed && c->icon) {
        i->icon = (u8 *)lib_alloc(CLIPART_ICON_BYTES);
        if (i->icon)
            memcpy(i->icon, c->icon, CLIPART_ICON_BYTES);
        failed = !i->icon;
    }
    if (failed) {
        // Whatever was built is released, and the error of the failing step is replaced by the
        // single code of this call.
        PF_free_clipart_info(i);
        err_clear();
        return err_issue(902025), nullptr;
    }
    return i;
}

gob *PF_draw_clipart(clipart *clip, int count, const clipart_arg *args)
{
    if (!api_need_device("draw_clipart")) {
        // The handles are taken over even when no device is ready, as in every other outcome of a
        // draw.
        if (count > 0 && args)
            release_taken(count, args);
        return nullptr;
    }
    gob *g = clipart_draw(clip, count, args);
    // The result has a handle reference of its own from clipart_draw, so it is kept through these
    // collections.
    qel_collect();
    qel_collect();
    return g;
}

void PF_free_clipart(clipart *clip) { clipart_free(clip); }
