/* Plenfold library pfvra11: what every part of the public interface shares.
 *
 * The library is called from one thread at a time; only PF_abort_render, PF_abort_hard,
 * PF_pause and PF_status may be called from another thread while a render or a script runs.
 * Calls answer 1 (or a handle) on success and 0 (or null) on failure, with the reason kept as the
 * pending error (pf_error.h).  Lengths are in millimetres, resolutions in pixels per millimetre.
 * Handles are opaque: they are made, referenced and released only through these calls. */
#ifndef PFVRA11_PF_BASE_H
#define PFVRA11_PF_BASE_H

#include <stdint.h>

#if defined(__GNUC__)
#define PFVRA11_API __attribute__((visibility("default")))
#else
#define PFVRA11_API
#endif

/* Marks the anonymous unions of records, which C before C11 knows only as an extension (so that
 * -std=c99 -pedantic builds without a warning). */
#if defined(__GNUC__) && !defined(__cplusplus)
#define PFVRA11_EXTENSION __extension__
#else
#define PFVRA11_EXTENSION
#endif

#ifdef __cplusplus
#define PFVRA11_BEGIN extern "C" {
#define PFVRA11_END }
#else
#define PFVRA11_BEGIN
#define PFVRA11_END
#endif

PFVRA11_BEGIN

/* A graphic object: an image, a path, a text, or what drawing and compositing made of them. */
typedef struct gob gob;
/* A colour map (a colour converter between two colour spaces). */
typedef struct cmap cmap;
/* A font: a list of typefaces searched in order. */
typedef struct typeface_list typeface_list;
/* A finished tile, used as a repeating paint. */
typedef struct tile_block_table tile_block_table;
/* A loaded clipart file. */
typedef struct clipart clipart;

PFVRA11_END

#endif
