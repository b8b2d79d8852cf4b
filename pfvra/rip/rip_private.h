// Calls between the start-up module's files.
#pragma once

int rip_font_map_init(void);
void rip_font_map_exit(void);

// Installs the render loop's back end that hands finished bands to the device on the host.
void rip_backend_install(void);
