/*
 * Runs SQL through the sqlc layer and turns its failures into messages on the error stack. The
 * fetch functions drive a Query from prepare to free, collect its rows in the caller's memory
 * context, and hand the result over only when the clean-up has succeeded too. Errors are read from
 * the shared status area of the latest statement, so a failure has to be reported before the next
 * sqlc call. Statements and cursors that callers keep between calls are prepared anew, once, when
 * the backend no longer knows their name.
 */
#include "db/dbad.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbs.h"
#include "platform/msgprint.h"
#include "runtime/estack.h"

namespace {

constexpr const char* kSource = "db_admin.ec";

int g_trace = 0;
// Entries the id array had room for at the end of the latest dbad_fetch_entids loop, before
// trimming; read by the test hook.
int g_last_capacity = 0;

void push(int severity, int msg, std::initializer_list<const char*> texts) {
    estack_push_list(severity, kSource, __LINE__, 0, msg, texts);
}

// One list query under a reader's fixed statement and cursor names, with the reader's clean-up
// rules: the failing step is reported with the reader's name, a clean-up step that fails after it
// with the name and "_sqlerr".
class Query {
public:
    // The three names are kept as pointers, so they must outlive the query; the callers pass
    // literals.
    Query(const char* name, const char* stmt, const char* cursor)
        : name_(name), cleanup_(std::string(name) + "_sqlerr"), stmt_(stmt), cursor_(cursor) {}

    bool start(const char* text, const sqlc::Desc* in) {
        if (sqlc::prepare(stmt_, text ? text : "") < 0) {
            dbad_sqlerr(name_);
            return false;
        }
        if (sqlc::declare(cursor_, stmt_) < 0) {
            dbad_sqlerr(name_);
            if (sqlc::free(stmt_) < 0) dbad_sqlerr(cleanup_.c_str());
            return false;
        }
        if (sqlc::open(cursor_, in) < 0) {
            dbad_sqlerr(name_);
            return false;
        }
        return true;
    }

    // 1 a row, 0 the end, -1 a failure (reported, cursor closed and statement freed).
    int next(sqlc::Desc& out) {
        int rc = sqlc::fetch(cursor_, out);
        // The end is told apart first, since the next test takes codes of zero and above for a
        // row. The cursor stays open here, and finish() closes it.
        if (rc == sqlc::SQL_NOTFOUND) return 0;
        if (rc >= 0) return 1;
        dbad_sqlerr(name_);
        if (sqlc::close(cursor_) < 0) dbad_sqlerr(cleanup_.c_str());
        if (sqlc::free(stmt_) < 0) dbad_sqlerr(cleanup_.c_str());
        return -1;
    }

    // For use after next() has given 0. After -1 the cursor and statement are already gone, so
    // calling this would report errors of its own.
    bool finish() {
        if (sqlc::close(cursor_) < 0) {
            dbad_sqlerr(name_);
            if (sqlc::free(stmt_) < 0) dbad_sqlerr(cleanup_.c_str());
            return false;
        }
        if (sqlc::free(stmt_) < 0) {
            dbad_sqlerr(name_);
            return false;
        }
        return true;
    }

    // After a memory failure: no report.
    void abandon() {
        sqlc::close(cursor_);
        sqlc::free(stmt_);
    }

private:
    const char* name_;
    std::string cleanup_;
    const char* stmt_;
    const char* cursor_;
};

// A list holding only the closing 0. It can still be null, when even this small block cannot be
// had.
int32_t* empty_ids(MTXID mtx) {
    auto* a = static_cast<int32_t*>(mtx_alloc(mtx, sizeof(int32_t)));
    if (a) a[0] = 0;
    return a;
}

// Grows an id array by half its capacity; false when memory fails (the array stays).
bool grow(MTXID mtx, int32_t** arr, int* cap) {
    // The capacity leaves out the closing 0, for which 4 more bytes are asked: 256 entries grow to
    // 384, in 1540 bytes. It must be at least 2, because half of 1 rounds down to nothing.
    int ncap = *cap + *cap / 2;
    void* p = mtx_realloc(mtx, *arr, static_cast<size_t>(ncap) * 4 + 4);
    if (!p) return false;
    *arr = static_cast<int32_t*>(p);
    *cap = ncap;
    return true;
}

// Moves the locator's data into a terminated block of the context and leaves the locator empty,
// with size -1. A missing or null value gives the empty text.
char* copy_blob(sqlc::Locator* loc, char* buffer, MTXID mtx, int64_t unit, bool loud) {
    int64_t n = loc->size;
    loc->size = -1;
    // Rounds up to whole units with room for the terminator: with a unit of 128, 200 bytes get
    // 256, and so do 127. A size of -1 gets one unit, and the next line lifts anything lower to
    // that.
    int64_t size = ((n + 1) / unit + 1) * unit;
    if (size < unit) size = unit;
    void* p = buffer ? mtx_realloc(mtx, buffer, static_cast<size_t>(size)) : mtx_alloc(mtx, static_cast<size_t>(size));
    if (!p) {
        if (loud) message_print(3, "Cannot allocate more memory!\n");
        return nullptr;
    }
    char* out = static_cast<char*>(p);
    if (loc->ind >= 0 && n >= 0 && !loc->data.empty()) {
        // Takes the smaller of the announced size and the bytes held, so the copy neither reads
        // past the data nor fills the terminator's place.
        size_t k = static_cast<size_t>(n) < loc->data.size() ? static_cast<size_t>(n) : loc->data.size();
        std::memcpy(out, loc->data.data(), k);
        out[k] = '\0';
        // Swapping with a temporary gives the memory back at once, where clear() may keep it.
        std::string().swap(loc->data);
    } else {
        out[0] = '\0';
    }
    return out;
}

}  // namespace

// Chooses the message by a fixed order: first two cases that override everything, then the SQL
// code, then the ISAM code. What none of them settles is reported as 14517 with the backend's
// text, the function's name and both codes.
void dbad_sqlerr(const char* fn) {
    const sqlc::StatusArea& st = sqlc::status();
    const int32_t s = st.sqlcode;
    const int32_t i = st.isam;
    char stext[16], itext[16];
    std::snprintf(stext, sizeof stext, "%d", s);
    std::snprintf(itext, sizeof itext, "%d", i);
    // The backend's own words, which the vendor's client left out.
    const std::string text = st.message;
    const char* f = fn ? fn : "";
    if (i == sqlc::ISAM_TOO_MANY) {
        push(2, 14519, {});
        return;
    }
    if (s == sqlc::SQL_DUPKEY) {
        push(2, 14506, {});
        return;
    }
    switch (s) {
    case -349:
    case -408:
    case -457:
    case -459:
    case -912:
        // Both messages are on the stack before the handler runs, and the handler is called only
        // while a database is open.
        push(2, 14517, {text.c_str(), f, stext, itext});
        push(2, 14510, {});
        if (dbs_is_open()) dbad_call_fatal_handler();
        return;
    case -529:
        push(2, 14516, {stext});
        return;
    case -908:
        // The same message as in the general case, but with severity 1 instead of 2.
        push(1, 14517, {text.c_str(), f, stext, itext});
        return;
    default:
        break;
    }
    switch (i) {
    case sqlc::ISAM_DEADLOCK: push(2, 14505, {f}); break;
    case sqlc::ISAM_FULL: push(2, 14514, {}); break;
    case sqlc::ISAM_LOCKED: push(2, 14515, {}); break;
    case sqlc::ISAM_DUPKEY: push(2, 14506, {}); break;
    default: push(2, 14517, {text.c_str(), f, stext, itext}); break;
    }
}

// Checks the row count of the latest statement, so it must be called before another one runs. No
// row and several rows both push the message and give 0.
int dbad_changed_one(int msg, const char* arg) {
    if (sqlc::status().rows == 1) return 1;
    estack_push(2, kSource, __LINE__, 0, msg, arg, nullptr);
    return 0;
}

int dbad_is_dup_key() {
    const sqlc::StatusArea& st = sqlc::status();
    // Tested first, as in dbad_sqlerr, so that this answer agrees with the message reported there.
    if (st.isam == sqlc::ISAM_TOO_MANY) return 0;
    return st.sqlcode == sqlc::SQL_DUPKEY || st.isam == sqlc::ISAM_DUPKEY ? 1 : 0;
}

// Gives a zero-ended array in the caller's context. A failure gives the same empty list as a query
// without rows; only the error stack tells them apart.
int32_t* dbad_fetch_entids(const char* text, const sqlc::Desc* in, MTXID mtx) {
    VRK_ASSERT_AT(kSource, mtx != MTXID_BAD);
    Query q("dbad_fetch_entids", "qid", "entids_c");
    if (!q.start(text, in)) return empty_ids(mtx);
    int32_t id = 0;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&id, &ind);
    int cap = 256;
    auto* arr = static_cast<int32_t*>(mtx_alloc(mtx, static_cast<size_t>(cap) * 4 + 4));
    if (!arr) {
        q.abandon();
        return empty_ids(mtx);
    }
    int count = 0;
    int r;
    while ((r = q.next(out)) == 1) {
        // Makes room before the row is stored. When that fails, the rows read so far are given up
        // rather than returned as a partial list.
        if (count == cap && !grow(mtx, &arr, &cap)) {
            mtx_free(mtx, arr);
            q.abandon();
            return empty_ids(mtx);
        }
        // A null id is stored as -1, because a 0 would look like the end of the list.
        arr[count++] = ind < 0 ? -1 : id;
    }
    g_last_capacity = cap;
    // Only the array is freed here, since next() has already closed the cursor and freed the
    // statement.
    if (r < 0) {
        mtx_free(mtx, arr);
        return empty_ids(mtx);
    }
    arr[count] = 0;
    // Gives back the unused tail. If that fails, the larger block is still good and is kept.
    if (void* p = mtx_realloc(mtx, arr, static_cast<size_t>(count) * 4 + 4)) arr = static_cast<int32_t*>(p);
    if (!q.finish()) {
        mtx_free(mtx, arr);
        return empty_ids(mtx);
    }
    return arr;
}

// Entry i of both arrays comes from row i. On failure both results are null and the answer is 0,
// so unlike dbad_fetch_entids it can be told from an empty list.
int dbad_fetch_entid_prs(const char* text, const sqlc::Desc* in, int32_t** first, int32_t** second, MTXID mtx) {
    VRK_ASSERT_AT(kSource, mtx != MTXID_BAD && first && second);
    *first = *second = nullptr;
    Query q("dbad_fetch_entid_prs", "qid_prs", "entid_prs_c");
    if (!q.start(text, in)) return 0;
    int32_t a = 0, b = 0;
    int16_t ia = 0, ib = 0;
    sqlc::Desc out;
    out.long_(&a, &ia).long_(&b, &ib);
    // The arrays grow in step, so testing the first capacity covers both; there are two because
    // grow() updates the one it is given.
    int cap1 = 256, cap2 = 256;
    auto* one = static_cast<int32_t*>(mtx_alloc(mtx, 1028));
    auto* two = one ? static_cast<int32_t*>(mtx_alloc(mtx, 1028)) : nullptr;
    // Captures the pointers by reference, so it frees the blocks where they are now, even after
    // grow() has moved them.
    auto drop = [&] {
        if (one) mtx_free(mtx, one);
        if (two) mtx_free(mtx, two);
    };
    // The second block is tried only after the first succeeded, so this one test catches the
    // failure of either.
    if (!two) {
        drop();
        q.abandon();
        return 0;
    }
    int count = 0;
    int r;
    while ((r = q.next(out)) == 1) {
        if (count == cap1 && (!grow(mtx, &one, &cap1) || !grow(mtx, &two, &cap2))) {
            drop();
            q.abandon();
            return 0;
        }
        one[count] = ia < 0 ? -1 : a;
        two[count] = ib < 0 ? -1 : b;
        ++count;
    }
    if (r < 0) {
        drop();
        return 0;
    }
    one[count] = two[count] = 0;
    if (void* p = mtx_realloc(mtx, one, static_cast<size_t>(count) * 4 + 4)) one = static_cast<int32_t*>(p);
    if (void* p = mtx_realloc(mtx, two, static_cast<size_t>(count) * 4 + 4)) two = static_cast<int32_t*>(p);
    if (!q.finish()) {
        drop();
        return 0;
    }
    *first = one;
    *second = two;
    return 1;
}

// Builds a null-ended array of pointers into one shared character block. Rows "ab" and "c" lie at
// offsets 0 and 3 and use 5 bytes, so the strings are not blocks that can be freed singly.
char** dbad_fetch_strarr(const char* text, const sqlc::Desc* in, MTXID mtx) {
    VRK_ASSERT_AT(kSource, mtx != MTXID_BAD);
    auto empty = [mtx]() -> char** {
        auto** a = static_cast<char**>(mtx_alloc(mtx, sizeof(char*)));
        if (a) a[0] = nullptr;
        return a;
    };
    Query q("dbad_fetch_strarr", "qid_strarr", "strarr_c");
    if (!q.start(text, in)) return empty();
    char value[1025];
    int16_t ind = 0;
    sqlc::Desc out;
    out.varchar(value, sizeof value, &ind);
    // Offsets while the character block may still move; pointers at the end.
    std::vector<size_t> offsets;
    offsets.reserve(256);
    size_t cap = 2048, used = 0;
    auto* block = static_cast<char*>(mtx_alloc(mtx, cap));
    if (!block) {
        q.abandon();
        return empty();
    }
    int r;
    while ((r = q.next(out)) == 1) {
        const char* v = ind < 0 ? "" : value;
        size_t need = std::strlen(v) + 1;
        if (used + need > cap) {
            // One step may not be enough: a full block of 2048 bytes that takes a value of 1025
            // needs 3073, so it passes 3072 and grows to 4608.
            size_t ncap = cap;
            while (used + need > ncap) ncap += ncap / 2;
            void* p = mtx_realloc(mtx, block, ncap);
            if (!p) {
                mtx_free(mtx, block);
                q.abandon();
                return empty();
            }
            block = static_cast<char*>(p);
            cap = ncap;
        }
        std::memcpy(block + used, v, need);
        offsets.push_back(used);
        used += need;
    }
    if (r < 0) {
        mtx_free(mtx, block);
        return empty();
    }
    auto** arr = static_cast<char**>(mtx_alloc(mtx, (offsets.size() + 1) * sizeof(char*)));
    if (!arr) {
        mtx_free(mtx, block);
        // The rows have ended but finish() has not run, so the cursor and statement are still to
        // be released.
        q.abandon();
        return empty();
    }
    for (size_t k = 0; k < offsets.size(); ++k) arr[k] = block + offsets[k];
    arr[offsets.size()] = nullptr;
    if (!q.finish()) {
        mtx_free(mtx, arr);
        mtx_free(mtx, block);
        return empty();
    }
    return arr;
}

// Cuts the text to fit and always terminates it: "abcdef" in 4 bytes becomes "abc". The size must
// be at least 1, because size - 1 would wrap around at 0.
void dbad_copy_text(char* dst, size_t size, const char* src) {
    const char* s = src ? src : "";
    size_t n = std::strlen(s);
    if (n >= size) n = size - 1;
    std::memcpy(dst, s, n);
    dst[n] = '\0';
}

// Moves p past the number only on success, so repeated calls walk through a list: "12 34" gives
// 12, then 34. On failure p and the output are unchanged.
bool dbad_read_number(const char*& p, int32_t* out) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would spoil a good
    // number.
    errno = 0;
    const long v = std::strtol(p, &end, 10);  // skips leading white space itself
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    p = end;
    return true;
}

char* dbs_blob_to_string(sqlc::Locator* loc, char* buffer, MTXID mtx) {
    VRK_ASSERT_AT(kSource, loc && mtx != MTXID_BAD);
    return copy_blob(loc, buffer, mtx, 128, false);
}

char* dbi_alloc_blob(sqlc::Locator* loc, char* buffer, MTXID mtx) {
    VRK_ASSERT_TEXT_AT(kSource, mtx != MTXID_BAD && loc, "mtxid != MTXID_BAD && blobp");
    return copy_blob(loc, buffer, mtx, 1024, true);
}

// The caller keeps the flag between calls so that the text is prepared once. An unknown name
// clears it and allows one more round; if that fails alike, the flag stays false and the next call
// prepares again.
int dbad_execute_prepared(bool* prepared, const char* stmt, const char* text, const sqlc::Desc* in, sqlc::Desc* out) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!*prepared) {
            int rc = sqlc::prepare(stmt, text);
            if (rc < 0) return rc;
            *prepared = true;
        }
        int rc = sqlc::execute(stmt, in, out);
        if (rc != sqlc::SQL_UNKNOWN_NAME) return rc;
        *prepared = false;
    }
    return sqlc::status().sqlcode;
}

// The same single retry for a cursor, which counts as ready only when both prepare and declare
// have succeeded. The step name is written on failure alone, so the caller must not read it
// otherwise.
int dbad_open_cursor(dbad_cursor* c, const sqlc::Desc* in, const char** step) {
    const char* failed = "open";
    int rc = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!c->ready) {
            if ((rc = sqlc::prepare(c->stmt, c->text)) < 0) {
                failed = "prepare";
                break;
            }
            if ((rc = sqlc::declare(c->cursor, c->stmt, c->insert)) < 0) {
                failed = "declare";
                break;
            }
            c->ready = true;
        }
        rc = sqlc::open(c->cursor, in);
        if (rc != sqlc::SQL_UNKNOWN_NAME) break;
        c->ready = false;
    }
    if (rc < 0 && step) *step = failed;
    return rc;
}

int dbad_trace_on() { return g_trace; }

void dbad_set_trace(int on) { g_trace = on ? 1 : 0; }

void dbad_trace(const char* fn, const char* statement) {
    if (!g_trace) return;
    std::printf("%s %s\n", fn ? fn : "", statement ? statement : "");
    // Puts the line out at once, so that it is not lost in the buffer if the process ends
    // abruptly.
    std::fflush(stdout);
}

namespace testhooks {
int dbad_last_capacity() { return g_last_capacity; }
}  // namespace testhooks
