// The section splitter: golden traces of handler calls for streams that mix device, document,
// page and unknown sections, raw data blocks, multi-job mode and streams cut short.
#include <cstring>
#include <string>

#include "pfvra/qel/split.h"
#include "tests/support/pf_test.h"

namespace {

// The getc, ungetc and block read callbacks below all move this one pos, so the splitter can mix
// them freely, and pos also tells a test how many bytes have been taken.
struct mem_source {
    std::string text;
    size_t pos = 0;
};

int mem_getc(void *a)
{
    mem_source *m = (mem_source *)a;
    // The cast to u8 keeps a byte such as 0xFF as 255, apart from the -1 that means end of text.
    // At the end pos stays put, so asking again gives -1 again.
    return m->pos < m->text.size() ? (u8)m->text[m->pos++] : -1;
}
// The byte handed in is ignored and the position just steps back, so it has to be the byte read
// last, and at least one byte must have been read.
void mem_ungetc(int, void *a) { ((mem_source *)a)->pos--; }
long mem_read(void *a, void *buf, long n)
{
    mem_source *m = (mem_source *)a;
    // The count is cut to what is left, so a read near the end comes back short and one at the end
    // gives 0.
    long k = (long)std::min<size_t>((size_t)n, m->text.size() - m->pos);
    memcpy(buf, m->text.data() + m->pos, (size_t)k);
    m->pos += (size_t)k;
    return k;
}

// Recording handlers: each call appends to the trace; bodies append the text they read.
struct recorder {
    std::string trace;
    // A nonzero answer ends the run and becomes the result of split_stream; 0 makes the splitter
    // pass over the bad line and read on.
    int error_answer = -1;       // on_error's answer
    // Compared with the bare handler name, as in "page_end". The error, data_begin and data_end
    // handlers do not look at it.
    std::string fail_name;       // handler that answers fail_value
    // Differs from both 0 and the -1 of error_answer, so a result of 7 shows that the handler's
    // own value came through.
    int fail_value = 7;
    // 0 turns block reads off. The size must not exceed the 64 bytes of the buffer in read_body.
    int block_reads = 0;         // bodies read raw blocks with section_read in pieces of this size
    bool window_reads = false;   // bodies read text through the read-ahead window
};

// A byte through the reader's read-ahead, as the script lexer takes it.
int window_getc(section_reader *r)
{
    qel_window *w = section_window(r);
    // The window is refilled once all its bytes are used. The pointer w is kept across the refill,
    // and after a successful one cur must stand on a byte, since it is read without another check.
    if (w->cur == w->end && !section_refill(r))
        return -1;
    return *w->cur++;
}

// The name goes into the trace before the failure is looked up, so a handler told to fail still
// shows: a failing page_end gives "page_end abort".
int answer(void *u, const char *name)
{
    recorder *r = (recorder *)u;
    r->trace += std::string(name) + " ";
    return r->fail_name == name ? r->fail_value : 0;
}

// Reads its section to the end and puts the text in braces. It always returns 0; the calling
// handler picks its answer afterwards, so a body told to fail has already used up its text.
int read_body(recorder *rec, section_reader *r)
{
    rec->trace += "{";
    for (;;) {
        // Checked again on each turn, because a raw block starts and ends in the middle of a body:
        // the text before and after it still goes byte by byte.
        if (rec->block_reads && r->state == SR_DATA_RAW) {
            char buf[64];
            long n = section_read(r, buf, rec->block_reads);
            rec->trace += "[" + std::string(buf, (size_t)n) + "]";
            // A read that gives nothing falls through to the byte read below, which either gets
            // the next text byte or ends the loop; going round again here could loop forever.
            if (n > 0)
                continue;
        }
        int c = rec->window_reads ? window_getc(r) : r->face.getc(r->face.getc_arg);
        if (c == -1)
            break;
        rec->trace += (char)c;
    }
    rec->trace += "} ";
    return 0;
}

// A null argument is written as "null" to keep two calls apart: "page()" is a page opened by a
// marker without an argument, "page(null)" is the handler called again for the text after a nested
// section. The lambda captures nothing, so it converts to a plain function pointer.
#define BODY(nm)                                                          \
    [](void *u, const char *arg, section_reader *r) {                     \
        recorder *rec = (recorder *)u;                                    \
        rec->trace += std::string(nm) + "(" + (arg ? arg : "null") + ")"; \
        read_body(rec, r);                                                \
        return rec->fail_name == nm ? rec->fail_value : 0;                \
    }
#define END(nm) [](void *u) { return answer(u, nm); }

// Filled by position, so the order must follow the members of split_callbacks. The end handlers
// share one signature: two of them swapped would still compile and would only show up as wrong
// names in the traces.
const split_callbacks recording = {
    [](void *u, int code, int argc, const char *const *args) {
        recorder *rec = (recorder *)u;
        rec->trace += "error(" + std::to_string(code);
        // Each argument is preceded by a comma, so empty ones stay countable:
        // "error(605122,,,#[page)" has three arguments, the first two empty.
        for (int i = 0; i < argc; i++)
            rec->trace += std::string(",") + args[i];
        rec->trace += ") ";
        return rec->error_answer;
    },
    END("job_begin"),
    END("job_end"),
    END("abort"),
    [](void *u, section_reader *r) {
        recorder *rec = (recorder *)u;
        rec->trace += "between";
        read_body(rec, r);
        return rec->fail_name == "between" ? rec->fail_value : 0;
    },
    BODY("device"),
    END("device_end"),
    BODY("class"),
    END("class_end"),
    BODY("document"),
    END("document_end"),
    BODY("page"),
    END("page_end"),
    BODY("subpage"),
    END("subpage_end"),
    BODY("unstructured"),
    END("unstructured_end"),
    [](void *u, long n) {
        ((recorder *)u)->trace += "<begin " + std::to_string(n) + ">";
        return 0;
    },
    [](void *u) {
        ((recorder *)u)->trace += "<end>";
        return 0;
    },
};

struct split_case {
    const char *name;
    std::string stream;
    // With 0 the run stops after the first document's job, and a second document reaches no
    // handler; with 1 it goes on to a further job. Device sections can start a second job even
    // with 0.
    int flags;
    std::string trace;
    int result;
};

// Returns all that rec has gathered, so each run needs a fresh recorder if its trace is to stand
// alone. The result is stored before the function returns.
std::string run(const std::string &text, int flags, recorder &rec, int *result)
{
    mem_source m{text};
    // The block callbacks that end split_source are not given here, so this run is also the
    // byte-wise reference for BlocksReadAsBytesDo.
    split_source src = {mem_getc, &m, mem_ungetc, &m, mem_read, &m, 0};
    *result = split_stream(&src, &recording, &rec, flags);
    return rec.trace;
}

}  // namespace

class Split : public pf_lib_test {};

TEST_F(Split, TraceTable)
{
    const std::string two_docs = "#[document 0 0 1 1\na\n#]document\n#[document 2\nb\n#]document\n";
    const std::string long_line = std::string(SPLIT_WINDOW + 100, 'q');
    // Braces hold the text one body call received, with CR LF folded to a line feed. In "nested
    // subpages" the text D, after the inner subpage, goes to page(null) although the outer subpage
    // is still open. In "raw data keeps CR LF and markers" the five bytes after the "*" are CR,
    // LF, "#", "]" and "p": they arrive unfolded, and the "#]p" closes nothing.
    const split_case cases[] = {
        {"empty", "", 0, "between{} ", 0},
        {"header only", "#!Plenfold\n#comment\r\n", 0, "between{#!Plenfold\n#comment\n} ", 0},
        {"device", "#!Plenfold\n#[device testdev\nx=1;\n#]device\n", 0,
         "between{#!Plenfold\n} job_begin device(testdev){x=1;\n} device_end between{} job_end ", 0},
        {"page at top", "#[page\n", 0, "between{} error(605122,,,#[page) job_end ", -1},
        {"two documents, one job", two_docs, 0,
         "between{} job_begin document(0 0 1 1){a\n} document_end job_end ", 0},
        {"two documents, multi-job", two_docs, 1,
         "between{} job_begin document(0 0 1 1){a\n} document_end job_end between{} "
         "job_begin document(2){b\n} document_end job_end between{} ",
         0},
        {"nested subpages",
         "#[document\n#[page p1\nA\n#[subpage\nB\n#[subpage\nC\n#]subpage\nD\n#]subpage\nE\n#]page\nF\n#]document\n", 0,
         "between{} job_begin document(){} page(p1){A\n} subpage(){B\n} subpage(){C\n} subpage_end "
         "page(null){D\n} subpage_end page(null){E\n} page_end document(null){F\n} document_end job_end ",
         0},
        {"indented marker is text", "#[document\n #[page\n#]document\n", 0,
         "between{} job_begin document(){ #[page\n} document_end job_end ", 0},
        {"device_class is not device", "#[device_class printer\n#]device_class\n", 0,
         "between{} job_begin class(printer){} class_end between{} job_end ", 0},
        {"page prefix", "#[document\n#[pagefoo\n#]page\n#]document\n", 0,
         "between{} job_begin document(){} page(foo){} page_end document(null){} document_end job_end ", 0},
        {"device then device: two jobs", "#[device a\n#]device\n#[device_class c\n#]device_class\n#[device b\n#]device\n", 0,
         "between{} job_begin device(a){} device_end between{} class(c){} class_end between{} job_end "
         "job_begin device(b){} device_end between{} job_end ",
         0},
        {"raw data keeps CR LF and markers",
         "#[document\n#[page\nx = read_data;\n#data 5\nhdr*\r\n#]p\nrest\r\n#]page\n#]document\n", 0,
         "between{} job_begin document(){} page(){x = read_data;\n#data 5\nhdr<begin 5>*\r\n#]p<end>\nrest\n} "
         "page_end document(null){} document_end job_end ",
         0},
        {"empty raw block", "#[unstructured\n#data 0\n*x\n#]unstructured\n", 0,
         "between{} job_begin unstructured(){#data 0\n<begin 0>*<end>x\n} unstructured_end ", 0},
        {"data count with a letter is text", "#[unstructured\n#data 5x\n*\r\n#]unstructured\n", 0,
         "between{} job_begin unstructured(){#data 5x\n*\n} unstructured_end ", 0},
        {"negative data count is text", "#[unstructured\n#data -5\n*ab\n#]unstructured\n", 0,
         "between{} job_begin unstructured(){#data -5\n*ab\n} unstructured_end ", 0},
        {"cut in a page", "#[document\n#[page\nabc", 0,
         "between{} job_begin document(){} page(){abc} abort error(605129,) document_end job_end ", -1},
        {"cut in a raw block", "#[unstructured\n#data 10\n*abc", 0,
         "between{} job_begin unstructured(){#data 10\n<begin 10>*abc} abort error(605129,) ", -1},
        {"unknown marker", "#[device x\n#]device\n#[foo bar\n", 0,
         "between{} job_begin device(x){} device_end between{} error(605128,,#[foo bar) job_end ", -1},
        {"misplaced in a document", "#[document\n#[device\n", 0,
         "between{} job_begin document(){} abort error(605126,,#[document,#[device) ", -1},
        {"misplaced after a device", "#[device\n#]device\n#[page\n", 0,
         "between{} job_begin device(){} device_end between{} abort error(605124,,#[device_class,#[page) job_end ", -1},
        {"long lines, CR and CR LF", "#[unstructured\n" + long_line + "\r\n" + long_line + "\rz\n#]unstructured\n", 0,
         "between{} job_begin unstructured(){" + long_line + "\n" + long_line + "\rz\n} unstructured_end ", 0},
        {"unstructured ends its job alone", "#[unstructured 0 0 5 5\nr\n#]unstructured\n#[device\n", 1,
         "between{} job_begin unstructured(0 0 5 5){r\n} unstructured_end between{} job_begin device(){} "
         "abort error(605129,) ",
         -1},
    };
    // Bodies read a byte at a time, then through the read-ahead: the same text either way.
    for (bool window : {false, true})
        for (const split_case &c : cases) {
            recorder rec;
            rec.window_reads = window;
            int result;
            EXPECT_EQ(run(c.stream, c.flags, rec, &result), c.trace) << c.name << (window ? " (window)" : "");
            EXPECT_EQ(result, c.result) << c.name;
        }
}

TEST_F(Split, ErrorsThatReadOn)
{
    recorder rec;
    rec.error_answer = 0;
    int result;
    // A marker line of over 1100 bytes is reported as an error of its own instead of opening a
    // device. It is reported once, and the document after it is still found.
    std::string long_line = "#[device x" + std::string(1100, 'y') + "\n";
    std::string trace = run("#[bogus\n" + long_line + "#[document\n#]document\n", 0, rec, &result);
    EXPECT_EQ(trace, "between{} error(605128,,#[bogus) error(605127,) job_begin document(){} document_end job_end ");
    EXPECT_EQ(result, 0);
}

TEST_F(Split, HandlerFailureUnwinds)
{
    // A failing page or page_end leads to abort, yet the document and job around it still get
    // their end handlers. A failing page body gets no page_end. The document body fails on its
    // first call, before the page is reached, and there nothing follows the abort.
    const struct {
        const char *fail;
        std::string trace;
    } cases[] = {
        {"page", "between{} job_begin document(){} page(){x\n} abort document_end job_end "},
        {"page_end", "between{} job_begin document(){} page(){x\n} page_end abort document_end job_end "},
        {"document", "between{} job_begin document(){} abort "},
        // a job_end that always fails is retried once, not forever
        {"job_end", "between{} job_begin document(){} page(){x\n} page_end document(null){} document_end "
                    "job_end job_end job_end "},
    };
    for (auto &c : cases) {
        recorder rec;
        rec.fail_name = c.fail;
        int result;
        EXPECT_EQ(run("#[document\n#[page\nx\n#]page\n#]document\n", 0, rec, &result), c.trace) << c.fail;
        EXPECT_EQ(result, 7) << c.fail;
    }
}

TEST_F(Split, BlockReadsOfRawData)
{
    recorder rec;
    rec.block_reads = 4;
    int result;
    std::string trace = run("#[unstructured\n#data 10\n*0123456789\n#]unstructured\n", 0, rec, &result);
    // Ten bytes in pieces of 4 come as 4, 4 and 2. Handlers run inside the read that reaches their
    // point, before the body can record what it read: so "<begin 10>" stands ahead of the "*", and
    // "<end>" ahead of "[89]".
    EXPECT_EQ(trace, "between{} job_begin unstructured(){#data 10\n<begin 10>*[0123][4567]<end>[89]\n} unstructured_end ");
    EXPECT_EQ(result, 0);
}

TEST_F(Split, LongHashDLineIsKeptWhole)
{
    recorder rec;
    int result;
    // Shares its first two bytes with a "#data" line and parts from it at the third, so what was
    // held back while checking must come out again with the rest of the line.
    std::string line = "#d" + std::string(300, 'q') + "\n";
    std::string trace = run("#[unstructured\n" + line + "#]unstructured\n", 0, rec, &result);
    EXPECT_EQ(trace, "between{} job_begin unstructured(){" + line + "} unstructured_end ");
}

TEST_F(Split, DeepNestingIsBounded)
{
    std::string s = "#[document\n#[page\n";
    // Opens one subpage more than SPLIT_MAX_NESTING and closes none. The code checked below tells
    // the nesting error from the one for a stream that just ends.
    for (int i = 0; i < SPLIT_MAX_NESTING + 1; i++)
        s += "#[subpage\n";
    mem_source m{s};
    split_source src = {mem_getc, &m, mem_ungetc, &m, nullptr, nullptr, 0};
    int last_code = 0;
    split_callbacks cb{};
    cb.on_error = [](void *u, int code, int, const char *const *) {
        *(int *)u = code;
        return 1;
    };
    EXPECT_EQ(split_stream(&src, &cb, &last_code, 0), 1);
    EXPECT_EQ(last_code, SPLIT_ERR_NESTING);
}

// Where in the stream the handlers run: data_begin right after the "*", data_end right after
// the last raw byte, each end handler right after its marker line.
TEST_F(Split, HandlerPositions)
{
    // Static, because the handlers must be lambdas without captures, and those can still use
    // static locals. Both are set anew below, as they outlive one run of the test.
    static mem_source m;
    static std::string log;
    m = mem_source{"#[document\n#[page\n#data 3\n*a\nb\n#]page\n#]document\n"};
    log.clear();
    // No body handler is set: the splitter has to run through the page text itself and still call
    // the data handlers.
    split_callbacks cb{};
    // pos is the offset of the next unread byte, so these numbers also show that the splitter has
    // taken nothing beyond the point where it calls the handler. The comma expression logs first
    // and then answers 0.
    cb.data_begin = [](void *, long) { return log += "begin@" + std::to_string(m.pos) + " ", 0; };
    cb.data_end = [](void *) { return log += "end@" + std::to_string(m.pos) + " ", 0; };
    cb.page_end = [](void *) { return log += "page_end@" + std::to_string(m.pos) + " ", 0; };
    cb.document_end = [](void *) { return log += "document_end@" + std::to_string(m.pos) + " ", 0; };
    split_source src = {mem_getc, &m, mem_ungetc, &m, nullptr, nullptr, 0};
    EXPECT_EQ(split_stream(&src, &cb, nullptr, 0), 0);
    // "#[document\n" 0-10, "#[page\n" 11-17, "#data 3\n" 18-25, "*" 26, "a\nb" 27-29, "\n" 30,
    // "#]page\n" 31-37, "#]document\n" 38-48
    EXPECT_EQ(log, "begin@27 end@30 page_end@38 document_end@49 ");
}

// Bytes a handler pushes back are read again as they were: a line feed and the start of the next
// line pushed back together leave the reader inside that line, so a "#]" later in it is text.
TEST_F(Split, PushedBackLineStartStaysInsideTheLine)
{
    static std::string got;
    got.clear();
    mem_source m{"#[document\n#[page\na\nb#]x\n#]page\n#]document\n"};
    split_source src = {mem_getc, &m, mem_ungetc, &m, nullptr, nullptr, 0};
    split_callbacks cb{};
    cb.page_body = [](void *, const char *, section_reader *r) {
        for (int i = 0; i < 3; i++)  // "a\nb"
            got += (char)section_getc(r);
        // Bytes given back are read again last one first, so "b" goes in before the line feed to
        // come out as "\nb".
        section_ungetc(r, 'b');
        section_ungetc(r, '\n');
        got += "|";
        for (int c; (c = section_getc(r)) != -1;)
            got += (char)c;
        return 0;
    };
    EXPECT_EQ(split_stream(&src, &cb, nullptr, 0), 0);
    EXPECT_EQ(got, "a\nb|\nb#]x\n");
}

// Bytes given back come before the read-ahead for its readers too, however many were given
// back and wherever they came from (the line's first byte is read before the line is read ahead).
TEST_F(Split, GivenBackBytesComeBeforeTheWindow)
{
    static std::string got;
    for (int back : {1, 2, 3}) {
        got.clear();
        mem_source m{"#[document\n#[page\na\nbcd\nefg\n#]page\n#]document\n"};
        split_source src = {mem_getc, &m, mem_ungetc, &m, nullptr, nullptr, 0};
        split_callbacks cb{};
        cb.page_body = [](void *u, const char *, section_reader *r) {
            int back = *(int *)u;
            char seen[8];
            for (int i = 0; i < 4; i++)  // "a\nbc"
                seen[i] = (char)section_getc(r);
            // Gives back from the last byte towards the first: with back at 2, "c" and then "b"
            // return, and the window reader must see "bc" before the "d" that was not yet read.
            for (int i = 0; i < back; i++)
                section_ungetc(r, seen[3 - i]);
            for (int c; (c = window_getc(r)) != -1;)
                got += (char)c;
            return 0;
        };
        EXPECT_EQ(split_stream(&src, &cb, &back, 0), 0);
        EXPECT_EQ(got, std::string("a\nbc").substr((size_t)(4 - back)) + "d\nefg\n") << back;
    }
}

namespace {

// A source that also hands its text out in blocks (spans) of at most span_max bytes.
struct span_source : mem_source {
    size_t span_max = 1;
};

long mem_span(void *a, const u8 **at)
{
    // Shows the bytes at pos without moving it; mem_skip does that afterwards, so the splitter may
    // use less than it was offered. At the end of the text the length is 0.
    span_source *m = (span_source *)a;
    *at = (const u8 *)m->text.data() + m->pos;
    return (long)std::min(m->span_max, m->text.size() - m->pos);
}
void mem_skip(void *a, long n) { ((span_source *)a)->pos += (size_t)n; }

}  // namespace

// Text taken in blocks reads as it does a byte at a time, wherever the blocks end: CR LF and
// lone CR line ends (also right before a marker), long lines, "#data" lines and raw blocks,
// markers with CR LF line ends, and a stream cut inside a line.
TEST_F(Split, BlocksReadAsBytesDo)
{
    const std::string long_line = std::string(SPLIT_WINDOW + 100, 'q');
    const std::string streams[] = {
        "#!Plenfold\r\n#[device d\r\nx=1;\r\n#]device\r\n#[document 0 0 1 1\r\n#[page\r\nab\rcd\r\r\n#]page\r\n#]document\r\n",
        "#[unstructured\n" + long_line + "\r\n" + long_line + "\rz\n#]unstructured\n",
        "#[document\n#[page\nx = read_data;\n#data 5\nhdr*\r\n#]p\nrest\r\n#]page\n#]document\n",
        "#[unstructured\r\n#data 3\r\n*a\r\nb\r\n#dat\r\n#d\rx\n#]unstructured\r",
        "#[document\n#[page\ny\r#]page\n#]document\n",
        "#[document\n#[page\nabc\rdef",
    };
    for (const std::string &text : streams)
        for (bool window : {false, true}) {
            recorder want_rec;
            want_rec.window_reads = window;
            // Taken from the byte-wise run instead of being set to 0, since the last stream is cut
            // inside a page and ends in an error.
            int want_result;
            const std::string want = run(text, 0, want_rec, &want_result);
            // Blocks of 1 part each CR from its LF and split every marker; the larger sizes move
            // the cuts to other places, up to blocks that hold a short stream whole.
            for (size_t span_max : {1, 2, 3, 5, 64, 4096}) {
                span_source m;
                m.text = text;
                m.span_max = span_max;
                // The byte callbacks stay in place beside the block ones, and all share one pos.
                // They cast the same pointer to mem_source, so that must remain the first base of
                // span_source.
                split_source src = {mem_getc, &m, mem_ungetc, &m, mem_read, &m, 0, mem_span, mem_skip, &m};
                recorder rec;
                rec.window_reads = window;
                EXPECT_EQ(split_stream(&src, &recording, &rec, 0), want_result) << text << " in blocks of " << span_max;
                EXPECT_EQ(rec.trace, want) << text << " in blocks of " << span_max << (window ? " (window)" : "");
            }
        }
}
