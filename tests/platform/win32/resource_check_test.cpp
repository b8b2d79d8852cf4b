// The check of translated resources (scripts/check_resources.py): small modules with one fault
// each, and the modules that ship.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

// What the check prints for folders, and its exit status.
std::string run_check(const std::string &folders, int *status)
{
    // The check's error stream is folded into its output, so a Python traceback also ends up in
    // the returned text. Callers quote each folder themselves, because folders may name several.
    std::string cmd = "python3 '" + pf_source_path("scripts/check_resources.py") + "' " + folders + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    // Lines longer than the buffer arrive in pieces and are joined again here. If popen failed,
    // the loop is skipped and the text stays empty.
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    // pclose waits for the script and yields its wait status. A failed popen, or a script ended by
    // a signal, gives -1 in status, which matches neither status the tests expect.
    int r = p ? pclose(p) : -1;
    *status = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    return out;
}

// A string in the six languages: English, then the others in the order de fr es it ja.
std::string six(int id, const std::vector<std::string> &texts)
{
    static const char *const langs[] = {"en", "de", "fr", "es", "it", "ja"};
    std::string out;
    // A shorter list leaves out the languages at the end: three texts give en, de and fr, so the
    // check has es, it and ja to report as missing.
    for (size_t i = 0; i < 6 && i < texts.size(); i++)
        out += "string " + std::to_string(id) + " " + langs[i] + " \"" + texts[i] + "\"\n";
    return out;
}

// Dialog 10 in a language with its button 1005 and a label; null texts leave them out.
std::string dialog_in(const char *lang, const char *button, const char *label)
{
    // A label is written with id -1, so it has no number to be matched by. The faults expected
    // below name a lost button by its id but lost labels only by their count.
    std::string l = lang, out = "dialog 10 " + l + " \"Settings\" 100 50 \"MS Sans Serif\" 8\n";
    if (button)
        out += "control 10 " + l + " 1005 \"" + button + "\"\n";
    if (label)
        out += "control 10 " + l + " -1 \"" + label + "\"\n";
    return out;
}

// Dialog 10 in every language but those given in other.
std::string dialogs(const std::string &other = "", const char *skip = "")
{
    std::string out = other;
    // skip is searched for each language code, so the empty string skips none. A language whose
    // dialog is given in other must be named in skip too, or it would have that dialog twice.
    for (const char *l : {"en", "de", "fr", "es", "it", "ja"})
        if (!strstr(skip, l))
            out += dialog_in(l, "&Server", "N&ame:");
    return out;
}

// The text is an owned string because many cases build it at run time; the other members point to
// literals.
struct check_case {
    const char *what;
    const char *file;           // the module's file name
    std::string text;
    const char *fault;          // a part of the fault line; null when the module is sound
};

TEST(ResourceCheck, EachFaultIsFoundAndSoundModulesPass)
{
    // Several cases append lines to this sound table, so that whatever the check reports comes
    // from the added lines. It also serves as the included module of the last case.
    const std::string all_ok = six(1, {"Load paper", "Papier einlegen", "Chargez du papier", "Cargue papel",
                                       "Caricare carta", "用紙をセットしてください"});
    // Sound cases stand beside faulty ones to mark where a rule ends. Numbered conversions may
    // change order, since %2 names its argument wherever it stands, while "%s: página %d" against
    // "Page %d of %s" is a fault, since printf takes its arguments by position. Likewise "&Server"
    // and "&Suche:" both claim the key s, but "&&" claims none.
    const check_case cases[] = {
        {"six languages", "a.txt", all_ok, nullptr},
        {"a missing language", "a.txt", six(2, {"Add toner", "Toner nachfüllen", "Ajoutez du toner"}),
         "string 2: missing in es it ja"},
        {"a text filed under an id English lacks", "a.txt", all_ok + "string 7 de \"Toner\"\n",
         "string 7 has no English text"},
        {"languages named by design", "a.txt", all_ok + "string 127 ja \"2\"\nlanguages string 127 ja\n", nullptr},
        {"a language named but missing", "a.txt", all_ok + "string 127 ja \"2\"\nlanguages string 127 de ja\n",
         "string 127: missing in de"},
        {"twice in one language", "a.txt", all_ok + "string 1 de \"Papier nachlegen\"\n",
         "string 1 is given twice in de"},
        {"numbers in another order", "vrm.txt",
         six(84, {"Load %1 %2 in %3", "%2 im Format %1 einlegen (%3)", "Chargez %2 au format %1 dans %3",
                  "Cargue %2 de tamaño %1 en %3", "Caricare %2 in formato %1 (%3)", "%1 の%2を%3にセットしてください"}),
         nullptr},
        {"a number lost", "vrm.txt",
         six(84, {"Load %1 %2 in %3", "%2 im Format %1 einlegen", "Chargez %2 au format %1 dans %3",
                  "Cargue %2 de tamaño %1 en %3", "Caricare %2 in formato %1 (%3)", "%1 の%2を%3にセットしてください"}),
         "string 84 in de: numbered conversions ['1', '2'] differ from English ['1', '2', '3']"},
        {"a capture of another kind", "vrm.txt",
         six(83, {"Insert %s cassette in %s", "Kassette %s einsetzen (%s)", "Insérez la cassette %s dans %s",
                  "Inserte el casete %s en %s", "Inserire il cassetto %s (%s)", "%s のカセットを%dにセットしてください"}),
         "string 83 in ja: conversions ['%s', '%d'] differ from English ['%s', '%s']"},
        {"printf conversions out of order", "a.txt",
         six(26, {"Page %d of %s", "Seite %d von %s", "Page %d sur %s", "%s: página %d", "Pagina %d di %s",
                  "%s の %d ページ"}),
         "string 26 in es: conversions ['%s', '%d'] differ from English ['%d', '%s']"},
        {"a bare percent in a format", "a.txt",
         six(26, {"Processing %d %%", "Verarbeitung %d %", "Traitement %d %%", "Procesando %d %%",
                  "Elaborazione %d %%", "処理中 %d %%"}),
         "string 26 in de: a '%' that is no conversion"},
        {"percent signs in plain text", "a.txt",
         six(9521, {"Only 10%-1000%.", "Nur 10 % bis 1000 %.", "De 10 % à 1000 %.", "Del 10 % al 1000 %.",
                    "Solo 10%-1000%.", "10% から 1000% まで"}),
         nullptr},
        {"an access key lost", "a.txt",
         six(2508, {"&Copies:", "Exemplare:", "&Copies :", "&Copias:", "&Copie:", "部数(&C):"}),
         "string 2508 in de: 0 access keys, English has 1"},
        {"an ampersand is no access key", "a.txt",
         six(5513, {"Text && Photo", "Text && Foto", "Texte && photo", "Texto && foto", "Testo && foto",
                    "文字 && 写真"}),
         nullptr},
        {"a sound dialog", "a.txt", dialogs(), nullptr},
        {"a dialog without a control", "a.txt", dialogs(dialog_in("de", nullptr, "N&ame:"), "de"),
         "dialog 10 in de: controls [] differ from English [1005]"},
        {"a label lost", "a.txt", dialogs(dialog_in("fr", "&Serveur", nullptr), "fr"),
         "dialog 10 in fr: 0 labels, English has 1"},
        {"two controls with one key", "a.txt", dialogs(dialog_in("de", "&Server", "&Suche:"), "de"),
         "dialog 10 in de: access key 's' used 2 times"},
        {"a dialog missing in a language", "a.txt", dialogs("", "ja"), "dialog 10: missing in ja"},
        {"a dialog left out by design", "a.txt", dialogs("languages dialog 10 en de fr es it\n", "ja"), nullptr},
        {"texts of another module", "b.txt", "include a.txt\n", nullptr},
    };
    // Each case in a folder of its own, all checked in one run.
    fs::path root = fs::temp_directory_path() / ("resource-check-" + std::to_string(getpid()));
    // The process id keeps test runs at the same time apart; a folder left behind under the same
    // id is cleared first.
    fs::remove_all(root);
    std::string folders;
    for (size_t i = 0; i < std::size(cases); i++) {
        fs::path dir = root / std::to_string(i);
        fs::create_directories(dir);
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the check reads it.
        std::ofstream(dir / cases[i].file) << cases[i].text;
        // The included file has to lie in the case's own folder, next to the module that names it.
        if (std::string(cases[i].file) == "b.txt")
            std::ofstream(dir / "a.txt") << all_ok;
        folders += " '" + dir.string() + "'";
    }
    int status = 0;
    std::string out = run_check(folders, &status);
    // One run covers sound and faulty folders together, so the status is 1 for the whole; only the
    // lines printed for a folder tell how its own case went.
    EXPECT_EQ(status, 1);
    for (size_t i = 0; i < std::size(cases); i++) {
        const check_case &c = cases[i];
        // The closing slash keeps folder 1 from also collecting the lines of folders 10 to 19.
        std::string prefix = (root / std::to_string(i)).string() + "/", lines;
        // Each hit is copied from the path to the end of its line. A line that names the folder
        // twice is copied twice, which changes neither comparison below.
        for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
            lines += out.substr(at, out.find('\n', at) - at + 1);
        if (!c.fault)
            EXPECT_EQ(lines, "") << c.what;
        else
            EXPECT_NE(lines.find(c.fault), std::string::npos) << c.what << "\n" << lines;
    }
    // The expectations above do not leave the test when they fail, so the folders are removed
    // after a failed case too.
    fs::remove_all(root);
}

// The modules that ship: every text in the six languages, as the check wants it.
TEST(ResourceCheck, TheShippedResourcesPass)
{
    int status = 0;
    // The output is the failure message, so a failing run shows the faults themselves.
    std::string out = run_check("'" + pf_source_path("data/resources") + "'", &status);
    EXPECT_EQ(status, 0) << out;
}

}  // namespace
