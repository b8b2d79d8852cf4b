// The sheets the simulated copiers print, as files a person can open: a TIFF of four separated
// planes (cyan, magenta, yellow, black), one strip per plane, rows packed with PackBits.  A sheet
// is written whole or not at all, like the pages of the file devices.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/board/bd_copier.h"
#include "platform/win32/w32_machine.h"
#include "platform/win32/win32.h"

namespace {

// One row in PackBits: runs of 2 to 128 equal bytes as (1 - n, byte), the rest as (n - 1, bytes).
void pack_row(const uint8_t *p, uint32_t n, std::vector<uint8_t> &out)
{
    uint32_t i = 0;
    while (i < n) {
        uint32_t run = 1;
        while (i + run < n && run < 128 && p[i + run] == p[i])
            run++;
        if (run >= 2) {
            out.push_back((uint8_t)(1 - (int)run));
            out.push_back(p[i]);
            i += run;
            continue;
        }
        uint32_t lit = 1;
        while (i + lit < n && lit < 128 && !(i + lit + 1 < n && p[i + lit] == p[i + lit + 1]))
            lit++;
        out.push_back((uint8_t)(lit - 1));
        out.insert(out.end(), p + i, p + i + lit);
        i += lit;
    }
}

void put16(std::vector<uint8_t> &v, uint32_t x) { v.push_back((uint8_t)x), v.push_back((uint8_t)(x >> 8)); }
void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int k = 0; k < 4; k++)
        v.push_back((uint8_t)(x >> (8 * k)));
}

// The folder of a path committed to the disk, so a name just renamed into it stays.
int sync_folder(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int ok = fsync(fd) == 0 || errno == EINVAL;
    close(fd);
    return ok;
}

// The bytes as the file `path`: written as PATH.part through the machine's file calls (so a
// machine whose disk fills fails here as it would there), committed, renamed onto the name and
// the folder committed.  On a failure neither the name nor the .part is left, and the failure is
// the thread's last error.
int write_whole(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::string part = path + ".part";
    HANDLE h = CreateFileA(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    BOOL ok = TRUE;
    for (size_t at = 0; ok && at < bytes.size();) {
        DWORD n = (DWORD)std::min<size_t>(bytes.size() - at, 1u << 30), put = 0;
        ok = WriteFile(h, bytes.data() + at, n, &put, nullptr) && put == n;
        if (ok)
            at += put;
        else if (GetLastError() == 0)
            SetLastError(ERROR_DISK_FULL);   // a short write: the disk took no more
    }
    ok = ok && FlushFileBuffers(h);
    DWORD e = ok ? 0 : GetLastError();
    ok = CloseHandle(h) && ok;
    if (ok && MoveFileExA(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        if (sync_folder(path))
            return 1;
        e = w32_error_from_errno(errno);
        DeleteFileA(path.c_str());
        return SetLastError(e), 0;
    }
    e = e ? e : GetLastError();
    DeleteFileA(part.c_str());
    return SetLastError(e ? e : ERROR_DISK_FULL), 0;
}

}  // namespace

int bd_copier_write_sheet(const char *path, uint32_t width, uint32_t height, const uint8_t *const planes[4])
{
    if (!width || !height)
        return 0;
    // Header, then the four packed planes, then the directory.
    std::vector<uint8_t> file = {'I', 'I', 42, 0, 0, 0, 0, 0};
    std::vector<uint8_t> blank(width, 0);
    uint32_t offsets[4], counts[4];
    for (int p = 0; p < 4; p++) {
        offsets[p] = (uint32_t)file.size();
        for (uint32_t y = 0; y < height; y++)
            pack_row(planes[p] ? planes[p] + (size_t)y * width : blank.data(), width, file);
        counts[p] = (uint32_t)file.size() - offsets[p];
    }
    while (file.size() % 4)
        file.push_back(0);
    uint32_t arrays = (uint32_t)file.size();
    for (uint32_t o : offsets)
        put32(file, o);
    for (uint32_t c : counts)
        put32(file, c);
    for (int p = 0; p < 4; p++)
        put16(file, 8);   // bits per sample
    uint32_t dir = (uint32_t)file.size();
    memcpy(&file[4], &dir, 4);
    struct entry {
        uint16_t tag, type;
        uint32_t count, value;
    } e[] = {{256, 4, 1, width},       {257, 4, 1, height},       {258, 3, 4, arrays + 32},
             {259, 3, 1, 32773},       {262, 3, 1, 5},            {273, 4, 4, arrays},
             {277, 3, 1, 4},           {278, 4, 1, height},       {279, 4, 4, arrays + 16},
             {284, 3, 1, 2},           {332, 3, 1, 1}};
    put16(file, (uint32_t)(sizeof e / sizeof e[0]));
    for (const entry &x : e) {
        put16(file, x.tag);
        put16(file, x.type);
        put32(file, x.count);
        if (x.type == 3 && x.count == 1)
            put16(file, x.value), put16(file, 0);
        else
            put32(file, x.value);
    }
    put32(file, 0);
    return write_whole(path, file);
}

int bd_copier_colour_planes(int code)
{
    static const int planes[9] = {1, 1, 1, 1, 2, 2, 2, 3, 4};
    return code >= 0 && code <= 8 ? planes[code] : 1;
}

unsigned long bd_copier_next_job(void)
{
    static std::atomic<unsigned long> jobs{0};
    return jobs.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A job's part of its sheets' names: "-job-<process>.<job>-", the process the card's program
// runs in and the job's number among that process's copier jobs.
static std::string sheet_job(unsigned long job)
{
    return "-job-" + std::to_string((long)getpid()) + "." + std::to_string(job) + "-";
}

int bd_copier_file_sheet(const char *dir, const char *prefix, unsigned long job, int sheet_no, int back, int colour,
                         uint32_t width, uint32_t height, const uint8_t *sheet, size_t size)
{
    // The toner planes (bit 0 cyan, 1 magenta, 2 yellow, 3 black) of each colour code; the card
    // sends them as magenta, cyan, yellow, black.
    static const int masks[9] = {4, 2, 1, 8, 6, 5, 3, 7, 15};
    static const int order[4] = {1, 0, 2, 3};
    int mask = colour >= 0 && colour <= 8 ? masks[colour] : 15;
    size_t plane = (size_t)width * height, at = 0;
    std::vector<uint8_t> short_plane;
    const uint8_t *planes[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int channel : order) {
        if (!(mask >> channel & 1))
            continue;
        if (at + plane <= size) {
            planes[channel] = sheet + at;
        } else {   // a sheet that came out with less than its planes: the rest is blank
            short_plane.assign(plane, 0);
            if (at < size)
                memcpy(short_plane.data(), sheet + at, size - at);
            planes[channel] = short_plane.data();
            at += plane;
            break;
        }
        at += plane;
    }
    unsigned long n = w32_machine_serial("copier-sheets");
    std::string path = std::string(dir) + "/" + prefix + "-" + std::to_string(n) + sheet_job(job) + "sheet-" +
                       std::to_string(sheet_no) + (back ? "-back.tif" : "-front.tif");
    return bd_copier_write_sheet(path.c_str(), width, height, planes);
}
