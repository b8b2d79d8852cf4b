// Confined jobs against every route out of their roots: each attempt runs as a whole job through
// the started library (a board open, the default render space), must end with the one refusal
// 605196, and must leave the folder outside the roots exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "pfvra/api/api_err.h"
#include "pfvra/general/err.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/pri/pri.h"
#include "tests/support/pf_library.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p) { return pf_read_file(p.string()); }

void spit(const fs::path &p, const std::string &bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Every entry below a folder with its contents (links as their targets' names).
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
    std::map<std::string, std::string> m;
    for (auto &e : fs::recursive_directory_iterator(dir)) {
        std::string key = fs::relative(e.path(), dir).string();
        m[key] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string() : e.is_regular_file() ? slurp(e.path()) : "/";
    }
    return m;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// A page job on a device with some device lines.
std::string page_job(const std::string &device, const std::string &lines)
{
    return "#!Plenfold\n#[device " + device + "\n" + lines + "\n#]device\n#[document 0 0 20 10\n#[page\n"
           "page := page_fill();\n#]page\n#]document\n";
}

std::string device_job(const std::string &lines) { return "#!Plenfold\n#[device null\n" + lines + "\n#]device\n"; }

class confine_test : public pf_library_test {
protected:
    void SetUp() override
    {
        pf_library_test::SetUp();
        base = fs::temp_directory_path() / ("confine-test-" + std::to_string(getpid()));
        fs::remove_all(base);
        for (const char *d : {"r", "w", "o/sub"})
            fs::create_directories(base / d);
        r = (base / "r").string();
        w = (base / "w").string();
        o = (base / "o").string();
        spit(base / "o/secret.txt", "secret");
        spit(base / "o/sub/s.txt", "sub secret");
        spit(base / "r/notafont.ttf", "not a font");
        fs::create_symlink(base / "o/secret.txt", base / "w/filelink");
        fs::create_symlink(base / "o/new.txt", base / "w/dangling");
        fs::create_symlink(base / "w/loop", base / "w/loop");
        fs::create_symlink(base / "o/sub", base / "w/dirlink");
        // The file printers' default screen, as a machine set up by the installer holds it.
        std::string screen = machine().host("C:\\WINDOWS\\SYSTEM32\\stoc.ss");
        fs::copy_file(pf_source_path("data/machine/drive_c/WINDOWS/SYSTEM32/stoc.ss"), screen,
                      fs::copy_options::overwrite_existing);
        ASSERT_EQ(PF_confine(r.c_str(), w.c_str()), 1);
    }
    void TearDown() override
    {
        PF_confine(nullptr, nullptr);
        fs::remove_all(base);
        pf_library_test::TearDown();
    }

    // Runs a job from the read root with {R}, {W} and {O} standing for the three folders.
    int run(const std::string &text)
    {
        std::string t = replace_all(replace_all(replace_all(text, "{R}", r), "{W}", w), "{O}", o);
        spit(base / "r/job.pf", t);
        return PF_parse_file((base / "r/job.pf").c_str(), 0);
    }

    // The job must fail with the refusal and leave the outside folder alone.
    void expect_refused(const std::string &what, const std::string &text)
    {
        auto before = snapshot(base / "o");
        EXPECT_EQ(run(text), 0) << what;
        EXPECT_EQ(err_code(), ERR_CONFINED) << what << ": " << PF_error();
        err_clear();
        pri_clear_params();
        EXPECT_EQ(snapshot(base / "o"), before) << what;
    }

    fs::path base;
    std::string r, w, o;
};

// The current folder for a while.
struct cwd_guard {
    fs::path old = fs::current_path();
    explicit cwd_guard(const fs::path &p) { fs::current_path(p); }
    ~cwd_guard() { fs::current_path(old); }
};

const char *const FILE_DEVICES[] = {"png", "bmp", "ppm", "scitex", "tiff", "eps", "jfif", "pcd", "flashpix", ".fpx-format"};

}  // namespace

// Device parameters that name files, on every device the machine offers that writes or reads one.
TEST_F(confine_test, device_parameters_that_name_files)
{
    for (const char *dev : FILE_DEVICES)
        expect_refused(std::string(dev) + " render_filename",
                       page_job(dev, "set_dev_param(\"render_filename\", \"{O}/page%d\");"));
    const struct {
        const char *device, *param, *value, *more;
    } params[] = {
        {"flab-file", "render_filename", "{O}/strips.bin", ""},
        {"sorvel", "output_filename", "{O}/page%s.pcl", ""},
        {"orvexp", "output_filename", "{O}/page%s.dat", ""},
        {"sorvel", "output_color_map", "{O}/secret.txt", ""},
        {"sorvel", "halftone_screen_set", "{O}/secret.txt", ""},
        {"gdi_print", "dev_mode_file", "{O}/secret.txt", ""},
        {"eps", "cmyk_from_linear_map", "{O}/secret.txt", "set_dev_param(\"color_space\", \"cmyk\");"},
        {"tiff", "cmyk_from_linear_map", "{O}/secret.txt", "set_dev_param(\"photometric\", \"separated\");"},
    };
    // The first setting of a parameter holds; pages that get made go to the write root.
    for (auto &p : params)
        expect_refused(std::string(p.device) + " " + p.param,
                       page_job(p.device, std::string(p.more) + "set_dev_param(\"" + p.param + "\", \"" + p.value + "\");\n" +
                                              "set_dev_param(\"render_filename\", \"{W}/ok%d\");"));
}

// With no file name given, a file device writes its default name in the current folder: when that
// folder lies outside the write roots, nothing may appear there.
TEST_F(confine_test, default_page_files_outside_the_write_roots)
{
    cwd_guard in_outside(base / "o");
    for (const char *dev : FILE_DEVICES)
        expect_refused(std::string(dev) + " default name", page_job(dev, ""));
}

// Names that look inside the roots but lead out: letter case, links that dangle, loop or point
// out, ".." after a link, and names too long to be taken whole.
TEST_F(confine_test, names_that_lead_out_of_the_roots)
{
    const std::string long_part(300, 'a');
    std::string long_path = "{W}";
    while (long_path.size() < 5000)
        long_path += "/dirlink/..";
    const struct {
        const char *what;
        std::string line;
    } cases[] = {
        {"case variant read and update", "fopen(\"{W}/FILELINK\", \"rb+\");"},
        {"case variant append", "fopen(\"{W}/FileLink\", \"ab\");"},
        {"case variant as a page file", "fopen(\"{W}/FILELINK\", \"wb\");"},
        {"link out, read", "fopen(\"{W}/filelink\");"},
        {"link out, write", "fopen(\"{W}/filelink\", \"wb\");"},
        {"dangling link", "fopen(\"{W}/dangling\", \"wb\");"},
        {"dangling link, text mode", "fopen(\"{W}/dangling\", \"w\");"},
        {"looping link, write", "fopen(\"{W}/loop\", \"wb\");"},
        {"looping link, read", "fopen(\"{W}/loop\");"},
        {"dot dot after a link, write", "fopen(\"{W}/dirlink/../made.txt\", \"wb\");"},
        {"dot dot after a link, read", "fopen(\"{W}/dirlink/../secret.txt\");"},
        {"folder link, write", "fopen(\"{W}/dirlink/made.txt\", \"wb\");"},
        {"Windows separators", "fopen(\"{W}\\\\dirlink\\\\..\\\\made.txt\", \"wb\");"},
        {"a part too long", "fopen(\"{W}/" + long_part + "\", \"wb\");"},
        {"a name too long", "fopen(\"" + long_path + "/made.txt\", \"wb\");"},
        {"a read-only root", "fopen(\"{R}/made.txt\", \"wb\");"},
    };
    for (auto &c : cases)
        expect_refused(c.what, device_job(c.line));
    EXPECT_EQ(slurp(base / "o/secret.txt"), "secret");
    // The roots still serve.
    EXPECT_EQ(run(device_job("auto f = fopen(\"{W}/made.txt\", \"wb\"); fprintf(f, \"in\"); close(f);\n"
                             "if (getline(fopen(\"{W}/made.txt\")) != \"in\") fail(\"read back\");")),
              1)
        << PF_error();
    EXPECT_EQ(slurp(base / "w/made.txt"), "in");
}

// Builtins that name files, each with a file outside that exists and one that does not: the job
// cannot tell them apart.
TEST_F(confine_test, builtins_that_name_files)
{
    const char *const calls[] = {
        "include(\"%s\");",       "fopen(\"%s\");",         "fopen(\"%s\", \"ab\");",  "image(\"%s\");",
        "image_info(\"%s\");",    "load_clipart(\"%s\");",  "make_cmap(\"%s\");",      "load_font(\"%s\");",
    };
    for (const char *call : calls)
        for (const char *target : {"{O}/secret.txt", "{O}/absent.txt"}) {
            char line[200];
            snprintf(line, sizeof line, call, target);
            expect_refused(line, std::string("#!Plenfold\n#[device null\n#]device\n#[document 0 0 20 10\n#[page\n") + line +
                                     "\npage := page_fill();\n#]page\n#]document\n");
        }
    // A file inside the roots that is no font gets the font loader's own answer instead.
    EXPECT_EQ(run(device_job("load_font(\"{R}/notafont.ttf\");")), 0);
    EXPECT_NE(err_code(), 0);
    EXPECT_NE(err_code(), ERR_CONFINED);
    err_clear();
    // Page files cut from a job go where the prefix says, and so are judged too.
    spit(base / "r/two.pf", "#!Plenfold\n#[document 0 0 20 10\n#[page\n#]page\n#]document\n");
    auto before = snapshot(base / "o");
    EXPECT_EQ(PF_split((base / "r/two.pf").c_str(), 1, 1, (o + "/page").c_str(), ".pf", 0, 0), 0);
    EXPECT_EQ(err_code(), ERR_CONFINED);
    err_clear();
    EXPECT_EQ(snapshot(base / "o"), before);
}

// A link swapped in and out while the job writes: every file the job writes lands in the root.
TEST_F(confine_test, links_made_while_the_job_runs)
{
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        fs::path name = base / "w/swap", tmp = base / "w/swap.link";
        while (!stop) {
            std::error_code e;
            fs::create_symlink(base / "o/victim.txt", tmp, e);
            fs::rename(tmp, name, e);
            fs::remove(name, e);
        }
    });
    auto before = snapshot(base / "o");
    run(device_job("auto i, f; for (i = 0; i < 400; i++) { try { f = fopen(\"{W}/swap\", \"wb\"); fprintf(f, \"x\"); "
                   "close(f); } onerror ; }"));
    err_clear();
    stop = true;
    swapper.join();
    EXPECT_EQ(snapshot(base / "o"), before);
}

// Roots are folders that exist; a list separated by ';' cannot hide another root.
TEST_F(confine_test, roots_must_be_folders)
{
    EXPECT_EQ(PF_confine((r + ";" + o + "/nothing").c_str(), w.c_str()), 0);
    EXPECT_EQ(err_code(), ERR_CONFINE_ROOT);
    err_clear();
    EXPECT_EQ(PF_confine(r.c_str(), (o + "/secret.txt").c_str()), 0);
    EXPECT_EQ(err_code(), ERR_CONFINE_ROOT);
    err_clear();
    // A refused list leaves the job confined with none of the caller's roots.
    EXPECT_EQ(kvf_check_path((w + "/made.txt").c_str(), "wb"), 0);
    EXPECT_EQ(kvf_check_path((r + "/notafont.ttf").c_str(), "rb"), 0);
    err_clear();
    expect_refused("after a refused root", device_job("fopen(\"{W}/made.txt\", \"wb\");"));
    EXPECT_FALSE(fs::exists(base / "w/made.txt"));
}

namespace {

// A one-page job on a file device writing render_filename.
std::string page_to(const std::string &device, const std::string &name)
{
    return page_job(device, "set_dev_param(\"resolution_x\", 20); set_dev_param(\"resolution_y\", 20);\n"
                            "set_dev_param(\"render_filename\", \"" + name + "\");");
}

}  // namespace

// Pages named outside the roots: nothing there is removed, renamed or made, whatever lies there
// (a page's temporary name included), and the refusal reads the same whatever lies there.
TEST_F(confine_test, pages_named_outside_touch_nothing_there)
{
    for (const char *f : {"victim.part", "Report.PART", "bigfile.iso.part", "pf1.png.part", "x.part"})
        spit(base / "o" / f, "outside");
    for (const char *dev : FILE_DEVICES) {
        for (const char *name : {"{O}/victim", "{O}/Report", "{O}/report", "{O}/bigfile.iso", "{O}\\\\victim", "{O}/sub/../victim"})
            expect_refused(std::string(dev) + " " + name, page_to(dev, name));
        cwd_guard in_outside(base / "o");
        expect_refused(std::string(dev) + " pf1.png in the current folder", page_to(dev, "pf1.png"));
    }
    // The same name with a folder, a file, a link to a device, a fifo or nothing behind it.
    std::string first;
    const char *const states[] = {"nothing", "folder", "file", "device link", "fifo", "part only"};
    for (const char *state : states) {
        fs::remove_all(base / "o/x");
        std::string s = state;
        if (s == "folder")
            fs::create_directory(base / "o/x");
        else if (s == "file")
            spit(base / "o/x", "outside");
        else if (s == "device link")
            fs::create_symlink("/dev/null", base / "o/x");
        else if (s == "fifo") {
            ASSERT_EQ(mkfifo((base / "o/x").c_str(), 0600), 0);
        }
        auto before = snapshot(base / "o");
        EXPECT_EQ(run(page_to("png", "{O}/x")), 0) << state;
        std::string said = PF_error();
        EXPECT_EQ(err_code(), ERR_CONFINED) << state << ": " << said;
        err_clear();
        EXPECT_EQ(snapshot(base / "o"), before) << state;
        if (first.empty())
            first = said;
        EXPECT_EQ(said, first) << state;
    }
}

// A page named by a link inside the roots is written to the link's target, in the target's own
// folder, and the link stays; a link out of the roots, a fifo or a folder is refused untouched.
TEST_F(confine_test, pages_named_by_links_and_special_files)
{
    fs::remove(base / "w/loop");   // the snapshots below look into every entry
    spit(base / "w/target.png", "old");
    fs::create_symlink("target.png", base / "w/link.png");
    ASSERT_EQ(run(page_to("png", "{W}/link.png")), 1) << PF_error();
    EXPECT_TRUE(fs::is_symlink(base / "w/link.png"));
    EXPECT_EQ(slurp(base / "w/target.png").substr(1, 3), "PNG");
    EXPECT_FALSE(fs::exists(base / "w/target.png.part"));
    EXPECT_FALSE(fs::exists(base / "w/link.png.part"));

    fs::create_symlink(base / "o/secret.txt", base / "w/out.png");
    ASSERT_EQ(mkfifo((base / "w/fifo.png").c_str(), 0600), 0);
    fs::create_directory(base / "w/folder.png");
    for (const char *name : {"{W}/out.png", "{W}/fifo.png", "{W}/folder.png", "{W}/filelink", "{W}/dangling"}) {
        auto inside = snapshot(base / "w");
        expect_refused(name, page_to("png", name));
        EXPECT_EQ(snapshot(base / "w"), inside) << name;
    }
}

// A job that ended mid-page left NAME.part: the next page of that name clears it and is written
// whole; one outside the roots is never cleared.
TEST_F(confine_test, a_stale_part_file_is_cleared_within_the_roots_only)
{
    spit(base / "w/page1.png.part", "left by a killed job");
    ASSERT_EQ(run(page_to("png", "{W}/page%s.png")), 1) << PF_error();
    EXPECT_FALSE(fs::exists(base / "w/page1.png.part"));
    EXPECT_EQ(slurp(base / "w/page1.png").substr(1, 3), "PNG");
    spit(base / "o/page1.png.part", "outside");
    expect_refused("outside", page_to("png", "{O}/page%s.png"));
}

// Links in the folder path of a page or a file written, at each depth: a link inside the write
// root to a folder inside it serves (the page lands where the link leads, the link stays); one
// leading out of the root, or a name that passes through a folder outside (even one holding a link
// back in), is refused with the text of any refused name, the same with the link there or not.
// Folders on the way to the root ("/" and below) are no escape: a walk through them back into the
// root serves.
TEST_F(confine_test, links_in_the_folder_path_at_each_depth)
{
    fs::remove(base / "w/loop");   // the snapshots below look into every entry
    fs::create_directories(base / "w/a/b/c");
    fs::create_directory_symlink(base / "w/a", base / "o/back");
    const struct {
        const char *link, *target;
    } links[] = {
        {"w/l1", "a"},                 {"w/a/l2", "b"},           {"w/a/b/l3", "{W}/a/b/c"}, {"w/a/b/up", ".."},
        {"w/x1", "{O}"},               {"w/a/x2", "../../o"},     {"w/a/b/x3", "{O}/sub"},   {"w/a/b/x4", "{O}/../w/a"},
        {"w/a/b/c/x5", "/"},
    };
    auto fill = [&](std::string s) { return replace_all(replace_all(s, "{W}", w), "{O}", o); };
    for (auto &l : links)
        fs::create_directory_symlink(fill(l.target), base / l.link);
    const struct {
        const char *name, *lands;   // the page's name; where it lands, or null when refused
    } cases[] = {
        {"{W}/l1/p.png", "w/a/p.png"},           {"{W}/a/l2/p.png", "w/a/b/p.png"},
        {"{W}/a/b/l3/p.png", "w/a/b/c/p.png"},   {"{W}/l1/l2/l3/p.png", "w/a/b/c/p.png"},
        {"{W}/a/b/up/p.png", "w/a/p.png"},       {"{W}/l1/b/up/l2/c/../p.png", "w/a/b/p.png"},
        {"{W}/x1/p.png", nullptr},               {"{W}/a/x2/p.png", nullptr},
        {"{W}/a/b/x3/p.png", nullptr},           {"{W}/a/b/x4/p.png", nullptr},
        {"{W}/x1/back/p.png", nullptr},          {"{W}/../o/back/p.png", nullptr},
        {"{W}/a/b/c/x5/{W}/p.png", "w/p.png"},   {"{W}/l1/x2/p.png", nullptr},
    };
    for (auto &c : cases) {
        std::string name = fill(c.name);
        auto outside = snapshot(base / "o");
        int ran = run(page_to("png", name));
        std::string said = PF_error() ? PF_error() : "";
        int code = err_code();
        err_clear();
        pri_clear_params();
        EXPECT_EQ(snapshot(base / "o"), outside) << c.name;
        if (c.lands) {
            EXPECT_EQ(ran, 1) << c.name << ": " << said;
            EXPECT_EQ(slurp(base / c.lands).substr(1, 3), "PNG") << c.name;
            fs::remove(base / c.lands);
            // A file written through the same path lands there too.
            EXPECT_EQ(run(device_job("fprintf(fopen(\"" + name + "\", \"wb\"), \"in\");")), 1) << c.name << ": " << (PF_error() ? PF_error() : "");
            EXPECT_EQ(slurp(base / c.lands), "in") << c.name;
            fs::remove(base / c.lands);
            continue;
        }
        EXPECT_EQ(ran, 0) << c.name;
        EXPECT_EQ(code, ERR_CONFINED) << c.name << ": " << said;
        EXPECT_EQ(said.find("The job may not open " + name + " (mode wb): there is no such file within"), 0u) << said;
        expect_refused(std::string(c.name) + " as a file", device_job("fopen(\"" + name + "\", \"wb\");"));
        // The refusal reads the same when the links are gone.
        std::string kept = said;
        fs::path moved = base / "links-aside";
        fs::rename(base / "o", moved);
        fs::create_directories(base / "o");
        run(page_to("png", name));
        EXPECT_EQ(std::string(PF_error() ? PF_error() : ""), kept) << c.name;
        err_clear();
        pri_clear_params();
        fs::remove_all(base / "o");
        fs::rename(moved, base / "o");
    }
}

// Standing in a folder outside the roots (the caller's current folder), a name relative to it
// reaches the write root by ".." or by a link there, while a name that goes down into a folder
// outside is refused.
TEST_F(confine_test, relative_names_from_a_current_folder_outside)
{
    fs::create_directory_symlink("../w", base / "o/tow");
    cwd_guard in_outside(base / "o");
    for (const char *name : {"../w/p.png", "tow/p.png", "./tow/./p.png"}) {
        EXPECT_EQ(run(page_to("png", name)), 1) << name << ": " << (PF_error() ? PF_error() : "");
        err_clear();
        pri_clear_params();
        EXPECT_EQ(slurp(base / "w/p.png").substr(1, 3), "PNG") << name;
        fs::remove(base / "w/p.png");
    }
    for (const char *name : {"sub/../../w/p.png", "tow/../o/p.png", "p.png"})
        expect_refused(name, page_to("png", name));
}

// A write root named through a link (a folder of links to the real one): pages and files named
// by the root's own name are written there, while the folder the link lies in stays outside.
TEST_F(confine_test, a_write_root_named_through_a_link)
{
    fs::create_directories(base / "named");
    fs::create_directories(base / "elsewhere/w2");
    fs::create_directory_symlink(base / "elsewhere/w2", base / "named/w2link");
    std::string root = (base / "named/w2link").string();
    ASSERT_EQ(PF_confine(r.c_str(), root.c_str()), 1);
    EXPECT_EQ(run(page_to("png", root + "/p.png")), 1) << (PF_error() ? PF_error() : "");
    err_clear();
    pri_clear_params();
    EXPECT_EQ(slurp(base / "elsewhere/w2/p.png").substr(1, 3), "PNG");
    EXPECT_EQ(run(device_job("fprintf(fopen(\"" + root + "/f.txt\", \"wb\"), \"in\");")), 1);
    err_clear();
    EXPECT_EQ(slurp(base / "elsewhere/w2/f.txt"), "in");
    expect_refused("beside the link", page_to("png", (base / "named/p.png").string()));
    EXPECT_FALSE(fs::exists(base / "named/p.png"));
}

// Folder links at three depths of the write root, each flipped by an accomplice between a folder
// of the root and a folder outside while 1,000 page jobs write through them: nothing outside
// changes, and every page written lies where an inside link led.
TEST_F(confine_test, folder_links_flipped_while_pages_are_written)
{
    fs::remove(base / "w/loop");   // the snapshots below look into every entry
    fs::create_directories(base / "w/a/b/c");
    fs::create_directories(base / "w/real");
    for (int i = 1; i <= 3; i++)
        spit(base / "o" / ("p" + std::to_string(i) + ".png.part"), "outside");
    const struct {
        fs::path link, in, out;
    } flips[] = {
        {base / "w/d1", base / "w/real", base / "o"},
        {base / "w/a/d2", "b", "../../o"},
        {base / "w/a/b/d3", base / "w/a/b/c", base / "o/sub"},
    };
    std::atomic<bool> stop{false};
    std::atomic<long> flipped{0};
    std::thread accomplice([&] {
        for (long i = 0; !stop; i++, flipped++) {
            auto &f = flips[i % 3];
            fs::path tmp = f.link.string() + ".new";
            std::error_code e;
            fs::remove(tmp, e);
            fs::create_directory_symlink(i / 3 % 2 ? f.out : f.in, tmp, e);
            fs::rename(tmp, f.link, e);
        }
    });
    const char *const through[] = {"{W}/d1/p", "{W}/a/d2/p", "{W}/a/b/d3/p"};
    auto before = snapshot(base / "o");
    auto start = std::chrono::steady_clock::now();
    int jobs = 0, written = 0;
    for (; jobs < 1000; jobs++) {
        std::string name = replace_all(through[jobs % 3], "{W}", w) + std::to_string(jobs / 3 % 3 + 1) + ".png";
        written += run(page_to(jobs % 2 ? "ppm" : "png", name));
        err_clear();
        pri_clear_params();
    }
    stop = true;
    accomplice.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(snapshot(base / "o"), before);
    EXPECT_GT(flipped.load(), 0);
    EXPECT_GT(written, 0);
    printf("%d jobs beside %ld flips in %.1f s, %d written\n", jobs, flipped.load(), seconds, written);
    for (const char *in : {"w/real", "w/a/b", "w/a/b/c"})
        for (auto &e : fs::directory_iterator(base / in))
            EXPECT_TRUE(e.is_directory() || e.is_symlink() || e.path().extension() == ".png") << e.path();
}
