// The generic font map: each of the 12 generic fonts is a typeface list of candidates, loaded
// last first so that every candidate falls back to those after it, and kept until freed.
#include "pfvra/fh/fh_fontmap.h"

#include "pfvra/fh/fh.h"
#include "pfvra/general/lib_state.h"

static const char *const candidates[RIP_FONT_CANDIDATES] = {
    "[font]family=Times New Roman",
    "[font]family=Times New Roman;weight=700",
    "[font]family=Times New Roman;italic=1",
    "[font]family=Times New Roman;weight=700;italic=1",
    "[font]family=Arial",
    "[font]family=Arial;weight=700",
    "[font]family=Arial;italic=1",
    "[font]family=Arial;weight=700;italic=1",
    "[font]family=Courier New",
    "[font]family=Courier New;weight=700",
    "[font]family=Courier New;italic=1",
    "[font]family=Courier New;weight=700;italic=1",
    "[font]Symbol",
    "[font]WingDings",
    "[font]\x82\x6C\x82\x72\x20\x96\xBE\x92\xA9",          // the Mincho face's name in code page 932
    "[font]\x82\x6C\x82\x72\x20\x83\x53\x83\x56\x83\x62\x83\x4E",  // the Gothic face's
    "[font]MS Mincho",
    "[font]MS Gothic",
    "[eudc]\x82\x6C\x82\x72\x20\x96\xBE\x92\xA9",
    "[eudc]\x82\x6C\x82\x72\x20\x83\x53\x83\x56\x83\x62\x83\x4E",
    "[eudc]MS Mincho",
    "[eudc]MS Gothic",
};

#define ROW_END 255
#define ROW_LENGTH 10

// Candidate rows: the font's own description first; 255 ends a row early.
static u8 rows[RIP_GENERIC_FONTS][ROW_LENGTH];
static typeface_list *cache[RIP_GENERIC_FONTS];

int rip_font_map_init(void)
{
    static const u8 serif[] = {12, 13, 14, 16, 18, 20}, sans[] = {12, 13, 15, 17, 19, 21}, mono[] = {15, 17, 19, 21};
    for (i32 i = 0; i < RIP_GENERIC_FONTS; i++) {
        const u8 *rest = i < 4 ? serif : i < 8 ? sans : mono;
        i32 n = i < 8 ? 6 : 4;
        rows[i][0] = (u8)i;
        for (i32 j = 0; j < ROW_LENGTH - 1; j++)
            rows[i][j + 1] = j < n ? rest[j] : ROW_END;
        cache[i] = nullptr;
    }
    return 1;
}

void rip_font_map_exit(void) { rip_font_map_free(); }

const char *rip_font_candidate(i32 index)
{
    return index >= 0 && index < RIP_FONT_CANDIDATES ? candidates[index] : nullptr;
}

int rip_font_map_build(i32 index, typeface_list **out)
{
    *out = nullptr;
    if (index < 0 || index >= RIP_GENERIC_FONTS)
        return 0;
    i32 n = 0;
    while (n < ROW_LENGTH && rows[index][n] != ROW_END)
        n++;
    typeface_list *list = nullptr;
    for (i32 j = n - 1; j >= 0; j--) {
        typeface_list *made = nullptr;
        if (!fh_load_font(candidates[rows[index][j]], rip.system_chain, list, &made)) {
            if (j == 0) {
                fh_typeface_list_release(list);
                return 0;
            }
            err_clear();  // a fallback that cannot be had is left out
            continue;
        }
        fh_typeface_list_release(list);  // the new node holds it now
        list = made;
    }
    *out = list;
    return 1;
}

typeface_list *rip_font_map_get(i32 index)
{
    if (index < 0 || index >= RIP_GENERIC_FONTS)
        return nullptr;
    if (!cache[index] && !rip_font_map_build(index, &cache[index]))
        return nullptr;
    fh_typeface_list_retain(cache[index]);
    return cache[index];
}

void rip_font_map_free(void)
{
    for (typeface_list *&l : cache) {
        fh_typeface_list_release(l);
        l = nullptr;
    }
}
