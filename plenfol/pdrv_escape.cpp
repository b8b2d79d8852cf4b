// Escapes and device queries: the three escapes the driver answers (query support, pass-through,
// technology), the draw-escape query, and whether JPEG and PNG data may pass unchanged.
#include <cstring>

#include "plenfol/pdrv.h"
#include "platform/win32/w32_base.h"

#define QUERYESCSUPPORT 8
#define SETCOPYCOUNT 17
#define PASSTHROUGH 19
#define GETTECHNOLOGY 20

namespace {

int first_word(ULONG in_size, const void *in, uint16_t *word)
{
    if (!in || in_size < 2)
        return 0;
    memcpy(word, in, 2);
    return 1;
}

} // namespace

// A JFIF application segment (marker 0xFFE0 with the identifier "JFIF\0") inside the first 4096
// bytes of the data, at an offset above 0; the search never reads past the data.
int pdrv_find_jfif(const uint8_t *data, uint32_t size)
{
    if (!data)
        return -1;
    uint32_t end = size < 4096 ? size : 4096;
    for (uint32_t i = 1; i + 9 <= end; i++)
        if (data[i] == 0xFF && data[i + 1] == 0xE0 && memcmp(data + i + 4, "JFIF", 5) == 0)
            return (int)i;
    return -1;
}

extern "C" {

ULONG DrvEscape(SURFOBJ *so, ULONG escape, ULONG in_size, void *in, ULONG out_size, void *out)
{
    pdrv_job *j = pdrv_of_surface(so);
    if (!j)
        return 0;
    uint16_t word = 0;
    switch (escape) {
    case QUERYESCSUPPORT:
        if (!first_word(in_size, in, &word)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (word == SETCOPYCOUNT)
            return j->data->h->max_copies;
        return word == QUERYESCSUPPORT || word == PASSTHROUGH || word == GETTECHNOLOGY;
    case PASSTHROUGH: {
        if (!first_word(in_size, in, &word) || in_size < (ULONG)word + 2) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return (ULONG)-1;
        }
        if (j->abort)
            return word;
        j->flags |= PDRV_JOB_RAW;
        if (!pdrv_spool_write_direct(j, (const uint8_t *)in + 2, word))
            return (ULONG)-1;
        return word;
    }
    case GETTECHNOLOGY:
        if (!out || out_size <= 8) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        memcpy(out, "Plenfold", 9);
        return 1;
    default:
        return 0;
    }
}

ULONG DrvDrawEscape(SURFOBJ *so, ULONG escape, CLIPOBJ *clip, RECTL *rect, ULONG in_size, void *in)
{
    (void)clip, (void)rect;
    if (!pdrv_of_surface(so))
        return 0;
    uint16_t word = 0;
    return escape == QUERYESCSUPPORT && first_word(in_size, in, &word) && word == QUERYESCSUPPORT;
}

BOOL DrvQueryDeviceSupport(SURFOBJ *so, XLATEOBJ *xlate, XFORMOBJ *xform, ULONG type, ULONG in_size, void *in,
                           ULONG out_size, void *out)
{
    (void)xform, (void)out_size, (void)out;
    if (!pdrv_of_surface(so))
        return FALSE;
    if (xlate && (xlate->flXlate & (XO_DEVICE_ICM | XO_HOST_ICM)))
        return FALSE;
    if (type == 1)  // PNG
        return TRUE;
    if (type == 0)  // JPEG
        return pdrv_find_jfif((const uint8_t *)in, in_size) > 0;
    return FALSE;
}

} // extern "C"
