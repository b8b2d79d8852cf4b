// Exported calls of fonts, character queries, texts and string encodings.
#include <climits>
#include <cmath>
#include <cstring>

#include "pfvra/api/api.h"
#include "pfvra/api/api_font.h"
#include "pfvra/api/api_private.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_driver.h"
#include "pfvra/fh/fh_fontmap.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/pri/pri.h"
#include "pfvra/ros/ros.h"

// Checks the arguments of font, character, text and encoding calls, then hands the work to the
// font, path, layout and string layers. Byte strings for a text, and those converted to or from
// UTF-8 bytes, pass through a pool block of UTF-16 units that is freed before the call returns.
// Character queries make a temporary fh_char from graphics state 0 and release it once its numbers
// are read. Texts depend on the current point in api.cp: it must be set first, and a successful
// layout stores the moved point back. A refused argument is recorded by bad_argument, whose 0
// doubles as the caller's failure result.
static int bad_argument(const char *call) { return err_issue_s(ERR_API_BAD_ARGUMENT, call), 0; }

// ---- encodings ----

PF_API int PF_local_encoding(void) { return rip.local_encoding; }

PF_API const char *PF_string_local_encoding(void) { return ros_string_encoding_name(rip.local_encoding); }

// The number goes to the name lookup as given: unlike encoding_pair, this call does not replace 0
// by the local encoding.
PF_API const char *PF_string_encoding(int n) { return ros_string_encoding_name(n); }

// The (family, id) of encoding n, 0 standing for the local encoding; 0 outside the table.
static int encoding_pair(const char *call, int n, int *family, int *id)
{
    // The substitution comes before the range test, so the configured local encoding has to pass
    // the same test as a number given by the caller.
    if (n == 0)
        n = rip.local_encoding;
    if (n < 0 || n >= ROS_STRING_ENCODINGS || !ros_string_encoding_pair(n, family, id))
        return bad_argument(call);
    return 1;
}

// Text in (family, id) as a new pool block of UTF-16 units; *n receives their number.
static u16 *to_utf16(const char *text, int length, int family, int id, i32 *n)
{
    // The conversion runs twice. The first pass has no output buffer and an unlimited capacity, so
    // count comes back as the number of units the whole text needs.
    int count = INT_MAX;
    ROS_convert_to_UNICODE(text, INT_MAX, length, family, id, &count, nullptr);
    // The extra byte keeps the request above zero: 3 units ask for 7 bytes and an empty text for
    // 1, so a null block here means failure and not an empty text.
    u16 *u = (u16 *)lib_alloc_or_fail(2u * (u32)count + 1u);
    if (!u)
        return nullptr;
    // count still holds the result of the first pass and now serves as the capacity of the block.
    // The caller owns the block and frees it with lib_free.
    ROS_convert_to_UNICODE(text, INT_MAX, length, family, id, &count, u);
    *n = count;
    return u;
}

// Bytes read as UTF-16 for texts: a symbol font current in graphics state 0 reads them as its
// symbol mapping whatever the encoding asked for.
static u16 *text_to_unicode(const char *call, const char *text, int length, int encoding, i32 *n)
{
    int family, id;
    gc_state *s = gc_current();
    // On this branch encoding_pair is not called, so the encoding number is not even range-checked
    // while a symbol font is current.
    if (s && s->font && fh_font_symbol(s->font)) {
        family = ROS_WINDOWS, id = 1299;
    } else if (!encoding_pair(call, encoding, &family, &id)) {
        return nullptr;
    }
    return to_utf16(text, length, family, id, n);
}

// ---- fonts ----

PF_API typeface_list *PF_load_font(const char *name, typeface_list *font)
{
    if (!name)
        return bad_argument("PF_load_font"), nullptr;
    typeface_list *out = nullptr;
    // out is handed back only on success, so whatever a failed load may have left in it does not
    // reach the caller.
    return fh_load_font_and_eudc(name, rip.general_chain, font, &out) ? out : nullptr;
}

PF_API typeface_list *PF_make_font(int fill_rule, typeface_list *font)
{
    if (fill_rule < 0 || fill_rule > 2)
        return bad_argument("PF_make_font"), nullptr;
    typeface_list *out = nullptr;
    return fh_make_font(fill_rule, font, &out) ? out : nullptr;
}

PF_API void PF_close_font(typeface_list *font) { fh_typeface_list_release(font); }

// Builds one outline from all components. points[i] holds a start point followed by three points
// for each curve, so a component with 2 curves has 2 + 6 * 2 = 14 numbers. The result is a
// reference the caller releases, or null on failure; zero components skip the loop and take the
// path from an empty builder.
static path *char_outline(int components, const int *curve_counts, const double *const *points)
{
    path_builder *b = path_create();
    if (!b)
        return nullptr;
    int ok = 1;
    for (int i = 0; ok && i < components; i++) {
        const double *p = points[i];
        int curves = curve_counts[i];
        // The upper limit keeps the index 2 + 6 * curves within int: the largest count let
        // through, 357913940, gives 2147483642, just below INT_MAX.
        if (!p || curves < 0 || curves > (INT_MAX - 2) / 6) {
            ok = bad_argument("PF_add_char_to_font");
            break;
        }
        // The comparison is negated so that NaN, for which every ordered comparison is false, is
        // refused along with infinities and values beyond 1e30. Checking the whole component first
        // means none of its numbers is narrowed to f32 before all have passed.
        for (int k = 0; k < 2 + 6 * curves; k++)
            if (!(std::fabs(p[k]) <= 1e30)) {
                err_issue_s(ERR_API_NOT_FINITE, "PF_add_char_to_font");
                ok = 0;
                // This leaves only the loop over the numbers; ok = 0 then skips the path calls
                // below and ends the loop over the components.
                break;
            }
        ok = ok && path_moveto(b, (f32)p[0], (f32)p[1]);
        for (int j = 0; ok && j < curves; j++) {
            const double *c = p + 2 + 6 * j;
            ok = path_curveto(b, (f32)c[0], (f32)c[1], (f32)c[2], (f32)c[3], (f32)c[4], (f32)c[5]);
        }
        ok = ok && path_end_subpath(b, 0);
    }
    path *out = ok ? path_take(b) : nullptr;
    // A null path after successful building is reported as lack of memory, unless a more exact
    // error is already pending.
    if (ok && !out && !err_pending())
        err_no_memory();
    // The builder is freed on success and failure alike; the path taken from it is returned
    // separately.
    path_builder_free(b);
    return out;
}

PF_API int PF_add_char_to_font(typeface_list *font, int code, int components, const int *curve_counts,
                               const double *const *points, const pf_char_data *m)
{
    if (!m || (!m->horizontal && !m->vertical))
        return err_issue_s(ERR_API_CHAR_DATA, "char_data"), 0;
    if (!font || components < 0 || (components > 0 && (!curve_counts || !points)))
        return bad_argument("PF_add_char_to_font");
    const double h[4] = {m->horz_set_x, m->horz_set_y, m->horz_set_dx, m->horz_set_dy};
    const double v[4] = {m->vert_set_x, m->vert_set_y, m->vert_set_dx, m->vert_set_dy};
    // A missing set borrows the other one, so both are always filled. With only horizontal data of
    // (0, 0, 500, 0), the vertical set becomes (0, 0, 500, 0) too. The test at the top guarantees
    // that at least one is present.
    const double *hs = m->horizontal ? h : v, *vs = m->vertical ? v : h;
    f32 pts[8];
    for (int i = 0; i < 4; i++) {
        if (!(std::fabs(hs[i]) <= 1e30 && std::fabs(vs[i]) <= 1e30))
            return err_issue_s(ERR_API_NOT_FINITE, "PF_add_char_to_font"), 0;
        // The horizontal set lands in pts[0] to pts[3] and the vertical set in pts[4] to pts[7],
        // each as x, y, dx, dy.
        pts[i] = (f32)hs[i], pts[4 + i] = (f32)vs[i];
    }
    path *outline = char_outline(components, curve_counts, points);
    if (!outline)
        return 0;
    static const f64 identity[6] = {1, 0, 0, 1, 0, 0};
    int ok = fh_add_char(font, code, api.save_level, outline, pts, identity);
    // The reference from char_outline is given back whether or not the font accepted the
    // character.
    path_release(outline);
    return ok;
}

PF_API int PF_delete_char_from_font(typeface_list *font, int code)
{
    if (!font)
        return bad_argument("PF_delete_char_from_font");
    return fh_delete_char(font, code, api.save_level);
}

PF_API int PF_font_fill_rule(typeface_list *font)
{
    i32 rule = 0;
    if (!font)
        return bad_argument("PF_font_fill_rule");
    // 0 is also a fill rule PF_make_font accepts, so a caller cannot tell it from a failure by the
    // result alone.
    return fh_font_fill_rule(font, &rule) ? rule : 0;
}

// The description's bytes from `from` on into the caller's record.
static int font_info(const char *call, typeface_list *font, void *record, u32 from)
{
    if (!font || !record)
        return bad_argument(call);
    font_description d;
    if (!fh_font_description(font, &d))
        return 0;
    // The record must have room for sizeof d - from bytes. The description is first built in a
    // local, so a failed query leaves the caller's record untouched.
    memcpy(record, (const char *)&d + from, sizeof d - from);
    return 1;
}

PF_API int PF_font_info(typeface_list *font, void *record) { return font_info("PF_font_info", font, record, 0); }

PF_API int PF_raw_font_info(typeface_list *font, void *record)
{
    return font_info("PF_raw_font_info", font, record, 64);   // the 80 bytes of font units
}

PF_API int PF_next_char(typeface_list *font, int code)
{
    i32 next = 0;
    if (!font)
        return bad_argument("PF_next_char");
    return fh_next_char(font, code, &next) ? next : 0;
}

PF_API typeface_list *PF_get_std_font(int n)
{
    if (n < 0 || n >= RIP_GENERIC_FONTS)
        return bad_argument("PF_get_std_font"), nullptr;
    return rip_font_map_get(n);
}

// ---- character queries in the current graphics state ----

// The glyph of `code` made for the state's font matrix alone.
static fh_char *state_char(const char *call, int code)
{
    // This test must come first: the state is used below without a null check.
    if (!api_need_device(call))
        return nullptr;
    gc_state *s = gc_current();
    fh_char *c = nullptr;
    // The returned character is a reference that the calling query must release on every path.
    if (!fh_char_ref(s->font, code, 0, s->font_matrix, s->type_direction, fh_resolution(), &c))
        return nullptr;
    return c;
}

PF_API int PF_char_metrics(int code, double *dx, double *dy)
{
    if (!dx || !dy)
        return bad_argument("PF_char_metrics");
    fh_char *c = state_char("PF_char_metrics", code);
    if (!c)
        return 0;
    f32 advance[2];
    int ok = fh_char_metrics(c, advance, nullptr);
    fh_char_release(c);
    // advance is read only after success, so *dx and *dy keep their old values when the query
    // fails.
    if (ok)
        *dx = advance[0], *dy = advance[1];
    return ok;
}

PF_API int PF_raw_char_metrics(int code, void *record)
{
    if (!record)
        return bad_argument("PF_raw_char_metrics");
    fh_char *c = state_char("PF_raw_char_metrics", code);
    if (!c)
        return 0;
    // Seven 32-bit values are copied out, so the caller's record needs at least 28 bytes.
    i32 v[7];
    int ok = fh_raw_char_metrics(c, v);
    fh_char_release(c);
    if (ok)
        memcpy(record, v, sizeof v);
    return ok;
}

PF_API int PF_kerning_adjustment(int first, int second, double *dx, double *dy)
{
    if (!dx || !dy)
        return bad_argument("PF_kerning_adjustment");
    fh_char *a = state_char("PF_kerning_adjustment", first);
    if (!a)
        return 0;
    fh_char *b = state_char("PF_kerning_adjustment", second);
    if (!b) {
        // The first character is already held when the second one fails, so it has to be released
        // here.
        fh_char_release(a);
        return 0;
    }
    f32 x = 0, y = 0;
    int ok = fh_kerning_adjustment(a, b, &x, &y);
    fh_char_release(a), fh_char_release(b);
    if (ok)
        *dx = x, *dy = y;
    return ok;
}

// ---- texts ----

static gob *lay_out(const char *call, const u16 *units, i32 n, const float *widths, int kerning)
{
    if (!api.cp_set)
        return err_issue_s(ERR_API_NO_POINT, call), nullptr;
    // At least one element is requested, so an empty text does not turn into a zero-sized
    // allocation.
    text_char *chars = (text_char *)lib_alloc_or_fail((u32)(n > 0 ? n : 1) * sizeof(text_char));
    if (!chars)
        return nullptr;
    for (i32 i = 0; i < n; i++)
        chars[i] = {units[i], 0};
    // An open subpath in the shared path builder is ended before the text is placed. This happens
    // after the allocation, so running out of memory above leaves the path under construction as
    // it was.
    if (api.cp_started) {
        if (!path_end_subpath(api.builder, 1)) {
            lib_free(chars);
            return err_no_memory(), nullptr;
        }
        api.cp_started = 0;
    }
    gc_state *s = gc_current();
    text_layout_args a{};
    a.font = s->font;
    a.matrix = mtx_current();
    a.font_matrix = s->font_matrix;
    a.type_direction = s->type_direction;
    a.kerning = kerning != 0;
    a.resolution = fh_resolution();
    // Given widths are taken to have one entry per UTF-16 unit, not per input byte, so the array
    // must hold n floats.
    a.width_count = widths ? n : 0;
    a.widths = widths;
    // The layout works on a copy of the current point, and api.cp is updated only once a text
    // exists. A failed layout therefore does not move the point.
    f64 point[2] = {api.cp[0], api.cp[1]};
    text_object *t = text_layout(n, chars, &a, point);
    lib_free(chars);
    if (!t)
        return nullptr;
    api.cp[0] = point[0], api.cp[1] = point[1];
    return gob_handle_new(GOB_TEXT, t);   // on failure it releases the text (902025 recorded)
}

PF_API gob *PF_text(const char *text, const float *widths, int, int kerning, int encoding)
{
    // lay_out makes this test as well; doing it here reports the missing point before any argument
    // check or conversion.
    if (!api.cp_set)
        return err_issue_s(ERR_API_NO_POINT, "PF_text"), nullptr;
    if (!text)
        return bad_argument("PF_text"), nullptr;
    i32 n = 0;
    u16 *u = text_to_unicode("PF_text", text, (int)strlen(text), encoding, &n);
    if (!u)
        return nullptr;
    gob *g = lay_out("PF_text", u, n, widths, kerning);
    lib_free(u);
    return g;
}

PF_API gob *PF_wtext(const uint16_t *codes, int count, const float *widths, int, int kerning)
{
    if (!api.cp_set)
        return err_issue_s(ERR_API_NO_POINT, "PF_wtext"), nullptr;
    if (count < 0 || (count > 0 && !codes))
        return bad_argument("PF_wtext"), nullptr;
    return lay_out("PF_wtext", codes, count, widths, kerning);
}

PF_API gob *PF_local_text(const char *text) { return PF_text(text, nullptr, 0, 0, 0); }

// The text handle is only read, so its reference stays with the caller.
PF_API gob *PF_text_path(gob *text)
{
    if (!text || text->kind != GOB_TEXT)
        return err_issue(ERR_API_NOT_TEXT), nullptr;
    if (!api_need_device("PF_text_path"))
        return nullptr;
    device_record *dev = pri_current_device();
    gc_state *s = gc_current();
    // Without antialiasing in the state, or with a device that has no samples, the mode is 0;
    // otherwise it is the device's sample count.
    i32 mode = s && s->antialiasing && dev && dev->antialias_samples > 0 ? dev->antialias_samples : 0;
    path *p = text_to_path((const text_object *)text->body, mode);
    if (!p)
        return nullptr;
    return gob_handle_new(GOB_PATH, p);   // on failure it releases the path (902025 recorded)
}

// ---- conversions ----

static int text_length(const char *text, int length) { return length < 0 ? (int)strlen(text) : length; }

static int to_utf8(const char *call, int length, const char *text, int encoding, int *size, char *out)
{
    if (!text || !size || *size < 0)
        return bad_argument(call);
    i32 n = 0;
    u16 *u = text_to_unicode(call, text, text_length(text, length), encoding, &n);
    if (!u)
        return 0;
    // *size is the capacity on entry and the number of bytes written on return, without the
    // terminator.
    int capacity = *size, written = capacity;
    ROS_convert_from_UNICODE(u, n, ROS_UTF8, 0, 0, &written, out);
    lib_free(u);
    // The terminator is added only if a byte is left: 5 bytes in a buffer of 6 get one, 5 bytes in
    // a buffer of 5 do not.
    if (out && written < capacity)
        out[written] = 0;
    *size = written;
    return 1;
}

PF_API int PF_to_utf(int length, const char *text, int encoding, int *size, char *out)
{
    return to_utf8("PF_to_utf", length, text, encoding, size, out);
}

PF_API int PF_utf(const char *text, int length, char *out, int *size, int encoding)
{
    return to_utf8("PF_utf", length, text, encoding, size, out);
}

PF_API int PF_from_utf(int length, const char *text, int encoding, int *size, char *out)
{
    int family, id;
    if (!text || (size && *size < 0))
        return bad_argument("PF_from_utf");
    if (!encoding_pair("PF_from_utf", encoding, &family, &id))
        return 0;
    int len = text_length(text, length);
    i32 n = 0;
    u16 *u = to_utf16(text, len, ROS_UTF8, 0, &n);
    if (!u)
        return 0;
    // Without size, the capacity is taken as twice the input bytes, so 3 bytes of UTF-8 require an
    // output buffer of 6. The comparison with INT_MAX / 2 keeps the doubling from overflowing.
    int capacity = size ? *size : (len > INT_MAX / 2 ? INT_MAX : 2 * len), written = capacity;
    ROS_convert_from_UNICODE(u, n, family, id, 0, &written, out);
    lib_free(u);
    // The reported size includes one byte for the terminator, unlike in to_utf8: 5 converted bytes
    // are reported as 6.
    if (size)
        *size = written + 1;
    if (out && written < capacity)
        out[written] = 0;
    return 1;
}

PF_API int PF_unicode_from_utf(int length, const char *text, int *size, uint16_t *out)
{
    if (!text || !size || (out && *size < 0))
        return bad_argument("PF_unicode_from_utf");
    // Without an output buffer the call only measures, so the incoming *size is ignored and
    // replaced by an unlimited capacity.
    if (!out)
        *size = INT_MAX;
    ROS_convert_to_UNICODE(text, INT_MAX, text_length(text, length), ROS_UTF8, 0, size, out);
    return 1;
}

PF_API int PF_utf_from_unicode(int count, const uint16_t *codes, int *size, char *out)
{
    if (!codes || !size || (out && *size < 0))
        return bad_argument("PF_utf_from_unicode");
    // A negative count means that the codes end with a zero unit, which is not counted itself.
    if (count < 0)
        for (count = 0; codes[count]; count++) {
        }
    if (!out)
        *size = INT_MAX;
    ROS_convert_from_UNICODE(codes, count, ROS_UTF8, 0, 0, size, out);
    return 1;
}
