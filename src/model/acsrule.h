// Security rules: the language in which administrators write the operation checks, kept as text in
// string attributes of the admin object version, its tables indexed by (table, operation), and
// their evaluation.
//
// One rule:
//
//     [number ":"] agent {"," agent} ":" operation {"," operation} ":" [test {"," test}] ":"
//         result [":" audit [":" message]] ";"
//
// An agent is who/privilege (the word before "/" takes no part in matching); an operation one of the
// operation names or "*"; a test argument=value (cv_fullname and to_cv_fullname patterns
// subsystem/cvtype/name/version become up to four tests); a result yes, no, maybe, "eval" ATTRIBUTE
// or "use" TABLE; an audit always, never, ifyes, ifno or maybe. Lower rule numbers win; an
// unnumbered rule has number 0; numbers above 32767 never apply.
//
// A table is evaluated at most once per check: a table reached again through "use" contributes the
// decision of its first evaluation, and a table reached while it is being evaluated fails the check
// (7101).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Token codes of the scanner.
enum : int {
    ACS_TOK_END = 0,  // end of the text, or a character that begins no token
    ACS_TOK_WORD = 1,
    ACS_TOK_STRING = 2,  // the text keeps its quotes
    ACS_TOK_EQUAL = 3,
    ACS_TOK_COLON = 5,
    ACS_TOK_SEMI = 6,
    ACS_TOK_COMMA = 7,
};

// Result codes.
enum : int {
    ACS_RES_YES = 1,
    ACS_RES_NO = 2,
    ACS_RES_MAYBE = 3,
    ACS_RES_EVAL = 4,
    ACS_RES_USE = 5,
    ACS_RES_DENY_SILENT = 6,
};
// Audit codes.
enum : int {
    ACS_AUD_ALWAYS = 1,
    ACS_AUD_NEVER = 2,
    ACS_AUD_IFYES = 3,
    ACS_AUD_IFNO = 4,
    ACS_AUD_MAYBE = 5,
};
// The highest rule number that can take part in a decision.
inline constexpr int ACS_RULE_MAX = 32767;

// A scanner over one text (a copy of it is kept).
class acs_scanner {
public:
    explicit acs_scanner(const char* text);
    // The next token code; ACS_TOK_END at the end.
    int next();
    // The text of the last token (empty for punctuation and the end).
    const std::string& text() const { return token_; }

private:
    int peek(size_t ahead = 0) const;
    std::string src_;
    size_t pos_ = 0;
    std::string token_;
};

// The scanner offered to Tavrin code: one source at a time. Acs_token_init: 1, or 0 when a source
// is open already; Acs_token_get: the next code (0 with none open); Acs_token_text: the last
// token's text; Acs_token_cleanup: closes the source.
int Acs_token_init(const char* text);
int Acs_token_get();
const char* Acs_token_text();
void Acs_token_cleanup();

// The decision of a table for one operation.
struct acs_decision {
    int result = ACS_RES_YES;
    int result_no = ACS_RULE_MAX;
    int audit = ACS_AUD_NEVER;
    int audit_no = ACS_RULE_MAX;
    bool has_message = false;
    std::string message;
};

// Reads the rule tables of the admin object version: "security_root" and every table named by a
// "use" result, each the string value of the admin attribute of its name. Syntax errors drop single
// rules (messages beneath the entries on the error stack). The tables are read aside and put in
// force only when all could be read: 1; 0 when an attribute could not be read, and the tables in
// force stay as they were (checks made meanwhile use them).
int acs_rules_build(int32_t admin_cv);
// Drops every table.
void acs_rules_clear();
// Whether tables are in force (a build has succeeded since the last clear).
int acs_rules_ready();

// Evaluates the named table for the operation with the current check's arguments (acs_arg_value)
// and the caller's privileges into *out. Every table's evaluation state must have been reset for
// the check (acs_rules_begin_check). 1, or 0 on a failure (7101).
int acs_eval_rtable(const char* table, const char* op, int32_t cv, const char* const* names,
                    const char* const* values, const char* user, int32_t privileges, acs_decision* out);
// Sets every table to "not evaluated".
void acs_rules_begin_check();

// The evaluation marks of every table (state and decision). A check made while another is being
// decided (by an eval or audit method) keeps the outer check's marks aside and puts them back.
struct acs_rules_marks {
    std::vector<int> states;
    std::vector<acs_decision> decisions;
};
acs_rules_marks acs_rules_save_marks();
void acs_rules_restore_marks(const acs_rules_marks& marks);

namespace testhooks {
// The number of rules read (all tables).
int acs_rule_count();
// The numbers of the rules indexed under (table, operation), in visiting order, as "n,n,...".
std::string acs_rule_numbers(const char* table, const char* op);
}  // namespace testhooks
