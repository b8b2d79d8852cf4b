// Confinement of the files the library opens by name: the one door every open of a real file
// passes while roots are set.
//
// The door sits in the two layers that end both file-system chains (Windows files and run-time
// library files), so every name a job can reach (script files, include, fopen, images, fonts,
// colour tables, profiles, screens, cliparts, device parameters such as "render_filename") is
// judged after its aliases were rewritten, exactly as the layer will open it:
// - the name is mapped to the host as CreateFileA maps it (drive letters, backslashes, letter
//   case), then opened without being read (O_PATH), following links;
// - the host path of what was opened is read back from /proc/self/fd and must lie below a root;
// - the layer then opens that very descriptor ("/proc/self/fd/N"), so the check and the open
//   cannot disagree, whatever links appear or change meanwhile.
// Reading is allowed below the read and the write roots and below the library's own folder and
// the fonts folder (the library's messages, tables and screens, and the installed fonts, which
// every job may use).  Writing is allowed below the write roots only: the folder is checked, the
// last part of the name may not be a symbolic link (dangling or not), and a new file is made in
// the checked folder itself (O_EXCL, no link followed).
//
// Every refusal raises the one error ERR_CONFINED with the name and mode, whether the file lies
// outside, is missing, is a loop of links or has a name too long: a job learns nothing about
// files outside its roots.  Anonymous temporary files (open_temp) do not pass the door.
//
// The roots live outside the pool on purpose: they outlive a restart of the library, so a
// library started again stays confined until PF_confine says otherwise.
#pragma once
#include "pfvra/general/err.h"

#define ERR_CONFINED ERR_REFUSED  // 605196: a file the job may not open (name, mode)
#define ERR_CONFINE_ROOT 605290  // a root that is not an existing folder (root)

// Roots: lists of host folders separated by ';' (null or empty: none).  Every root must be an
// existing folder: otherwise ERR_CONFINE_ROOT is raised and confinement stays on with no roots
// of the caller's (only the library's own folders readable), so a mistake never opens up.
int cnf_set(const char *read_roots, const char *write_roots);
void cnf_clear(void);
int cnf_on(void);

// The door.  With confinement off: 1, and the ticket holds no descriptor (fd -1; open the name
// itself).  On: 1 with the descriptor to open through t->path, or 0 with ERR_CONFINED raised.
// `creates` says that the open makes a missing file (the file is then made here, empty).
struct cnf_ticket {
    int fd;
    char path[32];
};
int cnf_admit(const char *name, const char *mode, int creates, cnf_ticket *t);
void cnf_drop(cnf_ticket *t);

// The door's answer without opening or making anything, for callers that judge a name before
// they set work in motion: "[pf]" names are mapped like the "[pf]" layer maps them; other
// aliases are refused (their layers come before the door and cannot be asked).
int cnf_check(const char *name, const char *mode);
