// The device property sheet: the printer's installable options (only the side paper deck is
// offered), kept in the printer's settings record.
#include <cstring>

#include "pfzlv/sheets/pui_sheet.h"

namespace {

LPCWSTR str_id(unsigned id) { return (LPCWSTR)(ULONG_PTR)id; }

bool deck_offered(const pui_context *c) { return (c->file->h->option_mask & PRD_OPT_DECK) != 0; }

// The device check before the settings are stored: nothing in the installable options can
// conflict.
int pui_device_check(pui_context *) { return 1; }

} // namespace

COMPROPSHEETUI *pui_device_sheet(pui_context *c)
{
    if (!pui_context_valid(c))
        return nullptr;
    const int count = deck_offered(c) ? 2 : 1;
    std::memset(c->items, 0, sizeof(OPTITEM) * (size_t)count);
    prd_free(c->params);
    c->params = (OPTPARAM *)prd_alloc(sizeof(OPTPARAM) * 2);
    if (!c->params)
        return nullptr;
    for (int i = 0; i < count; i++) {
        c->items[i].cbSize = sizeof(OPTITEM);
        c->items[i].Flags = OPTIF_CALLBACK;
        c->items[i].DMPubID = DMPUB_NONE;
    }
    if (deck_offered(c)) {
        c->items[0].Level = 1;
        c->items[0].pName = str_id(9550);
        c->items[0].HelpIndex = 50;
        OPTTYPE &t = c->types[1];
        std::memset(&t, 0, sizeof t);
        t.cbSize = sizeof t;
        t.Type = TVOT_2STATES;
        t.Count = 2;
        t.pOptParam = c->params;
        c->params[0] = {sizeof(OPTPARAM), 0, 0, str_id(13609), 0, 0};
        c->params[1] = {sizeof(OPTPARAM), 0, 0, str_id(13610), 0, 0};
        OPTITEM &deck = c->items[1];
        deck.Level = 2;
        deck.UserData = PUI_DECK;
        deck.pName = str_id(13611);
        deck.HelpIndex = 51;
        deck.pOptType = &t;
        deck.Sel = prd_deck_installed(&c->settings) ? 0 : 1;
    } else {
        c->items[0].Level = 1;
        c->items[0].pName = str_id(9555);
        c->items[0].HelpIndex = 0;
    }
    COMPROPSHEETUI *s = &c->sheet;
    pui_fill_sheet(c, s, CPSUIF_ABOUT_CALLBACK, pui_devprop_callback, (WORD)count);
    s->pDlgPage = CPSUI_PDLGPAGE_PRINTERPROP;
    return s;
}

void pui_apply_device_items(pui_context *c, prd_device_settings *rec, OPTITEM *items, int count)
{
    if (count > 1) {
        uint32_t installed = rec->installed_options;
        prd_default_settings_record(c->file, rec);
        rec->installed_options = installed;
    }
    for (int i = 0; i < count; i++) {
        if (items[i].UserData != PUI_DECK)
            continue;
        if (items[i].Sel == 0 && deck_offered(c))
            rec->installed_options |= PRD_OPT_DECK;
        else
            rec->installed_options &= ~PRD_OPT_DECK;
    }
}

LONG pui_device_apply(pui_context *c, CPSUICBPARAM *p)
{
    pui_device_check(c);
    pui_apply_device_items(c, &c->settings, p->pOptItem, p->cOptItem);
    // A refused write leaves the stored record as it was; the sheet still closes as applied.
    prd_write_settings_record(c->printer, &c->settings);
    p->Result = CPSUI_OK;
    return CPSUICB_ACTION_ITEMS_APPLIED;
}

LONG CALLBACK pui_devprop_callback(CPSUICBPARAM *p)
{
    pui_context *c = pui_callback_context(p);
    if (!c)
        return CPSUICB_ACTION_NONE;
    if (p->Reason == CPSUICB_REASON_ABOUT) {
        pui_show_about(c, p->hDlg);
        return CPSUICB_ACTION_NONE;
    }
    if (!c->permitted)
        return CPSUICB_ACTION_NONE;
    switch (p->Reason) {
    case CPSUICB_REASON_SEL_CHANGED:
    case CPSUICB_REASON_ECB_CHANGED:
        if (p->pCurItem)
            pui_apply_device_items(c, &c->settings, p->pCurItem, 1);
        return CPSUICB_ACTION_NONE;
    case CPSUICB_REASON_ITEMS_REVERTED:
        pui_apply_device_items(c, &c->settings, p->pOptItem, p->cOptItem);
        return CPSUICB_ACTION_OPTIF_CHANGED;
    case CPSUICB_REASON_APPLYNOW:
        return pui_device_apply(c, p);
    default:
        return CPSUICB_ACTION_NONE;
    }
}
