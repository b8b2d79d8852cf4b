// What the whole-job benchmarks share: a temporary folder with a machine of its own, the pfrun
// and gs programs, starting a program on that machine, and gs's arguments for the page it is
// measured against (A4 at 400 dpi to uncompressed RGB TIFF, graphics and text alpha bits 4).
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

// An uncompressed RGB TIFF file of side x side pixels that spans mm millimetres a side.
inline int bench_write_rgb_tiff(const std::string &file, const std::vector<uint8_t> &px, int side, double mm)
{
    TIFF *t = TIFFOpen(file.c_str(), "w");
    if (!t)
        return 0;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, side);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, (float)(side / mm * 10));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, (float)(side / mm * 10));
    int ok = 1;
    for (int y = 0; y < side && ok; y++)
        ok = TIFFWriteScanline(t, (void *)&px[(size_t)y * side * 3], (uint32_t)y, 0) >= 0;
    TIFFClose(t);
    return ok;
}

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
        for (const char *g : {"/usr/bin/gs", "/usr/local/bin/gs"})
            if (access(g, X_OK) == 0)
                gs = g;
        if (gs.empty()) {
            error = "Ghostscript (gs) is not installed";
            return;
        }
        if (std::system(("'" PF_SOURCE_DIR "/scripts/make-machine.sh' '" + machine() + "' >/dev/null").c_str()) != 0)
            error = "make-machine.sh failed";
    }
    std::string machine(void) const { return dir + "/machine"; }
    // Starts argv on the folder's machine, standard output and error appended to log.txt in the
    // folder; the process, or 0 when it could not start.
    pid_t start(const std::vector<std::string> &argv) const
    {
        std::vector<char *> av;
        for (const std::string &a : argv)
            av.push_back((char *)a.c_str());
        av.push_back(nullptr);
        std::vector<std::string> env_text{"PLENFOLD_MACHINE=" + machine()};
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "PLENFOLD_MACHINE=", 17) != 0)
                env_text.push_back(*e);
        std::vector<char *> env;
        for (std::string &e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string log = dir + "/log.txt";
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), env.data());
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : 0;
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
