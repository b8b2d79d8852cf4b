// Exported calls of fonts, texts and string encodings.  A font is a typeface_list handle; the
// calls that make one return a new reference, which the caller gives back with PF_close_font.
// Texts are graphic-object handles of kind 2 laid out at the current point.
#pragma once
#include "pfvra/general/pf_types.h"

struct typeface_list;
struct gob;

#define ERR_API_CHAR_DATA 1201019   // glyph metrics without either set ("char_data")
#define ERR_API_NOT_TEXT 1201020    // a handle that is not a text

// The metrics of a glyph added with PF_add_char_to_font: origin and advance for horizontal and
// for vertical setting; a set not given takes the other's values.
struct pf_char_data {
    int horizontal;
    double horz_set_x, horz_set_y, horz_set_dx, horz_set_dy;
    int vertical;
    double vert_set_x, vert_set_y, vert_set_dx, vert_set_dy;
};

PF_API int PF_local_encoding(void);
PF_API const char *PF_string_local_encoding(void);
PF_API const char *PF_string_encoding(int n);

PF_API typeface_list *PF_load_font(const char *name, typeface_list *font);
PF_API typeface_list *PF_make_font(int fill_rule, typeface_list *font);
PF_API void PF_close_font(typeface_list *font);
PF_API int PF_add_char_to_font(typeface_list *font, int code, int components, const int *curve_counts,
                               const double *const *points, const pf_char_data *m);
PF_API int PF_delete_char_from_font(typeface_list *font, int code);
PF_API int PF_font_fill_rule(typeface_list *font);
PF_API int PF_font_info(typeface_list *font, void *record);       // 144 bytes
PF_API int PF_raw_font_info(typeface_list *font, void *record);   // 80 bytes
PF_API int PF_next_char(typeface_list *font, int code);
PF_API typeface_list *PF_get_std_font(int n);

PF_API int PF_char_metrics(int code, double *dx, double *dy);
PF_API int PF_raw_char_metrics(int code, void *record);           // seven int
PF_API int PF_kerning_adjustment(int first, int second, double *dx, double *dy);

PF_API gob *PF_text(const char *text, const float *widths, int reserved, int kerning, int encoding);
PF_API gob *PF_wtext(const uint16_t *codes, int count, const float *widths, int reserved, int kerning);
PF_API gob *PF_local_text(const char *text);
PF_API gob *PF_text_path(gob *text);

PF_API int PF_to_utf(int length, const char *text, int encoding, int *size, char *out);
PF_API int PF_utf(const char *text, int length, char *out, int *size, int encoding);
PF_API int PF_from_utf(int length, const char *text, int encoding, int *size, char *out);
PF_API int PF_unicode_from_utf(int length, const char *text, int *size, uint16_t *out);
PF_API int PF_utf_from_unicode(int count, const uint16_t *codes, int *size, char *out);
