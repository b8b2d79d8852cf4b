// The JPEG benchmarks' picture and the JPEG library's coding of it (the peer's side).
#pragma once
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// A smooth picture with some texture: w x h pixels of three samples.
inline std::vector<uint8_t> bench_jpeg_picture(int w, int h)
{
    std::vector<uint8_t> px((size_t)w * h * 3);
    uint32_t s = 1;
    for (size_t i = 0; i < px.size(); i++) {
        s = s * 1103515245u + 12345u;
        px[i] = (uint8_t)((i / 3 % w) / 4 + (i / 3 / w) / 8 + (s >> 28));
    }
    return px;
}

// The library's whole stream of w x h pixels of `step` bytes each (the first three are coded as
// YCbCr) at quality 85, component 0 sampled h0 x v0; `quant`, when given, receives the
// luminance and chrominance quantisation tables (natural order).
inline std::vector<uint8_t> bench_jpeg_code(const uint8_t *px, int w, int h, int step, int h0, int v0,
                                            uint16_t (*quant)[64] = nullptr)
{
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long n = 0;
    jpeg_mem_dest(&c, &out, &n);
    c.image_width = (JDIMENSION)w, c.image_height = (JDIMENSION)h, c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    c.comp_info[0].h_samp_factor = h0, c.comp_info[0].v_samp_factor = v0;
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row((size_t)w * 3);
    while (c.next_scanline < c.image_height) {
        const uint8_t *p = px + (size_t)c.next_scanline * w * step;
        for (int x = 0; x < w; x++)
            memcpy(&row[3 * (size_t)x], p + (size_t)step * x, 3);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    if (quant)
        for (int t = 0; t < 2; t++)
            for (int i = 0; i < 64; i++)
                quant[t][i] = (uint16_t)c.quant_tbl_ptrs[t]->quantval[i];
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> stream(out, out + n);
    free(out);
    return stream;
}
