// Inside the GDI stand-in: the context record shared by the window and printer halves.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"

struct gdi_palette_tag {
    std::vector<PALETTEENTRY> entries;
};

struct gdi_dc_tag {
    bool printer = false;
    std::string name;            // window name, or the printer's device name
    int width = 0, height = 0;   // the canvas
    std::vector<BYTE> canvas;    // RGB, top row first
    gdi_window_caps window = {};
    gdi_printer printer_caps = {};
    std::vector<RECT> bands;     // the printer's band script
    int band_next = 0;
    bool in_doc = false, in_page = false;
    int job = 0, page = 0;
    HPALETTE palette = nullptr;
    DEVMODEA mode = {};
    gdi_log log = {};
};

std::mutex &gdi_lock();
// Writes the canvas as a binary PPM below the machine directory (folder/name.ppm), whole or not
// at all: 1, or 0 with the last error set.
int gdi_save_canvas(const gdi_dc_tag *dc, const char *folder, const std::string &name);
void gdi_canvas_clear(gdi_dc_tag *dc);
void gdi_keep_printer_log(const gdi_dc_tag *dc);

// Deletes a bitmap or brush of the stand-in: 1, or 0 when the object is not one.
int gdi_delete_image(HGDIOBJ object);

// Pixels of a device-independent bitmap as RGB: rows counted from the top.
struct dib_reader {
    const BYTE *bits;
    int width, height, bpp;
    bool bottom_up;
    size_t stride;
    const RGBQUAD *table;
    int table_size;
    DWORD masks[3];

    void pixel(int x, int row, BYTE rgb[3]) const
    {
        const BYTE *r = bits + stride * (size_t)(bottom_up ? height - 1 - row : row);
        switch (bpp) {
        case 24:
            rgb[0] = r[3 * x + 2], rgb[1] = r[3 * x + 1], rgb[2] = r[3 * x];
            return;
        case 16: {
            unsigned v = r[2 * x] | r[2 * x + 1] << 8;
            for (int k = 0; k < 3; k++) {
                DWORD m = masks[k];
                if (!m) {
                    rgb[k] = 0;
                    continue;
                }
                int shift = __builtin_ctz(m), width = __builtin_popcount(m);
                unsigned c = (v & m) >> shift, top = (1u << width) - 1;
                rgb[k] = (BYTE)((c * 255 + top / 2) / top);
            }
            return;
        }
        default: {
            int index;
            if (bpp == 8)
                index = r[x];
            else if (bpp == 4)
                index = (r[x / 2] >> (x % 2 ? 0 : 4)) & 15;
            else
                index = (r[x / 8] >> (7 - x % 8)) & 1;
            if (index < table_size)
                rgb[0] = table[index].rgbRed, rgb[1] = table[index].rgbGreen, rgb[2] = table[index].rgbBlue;
            else
                rgb[0] = rgb[1] = rgb[2] = 0;
        }
        }
    }
};

