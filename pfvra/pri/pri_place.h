// Image size and placement on paper ("pri-imgsize"): which of the available papers a page goes
// on, whether it is turned, where the image area lands, whether it is centred or scaled to fit
// the printable area, the page's size in device pixels, its offset on the sheet and the matrix
// from image-area millimetres to device pixels.  Every printer device and the copier protocols'
// paper choice use it.
#pragma once
#include "pfvra/base/pf_types.h"

#define ERR_PRI_NO_PAPER_FITS 201025
#define ERR_PRI_IMAGE_AREA 701001          // a minimum not below its maximum
#define ERR_PRI_PAPER_SIZE_PAIR 701003     // paper_width without paper_height or the other way
#define ERR_PRI_ORIENTATION 702012
#define ERR_PRI_CENTER 702013
#define ERR_PRI_PAPER_TYPE 702014
#define ERR_PRI_FLAG 702015                // demand_paper or scale_to_fit not 0 or 1
#define ERR_PRI_RESOLUTION 702055
#define ERR_PRI_PAPER_SIZE 702056          // paper_width or paper_height not a number above 0
#define ERR_PRI_PAPER_ENTRY 702080         // a candidate paper without a positive size or box
#define ERR_PRI_PAGE_TOO_LARGE 702081      // the page in device pixels beyond 32 bits
#define ERR_PRI_AREA_NARROW 1301018
#define ERR_PRI_AREA_LOW 1301019

// A candidate paper, lengths in mm: the sheet's width and height and its printable rectangle,
// measured from the sheet's bottom-left corner with y upwards, in the orientation as stored.
struct pri_paper {
    f32 width;
    f32 height;
    f32 x_min;
    f32 y_min;
    f32 x_max;
    f32 y_max;
    const char *name;
    i32 code;          // the owner's (the copier protocols keep the paper code here)
};

// Chooses the paper and places the page from the device parameters "image_area_min_x" ...
// "image_area_max_y", "paper_width", "paper_height", "paper_orientation", "center_image",
// "paper_type", "demand_paper" and "scale_to_fit".  Resolutions in dots per mm.  list_a and
// list_b (per paper, non-zero marks; may be null) steer the choice.  Answers 1, with *paper_index
// -1 when no paper is acceptable and -2 when the best is not marked in list B (the other outputs
// are then not set); 0 with an error raised for bad parameters.
int pri_place_image(i32 *width, i32 *height, i32 *x_offset, i32 *y_offset, f64 *matrix, i32 *paper_index,
                    f32 x_res, f32 y_res, i32 paper_count, const pri_paper *papers, const i32 *list_a,
                    const i32 *list_b);
// Raises 201025 (no paper fits) and answers the raiser's result.
int pri_place_error(void);
// Whether name ("[pf]" skipped) is letters and digits, a '.', then ext (with or without its dot),
// compared without regard to case.
int pri_is_csc_name(const char *name, const char *ext);
