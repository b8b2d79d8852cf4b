// The copier link port of the copier protocol fuzz targets: receives take the fuzz input as a run
// of packets (a length byte, taken modulo max_len, a flags byte whose bits 4-7 become the line
// error and "more" flags, then that many bytes); sends go nowhere; registers are plain words with
// the link up; sleeps go on while input is left.
#pragma once
#include <cstring>

#include "pfvra/ipu2/ipu2.h"

namespace ipu_fuzz {

inline const uint8_t *in;
inline size_t left;
inline u32 max_len = 48;
inline u32 regs[512];
inline int board_type_value = 523;
inline u32 board_param_value = 0x35;

inline int send(const u8 *, u32, u32) { return 1; }

inline int receive(u8 *buf, u32 *len, u32)
{
    if (left < 2)
        return IPU2_RX_TIMEOUT;
    u32 n = in[0] % max_len, flags = (u32)in[1] << 1 & 0x1e0u;
    in += 2;
    left -= 2;
    if (n > left)
        n = (u32)left;
    if (n > *len) {
        *len = n;
        in += n;
        left -= n;
        return IPU2_RX_TOO_LONG;
    }
    memcpy(buf, in, n);
    *len = n;
    in += n;
    left -= n;
    return (int)flags;
}

inline void flush(void) {}
inline u32 reg_read(u32 r) { return r == 1 ? 1u : r < 512 ? regs[r] : 0u; }
inline void reg_write(u32 r, u32 v)
{
    if (r < 512)
        regs[r] = v;
}
inline int sleep_on(u32) { return left >= 2; }
inline u32 passes(void) { return 0; }
inline int abort_transfers(void) { return 1; }
inline int board_type(void) { return board_type_value; }
inline u32 board_param(void) { return board_param_value; }

inline const ipu2_port port = {send, receive, flush, reg_read, reg_write, sleep_on, passes, abort_transfers,
                               board_type, board_param};

// A protocol's status text after the input: whole, terminated, within its room.
inline void check_status_text(int (*status_text)(int level, i64 now, char *out, int room))
{
    char text[600];
    int n = status_text(0, 0, text, sizeof text);
    if (n < 0 || n >= (int)sizeof text || (int)strlen(text) != n)
        __builtin_trap();
}

// Makes the port the one in use (once) and feeds it this input.
inline void feed(const uint8_t *data, size_t size)
{
    static int ready = 0;
    if (!ready) {
        ipu2_set_port(&port);
        ready = 1;
    }
    in = data;
    left = size;
}

}  // namespace ipu_fuzz
