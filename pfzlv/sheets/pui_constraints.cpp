// Constraint checks of the document settings (see pui_constraints.h).
#include "pfzlv/sheets/pui_constraints.h"

#include <cstring>
#include <initializer_list>

#include "platform/win32/w32_dialog.h"

namespace {

constexpr int dmbin_manual = 4;
constexpr int dmbin_deck = 11;
constexpr int dmmedia_transparency = 2;
constexpr int newline = -1;  // the line break between a message and its question

// What the check derives from the choices.
struct facts {
    int paper = -1, dmpaper = 0, paper_name = 0, paper_manual = 0, paper_default = 0;
    int medium = -1, medium_name = 0, medium_manual = 0, medium_no_duplex = 0, dmmedia = 0, transparency = 0;
    int source_manual = 0, source_manual_two_sided = 0, source_deck = 0;
    int resize_on = 0, resize_auto = 0, two_sided = 0;
};

bool valid_paper(const prd_data_file *f, int p) { return p >= 0 && p < (int)f->h->paper_count; }

facts derive(const prd_data_file *f, const prd_device_settings *s, const pui_choices *c)
{
    facts x;
    x.resize_on = c->resize > 0;
    x.resize_auto = c->resize == 1;
    x.two_sided = c->duplex > 0;
    if (valid_paper(f, c->paper)) {
        const prd_paper &p = f->papers[c->paper];
        x.paper = c->paper;
        x.dmpaper = p.dmpaper;
        x.paper_name = (int)p.string_id;
        // From resize position 2 on the output paper is what goes through the copier.
        int fed = c->resize >= 2 && valid_paper(f, c->out_paper) ? c->out_paper : c->paper;
        x.paper_manual = f->papers[fed].tray_mask == 0;
        x.paper_default = c->paper == (int)f->h->default_paper_metric || c->paper == (int)f->h->default_paper_other ||
                          p.dmpaper == DMPAPER_A4 || p.dmpaper == DMPAPER_LETTER;
        if (x.resize_auto)
            x.paper_manual = x.paper_default = 0;
    }
    if (c->medium >= 0 && c->medium < (int)f->h->media_count) {
        const prd_media &m = f->media[c->medium];
        x.medium = c->medium;
        x.medium_name = m.string_id;
        x.medium_manual = m.manual_only != 0;
        x.medium_no_duplex = m.no_duplex != 0;
        x.dmmedia = m.dmmedia;
        x.transparency = m.dmmedia == dmmedia_transparency;
    }
    if (c->source >= 0) {
        int16_t ids[PRD_MAX_TRAYS + 8];
        int n = prd_source_ids(ids, f, s);
        int bin = c->source < n ? ids[c->source] : 0;
        x.source_manual_two_sided = bin == PRD_DMBIN_MANUAL_FIRST || bin == PRD_DMBIN_MANUAL_SECOND;
        x.source_manual = bin == dmbin_manual || x.source_manual_two_sided;
        x.source_deck = bin == dmbin_deck;
    }
    return x;
}

struct builder {
    pui_conflict *o;
    int kind(int k, int fix, int value = 0)
    {
        o->kind = k;
        o->fix = fix;
        o->value = value;
        return k;
    }
    builder &add(int id)
    {
        if (id == newline)
            second = true;
        else if (!second && o->line1_count < PUI_MAX_PARTS)
            o->line1[o->line1_count++] = id;
        else if (second && o->line2_count < PUI_MAX_PARTS)
            o->line2[o->line2_count++] = id;
        return *this;
    }
    builder &line(std::initializer_list<int> ids)
    {
        for (int id : ids)
            add(id);
        return *this;
    }
    bool second = false;
};

} // namespace

int pui_find_conflict(const prd_data_file *f, const prd_device_settings *s, const pui_choices *c, int groups,
                      pui_conflict *out)
{
    std::memset(out, 0, sizeof *out);
    out->name_a = out->name_b = -1;
    if (!groups)
        return PUI_NO_CONFLICT;
    facts x = derive(f, s, c);
    builder b{out};
    const int manual_name = (int)f->h->manual_feed_name_id;
    const int deck_name = (int)f->h->deck_name_id;
    const bool paper_bits = groups & PUI_CHECK_PAPER, duplex_bits = groups & PUI_CHECK_DUPLEX;
    const bool has_manual = f->h->flags & PRD_FLAG_MANUAL_FEED;
    const bool duplex_on = c->duplex != PUI_ABSENT && x.two_sided;
    auto swap_names = [&](int id, int a, int bpos) { out->swap_id = id, out->name_a = a, out->name_b = bpos; };

    if ((groups & PUI_CHECK_SCALING) && c->scale != PUI_SCALE_ABSENT && (c->scale < 10 || c->scale > 1000)) {
        b.line({9521, newline, 9522});
        return b.kind(PUI_SCALE_RANGE, PUI_FIX_SCALE, c->scale <= 1000 ? 10 : 1000);
    }
    if (duplex_bits && duplex_on && x.paper_manual) {
        b.line({9514, x.paper_name, 9515, newline, 9516});
        return b.kind(PUI_PAPER_NO_DUPLEX, PUI_FIX_ONE_SIDED);
    }
    int only = -1;
    if (paper_bits && !x.resize_auto && x.paper >= 0 && x.medium >= 0 &&
        !prd_media_allowed(f, x.paper, x.medium, &only)) {
        if (only >= 0) {
            b.line({9529, x.paper_name, 9530, f->media[only].string_id, 9531, newline, 9504,
                    f->media[only].string_id, 9505});
            swap_names(9532, 1, 3);
            return b.kind(PUI_MEDIUM_ONLY, PUI_FIX_MEDIUM, only);
        }
        int first = 0;
        while (first < (int)f->h->media_count && !prd_media_allowed(f, x.paper, first, nullptr))
            first++;
        if (first == (int)f->h->media_count)
            first = 0;
        b.line({9533, x.medium_name, 9534, x.paper_name, 9535, newline, 9504, f->media[first].string_id, 9505});
        swap_names(9536, 1, 3);
        return b.kind(PUI_MEDIUM_NOT_AVAILABLE, PUI_FIX_MEDIUM, first);
    }
    if (paper_bits && has_manual && (x.medium_manual || x.paper_manual) && !x.source_manual &&
        c->source != PUI_ABSENT) {
        b.line({9500, x.paper_manual ? x.paper_name : x.medium_name, 9501, manual_name, 9502, newline, 9504,
                manual_name, 9505});
        swap_names(9503, 1, 3);
        return b.kind(PUI_NEEDS_MANUAL_FEED, PUI_FIX_MANUAL_FEED);
    }
    if (paper_bits && has_manual && x.transparency && x.source_deck && c->source != PUI_ABSENT) {
        b.line({9537, deck_name, 9538, newline, 9504, manual_name, 9505});
        return b.kind(PUI_TRANSPARENCY_DECK, PUI_FIX_MANUAL_FEED);
    }
    if (duplex_bits && !(f->h->flags & PRD_FLAG_MANUAL_DUPLEX_OK) && duplex_on && x.source_manual) {
        b.line({9539, manual_name, 9540, newline, 9516});
        return b.kind(PUI_MANUAL_NO_DUPLEX, PUI_FIX_ONE_SIDED);
    }
    if (paper_bits) {
        if (x.resize_on && x.source_manual && c->resize != PUI_ABSENT) {
            b.line({9506, manual_name, 9507, newline, 9508});
            return b.kind(PUI_RESIZE_MANUAL, PUI_FIX_NO_RESIZE);
        }
        if (x.transparency && x.paper >= 0 && c->resize != PUI_ABSENT && x.resize_on) {
            b.line({9527, newline, 9528});
            return b.kind(PUI_RESIZE_TRANSPARENCY, PUI_FIX_NO_RESIZE);
        }
        if (x.transparency && x.paper >= 0 && !x.paper_default) {
            int def = (int)(c->metric ? f->h->default_paper_metric : f->h->default_paper_other);
            int name = (int)f->papers[def].string_id;
            b.line({9509, name, 9510, newline, 9511, name, 9512});
            return b.kind(PUI_TRANSPARENCY_PAPER, PUI_FIX_PAPER, def);
        }
    }
    if (duplex_bits && x.medium_no_duplex && duplex_on) {
        if (x.transparency)
            b.line({9513, newline, 9516});
        else
            b.line({9514, x.medium_name, 9515, newline, 9516});
        return b.kind(PUI_MEDIUM_NO_DUPLEX, PUI_FIX_ONE_SIDED);
    }
    if (!paper_bits)
        return PUI_NO_CONFLICT;
    if (has_manual && x.source_manual_two_sided && c->source != PUI_ABSENT &&
        (x.dmmedia == 2 || x.dmmedia == 258 || x.dmmedia == 259 || x.dmmedia == 260 || x.dmpaper == 43)) {
        b.line({9541, x.dmpaper == 43 ? x.paper_name : x.medium_name, 9542, newline, 9504, manual_name, 9505});
        return b.kind(PUI_MANUAL_TWO_SIDED, PUI_FIX_MANUAL_FEED);
    }
    if (!x.resize_auto && c->source != PUI_ABSENT && x.paper >= 0 && c->resize != PUI_ABSENT) {
        int fed = c->resize >= 2 && valid_paper(f, c->out_paper) ? c->out_paper : x.paper;
        if (!prd_tray_allowed(f, s, fed, -1, c->source)) {
            int tray = c->source - (has_manual ? 2 : 1);
            if (tray >= 0 && tray < (int)f->h->tray_count)
                b.line({9523, (int)f->trays[tray].string_id});
            else
                b.line({9524, deck_name});
            b.line({9525, newline, 9526});
            return b.kind(PUI_TRAY_PAPER, PUI_FIX_AUTO_SOURCE);
        }
    }
    return PUI_NO_CONFLICT;
}

int pui_conflict_text(HMODULE module, const pui_conflict *k, WCHAR *out, int size)
{
    if (size < 1)
        return 0;
    int n = 0;
    bool fits = true;
    auto put = [&](int id) {
        WCHAR buf[256];
        int len = id > 0 ? LoadStringW(module, (UINT)id, buf, 256) : 0;
        if (len < 0)
            len = 0;
        if (n + len >= size) {
            fits = false;
            return;
        }
        std::memcpy(out + n, buf, (size_t)len * sizeof(WCHAR));
        n += len;
    };
    WCHAR probe[4];
    bool swap = k->swap_id && k->name_a >= 0 && LoadStringW(module, (UINT)k->swap_id, probe, 4) > 0;
    for (int i = 0; i < k->line1_count; i++) {
        int at = i;
        if (swap && i == k->name_a)
            at = k->name_b;
        else if (swap && i == k->name_b)
            at = k->name_a;
        put(k->line1[at]);
    }
    if (n + 1 >= size)
        fits = false;
    else
        out[n++] = '\n';
    for (int i = 0; i < k->line2_count; i++)
        put(k->line2[i]);
    out[fits ? n : 0] = 0;
    return fits ? n : 0;
}

void pui_apply_fix(HMODULE module, const prd_data_file *f, const prd_device_settings *s, const pui_conflict *k,
                   pui_choices *c, prd_devmode *dm)
{
    (void)s;
    DEVMODEW *pub = dm ? &dm->pub : nullptr;
    switch (k->fix) {
    case PUI_FIX_SCALE:
        c->scale = k->value;
        c->changed |= PUI_CHANGED_SCALE;
        if (dm) {
            pub->dmScale = (short)k->value;
            dm->priv.scale_percent = (int16_t)k->value;
            if (f->h->flags & PRD_FLAG_PRIVATE_SCALING)
                pub->dmFields &= ~DM_SCALE;
            else
                pub->dmFields |= DM_SCALE;
        }
        break;
    case PUI_FIX_ONE_SIDED:
        c->duplex = 0;
        c->changed |= PUI_CHANGED_DUPLEX;
        if (dm) {
            pub->dmDuplex = 1;
            pub->dmFields |= DM_DUPLEX;
        }
        if (c->imageable != PUI_ABSENT) {
            c->imageable = 0;
            c->changed |= PUI_CHANGED_IMAGEABLE;
            if (dm)
                dm->priv.symmetric_margins = 0;
        }
        break;
    case PUI_FIX_MEDIUM:
        c->medium = k->value;
        c->changed |= PUI_CHANGED_MEDIUM;
        if (dm) {
            pub->dmMediaType = (DWORD)f->media[k->value].dmmedia;
            pub->dmFields |= DM_MEDIATYPE;
        }
        break;
    case PUI_FIX_MANUAL_FEED:
        c->source = 1;
        c->changed |= PUI_CHANGED_SOURCE;
        if (dm) {
            pub->dmDefaultSource = dmbin_manual;
            pub->dmFields |= DM_DEFAULTSOURCE;
        }
        break;
    case PUI_FIX_NO_RESIZE:
        c->resize = 0;
        c->changed |= PUI_CHANGED_RESIZE;
        if (dm) {
            dm->priv.resize_mode = 0;
            dm->priv.scale_to_fit = 0;
            dm->priv.out_paper_width = dm->priv.out_paper_height = 0;
        }
        break;
    case PUI_FIX_PAPER:
        c->paper = k->value;
        c->changed |= PUI_CHANGED_PAPER;
        if (dm) {
            pub->dmPaperSize = (short)f->papers[k->value].dmpaper;
            dm->priv.paper_index = (int16_t)k->value;
            if (!prd_paper_name(module, f, k->value, pub->dmFormName, CCHFORMNAME))
                pub->dmFormName[0] = 0;
            pub->dmFields |= DM_PAPERSIZE | DM_FORMNAME;
        }
        break;
    case PUI_FIX_AUTO_SOURCE:
        c->source = 0;
        c->changed |= PUI_CHANGED_SOURCE;
        if (dm) {
            int16_t ids[PRD_MAX_TRAYS + 8];
            prd_source_ids(ids, f, s);
            pub->dmDefaultSource = ids[0];
            pub->dmFields |= DM_DEFAULTSOURCE;
        }
        break;
    default:
        break;
    }
}

int pui_ask_box(void *owner, const pui_conflict *, LPCWSTR text)
{
    const pui_box_owner *o = (const pui_box_owner *)owner;
    return MessageBoxW(o ? o->owner : nullptr, text, o ? o->caption : nullptr,
                       MB_TASKMODAL | MB_ICONERROR | MB_YESNO) == IDYES;
}

int pui_resolve_constraints(HMODULE module, const prd_data_file *f, const prd_device_settings *s, pui_choices *c,
                            prd_devmode *dm, int groups, pui_ask_fn ask, void *ctx)
{
    int answer = 1;
    // Every correction removes its conflict for good (it moves a choice to a value that the
    // earlier checks accept), so the number of rounds is bounded; the limit guards against a data
    // file whose tables contradict themselves: settings still in conflict then are refused.
    for (int round = 0; round < 32; round++) {
        pui_conflict k;
        if (!pui_find_conflict(f, s, c, groups, &k))
            return answer;
        WCHAR text[1024];
        pui_conflict_text(module, &k, text, 1024);
        if (!ask(ctx, &k, text))
            return PUI_CHECK_REFUSED;
        pui_apply_fix(module, f, s, &k, c, dm);
        answer = PUI_CHECK_CORRECTED;
    }
    return PUI_CHECK_REFUSED;
}
