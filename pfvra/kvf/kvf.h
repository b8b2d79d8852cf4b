// The script host: runs a Plenfold stream section by section (device, device class, document,
// page, subpage, unstructured), each section's text in a fresh scope, opens the chosen device
// at the first document, hands each finished page to the page renderer and closes the device at
// the end of each job.  Also the confinement of the files a job may open.
//
// Scopes: every run scope is a locals struct over a section-statics struct over the section's
// builtin scope (kvf_section_scope), whose super is the interpreter's global statics.  During a
// page the document's statics hang from the page scope, so pages see the document's statics.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/qel/qel_types.h"
#include "include/pfvra11/pf_script.h"  // the exported script calls

struct stream;
struct device_record;

#define ERR_KVF_DEVICE_NO_NAME 605187     // "#[device" without a name
#define ERR_KVF_DEVICE_NAMES 605188       // "#[device" with more than one word
#define ERR_KVF_CLASS_NO_NAME 605189
#define ERR_KVF_CLASS_NAMES 605190
#define ERR_KVF_AREA_FORM 605191          // imageable area: not four numbers
#define ERR_KVF_AREA_ORDER 605192         // imageable area: minimum not below maximum
#define ERR_KVF_PAGE_NOT_DRAWABLE 605193  // "page" holds something that cannot be drawn
#define ERR_KVF_CONFINED 605196           // a file the job may not open (the door's ERR_CONFINED)
#define ERR_KVF_DEVICE_SKIPPED 605240   // warning: a device section for a device the machine lacks
#define ERR_KVF_MARKER_INDENTED 605241  // warning: a marker line with blanks before it
#define ERR_KVF_PARAM_UNREAD 605242     // warning: a device parameter nothing of the job read
#define ERR_KVF_COLOUR_UNUSED 605243    // warning: a fourth colour value in a space of three channels
#define ERR_KVF_SCRIPT 801000             // the interpreter's message
#define ERR_KVF_NO_PAGE 1301177           // no "page" variable at the page end
#define ERR_KVF_NO_SUCH_PAGE 605530       // the caller's page selection: entries no page matched

// Starts the interpreter: heap, stacks, core and file builtins, the standard names ("stdin",
// "stdout", "stderr", "pi", "software_name", "software_number", "platform_name",
// "platform_number").  1 on success, 0 with the error set; a second call answers 1.
int kvf_interp_start(void);
void kvf_interp_stop(void);

// Runs one stream (flags non-zero: any number of jobs).  0 when the whole stream ran, else
// non-zero with the library error set (801000 for script failures).
int script_run_stream(stream *s, const char *name, int flags);

// Section builtin scopes, where the section kinds' builtins are defined: 0 device, 1 device
// class, 2 document, 3 page (and subpage), 4 unstructured.  Null before the interpreter starts.
enum { KVF_SCOPE_DEVICE, KVF_SCOPE_CLASS, KVF_SCOPE_DOCUMENT, KVF_SCOPE_PAGE, KVF_SCOPE_UNSTRUCTURED, KVF_NSCOPES };
qel_obj *kvf_section_scope(int kind);

// Page renderer: called at each page end with the value of "page" (null when the page section
// never set one) and the page's name; 1 on success, 0 with the error set.  The default opens
// and ends a page on the current device.  Null restores the default.
typedef int (*kvf_page_renderer)(qel_obj *page, const char *page_name);
void kvf_set_page_renderer(kvf_page_renderer fn);

// Tells the caller (PF_set_warning_notify) of something the script holds that the library passes
// over, at the place the script reached; the code's text takes arg (and arg2 when given).
void kvf_warn(int code, const char *arg, const char *arg2);

// Remembers where the script sets a device parameter, to name the place if nothing reads it.
void kvf_note_param_place(const char *name);

// The device a job opens when it chooses none (null: the registry's first device).
void kvf_set_default_device(const char *name);

// 1 when the page of that number (counted in its document) and name is to be rendered (the
// caller's page selection, PF_only_render_pages).
int kvf_page_selected(i32 number, const char *name);

// Position of the last script failure: the stream line (0 when unknown) and the message
// without its position.  Valid until the next run.
i32 kvf_error_line(void);
const char *kvf_error_text(void);
// The included file the last failure arose in, or null when it arose in the stream itself.
const char *kvf_error_file(void);

// Pages begun in the current document, and the current page's name.
i32 kvf_page_number(void);
const char *kvf_page_name(void);
// A page rendered by the script itself: the page number rises by 1 and names the page.
void kvf_page_advance(void);

// The save level that character patches of scripts belong to: 0 outside jobs, 1 in a job, one
// more for an open page and for each open subpage.  The patches of a level are taken back when
// that page or subpage ends, and every patch of the job at its end.
i32 kvf_save_level(void);

// ---- confinement

// Confines what jobs may open: read_roots and write_roots are lists of existing folders separated
// by ';' (null or empty: none).  A confined job may read only below a read or write root (and
// the library's own folder and the fonts folder) and write only below a write root; the file
// layers' door judges every open (pfvra/mswin32/confine.h).  1 on success; 0 with 605290 for a
// root that is no folder, confinement then staying on without the caller's roots.
int kvf_confine(const char *read_roots, const char *write_roots);
void kvf_unconfine(void);
int kvf_confined(void);
// 1 when name may be opened with mode ("r..." reads, anything else writes); 0 with error
// 605196.  Always 1 when unconfined.  For callers that judge a name before they set work in
// motion; the open itself is judged again by the door.
int kvf_check_path(const char *name, const char *mode);
