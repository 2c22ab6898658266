// What each operation of a user's session costs on repositories of 1,000 to 100,000 object versions
// (bench/run_scale.sh makes the repositories, starts an engine on each and runs this).
//
//   bench_scale USER SIZE ADDRESS ENGINE_PID [SIZE ADDRESS ENGINE_PID]...
//
// One client of the engines, acting for USER: per SIZE (increasing), the engine at ADDRESS (the
// demo's repository engine with bench/scale.tv's functions) serves a repository of its own. On
// each it makes a project with one directory (benchscale:setup) and grows the directory to SIZE
// files, each an object version with the attribute "language" bound in the project at a site of
// the directory tagged with its name (benchscale:grow, 500 files a transaction). Then it measures
// on every size, through remote calls:
//   create      the demo's create of a new object version (repo_engine:create)
//   find        an object version found by its full name, a random one each time
//   bind        the demo's bind of that new object version into the big directory (the tag lookup,
//               a new binding site at the end of the directory's list, the binding)
//   read        the attribute "language" of a random file (benchscale:read)
//   table       the demo's project table (repo_engine:project_table), per row
// and each engine's memory before and after the project tables, and after them once it has been
// idle for 2.5 seconds (an engine gives back what its work freed when its loop has waited a second
// with nothing to do): its anonymous resident memory (RssAnon of its ENGINE_PID: what the engine
// holds of its own) and VmRSS (all it has resident, with the pages of its program and libraries).
// Beside the times, the engine's page faults and read calls per call.
// A find and a read come after the engine's caches were emptied (not measured): at 100,000 object
// versions nearly every one misses them, so the path through the database is measured at every
// size. The operations are measured one call at a time, in rounds that take each kind in turn on
// each size in turn (then the project tables, 3 per size, the sizes by turns): whatever else the
// machine does falls on all sizes alike. Each kind's median is printed: the time a call takes and
// the engine's processor time in it (/proc/ENGINE_PID/schedstat). Last, each operation's cost on
// the largest size over its cost on the smallest.
//
// SCALE_BENCH_SAMPLES=N sets the rounds (default 60). With SCALE_BENCH_COUNT=1 the engines run
// under callgrind with their instrumentation off (run_scale.sh starts them so) and the cost is the
// instructions an engine runs per call, read with callgrind_control (10 rounds, one project table
// per size). Either variable unset or empty takes its default (SCALE_BENCH_COUNT=0 times the calls);
// a value that is not a number in its range ends the program with a message before any engine is
// called.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

constexpr int kGrowChunk = 500;  // files made in one remote call (one transaction)
constexpr int kTimeout = 600;    // seconds a remote call may take

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_scale: %s\n", why.c_str());
    std::exit(1);
}

// A whole number from the environment: FALLBACK when the variable is unset or empty; a value that is
// not a number from LOW to HIGH ends the program with a message.
long env_number(const char* name, long fallback, long low, long high) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || n < low || n > high) {
        std::fprintf(stderr, "bench_scale: %s must be a number from %ld to %ld (or empty), not '%s'\n", name, low,
                     high, v);
        std::exit(2);
    }
    return n;
}

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The engine of one size, called by its remote-call address.
class Caller : public RfcCaller {
public:
    explicit Caller(const char* address) : RfcCaller("bench_scale", address, kTimeout) {}
};

// The engine's time on a processor so far, in microseconds (the scheduler's count, in nanoseconds):
// unlike the time a call takes, it does not grow when other programs keep the machine busy.
double engine_cpu_us(const std::string& schedstat) {
    std::ifstream f(schedstat);
    double ns = -1;
    f >> ns;
    if (!f) fail("cannot read " + schedstat);
    return ns / 1000.0;
}

// Counting instructions: the engine runs under callgrind with its instrumentation off until it is
// switched on, and callgrind_control reads its running total.
std::string callgrind_control(const std::string& args) {
    const std::string command = "callgrind_control " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) fail("cannot run " + command);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) != 0) fail(command + " failed: " + out);
    return out;
}

// The instructions the engine has run since its instrumentation was switched on: the sum of the
// lines "Th N  COUNT" (one per thread).
double engine_instructions(const char* pid) {
    const std::string out = callgrind_control(std::string("-e Ir ") + pid);
    std::istringstream lines(out);
    double total = 0;
    bool any = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string th, thread, count;
        if (!(words >> th >> thread >> count) || th != "Th") continue;
        count.erase(std::remove(count.begin(), count.end(), ','), count.end());
        total += std::atof(count.c_str());
        any = true;
    }
    // Switched on but nothing run yet: the totals come without a thread's line.
    if (!any && out.find("Totals:") == std::string::npos) fail("no instruction count in: " + out);
    return total;
}

// A figure of the engine's memory in kB from /proc/PID/status ("RssAnon:", its own memory;
// "VmRSS:", all it has resident, with the pages of its program and libraries).
long status_kb(const char* pid, const char* key) {
    std::ifstream f(std::string("/proc/") + pid + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One operation's samples: the time each call took, and the engine's processor time in it.
struct Samples {
    std::vector<double> wall, cpu, ir, faults, reads;
};

// The engine's minor page faults so far (field 10 of /proc/PID/stat) and its read calls
// (/proc/PID/io: a page of the repository file not in the engine's page cache is one).
double engine_faults(const char* pid) {
    std::ifstream f(std::string("/proc/") + pid + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 10 && rest >> field; ++i) {
    }
    return std::atof(field.c_str());
}
double engine_reads(const char* pid) {
    std::ifstream f(std::string("/proc/") + pid + "/io");
    std::string key;
    double n = -1;
    while (f >> key >> n)
        if (key == "syscr:") return n;
    return -1;
}

struct Figures {
    double grow_us = 0;  // per file made, given its attribute and bound
    std::map<std::string, std::pair<double, double>> us;  // medians: wall, engine processor
    std::map<std::string, double> ir;                     // medians: engine instructions
    std::map<std::string, std::pair<double, double>> io;  // medians: engine page faults, read calls
    long anon_kb = 0, rss_kb = 0;              // before the project tables
    long anon_table_kb = 0, rss_table_kb = 0;  // after them
    long anon_idle_kb = 0, rss_idle_kb = 0;    // after them, once the engine has been idle
};

const char* const kOps[] = {"create", "find", "bind", "read", "table"};
constexpr int kTables = 3;  // project tables timed per size
constexpr std::chrono::milliseconds kIdle(2500);  // the engines left idle before their memory is read again

// One engine serving a repository of one size, and what was measured on it.
struct Sized {
    Sized(int n, const char* address, const char* engine_pid)
        : size(n), pid(engine_pid), schedstat(std::string("/proc/") + engine_pid + "/schedstat"), engine(address) {}
    int size;
    const char* pid;
    std::string schedstat;
    Caller engine;
    int files = 0;  // bench/file/f0/1 ... made
    int extra = 0;  // object versions made (and bound) by the timed create and bind
    std::map<std::string, Samples> t;
    Figures f;
};

int run(const char* user, std::vector<Sized>& all, int samples, bool count) {
    const std::string project = "bench/project/big/1", dir = "bench/dir/big/1";
    for (Sized& s : all) {
        Caller& engine = s.engine;
        engine.call(engine.body("benchscale", "set_user", {user}));
        if (const std::string r = engine.text(engine.call(engine.body("benchscale", "setup", {}))); r != "ok")
            fail("setup: " + r);
        const auto g0 = clock_type::now();
        while (s.files < s.size) {
            const int to = std::min(s.size, s.files + kGrowChunk);
            const std::string r = engine.text(
                engine.call(engine.body("benchscale", "grow", {std::to_string(s.files), std::to_string(to)})));
            if (r != "ok") fail("grow " + std::to_string(s.files) + "-" + std::to_string(to) + ": " + r);
            s.files = to;
        }
        s.f.grow_us = micros(clock_type::now() - g0) / s.size;
    }
    if (count)
        for (Sized& s : all) callgrind_control(std::string("-i on ") + s.pid);

    // Calls BODY on the engine of S, recording its cost per UNITS under OP: the reply.
    auto timed = [&](Sized& s, const char* op, const std::string& body, double units = 1) {
        const double i0 = count ? engine_instructions(s.pid) : 0;
        const double f0 = engine_faults(s.pid), r0 = engine_reads(s.pid);
        const double c0 = engine_cpu_us(s.schedstat);
        const auto w0 = clock_type::now();
        std::string reply = s.engine.call(body);
        s.t[op].wall.push_back(micros(clock_type::now() - w0) / units);
        s.t[op].cpu.push_back((engine_cpu_us(s.schedstat) - c0) / units);
        s.t[op].faults.push_back((engine_faults(s.pid) - f0) / units);
        s.t[op].reads.push_back((engine_reads(s.pid) - r0) / units);
        if (count) s.t[op].ir.push_back((engine_instructions(s.pid) - i0) / units);
        return reply;
    };
    // Rounds of one of each kind on each size, the sizes by turns (each round begins with the next
    // one), so that what else the machine does falls on every size alike. A find and a read name a
    // random file, with the caches emptied first (not timed): at 100,000 object versions nearly
    // every one misses them, and so it is measured at every size.
    std::mt19937 random(20240);
    const size_t n = all.size();
    for (int k = 0; k < samples; ++k) {
        for (size_t j = 0; j < n; ++j) {
            Sized& s = all[(static_cast<size_t>(k) + j) % n];
            Caller& engine = s.engine;
            const std::string forget = engine.body("benchscale", "forget", {});
            const std::string name = "c" + std::to_string(s.extra++);
            const std::string made =
                engine.text(timed(s, "create", engine.body("repo_engine", "create", {"bench", "file", name, "1"})));
            if (made != "bench/file/" + name + "/1") fail("create: " + made);

            const std::string full =
                "bench/file/f" + std::to_string(random() % static_cast<unsigned>(s.files)) + "/1";
            engine.call(forget);
            const int32_t id = engine.integer(timed(s, "find", engine.body("benchscale", "find", {full})));
            if (id <= 0) fail("find " + full + ": none");

            const std::string bound =
                engine.text(timed(s, "bind", engine.body("repo_engine", "bind", {project, dir, name, made})));
            if (bound != "bound") fail("bind: " + bound);

            engine.call(forget);
            const std::string value =
                engine.text(timed(s, "read", engine.body("benchscale", "read", {std::to_string(id)})));
            if (value != "C") fail("read " + full + ": '" + value + "'");
        }
    }
    for (Sized& s : all) {
        s.f.anon_kb = status_kb(s.pid, "RssAnon:");
        s.f.rss_kb = status_kb(s.pid, "VmRSS:");
    }
    // A heading, the directory, its files and the object versions bound by the timed binds.
    for (int k = 0; k < (count ? 1 : kTables); ++k) {
        for (size_t j = 0; j < n; ++j) {
            Sized& s = all[(static_cast<size_t>(k) + j) % n];
            const int rows = s.files + s.extra + 2;
            const int32_t got =
                s.engine.integer(timed(s, "table", s.engine.body("benchscale", "rows", {project}), rows));
            if (got != rows)
                fail("the project table has " + std::to_string(got) + " rows, not " + std::to_string(rows));
        }
    }
    for (Sized& s : all) {
        Figures& f = s.f;
        f.anon_table_kb = status_kb(s.pid, "RssAnon:");
        f.rss_table_kb = status_kb(s.pid, "VmRSS:");
    }
    // An engine whose loop has waited a second with nothing to do gives back what its work freed.
    std::this_thread::sleep_for(kIdle);
    for (Sized& s : all) {
        Figures& f = s.f;
        f.anon_idle_kb = status_kb(s.pid, "RssAnon:");
        f.rss_idle_kb = status_kb(s.pid, "VmRSS:");
        for (const char* op : kOps) {
            f.us[op] = {median(s.t[op].wall), median(s.t[op].cpu)};
            f.ir[op] = median(s.t[op].ir);
            f.io[op] = {median(s.t[op].faults), median(s.t[op].reads)};
        }
        if (count) {
            std::printf("%7d object versions; median engine instructions per call:", s.size);
            for (const char* op : kOps)
                std::printf(" %s%s %.0f", op, std::strcmp(op, "table") == 0 ? " per row" : "", f.ir[op]);
        } else {
            std::printf("%7d object versions (grown at %.0f us each); engine RssAnon %ld kB (VmRSS %ld kB), "
                        "after the project tables %ld kB (%ld kB), idle %ld kB (%ld kB)\n",
                        s.size, f.grow_us, f.anon_kb, f.rss_kb, f.anon_table_kb, f.rss_table_kb, f.anon_idle_kb,
                        f.rss_idle_kb);
            std::printf("        median us per call (engine processor us):");
            for (const char* op : kOps)
                std::printf(" %s%s %.1f (%.1f)", op, std::strcmp(op, "table") == 0 ? " per row" : "", f.us[op].first,
                            f.us[op].second);
            std::printf("\n        median engine page faults, read calls per call:");
            for (const char* op : kOps)
                std::printf(" %s%s %.1f, %.1f", op, std::strcmp(op, "table") == 0 ? " per row" : "", f.io[op].first,
                            f.io[op].second);
        }
        std::printf("\n");
    }
    if (n >= 2) {
        const Sized& a = all.front();
        const Sized& b = all.back();
        if (count) {
            std::printf("cost at %d over cost at %d (engine instructions):\n", b.size, a.size);
            for (const char* op : kOps) std::printf("ratio %s: %.2f\n", op, b.f.ir.at(op) / a.f.ir.at(op));
        } else {
            std::printf("cost at %d over cost at %d (time per call; engine processor time):\n", b.size, a.size);
            for (const char* op : kOps)
                std::printf("ratio %s: %.2f; %.2f\n", op, b.f.us.at(op).first / a.f.us.at(op).first,
                            b.f.us.at(op).second / a.f.us.at(op).second);
            std::printf("ratio engine RssAnon: %.2f; after the project tables %.2f, idle %.2f\n",
                        static_cast<double>(b.f.anon_kb) / static_cast<double>(a.f.anon_kb),
                        static_cast<double>(b.f.anon_table_kb) / static_cast<double>(a.f.anon_table_kb),
                        static_cast<double>(b.f.anon_idle_kb) / static_cast<double>(a.f.anon_idle_kb));
        }
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 2) % 3 != 0) {
        std::fprintf(stderr, "usage: bench_scale USER SIZE ADDRESS ENGINE_PID [SIZE ADDRESS ENGINE_PID]...\n");
        return 2;
    }
    // The settings first, so that a bad one is told before any engine is called.
    const bool count = env_number("SCALE_BENCH_COUNT", 0, 0, 1) == 1;
    const int samples = static_cast<int>(env_number("SCALE_BENCH_SAMPLES", count ? 10 : 60, 1, 1000000));
    std::printf("measuring %s, %d rounds\n",
                count ? "the instructions the engines run per call (callgrind)" : "the time per call", samples);
    std::fflush(stdout);
    if (rfc_init(nullptr, 0, 0, 4) != 1) fail("the remote-call layer did not start");
    std::vector<Sized> all;
    all.reserve(static_cast<size_t>((argc - 2) / 3));
    for (int i = 2; i < argc; i += 3) {
        const int n = std::atoi(argv[i]);
        if (n <= 0 || (!all.empty() && n <= all.back().size)) {
            std::fprintf(stderr, "bench_scale: sizes must grow: %s\n", argv[i]);
            return 2;
        }
        if (!Rfc_connect(argv[i + 1], nullptr, nullptr)) fail(std::string("cannot reach ") + argv[i + 1]);
        all.emplace_back(n, argv[i + 1], argv[i + 2]);
    }
    return run(argv[1], all, samples, count);
}
