#pragma once
// The card entries that decode one coded strip of a stored plane into a strip buffer, shared by
// the stored-page program and the render-while-printing program (their writers differ in how
// they lay out entries, both offer reg and put).
#include "pfvra/si/sds_jpeg.h"
#include "platform/board/bd_command.h"

// `bytes` coded bytes at src decode to `lines` lines of `stride` pixels at dst; t null while
// only counting entries.
template <class Writer>
void cop_emit_strip_decode(Writer &e, const jpeg_card_tables *t, int old_card, u32 bytes, u32 stride, i32 lines,
                           u32 src, u32 dst)
{
    e.reg(BD_REG_COUNT, bytes);
    e.reg(BD_REG_DEC_SIZE, (stride - 1) << 16 | (u32)(lines - 1));
    if (!t || (t->flags & SDS_JT_SAMPLING)) {
        e.reg(BD_REG_SAMPLING, t ? t->sampling95 : 0);
        e.reg(BD_REG_CHROMA, t ? t->sampling97 : 0);
    }
    u32 w0 = t ? (BD_OP_CODEC << 24) + (old_card ? BD_CODEC_OLD : 0u) + (t->flags & SDS_JT_SAMPLING ? BD_CODEC_SAMPLING : 0u) +
                     t->mode + BD_CMD_LONG
               : 0;
    e.put(w0, t ? t->kind + BD_KIND_DEC_PACKED : 0, src, t ? t->page : 0, 0, dst);
}
