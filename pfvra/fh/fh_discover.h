// Windows font discovery: the "[font]"/"[eudc]" layer of both file chains.
//
// "[font]" is followed by a face name ("[font]MS Gothic") or by properties
// ("[font]family=Times New Roman;weight=700;italic=1"); "[eudc]" by the same, for the font of the
// user-defined characters of the East Asian code pages.  A "@" right after the prefix (vertical
// writing) is skipped.  The layer turns such a name into the path of an installed TrueType file by
// asking the machine's font settings: the WIN.INI section "Fonts", the registry's Fonts key, the
// font files' own name tables, and, for a face or family that is not installed, the substitutes
// (the registry's FontSubstitutes key, then the WIN.INI section "FontSubstitutes").  Every other
// name, and every "[font]" name it cannot resolve, goes to the layer below unchanged; an "[eudc]"
// name it cannot resolve gives no stream (and no error of its own).
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/general/stream.h"

#define FONT_NAME_LEN 260

extern const file_ops font_layer_ops;
// Forgets the font folders found so far and the descriptions resolved (they are looked up again at
// the next use).
void font_layer_reset(void);

// Completes a bare file name (no folder) to the first existing path among the Windows folder's
// "fonts" and "system" folders and the "fonts" folder of each folder above it; 1 when found.
int font_file_locate(char name[FONT_NAME_LEN]);
// Locates a file and follows a ".FOT" file to the TrueType file it names.
int font_file_resolve(char name[FONT_NAME_LEN]);
// 1 when a TrueType file or collection holds a font of that family, with its weight (100..900)
// and italic flag.
int font_file_match(const char *path, const char *family, i32 *weight, i32 *italic);
// The value of a property ("family", "weight", "italic") of a properties text, blanks around
// "=" and at the end and one leading "@" dropped, cut to size - 1 bytes; 1 when present.
int font_name_property(const char *text, const char *name, char *out, i32 size);
