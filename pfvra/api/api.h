// Devices, rendering, status and abort, paths and matrices and the graphics state, with the
// library's own screen devices "memory_image" and the raster devices that callers register.  The
// exported calls and their records are declared in the public header (pfvra11/pf_render.h).
//
// Threads: PF_abort_render, PF_abort_hard, PF_pause and PF_status may be called from any thread
// while a render runs; every other call comes from the thread that uses the library.
#pragma once
#include "pfvra/base/pf_types.h"
#include "include/pfvra11/pf_render.h"

struct gob;
struct typeface_list;
struct tile_block_table;

// Error codes of the exports
#define ERR_API_EMPTY_CLASS 1201001       // a device class without devices (class)
#define ERR_API_EMPTY_AREA 1201002        // min >= max in an image area
#define ERR_API_NOT_PATH 1201005          // a handle that is not a path
#define ERR_API_SETTER_CHANNELS 1201008   // a "CMYK_image_setter" memory image of fewer than 4 channels
#define ERR_API_SKEW_ALPHA 1201009        // skew angle alpha at +-90 degrees
#define ERR_API_SKEW_BETA 1201010         // skew angle beta at +-90 degrees
#define ERR_API_NO_IMAGE_NAME 1201011     // an image opened without a name
#define ERR_API_NO_CSPACE 1201014         // not a colour space (name)
#define ERR_API_NO_DESCRIPTOR 1201015     // "memory_image" opened without its descriptor (argument)
#define ERR_API_CMAP_NO_OUTPUT 1201016    // an image's colour map without a named output space
#define ERR_API_CMAP_SPACE 1201021        // make_cmap: not a colour space (name)
#define ERR_API_CMAP_NO_IN 1201022        // general colour map: no input space or bounds
#define ERR_API_CMAP_NO_OUT 1201023       // general colour map: no output space or bounds
#define ERR_API_CMAP_FROM 1201024         // analytic colour map: "from" is not a colour space (name)
#define ERR_API_CMAP_TO 1201025           // analytic colour map: "to" is not a space; scan map not to Lab
#define ERR_API_CMAP_NOT_LAB 1201025
#define ERR_API_RASTER_CSPACE 1201039     // raster device: not a colour space (name)
#define ERR_API_PAGE_CHAR 1201040         // page list: a character other than ',' or '-'
#define ERR_API_PAGE_NUMBER 1201041       // page list: no number, or one below 1 or too large
#define ERR_API_PAGE_RANGE 1201042        // page list: a range that descends
#define ERR_API_NOT_FINITE 1201050        // a number that is not finite (call)
#define ERR_API_BAD_ARGUMENT 1201051      // a null or out-of-range argument (call)
#define ERR_API_RASTER_OPEN 1202001       // a raster device's open function failed
#define ERR_API_NOT_COLOURS 1202005       // a tree whose values are no colours yet
#define ERR_API_NO_POINT 1202009          // no current point
#define ERR_API_NO_TILE 1202011           // a tile finished while none is open
#define ERR_API_RASTER_BEGIN 1202013      // a raster device's begin function failed
#define ERR_API_RASTER_ROW 1202014        // a raster device's row function failed
#define ERR_API_RASTER_END 1202015        // a raster device's end function failed
#define ERR_API_RASTER_CLOSE 1202016      // a raster device's close function failed
#define ERR_API_NO_DEVICE 1202017         // a call that needs an open device (call)
#define ERR_API_CMAP_SETTER 1201003       // a colour map applied in "CMYK_image_setter"
#define ERR_API_FOUR_CHANNELS 1201004     // a 4-channel memory image outside "CMYK_image_setter"
#define ERR_API_NOT_PATH_HANDLE 1201007   // reverse_path: a handle that is not a path
#define ERR_API_GRADIENT_COUNT 1201026    // gradient: kernels given with a count not above 0
#define ERR_API_GRADIENT_SIZE 1201027     // gradient: a kernel size below 2
#define ERR_API_GRADIENT_SCALE 1201028    // gradient: a scale not above 0
#define ERR_API_GRADIENT_CHANNELS 1201029 // gradient: no channel selected
#define ERR_API_CONV_RADIUS 1201030       // convolution: a radius not above 0
#define ERR_API_TABLE_SIZE 1201031        // convolution table: a size not above 0
#define ERR_API_NO_TABLE 1201032          // regular convolution table missing
#define ERR_API_NO_ARRAY 1201033          // general convolution table: an array missing
#define ERR_API_X_ORDER 1201034           // general table: x positions that fall back
#define ERR_API_Y_ORDER 1201035           // general table: y positions that fall back
#define ERR_API_Y_REPEAT 1201036          // general table: a y position three times
#define ERR_API_UNSHARP_RADIUS 1201037    // unsharp mask: a radius not above 0
#define ERR_API_UNSHARP_AMOUNT 1201038    // unsharp mask: an amount not above 0
#define ERR_API_CONCAT_KIND 1201043       // concat: an image or drawn handle
#define ERR_API_CONV_CHANNELS 1201044     // convolution or unsharp mask: no channel selected
#define ERR_API_X_REPEAT 1201045          // general table: an x position three times
#define ERR_API_NOT_IMAGE 1201046         // a handle that is not an image
#define ERR_API_KERNEL_FN 1202006         // a caller's kernel function refused a value
#define ERR_API_NO_CONVERSION 1301217     // no conversion into or out of a colour space (name)
#define ERR_API_PAINT_NOT_CMYK 1301201    // a colour of fewer than 4 channels in "CMYK_image_setter"
#define ERR_API_PAINT_CMYK 1301202        // a 4-channel colour outside "CMYK_image_setter"

// The render loop's progress reports, handed to the caller's progress function.
int rip_progress(int percent, const char *page_name);

// Start-up and shutdown of this module (PF_init and PF_exit)
int api_register_own_devices(void);   // "memory_image"
void api_close_all(void);             // closes the open device and frees the module's state
void api_device_reset_state(void);    // clears the path and current point (device open and close)

// Page state that the render loop and devices read
i32 api_page_number(void);
const char *api_page_name(void);
