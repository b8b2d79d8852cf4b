// The copier ID handshake: a challenge and reply that proves the copier and the card belong
// together, and the byte permutation it selects for image data (the identity without a passed
// handshake).  The scheme itself is ipu2_idscheme.h.
#include <cstring>

#include "pfvra/ipu2/ipu2_idscheme.h"
#include "pfvra/ipu2/ipu2_private.h"
#include "platform/win32/win32.h"

namespace {

// Written by the probe (on the link thread, under the exchange mutex) and read by the permutation
// load (under the exchange mutex): the exchange mutex orders them.
struct idcheck_state {
    std::atomic<int> passed{0};
    u8 field[IPU2_ID_FIELD_LEN];
    u32 param, key;
} id;

// The key of the ID scheme: a machine setting, the built-in value when it is absent or unreadable.
u32 scheme_key(void)
{
    HKEY k;
    DWORD value = IPU2_ID_KEY_DEFAULT, type = 0, size = sizeof value;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Plenfold\\Copier", 0, KEY_READ, &k) != ERROR_SUCCESS)
        return IPU2_ID_KEY_DEFAULT;
    if (RegQueryValueExA(k, "IdKey", nullptr, &type, (BYTE *)&value, &size) != ERROR_SUCCESS || type != REG_DWORD ||
        size != sizeof value)
        value = IPU2_ID_KEY_DEFAULT;
    RegCloseKey(k);
    return value;
}

void write_lut(const u8 lut[256])
{
    const ipu2_port *p = ipu2_port_get();
    for (u32 i = 0; i < 256; i++)
        p->reg_write(256 + i, lut[i]);
}

}  // namespace

int ipu2_idcheck_passed(void) { return id.passed.load(std::memory_order_acquire); }

int ipu2_idcheck_handshake(const u8 *identity, u32 len)
{
    id.passed.store(0, std::memory_order_release);
    if (len <= 16)
        return 0;
    if (len == 17)
        return 1;   // a copier without the handshake: the card keeps the identity permutation
    u8 reply[8];
    u32 got;
    u8 challenge_cmd[1] = {IPU2_ID_CHALLENGE};
    int flags = ipu2_exchange(challenge_cmd, 1, reply, sizeof reply, &got, IPU2_EXCHANGE_MS);
    if (flags != 0 || got == 0 || got > 4 || (reply[0] & 0x80))
        return 0;
    u8 c[3] = {(u8)ipu2_at(reply, got, 1), (u8)ipu2_at(reply, got, 2), (u8)ipu2_at(reply, got, 3)};
    for (int i = 0; i < IPU2_ID_FIELD_LEN; i++)
        id.field[i] = (u8)(identity[IPU2_ID_FIELD_AT + i] >> 1);
    int model = (identity[0] >> 1) & 63;
    id.param = model == 4 ? IPU2_ID_MODEL4_PARAM : ipu2_port_get()->board_param() & 127u;
    id.key = scheme_key();
    u32 value = ipu2_id::reply_value(c, id.field, id.param, id.key);
    u8 answer[4] = {IPU2_ID_REPLY, (u8)(value & 127u), (u8)(value >> 7 & 127u), (u8)(value >> 14 & 127u)};
    flags = ipu2_exchange(answer, 4, reply, sizeof reply, &got, IPU2_EXCHANGE_MS);
    if (flags != 0 || got == 0 || got > 1 || (reply[0] & 0x80))
        return 0;
    id.passed.store(1, std::memory_order_release);
    return 1;
}

int ipu2_idcheck_set_lut(void)
{
    u8 lut[256];
    if (!ipu2_idcheck_passed()) {
        for (int i = 0; i < 256; i++)
            lut[i] = (u8)i;
        write_lut(lut);
        return 1;
    }
    u8 cmd[1] = {IPU2_ID_PERMUTATION}, reply[8];
    for (;;) {
        u32 got;
        int flags = ipu2_exchange(cmd, 1, reply, sizeof reply, &got, IPU2_EXCHANGE_MS);
        if (flags & (IPU2_RX_FAILED | IPU2_RX_LINK | IPU2_TX_FAILED))
            return 0;
        if (!(flags & IPU2_RX_CORRUPT) && got == 3 && !(reply[0] & 0x80)) {
            ipu2_id::permutation((u8)ipu2_at(reply, got, 1), (u8)ipu2_at(reply, got, 2), id.field, id.param, id.key, lut);
            write_lut(lut);
            return 1;
        }
        if (got != 3 && !(flags & IPU2_RX_CORRUPT) && !(reply[0] & 0x80))
            return 0;   // a reply of another length
        if (rip_aborted())
            return 0;
    }
}
