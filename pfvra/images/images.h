// The image handler registry: named open functions in three kinds (image files, scanners, glyph
// images), tried in registration order to open a name as an image source.
//
// A reader registers at start-up with image_handler_register (kind 0); its open function answers
// 0 (opened: *out set and the source owns the stream), 1 (not this format: the stream is left
// open for the next reader) or 2 (failure, error recorded: no later reader is tried).  Each open
// seeks to the start of the stream itself before it probes; the registry hands every reader the
// same stream.
//
// Ownership: the registry owns its arrays; names are the registrants' constant strings.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/images/image_source.h"

struct csc_converter;
struct stream;

#define IMAGE_ERR_NO_READER 1301046   // no handler takes the name ("Image"/"Scanner", name)

#define IMAGE_KIND_FILE 0
#define IMAGE_KIND_SCANNER 1
#define IMAGE_KIND_GLYPH 2

// file: the stream opened "rb" for kinds 0 and 2, null for scanners; name: the file or scanner
// name (null: the default scanner); extra: the handler's option text or null; colour_map and
// space: how the caller wants the pixels taken (both empty: the reader's default).
typedef int (*image_open_fn)(image_source **out, stream *file, const char *name, const char *extra,
                             csc_converter *colour_map, int space);
typedef int (*image_name_fn)(void *user, const char *name);

int image_handlers_start(void);
void image_handlers_stop(void);
int image_handler_register(const char *name, int kind, image_open_fn open);
int image_handler_names(int kind, image_name_fn visit, void *user);
image_source *image_handler_open(int kind, const char *name, const char *extra,
                                 csc_converter *colour_map, int space);
