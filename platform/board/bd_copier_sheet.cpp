// The sheets the simulated copiers print, as files a person can open: a TIFF of four separated
// planes (cyan, magenta, yellow, black), one strip per plane, rows packed with PackBits.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/board/bd_copier.h"

#include <string>

#include "platform/win32/w32_machine.h"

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
    FILE *f = fopen(path, "wb");
    if (!f)
        return 0;
    int ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    return fclose(f) == 0 && ok;
}

int bd_copier_colour_planes(int code)
{
    static const int planes[9] = {1, 1, 1, 1, 2, 2, 2, 3, 4};
    return code >= 0 && code <= 8 ? planes[code] : 1;
}

int bd_copier_file_sheet(const char *dir, const char *prefix, int colour, uint32_t width, uint32_t height,
                         const uint8_t *sheet, size_t size)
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
    std::string path = std::string(dir) + "/" + prefix + "-" + std::to_string(n) + ".tif";
    return bd_copier_write_sheet(path.c_str(), width, height, planes);
}
