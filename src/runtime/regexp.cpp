// Regular expressions: two-pass compiler to a byte program, backtracking matcher on an explicit
// choice-point stack.
//
// Program layout: the magic byte, then nodes of an opcode byte, a 2-byte big-endian offset to the
// next node (0: none; BACK links backwards) and the operand. Compilation runs twice over the
// pattern: the first pass only counts bytes, the second emits them into a block of that size.
#include "runtime/regexp.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"

static const char kSrc[] = "src/util/regexp";

namespace {

constexpr unsigned char kMagic = 156;

enum : unsigned char {
    END = 0,         // end of the program
    AT_START = 1,    // beginning of the text
    AT_END = 2,      // end of the text
    ANY = 3,         // any one character
    IN_SET = 4,      // one character of the NUL-terminated set
    NOT_IN_SET = 5,  // one character not in the set
    BRANCH = 6,      // try the operand, then the next BRANCH
    BACK = 7,        // link back (loop)
    LITERAL = 8,     // the NUL-terminated literal
    EMPTY = 9,       // the empty match
    STAR = 10,       // the simple operand node, zero or more times
    PLUS = 11,       // the simple operand node, one or more times
    GROUP_OPEN = 20,   // + group number 1..9
    GROUP_CLOSE = 30,  // + group number 1..9
};

// Piece flags.
constexpr int WORST = 0;     // may match the empty text
constexpr int HASWIDTH = 1;  // cannot match the empty text
constexpr int SIMPLE = 2;    // matches exactly one character
constexpr int SPSTART = 4;   // starts with a star construct

constexpr long kMaxProgram = 32767;
const char kMeta[] = "^$.[()|?+*\\";

// Choice points one match attempt may hold at once (each costs 24 bytes of heap).
constexpr size_t kMaxChoices = 4u * 1024 * 1024;
size_t g_max_choices = kMaxChoices;
// Work one exec may do, over all its start positions: a step is a node visited or a character a
// repeat scans or gives back. Ordinary patterns take a few steps per subject character, so this is
// ample for megabyte subjects, and it stops patterns whose backtracking grows exponentially (or a
// repeat rescanned at every start) after a second or so of work rather than hours.
constexpr size_t kMaxSteps = 100u * 1000 * 1000;
size_t g_max_steps = kMaxSteps;

bool is_mult(unsigned char c) { return c == '*' || c == '+' || c == '?'; }

// The pattern of the compile or match in progress, for regerror.
const char* g_current = "";

void report(const char* pattern, const char* message) {
    std::string text(pattern ? pattern : "", 0, 100);
    text.append(": ");
    text.append(std::string(message ? message : "", 0, 95));
    estack_push(4, kSrc, __LINE__, 0, 4100, text.c_str(), nullptr);
    estack_print(0);
}

class CurrentPattern {
public:
    explicit CurrentPattern(const char* p) : saved_(g_current) { g_current = p ? p : ""; }
    ~CurrentPattern() { g_current = saved_; }
    CurrentPattern(const CurrentPattern&) = delete;
    CurrentPattern& operator=(const CurrentPattern&) = delete;

private:
    const char* saved_;
};

// ---------------------------------------------------------------------------------------------
// Program access (positions are byte offsets into the program; 0 means none)

inline int op_at(const unsigned char* prog, int node) { return prog[node]; }
inline int operand_at(int node) { return node + 3; }

int next_at(const unsigned char* prog, int node) {
    int offset = (prog[node + 1] << 8) | prog[node + 2];
    if (offset == 0) return 0;
    return prog[node] == BACK ? node - offset : node + offset;
}

// ---------------------------------------------------------------------------------------------
// Compiler

class Compiler {
public:
    explicit Compiler(const char* pattern)
        : pattern_(pattern), parse_(reinterpret_cast<const unsigned char*>(pattern)) {}

    // First pass: the program size, or -1 after reporting.
    long measure() {
        emit_ = false;
        pos_ = 1;
        npar_ = 1;
        int flags;
        if (reg(false, flags) < 0) return -1;
        return pos_;
    }

    // Second pass into code (of the measured size); the top-level flags, or -1 after reporting.
    int emit(unsigned char* code) {
        emit_ = true;
        code_ = code;
        code_[0] = kMagic;
        pos_ = 1;
        npar_ = 1;
        parse_ = reinterpret_cast<const unsigned char*>(pattern_);
        int flags;
        if (reg(false, flags) < 0) return -1;
        return flags;
    }

private:
    int fail(const char* message) {
        report(pattern_, message);
        return -1;
    }

    int node(unsigned char op) {
        // Positions only matter in the emitting pass, where they stay below kMaxProgram.
        int at = pos_ > INT32_MAX ? INT32_MAX : static_cast<int>(pos_);
        if (emit_) {
            code_[pos_] = op;
            code_[pos_ + 1] = 0;
            code_[pos_ + 2] = 0;
        }
        pos_ += 3;
        return at;
    }

    void byte(unsigned char b) {
        if (emit_) code_[pos_] = b;
        ++pos_;
    }

    // Moves the operand at opnd up and puts a node of op in front of it.
    void insert(unsigned char op, int opnd) {
        if (emit_) {
            memmove(code_ + opnd + 3, code_ + opnd, static_cast<size_t>(pos_ - opnd));
            code_[opnd] = op;
            code_[opnd + 1] = 0;
            code_[opnd + 2] = 0;
        }
        pos_ += 3;
    }

    // Points the last node of the chain at p to val.
    void tail(int p, int val) {
        if (!emit_) return;
        int scan = p;
        for (int next; (next = next_at(code_, scan)) != 0;) scan = next;
        int offset = code_[scan] == BACK ? scan - val : val - scan;
        code_[scan + 1] = static_cast<unsigned char>((offset >> 8) & 0xff);
        code_[scan + 2] = static_cast<unsigned char>(offset & 0xff);
    }

    // tail() on the operand of a BRANCH node; nothing for other nodes.
    void optail(int p, int val) {
        if (!emit_ || p <= 0 || code_[p] != BRANCH) return;
        tail(operand_at(p), val);
    }

    int reg(bool paren, int& flags) {
        flags = HASWIDTH;
        int ret = -1;
        int parno = 0;
        if (paren) {
            if (npar_ >= NSUBEXP) return fail("too many ()");
            parno = npar_++;
            ret = node(static_cast<unsigned char>(GROUP_OPEN + parno));
        }
        int bflags;
        int br = branch(bflags);
        if (br < 0) return -1;
        if (ret >= 0) tail(ret, br);
        else ret = br;
        if (!(bflags & HASWIDTH)) flags &= ~HASWIDTH;
        flags |= bflags & SPSTART;
        while (*parse_ == '|') {
            ++parse_;
            br = branch(bflags);
            if (br < 0) return -1;
            tail(ret, br);
            if (!(bflags & HASWIDTH)) flags &= ~HASWIDTH;
            flags |= bflags & SPSTART;
        }
        int ender = node(static_cast<unsigned char>(paren ? GROUP_CLOSE + parno : END));
        tail(ret, ender);
        if (emit_)
            for (int b = ret; b != 0; b = next_at(code_, b)) optail(b, ender);
        if (paren) {
            if (*parse_ != ')') return fail("unmatched ()");
            ++parse_;
        } else if (*parse_ != '\0') {
            return fail(*parse_ == ')' ? "unmatched ()" : "junk on end");
        }
        return ret;
    }

    int branch(int& flags) {
        flags = WORST;
        int ret = node(BRANCH);
        int chain = -1;
        while (*parse_ != '\0' && *parse_ != '|' && *parse_ != ')') {
            int pflags;
            int latest = piece(pflags);
            if (latest < 0) return -1;
            flags |= pflags & HASWIDTH;
            if (chain < 0) flags |= pflags & SPSTART;
            else tail(chain, latest);
            chain = latest;
        }
        if (chain < 0) node(EMPTY);
        return ret;
    }

    int piece(int& flags) {
        int aflags;
        int ret = atom(aflags);
        if (ret < 0) return -1;
        unsigned char op = *parse_;
        if (!is_mult(op)) {
            flags = aflags;
            return ret;
        }
        if (!(aflags & HASWIDTH) && op != '?') return fail("*+ operand could be empty");
        flags = op != '+' ? (WORST | SPSTART) : (WORST | HASWIDTH);
        if (op == '*' && (aflags & SIMPLE)) {
            insert(STAR, ret);
        } else if (op == '*') {
            // x* as a loop that may be left before each pass: BRANCH(x BACK) BRANCH(EMPTY).
            insert(BRANCH, ret);
            optail(ret, node(BACK));
            optail(ret, ret);
            tail(ret, node(BRANCH));
            tail(ret, node(EMPTY));
        } else if (op == '+' && (aflags & SIMPLE)) {
            insert(PLUS, ret);
        } else if (op == '+') {
            // x+ as x followed by the same loop.
            int next = node(BRANCH);
            tail(ret, next);
            tail(node(BACK), ret);
            tail(next, node(BRANCH));
            tail(ret, node(EMPTY));
        } else {
            // x? as BRANCH(x) BRANCH(EMPTY).
            insert(BRANCH, ret);
            tail(ret, node(BRANCH));
            int next = node(EMPTY);
            tail(ret, next);
            optail(ret, next);
        }
        ++parse_;
        if (is_mult(*parse_)) return fail("nested *?+");
        return ret;
    }

    int atom(int& flags) {
        flags = WORST;
        int ret;
        unsigned char c = *parse_++;
        switch (c) {
            case '^':
                ret = node(AT_START);
                break;
            case '$':
                ret = node(AT_END);
                break;
            case '.':
                ret = node(ANY);
                flags |= HASWIDTH | SIMPLE;
                break;
            case '[': {
                if (*parse_ == '^') {
                    ret = node(NOT_IN_SET);
                    ++parse_;
                } else {
                    ret = node(IN_SET);
                }
                if (*parse_ == ']' || *parse_ == '-') byte(*parse_++);
                while (*parse_ != '\0' && *parse_ != ']') {
                    if (*parse_ == '-') {
                        ++parse_;
                        if (*parse_ == ']' || *parse_ == '\0') {
                            byte('-');
                        } else {
                            int from = parse_[-2] + 1;
                            int to = *parse_;
                            if (from > to + 1) return fail("invalid [] range");
                            for (; from <= to; ++from) byte(static_cast<unsigned char>(from));
                            ++parse_;
                        }
                    } else {
                        byte(*parse_++);
                    }
                }
                byte('\0');
                if (*parse_ != ']') return fail("unmatched []");
                ++parse_;
                flags |= HASWIDTH | SIMPLE;
                break;
            }
            case '(': {
                int gflags;
                ret = reg(true, gflags);
                if (ret < 0) return -1;
                flags |= gflags & (HASWIDTH | SPSTART);
                break;
            }
            case '\0':
            case '|':
            case ')':
                // The callers stop at these.
                --parse_;
                return fail("internal foulup");
            case '?':
            case '+':
            case '*':
                return fail("?+* follows nothing");
            case '\\':
                if (*parse_ == '\0') return fail("trailing \\");
                ret = node(LITERAL);
                byte(*parse_++);
                byte('\0');
                flags |= HASWIDTH | SIMPLE;
                break;
            default: {
                --parse_;
                size_t len = strcspn(reinterpret_cast<const char*>(parse_), kMeta);
                if (len == 0) return fail("internal foulup");
                // Before an operator the run's last character forms its own piece.
                if (len > 1 && is_mult(parse_[len])) --len;
                flags |= HASWIDTH;
                if (len == 1) flags |= SIMPLE;
                ret = node(LITERAL);
                while (len-- > 0) byte(*parse_++);
                byte('\0');
                break;
            }
        }
        return ret;
    }

    const char* pattern_;
    const unsigned char* parse_;
    bool emit_ = false;
    unsigned char* code_ = nullptr;
    long pos_ = 1;
    int npar_ = 1;
};

// ---------------------------------------------------------------------------------------------
// Matcher

struct Choice {
    const char* pos;   // BRANCH: text position to go back to; STAR: where the repeat began
    uint32_t trail;    // trail height to undo to
    int node;          // BRANCH: the next alternative's BRANCH node; STAR: the node after it
    int count;         // STAR: characters taken now
    int16_t min;       // STAR: 0, PLUS: 1
    unsigned char nextch;  // STAR: the first character the rest must start with, or 0
    bool branch;
};

struct TrailEntry {
    const char* old;
    int slot;  // 0..9 start of group, 10..19 end
};

bool in_set(const unsigned char* set, unsigned char c) {
    for (; *set; ++set)
        if (*set == c) return true;
    return false;
}

class Matcher {
public:
    Matcher(regexp* r, const char* text) : r_(r), prog_(r->program), bol_(text) {}

    // 1 match, 0 none, -1 error (reported).
    // The group slots start cleared; a failed attempt leaves them cleared again (its changes are
    // all on the trail), so the next one need not clear them.
    int attempt(const char* at) {
        choices_.clear();
        int result = run(at);
        if (result != 1) {
            undo_to(0);
            return result;
        }
        r_->startp[0] = at;
        r_->endp[0] = input_;
        for (int i = 1; i < NSUBEXP; ++i) {
            r_->startp[i] = slots_[i];
            r_->endp[i] = slots_[NSUBEXP + i];
        }
        return result;
    }

private:
    bool valid_node(int node) const { return node > 0 && node + 3 <= r_->progsize; }

    void set_slot(int slot, const char* value) {
        trail_.push_back({slots_[slot], slot});
        slots_[slot] = value;
    }

    void undo_to(size_t height) {
        while (trail_.size() > height) {
            slots_[trail_.back().slot] = trail_.back().old;
            trail_.pop_back();
        }
    }

    // Counts n steps of work; false (reported) once the exec has done more than its share.
    bool spend(size_t n) {
        steps_ += n;
        if (steps_ <= g_max_steps) return true;
        regerror("too much backtracking");
        return false;
    }

    // Characters at the input that the simple node accepts.
    int repeat(int node, bool& error) {
        const unsigned char* s = reinterpret_cast<const unsigned char*>(input_);
        const unsigned char* opnd = prog_ + operand_at(node);
        const unsigned char* p = s;
        switch (op_at(prog_, node)) {
            case ANY:
                p += strlen(input_);
                break;
            case LITERAL:
                while (*p != '\0' && *p == *opnd) ++p;
                break;
            case IN_SET:
                while (*p != '\0' && in_set(opnd, *p)) ++p;
                break;
            case NOT_IN_SET:
                while (*p != '\0' && !in_set(opnd, *p)) ++p;
                break;
            default:
                error = true;
                regerror("internal foulup");
                return 0;
        }
        size_t n = static_cast<size_t>(p - s);
        if (!spend(n)) {
            error = true;
            return 0;
        }
        return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
    }

    // Largest count at or below from (and at least min) where the rest may start; -1 when none, -2
    // when the exec runs out of steps (reported).
    int give_back(const char* start, int from, int min, unsigned char nextch) {
        for (int no = from; no >= min; --no) {
            if (nextch == 0 || static_cast<unsigned char>(start[no]) == nextch) {
                return spend(static_cast<size_t>(from - no)) ? no : -2;
            }
        }
        return spend(static_cast<size_t>(from - min + 1)) ? -1 : -2;
    }

    bool push_choice(const Choice& c) {
        if (choices_.size() >= g_max_choices) {
            regerror("too much backtracking");
            return false;
        }
        choices_.push_back(c);
        return true;
    }

    int run(const char* at) {
        input_ = at;
        int scan = 1;
        for (;;) {
            bool ok = true;
            if (!spend(1)) return -1;
            if (!valid_node(scan)) {
                regerror("corrupted pointers");
                return -1;
            }
            int op = op_at(prog_, scan);
            int next = next_at(prog_, scan);
            const unsigned char* in = reinterpret_cast<const unsigned char*>(input_);
            switch (op) {
                case AT_START:
                    ok = input_ == bol_;
                    break;
                case AT_END:
                    ok = *in == '\0';
                    break;
                case ANY:
                    ok = *in != '\0';
                    if (ok) ++input_;
                    break;
                case LITERAL: {
                    const char* opnd = reinterpret_cast<const char*>(prog_ + operand_at(scan));
                    ok = *opnd == *input_;
                    if (ok) {
                        size_t len = strlen(opnd);
                        ok = len <= 1 || strncmp(opnd, input_, len) == 0;
                        if (ok) input_ += len;
                    }
                    break;
                }
                case IN_SET:
                    ok = *in != '\0' && in_set(prog_ + operand_at(scan), *in);
                    if (ok) ++input_;
                    break;
                case NOT_IN_SET:
                    ok = *in != '\0' && !in_set(prog_ + operand_at(scan), *in);
                    if (ok) ++input_;
                    break;
                case EMPTY:
                case BACK:
                    break;
                case BRANCH:
                    if (next != 0 && valid_node(next) && op_at(prog_, next) == BRANCH) {
                        Choice c{};
                        c.pos = input_;
                        c.trail = static_cast<uint32_t>(trail_.size());
                        c.node = next;
                        c.branch = true;
                        if (!push_choice(c)) return -1;
                    }
                    next = operand_at(scan);
                    break;
                case STAR:
                case PLUS: {
                    Choice c{};
                    c.nextch = (valid_node(next) && op_at(prog_, next) == LITERAL)
                                   ? prog_[operand_at(next)]
                                   : 0;
                    c.min = op == STAR ? 0 : 1;
                    c.pos = input_;
                    bool error = false;
                    int n = repeat(operand_at(scan), error);
                    if (error) return -1;
                    c.count = give_back(c.pos, n, c.min, c.nextch);
                    if (c.count == -2) return -1;
                    if (c.count < 0) {
                        ok = false;
                        break;
                    }
                    c.trail = static_cast<uint32_t>(trail_.size());
                    c.node = next;
                    c.branch = false;
                    if (!push_choice(c)) return -1;
                    input_ = c.pos + c.count;
                    break;
                }
                case END:
                    return 1;
                default:
                    if (op > GROUP_OPEN && op < GROUP_OPEN + NSUBEXP) {
                        set_slot(op - GROUP_OPEN, input_);
                    } else if (op > GROUP_CLOSE && op < GROUP_CLOSE + NSUBEXP) {
                        set_slot(NSUBEXP + op - GROUP_CLOSE, input_);
                    } else {
                        regerror("memory corruption");
                        return -1;
                    }
                    break;
            }
            if (ok) {
                scan = next;
                if (scan == 0) {
                    regerror("corrupted pointers");
                    return -1;
                }
                continue;
            }
            // Back to the newest choice point that has something left to try.
            for (;;) {
                if (choices_.empty()) return 0;
                Choice& c = choices_.back();
                undo_to(c.trail);
                if (c.branch) {
                    int alt = c.node;
                    input_ = c.pos;
                    int after = next_at(prog_, alt);
                    if (after != 0 && valid_node(after) && op_at(prog_, after) == BRANCH) c.node = after;
                    else choices_.pop_back();
                    scan = operand_at(alt);
                    break;
                }
                int no = give_back(c.pos, c.count - 1, c.min, c.nextch);
                if (no == -2) return -1;
                if (no < 0) {
                    choices_.pop_back();
                    continue;
                }
                c.count = no;
                input_ = c.pos + no;
                scan = c.node;
                break;
            }
        }
    }

    regexp* r_;
    const unsigned char* prog_;
    const char* bol_;
    const char* input_ = nullptr;
    const char* slots_[2 * NSUBEXP] = {};
    size_t steps_ = 0;
    std::vector<Choice> choices_;
    std::vector<TrailEntry> trail_;
};

// Shared checks of the exec entry points; false after reporting.
bool check_program(regexp* prog, const char* text) {
    if (!prog || !text) {
        report(g_current, "NULL parameter");
        return false;
    }
    if (!prog->program || prog->progsize < 4 || prog->program[0] != kMagic) {
        report(prog->source, "corrupted program");
        return false;
    }
    return true;
}

}  // namespace

void regerror(const char* message) { report(g_current, message); }

regexp* regexp_compile(MTXID mtx, const char* pattern) {
    CurrentPattern current(pattern);
    if (!pattern) {
        regerror("NULL argument");
        return nullptr;
    }
    Compiler pass(pattern);
    long size = pass.measure();
    if (size < 0) return nullptr;
    if (size >= kMaxProgram) {
        regerror("regexp too big");
        return nullptr;
    }

    void* block = mtx_alloc(mtx, sizeof(regexp) + static_cast<size_t>(size));
    if (!block) {
        regerror("out of space");
        return nullptr;
    }
    regexp* r = static_cast<regexp*>(block);
    memset(r, 0, sizeof(regexp));
    r->program = static_cast<unsigned char*>(block) + sizeof(regexp);
    r->progsize = static_cast<int>(size);
    size_t plen = strnlen(pattern, sizeof r->source - 1);
    memcpy(r->source, pattern, plen);
    r->source[plen] = '\0';

    int flags = pass.emit(r->program);
    if (flags < 0) {
        mtx_free(mtx, block);
        return nullptr;
    }

    // Hints for the matcher, from a program with one top-level alternative.
    const unsigned char* prog = r->program;
    int scan = 1;
    if (op_at(prog, next_at(prog, scan)) == END) {
        scan = operand_at(scan);
        if (op_at(prog, scan) == LITERAL) r->regstart = static_cast<char>(prog[operand_at(scan)]);
        else if (op_at(prog, scan) == AT_START) r->reganch = 1;
        if (flags & SPSTART) {
            const char* longest = nullptr;
            size_t len = 0;
            for (; scan != 0; scan = next_at(prog, scan)) {
                if (op_at(prog, scan) != LITERAL) continue;
                const char* lit = reinterpret_cast<const char*>(prog + operand_at(scan));
                if (strlen(lit) > len) {
                    longest = lit;
                    len = strlen(lit);
                }
            }
            r->regmust = longest;
            r->regmlen = static_cast<int>(len);
        }
    }
    return r;
}

namespace {

int exec(regexp* prog, const char* text, bool anchored_here) {
    CurrentPattern current(prog ? prog->source : g_current);
    if (!check_program(prog, text)) return 0;
    for (int i = 0; i < NSUBEXP; ++i) prog->startp[i] = prog->endp[i] = nullptr;

    if (prog->regmust) {
        const char* s = text;
        while ((s = strchr(s, prog->regmust[0])) != nullptr) {
            if (strncmp(s, prog->regmust, static_cast<size_t>(prog->regmlen)) == 0) break;
            ++s;
        }
        if (!s) return 0;
    }

    Matcher m(prog, text);
    if (prog->reganch || anchored_here) return m.attempt(text) == 1 ? 1 : 0;
    if (prog->regstart != '\0') {
        for (const char* s = text; (s = strchr(s, prog->regstart)) != nullptr; ++s) {
            int r = m.attempt(s);
            if (r != 0) return r == 1 ? 1 : 0;
        }
        return 0;
    }
    const char* s = text;
    do {
        int r = m.attempt(s);
        if (r != 0) return r == 1 ? 1 : 0;
    } while (*s++ != '\0');
    return 0;
}

}  // namespace

int regexp_exec(regexp* prog, const char* text) { return exec(prog, text, false); }

int regexp_exec_anchored(regexp* prog, const char* text) { return exec(prog, text, true); }

int regexp_match_str(MTXID mtx, const char* pattern, const char* text) {
    regexp* r = regexp_compile(mtx, pattern);
    if (!r) return 0;
    int result = regexp_exec(r, text);
    mtx_free(mtx, r);
    return result;
}

int regexp_match(const regexp* prog, const char** start, const char** end) {
    VRK_NONNIL_AT(kSrc, prog);
    if (!prog->startp[0] || !prog->endp[0]) return -1;
    if (start) *start = prog->startp[0];
    if (end) *end = prog->endp[0];
    return static_cast<int>(prog->endp[0] - prog->startp[0]);
}

int regexp_nmatched(const regexp* prog) {
    VRK_NONNIL_AT(kSrc, prog);
    int n = 0;
    for (int i = 1; i < NSUBEXP && prog->startp[i] && prog->endp[i]; ++i) ++n;
    return n;
}

int regexp_submatch(const regexp* prog, int inx, const char** start, const char** end) {
    VRK_NONNIL_AT(kSrc, prog);
    ++inx;
    VRK_ASSERT_TEXT_AT(kSrc, inx > 0 && inx < NSUBEXP, "inx > 0 && inx <= NSUBEXP");
    if (!prog->startp[inx] || !prog->endp[inx]) return -1;
    if (start) *start = prog->startp[inx];
    if (end) *end = prog->endp[inx];
    return static_cast<int>(prog->endp[inx] - prog->startp[inx]);
}

namespace testhooks {

void regexp_set_choice_limit(size_t limit) { g_max_choices = limit ? limit : kMaxChoices; }

void regexp_set_step_limit(size_t limit) { g_max_steps = limit ? limit : kMaxSteps; }

void regexp_reset() {
    g_max_choices = kMaxChoices;
    g_max_steps = kMaxSteps;
    g_current = "";
}

}  // namespace testhooks
