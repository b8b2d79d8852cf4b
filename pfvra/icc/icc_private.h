// Private to the profile reader: the one-line raisers shared by its files.
#pragma once
#include "pfvra/icc/icc.h"

// 605223 with the profile's name; answers 0.
int icc_fail_short(const icc_profile *p);
// 605238 with the profile's name and the tag's signature; answers 0.
int icc_fail_unusable(const icc_profile *p, u32 sig);
