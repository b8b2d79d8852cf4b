// "zlv" as a scanner: the copier's scanner offered to the image handler registry (kind 1).  Every
// open copier source shares one scanned page: the first source asked for its real description
// (prepare) makes the scan.  The scan takes the copier link, sets the card up for scanning, has
// the copier scan while the card codes the incoming lines strip by strip into one JPEG stream in
// host memory, and keeps that stream as a strip-coded raster image that every source reads
// through its own colour converter.  Closing the last source frees the page; the next open scans
// again.
//
// Runs on the thread that reads the image; the copier protocol's connection runs on the link
// manager's thread, and the link is held only during the set-up checks and the scan.
#pragma once
#include "pfvra/base/pf_types.h"

#define COPS_ERR_NO_FEEDER 200004       // a feeder scan, but no document feeder is connected
#define COPS_ERR_FEEDER_EMPTY 200005    // a feeder scan, but no originals lie in the feeder
#define COPS_ERR_FEEDER_FAULT 200008    // a feeder scan the feeder cannot perform
#define COPS_ERR_OVERFLOW 316002        // the coded page did not fit its buffer at any quality

// The scan colour table: the copier scanner's colours, read from the library's folder.
#define COPS_SCAN_TABLE "[pf]zudarez.csc"

#define COPS_WIDTH 4677                 // the platen's pixels across at 400 dpi
#define COPS_HEIGHT 6786                // ... and down
#define COPS_SHORT_LINES 3401           // a page that ends by this line is scanned as a short page

// The copier board's scanner hook: resets the scan state and registers "zlv" as a scanner.
int cop_scanner_register(void);

// Pure rules, for the tests too.
// The restart interval of a line of m MCUs: the smallest divisor of m that is at least min(m, 4).
i32 cops_restart_interval(i32 mcus);
// The width scanned for a region of `width` pixels at half resolution.
i32 cops_half_width(i32 width);

// What the last scan was (for the tests): channels, region width and height, x pixels per mm,
// quality coded at, strip lines, the data length, how often the card was programmed and how often
// the coded page overflowed its buffer.
struct cops_report {
    i32 channels, width, height, strip_lines, attempts, overflows;
    f64 pixels_per_mm_x, quality;
    u32 length;
};
const cops_report *cops_last_scan(void);
