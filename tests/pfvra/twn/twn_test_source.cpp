// The test scanner source: one record per installed source, an entry per index.
#include "tests/pfvra/twn/twn_test_source.h"

#include <cstring>

#include "platform/twain/tw_dsm.h"
#include "platform/twain/tw_manager.h"

namespace {

struct test_source {
    twn_test_image *image = nullptr;
    TW_IDENTITY self{};
    twn_test_seen seen;
    int row = 0, plane = 0, block = 0, pages = 0;
    bool transferring = false;
};
test_source sources[3];

uint8_t quantise(uint8_t v, int bits) { return bits >= 8 ? v : (uint8_t)(v >> (8 - bits)); }

// Packs one row (or one plane of a row) into out.
void pack_row(const twn_test_image &im, int y, int plane, uint8_t *out)
{
    int per = im.planar ? 1 : im.samples, bits = im.bits == 24 ? 8 : im.bits;
    size_t bytes = ((size_t)bits * per * im.width + 7) / 8;
    memset(out, 0, bytes);
    size_t bit = 0;
    for (int x = 0; x < im.width; x++)
        for (int k = 0; k < per; k++) {
            int s = im.planar ? plane : k;
            uint8_t v = im.samples8[((size_t)y * im.width + x) * im.samples + s];
            if (bits == 16) {
                out[bit / 8] = v, out[bit / 8 + 1] = v;   // v × 257, low byte first
            } else if (bits == 12) {
                uint16_t q = (uint16_t)(v << 4 | v >> 4);
                if (bit % 8 == 0)
                    out[bit / 8] = (uint8_t)(q >> 4), out[bit / 8 + 1] = (uint8_t)((q & 15) << 4);
                else
                    out[bit / 8] |= (uint8_t)(q >> 8), out[bit / 8 + 1] = (uint8_t)q;
            } else {
                uint8_t q = quantise(v, bits);
                out[bit / 8] |= (uint8_t)(q << (8 - bits - bit % 8));
            }
            bit += (size_t)bits;
        }
}

TW_UINT16 post(test_source &s, TW_IDENTITY *app, TW_UINT16 msg)
{
    DSMENTRYPROC m = tw_dsm_load_entry("TWAIN_32.DLL");
    return m ? m(&s.self, app, DG_CONTROL, DAT_NULL, msg, nullptr) : TWRC_FAILURE;
}

TW_FIX32 fix(double v)
{
    TW_FIX32 f;
    f.Whole = (TW_INT16)v;
    f.Frac = (TW_UINT16)((v - f.Whole) * 65536);
    return f;
}

TW_UINT16 memxfer(test_source &s, TW_IMAGEMEMXFER *mx)
{
    twn_test_image &im = *s.image;
    int per = im.planar ? 1 : im.samples, bits = im.bits == 24 ? 8 : im.bits;
    TW_UINT32 bpr = (TW_UINT32)(((size_t)bits * per * im.width + 7) / 8);
    s.seen.buffer = mx->Memory.Length;
    bool faulting = s.block == im.fault_block;
    s.block++;
    s.seen.blocks++;
    if (faulting && im.fault == TWF_TRANSFER)
        return TWRC_FAILURE;
    if (faulting && im.fault == TWF_CANCEL)
        return TWRC_CANCEL;
    int rows = std::min(im.rows_per_block, std::min(im.height - s.row, (int)(mx->Memory.Length / bpr)));
    if (im.fault == TWF_EMPTY && s.block > im.fault_block)
        rows = 0;
    mx->Compression = faulting && im.fault == TWF_BLOCK_COMPRESSED ? 1 : TWCP_NONE;
    mx->BytesPerRow = bpr;
    mx->Columns = (TW_UINT32)im.width;
    mx->Rows = (TW_UINT32)rows;
    mx->XOffset = 0;
    mx->YOffset = (TW_UINT32)s.row + (faulting && im.fault == TWF_BLOCK_SKIP ? 1 : 0);
    mx->BytesWritten = bpr * (TW_UINT32)rows;
    for (int r = 0; r < rows; r++)
        pack_row(im, s.row + r, s.plane, (uint8_t *)mx->Memory.TheMem + (size_t)r * bpr);
    s.row += rows;
    if (s.row < im.height || rows == 0)
        return TWRC_SUCCESS;
    s.row = 0;
    if (im.planar && ++s.plane < im.samples)
        return TWRC_SUCCESS;
    return TWRC_XFERDONE;
}

HGLOBAL one_value(TW_UINT16 type, TW_UINT32 v)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, sizeof(TW_ONEVALUE));
    TW_ONEVALUE one{type, v};
    memcpy(GlobalLock(h), &one, sizeof one);
    GlobalUnlock(h);
    return h;
}

TW_UINT16 capability(test_source &s, TW_UINT16 msg, TW_CAPABILITY *c)
{
    twn_test_image &im = *s.image;
    if (msg == MSG_GET) {
        if (c->Cap == ICAP_UNITS) {
            // An enumeration whose current item is the unit.
            size_t head = offsetof(TW_ENUMERATION, ItemList);
            HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, head + 4);
            uint8_t *p = (uint8_t *)GlobalLock(h);
            TW_ENUMERATION e{};
            e.ItemType = TWTY_UINT16, e.NumItems = 2, e.CurrentIndex = 1;
            memcpy(p, &e, head);
            TW_UINT16 items[2] = {TWUN_PIXELS, (TW_UINT16)im.units};
            memcpy(p + head, items, 4);
            GlobalUnlock(h);
            c->ConType = TWON_ENUMERATION, c->hContainer = h;
            return TWRC_SUCCESS;
        }
        if (c->Cap == CAP_FEEDERENABLED) {
            c->ConType = TWON_ONEVALUE, c->hContainer = one_value(TWTY_BOOL, im.feeder);
            return TWRC_SUCCESS;
        }
        return TWRC_FAILURE;
    }
    const uint8_t *p = (const uint8_t *)GlobalLock(c->hContainer);
    TW_UINT32 v = 0;
    if (c->ConType == TWON_ONEVALUE)
        memcpy(&v, p + offsetof(TW_ONEVALUE, Item), 2);
    else if (c->ConType == TWON_ENUMERATION)
        memcpy(&v, p + 2, 4);   // the number of items
    GlobalUnlock(c->hContainer);
    switch (c->Cap) {
    case ICAP_XFERMECH: return im.fault == TWF_XFERMECH || v != 2 ? TWRC_FAILURE : TWRC_SUCCESS;
    case ICAP_PIXELTYPE: s.seen.pixel_types = (int)v; return TWRC_SUCCESS;
    case CAP_FEEDPAGE: s.seen.feed_page++; return TWRC_SUCCESS;
    case CAP_AUTOFEED: s.seen.auto_feed = (int)v; return TWRC_SUCCESS;
    }
    return TWRC_FAILURE;
}

TW_UINT16 entry(int index, pTW_IDENTITY app, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    test_source &s = sources[index];
    twn_test_image &im = *s.image;
    if (dg == DG_CONTROL && dat == DAT_IDENTITY) {
        if (msg == MSG_OPENDS && im.fault == TWF_OPEN)
            return TWRC_FAILURE;
        if (msg == MSG_OPENDS)
            s.self = *(TW_IDENTITY *)data, s.pages = im.pages;
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_USERINTERFACE) {
        if (msg == MSG_DISABLEDS)
            return TWRC_SUCCESS;
        if (im.fault == TWF_ENABLE)
            return TWRC_FAILURE;
        s.seen.show_ui = ((TW_USERINTERFACE *)data)->ShowUI;
        s.row = s.plane = s.block = 0;
        // A message of the source's own window first, then the notification.
        PostMessageA((HWND)((TW_USERINTERFACE *)data)->hParent, WM_PAINT, 0, 0);
        if (im.fault != TWF_SILENT)
            post(s, app, im.fault == TWF_CLOSE_REQUEST ? MSG_CLOSEDSREQ : MSG_XFERREADY);
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_EVENT)
        return TWRC_NOTDSEVENT;
    if (dg == DG_CONTROL && dat == DAT_CAPABILITY)
        return capability(s, msg, (TW_CAPABILITY *)data);
    if (dg == DG_CONTROL && dat == DAT_SETUPMEMXFER) {
        *(TW_SETUPMEMXFER *)data = {im.minimum, im.maximum, im.preferred};
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_PENDINGXFERS) {
        TW_PENDINGXFERS *p = (TW_PENDINGXFERS *)data;
        if (msg == MSG_ENDXFER && s.pages > 0)
            s.pages--;
        if (msg == MSG_RESET)
            s.pages = 0;
        p->Count = (TW_UINT16)s.pages;
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_STATUS) {
        ((TW_STATUS *)data)->ConditionCode = TWCC_BUMMER;
        return TWRC_SUCCESS;
    }
    if (dg == DG_IMAGE && dat == DAT_IMAGEINFO) {
        if (im.fault == TWF_INFO)
            return TWRC_FAILURE;
        TW_IMAGEINFO *i = (TW_IMAGEINFO *)data;
        *i = TW_IMAGEINFO{};
        i->XResolution = fix(im.x_res), i->YResolution = fix(im.y_res);
        i->ImageWidth = im.width, i->ImageLength = im.height;
        i->SamplesPerPixel = (TW_INT16)im.samples;
        for (int k = 0; k < 8; k++)
            i->BitsPerSample[k] = (TW_INT16)(k < 4 && im.bits_override[k] ? im.bits_override[k] : im.bits);
        i->BitsPerPixel = (TW_INT16)(im.bits * im.samples);
        i->Planar = im.planar;
        i->PixelType = im.samples == 1 ? TWPT_GRAY : TWPT_RGB;
        i->Compression = (TW_UINT16)im.compression;
        return TWRC_SUCCESS;
    }
    if (dg == DG_IMAGE && dat == DAT_IMAGELAYOUT) {
        TW_IMAGELAYOUT *l = (TW_IMAGELAYOUT *)data;
        *l = TW_IMAGELAYOUT{};
        l->Frame.Left.Whole = (TW_INT16)im.frame_left, l->Frame.Top.Whole = (TW_INT16)im.frame_top;
        return TWRC_SUCCESS;
    }
    if (dg == DG_IMAGE && dat == DAT_IMAGEMEMXFER)
        return memxfer(s, (TW_IMAGEMEMXFER *)data);
    return TWRC_FAILURE;
}

template <int N>
TW_UINT16 entry_of(pTW_IDENTITY app, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    return entry(N, app, dg, dat, msg, data);
}
const DSENTRYPROC entries[3] = {entry_of<0>, entry_of<1>, entry_of<2>};

} // namespace

void twn_test_install(int index, twn_test_image &image)
{
    if (image.samples8.empty()) {
        image.samples8.resize((size_t)image.width * image.height * image.samples);
        uint32_t x = 12345u + (uint32_t)index;
        for (uint8_t &v : image.samples8)
            v = (uint8_t)((x = x * 1103515245u + 12345u) >> 16);
    }
    sources[index] = test_source{};
    sources[index].image = &image;
    TW_IDENTITY id{};
    id.Version.MajorNum = 1;
    id.ProtocolMajor = 1, id.ProtocolMinor = 9;
    id.SupportedGroups = DG_CONTROL | DG_IMAGE;
    strcpy(id.Manufacturer, "Test Works");
    strcpy(id.ProductFamily, "Flatbed");
    memcpy(id.ProductName, image.name.data(), std::min(image.name.size(), sizeof id.ProductName));
    tw_manager_add_source(id, entries[index]);
}

twn_test_seen twn_test_seen_by(int index) { return sources[index].seen; }

uint8_t twn_test_expected(uint8_t v, int bits)
{
    switch (bits) {
    case 1: return v >> 7 ? 255 : 0;
    case 2: return (uint8_t)(85 * (v >> 6));
    case 4: return (uint8_t)(17 * (v >> 4));
    default: return v;
    }
}
