// Text builtins: regular-expression substitution, tokenising input, string and memory files,
// formatted output, and the file builtins of the global scope.
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "pfvra/general/lib_pool.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_regex.h"
#include "pfvra/qel/qel_strfile.h"

namespace {

// ---- regular expressions

// The compiled program of a regexp or string pattern; *held keeps a compiled string alive.
qel_regprog *pattern_of(qel_obj *o, qel_obj **held)
{
    *held = nullptr;
    // A regexp object already owns its program, so held stays null and the result is only borrowed
    // from o. For a string, the program belongs to the regexp compiled below, and the caller must
    // unref held once matching is done.
    if (o->tcode == QEL_T_REGEXP)
        return ((qel_regexp *)o)->prog;
    qel_string *s = qel_as_string(o);
    if (!s)
        return nullptr;
    *held = qel_new_regexp(s->text);
    return *held ? ((qel_regexp *)*held)->prog : nullptr;
}

}  // namespace

qel_rc qel_bi_regexp(qel_obj **args, int argc, qel_func *self)
{
    const char *p;
    if (qel_typecheck(args, argc, self, "s", &p) != qel_rc::ok)
        return qel_rc::fail;
    return qel_ret_with_decref(qel_new_regexp(p));
}

// sub (word2 0) and gsub (word2 1).
qel_rc qel_bi_sub(qel_obj **args, int argc, qel_func *self)
{
    const char *text, *rep;
    qel_obj *pat;
    if (qel_typecheck(args, argc, self, "sos", &text, &pat, &rep) != qel_rc::ok)
        return qel_rc::fail;
    if (pat->tcode != QEL_T_REGEXP && !qel_as_string(pat))
        return qel_argerror(args, 1, self);
    qel_obj *held;
    // From here on, each way out has to unref held. It is null when the script passed a ready
    // regexp.
    qel_regprog *prog = pattern_of(pat, &held);
    if (!prog)
        return qel_rc::fail;
    bool global = self->word2 != nullptr;
    std::string s(text, qel_as_string(args[0])->len);
    size_t offset = 0;
    bool changed = false;
    // Each pass replaces one match in s and moves offset past the replacement, so inserted text is
    // not searched again. With gsub, "aaa", pattern "a" and replacement "aa", s becomes "aaaa"
    // (offset 2), "aaaaa" (offset 4) and "aaaaaa" (offset 6), where the empty tail has no match
    // and the loop ends.
    for (;;) {
        if (offset > s.size())
            break;
        int m = qel_regexec(prog, s.c_str() + offset);
        if (m < 0) {
            qel_unref(held);
            return qel_rc::fail;
        }
        // An empty match ends the loop just as no match does. With an empty replacement it would
        // leave offset where it was, and the loop would find the same spot for ever.
        if (m == 0 || prog->endp[0] == prog->startp[0])
            break;
        const char *base = s.c_str();
        // The match pointers lead into the buffer of s. They and base hold only until s is
        // assigned below, so the replacement is built completely in r first.
        size_t ms = (size_t)(prog->startp[0] - base), me = (size_t)(prog->endp[0] - base);
        std::string r;
        for (const char *c = rep; *c; c++) {
            // A backslash that is the last character of rep is copied as it stands. This test also
            // guarantees that the step to the next character below does not pass the terminator.
            if (*c != '\\' || !c[1]) {
                r += *c;
                continue;
            }
            char n = *++c;
            if (n == '&' || n == '0') {
                r.append(base + ms, me - ms);
            } else if (n >= '1' && n <= '9') {
                int g = n - '0';
                // A group that took no part in the match has null pointers and adds nothing.
                if (prog->startp[g] && prog->endp[g])
                    r.append(prog->startp[g], (size_t)(prog->endp[g] - prog->startp[g]));
            } else if (n == '\\') {
                r += '\\';
            } else {
                // An unknown escape keeps its backslash: "\q" gives the two characters "\q".
                r += '\\';
                r += n;
            }
        }
        s = s.substr(0, ms) + r + s.substr(me);
        offset = ms + r.size();
        changed = true;
        if (!global)
            break;
        // A global substitution can grow the text on each pass, so the size is checked inside the
        // loop and not just at the end.
        if (s.size() > (size_t)QEL_MAX_ELEMS * 16) {
            qel_unref(held);
            return qel_no_memory();
        }
    }
    qel_unref(held);
    // With nothing replaced, the script gets its own string object back instead of a copy.
    if (!changed)
        return qel_ret_no_decref(args[0]);
    return qel_str_ret(s.data(), (u32)s.size());
}

// ---- input

namespace {

// The source of gettoken(s): a file argument, a string read through a temporary string file,
// or "stdin".  *held keeps a temporary file; null with the message set on failure.
qel_file *token_source(qel_obj **args, int argc, qel_func *self, qel_obj **held)
{
    *held = nullptr;
    if (!argc)
        return qel_need_stdin();
    if (qel_string *s = qel_as_string(args[0])) {
        *held = qel_new_string_file(s->text, s->len);
        // If the string file could not be made, held is null and so is the result, which the
        // callers treat as failure.
        return (qel_file *)*held;
    }
    qel_file *f = qel_as_file(args[0]);
    if (!f) {
        qel_argerror(args, 0, self);
        return nullptr;
    }
    // On a file object this flag means closed; bi_close sets it.
    if (f->flags & QEL_F_TYPE) {
        qel_fail("attempt to use closed file");
        return nullptr;
    }
    return f;
}

}  // namespace

// Skips leading delimiters, then collects characters up to the next delimiter or the end of the
// file. A token is therefore never empty, and null means that only delimiters were left.
qel_rc qel_bi_gettoken(qel_obj **args, int argc, qel_func *self)
{
    if (argc > 2)
        return qel_argcount(argc, self, 2);
    const char *delims = " \t\n";
    if (argc == 2) {
        if (!qel_as_string(args[1]))
            return qel_argerror(args, 1, self);
        delims = qel_as_string(args[1])->text;
    }
    qel_obj *held;
    qel_file *f = token_source(args, argc, self, &held);
    if (!f)
        return qel_rc::fail;
    int c;
    // The test of c is needed because strchr also finds the terminating NUL of delims. Without it,
    // a NUL byte in the input would count as a delimiter.
    while ((c = f->ops->getch(f->handle)) != EOF && c && strchr(delims, c))
        ;
    if (c == EOF) {
        qel_unref(held);
        return qel_ret_no_decref(qel_null);
    }
    std::string t;
    // The first character of the token was already read by the loop above, so it is added before
    // the next one is fetched.
    while (c != EOF && !(c && strchr(delims, c))) {
        t += (char)c;
        c = f->ops->getch(f->handle);
    }
    // The delimiter goes back to the file so that the next reader sees it. After "ab\ncd" yields
    // "ab", a following getline on the same file reads the rest of that line, which is empty. This
    // must happen before held is released, because f may be that temporary file.
    if (c != EOF)
        f->ops->ungetch(c, f->handle);
    qel_unref(held);
    return qel_str_ret(t.data(), (u32)t.size());
}

// Reads one line, up to a terminator or the end of the file, and returns its tokens as an array.
// With a string of separators, a run of them counts as one; with a single integer separator, each
// gap between two of them is a token, even an empty one.
qel_rc qel_bi_gettokens(qel_obj **args, int argc, qel_func *self)
{
    if (argc > 4)
        return qel_argcount(argc, self, 3);
    std::string seps = " \t", terms = "\n", delims;
    int sep_char = -1;  // int mode: a single separator, empty tokens kept
    if (argc >= 2) {
        // Only the low byte is kept, so that the value can equal what getch returns for a
        // character.
        if (qel_int *i = qel_as_int(args[1]))
            sep_char = i->value & 0xFF;
        else if (qel_string *s = qel_as_string(args[1]))
            seps.assign(s->text, s->len);
        else
            return qel_argerror(args, 1, self);
    }
    if (argc >= 3 && !qel_as_string(args[2]))
        return qel_argerror(args, 2, self);
    if (argc == 4) {
        if (!qel_as_string(args[3]))
            return qel_argerror(args, 3, self);
        terms.assign(qel_as_string(args[2])->text, qel_as_string(args[2])->len);
        delims.assign(qel_as_string(args[3])->text, qel_as_string(args[3])->len);
    }
    qel_obj *held;
    qel_file *f = token_source(args, argc, self, &held);
    if (!f)
        return qel_rc::fail;
    qel_obj *r = qel_new_array();
    if (!r) {
        qel_unref(held);
        return qel_rc::fail;
    }
    // The result now holds the array, so r stays usable after the unref, and the error returns
    // below have nothing to free.
    qel_result(r);
    qel_unref(r);
    std::string tok;
    bool in_tok = false, at_start = true, prev_sep = false;
    qel_rc rc = qel_rc::ok;
    // A failure here is only noted in rc. The loop reads on, and rc is looked at once the input is
    // finished.
    auto emit = [&](const char *t, size_t n) {
        qel_obj *s = qel_new_string(t, (u32)n);
        if (!s || qel_array_push((qel_array *)r, s) != qel_rc::ok)
            rc = qel_rc::fail;
        qel_unref(s);
    };
    // Does nothing but reset when no token is open, which is how a run of separators collapses
    // when they come from a string.
    auto end_token = [&]() {
        if (in_tok)
            emit(tok.data(), tok.size());
        tok.clear();
        in_tok = false;
    };
    bool at_end = false;
    for (;;) {
        int c = f->ops->getch(f->handle);
        if (c == EOF) {
            end_token();
            at_end = true;
            break;
        }
        // In string mode a NUL byte is never a separator. In integer mode it is one if the script
        // passed 0.
        bool is_sep = sep_char >= 0 ? c == sep_char : (c && seps.find((char)c) != std::string::npos);
        // Terminators are tested first, so a character that is both terminator and separator ends
        // the line.
        if (c && terms.find((char)c) != std::string::npos) {
            // In integer mode a separator directly before the terminator leaves an empty last
            // token. With ',' the line ",a,\n" gives "", "a", "": the first from the start of the
            // line, the last from here.
            if (sep_char >= 0 && prev_sep && !in_tok)
                emit("", 0);
            end_token();
            break;
        }
        if (is_sep) {
            // A separator at the start of the line, or right after another one, encloses an empty
            // token. With ',' the line "a,,b\n" gives "a", "", "b".
            if (sep_char >= 0 && !in_tok && (at_start || prev_sep))
                emit("", 0);
            end_token();
            prev_sep = true;
        } else if (c && delims.find((char)c) != std::string::npos) {
            // A delimiter closes the open token and then becomes a token of its own. With "=" as
            // delimiter, "x=1" gives "x", "=", "1".
            end_token();
            char d = (char)c;
            emit(&d, 1);
            prev_sep = false;
        } else {
            tok += (char)c;
            in_tok = true;
            prev_sep = false;
            if (tok.size() > (size_t)QEL_MAX_ELEMS * 16) {
                rc = qel_no_memory();
                break;
            }
        }
        at_start = false;
    }
    qel_unref(held);
    if (rc != qel_rc::ok)
        return rc;
    // Null is returned only when the file ended and no token was found. An empty line that did
    // have its terminator gives an empty array, so a script reading in a loop can tell the two
    // apart.
    if (at_end && !((qel_array *)r)->len)
        return qel_ret_no_decref(qel_null);
    return qel_rc::ok;
}

namespace {

bool read_mode(const char *m) { return !strcmp(m, "r") || !strcmp(m, "rb"); }

}  // namespace

qel_rc qel_bi_sopen(qel_obj **args, int argc, qel_func *self)
{
    const char *t, *mode = "r";
    if ((argc == 2 ? qel_typecheck(args, argc, self, "ss", &t, &mode) : qel_typecheck(args, argc, self, "s", &t)) !=
        qel_rc::ok)
        return qel_rc::fail;
    if (!read_mode(mode))
        return qel_fail("bad open mode for sopen");
    // The length comes from the string object and not from the terminator, so text after an
    // embedded NUL is readable too.
    return qel_ret_with_decref(qel_new_string_file(t, qel_as_string(args[0])->len));
}

qel_rc qel_bi_mopen(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    const char *mode = "r";
    if ((argc == 2 ? qel_typecheck(args, argc, self, "os", &o, &mode) : qel_typecheck(args, argc, self, "o", &o)) !=
        qel_rc::ok)
        return qel_rc::fail;
    qel_mem *m = qel_as_mem(o);
    if (!m)
        return qel_argerror(args, 0, self);
    // The length counts elements of the access size, so it equals the number of bytes only when
    // that size is 1.
    if (m->access != 1)
        return qel_fail("memory object must have access size of 1 to be opened");
    if (!read_mode(mode))
        return qel_fail("bad open mode for mopen");
    return qel_ret_with_decref(qel_new_string_file(m->base, m->length));
}

// ---- formatted output

namespace {

constexpr long MAX_FIELD = 1 << 20;  // widest field or precision a conversion may ask for
// A conversion is flags, width, precision and length letters, then one of "diouxXfeEgGcs%";
// anything else ("%n", "%p", a conversion that runs on) is refused with this message, so no
// conversion but these reaches the C library.  Its text, from the "%" to the letter, is at most
// MAX_SPEC characters past the "%".
constexpr const char *TOO_LONG = "printf-conversion specification too long";
constexpr long MAX_SPEC = 60;
constexpr char FLAGS[] = "-+ #0";

// The C format handed to the C library: "%", each flag given (once: a repeated flag means
// nothing more), the width and precision in decimal, the conversion letter.  Its size follows
// from the bounds above, whatever the script wrote: a flag may be written many times and a "*"
// stands for a number of up to seven digits.
constexpr size_t MAX_DIGITS = 7;
static_assert(MAX_FIELD < 10000000, "a field fits MAX_DIGITS digits");
// The sum is 1 for "%", 5 flags, 7 digits of width, the point, 7 digits of precision, the letter
// and the NUL: 23. The longest format, such as "%-+ #01048576.1048576d", takes 22 characters and
// the NUL.
constexpr size_t CFMT_SIZE = 1 + (sizeof FLAGS - 1) + MAX_DIGITS + 1 + MAX_DIGITS + 1 + 1;

// A negative width or precision means that none was given. The caller must have checked both
// against MAX_FIELD, or the digits would not fit. Flags "-" and "0" (bits 0 and 4, flagset 17),
// width 8, precision 3 and 'd' give "%-08.3d".
void build_cfmt(char (&cfmt)[CFMT_SIZE], unsigned flagset, long width, long prec, char conv)
{
    size_t n = 0;
    cfmt[n++] = '%';
    for (unsigned i = 0; i < sizeof FLAGS - 1; i++)
        if (flagset & (1u << i))
            cfmt[n++] = FLAGS[i];
    if (width >= 0)
        n += (size_t)snprintf(cfmt + n, CFMT_SIZE - n, "%ld", width);
    if (prec >= 0)
        n += (size_t)snprintf(cfmt + n, CFMT_SIZE - n, ".%ld", prec);
    cfmt[n++] = conv;
    cfmt[n] = 0;
    assert(n < CFMT_SIZE);
}

// The flag f must be one of the characters in FLAGS, as its position there is its bit number.
bool has_flag(unsigned flagset, char f) { return flagset & (1u << (strchr(FLAGS, f) - FLAGS)); }

// Appends v in decimal, as "%d" writes it.
void append_decimal(std::string &out, i32 v)
{
    // The digits are written from the end of the buffer towards the front. The longest result,
    // "-2147483648", takes 11 characters, and no NUL is stored.
    char buf[12], *e = buf + sizeof buf, *d = e;
    // The negation is done unsigned, because the lowest i32 has no positive counterpart:
    // -2147483648 becomes 2147483648 here without overflow.
    u32 u = v < 0 ? 0u - (u32)v : (u32)v;
    do {
        *--d = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        *--d = '-';
    out.append(d, (size_t)(e - d));
}

// A conversion as the script wrote it, from its "%" to its letter (cut short after MAX_SPEC
// characters), for messages.
std::string spec_text(const char *start, const char *end)
{
    // Scans again from the "%", because callers use it while still in the middle of parsing a
    // conversion. The length includes the letter if one was reached: "%*d items" gives "%*d".
    const char *p = start + 1;
    while (p < end && *p && !strchr("diouxXfeEgGcs%", *p) && p - start <= MAX_SPEC)
        p++;
    return std::string(start, (size_t)(p < end && *p ? p + 1 - start : p - start));
}

// A conversion given an argument it cannot write: the message names the builtin the script
// called, the conversion as written, what it wants and what it was given.
qel_rc wrong_arg(const char *who, const std::string &conversion, const char *wants, const qel_obj *a)
{
    char buf[32];
    const char *name = qel_objname(buf, a);
    const char *kind = "";
    if (a && a->tcode == QEL_T_STRING)
        kind = "the string ";
    else if (a && (a->tcode == QEL_T_INT || a->tcode == QEL_T_FLOAT))
        kind = "the number ";
    return qel_fail("%s: \"%s\" wants %s, but was given %s%s", who, conversion.c_str(), wants, kind, name);
}

// A conversion past the last argument.
qel_rc no_arg(const char *who, const std::string &conversion, int given)
{
    return qel_fail("%s: \"%s\" has no argument: the format wants more values than the %d given", who,
                    conversion.c_str(), given);
}

// Formats args[first..] by fmt into out for the builtin self; the message is set on failure.
qel_rc format(std::string &out, const char *fmt, u32 fmt_len, qel_obj **args, int argc, int first, qel_func *self)
{
    const char *who = self && self->bname ? self->bname : "printf";
    int next = first;
    // Hands out the arguments in order, and null once they are used up. A "*" takes its argument
    // before the value it applies to.
    auto arg = [&]() -> qel_obj * { return next < argc ? args[next++] : nullptr; };
    const char *end = fmt + fmt_len;
    for (const char *p = fmt; p < end; p++) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const char *start = p++;
        // A bare "%d", "%i" or "%s" (no flags, width or precision) is written here: it is the
        // common case (names made from numbers), and going through the C library costs several
        // calls per conversion.  The results are those the C library gives.
        if (p < end && (*p == 'd' || *p == 'i' || *p == 's') && next < argc) {
            // The argument is only looked at here; next moves on once its type is known to fit.
            // Otherwise the general path below takes the same argument and either formats it, as
            // with a memory object for "%s", or reports the error.
            qel_obj *a = args[next];
            if (a && (*p == 's' ? a->tcode == QEL_T_STRING : a->tcode == QEL_T_INT || a->tcode == QEL_T_FLOAT)) {
                next++;
                if (*p == 's') {
                    const qel_string *s = (const qel_string *)a;
                    out.append(s->text, strnlen(s->text, s->len));  // as %s: up to the first NUL
                } else {
                    append_decimal(out, a->tcode == QEL_T_INT ? ((qel_int *)a)->value
                                                              : qel_trunc_int(((qel_float *)a)->value));
                }
                // The limit is tested after a conversion, so that a long format with many large
                // arguments stops early.
                if (out.size() > (size_t)QEL_MAX_ELEMS * 16)
                    return qel_no_memory();
                continue;
            }
        }
        unsigned flagset = 0;
        // The test of *p keeps a NUL from matching the terminator of FLAGS. A leading zero is
        // taken here as a flag, so "%05d" has flag "0" and width 5.
        for (const char *f; p < end && *p && (f = strchr(FLAGS, *p)); p++) {
            if (p - start > MAX_SPEC)
                return qel_fail("%s", TOO_LONG);
            flagset |= 1u << (f - FLAGS);
        }
        long width = -1, prec = -1;
        int stars = 0;
        // Reads a "*" or a decimal number into v, and leaves v alone if neither is there. So the
        // width stays -1 when absent, and the precision of "%.f" stays at the 0 set before the
        // call. A value from "*" is not bounded here; the check after the length letters does
        // that.
        auto number = [&](long *v) -> qel_rc {
            if (p < end && *p == '*') {
                p++;
                if (++stars > 2)
                    return qel_fail("%s", TOO_LONG);
                qel_obj *a = arg();
                if (!a)
                    return no_arg(who, spec_text(start, end), argc - first);
                if (!qel_as_int(a))
                    return wrong_arg(who, spec_text(start, end), "a whole number for its \"*\"", a);
                *v = qel_as_int(a)->value;
                return qel_rc::ok;
            }
            if (p < end && *p >= '0' && *p <= '9') {
                long v0 = 0;
                while (p < end && *p >= '0' && *p <= '9') {
                    v0 = v0 * 10 + (*p++ - '0');
                    if (v0 > MAX_FIELD || p - start > MAX_SPEC)
                        return qel_fail("%s", TOO_LONG);
                }
                *v = v0;
            }
            return qel_rc::ok;
        };
        if (number(&width) != qel_rc::ok)
            return qel_rc::fail;
        // For example, "%*d" with -8 becomes width 8 with the "-" flag, which is bit 0. The sign
        // is turned before the upper bound is checked, so that a large negative width is refused
        // as well.
        if (width < 0 && width != -1) {  // a negative "*" width means left-justified
            flagset |= 1u;
            width = -width;
        }
        if (p < end && *p == '.') {
            p++;
            prec = 0;
            if (number(&prec) != qel_rc::ok)
                return qel_rc::fail;
            // As in C, a negative precision from "*" counts as none given.
            if (prec < 0)
                prec = -1;
        }
        // Length letters are accepted but dropped, since the values passed on below are always
        // int, unsigned or double. "%ld" is formatted as "%d".
        while (p < end && (*p == 'l' || *p == 'h' || *p == 'L') && p - start <= MAX_SPEC)
            p++;
        // The test of *p is needed because strchr would find the terminator for a NUL. A format
        // that ends inside a conversion, such as a lone "%" at its end, is refused here too.
        if (p >= end || !*p || !strchr("diouxXfeEgGcs%", *p) || p - start > MAX_SPEC || width > MAX_FIELD ||
            prec > MAX_FIELD)
            return qel_fail("%s", TOO_LONG);
        char conv = *p;
        if (conv == '%') {
            out += '%';
            continue;
        }
        char cfmt[CFMT_SIZE];
        build_cfmt(cfmt, flagset, width, prec, conv);
        qel_obj *a = arg();
        if (!a)
            return no_arg(who, std::string(start, (size_t)(p + 1 - start)), argc - first);
        const std::string cs(start, (size_t)(p + 1 - start));
        std::string piece;
        // Formats twice: first to learn the length, then into out, which is grown by one more byte
        // for the NUL that snprintf writes and cut back afterwards. With out "ab" and "%5d" of 42,
        // n is 5, out grows to 8 and ends at 7. The type of v must suit the conversion letter in
        // f.
        auto put = [&](const char *f, auto v) {
            int n = snprintf(nullptr, 0, f, v);
            if (n < 0)
                return;
            size_t at = out.size();
            out.resize(at + (size_t)n + 1);
            snprintf(&out[at], (size_t)n + 1, f, v);
            out.resize(at + (size_t)n);
        };
        qel_mem *m = qel_as_mem(a);
        if (strchr("diouxXc", conv)) {
            // A memory object is dumped as two hex digits per byte, in memory order whatever its
            // access size. Here the flags have their own meaning: " " puts a space after each byte
            // and "#" splits the dump into lines. Width and precision have no effect.
            if (m && (conv == 'x' || conv == 'X')) {
                bool blank = has_flag(flagset, ' '), lines = has_flag(flagset, '#');
                const u8 *bytes = (const u8 *)m->base;
                u64 nbytes = (u64)m->length * m->access;
                u32 col = 0;
                const char *digits = conv == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
                for (u64 i = 0; i < nbytes; i++) {
                    // A line breaks once 72 columns are filled: after 36 bytes without spaces (2
                    // columns each), or after 24 with them (3 each).
                    if (lines && col > 71) {
                        out += '\n';
                        col = 0;
                    }
                    out += digits[bytes[i] >> 4];
                    out += digits[bytes[i] & 15];
                    col += 2;
                    if (blank) {
                        out += ' ';
                        col++;
                    }
                }
                if (lines)
                    out += '\n';
                continue;
            }
            // The language's ints are 32 bits wide (floats are truncated into that range), and so
            // are the unsigned conversions of negative ones.
            i32 v;
            if (qel_as_int(a))
                v = qel_as_int(a)->value;
            else if (qel_as_float(a))
                v = qel_trunc_int(qel_as_float(a)->value);
            else
                return wrong_arg(who, cs, "a number", a);
            if (conv == 'c') {
                // Only the low byte counts, so 321 gives "A" (65). A value of 0 adds a real NUL
                // byte to out, because put goes by the length and not by the terminator.
                put(cfmt, (int)(v & 0xFF));
            } else {
                // The argument type has to match the letter. Through the unsigned branch, -1
                // prints as 4294967295 with "%u" and as ffffffff with "%x".
                if (conv == 'd' || conv == 'i')
                    put(cfmt, (int)v);
                else
                    put(cfmt, (unsigned)(u32)v);
            }
        } else if (strchr("feEgG", conv)) {
            f64 v;
            if (qel_as_int(a))
                v = qel_as_int(a)->value;
            else if (qel_as_float(a))
                v = qel_as_float(a)->value;
            else
                return wrong_arg(who, cs, "a number", a);
            put(cfmt, v);
        } else {  // s
            if (m) {
                if (m->access != 1)
                    return qel_fail("%s: \"%s\" wants a string or a memory object of bytes, but was given a memory "
                                    "object of %u-byte words",
                                    who, cs.c_str(), (unsigned)m->access);
                u64 n = m->length;
                // The larger of width and precision caps the number of bytes, and nothing is
                // padded. On an object of 10 bytes, "%.4s" writes 4, "%3.5s" writes 5 and "%20s"
                // writes all 10. NUL bytes are copied like others.
                long lim = width > prec ? width : prec;
                if (lim >= 0 && (u64)lim < n)
                    n = (u64)lim;
                out.append((const char *)m->base, n);
            } else if (qel_string *s = qel_as_string(a)) {
                put(cfmt, s->text);
            } else {
                return wrong_arg(who, cs, "a string", a);
            }
        }
        if (out.size() > (size_t)QEL_MAX_ELEMS * 16)
            return qel_no_memory();
    }
    return qel_rc::ok;
}

qel_rc write_out(qel_file *f, const std::string &text)
{
    // Neither printf nor fprintf looks at the closed flag itself; both rely on this test before
    // the handle is used.
    if (f->flags & QEL_F_TYPE)
        return qel_fail("write to closed file");
    // The cast makes putch get 0 to 255 even where char is signed. If a write fails midway, the
    // characters before it have already gone out.
    for (char c : text)
        if (f->ops->putch((u8)c, f->handle) == EOF)
            return qel_fail("write failed");
    return qel_int_ret((i32)text.size());
}

}  // namespace

qel_rc qel_bi_sprintf(qel_obj **args, int argc, qel_func *self)
{
    const char *fmt;
    if (qel_typecheck(args, argc, self, "s*", &fmt) != qel_rc::ok)
        return qel_rc::fail;
    std::string out;
    if (format(out, fmt, qel_as_string(args[0])->len, args, argc, 1, self) != qel_rc::ok)
        return qel_rc::fail;
    return qel_str_ret(out.data(), (u32)out.size());
}

namespace {

qel_rc bi_printf(qel_obj **args, int argc, qel_func *self)
{
    qel_file *f;
    int at = 0;
    // A file as first argument is optional for printf. It shifts the format to index 1 and the
    // values to index 2.
    if (argc && qel_as_file(args[0])) {
        f = (qel_file *)args[0];
        at = 1;
    } else if (!(f = qel_need_stdout())) {
        return qel_rc::fail;
    }
    if (argc <= at)
        return qel_argcount(argc, self, at + 1);
    qel_string *fmt = qel_as_string(args[at]);
    if (!fmt)
        return qel_argerror(args, at, self);
    // The whole text is formatted before anything is written, so a bad conversion produces an
    // error and no partial output.
    std::string out;
    if (format(out, fmt->text, fmt->len, args, argc, at + 1, self) != qel_rc::ok)
        return qel_rc::fail;
    return write_out(f, out);
}

qel_rc bi_fprintf(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *f;
    const char *fmt;
    if (qel_typecheck(args, argc, self, "us*", &f, &fmt) != qel_rc::ok)
        return qel_rc::fail;
    std::string out;
    if (format(out, fmt, qel_as_string(args[1])->len, args, argc, 2, self) != qel_rc::ok)
        return qel_rc::fail;
    return write_out((qel_file *)f, out);
}

// ---- file builtins

// The file argument of a file builtin, or the standard file when none is given; null with the
// message set (a closed file included).
qel_file *file_arg(qel_obj **args, int argc, qel_func *self, bool out)
{
    qel_obj *o = nullptr;
    if (argc == 0)
        return out ? qel_need_stdout() : qel_need_stdin();
    if (qel_typecheck(args, argc, self, "u", &o) != qel_rc::ok)
        return nullptr;
    // The type check alone does not reject a closed file, so the flag is tested separately.
    if (o->flags & QEL_F_TYPE) {
        qel_fail("attempt to use closed file");
        return nullptr;
    }
    return (qel_file *)o;
}

qel_rc bi_getchar(qel_obj **args, int argc, qel_func *self)
{
    qel_file *f = file_arg(args, argc, self, false);
    if (!f)
        return qel_rc::fail;
    int c = f->ops->getch(f->handle);
    if (c == EOF)
        return qel_ret_no_decref(qel_null);
    char ch = (char)c;
    return qel_str_ret(&ch, 1);
}

// Text read from a file, gathered in pool memory so that it counts against the job's budget.
struct read_text {
    char *p = nullptr;
    u32 n = 0, room = 0;
    // Frees the buffer on each way out of read_until, including the failures.
    ~read_text() { lib_free(p); }
    bool add(char c)
    {
        if (n == room) {
            // The room starts at 256 bytes and then doubles: 256, 512, 1024. The cost of copying
            // thus stays in proportion to the text.
            u32 more = room < 256 ? 256 : room;
            // The limit is compared after subtracting more, so room + more is only computed when
            // it is known to stay within the limit.
            if (room > (u32)QEL_MAX_ELEMS * 16 - more)
                return false;
            // The new pointer goes into q first. If the call fails, p still names the old block,
            // and the destructor frees it.
            char *q = (char *)lib_realloc(p, room + more);
            if (!q)
                return false;
            p = q;
            room += more;
        }
        p[n++] = c;
        return true;
    }
};

// One line (stop at a newline, not kept) or the rest of the file; null at the end of the file.
qel_rc read_until(qel_obj **args, int argc, qel_func *self, bool one_line)
{
    qel_file *f = file_arg(args, argc, self, false);
    if (!f)
        return qel_rc::fail;
    read_text t;
    int c;
    // Tells an empty line from the end of the file: a lone newline sets it, and getline returns
    // "", while at the end of the file it returns null. Reading the rest of a file has no such
    // case and gives "" when nothing is left.
    bool any = false;
    while ((c = f->ops->getch(f->handle)) != EOF) {
        any = true;
        if (one_line && c == '\n')
            break;
        if (!t.add((char)c))
            return qel_no_memory();
    }
    if (!any && one_line)
        return qel_ret_no_decref(qel_null);
    // No buffer exists if no character was added, so an empty literal stands in for the null
    // pointer.
    return qel_str_ret(t.p ? t.p : "", t.n);
}

qel_rc bi_getline(qel_obj **args, int argc, qel_func *self) { return read_until(args, argc, self, true); }
qel_rc bi_getfile(qel_obj **args, int argc, qel_func *self) { return read_until(args, argc, self, false); }

qel_rc bi_fopen(qel_obj **args, int argc, qel_func *self)
{
    const char *name, *mode = "r";
    if ((argc == 2 ? qel_typecheck(args, argc, self, "ss", &name, &mode) : qel_typecheck(args, argc, self, "s", &name)) !=
        qel_rc::ok)
        return qel_rc::fail;
    return qel_ret_with_decref(qel_script_open(name, mode));
}

qel_rc bi_flush(qel_obj **args, int argc, qel_func *self)
{
    qel_file *f = file_arg(args, argc, self, true);
    if (!f)
        return qel_rc::fail;
    if (f->ops->flush(f->handle) != 0)
        return qel_fail("flush failed");
    return qel_ret_no_decref(qel_null);
}

qel_rc bi_close(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "u", &o) != qel_rc::ok)
        return qel_rc::fail;
    if (o->flags & QEL_F_TYPE)
        return qel_fail("attempt to use closed file");
    qel_file *f = (qel_file *)o;
    int r = f->ops->close(f->handle);
    // The flag is set even if close reported an error, so the handle is not used again through
    // this object. The script learns of the error from the returned value.
    f->flags |= QEL_F_TYPE;
    return qel_int_ret(r);
}

qel_rc bi_seek(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    i32 off, whence;
    if (qel_typecheck(args, argc, self, "uii", &o, &off, &whence) != qel_rc::ok)
        return qel_rc::fail;
    if (o->flags & QEL_F_TYPE)
        return qel_fail("attempt to use closed file");
    // The range is checked here, so the seek operation only ever gets 0, 1 or 2.
    if (whence < 0 || whence > 2)
        return qel_argerror(args, 2, self);
    qel_file *f = (qel_file *)o;
    return qel_int_ret((i32)f->ops->seek(f->handle, off, whence));
}

qel_rc bi_eof(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "u", &o) != qel_rc::ok)
        return qel_rc::fail;
    if (o->flags & QEL_F_TYPE)
        return qel_fail("attempt to use closed file");
    qel_file *f = (qel_file *)o;
    return qel_int_ret(f->ops->eof(f->handle));
}

}  // namespace

// The row of nulls marks the end of the table and must stay last. The functions named here are
// local to the file, so a new one can be reached by scripts only through a row of its own.
const qel_builtin_def qel_file_builtins[] = {
    {"getchar", bi_getchar, nullptr, nullptr},
    {"getline", bi_getline, nullptr, nullptr},
    {"getfile", bi_getfile, nullptr, nullptr},
    {"fopen", bi_fopen, nullptr, nullptr},
    {"flush", bi_flush, nullptr, nullptr},
    {"close", bi_close, nullptr, nullptr},
    {"seek", bi_seek, nullptr, nullptr},
    {"eof", bi_eof, nullptr, nullptr},
    {"printf", bi_printf, nullptr, nullptr},
    {"fprintf", bi_fprintf, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
