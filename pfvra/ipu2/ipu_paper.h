// The copier's paper and media tables: the second generation's two sets (set A for the models 2,
// 4, 5 and 36, set B for model 6) and the first generation's table, with their lookups.  The
// protocols name papers and media by small codes on the wire; the tables give the names the status
// text shows, the sizes the stack bypass or manual feed reports, and the candidates for paper
// choice (the entries are placement papers, pri_place.h, with the paper code in their last word).
#pragma once
#include "pfvra/pri/pri_place.h"

#define IPU_PAPER_NONE 63
#define IPU_PAPER_BYPASS 31

struct ipu_paper_table {
    const pri_paper *entries;
    const char *const *display;      // one display name per entry
    i32 count;
    const char *const *media;        // media names by wire code
    i32 media_count;
    const char *code31;              // the name of code 31 when no entry has it
};

extern const ipu_paper_table ipu2_paper_set_a;
extern const ipu_paper_table ipu2_paper_set_b;
extern const ipu_paper_table ipu1_paper_table;

// The second generation's tables for a copier model; a model outside both sets keeps previous,
// and set A when there is none yet.
const ipu_paper_table *ipu2_tables_for_model(int model, const ipu_paper_table *previous);
// The display name of a paper code: the first entry with that code; 63 "no-cassette"; 31 (when no
// entry has it) the table's code31 name; anything else "unknown".
const char *ipu_paper_name(const ipu_paper_table *t, int code);
// The first entry whose height is within 0.5 mm of length and whose width is within 0.5 mm of
// width; -1 when none.
int ipu_paper_by_size(const ipu_paper_table *t, f32 length, f32 width);
// Records why a job's paper of width x height mm is none of the copier's: the copier has no
// default sheet, so a job that gave no paper_width or paper_height is told to give both; else the
// size is named.  Answers 0.
int ipu_paper_refuse(f32 width, f32 height);
// Whether a paper type (the job parameter "paper_type") is one of the entry names.
int ipu_paper_type_known(const ipu_paper_table *t, const char *type);
// The wire code of a media name: its place in the media list; 1 ("plain") when it is "none", not
// in the list, or null.
int ipu_media_code(const ipu_paper_table *t, const char *name);
// The name of a wire media code, "unknown" outside the list.
const char *ipu_media_name(const ipu_paper_table *t, int code);
