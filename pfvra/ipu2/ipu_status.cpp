// The copier status text of both protocol generations and the link manager's status provider.
//
// Each value is built in IPU_VALUE_SIZE bytes from whole words, and each line goes into the
// caller's buffer whole or not at all, so a copier that reports every condition at once cannot
// overrun either.  Status bytes past the end of a short reply read as 0.
#include "pfvra/ipu2/ipu_status.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "pfvra/general/status.h"

namespace {

// ---- Building values and lines ----

struct value {
    char s[IPU_VALUE_SIZE];
    int len;
};

void clear(value &v)
{
    v.s[0] = 0;
    v.len = 0;
}

// Appends text when it fits whole.
void add(value &v, const char *text)
{
    int n = (int)strlen(text);
    if (v.len + n >= IPU_VALUE_SIZE)
        return;
    memcpy(v.s + v.len, text, (size_t)n + 1);
    v.len += n;
}

// A word separated from the one before by a blank.
void add_word(value &v, const char *word)
{
    int n = (int)strlen(word) + (v.len ? 1 : 0);
    if (v.len + n >= IPU_VALUE_SIZE)
        return;
    if (v.len)
        add(v, " ");
    add(v, word);
}

struct status_lines {
    const char *mode;
    const char *wait;      // null: none
    value op, service, papers, properties;
};

const char *const keys[6] = {"printer-mode", "wait-detail", "operator-detail", "service-detail", "paper-sources",
                             "printer-properties"};

// The lines in order; an empty value is left out.
int visit(const status_lines &l, ipu_field_visitor visitor, void *user)
{
    const char *values[6] = {l.mode, l.wait ? l.wait : "", l.op.s, l.service.s, l.papers.s, l.properties.s};
    for (int i = 0; i < 6; i++)
        if (values[i][0] && !visitor(user, keys[i], values[i], 0, 0))
            return 0;
    return 1;
}

struct text_out {
    char *out;
    int room;
    int len;
};

int append_line(void *user, const char *key, const char *val, int, int)
{
    auto *t = (text_out *)user;
    int n = (int)(strlen(key) + 2 + strlen(val) + 1);
    if (t->len + n < t->room)
        t->len += snprintf(t->out + t->len, (size_t)(t->room - t->len), "%s: %s\n", key, val);
    return 1;
}

int write_text(const status_lines &l, char *out, int room, int minimum)
{
    if (room <= 0)
        return 0;
    out[0] = 0;
    if (room < minimum)
        return 0;
    text_out t = {out, room, 0};
    visit(l, append_line, &t);
    return t.len;
}

// ---- Reading raw status bytes ----

u8 byte_at(const u8 *b, u32 len, u32 i) { return b && i < len ? b[i] : 0; }
int value7(u8 raw) { return raw >> 1; }
int value14(const u8 *b, u32 len, u32 i) { return value7(byte_at(b, len, i)) | value7(byte_at(b, len, i + 1)) << 7; }

// ---- Second generation ----

// Operator words of status bytes 4-7 and service words of bytes 8-11, by byte and bit.
const char *const op2[4][8] = {
    {nullptr, "no-fixing-oil", "door-open", "paper-jam", nullptr, "waste-toner-full", "no-toner", nullptr},
    {nullptr, "no-management-key", nullptr, nullptr, "power-saving", "no-key-counter", "no-id-registration", nullptr},
    {nullptr, "document-handler-jam", "document-handler-open", "document-handler-alarm", nullptr, nullptr, nullptr, nullptr},
    {nullptr, "sorter-jam", "sorter-open", "sorter-alarm", "stapler-alarm", nullptr, nullptr, "stapling-request-rejected"},
};
const char *const service2[4][8] = {
    {nullptr, "no-fixing-belt", "drum-clock-failure", "laser-temperature-failure", "laser-scanner-failure", "BD-failure",
     "fixing-unit-failure", nullptr},
    {nullptr, "transfer-drum-failure", "developer-unit-failure", "counter-disconnected", "ATR-abnormality",
     "PSYNC-abnormality", "abnormal-potential-control", nullptr},
    {nullptr, "main-motor-failure", "lifter-failure", "transfer-drum-motor-failure", "AF-failure", "scanner-failure",
     "communication-failure", nullptr},
    {nullptr, "document-handler-error", "document-handler-down", "sorter-error", "sorter-down", "projector-error",
     "projector-down", nullptr},
};

// Paper source names by copier model and number of trays.
struct source_row {
    int model, trays;
    const char *names[4];
};
const source_row source_rows[] = {
    {5, 2, {"cassette-1", "cassette-2", nullptr, nullptr}},
    {5, 3, {"cassette-1", "cassette-2", "cassette-3", nullptr}},
    {5, 4, {"cassette-1", "cassette-2", "cassette-3", "cassette-4"}},
    {4, 2, {"cassette-1", "cassette-2", "paper-deck", nullptr}},
    {2, 2, {"roll-paper", "cassette", nullptr, nullptr}},
    {6, 2, {"cassette-1", "cassette-2", "paper-deck", nullptr}},
    {6, 3, {"cassette-1", "cassette-2", "cassette-3", "paper-deck"}},
};

// The last row whose model and trays match, else the first whose trays match, else the first.
const source_row &source_row_for(int model, int trays)
{
    const source_row *both = nullptr, *by_trays = nullptr;
    for (const source_row &r : source_rows) {
        if (r.trays == trays && r.model == model)
            both = &r;
        if (r.trays == trays && !by_trays)
            by_trays = &r;
    }
    return both ? *both : by_trays ? *by_trays : source_rows[0];
}

u8 st2(const ipu2_status_view *v, u32 i) { return byte_at(v->status, v->status_len, i); }
u8 id2(const ipu2_status_view *v, u32 i) { return byte_at(v->identity, v->identity_len, i); }
u8 pp2(const ipu2_status_view *v, u32 i) { return byte_at(v->paper, v->paper_len, i); }

void words(value &out, const u8 *bytes, const char *const table[4][8])
{
    for (int b = 0; b < 4; b++)
        for (int bit = 1; bit < 8; bit++)
            if ((bytes[b] >> bit & 1) && table[b][bit])
                add_word(out, table[b][bit]);
}

const char *mode2(const ipu2_status_view *v)
{
    if (v->pending)
        return "operator";
    if (!v->valid)
        return "none";
    bool service = false;
    for (u32 i = 8; i <= 11; i++)
        service |= (st2(v, i) & 0xFE) != 0;
    if ((st2(v, 2) & 0x04) && service)
        return "service";
    if ((st2(v, 4) & 0xEE) || ((st2(v, 5) | st2(v, 6) | st2(v, 7)) & 0xFE))
        return "operator";
    bool busy = ipu2_busy(v);
    if (v->job_kind == IPU_JOB_SCANNING && busy)
        return "scanning";
    if (v->job_kind == IPU_JOB_PRINTING && busy)
        return "printing";
    if ((st2(v, 2) & 0x20) || busy)
        return "wait";
    return "idle";
}

// The entry of a source that reports its paper's size (the stack bypass, the manual feed): the
// paper whose length is the first dimension and width the second, else the two dimensions.
void sized_source(value &out, const char *source, const ipu_paper_table *t, int first, int second, bool empty)
{
    char entry[96];
    const char *state = empty ? "empty" : "full";
    int i = ipu_paper_by_size(t, (f32)first, (f32)second);
    if (i >= 0)
        snprintf(entry, sizeof entry, "%s:%s:%s", source, t->display[i], state);
    else
        snprintf(entry, sizeof entry, "%s:%dx%d:%s", source, first, second, state);
    add_word(out, entry);
}

void paper_sources2(const ipu2_status_view *v, value &out)
{
    const ipu_paper_table *t = v->tables ? v->tables : &ipu2_paper_set_a;
    char entry[96];
    if (id2(v, 1) & 0x04)
        sized_source(out, "stack-bypass", t, value14(v->paper, v->paper_len, 1), value14(v->paper, v->paper_len, 3),
                     pp2(v, 5) & 0x80);
    int trays = id2(v, 1) >> 3 & 7;
    int sources = trays + ((id2(v, 8) & 0x02) ? 1 : 0);
    const source_row &row = source_row_for(value7(id2(v, 0)) & 0x3F, trays);
    // The paper status has room for four sources.
    for (int i = 0; i < sources && i < 4; i++) {
        int code = value7(pp2(v, 6 + 2 * (u32)i)) & 0x3F;
        if (code == IPU_PAPER_NONE)
            continue;
        const char *name = row.names[i] ? row.names[i] : "unknown";
        snprintf(entry, sizeof entry, "%s:%s:%s", name, ipu_paper_name(t, code),
                 (pp2(v, 7 + 2 * (u32)i) & 0x80) ? "empty" : "full");
        add_word(out, entry);
    }
}

void properties2(const ipu2_status_view *v, value &out)
{
    char text[160];
    snprintf(text, sizeof text, "duplexing:%s stack-bypass:%s paper-deck:%s trays:%d max-stapled-sheets:%d sort-bins:%d",
             (id2(v, 1) & 0x02) ? "yes" : "no", (id2(v, 1) & 0x04) ? "yes" : "no", (id2(v, 8) & 0x02) ? "yes" : "no",
             id2(v, 1) >> 3 & 7, value7(id2(v, 7)), value7(id2(v, 4)));
    add(out, text);
}

void lines2(const ipu2_status_view *v, status_lines &l)
{
    clear(l.op), clear(l.service), clear(l.papers), clear(l.properties);
    l.mode = mode2(v);
    l.wait = nullptr;
    if (v->pending)
        add_word(l.op, v->pending);
    if (!v->valid)
        return;
    l.wait = (st2(v, 2) & 0x20) ? "warming-up" : ipu2_busy(v) ? "busy" : nullptr;
    u8 op[4] = {st2(v, 4), st2(v, 5), st2(v, 6), st2(v, 7)}, sv[4] = {st2(v, 8), st2(v, 9), st2(v, 10), st2(v, 11)};
    words(l.op, op, op2);
    words(l.service, sv, service2);
    paper_sources2(v, l.papers);
    properties2(v, l.properties);
}

// ---- First generation ----

const char *const op1[12] = {"no-toner", "waste-toner-full", nullptr, "paper-jam", "door-open", "no-fixing-oil",
                             "no-id-registration", "no-key-counter", "power-saving", nullptr, nullptr,
                             "no-management-key"};
const char *const service1[18] = {
    "fixing-unit-failure", "BD-failure", "laser-scanner-failure", "laser-temperature-failure", "drum-clock-failure",
    "no-fixing-belt", "abnormal-potential-control", "PSYNC-abnormality", "ATR-abnormality", "counter-disconnected",
    "developer-unit-failure", "transfer-drum-failure", "scanner-unit-failure", "reading-scanner-failure", "AF-failure",
    "transfer-drum-motor-failure", "lifter-failure", "main-motor-failure"};

u8 st1(const ipu1_status_view *v, u32 i) { return byte_at(v->status, v->status_len, i); }

// Six bits per byte from bit 6 down to bit 1; every word followed by a blank.
void words1(const ipu1_status_view *v, u32 first, int bytes, const char *const *table, value &out)
{
    for (int b = 0; b < bytes; b++)
        for (int bit = 6; bit >= 1; bit--) {
            const char *w = table[6 * b + (6 - bit)];
            if ((st1(v, first + (u32)b) >> bit & 1) && w && out.len + (int)strlen(w) + 1 < IPU_VALUE_SIZE) {
                add(out, w);
                add(out, " ");
            }
        }
}

const char *mode1(const ipu1_status_view *v)
{
    if (v->pending)
        return "operator";
    if (!v->valid)
        return "none";
    bool conditions = st1(v, 3) & 0x08;
    if (conditions && (st1(v, 12) >= 2 || st1(v, 13) >= 2 || st1(v, 14) >= 2))
        return "service";
    if (conditions && ((st1(v, 10) & 0xEE) || st1(v, 11) >= 2))
        return "operator";
    if (st1(v, 3) & 0x20)
        return "wait";
    bool busy = ipu1_busy(v);
    if (v->job_kind == IPU_JOB_NONE && busy)
        return "wait";
    if (v->job_kind == IPU_JOB_SCANNING)
        return "scanning";
    if (v->job_kind == IPU_JOB_PRINTING || busy)
        return "printing";
    return "idle";
}

void paper_sources1(const ipu1_status_view *v, value &out)
{
    const ipu_paper_table *t = &ipu1_paper_table;
    char entry[96];
    int upper = value7(st1(v, 4)) & 0x3F, lower = value7(st1(v, 5)) & 0x3F;
    const char *upper_state = (st1(v, 3) & 0x04) ? "empty" : "full";
    if (upper == IPU_PAPER_BYPASS) {
        sized_source(out, "manual-feed", t, value14(v->status, v->status_len, 6), value14(v->status, v->status_len, 8),
                     st1(v, 3) & 0x04);
    } else if (upper != IPU_PAPER_NONE) {
        snprintf(entry, sizeof entry, "upper-tray:%s:%s", ipu_paper_name(t, upper), upper_state);
        add_word(out, entry);
    }
    if (lower != IPU_PAPER_NONE) {
        snprintf(entry, sizeof entry, "lower-tray:%s:%s", ipu_paper_name(t, lower), (st1(v, 3) & 0x02) ? "empty" : "full");
        add_word(out, entry);
    }
}

void lines1(const ipu1_status_view *v, status_lines &l)
{
    clear(l.op), clear(l.service), clear(l.papers), clear(l.properties);
    l.mode = mode1(v);
    l.wait = nullptr;
    if (v->valid) {
        l.wait = (st1(v, 3) & 0x20) ? "warming-up" : ipu1_busy(v) ? "busy" : nullptr;
        words1(v, 10, 2, op1, l.op);
        words1(v, 12, 3, service1, l.service);
        paper_sources1(v, l.papers);
    }
    if (v->pending)
        add(l.op, v->pending);
}

// ---- The link manager's side ----

struct link_state {
    std::mutex lock;
    int connected;
    char waiting[64];
};
link_state link;

} // namespace

const char *ipu2_source_name(int model, int trays, int source)
{
    const char *name = source >= 0 && source < 4 ? source_row_for(model, trays).names[source] : nullptr;
    return name ? name : "unknown";
}

int ipu2_in_order(const ipu2_status_view *v)
{
    if (!v->valid)
        return 0;
    for (u32 i = 8; i <= 11; i++)
        if (st2(v, i) > 1)
            return 0;
    return !(st2(v, 4) & 0xEE) && !(st2(v, 5) & 0xEE) && st2(v, 6) <= 1 && st2(v, 7) <= 1;
}

int ipu2_busy(const ipu2_status_view *v)
{
    return !v->valid || (st2(v, 1) & 0x80) || (st2(v, 2) & 0x20) || !ipu2_in_order(v);
}

int ipu1_in_order(const ipu1_status_view *v)
{
    if (!v->valid)
        return 0;
    bool service = st1(v, 12) >= 2 || st1(v, 13) >= 2 || st1(v, 14) >= 2;
    return !((st1(v, 3) & 0x08) && (service || (st1(v, 10) & 0xEE) || st1(v, 11) >= 2));
}

int ipu1_busy(const ipu1_status_view *v)
{
    return !v->valid || (st1(v, 2) & 0x80) || (st1(v, 3) & 0x20) || !ipu1_in_order(v);
}

int ipu2_status_text(const ipu2_status_view *v, char *out, int room)
{
    status_lines l;
    lines2(v, l);
    return write_text(l, out, room, IPU2_TEXT_MIN);
}

int ipu1_status_text(const ipu1_status_view *v, char *out, int room)
{
    status_lines l;
    lines1(v, l);
    return write_text(l, out, room, IPU1_TEXT_MIN);
}

int ipu2_status_fields(const ipu2_status_view *v, ipu_field_visitor visitor, void *user)
{
    status_lines l;
    lines2(v, l);
    return visit(l, visitor, user);
}

int ipu1_status_fields(const ipu1_status_view *v, ipu_field_visitor visitor, void *user)
{
    status_lines l;
    lines1(v, l);
    return visit(l, visitor, user);
}

void ipu_link_set_connected(int connected)
{
    std::lock_guard<std::mutex> g(link.lock);
    link.connected = connected;
}

void ipu_link_set_waiting(const char *message)
{
    std::lock_guard<std::mutex> g(link.lock);
    snprintf(link.waiting, sizeof link.waiting, "%s", message ? message : "");
}

// The status provider: the connected protocol's text, or one of the two fallback texts.  The
// protocol's text is asked under the link mutex (which is taken before the protocol's state mutex).
int ipu_status_text(int level, i64 now, char *out, int room)
{
    if (room > 0)
        out[0] = 0;
    if (room < IPU_LINK_TEXT_MIN)
        return 0;
    std::lock_guard<std::mutex> g(link.lock);
    const copier_protocol_ops *table = ipu_current_table();
    if (link.connected && table && table->status_text)
        return table->status_text(level, now, out, room);
    int n;
    if (link.waiting[0])
        n = snprintf(out, (size_t)room, "printer-mode: operator\noperator-detail: %s\n", link.waiting);
    else
        n = snprintf(out, (size_t)room, "printer-mode: none\n");
    return n < room ? n : room - 1;
}

int ipu_status_register(void) { return st_register(ipu_status_text); }

int ipu_status_unregister(void) { return st_unregister(ipu_status_text); }
