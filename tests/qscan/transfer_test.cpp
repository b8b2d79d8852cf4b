// Image information, layout and the native, memory and file transfers.  The packed bitmaps and
// files are read back with netpbm (bmptopnm) and compared with the double's test image.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32/w32_file.h"
#include "platform/win32/w32_machine.h"
#include "qscan/qs_int.h"
#include "qscan/qs_job.h"

#include "bmp_files.h"
#include "qscan_rig.h"

namespace {

// Compares RGB rows (top row first) with the test image.
void expect_image(int depth, int w, int h, const std::vector<unsigned char> &rgb) {
  // Counts wrong samples. The row and column loops stop once it reaches 5, and the test inside the
  // channel loop, which does not check it, keeps a pixel with several wrong channels from
  // reporting a sixth failure.
  int bad = 0;
  for (int y = 0; y < h && bad < 5; y++)
    for (int x = 0; x < w && bad < 5; x++)
      for (int c = 0; c < 3; c++) {
        // Below 24 bits the image has one sample a pixel, and the reader has spread it over red,
        // green and blue, so all three are held against channel 0.
        int want = lib_double::sample(depth, x, y, depth == 24 ? c : 0);
        int got = rgb[((size_t)y * w + x) * 3 + c];
        if (got != want && bad++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << got
                        << " not " << want;
      }
}

// The test image's row y as a memory transfer hands it out (RGB, bits most significant first).
std::vector<unsigned char> memory_row(int depth, int w, int stride, int y) {
  // Starts from zero because the 1-bit branch only sets bits; the padding up to the stride stays
  // zero too.
  std::vector<unsigned char> row((size_t)stride, 0);
  for (int x = 0; x < w; x++) {
    // Eight pixels share a byte, the leftmost in the top bit: x = 10 goes to byte 1 with mask 0x80
    // >> 2 = 0x20.
    if (depth == 1) {
      if (lib_double::sample(1, x, y, 0))
        row[x / 8] |= (unsigned char)(0x80 >> (x & 7));
    } else {
      // Bytes a pixel: 1 for grey, 3 for colour, so colour pixel x = 5 fills bytes 15 to 17.
      int n = depth / 8;
      for (int c = 0; c < n; c++)
        row[(size_t)x * n + c] = (unsigned char)lib_double::sample(depth, x, y, c);
    }
  }
  return row;
}

// The native transfer of each colour mode: a block that netpbm opens as the test image.
TEST(QscanTransfer, NativeBitmapOfEachMode) {
  // Strides are rows of 93 pixels rounded up to 4 bytes: 93 bits need 12 bytes, 93 bytes become
  // 96, and 279 become 280.
  struct mode {
    int index, depth, stride;
  } modes[] = {{0, 1, 12}, {1, 8, 96}, {2, 24, 280}};
  for (const mode &m : modes) {
    SCOPED_TRACE(m.depth);
    qscan_app a;
    // 1.30 inches at 72 dpi is 93.6 pixels, of which only the whole ones count. The odd width
    // makes each depth need padding, so a wrong stride shows up.
    a.scan(m.index, 0, "1.30", "1.00");  // 93 x 72 pixels at 72 dpi
    TW_HANDLE h = nullptr;
    ASSERT_EQ(a.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_XFERDONE);
    EXPECT_EQ(qs_state(), 7);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qs_job.dib, nullptr) << "the application owns the block";
    const BITMAPINFOHEADER *bih = (const BITMAPINFOHEADER *)GlobalLock(h);
    EXPECT_EQ(bih->biSize, 40u);
    EXPECT_EQ(bih->biWidth, 93);
    EXPECT_EQ(bih->biHeight, 72);
    EXPECT_EQ(bih->biSizeImage, (DWORD)(m.stride * 72));
    GlobalUnlock(h);
    std::string path = write_bmp(h);
    int w = 0, hh = 0;
    std::vector<unsigned char> rgb;
    ASSERT_TRUE(read_bmp(path, &w, &hh, &rgb));
    unlink(path.c_str());
    EXPECT_EQ(w, 93);
    EXPECT_EQ(hh, 72);
    expect_image(m.depth, w, hh, rgb);
    // A second transfer renders a new block and leaves the first alone.
    TW_PENDINGXFERS px{};
    // Ending the transfer takes the source from state 7 back to 6, from where the same page can be
    // asked for again.
    ASSERT_EQ(a.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &px), TWRC_SUCCESS);
    TW_HANDLE h2 = nullptr;
    ASSERT_EQ(a.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h2), TWRC_XFERDONE);
    // The first block is still allocated at this point, so a different handle means a block of its
    // own; both are the application's to free.
    EXPECT_NE(h2, h);
    EXPECT_EQ(GlobalSize(h), GlobalSize(h2));
    GlobalFree(h);
    GlobalFree(h2);
  }
}

// Strips of a memory transfer, from the held bitmap and through the temporary bitmap file.
TEST(QscanTransfer, MemoryStrips) {
  // No buffer is a whole number of rows: 2900 bytes hold 10 rows of 280, 1000 hold 10 of 96 and
  // 100 hold 8 of 12. With 10 rows a call the 72 rows end in a short strip of 2; with 8 they come
  // out even after 9 calls.
  struct strip_case {
    const char *what;
    int mode, depth, stride;
    bool through_file;
    TW_UINT32 buffer;
    bool handle;
  } cases[] = {
      {"colour, bitmap, pointer", 2, 24, 280, false, 2900, false},
      {"grey, bitmap, handle", 1, 8, 96, false, 1000, true},
      {"black and white, bitmap", 0, 1, 12, false, 100, false},
      {"colour, at the threshold: file", 2, 24, 280, true, 2900, true},
  };
  for (const strip_case &c : cases) {
    SCOPED_TRACE(c.what);
    qscan_app a;
    a.scan(c.mode, 0, "1.30", "1.00");
    // A page whose size equals the threshold already goes through the file, so the page's own size
    // is the smallest case that does; 1 << 40 keeps the others in memory. This has to follow the
    // scan, which sets a threshold itself.
    qs_job.memory_threshold = c.through_file ? qs_job.geo.header.biSizeImage : (size_t)1 << 40;
    std::vector<unsigned char> buf(c.buffer);
    HGLOBAL hb = c.handle ? GlobalAlloc(GMEM_MOVEABLE, c.buffer) : nullptr;
    TW_UINT32 per = c.buffer / (TW_UINT32)c.stride, y = 0;
    TW_UINT16 rc = TWRC_SUCCESS;
    int calls = 0;
    // The count of 100 only stops a transfer that never finishes; the longest case here needs 9
    // calls.
    while (rc == TWRC_SUCCESS && calls++ < 100) {
      TW_IMAGEMEMXFER x{};
      x.Memory.Flags = c.handle ? TWMF_HANDLE | TWMF_APPOWNS : TWMF_POINTER | TWMF_APPOWNS;
      x.Memory.Length = c.buffer;
      // TheMem carries the handle itself or a plain address, and the flags above tell the source
      // which; the handle is not locked while the source fills the block.
      x.Memory.TheMem = c.handle ? (TW_MEMREF)hb : buf.data();
      rc = a.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
      ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) << rc;
      EXPECT_EQ(qs_state(), 7);
      TW_UINT32 rows = x.Rows, yoff = x.YOffset;
      EXPECT_EQ((TW_UINT32)x.BytesPerRow, (TW_UINT32)c.stride);
      EXPECT_EQ((TW_UINT32)x.Columns, 93u);
      EXPECT_EQ(yoff, y);
      // A strip is as many whole rows as fit, or what is left: with 10 rows a call, the one
      // starting at row 70 has 2.
      EXPECT_EQ(rows, std::min(per, 72 - y));
      EXPECT_EQ((TW_UINT32)x.BytesWritten, rows * (TW_UINT32)c.stride);
      const unsigned char *got = c.handle ? (const unsigned char *)GlobalLock(hb) : buf.data();
      for (TW_UINT32 r = 0; r < rows; r++) {
        std::vector<unsigned char> want = memory_row(c.depth, 93, c.stride, (int)(y + r));
        // Only pixel bytes are compared, so a colour row is checked for 279 of its 280 bytes and
        // the padding may hold anything.
        EXPECT_EQ(memcmp(got + (size_t)r * c.stride, want.data(), 93 * (size_t)c.depth / 8), 0)
            << "row " << y + r;
      }
      if (c.handle)
        GlobalUnlock(hb);
      y += rows;
    }
    EXPECT_EQ(rc, TWRC_XFERDONE);
    EXPECT_EQ(y, 72u);
    // The double logs the calls made to the library; a bitmap device is opened just once for the
    // whole transfer by file, however many strips it takes, and not at all in memory.
    EXPECT_EQ(a.lib.calls_of("device bmp").size(), c.through_file ? 1u : 0u);
    // No transfer is under way any more, and the temporary file is gone.
    TW_IMAGEMEMXFER more{};
    // Asked again before the application has ended the transfer: the source must refuse with a
    // sequence error and not start the page over.
    more.Memory = TW_MEMORY{TWMF_POINTER, c.buffer, buf.data()};
    EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &more), TWRC_FAILURE);
    EXPECT_EQ(a.status(), TWCC_SEQERROR);
    char tmp[4096];
    // The source works with the machine's paths, so its temporary folder has to be turned into a
    // host path before it can be listed.
    ASSERT_TRUE(w32_path_to_host("C:\\TEMP", tmp, sizeof tmp));
    if (DIR *d = opendir(tmp)) {
      while (dirent *e = readdir(d))
        EXPECT_NE(strncmp(e->d_name, "SCN", 3), 0) << e->d_name;
      closedir(d);
    }
    if (hb)
      GlobalFree(hb);
  }
}

// 1000 rows of 4000 bytes into a 65535-byte buffer: 16 rows a call, the 63rd call the last 8.
TEST(QscanTransfer, StripCountOfALargeImage) {
  qscan_app a;
  a.scan(2, 0, "1.00", "1.00");
  // Replaces the scanned page's geometry with a larger one: 1333 colour pixels take 3999 bytes,
  // padded to 4000. The resolution is 72 dpi given in dots a millimetre (72 / 25.4). Only the
  // strips' places are checked here, not their pixels.
  scan_image_geometry(1333, 1000, 72 * 0.03937007874015748, 24);
  qs_job.memory_threshold = (size_t)1 << 40;
  std::vector<unsigned char> buf(65535);
  std::vector<TW_UINT32> offsets;
  TW_UINT16 rc = TWRC_SUCCESS;
  TW_UINT32 last = 0;
  while (rc == TWRC_SUCCESS && offsets.size() < 100) {
    TW_IMAGEMEMXFER x{};
    x.Memory = TW_MEMORY{TWMF_POINTER, 65535, buf.data()};
    rc = a.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
    offsets.push_back((TW_UINT32)x.YOffset);
    last = x.Rows;
  }
  EXPECT_EQ(rc, TWRC_XFERDONE);
  // The final 8 rows arrive together with TWRC_XFERDONE; a separate empty call to finish would
  // make this 64.
  ASSERT_EQ(offsets.size(), 63u);
  EXPECT_EQ(offsets[1], 16u);
  EXPECT_EQ(offsets[62], 992u);
  EXPECT_EQ(last, 8u);
}

// A row takes 280 bytes, so no whole row fits into 100 and the source reports a bad value instead
// of handing out part of one.
TEST(QscanTransfer, BufferSmallerThanARow) {
  qscan_app a;
  a.scan(2, 0, "1.30", "1.00");
  qs_job.memory_threshold = (size_t)1 << 40;
  std::vector<unsigned char> buf(100);
  TW_IMAGEMEMXFER x{};
  x.Memory = TW_MEMORY{TWMF_POINTER, 100, buf.data()};
  EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_FAILURE);
  EXPECT_EQ(a.status(), TWCC_BADVALUE);
  // The transfer stays under way: a buffer that holds rows goes on from the first row.
  std::vector<unsigned char> big(280 * 72);
  // 280 x 72 bytes hold the page exactly, so one call both delivers and finishes it.
  x.Memory = TW_MEMORY{TWMF_POINTER, (TW_UINT32)big.size(), big.data()};
  EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_XFERDONE);
  EXPECT_EQ((TW_UINT32)x.YOffset, 0u);
  EXPECT_EQ((TW_UINT32)x.Rows, 72u);
}

TEST(QscanTransfer, ImageInfoAndLayout) {
  qscan_app a;
  a.open();
  a.enable(1);
  TW_IMAGEINFO info{};
  // The dialog is up but Scan has not been pressed, so there is no image to describe yet; the
  // click below makes the same request succeed.
  EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);
  EXPECT_EQ(a.status(), TWCC_SEQERROR);
  w32_dialog_click(qs_job.dialog, 1054);
  ASSERT_EQ(a.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  EXPECT_EQ((int)info.SamplesPerPixel, 3);
  EXPECT_EQ((int)info.BitsPerPixel, 24);
  EXPECT_EQ((int)info.BitsPerSample[3], 8);
  EXPECT_EQ((int)info.BitsPerSample[4], 0);
  EXPECT_EQ((int)info.ImageWidth, 850);  // Letter at 100 dpi
  EXPECT_EQ((int)info.ImageLength, 1100);
  EXPECT_EQ((int)info.XResolution.Whole, 100);
  EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGEINFO, MSG_SET, &info), TWRC_FAILURE);
  EXPECT_EQ(a.status(), TWCC_BADPROTOCOL);

  // The same Letter sheet in three units: 8.5 x 11 inches is 2550 x 3300 pixels at 300 dpi, and
  // 21.59 x 27.94 in centimetres. Only the pixel case depends on the resolution.
  struct layout_case {
    TW_UINT16 units;
    float resolution;
    float right, bottom;
  } cases[] = {{TWUN_PIXELS, 300, 2550, 3300}, {TWUN_INCHES, 100, 8.5f, 11}, {TWUN_CENTIMETERS, 100, 21.59f, 27.94f}};
  for (const layout_case &c : cases) {
    cap_set_scan_settings(TWPT_RGB, c.resolution, 3, 0);
    // The container is 6 bytes: a 16-bit item type followed by a 32-bit value. The application
    // allocates it and frees it after the call.
    TW_CAPABILITY cap{ICAP_UNITS, TWON_ONEVALUE, GlobalAlloc(GMEM_MOVEABLE, 6)};
    TW_ONEVALUE one{TWTY_UINT16, c.units};
    memcpy(GlobalLock(cap.hContainer), &one, 6);
    GlobalUnlock(cap.hContainer);
    ASSERT_EQ(a.call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS);
    GlobalFree(cap.hContainer);
    TW_IMAGELAYOUT l{};
    ASSERT_EQ(a.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETCURRENT, &l), TWRC_SUCCESS);
    // The frame is in fixed point with a 16-bit fraction, which cannot hold 21.59 exactly, hence
    // the tolerance.
    EXPECT_NEAR(fix32_to_float(l.Frame.Right), c.right, 0.001);
    EXPECT_NEAR(fix32_to_float(l.Frame.Bottom), c.bottom, 0.001);
    EXPECT_EQ(fix32_to_float(l.Frame.Left), 0);
    EXPECT_EQ((TW_UINT32)l.PageNumber, 1u);
  }
  TW_IMAGELAYOUT l{};
  EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_SUCCESS);
  EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_QUERYSUPPORT, &l), TWRC_FAILURE);
}

// File transfers: the format's device and parameters; a BMP comes out at the page's size.
TEST(QscanTransfer, FileTransfer) {
  // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/qscan_fileXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string tiff = std::string(dir) + "/page.tif", bmp = std::string(dir) + "/page.bmp";
  {
    // Each format has its own application in its own block, so the call counts below cover a
    // single transfer.
    qscan_app a;
    a.scan(1, 0, "1.30", "1.00");
    EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_FAILURE)
        << "no file name set";
    EXPECT_EQ(a.status(), TWCC_SEQERROR);
    TW_SETUPFILEXFER f{};
    snprintf(f.FileName, sizeof f.FileName, "%s", tiff.c_str());
    f.Format = TWFF_TIFF;
    ASSERT_EQ(a.call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &f), TWRC_SUCCESS);
    // Reads the setup back into a second, zeroed structure, so a name or format left over from the
    // request cannot pass for the answer.
    TW_SETUPFILEXFER asked{};
    ASSERT_EQ(a.call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &asked), TWRC_SUCCESS);
    EXPECT_EQ((unsigned)asked.Format, TWFF_TIFF) << "asking does not change the format";
    EXPECT_STREQ(asked.FileName, tiff.c_str());
    EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
    EXPECT_EQ(qs_state(), 7);
    for (const char *want :
         {"set_dev_param photometric \"minisblack\"", "set_dev_param bits_per_sample 8",
          "set_dev_param threshold 192", "set_render_color_space mono"})
      EXPECT_EQ(a.lib.calls_of(want).size(), 1u) << want;
    ASSERT_EQ(a.lib.calls_of("device ").size(), 1u);
    // Compares only the first 16 characters, the device name and two zeros; the rest of the logged
    // call is left open.
    EXPECT_EQ(a.lib.calls_of("device ")[0].substr(0, 16), "device tiff 0 0 ");
    EXPECT_EQ(access(tiff.c_str(), F_OK), 0);
    // Not flipped: rows and channels in the file's own order.
    EXPECT_TRUE(a.lib.calls_of("concat_matrix").empty());
  }
  {
    qscan_app a;
    a.scan(2, 0, "1.30", "1.00");
    TW_SETUPFILEXFER f{};
    snprintf(f.FileName, sizeof f.FileName, "%s", bmp.c_str());
    f.Format = TWFF_BMP;
    ASSERT_EQ(a.call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &f), TWRC_SUCCESS);
    EXPECT_EQ(a.call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
    EXPECT_EQ(a.lib.calls_of("set_dev_param bits_per_pixel 24").size(), 1u);
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    ASSERT_TRUE(read_bmp(bmp, &w, &h, &rgb));
    EXPECT_EQ(w, 93);
    EXPECT_EQ(h, 72);
  }
  std::string rm = std::string("rm -rf '") + dir + "'";
  ASSERT_EQ(system(rm.c_str()), 0);
}

}  // namespace
