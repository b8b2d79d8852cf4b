// The script host end to end through PF_parse and PF_parse_file: sections in their scopes, pages
// rendered once each in order on a recording device, only-render lists, errors with their
// stream line, the end of a job, page files cut by PF_split, and confinement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pfvra/fh/fh.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/status.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pri/pri.h"
#include "tests/pfvra/kvf/kvf_fixture.h"

namespace fs = std::filesystem;

namespace {

// The recording device: each call appends to the log.
std::string device_log;
std::string last_status;  // the status report at the last page begin
device_record the_device;

int rec_begin(device_record *, int, const char *label)
{
    last_status = st_report(0);
    device_log += std::string("begin ") + label + ";";
    return 1;
}
int rec_end(device_record *, int *)
{
    device_log += "end;";
    return 1;
}
// A code the destroy fails with (as a copier that cannot print the job's last pages does), or 0.
int destroy_failure;
int rec_destroy(device_record *)
{
    device_log += "destroy;";
    return destroy_failure ? (err_issue(destroy_failure), 0) : 1;
}
const device_ops rec_ops = {rec_begin, nullptr, rec_end, nullptr, nullptr, rec_destroy, nullptr};

// Pages reach the recording device as one begin and one end each.
int rec_render(qel_obj *, const char *name)
{
    device_record *dev = pri_current_device();
    return dev->ops->begin_page(dev, 0, name) && dev->ops->end_page(dev, nullptr);
}

device_record *rec_open(int mode, void *, void *)
{
    device_log += "open " + std::to_string(mode) + ";";
    the_device = device_record{};
    the_device.type_name = "testdev";
    the_device.ops = &rec_ops;
    the_device.x_resolution = 11.8f, the_device.y_resolution = 23.6f, the_device.dot_gain = 0.25f;
    return &the_device;
}

struct memory_script {
    std::string text;
    size_t at = 0;
    const char *fail_text = nullptr;
};

int mem_read(void *buffer, int size, int count, void *user)
{
    memory_script *m = (memory_script *)user;
    size_t n = std::min((size_t)size * (size_t)count, m->text.size() - m->at);
    memcpy(buffer, m->text.data() + m->at, n);
    m->at += n;
    return (int)(n / (size_t)size);
}

int mem_error(char *text, int room, void *user)
{
    memory_script *m = (memory_script *)user;
    if (!m->fail_text)
        return 0;
    snprintf(text, (size_t)room, "%s", m->fail_text);
    return 1;
}

class host_test : public kvf_test {
protected:
    void SetUp() override
    {
        kvf_test::SetUp();
        ASSERT_EQ(pri_register_device("testdev", "printer", rec_open, nullptr, nullptr), 1);
        ASSERT_EQ(PF_set_script_device("testdev"), 1);
        kvf_set_page_renderer(rec_render);
        device_log.clear();
        scratch = dir;
    }
    static int parse(const std::string &text, int flags = 0)
    {
        memory_script m{text};
        return PF_parse(mem_read, mem_error, &m, flags);
    }
    static std::string slurp(const fs::path &p)
    {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    fs::path scratch;
};

const char THREE_PAGES[] =
    "#!Plenfold\n"
    "#[device testdev\n"
    "static d = 1;\n"
    "#]device\n"
    "#[document 0 0 210 297\n"
    "static n = 0;\n"
    "#[page\n"
    "n++;\n"
    "#]page\n"
    "#[page second\n"
    "n++;\n"
    "#[subpage\n"
    "page = n;\n"
    "#]subpage\n"
    "if (subpage != 2) fail(\"subpage\");\n"
    "#]page\n"
    "#[page\n"
    "if (n != 2) fail(\"statics\");\n"
    "#]page\n"
    "#]document\n";

}  // namespace

TEST_F(host_test, pages_render_once_in_order)
{
    ASSERT_EQ(parse(THREE_PAGES), 1) << PF_script_error(nullptr);
    EXPECT_EQ(device_log, "open 1;begin 1;end;begin second;end;begin 3;end;destroy;");
    // The device opened for the pages handed its resolutions and dot gain to the glyph lookups.
    EXPECT_EQ(fh_resolution()[0], 11.8f);
    EXPECT_EQ(fh_resolution()[1], 23.6f);
    EXPECT_EQ(fh_resolution()[2], 0.25f);
    device_log.clear();
    PF_only_render_pages("3, second");
    ASSERT_EQ(parse(THREE_PAGES), 1);
    EXPECT_EQ(device_log, "open 1;begin second;end;begin 3;end;destroy;");
}

// The progress line names the stream line and the section while a page renders, and nothing
// is reported once the run is over.
TEST_F(host_test, progress_line)
{
    std::string s = "#[document 0 0 10 10\n#[page\n#]page\n#[page\n";
    for (int i = 0; i < 35; i++)
        s += "\n";
    s += "#]page\n#]document\n";
    static i64 ticks;
    st_set_clock([] { return ++ticks; });  // every report fresh
    ASSERT_EQ(parse(s), 1);
    EXPECT_NE(last_status.find("parsing: line 40 section page page-name \"\"\n"), std::string::npos) << last_status;
    EXPECT_EQ(std::string(st_report(1)).find("parsing:"), std::string::npos);
    st_set_clock(nullptr);
}

TEST_F(host_test, errors_name_their_line_and_end_the_job)
{
    std::string s = THREE_PAGES;
    s.replace(s.find("if (n != 2)"), 2, "fail(\"boom\"); if");
    EXPECT_EQ(parse(s), 0);
    EXPECT_EQ(err_code(), ERR_KVF_SCRIPT);
    int line = 0;
    EXPECT_STREQ(PF_script_error(&line), "boom");
    EXPECT_EQ(line, 18);
    EXPECT_EQ(device_log, "open 1;begin 1;end;begin second;end;destroy;");
    EXPECT_EQ(pri_current_device(), nullptr);
    err_clear();

    static const struct {
        const char *text;
        int code;
        int line;
    } cases[] = {
        {"#[document 0 0 100\n#]document\n", ERR_KVF_AREA_FORM, 1},
        {"#[document 5 0 5 10\n#]document\n", ERR_KVF_AREA_ORDER, 1},
        {"#[device a b\n#]device\n", ERR_KVF_DEVICE_NAMES, 1},
        {"#[device\n#]device\n", ERR_KVF_DEVICE_NO_NAME, 1},
        {"#[document 0 0 1 1\n#[page\n\ndel(scope(), \"x\"); del(super(scope()), \"page\");\n#]page\n#]document\n",
         ERR_KVF_NO_PAGE, 5},
        {"\n#[page\n#]page\n", 605122, 2},
        {"#[device testdev\nexit(2);\n#]device\n", ERR_KVF_SCRIPT, 0},
    };
    for (const auto &c : cases) {
        device_log.clear();
        EXPECT_EQ(parse(c.text), 0) << c.text;
        EXPECT_EQ(err_code(), c.code) << c.text;
        PF_script_error(&line);
        EXPECT_EQ(line, c.line) << c.text;
        EXPECT_EQ(pri_current_device(), nullptr);
        err_clear();
    }
    // A failure stops the stream and leaves nothing behind; a quiet exit ends the job with
    // success; the next run starts clean and reaches its device at the job's end.
    device_log.clear();
    EXPECT_EQ(parse("#[device testdev\nfail(\"first\");\n#]device\n#[device testdev\n#]device\n", 1), 0);
    err_clear();
    EXPECT_EQ(parse("#[device testdev\nexit();\n#]device\n"), 1);
    EXPECT_EQ(parse("#[device testdev\n#]device\n"), 1);
    EXPECT_EQ(device_log, "open 0;destroy;");
}

// Closing the job's device finishes the job on it (a copier prints the pages it still holds):
// a destroy that fails is the job's failure with its own error, however the job ends, through
// PF_parse and PF_parse_file alike; the next job runs.
TEST_F(host_test, a_device_that_fails_to_close_fails_the_job)
{
    static const char *const jobs[] = {
        THREE_PAGES,                                                  // the job's end
        "#[document 0 0 10 10\n#[page\nexit();\n#]page\n#]document\n",  // a quiet exit
        "#[device testdev\n#]device\n#[unstructured 0 0 10 10\n#]unstructured\n",
    };
    fs::path file = scratch / "job.pf";
    for (const char *job : jobs) {
        SCOPED_TRACE(job);
        std::ofstream(file, std::ios::binary) << job;
        for (int through_file : {0, 1}) {
            destroy_failure = 301009;
            device_log.clear();
            EXPECT_EQ(through_file ? PF_parse_file(file.c_str(), 0) : parse(job), 0);
            EXPECT_EQ(err_code(), 301009);
            EXPECT_NE(device_log.find("destroy;"), std::string::npos) << device_log;
            EXPECT_EQ(pri_current_device(), nullptr);
            err_clear();
            destroy_failure = 0;
            EXPECT_EQ(through_file ? PF_parse_file(file.c_str(), 0) : parse(job), 1) << PF_script_error(nullptr);
        }
    }
}

// A lone CR and a CR LF pair each end a line as a LF does: the same job runs alike with every
// form and its errors name the same lines, while the bytes of a raw data block pass unchanged
// whatever line ends stand around them.
TEST_F(host_test, every_form_of_line_end_runs_the_same_job)
{
    auto ends = [](const std::string &s, const char *end) {
        std::string out;
        for (char c : s)
            out += c == '\n' ? std::string(end) : std::string(1, c);
        return out;
    };
    std::string failing = THREE_PAGES;
    failing.replace(failing.find("if (n != 2)"), 2, "fail(\"boom\"); if");
    const std::string raw = "\r\n\r#]x";
    for (const char *end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(end)));
        device_log.clear();
        ASSERT_EQ(parse(ends(THREE_PAGES, end)), 1) << PF_script_error(nullptr);
        EXPECT_EQ(device_log, "open 1;begin 1;end;begin second;end;begin 3;end;destroy;");
        EXPECT_EQ(parse(ends(failing, end)), 0);
        int line = 0;
        EXPECT_STREQ(PF_script_error(&line), "boom");
        EXPECT_EQ(line, 18);
        err_clear();
        std::string data = ends("#[document 0 0 10 10\n#[page\nstatic bytes(m) { return getfile(mopen(m)); }\n"
                                "auto st = read_data_init(), a = read_data(st);\n#data 6\n*", end) +
                           raw +
                           ends("\n#end_data\nif (bytes(a) != \"\\r\\n\\r#]x\") fail(\"raw\");\n#]page\n#]document\n", end);
        EXPECT_EQ(parse(data), 1) << PF_script_error(nullptr);
        // The line feeds inside a raw block count in the lines of what follows it.
        std::string after = ends("#[document 0 0 10 10\n#[page\nauto st = read_data_init(), a = read_data(st);\n"
                                 "#data 5\n*",
                                 end) +
                            "a\nb\nc" + ends("\n#end_data\nfail(\"after\");\n#]page\n#]document\n", end);
        EXPECT_EQ(parse(after), 0);
        EXPECT_STREQ(PF_script_error(&line), "after");
        EXPECT_EQ(line, 9);
        err_clear();
    }
}

TEST_F(host_test, caller_callbacks)
{
    memory_script empty{""};
    EXPECT_EQ(PF_parse(mem_read, mem_error, &empty, 0), 1);
    memory_script bad{"#[device testdev\n", 0, ""};
    EXPECT_EQ(PF_parse(mem_read, mem_error, &bad, 0), 0);
    EXPECT_EQ(err_code(), 1202012);
    err_clear();
    memory_script worded{"#[device testdev\n", 0, "line dropped"};
    EXPECT_EQ(PF_parse(mem_read, mem_error, &worded, 0), 0);
    EXPECT_EQ(err_code(), 200003);
    err_clear();
    EXPECT_EQ(PF_parse_file((scratch / "none.pf").c_str(), 0), 0);
    EXPECT_NE(err_code(), 0);
    err_clear();
    std::string p = write("job.pf", THREE_PAGES);
    EXPECT_EQ(PF_parse_file(p.c_str(), 0), 1);
    EXPECT_EQ(device_log, "open 1;begin 1;end;begin second;end;begin 3;end;destroy;");
}

TEST_F(host_test, split_writes_page_files)
{
    std::string p = write("doc.pf",
                          "#!Plenfold\n#[device testdev\nset(1);\n#]device\n#[document 0 0 10 10\nstatic a;\n"
                          "#[page one\np1;\n#]page\n#[page\np2;\n#[subpage\ns;\n#]subpage\nafter;\n#]page\n"
                          "#[page three\np3;\n#]page\n#]document\n");
    std::string prefix = (scratch / "P").string();
    EXPECT_EQ(PF_split(p.c_str(), 2, 0, prefix.c_str(), "S", 1, 0), 2);
    EXPECT_FALSE(fs::exists(prefix + "1S"));
    const std::string head = "#!Plenfold\r\n#[device testdev\r\nset(1);\r\n#]device\r\n#[document 0 0 10 10\r\nstatic a;\r\n";
    EXPECT_EQ(slurp(prefix + "2S"), head + "#[page \r\np2;\r\n#[subpage \r\ns;\r\n#]subpage\r\nafter;\r\n#]page\r\n#]document\r\n");
    EXPECT_EQ(slurp(prefix + "3S"), head + "#[page three\r\np3;\r\n#]page\r\n#]document\r\n");
    EXPECT_EQ(PF_split(p.c_str(), 1, 1, prefix.c_str(), nullptr, 0, 0), 1);
    EXPECT_EQ(slurp(prefix + "1"), "#!Plenfold\r\n#[document 0 0 10 10\r\nstatic a;\r\n#[page one\r\np1;\r\n#]page\r\n#]document\r\n");
    std::string long_prefix(300, 'x');
    EXPECT_EQ(PF_split(p.c_str(), 1, 0, long_prefix.c_str(), "S", 0, 0), 0);
    EXPECT_EQ(err_code(), 605197);
    err_clear();
    EXPECT_EQ(PF_split((scratch / "none").c_str(), 1, 0, "x", nullptr, 0, 0), 0);
    EXPECT_NE(err_code(), 0);
    err_clear();
}

// Every path form that leaves the roots is refused, for reading and for writing.
TEST_F(host_test, confinement_holds_for_every_path_form)
{
    fs::create_directories(scratch / "in/sub");
    fs::create_directories(scratch / "out");
    fs::create_directories(scratch / "secret");
    write("secret/s.txt", "secret");
    write("in/r.txt", "ok");
    fs::create_symlink(scratch / "secret", scratch / "in/link");
    fs::create_symlink(scratch / "secret/s.txt", scratch / "in/file_link");
    std::string in = (scratch / "in").string(), out = (scratch / "out").string();
    ASSERT_EQ(kvf_confine(in.c_str(), out.c_str()), 1);
    static const struct {
        const char *rel;
        const char *mode;
        int allowed;
    } cases[] = {
        {"in/r.txt", "r", 1},
        {"in/sub/../r.txt", "rb", 1},
        {"out/new.txt", "wb", 1},
        {"in/new.txt", "wb", 0},
        {"in/r.txt", "r+", 0},
        {"in/../secret/s.txt", "r", 0},
        {"out/../secret/new.txt", "wb", 0},
        {"in/link/s.txt", "r", 0},
        {"in/file_link", "r", 0},
        {"secret/s.txt", "r", 0},
    };
    for (const auto &c : cases) {
        std::string p = (scratch / c.rel).string();
        EXPECT_EQ(kvf_check_path(p.c_str(), c.mode), c.allowed) << c.rel << " " << c.mode;
        err_clear();
    }
    // The library's own folder is read by every job (its messages and tables), never written.
    EXPECT_EQ(kvf_check_path("[pf]plenfold.msg", "r"), 1);
    for (const char *name : {"[pf]..\\WIN.INI", "C:\\WINDOWS\\WIN.INI", "c:/windows/win.ini", "\\\\server\\share\\x",
                             "[tmp]x", "[internal]x", "/etc/passwd", "../../../../etc/passwd", ""}) {
        EXPECT_EQ(kvf_check_path(name, "r"), 0) << name;
        EXPECT_EQ(err_code(), ERR_KVF_CONFINED);
        err_clear();
    }
    EXPECT_EQ(kvf_check_path("[pf]plenfold.msg", "wb"), 0);
    err_clear();
    // Scripts see the refusal as an error; include, fopen and PF_parse_file all obey it.
    std::string job = write("out/job.pf", "#[device testdev\nauto e = 0;\ntry fopen(\"" + (scratch / "secret/s.txt").string() +
                                              "\"); onerror e++;\ntry include(\"" + (scratch / "in/link/s.txt").string() +
                                              "\"); onerror e++;\nif (e != 2) fail(\"escaped\");\n"
                                              "fprintf(fopen(\"" + out + "/w.txt\", \"wb\"), \"x\");\n#]device\n");
    EXPECT_EQ(PF_parse_file(job.c_str(), 0), 1) << PF_script_error(nullptr);
    EXPECT_TRUE(fs::exists(scratch / "out/w.txt"));
    EXPECT_EQ(PF_parse_file((scratch / "secret/s.txt").c_str(), 0), 0);
    EXPECT_EQ(err_code(), ERR_KVF_CONFINED);
    err_clear();
}
