/* Plenfold library pfvra11: Plenfold scripts, their pages and errors, confinement and cliparts.
 * The language is described in docs/language.md. */
#ifndef PFVRA11_PF_SCRIPT_H
#define PFVRA11_PF_SCRIPT_H

#include "pf_base.h"

PFVRA11_BEGIN

/* Runs a Plenfold stream read through read (an fread-like callback; error, when given, describes
 * a read failure); flags non-zero runs any number of jobs.  1 when it ran to its end. */
typedef int (*PF_read_fn)(void *buffer, int size, int count, void *user);
typedef int (*PF_read_error_fn)(char *text, int room, void *user);
PFVRA11_API int PF_parse(PF_read_fn read, PF_read_error_fn error, void *user, int flags);
PFVRA11_API int PF_parse_file(const char *path, int flags);
PFVRA11_API int PF_split(const char *path, int first, int last, const char *prefix, const char *suffix,
                         int with_device, int flags);

/* Only the pages in the comma-separated list are rendered (null or empty: every page): a whole
 * number selects the page of that number in its document (or the page counter's value at a
 * script's render), any other text the pages of that name.  A run in which an entry selects no
 * page fails with 605530 naming the entries. */
PFVRA11_API int PF_only_render_pages(const char *list);
/* The device a job opens when it chooses none (null: the registry's first device).  A caller
 * that has not started the library gets the parts that scripts need started here. */
PFVRA11_API int PF_set_script_device(const char *name);
/* Called with each page's name as it is about to be rendered (null: none). */
typedef void (*PF_page_notify_fn)(const char *page_name, void *user);
PFVRA11_API void PF_set_page_notify(PF_page_notify_fn fn, void *user);
/* Called with what a job holds that the library skips or does not know, though the language lets
 * it pass: a device section for a device the machine lacks, a line that would be a section marker
 * but does not begin with it, a device parameter that no device of the job read.  file is the
 * included file the line counts in (null: the stream itself), line its line (0 when unknown),
 * text the message in the language of PF_set_error_lang (null fn: none). */
typedef void (*PF_warning_notify_fn)(const char *file, int line, const char *text, void *user);
PFVRA11_API void PF_set_warning_notify(PF_warning_notify_fn fn, void *user);
/* The number of jobs the last PF_parse or PF_parse_file began (0: the stream held none). */
PFVRA11_API int PF_script_jobs(void);
/* The position of the last script failure (0 when unknown) and its message without it. */
PFVRA11_API const char *PF_script_error(int *line);
/* The file that the line of PF_script_error counts in when it is not the script itself (a file
 * the script included), or null. */
PFVRA11_API const char *PF_script_error_file(void);

/* Confines what jobs may open: read_roots and write_roots are lists of existing folders separated
 * by ';' (null or empty: none).  A confined job may read only below a read or write root (and the
 * library's own folder and the fonts folder) and write only below a write root; every file a job
 * opens, device files included, is judged.  0 with 605290 for a root that is no folder,
 * confinement then staying on without the caller's roots. */
PFVRA11_API int PF_confine(const char *read_roots, const char *write_roots);

/* The memory a job (PF_parse, PF_parse_file) may take on top of what the library held when it
 * began, in megabytes (1 to 1536; 0: WIN.INI's "Plenfold RIP" SCRIPT_MEMORY_MB, else 128).  A job
 * that needs more fails with 902026.  The choice outlives a restart of the library. */
PFVRA11_API int PF_set_memory_budget(int megabytes);

/* Cliparts: files with a "#PFC1" header and script code that draws with arguments. */
/* Given a path that was not found (in a buffer of 264 bytes); may rewrite it in place and answer
 * non-zero to have it tried again. */
typedef int (*clipart_locate_fn)(char *path);
/* One argument of a drawing: kind 0 none, 1 a graphic object, 2 a text, 3 a number. */
typedef struct clipart_arg {
    int32_t kind;
    PFVRA11_EXTENSION union {
        gob *object;
        const char *text;
        double number;
    };
} clipart_arg;
/* A clipart's description (all texts and arrays are owned by the record). */
typedef struct clipart_info_arg {
    int32_t type;
    char *name;
    double box[4];
    int32_t h_place, v_place;
} clipart_info_arg;
typedef struct clipart_info {
    double box[4];
    char *name;
    int32_t file_count;
    char **files;
    int32_t arg_count;
    clipart_info_arg *args;
    uint8_t *icon;
} clipart_info;

PFVRA11_API clipart *PF_load_clipart(const char *path, clipart_locate_fn locate);
PFVRA11_API clipart_info *PF_clipart_info(clipart *clip, const short *languages);
PFVRA11_API void PF_free_clipart_info(clipart_info *info);
PFVRA11_API gob *PF_draw_clipart(clipart *clip, int count, const clipart_arg *args);
PFVRA11_API void PF_free_clipart(clipart *clip);

PFVRA11_END

#endif
