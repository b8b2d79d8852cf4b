// Image information, layout and the three transfers.
//
// Native: the page rendered into a packed bitmap (bottom-up rows, blue-green-red), handed to the
// application.  File: the library's file device writes the page.  Memory: the page in strips of
// whole rows, top row first, red-green-blue; a page below the memory threshold is rendered into a
// bitmap the source holds, a larger one into a temporary bitmap file rendered mirrored (rows and
// channels already in transfer order), read front to back.  Every transfer renders on its first
// call, in state 6.
#include <cstdlib>
#include <cstring>

#include "platform/win32/w32_file.h"
#include "qscan/qs_int.h"
#include "qscan/qs_job.h"

namespace {

// The memory transfer under way.
struct mem_xfer {
  bool active;
  bool from_file;
  BYTE *pixels;          // the held bitmap's first row (bitmap path)
  HANDLE file;           // the temporary file (file path)
  char file_name[2048];
  int row_bytes;
  int width, height;
  int done;              // rows handed out
};
mem_xfer mx;

TW_UINT16 fail(TW_UINT16 cc) { return qs.cc = cc, TWRC_FAILURE; }

uint32_t le32(const BYTE *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Units of the layout frame: inches, centimetres or pixels at the current resolution.
float to_units(uint32_t um) {
  switch (cap_units()) {
    case TWUN_CENTIMETERS:
      return (float)um / 10000.0f;
    case TWUN_PIXELS:
      return (float)((double)um * cap_resolution() / 25400.0);
    default:
      return (float)um / 25400.0f;
  }
}

void close_file() {
  if (mx.file && mx.file != INVALID_HANDLE_VALUE)
    CloseHandle(mx.file);
  mx.file = nullptr;
  if (mx.file_name[0])
    DeleteFileA(mx.file_name);
  mx.file_name[0] = 0;
}

bool read_exact(HANDLE h, void *buf, DWORD n) {
  DWORD got = 0;
  return ReadFile(h, buf, n, &got, nullptr) && got == n;
}

// Opens the rendered temporary bitmap and checks that its headers describe the page that was
// asked for; positions the file at the first row.
bool open_bitmap_file() {
  mx.file = CreateFileA(mx.file_name, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (mx.file == INVALID_HANDLE_VALUE)
    return false;
  BYTE head[54];
  if (!read_exact(mx.file, head, sizeof head) || head[0] != 'B' || head[1] != 'M')
    return false;
  uint32_t off = le32(head + 10), size = le32(head + 14);
  int32_t width = (int32_t)le32(head + 18), height = (int32_t)le32(head + 22);
  int bits = head[28] | head[29] << 8;
  if (size < 40 || off < 54 || off > 54 + 4 * 256 + 1024 || width <= 0 || height == 0 ||
      (bits != 1 && bits != 8 && bits != 24))
    return false;
  // The file device sizes the page from millimetres: a pixel either way is the device's rounding.
  if (std::abs(width - qs_job.geo.width) > 1 || std::abs(std::abs(height) - qs_job.geo.height) > 1 ||
      bits != qs_job.geo.depth)
    return false;
  BYTE skip[2048];
  if (off > 54 && !read_exact(mx.file, skip, off - 54))
    return false;
  int row = bits == 1 ? (width + 7) / 8 : bits == 8 ? width : 3 * width;
  mx.row_bytes = (row + 3) & ~3;
  mx.width = width;
  mx.height = std::abs(height);
  return true;
}

void release() {
  close_file();
  if (mx.pixels && qs_job.dib)
    GlobalUnlock(qs_job.dib);
  scan_free_dib();
  mx = mem_xfer{};
}

// First call of a memory transfer: renders the page by the path its size takes.
TW_UINT16 mem_first() {
  release();
  const qs_geometry &g = qs_job.geo;
  if (g.header.biSizeImage < qs_job.memory_threshold) {
    if (!scan_to_memory_dib(0))
      return qs.state = 7, TWRC_CANCEL;
    BYTE *block = (BYTE *)GlobalLock(qs_job.dib);
    if (!block) {
      scan_free_dib();
      return fail(TWCC_OPERATIONERROR);
    }
    mx.pixels = block + 40 + 4 * g.palette_count;
    mx.row_bytes = g.stride;
    mx.width = g.width;
    mx.height = g.height;
  } else {
    char folder[2048];
    DWORD n = GetTempPathA(sizeof folder, folder);
    qs.state = 7;
    if (n == 0 || n >= sizeof folder || !GetTempFileNameA(folder, "SCN", 0, mx.file_name)) {
      mx.file_name[0] = 0;
      return TWRC_CANCEL;
    }
    if (!scan_to_file(1, mx.file_name, TWFF_BMP)) {
      close_file();
      return TWRC_CANCEL;
    }
    if (!open_bitmap_file()) {
      close_file();
      return fail(TWCC_OPERATIONERROR);
    }
    mx.from_file = true;
  }
  mx.active = true;
  mx.done = 0;
  return TWRC_SUCCESS;
}

TW_UINT16 mem_strip(TW_IMAGEMEMXFER *x) {
  TW_UINT32 flags = x->Memory.Flags, length = x->Memory.Length;
  TW_MEMREF mem = x->Memory.TheMem;
  BYTE *dst = nullptr;
  if (flags & TWMF_HANDLE) {
    if (GlobalSize((HGLOBAL)mem) < length)
      return fail(TWCC_BADVALUE);
    dst = (BYTE *)GlobalLock((HGLOBAL)mem);
  } else {
    dst = (BYTE *)mem;
  }
  if (!dst)
    return fail(TWCC_BADVALUE);
  TW_UINT32 rows = length / (TW_UINT32)mx.row_bytes;
  TW_UINT32 left = (TW_UINT32)(mx.height - mx.done);
  if (rows > left)
    rows = left;
  TW_UINT16 rc = TWRC_SUCCESS;
  if (rows == 0 && left > 0) {
    rc = fail(TWCC_BADVALUE);  // not even one row fits: nothing is handed out
  } else {
    size_t bytes = (size_t)rows * (size_t)mx.row_bytes;
    if (mx.from_file) {
      if (!read_exact(mx.file, dst, (DWORD)bytes))
        rc = fail(TWCC_OPERATIONERROR);
    } else {
      memcpy(dst, mx.pixels + (size_t)mx.done * (size_t)mx.row_bytes, bytes);
    }
    if (rc == TWRC_SUCCESS) {
      x->Compression = TWCP_NONE;
      x->BytesPerRow = (TW_UINT32)mx.row_bytes;
      x->Columns = (TW_UINT32)mx.width;
      x->Rows = rows;
      x->XOffset = 0;
      x->YOffset = (TW_UINT32)mx.done;
      x->BytesWritten = (TW_UINT32)bytes;
      mx.done += (int)rows;
    }
  }
  if (flags & TWMF_HANDLE)
    GlobalUnlock((HGLOBAL)mem);
  if (rc != TWRC_SUCCESS) {
    if (qs.cc == TWCC_OPERATIONERROR)
      release();
    return rc;
  }
  if (mx.done >= mx.height) {
    release();
    return TWRC_XFERDONE;
  }
  return TWRC_SUCCESS;
}

}  // namespace

TW_UINT16 xfer_imageinfo(TW_UINT16 msg, void *data) {
  if (msg != MSG_GET)
    return fail(TWCC_BADPROTOCOL);
  if (qs.state != 6)
    return fail(TWCC_SEQERROR);
  TW_IMAGEINFO *info = (TW_IMAGEINFO *)data;
  if (!info)
    return fail(TWCC_BADVALUE);
  const qs_geometry &g = qs_job.geo;
  int depth = cap_bit_depth();
  memset(info, 0, sizeof *info);
  info->XResolution = info->YResolution = fix32_from_float(cap_resolution());
  info->ImageWidth = g.width;
  info->ImageLength = g.height;
  info->SamplesPerPixel = depth >= 24 ? 3 : 1;
  if (depth >= 24)
    for (int i = 0; i < 4; i++)
      info->BitsPerSample[i] = 8;
  else
    info->BitsPerSample[0] = (TW_INT16)depth;
  info->BitsPerPixel = (TW_INT16)depth;
  info->Planar = 0;
  info->PixelType = (TW_INT16)cap_pixel_type();
  info->Compression = TWCP_NONE;
  return TWRC_SUCCESS;
}

TW_UINT16 xfer_imagelayout(TW_UINT16 msg, void *data) {
  if (msg == MSG_SET || msg == MSG_RESET)
    return TWRC_SUCCESS;
  if (msg != MSG_GET && msg != MSG_GETCURRENT && msg != MSG_GETDEFAULT)
    return fail(TWCC_BADPROTOCOL);
  TW_IMAGELAYOUT *l = (TW_IMAGELAYOUT *)data;
  if (!l)
    return fail(TWCC_BADVALUE);
  int i = qs_settings.paper;
  const qs_paper &p = qs_papers[i >= 0 && i < qs_paper_count ? i : 3];
  l->Frame.Left = l->Frame.Top = fix32_from_float(0);
  l->Frame.Right = fix32_from_float(to_units(p.width));
  l->Frame.Bottom = fix32_from_float(to_units(p.height));
  l->DocumentNumber = l->PageNumber = l->FrameNumber = 1;
  return TWRC_SUCCESS;
}

TW_UINT16 xfer_native(TW_UINT16 msg, void *data) {
  if (msg != MSG_GET)
    return fail(TWCC_BADPROTOCOL);
  if (qs.state != 6)
    return fail(TWCC_SEQERROR);
  if (!data)
    return fail(TWCC_BADVALUE);
  release();
  qs.state = 7;
  if (!scan_to_memory_dib(1))
    return TWRC_CANCEL;
  *(TW_HANDLE *)data = qs_job.dib;
  qs_job.dib = nullptr;  // the application owns the block now
  return TWRC_XFERDONE;
}

// A file transfer renders only after the Scan command (state 6), into the name the application
// set; without a name there is nothing to write.
TW_UINT16 xfer_file(TW_UINT16 msg, void *) {
  if (msg != MSG_GET)
    return fail(TWCC_BADPROTOCOL);
  if (qs.state != 6 || !qs.file_name[0])
    return fail(TWCC_SEQERROR);
  release();
  int ok = scan_to_file(0, qs.file_name, qs.file_format);
  qs.cc = TWCC_SUCCESS;
  qs.state = 7;
  return ok ? TWRC_XFERDONE : TWRC_CANCEL;
}

TW_UINT16 xfer_memory(TW_UINT16 msg, void *data) {
  if (msg != MSG_GET)
    return fail(TWCC_BADPROTOCOL);
  TW_IMAGEMEMXFER *x = (TW_IMAGEMEMXFER *)data;
  if (!x)
    return fail(TWCC_BADVALUE);
  if (qs.state == 6) {
    TW_UINT16 rc = mem_first();
    if (rc != TWRC_SUCCESS)
      return rc;
  } else if (!mx.active) {
    return fail(TWCC_SEQERROR);
  }
  qs.state = 7;
  return mem_strip(x);
}

void xfer_release() { release(); }
