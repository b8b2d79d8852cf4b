// Counted pixel buffers: the head that every buffer of rows shares, whether it lies in host memory
// (the image readers' row buffers, a raster image's decoded segments) or in the card's memory
// (the back end's band buffers).  A holder reads the pixels through `data` when it is set, else
// through the map operation, which produces or fetches them; it drops the buffer with
// card_buffer_drop.
//
// Ownership: whoever holds a reference counts it in `refcount`; dropping the last one calls the
// destroy operation, which frees the buffer and what it owns.  `map_count` counts the users of
// the host copy.  The card layer's own buffers extend this head with their card memory, producer
// and release callbacks; code outside the card layer only ever touches the head.
#pragma once
#include "pfvra/base/pf_types.h"

struct card_buffer;

// The four operations, in slot order; the last two may be null for buffers that never lie in
// card memory.
struct card_buffer_ops {
    u32 *(*map)(card_buffer *b);                                // host pixels, or null (error recorded)
    void (*destroy)(card_buffer *b);                            // frees the buffer
    int (*card_address)(card_buffer *b, int flag, u32 *address);  // pins it where the card reads it
                                                                  // (card memory, or its host pool)
    void (*unmap)(card_buffer *b);                              // ends such a pin
};

struct card_buffer {
    const card_buffer_ops *ops;
    i16 refcount;   // holders; 1 when made
    i16 map_count;  // users of the host copy
    u32 *data;      // host copy, null until mapped or produced
    u32 size;       // bytes of pixel data (4 per pixel)
};

// The host pixels of a buffer for a new user: the host copy when there is one (its map count
// raised), else whatever the map operation gives.  Null after an error.
inline u32 *card_buffer_pixels(card_buffer *b)
{
    if (b->data) {
        b->map_count++;
        return b->data;
    }
    return b->ops->map(b);
}

// A user is done with the pixels it took with card_buffer_pixels.
inline void card_buffer_unpixels(card_buffer *b)
{
    if (b->map_count > 0)
        b->map_count--;
}

// Drops one reference: the destroy operation runs when the count reaches 0 or below.
inline void card_buffer_drop(card_buffer *b)
{
    if (b && --b->refcount <= 0)
        b->ops->destroy(b);
}
