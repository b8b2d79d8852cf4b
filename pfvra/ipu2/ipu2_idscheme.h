// The copier ID scheme: what the copier and the card compute from the copier's identity field, the
// board parameter and the stored tables to prove that they belong together, and the byte
// permutation that the card applies to image data once they have.  Header only, with no
// dependencies, so that the simulated copier computes exactly what the card side does.
//
// The reply value turns three 7-bit challenge values into at most 21 bits; the permutation turns
// two 7-bit values into an ordering of the 256 byte values (a shuffle, so always a bijection).
#pragma once
#include <cstdint>

// Command codes of the three handshake packets (values, not raw bytes).
#define IPU2_ID_CHALLENGE 100
#define IPU2_ID_REPLY 101
#define IPU2_ID_PERMUTATION 102
// The key both sides start from; the card side reads it from the machine's setting (value "IdKey"
// of HKEY_LOCAL_MACHINE\SOFTWARE\Plenfold\Copier), with this value when the setting is absent.
#define IPU2_ID_KEY_DEFAULT 0x15a3cu
// Board parameter used for copier model 4.
#define IPU2_ID_MODEL4_PARAM 0x2b
// Bytes of the identity reply that make the identity field.
#define IPU2_ID_FIELD_AT 11
#define IPU2_ID_FIELD_LEN 6

namespace ipu2_id {

// The stored table: 64 mixing words.
inline uint32_t stored(uint32_t i)
{
    static const uint32_t t[64] = {
        0x1d3a5, 0x0b76e, 0x1f01c, 0x03c4b, 0x1a95d, 0x0e2f1, 0x17730, 0x052a8, 0x1c6e7, 0x09b14, 0x12f59,
        0x0653d, 0x18a02, 0x0d4c6, 0x1e7bb, 0x02e97, 0x1b158, 0x0a8f3, 0x1463e, 0x07d21, 0x1fa84, 0x0c395,
        0x117da, 0x04b6c, 0x19e13, 0x08247, 0x15cb8, 0x034f9, 0x1d80e, 0x0f6a2, 0x13035, 0x06ed1, 0x1b7c9,
        0x0e15a, 0x10b86, 0x0547f, 0x1ce60, 0x0931b, 0x16da4, 0x02a0d, 0x1a5f2, 0x0dc8e, 0x1270b, 0x07e39,
        0x1f2c5, 0x0b974, 0x142e8, 0x0068b, 0x18f51, 0x0cb0e, 0x11c97, 0x0437a, 0x1ea26, 0x08dc3, 0x175ef,
        0x0307c, 0x1b9d0, 0x0f43b, 0x15862, 0x0a1f4, 0x1d30d, 0x06c59, 0x13e8a, 0x096a6,
    };
    return t[i & 63];
}

inline uint32_t mix(uint32_t h, uint32_t x)
{
    h = (h * 33u + stored(x + (h >> 5)) + x) & 0x1fffffu;
    return h ^ (h >> 11);
}

// The reply value (at most 21 bits) to challenge values c[0..2].
inline uint32_t reply_value(const uint8_t c[3], const uint8_t id[IPU2_ID_FIELD_LEN], uint32_t param, uint32_t key)
{
    uint32_t h = (key & 0x1fffffu) ^ (param & 127u);
    for (int i = 0; i < 3; i++)
        h = mix(h, c[i] & 127u);
    for (int i = 0; i < IPU2_ID_FIELD_LEN; i++)
        h = mix(h, id[i]);
    return mix(h, param & 127u) & 0x1fffffu;
}

// The permutation for the two values a and b: entry i is the byte that i becomes.
inline void permutation(uint8_t a, uint8_t b, const uint8_t id[IPU2_ID_FIELD_LEN], uint32_t param, uint32_t key,
                        uint8_t out[256])
{
    uint32_t h = ((uint32_t)(a & 127u) << 7 | (b & 127u)) ^ (param & 127u) << 14 ^ (key & 0x1fffffu);
    for (int i = 0; i < IPU2_ID_FIELD_LEN; i++)
        h = mix(h, id[i]);
    for (int i = 0; i < 256; i++)
        out[i] = (uint8_t)i;
    for (int i = 255; i > 0; i--) {
        h = mix(h, (uint32_t)i);
        int j = (int)(h % (uint32_t)(i + 1));
        uint8_t t = out[i];
        out[i] = out[j];
        out[j] = t;
    }
}

}  // namespace ipu2_id
