// The sheets the simulated copiers print, as files a person can open: a TIFF of four separated
// planes (cyan, magenta, yellow, black), one strip per plane, rows packed with PackBits.  A sheet
// is written whole or not at all, like the pages of the file devices.
#include <fcntl.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The words of equal_pairs' bits for a row of n bytes, with the two clear words that the
// packer's look-ahead may read past its end.
size_t pair_words(uint32_t n) { return (size_t)n / 64 + 3; }

// Bit k of the words at eq (k below n - 1): p[k] equals p[k + 1]; the bits after are clear.
void equal_pairs(const uint8_t *p, uint32_t n, uint64_t *eq)
{
    memset(eq, 0, pair_words(n) * sizeof *eq);
    uint32_t k = 0;
#if defined(__SSE2__)
    for (; k + 65 <= n; k += 64) {
        uint64_t m = 0;
        for (int q = 0; q < 4; q++) {
            __m128i a = _mm_loadu_si128((const __m128i *)(p + k + 16 * q)),
                    b = _mm_loadu_si128((const __m128i *)(p + k + 16 * q + 1));
            m |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) << (16 * q);
        }
        eq[k / 64] = m;
    }
#endif
    for (; k + 1 < n; k++)
        eq[k / 64] |= (uint64_t)(p[k] == p[k + 1]) << (k % 64);
}

// The 64 bits of eq from bit `at` on.
inline uint64_t pair_bits(const uint64_t *eq, uint32_t at)
{
    uint32_t w = at / 64, s = at % 64;
    return s ? eq[w] >> s | eq[w + 1] << (64 - s) : eq[w];
}

// The most bytes a row of n bytes packs into: a literal ends before two equal bytes, so one of a
// single byte is followed by a run or ends the row: at worst 4 bytes for every 3, and 2 for the
// last byte.
size_t packed_room(uint32_t n) { return (size_t)n + n / 2 + 2; }

// One row in PackBits at out (room for packed_room(n) bytes): runs of 2 to 128 equal bytes as
// (1 - n, byte), the rest as (n - 1, bytes): a literal ends before two equal bytes.  The bytes
// written.  Packets are found from the row's equal neighbours (eq, of equal_pairs): a run is
// the byte and the set bits that follow from its own on, a literal ends at the next set bit.
size_t pack_row(const uint8_t *p, uint32_t n, uint8_t *out, const uint64_t *eq)
{
    uint8_t *o = out;
    uint32_t i = 0;
    while (i < n) {
        uint32_t cap = std::min<uint32_t>(128, n - i);
        uint64_t b = pair_bits(eq, i);
        if (b & 1) {
            uint32_t ones = b == ~0ull ? 64 : (uint32_t)__builtin_ctzll(~b);
            if (ones == 64) {
                uint64_t c = pair_bits(eq, i + 64);
                ones += c == ~0ull ? 64 : (uint32_t)__builtin_ctzll(~c);
            }
            uint32_t run = std::min(cap, ones + 1);
            *o++ = (uint8_t)(1 - (int)run);
            *o++ = p[i];
            i += run;
            continue;
        }
        uint64_t m = b & ~1ull;
        uint32_t lit;
        if (m) {
            lit = (uint32_t)__builtin_ctzll(m);
        } else {
            uint64_t c = pair_bits(eq, i + 64);
            lit = c ? 64 + (uint32_t)__builtin_ctzll(c) : 128;
        }
        lit = std::min(cap, lit);
        *o++ = (uint8_t)(lit - 1);
        memcpy(o, p + i, lit);
        o += lit;
        i += lit;
    }
    return (size_t)(o - out);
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

// A file written whole or not at all: its bytes go to PATH.part through the machine's file calls
// (so a machine whose disk fills fails here as it would there), which is committed, renamed onto
// the name and the folder committed.  On a failure neither the name nor the .part is left, and
// the failure is the thread's last error.
struct part_file {
    std::string path, part;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = 0;   // the first failure
};

int part_open(part_file &f, const std::string &path)
{
    f.path = path, f.part = path + ".part";
    f.h = CreateFileA(f.part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE)
        f.error = GetLastError() ? GetLastError() : ERROR_DISK_FULL;
    return f.h != INVALID_HANDLE_VALUE;
}

// n bytes at the file's position (at `at` first when at is not -1).
int part_write(part_file &f, const uint8_t *p, size_t n, int64_t at = -1)
{
    if (f.error)
        return 0;
    if (at >= 0) {
        LONG high = (LONG)(at >> 32);
        if (SetFilePointer(f.h, (LONG)(uint32_t)at, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
            GetLastError() != ERROR_SUCCESS)
            return f.error = GetLastError(), 0;
    }
    for (size_t done = 0; done < n;) {
        DWORD k = (DWORD)std::min<size_t>(n - done, 1u << 30), put = 0;
        if (!WriteFile(f.h, p + done, k, &put, nullptr) || put != k) {
            f.error = GetLastError() ? GetLastError() : ERROR_DISK_FULL;   // a short write: the disk took no more
            return 0;
        }
        done += put;
    }
    return 1;
}

// Committed under its name (1), or gone with the failure as the last error (0).
int part_close(part_file &f)
{
    if (f.h == INVALID_HANDLE_VALUE)
        return SetLastError(f.error), 0;
    BOOL ok = !f.error && FlushFileBuffers(f.h);
    DWORD e = f.error ? f.error : ok ? 0 : GetLastError();
    ok = CloseHandle(f.h) && ok;
    f.h = INVALID_HANDLE_VALUE;
    if (ok && MoveFileExA(f.part.c_str(), f.path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        if (sync_folder(f.path))
            return 1;
        e = w32_error_from_errno(errno);
        DeleteFileA(f.path.c_str());
        return SetLastError(e), 0;
    }
    e = e ? e : GetLastError();
    DeleteFileA(f.part.c_str());
    return SetLastError(e ? e : ERROR_DISK_FULL), 0;
}

// Packed rows gather here and go to the file in pieces of about this many bytes.
const size_t SHEET_PIECE = 1u << 20;

struct plane_rows {
    const uint8_t *const *planes;
    uint32_t width;
};

const uint8_t *plane_row(void *ctx, int plane, uint32_t y, uint8_t *)
{
    const plane_rows *r = (const plane_rows *)ctx;
    return r->planes[plane] ? r->planes[plane] + (size_t)y * r->width : nullptr;
}

}  // namespace

int bd_copier_write_sheet(const char *path, uint32_t width, uint32_t height, const uint8_t *const planes[4])
{
    plane_rows r{planes, width};
    return bd_copier_write_sheet_rows(path, width, height, plane_row, &r);
}

int bd_copier_write_sheet_rows(const char *path, uint32_t width, uint32_t height, bd_sheet_row_fn row, void *ctx)
{
    if (!width || !height)
        return 0;
    // Header, then the four packed planes, then the directory.  The planes are packed into the
    // file piece by piece, past the header, which goes in last, when the directory's place is known.
    part_file f;
    if (!part_open(f, path))
        return part_close(f);
    std::vector<uint8_t> blank(width, 0), scratch(width), piece((size_t)SHEET_PIECE + packed_room(width));
    std::vector<uint64_t> eq(pair_words(width)), blank_eq(pair_words(width));
    equal_pairs(blank.data(), width, blank_eq.data());
    uint32_t offsets[4], counts[4];
    uint64_t size = 8;   // the file's bytes so far
    size_t fill = 0;
    int ok = part_write(f, nullptr, 0, 8);
    for (int p = 0; ok && p < 4; p++) {
        offsets[p] = (uint32_t)size;
        for (uint32_t y = 0; ok && y < height; y++) {
            const uint8_t *px = row(ctx, p, y, scratch.data());
            if (px)
                equal_pairs(px, width, eq.data());
            size_t n = pack_row(px ? px : blank.data(), width, piece.data() + fill, px ? eq.data() : blank_eq.data());
            fill += n, size += n;
            if (fill >= SHEET_PIECE) {
                ok = part_write(f, piece.data(), fill);
                fill = 0;
            }
        }
        counts[p] = (uint32_t)size - offsets[p];
    }
    if (!ok)
        return part_close(f);
    std::vector<uint8_t> tail(piece.begin(), piece.begin() + (ptrdiff_t)fill);
    while ((size + tail.size() - fill) % 4)
        tail.push_back(0);
    uint32_t arrays = (uint32_t)(size + tail.size() - fill);
    for (uint32_t o : offsets)
        put32(tail, o);
    for (uint32_t c : counts)
        put32(tail, c);
    for (int p = 0; p < 4; p++)
        put16(tail, 8);   // bits per sample
    uint32_t dir = (uint32_t)(size + tail.size() - fill);
    struct entry {
        uint16_t tag, type;
        uint32_t count, value;
    } e[] = {{256, 4, 1, width},       {257, 4, 1, height},       {258, 3, 4, arrays + 32},
             {259, 3, 1, 32773},       {262, 3, 1, 5},            {273, 4, 4, arrays},
             {277, 3, 1, 4},           {278, 4, 1, height},       {279, 4, 4, arrays + 16},
             {284, 3, 1, 2},           {332, 3, 1, 1}};
    put16(tail, (uint32_t)(sizeof e / sizeof e[0]));
    for (const entry &x : e) {
        put16(tail, x.tag);
        put16(tail, x.type);
        put32(tail, x.count);
        if (x.type == 3 && x.count == 1)
            put16(tail, x.value), put16(tail, 0);
        else
            put32(tail, x.value);
    }
    put32(tail, 0);
    uint8_t head[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    memcpy(head + 4, &dir, 4);
    if (part_write(f, tail.data(), tail.size()))
        part_write(f, head, sizeof head, 0);
    return part_close(f);
}

size_t bd_copier_pack_row(const uint8_t *row, uint32_t n, uint8_t *out)
{
    std::vector<uint64_t> eq(pair_words(n));
    equal_pairs(row, n, eq.data());
    return pack_row(row, n, out, eq.data());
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

namespace {

// A job's part of its sheets' names: "-job-<process>.<job>-", the process the card's program
// runs in and the job's number among that process's copier jobs.
std::string sheet_job(unsigned long job)
{
    return "-job-" + std::to_string((long)getpid()) + "." + std::to_string(job) + "-";
}

// The rows of a sheet side as the card sent it: planes one after another in the card's order;
// the first plane that came short is blank past its end, and the ones after it blank.
struct sent_sheet {
    bd_sheet_bytes_fn bytes;
    void *ctx;
    uint64_t size, plane;
    uint64_t start[4];   // each toner plane's place in what was sent (~0: blank)
    uint32_t width;
};

const uint8_t *sent_row(void *ctx, int plane, uint32_t y, uint8_t *scratch)
{
    const sent_sheet *s = (const sent_sheet *)ctx;
    if (s->start[plane] == ~0ull)
        return nullptr;
    uint64_t at = s->start[plane] + (uint64_t)y * s->width;
    if (at + s->width <= s->size)
        return s->bytes(s->ctx, at, s->width, scratch);
    size_t have = at < s->size ? (size_t)(s->size - at) : 0;
    if (have)
        memcpy(scratch, s->bytes(s->ctx, at, have, scratch), have);
    memset(scratch + have, 0, s->width - have);
    return scratch;
}

const uint8_t *buffer_bytes(void *ctx, uint64_t at, size_t, uint8_t *) { return (const uint8_t *)ctx + at; }

}  // namespace

int bd_copier_file_sheet(const char *dir, const char *prefix, unsigned long job, int sheet_no, int back, int colour,
                         uint32_t width, uint32_t height, const uint8_t *sheet, size_t size)
{
    return bd_copier_file_sheet_from(dir, prefix, job, sheet_no, back, colour, width, height, size, buffer_bytes,
                                     (void *)sheet);
}

int bd_copier_file_sheet_from(const char *dir, const char *prefix, unsigned long job, int sheet_no, int back,
                              int colour, uint32_t width, uint32_t height, uint64_t size, bd_sheet_bytes_fn bytes,
                              void *ctx)
{
    // The toner planes (bit 0 cyan, 1 magenta, 2 yellow, 3 black) of each colour code; the card
    // sends them as magenta, cyan, yellow, black.
    static const int masks[9] = {4, 2, 1, 8, 6, 5, 3, 7, 15};
    static const int order[4] = {1, 0, 2, 3};
    int mask = colour >= 0 && colour <= 8 ? masks[colour] : 15;
    sent_sheet s{bytes, ctx, size, (uint64_t)width * height, {~0ull, ~0ull, ~0ull, ~0ull}, width};
    uint64_t at = 0;
    for (int channel : order) {
        if (!(mask >> channel & 1))
            continue;
        s.start[channel] = at;
        at += s.plane;
        if (at > size)   // a sheet that came out with less than its planes: the rest is blank
            break;
    }
    unsigned long n = w32_machine_serial("copier-sheets");
    std::string path = std::string(dir) + "/" + prefix + "-" + std::to_string(n) + sheet_job(job) + "sheet-" +
                       std::to_string(sheet_no) + (back ? "-back.tif" : "-front.tif");
    return bd_copier_write_sheet_rows(path.c_str(), width, height, sent_row, &s);
}
