/*
 * Turns packed bitmap blocks into temporary BMP files and decodes image files by piping them
 * through netpbm commands, so that pixels are compared as plain 8-bit RGB whatever the source
 * format.
 */
#include "bmp_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

bool read_bmp(const std::string &path, int *w, int *h, std::vector<unsigned char> *rgb) {
  return read_image("bmptopnm", path, w, h, rgb);
}

bool read_image(const char *reader, const std::string &path, int *w, int *h,
                std::vector<unsigned char> *rgb) {
  std::string cmd = std::string(reader) + " '" + path + "' 2>/dev/null | ppmtoppm 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return false;
  int maxval = 0;
  // The fgetc takes the single whitespace byte after maxval; left in place, it would shift every
  // pixel by one byte.
  bool ok = fscanf(p, "P6 %d %d %d", w, h, &maxval) == 3 && maxval == 255 && fgetc(p) != EOF;
  if (ok) {
    rgb->resize((size_t)*w * (size_t)*h * 3);
    ok = fread(rgb->data(), 1, rgb->size(), p) == rgb->size();
  }
  return pclose(p) == 0 && ok;
}

std::string write_bmp(HGLOBAL block) {
  const unsigned char *p = (const unsigned char *)GlobalLock(block);
  size_t size = GlobalSize(block);
  uint32_t colours = p[32] | p[33] << 8;
  // Pixels follow both headers and a table of 4-byte entries: two colours give 14 + 40 + 8 = 62.
  uint32_t off = 14 + 40 + 4 * colours, total = 14 + (uint32_t)size;
  unsigned char head[14] = {'B', 'M'};
  for (int i = 0; i < 4; i++) {
    head[2 + i] = (unsigned char)(total >> (8 * i));
    head[10 + i] = (unsigned char)(off >> (8 * i));
  }
  char name[] = "/tmp/qscan_nativeXXXXXX";
  int fd = mkstemp(name);
  EXPECT_EQ(write(fd, head, 14), 14);
  EXPECT_EQ(write(fd, p, size), (ssize_t)size);
  close(fd);
  GlobalUnlock(block);
  return name;
}

