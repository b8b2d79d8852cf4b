// The default halftone set and head-shading tables of "taffo".  Files that replace them are not
// read yet: a device asked for one fails its open.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/pri/taffo.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/sqm/pool.h"

// Computes built-in halftone and shading data in memory. Setup attaches a flat matrix and an
// error-weight mask to the device, then gives each ink one entry; the mask holds seven rows of 256
// bytes, one row per weight. Releasing clears the device's pointer, so a repeated call does
// nothing.
int taffo_make_ed_mask(taffo_device *d, u8 *mask, const i32 weights[7], int remainder)
{
    i32 sum = 0;
    for (int k = 0; k < 7; k++)
        sum += weights[k];
    if (sum == 0)
        return err_issue_s(TAFFO_ERR_FILE_FORMAT, d->halftone_name ? d->halftone_name : ""), 0;
    for (i32 e = -128; e < 128; e++) {
        i32 part[7], total = 0;
        for (int k = 0; k < 7; k++)
            total += part[k] = weights[k] * e * 2 / sum;
        // Division truncates towards zero, so this share absorbs the rest and the seven add up to
        // 2 * e. With the default weights (sum 61) and e = 1, only the first share is 1, and index
        // 4 receives the missing 1.
        part[remainder] += 2 * e - total;
        for (int k = 0; k < 7; k++) {
            i32 v = part[k];
            // Wraps into -64..63: 70 becomes 6, -70 becomes -6.
            if (d->eddy_compatible)
                v = v < 0 ? v | ~0x3f : v & 0x3f;
            // Negative errors fill the upper half of a row: e = -1 lands at 255.
            mask[256 * k + (e & 255)] = (u8)v;
        }
    }
    return 1;
}

int taffo_init_halftone(taffo_device *d)
{
    if (d->halftone_name)
        return err_issue_s(TAFFO_ERR_FILE_OPEN, d->halftone_name), 0;
    taffo_halftone_set *h = (taffo_halftone_set *)lib_calloc_or_fail(1, sizeof *h);
    if (!h)
        return 0;
    // Attached before it is filled, so after a later failure taffo_free_halftone can still reach
    // the partial set.
    d->halftone = h;
    if (!(h->matrix[0] = (u8 *)lib_alloc_or_fail(4096)) || !(h->mask[0] = (u8 *)lib_calloc_or_fail(1, 1792)))
        return 0;
    memset(h->matrix[0], 128, 4096);
    static const i32 weights[7] = {31, 8, 1, 6, 8, 6, 1};
    if (!taffo_make_ed_mask(d, h->mask[0], weights, 4))
        return 0;
    h->matrix_count = h->mask_count = 1;
    for (int k = 0; k < TAFFO_INKS; k++) {
        h->ink_matrix[k] = 0;
        h->entry_count[k] = 1;
        h->entry[k][0] = taffo_raster_entry{0, 0};
    }
    return 1;
}

void taffo_free_halftone(taffo_device *d)
{
    taffo_halftone_set *h = d->halftone;
    if (!h)
        return;
    for (int i = 0; i < 64; i++) {
        lib_free(h->matrix[i]);
        lib_free(h->mask[i]);
    }
    lib_free(h);
    d->halftone = nullptr;
}

// Identity tables in every lane of both groups, 252 of them valid.
int taffo_load_head_shading(taffo_device *d)
{
    if (d->head_shade_name)
        return err_issue_s(TAFFO_ERR_FILE_OPEN, d->head_shade_name), 0;
    u8 *t = (u8 *)elm_malloc_nolimit(0x80004, 16, &d->head_shading_tag);
    if (!t)
        return 0;
    d->head_shading = t;
    memset(t, 0, 4);
    t[0] = 252;
    for (u32 g = 0; g < 2; g++)
        for (u32 k = 0; k < 256; k++)
            for (u32 v = 0; v < 256; v++) {
                u32 e = v | v << 8 | v << 16;
                // After the 4-byte header, g = 1, k = 2, v = 3 lands at 4 + 0x40000 + 2048 + 12
                // and holds 0x030303.
                memcpy(t + 4 + 0x40000 * g + 1024 * k + 4 * v, &e, 4);
            }
    return 1;
}
