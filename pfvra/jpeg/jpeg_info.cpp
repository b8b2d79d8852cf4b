// Table sets: building one for compression, copying, finalising, releasing, and writing the
// frame and scan header that matches a set.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/jpeg/jpeg_info.h"

static const jpeg_card_hooks *card_hooks;

void jpeg_set_card_hooks(const jpeg_card_hooks *hooks) { card_hooks = hooks; }

static int size_fits(i32 width, i32 height)
{
    if (width < 1 || width > JPEG_INFO_MAX_SIZE || height < 1 || height > JPEG_INFO_MAX_SIZE)
        return err_issue_dd(JPEG_ERR_SIZE, width, height), 0;
    return 1;
}

static void free_tables(jpeg_info *set)
{
    for (int i = 0; i < 4; i++) {
        lib_free(set->quant[i]);
        lib_free(set->ac_huff[i]);
        lib_free(set->dc_huff[i]);
        set->quant[i] = nullptr;
        set->ac_huff[i] = set->dc_huff[i] = nullptr;
    }
}

// Drops one reference; the last frees the parked coder, the card matrix, the tables and the set.
void jpeg_info_release(jpeg_info *set)
{
    if (!set || --set->refcount > 0)
        return;
    if (set->coder && set->coder_release)
        set->coder_release(set->coder);
    if (set->matrix && set->matrix_release)
        set->matrix_release(set->matrix);
    free_tables(set);
    lib_free(set);
}

// Build rule: s (subsample 2x1 with separate chrominance tables) when c is 0 or f is set; the
// card colour transform when both c and f are set.  Components 0 and 3 (alpha) take table set 0,
// components 1 and 2 table set s.
jpeg_info *jpeg_info_build(int width, f32 quality, int alpha, int c, int f)
{
    if (!size_fits(width, 8))
        return nullptr;
    int s = c == 0 || f;
    jpeg_info *set = (jpeg_info *)lib_calloc_or_fail(1, sizeof(jpeg_info));
    if (!set)
        return nullptr;
    set->refcount = 1;
    set->direction = 1;
    set->sof_marker = 192;
    set->width = width;
    set->height = 8;
    set->mcu_width = s ? (width + 15) & ~15 : (width + 7) & ~7;
    set->mcu_height = 8;
    set->precision = 8;
    set->components = set->scan_components = alpha ? 4 : 3;
    for (int i = 0; i < set->components; i++) {
        int chroma = i == 1 || i == 2;
        jpeg_component *k = &set->component[i];
        k->id = i;
        k->h_samp = chroma || !s ? 1 : 2;
        k->v_samp = 1;
        k->quant_table = k->ac_table = k->dc_table = chroma ? s : 0;
        set->scan_order[i] = i;
    }
    set->Se = 63;
    set->card_color_transform = c && f;
    set->alpha_component = alpha != 0;
    set->scale_denominator = 1;
    int ok = (set->quant[0] = (u16 *)lib_alloc_or_fail(128)) != nullptr;
    if (ok && s)
        ok = (set->quant[1] = (u16 *)lib_alloc_or_fail(128)) != nullptr;
    ok = ok && (set->ac_huff[0] = jpeg_huff_table_dup(jpeg_std_ac_luminance));
    ok = ok && (set->ac_huff[1] = jpeg_huff_table_dup(jpeg_std_ac_chrominance));
    ok = ok && (set->dc_huff[0] = jpeg_huff_table_dup(jpeg_std_dc_luminance));
    ok = ok && (set->dc_huff[1] = jpeg_huff_table_dup(jpeg_std_dc_chrominance));
    if (!ok) {
        jpeg_info_release(set);
        return nullptr;
    }
    jpeg_quant_table_scaled(set->quant[0], quality, 1);
    if (s)
        jpeg_quant_table_scaled(set->quant[1], quality, 0);
    return set;
}

// The creation entry of the image formats, the copier and the card.  With a card layer this is
// where its own set-up runs first; the set itself is always built here.
jpeg_info *jpeg_info_new(int width, f32 quality, int alpha, int c, int f)
{
    return jpeg_info_build(width, quality, alpha, c, f);
}

jpeg_info *jpeg_info_copy(const jpeg_info *set)
{
    jpeg_info *copy = (jpeg_info *)lib_alloc_or_fail(sizeof(jpeg_info));
    if (!copy)
        return nullptr;
    *copy = *set;
    copy->refcount = 1;
    copy->finalised = copy->has_matrix = 0;
    copy->coder = copy->matrix = nullptr;
    copy->coder_release = nullptr;
    copy->matrix_release = nullptr;
    for (int i = 0; i < 4; i++)
        copy->quant[i] = nullptr, copy->ac_huff[i] = copy->dc_huff[i] = nullptr;
    int ok = 1;
    for (int i = 0; i < 4 && ok; i++) {
        if (set->quant[i])
            ok = (copy->quant[i] = jpeg_quant_table_dup(set->quant[i])) != nullptr;
        if (ok && set->ac_huff[i])
            ok = (copy->ac_huff[i] = jpeg_huff_table_dup(set->ac_huff[i])) != nullptr;
        if (ok && set->dc_huff[i])
            ok = (copy->dc_huff[i] = jpeg_huff_table_dup(set->dc_huff[i])) != nullptr;
    }
    if (!ok) {
        jpeg_info_release(copy);
        return nullptr;
    }
    return copy;
}

jpeg_info *jpeg_info_copy_flip(const jpeg_info *set)
{
    jpeg_info *copy = jpeg_info_copy(set);
    if (copy)
        copy->direction = !set->direction;
    return copy;
}

// Software rule for the MCU sizes: the frame rounded up to whole MCUs of the largest sampling.
void jpeg_info_pad_mcu(jpeg_info *set)
{
    int h = 1, v = 1;
    for (int i = 0; i < set->components; i++) {
        h = set->component[i].h_samp > h ? set->component[i].h_samp : h;
        v = set->component[i].v_samp > v ? set->component[i].v_samp : v;
    }
    set->mcu_width = (set->width + 8 * h - 1) / (8 * h) * (8 * h);
    set->mcu_height = (set->height + 8 * v - 1) / (8 * v) * (8 * v);
}

int jpeg_info_finalise(jpeg_info *set)
{
    if (set->finalised)
        return 1;
    if (card_hooks && card_hooks->tables) {
        if (!card_hooks->tables(set))
            return 0;
    } else {
        jpeg_info_pad_mcu(set);
    }
    if (set->card_color_transform && card_hooks && card_hooks->matrix && !card_hooks->matrix(set))
        return 0;
    set->finalised = 1;
    return 1;
}

static u8 *put16(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
    return p + 2;
}

// SOI, SOF, DRI (with a restart interval) and SOS: 26 + 3 components + 2 scan components bytes,
// 6 fewer without a restart interval.  No tables: the contexts and the card take them from the
// set itself.
int jpeg_info_write_header(const jpeg_info *set, u8 **out, u32 *length)
{
    if (!size_fits(set->width, set->height))
        return 0;
    int nc = set->components, ns = set->scan_components;
    if (nc < 1 || nc > JPEG_MAX_COMPONENTS || ns < 1 || ns > nc)
        return err_issue_dd(JPEG_ERR_NO_COMPONENT, nc, ns), 0;
    u32 n = 26 + 3 * nc + 2 * ns - (set->restart_interval ? 0 : 6);
    u8 *buf = (u8 *)lib_alloc_or_fail(n);
    if (!buf)
        return 0;
    u8 *p = buf;
    *p++ = 0xFF, *p++ = 0xD8;
    *p++ = 0xFF, *p++ = (u8)set->sof_marker;
    p = put16(p, 8 + 3 * nc);
    *p++ = (u8)set->precision;
    p = put16(p, set->height);
    p = put16(p, set->width);
    *p++ = (u8)nc;
    for (int i = 0; i < nc; i++) {
        const jpeg_component *k = &set->component[i];
        *p++ = (u8)k->id;
        *p++ = (u8)(k->h_samp << 4 | k->v_samp);
        *p++ = (u8)k->quant_table;
    }
    if (set->restart_interval) {
        *p++ = 0xFF, *p++ = 0xDD;
        p = put16(p, 4);
        p = put16(p, set->restart_interval);
    }
    *p++ = 0xFF, *p++ = 0xDA;
    p = put16(p, 6 + 2 * ns);
    *p++ = (u8)ns;
    for (int j = 0; j < ns; j++) {
        int i = set->scan_order[j];
        const jpeg_component *k = &set->component[i >= 0 && i < nc ? i : 0];
        *p++ = (u8)k->id;
        *p++ = (u8)(k->dc_table << 4 | k->ac_table);
    }
    *p++ = set->Ss;
    *p++ = set->Se;
    *p++ = (u8)(set->Ah << 4 | set->Al);
    *out = buf;
    *length = n;
    return 1;
}
