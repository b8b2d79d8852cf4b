// Constraint checks of the document settings: combinations of paper, medium, source, resizing,
// scaling and two-sided printing that the copier cannot print.  The check itself is pure: it reads
// the sheet's current choices and answers the first conflict with its message and its correction;
// the loop asks the user about each conflict in turn, corrects on Yes and looks again.
#pragma once
#include <cstdint>

#include "pfzlv/prd/prd.h"
#include "platform/win32/w32_dialog.h"

// Check groups (the page procedures pass 1 | 4, 2 or 4; applying the sheet passes all).
#define PUI_CHECK_PAPER 0x1
#define PUI_CHECK_SCALING 0x2
#define PUI_CHECK_DUPLEX 0x4
#define PUI_CHECK_ALL 0x7

#define PUI_ABSENT (-1)             // an item that is not on the sheet
#define PUI_SCALE_ABSENT (-0x7fff)  // the scaling item's value when the item is not on the sheet
#define PUI_CHECK_REFUSED 2         // the user answered No
#define PUI_CHECK_CORRECTED 11003   // all conflicts resolved, the last answer Yes

// Bits of pui_choices.changed: the items a correction has changed.
#define PUI_CHANGED_PAPER 0x01
#define PUI_CHANGED_MEDIUM 0x02
#define PUI_CHANGED_SOURCE 0x04
#define PUI_CHANGED_RESIZE 0x08
#define PUI_CHANGED_DUPLEX 0x10
#define PUI_CHANGED_SCALE 0x20
#define PUI_CHANGED_IMAGEABLE 0x40

// The sheet's current choices: list positions of its items (PUI_ABSENT when an item is not there).
struct pui_choices {
    int paper;       // paper index of the paper-size item's selection
    int medium;      // position in the media list (the data file's media order)
    int source;      // position in the source list (prd_source_ids)
    int resize;      // 0 off, 1 automatic, 2.. resize to out_paper
    int out_paper;   // paper index of the output paper for resize positions from 2
    int duplex;      // 0 one-sided, above 0 two-sided
    int scale;       // scaling value in per cent, PUI_SCALE_ABSENT without the item
    int imageable;   // imageable-area item position
    int metric;      // the user's locale is metric
    unsigned changed;
};

enum pui_conflict_kind {
    PUI_NO_CONFLICT,
    PUI_SCALE_RANGE,
    PUI_PAPER_NO_DUPLEX,        // a paper fed by hand with two-sided printing
    PUI_MEDIUM_ONLY,            // the paper allows exactly one medium
    PUI_MEDIUM_NOT_AVAILABLE,
    PUI_NEEDS_MANUAL_FEED,
    PUI_TRANSPARENCY_DECK,
    PUI_MANUAL_NO_DUPLEX,
    PUI_RESIZE_MANUAL,
    PUI_RESIZE_TRANSPARENCY,
    PUI_TRANSPARENCY_PAPER,
    PUI_MEDIUM_NO_DUPLEX,
    PUI_MANUAL_TWO_SIDED,
    PUI_TRAY_PAPER,
};

enum pui_fix {
    PUI_FIX_NONE,
    PUI_FIX_SCALE,       // scaling to value
    PUI_FIX_ONE_SIDED,
    PUI_FIX_MEDIUM,      // medium to value
    PUI_FIX_MANUAL_FEED,
    PUI_FIX_NO_RESIZE,
    PUI_FIX_PAPER,       // paper to value
    PUI_FIX_AUTO_SOURCE,
};

// A conflict: the string ids of its message, first line then question; swap_id is the entry that,
// present in the user's language, exchanges the two names (name_a, name_b: positions in line1).
#define PUI_MAX_PARTS 6
struct pui_conflict {
    int kind;
    int fix;
    int value;
    int line1[PUI_MAX_PARTS];
    int line1_count;
    int line2[PUI_MAX_PARTS];
    int line2_count;
    int swap_id;
    int name_a, name_b;
};

// The first conflict of the choices in the given groups; PUI_NO_CONFLICT (0) when there is none.
int pui_find_conflict(const prd_data_file *file, const prd_device_settings *settings, const pui_choices *c,
                      int groups, pui_conflict *out);
// The message of a conflict in the user's language ("line1\nline2"); its length, 0 when it does not fit.
int pui_conflict_text(HMODULE module, const pui_conflict *conflict, WCHAR *out, int size);
// Applies a conflict's correction to the choices and the device mode (either may be null).
void pui_apply_fix(HMODULE module, const prd_data_file *file, const prd_device_settings *settings,
                   const pui_conflict *conflict, pui_choices *c, prd_devmode *dm);

// Asks the user about one conflict: 1 for Yes, 0 for No.
typedef int (*pui_ask_fn)(void *ctx, const pui_conflict *conflict, LPCWSTR text);
// The message box the sheet uses: task-modal, error icon, Yes/No, owned by owner, captioned caption.
struct pui_box_owner {
    HWND owner;
    LPCWSTR caption;
};
int pui_ask_box(void *owner, const pui_conflict *conflict, LPCWSTR text);

// Looks for conflicts, asks about each and corrects on Yes until none is left: PUI_CHECK_REFUSED
// on No (corrections already made stay), PUI_CHECK_CORRECTED after a last Yes, 1 otherwise.
int pui_resolve_constraints(HMODULE module, const prd_data_file *file, const prd_device_settings *settings,
                            pui_choices *c, prd_devmode *dm, int groups, pui_ask_fn ask, void *ctx);
