// Opening and closing the selected card through the card OS layer, the card-version notice, and
// the render test: a page rendered through the library and the card into a temporary bitmap file,
// compared byte for byte with a golden master.
#include "pfadiag/pfadiag.h"
#include "pfvra/general/err.h"
#include "pfvra/os/os.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

const char *const diag_temp_dirs[5] = {"\\TEMP", "\\TMP", "C:\\TEMP", "C:\\TMP", "C:\\"};

namespace {

const char *error_text(void)
{
    const char *e = diag.lib->error();
    return e ? e : "";
}

int begin(const char *detail, int with_init)
{
    const char *fn = with_init ? "DIAG_test_hard_teskbegin" : "DIAG_test_hard_teskbegin_noinit";
    const char *title = "Tesk Initialisation";
    diag_report_testing(fn, title, detail);
    int slot = diag_selected_slot();
    if (slot < 0) {
        diag_report_error_detailed(fn, title, "No card available");
        return 0;
    }
    // The card OS layer is shared with the library: while the library holds the card, the card
    // tests cannot take it, as a board held elsewhere refuses a second owner.
    if (diag.lib_started) {
        char text[96];
        snprintf(text, sizeof text, with_init ? "OS_alloc_board failed for slot %d." :
                                                "OS_alloc_board_no_init failed for slot %d.", slot);
        diag_report_error(fn, title, text);
        return 0;
    }
    if (!OS_init()) {
        err_clear();
        diag_report_error(fn, title, "OS_init failed.");
        return 0;
    }
    if (!(with_init ? OS_alloc_board(slot, 0) : OS_alloc_board_no_init(slot, 0))) {
        err_clear();
        OS_close();
        char text[96];
        snprintf(text, sizeof text, with_init ? "OS_alloc_board failed for slot %d." :
                                                "OS_alloc_board_no_init failed for slot %d.", slot);
        diag_report_error(fn, title, text);
        return 0;
    }
    diag.card_open = 1;
    if (with_init) {
        os_view_write32(4 * 54, 0);
        os_view_write32(4 * 16, 0x20003102u);
        uint32_t cfg = os_view_read32(4 * 206) & ~0x7fu;
        os_view_write32(4 * 20, cfg ? cfg : 0xA9704580u);
        os_view_write32(4 * 0, 0x3F000902u);
        os_view_write32(4 * 32, 0xFF000002u);
        os_view_write32(4 * 48, 2);
        os_view_write32(4 * 5, 0x100);
    }
    return 1;
}

// The header fields of a bitmap file that the comparison needs.
struct bmp_info {
    uint32_t offset;
    int32_t width, height;
    uint16_t bits;
};

int read_le(FILE *f, void *out, size_t n) { return fread(out, 1, n, f) == n; }

int bmp_open(const char *path, FILE **out, bmp_info *bi)
{
    char host[1024];
    *out = nullptr;
    if (!w32_path_to_host(path, host, sizeof host))
        return 0;
    FILE *f = fopen(host, "rb");
    if (!f)
        return 0;
    uint8_t fh[14], ih[40];
    if (!read_le(f, fh, 14) || !read_le(f, ih, 40) || fh[0] != 'B' || fh[1] != 'M') {
        fclose(f);
        return 0;
    }
    memcpy(&bi->offset, fh + 10, 4);
    memcpy(&bi->width, ih + 4, 4);
    memcpy(&bi->height, ih + 8, 4);
    memcpy(&bi->bits, ih + 14, 2);
    if (bi->width <= 0 || bi->height == 0 || bi->height == INT32_MIN || !bi->bits || bi->bits > 32 ||
        bi->width > (1 << 20) || (bi->height > 0 ? bi->height : -bi->height) > (1 << 20)) {
        fclose(f);
        return 0;
    }
    *out = f;
    return 1;
}

}  // namespace

int DIAG_test_hard_teskbegin(const char *) { return begin("", 1); }
int DIAG_test_hard_teskbegin_noinit(const char *) { return begin("No Init", 0); }

int DIAG_test_hard_teskend(const char *)
{
    const char *fn = "DIAG_test_hard_teskend", *title = "Tesk Shutdown";
    diag_report_testing(fn, title, "");
    if (!OS_free_board()) {
        err_clear();
        diag_report_error(fn, title, "OS_free_board failed. OS still open.");
        return 0;
    }
    diag.card_open = 0;
    if (!OS_close()) {
        err_clear();
        diag_report_error(fn, title, "OS_close failed.");
        return 0;
    }
    return 1;
}

int DIAG_test_hard_superseded(const char *param)
{
    diag_report_testing("DIAG_test_hard_superseded", "Card version", "");
    const char *p = param + strspn(param, " \t");
    char *end;
    errno = 0;
    unsigned long v = strtoul(p, &end, 0);
    // Without an open board there is no version to compare.
    if (end == p || errno || !diag.card_open || !os_board_view())
        return 1;
    if ((uint32_t)v == os_view_read32(4 * 203))
        MessageBoxA(diag.window, "This card is superseded.\nLimited ZLV support.", "Information",
                    MB_ICONINFORMATION);
    return 1;
}

int diag_temp_file_name(const char *prefix, char *out, size_t room)
{
    for (const char *dir : diag_temp_dirs) {
        // A folder without a drive is on the current drive, which is the machine's C: here.
        char folder[MAX_PATH], name[MAX_PATH];
        snprintf(folder, sizeof folder, "%s%s", dir[0] == '\\' ? "C:" : "", dir);
        if (GetTempFileNameA(folder, prefix, 0, name) && strlen(name) < room) {
            strcpy(out, name);
            return 1;
        }
    }
    return 0;
}

// Equal when both open as bitmaps of the same width, height and depth whose rows hold the same
// pixel bytes.  Rows are read at the header's pixel offset with their padding to 4 bytes, and the
// padding itself is not compared.
int diag_compare_bmp_files(const char *a, const char *b)
{
    FILE *fa, *fb;
    bmp_info ia{}, ib{};
    int oka = bmp_open(a, &fa, &ia), okb = bmp_open(b, &fb, &ib);
    int equal = oka && okb && ia.width == ib.width && ia.height == ib.height && ia.bits == ib.bits;
    if (equal) {
        size_t row = ((size_t)ia.width * ia.bits + 7) / 8, stride = ((size_t)ia.width * ia.bits + 31) / 32 * 4;
        std::vector<uint8_t> ra(stride), rb(stride);
        int rows = ia.height > 0 ? ia.height : -ia.height;
        equal = fseek(fa, (long)ia.offset, SEEK_SET) == 0 && fseek(fb, (long)ib.offset, SEEK_SET) == 0;
        for (int y = 0; equal && y < rows; y++)
            equal = read_le(fa, ra.data(), stride) && read_le(fb, rb.data(), stride) &&
                    memcmp(ra.data(), rb.data(), row) == 0;
    }
    if (oka)
        fclose(fa);
    if (okb)
        fclose(fb);
    return equal;
}

int DIAG_test_hard_velmrender(const char *param)
{
    const char *fn = "DIAG_test_hard_velmrender", *title = "VELM";
    char page[300] = "", golden[300] = "";
    if (sscanf(param, " %299s %299s", page, golden) < 1) {
        diag_report_error(fn, title, "Plenfold and Golden Master files not specified");
        return 0;
    }
    diag_report_testing(fn, title, page);
    const diag_library *lib = diag.lib;
    if (diag.card_open) {
        diag_report_error(fn, title, DIAG_CARD_IN_USE);
        return 0;
    }
    int started = lib->init(0);
    diag.lib_started |= started;
    if (!started || !lib->set_render_hardware(1, diag_selected_slot(), 0) ||
        !lib->set_callback(diag_progress_step)) {
        diag_report_error(fn, title, error_text());
        return 0;
    }
    char temp[MAX_PATH];
    if (!diag_temp_file_name("tesk", temp, sizeof temp)) {
        diag_report_error(fn, title, "Could not allocate a temporary filename");
        return 0;
    }
    // The temporary file goes on every failure from here on, the device's own included.
    if (!lib->set_dev_param("render_filename", temp) || !lib->device("bmp", nullptr, 0, 0, 297.0, 210.0)) {
        diag_report_error(fn, title, error_text());
        DeleteFileA(temp);
        return 0;
    }
    if (!lib->parse_file(page, 0)) {
        if (diag.running.load())
            diag_report_error(fn, title, error_text());
        DeleteFileA(temp);
        return 0;
    }
    if (!lib->close_device()) {
        diag_report_error(fn, title, error_text());
        DeleteFileA(temp);
        return 0;
    }
    lib->exit();
    diag.lib_started = 0;
    if (!diag_compare_bmp_files(temp, golden)) {
        diag_report_error(fn, title, "incorrect test image");
        DeleteFileA(temp);
        return 0;
    }
    if (!DeleteFileA(temp))
        diag_report_error(fn, title, "Could not delete temporary file");
    std::lock_guard<std::mutex> g(diag.lock);
    if (diag.progress_pos < diag.progress_range)
        diag.progress_pos++;
    return 1;
}

// A script that stops part way (a failed step, Cancel) never reaches its end step: what its
// begin step started is stopped here, so no card thread outlives the program's board views.
void diag_release(void)
{
    if (diag.lib_started) {
        diag.lib->close_device();
        diag.lib->exit();
        diag.lib_started = 0;
    }
    if (diag.card_open) {
        OS_free_board();
        OS_close();
        err_clear();
        diag.card_open = 0;
    }
}
