// Lexer: source text to token codes (with values), line counting over CR, LF and CR LF.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/pfvra/qel/script_harness.h"

namespace {

// Token codes and a rendering of each value: "name:x", "int:5", "float:1.5", "str:..".
std::string file_tokens(qel_obj *f, std::vector<i32> *lines = nullptr)
{
    qel_parse *p = (qel_parse *)qel_new_parse(f);
    qel_unref(f);
    std::string out;
    for (int n = 0; n < 64; n++) {
        i32 t = qel_lex(p, nullptr);
        if (!out.empty())
            out += " ";
        out += std::to_string(t);
        i32 k = qel_tok_kind(t);
        if (k == QEL_K_NAME || k == QEL_K_STRING || k == QEL_K_REGEX)
            out += ":" + std::string(((qel_string *)p->tok_obj)->text, ((qel_string *)p->tok_obj)->len);
        else if (k == QEL_K_INT)
            out += ":" + std::to_string(p->tok_int);
        else if (k == QEL_K_FLOAT)
            out += ":" + std::to_string(p->tok_float);
        else if (k == QEL_K_ERROR)
            out += ":" + std::string(qel_message ? qel_message : "");
        if (lines)
            lines->push_back(p->line);
        if (k == QEL_K_EOF || k == QEL_K_ERROR)
            break;
    }
    qel_unref(p);
    return out;
}

std::string tokens(const std::string &src, std::vector<i32> *lines = nullptr)
{
    return file_tokens(qel_new_string_file(src.data(), (u32)src.size()), lines);
}

struct lex_case {
    const char *src;
    const char *expect;
};

}  // namespace

TEST_F(script_test, token_codes)
{
    static const lex_case cases[] = {
        {"x+=1", "64:x 29093 256:1 192"},
        {"a<=>b", "64:a 29104 64:b 192"},
        {"page:=src in mask", "64:page 29113 64:src 6536 64:mask 192"},
        {"a over= b rover c plusc d", "64:a 29112 64:b 8592 64:c 8594 64:d 192"},
        {"0x1F 017 1e3 .5 e3 08 3ab", "256:31 256:15 320:1000.000000 320:0.500000 64:e3 320:8.000000 64:3ab 192"},
        {"1.5e+2 2E-1", "320:150.000000 320:0.200000 192"},
        // A decimal integer that an int cannot hold reads as the float it spells; hexadecimal and
        // octal literals keep their bits up to 32 bits and are floats beyond.  None is ever a
        // wrapped value, an error or a name; malformed numbers are errors.
        {"2147483647 2147483648 0xFFFFFFFF 4294967295",
         "256:2147483647 320:2147483648.000000 256:-1 320:4294967295.000000 192"},
        {"4294967296 0x100000000 040000000000", "320:4294967296.000000 320:4294967296.000000 320:4294967296.000000 192"},
        {"99999999999999999999999 0777777777777777777777777",
         "320:99999999999999991611392.000000 320:4722366482869645213696.000000 192"},
        {"1e+", "448:malformed number"},
        {".5e", "448:malformed number"},
        {"1.e-x", "448:malformed number"},
        {"2.5.", "320:2.500000 960 192"},
        // Octal escapes take at most three digits.
        {"\"\\1012\" '\\0'", "1152:A2 256:0 192"},
        {"a.b->c", "64:a 960 64:b 1024 64:c 192"},
        {"<<= << <= < ~~~ ~~= ~~ ~ !~ != ! ", "29099 4487 10645 10643 12700 29103 12699 12697 12698 12696 1216 192"},
        {"( ) { } [ ] ; , ? : $ @ ++ -- && ||", "576 640 704 768 832 896 128 31164 27043 24994 1600 1792 1280 1344 20896 22945 192"},
        {"\"a\\tb\\x41\\101\\cA\\e\"", "1152:a\tbAA\x01\x1b 192"},
        {"\"line\\\ncont\"", "1152:linecont 192"},
        {"'\\n' '\\'' '\\\\'", "256:10 256:39 256:92 192"},
        {"'\\\na' '\\\n'", "256:97 256:0 192"},
        {"# comment line\nx #ab+# y", "64:x 1088:ab+ 64:y 192"},
        {"a /* no // line comment */ b // c", "64:a 64:b 386 386 64:c 192"},
        {"\"unterminated", "1152:unterminated 192"},
        {"/* open", "192"},
        {"`", "448:lexical error"},
        {"\"\\q\"", "448:unknown \\ escape"},
        {"'ab'", "448:too many chars in ' ' sequence"},
        {"\"a\nb\"", "448:newline in ' ' or \"...\""},
        {"x #a\nb#", "64:x 448:newline in #...#"},
    };
    for (const lex_case &c : cases)
        EXPECT_EQ(tokens(c.src), c.expect) << c.src;
}

// Numbers read to the same bits a correctly rounded conversion gives, whatever path the lexer
// takes for their spelling (short plain decimals, more digits than a double holds exactly,
// leading zeros, a bare point, exponents); integers too wide for an int read as floats.
TEST_F(script_test, numbers_read_as_strtod_reads)
{
    const char *floats[] = {"0.1", "0.2", "0.3", "1.", ".5", "47.25", "0.1234", "00.5", "08", "12345678901234.5",
                            "1234567890123456.0", "9007199254740993.", "0.30000000000000004", "7.0000000000001",
                            "0.000000000000001", "999999999999999.", "1e-5", "2.5E3", "0.9999999999999999",
                            // 16 digits whose whole number lies above 2^53: not exact as a double
                            "994.8187476389095", "9876543210.987653", "9.007199254740993"};
    for (const char *f : floats) {
        qel_obj *file = qel_new_string_file(f, (u32)strlen(f));
        qel_parse *p = (qel_parse *)qel_new_parse(file);
        qel_unref(file);
        EXPECT_EQ(qel_tok_kind(qel_lex(p, nullptr)), QEL_K_FLOAT) << f;
        double want = strtod(f, nullptr);
        EXPECT_EQ(memcmp(&p->tok_float, &want, sizeof want), 0) << f << ": " << p->tok_float << " vs " << want;
        qel_unref(p);
    }
    static const lex_case ints[] = {
        {"0 7 007 4294967295 123456789", "256:0 256:7 256:7 320:4294967295.000000 256:123456789 192"},
        {"999999999999999 18446744073709551615", "320:999999999999999.000000 320:18446744073709551616.000000 192"},
    };
    for (const lex_case &c : ints)
        EXPECT_EQ(tokens(c.src), c.expect) << c.src;
}

namespace {

// A file handing its text to the lexer a few bytes of read-ahead at a time.
struct chunked {
    const char *text;
    u32 size, at, chunk;
    qel_window w;
};
int ck_getch(void *h)
{
    chunked *c = (chunked *)h;
    return c->at < c->size ? (u8)c->text[c->at++] : -1;
}
int ck_close(void *) { return 0; }
qel_window *ck_window(void *h) { return &((chunked *)h)->w; }
int ck_refill(void *h)
{
    chunked *c = (chunked *)h;
    if (c->at >= c->size)
        return 0;
    u32 n = std::min(c->chunk, c->size - c->at);
    c->w.start = c->w.cur = (u8 *)c->text + c->at;
    c->w.end = c->w.cur + n;
    c->at += n;
    return 1;
}
const qel_file_ops chunked_ops = {ck_getch, nullptr, nullptr, nullptr, ck_close, nullptr,
                                  nullptr,  nullptr, ck_window, ck_refill};

}  // namespace

// Words, numbers and the characters after them read alike wherever the read-ahead ends: inside
// a number, at its point, between an exponent's letter and its sign, or just before a line end.
TEST_F(script_test, words_read_alike_wherever_the_read_ahead_ends)
{
    const std::string texts[] = {"gc(0.1234, 0.5, 12.75); 2.5. 1.5e+2 2E-1 x1_y2 abc+d\n0x1F 017 08\r\n"
                                 "name.field 123456.789012 3ab 7 in= xor 99999999999",
                                 "a\n1.e-x", "b .5e"};
    for (const std::string &text : texts) {
        std::vector<i32> want_lines;
        const std::string want = tokens(text, &want_lines);
        for (u32 chunk = 1; chunk <= 9; chunk++) {
            chunked c = {text.data(), (u32)text.size(), 0, chunk, {}};
            std::vector<i32> lines;
            const std::string got = file_tokens(qel_new_file(&c, &chunked_ops, nullptr), &lines);
            qel_collect();
            EXPECT_EQ(got, want) << "read-ahead of " << chunk;
            EXPECT_EQ(lines, want_lines) << "read-ahead of " << chunk;
        }
    }
}

namespace {

const qel_file_ops bytewise_ops = {ck_getch, nullptr, nullptr, nullptr, ck_close, nullptr,
                                   nullptr,  nullptr, nullptr,  nullptr};

}  // namespace

namespace {

// Each token's kind, value bits and line, read from a string file (whole read-ahead) or
// through ops (a call per byte).
std::vector<std::string> token_bits(const std::string &text, const qel_file_ops *ops)
{
    chunked c = {text.data(), (u32)text.size(), 0, 0, {}};
    qel_obj *f = ops ? qel_new_file(&c, ops, nullptr) : qel_new_string_file(text.data(), (u32)text.size());
    qel_parse *p = (qel_parse *)qel_new_parse(f);
    qel_unref(f);
    std::vector<std::string> out;
    for (int n = 0; n < 64; n++) {
        i32 t = qel_lex(p, nullptr);
        u64 bits;
        memcpy(&bits, &p->tok_float, sizeof bits);
        i32 k = qel_tok_kind(t);
        std::string v = k == QEL_K_FLOAT ? std::to_string(bits) + "/" + std::to_string(p->tok_int)
                        : k == QEL_K_INT ? std::to_string(p->tok_int)
                                         : "";
        out.push_back(std::to_string(t) + ":" + v + "@" + std::to_string(p->line));
        if (k == QEL_K_EOF || k == QEL_K_ERROR)
            break;
    }
    qel_unref(p);
    qel_collect();
    return out;
}

}  // namespace

// Plain decimals taken straight from the read-ahead (digits with a ".", at most 15 digits, then
// a byte that ends the number) read as the general reader reads them: the same tokens, value
// bits and lines, for each spelling before each kind of byte that ends or continues a number.
TEST_F(script_test, quick_decimals_read_as_the_general_reader_reads_them)
{
    const char *numbers[] = {"147.6037", "0.5000", "1.", "00.5", "0.1", "999999999999999.", "12345678901234.5",
                             "1234567890123456.0", "7.0000000000001", "2.5.", "1.e5", "1.5e+2", "3.x", "4.2_",
                             "0.30000000000000004", "994.8187476389095", "08.25", "0", "17"};
    const char *after[] = {",", ")", " ", ";", "\n", "\r\n", "+1", "-1", "*", "/* c */", ".", "e", "#x#"};
    for (const char *n : numbers)
        for (const char *a : after) {
            const std::string text = std::string("x(") + n + a + "y";
            EXPECT_EQ(token_bits(text, nullptr), token_bits(text, &bytewise_ops)) << text;
        }
    // The quick path's floats are the bits strtod gives.
    const std::vector<std::string> got = token_bits("147.6037,0.5000)", nullptr);
    ASSERT_EQ(got.size(), 5u);
    const char *spelt[] = {"147.6037", "0.5000"};
    for (u32 i = 0; i < 2; i++) {
        double want = strtod(spelt[i], nullptr);
        u64 bits;
        memcpy(&bits, &want, sizeof bits);
        EXPECT_EQ(got[2 * i], std::to_string(qel_tok(QEL_K_FLOAT)) + ":" + std::to_string(bits) + "/0@1") << spelt[i];
    }
}

// Blanks, comments, line ends and operators read alike wherever the read-ahead ends and with no
// read-ahead at all (a call per byte): comments holding line ends of each kind, comments cut by
// the read-ahead's end, a "#" line after a comment, operators that grow ("<<=", "~~~", "+=")
// next to the read-ahead's end, and a CR LF split across two read-aheads.
TEST_F(script_test, blanks_comments_and_operators_read_alike_wherever_the_read_ahead_ends)
{
    const std::string texts[] = {
        "x = 12345 + y * 3;    /* the next value of x */\nx = 1;\t/**/ /*/ still */ y\f\v<<= z\n",
        "a /* one\ntwo\r\nthree\rfour */ b\n#c /* not */\nd /*\n*/\n#e\nf",
        "p ~~~ q ~~= r += s ++ t -- u -> v\r\n\r\n#w\r\nx /* \r */ y /* \n\n */\r\n# z\n1",
        "m\r/* c */\nn\r\n/* d */#e#\n   # not a comment line\n",
        "/* open to the end \n of the text",
    };
    for (const std::string &text : texts) {
        std::vector<i32> want_lines;
        chunked whole = {text.data(), (u32)text.size(), 0, 0, {}};
        const std::string want = file_tokens(qel_new_file(&whole, &bytewise_ops, nullptr), &want_lines);
        std::vector<i32> lines;
        EXPECT_EQ(tokens(text, &lines), want) << text;
        EXPECT_EQ(lines, want_lines) << text;
        for (u32 chunk = 1; chunk <= 12; chunk++) {
            chunked c = {text.data(), (u32)text.size(), 0, chunk, {}};
            lines.clear();
            const std::string got = file_tokens(qel_new_file(&c, &chunked_ops, nullptr), &lines);
            qel_collect();
            EXPECT_EQ(got, want) << "read-ahead of " << chunk << ": " << text;
            EXPECT_EQ(lines, want_lines) << "read-ahead of " << chunk << ": " << text;
        }
    }
}

TEST_F(script_test, line_ends_fold_alike)
{
    const char *forms[] = {"a\nb\n#c\nd\n\ne", "a\rb\r#c\rd\r\re", "a\r\nb\r\n#c\r\nd\r\n\r\ne"};
    std::vector<i32> want_lines;
    std::string want = tokens(forms[0], &want_lines);
    EXPECT_EQ(want, "64:a 64:b 64:d 64:e 192");
    for (const char *f : forms) {
        std::vector<i32> lines;
        EXPECT_EQ(tokens(f, &lines), want) << f;
        EXPECT_EQ(lines, want_lines) << f;
    }
    EXPECT_EQ(want_lines, (std::vector<i32>{1, 2, 4, 6, 6}));
}

// f(1, 2) compiles to 2, 1, f, call 2, pop: the first argument lies nearest the function.
TEST_F(script_test, call_code_order)
{
    qel_obj *f = qel_new_string_file("f(1, 2);", 8);
    qel_parse *p = (qel_parse *)qel_new_parse(f);
    qel_obj *code = nullptr;
    int done = 0;
    ASSERT_EQ(qel_parse_step_code(p, &code, &done), qel_rc::ok);
    ASSERT_TRUE(code);
    std::string dump;
    qel_array *a = (qel_array *)code;
    for (u32 i = 0; i < a->len; i++) {
        qel_obj *o = a->elems[i];
        char b[32];
        if (o->tcode == QEL_T_SRC)
            continue;
        if (o->tcode == QEL_T_OP)
            snprintf(b, sizeof b, "op%d/%d", ((qel_op *)o)->kind, ((qel_op *)o)->operand);
        else
            qel_objname(b, o);
        dump += std::string(dump.empty() ? "" : " ") + b;
    }
    EXPECT_EQ(dump, "2 1 \"f\" op1/2 op0/0");
    EXPECT_EQ(a->elems[a->len - 1], qel_static_ops[QO_POP]);
    qel_unref(code);
    qel_unref(p);
    qel_unref(f);
}

// x++ and ++x as statements compile alike; a statement's && leaves nothing behind.
TEST_F(script_test, statement_forms_compile_alike)
{
    auto code_of = [](const char *src) {
        qel_obj *f = qel_new_string_file(src, (u32)strlen(src));
        qel_parse *p = (qel_parse *)qel_new_parse(f);
        qel_obj *code = nullptr;
        int done = 0;
        EXPECT_EQ(qel_parse_step_code(p, &code, &done), qel_rc::ok);
        std::vector<std::string> items;  // operators by kind and operand, other items by name
        qel_array *a = (qel_array *)code;
        for (u32 i = 0; a && i < a->len; i++) {
            qel_obj *o = a->elems[i];
            char b[48];
            if (o->tcode == QEL_T_SRC)
                continue;
            if (o->tcode == QEL_T_OP)
                snprintf(b, sizeof b, "op%d/%d/%p", ((qel_op *)o)->kind, ((qel_op *)o)->operand,
                         (void *)((qel_op *)o)->fn);
            else
                qel_objname(b, o);
            items.push_back(b);
        }
        qel_unref(code);
        qel_unref(p);
        qel_unref(f);
        return items;
    };
    EXPECT_EQ(code_of("x++;"), code_of("++x;"));
    EXPECT_EQ(code_of("x--;"), code_of("--x;"));
    std::vector<std::string> and_code = code_of("a && b;");
    ASSERT_EQ(and_code.size(), 4u);  // a, the right-hand array, andand, pop
    EXPECT_EQ(and_code.back(), code_of("f();").back());
}

TEST_F(script_test, error_where_forms)
{
    struct {
        i32 line;
        const char *file, *msg, *expect;
    } cases[] = {
        {3, "a.pf", "bad", "a.pf, 3: bad"}, {3, nullptr, "bad", "3: bad"}, {0, "a.pf", "bad", "a.pf: bad"},
        {0, nullptr, "bad", "bad"},         {3, "", "bad", "3: bad"},      {5, "a.pf", "b.pf, 2: bad", "b.pf, 2: bad"},
        {5, nullptr, "x: y", "5: x: y"},
    };
    for (auto &c : cases) {
        qel_fail("%s", c.msg);
        qel_error_where(c.line, c.file);
        EXPECT_STREQ(qel_message, c.expect);
    }
}

namespace {

// The code of every statement of a file, compiled one at a time as the evaluator asks for them:
// source markers with their line, operators by kind, operand and function, other items by name;
// "|" after each statement, and "!" with the message when one fails.
std::string statements_code(qel_obj *f)
{
    qel_parse *p = (qel_parse *)qel_new_parse(f);
    qel_unref(f);
    std::string out;
    for (int n = 0; n < 64; n++) {
        qel_obj *code = nullptr;
        int done = 0;
        if (qel_parse_step_code(p, &code, &done) != qel_rc::ok) {
            out += "! " + std::string(qel_message ? qel_message : "");
            break;
        }
        if (done)
            break;
        qel_array *a = (qel_array *)code;
        for (u32 i = 0; i < a->len; i++) {
            qel_obj *o = a->elems[i];
            char b[64];
            if (o->tcode == QEL_T_SRC)
                snprintf(b, sizeof b, "src%d", ((qel_src *)o)->line);
            else if (o->tcode == QEL_T_OP)
                snprintf(b, sizeof b, "op%d/%d/%p", ((qel_op *)o)->kind, ((qel_op *)o)->operand,
                         (void *)((qel_op *)o)->fn);
            else
                qel_objname(b, o);
            out += std::string(b) + " ";
        }
        out += "| ";
        qel_unref(code);
    }
    qel_clear_message();
    qel_unref(p);
    return out;
}

// The statements' code from a whole read-ahead and from read-aheads cut every 1 to 12 bytes is
// the code the tree compiler gives when the text comes a byte at a time.
void expect_code_as_read_bytewise(const std::string &text)
{
    chunked whole = {text.data(), (u32)text.size(), 0, 0, {}};
    const std::string want = statements_code(qel_new_file(&whole, &bytewise_ops, nullptr));
    EXPECT_EQ(statements_code(qel_new_string_file(text.data(), (u32)text.size())), want) << text;
    for (u32 chunk = 1; chunk <= 12; chunk++) {
        chunked c = {text.data(), (u32)text.size(), 0, chunk, {}};
        EXPECT_EQ(statements_code(qel_new_file(&c, &chunked_ops, nullptr)), want)
            << "read-ahead of " << chunk << ": " << text;
        qel_collect();
    }
}

}  // namespace

// Assignments of variables and integers joined by arithmetic, which are compiled straight from
// the read-ahead, give the code, the line markers and the messages that the tree compiler gives
// when the text comes a byte at a time or in read-aheads cut anywhere; so do the statements that
// only look like them (other operators, literals, comments, line ends, keywords and compositing
// words in their place, no ";" before the end) and the statements after them.
TEST_F(script_test, plain_assignments_compile_as_the_tree_compiler_compiles_them)
{
    std::string long_sum = "x = a";
    for (int i = 0; i < 40; i++)
        long_sum += " + a";
    const std::string texts[] = {
        "static x, y;\nx = 12345 + y * 3;    /* the next value of x */\nx = 12345 + y * 3;\n",
        "a=b-c-d;b = a*b/c%d+e-f*g;\tc = 7 ;d =x1_y2;_e = _f % 3 % g * 4 - 5 / h;",
        "x = 2 + 3 * 4 - 10 / 2 % 3 - y; x = 4294967295 * 1;" + long_sum + ";",
        "x = -y; x = y - -3; x = y->z; x = y -= 2; x = y == 3; x == 3; x = y++; x = --y;",
        "x = NULL + 1; NULL = 1; x = elsewhere + NULLS + ifs; else = onerror;",
        "x = 0 + 08 + 017 + 0x1F + 1.5 + 1e3 + .5; x = y /* c */ + 1; x = y\n + 1;\nx = y\r\n;",
        "x = a(1) + b[2] + c.d; x = 'a' + \"s\" + #re#; x = y <<= z; x := y; x = y over z;",
        "x = y in z;", "x = in + 1;", "if = 2;", "auto = 1;", "x = 4294967296 + 1;",
        "x = 12345678901;", "x = y +;", "x = y;z", "x = y", "x = y + 3", "x = y ;# pattern\n",
        "x = a /* open", "x = 1 + 2;\n#data\nx = 3;",
    };
    for (const std::string &text : texts)
        expect_code_as_read_bytewise(text);
    // Equal operators group to the left, "*" "/" "%" bind before "+" "-".
    EXPECT_EQ(run("static x, y = 2; x = 2 + 3 * 4 - 10 / 2 % 3 - y; print(x);"
                  "x = 100 - 10 - 1 * 2 * 3 + 7 % 4; print(x); x = 20 / 2 / 5; print(x);"),
              "10;87;2;");
}

// Calls whose arguments are variables, integers, plain decimals and such calls, and assignments
// ("=" or ":=") of such calls or (":=") variables, which are compiled straight from the
// read-ahead, give the code, line markers and messages of the tree compiler; so do the statements
// that only look like them (signs, strings, operators, comments and line ends among the
// arguments, keywords, NULL and compositing words in a name's place, calls nested too deeply, a
// definition's "{" or no ";" after them), with the arguments' values in their order.
TEST_F(script_test, plain_calls_compile_as_the_tree_compiler_compiles_them)
{
    std::string many = "f(1";
    for (int i = 2; i <= 40; i++)
        many += ", " + std::to_string(i);
    const std::string texts[] = {
        "static x;\nf(146.3966, 80.8905, x, 7);\tg( ) ;\n  h ( 0.5 ,2.25,_y1 );\nf();f(x);",
        "f(1.5, -2); f(+1); f(g()); f(x + 1); f(\"s\"); f('c'); f(x[1]); f(x.y); f(1e3, .5, 08, 0);",
        "f(1, /* c */ 2); f(1,\n2); f(1, 2)\n; f(1, 2) /* c */ ;f(1 2); f(1,); f(,1); f(1;",
        "if(1); while(0); NULL(1); f(NULL); f(in); in(1); f(1, 2) {} f(2147483648); f(12345678901);",
        "f(1.2345678901234567); f(3.); f(1, 2)", "f(1, 2", many + ");", many + ", 41);",
        "x = f(1); f(1) + 1; f(1)(2); f(1)[0]; f(x++); a.f(1);",
        "f(g(1, h(2.5, x)), 3, k()); f(g (1)); f(g(h(i(j(k(l(m(n(o(p(1))))))))))); f(g(1) + 2);",
        "page := d(p()); page := g; q = p(); g = d(f(1, 0.5)); x := 3; x := y + 1; x = f(1) + 2;",
        "x := f(\"in\"); x := f(1) {} x =: y; x := = y; x :== y; x = f(1)\n; x := y\n;",
    };
    for (const std::string &text : texts)
        expect_code_as_read_bytewise(text);
    EXPECT_EQ(run("static f(a, b, c) { print(a, b, c); } static x = 4; f(1.5, x, 12); f(0.25,3 , x);"),
              "1.5 4 12;0.25 3 4;");
}
