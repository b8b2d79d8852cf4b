#include "pfvra/api/api_err.h"
#include "pfvra/general/err.h"
#include "platform/win32/w32_machine.h"
#include "tests/support/pf_fs_test.h"

#include <filesystem>
#include <fstream>
#include <set>


class ErrMessages : public pf_fs_test {
protected:
    void message_file(const std::string &text) { machine.write("C:\\WINDOWS\\SYSTEM32\\plenfold.msg", text); }
    std::string lookup(int code)
    {
        char buf[256];
        int n = err_lookup_message(code, buf);
        EXPECT_EQ(n, (int)strlen(buf));
        return buf;
    }
};

TEST_F(ErrMessages, BestLineWins)
{
    struct {
        const char *lang, *country, *file;
        int code;
        const char *want;
    } cases[] = {
        // exact code in the wanted language and country beats the group default and ends the search
        {"de", "DE", "1202000 de-DE Gruppe\n1202011 de-DE Genau\n1202011 de-DE Zu spaet\n", 1202011, "Genau"},
        // a German module default beats an exact English line (3 + 4 against 9 - 6)
        {"de", "DE", "1202011 en-US exact\n1200000 de-DE Modul\n", 1202011, "Modul"},
        // the only line is in another language: its text, without the country field
        {"de", "DE", "1202011 fr-FR Texte en francais\n", 1202011, "Texte en francais"},
        {"de", "DE", "1200000 fr-FR Module\n", 1202011, "Module"},
        // the wanted language is missing: English, not the first other language in the file
        {"de", "DE", "1202011 en-US English\n1202011 fr-FR Francais\n", 1202011, "English"},
        {"pt", "BR", "1202011 en-US English\n1202011 de-DE Deutsch\n1202011 ja-JP Nihongo\n", 1202011, "English"},
        // ... but a third language's exact text beats an English group default
        {"de", "DE", "1202000 en-US group\n1202011 fr-FR exact\n", 1202011, "exact"},
        // language only: ties keep the earlier line
        {"de", "DE", "1202011 de-AT erste\n1202011 de-CH zweite\n", 1202011, "erste"},
        // English: en-US beats en-GB
        {"en", "US", "1202011 en-GB colour\n1202011 en-US color\n", 1202011, "color"},
        // other modules and other groups do not apply
        {"en", "US", "1302011 en-US other module\n1203000 en-US other group\n1202012 en-US other code\n", 1202011, ""},
        // a code ending in 000 scores as a group default
        {"en", "US", "1202000 en-US group\n", 1202000, "group"},
        // a non-digit drops what was read: "x1202011" is 1202011, "12a02011" is 2011
        {"en", "US", "12a02011 en-US no\nx1202011 en-US restarted\n", 1202011, "restarted"},
        // comments, blank lines and CR LF line ends
        {"en", "US", "# 1202011 en-US comment\r\n\r\n1202011 en-US crlf\r\n", 1202011, "crlf"},
        // a line without "-" is dropped; tabs are blanks
        {"en", "US", "1202011 enUS dropped\n1202011\ten-US\t tabbed\n", 1202011, "tabbed"},
        // an empty text is a match with an empty text
        {"en", "US", "1202011 en-US\n", 1202011, ""},
        // an eighth digit makes the code field invalid
        {"en", "US", "12020110 en-US long\n", 1202011, ""},
        // the default language when none was set is en-US
        {nullptr, nullptr, "1202011 en-GB gb\n1202011 en-US us\n", 1202011, "us"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        err_set_lang(c.lang, c.country);
        message_file(c.file);
        EXPECT_EQ(lookup(c.code), c.want);
        EXPECT_FALSE(err_pending());
    }
}

TEST_F(ErrMessages, FieldsAreBounded)
{
    std::string lang(40, 'q'), text(300, 't');
    message_file("1202011 " + lang + "-" + lang + " odd\n1202011 en-US " + text + "\n");
    EXPECT_EQ(lookup(1202011), std::string(255, 't'));
    std::string lang29(29, 'q');
    err_set_lang((lang29 + "zzz").c_str(), "QQ");
    message_file("1202011 en-US english\n1202011 " + lang29 + "-QQ mine\n");
    EXPECT_EQ(lookup(1202011), "mine");  // the language was cut to 29 characters on both sides
}

TEST_F(ErrMessages, FilesAreTriedInOrder)
{
    namespace fs = std::filesystem;
    fs::remove(machine.host("C:\\WINDOWS\\SYSTEM32\\plenfold.msg"));
    EXPECT_EQ(lookup(902025), "");
    machine.write("C:\\WIN95\\SYSTEM\\plenfold.msg", "902025 en-US third\n");
    EXPECT_EQ(lookup(902025), "third");
    machine.write("C:\\WINDOWS\\SYSTEM\\plenfold.msg", "902025 en-US second\n");
    EXPECT_EQ(lookup(902025), "second");
    message_file("902025 en-US first\n");
    EXPECT_EQ(lookup(902025), "first");
    EXPECT_FALSE(err_pending());  // failed opens left no error behind
}

// A file held in memory answers every lookup as the byte-by-byte scan of the same file does:
// the shipped file, and a file of the odd records (a code field running over line ends, comments,
// CR LF, lines dropped, ties, an unfinished last line), for every code the files name, their
// neighbours and their group and module defaults, in languages the files have and lack.
TEST_F(ErrMessages, HeldFileAnswersAsTheScan)
{
    std::string shipped;
    {
        FILE *f = fopen(pf_source_path("data/plenfold.msg").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;)
            shipped.append(chunk, n);
        fclose(f);
    }
    std::string odd = "# 1202011 en-US comment\r\n\r\n1202011 en-US crlf\r\n"
                      "abc\n1202011 en-US field over a line end\n"
                      "1202011\nen-US no blank until here\n"
                      "12a02011 en-US restarted\nx1202012 en-US x\n"
                      "1202000 de-AT Gruppe\n1202011 de-AT erste\n1202011 de-CH zweite\n"
                      "1202011 enUS dropped\n1202011\ten-US\t tabbed\n1202013 en-US\n"
                      "12020110 en-US long\n1200000 fr-FR Module\n1202013 fr-FR\tvide\n"
                      "0 en-US zero\n99999 en-US low\n"
                      // ties between codes (for German: a British group default and an American
                      // exact line both score 3): the earlier line wins
                      "1204000 en-GB group gb\n1204011 en-US exact us\n1205011 en-US exact us\n1205000 en-GB group gb\n"
                      "1202014 ja-JP last line";
    struct {
        const char *lang, *country;
    } langs[] = {{"en", "US"}, {"en", "GB"}, {"de", "DE"}, {"de", "AT"}, {"fr", "FR"}, {"ja", "JP"}, {"pt", "BR"}};
    for (const std::string *text : {&shipped, &odd}) {
        // Every code of the odd file; of the shipped file (a scan of it is slow under the
        // sanitizers) every 20th, and the first of each group.
        std::set<long> named;
        for (size_t at = 0; at < text->size();) {
            long code;
            if (sscanf(text->c_str() + at, "%ld", &code) == 1 && code >= 0 && code < 10000000)
                named.insert(code);
            size_t nl = text->find('\n', at);
            at = nl == std::string::npos ? text->size() : nl + 1;
        }
        std::set<int> codes = {0, 1, 999, 1000, -5};
        long group = -1;
        int i = 0;
        for (long code : named)
            if (text == &odd || i++ % 20 == 0 || code / 1000 != group) {
                group = code / 1000;
                for (long c : {code, code - 1, code + 1, code / 1000 * 1000 + 1, code / 100000 * 100000 + 7})
                    codes.insert((int)c);
            }
        err_msg_file *held = err_msg_hold((const u8 *)text->data(), (u32)text->size());
        ASSERT_NE(held, nullptr);
        std::string name = memory_file(*text);
        for (auto &l : langs)
            for (int code : codes) {
                stream *s = stream_open(rip.general_chain, name.c_str(), "rb");
                ASSERT_NE(s, nullptr);
                char want[256], got[256];
                int n = err_scan_messages(s, code, l.lang, l.country, want);
                stream_close(s);
                EXPECT_EQ(err_msg_lookup_held(held, code, l.lang, l.country, got), n) << code << " " << l.lang;
                EXPECT_STREQ(got, want) << code << " " << l.lang << "-" << l.country;
            }
        err_msg_release(held);
    }
}

// The file held for lookups is read again whenever the file changed, however soon and however
// little: rewritten in place at the same size, replaced by another file of the same size, or
// shadowed by a file found before it.
TEST_F(ErrMessages, ChangedFileIsReadAgain)
{
    std::string path = machine.write("C:\\WINDOWS\\SYSTEM32\\plenfold.msg", "902025 en-US text A\n");
    for (int i = 0; i < 50; i++) {
        const char *want = i % 2 ? "text B" : "text A";
        EXPECT_EQ(lookup(902025), want) << i;
        EXPECT_EQ(lookup(902025), want) << i;  // the second from the file held
        FILE *f = fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        fputs(i % 2 ? "902025 en-US text A\n" : "902025 en-US text B\n", f);
        fclose(f);
    }
    for (const char *text : {"text C", "text D", "text E"}) {
        std::string tmp = path + ".new";
        std::ofstream(tmp, std::ios::binary) << "902025 en-US " << text << "\n";
        std::filesystem::rename(tmp, path);
        EXPECT_EQ(lookup(902025), text);
    }
    std::filesystem::remove(path);
    machine.write("C:\\WINDOWS\\SYSTEM\\plenfold.msg", "902025 en-US text F\n");
    EXPECT_EQ(lookup(902025), "text F");
    message_file("902025 en-US text G\n");
    EXPECT_EQ(lookup(902025), "text G");
    EXPECT_FALSE(err_pending());
}

TEST_F(ErrMessages, FormattingFillsConversions)
{
    struct {
        const char *text;
        int argc;
        const char *args[3];
        const char *want;
    } cases[] = {
        {"File %s at %d", 2, {"a.txt", "7"}, "File a.txt at 7"},
        {"%s and %s", 1, {"one"}, "one and (null)"},
        {"100%%s", 1, {"x"}, "100%x"},
        {"%5s %ld %", 1, {"x"}, "%5s %ld %"},
        {"%c%x%g%p", 3, {"a", "b", "c"}, "abc(null)"},
    };
    for (auto &c : cases) {
        char *args[ERR_MAX_ARGS] = {};
        for (int i = 0; i < c.argc; i++)
            args[i] = (char *)c.args[i];
        char out[ERR_FORMATTED_MAX + 1];
        err_fill_text(c.text, 1, c.argc, args, out);
        EXPECT_STREQ(out, c.want) << c.text;
    }
    // After ten conversions the rest are copied as they stand.
    std::string text;
    for (int i = 0; i < 11; i++)
        text += "%s";
    char *args[ERR_MAX_ARGS] = {};
    char out[ERR_FORMATTED_MAX + 1];
    err_fill_text(text.c_str(), 1, 0, args, out);
    std::string want;
    for (int i = 0; i < 10; i++)
        want += "(null)";
    EXPECT_EQ(std::string(out), want + "%s");
}

TEST_F(ErrMessages, FormattedTextsAreCutAt511)
{
    std::string big(400, 'a');
    char *args[ERR_MAX_ARGS] = {big.data(), big.data()};
    char out[ERR_FORMATTED_MAX + 1];
    EXPECT_EQ(err_fill_text("%s%s", 1, 2, args, out), 511);
    EXPECT_EQ(strlen(out), 511u);
    EXPECT_EQ(err_fill_text("", 1, 2, args, out), 511);
}

TEST_F(ErrMessages, PendingErrorThroughTheExports)
{
    EXPECT_EQ(PF_error(), nullptr);
    EXPECT_EQ(PF_error_num(), 0);
    EXPECT_STREQ(PF_error_string(), "");
    message_file("601019 en-US File not found: %s\n");
    err_issue_s(601019, "a.txt");
    EXPECT_STREQ(PF_error(), "File not found: a.txt");
    EXPECT_STREQ(PF_error_string(), "File not found: %s");
    char **args = nullptr;
    EXPECT_EQ(PF_error_args(&args), 1);
    EXPECT_STREQ(args[0], "a.txt");
    EXPECT_EQ(PF_error_set("later"), 200003);  // the first error stays
    EXPECT_EQ(PF_error_num(), 601019);
    EXPECT_EQ(PF_clear_error(), 1);
    EXPECT_FALSE(PF_errored());

    PF_error_set("outside text");
    EXPECT_STREQ(PF_error(), "Error 200003: (Error message file missing/corrupt), Args: outside text");
    PF_clear_error();
    PF_error_issue_1s1f(1202099, "s", 0.5f);
    EXPECT_STREQ(PF_error(), "Error 1202099: (Error message file missing/corrupt), Args: s, 0.500000");
    PF_clear_error();
    PF_error_issue_1s1d(1202099, "s", -4);
    std::filesystem::remove(machine.host("C:\\WINDOWS\\SYSTEM32\\plenfold.msg"));
    // Without the file the text says where it was looked for and how to make a machine.
    EXPECT_EQ(std::string(PF_error()), "Error 1202099: (Error message file missing/corrupt), Args: s, -4. There is "
                                       "no message file plenfold.msg in the machine directory " +
                                           std::string(w32_machine_dir()) +
                                           ": make one with scripts/make-machine.sh DIR, or name one with the "
                                           "environment variable PLENFOLD_MACHINE.");
    EXPECT_EQ(PF_error_num(), 1202099);  // the missing file raised nothing over it
    EXPECT_EQ(rip.err.arg_count, 2);
}

TEST_F(ErrMessages, LanguageCanBeSetAndRestored)
{
    message_file("1202011 de-DE deutsch\n1202011 en-US english\n");
    PF_set_error_lang("de", "DE");
    EXPECT_EQ(lookup(1202011), "deutsch");
    PF_set_error_lang(nullptr, nullptr);
    EXPECT_STREQ(rip.err.lang, "en");
    EXPECT_STREQ(rip.err.country, "US");
    EXPECT_EQ(lookup(1202011), "english");
}

TEST_F(ErrMessages, ShippedFileSpeaksTheMessageLanguage)
{
    // The shipped file, as every machine has it: one error through PF_error in the language and
    // country set for messages, its arguments in their places; any country of a language takes
    // that language's text, and a language the file lacks gets English.
    const char *english = "f.strip: row 7 asked for after row 9 was read";
    const char *german = "f.strip: Zeile 7 angefordert, nachdem Zeile 9 gelesen wurde";
    const char *french = "f.strip : ligne 7 demandée après la lecture de la ligne 9";
    const char *spanish = "f.strip: se ha pedido la fila 7 después de leer la fila 9";
    struct {
        const char *lang, *country, *want;
    } cases[] = {
        {nullptr, nullptr, english},
        {"de", "DE", german},
        {"fr", "FR", french},
        {"es", "ES", spanish},
        {"it", "IT", "f.strip: riga 7 richiesta dopo la lettura della riga 9"},
        {"ja", "JP", "f.strip: 行 7 が、行 9 の読み取り後に要求されました"},
        {"de", "AT", german},
        {"fr", "CA", french},
        {"es", "MX", spanish},
        {"en", "GB", english},
        {"pt", "BR", english},
        {"nl", "NL", english},
    };
    err_issue_sss(202016, "f.strip", "7", "9");
    for (auto &c : cases) {
        SCOPED_TRACE(c.lang ? c.lang : "default");
        PF_set_error_lang(c.lang, c.country);
        EXPECT_STREQ(PF_error(), c.want);
        EXPECT_EQ(PF_error_num(), 202016);
    }
}

TEST_F(ErrMessages, ShippedFileIsSortedAndCoversTheFileCodes)
{
    // The shipped file: sorted by code, every line in the expected shape.
    message_file("");
    std::filesystem::copy_file(pf_source_path("data/plenfold.msg"), machine.host("C:\\WINDOWS\\SYSTEM32\\plenfold.msg"),
                               std::filesystem::copy_options::overwrite_existing);
    for (int code : {601000, 601016, 601018, 601019, 601020, 601021, 601022, 601023, 601024, 604000, 604010,
                     610001, 610002, 610003, 610004, 610005, 610006, 610007, 610008, 610009, 610010, 902000,
                     902025, 1202012, 1301009, 1301073, 200003})
        EXPECT_NE(lookup(code), "") << code;
    FILE *f = fopen(pf_source_path("data/plenfold.msg").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char line[1024];
    long last = -1;
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#' || line[0] == '\n')
            continue;
        long code;
        char tag[64];
        ASSERT_EQ(sscanf(line, "%ld %63s", &code, tag), 2) << line;
        EXPECT_GE(code, last) << line;
        EXPECT_NE(strchr(tag, '-'), nullptr) << line;
        last = code;
    }
    fclose(f);
}
