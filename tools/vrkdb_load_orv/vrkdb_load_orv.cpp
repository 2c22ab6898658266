// vrkdb_load_orv: makes a repository database from an unload file read on the standard input.
//
//   vrkdb_load_orv [-v] NAME@SERVER
//
// The database is created through the SQL client layer (on whatever backend serves the server),
// the repository's eight tables are created from their descriptors, the rows of the unload file are
// inserted in one transaction and every serial column is set past the ids loaded (at least its
// start). The indexes are left to the caller (the engine's load creates them afterwards). Any
// fault removes the new database again and ends with status 1; the unload file's format is in
// tools/README.md.
//
// Connection: ORVANDELDIR from the environment, else the directory "orvandel" under VRK_HOME; the
// server's host from the registry's SQLHOSTS entry when there is one; the current login name as the
// user. Environment entries VRK_SQLC_<NAME>=value are given to the client as NAME=value.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <string>
#include <vector>

#include "db/dbtbl.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/prod.h"
#include "platform/winsvc.h"

// Turns a text stream into inserted rows through one prepared statement that is replaced at each
// table header. main settles the client's environment, creates and opens the database and hands
// standard input to a Loader, which sends "@" lines to header() and other data lines to row().
// Both cut their line with split_row(), and row() relies on the columns, table name and prepared
// statement the last header left behind. Faults after the database is created travel as a thrown
// Failure to the single handler in main, which undoes the work. The environment must be set before
// the first database call, and the tables must exist before the first header is prepared.
extern char** environ;

namespace {

const char kProgram[] = "vrkdb_load_orv";

// Groups the descriptor's column types by how row() checks and binds a value; serial columns count
// as Integer.
enum class Kind { Integer, Float, Varchar, Text, Byte };

struct Column {
    std::string name;
    Kind kind = Kind::Integer;
    int width = 0;  // varchar
};

struct Failure {
    long line;
    std::string why;
};

// Sorts a descriptor's type text into a Kind. The width is nonzero only for varchar: "varchar(18)"
// gives 18, since atoi stops at the closing parenthesis. Type texts not matched here fall through
// to Integer.
Kind kind_of(const char* type, int* width) {
    *width = 0;
    if (std::strncmp(type, "varchar(", 8) == 0) {
        *width = std::atoi(type + 8);
        return Kind::Varchar;
    }
    if (std::strcmp(type, "text") == 0) return Kind::Text;
    if (std::strcmp(type, "byte") == 0) return Kind::Byte;
    if (std::strcmp(type, "float") == 0) return Kind::Float;
    return Kind::Integer;  // integer, serial(n)
}

// The value of one hexadecimal digit in either case, or -1 for other characters, which split_row()
// reports as an error.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits a row at unescaped "|" and undoes the escapes; a field that is exactly \N is NULL.
void split_row(const std::string& line, long n, std::vector<std::string>& fields, std::vector<bool>& nulls) {
    // There is one field from the start, so the bars separate fields and do not end them. The line
    // a\|b|\N| gives three: "a|b", a NULL, and an empty string that is not NULL.
    fields.assign(1, std::string());
    nulls.assign(1, false);
    bool raw_null_mark = false;  // the current field so far is exactly "\N"
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '|') {
            nulls.back() = raw_null_mark;
            fields.emplace_back();
            nulls.push_back(false);
            raw_null_mark = false;
            continue;
        }
        // Taken before the mark is cleared, so that \N is accepted only as the first thing in its
        // field.
        const bool field_start = fields.back().empty() && !raw_null_mark;
        raw_null_mark = false;
        if (c != '\\') {
            fields.back().push_back(c);
            continue;
        }
        if (++i == line.size()) throw Failure{n, "a backslash ends the line"};
        switch (line[i]) {
        case '|': fields.back().push_back('|'); break;
        case '\\': fields.back().push_back('\\'); break;
        case 'n': fields.back().push_back('\n'); break;
        case 'r': fields.back().push_back('\r'); break;
        case 't': fields.back().push_back('\t'); break;
        // Both digits must lie within the line. \x41 gives 4 * 16 + 1 = 65, the letter A; the
        // loop's own step then moves past the second digit.
        case 'x': {
            int hi = i + 2 < line.size() ? hexval(line[i + 1]) : -1;
            int lo = i + 2 < line.size() ? hexval(line[i + 2]) : -1;
            if (hi < 0 || lo < 0) throw Failure{n, "\\x needs two hexadecimal digits"};
            fields.back().push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
            break;
        }
        case 'N':
            // Refuses both a\N and \Na, so a NULL is never mixed with text. A literal backslash
            // followed by N has to be written \\N.
            if (!field_start || (i + 1 < line.size() && line[i + 1] != '|'))
                throw Failure{n, "\\N must be a whole field"};
            raw_null_mark = true;
            break;
        default: throw Failure{n, std::string("unknown escape \\") + line[i]};
        }
    }
    // No bar closes the last field, so its NULL mark is stored here.
    nulls.back() = raw_null_mark;
}

// Holds the state between lines: the current table, its columns in the header's order, and the
// totals. An instance serves one input, and the first Failure ends its use.
class Loader {
public:
    // Reads every section of the input and inserts its rows.
    void load(std::istream& in) {
        std::string line;
        long n = 0;
        while (std::getline(in, line)) {
            ++n;
            // Accepts CRLF input. A carriage return that belongs to the last value must therefore
            // be written as \r.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // These tests look at the raw line, before escapes are undone. A row whose first value
            // begins with "#" or "@" must write it as \x23 or \x40, or it is taken for a comment
            // or a header. An empty line cannot be a valid row, because header() demands two
            // columns and so a row has at least one bar.
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == '@') {
                header(line, n);
                continue;
            }
            if (table_.empty()) throw Failure{n, "a row before the first table header"};
            row(line, n);
        }
        if (in.bad()) throw Failure{n, "the input cannot be read"};
    }

    long rows() const { return rows_; }
    int tables() const { return tables_; }

private:
    // Checks a line "@table|column|column..." against the table's descriptor and prepares the
    // insert for the rows below it. Columns may come in any order and some may be left out; row()
    // matches values to them by position.
    void header(const std::string& line, long n) {
        std::vector<std::string> parts;
        std::vector<bool> nulls;
        split_row(line.substr(1), n, parts, nulls);
        const int id = dbtbl_id_from_name(parts[0].c_str());
        if (id <= 0) throw Failure{n, "no table named \"" + parts[0] + "\""};
        if (parts.size() < 3) throw Failure{n, "a table header names at least two columns"};
        const dbtbl_desc* d = dbtbl_identify_from_id(id);
        columns_.clear();
        std::string text = "insert into " + parts[0] + " (";
        std::string marks;
        for (size_t k = 1; k < parts.size(); ++k) {
            // The descriptor's column array ends with an entry whose name is null, which is how an
            // unknown column is noticed.
            const dbtbl_column* c = d->columns;
            while (c->name && parts[k] != c->name) ++c;
            if (!c->name) throw Failure{n, "table " + parts[0] + " has no column \"" + parts[k] + "\""};
            for (const Column& seen : columns_)
                if (seen.name == parts[k]) throw Failure{n, "column \"" + parts[k] + "\" named twice"};
            Column col;
            col.name = c->name;
            col.kind = kind_of(c->type, &col.width);
            columns_.push_back(col);
            text += (k > 1 ? ", " : "") + col.name;
            marks += k > 1 ? ", ?" : "?";
        }
        text += ") values (" + marks + ")";
        // The same statement name is used for each header, so rows always go to the latest table.
        // For columns a and b of table t the text is "insert into t (a, b) values (?, ?)".
        if (sqlc::prepare("unl_insert", text) < 0) throw Failure{n, "cannot prepare: " + sqlc::status().message};
        table_ = parts[0];
        ++tables_;
    }

    // Converts and binds one value per column of the current header, then runs the prepared
    // insert. Values must be added in column order, since the question marks are filled by
    // position.
    void row(const std::string& line, long n) {
        std::vector<std::string> fields;
        std::vector<bool> nulls;
        split_row(line, n, fields, nulls);
        if (fields.size() != columns_.size())
            throw Failure{n, std::to_string(fields.size()) + " values for " + std::to_string(columns_.size()) +
                                 " columns of " + table_};
        sqlc::Desc in;
        // A deque keeps its elements in place as it grows; a vector could move them and leave the
        // descriptor with dangling pointers. It must also outlive the execute call below.
        std::deque<sqlc::Locator> blobs;  // the descriptor points into these
        for (size_t k = 0; k < fields.size(); ++k) {
            const Column& c = columns_[k];
            const std::string& v = fields[k];
            if (nulls[k]) {
                // A NULL is still bound with the host type its column would otherwise use.
                in.in_null(c.kind == Kind::Integer ? sqlc::HostType::Long
                           : c.kind == Kind::Float ? sqlc::HostType::Double
                           : c.kind == Kind::Varchar ? sqlc::HostType::Varchar
                                                     : sqlc::HostType::Locator);
                continue;
            }
            switch (c.kind) {
            case Kind::Integer: {
                char* end = nullptr;
                errno = 0;
                const long x = std::strtol(v.c_str(), &end, 10);
                // strtol returns 0 for empty text, hence the separate test. The explicit range
                // matters where long has 64 bits: 2147483648 converts without ERANGE but does not
                // fit the column.
                if (v.empty() || *end || errno == ERANGE || x < INT32_MIN || x > INT32_MAX)
                    throw Failure{n, c.name + ": \"" + v + "\" is not a 32-bit integer"};
                in.in_long(static_cast<int32_t>(x));
                break;
            }
            case Kind::Float: {
                char* end = nullptr;
                const double x = std::strtod(v.c_str(), &end);
                // isfinite turns away "nan" and "inf", which strtod accepts, and also overflow
                // such as 1e999, which it returns as infinity.
                if (v.empty() || *end || !std::isfinite(x)) throw Failure{n, c.name + ": \"" + v + "\" is not a number"};
                in.in_double(x);
                break;
            }
            case Kind::Varchar:
                // The length is counted in bytes after the escapes are undone, so \x41 counts as
                // one. Too long a value stops the load instead of being cut.
                if (v.size() > static_cast<size_t>(c.width))
                    throw Failure{n, c.name + ": longer than its " + std::to_string(c.width) + " characters"};
                if (v.find('\0') != std::string::npos) throw Failure{n, c.name + ": a NUL in a character value"};
                in.in_str(v);
                break;
            case Kind::Text:
            case Kind::Byte: {
                sqlc::Locator& l = blobs.emplace_back();
                l.kind = c.kind == Kind::Text ? sqlc::LocKind::Text : sqlc::LocKind::Bytes;
                l.data = v;
                l.size = static_cast<int32_t>(v.size());
                in.locator(&l);
                break;
            }
            }
        }
        if (sqlc::execute("unl_insert", &in, nullptr) < 0)
            throw Failure{n, "insert into " + table_ + ": " + sqlc::status().message};
        ++rows_;
    }

    std::string table_;
    std::vector<Column> columns_;
    long rows_ = 0;
    int tables_ = 0;
};

// Prints the reason and returns 1, so that main can report and leave in one statement.
int fail(const char* why) {
    std::fprintf(stderr, "%s: %s\n", kProgram, why);
    return 1;
}

// The client's connection environment for the server.
bool connect_environment(const std::string& server) {
    auto put = [](const std::string& name, const std::string& value) {
        return sqlc::putenv(name + "=" + value) == 0;
    };
    std::string dir;
    if (const char* d = Env_Get("ORVANDELDIR"); d && *d) {
        dir = d;
    } else if (const char* home = prod_GetHome(); home && *home) {
        const char* p = Path_AddName(home, "orvandel");
        if (p) dir = p;
    }
    if (dir.empty()) return false;
    // Stays empty when the registry has no entry, and WIN32HOST is then passed on empty.
    char host[513] = "";
    const std::string key = "SOFTWARE\\ORVANDEL\\SQLHOSTS\\" + server;
    Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), "HOST", host, sizeof host);
    const char* user = Env_GetUserName();
    if (!put("ORVANDELDIR", dir) || !put("ORVANDELSERVER", server) || !put("WIN32HOST", host) ||
        !put("WIN32USER", user ? user : ""))
        return false;
    const char prefix[] = "VRK_SQLC_";
    // Skips the nine characters of the prefix, so VRK_SQLC_ABC=1 reaches the client as ABC=1.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, prefix, sizeof prefix - 1) == 0 && sqlc::putenv(*e + sizeof prefix - 1) != 0) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    int a = 1;
    if (a < argc && std::strcmp(argv[a], "-v") == 0) {
        verbose = true;
        ++a;
    }
    if (argc - a != 1) {
        std::fprintf(stderr, "usage: %s [-v] NAME@SERVER < UNLOAD_FILE\n", kProgram);
        return 2;
    }
    const std::string name = argv[a];
    const size_t at = name.find('@');
    std::string server = at == std::string::npos ? std::string() : name.substr(at + 1);
    // Without a server part, as in "name" or "name@", the server comes from ORVANDELSERVER; the
    // name itself is passed on unchanged.
    if (server.empty()) {
        const char* s = Env_Get("ORVANDELSERVER");
        server = s ? s : "";
    }
    if (name.empty() || at == 0 || server.empty()) return fail("the database name must be NAME@SERVER");
    if (!connect_environment(server)) return fail("no database directory (set VRK_HOME or ORVANDELDIR)");
    dbu_set_verbose(verbose ? 1 : 0);

    // Kept outside the try block: when creation fails, for instance because the name is taken,
    // nothing is dropped, so a database that was already there is left alone.
    if (sqlc::create_database(name) < 0) {
        std::fprintf(stderr, "%s: cannot create database %s: %s\n", kProgram, name.c_str(), sqlc::status().message.c_str());
        return 1;
    }
    std::ios::sync_with_stdio(false);
    Loader loader;
    try {
        if (sqlc::open_database(name, true) < 0) throw Failure{0, "cannot open the new database: " + sqlc::status().message};
        // A load is one administrative job: a lock another session holds for a moment (a server's
        // catalogues are shared by every database on it) is waited for, within the usual bound,
        // instead of failing the whole load at once.
        if (sqlc::exec_immediate("set lock mode to wait") < 0)
            throw Failure{0, "cannot set the lock mode: " + sqlc::status().message};
        // The tables are made before the transaction begins, so undoing them relies on dropping
        // the database, not on the rollback.
        for (int id = 1; id <= DBTBL_COUNT; ++id)
            if (!dbtbl_create(id)) throw Failure{0, std::string("cannot create table ") + dbtbl_name(id)};
        if (sqlc::begin_work() < 0) throw Failure{0, "cannot begin: " + sqlc::status().message};
        loader.load(std::cin);
        // Comes after the rows, because the serials have to pass the ids just loaded, and before
        // the commit.
        for (int id = 1; id <= DBTBL_COUNT; ++id) {
            const dbtbl_desc* d = dbtbl_identify_from_id(id);
            if (d->serial && !dbtbl_set_serial(id, 10001))
                throw Failure{0, std::string("cannot set the serial of ") + d->name};
        }
        if (sqlc::commit_work() < 0) throw Failure{0, "cannot commit: " + sqlc::status().message};
        sqlc::free("unl_insert");
        if (sqlc::close_database() < 0) throw Failure{0, "cannot close: " + sqlc::status().message};
    } catch (const Failure& f) {
        if (f.line > 0) std::fprintf(stderr, "%s: line %ld: %s\n", kProgram, f.line, f.why.c_str());
        else std::fprintf(stderr, "%s: %s\n", kProgram, f.why.c_str());
        // The results are ignored, since the fault may have come before a transaction or even an
        // open database existed, and the drop must be tried regardless. Closing comes first so
        // that this session no longer has the database open.
        sqlc::rollback_work();
        sqlc::close_database();
        sqlc::drop_database(name);
        std::fprintf(stderr, "%s: database %s not made\n", kProgram, name.c_str());
        return 1;
    }
    std::printf("%s: database %s made: %ld rows in %d tables\n", kProgram, name.c_str(), loader.rows(), loader.tables());
    return 0;
}
