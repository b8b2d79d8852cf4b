// Shared fixture for the image readers' and writers' tests: the file chains and memory files, the
// colour state with a chosen render space, the image handler registry, and the outside tools that
// make fixtures and decode files as the reference (ImageMagick, netpbm, pngcheck, python3).
#pragma once
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "pfvra/base/pf_types.h"
#include "tests/support/pf_fs_test.h"

struct image_source;
struct device_record;

// Runs a shell command; its standard output, or the exit status through *status.
std::string image_test_run(const std::string &command, int *status = nullptr);
// The Debian python3 (the fixture scripts need nothing else).
std::string image_test_python(void);
// A folder that lives until the program ends, made once per name.
std::string image_test_folder(const char *name);
std::string image_test_read_file(const std::string &path);
// The samples of a binary PPM (P6, maxval 255): what follows its header.
std::string image_test_ppm(const std::string &ppm);
// Pages of test pixels: random (any alpha, or opaque), smooth gradients, flat with a few dots,
// or bands of one colour 37 pixels long (long runs).
enum { IMAGE_PAGE_RANDOM, IMAGE_PAGE_SMOOTH, IMAGE_PAGE_DOTS, IMAGE_PAGE_BANDS, IMAGE_PAGE_OPAQUE };
std::vector<u32> image_test_page(i32 w, i32 h, int kind, u32 seed = 1);
// The fixture folder of a format, made once per program by tests/pfvra/<format>/make_fixtures.py.
const std::string &image_test_fixtures(const char *format);
// The pixels ImageMagick reads from each file, in order, as 8-bit RGBA (with `high_bytes`, the
// high byte of 16-bit samples); files of several images give every image, one after the other.
std::vector<u8> image_test_reference(const std::vector<std::string> &files, bool high_bytes = false);

class image_test : public pf_fs_test {
protected:
    std::deque<std::string> kept;   // memory files read these bytes until the test ends
    layer limit_layer{};
    layer *saved_chain = nullptr;

    void SetUp() override;
    void TearDown() override;
    // The render colour space ("RGB", "sRGB", "mono", "Lab").
    void render_space(const char *name);
    std::string file_of(const std::string &bytes);
    // Opens bytes through the registry (null after an error, which stays pending).
    image_source *open(const std::string &bytes, const char *extra = nullptr, int space = 0);
    // Opens a file device for a page of w x h pixels at `res` pixels per mm whose files are named
    // by the Windows pattern; other parameters are set beforehand (a parameter keeps the first
    // value set after pri_clear_params).
    device_record *open_device(const char *name, i32 w, i32 h, const char *pattern, f64 res = 1);
    // One page of pixels (rows of 4-byte pixels), a band per row; 1 when begin, every band and
    // end succeeded (a failing page is aborted).
    static int write_page(device_record *d, const std::vector<u32> &px, const char *label = "1");
    // From now on, files opened through the general chain take only `bytes` more bytes of
    // writes in all: a write beyond that is short, as on a full disk.
    void limit_writes(u32 bytes);
    // Runs `attempt` with each allocation failing in turn (from the first) until it succeeds
    // without one failing: every failed attempt must have met a failing allocation and left out
    // of memory as its error; the attempt checks what a successful one made.  Errors are cleared
    // between attempts.  1 when an attempt succeeded within `limit`.
    static int each_allocation_failing(int limit, const std::function<int()> &attempt);
    // A source's properties as "name=text/value" ("(none)" for no text).
    static std::vector<std::string> property_list(image_source *src);
    // Every row of a source, read top to bottom as one consumer would (or, with random, as a
    // consumer that asks for rows in any order); 4 bytes a pixel.  Empty after an error.
    static std::vector<u8> rows(image_source *src, bool random = false);
};
