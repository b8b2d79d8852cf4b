// Regular expressions: a compiler to a byte program and a backtracking matcher.
//
// Dialect: "|" alternatives, "(" ")" capturing groups (at most 9), "*" "+" "?" after an atom,
// "." "^" "$", bracket sets with ranges and "^" negation, "\" quoting one character.
//
// The matcher runs in time linear in the subject (at most a number of steps per character bounded
// by the program) and in memory bounded by the program, so every match runs to its true answer;
// it gives up with "aborted" (answer -1) only when the library's abort flag is raised.
#pragma once
#include "pfvra/qel/qel_obj.h"

#define QEL_NSUBEXP 10

// A compiled program, one pool block.  Capture positions point into the text of the last
// successful match (null for a group that took no part).
struct qel_regprog {
    const char *startp[QEL_NSUBEXP];
    const char *endp[QEL_NSUBEXP];
    u8 first;            // character every match begins with, or 0
    u8 anchored;         // only one alternative and it begins with "^"
    u8 has_starts;       // starts holds every byte a match can begin with (none is empty)
    u8 starts[32];       // bit c set: a match may begin with byte c
    const char *must;    // literal run every match contains (points into program), or null
    u32 mustlen;
    u32 len;             // program bytes
    u32 nodes;           // the program's nodes, the matcher's states and capture slots,
    u32 states;          // found once when compiling
    u32 ncap;
    u32 nsets;           // bracket sets, kept as bitmaps after the program at program + sets_at
    u32 sets_at;
    u32 one_pass;        // offset of the chain the one-pass matcher runs, or 0
    u8 program[1];       // magic byte 0234, then nodes
};

// Compiles pattern; null with the regular-expression message set on failure.
qel_regprog *qel_regcomp(const char *pattern);
void qel_regfree(qel_regprog *prog);

// 1 match (captures filled), 0 no match, -1 gave up (message set: aborted or out of memory).
int qel_regexec(qel_regprog *prog, const char *text);

u64 qel_regex_steps(void);  // steps taken by the last qel_regexec
// 0 runs every match through the general matcher (tests compare it with the one-pass path).
void qel_regex_set_fast_paths(int on);
