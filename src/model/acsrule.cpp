/*
 * Turns the security rule text into tables and decides operations from them. The scanner feeds a
 * parser that builds one rule at a time; the rules are then indexed by table and operation, and
 * the finished set replaces the one in force in a single step. A check first calls
 * acs_rules_begin_check, then acs_eval_rtable, which walks the matching rules in number order and
 * merges their results and their audits separately, the lowest number winning. Evaluation marks
 * live in the shared tables, so a check nested in another needs them saved before and restored
 * after. The token calls work on a separate scanner of their own.
 */
#include "model/acsrule.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "model/acs.h"
#include "model/am.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "tav/interp.h"

namespace {

constexpr const char* kSource = "acsrule";

void push(int severity, int msg, std::initializer_list<const char*> texts = {}) {
    estack_push_list(severity, kSource, __LINE__, 0, msg, texts);
}

// Syntax messages go beneath every entry on the error stack: the caller's own report stays on top.
void push_under(int severity, int msg, const char* text) {
    estack_push_under(0, severity, kSource, __LINE__, 0, msg, text, nullptr);
}

struct Agent {
    std::string who;
    int32_t mask;
};
struct Test {
    int row;
    // "*" matches even when the argument has no value; other text must equal the value exactly.
    std::string pattern;
};
struct Rule {
    int table = -1;
    // A rule written without a number keeps 0 and so comes before the numbered ones.
    int number = 0;
    std::vector<Agent> agents;
    std::vector<std::string> opers;
    std::vector<Test> tests;
    int result = ACS_RES_MAYBE;
    // The method name of an "eval" rule or the table name of a "use" rule.
    std::string res_arg;
    // An index, not a pointer, because the table list can grow and move while rules are still
    // being read.
    int use_table = -1;
    int audit = ACS_AUD_MAYBE;
    // Kept apart from the text so that an empty quoted message still counts as a message.
    bool has_message = false;
    std::string message;
};
struct Table {
    std::string name;
    int state = 0;  // 0 not evaluated, 1 being evaluated, 2 evaluated (in this check)
    // Meaningful only while state is 2; starting a new check resets the state and leaves the old
    // decision in place.
    acs_decision decision;
};

struct Rules {
    // Set as the last step of a build, so a set that is ready is also indexed.
    bool ready = false;
    std::vector<Table> tables;
    std::vector<std::unique_ptr<Rule>> rules;
    // "table/operation" -> the rules of the table naming the operation or "*", by number.
    std::unordered_map<std::string, std::vector<const Rule*>> index;
};

// The tables in force. A build reads into tables of its own and puts them in force only when it
// succeeds: until then, and when it fails, the tables built before stay as they were.
Rules& R() {
    static Rules r;
    return r;
}

int table_index(const Rules& r, const std::string& name) {
    for (size_t i = 0; i < r.tables.size(); ++i)
        if (r.tables[i].name == name) return static_cast<int>(i);
    return -1;
}

// May move the existing tables, so references into the list do not survive this call; the returned
// index does.
int add_table(Rules& r, const std::string& name) {
    Table t;
    t.name = name;
    r.tables.push_back(t);
    return static_cast<int>(r.tables.size()) - 1;
}

int result_code(const std::string& w) {
    // The code is the position plus one, so the order of the words must agree with the ACS_RES_
    // values: "yes" gives 1 and "use" gives 5, while 0 means an unknown word. No word stands for
    // the silent denial; that can only come from an "eval" method.
    static const char* const k[] = {"yes", "no", "maybe", "eval", "use"};
    for (int i = 0; i < 5; ++i)
        if (w == k[i]) return i + 1;
    return 0;
}

int audit_code(const std::string& w) {
    // Position plus one again, to agree with the ACS_AUD_ values; 0 is an unknown word.
    static const char* const k[] = {"always", "never", "ifyes", "ifno", "maybe"};
    for (int i = 0; i < 5; ++i)
        if (w == k[i]) return i + 1;
    return 0;
}

// A STRING token's text without its first and last character.
std::string unquote(const std::string& t) { return t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string(); }

// Leading digits as a rule number; numbers that can never take part are kept above the limit.
int rule_number(const std::string& w) {
    long v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        // Testing after each digit keeps v small enough never to overflow, however long the number
        // is. Text after the digits is ignored, so "12x" gives 12.
        if (v > ACS_RULE_MAX) return ACS_RULE_MAX + 1;
    }
    return static_cast<int>(v);
}

// A syntax error inside a rule: the message (with the offending token's text), then the tokens up
// to the next ";" are skipped.
struct SyntaxError {
    int msg;
    std::string text;
};

// Reads one rule of a table being built; false at the end of the table (a first token without
// text).
bool read_rule(Rules& r, acs_scanner& sc, int table, Rule* rule) {
    int t = sc.next();
    // Punctuation tokens carry no text either, so a rule that would begin with one also ends the
    // reading of the table.
    if (sc.text().empty()) return false;
    rule->table = table;
    auto fail = [&](int msg) { throw SyntaxError{msg, sc.text()}; };
    auto expect = [&](int code) {
        if (sc.next() != code) fail(7112);
    };

    // A first word that starts with a digit is taken as the rule number, so the first agent of an
    // unnumbered rule cannot start with a digit.
    if (t == ACS_TOK_WORD && sc.text()[0] >= '0' && sc.text()[0] <= '9') {
        rule->number = rule_number(sc.text());
        expect(ACS_TOK_COLON);
        t = sc.next();
    }
    // Agents.
    for (;;) {
        if (t != ACS_TOK_WORD) fail(7112);
        // Refers to the scanner's current token, so it must be used up before the next call of
        // next().
        const std::string& w = sc.text();
        const size_t slash = w.find('/');
        if (slash == std::string::npos) fail(7125);
        Agent a{w.substr(0, slash), acs_privilege_mask(w.c_str() + slash + 1)};
        // An unknown privilege is reported but is no syntax error: the rule stays, and its other
        // agents can still match.
        if (a.mask == PRIVILEGE_BAD) {
            const std::string priv = w.substr(slash + 1);
            push(2, 7124, {priv.c_str(), r.tables[table].name.c_str()});
        }
        rule->agents.push_back(a);
        t = sc.next();
        if (t == ACS_TOK_COLON) break;
        if (t != ACS_TOK_COMMA) fail(7112);
        t = sc.next();
    }
    // Operations.
    for (t = sc.next();; t = sc.next()) {
        if (t != ACS_TOK_WORD) fail(7112);
        // Names are checked while reading, so a misspelt operation drops the rule instead of
        // leaving one that never applies.
        if (sc.text() != "*" && acs_oper_index(sc.text().c_str()) < 0) fail(7110);
        rule->opers.push_back(sc.text());
        t = sc.next();
        if (t == ACS_TOK_COLON) break;
        if (t != ACS_TOK_COMMA) fail(7112);
    }
    // Tests (the section may be empty).
    t = sc.next();
    // A colon straight away means no tests, and such a rule matches whatever the arguments are.
    if (t != ACS_TOK_COLON) {
        for (;; t = sc.next()) {
            if (t != ACS_TOK_WORD) fail(7112);
            const int row = acs_arg_index(sc.text().c_str());
            if (row < 0) fail(7108);
            expect(ACS_TOK_EQUAL);
            t = sc.next();
            std::string value;
            if (t == ACS_TOK_WORD) {
                value = sc.text();
            } else if (t == ACS_TOK_STRING) {
                value = unquote(sc.text());
            } else {
                fail(7112);
            }
            if (row == ACS_ARG_CV_FULLNAME || row == ACS_ARG_TO_CV_FULLNAME) {
                // subsystem/cvtype/name/version: the fourth part keeps any further slashes.
                size_t at = 0;
                for (int part = 0; part < 4; ++part) {
                    size_t end = part < 3 ? value.find('/', at) : std::string::npos;
                    const std::string p = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
                    if (!p.empty() && p != "*") rule->tests.push_back({ACS_ARG_SUBSYSTEM + part, p});
                    if (end == std::string::npos) break;
                    at = end + 1;
                }
            } else {
                rule->tests.push_back({row, value});
            }
            t = sc.next();
            if (t == ACS_TOK_COLON) break;
            if (t != ACS_TOK_COMMA) fail(7112);
        }
    }
    // Result.
    if (sc.next() != ACS_TOK_WORD) fail(7112);
    rule->result = result_code(sc.text());
    if (rule->result == 0) fail(7111);
    if (rule->result == ACS_RES_EVAL || rule->result == ACS_RES_USE) {
        if (sc.next() != ACS_TOK_WORD) fail(7112);
        rule->res_arg = sc.text();
        if (rule->result == ACS_RES_USE) {
            rule->use_table = table_index(r, rule->res_arg);
            // Registering the table here is what gets it read: acs_rules_build runs until it has
            // passed the last table of the list. A name already known is reused, so tables that
            // use each other do not make the build endless.
            if (rule->use_table < 0) rule->use_table = add_table(r, rule->res_arg);
        }
    }
    t = sc.next();
    // The audit and message sections are optional; without them the rule keeps "maybe" as its
    // audit, which asks for nothing.
    if (t == ACS_TOK_SEMI) return true;
    if (t != ACS_TOK_COLON) fail(7112);
    // Audit and message.
    if (sc.next() != ACS_TOK_WORD) fail(7112);
    rule->audit = audit_code(sc.text());
    if (rule->audit == 0) fail(7109);
    t = sc.next();
    if (t == ACS_TOK_SEMI) return true;
    if (t != ACS_TOK_COLON) fail(7112);
    t = sc.next();
    if (t == ACS_TOK_WORD) {
        rule->message = sc.text();
    } else if (t == ACS_TOK_STRING) {
        rule->message = unquote(sc.text());
    } else {
        fail(7112);
    }
    rule->has_message = true;
    expect(ACS_TOK_SEMI);
    return true;
}

// Reads the rules of one table from its text.
void read_table(Rules& r, int table, const char* text) {
    acs_scanner sc(text);
    bool errors = false;
    for (;;) {
        // A fresh rule for each attempt, so that one half filled when the syntax error is thrown
        // is discarded whole and the good rules around it are kept.
        auto rule = std::make_unique<Rule>();
        try {
            if (!read_rule(r, sc, table, rule.get())) break;
        } catch (const SyntaxError& e) {
            push_under(3, e.msg, e.text.c_str());
            errors = true;
            // Also stops at END. Once the text is used up, next() goes on returning END without
            // text, so the following read_rule ends the outer loop.
            for (int t = sc.next(); t != ACS_TOK_END && t != ACS_TOK_SEMI; t = sc.next()) {
            }
            continue;
        }
        r.rules.push_back(std::move(rule));
    }
    // Pushed after the single errors and beneath them, so the summary for the table ends up
    // lowest.
    if (errors) push_under(1, 7114, r.tables[table].name.c_str());
}

// Must run after all tables are read. Each rule is entered under every operation it names, and a
// "*" rule under all of them, so a check needs one lookup instead of a scan of the rules.
void build_index(Rules& r) {
    r.index.clear();
    for (size_t t = 0; t < r.tables.size(); ++t) {
        for (int op = 0; op < ACS_OP_COUNT; ++op) {
            const char* name = acs_oper_name(op);
            std::vector<const Rule*> list;
            for (const auto& rule : r.rules) {
                if (rule->table != static_cast<int>(t)) continue;
                for (const std::string& o : rule->opers) {
                    if (o == "*" || o == name) {
                        list.push_back(rule.get());
                        // One entry per rule, even if it names the operation twice or beside "*".
                        break;
                    }
                }
            }
            if (list.empty()) continue;
            // Evaluation stops early on the strength of this order. Stability keeps rules with
            // equal numbers in the order of the text, which decides whose message is kept when two
            // of them deny.
            std::stable_sort(list.begin(), list.end(),
                             [](const Rule* a, const Rule* b) { return a->number < b->number; });
            r.index[r.tables[t].name + "/" + name] = std::move(list);
        }
    }
}

bool agents_match(const Rule& rule, int32_t privileges) {
    // One matching agent is enough. The mask is tested by shared bits, so a caller needs only one
    // of its bits, not all of them.
    for (const Agent& a : rule.agents) {
        if (a.mask == PRIVILEGE_ANY) return true;
        // An unknown privilege matches no caller, whatever bits the caller's number holds.
        if (a.mask != PRIVILEGE_BAD && (a.mask & privileges) != 0) return true;
    }
    return false;
}

bool tests_match(const Rule& rule) {
    for (const Test& t : rule.tests) {
        if (t.pattern == "*") continue;
        const char* v = acs_arg_value(t.row);
        // All tests must hold. An argument without a value fails every pattern except "*", so a
        // rule that asks for a value does not apply where there is none.
        if (!v || t.pattern != v) return false;
    }
    return true;
}

// The result of an "eval" rule: what the admin object version's method answers.
int eval_attribute(const Rule& rule, const char* op, int32_t cv, const char* const* names,
                   const char* const* values) {
    const int32_t admin = acs_admin_cv();
    const ENTID attr = am_attr_id(admin, rule.res_arg.c_str(), 1);
    if (attr == ENTID_BAD) return ACS_RES_NO;
    if (attr == ENTID_NULL) {
        push(2, 7107, {rule.res_arg.c_str()});
        return ACS_RES_NO;
    }
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return ACS_RES_NO;
    std::vector<const char*> nz, vz = acs_arg_values(names, values);
    for (size_t i = 0; names && names[i]; ++i) nz.push_back(names[i]);
    // The arrays are passed on null-terminated, and acs_arg_values supplies one value for each
    // name, so the method gets two lists of equal length.
    nz.push_back(nullptr);
    vz.push_back(nullptr);
    int result = ACS_RES_NO;
    tavargs* args = interp_args_create(mtx);
    dval r{};
    if (args && interp_add_string_arg(args, op) && interp_add_integral_arg(args, cv, BT_CV) &&
        interp_add_string_array_arg(args, nz.data()) && interp_add_string_array_arg(args, vz.data()) &&
        mseam_method(attr, rule.res_arg.c_str(), args, mtx, &r) && dval_has_init(&r)) {
        const int bt = dval_raw_basetype(&r);
        const int32_t v = dval_get_ival(&r);
        // An integer may also choose the silent denial; a boolean can only say yes or no. "Maybe"
        // is not accepted and leaves the denial set above.
        if (bt == BT_INTEGER && (v == ACS_RES_YES || v == ACS_RES_NO || v == ACS_RES_DENY_SILENT)) {
            result = v;
        } else if (bt == BT_BOOLEAN) {
            result = v ? ACS_RES_YES : ACS_RES_NO;
        }
    }
    // The arguments were created in mtx, so they are released before it is destroyed.
    if (args) interp_args_free(args);
    mtx_destroy(mtx);
    return result;
}

// Lower numbers win, and on a tie a denial beats a yes: "<" for yes against "<=" for no. With a
// yes and a no both at 10, the result is no in either order. Other results, such as "maybe",
// change nothing.
void merge_result(acs_decision* d, int r, int n, bool has_message, const std::string& message) {
    if (r == ACS_RES_YES) {
        if (n < d->result_no) {
            d->result = r;
            d->result_no = n;
        }
    } else if (r == ACS_RES_NO || r == ACS_RES_DENY_SILENT) {
        if (n <= d->result_no) {
            d->result = r;
            d->result_no = n;
            d->has_message = has_message;
            d->message = message;
        }
    }
}

// The lowest number wins here too. On a tie "always" beats the rest, "never" gives way to "ifyes"
// and "ifno", and those two together become "always", since between them they cover both outcomes.
void merge_audit(acs_decision* d, int a, int n) {
    switch (a) {
    case ACS_AUD_ALWAYS:
        if (n <= d->audit_no) {
            d->audit = a;
            d->audit_no = n;
        }
        break;
    case ACS_AUD_NEVER:
        if (n < d->audit_no) {
            d->audit = a;
            d->audit_no = n;
        }
        break;
    case ACS_AUD_IFYES:
    case ACS_AUD_IFNO:
        if (n < d->audit_no) {
            d->audit = a;
            d->audit_no = n;
        } else if (n == d->audit_no) {
            if (d->audit == ACS_AUD_NEVER) {
                d->audit = a;
            } else if ((d->audit == ACS_AUD_IFYES || d->audit == ACS_AUD_IFNO) && d->audit != a) {
                d->audit = ACS_AUD_ALWAYS;
            }
        }
        break;
    default: break;
    }
}

// Returns 0 only when tables use each other in a circle; no matching rule is not a failure and
// leaves the default decision. A table is evaluated at most once per check, and later uses take
// the stored decision.
int eval_table(int table, const char* op, int32_t cv, const char* const* names, const char* const* values,
               const char* user, int32_t privileges, acs_decision* out) {
    Table& tb = R().tables[table];
    if (tb.state == 1) {
        push(1, 7101, {tb.name.c_str()});
        return 0;
    }
    if (tb.state == 2) {
        // Reached again through "use": the decision of its first evaluation in this check.
        *out = tb.decision;
        return 1;
    }
    // Set before any rule is looked at, so that a "use" chain leading back here is recognised
    // instead of recursing without end.
    tb.state = 1;
    acs_decision d;
    auto it = R().index.find(tb.name + "/" + op);
    if (it != R().index.end()) {
        for (const Rule* rule : it->second) {
            // Result and audit are settled separately, so the walk ends only when neither can
            // change. With a result at 10 and an audit at 20, rule 15 is still tried for its audit
            // and rule 21 ends the loop. Equal numbers are still tried, because a denial or an
            // audit can win a tie.
            if (rule->number > d.result_no && rule->number > d.audit_no) break;
            if (!agents_match(*rule, privileges) || !tests_match(*rule)) continue;
            switch (rule->result) {
            case ACS_RES_EVAL:
                merge_result(&d, eval_attribute(*rule, op, cv, names, values), rule->number, rule->has_message,
                             rule->message);
                merge_audit(&d, rule->audit, rule->number);
                break;
            case ACS_RES_USE: {
                acs_decision used;
                if (!eval_table(rule->use_table, op, cv, names, values, user, privileges, &used)) {
                    // The failure passes up through every table of the chain, and each one leaves
                    // the "being evaluated" state on the way.
                    R().tables[table].state = 2;
                    return 0;
                }
                // The numbers add up: if rule 10 uses a table decided by its rule 5, the outcome
                // counts as 15 here. Rule 12 of this table is therefore still tried and would
                // override it.
                merge_result(&d, used.result, rule->number + used.result_no, used.has_message, used.message);
                merge_audit(&d, used.audit, rule->number + used.audit_no);
                break;
            }
            default:
                merge_result(&d, rule->result, rule->number, rule->has_message, rule->message);
                merge_audit(&d, rule->audit, rule->number);
                break;
            }
        }
    }
    // Looked up again by index, after the nested evaluations and methods have run.
    Table& done = R().tables[table];
    done.state = 2;
    done.decision = d;
    *out = d;
    return 1;
}

// The scanner offered to Tavrin code.
std::unique_ptr<acs_scanner> g_token_source;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scanner

acs_scanner::acs_scanner(const char* text) : src_(text ? text : "") {}

int acs_scanner::peek(size_t ahead) const {
    // Bytes are read as unsigned so that one above 0x7F cannot be mistaken for the -1 that marks
    // the end.
    return pos_ + ahead < src_.size() ? static_cast<unsigned char>(src_[pos_ + ahead]) : -1;
}

int acs_scanner::next() {
    token_.clear();
    for (;;) {
        const int c = peek();
        if (c == ' ' || c == '\t' || c == '\f' || c == '\n') {
            // A "#" starts a comment only as the first character of a line; elsewhere it is an
            // ordinary word character.
            ++pos_;
        } else if (c == '#' && (pos_ == 0 || src_[pos_ - 1] == '\n')) {
            while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
        } else {
            break;
        }
    }
    const int c = peek();
    if (c < 0) return ACS_TOK_END;
    switch (c) {
    case '=': ++pos_; return ACS_TOK_EQUAL;
    case ':': ++pos_; return ACS_TOK_COLON;
    case ';': ++pos_; return ACS_TOK_SEMI;
    case ',': ++pos_; return ACS_TOK_COMMA;
    case '"':
    case '\'': {
        // The apostrophe, backslash, apostrophe sequence followed by anything but a newline begins no
        // token.
        if (c == '\'' && peek(1) == '\\' && peek(2) == '\'' && peek(3) >= 0 && peek(3) != '\n') {
            pos_ += 4;
            return ACS_TOK_END;
        }
        // The token keeps its quotes and backslashes, and unquote later removes only the outer
        // pair. A backslash takes the next character with it, so an escaped quote does not end the
        // string.
        token_ += static_cast<char>(c);
        ++pos_;
        while (pos_ < src_.size()) {
            const char ch = src_[pos_++];
            token_ += ch;
            if (ch == '\\' && pos_ < src_.size()) {
                token_ += src_[pos_++];
            } else if (ch == static_cast<char>(c)) {
                break;
            }
        }
        return ACS_TOK_STRING;
    }
    default: break;
    }
    auto word_char = [](int ch) {
        // "/" and "*" are word characters, so "who/privilege" and full names arrive as a single
        // word. The lower bound also keeps 0 away from strchr, which would find it at the end of
        // the list.
        return ch > ' ' && ch < 0x7F && !std::strchr("\"',:;=[\\]", ch);
    };
    if (!word_char(c)) {
        // Stepping over the character guarantees progress. END is returned here although text may
        // follow, so it does not prove that the text is used up.
        ++pos_;
        return ACS_TOK_END;
    }
    while (word_char(peek())) token_ += src_[pos_++];
    return ACS_TOK_WORD;
}

int Acs_token_init(const char* text) {
    // One scanner at a time: a second start is refused with 0 until Acs_token_cleanup has run.
    if (g_token_source) return 0;
    g_token_source = std::make_unique<acs_scanner>(text);
    return 1;
}

int Acs_token_get() { return g_token_source ? g_token_source->next() : ACS_TOK_END; }

// The pointer belongs to the scanner's current token and is good only until the next Acs_token_get
// or Acs_token_cleanup.
const char* Acs_token_text() { return g_token_source ? g_token_source->text().c_str() : ""; }

void Acs_token_cleanup() { g_token_source.reset(); }

// ---------------------------------------------------------------------------------------------
// Tables

void acs_rules_clear() {
    Rules& r = R();
    r.ready = false;
    // Emptied before the rules, because its entries point into them.
    r.index.clear();
    r.rules.clear();
    r.tables.clear();
}

int acs_rules_ready() { return R().ready; }

int acs_rules_build(int32_t admin_cv) {
    Rules next;
    add_table(next, "security_root");
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    // Tables named by "use" are appended while reading and read in turn.
    for (size_t t = 0; t < next.tables.size(); ++t) {
        // A copy, since appending tables can move the one it comes from.
        const std::string name = next.tables[t].name;
        dval v{};
        if (!mseam_attr_value(admin_cv, name.c_str(), mtx, 1, 0, &v)) {
            // A table that cannot be read leaves the tables in force as they are.
            mtx_destroy(mtx);
            return 0;
        }
        const int bt = dval_raw_basetype(&v);
        if (!dval_has_init(&v) || bt == BT_VOID) {
            // A missing table is worth a report only when a rule asked for it; without
            // "security_root" the build still succeeds, with no rules.
            if (t != 0) push(1, 7116, {name.c_str()});
            continue;
        }
        if (bt != BT_STRING) {
            push(1, 7100, {name.c_str(), "string"});
            // A value of the wrong type is reported and leaves the table without rules, but unlike
            // a failed read it does not stop the build.
            continue;
        }
        read_table(next, static_cast<int>(t), mseam_text(&v));
        // The rules hold their own strings, so the value's memory can be given back before the
        // next table is read.
        mtx_clear(mtx);
    }
    mtx_destroy(mtx);
    build_index(next);
    next.ready = true;
    R() = std::move(next);
    return 1;
}

void acs_rules_begin_check() {
    // Without this a table evaluated in the previous check would hand out that check's decision
    // again.
    for (Table& t : R().tables) t.state = 0;
}

// Taken around a check made while another is being evaluated, for instance from an "eval" method:
// the inner check resets the states, and the outer one would lose both its circle detection and
// its stored decisions.
acs_rules_marks acs_rules_save_marks() {
    acs_rules_marks m;
    for (const Table& t : R().tables) {
        m.states.push_back(t.state);
        m.decisions.push_back(t.decision);
    }
    return m;
}

void acs_rules_restore_marks(const acs_rules_marks& marks) {
    std::vector<Table>& tables = R().tables;
    // The tables cannot be rebuilt while a check runs, so the marks fit them.
    for (size_t i = 0; i < tables.size() && i < marks.states.size(); ++i) {
        tables[i].state = marks.states[i];
        tables[i].decision = marks.decisions[i];
    }
}

int acs_eval_rtable(const char* table, const char* op, int32_t cv, const char* const* names,
                    const char* const* values, const char* user, int32_t privileges, acs_decision* out) {
    const int t = table_index(R(), table ? table : "");
    // An unknown table counts as evaluated with the default decision, not as a failure.
    if (t < 0) {
        *out = acs_decision{};
        return 1;
    }
    return eval_table(t, op, cv, names, values, user, privileges, out);
}

namespace testhooks {
int acs_rule_count() { return static_cast<int>(R().rules.size()); }
// Lists the numbers in evaluation order, such as "1,5,5", including rules that apply through "*";
// empty when no rule of the table covers the operation.
std::string acs_rule_numbers(const char* table, const char* op) {
    std::string out;
    auto it = R().index.find(std::string(table) + "/" + op);
    if (it == R().index.end()) return out;
    for (const Rule* r : it->second) {
        if (!out.empty()) out += ",";
        out += std::to_string(r->number);
    }
    return out;
}
}  // namespace testhooks
