// Files on library streams: qel_open_source_file, the stream file operations, mkvar's stream
// letter, and the splitter reading a stream.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_strfile.h"
#include "pfvra/qel/split.h"
#include "tests/support/pf_fs_test.h"

namespace {

class QelStreamFile : public pf_fs_test {
protected:
    void SetUp() override
    {
        pf_fs_test::SetUp();
        ASSERT_EQ(qel_heap_init(), 1);
    }
    void TearDown() override
    {
        qel_heap_exit();
        pf_fs_test::TearDown();
    }
    static std::string msg() { return qel_message ? qel_message : ""; }
    // A stream reading bytes from a memory file (the bytes are kept for the test's life).
    stream *memory_stream(const std::string &bytes)
    {
        kept = bytes;
        std::string name = memory_file(kept);
        stream *st = stream_open(rip.general_chain, name.c_str(), "rb");
        EXPECT_NE(st, nullptr);
        return st;
    }
    std::string kept;
    static std::string name_of(qel_file *f)
    {
        qel_string *s = qel_as_string(f->fname);
        return s ? std::string(s->text, s->len) : "<none>";
    }
};

TEST_F(QelStreamFile, SourceFileReadsThroughTheStream)
{
    machine.write("C:\\scripts\\a.pf", "abc\ndef");
    qel_obj *o = qel_open_source_file("C:\\scripts\\a.pf", "rb");
    ASSERT_NE(o, nullptr) << msg();
    qel_file *f = qel_as_file(o);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ops, &qel_stream_file_ops);
    EXPECT_EQ(name_of(f), "C:\\scripts\\a.pf");
    EXPECT_TRUE(qel_is_atom(o));

    const qel_file_ops *ops = f->ops;
    EXPECT_EQ(ops->getch(f->handle), 'a');
    EXPECT_EQ(ops->ungetch('z', f->handle), 'z');
    EXPECT_EQ(ops->getch(f->handle), 'z');
    char buf[16] = {};
    EXPECT_EQ(ops->read(buf, 2, 2, f->handle), 2);  // "bc\nd"
    EXPECT_EQ(std::string(buf, 4), "bc\nd");
    EXPECT_EQ(ops->read(buf, 1, 10, f->handle), 2);
    EXPECT_EQ(ops->getch(f->handle), -1);
    EXPECT_NE(ops->eof(f->handle), 0);
    EXPECT_EQ(ops->seek(f->handle, 4, 0), 0);
    EXPECT_EQ(ops->getch(f->handle), 'd');
    EXPECT_EQ(ops->seek(f->handle, 1L << 40, 0), -1) << "an offset beyond 32 bits is refused";

    // The same open stream wrapped again is the same file; closing closes the stream once.
    EXPECT_EQ(qel_new_file(f->handle, &qel_stream_file_ops, nullptr), o);
    qel_unref(o);
    ASSERT_EQ(qel_file_close(f), qel_rc::ok);
    EXPECT_EQ(qel_file_close(f), qel_rc::fail);
    qel_unref(o);
    qel_collect();  // a closed file is not closed again
}

TEST_F(QelStreamFile, WritesReachTheFile)
{
    machine.write("C:\\out\\keep.txt", "");
    qel_obj *o = qel_open_source_file("C:\\out\\w.txt", "wb");
    ASSERT_NE(o, nullptr) << msg();
    qel_file *f = qel_as_file(o);
    for (char c : std::string("hello"))
        EXPECT_EQ(f->ops->putch(c, f->handle), c);
    EXPECT_EQ(f->ops->flush(f->handle), 0);
    std::ifstream in(machine.host("C:\\out\\w.txt"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "hello");
    qel_unref(o);
    qel_collect();  // an open file is closed when collected (leak checks see the stream go)
}

TEST_F(QelStreamFile, MissingFileGivesMessageNotError)
{
    EXPECT_EQ(qel_open_source_file("C:\\nowhere\\x.pf", "rb"), nullptr);
    EXPECT_EQ(msg(), "could not open \"C:\\nowhere\\x.pf\"");
    EXPECT_EQ(err_pending(), 0) << "the library error is cleared";
    EXPECT_EQ(qel_open_source_file(nullptr, "rb"), nullptr);
    EXPECT_EQ(msg(), "could not open \"\"");
}

// Every allocation failing in turn, with the atom table about to grow: the stream is closed
// exactly once whichever step fails.
TEST_F(QelStreamFile, OpenSurvivesEachAllocationFailing)
{
    machine.write("C:\\a.pf", "abc");
    for (long n = 0; n < 8; n++) {
        qel_heap_exit();
        ASSERT_EQ(qel_heap_init(), 1);
        qel_heap_stats st;
        i32 v = 1000;
        for (qel_stats(&st); st.atoms < st.atom_slots / 2; qel_stats(&st))
            ASSERT_NE(qel_new_int(v++), nullptr);
        qel_fail_nth_alloc(n);
        qel_obj *f = qel_open_source_file("C:\\a.pf", "rb");
        qel_fail_nth_alloc(-1);
        if (f)
            qel_unref(f);
        else
            EXPECT_EQ(msg(), "ran out of memory");
        qel_collect();
    }
}

TEST_F(QelStreamFile, MkvarStreamLetter)
{
    stream *st = memory_stream("xy");
    ASSERT_NE(st, nullptr);
    qel_obj *scope = qel_new_struct();
    qel_obj *outer = qel_new_struct();
    ((qel_struct *)scope)->super = (qel_struct *)outer;
    ASSERT_EQ(mkvar(outer, "stdin", 'i', 7), qel_rc::ok);
    ASSERT_EQ(mkvar(scope, "stdin", 'u', st), qel_rc::ok) << msg();

    qel_obj *key = qel_new_cname("stdin");
    qel_obj *v = qel_fetch(scope, key);
    qel_file *f = qel_as_file(v);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->handle, (void *)st);
    EXPECT_EQ(f->ops, &qel_stream_file_ops);
    EXPECT_EQ(name_of(f), "stdin");
    EXPECT_EQ(f->ops->getch(f->handle), 'x');
    qel_obj *old = qel_fetch(outer, key);
    EXPECT_EQ(qel_as_int(old) ? qel_as_int(old)->value : -1, 7) << "only the struct itself is set";

    EXPECT_EQ(mkvar(scope, "s", 'u', (stream *)nullptr), qel_rc::fail);
    EXPECT_EQ(msg(), "NULL object pointer given to mkvar()");
    qel_unref(old);
    qel_unref(v);
    qel_unref(key);
    qel_unref(scope);
    qel_unref(outer);
    qel_collect();  // the file owns the stream now and closes it
}

TEST_F(QelStreamFile, MkvarStreamLeftToCallerOnFailure)
{
    stream *st = memory_stream("q");
    ASSERT_NE(st, nullptr);
    qel_obj *s = qel_new_struct();
    s->flags |= QEL_F_ATOM;  // a constant struct refuses the store
    EXPECT_EQ(mkvar(s, "f", 'u', st), qel_rc::fail);
    qel_collect();
    EXPECT_EQ(stream_getc(st), 'q') << "the stream is still open and the caller's";

    // Once a variable holds the stream's file, a failed second store leaves that file alone.
    qel_obj *t = qel_new_struct();
    ASSERT_EQ(mkvar(t, "f", 'u', st), qel_rc::ok);
    EXPECT_EQ(mkvar(s, "f", 'u', st), qel_rc::fail);
    qel_obj *key = qel_new_cname("f");
    qel_obj *v = qel_fetch(t, key);
    ASSERT_NE(qel_as_file(v), nullptr);
    EXPECT_EQ(qel_file_close(qel_as_file(v)), qel_rc::ok) << "still open: closes the stream";
    s->flags &= (u8)~QEL_F_ATOM;
    for (qel_obj *o : {v, key, t, s})
        qel_unref(o);
    qel_collect();
}

// Splitting a stream: marker detection, CR LF folding and a raw block read in one go.
struct trace {
    std::string out;
};
int rec_page(void *u, const char *arg, section_reader *r)
{
    trace *t = (trace *)u;
    t->out += std::string("page(") + (arg ? arg : "null") + "):";
    char buf[64];
    for (int c; (c = section_getc(r)) != -1;) {
        t->out += (char)c;
        if (c == '*') {  // the raw block follows: take it with one block read
            long n = section_read(r, buf, sizeof buf);
            t->out += "[" + std::string(buf, (size_t)n) + "]";
        }
    }
    return 0;
}
int rec_data_begin(void *u, long n)
{
    ((trace *)u)->out += "<" + std::to_string(n) + ">";
    return 0;
}

TEST_F(QelStreamFile, SplitterReadsAStream)
{
    std::string bytes =
        "#!header\r\n#[document 0 0 1 1\r\n#[page one\r\nab\r\n#data 5\r\n*\r\n#]x!"
        "\r\n#]page\r\n#]document\r\n";
    stream *st = memory_stream(bytes);
    ASSERT_NE(st, nullptr);
    split_source src;
    split_source_stream(&src, st);
    split_callbacks cb{};
    cb.page_body = rec_page;
    cb.data_begin = rec_data_begin;
    trace t;
    EXPECT_EQ(split_stream(&src, &cb, &t, 0), 0);
    EXPECT_EQ(t.out, "page(one):ab\n#data 5\n<5>*[\r\n#]x]!\n");
    EXPECT_EQ(stream_close(st), 0);
}

}  // namespace

namespace {

// Every token of a file with its value and the line after it, as the parser reads them.
std::string lexed(qel_obj *file)
{
    qel_parse *p = (qel_parse *)qel_new_parse(file);
    std::string out;
    for (int n = 0; n < 100000; n++) {
        i32 t = qel_lex(p, nullptr);
        out += std::to_string(t);
        if (qel_string *s = qel_as_string(p->tok_obj))
            out += ":" + std::string(s->text, s->len);
        else if (qel_tok_kind(t) == QEL_K_INT)
            out += ":" + std::to_string(p->tok_int);
        out += "@" + std::to_string(p->line) + " ";
        if (qel_tok_kind(t) == QEL_K_EOF || qel_tok_kind(t) == QEL_K_ERROR)
            break;
    }
    qel_unref(p);
    return out;
}

}  // namespace

// A script file read through its stream gives the tokens and lines of the same bytes read as a
// string, across many stream buffers (tokens, comments and CR LF cut by a buffer's end); and
// between tokens the stream stands right after the last token's text, so a builtin reading the
// file there (inline data after a statement) gets the next byte.
TEST_F(QelStreamFile, LexerReadsTheStreamBufferAndLeavesTheStreamAfterTheToken)
{
    ASSERT_EQ(qel_lang_init(), 1);
    std::string text;
    for (int i = 0; text.size() < 3 * 4096 + 500; i++)
        text += i % 3 ? "x = 12345 + y * 3;    /* the next value of x */\n"
                      : "name_" + std::to_string(i) + " <<= \"str\" /* a\r\nb */ ~~~ 0x1F\r\n#c\r\n";
    machine.write("C:\\s\\long.pf", text);
    qel_obj *f = qel_open_source_file("C:\\s\\long.pf", "rb");
    ASSERT_NE(f, nullptr) << msg();
    const std::string from_stream = lexed(f);
    qel_unref(f);
    EXPECT_EQ(from_stream, lexed(qel_new_string_file(text.data(), (u32)text.size())));

    machine.write("C:\\s\\data.pf", "a + b;XYZ c;");
    f = qel_open_source_file("C:\\s\\data.pf", "rb");
    ASSERT_NE(f, nullptr) << msg();
    qel_file *file = qel_as_file(f);
    qel_parse *p = (qel_parse *)qel_new_parse(f);
    for (i32 want : {64, qel_binop_code(QEL_OP_ADD), 64, qel_tok(QEL_K_SEMI)})
        EXPECT_EQ(qel_lex(p, nullptr), want);
    EXPECT_EQ(file->ops->getch(file->handle), 'X');
    EXPECT_EQ(file->ops->getch(file->handle), 'Y');
    EXPECT_EQ(file->ops->getch(file->handle), 'Z');
    EXPECT_EQ(qel_lex(p, nullptr), 64);
    EXPECT_EQ(std::string(((qel_string *)p->tok_obj)->text), "c");
    EXPECT_EQ(qel_lex(p, nullptr), qel_tok(QEL_K_SEMI));
    EXPECT_EQ(qel_lex(p, nullptr), qel_tok(QEL_K_EOF));
    qel_unref(p);
    qel_unref(f);
    qel_lang_exit();
}
