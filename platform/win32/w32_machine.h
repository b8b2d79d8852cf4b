// The machine directory: everything that Windows keeps in the registry, WIN.INI, the system and
// fonts folders and on the PCI bus lives below one host directory.
//
//   <machine>/drive_c/          drive C: ("C:\WINDOWS\SYSTEM32" is the system folder, where the
//                               library "module" and "plenfold.msg" live; "C:\WINDOWS\WIN.INI")
//   <machine>/drive_c/WINDOWS/Fonts/   the fonts folder
//   <machine>/registry/         the file-backed registry
//   <machine>/board.ini         the board fixture (boards by slot, memory size)
//   <machine>/output/           what the simulated engines print
//
// The directory is named by the environment variable PLENFOLD_MACHINE; without it the default
// machine made by the set-up script is used.  Tests point it at a temporary directory with
// w32_machine_set.
#pragma once
#include <cstddef>

#define W32_MACHINE_ENV "PLENFOLD_MACHINE"
#define W32_SYSTEM_DIR "C:\\WINDOWS\\SYSTEM32"
#define W32_WINDOWS_DIR "C:\\WINDOWS"

// Host path of the machine directory (no trailing slash).
const char *w32_machine_dir(void);
// Uses dir as the machine directory from now on (null: back to the environment or default).
void w32_machine_set(const char *dir);
// Creates the folders of a machine below dir; 1 on success.
int w32_machine_create(const char *dir);
// The next number (1, 2, ...) of a machine-wide series: the last one is kept in
// <machine>/serial/<name> under a file lock, so programs sharing the machine (two ports' renderers,
// a restarted one, two command-line runs) never hand out a number twice.  0 when the file cannot
// be had.
unsigned long w32_machine_serial(const char *name);

// Maps a Windows or host path to a host path:
//   "X:\a\b" or "X:/a/b"   -> <machine>/drive_x/a/b
//   "/abs/path"            -> unchanged (host paths are accepted as they are)
//   "rel\path"             -> rel/path (relative to the current directory)
// Backslashes become slashes.  Each component that does not exist with its exact case is looked up
// case-insensitively, as Windows would, so "c:/windows/system32/PLENFOLD.MSG" finds the file.
// Returns 1, or 0 when the result would not fit in n bytes.
int w32_path_to_host(const char *path, char *out, size_t n);
