// Packed bitmap blocks as BMP files, read back through netpbm: the tests' independent reading of
// what a native transfer delivered.
#pragma once
#include <string>
#include <vector>

#include "platform/win32/w32_system.h"

// Reads a BMP file through netpbm into 8-bit RGB rows (top row first).
bool read_bmp(const std::string &path, int *w, int *h, std::vector<unsigned char> *rgb);
// Writes a packed bitmap block as a BMP file (file header, then the block); answers its path.
std::string write_bmp(HGLOBAL block);
