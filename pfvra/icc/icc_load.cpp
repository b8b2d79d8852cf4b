// Loading a profile into a converter: the version and text checks, then one builder per device
// class.  The caller's request (direction, intent, expected class) chooses the tags; the result
// flag tells the caller whether the profile could give exactly what was asked.
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/icc/icc_private.h"

static const csc_bound k_unit[CSC_CHANNELS] = {{0, 1}, {0, 1}, {0, 1}, {0, 1},
                                               {0, 1}, {0, 1}, {0, 1}, {0, 1}};

struct request {
    u32 flags;
    int *result;
    icc_warn_fn warn;
};

static u32 direction(const request &rq) { return rq.flags & 0xF; }
static bool other_class(const request &rq, u32 cls)
{
    u32 want = rq.flags & ICC_CLASS_MASK;
    return want && want != cls;
}
static bool intent_asked(const request &rq) { return (rq.flags & 0xF0) != 0; }
static void not_exact(const request &rq) { *rq.result = 0; }
static int at_least3(int n) { return n < 3 ? 3 : n; }
static bool is_lut(const icc_tag *t) { return t->type == icc_sig("mft1") || t->type == icc_sig("mft2"); }

static csc_converter *built(csc_converter *c, int ok)
{
    if (ok && csc_build(c)) return c;
    csc_release(c);
    return nullptr;
}

// PCS to device through a table tag: the PCS in, the tag's outputs over 0..1.
static csc_converter *from_pcs(icc_profile *p, icc_tag *t, icc_warn_fn warn)
{
    csc_bound lut[3];
    icc_lut_pcs_bounds(p, t, lut);
    csc_converter *c = csc_new(3, at_least3(t->out));
    if (!c) return nullptr;
    int ok = csc_set_input_space(c, p->pcs) && icc_pcs_adapt(p, c, 2, lut) &&
             icc_add_lut(c, p, 0, t, lut, k_unit, warn);
    return built(c, ok);
}

// Device to PCS through a table tag: the tag's inputs over 0..1 (named when name is given), the
// PCS out.
static csc_converter *to_pcs(icc_profile *p, icc_tag *t, const char *name, icc_warn_fn warn)
{
    csc_bound lut[3];
    icc_lut_pcs_bounds(p, t, lut);
    csc_converter *c = csc_new(at_least3(t->in), 3);
    if (!c) return nullptr;
    int ok = (!name || csc_set_input_space_named(c, name, 3, k_unit)) &&
             csc_set_output_space(c, p->pcs) && icc_add_lut(c, p, 0, t, k_unit, lut, warn) &&
             icc_pcs_adapt(p, c, 1, lut);
    return built(c, ok);
}

// PCS to PCS through a table tag (preview and abstract profiles).
static csc_converter *pcs_to_pcs(icc_profile *p, icc_tag *t, icc_warn_fn warn)
{
    csc_bound lut[3];
    icc_lut_pcs_bounds(p, t, lut);
    csc_converter *c = csc_new(at_least3(t->in), at_least3(t->out));
    if (!c) return nullptr;
    int ok = csc_set_input_space(c, p->pcs) && csc_set_output_space(c, p->pcs) &&
             icc_pcs_adapt(p, c, 2, lut) && icc_add_lut(c, p, 0, t, lut, lut, warn) &&
             icc_pcs_adapt(p, c, 1, lut);
    return built(c, ok);
}

// Device RGB to the PCS through tone curves and colorants (forward), or back (inverse).
static csc_converter *matrix_profile(icc_profile *p, int forward, icc_warn_fn warn)
{
    csc_converter *c = csc_new(3, 3);
    if (!c) return nullptr;
    int ok = forward ? csc_set_output_space(c, p->pcs) && icc_add_trc_matrix(c, p, 1, warn) &&
                           icc_pcs_adapt(p, c, 1, nullptr)
                     : csc_set_input_space(c, p->pcs) && icc_pcs_adapt(p, c, 2, nullptr) &&
                           icc_add_trc_matrix(c, p, 0, warn);
    return built(c, ok);
}

static void warn_missing(const icc_profile *p, const char *sig, icc_warn_fn warn, const char *text)
{
    if (warn && !icc_has_tag(p, icc_sig(sig))) warn(text);
}

// Reads a tag that a builder needs; absent gives the error code absent (and 0).
static int need_tag(icc_profile *p, const char *sig, icc_tag **t, int absent, icc_warn_fn warn)
{
    if (!icc_find_tag(p, icc_sig(sig), t, warn)) return 0;
    if (!*t) return err_issue_s(absent, p->name), 0;
    return 1;
}

static csc_converter *scanner(icc_profile *p, const request &rq)
{
    if (other_class(rq, ICC_SCANNER) || intent_asked(rq)) not_exact(rq);
    csc_converter *c = nullptr;
    if (icc_has_tag(p, icc_sig("A2B0"))) {
        if (direction(rq) > 1) not_exact(rq);
        icc_tag *t;
        if (!need_tag(p, "A2B0", &t, ICC_ERR_LUT_READ, rq.warn)) return nullptr;
        if (is_lut(t)) c = to_pcs(p, t, "icc_process_lut_input_profile", rq.warn);
        else err_issue_s(ICC_ERR_LUT_TYPE, p->name);
        icc_tag_free(t);
    } else if (icc_has_tag(p, icc_sig("rXYZ"))) {
        if (direction(rq) > 2) not_exact(rq);
        c = matrix_profile(p, direction(rq) != ICC_REVERSE, rq.warn);
    } else {
        int grey = icc_has_tag(p, icc_sig("kTRC"));
        return (csc_converter *)(err_issue_s(grey ? ICC_ERR_SCANNER_GREY : ICC_ERR_SCANNER_TAGS, p->name), nullptr);
    }
    if (c) warn_missing(p, "wtpt", rq.warn, "Missing media white point - ignored");
    return c;
}

static csc_converter *monitor(icc_profile *p, const request &rq)
{
    if (!icc_has_tag(p, icc_sig("rXYZ"))) {
        int grey = icc_has_tag(p, icc_sig("kTRC"));
        return (csc_converter *)(err_issue_s(grey ? ICC_ERR_MONITOR_GREY : ICC_ERR_MONITOR_TAGS, p->name), nullptr);
    }
    if (other_class(rq, ICC_MONITOR) || intent_asked(rq) || direction(rq) > 2) not_exact(rq);
    return matrix_profile(p, direction(rq) == ICC_REVERSE, rq.warn);
}

// Printer tag families and the kinds of converter they give.
enum { FAMILY_B2A, FAMILY_GAMUT, FAMILY_PREVIEW, FAMILY_A2B };
enum { PERCEPTUAL, RELATIVE, ABSOLUTE, SATURATION };

static csc_converter *absolute(icc_profile *p, csc_converter *c, int family)
{
    csc_converter *before = nullptr, *after = nullptr, *r = nullptr, *r2 = nullptr;
    int ok = 1;
    if (family == FAMILY_B2A || family == FAMILY_PREVIEW) ok = (before = icc_white_scaling(p, 1)) != nullptr;
    if (ok && (family == FAMILY_A2B || family == FAMILY_PREVIEW)) ok = (after = icc_white_scaling(p, 0)) != nullptr;
    if (ok) ok = (r = before ? csc_concat(before, c) : (csc_retain(c), c)) != nullptr;
    if (ok) ok = (r2 = after ? csc_concat(r, after) : (csc_retain(r), r)) != nullptr;
    csc_release(before);
    csc_release(after);
    csc_release(r);
    csc_release(c);
    return ok ? r2 : nullptr;
}

// One printer tag of the chosen family, its shape checked.
static csc_converter *printer_tag(icc_profile *p, u32 sig, int family, int absolute_intent, const request &rq)
{
    icc_tag *t;
    if (!icc_find_tag(p, sig, &t, rq.warn)) return nullptr;
    int code = 0;
    switch (family) {
    case FAMILY_B2A: code = !is_lut(t) || t->in != 3 ? ICC_ERR_B2A_SHAPE : 0; break;
    case FAMILY_GAMUT: code = !is_lut(t) || t->in != 3 ? ICC_ERR_GAMUT_INPUTS : t->out != 1 ? ICC_ERR_GAMUT_OUTPUTS : 0; break;
    case FAMILY_PREVIEW: code = !is_lut(t) || t->in != 3 ? ICC_ERR_PREVIEW_INPUTS : t->out != 3 ? ICC_ERR_PREVIEW_OUTPUTS : 0; break;
    default: code = !is_lut(t) || t->out != 3 ? ICC_ERR_A2B_SHAPE : 0; break;
    }
    csc_converter *c = nullptr;
    if (code) err_issue_s(code, p->name);
    else if (family == FAMILY_A2B) c = to_pcs(p, t, nullptr, rq.warn);
    else if (family == FAMILY_PREVIEW) c = pcs_to_pcs(p, t, rq.warn);
    else c = from_pcs(p, t, rq.warn);
    icc_tag_free(t);
    if (c && absolute_intent && family != FAMILY_GAMUT) c = absolute(p, c, family);
    return c;
}

static csc_converter *printer(icc_profile *p, const request &rq)
{
    static const char *const tags[4][3] = {{"B2A0", "B2A1", "B2A2"}, {"gamt", "gamt", "gamt"},
                                           {"pre0", "pre1", "pre2"}, {"A2B0", "A2B1", "A2B2"}};
    static const int orders[4][4] = {{PERCEPTUAL, RELATIVE, ABSOLUTE, SATURATION},
                                     {RELATIVE, PERCEPTUAL, ABSOLUTE, SATURATION},
                                     {ABSOLUTE, RELATIVE, PERCEPTUAL, SATURATION},
                                     {SATURATION, ABSOLUTE, RELATIVE, PERCEPTUAL}};
    static const int tag_of[4] = {0, 1, 1, 2};
    if (other_class(rq, ICC_PRINTER)) not_exact(rq);
    int family = rq.flags & ICC_REVERSE ? FAMILY_A2B : rq.flags & ICC_GAMUT ? FAMILY_GAMUT
               : rq.flags & ICC_PREVIEW ? FAMILY_PREVIEW : FAMILY_B2A;
    int order = rq.flags & ICC_RELATIVE ? 1 : rq.flags & ICC_ABSOLUTE ? 2 : rq.flags & ICC_SATURATION ? 3 : 0;
    for (int choice : orders[order]) {
        u32 sig = icc_sig(tags[family][tag_of[choice]]);
        if (!icc_has_tag(p, sig)) {
            not_exact(rq);
            continue;
        }
        csc_converter *c = printer_tag(p, sig, family, choice == ABSOLUTE, rq);
        if (!c) not_exact(rq);
        return c;
    }
    return (csc_converter *)(err_issue_s(ICC_ERR_PRINTER_TAGS, p->name), nullptr);
}

static csc_converter *colour_space(icc_profile *p, const request &rq)
{
    if (intent_asked(rq) || direction(rq) > 2) not_exact(rq);
    int to_device = direction(rq) != ICC_REVERSE;
    icc_tag *t;
    if (!need_tag(p, to_device ? "B2A0" : "A2B0", &t, ICC_ERR_TAG_MISSING, rq.warn)) return nullptr;
    csc_converter *c = nullptr;
    if (!is_lut(t)) err_issue_s(ICC_ERR_LUT_TYPE, p->name);
    else c = to_device ? from_pcs(p, t, rq.warn) : to_pcs(p, t, nullptr, rq.warn);
    icc_tag_free(t);
    if (c) warn_missing(p, "wtpt", rq.warn, "Missing white point tag ignored in LUT Input profile");
    return c;
}

// An abstract profile without its table tag is refused with a code of its own kind (605228).
static csc_converter *abstract(icc_profile *p, const request &rq)
{
    if (other_class(rq, ICC_ABSTRACT) || intent_asked(rq) || direction(rq) > 1) not_exact(rq);
    icc_tag *t;
    if (!need_tag(p, "A2B0", &t, ICC_ERR_TAG_MISSING, rq.warn)) return nullptr;
    warn_missing(p, "wtpt", rq.warn, "Missing media white point - ignored");
    csc_converter *c = nullptr;
    if (!is_lut(t)) err_issue_s(ICC_ERR_LUT_TYPE, p->name);
    else c = pcs_to_pcs(p, t, rq.warn);
    icc_tag_free(t);
    return c;
}

// The version's minor number and the copyright and description tags, with a warning callback.
static int check_texts(icc_profile *p, icc_warn_fn warn)
{
    if (!warn) return 1;
    if (((p->header.version >> 16) & 0xFF) < 10) warn("Minor version number of this profile is less than expected");
    static const struct { const char *sig, *missing; } texts[2] = {
        {"cprt", "Missing Copyright tag in profile - ignored"},
        {"desc", "Missing Description tag in profile - ignored"}};
    for (const auto &x : texts) {
        icc_tag *t;
        if (!icc_find_tag(p, icc_sig(x.sig), &t, warn)) return 0;
        if (!t) warn(x.missing);
        icc_tag_free(t);
    }
    return 1;
}

static csc_converter *by_class(icc_profile *p, const request &rq)
{
    switch (p->header.device_class) {
    case icc_sig("scnr"): return scanner(p, rq);
    case icc_sig("mntr"): return monitor(p, rq);
    case icc_sig("prtr"): return printer(p, rq);
    case icc_sig("spac"): return colour_space(p, rq);
    case icc_sig("abst"): return abstract(p, rq);
    case icc_sig("link"): return (csc_converter *)(err_issue_s(ICC_ERR_LINK, p->name), nullptr);
    case icc_sig("nmcl"): return (csc_converter *)(err_issue_s(ICC_ERR_NAMED, p->name), nullptr);
    default: return (csc_converter *)(err_issue_s(ICC_ERR_CLASS, p->name), nullptr);
    }
}

// Preview, gamut and intent requests expect a printer profile: the printer class bit is set for
// them (a bitwise or, so that a class bit the caller set stays as it is).
csc_converter *icc_load_profile(layer *fs, const char *name, i32 offset, u32 flags, int *result,
                                int *not_icc, icc_warn_fn warn)
{
    int scratch;
    request rq = {flags, result ? result : &scratch, warn};
    *rq.result = 1;
    if (rq.flags && (rq.flags & 0xFC)) rq.flags |= ICC_PRINTER;
    icc_profile *p = icc_open_profile(fs, name, offset, not_icc);
    if (!p) {
        not_exact(rq);
        return nullptr;
    }
    csc_converter *c = nullptr;
    if ((p->header.version >> 24) != 2) err_issue_s(ICC_ERR_VERSION, name);
    else if (check_texts(p, warn)) c = by_class(p, rq);
    icc_release_profile(p);
    return c;
}

// ---- colour tables by name ----

// Loads a colour table: an ICC profile when the file is one, else a colour table file.  The
// probe's error is cleared before the table is read, unless an error was pending before.
csc_converter *csc_load(layer *fs, const char *name, int flags, int *result)
{
    int pending = err_pending(), not_icc = 0, scratch;
    if (!result) result = &scratch;
    csc_converter *c = icc_load_profile(fs, name, 0, (u32)flags, result, &not_icc, nullptr);
    if (c || !not_icc) return c;
    if (!pending) err_clear();
    c = csc_read_csc_file(fs, name);
    if (c) *result = flags ? 1 : 0;
    return c;
}

csc_converter *csc_load_file_from(layer *fs, const char *name)
{
    int result;
    return csc_load(fs, name, 0, &result);
}

csc_converter *csc_load_file(const char *name) { return csc_load_file_from(rip.general_chain, name); }
