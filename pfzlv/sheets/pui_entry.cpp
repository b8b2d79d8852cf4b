// The driver interface entry points: the property-sheet protocol, device-mode operations without a
// sheet, device-mode conversion, capability queries, the job check and the printer's set-up and
// upgrade events.
#include "pfzlv/sheets/pui_entry.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/spooler/spl_monitor.h"

namespace {

HANDLE own_module = nullptr;
void *self_reference = nullptr;  // the library's own file, held so that it stays loaded
// Held by DrvUpgradePrinter around the form refresh and the settings upgrade. It exists only
// between process attach and detach.
CRITICAL_SECTION upgrade_lock;
// True while upgrade_lock is initialised. It stops a repeated attach from initialising the lock
// twice and tells DrvUpgradePrinter whether the lock can be entered.
bool attached = false;

const char16_t permission_value[] = u"Permission";

// The byte length a device mode claims for itself: public part plus driver-private part, so 220 +
// 100 gives 320. Both fields are 16 bits wide, so the sum can't overflow. The header must already
// be readable, since the size is read from it.
uint32_t devmode_avail(const DEVMODEW *dm) { return dm ? (uint32_t)dm->dmSize + dm->dmDriverExtra : 0; }

// Turns the UserData stored at INIT back into a context, or null when pui_context_valid refuses
// it, so sheet_protocol can answer -1 instead of working on a bad pointer.
pui_context *valid(ULONG_PTR p)
{
    auto *c = (pui_context *)p;
    return pui_context_valid(c) ? c : nullptr;
}

std::string utf8(LPCWSTR w) { return w ? w32_wide_to_utf8(w) : std::string(); }

// The driver's data file path (UTF-8) and the driver's name.
bool driver_info(HANDLE printer, std::string *data_file, WCHAR *driver_name, int name_size)
{
    DWORD need = 0;
    // The first call passes no buffer and serves only to learn the size. If it fails without
    // setting need, need stays 0 and the range check below ends the function.
    GetPrinterDriverW(printer, nullptr, 2, nullptr, 0, &need);
    if (need < sizeof(DRIVER_INFO_2W) || need > 65536)
        return false;
    auto *buf = (uint8_t *)prd_alloc(need);
    bool ok = buf && GetPrinterDriverW(printer, nullptr, 2, buf, need, &need);
    if (ok) {
        auto *d = (DRIVER_INFO_2W *)(void *)buf;
        // The strings in the record point into buf, so the path and the name must both be copied
        // out before prd_free.
        ok = d->pDataFile != nullptr;
        if (ok)
            *data_file = utf8(d->pDataFile);
        if (driver_name && name_size > 0) {
            // A record without a driver name yields an empty string. Longer names are cut to
            // name_size - 1 characters plus the terminator.
            driver_name[0] = 0;
            if (d->pName)
                lstrcpynW(driver_name, d->pName, name_size);
        }
    }
    prd_free(buf);
    // An empty path counts as failure, so callers that get true can pass the path straight to the
    // loader.
    return ok && !data_file->empty();
}

// Answers the size needed when nothing is asked for or there is no output buffer, 1 on success and
// -1 on failure. It never answers 0, which the callers would take for a cancelled sheet.
LONG no_ui_document_properties(DOCUMENTPROPERTYHEADER *h)
{
    if (!h)
        return -1;
    if (h->fMode == 0 || !h->pdmOut)
        return PRD_DEVMODE_SIZE;
    // The input device mode counts only when DM_IN_BUFFER is set. Without the flag pdmIn is
    // ignored even if it points somewhere.
    pui_context *c = pui_create_context(h->hPrinter, (h->fMode & DM_IN_BUFFER) ? h->pdmIn : nullptr,
                                        (h->fMode & DM_IN_BUFFER) ? devmode_avail(h->pdmIn) : 0);
    if (!c)
        return -1;
    LONG answer = 1;
    if (h->fMode & DM_OUT_BUFFER) {
        if (h->cbOut < PRD_DEVMODE_SIZE) {
            answer = -1;
        } else {
            // The whole device mode is copied first, because prd_write_dev_params then works on
            // the caller's buffer and a later copy would overwrite what it did there.
            std::memcpy(h->pdmOut, &c->dm, PRD_DEVMODE_SIZE);
            prd_write_dev_params(pui_module(), c->printer_name, (prd_devmode *)(void *)h->pdmOut, c->file, &c->settings);
        }
    }
    pui_release_context(c);
    return answer;
}

// Packs the separate arguments of the older calls into the header that the sheet protocol uses, so
// both routes share one implementation. The header lives on this stack frame, so it is valid only
// until the sheet call returns.
LONG legacy_document_properties(HWND wnd, HANDLE printer, LPWSTR device, DEVMODEW *out, DEVMODEW *in, DWORD mode)
{
    DOCUMENTPROPERTYHEADER h = {};
    h.cbSize = sizeof h;
    h.hPrinter = printer;
    h.pszPrinterName = device;
    h.pdmIn = in;
    h.pdmOut = out;
    // The older calls carry no buffer size, so the full size is assumed here. Callers must have
    // allocated PRD_DEVMODE_SIZE bytes, the figure they get when they ask with no output buffer.
    h.cbOut = PRD_DEVMODE_SIZE;
    h.fMode = mode;
    if (mode & DM_PROMPT)
        return pui_show_common_sheet(wnd, DrvDocumentPropertySheets, (LPARAM)&h);
    return no_ui_document_properties(&h);
}

// The sheet protocol shared by both sheets; doc: the document sheet.
LONG sheet_protocol(PROPSHEETUI_INFO *info, LPARAM param, bool doc)
{
    // Two views of the same pointer. Only the one that matches doc may be dereferenced, so every
    // use below is chosen by doc.
    auto *dh = (DOCUMENTPROPERTYHEADER *)info->lParamInit;
    auto *vh = (DEVICEPROPERTYHEADER *)info->lParamInit;
    if (!info->lParamInit)
        return -1;
    if (info->Reason == PROPSHEETUI_REASON_INIT) {
        // The document sheet starts from the caller's device mode; the device sheet has none to
        // pass and gives null with length 0.
        pui_context *c = doc ? pui_create_context(dh->hPrinter, dh->pdmIn, devmode_avail(dh->pdmIn))
                             : pui_create_context(vh->hPrinter, nullptr, 0);
        if (!c)
            return -1;
        c->permitted = doc ? !(dh->fMode & DM_NOPERMISSION) : !(vh->Flags & DPS_NOPERMISSION);
        COMPROPSHEETUI *s = doc ? pui_doc_sheet(c) : pui_device_sheet(c);
        if (!s || !info->pfnComPropSheet ||
            info->pfnComPropSheet(info->hComPropSheet, CPSFUNC_ADD_PCOMPROPSHEETUI, (LPARAM)s, 0) <= 0) {
            // UserData has not been set yet, so no later call could find this context. It has to
            // be released here.
            pui_release_context(c);
            return -1;
        }
        // From here on the context belongs to the sheet: later calls find it through UserData, and
        // DESTROY releases it.
        info->UserData = (ULONG_PTR)c;
        // The result stays 0, which reads as cancelled, until SET_RESULT replaces it.
        info->Result = 0;
        return 1;
    }
    pui_context *c = valid(info->UserData);
    if (!c)
        return -1;
    switch (info->Reason) {
    case PROPSHEETUI_REASON_GET_INFO_HEADER: {
        auto *hd = (PROPSHEETUI_INFO_HEADER *)param;
        if (!hd)
            return -1;
        hd->Flags = PSUIHDRF_NOAPPLYNOW | PSUIHDRF_PROPTITLE;
        LPCWSTR title = doc ? dh->pszPrinterName : vh->pszPrinterName;
        // PrinterProperties leaves pszPrinterName null, so its sheet takes the title from the
        // context's printer name.
        hd->pTitle = title ? title : c->printer_name;
        hd->hInst = pui_module();
        hd->IconID = PUI_ICON;
        return 1;
    }
    case PROPSHEETUI_REASON_DESTROY:
        pui_release_context(c);
        // Clearing UserData keeps a later call from reaching the released context.
        info->UserData = 0;
        return 1;
    case PROPSHEETUI_REASON_SET_RESULT: {
        auto *sr = (SETRESULT_INFO *)param;
        if (!sr)
            return -1;
        // The result is recorded whatever it is, but the device mode goes out only for the
        // document sheet, after OK, and when DM_UPDATE or DM_COPY was asked for. The context is
        // the source of the copy, so this must come before DESTROY.
        info->Result = (ULONG_PTR)sr->Result;
        // The output buffer must hold the whole device mode; a shorter one is left alone.
        if (doc && sr->Result == CPSUI_OK && (dh->fMode & (DM_UPDATE | DM_COPY)) && dh->pdmOut &&
            dh->cbOut >= PRD_DEVMODE_SIZE)
            std::memcpy(dh->pdmOut, &c->dm, PRD_DEVMODE_SIZE);
        return 1;
    }
    default:
        return -1;
    }
}

// Copies names of width characters each into output (when given); answers the count.
template <int N>
DWORD names_out(void *output, const WCHAR (*names)[N], int count, int width)
{
    // With a null output nothing is written but the count is still returned, which lets a caller
    // ask for the count first and allocate afterwards.
    for (int i = 0; output && i < count; i++) {
        // Names sit in fixed slots: with a width of 64, name 2 starts at character 128. Each slot
        // is zeroed first so that no old bytes remain after a short name.
        WCHAR *o = (WCHAR *)output + (size_t)i * width;
        std::memset(o, 0, sizeof(WCHAR) * (size_t)width);
        // The smaller of the two widths bounds the copy, terminator included, so neither the
        // source row nor the output slot is overrun.
        lstrcpynW(o, names[i], width < N ? width : N);
    }
    return (DWORD)count;
}

// The job's paper: 0 when it can print, else the refusing code.
int query_print_check(HANDLE printer, const prd_data_file *f, const prd_device_settings *s, const DEVMODEW *job)
{
    prd_form form;
    // A kind of 2 refuses the job at once, and a kind of 1 must match a paper whatever the source.
    // The remaining kinds are checked further only when the job names a manual source.
    int kind = prd_form_for_devmode(printer, job, &form);
    if (kind == 2)
        return PUI_QP_NO_FORM;
    int paper = -1;
    if (kind == 1)
        return prd_match_form(pui_module(), f, &form.info, nullptr, &paper, 0, -1) == 1 ? 0 : PUI_QP_CUSTOM_PAPER;
    // With no source named, or automatic selection, there is no particular source to check the
    // paper against.
    if (!(job->dmFields & DM_DEFAULTSOURCE) || job->dmDefaultSource == DMBIN_AUTO)
        return 0;
    int src = job->dmDefaultSource;
    if (src == DMBIN_MANUAL || src == 6 || src == PRD_DMBIN_MANUAL_FIRST || src == PRD_DMBIN_MANUAL_SECOND) {
        // The job's own paper number is passed as the hint when it has set one; -1 means no hint.
        int hint = (job->dmFields & DM_PAPERSIZE) ? job->dmPaperSize : -1;
        return prd_match_form(pui_module(), f, &form.info, nullptr, &paper, 0, hint) == 1 && paper >= 0
                   ? 0 : PUI_QP_MANUAL_PAPER;
    }
    return 0;
}

} // namespace

// Answers the sheet's result, or -1 when the library, its entry point or the call itself fails.
// Callers treat a positive answer as OK and 0 as cancelled.
LONG pui_show_common_sheet(HWND owner, PFNPROPSHEETUI fn, LPARAM header)
{
    HMODULE lib = psui_load_library("compstui.dll");
    if (!lib)
        return -1;
    auto common = (PFNCOMMONPROPSHEETUI)psui_get_proc(lib, "CommonPropertySheetUIW");
    LONG answer = -1;
    if (common) {
        DWORD result = 0;
        answer = common(owner, fn, header, &result) < 0 ? -1 : (LONG)result;
    }
    // Freed only after the call has returned, because the sheet runs on the library's code until
    // then.
    psui_free_library(lib);
    return answer;
}

// A small printf that knows only the conversions handled below, plus %! for a string resource
// given by its number. It answers the full length including the terminator even when the text was
// cut, so the caller can learn the size needed.
DWORD pui_format_error(LPWSTR out, DWORD size, const char *format, ...)
{
    std::string text;
    va_list ap;
    va_start(ap, format);
    for (const char *p = format; *p; p++) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        // An l prefix is skipped when something follows it, so %ld is read as %d and takes an int.
        if (*++p == 'l' && p[1])
            p++;
        char buf[64];
        switch (*p) {
        case '!': {
            const char *t = w32_string_utf8(pui_module(), (UINT)va_arg(ap, int), 0);
            text += t ? t : "";
            break;
        }
        case 's': {
            const char *s = va_arg(ap, const char *);
            text += s ? s : "";
            break;
        }
        case 'c': text += (char)va_arg(ap, int); break;
        case 'd': std::snprintf(buf, sizeof buf, "%d", va_arg(ap, int)), text += buf; break;
        case 'u': std::snprintf(buf, sizeof buf, "%u", va_arg(ap, unsigned)), text += buf; break;
        case 'x': std::snprintf(buf, sizeof buf, "%x", va_arg(ap, unsigned)), text += buf; break;
        case 'X': std::snprintf(buf, sizeof buf, "%X", va_arg(ap, unsigned)), text += buf; break;
        // A lone % at the end steps back, so that the loop's own increment lands on the terminator
        // and the loop ends instead of running past it.
        case 0: p--; break;
        // Other characters stand for themselves, which is how %% gives a single %.
        default: text += *p; break;
        }
    }
    va_end(ap);
    std::u16string w = spl_wide(text);
    if (out && size > 0) {
        // One place is kept for the terminator. With size 5 and a text of 10 characters, 4 are
        // copied, the terminator follows and the answer is 11.
        DWORD n = (DWORD)w.size() < size - 1 ? (DWORD)w.size() : size - 1;
        std::memcpy(out, w.data(), n * sizeof(WCHAR));
        out[n] = 0;
    }
    return (DWORD)w.size() + 1;
}

extern "C" {

BOOL WINAPI DllInitialize(HANDLE module, ULONG reason, void *)
{
    if (reason == DLL_PROCESS_ATTACH) {
        own_module = module;
        Dl_info self;
        // dladdr finds the library's path from the address of one of its own functions.
        // RTLD_NOLOAD loads nothing new and only adds a reference to the copy already in memory;
        // the test of self_reference keeps that to one reference.
        if (!self_reference && dladdr((void *)&DllInitialize, &self) && self.dli_fname)
            self_reference = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        if (!attached) {
            InitializeCriticalSection(&upgrade_lock);
            attached = true;
        }
        prd_attach();
        prd_flush_data_file_cache();
    } else if (reason == DLL_PROCESS_DETACH) {
        prd_detach();
        if (self_reference)
            dlclose(self_reference);
        self_reference = nullptr;
        if (attached) {
            DeleteCriticalSection(&upgrade_lock);
            attached = false;
        }
        own_module = nullptr;
    }
    return TRUE;
}

LONG WINAPI DrvDocumentPropertySheets(PROPSHEETUI_INFO *info, LPARAM param)
{
    // Without an info block, param is the document header itself and the request is carried out
    // with no sheet.
    if (!info)
        return no_ui_document_properties((DOCUMENTPROPERTYHEADER *)param);
    return sheet_protocol(info, param, true);
}

LONG WINAPI DrvDevicePropertySheets(PROPSHEETUI_INFO *info, LPARAM param)
{
    return info ? sheet_protocol(info, param, false) : -1;
}

LONG WINAPI DrvDocumentProperties(HWND wnd, HANDLE printer, LPWSTR device, DEVMODEW *out, DEVMODEW *in, DWORD mode)
{
    if (mode == 0 || !out)
        return PRD_DEVMODE_SIZE;
    LONG r = legacy_document_properties(wnd, printer, device, out, in, mode);
    // Translates the shared answers for callers of this older call: 1 becomes IDOK, 0 becomes
    // IDCANCEL, and a negative error passes through unchanged.
    return r > 0 ? IDOK : r == 0 ? IDCANCEL : r;
}

LONG WINAPI DrvAdvancedDocumentProperties(HWND wnd, HANDLE printer, LPWSTR device, DEVMODEW *out, DEVMODEW *in)
{
    if (!out)
        return PRD_DEVMODE_SIZE;
    // Cancelling and failing both give 0 here, since only a positive answer counts as success.
    return legacy_document_properties(wnd, printer, device, out, in, DM_PROMPT | DM_OUT_BUFFER | DM_ADVANCED) > 0;
}

BOOL WINAPI PrinterProperties(HWND wnd, HANDLE printer)
{
    DEVICEPROPERTYHEADER h = {};
    h.cbSize = sizeof h;
    h.hPrinter = printer;
    DWORD one = 1;
    // Finds out by trying whether the user may change the printer: if the write is refused, the
    // flag makes sheet_protocol clear the context's permitted field.
    if (SetPrinterDataW(printer, (LPWSTR)permission_value, REG_DWORD, (LPBYTE)&one, sizeof one) != ERROR_SUCCESS)
        h.Flags |= DPS_NOPERMISSION;
    return pui_show_common_sheet(wnd, DrvDevicePropertySheets, (LPARAM)&h) > 0;
}

BOOL WINAPI DrvConvertDevMode(LPWSTR printer_name, DEVMODEW *in, DEVMODEW *out, LONG *size, DWORD mode)
{
    if (!size || mode == 0)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    if (mode == CDM_CONVERT || mode == CDM_CONVERT351) {
        if (!in || !out)
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        // The size comes from the output's own dmSize and dmDriverExtra, so the caller must fill
        // these in before converting. If they give 320 and *size is 300, *size becomes 320 and the
        // call fails with ERROR_INSUFFICIENT_BUFFER.
        LONG need = (LONG)devmode_avail(out);
        if (*size < need) {
            *size = need;
            return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
        }
        if (prd_copy_devmode(in, devmode_avail(in), out, (uint32_t)*size) <= 0)
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        *size = need;
        return TRUE;
    }
    if (mode != CDM_DRIVER_DEFAULT)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    // Asking for the default with no buffer or a short one reports the size through *size, so the
    // caller can allocate and call again.
    if (!out || *size < PRD_DEVMODE_SIZE) {
        *size = PRD_DEVMODE_SIZE;
        return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
    }
    *size = PRD_DEVMODE_SIZE;
    HANDLE printer = nullptr;
    if (!printer_name || !OpenPrinterW(printer_name, &printer, nullptr))
        return FALSE;
    std::string path;
    WCHAR driver[CCHDEVICENAME + 1] = {};
    BOOL ok = FALSE;
    // This data file is loaded from its path, not acquired by printer handle as elsewhere in this
    // file, so it is given back with prd_free_data_file and not with prd_release_data_file.
    prd_data_file *f = driver_info(printer, &path, driver, CCHDEVICENAME + 1) ? prd_load_data_file(path.c_str()) : nullptr;
    if (f) {
        prd_device_settings *s = prd_read_settings_record(printer, f);
        if (s)
            ok = prd_set_default_devmode(pui_module(), (prd_devmode *)(void *)out, driver, f, s, prd_is_metric_locale());
        prd_free(s);
        prd_free_data_file(f);
    }
    ClosePrinter(printer);
    return ok;
}

DWORD WINAPI DrvDeviceCapabilities(HANDLE printer, LPWSTR device_name, WORD capability, void *output, DEVMODEW *dm)
{
    const DWORD fail = (DWORD)-1;
    HMODULE module = pui_module();
    prd_data_file *f = prd_acquire_data_file(printer, 1);
    if (!f)
        return fail;
    prd_device_settings *s = prd_read_settings_record(printer, f);
    auto *mode = (prd_devmode *)prd_alloc(sizeof(prd_devmode));
    // These are declared before the first goto because C++ does not allow a jump past an
    // initialisation that is still in scope at the label, and the clean-up reads them.
    DWORD form_count = 0;
    FORM_INFO_1W *forms = nullptr;
    // The answer starts as failure, so a case that breaks out without calling done reports -1.
    DWORD answer = fail;
    auto done = [&](DWORD a) {
        answer = a;
    };
    if (!s || !mode || !prd_set_default_devmode(module, mode, device_name, f, s, prd_is_metric_locale()))
        goto out;
    // The caller's device mode is laid over the defaults, so the cases that read mode see the
    // caller's settings where they were applied.
    if (dm)
        prd_apply_devmode(module, mode, dm, devmode_avail(dm), f, s);
    forms = prd_enum_forms(printer, &form_count);
    if (!forms)
        form_count = 0;
    switch (capability) {
    case DC_PAPERS:
    case DC_PAPERSIZE:
    case DC_PAPERNAMES: {
        if (!form_count)
            break;
        int max = PUI_MAX_PAPERS;
        auto *names = (WCHAR(*)[PRD_NAME_LEN])prd_alloc(sizeof(WCHAR) * PRD_NAME_LEN * (size_t)max);
        auto *ids = (int16_t *)prd_alloc(sizeof(int16_t) * (size_t)max);
        auto *sizes = (int32_t(*)[2])prd_alloc(sizeof(int32_t) * 2 * (size_t)max);
        // The listing fills names, numbers and sizes side by side, so index i means the same paper
        // in all three and each query copies out only the one it needs.
        int n = names && ids && sizes ? prd_list_papers(module, f, forms, (int)form_count, max, names, ids, nullptr, sizes)
                                      : -1;
        if (n >= 0) {
            for (int i = 0; output && i < n; i++) {
                if (capability == DC_PAPERS)
                    ((WORD *)output)[i] = (WORD)ids[i];
                else if (capability == DC_PAPERSIZE)
                    ((LONG *)output)[2 * i] = sizes[i][0], ((LONG *)output)[2 * i + 1] = sizes[i][1];
            }
            if (capability == DC_PAPERNAMES)
                names_out(output, names, n, PRD_NAME_LEN);
            done((DWORD)n);
        }
        prd_free(names);
        prd_free(ids);
        prd_free(sizes);
        break;
    }
    case DC_MINEXTENT:
    case DC_MAXEXTENT: {
        if (!form_count)
            break;
        // Width and height are tracked separately, so the answer can join the width of one form
        // with the height of another. Forms that match no paper are passed over.
        bool min = capability == DC_MINEXTENT, any = false;
        int w = 0, h = 0;
        for (DWORD k = 0; k < form_count; k++) {
            int paper = -1;
            if (prd_match_form(module, f, &forms[k], nullptr, &paper, 0, -1) != 1 || paper < 0)
                continue;
            // Form sizes are in thousandths of a millimetre and the answer is in tenths, rounded:
            // 215900 gives 2159. The 64-bit sum keeps the added 50 from overflowing, and the cap
            // at 32767 keeps each value within a signed 16-bit half.
            int fw = (int)(((int64_t)forms[k].Size.cx + 50) / 100), fh = (int)(((int64_t)forms[k].Size.cy + 50) / 100);
            fw = fw > 32767 ? 32767 : fw;
            fh = fh > 32767 ? 32767 : fh;
            if (!any || (min ? fw < w : fw > w))
                w = fw;
            if (!any || (min ? fh < h : fh > h))
                h = fh;
            any = true;
        }
        // Height goes in the high word and width in the low word, so 2100 by 2970 gives
        // 0x0B9A0834. If no form matched, both are 0 and so is the answer.
        done(((DWORD)h << 16) | (DWORD)w);
        break;
    }
    case DC_FIELDS: done(mode->pub.dmFields); break;
    case DC_BINS:
    case DC_BINNAMES: {
        int16_t ids[PUI_MAX_SOURCES];
        WCHAR names[PUI_MAX_SOURCES][PRD_SOURCE_NAME_LEN];
        int n = prd_source_ids(ids, f, s);
        if (n < 0 || n > PUI_MAX_SOURCES)
            break;
        if (capability == DC_BINS) {
            for (int i = 0; output && i < n; i++)
                ((WORD *)output)[i] = (WORD)ids[i];
            done((DWORD)n);
        } else if (prd_source_names(module, names, f, s) == n) {
            done(names_out(output, names, n, PRD_SOURCE_NAME_LEN));
        }
        break;
    }
    case DC_DUPLEX: done((f->h->flags & PRD_FLAG_DUPLEX) ? 1 : 0); break;
    case DC_SIZE: done(mode->pub.dmSize); break;
    case DC_EXTRA: done(mode->pub.dmDriverExtra); break;
    case DC_VERSION: done(mode->pub.dmSpecVersion); break;
    case DC_DRIVER: done(mode->pub.dmDriverVersion); break;
    case DC_ENUMRESOLUTIONS: {
        int32_t pairs[PRD_MAX_RESOLUTIONS][2];
        int n = prd_resolution_list(pairs, f);
        if (n < 0)
            break;
        for (int i = 0; output && i < n; i++)
            ((LONG *)output)[2 * i] = pairs[i][0], ((LONG *)output)[2 * i + 1] = pairs[i][1];
        done((DWORD)n);
        break;
    }
    case DC_FILEDEPENDENCIES:
        if (output)
            ((WCHAR *)output)[0] = 0;
        done(0);
        break;
    case DC_TRUETYPE: done(6); break;
    case DC_ORIENTATION: done(90); break;
    case DC_COPIES: done(f->h->max_copies); break;
    case DC_BINADJUST: done((f->h->flags & PRD_FLAG_FACE_UP) ? 0 : 0x100); break;
    case DC_EMF_COMPLIANT: done(1); break;
    case DC_COLLATE: done(prd_has_sorter(f, s) ? 1 : 0); break;
    case DC_MEDIAREADY: {
        WCHAR names[PRD_MAX_MEDIA][PRD_NAME_LEN];
        int n = prd_media_names(module, names, nullptr, f);
        if (n >= 0)
            done(names_out(output, names, n, PRD_NAME_LEN));
        break;
    }
    case DC_STAPLE:
        // A stapler counts whether the data file lists it as part of the model or the settings
        // record lists it as an installed option.
        done((f->h->flags & (PRD_FLAG_STAPLER1 | PRD_FLAG_STAPLER2 | PRD_FLAG_STAPLER3)) ||
                     (s->installed_options & (PRD_OPT_STAPLER1 | PRD_OPT_STAPLER2 | PRD_OPT_STAPLER3))
                 ? 1 : 0);
        break;
    case DC_COLORDEVICE: done((f->h->flags & PRD_FLAG_MONOCHROME) ? 0 : 1); break;
    case DC_NUP: {
        int16_t values[16];
        int n = prd_nup_values(f, values);
        for (int i = 0; output && i < n; i++)
            ((DWORD *)output)[i] = (DWORD)values[i];
        done((DWORD)n);
        break;
    }
    default: break;
    }
// Every path after the data file was acquired ends here, so a new case must break and not return,
// or the acquired file and the allocations would leak.
out:
    prd_free(forms);
    prd_free(mode);
    prd_free(s);
    prd_release_data_file(f);
    return answer;
}

// TRUE means the job can print. On a refusal one code is kept, that of the first check to fail,
// and its message goes back to the caller.
BOOL WINAPI DevQueryPrintEx(DEVQUERYPRINT_INFO *info)
{
    if (!info)
        return FALSE;
    const DEVMODEW *job = info->pDevMode;
    if (!job)
        return TRUE;
    HMODULE module = pui_module();
    int code = 0;
    prd_device_settings *s = nullptr;
    prd_devmode *mode = nullptr;
    prd_data_file *f = prd_acquire_data_file(info->hPrinter, 1);
    // Each step runs only if the one before it succeeded. While code is still 0 after this chain,
    // f, s and mode are all set, and the checks below rely on that.
    if (!f)
        code = PUI_QP_DATA_FILE;
    else if (!(s = prd_read_settings_record(info->hPrinter, f)))
        code = PUI_QP_SETTINGS;
    else if (!(mode = (prd_devmode *)prd_alloc(sizeof(prd_devmode))))
        code = PUI_QP_MEMORY;
    else if (!prd_set_default_devmode(module, mode, nullptr, f, s, prd_is_metric_locale()) ||
             !prd_apply_devmode(module, mode, job, devmode_avail(job), f, s))
        code = PUI_QP_DEVMODE;
    if (!code)
        code = query_print_check(info->hPrinter, f, s, job);
    // Automatic and manual sources need no tray. Any other source the job names must belong to one
    // of the printer's trays, and a data file without trays skips this check.
    if (!code && (job->dmFields & DM_DEFAULTSOURCE) && f->h->tray_count) {
        int src = job->dmDefaultSource;
        bool manual = src == DMBIN_MANUAL || src == 6 || src == PRD_DMBIN_MANUAL_FIRST || src == PRD_DMBIN_MANUAL_SECOND;
        if (src != DMBIN_AUTO && !manual && prd_tray_for_bin(f, s, src) < 0)
            code = PUI_QP_SOURCE;
    }
    if (!code) {
        // The job's own quality is used when it has set one, otherwise the one in the merged
        // device mode.
        int quality = (job->dmFields & DM_PRINTQUALITY) ? job->dmPrintQuality : mode->pub.dmPrintQuality;
        if (!prd_resolution_known(f, quality))
            code = PUI_QP_RESOLUTION;
    }
    prd_free(mode);
    prd_free(s);
    prd_release_data_file(f);
    if (!code)
        return TRUE;
    // The refusal code doubles as the number of its string resource. cchNeeded gets the full
    // length even when there is no buffer or a short one, so the caller can retry with enough
    // room.
    info->cchNeeded = pui_format_error(info->pszErrorStr, info->pszErrorStr ? info->cchErrorStr : 0, "%!", code);
    return FALSE;
}

BOOL WINAPI DrvPrinterEvent(LPWSTR printer_name, int event, DWORD, LPARAM)
{
    if (event != PRINTER_EVENT_INITIALIZE || !printer_name)
        return TRUE;
    HANDLE printer = nullptr;
    PRINTER_DEFAULTSW d = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    // A printer that can't be opened with full access is left as it is, and the event still
    // answers TRUE.
    if (!OpenPrinterW(printer_name, &printer, &d))
        return TRUE;
    if (prd_data_file *f = prd_acquire_data_file(printer, 0)) {
        prd_upgrade_settings_record(printer, f);
        prd_release_data_file(f);
    }
    ClosePrinter(printer);
    return TRUE;
}

BOOL WINAPI DrvUpgradePrinter(DWORD level, LPBYTE info)
{
    auto *u = (DRIVER_UPGRADE_INFO_1W *)info;
    if (level != 1 || !u || !u->pPrinterName)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    HANDLE printer = nullptr;
    PRINTER_DEFAULTSW d = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    if (!OpenPrinterW(u->pPrinterName, &printer, &d))
        return FALSE;
    BOOL ok = FALSE;
    if (prd_data_file *f = prd_acquire_data_file(printer, 0)) {
        // The form refresh and the settings upgrade run under one hold of the lock, so two
        // upgrades in this process can't interleave. Without an attach the lock was never
        // initialised and must not be entered.
        if (attached)
            EnterCriticalSection(&upgrade_lock);
        prd_refresh_forms(pui_module(), printer, f);
        // Only the settings upgrade decides the answer; the outcome of the form refresh is not
        // looked at.
        ok = prd_upgrade_settings_record(printer, f);
        if (attached)
            LeaveCriticalSection(&upgrade_lock);
        prd_release_data_file(f);
    }
    ClosePrinter(printer);
    return ok;
}

LONG WINAPI DrvDocumentEvent(HANDLE, void *, int, ULONG, void *, ULONG, void *) { return 0; }

} // extern "C"
