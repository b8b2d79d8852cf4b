// The test script runner: a script is lines of at most 255 characters, "#" comments and blank
// lines aside; each other line names a test of the table (in any case) followed by one separator
// and its parameter text.  Lines run in order, each advancing the progress bar, until one fails:
// then the error handler set by "ctrl_onerror EXEC" runs and the script ends.  Also the three
// directives: the error handler, an external command and a pause.
#include "pfadiag/pfadiag.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// Runs a test script in two passes over the same open file. diag_script_count_steps first reads it
// to the end, so an unknown test name or an over-long line refuses the script before a test has
// run; then DIAG_execute_script calls the table's functions line by line. Both passes take their
// lines through read_line and parse_line and so agree on what counts as a test. The passes, the
// directives and the render callback share the global diag: the running flag, the progress
// position and the stored error handler. In a table row the last number is the weight, the bar
// steps a line is given beyond its own one.
const diag_test diag_test_table[DIAG_TESTS] = {
    {"tesk_diag_pcibus", tesk_diag_pcibus, 0},
    {"tesk_diag_eeprom", tesk_diag_eeprom, 0},
    {"tesk_diag_localmem", tesk_diag_localmem, 0},
    {"tesk_diag_configure", tesk_diag_configure, 0},
    {"tesk_diag_genericbus", tesk_diag_genericbus, 0},
    {"tesk_diag_videobus", tesk_diag_videobus, 0},
    {"tesk_diag_txrx", tesk_diag_txrx, 0},
    {"tesk_diag_loop", tesk_diag_loop, 0},
    {"tesk_diag_power_restore", tesk_diag_power_restore, 0},
    {"tesk_diag_power_save", tesk_diag_power_save, 0},
    {"hard_velmrender", DIAG_test_hard_velmrender, 11},
    {"hard_teskbegin", DIAG_test_hard_teskbegin, 0},
    {"hard_teskbegin_noinit", DIAG_test_hard_teskbegin_noinit, 0},
    {"hard_teskend", DIAG_test_hard_teskend, 0},
    {"hard_superseded", DIAG_test_hard_superseded, 0},
    {"soft_findfile", DIAG_test_soft_findfile, 0},
    {"soft_findfilesys", DIAG_test_soft_findfilesys, 0},
    {"soft_findfilewin", DIAG_test_soft_findfilewin, 0},
    {"soft_findregkey", DIAG_test_soft_findregkey, 0},
    {"soft_checkregvalue", DIAG_test_soft_checkregvalue, 0},
    {"zlv_copierbegin", DIAG_test_zlv_copierbegin, 0},
    {"zlv_copierend", DIAG_test_zlv_copierend, 0},
    {"zlv_printpage", DIAG_test_zlv_printpage, 10},
    {"ctrl_onerror", DIAG_test_ctrl_onerror, 0},
    {"ctrl_exec", DIAG_test_ctrl_exec, 0},
    {"ctrl_wait", DIAG_test_ctrl_wait, 0},
};

namespace {

enum { LINE_SKIP = 0, LINE_TEST = 1, LINE_TOO_LONG = -1 };

// One script line: LINE_SKIP for comments and blank lines, LINE_TEST with the test name and the
// parameter text (from the second character after the name, line feed included), or
// LINE_TOO_LONG.  A carriage return before the line feed is dropped, as a text-mode read would.
int parse_line(std::string &line, std::string &name, std::string &param)
{
    // "abc\r\n" becomes "abc\n". A last line that ends in a carriage return without a line feed
    // keeps it, which does no harm to the name because the searches below treat it as a blank.
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n')
        line.erase(line.size() - 2, 1);
    // The line feed is not counted, so 255 characters and a line feed pass and 256 do not. The
    // length is checked before the comment test, so an over-long comment is refused too.
    size_t len = line.size() - (!line.empty() && line.back() == '\n' ? 1 : 0);
    if (len > DIAG_LINE_MAX)
        return LINE_TOO_LONG;
    // A comment needs its "#" in the first column. After a leading blank it is taken as a test
    // name, which the table does not hold.
    if (line.empty() || line[0] == '#')
        return LINE_SKIP;
    size_t p = line.find_first_not_of(" \t\r\n");
    if (p == std::string::npos)
        return LINE_SKIP;
    size_t e = line.find_first_of(" \t\r\n", p);
    if (e == std::string::npos)
        e = line.size();
    name = line.substr(p, e - p);
    // "ctrl_wait 500\n" gives "ctrl_wait" and "500\n", and "ctrl_wait\n" gives an empty parameter.
    // When the name ends the text, e + 1 lies beyond the size and substr would throw, hence the
    // test.
    param = e + 1 <= line.size() ? line.substr(e + 1) : std::string();
    return LINE_TEST;
}

// Reads one line, however long; 0 at the end of the file.
int read_line(FILE *f, std::string &line)
{
    line.clear();
    int c;
    while ((c = fgetc(f)) != EOF) {
        line += (char)c;
        if (c == '\n')
            break;
        // The rest of such a line stays in the file and would come back as a further line, but
        // both callers stop at LINE_TOO_LONG and do not read on.
        if (line.size() > 4096)   // a line this long is refused anyway
            break;
    }
    // A last line without a line feed still counts; the text is empty only when the file ended
    // before its first character.
    return !line.empty();
}

void report_long_line(int number)
{
    char detail[96];
    snprintf(detail, sizeof detail, "line %d is longer than %d characters", number, DIAG_LINE_MAX);
    diag_report_error_detailed("DIAG_execute_script", "Execute Script", detail);
}

void pump(void)
{
    if (diag.pump)
        diag.pump();
}

// The position stops at the range, so a test that reports more steps than its weight cannot push
// the bar past its end.
void progress_step(void)
{
    std::lock_guard<std::mutex> g(diag.lock);
    if (diag.progress_pos < diag.progress_range)
        diag.progress_pos++;
}

}  // namespace

// Returns the row of the name, compared without regard to case, or -1. The failure is reported
// here, so callers add no report of their own.
int DIAG_get_function_index(const char *name)
{
    for (int i = 0; i < DIAG_TESTS; i++)
        if (strcasecmp(diag_test_table[i].name, name) == 0)
            return i;
    std::string detail = std::string("function '") + name + "' not found";
    diag_report_error("DIAG_get_function_index", "Get Script Function", detail.c_str());
    return -1;
}

// Adds weight + 1 for each test line: one zlv_printpage (10) and one ctrl_wait (0) give 11 + 1 =
// 12. Returns -1 once a fault has been reported, and 0 for a script of comments alone.
int diag_script_count_steps(FILE *script)
{
    long at = ftell(script);
    std::string line, name, param;
    int steps = 0, number = 0;
    while (read_line(script, line)) {
        number++;
        int kind = parse_line(line, name, param);
        if (kind == LINE_TOO_LONG) {
            report_long_line(number);
            steps = -1;
            break;
        }
        if (kind == LINE_SKIP)
            continue;
        int i = DIAG_get_function_index(name.c_str());
        if (i < 0) {
            steps = -1;
            break;
        }
        steps += diag_test_table[i].weight + 1;
    }
    // The count has usually run into the end of the file. The flags are cleared and the position
    // put back so that the caller can read the same lines again.
    clearerr(script);
    fseek(script, at, SEEK_SET);
    return steps;
}

// Returns 1 only when each line passed and the file closed without error. The second and third
// parameters are not used.
int DIAG_execute_script(const char *path, const char *, int)
{
    char host[1024];
    FILE *f = nullptr;
    if (w32_path_to_host(path, host, sizeof host))
        f = fopen(host, "rb");
    if (!f) {
        std::string detail = std::string("file '") + path + "' could not be opened";
        diag_report_error("DIAG_execute_script", "Execute Script", detail.c_str());
        return 0;
    }
    // The count has already reported what is wrong, so a negative result needs only the file
    // closed.
    int steps = diag_script_count_steps(f);
    if (steps < 0) {
        fclose(f);
        return 0;
    }
    {
        // Range and position change under one lock, so a reader that takes the same lock does not
        // see the new range with the old position.
        std::lock_guard<std::mutex> g(diag.lock);
        diag.progress_range = steps;
        diag.progress_pos = 0;
    }
    // A handler left by an earlier script must not run for this one.
    diag.onerror_index = -1;
    diag.onerror_param[0] = 0;
    int result = 1, number = 0;
    std::string line, name, param;
    while (read_line(f, line)) {
        number++;
        int kind = parse_line(line, name, param);
        if (kind == LINE_SKIP)
            continue;
        // ok stays 0 for an unknown name, a long line and a stop request alike, so they share the
        // failure path below with a failed test.
        int ok = 0, stopped = 0;
        int i = kind == LINE_TEST ? DIAG_get_function_index(name.c_str()) : -1;
        if (kind == LINE_TOO_LONG)
            report_long_line(number);
        if (i >= 0) {
            // Once running is cleared no further test starts, except that a ctrl_onerror line is
            // still carried out and can set the handler for the line that then stops the script.
            stopped = !diag.running.load() && diag_test_table[i].fn != DIAG_test_ctrl_onerror;
            if (!stopped)
                ok = diag_test_table[i].fn(param.c_str());
        }
        if (!ok) {
            result = 0;
            // The handler gets a copy of its text because it may itself be ctrl_onerror, which
            // rewrites diag.onerror_param while reading its argument. Its result is ignored, as
            // the script has failed already.
            if (diag.onerror_index >= 0) {
                std::string handler_param = diag.onerror_param;
                diag_test_table[diag.onerror_index].fn(handler_param.c_str());
            }
            if (!diag.running.load())
                diag_report_message("Test cancelled");
            break;
        }
        // This is the one step counted for the line itself; the steps of its weight come through
        // diag_progress_step.
        progress_step();
        pump();
    }
    if (fclose(f) != 0) {
        std::string detail = std::string("file '") + path + "' could not be closed";
        diag_report_error("DIAG_execute_script", "Execute Script", detail.c_str());
        result = 0;
    }
    return result;
}

// The library reports a render's progress in percent; every 10 % is one step of the bar.
int diag_progress_step(int percent, const char *)
{
    // A percentage below the last one means that a new render has begun, so counting restarts at
    // 0. From 0, a report of 35 makes three steps and leaves last_progress at 30.
    if (percent < diag.last_progress)
        diag.last_progress = 0;
    while (percent >= diag.last_progress + 10) {
        // The running flag is read after the pump, so a stop set while pumping takes effect before
        // the next step. It is looked at only when a step is due.
        pump();
        if (!diag.running.load())
            return 0;
        progress_step();
        diag.last_progress += 10;
    }
    return 1;
}

// Stores or removes the handler without running it. "EXEC ctrl_exec NORM prog.exe" stores the row
// of ctrl_exec and the text "NORM prog.exe"; "EXIT" removes the handler. A refused directive
// changes nothing, so an earlier handler stays set and runs for this very failure.
int DIAG_test_ctrl_onerror(const char *param)
{
    const char *title = "On Error Script Control";
    const char *p = param + strspn(param, " \t\r\n");
    size_t n = strcspn(p, " \t\r\n");
    if (n == 4 && strncasecmp(p, "EXIT", 4) == 0) {
        diag.onerror_index = -1;
        diag.onerror_param[0] = 0;
        return 1;
    }
    if (n != 4 || strncasecmp(p, "EXEC", 4) != 0) {
        diag_report_error("DIAG_test_ctrl_onerror", title, "onerror requires a directive");
        return 0;
    }
    const char *rest = p + 4;
    const char *t = rest + strspn(rest, " \t\r\n");
    size_t tn = strcspn(t, " \t\r\n");
    if (tn == 0) {
        diag_report_error("DIAG_test_ctrl_onerror", title, "EXEC directive requires a test name.");
        return 0;
    }
    std::string test(t, tn);
    int i = -1;
    // The search is done here because DIAG_get_function_index would add its own "not found" report
    // to the one below.
    for (int k = 0; k < DIAG_TESTS; k++)
        if (strcasecmp(diag_test_table[k].name, test.c_str()) == 0)
            i = k;
    if (i < 0) {
        std::string after = rest + strspn(rest, " \t");
        if (!after.empty() && after.back() == '\n')
            after.pop_back();
        std::string detail = "'" + after + "' is not a valid test name for EXEC directive";
        diag_report_error("DIAG_test_ctrl_onerror", title, detail.c_str());
        return 0;
    }
    // At the end of the text hp already stands on the terminating zero and must not move past it;
    // the stored parameter is then empty.
    const char *hp = t + tn;
    if (*hp)
        hp++;   // one separator
    diag.onerror_index = i;
    snprintf(diag.onerror_param, sizeof diag.onerror_param, "%s", hp);
    return 1;
}

// The command runs as its own process, without a shell: the script's author chooses a program and
// its arguments, nothing else interprets the line.
int DIAG_test_ctrl_exec(const char *param)
{
    const char *title = "Execute DOS Command";
    std::string text = param;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    diag_report_testing("DIAG_test_ctrl_exec", title, text.c_str());
    // "NORM prog.exe /a" splits into "NORM" and "prog.exe /a". The mode must come first and in
    // capitals. Without a space it is empty and refused, so blank + 1 below is a valid position.
    size_t blank = text.find(' ');
    std::string mode = blank == std::string::npos ? std::string() : text.substr(0, blank);
    if (mode != "NORM" && mode != "MIN") {
        diag_report_error("DIAG_test_ctrl_exec", title, "Incorrect parameters");
        return 0;
    }
    std::string command = text.substr(blank + 1);
    diag_log_write(("Command: " + command).c_str());
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = 1;   // the show state below counts
    si.wShowWindow = mode == "NORM" ? 1 : 7;   // shown normally / minimised without activation
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a writable command line, so it gets a copy and command stays intact for
    // the error report.
    std::string line = command;
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &si,
                        &pi)) {
        char why[256] = "";
        FormatMessageA(0x1000 /* from the system */, nullptr, GetLastError(), 0, why, sizeof why, nullptr);
        std::string detail = "The command '" + command + "' could not be executed because: " + why;
        diag_report_error("DIAG_test_ctrl_exec", title, detail.c_str());
        return 0;
    }
    // The code only tells whether the process has ended: a program that exits with 1 still passes
    // the test. Each wait lasts at most 100 ms before the code is read again.
    DWORD code = STILL_ACTIVE;
    int ok;
    while ((ok = GetExitCodeProcess(pi.hProcess, &code)) && code == STILL_ACTIVE)
        WaitForSingleObject(pi.hProcess, 100);
    // Both handles belong to the caller and are closed before ok is judged, so the failure path
    // releases them too.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (!ok) {
        diag_report_error("DIAG_test_ctrl_exec", title, "Could not retrieve process exit code");
        return 0;
    }
    return 1;
}

int DIAG_test_ctrl_wait(const char *param)
{
    const char *title = "Wait";
    diag_report_testing("DIAG_test_ctrl_wait", title, param);
    const char *p = param + strspn(param, " \t");
    char *end;
    errno = 0;
    long ms = strtol(p, &end, 10);
    // end == p means no digits and errno a number too large for long. A negative one is refused
    // because -1 cast to DWORD would make Sleep wait without end. Text after the digits is
    // ignored.
    if (end == p || errno || ms < 0) {
        diag_report_error("DIAG_test_ctrl_wait", title, "An integer parameter is required");
        return 0;
    }
    Sleep((DWORD)ms);
    return 1;
}
