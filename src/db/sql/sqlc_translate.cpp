// The vendor-dialect translator: one pass of a small tokenizer over the text (quotes respected,
// placeholders counted), then either a session/administration command read from the leading words
// or the text rewritten token by token for the backend's dialect.

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/sqlc_backend.h"

namespace sqlc {
namespace {

// Turns one vendor-dialect statement into either a structured command or SQL text for another
// backend. translate() is the entry: tokenize() records source ranges, then a Reader tries the
// command grammar and a second one the catalogue counts, and the first of these that recognises
// the text, or reports an error in it, ends the work. Everything else is rewritten by marking
// tokens dropped or replaced and then copying the source around those marks. Token offsets refer
// to the caller's text, which must stay alive and unchanged throughout. What differs between
// backends is asked of the Dialect.
enum class Tok { Word, Number, String, DString, Param, Punct, Comment };

// The range is half open, so the text is substr(b, e - b), and for quoted tokens it includes both
// quotes. Tokens are never removed from the vector: the passes in translate() only set marks, and
// the output loop needs the dropped ones too for its spacing.
struct Token {
    Token(Tok k, size_t from, size_t to) : kind(k), b(from), e(to) {}
    Tok kind;
    size_t b, e;           // source range
    bool drop = false;     // left out of the output
    std::string repl;      // replaces the source text when `replaced`
    bool replaced = false;
};

// The cast matters: the cctype functions are undefined for negative values other than EOF, and a
// plain char holding a non-ASCII byte may be negative.
bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// The "$" is accepted here but refused by is_identifier(), so "a$b" reads as one word and is then
// reported as a bad identifier instead of a syntax error.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Splits the text; false (with the reason) for an unterminated quote or comment.
bool tokenize(std::string_view t, std::vector<Token>& out, std::string& why) {
    size_t i = 0;
    const size_t n = t.size();
    while (i < n) {
        char c = t[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        size_t b = i;
        if (word_start(c)) {
            while (i < n && word_char(t[i])) ++i;
            out.push_back({Tok::Word, b, i});
        } else if (digit(c) || (c == '.' && i + 1 < n && digit(t[i + 1]))) {
            while (i < n && (digit(t[i]) || t[i] == '.')) ++i;
            // An exponent joins the number only when a digit follows, with or without a sign.
            // "1e-5" is one token, while "1e" gives the number 1 and the word "e".
            if (i < n && (t[i] == 'e' || t[i] == 'E')) {
                size_t j = i + 1;
                if (j < n && (t[j] == '+' || t[j] == '-')) ++j;
                if (j < n && digit(t[j])) {
                    i = j;
                    while (i < n && digit(t[i])) ++i;
                }
            }
            out.push_back({Tok::Number, b, i});
        } else if (c == '\'' || c == '"') {
            // A doubled quote inside stands for one.
            ++i;
            for (;;) {
                if (i >= n) {
                    why = "unterminated quoted text";
                    return false;
                }
                if (t[i] == c) {
                    // Stepping over both quotes keeps the token open: 'it''s' is one String token,
                    // not two adjacent ones.
                    if (i + 1 < n && t[i + 1] == c) {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            out.push_back({c == '\'' ? Tok::String : Tok::DString, b, i});
        } else if (c == '?') {
            ++i;
            out.push_back({Tok::Param, b, i});
        } else if (c == '-' && i + 1 < n && t[i + 1] == '-') {
            while (i < n && t[i] != '\n') ++i;
            out.push_back({Tok::Comment, b, i});
        } else if (c == '{') {
            while (i < n && t[i] != '}') ++i;
            if (i >= n) {
                why = "unterminated comment";
                return false;
            }
            ++i;
            out.push_back({Tok::Comment, b, i});
        } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
            size_t end = t.find("*/", i + 2);
            if (end == std::string_view::npos) {
                why = "unterminated comment";
                return false;
            }
            i = end + 2;
            out.push_back({Tok::Comment, b, i});
        } else {
            ++i;
            // Two-character operators stay whole, so a Reader asked for "=" does not match the
            // first half of "==". Any other character becomes a token of its own.
            static const char* const pairs[] = {"<=", ">=", "!=", "<>", "||", "=="};
            for (const char* p : pairs) {
                if (i < n && c == p[0] && t[i] == p[1]) {
                    ++i;
                    break;
                }
            }
            out.push_back({Tok::Punct, b, i});
        }
    }
    return true;
}

// The contents of a quoted token with doubled quotes made single.
std::string unquote(std::string_view tok) {
    char q = tok.front();
    std::string r;
    for (size_t i = 1; i + 1 < tok.size(); ++i) {
        r.push_back(tok[i]);
        if (tok[i] == q && i + 2 < tok.size() && tok[i + 1] == q) ++i;
    }
    return r;
}

// A reader over the significant tokens (comments left out) for the command grammar.
class Reader {
public:
    // Keeps pointers into toks, so that vector must outlive the reader and must not grow
    // meanwhile. Leaving out ";" lets done() hold at the end of a statement that was written with
    // one.
    Reader(std::string_view text, const std::vector<Token>& toks) : t_(text) {
        for (const Token& k : toks)
            if (k.kind != Tok::Comment && !(k.kind == Tok::Punct && text.substr(k.b, k.e - k.b) == ";"))
                sig_.push_back(&k);
    }
    bool done() const { return i_ >= sig_.size(); }
    // Takes an absolute index and does not check it; callers test done() or the size first.
    std::string_view raw(size_t at) const { return t_.substr(sig_[at]->b, sig_[at]->e - sig_[at]->b); }
    std::string_view peek_raw() const { return done() ? std::string_view() : raw(i_); }
    // Comment serves as the end mark, which is unambiguous because the constructor lets no comment
    // into sig_.
    Tok peek_kind() const { return done() ? Tok::Comment : sig_[i_]->kind; }
    // The next token when it is this word (any case).
    bool word(std::string_view w) {
        if (done() || sig_[i_]->kind != Tok::Word || lower(raw(i_)) != w) return false;
        ++i_;
        return true;
    }
    // All or nothing: on a mismatch the position goes back to where it was. "set lock mode to
    // wait" can thus fail the "set isolation" test after its first word and still be read from
    // "set" by the next one.
    bool words(std::initializer_list<std::string_view> ws) {
        size_t save = i_;
        for (std::string_view w : ws)
            if (!word(w)) {
                i_ = save;
                return false;
            }
        return true;
    }
    bool punct(std::string_view p) {
        if (done() || sig_[i_]->kind != Tok::Punct || raw(i_) != p) return false;
        ++i_;
        return true;
    }
    // Accepts any word, keywords included, and keeps its case. Whether it is usable as a name is
    // decided separately by is_identifier().
    bool ident(std::string& out) {
        if (done() || sig_[i_]->kind != Tok::Word) return false;
        out = std::string(raw(i_++));
        return true;
    }
    bool number(int64_t& out) {
        if (done() || sig_[i_]->kind != Tok::Number) return false;
        out = std::strtoll(std::string(raw(i_++)).c_str(), nullptr, 10);
        return true;
    }
    bool literal(std::string& out) {
        if (done() || (sig_[i_]->kind != Tok::String && sig_[i_]->kind != Tok::DString)) return false;
        out = unquote(raw(i_++));
        return true;
    }
    // Moves on without a check, so it is only for use after done() returned false.
    void skip() { ++i_; }
    size_t size() const { return sig_.size(); }
    // Looks at a fixed position counted from the start, regardless of how far the reader has
    // moved. An index past the end and a token that is not a word both give an empty string, so
    // callers need no size check.
    std::string lower_at(size_t at) const {
        return at < sig_.size() && sig_[at]->kind == Tok::Word ? lower(raw(at)) : std::string();
    }

private:
    std::string_view t_;
    std::vector<const Token*> sig_;
    size_t i_ = 0;
};

Translation error(int32_t code, std::string message) {
    Translation tr;
    tr.kind = Translation::Kind::Error;
    tr.error = code;
    tr.message = std::move(message);
    return tr;
}

Translation command(Command c) {
    Translation tr;
    tr.kind = Translation::Kind::Command;
    tr.cmd = std::move(c);
    return tr;
}

// Uses its own code so that a readable statement with an unusable name can be told from one whose
// grammar failed, which syntax() reports.
Translation bad_ident(std::string_view what) {
    return error(SQL_BAD_IDENT, "not a valid identifier: '" + std::string(what) + "'");
}

Translation syntax(std::string_view text) {
    return error(SQL_SYNTAX, "cannot read the statement: " + std::string(text));
}

// One column type of "create table": true when known.
bool column_type(Reader& r, ColumnSpec& col) {
    std::string t;
    if (!r.ident(t)) return false;
    t = lower(t);
    // Reads an optional "(a)" or "(a, b)". The value -1 means absent and cannot come from the
    // text, since a minus sign is a separate Punct token. No parenthesis at all counts as success.
    auto args = [&r](int64_t& a, int64_t& b) {
        a = b = -1;
        if (!r.punct("(")) return true;
        if (!r.number(a)) return false;
        if (r.punct(",") && !r.number(b)) return false;
        return r.punct(")");
    };
    int64_t a, b;
    if (t == "serial") {
        if (!args(a, b) || b != -1) return false;
        col.type = ColType::Serial;
        // "serial(100)" starts at 100; a plain "serial" leaves a at -1 and "serial(0)" gives 0,
        // and both start at 1.
        col.start = a < 1 ? 1 : static_cast<int32_t>(a);
    } else if (t == "integer" || t == "int") {
        col.type = ColType::Integer;
    } else if (t == "smallint") {
        col.type = ColType::SmallInt;
    } else if (t == "float" || t == "double") {
        r.word("precision");
        col.type = ColType::Float;
    } else if (t == "smallfloat" || t == "real") {
        col.type = ColType::SmallFloat;
    } else if (t == "char" || t == "character" || t == "varchar") {
        // A second argument is allowed for varchar only: "varchar(20, 5)" gives width 20 and
        // reserve 5, "char(20, 5)" is refused. Without arguments the width is 1.
        if (!args(a, b) || (t != "varchar" && b != -1)) return false;
        col.type = t == "varchar" ? ColType::Varchar : ColType::Char;
        col.width = a < 0 ? 1 : static_cast<int>(a);
        col.reserve = b < 0 ? 0 : static_cast<int>(b);
    } else if (t == "text") {
        col.type = ColType::Text;
    } else if (t == "byte") {
        col.type = ColType::Byte;
    } else {
        return false;
    }
    // Optional, and consumed here so that create_table() finds the comma or closing parenthesis
    // next. Nothing about it is stored in col.
    r.words({"not", "null"});
    return true;
}

// "create table name (col type, ...) [storage clause]": the storage clause is dropped.
Translation create_table(Reader& r, std::string_view text) {
    Command c;
    c.kind = Command::Kind::CreateTable;
    if (!r.ident(c.spec.name)) return syntax(text);
    if (!is_identifier(c.spec.name)) return bad_ident(c.spec.name);
    if (!r.punct("(")) return syntax(text);
    do {
        ColumnSpec col;
        if (!r.ident(col.name)) return syntax(text);
        if (!is_identifier(col.name)) return bad_ident(col.name);
        if (!column_type(r, col)) return error(SQL_SYNTAX, "unknown column type in: " + std::string(text));
        c.spec.columns.push_back(std::move(col));
    } while (r.punct(","));
    if (!r.punct(")")) return syntax(text);
    // The storage clause: extent sizes, lock mode, dbspace.
    for (;;) {
        int64_t n;
        std::string name;
        if (r.words({"extent", "size"}) || r.words({"next", "size"})) {
            if (!r.number(n)) return syntax(text);
        } else if (r.words({"lock", "mode"})) {
            if (!r.word("row") && !r.word("page") && !r.word("table")) return syntax(text);
        } else if (r.word("in")) {
            if (!r.ident(name)) return syntax(text);
        } else {
            break;
        }
    }
    return command(std::move(c));
}

// Statements recognised by their leading words; Kind::Sql (empty) when the text is none of them.
Translation read_command_words(Reader& r, std::string_view text) {
    Command c;
    using K = Command::Kind;
    if (r.words({"set", "isolation"})) {
        r.word("to");
        c.kind = K::SetIsolation;
        if (r.words({"dirty", "read"})) c.level = 0;
        else if (r.words({"committed", "read"})) c.level = 1;
        else if (r.words({"cursor", "stability"})) c.level = 2;
        else if (r.words({"repeatable", "read"})) c.level = 3;
        else return syntax(text);
        return command(c);
    }
    if (r.words({"set", "lock", "mode", "to"})) {
        c.kind = K::SetLockMode;
        if (r.words({"not", "wait"})) {
            c.flag = false;
        } else if (r.word("wait")) {
            c.flag = true;
            int64_t s;
            // The number is optional: "wait 10" sets seconds to 10, a bare "wait" leaves the
            // default from Command.
            if (r.number(s)) c.seconds = static_cast<int>(s);
        } else {
            return syntax(text);
        }
        return command(c);
    }
    if (r.words({"set", "explain"})) {
        c.kind = K::SetExplain;
        if (r.word("on")) c.flag = true;
        else if (r.word("off")) c.flag = false;
        else return syntax(text);
        return command(c);
    }
    if (r.words({"lock", "table"})) {
        c.kind = K::LockTable;
        if (!r.ident(c.table)) return syntax(text);
        if (!is_identifier(c.table)) return bad_ident(c.table);
        if (!r.word("in")) return syntax(text);
        if (r.word("exclusive")) c.flag = true;
        else if (!r.word("share")) return syntax(text);
        if (!r.word("mode")) return syntax(text);
        return command(c);
    }
    if (r.words({"unlock", "table"})) {
        c.kind = K::UnlockTable;
        if (!r.ident(c.table)) return syntax(text);
        if (!is_identifier(c.table)) return bad_ident(c.table);
        return command(c);
    }
    if (r.words({"update", "statistics"})) {
        // Levels, column lists and distribution options shape the vendor's statistics only.
        c.kind = K::UpdateStatistics;
        // Each round consumes at least one token, so the loop ends, and it ends with done() true;
        // read_command() therefore never finds anything left over here.
        while (!r.done()) {
            if (r.words({"for", "table"})) {
                if (r.peek_kind() == Tok::Word) {
                    std::string_view w = r.peek_raw();
                    std::string lw = lower(w);
                    // After "for table" these two words begin an option and are not a table name.
                    // They stay unread here and are skipped in the next round.
                    if (lw != "distributions" && lw != "resolution") {
                        r.ident(c.table);
                        if (!is_identifier(c.table)) return bad_ident(c.table);
                    }
                }
                continue;
            }
            r.skip();
        }
        return command(c);
    }
    if (r.words({"rename", "table"})) {
        c.kind = K::RenameTable;
        if (!r.ident(c.table) || !r.word("to") || !r.ident(c.target)) return syntax(text);
        if (!is_identifier(c.table)) return bad_ident(c.table);
        if (!is_identifier(c.target)) return bad_ident(c.target);
        return command(c);
    }
    // Looks ahead without consuming, so that any other "alter table" falls through and is
    // translated as ordinary text. Index 2 is the table name and is checked below.
    if (r.lower_at(0) == "alter" && r.lower_at(1) == "table" && r.lower_at(3) == "modify") {
        r.words({"alter", "table"});
        c.kind = K::AlterSerial;
        if (!r.ident(c.table) || !r.word("modify")) return syntax(text);
        // The outer parenthesis is optional but must be closed if opened. "modify (id
        // serial(500))" gives column id and start 500; "modify id serial" keeps start at 1.
        bool paren = r.punct("(");
        int64_t start = 1;
        if (!r.ident(c.column) || !r.word("serial")) {
            return error(SQL_UNSUPPORTED, "only a serial column can be modified: " + std::string(text));
        }
        if (r.punct("(") && (!r.number(start) || !r.punct(")"))) return syntax(text);
        if (paren && !r.punct(")")) return syntax(text);
        if (!is_identifier(c.table)) return bad_ident(c.table);
        if (!is_identifier(c.column)) return bad_ident(c.column);
        c.start = start < 1 ? 1 : static_cast<int32_t>(start);
        return command(c);
    }
    if (r.words({"alter", "user"})) {
        c.kind = K::AlterUser;
        if (!r.ident(c.target) || !r.words({"identified", "by"})) return syntax(text);
        if (!is_identifier(c.target)) return bad_ident(c.target);
        // The value may be quoted or a bare word; a quoted one loses its quotes, a bare one keeps
        // its case.
        if (!r.literal(c.text) && !r.ident(c.text)) return syntax(text);
        return command(c);
    }
    if (r.words({"create", "table"})) return create_table(r, text);
    static const struct {
        const char* word;
        K kind;
    } tx[] = {{"begin", K::Begin}, {"commit", K::Commit}, {"rollback", K::Rollback}};
    for (const auto& t : tx) {
        // The size test limits this to the bare word, alone or with "work". "rollback to savepoint
        // a" has four tokens and goes on as ordinary text.
        if (r.lower_at(0) == t.word && (r.size() == 1 || (r.size() == 2 && r.lower_at(1) == "work"))) {
            r.word(t.word);
            r.word("work");
            c.kind = t.kind;
            return command(c);
        }
    }
    return Translation{};
}

// A command must end where its grammar ends: nothing may follow it.
Translation read_command(Reader& r, std::string_view text) {
    Translation tr = read_command_words(r, text);
    // Only commands are checked. An error keeps its own message, and the empty Sql result
    // naturally has tokens left because nothing was read.
    if (tr.kind == Translation::Kind::Command && !r.done()) return syntax(text);
    return tr;
}

// "select count(*) from sysindices where idxname = 'x'" and "... from systables where tabname in
// ('a', ...)" / "= 'a'": the dialect's catalogue counts. Kind::Sql (empty) when not such a count.
Translation read_catalogue(Reader& r, std::string_view text, const Dialect& d) {
    // Up to the table name a mismatch only means that this is another query. Once one of the two
    // catalogue tables is recognised, a "where" of any other shape is a syntax error, because the
    // table is answered only through the dialect's count.
    if (!r.words({"select", "count"}) || !r.punct("(") || !r.punct("*") || !r.punct(")") || !r.word("from"))
        return Translation{};
    bool index = r.word("sysindices");
    if (!index && !r.word("systables")) return Translation{};
    if (!r.word("where") || !r.word(index ? "idxname" : "tabname")) return syntax(text);
    std::vector<std::string> names;
    std::string name;
    if (r.punct("=")) {
        if (!r.literal(name)) return syntax(text);
        names.push_back(name);
    } else if (r.word("in") && r.punct("(")) {
        do {
            if (!r.literal(name)) return syntax(text);
            names.push_back(name);
        } while (r.punct(","));
        if (!r.punct(")")) return syntax(text);
    } else {
        return syntax(text);
    }
    if (!r.done()) return syntax(text);
    Translation tr;
    tr.is_select = true;
    // names holds at least one entry here, since both accepted forms push a literal before they
    // can succeed.
    tr.sql = index ? d.count_index(names[0]) : d.count_tables(names);
    return tr;
}

}  // namespace

// Inverse of unquote() for single quotes: it's becomes 'it''s'. Text taken from a double-quoted
// token passes through here because a single quote inside it was not doubled in the source.
std::string single_quoted(std::string_view s) {
    std::string r = "'";
    for (char c : s) {
        r.push_back(c);
        if (c == '\'') r.push_back('\'');
    }
    r.push_back('\'');
    return r;
}

// Stricter than the tokenizer's idea of a word: no "$", no dots, no quotes, and an empty string is
// refused.
bool is_identifier(std::string_view s) {
    if (s.empty() || !word_start(s[0])) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// Blank or comment-only text is not an error; it yields an empty sql. The passes below depend on
// their order, since each works on the marks and the shortened sig left by the one before.
Translation translate(std::string_view text, const Dialect& d) {
    std::vector<Token> toks;
    std::string why;
    if (!tokenize(text, toks, why)) return error(SQL_SYNTAX, why + ": " + std::string(text));

    {
        Reader r(text, toks);
        Translation tr = read_command(r, text);
        if (tr.kind != Translation::Kind::Sql) return tr;
    }
    {
        // A fresh reader starts again at the first token. An empty sql is the sign that the text
        // was no catalogue count.
        Reader r(text, toks);
        Translation tr = read_catalogue(r, text, d);
        if (tr.kind != Translation::Kind::Sql || !tr.sql.empty()) return tr;
    }

    auto raw = [&](const Token& k) { return text.substr(k.b, k.e - k.b); };
    auto lw = [&](const Token& k) { return k.kind == Tok::Word ? lower(raw(k)) : std::string(); };
    auto replace = [](Token& k, std::string s) {
        k.repl = std::move(s);
        k.replaced = true;
    };

    // Comments go; so do the trailing ";" and "for read only".
    std::vector<size_t> sig;
    for (size_t i = 0; i < toks.size(); ++i) {
        if (toks[i].kind == Tok::Comment) toks[i].drop = true;
        else sig.push_back(i);
    }
    // Has to run before the "for read only" test, which looks at the last three entries and would
    // miss them behind a ";".
    while (!sig.empty() && toks[sig.back()].kind == Tok::Punct && raw(toks[sig.back()]) == ";") {
        toks[sig.back()].drop = true;
        sig.pop_back();
    }
    if (sig.size() >= 3 && lw(toks[sig[sig.size() - 3]]) == "for" && lw(toks[sig[sig.size() - 2]]) == "read" &&
        lw(toks[sig.back()]) == "only") {
        for (int k = 0; k < 3; ++k) {
            toks[sig.back()].drop = true;
            sig.pop_back();
        }
    }

    // "select ... for update": the dialect's row lock goes to the very end.
    bool for_update = false;
    // Only a select that ends exactly in these two words qualifies. They are popped from sig, so
    // the "order by" pass later sees the end of its last item there.
    if (sig.size() >= 3 && lw(toks[sig[0]]) == "select" && lw(toks[sig[sig.size() - 2]]) == "for" &&
        lw(toks[sig.back()]) == "update") {
        for_update = true;
        for (int k = 0; k < 2; ++k) {
            toks[sig.back()].drop = true;
            sig.pop_back();
        }
    }

    Translation tr;
    if (!sig.empty()) {
        std::string first = lw(toks[sig[0]]);
        tr.is_select = first == "select";
        if (first == "insert" && sig.size() >= 3 && lw(toks[sig[1]]) == "into" && toks[sig[2]].kind == Tok::Word) {
            tr.is_insert = true;
            tr.insert_table = std::string(raw(toks[sig[2]]));
        }
    }

    // "select [skip m] [first n | limit n]": the limit goes to the end of the text.
    int64_t first = -1, skip = -1;
    if (tr.is_select) {
        size_t j = 1;
        // Drops the keyword and its number together, and only if a number follows; in "select
        // first from t" the word stays as a column name. For "select skip 20 first 10 a from t", j
        // goes 1, 3, 5 and all four tokens are dropped. They remain in sig, which is why the later
        // loops test drop.
        auto number_after = [&](size_t at, int64_t& v) {
            if (at + 1 >= sig.size() || toks[sig[at + 1]].kind != Tok::Number) return false;
            v = std::strtoll(std::string(raw(toks[sig[at + 1]])).c_str(), nullptr, 10);
            toks[sig[at]].drop = toks[sig[at + 1]].drop = true;
            return true;
        };
        if (j < sig.size() && lw(toks[sig[j]]) == "skip" && number_after(j, skip)) j += 2;
        if (j < sig.size() && (lw(toks[sig[j]]) == "first" || lw(toks[sig[j]]) == "limit") &&
            number_after(j, first))
            j += 2;
    }

    std::string prev;  // previous significant word kept in the output
    bool after_dot = false;
    bool nulls = false;
    const std::string rowid = d.rowid_expr();
    int param = 0;
    for (size_t s = 0; s < sig.size(); ++s) {
        Token& k = toks[sig[s]];
        // Skipping before prev is updated lets "select first 5 unique a" still see "select" in
        // front of "unique".
        if (k.drop) continue;
        std::string w = lw(k);
        bool dot = k.kind == Tok::Punct && raw(k) == ".";
        switch (k.kind) {
        case Tok::Word:
            nulls = nulls || w == "nulls";
            // The check on prev keeps "create unique index" and "count(unique a)" untouched; after
            // punctuation prev is empty.
            if (w == "unique" && prev == "select") {
                replace(k, "DISTINCT");
            } else if (w == "rowid" && !after_dot && !rowid.empty()) {
                replace(k, rowid);
            } else if (w == "matches") {
                replace(k, d.match_operator());
                if (s + 1 < sig.size()) {
                    Token& next = toks[sig[s + 1]];
                    if (next.kind == Tok::Param) {
                        // Records the zero-based position, as param has not yet been raised for
                        // this placeholder. In "a = ? and b matches ?" the value 1 is stored,
                        // while the placeholder itself gets number 2. The pattern is not in the
                        // text, so it cannot be converted here as a literal is.
                        tr.pattern_params.push_back(param);
                    } else if (next.kind == Tok::String || next.kind == Tok::DString) {
                        replace(next, single_quoted(d.match_pattern(unquote(raw(next)))));
                        // Without this step a double-quoted pattern would reach the DString case
                        // and be replaced again from the source, losing the converted form.
                        ++s;  // its quotes are settled
                    }
                }
            }
            break;
        case Tok::Param:
            replace(k, d.placeholder(++param));
            break;
        case Tok::DString:
            // Double quotes delimit strings in the source dialect, so they are rewritten in single
            // quotes and never passed on as quoted names.
            replace(k, single_quoted(unquote(raw(k))));
            break;
        default:
            break;
        }
        prev = w;
        after_dot = dot;
    }
    tr.params = param;

    // The vendor orders NULL before every value (so first going up, last going down); a backend
    // that does otherwise is told so for each item of an "order by".
    if (d.orders_nulls_last()) {
        for (size_t s = 0; s + 1 < sig.size(); ++s) {
            if (lw(toks[sig[s]]) != "order" || lw(toks[sig[s + 1]]) != "by") continue;
            int depth = 0;
            // Index in sig of the latest token of the current item; sig.size() means the item has
            // none yet.
            size_t last = sig.size();
            bool said = false;
            // Runs one step past the end on purpose: the null k counts as a stop, so the last item
            // is finished by the same code as the others.
            for (size_t t = s + 2; t <= sig.size(); ++t) {
                Token* k = t < sig.size() ? &toks[sig[t]] : nullptr;
                if (k && k->drop) continue;
                std::string w = k ? lw(*k) : std::string();
                std::string_view r = k ? raw(*k) : std::string_view();
                bool punct = k && k->kind == Tok::Punct;
                // A ")" at depth 0 closes a parenthesis opened before the "order", as in a
                // subquery. Words and commas count only at depth 0, so "order by f(a, b), c" has
                // two items.
                bool stop = !k || (punct && r == ")" && depth == 0) ||
                            (depth == 0 && (w == "limit" || w == "offset" || w == "for" || w == "union" ||
                                            w == "into" || w == "fetch"));
                if (stop || (punct && r == "," && depth == 0)) {
                    if (last < sig.size() && !said) {
                        Token& lk = toks[sig[last]];
                        // Starts from an earlier replacement if there is one, so a rewritten rowid
                        // is kept. "order by a, b desc" becomes "order by a NULLS FIRST, b desc
                        // NULLS LAST". An item that already says "nulls" is left alone.
                        std::string text_of = lk.replaced ? lk.repl : std::string(raw(lk));
                        replace(lk, text_of + (lw(lk) == "desc" ? " NULLS LAST" : " NULLS FIRST"));
                    }
                    last = sig.size();
                    said = false;
                    if (stop) break;
                    continue;
                }
                if (punct && r == "(") ++depth;
                if (punct && r == ")") --depth;
                said = said || w == "nulls";
                last = t;
            }
        }
    }

    // Output: the source with the replacements, the blanks between kept tokens preserved.
    std::string out;
    out.reserve(text.size() + 16);
    size_t pos = 0;
    bool pending_space = false;
    for (const Token& k : toks) {
        if (k.drop) {
            // A dropped comment still separates the words around it.
            pending_space = pending_space || k.b > pos || k.kind == Tok::Comment;
            pos = k.e;
            continue;
        }
        // The tokens cover everything but white space, so the text between them is blanks and line
        // breaks and can be copied as it is.
        if (k.b > pos) out.append(text.substr(pos, k.b - pos));
        else if (pending_space && !out.empty()) out.push_back(' ');
        pending_space = false;
        if (k.replaced) out += k.repl;
        else out.append(raw(k));
        pos = k.e;
    }
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    size_t lead = 0;
    while (lead < out.size() && std::isspace(static_cast<unsigned char>(out[lead]))) ++lead;
    out.erase(0, lead);
    // The text was trimmed and no blank is added here, so each appended clause must bring its own
    // leading one. The limit comes before the row lock, and either argument may be -1.
    if (first >= 0 || skip >= 0) out += d.limit_clause(first, skip);
    if (for_update) out += d.for_update_clause();
    // Skipped when the word "nulls" occurs anywhere in the kept text, as the statement then states
    // its own treatment of nulls.
    if (!nulls && sig.size() >= 3 && lw(toks[sig[0]]) == "create" && lw(toks[sig[1]]) == "unique" &&
        lw(toks[sig[2]]) == "index")
        out += d.unique_index_suffix();
    tr.sql = std::move(out);
    return tr;
}

}  // namespace sqlc
