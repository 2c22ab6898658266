// A user's session against a repository engine, beside its yardsticks (bench/run_session.sh starts
// the engine and runs it).
//
//   bench_session ADDRESS USER N   one client of the engine at ADDRESS (the demo's repository
//                                  engine with bench/session.tv's functions), acting for USER:
//                                  (a) object versions made through remote calls
//                                      (benchsession:make: the object model's create, one
//                                      transaction each) against dbcv_create called in this process
//                                      on a fresh SQLite repository (one transaction each);
//                                  (b) reads of one cached attribute through remote calls
//                                      (benchsession:read) against the raw framed TCP ping-pong
//                                      (bench/rawwire.h) with the same byte counts.
//                                  N operations of each kind, in alternating rounds; the best
//                                  round's mean time of each, the rates and the two ratios (remote
//                                  per second over yardstick per second). A call of a function
//                                  doing nothing is timed alongside, to tell the call path from
//                                  the work.
//   bench_session raw-server REPLY_BYTES   the ping-pong's other side
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "db/dbad.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "db/dbtbl.h"
#include "db/dbu.h"
#include "db/orvdbut.h"
#include "db/sql/sqlc.h"
#include "rawwire.h"
#include "rfc/rfc.h"
#include "rfc/rfcconn.h"
#include "rfc/rfcinit.h"
#include "rfc/rfcsock.h"
#include "runtime/mtx.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"

#include "rfc_caller.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kRounds = 10;
constexpr int32_t kModel = 100;     // the demo's model
constexpr int32_t kFileType = 111;  // its object type "file"

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_session: %s\n", why.c_str());
    std::exit(1);
}

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Remote calls of benchsession:FUNCTION.
class Caller : public RfcCaller {
public:
    explicit Caller(const char* address) : RfcCaller("bench_session", address, 60) {}
    std::string body(const char* function, std::initializer_list<std::string> args) const {
        return RfcCaller::body("benchsession", function, args);
    }
};

// The best round's mean time per operation of each of two loops run in turn, n operations each.
struct Pair {
    double a_us = 1e30, b_us = 1e30;
};
Pair alternate(int n, const std::function<void(int)>& a, const std::function<void(int)>& b) {
    Pair best;
    const int per_round = std::max(1, n / kRounds);
    int next = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < per_round; ++i) a(next + i);
        best.a_us = std::min(best.a_us, micros(clock_type::now() - t0) / per_round);
        const auto t1 = clock_type::now();
        for (int i = 0; i < per_round; ++i) b(next + i);
        best.b_us = std::min(best.b_us, micros(clock_type::now() - t1) / per_round);
        next += per_round;
    }
    return best;
}

// The in-process repository: a fresh SQLite database with the repository's tables and indexes.
std::string open_local_repository() {
    const char* tmpdir = getenv("TMPDIR");
    std::string folder = std::string(tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp") + "/vrkbenchXXXXXX";
    if (!mkdtemp(folder.data())) fail("no temporary directory");
    const char* tmpl = folder.c_str();
    sqlc::putenv(std::string("ORVANDELDIR=") + tmpl);
    sqlc::putenv("ORVANDELSERVER=bench");
    // The environment above is the whole connection: no administrator's record is needed.
    testhooks::orvdbut_set_prepared(1);
    dbad_set_trace(0);
    if (sqlc::set_backend("sqlite") != 0 || sqlc::create_database("session@bench") != 0 ||
        !dbu_open("session@bench", 0) || !dbtbl_create_schema() || !dbu_set_version("1.0"))
        fail("cannot make the in-process repository: " + sqlc::status().message);
    return tmpl;
}

int run(const char* argv0, const char* address, const char* user, int n) {
    const std::string local = open_local_repository();
    if (rfc_init(nullptr, 0, 0, 4) != 1 || !Rfc_connect(address, nullptr, nullptr))
        fail(std::string("cannot reach ") + address);
    Caller engine(address);
    engine.call(engine.body("set_user", {user}));
    const std::string stamp = std::to_string(std::time(nullptr));

    // (a) Making object versions: through the engine, and with dbcv_create here.
    int made = 0;
    const Pair create = alternate(
        n,
        [&](int i) {
            if (engine.integer(engine.call(engine.body("make", {"r" + stamp + "_" + std::to_string(i)}))) <= 0)
                fail("benchsession:make failed (see the engine's output)");
            ++made;
        },
        [&](int i) {
            const std::string name = "l" + stamp + "_" + std::to_string(i);
            const int level = dbt_start();
            if (dbcv_create("bench", "file", name.c_str(), "1", user, "225", static_cast<int32_t>(std::time(nullptr)), 0,
                            0, -1, kFileType, kModel, nullptr) <= 0 ||
                !dbt_commit(level))
                fail("dbcv_create failed: " + sqlc::status().message);
        });

    // (b) Reading a cached attribute: through the engine, and the raw ping-pong of the same sizes.
    const std::string id = std::to_string(engine.integer(engine.call(engine.body("make", {"reader" + stamp}))));
    if (id == "0" || engine.integer(engine.call(engine.body("label", {id, "the label of the object version"}))) != 1)
        fail("cannot make the object version read");
    const std::string read = engine.body("read", {id});
    const std::string answer = engine.call(read);  // the first read fills the caches
    const std::string nop = engine.body("nop", {});
    std::string req, rep;
    rfc_format_msg(req, 123456, "", 0, "request", "rfc", rfc_get_own_address(), read.data(),
                   static_cast<int>(read.size()));
    rfc_format_msg(rep, 123456, "", 0, "reply", "rfc", address, answer.data(), static_cast<int>(answer.size()));
    rawwire::PingPong raw(argv0, req.size(), rep.size());
    const Pair reads = alternate(
        n,
        [&](int) {
            if (engine.call(read) != answer) fail("benchsession:read answered another value");
        },
        [&](int) { raw.round_trip(); });
    const Pair empty = alternate(
        n / 2, [&](int) { engine.call(nop); }, [&](int) {});

    if (sqlc::database_is_open()) sqlc::close_database();
    std::error_code ec;
    std::filesystem::remove_all(local, ec);

    std::printf("make an object version: rfc %.1f us (%.0f per second), in-process dbcv_create %.1f us "
                "(%.0f per second); %d made through rfc\n",
                create.a_us, 1e6 / create.a_us, create.b_us, 1e6 / create.b_us, made);
    std::printf("read a cached attribute: rfc %.2f us (%.0f per second; %zu bytes out, %zu back), raw ping-pong "
                "%.2f us (%.0f per second)\n",
                reads.a_us, 1e6 / reads.a_us, req.size(), rep.size(), reads.b_us, 1e6 / reads.b_us);
    std::printf("call of a function doing nothing: rfc %.2f us\n", empty.a_us);
    std::printf("ratio rfc/in-process object versions per second: %.3f\n", create.b_us / create.a_us);
    std::printf("ratio rfc/raw cached attribute reads per second: %.3f\n", reads.b_us / reads.a_us);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "raw-server" && argc == 3) return rawwire::raw_server(std::strtoul(argv[2], nullptr, 10));
    if (argc == 4 && std::atoi(argv[3]) > 0) return run(argv[0], argv[1], argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: bench_session ADDRESS USER N | raw-server REPLY_BYTES\n");
    return 2;
}
