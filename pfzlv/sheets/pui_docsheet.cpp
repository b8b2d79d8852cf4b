// The per-sheet context and the document property sheet: its 29 option items on five pages, the
// callback that reacts to the user's changes, and the rule that writes the items into the working
// device mode.
#include <cstdio>
#include <cstring>

#include "pfzlv/sheets/pui_sheet.h"
#include "platform/spooler/spl_monitor.h"

namespace {

enum { PAGE_PAPER, PAGE_FINISHING, PAGE_LAYOUT, PAGE_GRAPHICS, PAGE_FONTS };
enum list_kind { FIXED, PAPERS, MEDIA, SOURCES, RESIZE, NUP, COPIES, SCALING, BALANCE };

struct item_def {
    uint16_t id;
    uint8_t page;
    uint16_t name;
    uint8_t help;
    uint8_t pub;
    uint8_t type;
    uint8_t list;
    uint16_t choices[3];
};

const item_def item_defs[PUI_ITEM_COUNT] = {
    {PUI_PAPER_SIZE, PAGE_PAPER, 2501, 10, DMPUB_FORMNAME, TVOT_COMBOBOX, PAPERS, {}},
    {PUI_PAPER_TYPE, PAGE_PAPER, 2502, 11, DMPUB_MEDIATYPE, TVOT_COMBOBOX, MEDIA, {}},
    {PUI_SOURCE, PAGE_PAPER, 2503, 12, DMPUB_DEFSOURCE, TVOT_COMBOBOX, SOURCES, {}},
    {PUI_RESIZE, PAGE_PAPER, 2504, 13, DMPUB_NONE, TVOT_COMBOBOX, RESIZE, {2505, 2507}},
    {PUI_COPIES, PAGE_PAPER, 2508, 14, DMPUB_COPIES_COLLATE, TVOT_UDARROW, COPIES, {}},
    {PUI_ORIENTATION, PAGE_PAPER, 2509, 15, DMPUB_ORIENTATION, TVOT_2STATES, FIXED, {2510, 2511}},
    {PUI_ABOUT, PAGE_PAPER, 2512, 16, DMPUB_NONE, TVOT_PUSHBUTTON, FIXED, {}},
    {PUI_PAPER_DEFAULTS, PAGE_PAPER, 2514, 8, DMPUB_NONE, TVOT_PUSHBUTTON, FIXED, {}},
    {PUI_COLOR_MODE, PAGE_GRAPHICS, 5502, 40, DMPUB_NONE, TVOT_COMBOBOX, FIXED, {5503, 5504, 5505}},
    {PUI_MATCHING, PAGE_GRAPHICS, 5506, 41, DMPUB_NONE, TVOT_COMBOBOX, FIXED, {5507, 5508, 5509}},
    {PUI_PRIORITY, PAGE_GRAPHICS, 5510, 42, DMPUB_NONE, TVOT_COMBOBOX, FIXED, {5513, 5511, 5512}},
    {PUI_MONITOR, PAGE_GRAPHICS, 5514, 43, DMPUB_NONE, TVOT_COMBOBOX, FIXED, {5515, 5516, 5517}},
    {PUI_YELLOW, PAGE_GRAPHICS, 5519, 44, DMPUB_NONE, TVOT_SCROLLBAR, BALANCE, {}},
    {PUI_MAGENTA, PAGE_GRAPHICS, 5520, 44, DMPUB_NONE, TVOT_SCROLLBAR, BALANCE, {}},
    {PUI_CYAN, PAGE_GRAPHICS, 5521, 44, DMPUB_NONE, TVOT_SCROLLBAR, BALANCE, {}},
    {PUI_BLACK, PAGE_GRAPHICS, 5522, 44, DMPUB_NONE, TVOT_SCROLLBAR, BALANCE, {}},
    {PUI_BALANCE_DEFAULTS, PAGE_GRAPHICS, 5523, 45, DMPUB_NONE, TVOT_PUSHBUTTON, FIXED, {}},
    {PUI_GRAPHICS_DEFAULTS, PAGE_GRAPHICS, 2514, 8, DMPUB_NONE, TVOT_PUSHBUTTON, FIXED, {}},
    {PUI_NUP, PAGE_LAYOUT, 4502, 20, DMPUB_NONE, TVOT_COMBOBOX, NUP, {}},
    {PUI_REVERSE, PAGE_LAYOUT, 4503, 21, DMPUB_NONE, TVOT_CHKBOX, FIXED, {}},
    {PUI_SCALING, PAGE_LAYOUT, 4504, 22, DMPUB_SCALE, TVOT_UDARROW, SCALING, {4505}},
    {PUI_COMPAT, PAGE_LAYOUT, 4506, 54, DMPUB_NONE, TVOT_CHKBOX, FIXED, {}},
    {PUI_LAYOUT_DEFAULTS, PAGE_LAYOUT, 2514, 8, DMPUB_NONE, TVOT_PUSHBUTTON, FIXED, {}},
    {PUI_DUPLEX, PAGE_FINISHING, 3501, 30, DMPUB_DUPLEX, TVOT_3STATES, FIXED, {3502, 3503, 3504}},
    {PUI_UNITS, PAGE_FINISHING, 3506, 31, DMPUB_NONE, TVOT_2STATES, FIXED, {3507, 3508}},
    {PUI_IMAGEABLE, PAGE_FINISHING, 3513, 34, DMPUB_NONE, TVOT_2STATES, FIXED, {3514, 3515}},
    {PUI_FINISHING_DEFAULTS, PAGE_FINISHING, 2514, 8, DMPUB_NONE, TVOT_PUSHBUTTON, FIXED, {}},
    {PUI_FONTS, PAGE_FONTS, 6501, 52, DMPUB_NONE, TVOT_3STATES, FIXED, {6502, 6504, 6506}},
    {PUI_FONTS_DEFAULTS, PAGE_FONTS, 6508, 8, DMPUB_NONE, TVOT_PUSHBUTTON, FIXED, {}},
};

struct page_def {
    UINT id;
    uint16_t tab;
    DLGPROC proc;
};
const page_def page_defs[PUI_PAGE_COUNT] = {
    {PUI_PAGE_PAPER, 2500, pui_paper_page},         {PUI_PAGE_FINISHING, 3500, pui_finishing_page},
    {PUI_PAGE_LAYOUT, 4500, pui_layout_page},       {PUI_PAGE_GRAPHICS, 5500, pui_graphics_page},
    {PUI_PAGE_FONTS, 6500, pui_fonts_page},
};

LPCWSTR str_id(unsigned id) { return (LPCWSTR)(ULONG_PTR)id; }

int fixed_count(const item_def &d)
{
    int n = 0;
    while (n < 3 && d.choices[n])
        n++;
    return n;
}

bool is_envelope(int dmpaper) { return (dmpaper >= 19 && dmpaper <= 23) || (dmpaper >= 27 && dmpaper <= 38) || dmpaper == 47; }

bool same_name(const WCHAR *a, const WCHAR *b)
{
    for (int i = 0; i < PRD_NAME_LEN; i++) {
        if (a[i] != b[i])
            return false;
        if (!a[i])
            return true;
    }
    return true;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

void release_lists(pui_context *c)
{
    prd_free(c->paper_names);
    prd_free(c->paper_ids);
    prd_free(c->paper_index);
    prd_free(c->params);
    c->paper_names = nullptr;
    c->paper_ids = nullptr;
    c->paper_index = nullptr;
    c->params = nullptr;
}

// The paper list from the spooler's forms (or the data file's papers).
bool build_paper_list(pui_context *c, HMODULE module)
{
    DWORD form_count = 0;
    FORM_INFO_1W *forms = prd_enum_forms(c->printer, &form_count);
    int max = PUI_MAX_PAPERS;
    c->paper_names = (WCHAR(*)[PRD_NAME_LEN])prd_alloc(sizeof(WCHAR) * PRD_NAME_LEN * (size_t)max);
    c->paper_ids = (int16_t *)prd_alloc(sizeof(int16_t) * (size_t)max);
    c->paper_index = (int32_t *)prd_alloc(sizeof(int32_t) * (size_t)max);
    bool ok = c->paper_names && c->paper_ids && c->paper_index;
    if (ok) {
        c->paper_count = prd_list_papers(module, c->file, forms, forms ? (int)form_count : 0, max, c->paper_names,
                                         c->paper_ids, c->paper_index, nullptr);
        ok = c->paper_count >= 0;
    }
    prd_free(forms);
    return ok;
}

int default_paper(const pui_context *c)
{
    return (int)(c->metric ? c->file->h->default_paper_metric : c->file->h->default_paper_other);
}

// The paper-size list position of a data-file paper, 0 when the list does not show it.
int paper_position(const pui_context *c, int paper)
{
    if (c->file->h->flags & PRD_FLAG_FILE_PAPERS)
        return paper >= 0 && paper < c->paper_count ? paper : 0;
    for (int i = 0; i < c->paper_count; i++)
        if (c->paper_index[i] == paper)
            return i;
    return 0;
}

// The data-file paper of a paper-size list position (-1 for a custom form or outside the list).
int paper_at(const pui_context *c, int pos)
{
    if (pos < 0 || pos >= c->paper_count)
        return -1;
    if ((c->file->h->flags & PRD_FLAG_FILE_PAPERS) && pos < (int)c->file->h->paper_count)
        return pos;
    return c->paper_index[pos];
}

int resize_position(const pui_context *c, int mode)
{
    if (mode < 1)
        return 0;
    if (mode == 1)
        return 1;
    for (int i = 0; i < c->resize_count; i++)
        if (c->resize_papers[i] == mode - 2)
            return i + 2;
    return 0;
}

LONG initial_selection(pui_context *c, int id)
{
    const DEVMODEW &p = c->dm.pub;
    const prd_devmode_private &v = c->dm.priv;
    bool private_scaling = c->file->h->flags & PRD_FLAG_PRIVATE_SCALING;
    switch (id) {
    case PUI_PAPER_SIZE: {
        int pos = -1;
        if (p.dmFields & DM_FORMNAME) {
            WCHAR name[CCHFORMNAME + 1];
            lstrcpynW(name, p.dmFormName, CCHFORMNAME + 1);
            pos = pui_form_position(c, name);
        } else if (p.dmFields & DM_PAPERSIZE) {
            for (int i = 0; pos < 0 && i < c->paper_count; i++)
                if (c->paper_ids[i] == p.dmPaperSize)
                    pos = i;
        }
        return pos < 0 ? 0 : pos;
    }
    case PUI_PAPER_TYPE: {
        int pos = 0;
        for (int i = 0; i < c->media_count; i++)
            if (c->media_ids[i] == (int)p.dmMediaType)
                pos = i;
        return pos;
    }
    case PUI_SOURCE: {
        int pos = 0;
        for (int i = 0; i < c->source_count; i++)
            if (c->source_ids[i] == p.dmDefaultSource)
                pos = i;
        return pos;
    }
    case PUI_RESIZE: return resize_position(c, v.resize_mode);
    case PUI_COPIES: return p.dmCopies;
    case PUI_ORIENTATION: return p.dmOrientation != DMORIENT_PORTRAIT;
    case PUI_COLOR_MODE: return clamp(v.color_mode, 0, 2);
    case PUI_MATCHING: return clamp(v.color_matching, 0, 2);
    case PUI_PRIORITY: return clamp(v.text_photo_priority, 0, 2);
    case PUI_MONITOR: return v.monitor_gamma == 22 ? 0 : v.monitor_gamma == 14 ? 2 : 1;
    case PUI_YELLOW: return v.balance_yellow;
    case PUI_MAGENTA: return v.balance_magenta;
    case PUI_CYAN: return v.balance_cyan;
    case PUI_BLACK: return v.balance_black;
    case PUI_NUP: {
        for (int i = 0; i < c->nup_count; i++)
            if (c->nup_values[i] == v.pages_per_sheet)
                return v.pages_per_sheet == 1 ? 0 : i;
        return 0;
    }
    case PUI_REVERSE: return v.reverse_order != 0;
    case PUI_SCALING: return private_scaling ? v.scale_percent : p.dmScale;
    case PUI_COMPAT: return v.compat_flags & PRD_COMPAT_RESOLUTION;
    case PUI_DUPLEX: return p.dmDuplex == DMDUP_VERTICAL ? 1 : p.dmDuplex == DMDUP_HORIZONTAL ? 2 : 0;
    case PUI_UNITS: return (v.unit_flags & PRD_UNIT_MILLIMETRES) ? 1 : 0;
    case PUI_IMAGEABLE: return v.symmetric_margins != 0;
    case PUI_FONTS: return v.font_mode == 2 ? 2 : 0;
    default: return 0;
    }
}

void set_item(OPTITEM *items, int count, int id, LONG sel)
{
    OPTITEM *it = pui_find_item(items, count, id);
    if (it) {
        it->Sel = sel;
        it->Flags |= OPTIF_CHANGED;
    }
}

void enable_item(OPTITEM *items, int count, int id, bool on)
{
    OPTITEM *it = pui_find_item(items, count, id);
    if (it) {
        it->Flags = on ? (it->Flags & ~OPTIF_DISABLED) : (it->Flags | OPTIF_DISABLED);
        it->Flags |= OPTIF_CHANGED;
    }
}

const int balance_ids[4] = {PUI_YELLOW, PUI_MAGENTA, PUI_CYAN, PUI_BLACK};

void show_balance(HWND dlg, int index, LONG value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", (int)value);
    if (dlg && GetDlgItem(dlg, 5007 + index))
        SetDlgItemTextA(dlg, 5007 + index, text);
}

} // namespace

pui_context *pui_callback_context(CPSUICBPARAM *p)
{
    auto *c = p ? (pui_context *)p->UserData : nullptr;
    return pui_context_valid(c) ? c : nullptr;
}

void pui_fill_sheet(pui_context *c, COMPROPSHEETUI *s, WORD flags, _CPSUICALLBACK callback, WORD item_count)
{
    std::memset(s, 0, sizeof *s);
    s->cbSize = sizeof *s;
    s->Flags = (WORD)((c->permitted ? CPSUIF_UPDATE_PERMISSION : 0) | flags);
    s->hInstCaller = pui_module();
    s->pCallerName = str_id(PUI_STR_CALLER);
    s->UserData = (ULONG_PTR)c;
    s->pHelpFile = nullptr;  // the pages ask for their help themselves
    s->pfnCallBack = callback;
    s->pOptItem = c->items;
    s->cOptItem = item_count;
    s->IconID = PUI_ICON;
    s->pOptItemName = c->printer_name;
    s->CallerVersion = PUI_CALLER_VERSION;
    s->OptItemVersion = 0;
}

HMODULE pui_module(void) { return w32_module("pfzlv2"); }

int pui_context_valid(const pui_context *c) { return c && c->self == c; }

OPTITEM *pui_find_item(OPTITEM *items, int count, int id)
{
    for (int i = 0; items && i < count; i++)
        if ((int)items[i].UserData == id)
            return &items[i];
    return nullptr;
}

pui_context *pui_create_context(HANDLE printer, const DEVMODEW *devmode, uint32_t avail)
{
    HMODULE module = pui_module();
    auto *c = (pui_context *)prd_alloc(sizeof(pui_context));
    if (!c)
        return nullptr;
    c->self = c;
    c->printer = printer;
    c->permitted = 1;
    c->images[0] = c->images[1] = 1;
    c->file = prd_acquire_data_file(printer, 1);
    bool ok = c->file != nullptr;
    DEVMODEW *printer_devmode = nullptr;
    uint8_t *info = nullptr;
    if (ok) {
        DWORD need = 0;
        GetPrinterW(printer, 2, nullptr, 0, &need);
        info = need >= sizeof(PRINTER_INFO_2W) && need < 65536 ? (uint8_t *)prd_alloc(need) : nullptr;
        ok = info && GetPrinterW(printer, 2, info, need, &need);
        if (ok) {
            auto *pi = (PRINTER_INFO_2W *)(void *)info;
            if (pi->pPrinterName)
                lstrcpynW(c->printer_name, pi->pPrinterName, 256);
            printer_devmode = (DEVMODEW *)pi->pDevMode;
        }
    }
    if (ok) {
        prd_device_settings *rec = prd_read_settings_record(printer, c->file);
        ok = rec != nullptr;
        if (ok) {
            std::memcpy(&c->settings, rec, sizeof c->settings);
            prd_free(rec);
            c->settings.version = PRD_SETTINGS_VERSION;
            c->settings.size = PRD_SETTINGS_SIZE;
        }
    }
    if (ok) {
        c->metric = prd_is_metric_locale();
        ok = prd_set_default_devmode(module, &c->dm, c->printer_name, c->file, &c->settings, c->metric);
    }
    if (ok) {
        if (printer_devmode)
            prd_apply_devmode(module, &c->dm, printer_devmode,
                              (uint32_t)printer_devmode->dmSize + printer_devmode->dmDriverExtra, c->file, &c->settings);
        if (devmode)
            prd_apply_devmode(module, &c->dm, devmode, avail, c->file, &c->settings);
        prd_install_forms(module, printer, c->file);
        ok = build_paper_list(c, module);
    }
    prd_free(info);
    if (ok) {
        int n = prd_source_names(module, c->source_names, c->file, &c->settings);
        ok = n > 0 && n <= PUI_MAX_SOURCES && prd_source_ids(c->source_ids, c->file, &c->settings) == n;
        c->source_count = n;
    }
    if (ok) {
        c->resolution_count = prd_resolution_list(c->resolutions, c->file);
        c->media_count = prd_media_names(module, c->media_names, c->media_ids, c->file);
        ok = c->media_count >= 0;
        c->nup_count = prd_nup_values(c->file, c->nup_values);
        pui_help_file(printer, c->help_file, sizeof c->help_file);
    }
    if (!ok) {
        pui_release_context(c);
        return nullptr;
    }
    return c;
}

void pui_release_context(pui_context *c)
{
    if (!pui_context_valid(c))
        return;
    release_lists(c);
    for (HANDLE &bm : c->previews)
        if (bm)
            DeleteObject(bm), bm = nullptr;
    prd_release_data_file(c->file);
    c->self = nullptr;
    prd_free(c);
}

int pui_form_position(pui_context *c, LPCWSTR name)
{
    for (int i = 0; i < c->paper_count; i++)
        if (same_name(c->paper_names[i], name))
            return i;
    DWORD n = 0;
    FORM_INFO_1W *forms = prd_enum_forms(c->printer, &n);
    int pos = -1;
    for (DWORD k = 0; forms && pos < 0 && k < n; k++) {
        if (lstrcmpiW(forms[k].pName, name) != 0)
            continue;
        int paper = -1;
        if (prd_match_form(pui_module(), c->file, &forms[k], nullptr, &paper, 0, -1) == 1 && paper >= 0 &&
            !prd_custom_fits(c->file, &forms[k])) {
            WCHAR pname[PRD_NAME_LEN];
            if (prd_paper_name(pui_module(), c->file, paper, pname, PRD_NAME_LEN))
                for (int i = 0; pos < 0 && i < c->paper_count; i++)
                    if (same_name(c->paper_names[i], pname))
                        pos = i;
        }
        break;
    }
    prd_free(forms);
    return pos;
}

COMPROPSHEETUI *pui_doc_sheet(pui_context *c)
{
    if (!pui_context_valid(c))
        return nullptr;
    COMPROPSHEETUI *s = &c->sheet;
    std::memset(s, 0, sizeof *s);
    s->cbSize = sizeof *s;
    // Counted first: the items' choices need storage of their own.
    if (pui_add_pages(c, nullptr) != PUI_ITEM_COUNT || !pui_add_pages(c, s))
        return nullptr;
    return s;
}

int pui_add_pages(pui_context *c, COMPROPSHEETUI *s)
{
    const prd_data_file *f = c->file;
    if (!s)
        return PUI_ITEM_COUNT;
    c->resize_count = 0;
    for (int i = 0; i < (int)f->h->paper_count; i++)
        if (f->papers[i].tray_mask)
            c->resize_papers[c->resize_count++] = (int16_t)i;
    int total = 0;
    auto choices = [&](const item_def &d) {
        switch (d.list) {
        case PAPERS: return c->paper_count;
        case MEDIA: return c->media_count;
        case SOURCES: return c->source_count;
        case RESIZE: return 2 + c->resize_count;
        case NUP: return c->nup_count;
        case COPIES: case SCALING: return 2;
        case BALANCE: return 3;
        default: return d.type == TVOT_PUSHBUTTON || d.type == TVOT_CHKBOX ? 1 : fixed_count(d);
        }
    };
    for (const item_def &d : item_defs)
        total += choices(d);
    prd_free(c->params);
    c->params = (OPTPARAM *)prd_alloc(sizeof(OPTPARAM) * (size_t)(total ? total : 1));
    if (!c->params)
        return 0;
    OPTPARAM *next = c->params;
    const bool balance_on = prd_enable(&c->settings, PRD_EN_BALANCE) != 0;
    for (int i = 0; i < PUI_ITEM_COUNT; i++) {
        const item_def &d = item_defs[i];
        OPTITEM &it = c->items[i];
        OPTTYPE &t = c->types[i];
        std::memset(&it, 0, sizeof it);
        std::memset(&t, 0, sizeof t);
        int n = choices(d);
        OPTPARAM *p = next;
        next += n;
        for (int k = 0; k < n; k++)
            p[k].cbSize = sizeof(OPTPARAM);
        t.cbSize = sizeof t;
        t.Type = d.type;
        t.Count = (WORD)n;
        t.BegCtrlID = d.id;
        t.pOptParam = p;
        it.cbSize = sizeof it;
        it.Level = 1;
        it.DlgPageIdx = d.page;
        it.Flags = OPTIF_CALLBACK;
        it.UserData = d.id;
        it.pName = str_id(d.name);
        it.pOptType = &t;
        it.HelpIndex = d.help;
        it.DMPubID = d.pub;
        switch (d.list) {
        case PAPERS:
            t.Style = OTS_LBCB_NO_ICON16_IN_ITEM;
            for (int k = 0; k < n; k++) {
                p[k].pData = c->paper_names[k];
                p[k].IconID = is_envelope(c->paper_ids[k]) ? IDI_CPSUI_ENVELOPE : 0;
            }
            break;
        case MEDIA:
            for (int k = 0; k < n; k++) {
                p[k].pData = c->media_names[k];
                p[k].IconID = c->media_ids[k] == DMMEDIA_TRANSPARENCY ? IDI_CPSUI_TRANSPARENT : 0;
            }
            if (n < 2)
                it.Flags |= OPTIF_DISABLED;
            break;
        case SOURCES:
            for (int k = 0; k < n; k++) {
                int bin = c->source_ids[k];
                p[k].pData = c->source_names[k];
                p[k].IconID = k == 0 || bin == DMBIN_AUTO ? IDI_CPSUI_TRAY_AUTO
                              : bin == DMBIN_MANUAL       ? IDI_CPSUI_MANUAL_FEED
                              : bin == 2                  ? IDI_CPSUI_PAPER_TRAY2
                              : bin == 1                  ? IDI_CPSUI_PAPER_TRAY
                                                          : 0;
            }
            break;
        case RESIZE:
            p[0].pData = str_id(2505);
            p[1].pData = str_id(2507);
            for (int k = 0; k < c->resize_count; k++)
                p[2 + k].pData = str_id(f->papers[c->resize_papers[k]].string_id);
            break;
        case NUP:
            for (int k = 0; k < n; k++)
                p[k].pData = str_id((unsigned)prd_nup_string_id(f, k));
            break;
        case COPIES:
            p[1].IconID = 1;
            p[1].lParam = (LPARAM)f->h->max_copies;
            break;
        case SCALING:
            p[0].pData = str_id(d.choices[0]);
            p[1].IconID = 10;
            p[1].lParam = 1000;
            break;
        case BALANCE:
            p[1].IconID = (ULONG_PTR)(LONG_PTR)-50;
            p[1].lParam = 50;
            p[2].IconID = 1;
            p[2].lParam = 5;
            if (!balance_on)
                it.Flags |= OPTIF_DISABLED;
            break;
        default:
            for (int k = 0; k < fixed_count(d) && k < n; k++)
                p[k].pData = str_id(d.choices[k]);
            break;
        }
        if (d.id == PUI_BALANCE_DEFAULTS && !balance_on)
            it.Flags |= OPTIF_DISABLED;
        if (d.id == PUI_DUPLEX && !(f->h->flags & PRD_FLAG_DUPLEX))
            it.Flags |= OPTIF_DISABLED;
        it.Sel = initial_selection(c, d.id);
    }
    for (int i = 0; i < PUI_PAGE_COUNT; i++) {
        DLGPAGE &pg = c->pages[i];
        std::memset(&pg, 0, sizeof pg);
        pg.cbSize = sizeof pg;
        pg.DlgProc = page_defs[i].proc;
        pg.pTabName = str_id(page_defs[i].tab);
        pg.DlgTemplateID = page_defs[i].id;
    }
    pui_register_templates();
    pui_fill_sheet(c, s, 0, pui_docprop_callback, PUI_ITEM_COUNT);
    s->pDlgPage = c->pages;
    s->cDlgPage = PUI_PAGE_COUNT;
    return PUI_ITEM_COUNT;
}

int pui_apply_items(pui_context *c, prd_devmode *dm, OPTITEM *items, int count)
{
    const prd_data_file *f = c->file;
    DEVMODEW &p = dm->pub;
    prd_devmode_private &v = dm->priv;
    const bool private_scaling = f->h->flags & PRD_FLAG_PRIVATE_SCALING;
    const int old_duplex = p.dmDuplex;
    for (int i = 0; i < count; i++) {
        OPTITEM &it = items[i];
        LONG sel = it.Sel;
        switch ((int)it.UserData) {
        case PUI_PAPER_SIZE:
            if (sel < 0 || sel >= c->paper_count)
                break;
            p.dmFields = (p.dmFields | DM_PAPERSIZE | DM_FORMNAME) & ~(DM_PAPERLENGTH | DM_PAPERWIDTH);
            if ((f->h->flags & PRD_FLAG_FILE_PAPERS) && sel < (int)f->h->paper_count) {
                p.dmPaperSize = (short)f->papers[sel].dmpaper;
                v.paper_index = (int16_t)sel;
            } else {
                p.dmPaperSize = c->paper_ids[sel];
            }
            std::memset(p.dmFormName, 0, sizeof p.dmFormName);
            lstrcpynW(p.dmFormName, c->paper_names[sel], CCHFORMNAME);
            break;
        case PUI_PAPER_TYPE:
            if (sel >= 0 && sel < c->media_count) {
                p.dmMediaType = (DWORD)c->media_ids[sel];
                p.dmFields |= DM_MEDIATYPE;
            }
            break;
        case PUI_SOURCE:
            if (sel >= 0 && sel < c->source_count) {
                p.dmDefaultSource = c->source_ids[sel];
                p.dmFields |= DM_DEFAULTSOURCE;
            }
            break;
        case PUI_RESIZE:
            prd_set_resize_mode(dm, f, sel >= 2 && sel - 2 < c->resize_count ? c->resize_papers[sel - 2] + 2
                                       : sel == 1                            ? 1
                                                                             : 0);
            break;
        case PUI_COPIES: {
            // Copies below one would print nothing: the range is 1 .. the maximum.
            int max = f->h->max_copies ? (int)f->h->max_copies : 1;
            int n = clamp(sel, 1, max);
            if (n != sel) {
                it.Sel = n;
                it.Flags |= OPTIF_CHANGED;
            }
            p.dmCopies = (short)n;
            p.dmFields |= DM_COPIES;
            break;
        }
        case PUI_ORIENTATION:
            p.dmOrientation = sel ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
            p.dmFields |= DM_ORIENTATION;
            break;
        case PUI_DUPLEX: {
            int d = sel == 1 ? DMDUP_VERTICAL : sel == 2 ? DMDUP_HORIZONTAL : DMDUP_SIMPLEX;
            p.dmDuplex = (short)d;
            p.dmFields |= DM_DUPLEX;
            OPTITEM *area = pui_find_item(items, count, PUI_IMAGEABLE);
            if (d != old_duplex && area) {
                int sym = d == DMDUP_SIMPLEX ? 0 : 1;
                v.symmetric_margins = (int16_t)sym;
                area->Sel = sym;
                area->Flags |= OPTIF_CHANGED;
            }
            break;
        }
        case PUI_UNITS:
            v.unit_flags = (uint8_t)(sel ? (v.unit_flags | PRD_UNIT_MILLIMETRES) : (v.unit_flags & ~PRD_UNIT_MILLIMETRES));
            break;
        case PUI_IMAGEABLE:
            v.symmetric_margins = (int16_t)(sel != 0);
            break;
        case PUI_NUP:
            v.pages_per_sheet = sel >= 0 && sel < c->nup_count ? c->nup_values[sel] : 1;
            break;
        case PUI_REVERSE: v.reverse_order = sel ? 1 : 0; break;
        case PUI_SCALING: {
            int n = clamp(sel, 1, 32767);
            if (n != sel) {
                it.Sel = n;
                it.Flags |= OPTIF_CHANGED;
            }
            v.scale_percent = (int16_t)n;
            p.dmScale = (short)n;
            p.dmFields = private_scaling ? (p.dmFields & ~DM_SCALE) : (p.dmFields | DM_SCALE);
            break;
        }
        case PUI_COMPAT:
            v.compat_flags = (uint8_t)(sel ? (v.compat_flags | PRD_COMPAT_RESOLUTION) : (v.compat_flags & ~PRD_COMPAT_RESOLUTION));
            break;
        case PUI_COLOR_MODE:
            v.color_mode = (int16_t)clamp(sel, 0, 2);
            p.dmColor = sel == 1 ? DMCOLOR_MONOCHROME : DMCOLOR_COLOR;
            p.dmFields |= DM_COLOR;
            break;
        case PUI_MATCHING: v.color_matching = (int16_t)clamp(sel, 0, 2); break;
        case PUI_PRIORITY: v.text_photo_priority = (int16_t)clamp(sel, 0, 2); break;
        case PUI_MONITOR: v.monitor_gamma = (int16_t)(sel == 0 ? 22 : sel == 2 ? 14 : 18); break;
        case PUI_YELLOW: v.balance_yellow = (int16_t)clamp(sel, -50, 50); break;
        case PUI_MAGENTA: v.balance_magenta = (int16_t)clamp(sel, -50, 50); break;
        case PUI_CYAN: v.balance_cyan = (int16_t)clamp(sel, -50, 50); break;
        case PUI_BLACK: v.balance_black = (int16_t)clamp(sel, -50, 50); break;
        case PUI_FONTS: v.font_mode = (int16_t)clamp(sel, 0, 2); break;
        default: break;
        }
    }
    return 1;
}

LONG CALLBACK pui_docprop_callback(CPSUICBPARAM *p)
{
    pui_context *c = pui_callback_context(p);
    if (!c || !c->permitted)
        return CPSUICB_ACTION_NONE;
    OPTITEM *items = p->pOptItem;
    int count = p->cOptItem;
    const bool private_scaling = c->file->h->flags & PRD_FLAG_PRIVATE_SCALING;
    auto apply = [&]() {
        pui_apply_items(c, &c->dm, items, count);
        return (LONG)CPSUICB_ACTION_OPTIF_CHANGED;
    };
    int id = p->pCurItem ? (int)p->pCurItem->UserData : 0;
    switch (p->Reason) {
    case CPSUICB_REASON_SEL_CHANGED:
        if (id == PUI_NUP && p->pCurItem->Sel != 0 && private_scaling)
            set_item(items, count, PUI_SCALING, 100);
        if (id == PUI_SCALING && p->pCurItem->Sel != 100 && private_scaling) {
            set_item(items, count, PUI_NUP, 0);
            c->layout_preview = c->dm.pub.dmOrientation == DMORIENT_LANDSCAPE ? 1 : 0;
        }
        for (int k = 0; k < 4; k++)
            if (id == balance_ids[k])
                show_balance(p->hDlg, k, p->pCurItem->Sel);
        return apply();
    case CPSUICB_REASON_ECB_CHANGED:
    case CPSUICB_REASON_ITEMS_REVERTED:
        return apply();
    case CPSUICB_REASON_PUSHBUTTON:
        switch (id) {
        case PUI_PAPER_DEFAULTS:
            set_item(items, count, PUI_PAPER_SIZE, paper_position(c, default_paper(c)));
            set_item(items, count, PUI_PAPER_TYPE, 0);
            set_item(items, count, PUI_SOURCE, 0);
            set_item(items, count, PUI_RESIZE, 0);
            set_item(items, count, PUI_COPIES, 1);
            set_item(items, count, PUI_ORIENTATION, 0);
            return apply();
        case PUI_FINISHING_DEFAULTS: {
            set_item(items, count, PUI_DUPLEX, 0);
            set_item(items, count, PUI_UNITS, c->metric ? 1 : 0);
            prd_devmode_private &v = c->dm.priv;
            v.shift_front_horizontal = v.shift_front_vertical = 0;
            v.shift_back_horizontal = v.shift_back_vertical = 0;
            set_item(items, count, PUI_IMAGEABLE, 0);
            c->finishing_preview = c->dm.pub.dmOrientation == DMORIENT_LANDSCAPE ? 1 : 0;
            LONG a = apply();
            pui_finishing_refresh(c, p->hDlg);
            return a;
        }
        case PUI_LAYOUT_DEFAULTS:
            set_item(items, count, PUI_NUP, 0);
            enable_item(items, count, PUI_NUP, true);
            set_item(items, count, PUI_REVERSE, 0);
            set_item(items, count, PUI_COMPAT, 0);
            set_item(items, count, PUI_SCALING, 100);
            enable_item(items, count, PUI_SCALING, true);
            c->layout_preview = c->dm.pub.dmOrientation == DMORIENT_LANDSCAPE ? 1 : 0;
            return apply();
        case PUI_GRAPHICS_DEFAULTS:
            set_item(items, count, PUI_COLOR_MODE, 0);
            set_item(items, count, PUI_MATCHING, 0);
            set_item(items, count, PUI_PRIORITY, 0);
            set_item(items, count, PUI_MONITOR, 1);
            [[fallthrough]];
        case PUI_BALANCE_DEFAULTS:
            for (int k = 0; k < 4; k++) {
                set_item(items, count, balance_ids[k], 0);
                show_balance(p->hDlg, k, 0);
            }
            return apply();
        case PUI_FONTS_DEFAULTS:
            set_item(items, count, PUI_FONTS, 0);
            return apply();
        case PUI_ABOUT:
            pui_show_about(c, p->hDlg);
            return CPSUICB_ACTION_NONE;
        default:
            return CPSUICB_ACTION_NONE;
        }
    case CPSUICB_REASON_APPLYNOW: {
        pui_apply_items(c, &c->dm, items, count);
        if (pui_check_constraints(c, items, count, 0, PUI_CHECK_ALL) == PUI_CHECK_REFUSED)
            return CPSUICB_ACTION_NO_APPLY_EXIT;
        pui_apply_items(c, &c->dm, items, count);
        prd_build_color_names(&c->dm.priv, c->file, nullptr);
        prd_write_dev_params(pui_module(), c->printer_name, &c->dm, c->file, &c->settings);
        p->Result = CPSUI_OK;
        return CPSUICB_ACTION_ITEMS_APPLIED;
    }
    case CPSUICB_REASON_ABOUT:
        pui_show_about(c, p->hDlg);
        return CPSUICB_ACTION_NONE;
    default:
        return CPSUICB_ACTION_NONE;
    }
}

int pui_check_constraints(pui_context *c, OPTITEM *items, int count, int, int groups)
{
    if (!pui_context_valid(c))
        return 1;
    auto sel = [&](int id) {
        OPTITEM *it = pui_find_item(items, count, id);
        return it ? (int)it->Sel : PUI_ABSENT;
    };
    pui_choices ch = {};
    int paper_pos = sel(PUI_PAPER_SIZE);
    ch.paper = paper_pos == PUI_ABSENT ? PUI_ABSENT : paper_at(c, paper_pos);
    ch.medium = sel(PUI_PAPER_TYPE);
    ch.source = sel(PUI_SOURCE);
    ch.resize = sel(PUI_RESIZE);
    ch.out_paper = ch.resize >= 2 && ch.resize - 2 < c->resize_count ? c->resize_papers[ch.resize - 2] : -1;
    ch.duplex = sel(PUI_DUPLEX);
    OPTITEM *scale = pui_find_item(items, count, PUI_SCALING);
    ch.scale = scale ? (int)scale->Sel : PUI_SCALE_ABSENT;
    ch.imageable = sel(PUI_IMAGEABLE);
    ch.metric = c->metric;
    pui_box_owner owner = {c->window, c->printer_name};
    int r = pui_resolve_constraints(pui_module(), c->file, &c->settings, &ch, &c->dm, groups, pui_ask_box, &owner);
    // The corrected choices back into their items and the controls that show them.
    struct back {
        unsigned bit;
        int id;
        int value;
        int combo;
    } const backs[] = {
        {PUI_CHANGED_PAPER, PUI_PAPER_SIZE, paper_position(c, ch.paper), 2012},
        {PUI_CHANGED_MEDIUM, PUI_PAPER_TYPE, ch.medium, 2022},
        {PUI_CHANGED_SOURCE, PUI_SOURCE, ch.source, 2032},
        {PUI_CHANGED_RESIZE, PUI_RESIZE, ch.resize, 2042},
        {PUI_CHANGED_DUPLEX, PUI_DUPLEX, ch.duplex, 0},
        {PUI_CHANGED_SCALE, PUI_SCALING, ch.scale, 0},
        {PUI_CHANGED_IMAGEABLE, PUI_IMAGEABLE, ch.imageable, 0},
    };
    for (const back &b : backs) {
        if (!(ch.changed & b.bit))
            continue;
        set_item(items, count, b.id, b.value);
        pui_show_choice(c, b.id, b.value, b.combo);
    }
    return r;
}
