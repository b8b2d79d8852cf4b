/* Plenfold library pfvra11: fonts, texts and string encodings.
 *
 * A font is a typeface_list handle; the calls that make one return a new reference, which the
 * caller gives back with PF_close_font.  Texts are graphic-object handles laid out at the
 * current point. */
#ifndef PFVRA11_PF_TEXT_H
#define PFVRA11_PF_TEXT_H

#include "pf_base.h"

PFVRA11_BEGIN

/* The metrics of a glyph added with PF_add_char_to_font: origin and advance for horizontal and
 * for vertical setting; a set not given takes the other's values. */
typedef struct pf_char_data {
    int horizontal;
    double horz_set_x, horz_set_y, horz_set_dx, horz_set_dy;
    int vertical;
    double vert_set_x, vert_set_y, vert_set_dx, vert_set_dy;
} pf_char_data;

PFVRA11_API int PF_local_encoding(void);
PFVRA11_API const char *PF_string_local_encoding(void);
PFVRA11_API const char *PF_string_encoding(int n);

PFVRA11_API typeface_list *PF_load_font(const char *name, typeface_list *font);
PFVRA11_API typeface_list *PF_make_font(int fill_rule, typeface_list *font);
PFVRA11_API void PF_close_font(typeface_list *font);
PFVRA11_API int PF_add_char_to_font(typeface_list *font, int code, int components, const int *curve_counts,
                                    const double *const *points, const pf_char_data *m);
PFVRA11_API int PF_delete_char_from_font(typeface_list *font, int code);
PFVRA11_API int PF_font_fill_rule(typeface_list *font);
PFVRA11_API int PF_font_info(typeface_list *font, void *record);     /* 144 bytes */
PFVRA11_API int PF_raw_font_info(typeface_list *font, void *record); /* 80 bytes */
PFVRA11_API int PF_next_char(typeface_list *font, int code);
PFVRA11_API typeface_list *PF_get_std_font(int n);

PFVRA11_API int PF_char_metrics(int code, double *dx, double *dy);
PFVRA11_API int PF_raw_char_metrics(int code, void *record); /* seven int */
PFVRA11_API int PF_kerning_adjustment(int first, int second, double *dx, double *dy);

PFVRA11_API gob *PF_text(const char *text, const float *widths, int reserved, int kerning, int encoding);
PFVRA11_API gob *PF_wtext(const uint16_t *codes, int count, const float *widths, int reserved, int kerning);
PFVRA11_API gob *PF_local_text(const char *text);
PFVRA11_API gob *PF_text_path(gob *text);

PFVRA11_API int PF_to_utf(int length, const char *text, int encoding, int *size, char *out);
PFVRA11_API int PF_utf(const char *text, int length, char *out, int *size, int encoding);
PFVRA11_API int PF_from_utf(int length, const char *text, int encoding, int *size, char *out);
PFVRA11_API int PF_unicode_from_utf(int length, const char *text, int *size, uint16_t *out);
PFVRA11_API int PF_utf_from_unicode(int count, const uint16_t *codes, int *size, char *out);

/* Code-page conversion to and from UTF-16.  An encoding is a pair (family, id). */
enum {
    ROS_UTF16 = 0,      /* UTF-16 byte stream (id chooses byte order and mark on output) */
    ROS_UTF8 = 1,
    ROS_ASCII = 2,      /* 7-bit text in, 8-bit text out */
    ROS_WINDOWS = 3,    /* Windows code pages; 1636/1649/1650: 936/949/950 as 16-bit units */
    ROS_MAC = 4,        /* Macintosh encodings 0..14 (8 is Shift-JIS with the Mac additions) */
    ROS_SJIS = 5,       /* Shift-JIS bytes; id 8 Mac additions, others Windows additions */
    ROS_SJIS16 = 6,     /* Shift-JIS as 16-bit units (to Unicode only) */
    ROS_POSTSCRIPT = 7, /* 15 Standard, 16 Symbol, 17 ZapfDingbats */
    ROS_EUC_JP = 8
};
/* Choices for `unmapped` in ROS_convert_from_UNICODE; any other value asks for the family's own
 * substitution. */
enum { ROS_UNMAPPED_DROP = 900, ROS_UNMAPPED_HEX = 901 };

/* Converts at most max_chars characters of the data_len bytes at data, read in encoding
 * (family, id), to UTF-16 code units.  *count gives the room in out (code units) and receives the
 * number produced.  With out null nothing is written and *count receives the number of units the
 * conversion would produce within that room.  Unknown families convert nothing and leave *count
 * unchanged. */
PFVRA11_API void ROS_convert_to_UNICODE(const char *data, int max_chars, int data_len, int family, int id,
                                        int *count, uint16_t *out);
/* Converts count UTF-16 code units at src to encoding (family, id).  *size gives the room in out
 * (bytes) and receives the number written (or needed, when out is null).  A character without
 * counterpart is dropped (unmapped 900), written as "U+" and four upper-case hexadecimal digits
 * (901), or replaced by the family's substitution (any other value).  Unknown families and family
 * 6 convert nothing and leave *size unchanged. */
PFVRA11_API void ROS_convert_from_UNICODE(const uint16_t *src, int count, int family, int id, int unmapped,
                                          int *size, char *out);

PFVRA11_END

#endif
