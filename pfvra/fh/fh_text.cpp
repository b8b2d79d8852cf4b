// The calls through which the object tree's text layout and drawing reach the font handler.
#include "pfvra/fh/fh_private.h"
#include "pfvra/fh/gfnt.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/text_object.h"

void fh_set_resolution(f32 x_resolution, f32 y_resolution, f32 dot_gain)
{
    fhs.resolution[0] = x_resolution;
    fhs.resolution[1] = y_resolution;
    fhs.resolution[2] = dot_gain;
}

const f32 *fh_resolution(void) { return fhs.resolution; }

// Characters are looked up at the resolution the caller gives, else at the open device's.
static int lookup(typeface_list *font, i32 code, int glyph_index, const f64 m[4], i32 direction,
                  const void *resolution, fh_char **out)
{
    const f32 *request = resolution ? (const f32 *)resolution : fhs.resolution;
    return fh_char_ref(font, code, glyph_index, m, direction, request, out);
}

static i32 fill_rule(fh_char *c)
{
    i32 rule = 1;
    fh_char_fill_rule(c, &rule);
    return rule;
}

// Kerning is an adjustment: when the driver cannot give it, the text is laid out without it.
static void kerning(fh_char *a, fh_char *b, f32 *dx, f32 *dy)
{
    int had_error = err_pending();
    if (!fh_kerning_adjustment(a, b, dx, dy)) {
        *dx = *dy = 0;
        if (!had_error)
            err_clear();
    }
}

// Half the sum of ascender and descender (per em) centres vertically written glyphs.
static f64 vertical_shift(typeface_list *font)
{
    int had_error = err_pending();
    font_description d;
    if (fh_font_description(font, &d))
        return (d.ascender + d.descender) / 2;
    if (!had_error)
        err_clear();
    return 0;
}

static path *outline(fh_char *c, f32 x, f32 y, i32 mode)
{
    path *p = nullptr;
    fh_char_path(c, x, y, mode, &p);
    return p;
}

static const text_glyph_hooks hooks = {
    fh_char_retain, fh_char_release, fill_rule,    lookup,           fh_char_metrics, kerning,
    fh_font_name,   vertical_shift,  outline,      fh_char_is_native, fh_char_draw,
};

void fh_text_hooks_install(int on) { text_set_glyph_hooks(on ? &hooks : nullptr); }
