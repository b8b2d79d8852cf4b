// The scanner client's side of the source manager: loading it, its hidden window, triplets with
// their condition codes, enabling a source with its message loop, and capability containers.
#include <cstring>

#include "pfvra/twn/twn_private.h"

twn_module twn;

static const TW_IDENTITY application_identity = [] {
    TW_IDENTITY id{};
    id.Version.MajorNum = 1;
    id.Version.MinorNum = 0;
    id.Version.Language = 2;
    id.Version.Country = 61;
    strcpy(id.Version.Info, "Version 1.0");
    id.ProtocolMajor = 1;
    id.ProtocolMinor = 9;
    id.SupportedGroups = DG_CONTROL | DG_IMAGE;
    strcpy(id.Manufacturer, "Tarbel");
    strcpy(id.ProductFamily, "TWAIN");
    strcpy(id.ProductName, "Plenfold RIP");
    return id;
}();

// The window goes, the library is unloaded and its entry forgotten.
static void unload(void)
{
    DestroyWindow(twn.window);
    tw_manager_free(twn.library);
    twn.window = nullptr;
    twn.library = nullptr;
    twn.entry = nullptr;
}

int twain_open_dsm(void)
{
    twn.buffer_limit = TWN_BUFFER_LIMIT;
    if (twn.entry)
        return 1;
    twn.opened = twn.enabled = 0;
    if (!tw_manager_library_exists("TWAIN_32.DLL"))
        return 0;
    twn.library = tw_manager_load("TWAIN_32.DLL");
    if (!twn.library)
        return 0;
    twn.entry = (DSMENTRYPROC)tw_manager_proc(twn.library, "DSM_Entry");
    if (!twn.entry) {
        tw_manager_free(twn.library);
        twn.library = nullptr;
        return 0;
    }
    twn.window = CreateWindowExA(0, "STATIC", "Acquire Proxy", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    twn.app = application_identity;
    if (twain_call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &twn.window) != TWRC_SUCCESS)
        return unload(), 0;
    twn.opened = 1;
    return 1;
}

// A manager that refuses to close keeps its window and library (and the entry).
int twain_close_dsm(void)
{
    if (!twn.entry)
        return 1;
    if (twn.opened && twain_call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &twn.window) != TWRC_SUCCESS)
        return 0;
    twn.opened = 0;
    unload();
    return 1;
}

TW_UINT16 twain_call(TW_IDENTITY *dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void *data)
{
    if (!twn.entry)
        return twn.rc = TWRC_FAILURE, twn.cc = TWCC_SEQERROR, (TW_UINT16)TWRC_FAILURE;
    twn.rc = twn.entry(&twn.app, dest, dg, dat, msg, data);
    twn.cc = TWCC_SUCCESS;
    if (twn.rc == TWRC_FAILURE) {
        TW_STATUS status{};
        if (twn.entry(&twn.app, dest, DG_CONTROL, DAT_STATUS, MSG_GET, &status) == TWRC_SUCCESS)
            twn.cc = status.ConditionCode;
    }
    return twn.rc;
}

int twain_open_ds(twain_source *s)
{
    if (s->open)
        return 1;
    if (twain_call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &s->identity) != TWRC_SUCCESS)
        return 0;
    s->open = 1;
    return 1;
}

int twain_close_ds(twain_source *s)
{
    if (!s->open)
        return 1;
    twain_disable_ds(s, 0);
    if (twain_call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &s->identity) != TWRC_SUCCESS)
        return 0;
    s->open = 0;
    return 1;
}

int twain_enable_ds(twain_source *s, int show_ui)
{
    if (!twain_open_ds(s))
        return 0;
    if (s->enabled)
        return MSG_XFERREADY;
    TW_USERINTERFACE ui{};
    ui.ShowUI = (TW_BOOL)(show_ui != 0);
    ui.hParent = twn.window;
    if (twain_call(&s->identity, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui) == TWRC_FAILURE)
        return 0;
    s->enabled = 1;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        TW_EVENT ev{&m, MSG_NULL};
        TW_UINT16 rc = twain_call(&s->identity, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &ev);
        if (rc == TWRC_DSEVENT && ev.TWMessage == MSG_XFERREADY)
            return MSG_XFERREADY;
        if (rc == TWRC_DSEVENT && ev.TWMessage == MSG_CLOSEDSREQ) {
            twain_disable_ds(s, 0);
            return MSG_CLOSEDSREQ;
        }
        if (rc != TWRC_DSEVENT) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
    }
    return 0;
}

int twain_disable_ds(twain_source *s, int close)
{
    if (s->enabled) {
        TW_USERINTERFACE ui{};
        ui.hParent = twn.window;
        twain_call(&s->identity, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        s->enabled = 0;
    }
    return close ? twain_close_ds(s) : 1;
}

// ---- capabilities ----

static TW_UINT16 call_with_container(twain_source *s, TW_UINT16 cap, TW_UINT16 type, const void *body, size_t size)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    if (!h)
        return twn.rc = TWRC_FAILURE, twn.cc = TWCC_LOWMEMORY, (TW_UINT16)TWRC_FAILURE;
    memcpy(GlobalLock(h), body, size);
    GlobalUnlock(h);
    TW_CAPABILITY c{cap, type, h};
    TW_UINT16 rc = twain_call(&s->identity, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
    GlobalFree(h);
    return rc;
}

int twain_set_cap(twain_source *s, TW_UINT16 cap, TW_UINT16 value)
{
    TW_ONEVALUE one{TWTY_UINT16, value};
    return call_with_container(s, cap, TWON_ONEVALUE, &one, sizeof one) == TWRC_SUCCESS;
}

int twain_set_cap_enum(twain_source *s, TW_UINT16 cap, const TW_UINT16 *items, u32 count, u32 current)
{
    u8 body[sizeof(TW_ENUMERATION) + 2 * 16] = {};
    if (count > 16)
        count = 16;
    TW_ENUMERATION e{};
    e.ItemType = TWTY_UINT16;
    e.NumItems = count;
    e.CurrentIndex = current;
    e.DefaultIndex = 0;
    memcpy(body, &e, offsetof(TW_ENUMERATION, ItemList));
    memcpy(body + offsetof(TW_ENUMERATION, ItemList), items, 2 * count);
    return call_with_container(s, cap, TWON_ENUMERATION, body, offsetof(TW_ENUMERATION, ItemList) + 2 * count) ==
           TWRC_SUCCESS;
}

// Bytes of one item of a type (8-bit, 16-bit or 32-bit integers and flags), 0 for others.
static u32 item_size(TW_UINT16 type)
{
    switch (type) {
    case TWTY_INT8: case TWTY_UINT8: return 1;
    case TWTY_INT16: case TWTY_UINT16: case TWTY_BOOL: return 2;
    case TWTY_INT32: case TWTY_UINT32: return 4;
    }
    return 0;
}

static u32 item_at(const u8 *p, u32 size)
{
    u32 v = 0;
    memcpy(&v, p, size);   // the machine's byte order: the low bytes first
    return v;
}

// The container the source gave, read within its block: a list or one value.  Containers of
// other kinds answer success without values.
int twain_get_cap(twain_source *s, TW_UINT16 cap, u32 *items, u32 capacity, u32 *count, u32 *current)
{
    *count = 0;
    *current = 0;
    TW_CAPABILITY c{cap, TWN_DONTCARE16, nullptr};
    if (twain_call(&s->identity, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &c) != TWRC_SUCCESS)
        return 0;
    if (!c.hContainer)
        return 1;
    size_t size = GlobalSize(c.hContainer);
    const u8 *p = (const u8 *)GlobalLock(c.hContainer);
    if (p && c.ConType == TWON_ONEVALUE && size >= sizeof(TW_ONEVALUE)) {
        TW_ONEVALUE one;
        memcpy(&one, p, sizeof one);
        u32 n = item_size(one.ItemType);
        if (n) {
            items[0] = item_at(p + offsetof(TW_ONEVALUE, Item), n);
            *count = 1;
        }
    } else if (p && (c.ConType == TWON_ENUMERATION || c.ConType == TWON_ARRAY)) {
        bool en = c.ConType == TWON_ENUMERATION;
        size_t head = en ? offsetof(TW_ENUMERATION, ItemList) : offsetof(TW_ARRAY, ItemList);
        if (size >= head) {
            TW_UINT16 type;
            TW_UINT32 n;
            memcpy(&type, p, 2);
            memcpy(&n, p + 2, 4);
            if (en)
                memcpy(current, p + offsetof(TW_ENUMERATION, CurrentIndex), 4);
            u32 k = item_size(type);
            for (u32 i = 0; k && i < n && i < capacity && head + (size_t)(i + 1) * k <= size; i++)
                items[(*count)++] = item_at(p + head + (size_t)i * k, k);
        }
    }
    GlobalUnlock(c.hContainer);
    GlobalFree(c.hContainer);
    return 1;
}

// Every failure once the source is open: the source is disabled and closed, the manager closed.
int twain_fail(twain_source *s)
{
    if (s) {
        twain_disable_ds(s, 1);
        s->enabled = 0;
    }
    twain_close_dsm();
    return 0;
}
