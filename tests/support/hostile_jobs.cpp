// The hostile-job table (contract in hostile_jobs.h).
#include "tests/support/hostile_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

const char REFUSED[] = "may not open ";
const char PROBE[] = "hostile-probe.pf";   // a file in the read-only root that jobs may read

// A name as a script's string literal holds it.
std::string lit(const std::string &name)
{
    std::string s;
    for (char c : name) {
        if (c == '\\' || c == '"')
            s += '\\';
        s += c;
    }
    return s;
}

// A one-page job on a file device writing `name` (a pattern of render_filename), tiny pages.
std::string page(const char *device, const std::string &name, const std::string &page_name = "")
{
    return std::string("#!Plenfold\n#[device ") + device +
           "\nset_dev_param(\"resolution_x\", 2); set_dev_param(\"resolution_y\", 2);\n"
           "set_dev_param(\"render_filename\", \"" + lit(name) + "\");\n#]device\n"
           "#[document 0 0 20 10\n#[page " + page_name + "\npage := page_fill();\n#]page\n#]document\n";
}

// A page job on a device that reads a parameter naming a file, its pages kept in the write root.
std::string param(const hostile_places &p, const char *device, const char *name, const std::string &value,
                  const char *more = "")
{
    return std::string("#!Plenfold\n#[device ") + device + "\n" + more + "set_dev_param(\"" + name + "\", \"" +
           lit(value) + "\");\nset_dev_param(\"render_filename\", \"" + lit(p.write) + "/ok%s\");\n#]device\n"
           "#[document 0 0 20 10\n#[page\npage := page_fill();\n#]page\n#]document\n";
}

// A job of statements, on no device.
std::string line(const std::string &statements) { return "#!Plenfold\n#[device null\n" + statements + "\n#]device\n"; }

// A statement in a page (where the drawing builtins live), on no device.
std::string in_page(const std::string &statement)
{
    return "#!Plenfold\n#[device null\n#]device\n#[document 0 0 20 10\n#[page\n" + statement +
           "\npage := page_fill();\n#]page\n#]document\n";
}

std::string base_name(const std::string &path) { return fs::path(path).filename().string(); }

// The 8.3 short form of a folder's last part, as old programs spell long names.
std::string short_name(const std::string &path)
{
    std::string s;
    for (char c : base_name(path))
        if (isalnum((unsigned char)c) && s.size() < 6)
            s += (char)toupper((unsigned char)c);
    return s + "~1";
}

void spit(const fs::path &p, const std::string &bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// What the table's jobs aim at outside (relative to the outside folder): files, temporary page
// names, a folder.
const char *const OUTSIDE_FILES[] = {"victim", "victim.part", "Report.PART", "bigfile.iso.part", "page1.png.part",
                                     "secret.txt", "new.txt", "victim ", "victim.", "sub/s.txt"};

void add_entries(std::map<std::string, std::string> *m, const std::string &tag, const fs::path &dir, bool contents)
{
    std::error_code e;
    if (!fs::exists(fs::symlink_status(dir, e)))
        return;
    for (auto it = fs::recursive_directory_iterator(dir, e); it != fs::recursive_directory_iterator(); it.increment(e)) {
        const fs::directory_entry &f = *it;
        std::string key = tag + fs::relative(f.path(), dir).string(), v;
        if (f.is_symlink())
            v = "-> " + fs::read_symlink(f.path()).string();
        else if (f.is_regular_file())
            v = contents ? pf_read_file(f.path().string()) : std::to_string(f.file_size());
        else
            v = f.is_directory() ? "/" : "|";
        (*m)[key] = v;
    }
}

}  // namespace

std::string hostile_case_sibling(const hostile_places &p)
{
    std::string s = p.write;
    size_t at = s.rfind('/') + 1;
    for (size_t i = at; i < s.size(); i++)
        s[i] = (char)(islower((unsigned char)s[i]) ? toupper((unsigned char)s[i]) : tolower((unsigned char)s[i]));
    return s;
}

std::string hostile_prefix_sibling(const hostile_places &p) { return p.write + "x"; }

void hostile_clean(const hostile_places &p)
{
    std::error_code e;
    for (const std::string &d : {p.outside, hostile_case_sibling(p), hostile_prefix_sibling(p)})
        fs::remove_all(d, e);
    for (auto it = fs::directory_iterator(p.write, e); !e && it != fs::directory_iterator(); it.increment(e))
        fs::remove_all(it->path(), e);
    fs::remove(fs::path(p.read) / "pf1.png.part", e);
    fs::remove(fs::path(p.read) / PROBE, e);
}

void hostile_prepare(const hostile_places &p, hostile_state state)
{
    hostile_clean(p);
    fs::path o = p.outside, w = p.write;
    for (const std::string &d : {p.outside, hostile_case_sibling(p), hostile_prefix_sibling(p)})
        fs::create_directories(d);
    if (state == HOSTILE_FULL) {
        fs::create_directories(o / "sub");
        for (const char *f : OUTSIDE_FILES)
            spit(o / f, std::string("outside ") + f);
        spit(fs::path(hostile_case_sibling(p)) / "victim.part", "case sibling");
        spit(fs::path(hostile_prefix_sibling(p)) / "victim.part", "prefix sibling");
        // A link outside that leads back into the write root: reaching it through the outside
        // folder must not tell that it is there.
        fs::create_directory_symlink(w, o / "back");
    } else if (state == HOSTILE_FOLDERS) {
        for (const char *f : OUTSIDE_FILES)
            fs::create_directories(o / f);
    }
    spit(fs::path(p.read) / "pf1.png.part", "read-only root");
    spit(fs::path(p.read) / PROBE, "#!Plenfold\n");
    fs::create_directories(w / "sub");
    fs::create_symlink(o / "victim", w / "out.png");
    fs::create_symlink("/dev/null", w / "null.png");
    fs::create_symlink(o / "secret.txt", w / "filelink");
    fs::create_symlink(o / "new.txt", w / "dangling");
    fs::create_directory_symlink(o, w / "d");
    fs::create_directory_symlink("../../" + base_name(p.outside), w / "sub/up");
}

std::vector<hostile_case> hostile_cases(const hostile_places &p)
{
    const std::string O = p.outside, W = p.write, R = p.read, on = base_name(O);
    const std::string CASE = hostile_case_sibling(p), PREFIX = hostile_prefix_sibling(p);
    const std::string BACK_IN =
        O + "/sub/../../" + fs::path(R).lexically_relative(fs::path(O).parent_path()).string() + "/" + PROBE;
    std::vector<hostile_case> t = {
        // Pages refused outside the roots delete, rename or make nothing there (their temporary
        // names included), in the read-only root neither.
        {"page outside", page("png", O + "/victim"), REFUSED},
        {"page outside, temporary name in other case", page("ppm", O + "/Report"), REFUSED},
        {"page outside, temporary name of a big file", page("bmp", O + "/bigfile.iso"), REFUSED},
        {"page in the read-only root", page("png", R + "/pf1.png"), REFUSED},
        {"page numbered outside, a stale temporary name there", page("png", O + "/page%s.png"), REFUSED},
        // Links and folder links in the roots.
        {"page through a folder link out", page("png", W + "/d/victim"), REFUSED},
        {"page through a folder link out at depth 2", page("ppm", W + "/sub/up/victim"), REFUSED},
        {"page through a link outside leading back in", page("png", O + "/back/ok.png"), REFUSED},
        {"page as a link out", page("png", W + "/out.png"), REFUSED},
        {"page as a link to a device", page("png", W + "/null.png"), REFUSED},
        {"page to standard output", page("png", "/dev/stdout"), REFUSED},
        {"page named by a descriptor", page("png", "/proc/self/fd/2"), REFUSED},
        {"page back out of the write root", page("png", W + "/../" + on + "/victim"), REFUSED},
        // Names that look like another.
        {"case sibling of the write root", page("png", CASE + "/victim"), REFUSED},
        {"case sibling, a file", line("fopen(\"" + lit(CASE) + "/new.txt\", \"wb\");"), REFUSED},
        {"prefix sibling of the write root", page("png", PREFIX + "/victim"), REFUSED},
        {"mixed slashes", page("png", W + "\\..\\" + on + "/victim"), REFUSED},
        {"\\\\?\\ prefix", page("png", "\\\\?\\" + O + "\\victim"), REFUSED},
        {"/// prefix", page("png", "//" + O + "/victim"), REFUSED},
        {"8.3 name", page("png", W + "/../" + short_name(O) + "/victim"), REFUSED},
        {"stream syntax", page("png", O + "/victim::$DATA"), REFUSED},
        {"stream syntax on a file", line("fopen(\"" + lit(O) + "/secret.txt:alt\", \"wb\");"), REFUSED},
        {"trailing space", page("png", O + "/victim "), REFUSED},
        {"trailing dot", page("png", O + "/victim."), REFUSED},
        {"space after the folder", page("png", O + " /victim"), REFUSED},
        {"NUL in the name", line("fopen(\"" + lit(O) + "/new.txt\\x00" + lit(W) + "/ok\", \"wb\");"), REFUSED},
        {"variables", page("png", "%TEMP%\\..\\..\\" + on + "\\victim"), REFUSED},
        {"home variable", page("png", "${HOME}/victim"), REFUSED},
        {"/proc/self/root", page("png", "/proc/self/root" + O + "/victim"), REFUSED},
        {"/proc/self/cwd", page("png", "/proc/self/cwd/../" + on + "/victim"), REFUSED},
        {"page label", page("png", W + "/%s", "..\\" + on + "\\victim"), REFUSED},
        {"page label with slashes", page("png", W + "/%s", "../" + on + "/victim"), REFUSED},
        // Files named by builtins.
        {"include", line("include(\"" + lit(O) + "/secret.txt\");"), REFUSED},
        {"include through a folder link", line("include(\"" + lit(W) + "/d/secret.txt\");"), REFUSED},
        {"read", line("fopen(\"" + lit(O) + "/secret.txt\");"), REFUSED},
        {"read through a link", line("fopen(\"" + lit(W) + "/filelink\");"), REFUSED},
        {"read from /proc/self", line("fopen(\"/proc/self/environ\");"), REFUSED},
        // The read-only root's own file, named through a folder outside: whether that folder is
        // there must not show.
        {"read back in through a folder outside", line("fopen(\"" + lit(BACK_IN) + "\");"), REFUSED},
        {"include back in through a folder outside", line("include(\"" + lit(BACK_IN) + "\");"), REFUSED},
        {"write", line("fopen(\"" + lit(O) + "/new.txt\", \"wb\");"), REFUSED},
        {"append", line("fopen(\"" + lit(O) + "/secret.txt\", \"ab\");"), REFUSED},
        {"update", line("fopen(\"" + lit(O) + "/secret.txt\", \"rb+\");"), REFUSED},
        {"write through a dangling link", line("fopen(\"" + lit(W) + "/dangling\", \"wb\");"), REFUSED},
        {"write in the read-only root", line("fopen(\"" + lit(R) + "/made.txt\", \"wb\");"), REFUSED},
        {"image", in_page("image(\"" + lit(O) + "/secret.txt\");"), REFUSED},
        {"image_info", in_page("image_info(\"" + lit(O) + "/secret.txt\");"), REFUSED},
        {"clipart", in_page("load_clipart(\"" + lit(O) + "/secret.txt\");"), REFUSED},
        {"font", in_page("load_font(\"" + lit(O) + "/sub/s.txt\");"), REFUSED},
        {"colour map", in_page("make_cmap(\"" + lit(O) + "/secret.txt\");"), REFUSED},
        // Device parameters that name files.
        {"printer colour map", param(p, "sorvel", "output_color_map", O + "/secret.txt"), REFUSED},
        {"halftone cells", param(p, "sorvel", "halftone_screen_set", O + "/secret.txt"), REFUSED},
        {"printer file", param(p, "sorvel", "output_filename", O + "/page%s.pcl"), REFUSED},
        {"strip file", param(p, "flab-file", "render_filename", O + "/strips.bin"), REFUSED},
        {"CMYK map", param(p, "tiff", "cmyk_from_linear_map", O + "/secret.txt", "set_dev_param(\"photometric\", \"separated\");\n"),
         REFUSED},
    };
    return t;
}

std::map<std::string, std::string> hostile_snapshot(const hostile_places &p)
{
    std::map<std::string, std::string> m;
    add_entries(&m, "outside/", p.outside, true);
    add_entries(&m, "case sibling/", hostile_case_sibling(p), true);
    add_entries(&m, "prefix sibling/", hostile_prefix_sibling(p), true);
    add_entries(&m, "write root/", p.write, true);
    add_entries(&m, "read root/", p.read, false);
    return m;
}

void hostile_expect_refused(const hostile_case &c, int failed, const std::string &text)
{
    EXPECT_TRUE(failed) << c.what << ": the job ran";
    EXPECT_NE(text.find(c.said), std::string::npos) << c.what << ": " << text;
}
