// What the whole-job benchmarks share: a temporary folder with a machine of its own, the pfrun
// and gs programs, starting a program on that machine, and gs's arguments for the page it is
// measured against (A4 at 400 dpi to uncompressed RGB TIFF, graphics and text alpha bits 4).
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_job.h"

struct bench_job_folder {
    std::string dir, pfrun, gs, error;   // error: why the folder cannot serve (empty when it can)
    // Makes /tmp/<prefix>-XXXXXX with a machine in machine/, and finds the programs.
    explicit bench_job_folder(const char *prefix)
    {
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            error = "no temporary folder";
            return;
        }
        dir = tmpl;
        pfrun = PF_BINARY_DIR "/tools/pfrun";
        gs = job_find_gs();
        if (gs.empty()) {
            error = "Ghostscript (gs) is not installed";
            return;
        }
        if (std::system(("'" PF_SOURCE_DIR "/scripts/make-machine.sh' '" + machine() + "' >/dev/null").c_str()) != 0)
            error = "make-machine.sh failed";
    }
    // Removes the folder unless PF_BENCH_KEEP is set (to read its log and pages).
    ~bench_job_folder()
    {
        std::error_code ec;
        if (!dir.empty() && !getenv("PF_BENCH_KEEP"))
            std::filesystem::remove_all(dir, ec);
    }
    bench_job_folder(const bench_job_folder &) = delete;
    bench_job_folder &operator=(const bench_job_folder &) = delete;
    std::string machine(void) const { return dir + "/machine"; }
    // Starts argv on the folder's machine, standard output and error appended to log.txt in the
    // folder; the process, or 0 when it could not start.
    pid_t start(const std::vector<std::string> &argv) const
    {
        return job_start(argv, machine(), dir + "/log.txt");
    }
    // pfrun on a script of the folder, writing where the script says inside the folder.
    std::vector<std::string> pfrun_argv(const std::string &script) const
    {
        return {pfrun, "-q", "--write-root", dir, script};
    }
    // gs on PostScript of the folder (reading the font map Fontmap there) into output.
    std::vector<std::string> gs_argv(const std::string &ps, const std::string &output) const
    {
        return {gs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-dALLOWPSTRANSPARENCY", "--permit-file-read=" + dir + "/",
                "-sFONTMAP=" + dir + "/Fontmap", "-sDEVICE=tiff24nc", "-r400", "-dGraphicsAlphaBits=4",
                "-dTextAlphaBits=4", "-sOutputFile=" + output, ps};
    }
};
