// Printer contexts: the printer table, CreateDCA, the document and page calls, the NEXTBAND and
// GETTECHNOLOGY escapes, and the pages printed.
#include <cstring>
#include <map>

#include "platform/gdi/gdi_private.h"
#include "platform/win32/win32.h"

#ifndef ERROR_INVALID_PRINTER_NAME
#define ERROR_INVALID_PRINTER_NAME 1801u
#endif

namespace {

struct printer_entry {
    gdi_printer caps;
    std::string name, driver, technology;
    std::vector<RECT> bands;
};

struct printed_page {
    int width, height;
    std::vector<BYTE> pixels;
};

// Pages keep their pixels in memory for the callers that read them back; only the newest few do,
// so a long job does not hold every page it printed (each is also saved as a file).
constexpr size_t kept_pixels = 16;
size_t printed_total = 0;

std::map<std::string, printer_entry> &printers()
{
    static std::map<std::string, printer_entry> t;
    return t;
}

std::vector<printed_page> &printed()
{
    static std::vector<printed_page> p;
    return p;
}

int next_job = 1;

std::map<std::string, gdi_log> &kept_logs()
{
    static std::map<std::string, gdi_log> k;
    return k;
}

bool same_name(const std::string &a, const char *b)
{
    return b && strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

int gdi_add_printer(const gdi_printer *p)
{
    if (!p || !p->name || !*p->name || p->printable_width <= 0 || p->printable_height <= 0 || p->dpi_x <= 0 ||
        p->dpi_y <= 0 || (size_t)p->printable_width * p->printable_height > (1u << 26))
        return 0;
    std::lock_guard<std::mutex> g(gdi_lock());
    printer_entry e;
    e.caps = *p;
    e.name = p->name;
    e.driver = p->driver ? p->driver : "";
    e.technology = p->technology ? p->technology : "";
    if (p->bands)
        e.bands.assign(p->bands, p->bands + p->band_count);
    printers()[e.name] = std::move(e);
    return 1;
}

void gdi_remove_printers(void)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    printers().clear();
}

// A printer that the machine's WIN.INI lists in [devices] ("name=driver,port") and that nobody
// described with gdi_add_printer is a plain page printer: A4 at 300 dots per inch with a sixth of
// an inch unprintable on every side.  This is how the default machine has a default printer.
static void add_machine_printer(const char *device)
{
    char line[260];
    if (!device || !*device || !GetProfileStringA("devices", device, "", line, sizeof line) || !line[0])
        return;
    {
        std::lock_guard<std::mutex> g(gdi_lock());
        for (auto &kv : printers())
            if (same_name(kv.first, device))
                return;
    }
    std::string driver(line, strcspn(line, ","));
    gdi_printer p = {};
    p.name = device;
    p.driver = driver.c_str();
    p.technology = "";
    p.dpi_x = p.dpi_y = 300;
    p.phys_width = 2480;
    p.phys_height = 3508;
    p.offset_x = p.offset_y = 50;
    p.printable_width = p.phys_width - 2 * p.offset_x;
    p.printable_height = p.phys_height - 2 * p.offset_y;
    gdi_add_printer(&p);
}

HDC WINAPI CreateDCA(LPCSTR, LPCSTR device, LPCSTR, const DEVMODEA *mode)
{
    add_machine_printer(device);
    std::lock_guard<std::mutex> g(gdi_lock());
    for (auto &kv : printers()) {
        if (!same_name(kv.first, device))
            continue;
        const printer_entry &e = kv.second;
        gdi_dc_tag *dc = new gdi_dc_tag;
        dc->printer = true;
        dc->name = e.name;
        dc->printer_caps = e.caps;
        dc->printer_caps.name = nullptr;   // the strings stay with the table
        dc->printer_caps.driver = nullptr;
        dc->printer_caps.technology = nullptr;
        dc->printer_caps.bands = nullptr;
        dc->bands = e.bands;
        dc->width = e.caps.printable_width;
        dc->height = e.caps.printable_height;
        gdi_canvas_clear(dc);
        if (mode) {
            dc->mode = *mode;
            dc->log.mode_seen = &dc->mode;
            dc->log.mode_copies = mode->dmCopies;
            dc->log.mode_orientation = mode->dmOrientation;
        }
        return dc;
    }
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
}

int WINAPI StartDocA(HDC dc, const DOCINFOA *doc)
{
    if (!dc || !dc->printer || !doc || dc->in_doc)
        return SetLastError(ERROR_INVALID_PARAMETER), SP_ERROR;
    if (dc->printer_caps.fail & GDI_FAIL_STARTDOC)
        return SetLastError(ERROR_NOT_ENOUGH_MEMORY), SP_ERROR;
    std::lock_guard<std::mutex> g(gdi_lock());
    dc->in_doc = true;
    // Numbered machine-wide: page files of programs that share the machine never collide.
    unsigned long serial = w32_machine_serial("gdi-jobs");
    dc->job = serial ? (int)serial : next_job++;
    dc->page = 0;
    gdi_log &l = dc->log;
    l.documents++;
    snprintf(l.datatype, sizeof l.datatype, "%s", doc->lpszDatatype ? doc->lpszDatatype : "");
    snprintf(l.doc_name, sizeof l.doc_name, "%s", doc->lpszDocName ? doc->lpszDocName : "");
    l.doc_flags = doc->fwType;
    return dc->job;
}

int WINAPI StartPage(HDC dc)
{
    if (!dc || !dc->in_doc || dc->in_page)
        return SetLastError(ERROR_INVALID_PARAMETER), SP_ERROR;
    if (dc->printer_caps.fail & GDI_FAIL_STARTPAGE)
        return SetLastError(ERROR_NOT_ENOUGH_MEMORY), SP_ERROR;
    dc->in_page = true;
    dc->band_next = 0;
    gdi_canvas_clear(dc);
    return 1;
}

int WINAPI EndPage(HDC dc)
{
    if (!dc || !dc->in_page)
        return SetLastError(ERROR_INVALID_PARAMETER), SP_ERROR;
    if (dc->printer_caps.fail & GDI_FAIL_ENDPAGE)
        return SetLastError(ERROR_NOT_ENOUGH_MEMORY), SP_ERROR;
    std::lock_guard<std::mutex> g(gdi_lock());
    dc->in_page = false;
    dc->page++;
    dc->log.pages++;
    if (!gdi_save_canvas(dc, "printed", dc->name + "_" + std::to_string(dc->job) + "_" + std::to_string(dc->page)))
        return SP_ERROR;   // the printer could not keep the page: the caller must know
    printed().push_back({dc->width, dc->height, dc->canvas});
    printed_total++;
    if (printed().size() > kept_pixels)
        printed().erase(printed().begin());
    return 1;
}

int WINAPI EndDoc(HDC dc)
{
    if (!dc || !dc->in_doc)
        return SetLastError(ERROR_INVALID_PARAMETER), SP_ERROR;
    if (dc->printer_caps.fail & GDI_FAIL_ENDDOC)
        return SetLastError(ERROR_NOT_ENOUGH_MEMORY), SP_ERROR;
    dc->in_doc = dc->in_page = false;
    return 1;
}

int WINAPI AbortDoc(HDC dc)
{
    if (!dc || !dc->in_doc)
        return SetLastError(ERROR_INVALID_PARAMETER), SP_ERROR;
    dc->in_doc = dc->in_page = false;
    dc->log.aborted++;
    gdi_canvas_clear(dc);
    return 1;
}

// NEXTBAND hands out the printer's band rectangles in turn, then an empty rectangle (the page is
// done); a printer without a band script has one band, the whole page.
int WINAPI Escape(HDC dc, int escape, int, LPCSTR, LPVOID out)
{
    if (!dc || !dc->printer || escape != NEXTBAND || !out)
        return SetLastError(ERROR_INVALID_PARAMETER), 0;
    RECT *r = (RECT *)out;
    RECT whole = {0, 0, dc->width, dc->height};
    int count = dc->bands.empty() ? 1 : (int)dc->bands.size();
    if (dc->band_next < count)
        *r = dc->bands.empty() ? whole : dc->bands[(size_t)dc->band_next];
    else
        *r = RECT{0, 0, 0, 0};
    dc->band_next++;
    return 1;
}

int WINAPI ExtEscape(HDC dc, int escape, int, LPCSTR, int out_size, LPSTR out)
{
    if (!dc || !dc->printer || escape != GETTECHNOLOGY || !out || out_size <= 0)
        return SetLastError(ERROR_INVALID_PARAMETER), 0;
    std::lock_guard<std::mutex> g(gdi_lock());
    auto it = printers().find(dc->name);
    if (it == printers().end() || it->second.technology.empty())
        return 0;
    snprintf(out, (size_t)out_size, "%s", it->second.technology.c_str());
    return 1;
}

void gdi_keep_printer_log(const gdi_dc_tag *dc)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    gdi_log l = dc->log;
    l.mode_seen = nullptr;
    kept_logs()[dc->name] = l;
}

const gdi_log *gdi_printer_log(const char *device)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    auto it = device ? kept_logs().find(device) : kept_logs().end();
    return it == kept_logs().end() ? nullptr : &it->second;
}

int gdi_printed_count(void)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    return (int)printed_total;
}

const BYTE *gdi_printed_page(int index, int *width, int *height)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    size_t first = printed_total - printed().size();
    if (index < 0 || (size_t)index < first || (size_t)index >= printed_total)
        return nullptr;
    const printed_page &p = printed()[(size_t)index - first];
    *width = p.width;
    *height = p.height;
    return p.pixels.data();
}

void gdi_printed_reset(void)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    printed().clear();
    printed_total = 0;
}
