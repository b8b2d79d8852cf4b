// Colour table files (".csc") and the loading of colour tables by name: a file is tried as an ICC
// profile first and read as a colour table only when it is not a profile.
//
// A colour table file is text: a header of keywords up to the line "endheader", then a body of
// bounds, conversions between table spaces, per-channel curves ("distribution") and a grid of
// nodes ("cc-table").  Lines end at LF, CR or CR LF and hold at most 4095 characters; a line
// splits at its first blank into keyword and value.  The reader makes one pass with one
// look-ahead character and builds the converter when the body ends.
//
// Sizes the file gives are bounded before anything is allocated: at most 8 outputs, 1 to 3
// inputs, and a grid of at most 2^24 values.
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/gen_str.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"

#define LINE_CHARS 4095
#define GRID_VALUES_MAX (1 << 24)

// The state of one read (owner: csc_read_csc_file).
struct csc_reader {
    stream *s;
    const char *name;
    char line[LINE_CHARS + 1];
    i32 len;
    i32 line_no;
    int look;                  // look-ahead character; -2 when none is held
    i32 in_dims, out_dims, nodes;   // 0 while not given
    i32 in_space, out_space;        // table space numbers, 0 for custom
    char *in_name, *out_name;
    i32 pre_in, pre_out, post_in, post_out;   // 0 when not given
    csc_bound in_bounds[3];
    csc_bound out_bounds[CSC_CHANNELS];
    csc_bound black_white[3];
    i32 black_white_given;
    csc_stage *dist[3];        // the reader holds one reference on each of these stages
    csc_stage *grid;
    i32 neutral;               // the grid's grey axis is pinned at build time
};

static int fail_line(csc_reader &r, int code) { return err_issue_sd(code, r.name, r.line_no), 0; }
static int syntax(csc_reader &r) { return fail_line(r, 605028); }

static int next_char(csc_reader &r)
{
    if (r.look != -2) {
        int c = r.look;
        r.look = -2;
        return c;
    }
    int c = stream_getc_inline(r.s);
    // A stream that could not get its read buffer answers -1 as at the end of its data.
    if (c < 0 && !r.s->read_buf) err_no_memory();
    return c;
}

// Reads one line into r.line.  1: a line; 0: the end of the file before the line began; -1: the
// line was refused (too long, or cut by the end of the file unless it is a grid node line).
static int read_line(csc_reader &r, bool node)
{
    int c = next_char(r);
    if (c < 0) return 0;
    r.line_no++;
    r.len = 0;
    for (;; c = next_char(r)) {
        if (c == '\n') break;
        if (c == '\r') {
            if ((c = next_char(r)) != '\n') r.look = c;
            break;
        }
        if (c < 0) {
            if (node) break;
            return fail_line(r, 605027), -1;
        }
        if (r.len == LINE_CHARS) return fail_line(r, node ? 605028 : 605027), -1;
        r.line[r.len++] = (char)(c ? c : 1);   // a NUL byte never ends the text early
    }
    r.line[r.len] = 0;
    return 1;
}

// Splits the line at its first blank: the keyword is terminated in place, the value returned.
static const char *split(csc_reader &r)
{
    char *blank = strchr(r.line, ' ');
    if (!blank) return r.line + r.len;
    *blank = 0;
    return blank + 1;
}

// A whole-value integer: optional white space, an optional sign, digits, nothing after.
static bool parse_int(const char *v, i32 *out)
{
    while (*v == ' ' || *v == '\t') v++;
    bool neg = *v == '-';
    if (*v == '-' || *v == '+') v++;
    if (*v < '0' || *v > '9') return false;
    i64 n = 0;
    for (; *v >= '0' && *v <= '9'; v++)
        if ((n = n * 10 + (*v - '0')) > 0x7fffffff) return false;
    if (*v) return false;
    *out = (i32)(neg ? -n : n);
    return true;
}

static bool parse_real(const char *v, f64 *out, char **end)
{
    *out = gen_strtod(v, end);
    return *end != v && std::isfinite(*out);
}

// n pairs "low:high" separated by white space; with rest_ok, text after the last is ignored.
static bool parse_pairs(const char *v, int n, csc_bound *out, bool rest_ok)
{
    char *e;
    for (int i = 0; i < n; i++) {
        f64 a, b;
        if (!parse_real(v, &a, &e) || *e != ':') return false;
        if (!parse_real(e + 1, &b, &e)) return false;
        out[i] = {(f32)a, (f32)b};
        v = e;
        if (i < n - 1) {
            if (*v != ' ' && *v != '\t') return false;
            while (*v == ' ' || *v == '\t') v++;
        }
    }
    return rest_ok || *v == 0;
}

static int table_space(csc_reader &r, const char *v, i32 *out)
{
    if (!(*out = csc_space_by_name(v))) return syntax(r);
    r.neutral = 0;
    return 1;
}

static int set_name(char **slot, const char *v)
{
    char *copy = lib_strdup(v);
    if (!copy) return err_no_memory(), 0;
    lib_free(*slot);
    *slot = copy;
    return 1;
}

static bool is_header_key(const char *k)
{
    static const char *const keys[] = {"output-dimensions", "input-dimensions", "nodes-per-side",
                                       "error", "input-space", "output-space", "endheader"};
    for (const char *x : keys)
        if (!strcmp(k, x)) return true;
    return false;
}

static bool is_body_key(const char *k)
{
    static const char *const keys[] = {"input-bounds", "output-bounds", "black-white",
                                       "pre-LUT-conversion-in", "pre-LUT-conversion-out",
                                       "post-LUT-conversion-in", "post-LUT-conversion-out",
                                       "distribution", "cc-table"};
    for (const char *x : keys)
        if (!strcmp(k, x)) return true;
    return false;
}

// One header line (comments skipped by the caller).  1: go on; 2: "endheader"; 0: refused.
static int header_line(csc_reader &r, const char *k, const char *v)
{
    i32 n;
    f64 x;
    char *e;
    if (!strcmp(k, "output-dimensions")) {
        if (!parse_int(v, &n)) return syntax(r);
        if (n < 1 || n > CSC_CHANNELS) return fail_line(r, 605021);
        r.out_dims = n;
    } else if (!strcmp(k, "input-dimensions")) {
        if (!parse_int(v, &n)) return syntax(r);
        if (n < 1 || n > 3) return fail_line(r, 605021);
        r.in_dims = n;
    } else if (!strcmp(k, "nodes-per-side")) {
        if (!parse_int(v, &n)) return syntax(r);
        if (n < 2 || n > 256) return fail_line(r, 605022);
        r.nodes = n;
        if (n != 16) r.neutral = 0;
    } else if (!strcmp(k, "error")) {
        if (!parse_real(v, &x, &e) || *e) return syntax(r);
    } else if (!strcmp(k, "input-space")) {
        if (!set_name(&r.in_name, v)) return 0;
        r.in_space = csc_space_by_name(v);
        if (r.in_space != CSC_LAB) r.neutral = 0;
    } else if (!strcmp(k, "output-space")) {
        if (!set_name(&r.out_name, v)) return 0;
        r.out_space = csc_space_by_name(v);
        if (r.out_space) r.neutral = 0;
    } else if (!strcmp(k, "endheader")) {
        return *v ? syntax(r) : 2;
    } else if (is_body_key(k)) {
        return syntax(r);
    }
    return 1;
}

// One distribution data line into a 256-entry table: 256 numbers, each but the last followed by
// one blank, from exactly 0 to exactly 255 and never falling.
static int distribution_line(csc_reader &r, i16 *t)
{
    const char *p = r.line;
    f64 prev = 0;
    for (int i = 0; i < 256; i++) {
        f64 v;
        char *e;
        if (!parse_real(p, &v, &e)) return syntax(r);
        if (i < 255 && *e != ' ') return syntax(r);
        if (i == 255 && *e) return syntax(r);
        if ((i == 0 && v != 0) || (i == 255 && v != 255) || (i > 0 && v < prev)) return fail_line(r, 605025);
        prev = v;
        f64 c = v < 0 ? 0 : v > 255 ? 255 : v;
        t[i] = (i16)(c * 16 + 0.5);
        p = e + 1;
    }
    return 1;
}

static int read_distribution(csc_reader &r)
{
    if (!r.in_dims) return syntax(r);
    static const csc_bound range = {0, 255};
    for (int ch = 0; ch < r.in_dims; ch++) {
        csc_stage *s = csc_stage_lut_new(1, &ch, &ch, 256, 4, &range, 8);
        if (!s) return 0;
        s->refs = 1;
        csc_stage_release(r.dist[ch]);
        r.dist[ch] = s;
        int got = read_line(r, false);
        if (got == 0) return fail_line(r, 605027);
        if (got < 0 || !distribution_line(r, s->u.lut.table)) return 0;
    }
    return 1;
}

// Reads the next grid node line into the node's output entries: output-dimensions numbers joined
// by ":", blanks and tabs allowed around each.  Values are stored as v x 16 + 0.5 cut toward
// zero, kept inside the 16-bit range.
static int read_grid_node(i16 *entries, csc_reader &r)
{
    int got = read_line(r, true);
    if (got <= 0) {
        if (got == 0) r.line_no++;
        return got == 0 ? syntax(r) : 0;
    }
    const char *p = r.line;
    for (int k = 0; k < r.out_dims; k++) {
        f64 v;
        char *e;
        if (!parse_real(p, &v, &e)) return syntax(r);
        p = e;
        while (*p == ' ' || *p == '\t') p++;
        if (k < r.out_dims - 1 ? *p++ != ':' : *p != 0) return syntax(r);
        f64 x = v * 16 + 0.5;
        entries[k] = (i16)(x < -32767 ? -32767 : x > 32767 ? 32767 : x);
    }
    return 1;
}

static int read_grid(csc_reader &r, const char *v)
{
    if (*v || !r.in_dims || !r.out_dims || !r.nodes) return syntax(r);
    f64 total = std::pow((f64)r.nodes, r.in_dims) * r.out_dims;
    if (total > GRID_VALUES_MAX) return fail_line(r, 605022);
    static const int ch[CSC_CHANNELS] = {0, 1, 2, 3, 4, 5, 6, 7};
    csc_stage *s = csc_stage_mvlut_new(r.in_dims, ch, r.out_dims, ch, r.nodes, 4, r.out_bounds, 8, 0);
    if (!s) return 0;
    s->refs = 1;
    csc_stage_release(r.grid);
    r.grid = s;
    i64 nodes = (i64)total / r.out_dims;
    for (i64 n = 0; n < nodes; n++)
        if (!read_grid_node(s->u.mvlut.grid + n * r.out_dims, r)) return 0;
    return 1;
}

// One body line.  1: go on; 2: the body ends here; 0: refused.
static int body_line(csc_reader &r, const char *k, const char *v)
{
    if (r.line[0] == '#' || is_header_key(k)) return syntax(r);
    if (!strcmp(k, "input-bounds")) {
        if (r.in_dims && !parse_pairs(v, r.in_dims, r.in_bounds, false)) return syntax(r);
        if (r.in_dims >= 3 && r.in_bounds[1].min == -128 && r.in_bounds[1].max == 127 &&
            r.in_bounds[2].min == -128 && r.in_bounds[2].max == 127)
            r.neutral = 0;
    } else if (!strcmp(k, "output-bounds")) {
        if (r.out_dims && !parse_pairs(v, r.out_dims, r.out_bounds, false)) return syntax(r);
        for (int ch = 1; ch < 3 && ch < r.out_dims; ch++)
            if (r.out_bounds[ch].min != 0 || r.out_bounds[ch].max != 255) r.neutral = 0;
    } else if (!strcmp(k, "black-white")) {
        if (r.in_dims) {
            csc_bound bw[3];
            if (!parse_pairs(v, r.in_dims, bw, true)) return syntax(r);
            memcpy(r.black_white, bw, sizeof(csc_bound) * (r.in_dims < 3 ? r.in_dims : 3));
            r.black_white_given = r.in_dims;
        }
    } else if (!strcmp(k, "pre-LUT-conversion-in")) {
        return table_space(r, v, &r.pre_in);
    } else if (!strcmp(k, "pre-LUT-conversion-out")) {
        return table_space(r, v, &r.pre_out);
    } else if (!strcmp(k, "post-LUT-conversion-in")) {
        return table_space(r, v, &r.post_in);
    } else if (!strcmp(k, "post-LUT-conversion-out")) {
        return table_space(r, v, &r.post_out);
    } else if (!strcmp(k, "distribution")) {
        return read_distribution(r);
    } else if (!strcmp(k, "cc-table")) {
        return read_grid(r, v);
    } else {
        return 2;
    }
    return 1;
}

// Reads the whole file (header, then body) into the reader's state.
static int read_file(csc_reader &r)
{
    bool body = false;
    for (;;) {
        int got = read_line(r, false);
        if (got < 0) return 0;
        if (got == 0) return body ? 1 : (r.line_no++, fail_line(r, 605027));
        if (!body && r.line[0] == '#') continue;
        const char *v = split(r);
        int step = body ? body_line(r, r.line, v) : header_line(r, r.line, v);
        if (step == 0) return 0;
        if (step == 2 && body) return 1;
        if (step == 2) body = true;
    }
}

static int node_index(int i0, int i1, int i2) { return (i0 * 16 + i1) * 16 + i2; }

// Pins the grey axis of a Lab table of 16 x 16 x 16 nodes with a curve per channel: the grey
// node of the chroma curves is found (moving a curve by one place when its entry 127 lies on a
// node, so that entry 128 does), and the darkest and lightest grey nodes become exact black and
// white.
static void pin_neutral_axis(csc_reader &r)
{
    if (r.nodes != 16 || r.in_dims != 3 || r.out_dims != 3 || !r.grid || !r.dist[1] || !r.dist[2]) return;
    const int step = 4080 / (r.nodes - 1);
    bool aligned = true;
    int m[3] = {0, 0, 0};
    for (int ch = 1; ch <= 2; ch++) {
        i16 *t = r.dist[ch]->u.lut.table;
        if (t[127] % step == 0) {
            for (int k = 254; k >= 2; k--) t[k] = t[k - 1];
        } else if (t[128] % step != 0) {
            aligned = false;
        }
        m[ch] = t[128] / step;
    }
    i16 *g = r.grid->u.mvlut.grid;
    for (int a = m[1]; a <= m[1] + (aligned ? 0 : 1) && a < 16; a++)
        for (int b = m[2]; b <= m[2] + (aligned ? 0 : 1) && b < 16; b++)
            for (int o = 0; o < 3; o++) {
                g[node_index(0, a, b) * 3 + o] = 0;
                g[node_index(15, a, b) * 3 + o] = 4080;
            }
}

// Conversion stages from space a through XYZ to space b (inverse pairs at the seam dropped).
static int conversion(int a, int b, csc_list *out)
{
    if (!csc_space_prepare(a) || !csc_space_prepare(b)) return 0;
    return csc_stages_join(csc_space_chain(a, 1), csc_space_chain(b, 0), out);
}

static int append_list(const csc_list *l, csc_list *to)
{
    for (const csc_node *n = l->first; n; n = n->next)
        if (!csc_stage_append(n->stage, to)) return 0;
    return 1;
}

// The output channels of the table (the grid, or the curves when there is no grid) take bounds.
static void table_output_bounds(csc_reader &r, const csc_bound *b, int n)
{
    for (int ch = 0; ch < n && ch < r.out_dims; ch++) {
        if (r.grid) r.grid->out_bounds[ch] = b[ch];
        else if (ch < 3 && r.dist[ch]) r.dist[ch]->out_bounds[0] = b[ch];
    }
}

static int check_dims(csc_reader &r)
{
    if (!r.in_dims || !r.out_dims) return fail_line(r, 605021);
    if (!r.grid && r.in_dims != r.out_dims) return err_issue_s(605026, r.name), 0;
    if (!r.pre_out && r.pre_in) return err_issue_s(605206, r.name), 0;
    if (!r.post_in && r.post_out) return err_issue_s(605208, r.name), 0;
    if (r.pre_out && !r.pre_in) r.pre_in = r.in_space;
    else if (r.pre_out && r.in_space && r.pre_in != r.in_space) return err_issue_s(605205, r.name), 0;
    if (r.post_in && !r.post_out) r.post_out = r.out_space;
    else if (r.post_in && r.out_space && r.post_out != r.out_space) return err_issue_s(605207, r.name), 0;
    return 1;
}

static int input_side(csc_reader &r, csc_converter *c)
{
    if (r.in_space) return csc_set_input_space(c, r.in_space);
    const csc_bound *b = r.pre_out ? csc_space_bounds(r.pre_in) : r.in_bounds;
    if (!csc_set_input_space_named(c, r.in_name, r.in_dims, b)) return 0;
    for (int ch = 0; ch < r.black_white_given && ch < 3; ch++) {
        c->black[ch] = r.black_white[ch].min;
        c->white[ch] = r.black_white[ch].max;
    }
    return 1;
}

// Builds the converter: pre stages, the curves, the grid, post stages.
static csc_converter *build(csc_reader &r)
{
    csc_list pre = {nullptr, nullptr}, post = {nullptr, nullptr};
    csc_converter *c = nullptr;
    int ok = check_dims(r);
    if (ok && r.pre_out) ok = conversion(r.pre_in, r.pre_out, &pre);
    if (ok && r.post_in) ok = conversion(r.post_in, r.post_out, &post);
    if (ok) {
        if (r.post_in) table_output_bounds(r, csc_space_bounds(r.post_in), 3);
        else if (r.out_space) table_output_bounds(r, csc_space_bounds(r.out_space), 3);
        else table_output_bounds(r, r.out_bounds, r.out_dims);
        int ins = r.pre_out && r.in_dims < 3 ? 3 : r.in_dims, outs = r.post_in && r.out_dims < 3 ? 3 : r.out_dims;
        ok = (c = csc_new(ins, outs)) != nullptr;
    }
    ok = ok && input_side(r, c) && (r.out_space ? csc_set_output_space(c, r.out_space) : csc_set_output_name(c, r.out_name));
    if (ok && r.neutral) pin_neutral_axis(r);
    ok = ok && append_list(&pre, &c->stages);
    for (int ch = 0; ok && ch < 3; ch++)
        if (r.dist[ch]) ok = csc_stage_append(r.dist[ch], &c->stages);
    if (ok && r.grid) ok = csc_stage_append(r.grid, &c->stages);
    ok = ok && append_list(&post, &c->stages) && csc_build(c);
    csc_stages_free(&pre);
    csc_stages_free(&post);
    if (!ok) {
        csc_release(c);
        return nullptr;
    }
    return c;
}

static void reader_free(csc_reader &r)
{
    lib_free(r.in_name);
    lib_free(r.out_name);
    for (csc_stage *s : r.dist) csc_stage_release(s);
    csc_stage_release(r.grid);
}

csc_converter *csc_read_csc_file(layer *fs, const char *name)
{
    int pending = err_pending();
    csc_reader *r = (csc_reader *)lib_calloc(1, sizeof(csc_reader));
    if (!r) return (csc_converter *)(err_no_memory(), nullptr);
    r->name = name;
    r->look = -2;
    r->neutral = 1;
    for (auto &b : r->in_bounds) b = {0, 1};
    for (auto &b : r->out_bounds) b = {0, 1};
    r->s = stream_open(fs, name, "rb");
    csc_converter *c = nullptr;
    if (!r->s) {
        if (!pending && err_replaceable()) err_issue_s(601010, name);
    } else {
        int ok = read_file(*r);
        stream_close(r->s);
        if (ok) c = build(*r);   // the converter takes references of its own on the stages
    }
    reader_free(*r);
    lib_free(r);
    return c;
}
