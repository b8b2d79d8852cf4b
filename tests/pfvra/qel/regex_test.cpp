// Regular expressions: a table of patterns and subjects, the compile messages, the bounded
// matcher, and a differential run against Python's re module on random patterns.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pfvra/qel/qel_regex.h"
#include "pfvra/qel/qel_types.h"
#include "tests/pfvra/qel/qel_fixture.h"

namespace {

// Group spans as "s,e" pairs ("-" for a group that took no part), groups 0..last given.
std::string spans(const qel_regprog *p, const char *text, int groups)
{
    std::string out;
    for (int i = 0; i <= groups; i++) {
        if (i)
            out += " ";
        if (!p->startp[i] || !p->endp[i])
            out += "-";
        else
            out += std::to_string(p->startp[i] - text) + "," + std::to_string(p->endp[i] - text);
    }
    return out;
}

}  // namespace

class QelRegex : public qel_test {
};

TEST_F(QelRegex, MatchTable)
{
    const struct {
        const char *pattern, *text;
        int groups;
        const char *want;  // null: no match
    } cases[] = {
        {"a*", "bbb", 0, "0,0"},
        {"abc", "xxabcx", 0, "2,5"},
        {"^b", "ab", 0, nullptr},
        {"b$", "ab", 0, "1,2"},
        {"^$", "", 0, "0,0"},
        {"a.c", "a\nc", 0, "0,3"},
        {"[]a]+", "x]a]y", 0, "1,4"},
        {"[a-]", "x-", 0, "1,2"},
        {"[^a-c]", "abcd", 0, "3,4"},
        {"[a-cx-z]+", "qqbyz", 0, "2,5"},
        {"\\.\\*", "a.*b", 0, "1,3"},
        {"ab*c", "ac abbc", 0, "0,2"},
        {"ab+c", "ac abbc", 0, "3,7"},
        {"ab?c", "abbc abc", 0, "5,8"},
        {"(a|ab)(c|bcd)(d*)", "abcd", 3, "0,4 0,1 1,4 4,4"},
        {"(ab)*c", "ababc", 1, "0,5 2,4"},
        {"(a+|b)+", "aab", 1, "0,3 2,3"},
        {"x(a|b)?y", "xy", 1, "0,2 -"},
        {"(a(b(c)))", "abc", 3, "0,3 0,3 1,3 2,3"},
        {"cat|dog|bird", "hotdog", 0, "3,6"},
        {"(.*)=(.*)", "key=value", 2, "0,9 0,3 4,9"},
        {"=([0-9]+)", "x=12", 1, "1,4 2,4"},
        {"a", "b\0a", 0, nullptr},  // the text ends at its first NUL
        {"(1)(2)(3)(4)(5)(6)(7)(8)(9)", "123456789", 9, "0,9 0,1 1,2 2,3 3,4 4,5 5,6 6,7 7,8 8,9"},
        {"", "abc", 0, "0,0"},
        {"a|", "b", 0, "0,0"},
        {"x*\xe9", "xx\xe9", 0, "0,3"},  // bytes above 127 after a repetition
        {"[\xe0-\xef]+\xf1", "a\xe1\xe9\xf1", 0, "1,4"},
    };
    for (auto &c : cases) {
        qel_regprog *p = qel_regcomp(c.pattern);
        ASSERT_NE(p, nullptr) << c.pattern << ": " << msg();
        int r = qel_regexec(p, c.text);
        std::string got = r == 1 ? spans(p, c.text, c.groups) : r == 0 ? "no match" : "gave up";
        EXPECT_EQ(got, c.want ? c.want : "no match") << c.pattern;
        qel_regfree(p);
    }
}

TEST_F(QelRegex, CompileMessages)
{
    const struct {
        const char *pattern, *message;
    } cases[] = {
        {"(a*)*", "*+ operand could be empty"},
        {"(1)(2)(3)(4)(5)(6)(7)(8)(9)(10)", "too many ()"},
        {"(ab", "unmatched ()"},
        {"ab)", "unmatched ()"},
        {"*a", "?+* follows nothing"},
        {"a**", "nested *?+"},
        {"[ab", "unmatched []"},
        {"[z-a]", "invalid [] range"},
        {"ab\\", "trailing \\"},
        {"a|*", "?+* follows nothing"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(qel_regcomp(c.pattern), nullptr) << c.pattern;
        EXPECT_EQ(msg(), c.message) << c.pattern;
    }
    std::string big;
    for (int i = 0; i < 12000; i++)
        big += "a|";
    big += "a";
    EXPECT_EQ(qel_regcomp(big.c_str()), nullptr);
    EXPECT_EQ(msg(), "regexp too big");
    EXPECT_EQ(qel_regcomp(nullptr), nullptr);
    EXPECT_EQ(msg(), "NULL argument");
}

TEST_F(QelRegex, RegexpObjects)
{
    qel_obj *a = qel_new_regexp("a(b|c)*"), *b = qel_new_regexp("a(b|c)*");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b) << "equal programs share one object";
    EXPECT_NE(qel_new_regexp("a(b|c)+"), a);
    EXPECT_EQ(qel_new_regexp("(a*)*"), nullptr);
    EXPECT_EQ(msg(), "*+ operand could be empty in regular expression \"(a*)*\"");
}

// Patterns that make a backtracking matcher take exponential time, group repetitions as deep as
// the subject is long, and patterns that keep hundreds of states alive at once on a long subject
// all end with the right answer: no step allowance turns a long match into "no match".
TEST_F(QelRegex, BoundedMatching)
{
    qel_regprog *p = qel_regcomp("(a|aa)*c$");
    ASSERT_NE(p, nullptr);
    std::string subject = std::string(60, 'a') + "cb";
    EXPECT_EQ(qel_regexec(p, subject.c_str()), 0);
    subject.pop_back();
    EXPECT_EQ(qel_regexec(p, subject.c_str()), 1);
    EXPECT_EQ(spans(p, subject.c_str(), 1), "0,61 59,60");
    qel_regfree(p);

    p = qel_regcomp("(ab)*$");
    std::string deep;
    for (int i = 0; i < 100000; i++)
        deep += "ab";
    EXPECT_EQ(qel_regexec(p, deep.c_str()), 1) << msg();
    EXPECT_EQ(spans(p, deep.c_str(), 1), "0,200000 199998,200000");
    qel_regfree(p);

    // Runs of 1 to 40 a's as alternatives: hundreds of states alive at each character.
    std::string wide = "(";
    for (int i = 1; i <= 40; i++)
        wide += std::string(i > 1 ? "|" : "") + std::string(i, 'a');
    wide += ")*c";
    p = qel_regcomp(wide.c_str());
    ASSERT_NE(p, nullptr) << msg();
    std::string as = std::string(2000, 'a') + "bc";
    EXPECT_EQ(qel_regexec(p, as.c_str()), 1) << msg();
    EXPECT_EQ(spans(p, as.c_str(), 0), "2001,2002");
    qel_regfree(p);

    // 300 ".*" then "z": every ".*" keeps a state alive at each character, far more work per
    // character than a per-character allowance would grant (about 900 steps against 128), on a
    // subject long enough that the whole match takes more than 20 million steps besides.  The
    // answer is the whole subject.
    std::string dots;
    for (int i = 0; i < 300; i++)
        dots += ".*";
    p = qel_regcomp((dots + "z").c_str());
    ASSERT_NE(p, nullptr) << msg();
    std::string az = std::string(32768, 'a') + "z";
    EXPECT_EQ(qel_regexec(p, az.c_str()), 1) << msg();
    EXPECT_EQ(spans(p, az.c_str(), 0), "0,32769");
    EXPECT_GT(qel_regex_steps(), 20000000u + 128u * az.size()) << "more steps than an allowance would grant";
    qel_regfree(p);

    qel_regprog bad{};
    EXPECT_EQ(qel_regexec(&bad, "x"), 0);
    EXPECT_EQ(msg(), "corrupted program");
}

// Ordinary patterns on subjects of 10,000 and 1,000,000 characters: the answer is right and
// the matcher's steps grow linearly with the subject (a bounded number per character).
TEST_F(QelRegex, LongSubjectsMatchInLinearTime)
{
    for (size_t n : {10000, 1000000}) {
        std::string ab, mixed, as(n, 'a'), kv = std::string(n / 2, 'k') + "=" + std::string(n / 2, 'v');
        for (size_t i = 0; i < n / 2; i++)
            ab += "ab";
        for (size_t i = 0; i < n; i++)
            mixed += "aab"[i % 3];
        std::string N = std::to_string(n), H = std::to_string(n / 2);
        const struct {
            const char *pattern;
            std::string subject, want;  // empty: no match
            bool longest;               // also run on the longest subject
        } cases[] = {
            {"^(ab)*$", ab, "0," + N + " " + std::to_string(n - 2) + "," + N, true},
            {"^(a|b)*$", mixed, "0," + N + " " + std::to_string(n - 1) + "," + N, false},
            {"a+(b|c)", as, "", true},
            {"a+(b|c)", as + "c", "0," + std::to_string(n + 1) + " " + N + "," + std::to_string(n + 1), false},
            {"(.*)=(.*)", kv,
             "0," + std::to_string(n + 1) + " 0," + H + " " + std::to_string(n / 2 + 1) + "," + std::to_string(n + 1),
             false},
            {"x(a|b)*y", "x" + ab + "z", "", false},
            {"[ab]*c", mixed + "c", "0," + std::to_string(n + 1), false},
        };
        for (auto &c : cases) {
            if (n > 10000 && !c.longest)
                continue;
            qel_regprog *p = qel_regcomp(c.pattern);
            ASSERT_NE(p, nullptr) << c.pattern;
            int r = qel_regexec(p, c.subject.c_str());
            ASSERT_GE(r, 0) << c.pattern << " on " << n << ": " << msg();
            int groups = (int)std::count(c.pattern, c.pattern + strlen(c.pattern), '(');
            EXPECT_EQ(r ? spans(p, c.subject.c_str(), groups) : "", c.want) << c.pattern << " on " << n;
            EXPECT_LE(qel_regex_steps(), 24 * (c.subject.size() + 1)) << c.pattern << " on " << n;
            qel_regfree(p);
        }
    }
}

// The one-pass matcher (chains of one-character tests with at most one final repetition) and
// the start-set search against the general matcher on the same patterns: the answer and the
// span agree.  A table of edge cases, then random chains numbered by seed.
TEST_F(QelRegex, OnePassAgreesWithGeneralMatcher)
{
    auto run = [](const std::string &pattern, const std::string &subject, bool fast) {
        qel_regex_set_fast_paths(fast);
        qel_regprog *p = qel_regcomp(pattern.c_str());
        if (!p)
            return std::string("refused");
        int r = qel_regexec(p, subject.c_str());
        std::string out = r == 1 ? spans(p, subject.c_str(), 0) : r == 0 ? "no match" : "gave up";
        qel_regfree(p);
        qel_regex_set_fast_paths(1);
        return out;
    };
    const struct {
        const char *pattern, *subject, *want;
    } cases[] = {
        {"[0-9]+", "moveto(12.5, 300); lineto(40, 7); stroke;", "7,9"},
        {"[0-9]+", "no digits", "no match"},
        {"[0-9]*", "ab12", "0,0"},
        {"x*", "", "0,0"},
        {".+", "", "no match"},
        {"a.c", "xxab", "no match"},
        {"a.c", "xxabc", "2,5"},
        {"=[a-z]+", "a= b=cd=e", "4,7"},
        {"[^ ]+", "  word  ", "2,6"},
        {"ab+", "aab abbb", "1,3"},
        {"\\.[0-9]+", "1.5e.25", "1,3"},
        {"[\xe0-\xef]+", "a\xe1\xe9\xf1", "1,3"},
        {"\xe9+", "x\xe9\xe9", "1,3"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(run(c.pattern, c.subject, true), c.want) << c.pattern << " on " << c.subject;
        EXPECT_EQ(run(c.pattern, c.subject, false), c.want) << c.pattern << " on " << c.subject;
    }
    const char *atoms[] = {"a", "b", "ab", ".", "[ab]", "[^a]", "[0-9]", "\\.", "\xe9"};
    const char alphabet[] = "ab9.\xe9 ";
    for (unsigned seed = 1; seed <= 3000; seed++) {
        std::mt19937 rng(seed);
        std::string pat;
        for (int i = (int)(rng() % 4); i >= 0; i--)
            pat += atoms[rng() % 9];
        int rep = (int)(rng() % 3);
        pat += rep == 0 ? "" : rep == 1 ? "*" : "+";
        std::string subj;
        for (int i = (int)(rng() % 12); i > 0; i--)
            subj += alphabet[rng() % (sizeof alphabet - 1)];
        EXPECT_EQ(run(pat, subj, true), run(pat, subj, false)) << "seed " << seed << ": " << pat << " on " << subj;
    }
    const std::string as = std::string(100, 'a') + "b";
    EXPECT_EQ(run("aaaaaaaaab", as, true), "91,101");
    EXPECT_EQ(run("aaaaaaaaab", as, false), "91,101");
}

// Random patterns over a small alphabet against Python's re (DOTALL, "$" as "\Z"): the match
// and every group span must agree.  Skipped when python3 is not installed.  PF_REGEX_CASES sets
// the number of patterns for a longer run (subjects grow with it).
TEST_F(QelRegex, AgreesWithPython)
{
    if (system("python3 -c 'import re' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not available";
    const char *env = getenv("PF_REGEX_CASES");
    const size_t want_items = env ? strtoul(env, nullptr, 10) : 1500;
    const int max_subject = want_items > 1500 ? 24 : 8;
    std::mt19937 rng(12345);
    auto pick = [&](const char *s) { return s[rng() % strlen(s)]; };
    std::function<std::string(int)> gen = [&](int depth) -> std::string {
        std::string out;
        int pieces = 1 + (int)(rng() % 3);
        for (int i = 0; i < pieces; i++) {
            int k = (int)(rng() % 10);
            std::string atom;
            if (k < 4)
                atom = std::string(1, pick("abc"));
            else if (k == 4)
                atom = ".";
            else if (k == 5)
                atom = rng() % 2 ? "[ab]" : "[^a]";
            else if (k == 6 && depth < 2)
                atom = "(" + gen(depth + 1) + (rng() % 2 ? "|" + gen(depth + 1) : "") + ")";
            else if (k == 7 && i == 0)
                atom = "^";
            else if (k == 8 && i == pieces - 1)
                atom = "$";
            else
                atom = std::string(1, pick("abc"));
            int rep = (int)(rng() % 6);
            if (rep == 0) atom += "*";
            else if (rep == 1) atom += "+";
            else if (rep == 2) atom += "?";
            out += atom;
        }
        return out;
    };
    struct item {
        std::string pattern, subject, ours;
    };
    std::vector<item> items;
    while (items.size() < want_items) {
        std::string pat = gen(0);
        qel_regprog *p = qel_regcomp(pat.c_str());
        if (!p)
            continue;
        std::string subj;
        int n = (int)(rng() % max_subject);
        for (int i = 0; i < n; i++)
            subj += pick("abc");
        int r = qel_regexec(p, subj.c_str());
        ASSERT_GE(r, 0) << pat;
        int groups = 0;
        for (char c : pat)
            groups += c == '(';
        items.push_back({pat, subj, r ? spans(p, subj.c_str(), groups) : "none"});
        qel_regfree(p);
    }
    char path[] = "/tmp/qelre-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    for (auto &it : items)
        fprintf(f, "%s\t%s\n", it.pattern.c_str(), it.subject.c_str());
    fclose(f);
    std::string cmd = std::string("python3 -c '\n"
        "import re,sys\n"
        "for line in open(sys.argv[1]):\n"
        "  p,s=line.rstrip(\"\\n\").split(\"\\t\")\n"
        "  py=p.replace(\"$\",\"\\\\Z\")\n"
        "  try:\n"
        "    m=re.search(py,s,re.DOTALL)\n"
        "  except re.error:\n"
        "    print(\"skip\"); continue\n"
        "  if not m: print(\"none\"); continue\n"
        "  print(\" \".join(\"-\" if m.span(i)[0]<0 else \"%d,%d\"%m.span(i) for i in range(p.count(\"(\")+1)))\n"
        "' ") + path;
    FILE *py = popen(cmd.c_str(), "r");
    ASSERT_NE(py, nullptr);
    char line[512];
    size_t i = 0, compared = 0;
    while (fgets(line, sizeof line, py) && i < items.size()) {
        std::string want(line);
        want.pop_back();
        if (want != "skip") {
            EXPECT_EQ(items[i].ours, want) << "pattern " << items[i].pattern << " subject \"" << items[i].subject << "\"";
            compared++;
        }
        i++;
    }
    pclose(py);
    remove(path);
    EXPECT_EQ(i, items.size());
    EXPECT_GT(compared, want_items * 2 / 3);
}
