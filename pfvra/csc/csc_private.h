// Private to the colour module: the analytic curves and the compiled-chain records.
#pragma once
#include "pfvra/csc/csc.h"

// Analytic curves of the space table (family: 1 gamma, 2 Lab f, 3 sRGB, 4 709).
f32 csc_curve_gamma_encode(f32 x, void *data, int release);
f32 csc_curve_gamma_decode(f32 x, void *data, int release);
f32 csc_curve_lab_f(f32 x, void *data, int release);
f32 csc_curve_lab_finv(f32 x, void *data, int release);
f32 csc_curve_srgb_encode(f32 x, void *data, int release);
f32 csc_curve_srgb_decode(f32 x, void *data, int release);
f32 csc_curve_709_encode(f32 x, void *data, int release);
f32 csc_curve_709_decode(f32 x, void *data, int release);
