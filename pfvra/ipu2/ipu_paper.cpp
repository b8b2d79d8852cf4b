// The copier's paper and media tables.  Each entry is a placement paper: width and height in mm,
// margins of 2.5 mm left and bottom, printable width and height of width - 2.5 and height - 8.5,
// the name paper choice compares with "paper_type", and the paper code.  Inch sizes are the
// single-precision values of their decimal millimetres, as are their printable sizes.
#include "pfvra/ipu2/ipu_paper.h"

#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/pri/pri.h"

namespace {

#define IPU_PAPER(w, h, name, code) {(f32)(w), (f32)(h), 2.5f, 2.5f, (f32)((w) - 2.5), (f32)((h) - 8.5), name, code}

const pri_paper set_a[] = {
    IPU_PAPER(297, 420, "A3", 3),          IPU_PAPER(210, 297, "A4", 4),
    IPU_PAPER(257, 364, "B4", 12),         IPU_PAPER(182, 257, "B5", 13),
    IPU_PAPER(420, 297, "A3", 19),         IPU_PAPER(297, 210, "A4", 20),
    IPU_PAPER(364, 257, "B4", 28),         IPU_PAPER(257, 182, "B5", 29),
    IPU_PAPER(279.4, 431.8, "11x17", 35),  IPU_PAPER(215.9, 279.4, "letter", 36),
    IPU_PAPER(215.9, 355.6, "legal", 44),  IPU_PAPER(431.8, 279.4, "11x17", 51),
    IPU_PAPER(279.4, 215.9, "letter", 52), IPU_PAPER(355.6, 215.9, "legal", 60),
};
const char *const set_a_display[] = {"A3", "A4R", "B4", "B5R", "A3", "A4", "B4", "B5",
                                     "11x17", "LetterR", "Legal", "11x17", "Letter", "Legal"};

const pri_paper set_b[] = {
    IPU_PAPER(297, 420, "A3", 3),          IPU_PAPER(210, 297, "A4", 4),
    IPU_PAPER(100, 148, "postcard", 7),    IPU_PAPER(257, 364, "B4", 12),
    IPU_PAPER(182, 257, "B5", 13),         IPU_PAPER(420, 297, "A3", 19),
    IPU_PAPER(297, 210, "A4", 20),         IPU_PAPER(148, 100, "postcard", 23),
    IPU_PAPER(364, 257, "B4", 28),         IPU_PAPER(257, 182, "B5", 29),
    IPU_PAPER(279.4, 431.8, "11x17", 35),  IPU_PAPER(304.8, 457.2, "12x18", 31),
    IPU_PAPER(215.9, 279.4, "letter", 36), IPU_PAPER(215.9, 355.6, "legal", 44),
    IPU_PAPER(431.8, 279.4, "11x17", 51),  IPU_PAPER(279.4, 215.9, "letter", 52),
    IPU_PAPER(355.6, 215.9, "legal", 60),
};
const char *const set_b_display[] = {"A3", "A4R", "PostcardR", "B4", "B5R", "A3", "A4", "Postcard", "B4",
                                     "B5", "11x17", "12x18", "LetterR", "Legal", "11x17", "Letter", "Legal"};

const pri_paper gen1[] = {
    IPU_PAPER(297, 420, "A3", 3),          IPU_PAPER(210, 297, "A4", 4),
    IPU_PAPER(257, 364, "B4", 12),         IPU_PAPER(182, 257, "B5", 13),
    IPU_PAPER(297, 210, "A4", 20),         IPU_PAPER(257, 182, "B5", 29),
    IPU_PAPER(279.4, 431.8, "11x17", 35),  IPU_PAPER(215.9, 279.4, "letter", 36),
    IPU_PAPER(215.9, 355.6, "legal", 44),  IPU_PAPER(279.4, 215.9, "letter", 52),
};
const char *const gen1_display[] = {"A3", "A4R", "B4", "B5R", "A4", "B5", "11x17", "LetterR", "Legal", "Letter"};

#undef IPU_PAPER

const char *const media_a[] = {"none", "plain", "transparency", "thick"};
const char *const media_b[] = {"none", "plain", "transparency", "thick", "special", "special2", "special3", "thick2"};

template <typename T, size_t N>
constexpr i32 count_of(const T (&)[N])
{
    return (i32)N;
}

static_assert(count_of(set_a) == 14 && count_of(set_a_display) == 14, "set A has 14 papers");
static_assert(count_of(set_b) == 17 && count_of(set_b_display) == 17, "set B has 17 papers");
static_assert(count_of(gen1) == 10 && count_of(gen1_display) == 10, "the first generation has 10 papers");

} // namespace

const ipu_paper_table ipu2_paper_set_a = {set_a, set_a_display, count_of(set_a), media_a, count_of(media_a), "stack-bypass"};
const ipu_paper_table ipu2_paper_set_b = {set_b, set_b_display, count_of(set_b), media_b, count_of(media_b), "stack-bypass"};
const ipu_paper_table ipu1_paper_table = {gen1, gen1_display, count_of(gen1), media_a, count_of(media_a), "manual-feed"};

const ipu_paper_table *ipu2_tables_for_model(int model, const ipu_paper_table *previous)
{
    switch (model) {
    case 2: case 4: case 5: case 36: return &ipu2_paper_set_a;
    case 6: return &ipu2_paper_set_b;
    default: return previous ? previous : &ipu2_paper_set_a;
    }
}

const char *ipu_paper_name(const ipu_paper_table *t, int code)
{
    for (i32 i = 0; i < t->count; i++)
        if (t->entries[i].code == code)
            return t->display[i];
    if (code == IPU_PAPER_NONE)
        return "no-cassette";
    if (code == IPU_PAPER_BYPASS)
        return t->code31;
    return "unknown";
}

int ipu_paper_by_size(const ipu_paper_table *t, f32 length, f32 width)
{
    for (i32 i = 0; i < t->count; i++)
        if (std::fabs(t->entries[i].height - length) <= 0.5f && std::fabs(t->entries[i].width - width) <= 0.5f)
            return i;
    return -1;
}

int ipu_paper_refuse(f32 width, f32 height)
{
    static const char *const names[] = {"paper_width", "paper_height"};
    for (const char *name : names) {
        const char *text = nullptr;
        f64 n = 0;
        if (!pri_get_param(name, &text, &n) || !(n > 0))
            return err_issue(IPU2_ERR_NO_PAPER), 0;
    }
    return err_issue_dd(IPU2_ERR_PAPER_SIZE, (i32)lroundf(width), (i32)lroundf(height)), 0;
}

int ipu_paper_type_known(const ipu_paper_table *t, const char *type)
{
    for (i32 i = 0; type && i < t->count; i++)
        if (strcmp(t->entries[i].name, type) == 0)
            return 1;
    return 0;
}

int ipu_media_code(const ipu_paper_table *t, const char *name)
{
    for (i32 i = 1; name && i < t->media_count; i++)
        if (strcmp(t->media[i], name) == 0)
            return i;
    return 1;
}

const char *ipu_media_name(const ipu_paper_table *t, int code)
{
    return code >= 0 && code < t->media_count ? t->media[code] : "unknown";
}
