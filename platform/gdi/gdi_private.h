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
// Writes the canvas as a binary PPM below the machine directory (folder/name.ppm); 1 or 0.
int gdi_save_canvas(const gdi_dc_tag *dc, const char *folder, const std::string &name);
void gdi_canvas_clear(gdi_dc_tag *dc);
void gdi_keep_printer_log(const gdi_dc_tag *dc);
