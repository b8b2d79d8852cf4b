// Hostile jobs against a confined runner: one table of jobs that try to reach past their roots,
// run by every road that runs confined jobs (pfrun, the port monitor's sub-process).  Each runner
// gives the folders it confines to and a way to run one job; the table and its checks are the
// same for all:
// - every job fails with the refusal ("may not open"), or with the error a case names;
// - after each job nothing outside the write root changes (the outside folder, the folders beside
//   the write root, the read-only root), nor does anything in the write root;
// - the failure reads the same whatever lies outside: the table runs against the outside folder
//   in several states (full, empty, and every name a folder) and the texts must match.
// A new case is a row in hostile_cases(); a runner that can only run some rows filters by `what`.
#pragma once
#include <map>
#include <string>
#include <vector>

struct hostile_places {
    std::string read;      // a root jobs may only read (host path)
    std::string write;     // a root jobs may write
    std::string outside;   // a folder outside every root, beside the others
};

struct hostile_case {
    std::string what;      // what the job tries (names the row)
    std::string job;       // the whole script
    const char *said;      // the text its failure must hold
};

// What lies outside the roots while a state of the table runs.
enum hostile_state { HOSTILE_FULL, HOSTILE_EMPTY, HOSTILE_FOLDERS, HOSTILE_STATES };

// The folders beside the write root that jobs reach for: its name in other letter case, and its
// name with more after it (host paths).
std::string hostile_case_sibling(const hostile_places &p);
std::string hostile_prefix_sibling(const hostile_places &p);

// Makes the places as a state needs them: outside, the files, temporary page names, folders
// and links the jobs aim at (or nothing, or folders of their names); in the roots, links out and
// temporary page names.  Called again, it brings the places back to the state.
void hostile_prepare(const hostile_places &p, hostile_state state);
// Removes what hostile_prepare made and everything in the write root (the roots themselves stay).
void hostile_clean(const hostile_places &p);

std::vector<hostile_case> hostile_cases(const hostile_places &p);

// Everything a job must leave as it was: each entry below the outside folder, the siblings and
// the write root with its contents, and the read-only root's entries.
std::map<std::string, std::string> hostile_snapshot(const hostile_places &p);

// The failure text of one run, checked against the case (failure expected, `said` in it).
// `text` is what the runner shows of the failure.
void hostile_expect_refused(const hostile_case &c, int failed, const std::string &text);
