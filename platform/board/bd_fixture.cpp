// The board fixture of the machine directory: which boards sit in which slots.
//
//   [machine]   memory_mb=256
//   [slot0]     type=518  memory=16  revision_byte=0x02  bus=0  device=0  copier=5
//
// copier: the model of the simulated copier on a copier board's link (2, 4, 5, 6 or 36), which
// prints its sheets into <machine>/output; copier_protocol=1 makes it speak the first-generation
// protocol.  copier_stop stops a second-generation copier mid-job as a real one stops (tests): 1 a paper jam, 2
// an open door, 3 an empty tray 1, 4 offline (the link drops), 5 silent (nothing answered); it
// arises after copier_stop_at bytes of image data (0: at once) and lasts copier_stop_ms
// milliseconds (0: for good).
//
// Numbers are decimal or 0x-hex.  A value that is not a number, a slot out of 0..9, a type or a
// memory size the card cannot have, a slot named twice, a bus above 255 or a device above 31 makes
// the whole fixture invalid (answer 0, no boards).
#include "platform/board/board.h"
#include "platform/win32/w32_machine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int parse_number(const char *s, long *out)
{
    char *end;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (end == s || errno)
        return 0;
    while (*end == ' ' || *end == '\t' || *end == '\r')
        end++;
    if (*end)
        return 0;
    *out = v;
    return 1;
}

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r\n"), z = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, z - a + 1);
}

bd_config default_board(int slot)
{
    bd_config c{};
    c.type = 518;
    c.memory = 16u << 20;
    c.revision_byte = -1;
    c.bus = 0;
    c.device = slot;
    return c;
}

// Applies key=value to a slot's board; 0 for a bad value.
int apply(bd_config *c, const std::string &key, long v)
{
    if (key == "type")
        c->type = (int)v;
    else if (key == "memory") {
        if (v < 1 || v > 32 || (v & (v - 1)))
            return 0;
        c->memory = (uint32_t)v << 20;
    } else if (key == "revision_byte") {
        if (v < -1 || v > 255)
            return 0;
        c->revision_byte = (int)v;
    } else if (key == "bus") {
        if (v < 0 || v > 255)
            return 0;
        c->bus = (int)v;
    } else if (key == "device") {
        if (v < 0 || v > 31)   // a PCI device number has 5 bits
            return 0;
        c->device = (int)v;
    } else if (key == "copier") {
        if (v != 0 && v != 2 && v != 4 && v != 5 && v != 6 && v != 36)
            return 0;
        c->copier = (int)v;
    } else if (key == "copier_protocol") {
        if (v != 1 && v != 2)
            return 0;
        c->copier_protocol = (int)v;
    } else if (key == "copier_stop") {
        if (v < 0 || v > 5)
            return 0;
        c->copier_stop = (int)v;
    } else if (key == "copier_stop_at") {
        if (v < 0)
            return 0;
        c->copier_stop_at = (int)v;
    } else if (key == "copier_stop_ms") {
        if (v < 0)
            return 0;
        c->copier_stop_ms = (int)v;
    }
    return v >= -1 && v < 65536;
}

// One board per slot; this also bounds the boards to BD_MAX_SLOTS.
int slot_taken(const bd_fixture *fx, int n)
{
    for (int k = 0; k < fx->count; k++)
        if (fx->slot[k] == n)
            return 1;
    return 0;
}

}  // namespace

int bd_fixture_load(bd_fixture *fx)
{
    memset(fx, 0, sizeof *fx);
    fx->memory_mb = 256;
    std::string path = std::string(w32_machine_dir()) + "/board.ini";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        fx->count = 1;
        fx->board[0] = default_board(0);
        return 1;
    }
    int ok = 1, cur = -2;   // -2 none, -1 [machine], else slot index in fx
    char line[512];
    while (ok && fgets(line, sizeof line, f)) {
        std::string s = trim(line);
        if (s.empty() || s[0] == ';' || s[0] == '#')
            continue;
        if (s[0] == '[') {
            long n;
            if (s == "[machine]")
                cur = -1;
            else if (s.size() > 6 && s.compare(0, 5, "[slot") == 0 && s.back() == ']' &&
                     parse_number(s.substr(5, s.size() - 6).c_str(), &n) && n >= 0 && n < BD_MAX_SLOTS &&
                     !slot_taken(fx, (int)n)) {
                cur = fx->count++;
                fx->slot[cur] = (int)n;
                fx->board[cur] = default_board((int)n);
            } else
                ok = 0;
            continue;
        }
        size_t eq = s.find('=');
        long v;
        if (eq == std::string::npos || !parse_number(trim(s.substr(eq + 1)).c_str(), &v)) {
            ok = 0;
            break;
        }
        std::string key = trim(s.substr(0, eq));
        if (cur == -1 && key == "memory_mb" && v > 0 && v <= 1 << 20)
            fx->memory_mb = (uint32_t)v;
        else if (cur >= 0)
            ok = apply(&fx->board[cur], key, v);
        else
            ok = 0;
    }
    fclose(f);
    if (!ok)
        memset(fx, 0, sizeof *fx);
    return ok;
}
