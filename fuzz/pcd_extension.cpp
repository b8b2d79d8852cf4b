// The 64Base extension files of a PhotoCD pack, any bytes: a valid 16Base pack (written once by
// the library's own pack device) lies in a folder with its extension beside it, whose info.ic and
// one block file come from the input.  Input: two bytes the length of info.ic, two bytes the
// first row to read, info.ic, then the block file.  The pack opens at 64Base or stays at 16Base;
// rows read at 64Base come back or fail with their numbered error, and nothing reads
// or writes past the files' data or the rows; a row fails or not whatever rows came before it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/image_fuzz.h"
#include "fuzz/w32_fuzz_machine.h"
#include "pfvra/pcd/pcd.h"
#include "pfvra/pri/pri.h"

namespace {

const char *const pack_name = "C:\\cd\\photos\\img0001.pcd";

// A band of one row for the pack device: a flat colour with a gentle ramp.
struct row_band : card_buffer {
    std::vector<u32> px;
};
u32 *row_map(card_buffer *b)
{
    row_band *r = static_cast<row_band *>(b);
    r->data = r->px.data();
    r->map_count = 1;
    return r->data;
}
void row_destroy(card_buffer *b) { delete static_cast<row_band *>(b); }
const card_buffer_ops row_ops = {row_map, row_destroy, nullptr, nullptr};

bool write_host(const char *winpath, const uint8_t *data, size_t size)
{
    char host[4096];
    if (!w32_path_to_host(winpath, host, sizeof host))
        return false;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
    FILE *f = fopen(host, "wb");
    if (!f)
        return false;
    bool ok = !size || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// The 16Base pack of a 150 x 100 mm page at 20.48 pixels a millimetre (3072 x 2048).
bool write_pack(void)
{
    if (!pri_registry_init() || !pcd_device_register())
        return false;
    pri_set_param("image_area_min_x", nullptr, 0);
    pri_set_param("image_area_min_y", nullptr, 0);
    pri_set_param("image_area_max_x", nullptr, 150);
    pri_set_param("image_area_max_y", nullptr, 100);
    pri_set_param("resolution_x", nullptr, 20.48);
    pri_set_param("resolution_y", nullptr, 20.48);
    pri_set_param("render_filename", pack_name, 0);
    device_record *d = pri_open_device("pcd", 1, nullptr);
    if (!d)
        return false;
    bool ok = d->ops->begin_page(d, 1, "1");
    for (i32 y = 0; ok && y < d->height; y++) {
        row_band *b = new row_band{};
        b->ops = &row_ops;
        b->refcount = 1;
        b->px.resize((size_t)d->width);
        for (i32 x = 0; x < d->width; x++)
            b->px[(size_t)x] = 0xFF000000u | (u32)(96 + (x + y) / 64 % 64) * 0x010101u;
        b->size = (u32)(b->px.size() * 4);
        b->data = b->px.data();
        ok = d->ops->put_band(d, (edil_band_buffer *)b);
    }
    int repeat = 0;
    if (ok)
        ok = d->ops->end_page(d, &repeat);
    else
        d->ops->abort_page(d);
    d->ops->destroy(d);
    pri_clear_params();
    return ok;
}

u32 be16(const uint8_t *p) { return (u32)p[0] << 8 | p[1]; }

// One use of a source of the pack at a resolution: opened, begun and prepared.
struct pack_use {
    image_source *src = nullptr;
    image_description d{};
    bool begun = false, ok = false;
};

bool use_open(pack_use &u, double ppmm)
{
    if (!(u.src = image_handler_open(IMAGE_KIND_FILE, pack_name, nullptr, nullptr, 0)))
        return false;
    u.src->ops->info(u.src, &u.d);
    u.d.pixels_per_mm_x = u.d.pixels_per_mm_y = ppmm;
    u.begun = u.src->ops->use_begin(u.src, &u.d);
    u.ok = u.begun && u.src->ops->prepare(u.src, &u.d);
    return true;
}

void use_close(pack_use &u)
{
    if (u.ok)
        u.src->ops->rows_done(u.src);
    if (u.begun)
        u.src->ops->use_end(u.src);
    image_source_release(u.src);
    err_clear();
}

// Whether row y (from column `from`) reads as the first row of a fresh source.
bool row_alone(double ppmm, int32_t y, int32_t from)
{
    pack_use u;
    if (!use_open(u, ppmm))
        return false;
    card_buffer *b = u.ok ? u.src->ops->get_row(u.src, y, from, u.d.width - from, 1) : nullptr;
    card_buffer_drop(b);
    use_close(u);
    return b != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        fuzz_machine();
        image_fuzz_start(pcd_image_register);
        // Each process of a campaign would write the same pack: the first keeps a copy in the
        // run's own folder for the others (fuzz.sh names it; a replay writes the pack itself).
        const char *tmp = getenv("PF_FUZZ_RUN_DIR");
        std::string kept = tmp ? std::string(tmp) + "/pcd_extension_pack.pcd" : "";
        char host[4096];
        std::error_code ec;
        if (!w32_path_to_host(pack_name, host, sizeof host))
            __builtin_trap();
        std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
        if (kept.empty() || !std::filesystem::copy_file(kept, host, ec)) {
            if (!write_pack())
                __builtin_trap();
            if (!kept.empty() &&
                std::filesystem::copy_file(host, kept + ".new", std::filesystem::copy_options::overwrite_existing, ec))
                std::filesystem::rename(kept + ".new", kept, ec);
        }
        err_clear();
        ready = true;
    }
    if (size < 4 || size > (1u << 20))
        return 0;
    u32 info_len = be16(data), first_row = be16(data + 2) % 4096;
    data += 4, size -= 4;
    info_len = info_len < size ? info_len : (u32)size;
    if (!write_host("C:\\cd\\ipe\\img0001\\64base\\info.ic", data, info_len) ||
        !write_host("C:\\cd\\ipe\\img0001\\64base\\blocks.dat", data + info_len, size - info_len))
        __builtin_trap();
    err_clear();
    pack_use u;
    if (!use_open(u, 40))
        __builtin_trap();   // the pack itself is sound: the extension alone never refuses it
    const image_description &d = u.d;
    if (!u.ok && !err_pending())
        __builtin_trap();
    // 64Base when the extension was taken, else 16Base, and nothing in between.
    if (u.ok && !((d.width == 6144 && d.height == 4096) || (d.width == 3072 && d.height == 2048)))
        __builtin_trap();
    err_clear();
    // Rows are read only where the extension was taken: a pack left at 16Base reads its rows as
    // the PhotoCD target reads them, each costing the levels below it and testing nothing here.
    if (u.ok && d.width != 6144) {
        use_close(u);
        return 0;
    }
    int32_t failed_y = -1, failed_from = 0;
    // Three rows (a row at 64Base costs the levels below it): the first, one further in its
    // index window, one in the next window.
    const int32_t steps[] = {0, 7, 300};
    for (int32_t i = 0; u.ok && i < 3; i++) {
        int32_t y = ((int32_t)first_row + steps[i] + d.height) % d.height;
        int32_t from = i % 2 ? (int32_t)(first_row * 3) % d.width : 0;
        card_buffer *b = u.src->ops->get_row(u.src, y, from, d.width - from, 1);
        if (!b && !err_pending())
            __builtin_trap();
        err_clear();
        card_buffer_drop(b);
        if (!b && i > 0 && failed_y < 0)
            failed_y = y, failed_from = from;
    }
    use_close(u);
    // A row that failed after others fails alone too: what was read before never decides.
    if (failed_y >= 0 && row_alone(40, failed_y, failed_from))
        __builtin_trap();
    return 0;
}
