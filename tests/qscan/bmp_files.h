// Packed bitmap blocks as BMP files, and image files, read back through netpbm: the tests'
// independent reading of what a transfer delivered.
#pragma once
#include <string>
#include <vector>

#include "platform/win32/w32_system.h"

// Reads a BMP file through netpbm into 8-bit RGB rows (top row first).
bool read_bmp(const std::string &path, int *w, int *h, std::vector<unsigned char> *rgb);
// The same through another netpbm reader ("tifftopnm", "pngtopnm").
bool read_image(const char *reader, const std::string &path, int *w, int *h,
                std::vector<unsigned char> *rgb);
// Writes a packed bitmap block as a BMP file (file header, then the block); answers its path.
std::string write_bmp(HGLOBAL block);
