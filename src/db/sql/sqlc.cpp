// The client: names, descriptor tables, the status area, the translation cache and the test hooks,
// over whichever backend runs (sqlc_backend.h).

#include "db/sql/sqlc.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <unordered_map>

#include "db/sql/sqlc_backend.h"
#include "platform/env.h"

namespace sqlc {
namespace {

using testhooks::SqlcOp;

// With is_transparent here and std::equal_to<> in NameMap, find() accepts a string_view, so a
// lookup by name or statement text builds no std::string. Inserting still needs a std::string key.
struct SvHash {
    using is_transparent = void;
    // The standard gives a std::string and a string_view of the same characters the same hash, so
    // keys stored as strings are found by view.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, SvHash, std::equal_to<>>;
using TrPtr = std::shared_ptr<const Translation>;

// A prepared statement: its text (to prepare it again on a new connection), its translation and
// the backend handle, lent to at most one open cursor at a time.
struct Stmt {
    std::string text;
    // Shared with the translation cache, so the statement keeps its translation when that cache is
    // cleared.
    TrPtr tr;
    // Null for a statement that is a command, and after shut() until ensure() prepares it again.
    std::unique_ptr<BackendStmt> h;
    // Counts the open cursors on this statement, those with a handle of their own included. Above
    // zero, open() and execute() take another handle instead of this one.
    int users = 0;
};

struct Cursor {
    // The statement is kept by name and looked up at open, so a cursor follows a statement
    // prepared again under that name, and open reports an unknown statement once it was freed.
    std::string stmt;
    bool insert = false;
    bool open = false;
    bool pending = false;  // open has read the first row already
    // Set when a step answered Done. Later fetches then give SQL_NOTFOUND without stepping the
    // handle again.
    bool at_end = false;
    // Points into the stmts map, whose elements keep their address when it grows. Erasing the
    // statement would leave it dangling, so free() releases its cursors first. It is set for an
    // open cursor with its own handle too, as release() needs the translation.
    Stmt* s = nullptr;     // while open on the statement's own handle
    // The handle in use, not owned through this pointer: either the statement's or the one in own.
    BackendStmt* h = nullptr;
    std::unique_ptr<BackendStmt> own;  // a handle of its own when the statement's was lent out
};

struct Fault {
    std::string name;
    SqlcOp op;
    // Matching calls left until the fault fires; the call that brings it to zero fails.
    int countdown;
    // Firings left; the fault is erased when this reaches zero.
    int times;
    int32_t sqlcode, isam;
    bool rolls_back;
};

// Bounds of the caches of texts the callers build at run time.
constexpr size_t kMaxTranslations = 4096;
constexpr size_t kMaxStatics = 512;
constexpr size_t kMaxPool = 32;

using Factories = std::map<std::string, BackendFactory, std::less<>>;

Factories builtin_backends() { return {{"sqlite", make_sqlite_backend}, {"postgresql", make_postgres_backend}}; }

constexpr const char* kDefaultBackend = "sqlite";

struct Client {
    StatusArea st;
    Factories factories = builtin_backends();
    std::string backend_name = kDefaultBackend;
    bool pinned = false;  // set_backend chose; else each database's server entry does
    std::unique_ptr<Backend> be;
    bool open = false;
    int64_t connection = 0;   // the open database's number, 0 while none is open
    int64_t connections = 0;  // databases opened so far
    bool wrote = false;       // a statement of the open transaction changed rows
    // This is the caller's view, while be->in_transaction() is the database's. A failure that ends
    // the transaction makes the two differ, and failed() looks for exactly that.
    bool tx = false;          // a transaction begun here is not yet ended by a commit or a rollback
    bool tx_gone = false;     // ...but the database has ended it by itself (rolled it back)
    std::string gone_reason;  // the failure that ended it so
    std::function<void()> on_undone;  // set_undone_handler
    std::string channel;      // the channel of change notices (set_change_channel)
    NameMap<Stmt> stmts;
    NameMap<Stmt> statics;
    NameMap<Cursor> cursors;
    NameMap<TrPtr> translations;
    // Holds at most one idle handle per backend text. make_handle() moves a handle out of the
    // pool, so two users cannot share it.
    NameMap<std::unique_ptr<BackendStmt>> pool;  // handles of freed statements, by backend text
    Env env;
    std::function<int64_t()> clock;
    std::function<void(const std::string&)> notice;
    std::vector<Fault> faults;
    bool record = false;
    NameMap<testhooks::SqlcCounts> counts;
    std::vector<std::string> log;

    ~Client() { shut(); }

    // Releases every backend handle and closes the connection.
    void shut() {
        // The handles go before the connection closes. The entries of cursors and statements stay
        // with their names and texts, so they can be opened or run again on a later connection.
        for (auto& [n, c] : cursors) {
            c.own.reset();
            c.open = false;
            c.s = nullptr;
            c.h = nullptr;
        }
        for (auto& [n, s] : stmts) {
            s.h.reset();
            s.users = 0;
        }
        for (auto& [n, s] : statics) {
            s.h.reset();
            s.users = 0;
        }
        pool.clear();
        if (be && open) {
            // The outcome of the close goes to a throwaway status, so the status of the call that
            // led here is left alone.
            StatusArea ignore;
            be->close(ignore);
        }
        open = false;
        connection = 0;
        wrote = tx = tx_gone = false;
        gone_reason.clear();
    }
};

// Made on first use and destroyed at program exit, where ~Client closes a connection still open.
Client& C() {
    static Client c;
    return c;
}

// Makes the backend when first asked for, which needs no open database. at() throws when no
// factory has the current name.
Backend& backend() {
    Client& c = C();
    if (!c.be) c.be = c.factories.at(c.backend_name)();
    return *c.be;
}

// Indexed by the numeric value of the enumerator, so the table must keep the order of SqlcOp.
const char* op_name(SqlcOp op) {
    static const char* const names[] = {"prepare", "declare", "open",  "fetch",  "close",    "put",
                                        "free",    "execute", "begin", "commit", "rollback", "connect"};
    return names[static_cast<int>(op)];
}

// The result is a view into the caller's text. The cast to unsigned char is needed because isspace
// is undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Null while recording is off, so callers outside the recording branch of start() must test the
// pointer. An unknown name gets a fresh entry of zero counts.
testhooks::SqlcCounts* counts(std::string_view name) {
    Client& c = C();
    if (!c.record) return nullptr;
    auto it = c.counts.find(name);
    if (it == c.counts.end()) it = c.counts.emplace(std::string(name), testhooks::SqlcCounts{}).first;
    return &it->second;
}

bool refused_after_end(SqlcOp op);
int failed();

// Starts a call: clears the status, records it and fires an injected fault. True when the call is
// to fail with the injected codes (the status holds them), or is refused because the database has
// ended the caller's transaction.
bool start(SqlcOp op, std::string_view name) {
    Client& c = C();
    c.st.sqlcode = c.st.isam = c.st.serial = c.st.rows = 0;
    c.st.message.clear();
    if (c.record) {
        // A password in the text of "alter user ... identified by" stays out of the log.
        std::string_view shown = name;
        std::string low(name.substr(0, 64));
        for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t by = low.find(" identified by ");
        if (low.rfind("alter user", 0) == 0 && by != std::string::npos) shown = name.substr(0, by + 14);
        c.log.push_back(std::string(op_name(op)) + " " + std::string(shown));
        if (op == SqlcOp::Execute || op == SqlcOp::Open || op == SqlcOp::Put) ++counts(name)->execute;
        if (op == SqlcOp::Fetch) ++counts(name)->fetch;
    }
    // This comes after the recording and before the faults: a refused call is logged and counted,
    // but does not use up a fault's countdown.
    if (refused_after_end(op)) return true;
    if (c.faults.empty()) return false;
    // The calls for begin, commit and rollback pass an empty name, so their faults are matched by
    // the operation alone.
    bool tx = op == SqlcOp::Begin || op == SqlcOp::Commit || op == SqlcOp::Rollback;
    for (size_t i = 0; i < c.faults.size(); ++i) {
        Fault& f = c.faults[i];
        if (f.op != op || (!tx && f.name != "*" && f.name != name)) continue;
        // The countdown drops at each matching call. With countdown 3 and times 2, the first two
        // calls pass, the third fires and sets the countdown to 1, and the fourth fires again and
        // erases the fault.
        if (--f.countdown > 0) continue;
        fail(c.st, f.sqlcode, f.isam, "injected failure");
        // Copied now because the erase below would leave f referring to a removed element.
        const bool rolls_back = f.rolls_back;
        if (--f.times <= 0) c.faults.erase(c.faults.begin() + static_cast<long>(i));
        else f.countdown = 1;
        // Ends the transaction in the backend while c.tx still says the caller holds one. failed()
        // then finds the difference, marks the transaction as gone and tells the handler. The
        // rollback writes to its own status, so the injected codes remain.
        if (rolls_back && c.open && c.be->in_transaction()) {
            StatusArea ignore;
            c.be->rollback(ignore);
            failed();
        }
        return true;
    }
    return false;
}

int not_open() { return fail(C().st, SQL_NO_DATABASE, 0, "no database is open"); }

// The transaction begun here has ended: committed, or rolled back by the caller or the database.
// The end of one that changed rows without a commit is told to the handler (set_undone_handler).
void tx_ended(bool committed) {
    Client& c = C();
    // Worked out before the flags are cleared. A transaction with tx_gone set was reported by
    // failed() already, so the handler does not hear of it twice.
    const bool undone = c.tx && !c.tx_gone && c.wrote && !committed;
    c.tx = c.tx_gone = c.wrote = false;
    c.gone_reason.clear();
    // The handler runs last, when the flags already say that no transaction is held.
    if (undone && c.on_undone) c.on_undone();
}

// After a failed call: the database may have ended the transaction by itself (SQLite rolls back the
// whole transaction after some failures of a full disk, an I/O error or memory; a lost connection
// to the server takes it along). The work undone is told at once, and the statements that follow
// are refused until the caller ends the transaction, so that none of them runs outside it.
int failed() {
    Client& c = C();
    // Does nothing but return the code when no transaction was begun here, when its loss is
    // already known, or when the backend still has it. So it can be called after a failure of any
    // kind.
    if (c.tx && !c.tx_gone && c.open && !c.be->in_transaction()) {
        const bool undone = c.wrote;
        // c.tx stays true: the caller has not ended the transaction yet, and until then
        // refused_after_end() turns its statements away.
        c.tx_gone = true;
        c.gone_reason = c.st.message.empty() ? "error " + std::to_string(c.st.sqlcode) : c.st.message;
        c.wrote = false;
        if (undone && c.on_undone) c.on_undone();
    }
    return c.st.sqlcode;
}

// A statement while the database has ended the transaction that the caller still holds.
bool refused_after_end(SqlcOp op) {
    Client& c = C();
    // Execute, open and put are refused. The operations of commit_work() and rollback_work() pass,
    // so the caller can still end the transaction.
    if (!c.tx_gone || (op != SqlcOp::Execute && op != SqlcOp::Open && op != SqlcOp::Put)) return false;
    fail(c.st, SQL_NOT_IN_TX, 0,
         "the database rolled the transaction back after a failure (" + c.gone_reason + "); it must be cancelled");
    return true;
}

// Failed translations are cached like good ones, so a wrong text gives the same error again
// without being translated again. The entries hold for one dialect, so switch_backend() must clear
// them.
TrPtr translation(std::string_view text) {
    Client& c = C();
    auto it = c.translations.find(text);
    if (it != c.translations.end()) return it->second;
    // The whole cache is dropped at the bound. Statements that hold one of its translations keep
    // it through their own shared pointer.
    if (c.translations.size() >= kMaxTranslations) c.translations.clear();
    auto tr = std::make_shared<const Translation>(translate(text, backend().dialect()));
    c.translations.emplace(std::string(text), tr);
    return tr;
}

// A backend handle for a translation: a pooled one of the same text, or a new one.
std::unique_ptr<BackendStmt> make_handle(const Translation& tr, std::string_view name) {
    // Needs an open connection, as it uses c.be directly. The result is null when the backend
    // cannot prepare the text; callers then return the code in c.st.
    Client& c = C();
    auto it = c.pool.find(tr.sql);
    if (it != c.pool.end()) {
        std::unique_ptr<BackendStmt> h = std::move(it->second);
        c.pool.erase(it);
        return h;
    }
    std::unique_ptr<BackendStmt> h = c.be->prepare(tr, c.st);
    if (h) {
        // Handles taken from the pool are not counted, so the count shows real prepares in the
        // backend.
        if (auto* n = counts(name)) ++n->prepare;
    }
    return h;
}

void give_back(const Translation& tr, std::unique_ptr<BackendStmt> h) {
    if (!h) return;
    Client& c = C();
    // Reset before pooling, so that an idle handle does not hold on to a running query.
    h->reset();
    if (c.pool.size() >= kMaxPool) c.pool.clear();
    // A handle already pooled under the same text is replaced and thereby destroyed.
    c.pool[tr.sql] = std::move(h);
}

// The statement's own handle, prepared again when the connection was renewed.
bool ensure(Stmt& s, std::string_view name) {
    // Other kinds than Sql return true with s.h left null, so the kind must be known before the
    // handle is used.
    if (s.h || s.tr->kind != Translation::Kind::Sql) return true;
    s.h = make_handle(*s.tr, name);
    return s.h != nullptr;
}

void release(Cursor& c) {
    // A closed cursor is left as it is, so releasing twice does not lower the user count twice.
    if (!c.open) return;
    if (c.own) {
        // The handle is pooled under the text of the statement's translation. A cursor must
        // therefore be released before its statement gets a new translation or is erased.
        give_back(*c.s->tr, std::move(c.own));
    } else if (c.h) {
        c.h->reset();
    }
    if (c.s) --c.s->users;
    c.open = c.pending = c.at_end = false;
    c.s = nullptr;
    c.h = nullptr;
}

void release_cursors_on(const Stmt* s) {
    for (auto& [n, c] : C().cursors)
        if (c.open && c.s == s) release(c);
}

// Binds the input table; false with the status filled.
bool bind(BackendStmt& h, const Translation& tr, const Desc* in) {
    StatusArea& st = C().st;
    size_t n = in ? in->size() : 0;
    // The count must match exactly, in both directions; a null table counts as no values.
    if (n != static_cast<size_t>(tr.params)) {
        fail(st, SQL_BAD_DESC, 0,
             "the statement has " + std::to_string(tr.params) + " placeholders, " + std::to_string(n) + " values given");
        return false;
    }
    // Walks pattern_params beside the parameters, which relies on its indexes being in ascending
    // order. For {1, 3}, i = 1 matches the first entry and moves on to the second, which i = 3
    // then matches.
    size_t next_pattern = 0;
    for (size_t i = 0; i < n; ++i) {
        const HostVar& v = (*in)[i];
        int k = static_cast<int>(i);
        bool pattern = next_pattern < tr.pattern_params.size() && tr.pattern_params[next_pattern] == k;
        // Moved on before the null test below, since a null given for a pattern would otherwise
        // stop the later patterns from being found.
        if (pattern) ++next_pattern;
        if (v.null || (v.ind && *v.ind < 0)) {
            if (!h.bind_null(k, st)) return false;
            continue;
        }
        bool ok = true;
        switch (v.type) {
        case HostType::Int:
        case HostType::Long: {
            int32_t x = v.by_value ? v.value.i : *static_cast<const int32_t*>(v.data);
            // Without an indicator NULL_INT stands for null. With a non-negative indicator the
            // same number is bound as a plain value.
            ok = !v.ind && x == NULL_INT ? h.bind_null(k, st) : h.bind_int(k, x, st);
            break;
        }
        case HostType::Double:
            ok = h.bind_double(k, v.by_value ? v.value.d : *static_cast<const double*>(v.data), st);
            break;
        case HostType::Char:
        case HostType::CStr:
        case HostType::Varchar: {
            // A null pointer gives an empty text. The read stops at len - 1 characters or at the
            // first NUL, so a view passed through in_str(), which sets len to its size plus one,
            // needs no terminator of its own.
            const char* p = static_cast<const char*>(v.data);
            // The caller's buffer holds at most len - 1 characters before its terminator.
            std::string_view text(p ? p : "", p && v.len > 0 ? strnlen(p, static_cast<size_t>(v.len - 1)) : 0);
            if (pattern) ok = h.bind_text(k, backend().dialect().match_pattern(text), st);
            else ok = h.bind_text(k, text, st);
            break;
        }
        case HostType::Locator: {
            const Locator* l = static_cast<const Locator*>(v.data);
            if (l->ind < 0) {
                ok = h.bind_null(k, st);
                break;
            }
            std::string_view bytes(l->data);
            // A size that is not negative and smaller than the data cuts it; a negative size means
            // the data in full.
            if (l->size >= 0 && static_cast<size_t>(l->size) < bytes.size()) bytes = bytes.substr(0, l->size);
            if (l->kind == LocKind::Text) {
                // Takes off the one terminator that copy_row() adds. A text "abc" read into a
                // locator has size 4 and is bound again as three characters.
                if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
                ok = h.bind_text(k, bytes, st);
            } else {
                ok = h.bind_blob(k, bytes, st);
            }
            break;
        }
        }
        if (!ok) return false;
    }
    return true;
}

void put_text(const HostVar& v, std::string_view text, bool pad) {
    char* buf = static_cast<char*>(v.data);
    // len is the buffer's full size with the terminator. For len 6 there is room for 5: "abc" with
    // padding becomes "abc" and two blanks, while "abcdefgh" is cut to "abcde" and sets the
    // indicator, if there is one, to 8.
    if (!buf || v.len <= 0) return;
    size_t room = static_cast<size_t>(v.len - 1);
    size_t n = text.size() < room ? text.size() : room;
    // Skipped for an empty text, whose data() may be null; memcpy must not get a null pointer even
    // for zero bytes.
    if (n) std::memcpy(buf, text.data(), n);
    if (pad) {
        std::memset(buf + n, ' ', room - n);
        n = room;
    }
    buf[n] = '\0';
    // The vendor's mark of a cut value: the indicator gives the value's real length.
    if (v.ind && text.size() > room) *v.ind = static_cast<int16_t>(text.size() > 32767 ? 32767 : text.size());
}

// Copies the current row into the output table; false with the status filled.
bool copy_row(BackendStmt& h, Desc& out) {
    StatusArea& st = C().st;
    int cols = h.column_count();
    // Fewer variables than columns are allowed, and the columns beyond them are ignored.
    if (out.size() > static_cast<size_t>(cols)) {
        fail(st, SQL_BAD_DESC, 0,
             "the statement gives " + std::to_string(cols) + " columns, " + std::to_string(out.size()) + " wanted");
        return false;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        HostVar& v = out[i];
        int k = static_cast<int>(i);
        ValueType t = h.column_type(k);
        bool null = t == ValueType::Null;
        // Set before the value is copied, because put_text() may then overwrite the 0 with the
        // length of a cut text.
        if (v.ind) *v.ind = null ? -1 : 0;
        switch (v.type) {
        case HostType::Int:
        case HostType::Long: {
            int32_t* p = static_cast<int32_t*>(v.data);
            if (null) {
                *p = NULL_INT;
                break;
            }
            int64_t x;
            if (t == ValueType::Real) {
                double d = h.column_double(k);
                // The test is written as a negation so that NaN fails it too. INT64_MAX then
                // carries the case to the range check below. So 2.9 is stored as 2, while 3e9
                // gives SQL_RANGE.
                if (!(d >= INT32_MIN && d <= INT32_MAX)) x = INT64_MAX;
                else x = static_cast<int64_t>(d);
            } else {
                x = h.column_int(k);
            }
            // On this failure the variables of the earlier columns have already been written.
            if (x < INT32_MIN || x > INT32_MAX) {
                fail(st, SQL_RANGE, 0, "column " + std::to_string(k + 1) + " does not fit a 32-bit integer");
                return false;
            }
            *p = static_cast<int32_t>(x);
            break;
        }
        case HostType::Double:
            *static_cast<double*>(v.data) = null ? std::numeric_limits<double>::quiet_NaN() : h.column_double(k);
            break;
        case HostType::Char:
        case HostType::CStr:
        case HostType::Varchar:
            // A null column leaves an empty string, even in a Char variable, which is otherwise
            // padded with blanks to its width.
            put_text(v, null ? std::string_view() : t == ValueType::Blob ? h.column_blob(k) : h.column_text(k),
                     v.type == HostType::Char && !null);
            break;
        case HostType::Locator: {
            Locator* l = static_cast<Locator*>(v.data);
            if (null) {
                l->ind = -1;
                l->size = -1;
                l->data.clear();
                break;
            }
            l->ind = 0;
            if (t == ValueType::Blob) {
                l->kind = LocKind::Bytes;
                l->data.assign(h.column_blob(k));
            } else {
                // Texts are kept without their terminator and given back with it.
                l->kind = LocKind::Text;
                std::string_view s = h.column_text(k);
                l->data.assign(s);
                l->data.push_back('\0');
            }
            // For a text this counts the added terminator, so "abc" has size 4.
            l->size = static_cast<int32_t>(l->data.size());
            break;
        }
        }
    }
    return true;
}

int run_command(const Command& cmd);

// One execution of a translation on a handle: a singleton select when `out` is given, else a
// change (or a select whose rows nobody wants).
int run(BackendStmt& h, const Translation& tr, const Desc* in, Desc* out) {
    // Each way out resets the handle, so the caller can run it again or put it back into the pool.
    Client& c = C();
    if (!bind(h, tr, in)) {
        h.reset();
        return c.st.sqlcode;
    }
    Step s = h.step(c.st);
    if (s == Step::Error) {
        h.reset();
        return failed();
    }
    if (out) {
        if (s == Step::Done) {
            h.reset();
            // No row is reported through the code SQL_NOTFOUND, without a message, and does not
            // pass through failed().
            c.st.sqlcode = SQL_NOTFOUND;
            return SQL_NOTFOUND;
        }
        if (!copy_row(h, *out)) {
            h.reset();
            return c.st.sqlcode;
        }
        // Stepped once more to learn whether a second row exists. In that case the output table
        // already holds the first row when SQL_MULTI_ROW is returned.
        s = h.step(c.st);
        if (s == Step::Error) {
            h.reset();
            return failed();
        }
        h.reset();
        if (s == Step::Row) return fail(c.st, SQL_MULTI_ROW, 0, "a singleton select found more than one row");
        return 0;
    }
    if (!tr.is_select) {
        // Row count and serial are read right after the step, before the handle is reset. A select
        // run without an output table leaves both at zero.
        c.st.rows = c.be->changes();
        c.st.serial = c.be->last_serial(tr);
        // The first change of a transaction is what its backend and its commit need to know.
        if (c.st.rows > 0 && !c.wrote && c.be->in_transaction()) {
            // Set for changes inside a transaction and not outside one. The flag also limits
            // note_write() to one call in a transaction, as begin clears it.
            c.wrote = true;
            c.be->note_write();
        }
    }
    h.reset();
    return 0;
}

// Runs a statement text once (static and immediate forms); `cache` keeps its handle for next time.
int run_text(std::string_view text, const Desc* in, Desc* out, bool cache) {
    Client& c = C();
    if (!c.open) return not_open();
    if (cache) {
        auto it = c.statics.find(text);
        if (it == c.statics.end()) {
            if (c.statics.size() >= kMaxStatics) {
                for (auto i = c.statics.begin(); i != c.statics.end();)
                    i = i->second.users ? std::next(i) : c.statics.erase(i);
            }
            Stmt s;
            s.text = std::string(text);
            s.tr = translation(text);
            // The key is copied from s.text before s is moved from, because std::pair builds its
            // first member before its second.
            it = c.statics.emplace(s.text, std::move(s)).first;
        }
        Stmt& s = it->second;
        const Translation& tr = *s.tr;
        if (tr.kind == Translation::Kind::Error) return fail(c.st, tr.error, 0, tr.message);
        if (tr.kind == Translation::Kind::Command) return run_command(tr.cmd);
        // Prepares are counted under the trimmed text, the same name that start() uses for the log
        // and the faults.
        if (!ensure(s, trim(text))) return c.st.sqlcode;
        return run(*s.h, tr, in, out);
    }
    TrPtr tr = translation(text);
    if (tr->kind == Translation::Kind::Error) return fail(c.st, tr->error, 0, tr->message);
    if (tr->kind == Translation::Kind::Command) return run_command(tr->cmd);
    // An immediate text is not kept in statics, but its handle goes to the pool afterwards, so
    // running it again can do without a new prepare.
    std::unique_ptr<BackendStmt> h = make_handle(*tr, trim(text));
    if (!h) return c.st.sqlcode;
    int rc = run(*h, *tr, in, out);
    give_back(*tr, std::move(h));
    return rc;
}

int run_command(const Command& cmd) {
    Client& c = C();
    if (!c.open) return not_open();
    Backend& be = *c.be;
    const Dialect& d = be.dialect();
    using K = Command::Kind;
    int rc = 0;
    switch (cmd.kind) {
    case K::SetIsolation: rc = be.set_isolation(cmd.level, c.st); break;
    case K::SetLockMode:
        // A negative number of seconds with the flag set means that the wait has no limit of its
        // own, so lock_wait_limit() supplies one. A wait of 5 is passed on as 5.
        rc = be.set_lock_mode(cmd.flag, cmd.flag && cmd.seconds < 0 ? lock_wait_limit() : cmd.seconds, c.st);
        break;
    case K::SetExplain: rc = be.set_explain(cmd.flag, c.st); break;
    case K::LockTable: rc = be.lock_table(cmd.table, cmd.flag, c.st); break;
    // Accepted with success and without any work in the backend.
    case K::UnlockTable: break;
    case K::UpdateStatistics: rc = be.exec_all({d.analyze(cmd.table)}, c.st); break;
    case K::RenameTable: rc = be.exec_all({d.rename_table(cmd.table, cmd.target)}, c.st); break;
    case K::AlterSerial: rc = be.exec_all(d.set_serial(cmd.table, cmd.column, cmd.start), c.st); break;
    case K::AlterUser: rc = be.alter_user(cmd.target, cmd.text, c.st); break;
    case K::CreateTable: rc = be.exec_all(d.create_table(cmd.spec), c.st); break;
    case K::Begin: {
        if (be.in_transaction()) return fail(c.st, SQL_IN_TX, 0, "a transaction is open already");
        if (c.tx) {
            // One the database ended and the caller never cancelled: its end is made now.
            StatusArea ignore;
            be.rollback(ignore);
            // If failed() noticed the loss, tx_gone keeps the handler from being called again. If
            // nobody noticed it, the undone changes are told here.
            tx_ended(false);
        }
        c.wrote = false;
        rc = be.begin(c.st);
        c.tx = rc == 0;
        return rc == 0 ? 0 : failed();
    }
    case K::Commit: {
        if (c.tx_gone) {
            // Built before tx_ended() clears gone_reason.
            const std::string reason = "the database rolled the transaction back after a failure: " + c.gone_reason;
            StatusArea ignore;
            be.rollback(ignore);  // the backend's own end of it (the serial ids it took)
            tx_ended(false);
            // The commit is answered with an error, so the caller learns that its work was not
            // kept, and the transaction is over for both sides.
            return fail(c.st, SQL_NOT_IN_TX, 0, reason);
        }
        if (!be.in_transaction()) return fail(c.st, SQL_NOT_IN_TX, 0, "no transaction is open");
        rc = be.commit(c.st);  // a failed commit has rolled back
        tx_ended(rc == 0);
        return rc;
    }
    case K::Rollback: {
        rc = be.rollback(c.st);
        tx_ended(false);
        return rc;
    }
    case K::None: break;
    }
    // Negative codes are failures, and such a failure may have ended the transaction, so it goes
    // through failed().
    return rc < 0 ? failed() : rc;
}

Stmt* find_stmt(std::string_view name) {
    auto it = C().stmts.find(name);
    return it == C().stmts.end() ? nullptr : &it->second;
}

Cursor* find_cursor(std::string_view name) {
    auto it = C().cursors.find(name);
    return it == C().cursors.end() ? nullptr : &it->second;
}

int unknown(std::string_view what, std::string_view name) {
    return fail(C().st, SQL_UNKNOWN_NAME, 0, std::string(what) + " " + std::string(name) + " is not known");
}

// Makes another backend the running one: the connection closes and every kept text is translated
// again for the new dialect.
void switch_backend(std::string_view name) {
    Client& c = C();
    // Staying on the same backend keeps the connection, the handles and the cached translations.
    if (name == c.backend_name && c.be) return;
    // The order matters: the handles and the connection go before the backend that made them, and
    // the new name must be set before translation() asks backend() for the dialect.
    c.shut();
    c.be.reset();
    c.backend_name = std::string(name);
    c.translations.clear();
    c.statics.clear();
    // shut() has emptied the handles, so ensure() prepares the new text when the statement is next
    // used.
    for (auto& [n, s] : c.stmts) s.tr = translation(s.text);
}

// The backend for a database: the fixed one, else the one its server's entry names.
void choose_backend(std::string_view dbname) {
    Client& c = C();
    // A backend chosen by set_backend() is not changed by the name of a database.
    if (c.pinned) return;
    std::string protocol = server_entry(server_of(dbname, c.env)).protocol;
    for (char& ch : protocol) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A protocol without a registered factory, an empty one included, leads to the default
    // backend.
    switch_backend(c.factories.count(protocol) ? protocol : kDefaultBackend);
}

}  // namespace

// The reference stays valid as long as the client, but the next call that clears the status
// changes what it shows.
const StatusArea& status() { return C().st; }

// ---------------------------------------------------------------------------------------------
// Descriptor tables

void set_null(HostVar& v) {
    // The indicator comes first, then the flag of a value held in the entry itself. Without
    // either, the variable gets the same mark that copy_row() writes for a null column: NULL_INT,
    // NaN, an empty string or a locator indicator of -1.
    if (v.ind) {
        *v.ind = -1;
        return;
    }
    if (v.by_value) {
        v.null = true;
        return;
    }
    switch (v.type) {
    case HostType::Int:
    case HostType::Long: *static_cast<int32_t*>(v.data) = NULL_INT; break;
    case HostType::Double: *static_cast<double*>(v.data) = std::numeric_limits<double>::quiet_NaN(); break;
    case HostType::Char:
    case HostType::CStr:
    case HostType::Varchar:
        if (v.data && v.len > 0) *static_cast<char*>(v.data) = '\0';
        break;
    case HostType::Locator: static_cast<Locator*>(v.data)->ind = -1; break;
    }
}

Desc& Desc::add(const HostVar& v) {
    // The first kInline entries need no allocation. The next one becomes more_[0], and n_ counts
    // both parts.
    if (n_ < kInline) inline_[n_] = v;
    else more_.push_back(v);
    ++n_;
    return *this;
}

Desc& Desc::in_long(int32_t v) {
    HostVar h;
    h.type = HostType::Long;
    h.len = 4;
    // The number is held in the entry itself, so bind() follows no pointer and the caller's
    // variable may be gone by then.
    h.by_value = true;
    h.value.i = v;
    return add(h);
}

Desc& Desc::in_int(int32_t v) {
    HostVar h;
    h.type = HostType::Int;
    h.len = 4;
    h.by_value = true;
    h.value.i = v;
    return add(h);
}

Desc& Desc::in_double(double v) {
    HostVar h;
    h.type = HostType::Double;
    h.len = 8;
    h.by_value = true;
    h.value.d = v;
    return add(h);
}

Desc& Desc::in_str(std::string_view s) {
    HostVar h;
    h.type = HostType::Varchar;
    // The characters are not copied, so they must live until the statement has run. One is added
    // because bind() reads at most len - 1: "abc" gets len 4 and is bound as 3 characters.
    h.len = static_cast<int32_t>(s.size() + 1);
    h.data = const_cast<char*>(s.data());
    return add(h);
}

Desc& Desc::in_null(HostType t) {
    HostVar h;
    h.type = t;
    h.by_value = true;
    // bind() tests this flag before it looks at the type's data, so the missing pointer is not
    // followed.
    h.null = true;
    return add(h);
}

// This and the following methods keep pointers to the caller's variables, which must outlive the
// use of the table. The same entry serves as input in bind() and as output in copy_row().
Desc& Desc::long_(int32_t* v, int16_t* ind) { return add(HostVar{HostType::Long, 4, v, ind}); }
Desc& Desc::int_(int32_t* v, int16_t* ind) { return add(HostVar{HostType::Int, 4, v, ind}); }
Desc& Desc::double_(double* v, int16_t* ind) { return add(HostVar{HostType::Double, 8, v, ind}); }
// The width includes the terminator, so a buffer of 21 takes 20 characters.
Desc& Desc::varchar(char* buf, int32_t width, int16_t* ind) { return add(HostVar{HostType::Varchar, width, buf, ind}); }
Desc& Desc::cstr(char* buf, int32_t width, int16_t* ind) { return add(HostVar{HostType::CStr, width, buf, ind}); }
Desc& Desc::chars(char* buf, int32_t width, int16_t* ind) { return add(HostVar{HostType::Char, width, buf, ind}); }
Desc& Desc::locator(Locator* loc) { return add(HostVar{HostType::Locator, 0, loc, nullptr}); }

// ---------------------------------------------------------------------------------------------
// Statements and cursors

int prepare(std::string_view name, std::string_view text) {
    Client& c = C();
    if (start(SqlcOp::Prepare, name)) return c.st.sqlcode;
    if (!c.open) return not_open();
    TrPtr tr = translation(text);
    if (tr->kind == Translation::Kind::Error) return fail(c.st, tr->error, 0, tr->message);
    std::unique_ptr<BackendStmt> h;
    if (tr->kind == Translation::Kind::Sql) {
        // The new handle is made before the old statement is touched. If that fails, the statement
        // already known by this name and its open cursors remain as they were.
        h = make_handle(*tr, name);
        if (!h) return c.st.sqlcode;
    }
    auto it = c.stmts.find(name);
    if (it == c.stmts.end()) {
        it = c.stmts.emplace(std::string(name), Stmt{}).first;
    } else {
        // Cursors are released while the old translation is still in place, since their own
        // handles are pooled under its text.
        release_cursors_on(&it->second);
        if (it->second.h) give_back(*it->second.tr, std::move(it->second.h));
    }
    Stmt& s = it->second;
    s.text = std::string(text);
    s.tr = std::move(tr);
    s.h = std::move(h);
    s.users = 0;
    return 0;
}

int declare(std::string_view cursor, std::string_view stmt, bool insert_cursor) {
    Client& c = C();
    if (start(SqlcOp::Declare, cursor)) return c.st.sqlcode;
    Stmt* s = find_stmt(stmt);
    if (!s) return unknown("statement", stmt);
    // Commands have no rows to walk through, and an insert cursor needs an insert, as put() runs
    // the statement once for each row.
    if (s->tr->kind != Translation::Kind::Sql || (insert_cursor && !s->tr->is_insert))
        return fail(c.st, SQL_BAD_DESC, 0, "a cursor cannot be declared on statement " + std::string(stmt));
    auto it = c.cursors.find(cursor);
    if (it == c.cursors.end()) it = c.cursors.emplace(std::string(cursor), Cursor{}).first;
    // Declaring a cursor again closes it first, so that its statement gets the handle and the user
    // count back.
    release(it->second);
    it->second.stmt = std::string(stmt);
    it->second.insert = insert_cursor;
    return 0;
}

int open(std::string_view cursor, const Desc* in) {
    Client& c = C();
    if (start(SqlcOp::Open, cursor)) return c.st.sqlcode;
    Cursor* cu = find_cursor(cursor);
    if (!cu) return unknown("cursor", cursor);
    // Opening an open cursor starts it afresh: the old query is released first, which may free the
    // statement's handle for this opening.
    release(*cu);
    Stmt* s = find_stmt(cu->stmt);
    if (!s) return unknown("statement", cu->stmt);
    if (!c.open) return not_open();
    if (!ensure(*s, cu->stmt)) return c.st.sqlcode;
    BackendStmt* h = s->h.get();
    // The statement's handle may be in the middle of another cursor's rows, so this cursor gets
    // one of its own.
    if (s->users > 0) {
        cu->own = make_handle(*s->tr, cu->stmt);
        if (!cu->own) return c.st.sqlcode;
        h = cu->own.get();
    }
    // Counted once the handle is certain; from here on release() undoes the count.
    ++s->users;
    cu->s = s;
    cu->h = h;
    cu->open = true;
    // An insert cursor takes its values row by row from put().
    if (!cu->insert && !bind(*h, *s->tr, in)) {
        // The status is kept across the release, so the caller sees the codes of the failure
        // itself.
        StatusArea keep = c.st;
        release(*cu);
        c.st = keep;
        return c.st.sqlcode;
    }
    if (!cu->insert) {
        // The query runs now, so that its failures come from open as the callers expect.
        Step st = h->step(c.st);
        if (st == Step::Error) {
            StatusArea keep = c.st;
            release(*cu);
            c.st = keep;
            // Called after the status is restored, because failed() takes the reason for a lost
            // transaction from it.
            return failed();
        }
        cu->pending = st == Step::Row;
        cu->at_end = st == Step::Done;
    }
    return 0;
}

int fetch(std::string_view cursor, Desc& out) {
    Client& c = C();
    if (start(SqlcOp::Fetch, cursor)) return c.st.sqlcode;
    Cursor* cu = find_cursor(cursor);
    if (!cu) return unknown("cursor", cursor);
    if (!cu->open || cu->insert) return fail(c.st, SQL_CURSOR_CLOSED, 0, "cursor " + std::string(cursor) + " is not open");
    // The first row was read by open. For a query of two rows, the first fetch copies that row,
    // the second steps to the next, the third gets Done and sets at_end, and the fourth answers
    // from at_end.
    if (cu->pending) {
        cu->pending = false;
    } else {
        if (cu->at_end) return c.st.sqlcode = SQL_NOTFOUND;
        Step st = cu->h->step(c.st);
        if (st == Step::Error) return failed();
        if (st == Step::Done) {
            cu->at_end = true;
            return c.st.sqlcode = SQL_NOTFOUND;
        }
    }
    // The cursor has already moved to this row, so after a failed copy the next fetch goes on with
    // the following one.
    if (!copy_row(*cu->h, out)) return c.st.sqlcode;
    return 0;
}

int close(std::string_view cursor) {
    Client& c = C();
    if (start(SqlcOp::Close, cursor)) return c.st.sqlcode;
    Cursor* cu = find_cursor(cursor);
    if (!cu) return unknown("cursor", cursor);
    // The declaration stays, so the cursor can be opened again. Closing one that is not open
    // succeeds.
    release(*cu);
    return 0;
}

int put(std::string_view cursor, const Desc& in) {
    Client& c = C();
    if (start(SqlcOp::Put, cursor)) return c.st.sqlcode;
    Cursor* cu = find_cursor(cursor);
    if (!cu) return unknown("cursor", cursor);
    if (!cu->open || !cu->insert) return fail(c.st, SQL_CURSOR_CLOSED, 0, "insert cursor " + std::string(cursor) + " is not open");
    // The row is inserted at once, not gathered for later, so the status gives the row count and
    // serial of this row.
    return run(*cu->h, *cu->s->tr, &in, nullptr);
}

int free(std::string_view stmt) {
    Client& c = C();
    if (start(SqlcOp::Free, stmt)) return c.st.sqlcode;
    auto it = c.stmts.find(stmt);
    if (it == c.stmts.end()) return unknown("statement", stmt);
    // Must come before the erase: open cursors hold a pointer to the statement.
    release_cursors_on(&it->second);
    // The handle goes to the pool, so preparing the same text again can reuse it.
    if (it->second.h) give_back(*it->second.tr, std::move(it->second.h));
    c.stmts.erase(it);
    return 0;
}

int execute(std::string_view stmt, const Desc* in, Desc* out) {
    Client& c = C();
    if (start(SqlcOp::Execute, stmt)) return c.st.sqlcode;
    Stmt* s = find_stmt(stmt);
    if (!s) return unknown("statement", stmt);
    if (!c.open) return not_open();
    if (s->tr->kind == Translation::Kind::Command) return run_command(s->tr->cmd);
    if (!ensure(*s, stmt)) return c.st.sqlcode;
    if (s->users == 0) return run(*s->h, *s->tr, in, out);
    // Its handle is lent to an open cursor: run on another one.
    std::unique_ptr<BackendStmt> h = make_handle(*s->tr, stmt);
    if (!h) return c.st.sqlcode;
    int rc = run(*h, *s->tr, in, out);
    give_back(*s->tr, std::move(h));
    return rc;
}

int select_static(std::string_view text, const Desc* in, Desc& out) {
    // The trimmed text serves as the name for the log, the counts and the injected faults.
    if (start(SqlcOp::Execute, trim(text))) return C().st.sqlcode;
    return run_text(text, in, &out, true);
}

int exec_static(std::string_view text, const Desc* in) {
    if (start(SqlcOp::Execute, trim(text))) return C().st.sqlcode;
    return run_text(text, in, nullptr, true);
}

int exec_immediate(std::string_view text) {
    if (start(SqlcOp::Execute, trim(text))) return C().st.sqlcode;
    return run_text(text, nullptr, nullptr, false);
}

// ---------------------------------------------------------------------------------------------
// Database and transactions

namespace {

// The channel of change notices, for the open backend (sqlc.h).
void give_channel() {
    Client& c = C();
    c.be->set_change_channel(c.channel);
}

}  // namespace

int open_database(std::string_view name, bool exclusive) {
    Client& c = C();
    if (start(SqlcOp::Connect, name)) return c.st.sqlcode;
    // The old connection is closed first, so a failed opening leaves no database open.
    if (c.open) c.shut();
    choose_backend(name);
    Backend& be = backend();
    if (be.open(name, exclusive, c.env, c.st) != 0) return c.st.sqlcode;
    c.open = true;
    // Numbers are not given out twice: open, close and open again yields 1, 0 and 2. A changed
    // number thus shows that the connection was renewed.
    c.connection = ++c.connections;
    give_channel();
    return 0;
}

int close_database() {
    Client& c = C();
    c.st = StatusArea{};
    if (!c.open) return not_open();
    c.shut();
    return 0;
}

bool database_is_open() { return C().open; }

int create_database(std::string_view name) {
    Client& c = C();
    c.st = StatusArea{};
    // With a database open the running backend is used, because choosing another would close that
    // connection.
    if (!c.open) choose_backend(name);
    return backend().create_database(name, c.env, c.st);
}

int drop_database(std::string_view name) {
    Client& c = C();
    c.st = StatusArea{};
    if (!c.open) choose_backend(name);
    return backend().drop_database(name, c.env, c.st);
}

int rename_database(std::string_view from, std::string_view to) {
    Client& c = C();
    c.st = StatusArea{};
    if (!c.open) choose_backend(from);
    // Compares the servers after the default is filled in, so a name without "@" matches one that
    // spells out the default server.
    if (server_of(from, c.env) != server_of(to, c.env))
        return fail(c.st, SQL_UNSUPPORTED, 0, "a database keeps its server when it is renamed");
    return backend().rename_database(from, to, c.env, c.st);
}

int begin_work() {
    Client& c = C();
    if (start(SqlcOp::Begin, "")) return c.st.sqlcode;
    if (!c.open) return not_open();
    // Built as a command so that this call and the same request given as a statement text take one
    // path.
    Command cmd;
    cmd.kind = Command::Kind::Begin;
    return run_command(cmd);
}

int commit_work() {
    Client& c = C();
    if (start(SqlcOp::Commit, "")) {
        // An injected failure ends the transaction as a real one does.
        if (c.open && c.be->in_transaction()) {
            StatusArea ignore;
            c.be->rollback(ignore);
        }
        tx_ended(false);
        return c.st.sqlcode;
    }
    if (!c.open) return not_open();
    Command cmd;
    cmd.kind = Command::Kind::Commit;
    return run_command(cmd);
}

int rollback_work() {
    Client& c = C();
    if (start(SqlcOp::Rollback, "")) return c.st.sqlcode;
    if (!c.open) return not_open();
    const int rc = c.be->rollback(c.st);
    // The caller's transaction counts as ended here even when the backend reports an error.
    tx_ended(false);
    return rc;
}

bool in_transaction() {
    Client& c = C();
    return c.open && c.be->in_transaction();
}

// Both parts are needed: the flag may still be set when the database has ended the transaction and
// no failed call has shown it yet.
bool tx_wrote() { return C().wrote && in_transaction(); }

const std::string& tx_gone_reason() {
    // Static, because the function returns a reference and needs an object that outlives the call.
    static const std::string none;
    const Client& c = C();
    return c.tx_gone ? c.gone_reason : none;
}

void set_undone_handler(std::function<void()> fn) { C().on_undone = std::move(fn); }

namespace {
int savepoint_op(Backend::Savepoint op, std::string_view name) {
    Client& c = C();
    c.st = StatusArea{};
    if (!c.open) return not_open();
    if (!is_identifier(name)) return fail(c.st, SQL_BAD_IDENT, 0, "not a savepoint name: " + std::string(name));
    // Three conditions: the transaction was begun here, its loss has not been noticed, and the
    // backend still has it.
    if (!c.tx || c.tx_gone || !c.be->in_transaction()) return fail(c.st, SQL_NOT_IN_TX, 0, "no transaction is open");
    if (c.be->savepoint(op, std::string(name), c.st) < 0) return failed();
    // The rows the undone work changed are gone: what was cached of them too. (What the transaction
    // changed before the savepoint stays, so the transaction is still one that wrote.)
    if (op == Backend::Savepoint::RollbackTo && c.wrote && c.on_undone) c.on_undone();
    return 0;
}
}  // namespace

int savepoint(std::string_view name) { return savepoint_op(Backend::Savepoint::Take, name); }
int rollback_to_savepoint(std::string_view name) { return savepoint_op(Backend::Savepoint::RollbackTo, name); }
int release_savepoint(std::string_view name) { return savepoint_op(Backend::Savepoint::Release, name); }

int64_t connection_id() { return C().connection; }

int set_change_channel(std::string_view name) {
    Client& c = C();
    c.st = StatusArea{};
    if (!is_identifier(name)) return fail(c.st, SQL_BAD_IDENT, 0, "not a channel name: " + std::string(name));
    // Kept after the database closes, so open_database() can hand it to the next connection.
    c.channel = std::string(name);
    if (c.open) give_channel();
    return 0;
}

bool has_change_channel() { return !C().channel.empty(); }

bool changed_elsewhere(bool exact) {
    Client& c = C();
    // Without a connection nothing can be known, so the answer is the cautious one: the data may
    // have changed.
    if (!c.open) return true;
    StatusArea ignore;
    return c.be->changed_elsewhere(ignore, exact);
}

int putenv(std::string_view entry) {
    Client& c = C();
    c.st = StatusArea{};
    // Split at the first "=", so "A=b=c" sets A to "b=c" and "A=" stores an empty value. The entry
    // goes into the client's own table, not into the environment of the process.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail(c.st, SQL_BAD_DESC, 0, "an environment entry needs NAME=value");
    c.env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    return 0;
}

// An entry that is missing and one that is empty both give an empty string.
std::string env_value(std::string_view name) {
    auto it = C().env.find(name);
    return it == C().env.end() ? std::string() : it->second;
}

int register_service(int, void*, int) { return 0; }

int64_t now() {
    Client& c = C();
    return c.clock ? c.clock() : static_cast<int64_t>(std::time(nullptr));
}

void set_clock(std::function<int64_t()> clock) { C().clock = std::move(clock); }

int lock_wait_limit() {
    const char* v = Env_Get("VRKDB_LOCK_WAIT");
    if (!v || !*v) return kDefaultLockWait;
    char* end = nullptr;
    // Cleared because strtol sets errno on overflow but does not reset it on success.
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    // The text must be a whole number from 1 to 86400. "30" gives 30, while "30s", "0" and "90000"
    // give the default.
    return *end || errno || n < 1 || n > 86400 ? kDefaultLockWait : static_cast<int>(n);
}

void set_notice(std::function<void(const std::string&)> fn) { C().notice = std::move(fn); }

void lock_wait_notice(double seconds, bool granted) {
    // Short waits that ended well are not worth a message: 0.4 seconds stays silent when granted,
    // but is reported when the wait was given up.
    if (granted && seconds < 1.0) return;
    char text[128];
    if (granted) std::snprintf(text, sizeof text, "Waited %.1f seconds for a database lock.", seconds);
    else std::snprintf(text, sizeof text, "Gave up waiting for a database lock after %.1f seconds.", seconds);
    Client& c = C();
    if (c.notice) {
        c.notice(text);
    } else {
        std::fprintf(stderr, "%s\n", text);
        std::fflush(stderr);
    }
}

// ---------------------------------------------------------------------------------------------
// Backends

void register_backend(std::string_view name, BackendFactory factory) {
    // Replaces a factory of the same name. A backend already made goes on running.
    C().factories[std::string(name)] = std::move(factory);
}

std::vector<std::string> backend_names() {
    std::vector<std::string> r;
    // The map is ordered, so the names come out sorted.
    for (const auto& [n, f] : C().factories) r.push_back(n);
    return r;
}

int set_backend(std::string_view name) {
    Client& c = C();
    c.st = StatusArea{};
    if (name.empty()) {
        // Only the choice is undone here. The running backend and its connection stay until a
        // later call chooses by database name.
        c.pinned = false;
        return 0;
    }
    // Checked before anything changes, so an unknown name leaves the connection and the earlier
    // choice as they were.
    if (!c.factories.count(name)) return fail(c.st, SQL_UNSUPPORTED, 0, "no backend " + std::string(name));
    c.pinned = true;
    switch_backend(name);
    return 0;
}

std::unique_ptr<Backend> make_backend(std::string_view name) {
    auto it = C().factories.find(name);
    // A separate backend owned by the caller, apart from the one the client runs.
    return it == C().factories.end() ? nullptr : it->second();
}

std::string server_of(std::string_view dbname, const Env& env) {
    // "stock@east" gives "east", and "stock@" gives an empty name rather than the default from the
    // environment.
    size_t at = dbname.find('@');
    if (at != std::string_view::npos) return std::string(dbname.substr(at + 1));
    auto it = env.find("ORVANDELSERVER");
    return it == env.end() ? std::string() : it->second;
}

std::string backend_name() { return C().backend_name; }

const Dialect& dialect() { return backend().dialect(); }

bool has_rowid() { return backend().dialect().has_rowid(); }

// Told from the dialect alone: an empty clause means that its selects cannot lock the rows they
// read.
bool locks_rows() { return !backend().dialect().for_update_clause().empty(); }

}  // namespace sqlc

// ---------------------------------------------------------------------------------------------
// Test hooks

namespace testhooks {

void sqlc_inject(std::string_view name, SqlcOp op, int nth, int32_t sqlcode, int32_t isam, int times,
                 bool rolls_back) {
    sqlc::C().faults.push_back(
        {std::string(name), op, nth < 1 ? 1 : nth, times < 1 ? 1 : times, sqlcode, isam, rolls_back});
}

void sqlc_clear_faults() { sqlc::C().faults.clear(); }

void sqlc_record(bool on) { sqlc::C().record = on; }

SqlcCounts sqlc_counts(std::string_view name) {
    auto& m = sqlc::C().counts;
    auto it = m.find(name);
    // A name not seen gives zeros and does not create an entry.
    return it == m.end() ? SqlcCounts{} : it->second;
}

const std::vector<std::string>& sqlc_log() { return sqlc::C().log; }

void sqlc_clear_log() {
    sqlc::C().log.clear();
    sqlc::C().counts.clear();
}

void sqlc_abandon() {
    sqlc::Client& c = sqlc::C();
    for (auto* m : {&c.stmts, &c.statics})
        for (auto& [n, s] : *m) (void)s.h.release();
    for (auto& [n, cu] : c.cursors) (void)cu.own.release();
    for (auto& [n, h] : c.pool) (void)h.release();
    (void)c.be.release();
    c.open = false;
    // The reset below clears the environment and the choice of backend, so they are carried over
    // it.
    sqlc::Env env = c.env;
    std::string backend = c.backend_name;
    const bool pinned = c.pinned;
    sqlc_reset();
    c.env = std::move(env);
    c.pinned = pinned;
    if (pinned) c.backend_name = backend;
}

void sqlc_reset() {
    sqlc::Client& c = sqlc::C();
    // Closes the connection and clears the transaction flags first, while the backend that made
    // the handles still exists. The count of connections goes on, so a connection number is not
    // reused after a reset.
    c.shut();
    c.be.reset();
    c.factories = sqlc::builtin_backends();
    c.backend_name = sqlc::kDefaultBackend;
    c.pinned = false;
    c.stmts.clear();
    c.statics.clear();
    c.cursors.clear();
    c.translations.clear();
    c.env.clear();
    c.clock = nullptr;
    c.notice = nullptr;
    c.faults.clear();
    c.record = false;
    c.counts.clear();
    c.log.clear();
    c.channel.clear();
    c.st = sqlc::StatusArea{};
}

}  // namespace testhooks
