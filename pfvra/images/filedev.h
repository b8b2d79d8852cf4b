// File output devices: every image file format is an output device of the class "file" sharing
// one frame.  The frame reads the common device parameters at open (file-name pattern,
// resolution, image area, quality, flatness, antialiasing), derives the page size and the default
// matrix, makes each page's file name from the pattern and the page number, opens and closes the
// file through the default file system, and turns the bands the renderer hands over into rows,
// top to bottom, for the format's writer.
//
// A format is a file_writer: a constant record of its name, its defaults and the hooks it adds
// (its own parameters, header, row encoding, trailer).  It registers with
// filedev_register<writer>() at start-up.  Hooks receive the device (a file_device followed by the
// writer's own fields, record_size bytes in all) and answer 1 or 0 after recording the reason;
// a null hook does nothing and succeeds.
//
// Ownership: an open device owns its record (pool), the pattern and the page's file name; the
// file exists only between begin_page and end_page (or abort_page).  A page on disk is written
// under a temporary name beside its own (the name and ".part", made new in the folder that the
// confinement door judged, see cnf_place_begin) and renamed there only when every row reached the
// writer, every byte was written and the file reached the disk; so a page that fails leaves no
// file of its name and an earlier file of that name stays whole until the new one replaces it; a
// failed page's temporary file is removed.  Any failed write or band fails the page and the job.
// Names that no disk file serves (aliases, memory and local files) are written in place.  Bands
// are the renderer's counted buffers: the frame drops each one after its rows are written,
// whatever happens.
#pragma once
#include <atomic>

#include "pfvra/base/pf_types.h"
#include "pfvra/mswin32/confine.h"
#include "pfvra/pri/pri.h"

struct stream;
struct file_device;

#define FILEDEV_ERR_AREA 701001         // an image area parameter missing, not finite or reversed
#define FILEDEV_ERR_TOO_LARGE 701010    // the page is too large for a file device (width, height)
#define FILEDEV_ERR_BAND 701011         // a band that does not fit the page (bytes, width, rows)
#define FILEDEV_ERR_NO_FOLDER 701013    // the page's folder does not exist (page file name)
#define FILEDEV_ERR_RESOLUTION 702055   // a resolution not above 0 (names, values)
#define FILEDEV_ERR_WRITE 604000        // a write or the close of the page file failed

#define FILEDEV_MAX_SIDE (1 << 24)      // pixels per side a file page may have

// Rows in one band a file device takes: bands of this many rows are copied to host memory by
// the card while the host draws the next ones, and reach the writer a row at a time.
#define FILEDEV_BAND_ROWS 32

struct file_writer {
    const char *name;              // the device name ("tiff")
    const char *default_pattern;   // "pf%s.tiff"; null: the device writes no file
    i32 create_error;              // raised with the file name when it cannot be created; 0: none
    u32 record_size;               // the device's record, at least sizeof(file_device)
    i32 colour_space;              // the device colour space before the writer's open (5 RGB)
    i32 query;                     // what device_query answers; 0 leaves the slot empty
    i32 bare_record;               // open with flag 0 gives an allocated bare record (else null)
    i32 own_file;                  // the writer opens and closes its file (write_name is made)
    int (*open)(file_device *dev);                   // own parameters, buffers, converters
    int (*begin)(file_device *dev, int converted);   // the page's file is open: the header
    int (*row)(file_device *dev, const u8 *pixels, i32 row);  // width pixels of 4 bytes
    int (*end)(file_device *dev);                    // every row is in: the trailer
    void (*abort)(file_device *dev);                 // the page is abandoned
    void (*destroy)(file_device *dev);               // frees the writer's own state
    i32 names_own_files;           // the writer makes its files' names from file_name (several
                                   // files, or appending): they are written in place
    f64 default_resolution;        // pixels per mm when the job sets none; 0: 72 dots per inch
};
// destroy also runs after a failed open: it must take fields the open never reached (zero).

struct file_device {
    device_record rec;            // first: the record the renderer reads
    const file_writer *writer;
    char *pattern;                // render_filename or the default (pool), null without files
    char *file_name;              // this page's name (pool), null between pages
    char *write_name;             // the name the page is written under: file_name, or the
                                  // temporary name (pool) of the place, renamed at the page's end
    cnf_place place;              // the page's folder and temporary file, when write_name is its
    std::atomic<i32> failed;      // a band or a write of this page failed: it is not put in place
                                  // (bands may reach the device on the card's threads)
    stream *file;                 // this page's file, null between pages (and for own_file)
    i32 row;                      // rows written this page
    f64 resolution_x, resolution_y;
    f64 area[4];                  // image_area_min_x, _min_y, _max_x, _max_y in mm
    i32 is_static;                // the record is not freed at destroy
};

// Opening and registration
device_record *filedev_open(const file_writer *w, int flag);
int filedev_register_device(const file_writer *w, device_open_fn open, device_info_fn info);
int filedev_info_none(device_visitor_fn visitor, void *visitor_data);  // enumerates nothing

template <const file_writer &W>
device_record *filedev_open_for(int flag, void *, void *)
{
    return filedev_open(&W, flag);
}
template <const file_writer &W>
int filedev_register(device_info_fn info = nullptr)
{
    return filedev_register_device(&W, filedev_open_for<W>, info);
}

// The frame's reading of the common parameters into a record (also used by the null device).
int filedev_read_frame(file_device *dev, int with_pattern);

// A file of a writer that names its own files, made whole as the frame makes a page's file: with
// a disk name, under NAME.part in the judged folder, put in place by filedev_close_whole when the
// page succeeded and removed otherwise; other names are written in place.  Open: the stream, or
// null with the error raised.  Close: 1, or 0 with the error raised (the file is then gone).
struct filedev_whole {
    cnf_place place;
    i32 placed;
};
stream *filedev_open_whole(const char *name, filedev_whole *w);
int filedev_close_whole(filedev_whole *w, stream *s, const char *name, int ok);

// Writing helpers for the hooks: n bytes to the page file, or the stream's error recorded (the
// page then fails).
int filedev_write(file_device *dev, const void *data, u32 n);

// The "null" device: takes pages and drops them.
int null_device_register(void);
