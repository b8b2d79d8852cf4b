// The generic font map: the fonts a page gets when it names none of its own, and the fonts that
// native typeface files and scripts name by number.
#pragma once
#include "pfvra/base/pf_types.h"

struct typeface_list;

// The generic font map: 12 generic fonts (Times New Roman, Arial, Courier New in regular, bold,
// italic, bold italic), each a typeface list of candidates searched in order.
#define RIP_GENERIC_FONTS 12
#define RIP_FONT_CANDIDATES 22
const char *rip_font_candidate(i32 index);                   // "[font]..." description
typeface_list *rip_font_map_get(i32 index);                  // one reference added; null outside
int rip_font_map_build(i32 index, typeface_list **out);      // a new list (one reference)
void rip_font_map_free(void);                                // drops the cached lists

// Start-up builds the table of candidates; shutdown drops the cached lists with it.
int rip_font_map_init(void);
void rip_font_map_exit(void);
