// The driver's entry: the function table, the PDEV with the capabilities the driver reports to the
// engine, the device surface, and the hand-over of a running job when the engine resets the
// device between pages.
#include <cstring>
#include <string>

#include "plenfol/pdrv.h"
#include "platform/win32/w32_base.h"
#include "platform/win32/w32_locale.h"
#include "platform/win32/w32_resource.h"

namespace {

// Set once when the process attaches the library, then copied into each job's module field by
// DrvEnablePDEV.
HINSTANCE instance;

// The entry points have different signatures, so the cast goes through a void pointer to the
// engine's generic PFN. This also removes type checking: a row that pairs an index with the wrong
// function still compiles.
#define FN(f) ((PFN)(void *)&f)
// DrvEnableDriver hands this table to the engine and takes the count from its size, so a new row
// needs no other change there. Functions the engine finds by export name, such as DrvEnableDriver
// itself, have no row.
DRVFN drvfn_table[] = {
    {INDEX_DrvEnablePDEV, FN(DrvEnablePDEV)},
    {INDEX_DrvResetPDEV, FN(DrvResetPDEV)},
    {INDEX_DrvCompletePDEV, FN(DrvCompletePDEV)},
    {INDEX_DrvDisablePDEV, FN(DrvDisablePDEV)},
    {INDEX_DrvEnableSurface, FN(DrvEnableSurface)},
    {INDEX_DrvDisableSurface, FN(DrvDisableSurface)},
    {INDEX_DrvStartDoc, FN(DrvStartDoc)},
    {INDEX_DrvEndDoc, FN(DrvEndDoc)},
    {INDEX_DrvStartPage, FN(DrvStartPage)},
    {INDEX_DrvSendPage, FN(DrvSendPage)},
    {INDEX_DrvEscape, FN(DrvEscape)},
    {INDEX_DrvDrawEscape, FN(DrvDrawEscape)},
    {INDEX_DrvQueryDeviceSupport, FN(DrvQueryDeviceSupport)},
    {INDEX_DrvPaint, FN(DrvPaint)},
    {INDEX_DrvStrokePath, FN(DrvStrokePath)},
    {INDEX_DrvFillPath, FN(DrvFillPath)},
    {INDEX_DrvStrokeAndFillPath, FN(DrvStrokeAndFillPath)},
    {INDEX_DrvGradientFill, FN(DrvGradientFill)},
    {INDEX_DrvBitBlt, FN(DrvBitBlt)},
    {INDEX_DrvRealizeBrush, FN(DrvRealizeBrush)},
    {INDEX_DrvCopyBits, FN(DrvCopyBits)},
    {INDEX_DrvStretchBlt, FN(DrvStretchBlt)},
    {INDEX_DrvStretchBltROP, FN(DrvStretchBltROP)},
    {INDEX_DrvPlgBlt, FN(DrvPlgBlt)},
    {INDEX_DrvAlphaBlend, FN(DrvAlphaBlend)},
    {INDEX_DrvTransparentBlt, FN(DrvTransparentBlt)},
    {INDEX_DrvTextOut, FN(DrvTextOut)},
};
#undef FN

// Seven colours of three values each, in the order of the members of COLORINFO from Red to
// AlignmentWhite. fill_gdiinfo copies them as one run, so the order matters.
const LONG ci_device[21] = {580, 330, 90, 250, 520, 230, 200, 250, 550, 220, 350,
                            430, 500, 275, 225, 425, 500, 75,  350, 370, 280};

// Sets the error and returns FALSE in one step. Callers that return a pointer or nothing call it
// for the error alone.
BOOL invalid(void)
{
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

int32_t pixels(int32_t micrometres, int dpi) { return (int32_t)((int64_t)micrometres * dpi / 25400); }

// Widens the face name character by character, so it suits plain ASCII names only.
void set_face(LOGFONTW &f, const char *face, LONG height, BYTE pitch_family)
{
    memset(&f, 0, sizeof f);
    f.lfHeight = height;
    f.lfWeight = 400;
    f.lfPitchAndFamily = pitch_family;
    // At most 31 characters are copied into the 32 of lfFaceName, and the memset above supplies
    // the terminator.
    for (int i = 0; face[i] && i < 31; i++)
        f.lfFaceName[i] = (WCHAR)face[i];
}

// The printer value "PrinterData": the stored record's stamp, or false when none is stored.
bool stored_stamp(HANDLE printer, uint32_t *stamp)
{
    // Zeroed first, so a stored value shorter than the record leaves the missing fields at zero.
    prd_device_settings rec = {};
    DWORD type = 0, needed = 0, size = 0;
    // A missing or zero size value counts as nothing stored, and the record itself is then not
    // read.
    if (GetPrinterDataW(printer, (LPWSTR)u"PrinterDataSize", &type, (LPBYTE)&size, sizeof size, &needed) !=
            ERROR_SUCCESS || !size)
        return false;
    DWORD r = GetPrinterDataW(printer, (LPWSTR)u"PrinterData", &type, (LPBYTE)&rec, sizeof rec, &needed);
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA)
        return false;
    if (r == ERROR_MORE_DATA) {
        // Longer than the record: only its first bytes matter.
        std::string buf(needed, '\0');
        // The first read put the full length into needed, so this one fetches the value whole.
        if (GetPrinterDataW(printer, (LPWSTR)u"PrinterData", &type, (LPBYTE)buf.data(), needed, &needed) !=
            ERROR_SUCCESS)
            return false;
        // The buffer is longer than the record here, because the first read failed for lack of
        // room, so this copy stays inside it.
        memcpy(&rec, buf.data(), sizeof rec);
    }
    *stamp = rec.stamp;
    return true;
}

// The settings record: the stored one, or the driver's defaults, which switch no settings key on
// until the user interface has stored the printer's settings.
prd_device_settings *read_settings(HANDLE printer, const prd_data_file *f)
{
    uint32_t stamp = 0;
    bool stored = stored_stamp(printer, &stamp);
    prd_device_settings *s = prd_read_settings_record(printer, f);
    // Stored enable flags count only while their stamp equals the checksum of the data file in
    // use. After a change of data file they could refer to other keys, so they are cleared; the
    // rest of the record is kept.
    if (s && (!stored || stamp != f->h->checksum))
        memset(s->enable, 0, sizeof s->enable);
    return s;
}

// Asks the spooler for the driver's level 2 information and loads the data file it names. Null
// means any step failed, and DrvEnablePDEV then gives up. The caller owns the result.
prd_data_file *load_data_file(HANDLE printer)
{
    DWORD needed = 0;
    // This call is meant to fail: with no buffer it only reports the size needed.
    GetPrinterDriverW(printer, nullptr, 2, nullptr, 0, &needed);
    // Zero means the query itself failed; a size above 64 KB is refused rather than allocated.
    if (!needed || needed > 65536)
        return nullptr;
    auto *buf = (LPBYTE)pdrv_global_alloc(needed);
    if (!buf)
        return nullptr;
    prd_data_file *f = nullptr;
    if (GetPrinterDriverW(printer, nullptr, 2, buf, needed, &needed)) {
        auto *info = (DRIVER_INFO_2W *)(void *)buf;
        // The path string lies inside buf, so the file has to be loaded before buf is freed.
        if (info->pDataFile)
            f = prd_load_data_file(w32_wide_to_utf8(info->pDataFile).c_str());
    }
    pdrv_global_free(buf);
    return f;
}

// Copies the paper into the job, so that turn_paper and pdrv_setup_geometry can change sizes and
// margins without touching the data file's shared record. A null name gives an empty one, and
// longer names are cut to 31 characters.
void take_paper(pdrv_job *j, const prd_paper &p, const WCHAR *name)
{
    pdrv_paper &o = j->paper;
    memset(o.name, 0, sizeof o.name);
    for (int i = 0; i < 31 && name && name[i]; i++)
        o.name[i] = name[i];
    o.dmpaper = p.dmpaper, o.width = p.width, o.height = p.height, o.orientation = p.orientation;
    o.margin_top = p.margin_top, o.margin_bottom = p.margin_bottom;
    o.margin_left = p.margin_left, o.margin_right = p.margin_right;
    o.rotated = p.rotated, o.string_id = p.string_id;
    o.gap_across = p.gap_across, o.gap_down = p.gap_down;
    o.tray_mask = p.tray_mask, o.media_mask = p.media_mask;
}

// The paper by form name, paper number or custom size; else the data file's default paper.
int select_paper(pdrv_job *j, int metric)
{
    prd_form form;
    prd_paper rec = {};
    int paper = -1;
    int r = prd_form_for_devmode(j->printer, &j->dm.pub, &form);
    // A result of 2 skips the match and goes straight to the default paper; so does a form that
    // matches no paper.
    if (r != 2 && prd_match_form(pdrv_strings(j), j->data, &form.info, &rec, &paper, 0, j->dm.pub.dmPaperSize) == 1) {
        take_paper(j, rec, rec.name);
        return 1;
    }
    const prd_file_header *h = j->data->h;
    // The data file has two defaults, one for metric locales and one for the others. An index
    // beyond the paper table fails the selection, and with it the PDEV.
    uint32_t i = metric ? h->default_paper_metric : h->default_paper_other;
    if (i >= h->paper_count)
        return 0;
    WCHAR name[33] = {};
    if (!prd_paper_name(pdrv_strings(j), j->data, (int)i, name, 33))
        return 0;
    take_paper(j, j->data->papers[i], name);
    return 1;
}

// A paper turned from its native orientation: sizes, margins and gaps a quarter turn.
void turn_paper(pdrv_paper &p)
{
    // All four margins are read first, because the assignments below overwrite one another's
    // sources.
    int32_t t = p.margin_top, b = p.margin_bottom, l = p.margin_left, r = p.margin_right;
    // The two branches turn in opposite directions, so a second call restores the paper. Unrotated
    // margins of top 5, left 3, bottom 7, right 4 become left 5, bottom 3, right 7, top 4, and the
    // other branch takes them back.
    if (!p.rotated) {
        p.margin_left = t, p.margin_bottom = l, p.margin_right = b, p.margin_top = r;
    } else {
        p.margin_top = l, p.margin_left = b, p.margin_bottom = r, p.margin_right = t;
    }
    int32_t w = p.width;
    p.width = p.height, p.height = w;
    int32_t g = p.gap_across;
    p.gap_across = p.gap_down, p.gap_down = g;
    p.rotated = !p.rotated;
}

// Reads the layout and resolution, so it must run after pdrv_setup_geometry.
void fill_gdiinfo(pdrv_job *j, ULONG size, ULONG *caps)
{
    GDIINFO g = {};
    const pdrv_layout &L = j->lay;
    // With private scaling the scale is already worked into the layout by pdrv_setup_geometry, so
    // dmScale is ignored here and 100 is used.
    LONG s = (j->data->h->flags & PRD_FLAG_PRIVATE_SCALING) ? 100 : j->dm.pub.dmScale;
    if (s <= 0)
        s = 100;
    g.ulVersion = 0x500;
    g.ulTechnology = DT_RASPRINTER;
    // Micrometres to millimetres, enlarged as the scale shrinks. A printable width of 200000 is
    // 200 mm at 100 percent and 400 mm at 50. The pixel count stays the same while the logical dpi
    // below drops from 600 to 300, so applications lay out a larger page on the same pixels.
    g.ulHorzSize = (ULONG)(L.print_w / (10 * s));
    g.ulVertSize = (ULONG)(L.print_h / (10 * s));
    g.ulHorzRes = (ULONG)L.px_w;
    g.ulVertRes = (ULONG)L.px_h;
    g.cBitsPixel = 24;
    g.cPlanes = 1;
    g.ulNumColors = 0xFFFFFF;
    g.ulLogPixelsX = (ULONG)(j->res_x * s / 100);
    g.ulLogPixelsY = (ULONG)(j->res_y * s / 100);
    g.flTextCaps = 0x47FF;
    g.ulDACRed = g.ulDACGreen = g.ulDACBlue = 8;
    g.ulAspectX = (ULONG)j->res_x;
    g.ulAspectY = (ULONG)j->res_y;
    int r = prd_resolution_index(j->data, j->dm.pub.dmPrintQuality, j->dm.pub.dmYResolution);
    // An unknown resolution leaves ulAspectXY at zero instead of reading outside the table.
    if (r >= 0 && r < (int)j->data->h->resolution_count)
        g.ulAspectXY = (ULONG)(j->data->resolutions[r].aspect / 1000);
    g.xStyleStep = g.yStyleStep = g.denStyleStep = 1;
    // The physical size covers the whole sheet, while ulHorzRes and ulVertRes cover the printable
    // area; the offset is the distance between their top left corners.
    g.ptlPhysOffset = {pixels(j->paper.margin_left, j->res_x), pixels(j->paper.margin_top, j->res_y)};
    g.szlPhysSize = {pixels(j->paper.width, j->res_x), pixels(j->paper.height, j->res_y)};
    LONG *ci = &g.ciDevice.Red.x;
    for (int i = 0; i < 21; i++)
        ci[i] = ci_device[i];
    g.ciDevice.RedGamma = g.ciDevice.GreenGamma = g.ciDevice.BlueGamma = 1000;
    g.ulHTPatternSize = 17;
    g.ulHTOutputFormat = 6;
    g.flHTFlags = 0x102;
    // The engine's structure may be shorter or longer than this one, so only the common length is
    // copied.
    if (caps)
        memcpy(caps, &g, size < sizeof g ? size : sizeof g);
}

// Returns 0 only when the palette cannot be created. The palette belongs to the job and is deleted
// by free_pdev.
int fill_devinfo(pdrv_job *j, ULONG size, DEVINFO *out)
{
    DEVINFO d = {};
    d.flGraphicsCaps = 0x5020A53F;
    // Ten points in pixels, rounded to nearest; the negative sign asks for character height rather
    // than cell height. At 600 dpi this is 6036 / -72, which gives -83.
    LONG height = (j->res_y * 10 + 36) / -72;
    set_face(d.lfDefaultFont, "Serif", height, 49);
    set_face(d.lfAnsiVarFont, "SansSerif", height, 34);
    set_face(d.lfAnsiFixFont, "FixedWidth", height, 49);
    d.iDitherFormat = BMF_24BPP;
    HPALETTE pal = EngCreatePalette(PAL_RGB, 0, nullptr, 0, 0, 0);
    if (!pal)
        return 0;
    // The previous palette goes only once its replacement exists, so a failure leaves the job with
    // the one it had.
    if (j->palette)
        EngDeletePalette(j->palette);
    j->palette = pal;
    d.hpalDefault = pal;
    d.flGraphicsCaps2 = 9;
    if (out)
        memcpy(out, &d, size < sizeof d ? size : sizeof d);
    return 1;
}

// Also serves the failure paths of DrvEnablePDEV, so it must cope with a half-built job whose
// later fields are still zero. The surface is not released here; that is left to
// DrvDisableSurface.
void free_pdev(pdrv_job *j)
{
    // The streams go before the heap, because their chunk records live on it.
    pdrv_stream_free(j->dops);
    pdrv_stream_free(j->dopi);
    j->dops = j->dopi = nullptr;
    if (j->settings)
        prd_free(j->settings);
    if (j->data)
        prd_free_data_file(j->data);
    if (j->palette)
        EngDeletePalette(j->palette);
    j->magic = j->magic_end = 0;
    // The heap pointer is stored in the job, so the job block itself is freed last.
    pdrv_heap_destroy(j->heap);
    pdrv_global_free(j);
}

} // namespace

// The mark is checked at both ends of the structure, so a null pointer, a foreign block or a job
// overwritten at either end is refused.
int pdrv_valid_pdev(const void *pdev)
{
    auto *j = (const pdrv_job *)pdev;
    return j && j->magic == PDRV_MAGIC && j->magic_end == PDRV_MAGIC;
}

// Finds the job behind a surface through the PDEV handle that the engine records in it. On null
// the last error is already set, so callers can simply return.
pdrv_job *pdrv_of_surface(SURFOBJ *so)
{
    if (!so || !pdrv_valid_pdev(so->dhpdev)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return (pdrv_job *)so->dhpdev;
}

// The paper names are texts of the printer description library, whose string table ships with
// the driver's user interface.
HMODULE pdrv_strings(const pdrv_job *j)
{
    (void)j;
    return w32_module("pfzlv2");
}

// Derives the layout from paper, resolution and device mode and resets the page state and all job
// flags. The paper must already be chosen and turned, and both resolutions must be above zero
// because they are divisors. DrvResetPDEV may afterwards replace these results with those of the
// running job.
void pdrv_setup_geometry(pdrv_job *j)
{
    prd_devmode_private &v = j->dm.priv;
    pdrv_paper &p = j->paper;
    pdrv_layout &L = j->lay;
    j->flags = 0;
    memset(&L, 0, sizeof L);
    memset(&j->saved, 0, sizeof j->saved);
    j->rotation = 0;
    j->sheets = 0;
    j->nup_index = 0;
    j->page_state = 0;
    L.pages_per_sheet = 1;
    // Both margins of the pair take the larger value, so nothing falls into the unprintable edge:
    // 4000 and 12000 become 12000 twice. The pair is the paper's native top and bottom, which
    // turn_paper moves to left and right.
    if (v.symmetric_margins) {
        if (p.rotated)
            p.margin_left = p.margin_right = p.margin_left > p.margin_right ? p.margin_left : p.margin_right;
        else
            p.margin_top = p.margin_bottom = p.margin_top > p.margin_bottom ? p.margin_top : p.margin_bottom;
    }
    // The same evening out for the output paper when pages are resized. It changes the job's own
    // device mode, since v is a reference to it.
    if (v.resize_mode > 1) {
        if (v.out_paper_unrotated)
            v.out_margin_top = v.out_margin_bottom = v.out_margin_top > v.out_margin_bottom ? v.out_margin_top
                                                                                            : v.out_margin_bottom;
        else
            v.out_margin_left = v.out_margin_right = v.out_margin_left > v.out_margin_right ? v.out_margin_left
                                                                                            : v.out_margin_right;
    }
    L.paper_w = p.width;
    L.paper_h = p.height;
    L.print_w = p.width - p.margin_left - p.margin_right;
    L.print_h = p.height - p.margin_top - p.margin_bottom;
    // Margins that use up the paper would give zero or a negative size, so at least one micrometre
    // remains.
    if (L.print_w < 1)
        L.print_w = 1;
    if (L.print_h < 1)
        L.print_h = 1;
    // 2 stands for wider than high; a square paper counts as 1.
    L.orientation = p.width > p.height ? 2 : 1;
    // Millimetres per pixel, that is 25.4 divided by the dpi: about 0.0423 at 600.
    L.mm_px_x = 254.0f / (10.0f * (float)j->res_x);
    L.mm_px_y = 254.0f / (10.0f * (float)j->res_y);
    L.px_w = pixels(L.print_w, j->res_x);
    L.px_h = pixels(L.print_h, j->res_y);
    L.user_scale = L.eff_scale = 1;
    // Private scaling makes each pixel stand for a scaled distance. At 50 percent the factor is
    // 0.5, a 600 dpi pixel counts as about 0.0212 mm, and eff_recip becomes 2. A scale of zero or
    // less leaves the factor at 1.
    if (j->data && (j->data->h->flags & PRD_FLAG_PRIVATE_SCALING) && v.scale_percent > 0) {
        L.user_scale = L.eff_scale = (float)v.scale_percent / 100.0f;
        L.mm_px_x *= L.user_scale;
        L.mm_px_y *= L.user_scale;
    }
    L.eff_recip = 1.0f / L.eff_scale;
    L.columns = L.rows = 1;
    L.nup_scale = 1;
    L.gap_x = p.gap_across;
    L.gap_y = p.gap_down;
    memset(&j->attrs, 0, sizeof j->attrs);
    j->attrs.line_width = -1;
}

extern "C" {

BOOL DllEntryPoint(HINSTANCE inst, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == 1)  // process attach
        instance = inst;
    return TRUE;
}

// Mode 1 is the engine's question whether the driver runs in user mode, and the answer 1 means
// yes. Other modes are refused.
BOOL DrvQueryDriverInfo(DWORD mode, void *buffer, DWORD size, DWORD *needed)
{
    if (mode != 1)
        return invalid();
    // Written before the buffer is checked, so a caller can ask for the size with a null buffer
    // and read it after the failure.
    if (needed)
        *needed = 4;
    if (!buffer || size < 4) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    DWORD one = 1;
    memcpy(buffer, &one, 4);
    return TRUE;
}

BOOL DrvEnableDriver(ULONG engine_version, ULONG size, DRVENABLEDATA *data)
{
    if (engine_version < DDI_DRIVER_VERSION_NT4 || size < DDI_DRVENABLEDATA_MIN || !data) {
        SetLastError(ERROR_BAD_DRIVER_LEVEL);
        return FALSE;
    }
    // The same version is reported to newer engines too, which keeps them to the interface this
    // table was written for.
    data->iDriverVersion = DDI_DRIVER_VERSION_NT4;
    data->c = sizeof drvfn_table / sizeof drvfn_table[0];
    data->pdrvfn = drvfn_table;
    return TRUE;
}

// Nothing to release: the function table is static and all other state belongs to a PDEV.
void DrvDisableDriver(void) {}

// Builds the job in dependency order: data file, settings, device mode, paper, resolution,
// geometry, then the two structures for the engine. Once the job block exists, each failure goes
// through free_pdev, which also destroys the heap.
DHPDEV DrvEnablePDEV(DEVMODEW *devmode, LPWSTR log_address, ULONG pattern_count, HSURF *patterns, ULONG caps_size,
                     ULONG *caps, ULONG devinfo_size, DEVINFO *devinfo, HDEV hdev, LPWSTR device_name,
                     HANDLE printer)
{
    (void)log_address;
    pdrv_heap *heap = pdrv_heap_create();
    if (!heap)
        return nullptr;
    auto *j = (pdrv_job *)pdrv_global_alloc(sizeof(pdrv_job));
    if (!j) {
        pdrv_heap_destroy(heap);
        return nullptr;
    }
    j->heap = heap;
    j->printer = printer;
    j->hdev = hdev;
    j->module = instance;
    j->spool.capacity = PDRV_SPOOL_SIZE;
    j->data = load_data_file(printer);
    if (!j->data)
        return free_pdev(j), nullptr;
    // From here on pdrv_valid_pdev accepts the job.
    j->magic = j->magic_end = PDRV_MAGIC;
    j->settings = read_settings(printer, j->data);
    int metric = prd_is_metric_locale();
    // The defaults are filled in first, so the caller's device mode only has to override them.
    if (!j->settings || !prd_set_default_devmode(pdrv_strings(j), &j->dm, device_name, j->data, j->settings, metric))
        return free_pdev(j), nullptr;
    if (devmode) {
        // The public part and the driver's private part together, which tells the reader how many
        // bytes the caller's structure claims to hold.
        uint32_t avail = (uint32_t)devmode->dmSize + devmode->dmDriverExtra;
        if (!prd_apply_devmode(pdrv_strings(j), &j->dm, devmode, avail, j->data, j->settings))
            prd_clear_error();  // a device mode that cannot be read leaves the defaults
    }
    if (!select_paper(j, metric))
        return free_pdev(j), nullptr;
    int turned = 0;
    // The orientation counts only when dmFields marks it as set; otherwise the paper keeps its
    // native one.
    if ((j->dm.pub.dmFields & DM_ORIENTATION) && j->dm.pub.dmOrientation != j->paper.orientation) {
        turn_paper(j->paper);
        turned = 1;
    }
    int x = j->dm.pub.dmPrintQuality, y = j->dm.pub.dmYResolution;
    // dmPrintQuality may hold a negative quality code instead of a dpi, and dmYResolution may be
    // unset. Either case asks the data file for its default, with 600 and a square resolution as
    // the last resort.
    if (x <= 0 || y <= 0)
        prd_default_resolution(j->data, &x, &y);
    if (x <= 0)
        x = 600;
    if (y <= 0)
        y = x;
    // The axes turn with the paper: 600 by 1200 on a turned sheet becomes 1200 across and 600
    // down.
    j->res_x = turned ? y : x;
    j->res_y = turned ? x : y;
    pdrv_setup_geometry(j);
    fill_gdiinfo(j, caps_size, caps);
    if (!fill_devinfo(j, devinfo_size, devinfo))
        return free_pdev(j), nullptr;
    // The driver offers no hatch patterns of its own, so every handle is returned null.
    for (ULONG i = 0; patterns && i < pattern_count; i++)
        patterns[i] = nullptr;
    return j;
}

// The engine's final handle for the device arrives here; DrvEnableSurface needs it to associate
// the surface.
void DrvCompletePDEV(DHPDEV pdev, HDEV hdev)
{
    if (!pdrv_valid_pdev(pdev)) {
        invalid();
        return;
    }
    ((pdrv_job *)pdev)->hdev = hdev;
}

// Moves a started job from the old PDEV to the new one. Whatever is handed over is cleared in the
// old PDEV, because the engine disables that one later and free_pdev must not release what the new
// one now owns.
BOOL DrvResetPDEV(DHPDEV old_pdev, DHPDEV new_pdev)
{
    if (!pdrv_valid_pdev(old_pdev) || !pdrv_valid_pdev(new_pdev))
        return invalid();
    auto *o = (pdrv_job *)old_pdev, *n = (pdrv_job *)new_pdev;
    // Before the job has started there is nothing to carry over, and the new PDEV stands as built.
    if (!(o->flags & PDRV_JOB_STARTED))
        return TRUE;
    // The new PDEV's own heap is given up for the old one, so nothing it still needs may have been
    // allocated there.
    pdrv_heap_destroy(n->heap);
    n->heap = o->heap;
    o->heap = pdrv_heap_create();  // the old PDEV keeps a heap of its own to be destroyed with it
    const DEVMODEW &a = o->dm.pub, &b = n->dm.pub;
    // A quarter turn still counts as the same sheet: 210000 by 297000 matches 297000 by 210000.
    bool same_size = (o->paper.width == n->paper.width && o->paper.height == n->paper.height) ||
                     (o->paper.width == n->paper.height && o->paper.height == n->paper.width);
    // With the same sheet, source, duplex, media and resize mode, the running layout, page
    // position and clip state continue. Otherwise the new PDEV keeps the geometry it was built
    // with and PDRV_JOB_SETTINGS marks the change.
    if (same_size && a.dmDefaultSource == b.dmDefaultSource && a.dmPaperSize == b.dmPaperSize &&
        a.dmDuplex == b.dmDuplex && a.dmMediaType == b.dmMediaType &&
        o->dm.priv.resize_mode == n->dm.priv.resize_mode) {
        int new_pages = n->dm.priv.pages_per_sheet;
        // Equal size but unequal width means a quarter turn. The flag is toggled, not set, so
        // turning back clears it again.
        if (o->paper.width != n->paper.width) {
            o->flags ^= PDRV_JOB_TURNED;
            n->flags ^= PDRV_JOB_TURNED;
        }
        n->flags = o->flags;
        memcpy(n->device_name, o->device_name, sizeof n->device_name);
        n->lay = o->lay;
        n->saved = o->saved;
        n->rotation = o->rotation;
        n->sheets = o->sheets;
        n->nup_index = o->nup_index;
        n->page_state = o->page_state;
        n->attrs = o->attrs;
        n->clip_state = o->clip_state;
        n->clip_number = o->clip_number;
        n->clip_cache = o->clip_cache, n->clip_last = o->clip_last;
        n->clip_next = o->clip_next;
        n->pending = o->pending;
        // Compares the pages per sheet now asked for with those of the layout just carried over.
        if (new_pages != o->lay.pages_per_sheet)
            n->flags |= PDRV_JOB_NUP_CHANGED;
    } else {
        n->flags = o->flags | PDRV_JOB_SETTINGS;
        memcpy(n->device_name, o->device_name, sizeof n->device_name);
    }
    n->dops = o->dops, n->dopi = o->dopi;
    n->dops_len = o->dops_len, n->dopi_len = o->dopi_len;
    o->dops = o->dopi = nullptr;
    o->dops_len = o->dopi_len = 0;
    n->documents = o->documents;
    o->documents = nullptr;
    // The buffer is copied with its unsent bytes; emptying the old one keeps them from being
    // counted twice.
    memcpy(&n->spool, &o->spool, sizeof n->spool);
    o->spool.pos = o->spool.count = 0;
    n->doc_name = o->doc_name;
    o->doc_name = nullptr;
    o->clip_cache = o->clip_last = nullptr;  // they lived on the heap that moved
    n->abort = o->abort;
    // Adds the old flags in both cases, so the started mark survives.
    n->flags |= o->flags | PDRV_JOB_CONTINUED;
    // The streams' chunk records live on the heap that moved with them.
    if (n->dops)
        n->dops->heap = n->heap;
    if (n->dopi)
        n->dopi->heap = n->heap;
    return TRUE;
}

void DrvDisablePDEV(DHPDEV pdev)
{
    if (!pdrv_valid_pdev(pdev)) {
        invalid();
        return;
    }
    free_pdev((pdrv_job *)pdev);
}

HSURF DrvEnableSurface(DHPDEV pdev)
{
    if (!pdrv_valid_pdev(pdev))
        return invalid(), nullptr;
    auto *j = (pdrv_job *)pdev;
    // The printable area can come to zero pixels, so each side is raised to at least one.
    SIZEL size = {j->lay.px_w > 0 ? j->lay.px_w : 1, j->lay.px_h > 0 ? j->lay.px_h : 1};
    HSURF s = EngCreateDeviceSurface((DHSURF)j, size, BMF_24BPP);
    if (!s)
        return nullptr;
    // The flags name the drawing calls the engine passes to the driver instead of handling itself,
    // so they must agree with the functions in drvfn_table.
    if (!EngAssociateSurface(s, j->hdev, 0x3A4FF)) {
        EngDeleteSurface(s);
        return nullptr;
    }
    // An earlier surface is deleted only after the new one is complete, so the failures above
    // leave it in place.
    if (j->surface)
        EngDeleteSurface(j->surface);
    j->surface = s;
    return s;
}

void DrvDisableSurface(DHPDEV pdev)
{
    if (!pdrv_valid_pdev(pdev)) {
        invalid();
        return;
    }
    auto *j = (pdrv_job *)pdev;
    if (j->surface)
        EngDeleteSurface(j->surface);
    // Cleared so that a second call, or a later DrvEnableSurface, does not delete the same surface
    // again.
    j->surface = nullptr;
}

} // extern "C"
