// Calls between the start-up module's files.
#pragma once

int rip_font_map_init(void);
void rip_font_map_exit(void);
