// The Windows back ends of the file-system chains: Windows files (with temporary files), the
// run-time library's buffered files, and the three standard streams.
#pragma once
#include "pfvra/general/stream.h"

// Windows files: the modes "rb", "wb", "ab" (each optionally with "+"); text modes are handed to
// the next layer.  open_temp makes the library's temporary files.
extern const file_ops w32_file_ops;
// The run-time library's files (the end of both chains).
extern const file_ops stdio_file_ops;

// Standard streams
int w32_std_streams_open(void);
void w32_std_streams_close(void);
