// Regular expressions.
//
// A pattern is compiled into a compact byte program allocated in a memory context and matched
// against NUL-terminated texts by a backtracking interpreter that records the start and end of the
// whole match and of up to nine parenthesised groups.
//
// Grammar: branches separated by "|"; a branch is a sequence of pieces; a piece is an atom with
// an optional "*", "+" or "?". Atoms: "(" expression ")", ".", "^", "$", a bracket set
// ("[abc]", "[^a-z]", a leading "]" or "-" is a member), "\" followed by any character, or a run
// of ordinary characters.
//
// Matching takes the leftmost start; of alternatives the first that lets the rest match wins (not
// the longest); "*" and "+" are greedy and give back. A repeated group keeps its last iteration.
// The matcher keeps its choice points on an explicit stack, so long texts cost heap, not C stack;
// a match that would need more than a fixed number of choice points, or more than a fixed number
// of steps of work, fails with an error.
//
// Errors (a bad pattern, a damaged program, the choice-point limit, the step budget) are pushed as
// message 4100 "regular expression compilation error: %1" at severity 4, with the pattern and the
// reason, and the error stack is printed at once.
#pragma once

#include <cstddef>

#include "runtime/mtx.h"

// Whole match plus nine groups.
inline constexpr int NSUBEXP = 10;

struct regexp {
    const char* startp[NSUBEXP];  // [0] whole match, [1..9] groups; null when not set
    const char* endp[NSUBEXP];    // one past the last character
    char regstart;                // every match begins with this character, or 0
    char reganch;                 // nonzero: matches only at the beginning of the text
    const char* regmust;          // a literal every match contains (inside the program), or null
    int regmlen;                  // its length
    int progsize;                 // bytes of program
    unsigned char* program;       // magic byte 156, then the nodes (same block as this record)
    char source[101];             // the pattern (its first 100 characters), for error reports
};

// Compiles the pattern into one block of the context; null after reporting when it is bad.
regexp* regexp_compile(MTXID mtx, const char* pattern);

// 1 when the expression matches somewhere in the text, else 0; the match positions are recorded.
int regexp_exec(regexp* prog, const char* text);

// 1 when the expression matches at the very start of the text (never further on), else 0. The
// rule lexer runs its rules this way.
int regexp_exec_anchored(regexp* prog, const char* text);

// Compiles, matches and frees the program; the match result, or 0 when the pattern is bad.
int regexp_match_str(MTXID mtx, const char* pattern, const char* text);

// Length of the whole last match, its start and end in *start / *end (either may be null);
// -1 when there is none.
int regexp_match(const regexp* prog, const char** start, const char** end);

// Number of groups, counted from group 1, that took part in the last match, up to the first that
// did not.
int regexp_nmatched(const regexp* prog);

// Length, start and end of group inx + 1 (inx 0..8); -1 when it did not take part. Any other
// index stops the program with an assertion.
int regexp_submatch(const regexp* prog, int inx, const char** start, const char** end);

// Reports message 4100 for the pattern being compiled or matched.
void regerror(const char* message);

namespace testhooks {

// Lowers the number of choice points a match may hold (0 restores the normal limit).
void regexp_set_choice_limit(size_t limit);

// Lowers the steps one exec may take, counted over all its start positions (0 restores the normal
// budget); past it the exec fails with "too much backtracking", as past the choice-point limit.
// Keeps fuzzing runs of patterns with exponential backtracking short.
void regexp_set_step_limit(size_t limit);

// Restores the normal limits.
void regexp_reset();

}  // namespace testhooks
