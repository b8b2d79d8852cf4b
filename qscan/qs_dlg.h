// Unit conversions and figures of the main dialog.
#pragma once
#include <cstddef>

// Micrometres in a unit (0 inch, 1 mm, 2 pixel at res dots per inch), and back (rounded).
double qs_units_from_um(long um, int units, double res);
long qs_units_to_um(double v, int units, double res);
// A size as the width and height fields show it: "%.2f" inches, "%.1f" mm, "%d" pixels.
void qs_format_units(char *out, size_t size, double v, int units);
// The data size field: kilobytes of an image of width x height pixels at depth bits.
int qs_data_size_kb(int depth, int width, int height);
// Characters refused in the size fields (each a beep).
extern int qs_dialog_beeps;
