// Confinement of the files the library opens by name: the one door every open of a real file
// passes while roots are set.
//
// The door sits in the two layers that end both file-system chains (Windows files and run-time
// library files), so every name a job can reach (script files, include, fopen, images, fonts,
// colour tables, profiles, screens, cliparts, device parameters such as "render_filename") is
// judged after its aliases were rewritten, exactly as the layer will open it:
// - the name is mapped to the host as CreateFileA maps it (drive letters, backslashes, letter
//   case); its folder is walked to part by part, no link followed by the kernel (each part opened
//   O_NOFOLLOW, a link read and its target walked in its place), every folder the walk stands in
//   judged by its descriptor (a root, below one, or on the way to one: above one or a folder it
//   was named through), so a name that passes through a folder outside is refused there, before
//   anything in it is looked at; the walk starts unjudged in the current folder;
// - the last part is opened without being read (O_PATH), a link followed for a read, and the host
//   path of what was opened is read back from /proc/self/fd and must lie below a root;
// - the layer then opens that very descriptor ("/proc/self/fd/N"), so the check and the open
//   cannot disagree, whatever links appear or change meanwhile.
// Reading is allowed below the read and the write roots and below the library's own folder and
// the fonts folder (the library's messages, tables and screens, and the installed fonts, which
// every job may use).  Writing is allowed below the write roots only: the walk may stand only in
// write roots and on the way to them (a link in a write root that leads out is refused where it
// leaves), the last part of the name may not be a symbolic link (dangling or not), and a new file
// is made in the walked folder itself (O_EXCL, no link followed).
//
// Whole files put in place (the pages of file devices) pass the door too, confined or not: the
// name is mapped to the host; a last part that is a symbolic link is followed to its target, which
// is written in its own folder (at most CNF_PLACE_LINKS links); the folder is walked to as above
// (judged only while roots are set) and every later step works relative to that descriptor:
// NAME.part is made there (O_EXCL, no link followed, locked while it is written, a stale one of an
// ended job removed first); while the place is open, an open of the name NAME.part for writing
// opens that very file, whatever the name leads to by then; at the end NAME.part is flushed to the
// disk and renamed to NAME in that folder, or removed.  A name that is or leads to a folder, a
// device, a pipe or a socket is refused.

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

#define CNF_PLACE_LINKS 8       // links followed from a page's name to the file it writes
#define ERR_PLACE_NO_FILE 601021  // a page named by a folder, device, pipe or socket; a page file
                                  // that another job is writing (name)
#define ERR_PLACE_NO_FOLDER 601019  // unconfined, a page whose folder is not there ("File not found")

// A file being written whole: the folder it goes in (held open) and its two names there.
struct cnf_place {
    int dir;             // the judged folder, -1 when none
    int fd;              // NAME.part, locked; -1 when none
    char base[256];      // NAME's last part
    char part[262];      // NAME.part's last part
    char key[4096];      // NAME.part as a name the layers open, mapped to the host
    long long behind;    // bytes of NAME.part handed to the disk (flush asked or writes started)
    struct cnf_flusher *flusher;  // the background flush of NAME.part, null until one is asked
    int replaced;        // the plain file of CNF_WRITE_BEHIND bytes or more at NAME when the place
                         // was made, read-only, until the flusher drops its cached pages; or -1
};
// Makes NAME.part (new and empty) for `name`: 1, or 0 with the error raised (ERR_CONFINED for every
// refusal while roots are set, whatever lies where the name leads; else ERR_PLACE_NO_FILE or the
// file layer's error).  The error names `name`.  The file is written by opening `part_name` (the
// name that reaches this layer when the caller opens NAME.part) through the file layers, in a "w"
// mode.  An empty file is not put in place.
int cnf_place_begin(const char *name, const char *part_name, cnf_place *p);
// NAME.part's bytes reach the disk and it becomes NAME: 1, or 0 with the error raised (naming
// `name`); the place is then discarded.  Either way the place is closed.  Every stream on the
// file is closed before.
int cnf_place_commit(cnf_place *p, const char *name);
// Waits until the descriptors a commit let go are closed: a commit leaves the closes of the page
// file and of the file it replaced (which free blocks and cached pages, waiting on the disk) to a
// thread of its own.  The library's exit calls it.
void cnf_place_settle(void);
// NAME.part is removed (when it is still the one made here) and the place is closed.
void cnf_place_discard(cnf_place *p);
// Once CNF_WRITE_BEHIND bytes of NAME.part were written since the last time, asks the place's
// flusher (a thread of its own, made at the first call) to bring what is written to the disk,
// without waiting for it; a writer calls it as the file grows, so that cnf_place_commit's own
// flush finds only the last bytes left.  A flush that fails fails the commit.  Without a thread
// the disk writes are only started here.
void cnf_place_write_behind(cnf_place *p);
#define CNF_WRITE_BEHIND (4ll << 20)
// Tests: the call the flusher brings a file to the disk with (null: fdatasync).
void cnf_set_flush_call(int (*flush)(int fd));
