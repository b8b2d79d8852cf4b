// The local file store: named files that a script keeps in memory for the rest of its section.
// Each file has a name, the section nesting level at which it was made, and its contents in
// 2000-byte blocks (a block never written reads as zeros).  The store is a layer of the general
// chain, so a local file hides a disk file of the same name.
//
// A local file is written once, right after it was made, and then read any number of times.
// Lookup finds the visible file of the name with the highest level, the first made among equals.
// A file deleted while open is "doomed": invisible to lookups and freed at its last close.
#pragma once
#include "pfvra/general/stream.h"

#define LFILE_BLOCK_SIZE 2000

// Store
int lfile_init(void);
void lfile_exit(void);

// Files
int lfile_create(const char *name, int level);
int lfile_remove(const char *name, int level);
int lfile_delete(int level);
// 1 when a visible local file has the name (so the general chain opens it, not a disk file).
int lfile_exists(const char *name);

// The chain layer
extern const file_ops lfile_ops;
