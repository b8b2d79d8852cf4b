// Helpers of the JPEG tests: streams written and read by the JPEG library directly (the oracle),
// without the table sets under test.
#pragma once
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "pfvra/general/lib_pool.h"
#include "pfvra/jpeg/jpeg_info.h"

namespace jt {

struct plain_error {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

inline void plain_exit(j_common_ptr c) { longjmp(((plain_error *)c->err)->jump, 1); }

struct options {
    int components = 3;
    J_COLOR_SPACE in_space = JCS_RGB;
    int quality = 85;
    unsigned restart = 0;        // MCUs
    int progressive = 0;
    int h0 = 2, v0 = 2;          // sampling of component 0
    int abbreviated = 0;         // no tables in the stream
    int optimize = 0;            // Huffman tables made for the picture
};

// A deterministic test picture: smooth gradients and some texture.
inline std::vector<unsigned char> picture(int w, int h, int comps, unsigned seed = 1)
{
    std::vector<unsigned char> px((size_t)w * h * comps);
    unsigned s = seed;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < comps; c++) {
                s = s * 1103515245u + 12345u;
                int v = (x * 255 / (w > 1 ? w - 1 : 1) * (c + 1) + y * 3 + (int)((s >> 16) & 15)) & 255;
                px[((size_t)y * w + x) * comps + c] = (unsigned char)v;
            }
    return px;
}

// A whole stream written by the JPEG library; `tables_out`, when given, receives a tables-only
// stream (for abbreviated images).
inline std::string encode(const std::vector<unsigned char> &px, int w, int h, const options &o,
                          std::string *tables_out = nullptr)
{
    jpeg_compress_struct c;
    plain_error e;
    c.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = plain_exit;
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    std::string out;
    if (setjmp(e.jump)) {
        jpeg_destroy_compress(&c);
        free(mem);
        return "";
    }
    jpeg_create_compress(&c);
    if (tables_out) {
        unsigned char *tmem = nullptr;
        unsigned long tsize = 0;
        c.in_color_space = o.in_space;
        c.input_components = o.components;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, o.quality, TRUE);
        jpeg_mem_dest(&c, &tmem, &tsize);
        jpeg_write_tables(&c);
        tables_out->assign((char *)tmem, tsize);
        free(tmem);
    }
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = o.components;
    c.in_color_space = o.in_space;
    if (!tables_out) {
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, o.quality, TRUE);
    }
    c.comp_info[0].h_samp_factor = o.h0;
    c.comp_info[0].v_samp_factor = o.v0;
    c.restart_interval = o.restart;
    c.optimize_coding = o.optimize ? TRUE : FALSE;
    if (o.progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, (tables_out || o.abbreviated) ? FALSE : TRUE);
    std::vector<unsigned char> row;
    while (c.next_scanline < c.image_height) {
        unsigned char *p = (unsigned char *)&px[(size_t)c.next_scanline * w * o.components];
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    out.assign((char *)mem, size);
    free(mem);
    return out;
}

// Pixels the JPEG library decodes from a whole stream at 1/scale, in RGB when rgb is set, else
// without colour conversion (raw components), with the library's smoothing of sampled chroma when
// fancy is set; an empty vector when it refuses the stream.  w, h and n (may be null) receive the
// output's width, height and components.
inline std::vector<unsigned char> decode(const std::string &stream, int scale, int rgb, int fancy, int *w = nullptr,
                                         int *h = nullptr, int *n = nullptr)
{
    jpeg_decompress_struct d;
    plain_error e;
    d.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = plain_exit;
    std::vector<unsigned char> out;
    if (setjmp(e.jump)) {
        jpeg_destroy_decompress(&d);
        return {};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, (const unsigned char *)stream.data(), (unsigned long)stream.size());
    jpeg_read_header(&d, TRUE);
    d.scale_num = 1;
    d.scale_denom = (unsigned)scale;
    d.out_color_space = rgb ? JCS_RGB : d.jpeg_color_space;
    d.do_fancy_upsampling = fancy ? TRUE : FALSE;
    jpeg_start_decompress(&d);
    size_t stride = (size_t)d.output_width * d.output_components;
    out.resize(stride * d.output_height);
    while (d.output_scanline < d.output_height) {
        unsigned char *p = &out[stride * d.output_scanline];
        jpeg_read_scanlines(&d, &p, 1);
    }
    if (w)
        *w = (int)d.output_width;
    if (h)
        *h = (int)d.output_height;
    if (n)
        *n = d.output_components;
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// Pixels the JPEG library decodes from a whole stream, without colour conversion (raw
// components), or an empty vector when it refuses the stream.
inline std::vector<unsigned char> decode_raw(const std::string &stream, int *w = nullptr, int *h = nullptr,
                                             int fancy = 0)
{
    return decode(stream, 1, 0, fancy, w, h);
}

// A set parsed from a whole stream (null after a failure) and, in *data_at, where its
// entropy-coded data starts.
inline jpeg_info *parse_set(const std::string &s, unsigned *data_at)
{
    jpeg_info *set = jpeg_info_parse(nullptr, 0, (const u8 *)s.data(), (u32)s.size());
    if (set) {
        u32 n = 0;
        jpeg_decoder_header((jpeg_decompress_struct *)set->coder, &n);
        *data_at = n;
    }
    return set;
}

// Every row of a context from the sets under test, through the guarded calls, raw components and
// no fancy upsampling; the context is released.  Empty after a failure.
inline std::vector<unsigned char> read_rows(jpeg_decompress_struct *d)
{
    std::vector<unsigned char> out;
    d->out_color_space = d->jpeg_color_space;
    d->do_fancy_upsampling = FALSE;
    if (jpeg_try_start_decompress(d)) {
        size_t stride = (size_t)d->output_width * d->output_components;
        out.resize(stride * d->output_height);
        while (d->output_scanline < d->output_height) {
            unsigned char *row = &out[stride * d->output_scanline];
            if (jpeg_try_read_scanlines(d, &row, 1) != 1) {
                out.clear();
                break;
            }
        }
    }
    jpeg_decoder_release(d);
    return out;
}

// A compression context of the library with its defaults for three YCbCr components.
struct defaults {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    defaults()
    {
        c.err = jpeg_std_error(&e);
        jpeg_create_compress(&c);
        c.in_color_space = JCS_YCbCr;
        c.input_components = 3;
        jpeg_set_defaults(&c);
    }
    ~defaults() { jpeg_destroy_compress(&c); }
};

// The library's own coding of packed samples (set->components a pixel, w x h) with a set's
// frame, sampling, tables and restart interval: the whole stream, or "" after an error.  Three
// components are taken as RGB when rgb is set, else as YCbCr (coded as they are).
inline std::string encode_like(const jpeg_info *set, const std::vector<unsigned char> &px, int w, int h, int rgb)
{
    jpeg_compress_struct c;
    plain_error e;
    c.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = plain_exit;
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    if (setjmp(e.jump)) {
        jpeg_destroy_compress(&c);
        free(mem);
        return "";
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &mem, &size);
    int n = set->components;
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = n;
    c.in_color_space = n == 1 ? JCS_GRAYSCALE : n == 4 ? JCS_CMYK : rgb ? JCS_RGB : JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, n == 1 ? JCS_GRAYSCALE : n == 4 ? JCS_CMYK : JCS_YCbCr);
    for (int i = 0; i < 4; i++) {
        if (set->quant[i]) {
            unsigned q[64];
            for (int k = 0; k < 64; k++)
                q[k] = set->quant[i][k];
            jpeg_add_quant_table(&c, i, q, 100, FALSE);
        }
        for (int ac = 0; ac < 2; ac++) {
            const u8 *t = ac ? set->ac_huff[i] : set->dc_huff[i];
            if (!t)
                continue;
            JHUFF_TBL **slot = ac ? &c.ac_huff_tbl_ptrs[i] : &c.dc_huff_tbl_ptrs[i];
            if (!*slot)
                *slot = jpeg_alloc_huff_table((j_common_ptr)&c);
            (*slot)->bits[0] = 0;
            memcpy(&(*slot)->bits[1], t, 16);
            memcpy((*slot)->huffval, t + 16, jpeg_huff_table_size(t) - 16);
        }
    }
    for (int i = 0; i < n; i++) {
        c.comp_info[i].h_samp_factor = set->component[i].h_samp;
        c.comp_info[i].v_samp_factor = set->component[i].v_samp;
        c.comp_info[i].quant_tbl_no = set->component[i].quant_table;
        c.comp_info[i].dc_tbl_no = set->component[i].dc_table;
        c.comp_info[i].ac_tbl_no = set->component[i].ac_table;
    }
    c.restart_interval = set->restart_interval;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        unsigned char *p = (unsigned char *)&px[(size_t)c.next_scanline * w * n];
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out((char *)mem, size);
    free(mem);
    return out;
}

// A whole stream from a set's own tables (DQT, DHT) and header, with the card's coded data.
inline std::string stream_of(const jpeg_info *set, const u8 *coded, u32 n)
{
    u8 *hdr;
    u32 hn;
    if (!jpeg_info_write_header(set, &hdr, &hn))
        return "";
    std::string t;
    auto seg = [&t](int marker, const std::string &body) {
        t += '\xff', t += (char)marker, t += (char)((body.size() + 2) >> 8), t += (char)(body.size() + 2);
        t += body;
    };
    for (int i = 0; i < 4; i++) {
        if (set->quant[i]) {
            std::string b(1, (char)i);
            for (int k = 0; k < 64; k++) {   // natural order to zigzag order
                static const int zz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                           12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                           35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                           58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
                b += (char)set->quant[i][zz[k]];
            }
            seg(0xdb, b);
        }
        for (int ac = 0; ac < 2; ac++) {
            const u8 *hu = ac ? set->ac_huff[i] : set->dc_huff[i];
            if (hu)
                seg(0xc4, std::string(1, (char)(ac << 4 | i)) + std::string((const char *)hu, jpeg_huff_table_size(hu)));
        }
    }
    std::string out((const char *)hdr, 2);
    out += t;
    out.append((const char *)hdr + 2, hn - 2);
    out.append((const char *)coded, n);
    lib_free(hdr);
    return out;
}

}  // namespace jt
