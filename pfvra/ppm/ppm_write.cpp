// The "ppm" file device: "P%d" with the printer channels plus 3 ("P6" for three channels), a
// comment naming the printer colour map, the size and 255, then each row's pixels through the
// printer colour map, channels interleaved.  An output colour map (Lab in) makes the device's own
// colour space; the printer colour map turns the device's three channels into the printer's.
#include <cstdio>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/icc/icc.h"
#include "pfvra/images/filedev.h"
#include "pfvra/ppm/ppm.h"

struct ppm_device : file_device {
    csc_converter *printer;    // device pixels to the printer's channels
    char *printer_name;        // "RGB" without a printer colour map
    i32 channels;
    u8 *row;                   // width x channels bytes
};

// A colour table named by a parameter, or null with the parameter's error (the table loader's
// own reason replaced).
static csc_converter *load_map(const char *parameter, const char *name, int error)
{
    int pending = err_pending();
    csc_converter *c = csc_load_file(name);
    if (!c && !pending && err_replaceable())
        err_issue_ss(error, parameter, name);
    return c;
}

static int ppm_open(file_device *dev)
{
    ppm_device *d = (ppm_device *)dev;
    const char *name = nullptr;
    if (pri_get_param("output_color_map", &name, nullptr) && name) {
        csc_converter *c = load_map("output_color_map", name, PPM_ERR_OUTPUT_MAP);
        if (!c)
            return 0;
        d->rec.render_converter = c;
        d->rec.render_space = 0;
        if (csc_input_space(c) != CSC_LAB)
            return err_issue_ss(PPM_ERR_OUTPUT_MAP_INPUT, "output_color_map", name), 0;
    }
    name = nullptr;
    if (pri_get_param("printer_color_map", &name, nullptr) && name) {
        if (!(d->printer = load_map("printer_color_map", name, PPM_ERR_PRINTER_MAP)))
            return 0;
        if (csc_output_channels(d->printer) < 3)
            return err_issue_ss(PPM_ERR_PRINTER_CHANNELS, "printer_color_map", name), 0;
    } else if (!(d->printer = csc_space_converter(CSC_RGB, CSC_RGB, 0))) {
        return 0;
    }
    d->channels = csc_output_channels(d->printer);
    if (!(d->printer_name = lib_strdup(name ? name : "RGB")))
        return err_no_memory(), 0;
    d->row = (u8 *)lib_calloc_or_fail((u32)d->rec.width, (u32)d->channels);
    return d->row != nullptr;
}

static void ppm_destroy(file_device *dev)
{
    ppm_device *d = (ppm_device *)dev;
    csc_release(d->printer);
    lib_free(d->printer_name);
    lib_free(d->row);
    d->printer = nullptr;
    d->printer_name = nullptr;
    d->row = nullptr;
}

// The header; the map's name goes into a comment line, so its control characters are dropped.
static int ppm_begin(file_device *dev, int)
{
    ppm_device *d = (ppm_device *)dev;
    char name[256];
    u32 n = 0;
    for (const char *p = d->printer_name; *p && n < sizeof name - 1; p++)
        if ((u8)*p >= 0x20 && *p != 0x7F)
            name[n++] = *p;
    name[n] = 0;
    char head[400];
    int len = snprintf(head, sizeof head, "P%d\n#%s\n%d %d\n255\n", d->channels + 3, name, d->rec.width, d->rec.height);
    return filedev_write(d, head, (u32)len);
}

static int ppm_row(file_device *dev, const u8 *px, i32)
{
    ppm_device *d = (ppm_device *)dev;
    u32 w = (u32)d->rec.width, c = (u32)d->channels;
    if (csc_is_identity(d->printer) && c == 3) {
        for (u32 i = 0; i < w; i++)
            memcpy(d->row + 3 * i, px + 4 * i, 3);
    } else {
        const u8 *in[3] = {px, px + 1, px + 2};
        u8 *out[CSC_CHANNELS];
        for (u32 k = 0; k < c; k++)
            out[k] = d->row + k;
        if (!csc_convert(d->printer, (i32)w, in, out, 4, (i32)c))
            return 0;
    }
    return filedev_write(d, d->row, w * c);
}

static const file_writer ppm_writer = {
    "ppm", "pf%s.ppm", PPM_ERR_CREATE, sizeof(ppm_device), CSC_RGB, 0, 0, 0,
    ppm_open, ppm_begin, ppm_row, nullptr, nullptr, ppm_destroy,
};

int ppm_device_register(void) { return filedev_register<ppm_writer>(); }
