// Fuzz target for the code-page layer: arbitrary bytes are decoded in a chosen encoding into a
// buffer of exactly the room given, then the result (and the raw bytes read as UTF-16 units)
// encoded back, again into exactly-sized buffers.  Counting and writing must agree, and the
// room must hold.
//   byte 0: encoding (index into the list below), byte 1: unmapped choice, byte 2: room,
//   byte 3: character limit; the rest is the text.
#include "pfvra/ros/ros.h"

#include <cstdlib>
#include <cstring>
#include <vector>

static const int encodings[][2] = {
    {0, 0}, {0, 2}, {0, 3}, {0, 6}, {1, 0}, {2, 0}, {3, 874}, {3, 936}, {3, 949}, {3, 950},
    {3, 1250}, {3, 1251}, {3, 1252}, {3, 1253}, {3, 1254}, {3, 1255}, {3, 1256}, {3, 1257},
    {3, 1299}, {3, 1636}, {3, 1649}, {3, 1650}, {3, 7}, {4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4},
    {4, 5}, {4, 6}, {4, 7}, {4, 8}, {4, 9}, {4, 10}, {4, 11}, {4, 12}, {4, 13}, {4, 14},
    {4, 15}, {5, 0}, {5, 8}, {6, 0}, {6, 8}, {7, 15}, {7, 16}, {7, 17}, {7, 3}, {8, 0}, {9, 0},
    {-1, 0}};

static void check(bool ok)
{
    if (!ok)
        abort();
}

static void encode(const uint16_t *units, int n, int family, int id, int unmapped, int room)
{
    int need = room;
    ROS_convert_from_UNICODE(units, n, family, id, unmapped, &need, nullptr);
    std::vector<char> out(static_cast<size_t>(room));
    int got = room;
    ROS_convert_from_UNICODE(units, n, family, id, unmapped, &got, out.data());
    check(got == need && got <= room);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const int *enc = encodings[data[0] % (sizeof encodings / sizeof encodings[0])];
    int unmapped = 899 + data[1] % 4;
    int room = data[2] == 255 ? 1 << 16 : data[2];
    int max_chars = data[3] == 255 ? 1 << 30 : data[3];
    std::vector<char> text(data + 4, data + size);  // exactly the input, for the sanitizer
    int len = int(text.size());

    int need = room;
    ROS_convert_to_UNICODE(text.data(), max_chars, len, enc[0], enc[1], &need, nullptr);
    int exact = need < room ? need : room;
    std::vector<uint16_t> units(static_cast<size_t>(exact));
    int got = exact;
    ROS_convert_to_UNICODE(text.data(), max_chars, len, enc[0], enc[1], &got, units.data());
    check(got == need && got <= room);

    encode(units.data(), got, enc[0], enc[1], unmapped, 4 * got + 8);
    encode(units.data(), got, enc[0], enc[1], unmapped, room);
    std::vector<uint16_t> raw(size_t(len / 2));
    if (!raw.empty())
        memcpy(raw.data(), text.data(), raw.size() * 2);
    encode(raw.data(), int(raw.size()), enc[0], enc[1], unmapped, int(raw.size()) * 6 + 2);
    return 0;
}
