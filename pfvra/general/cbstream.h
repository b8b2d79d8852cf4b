// Caller-callback streams: a read-only stream over a caller's read function, with the caller's
// error function behind check_error (the script exports read spooled jobs this way).
#pragma once
#include "pfvra/general/stream.h"

// Places up to count items of size bytes in buffer; answers the number placed, 0 at the end.
typedef int (*cb_read_fn)(void *buffer, int size, int count, void *user);
// Answers 0 when no input error happened; otherwise may write a message of at most `room`
// characters into text and answers non-zero.
typedef int (*cb_error_fn)(char *text, int room, void *user);

// The stream (902025 and null when the pool fails); stream_close frees it.
stream *cb_stream_open(cb_read_fn read, cb_error_fn error, void *user);
