// What jobs run by the command-line tool do to files: a confined job touches nothing outside its
// roots whatever lies there and whatever the name says, and its refusal reads the same whatever
// lies there; every page a job reports is whole, and a page the disk cannot take fails the job
// and leaves no file of its name, on every file device and on the machine's default printer.
// The disk fills through the file-size limit of the process (a write beyond it fails as on a
// full disk), so no special file system is needed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pf_run.h"
#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

const char *const DEVICES[] = {"png", "bmp", "ppm", "scitex", "tiff", "eps", "jfif", "pcd", "flashpix"};

std::string page_job(const char *device, const std::string &name)
{
    std::string dev = device ? std::string("#[device ") + device + "\n" : "";
    if (device)
        dev += "set_dev_param(\"resolution_x\", 4); set_dev_param(\"resolution_y\", 4);\n" +
               (name.empty() ? "" : "set_dev_param(\"render_filename\", \"" + name + "\");\n") + "#]device\n";
    return "#!Plenfold\n" + dev +
           "#[document 0 0 40 20\n#[page\ngc(0.8, 0.1, 0.1); rect(3, 3, 20, 10); page := draw(p());\n"
           "gc(0.1, 0.2, 0.8); rect(10, 5, 25, 12); page := draw(p());\n#]page\n#]document\n";
}

// Every entry below a folder: name -> contents ("-> target" for links, "/" for folders, "|" for
// anything else).
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
    std::map<std::string, std::string> m;
    for (auto &e : fs::recursive_directory_iterator(dir)) {
        std::string key = fs::relative(e.path(), dir).string();
        m[key] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                 : e.is_regular_file() ? pf_read_file(e.path().string())
                 : e.is_directory() ? "/" : "|";
    }
    return m;
}

// Regular files below a folder with their sizes.
std::map<std::string, uintmax_t> sizes(const fs::path &dir)
{
    std::map<std::string, uintmax_t> m;
    std::error_code e;
    for (auto &f : fs::recursive_directory_iterator(dir, e))
        if (f.is_regular_file())
            m[fs::relative(f.path(), dir).string()] = f.file_size();
    return m;
}

// The machine's disk full after this many more bytes, for the runs started meanwhile.
struct disk_full_at {
    explicit disk_full_at(uintmax_t bytes) { setenv("PLENFOLD_DISK_ROOM", std::to_string(bytes).c_str(), 1); }
    ~disk_full_at() { unsetenv("PLENFOLD_DISK_ROOM"); }
};

// Files of the machine's own keeping (its registry, shared objects, counters and locks), not pages.
bool machine_own(const std::string &name)
{
    for (const char *folder : {"ipc/", "registry/", "serial/"})
        if (name.rfind(folder, 0) == 0)
            return true;
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0;
}

class pfrun_files : public pf_user_run_test {
protected:
    // Runs quietly; the logs stay small, below any limit set here.
    pf_run_result quiet(const std::string &args) { return run("-q " + args); }
    void machine_printer_keeps_whole_pages_or_fails(const char *section);
};

}  // namespace

// Through every file device, with the disk full at the last byte of the smallest or of the largest
// page: every page is either whole (as with room) and named, or its job fails with its
// error and leaves no file of the page's name nor of its temporary name.
TEST_F(pfrun_files, a_full_disk_leaves_whole_pages_or_failed_jobs)
{
    std::string all;
    for (const char *dev : DEVICES) {
        write((std::string(dev) + ".pf").c_str(), page_job(dev, std::string("page.") + dev));
        all += std::string(" ") + dev + ".pf";
    }
    pf_run_result ref = quiet(all);
    ASSERT_EQ(ref.status, 0) << ref.err;
    std::map<std::string, uintmax_t> whole = sizes(work());
    std::vector<uintmax_t> sorted;
    for (const char *dev : DEVICES)
        sorted.push_back(whole[std::string("page.") + dev]);
    std::sort(sorted.begin(), sorted.end());
    ASSERT_GT(sorted[0], 1u);
    for (uintmax_t limit : {sorted[0] - 1, sorted.back() - 1}) {
        for (const char *dev : DEVICES)
            fs::remove(work() / (std::string("page.") + dev));
        pf_run_result r;
        {
            disk_full_at full(limit);
            r = quiet(all);
        }
        EXPECT_EQ(r.status, 1) << limit << ": " << r.err;
        int failed = 0;
        for (const char *dev : DEVICES) {
            std::string page = std::string("page.") + dev;
            bool said = r.err.find(std::string(dev) + ".pf:") != std::string::npos;
            failed += said;
            EXPECT_FALSE(fs::exists(work() / (page + ".part"))) << dev << " at " << limit;
            if (said)
                EXPECT_FALSE(fs::exists(work() / page)) << dev << " at " << limit << ": " << r.err;
            else
                EXPECT_TRUE(fs::exists(work() / page) && fs::file_size(work() / page) == whole[page])
                    << dev << " at " << limit << " reported written but not whole";
        }
        EXPECT_GT(failed, 0) << limit;
    }
}

// The printers that keep their pages in the machine directory, with the device section of a job
// that prints on each (the machine's default printer: a section that names no device and gives
// what the printer needs).  A printer whose pages are kept whole joins the table with a row.
const struct {
    const char *what, *section;
} MACHINE_PRINTERS[] = {
    {"the page printer", "#[device gdi_print\n#]device\n"},
};

// Each printer of the machine: a page it keeps is whole, and one the disk cannot take (full at the
// page's last byte, or its folder not to be made) fails the job and leaves no file of that name,
// whole or not.
TEST_F(pfrun_files, the_machine_printers_keep_whole_pages_or_fail)
{
    for (auto &printer : MACHINE_PRINTERS) {
        SCOPED_TRACE(printer.what);
        machine_printer_keeps_whole_pages_or_fails(printer.section);
        if (HasFatalFailure())
            return;
    }
}

void pfrun_files::machine_printer_keeps_whole_pages_or_fails(const char *section)
{
    std::string job = page_job(nullptr, "");
    job.insert(job.find('\n') + 1, section);
    write("page.pf", job);
    auto before = sizes(machine());
    pf_run_result ref = quiet("page.pf");
    ASSERT_EQ(ref.status, 0) << ref.err;
    std::map<std::string, uintmax_t> made;
    uintmax_t largest = 0;
    for (auto &[name, size] : sizes(machine()))
        if (!before.count(name) && !machine_own(name)) {
            made[name] = size;
            largest = std::max(largest, size);
        }
    ASSERT_FALSE(made.empty()) << "the default printer kept no page";
    for (auto &[name, size] : made)
        fs::remove(machine() / name);

    // Page files are named by the job's number.  A run either keeps every new page whole (of a
    // size the printer wrote with room) or fails, leaving none cut short.
    std::set<uintmax_t> whole;
    for (auto &[name, size] : made)
        whole.insert(size);
    auto check = [&](const pf_run_result &r, const char *what) {
        auto seen_before = before;
        int pages = 0;
        for (auto &[name, size] : sizes(machine()))
            if (!seen_before.count(name) && !machine_own(name)) {
                pages++;
                EXPECT_TRUE(whole.count(size)) << what << ": " << name << " cut short: " << size;
            }
        if (r.status == 0)
            EXPECT_GT(pages, 0) << what << ": reported printed, and no page was kept";
        else
            EXPECT_EQ(r.status, 1) << what << ": " << r.err;
        EXPECT_TRUE(r.status == 0 || !r.err.empty()) << what;
    };
    {
        disk_full_at full(largest - 1);
        check(quiet("page.pf"), "disk full at the page's last byte");
    }
    for (auto &[name, size] : sizes(machine()))
        if (!before.count(name) && !machine_own(name))
            fs::remove(machine() / name);

    // The folder the printer keeps its pages in cannot be made: a file stands in its place.
    for (auto &[name, size] : made) {
        fs::path folder = (machine() / name).parent_path();
        fs::remove_all(folder);
        std::ofstream(folder) << "not a folder";
        before[fs::relative(folder, machine()).string()] = 0;
    }
    check(quiet("page.pf"), "no folder for the pages");
    // The folders back for the next printer.
    for (auto &[name, size] : made) {
        fs::path folder = (machine() / name).parent_path();
        if (!fs::is_directory(folder)) {
            fs::remove(folder);
            fs::create_directories(folder);
        }
    }
}

// The default machine's copier (the printer a job without a device prints on): the simulated
// copier keeps each sheet as a file in the machine's output folder, written whole like a page,
// named by the job and sheet.  With the disk full at the sheet's last byte the sheet's file is not
// there at all, cut short or as its temporary name, and the job fails with the copier's numbered
// error (the sheet did not come out); with room it is there whole.
TEST_F(pfrun_files, the_copiers_sheets_are_whole_or_absent)
{
    std::string job = page_job(nullptr, "");
    job.insert(job.find('\n') + 1, "#[device zlv\nset_dev_param(\"paper_width\", 210); "
                                    "set_dev_param(\"paper_height\", 297);\n#]device\n");
    write("sheet.pf", job);
    fs::path out = machine() / "output";
    pf_run_result ref = run("--timeout 300 sheet.pf");
    ASSERT_EQ(ref.status, 0) << ref.err;
    std::vector<std::string> sheets = pf_files_in(out);
    ASSERT_EQ(sheets.size(), 1u) << ref.err;
    ASSERT_EQ(sheets[0].rfind("copier-0-0-", 0), 0u) << sheets[0];
    EXPECT_NE(sheets[0].find("-job-"), std::string::npos) << sheets[0];
    EXPECT_NE(sheets[0].find("-sheet-1-front.tif"), std::string::npos) << sheets[0];
    EXPECT_NE(ref.err.find("sheet.pf: wrote " + (out / sheets[0]).string()), std::string::npos) << ref.err;
    uintmax_t whole = fs::file_size(out / sheets[0]);
    fs::remove(out / sheets[0]);
    pf_run_result r;
    {
        disk_full_at full(whole - 1);
        r = run("--timeout 300 sheet.pf");
    }
    for (const std::string &f : pf_files_in(out))
        ADD_FAILURE() << f << " (" << fs::file_size(out / f) << " bytes of " << whole << ") left by a sheet the disk could not take: "
                      << r.err;
    EXPECT_EQ(r.err.find("wrote"), std::string::npos) << "no sheet to name: " << r.err;
    EXPECT_EQ(r.status, 1) << "a sheet the disk could not take is a failed job: " << r.err;
    EXPECT_NE(r.err.find("The copier refused the copier mode"), std::string::npos) << r.err;   // 403008
    r = run("--timeout 300 sheet.pf");
    ASSERT_EQ(r.status, 0) << r.err;
    sheets = pf_files_in(out);
    ASSERT_EQ(sheets.size(), 1u) << r.err;
    EXPECT_EQ(fs::file_size(out / sheets[0]), whole) << "with room the sheet is whole";
}

// Confined jobs against the outside folder, what the hostile table (hostile_test.cpp) does not
// reach: the default page name in an outside current folder, and a folder link in the write root
// flipped between a folder of the root and the outside folder while one run writes 100 pages
// through it.  Nothing outside changes.
TEST_F(pfrun_files, confined_pages_touch_nothing_outside)
{
    fs::path o = work() / "o", w = work() / "w", r = work() / "r";
    for (const fs::path &d : {o / "sub", w, r})
        fs::create_directories(d);
    for (const char *f : {"victim.part", "Report.PART", "page.png.part", "pf1.png.part"})
        std::ofstream(o / f) << "outside";
    const std::string W = w.string();
    auto before = snapshot(o);
    std::ofstream(r / "default.pf") << page_job("png", "");
    pf_run_result res = pf_run("-q --read-root ../r --write-root ../w ../r/default.pf", o, work());
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_NE(res.err.find("may not open pf1.png "), std::string::npos) << res.err;
    EXPECT_EQ(snapshot(o), before);

    fs::create_directories(w / "real");
    std::ofstream(r / "flip.pf") << page_job("ppm", W + "/flip/page.png");
    std::string flips;
    for (int i = 0; i < 100; i++)
        flips += " r/flip.pf";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (long i = 0; !stop; i++) {
            std::error_code e;
            fs::remove(w / "flip.new", e);
            fs::create_directory_symlink(i % 2 ? o : w / "real", w / "flip.new", e);
            fs::rename(w / "flip.new", w / "flip", e);
        }
    });
    pf_run_result flipped = quiet("--read-root r --write-root w" + flips);
    stop = true;
    swapper.join();
    EXPECT_EQ(snapshot(o), before) << flipped.err.substr(0, 2000);
}

// Unconfined, a page named by a link writes the link's target and keeps the link; a fifo or a
// device as a page name is refused and left as it was.
TEST_F(pfrun_files, links_and_special_files_as_page_names)
{
    std::ofstream(work() / "target.png") << "old";
    fs::create_symlink("target.png", work() / "link.png");
    write("link.pf", page_job("png", "link.png"));
    pf_run_result r = quiet("link.pf");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(work() / "link.png"));
    EXPECT_EQ(pf_read_file((work() / "target.png").string()).substr(1, 3), "PNG");

    ASSERT_EQ(mkfifo((work() / "fifo.png").c_str(), 0600), 0);
    write("fifo.pf", page_job("png", "fifo.png"));
    r = quiet("fifo.pf");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::is_fifo(work() / "fifo.png"));
    EXPECT_FALSE(fs::exists(work() / "fifo.png.part"));

    write("null.pf", page_job("png", "/dev/null"));
    r = quiet("null.pf");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}
