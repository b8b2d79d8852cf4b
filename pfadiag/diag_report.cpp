// Test reports: "now testing", errors and plain messages, each to the results panel (whose last
// line is replaced or ended), to the collected error text shown when a script fails, and to the
// log file.  Texts from tests are copied, never used as formats.
#include "pfadiag/pfadiag.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

const char *const WEEKDAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Carriage returns and line feeds of a report become blanks, so a report is one line.
std::string one_line(std::string s)
{
    for (char &c : s)
        if (c == '\r' || c == '\n')
            c = ' ';
    return s;
}

std::string with_detail(const char *head, const char *title, const char *detail, int show)
{
    std::string s = head;
    s += "'";
    s += title ? title : "";
    s += "'";
    if (show && detail && *detail) {
        s += " (";
        s += detail;
        s += ")";
    }
    return one_line(s);
}

// The panel's text goes to control 19 when the window exists.
void panel_show_l(void)
{
    if (diag.window)
        SetDlgItemTextA(diag.window, DIAG_CTL_RESULTS, diag.panel);
}

void log_line_l(const std::string &line)
{
    if (!diag.log)
        return;
    fputs(line.c_str(), diag.log);
    fputc('\n', diag.log);
    fflush(diag.log);
}

void report_error(const char *title, const char *detail, int show)
{
    std::string line = with_detail("Error in ", title, detail, show);
    line[0] = (char)toupper((unsigned char)line[0]);
    std::lock_guard<std::mutex> g(diag.lock);
    // The collected text keeps whole lines while they fit; later lines are left out.
    size_t have = strlen(diag.errors);
    if (have + line.size() + 1 < sizeof diag.errors) {
        memcpy(diag.errors + have, line.c_str(), line.size());
        diag.errors[have + line.size()] = '\n';
        diag.errors[have + line.size() + 1] = 0;
    }
    log_line_l(line);
    diag_results_set_line(diag.panel, sizeof diag.panel, line.c_str(), 1);
    panel_show_l();
}

}  // namespace

void diag_results_set_line(char *panel, size_t room, const char *text, int end_line)
{
    const char *lf = strrchr(panel, '\n');
    size_t keep = lf ? (size_t)(lf - panel) + 1 : 0;
    std::string line = one_line(text);
    if (end_line)
        line += '\n';
    // A full panel drops its oldest lines, so the newest line is always shown whole.
    std::string all = std::string(panel, keep) + line;
    if (all.size() >= room) {
        size_t cut = all.size() - (room - 1);
        size_t nl = all.find('\n', cut);
        cut = (nl != std::string::npos && nl + 1 < all.size()) ? nl + 1 : cut;
        all.erase(0, cut);
        if (all.size() >= room)
            all.erase(0, all.size() - (room - 1));
    }
    memcpy(panel, all.c_str(), all.size() + 1);
}

void diag_report_testing(const char *, const char *title, const char *detail)
{
    // The title stands without quotes in the "now testing" line.
    std::string line = one_line(std::string("Now testing - ") + (title ? title : "") +
                    (diag.detail && detail && *detail ? std::string(" (") + detail + ")" : std::string()));
    std::lock_guard<std::mutex> g(diag.lock);
    log_line_l(line);
    diag_results_set_line(diag.panel, sizeof diag.panel, line.c_str(), 0);
    panel_show_l();
}

void diag_report_error(const char *, const char *title, const char *detail)
{
    report_error(title, detail, diag.detail);
}

void diag_report_error_detailed(const char *, const char *title, const char *detail)
{
    report_error(title, detail, 1);
}

void diag_report_message(const char *text)
{
    std::string line = one_line(text ? text : "");
    std::lock_guard<std::mutex> g(diag.lock);
    log_line_l(line);
    diag_results_set_line(diag.panel, sizeof diag.panel, line.c_str(), 1);
    panel_show_l();
}

void diag_reports_clear(void)
{
    std::lock_guard<std::mutex> g(diag.lock);
    diag.panel[0] = 0;
    diag.errors[0] = 0;
    panel_show_l();
}

int diag_log_open(const char *path)
{
    char host[1024];
    if (!path || !*path || !w32_path_to_host(path, host, sizeof host))
        return 0;
    FILE *f = fopen(host, "a+");
    if (!f)
        return 0;
    SYSTEMTIME t;
    GetLocalTime(&t);
    char when[64];
    snprintf(when, sizeof when, "%s %s %2u %02u:%02u:%02u %04u", WEEKDAYS[t.wDayOfWeek % 7],
             MONTHS[(t.wMonth + 11) % 12], (unsigned)t.wDay, (unsigned)t.wHour, (unsigned)t.wMinute,
             (unsigned)t.wSecond, (unsigned)t.wYear);
    std::lock_guard<std::mutex> g(diag.lock);
    if (diag.log)
        fclose(diag.log);
    diag.log = f;
    fprintf(f, "** Begin Diagnostics Log on %s\n", when);
    fflush(f);
    return 1;
}

void diag_log_close(void)
{
    std::lock_guard<std::mutex> g(diag.lock);
    if (!diag.log)
        return;
    fputs("** End Diagnostics Log\n\n", diag.log);
    fclose(diag.log);
    diag.log = nullptr;
}

void diag_log_write(const char *text)
{
    std::lock_guard<std::mutex> g(diag.lock);
    log_line_l(text);
}
