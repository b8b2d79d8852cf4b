// Transforms of threshold cells, the default screen file names, the 32 x 32 dither matrix and the
// two ordered dithers built on it.
#include "pfvra/general/err.h"
#include "pfvra/rip/rip_state.h"
#include "pfvra/scr/scr.h"
#include "platform/win32/w32_profile.h"

#include <cstring>

// Applies `first` and then `then`; result may alias either operand.
void scr_transform_then(scr_transform *r, const scr_transform *first, const scr_transform *then)
{
    // Both operands are copied first because callers alias the result: parse_transform passes one
    // object as result and first, build_channel as result and then. Without the copies, r->a would
    // be overwritten while later lines still need the old value.
    const scr_transform f = *first, t = *then;
    // The linear part is the matrix product then * first, so order matters. A quarter turn {0, -1,
    // 1, 0} followed by a mirror {-1, 0, 0, 1} gives {0, 1, 1, 0}, that is x' = y and y' = x.
    r->a = t.a * f.a + t.b * f.c;
    r->b = t.a * f.b + t.b * f.d;
    r->c = t.c * f.a + t.d * f.c;
    r->d = t.c * f.b + t.d * f.d;
    // The first translation passes through the second map before the second's own is added: a move
    // of 3 along x followed by a quarter turn becomes tx = 0, ty = 3. Nothing is reduced here;
    // parse_transform and build_channel reduce the sums after each call.
    r->tx = t.a * f.tx + t.b * f.ty + t.tx;
    r->ty = t.c * f.tx + t.d * f.ty + t.ty;
}

// Number of valid entries in rip.screen_files. It starts at zero, so scr_screen_file_name refuses
// every index until names have been set.
static i32 default_count;

// Keeps up to two default names (31 characters each) in the library state.
void scr_set_screen_files(const char *const *names, i32 count)
{
    if (count > 2)
        count = 2;
    // A negative count empties the list. Older strings stay in rip.screen_files, but the count
    // puts them out of reach.
    default_count = count < 0 ? 0 : count;
    for (i32 i = 0; i < default_count; i++) {
        // strncpy writes no terminator when the name fills the space, hence the explicit zero on
        // the next line; longer names are cut silently. A null entry becomes an empty name that
        // still counts as a valid index.
        strncpy(rip.screen_files[i], names[i] ? names[i] : "", sizeof rip.screen_files[i] - 1);
        rip.screen_files[i][sizeof rip.screen_files[i] - 1] = 0;
    }
}

// The two default names from the machine's WIN.INI, section "Plenfold RIP", keys SCREEN_0 and
// SCREEN_1 (at most 31 characters), "[pf]stoc.ss" and "[pf]trad.ss" when a key is missing.
void scr_read_default_names(void)
{
    static const char *const keys[2] = {"SCREEN_0", "SCREEN_1"}, *const defaults[2] = {"[pf]stoc.ss", "[pf]trad.ss"};
    char names[2][32];
    for (int i = 0; i < 2; i++)
        GetProfileStringA("Plenfold RIP", keys[i], defaults[i], names[i], sizeof names[i]);
    const char *list[2] = {names[0], names[1]};
    // The list points into local buffers, which is sound because the callee copies the characters.
    scr_set_screen_files(list, 2);
}

// The result points into the library state: the caller must not free it, and a later
// scr_set_screen_files call can change its text. A bad index issues an error and returns null.
const char *scr_screen_file_name(i32 index)
{
    if (index < 0 || index >= default_count)
        return err_issue_d(SCR_ERR_INDEX, index), nullptr;
    return rip.screen_files[index];
}

// Entries run from 0 to 254. With no 255 present, 254 - e never goes negative and a full channel
// exceeds every threshold in code16.
const u8 scr_dither_matrix[32][32] = {
    {123, 151, 62, 202, 115, 21, 178, 35, 74, 227, 105, 171, 59, 156, 111, 23, 196, 142, 8, 179, 83, 198, 11, 191, 26, 146, 40, 208, 29, 135, 254, 18},
    {221, 32, 242, 7, 155, 238, 85, 212, 118, 148, 29, 124, 240, 86, 192, 128, 53, 119, 246, 49, 139, 39, 150, 129, 100, 202, 119, 69, 187, 108, 52, 177},
    {112, 190, 98, 210, 57, 137, 40, 162, 17, 234, 81, 202, 13, 211, 30, 237, 175, 20, 155, 102, 223, 112, 251, 65, 228, 7, 176, 230, 23, 217, 154, 78},
    {38, 131, 16, 168, 91, 198, 103, 253, 89, 140, 184, 55, 167, 70, 115, 151, 90, 205, 58, 189, 1, 160, 32, 181, 54, 156, 87, 127, 63, 139, 0, 235},
    {159, 249, 117, 48, 232, 10, 130, 50, 193, 1, 116, 248, 36, 137, 225, 74, 42, 134, 232, 82, 168, 93, 214, 75, 124, 241, 33, 168, 244, 84, 183, 58},
    {94, 25, 181, 206, 71, 177, 224, 157, 78, 208, 66, 173, 99, 189, 3, 163, 254, 108, 15, 209, 45, 236, 13, 145, 206, 50, 193, 106, 15, 201, 103, 227},
    {195, 147, 63, 141, 111, 33, 121, 22, 241, 43, 152, 24, 230, 51, 210, 129, 27, 199, 147, 64, 174, 106, 194, 115, 28, 159, 86, 212, 149, 44, 164, 8},
    {122, 76, 214, 39, 247, 152, 216, 94, 174, 107, 222, 125, 92, 159, 120, 59, 180, 97, 33, 218, 117, 22, 73, 249, 95, 225, 4, 133, 60, 252, 72, 218},
    {51, 242, 13, 163, 101, 4, 60, 196, 69, 146, 7, 179, 40, 245, 19, 226, 84, 239, 140, 80, 243, 128, 185, 55, 172, 143, 79, 233, 121, 30, 179, 135},
    {169, 95, 187, 81, 200, 126, 229, 138, 17, 250, 61, 214, 136, 81, 185, 113, 8, 166, 46, 204, 5, 165, 38, 222, 11, 118, 182, 19, 162, 204, 88, 21},
    {223, 143, 47, 234, 54, 171, 31, 109, 190, 88, 170, 102, 12, 198, 66, 143, 220, 101, 191, 68, 154, 91, 199, 111, 70, 240, 46, 216, 101, 41, 237, 114},
    {6, 68, 176, 27, 207, 91, 133, 238, 44, 161, 27, 235, 155, 48, 243, 37, 158, 20, 123, 228, 34, 246, 17, 136, 190, 98, 154, 66, 188, 141, 77, 198},
    {161, 251, 113, 189, 120, 10, 217, 84, 201, 72, 220, 131, 80, 207, 110, 193, 89, 252, 56, 133, 178, 76, 149, 209, 63, 25, 230, 132, 2, 247, 35, 107},
    {56, 136, 17, 74, 244, 165, 64, 150, 1, 184, 122, 52, 181, 29, 147, 2, 176, 71, 200, 28, 105, 215, 51, 129, 254, 109, 174, 57, 211, 97, 145, 192},
    {221, 93, 213, 148, 37, 102, 210, 35, 253, 105, 23, 240, 95, 216, 65, 233, 41, 153, 98, 239, 160, 0, 184, 88, 9, 201, 36, 157, 123, 20, 233, 29},
    {158, 46, 173, 83, 225, 138, 55, 175, 75, 141, 205, 128, 14, 116, 164, 96, 135, 222, 16, 140, 61, 224, 43, 235, 117, 168, 75, 223, 86, 203, 71, 116},
    {12, 239, 132, 3, 182, 24, 231, 113, 197, 42, 155, 69, 169, 248, 32, 212, 54, 120, 181, 85, 208, 127, 107, 165, 25, 139, 244, 15, 178, 42, 128, 186},
    {209, 62, 110, 250, 70, 118, 160, 18, 95, 218, 11, 227, 47, 100, 188, 82, 167, 10, 250, 45, 171, 21, 197, 58, 219, 49, 100, 194, 80, 153, 248, 52},
    {87, 150, 195, 41, 145, 207, 60, 246, 153, 56, 185, 119, 200, 142, 6, 230, 57, 203, 114, 158, 78, 245, 92, 152, 73, 206, 125, 32, 226, 2, 104, 167},
    {231, 14, 99, 220, 86, 8, 180, 130, 79, 234, 106, 27, 76, 242, 87, 125, 184, 72, 26, 196, 39, 144, 12, 236, 121, 5, 172, 142, 90, 134, 183, 30},
    {69, 190, 125, 26, 164, 238, 92, 33, 194, 5, 170, 127, 162, 38, 175, 20, 145, 237, 134, 98, 231, 104, 186, 61, 161, 252, 67, 215, 47, 242, 56, 205},
    {160, 45, 236, 172, 105, 53, 215, 148, 67, 222, 46, 254, 62, 224, 103, 210, 90, 34, 211, 3, 147, 53, 216, 112, 35, 95, 199, 19, 191, 108, 151, 96},
    {253, 130, 77, 36, 201, 123, 16, 191, 121, 107, 196, 89, 180, 9, 151, 66, 251, 110, 170, 81, 193, 118, 22, 177, 228, 131, 54, 166, 120, 9, 219, 24},
    {146, 6, 224, 142, 59, 249, 136, 49, 241, 21, 144, 34, 137, 204, 52, 189, 12, 159, 31, 223, 44, 248, 156, 77, 7, 154, 239, 73, 229, 84, 176, 111},
    {63, 204, 82, 188, 113, 0, 208, 79, 177, 93, 167, 213, 64, 115, 233, 83, 130, 202, 140, 89, 173, 68, 126, 192, 212, 110, 28, 182, 37, 141, 43, 213},
    {186, 19, 156, 39, 227, 171, 100, 153, 41, 229, 2, 129, 244, 18, 157, 40, 229, 117, 50, 241, 16, 218, 36, 85, 138, 64, 203, 124, 102, 249, 162, 88},
    {50, 119, 246, 94, 139, 70, 30, 217, 132, 73, 186, 51, 77, 197, 97, 178, 108, 0, 185, 65, 152, 101, 169, 232, 24, 245, 149, 1, 187, 76, 10, 231},
    {131, 179, 28, 195, 13, 240, 114, 161, 23, 252, 99, 219, 163, 124, 32, 247, 58, 164, 225, 94, 206, 4, 116, 59, 180, 99, 48, 221, 60, 200, 138, 106},
    {211, 65, 219, 109, 159, 82, 183, 61, 199, 122, 14, 112, 26, 235, 85, 133, 209, 25, 137, 42, 127, 183, 253, 146, 15, 226, 132, 93, 158, 34, 243, 22},
    {91, 149, 53, 174, 31, 205, 9, 232, 144, 48, 173, 215, 150, 47, 203, 11, 148, 75, 243, 109, 217, 78, 31, 104, 207, 71, 195, 49, 234, 126, 97, 170},
    {237, 3, 226, 72, 251, 87, 134, 55, 96, 245, 67, 135, 80, 182, 103, 169, 92, 187, 37, 157, 18, 166, 122, 175, 45, 163, 5, 172, 143, 14, 197, 43},
    {79, 192, 104, 144, 44, 166, 222, 126, 188, 4, 194, 38, 221, 6, 250, 68, 228, 62, 213, 96, 238, 57, 220, 74, 236, 90, 247, 114, 83, 214, 67, 165},
};

// The dithers rely on this for positions before the origin: -9 maps to 23, where the % operator
// would give -9 and index outside the matrix.
static inline i32 mod32(i32 v) { return v & 31; }  // two's complement: a non-negative modulo

// q(v) = floor((v + floor(v / 256)) / 256): v / 255 rounded down for the level counts used here.
static inline i32 quant(i32 v) { return (v + (v >> 8)) >> 8; }

// 210-colour dither: a 6 x 7 x 5 colour cube, red slowest; green uses the inverted threshold.
void scr_dither_palette(u8 *out, u8 *out4, i32 n, i32 x0, i32 y, const u8 *src, i32 out_step, i32 out4_step)
{
    // Thresholds depend only on x0 + i and y, so a line dithered in pieces matches one done in a
    // single call if x0 advances with the pieces.
    const u8 *row = scr_dither_matrix[mod32(y)];
    for (i32 i = 0; i < n; i++, src += 4) {
        i32 e = row[mod32(x0 + i)];
        // For bytes 128, 128, 128 and e = 100 the sums are 740, 922 and 612, giving levels 2, 3
        // and 2 and index 35 * 2 + 5 * 3 + 2 = 87. The highest index is 209.
        i32 r = quant(5 * src[0] + e), g = quant(6 * src[1] + 254 - e), b = quant(4 * src[2] + e);
        *out = (u8)(35 * r + 5 * g + b);
        out += out_step;
        // The fourth source byte is copied undithered, and only when the caller supplies a plane
        // for it.
        if (out4) {
            *out4 = src[3];
            out4 += out4_step;
        }
    }
}

// One pixel of the 16-colour dither: bits 0 red, 1 green, 2 blue, 3 full intensity.
static i32 code16(const u8 *p, i32 tr, i32 tg, i32 tb)
{
    i32 r = p[0], g = p[1], b = p[2];
    i32 big = 0, l = r, t = tr;  // the largest channel; ties go to red, then green
    if (g > l)
        big = 1, l = g, t = tg;
    if (b > l)
        big = 2, l = b, t = tb;
    i32 code;
    // In dark pixels each channel is doubled and tested alone, so 64 lights its primary at
    // thresholds below 128. Bit 3 stays clear.
    if (l <= 127) {
        code = (2 * r > tr) | (2 * g > tg) << 1 | (2 * b > tb) << 2;
    } else {
        const i32 v[3] = {r, g, b}, th[3] = {tr, tg, tb};
        // The largest channel is always lit here, and its excess over 128 decides full intensity:
        // never at 128, always at 255, and at 192 for thresholds up to 128.
        code = 1 << big | (255 * (l - 128) > 127 * t) << 3;
        // The other channels are compared as a share of the largest, which keeps the hue apart
        // from the brightness in bit 3. With l = 200, a channel of 100 is lit for thresholds up to
        // 127.
        for (i32 c = 0; c < 3; c++)
            if (c != big && 255 * v[c] > l * th[c])
                code |= 1 << c;
    }
    // Code 8 cannot arise above, since bit 3 always comes with a primary, so the remapping is
    // unambiguous. Full-intensity white, 15, is left alone.
    return code == 7 ? 8 : code;  // three half-intensity primaries make dark grey
}

void scr_dither_4bit(const u8 *src, u8 *out, i32 n, i32 x0, i32 y)
{
    // Each channel takes its own matrix row, so the three do not switch on in step; y = 0 uses
    // rows 0, 11 and 23.
    const u8 *rr = scr_dither_matrix[mod32(y)], *rg = scr_dither_matrix[mod32(y + 11)],
             *rb = scr_dither_matrix[mod32(y - 9)];
    // Even pixels assign the high nibble and clear the low one, then odd pixels OR theirs in, so
    // the output needs no clearing but the order must stay. An odd n leaves the last low nibble
    // zero. Packing starts at out[0] whatever x0 is.
    for (i32 i = 0; i < n; i++, src += 4) {
        i32 col = mod32(x0 + i);
        i32 code = code16(src, rr[col], rg[col], rb[col]);
        if (i & 1)
            out[i >> 1] = (u8)(out[i >> 1] | code);
        else
            out[i >> 1] = (u8)(code << 4);
    }
}
