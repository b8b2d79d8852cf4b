// Compound files: structured-storage files of major version 3 (512-byte sectors, 64-byte mini
// sectors, 128-byte directory entries), read from an existing file or written once into a fresh
// one, and the property-set streams kept inside them.
//
// A file is opened read-only, or created empty and filled once: there is no deletion, renaming or
// rewriting.  Every byte goes through the library's buffered streams.  The allocation tables are
// held whole in memory (a read file's tables are bounded by its size); a written file allocates
// its sectors in order, with the allocation-table sectors at sectors 0, 128, 256 ... and each
// extension sector of the table list right after the table sector that needed it.
//
// Reading trusts nothing: every chain is followed at most once round the file's sectors (a loop,
// a link outside the file or a marker inside a chain is corruption), the sibling tree is searched
// at most once round the directory, stream sizes must be covered by their chains, and the table
// list may not claim more sectors than the file has.  Corruption met while reading a stream sets
// the file's error state; cfb_check_error then raises it.
//
// Ownership: a cfb_file is shared by its handles and counted; each storage or stream open adds
// one, each close removes one, and the storage close that ends the count commits a written file,
// closes a stream opened by path and frees the file.  The last handle closed must be a storage.
#pragma once
#include "pfvra/base/pf_types.h"

struct stream;
struct layer;
struct cfb_file;

// Errors (the name of the entry, stream or set first)
#define CFB_ERR_WRITE_FAILED 604013    // the header could not be written on commit
#define CFB_ERR_STATE 606002           // a stream in an error state without a more precise reason
#define CFB_ERR_STREAM_HEADER 606005   // stream header unreadable, or byte order / format wrong
#define CFB_ERR_SMALL_REOPENED 606007  // a small stream opened again would reach the cutoff
#define CFB_ERR_NAME 606008            // an entry name longer than the format's 31 characters
#define CFB_ERR_NOT_FOUND 607000       // no entry of that name and type
#define CFB_ERR_ROOT_CLASS 607012      // the root's class id is not the one asked for
#define CFB_ERR_CLASS 607013           // a storage's class id is not the one asked for
#define CFB_ERR_STREAM_CLASS 607014    // a stream header's class id is not the one asked for
#define CFB_ERR_READ_ONLY 608001       // a write to a file opened for reading
#define CFB_ERR_MOVE_SMALL 608003      // a buffered small stream could not move to regular sectors
#define CFB_ERR_BUFFERED 609002        // a read from a stream whose data is still in its buffer
#define CFB_ERR_PROPERTY_SET 609003    // a property set unreadable or its buffer could not grow
#define CFB_ERR_CORRUPT 1301197        // a chain, table or tree that cannot be there ("STS")

#define CFB_NAME_MAX 32                // 8-bit names with their terminator

struct cfb_storage {
    char name[CFB_NAME_MAX];
    i32 entry;
    cfb_file *file;
};

struct cfb_stream {
    char name[CFB_NAME_MAX];
    i32 entry;
    cfb_file *file;
    u32 position;                  // bytes from the start of the stream
    u32 base;                      // 28 with a stream header, else 0
    u8 *small;                     // created streams below the cutoff: their bytes (4096)
    u32 cache_offset;              // the last sector located: its offset in the stream ...
    u32 cache_sector;              // ... and its sector (cache_offset 0xFFFFFFFF: none)
};

// A FILETIME: 100-nanosecond steps since 1601 (UTC).
struct cfb_filetime {
    u32 low, high;
};

// Opening and closing.  The class id (16 bytes) works the same everywhere: all zero accepts any
// stored id and receives it; otherwise the stored one must be equal.  Creating gives the new
// entry the caller's id.  Mode "w..." creates, anything else reads.
cfb_storage *cfb_open_path(layer *chain, const char *path, const char *mode, u8 *class_id);
cfb_storage *cfb_open(stream *s, const char *mode, u8 *class_id);
cfb_storage *cfb_open_storage(cfb_storage *parent, const char *name, u8 *class_id);
cfb_stream *cfb_open_stream(cfb_storage *parent, const char *name, const u8 *class_id);
void cfb_close_stream(cfb_stream *s);
int cfb_close_storage(cfb_storage *s);   // 1, or 0 when a commit failed (error recorded)
int cfb_flush_stream(cfb_stream *s);

// Stream data, as stream_read/stream_write: whole elements; 0 on any failure.
u32 cfb_read(void *buffer, u32 size, u32 count, cfb_stream *s);
u32 cfb_write(const void *buffer, u32 size, u32 count, cfb_stream *s);
void cfb_seek(cfb_stream *s, i32 offset, int whence);
i32 cfb_tell(cfb_stream *s);             // -1 once the file is in error
u32 cfb_stream_size(cfb_stream *s);      // bytes after the stream header
int cfb_check_error(cfb_stream *s);      // 1 after raising the file's error, else 0

void cfb_now(cfb_filetime *out);

// ---- property sets ----
//
// A set holds the first section of a property-set stream.  Values are records of a 32-bit type
// and the payload, in file (little-endian) order; the accessors below read them.

// Property types that the layer sizes
enum {
    CFB_VT_EMPTY = 0, CFB_VT_I2 = 2, CFB_VT_I4 = 3, CFB_VT_R4 = 4, CFB_VT_R8 = 5, CFB_VT_DATE = 7,
    CFB_VT_UI2 = 18, CFB_VT_UI4 = 19, CFB_VT_LPSTR = 30, CFB_VT_LPWSTR = 31, CFB_VT_FILETIME = 64,
    CFB_VT_BLOB = 65, CFB_VT_CF = 71, CFB_VT_CLSID = 72, CFB_VT_VECTOR_UI2 = 0x1012,
    CFB_VT_VECTOR_I2 = 0x1002, CFB_VT_VECTOR_I4 = 0x1003, CFB_VT_VECTOR_UI4 = 0x1013,
    CFB_VT_VECTOR_R4 = 0x1004,
};

struct cfb_property {
    u32 id;
    u32 size;                      // bytes of the record (type + payload, padded to 4)
    u8 *value;                     // the record (pool)
};

struct cfb_property_set {
    cfb_stream *stream;
    char name[CFB_NAME_MAX];
    u8 fmtid[16];
    cfb_property *props;
    i32 count, capacity;
    i32 changed;
};

cfb_property_set *cfb_open_property_set(cfb_storage *parent, const char *name, const u8 fmtid[16]);
// The record of a property, or null when the set has none of that identifier.
const u8 *cfb_find_property(cfb_property_set *set, u32 id, u32 *size);
// Sets a value from its record (type + payload in file order, size bytes); 0 or -1 (no memory).
int cfb_set_property(cfb_property_set *set, u32 id, const u8 *record, u32 size);
int cfb_close_property_set(cfb_property_set *set);   // 1, or 0 when writing it back failed

// Record builders for cfb_set_property: 0 or -1.
int cfb_set_u32(cfb_property_set *set, u32 id, u32 type, u32 v);   // types 2, 3, 18, 19, 4
int cfb_set_f32(cfb_property_set *set, u32 id, f32 v);
int cfb_set_filetime(cfb_property_set *set, u32 id, const cfb_filetime *t);
int cfb_set_clsid(cfb_property_set *set, u32 id, const u8 clsid[16]);
int cfb_set_bytes(cfb_property_set *set, u32 id, u32 type, const void *bytes, u32 count);  // 30, 65, 71
int cfb_set_wstring(cfb_property_set *set, u32 id, const char *text, u32 max_chars);    // 31, from 8-bit text
int cfb_set_vector_u32(cfb_property_set *set, u32 id, const u32 *v, u32 count);

// Readers of records: 1 when the record is of a fitting type, else 0.
u32 cfb_le32(const u8 *p);
u16 cfb_le16(const u8 *p);
void cfb_put32(u8 *p, u32 v);
void cfb_put16(u8 *p, u32 v);
int cfb_value_u32(const u8 *record, u32 size, u32 *out);      // 2, 3, 18, 19
int cfb_value_f32(const u8 *record, u32 size, f32 *out);      // 4: finite values only
// Vectors and counted values: the element count and the first element's bytes.
int cfb_value_vector_u32(const u8 *record, u32 size, u32 *count, const u8 **elements);   // 0x1003/0x1013
int cfb_value_vector_f32(const u8 *record, u32 size, u32 *count, const u8 **elements);   // 0x1004
int cfb_value_bytes(const u8 *record, u32 size, u32 *count, const u8 **bytes);           // 30, 65, 71
