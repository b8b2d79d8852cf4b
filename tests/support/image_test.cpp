#include "tests/support/image_test.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/images.h"
#include "pfvra/pix/pix.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/images/test_buffers.h"

namespace fs = std::filesystem;

std::string image_test_run(const std::string &command, int *status)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = st;
    return out;
}

std::string image_test_python(void)
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::string image_test_folder(const char *name)
{
    static std::map<std::string, std::string> made;
    static struct cleanup {
        ~cleanup()
        {
            std::error_code ec;
            for (auto &m : made)
                fs::remove_all(m.second, ec);
        }
    } at_exit;
    (void)at_exit;
    auto it = made.find(name);
    if (it != made.end())
        return it->second;
    std::string tmpl = (fs::temp_directory_path() / (std::string("pfimg-") + name + "-XXXXXX")).string();
    char *d = mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    return made[name] = tmpl;
}

std::vector<u32> image_test_page(i32 w, i32 h, int kind, u32 seed)
{
    std::mt19937 rng(seed);
    std::vector<u32> px((size_t)w * h);
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            u32 &p = px[(size_t)y * w + x];
            u32 band = (u32)(x / 37 + y) % 3;
            switch (kind) {
            case IMAGE_PAGE_RANDOM:
                p = rng();
                break;
            case IMAGE_PAGE_OPAQUE:
                p = rng() | 0xFF000000u;
                break;
            case IMAGE_PAGE_SMOOTH:
                p = (u32)(x * 255 / w) | (u32)(y * 255 / h) << 8 | (u32)((x * y + x) & 255) << 16 | 0xFF000000u;
                break;
            case IMAGE_PAGE_DOTS:
                p = (x * 7 + y * 3) % 29 == 0 ? 0xFF102030u : 0xFFFFFFFFu;
                break;
            default:
                p = band == 0 ? 0xFF2040E0u : band == 1 ? 0xFFFFFFFFu : 0xFF000000u;
                break;
            }
        }
    return px;
}

const std::string &image_test_fixtures(const char *format)
{
    static std::map<std::string, std::string> made;
    auto it = made.find(format);
    if (it != made.end())
        return it->second;
    std::string dir = image_test_folder(format), script = std::string("tests/pfvra/") + format + "/make_fixtures.py";
    int status;
    image_test_run(image_test_python() + " " + pf_source_path(script.c_str()) + " " + dir, &status);
    EXPECT_EQ(status, 0) << script;
    return made[format] = dir;
}

std::string image_test_read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string image_test_ppm(const std::string &ppm)
{
    // "P6", then width, height and maxval, each after white space, then one white space character.
    size_t at = 2;
    for (int field = 0; field < 3 && at < ppm.size(); field++) {
        while (at < ppm.size() && isspace((u8)ppm[at]))
            at++;
        while (at < ppm.size() && isdigit((u8)ppm[at]))
            at++;
    }
    return ppm.compare(0, 2, "P6") == 0 && at < ppm.size() ? ppm.substr(at + 1) : std::string();
}

std::vector<u8> image_test_reference(const std::vector<std::string> &files, bool high_bytes)
{
    std::string cmd = "convert";
    for (auto &f : files)
        cmd += " '" + f + "'";
    cmd += high_bytes ? " -depth 16 -endian MSB rgba:-" : " -depth 8 rgba:-";
    int status;
    std::string out = image_test_run(cmd + " 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << cmd;
    std::vector<u8> px;
    if (!high_bytes)
        return std::vector<u8>(out.begin(), out.end());
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        px.push_back((u8)out[i]);
    return px;
}

namespace {

u32 write_budget;
const file_ops *inner_ops;
file_ops limited_ops;

u32 limited_write(const void *src, u32 size, u32 count, stream *s)
{
    u32 fit = size ? write_budget / size : count;
    u32 n = inner_ops->write(src, size, fit < count ? fit : count, s);
    write_budget -= n * size;
    return n;
}

stream *limited_open(layer *l, const char *name, const char *mode)
{
    stream *s = layer_pass(l, name, mode);
    if (s) {
        inner_ops = s->ops;
        limited_ops = *s->ops;
        limited_ops.write = limited_write;
        s->ops = &limited_ops;
    }
    return s;
}

const file_ops limit_layer_ops = {limited_open};

}  // namespace

void image_test::limit_writes(u32 bytes)
{
    write_budget = bytes;
    if (!saved_chain) {
        saved_chain = rip.general_chain;
        limit_layer = layer{&limit_layer_ops, saved_chain};
        rip.general_chain = &limit_layer;
    }
}

void image_test::SetUp()
{
    pf_fs_test::SetUp();
    pix_tables_init();
    ASSERT_EQ(csc_render_init(), 1);
    ASSERT_EQ(image_handlers_start(), 1);
    ASSERT_EQ(pri_registry_init(), 1);
    render_space("RGB");
}

void image_test::TearDown()
{
    if (saved_chain)
        rip.general_chain = saved_chain;
    saved_chain = nullptr;
    pri_registry_exit();
    image_handlers_stop();
    csc_render_exit();
    csc_exit();
    pf_fs_test::TearDown();
}

void image_test::render_space(const char *name) { ASSERT_EQ(csc_set_render_space(name, nullptr, nullptr), 1); }

device_record *image_test::open_device(const char *name, i32 w, i32 h, const char *pattern, f64 res)
{
    pri_set_param("image_area_min_x", nullptr, 0);
    pri_set_param("image_area_min_y", nullptr, 0);
    pri_set_param("image_area_max_x", nullptr, w / res);
    pri_set_param("image_area_max_y", nullptr, h / res);
    pri_set_param("resolution_x", nullptr, res);
    pri_set_param("resolution_y", nullptr, res);
    pri_set_param("render_filename", pattern, 0);
    return pri_open_device(name, 1, nullptr);
}

int image_test::write_page(device_record *d, const std::vector<u32> &px, const char *label)
{
    if (!d->ops->begin_page(d, 1, label))
        return 0;
    for (i32 y = 0; y < d->height; y++) {
        std::vector<u32> row(px.begin() + (size_t)y * d->width, px.begin() + (size_t)(y + 1) * d->width);
        if (!d->ops->put_band(d, (edil_band_buffer *)tb::make(row))) {
            d->ops->abort_page(d);
            return 0;
        }
    }
    int repeat = 0;
    return d->ops->end_page(d, &repeat);
}

std::string image_test::file_of(const std::string &bytes)
{
    kept.push_back(bytes);
    return memory_file(kept.back());
}

image_source *image_test::open(const std::string &bytes, const char *extra, int space)
{
    std::string name = file_of(bytes);
    return image_handler_open(IMAGE_KIND_FILE, name.c_str(), extra, nullptr, space);
}

int image_test::each_allocation_failing(int limit, const std::function<int()> &attempt)
{
    for (int n = 1; n <= limit; n++) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << n);
        csc_space_cache_free();
        pool_fail_at(rip.pool, n);
        int ok = attempt();
        bool hit = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!ok) {
            EXPECT_TRUE(hit) << err_code();
            EXPECT_EQ(err_code(), ERR_NO_MEMORY);
        }
        err_clear();
        if (ok && !hit)
            return 1;
    }
    return 0;
}

std::vector<std::string> image_test::property_list(image_source *src)
{
    std::vector<std::string> seen;
    auto visit = [](void *user, const char *name, const char *text, f64 value) {
        std::ostringstream s;
        s << name << "=" << (text ? text : "(none)") << "/" << value;
        ((std::vector<std::string> *)user)->push_back(s.str());
        return 1;
    };
    if (!src->ops->properties(src, visit, &seen))
        seen.push_back("(refused)");
    return seen;
}

std::vector<u8> image_test::rows(image_source *src, bool random)
{
    image_description d{}, request{};
    if (!src->ops->info(src, &d))
        return {};
    request = d;
    request.flags = random ? IMAGE_RANDOM : 0;
    bool ok = src->ops->use_begin(src, &request) && src->ops->prepare(src, &d);
    std::vector<u8> px(ok ? (size_t)d.width * d.height * 4 : 0);
    for (i32 i = 0; ok && i < d.height; i++) {
        i32 y = random ? (i % 2 ? d.height - 1 - i / 2 : i / 2) : i;
        card_buffer *b = src->ops->get_row(src, y, 0, d.width, 1);
        u32 *p = b ? card_buffer_pixels(b) : nullptr;
        if (p)
            memcpy(&px[(size_t)y * d.width * 4], p, (size_t)d.width * 4);
        if (p)
            card_buffer_unpixels(b);
        card_buffer_drop(b);
        ok = p != nullptr;
    }
    src->ops->rows_done(src);
    src->ops->use_end(src);
    return ok ? px : std::vector<u8>{};
}
