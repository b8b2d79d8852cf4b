// The "no hinting" interpreter: stands in for the hinting interpreter in builds that do not have
// it (its entry points live in ttf_hint.cpp beside this file).  Every glyph then keeps its loaded
// outline: set-up succeeds with no state, and hinting answers that the control value program did
// not run, which the loader treats as "draw this glyph unhinted".
#if !__has_include("ttf_hint.cpp")
#include "pfvra/ttf/ttf_hint.h"

int ttf_hint_setup(ttf_hint_font *font)
{
    font->state = nullptr;
    return 1;
}

void ttf_hint_free(ttf_hint_font *font)
{
    font->state = nullptr;
}

int ttf_hint_glyph(ttf_hint_font *, ttf_point_list *, i32, const f64 *, const u8 *, u32, const f32 *)
{
    return 0;
}

int ttf_scan_mode(const ttf_hint_font *)
{
    return 6;
}
#endif
