// Feeds arbitrary bytes to the scanner client as what a scanner source answers: the transfer
// sizes, the image information and layout, and every block's header, return code and rows.
// The image is opened, read as one consumer going down the rows and as a whole image, and
// released; a failure must come back with its numbered error and leave no source open.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/image_fuzz.h"
#include "pfvra/twn/twn.h"
#include "platform/twain/tw_dsm.h"
#include "platform/twain/tw_manager.h"

namespace {

const uint8_t *in;
size_t left;
TW_IDENTITY self;

uint32_t take(int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++, left ? (in++, left--) : 0)
        v = v << 8 | (left ? *in : 0);
    return v;
}

TW_UINT16 source(pTW_IDENTITY app, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    if (dg == DG_CONTROL && dat == DAT_IDENTITY) {
        if (msg == MSG_OPENDS)
            self = *(TW_IDENTITY *)data;
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_USERINTERFACE) {
        if (msg == MSG_ENABLEDS)
            tw_dsm_load_entry("TWAIN_32.DLL")(&self, app, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr);
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_EVENT)
        return TWRC_NOTDSEVENT;
    if (dg == DG_CONTROL && dat == DAT_CAPABILITY)
        return msg == MSG_SET ? TWRC_SUCCESS : TWRC_FAILURE;
    if (dg == DG_CONTROL && dat == DAT_SETUPMEMXFER) {
        TW_SETUPMEMXFER *m = (TW_SETUPMEMXFER *)data;
        uint8_t kind = (uint8_t)take(1);
        m->MinBufSize = kind & 1 ? take(2) : TWON_DONTCARE32;
        m->MaxBufSize = kind & 2 ? take(3) : TWON_DONTCARE32;
        m->Preferred = kind & 4 ? take(2) : TWON_DONTCARE32;
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_PENDINGXFERS) {
        ((TW_PENDINGXFERS *)data)->Count = (TW_UINT16)(take(1) & 1);
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_STATUS)
        return TWRC_SUCCESS;
    if (dg == DG_IMAGE && dat == DAT_IMAGEINFO) {
        static const int16_t bits[] = {1, 2, 4, 8, 12, 16, 24, 3};
        TW_IMAGEINFO *i = (TW_IMAGEINFO *)data;
        *i = TW_IMAGEINFO{};
        i->XResolution.Whole = (TW_INT16)take(2), i->YResolution.Whole = (TW_INT16)take(2);
        i->ImageWidth = (TW_INT16)take(2), i->ImageLength = (TW_INT16)take(2);
        uint8_t shape = (uint8_t)take(1);
        i->SamplesPerPixel = (TW_INT16)(shape % 6);
        for (int k = 0; k < 8; k++)
            i->BitsPerSample[k] = bits[(shape >> 3) % 8];
        if (shape & 0x40)
            i->BitsPerSample[1] = 8;
        i->Planar = shape >> 7;
        i->Compression = (TW_UINT16)(take(1) == 0xFF);
        return TWRC_SUCCESS;
    }
    if (dg == DG_IMAGE && dat == DAT_IMAGELAYOUT) {
        ((TW_IMAGELAYOUT *)data)->Frame.Left.Whole = (TW_INT16)take(2);
        return TWRC_SUCCESS;
    }
    if (dg == DG_IMAGE && dat == DAT_IMAGEMEMXFER) {
        TW_IMAGEMEMXFER *mx = (TW_IMAGEMEMXFER *)data;
        if (!left)
            return TWRC_XFERDONE;
        uint8_t rc = (uint8_t)take(1);
        mx->Compression = (TW_UINT16)(rc >> 7);
        mx->BytesPerRow = take(2);
        mx->Columns = take(2);
        mx->Rows = take(1);
        mx->XOffset = (rc >> 6) & 1;
        mx->YOffset = take(2);
        mx->BytesWritten = take(2);
        // A well-behaved source writes within the buffer it was given.
        size_t n = (size_t)mx->Rows * mx->BytesPerRow;
        n = n < left ? n : left;
        n = n < mx->Memory.Length ? n : mx->Memory.Length;
        memcpy(mx->Memory.TheMem, in, n);
        in += n, left -= n;
        switch (rc % 8) {
        case 0: return TWRC_FAILURE;
        case 1: return TWRC_CANCEL;
        case 2: return TWRC_XFERDONE;
        }
        return TWRC_SUCCESS;
    }
    return TWRC_FAILURE;
}


int start(void)
{
    tw_manager_set_installed(1);
    TW_IDENTITY id{};
    strcpy(id.ProductName, "Fuzz Scanner");
    tw_manager_add_source(id, source);
    twain_start();
    return twain_register_sources();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_fuzz_start(start);
    for (bool random : {false, true}) {
        in = data, left = size;
        err_clear();
        image_source *src = image_handler_open(IMAGE_KIND_SCANNER, "Fuzz Scanner", nullptr, nullptr, 0);
        if (!src && !err_pending())
            abort();
        if (src) {
            if (!image_fuzz_rows(src, random) && !err_pending())
                abort();
            image_source_release(src);
        }
        if (tw_manager_open_sources() || tw_manager_is_open())
            abort();
        w32_message_clear();
    }
    err_clear();
    return 0;
}
