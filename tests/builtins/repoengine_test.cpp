// A repository served over RFC, end to end: a repository made by the loader (the base rows and the
// demo's model), the router holding the administrator's account (posted by tools/postadmin), the
// demo's repository engine started on it with -d, and client engines calling it by name: the
// demo's session, then a load of concurrent clients.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "platform/env.h"
#include "platform/winsvc.h"
#include "rfc/crfc.h"
#include "rfc/prodadm.h"
#include "rfc/rfc.h"
#include "rfc/tavrfc.h"
#include "runtime/estack.h"
#include "support/build_paths.h"
#include "support/db_fixture.h"
#include "support/engine_harness.h"
#include "support/router_harness.h"
#include "support/slow_test.h"

namespace repoengine_test {

using enginetest::Engine;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A client that calls the engine's functions by name, rounds times, and prints how many answers
// were the expected ones: "loadclient: N of M". It first makes USER the engine's session user (the
// owner of what it makes); then each round makes the object version TAG_I with its
// attributes (loadwork:make), reads them back (loadwork:read) and asks two of the demo's questions:
// the model's object types and a refused status move. The first unexpected answer of make or read
// is printed as it came.
const char kLoadClient[] = R"(.module loadclient
.file "loadclient.tv"
.func main(engine : string, user : string, tag : string, rounds : string) : integer
.local n : integer
.local i : integer
.local good : integer
.local id : integer
.local one : array of string
.local two : array of string
.local args : array of string
.local g : generic
.local h : generic
.local a : generic
.local rows : array of string
.local answer : string
.local name : string
.local want : string
.local told : integer
    push    %rounds
    cast    -> integer
    passign %n
    ipush   #0
    ipush   #0
    ipush   #4
    ccall   rfc:Arfc_rfc_init/3 -> integer
    pop
    push    %user
    parray.push %args
    push    %args
    assign  %a
    pop
    push    %engine
    push    "loadwork"
    push    "set_user"
    push    %a
    ipush   #60
    ccall   rfc:Arfc_call_by_name2/5 -> string
    pop
    push    "cvtypes"
    parray.push %one
    push    %one
    assign  %g
    pop
    push    "100"
    parray.push %two
    push    "integrate"
    parray.push %two
    push    %two
    assign  %h
    pop
    ipush   #0
    passign %good
    ipush   #0
    passign %told
    ipush   #0
    passign %i
more: ipush  %n
    gtr     %i
    jump.false done
    ipush   %i
    cast    -> string
    push    %tag
    concat  "_"
    concat  $1
    passign %name
    pop
    parray.clear %args
    push    %name
    parray.push %args
    ipush   %i
    cast    -> string
    parray.push %args
    push    %args
    assign  %a
    pop
    push    %engine
    push    "loadwork"
    push    "make"
    push    %a
    ipush   #60
    ccall   rfc:Arfc_call_by_name2/5 -> string
    string.to_tavrin $0
    cast    -> integer
    passign %id
    pop
    ipush   %id
    gtr     #0
    jump.false badmake
    pinc/1  %good
    parray.clear %args
    ipush   %id
    cast    -> string
    parray.push %args
    push    %args
    assign  %a
    pop
    push    %engine
    push    "loadwork"
    push    "read"
    push    %a
    ipush   #60
    ccall   rfc:Arfc_call_by_name2/5 -> string
    string.to_tavrin $0
    cast    -> string
    passign %answer
    pop
    ipush   %i
    cast    -> string
    push    "label "
    concat  %name
    concat  "|"
    concat  $1
    passign %want
    pop
    push    %answer
    equal   %want
    jump.false badread
    pinc/1  %good
    jump    first
badmake: ipush %told
    equal   #0
    jump.false first
    pinc/1  %told
    ipush %id
    cast    -> string
    push    "loadclient: make "
    concat  %name
    concat  " gave "
    concat  $1
    concat  "\n"
    pccall  tavio:Tavio_print/1 -> void
    pop
    jump    first
badread: ipush %told
    equal   #0
    jump.false first
    pinc/1  %told
    push    "loadclient: read "
    concat  %name
    concat  " gave "
    concat  %answer
    concat  "\n"
    pccall  tavio:Tavio_print/1 -> void
first: push %engine
    push    "repo_engine"
    push    "model_dir"
    push    %g
    ipush   #60
    ccall   rfc:Arfc_call_by_name2/5 -> string
    string.to_tavrin $0
    cast    -> array of string
    passign %rows
    pop
    array.size %rows
    equal   #4
    jump.false second
    pinc/1  %good
second: push %engine
    push    "repo_engine"
    push    "may_move"
    push    %h
    ipush   #60
    ccall   rfc:Arfc_call_by_name2/5 -> string
    string.to_tavrin $0
    cast    -> string
    passign %answer
    pop
    push    "'released' -> 'integrate'"
    string.index %answer
    gtr     #0
    jump.false next
    pinc/1  %good
next: pinc/1 %i
    jump    more
done: ipush %n
    mul     #4
    cast    -> string
    ipush   %good
    cast    -> string
    push    "loadclient: "
    concat  $1
    concat  " of "
    concat  $2
    concat  "\n"
    pccall  tavio:Tavio_print/1 -> void
    fret    #0
.endfunc
)";

// A client that asks the engine for four steps, by name, and prints each answer as
// "modelclient: ANSWER": a project and two files made, a file bound below one that is no member of
// the project (refused), and the model derived.
const char kModelClient[] = R"(.module modelclient
.file "modelclient.tv"
.func main(engine : string) : integer
    ipush   #0
    ipush   #0
    ipush   #4
    ccall   rfc:Arfc_rfc_init/3 -> integer
    pop
    ccall   clib:Clib_getlogin/0 -> string
    pccall  rfc:Arfc_set_perm_user/1 -> void
    push    "developer"
    pccall  rfc:Arfc_set_perm_role/1 -> void
    push    %engine
    push    "create"
    push    "demo"
    push    "project"
    push    "p"
    push    "1"
    pfcall  modelclient:ask/6
    push    %engine
    push    "create"
    push    "demo"
    push    "file"
    push    "lonely"
    push    "1"
    pfcall  modelclient:ask/6
    push    %engine
    push    "create"
    push    "demo"
    push    "file"
    push    "f"
    push    "1"
    pfcall  modelclient:ask/6
    push    %engine
    push    "bind"
    push    "demo/project/p/1"
    push    "demo/file/lonely/1"
    push    "x"
    push    "demo/file/f/1"
    pfcall  modelclient:ask/6
    push    %engine
    push    "derive"
    push    "demo/model/base/1"
    push    "2"
    push    ""
    push    ""
    pfcall  modelclient:ask/6
    fret    #0
.endfunc

; Calls a function of the engine with the arguments that are not empty; prints the answer.
.func ask(engine : string, function : string, a : string, b : string, c : string, d : string)
.local args : array of string
    push    %a
    parray.push %args
    push    %b
    parray.push %args
    push    %c
    equal   ""
    jump.true call
    push    %c
    parray.push %args
    push    %d
    parray.push %args
call: push  %engine
    push    %function
    push    %args
    fcall   session:call_text/3
    push    "modelclient: "
    concat  $1
    concat  "\n"
    pccall  tavio:Tavio_print/1 -> void
    fret
.endfunc
)";

// A client that makes a project three levels deep with the demo session's own steps (create, bind)
// and prints the demo's project table of it: the directory a at the root, the directory b and the
// file d in a, the file c in b.
const char kTreeClient[] = R"(.module treeclient
.file "treeclient.tv"
.func main(engine : string) : integer
.local one : array of string
.local rows : array of string
.local p : string
.local a : string
.local b : string
.local c : string
.local d : string
.local why : generic
.local code : generic
    ipush   #0
    ipush   #0
    ipush   #4
    ccall   rfc:Arfc_rfc_init/3 -> integer
    pop
    ccall   clib:Clib_getlogin/0 -> string
    pccall  rfc:Arfc_set_perm_user/1 -> void
    push    "developer"
    pccall  rfc:Arfc_set_perm_role/1 -> void
    push    %engine
    push    ""
    ccall   rfc:Arfc_rfc_connect/2 -> integer
    pop
    push    %engine
    push    "project"
    push    "tree"
    fcall   session:create/3
    passign %p
    push    %engine
    push    "dir"
    push    "a"
    fcall   session:create/3
    passign %a
    push    %engine
    push    "dir"
    push    "b"
    fcall   session:create/3
    passign %b
    push    %engine
    push    "file"
    push    "c"
    fcall   session:create/3
    passign %c
    push    %engine
    push    "file"
    push    "d"
    fcall   session:create/3
    passign %d
    push    %engine
    push    %p
    push    %p
    push    "root"
    push    %a
    pfcall  session:bind/5
    push    %engine
    push    %p
    push    %a
    push    "b"
    push    %b
    pfcall  session:bind/5
    push    %engine
    push    %p
    push    %a
    push    "d"
    push    %d
    pfcall  session:bind/5
    push    %engine
    push    %p
    push    %b
    push    "c"
    push    %c
    pfcall  session:bind/5
    push    %p
    parray.push %one
    push    %engine
    push    "project_table"
    push    %one
    fcall   session:call_rows/3
    passign %rows
    push    %rows
    pfcall  session:table/1
    push    "done"
    assign  %why
    pop
    ipush   #0
    assign  %code
    pop
    push    %engine
    push    "repo_engine"
    push    "stop"
    push    %why
    push    %code
    ccall   rfc:Arfc_call_by_name/5 -> integer
    pop
    fret    #0
.endfunc
)";

// A client that calls one function of txwork (tests/builtins/txwork.tv) with the arguments that are
// not empty and prints its answer as "txclient: ANSWER" ("failed" for an empty one).
const char kTxClient[] = R"(.module txclient
.file "txclient.tv"
.func main(engine : string, function : string, a : string, b : string, c : string) : integer
.local args : array of string
.local g : generic
.local answer : string
    ipush   #0
    ipush   #0
    ipush   #4
    ccall   rfc:Arfc_rfc_init/3 -> integer
    pop
    parray.clear %args
    push    %a
    equal   ""
    jump.true call
    push    %a
    parray.push %args
    push    %b
    equal   ""
    jump.true call
    push    %b
    parray.push %args
    push    %c
    equal   ""
    jump.true call
    push    %c
    parray.push %args
call: push  %args
    assign  %g
    pop
    push    %engine
    push    "txwork"
    push    %function
    push    %g
    ipush   #60
    ccall   rfc:Arfc_call_by_name2/5 -> string
    passign %answer
    push    %answer
    equal   ""
    jump.false have
    push    "failed"
    passign %answer
    jump    say
have: push  %answer
    string.to_tavrin $0
    cast    -> string
    passign %answer
    pop
say: push   "txclient: "
    concat  %answer
    concat  "\n"
    pccall  tavio:Tavio_print/1 -> void
    fret    #0
.endfunc
)";

// A client that calls module:function of an engine with the arguments that are not empty, as a
// developer, and prints its answer as "callclient: ANSWER" ("failed" for an empty one).
const char kCallClient[] = R"(.module callclient
.file "callclient.tv"
.func main(engine : string, module : string, function : string, a : string, b : string, c : string, d : string) : integer
.local args : array of string
.local g : generic
.local answer : string
    ipush   #0
    ipush   #0
    ipush   #4
    ccall   rfc:Arfc_rfc_init/3 -> integer
    pop
    ccall   clib:Clib_getlogin/0 -> string
    pccall  rfc:Arfc_set_perm_user/1 -> void
    push    "developer"
    pccall  rfc:Arfc_set_perm_role/1 -> void
    push    %a
    parray.push %args
    push    %b
    parray.push %args
    push    %c
    equal   ""
    jump.true call
    push    %c
    parray.push %args
    push    %d
    equal   ""
    jump.true call
    push    %d
    parray.push %args
call: push  %args
    assign  %g
    pop
    push    %engine
    push    %module
    push    %function
    push    %g
    ipush   #60
    ccall   rfc:Arfc_call_by_name2/5 -> string
    passign %answer
    push    %answer
    equal   ""
    jump.false have
    push    "failed"
    passign %answer
    jump    say
have: push  %answer
    string.to_tavrin $0
    cast    -> string
    passign %answer
    pop
say: push   "callclient: "
    concat  %answer
    concat  "\n"
    pccall  tavio:Tavio_print/1 -> void
    fret    #0
.endfunc
)";

class RepoEngine : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (HasFatalFailure()) return;
        std::ifstream model(std::string(VRK_SOURCE_DIR) + "/tools/demo/model.unl", std::ios::binary);
        const std::string rows((std::istreambuf_iterator<char>(model)), std::istreambuf_iterator<char>());
        repo_ = make_base_repository("repo", false, rows);
        ASSERT_FALSE(repo_.empty());
        std::ofstream(repo_ + "/DBINFO") << "DBPATH=" << repo_ << "\n";
        // The installation: loopback only, the server's host in the registry, the installation's
        // database directory naming the suite's.
        setenv("VRK_IP_ALT", "127.0.0.1", 1);
        testhooks::env_reset();
        std::filesystem::remove_all(home() + "/orvandel");
        std::filesystem::create_directory_symlink(dir(), home() + "/orvandel");
        // (A server's entry names its own host already.)
        if (backend() == "sqlite") {
            const std::string key = "SOFTWARE\\ORVANDEL\\SQLHOSTS\\test";
            ASSERT_EQ(1, Registry_CreateKeyDefault(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS, nullptr));
            ASSERT_EQ(1, Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), "HOST", REG_SZ, "localhost"));
        }
        router_ = std::make_unique<routertest::Router>(home() + "/router.err");
        ASSERT_FALSE(router_->address().empty()) << read_file(home() + "/router.err");
        const std::string post = std::string(VRK_BIN_DIR) + "/postadmin " + user() + " walk 2>" + home() + "/post.err";
        ASSERT_EQ(0, std::system(post.c_str())) << read_file(home() + "/post.err");

        const std::string demo = std::string(VRK_SOURCE_DIR) + "/tools/demo/";
        std::vector<std::string> listings;
        for (const char* m : {"repo_engine", "session", "repevent", "security_manager", "eisattr", "eiserr",
                              "engine_startup"})
            listings.push_back(demo + m + ".tv");
        for (const char* m : {"loadwork", "loadtx", "loadtxclient"})
            listings.push_back(std::string(VRK_SOURCE_DIR) + "/tests/builtins/" + m + ".tv");
        listings.push_back(enginetest::write_listing(home(), "loadclient.tv", kLoadClient));
        listings.push_back(enginetest::write_listing(home(), "modelclient.tv", kModelClient));
        listings.push_back(enginetest::write_listing(home(), "treeclient.tv", kTreeClient));
        listings.push_back(std::string(VRK_SOURCE_DIR) + "/tests/builtins/txwork.tv");
        listings.push_back(enginetest::write_listing(home(), "txclient.tv", kTxClient));
        listings.push_back(enginetest::write_listing(home(), "callclient.tv", kCallClient));
        lib_ = enginetest::make_library(home(), "repo.a", listings);
        ASSERT_FALSE(lib_.empty()) << read_file(home() + "/asm.err");
    }
    void TearDown() override {
        router_.reset();
        unsetenv("VRK_IP_ALT");
        testhooks::env_reset();
        estack_clear(0);
        DbTest::TearDown();
    }
    static std::string user() {
        const struct passwd* pw = getpwuid(geteuid());
        return pw != nullptr ? pw->pw_name : "root";
    }
    std::unique_ptr<Engine> start_engine() {
        auto e = std::make_unique<Engine>(lib_, "repo_engine", "main", std::vector<std::string>{"0"},
                                          home() + "/engine.err", std::vector<std::string>{"-d", repo_});
        address_ = e->address();
        return e;
    }

    // Starts a client that calls txwork:FUNCTION of the engine with up to three arguments; its
    // standard error goes to home()/ERR.err.
    std::unique_ptr<Engine> ask(const std::string& function, std::vector<std::string> args, const std::string& err) {
        args.resize(3);
        std::vector<std::string> all{address_, function};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<Engine>(lib_, "txclient", "main", all, home() + "/" + err + ".err");
    }
    // The client's answer, once it has ended (the line its listing marks so).
    std::string answer(Engine& client, const std::string& err, const std::string& mark = "txclient: ") {
        EXPECT_EQ(0, client.wait(120000)) << read_file(home() + "/" + err + ".err");
        const std::string out = client.output();
        const size_t at = out.find(mark);
        if (at == std::string::npos) return "(no answer: " + out + ")";
        const size_t end = out.find('\n', at);
        return out.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
    }
    std::string call(const std::string& function, std::vector<std::string> args, const std::string& err) {
        auto client = ask(function, std::move(args), err);
        return answer(*client, err);
    }
    // Starts a client that calls MODULE:FUNCTION of the engine as a developer, with up to four
    // arguments; its standard error goes to home()/ERR.err.
    std::unique_ptr<Engine> ask_as_developer(const std::string& module, const std::string& function,
                                             std::vector<std::string> args, const std::string& err) {
        args.resize(4);
        std::vector<std::string> all{address_, module, function};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<Engine>(lib_, "callclient", "main", all, home() + "/" + err + ".err");
    }
    std::string call_as_developer(const std::string& module, const std::string& function,
                                  std::vector<std::string> args, const std::string& err) {
        auto client = ask_as_developer(module, function, std::move(args), err);
        return answer(*client, err, "callclient: ");
    }
    // Opens the repository on this process's own connection (another engine's, to the database).
    bool open_repository() {
        const char* name = dbs_read_dbname(repo_.c_str());
        EXPECT_NE(nullptr, name);
        if (name == nullptr) return false;
        EXPECT_EQ(1, dbu_open(name, 0)) << name << ": " << sqlc::status().message;
        return !HasFailure();
    }
    // The load/file object versions named so.
    int32_t made(const std::string& name) {
        return value("select count(*) from compver where subsystem = 'load' and name = '" + name + "'");
    }
    // The id in an answer "ok ID" or "cancelled ID", 0 for any other.
    static int32_t id_in(const std::string& answer) {
        for (const char* word : {"ok ", "cancelled "}) {
            if (answer.rfind(word, 0) == 0) return std::atoi(answer.c_str() + std::strlen(word));
        }
        return 0;
    }

    // Runs the demo's session against a new engine, which it ends: the session's output.
    std::string run_session() {
        auto engine = start_engine();
        EXPECT_FALSE(address_.empty()) << read_file(home() + "/engine.err") << engine->output();
        if (address_.empty()) return "";
        Engine session(lib_, "session", "main", {address_}, home() + "/session.err");
        EXPECT_EQ(0, session.wait(120000)) << read_file(home() + "/session.err") << session.output();
        EXPECT_EQ(0, engine->wait()) << read_file(home() + "/engine.err");
        const std::vector<std::string> said = lines_of(engine->output());
        EXPECT_FALSE(said.empty());
        if (!said.empty()) {
            EXPECT_EQ("repo_engine: stopping: the session is over", said.back());
        }
        EXPECT_EQ("", read_file(home() + "/session.err"));
        return session.output();
    }

    std::string repo_;
    std::string lib_;
    std::string address_;
    std::unique_ptr<routertest::Router> router_;
};

TEST_P(RepoEngine, TheDemoSessionRunsAgainstTheEngine) {
    const std::string out = run_session();
    ASSERT_FALSE(HasFailure());
    const std::string owner = "owner " + user();
    EXPECT_EQ((std::vector<std::string>{
                  "session: the repository: platform orvandel, version 5.0.1",
                  "session: the model's object types:",
                  "  project|cvtype|1|released",
                  "  file|cvtype|1|released",
                  "  dir|cvtype|1|released",
                  "  model|cvtype|1|released",
                  "session: created demo/project/app/1",
                  "session: created demo/dir/src/1",
                  "session: created demo/file/main.c/1",
                  "session: created demo/file/util.c/1",
                  "session: created demo/file/README/1",
                  "session: bound demo/dir/src/1 at demo/project/app/1 [root]",
                  "session: bound demo/file/main.c/1 at demo/dir/src/1 [main.c]",
                  "session: bound demo/file/util.c/1 at demo/dir/src/1 [util.c]",
                  "session: bound demo/file/README/1 at demo/dir/src/1 [README]",
                  "session: set language = C on demo/file/main.c/1",
                  "session: set language = C on demo/file/util.c/1",
                  "session: set language = text on demo/file/README/1",
                  "session: demo/file/main.c/1: " + owner + ", status new, language C, version 1",
                  "session: derived demo/file/main.c/2 from demo/file/main.c/1",
                  "session: the successors of demo/file/main.c/1: demo/file/main.c/2",
                  "session: demo/file/main.c/2: " + owner + ", status new, language C, version 2",
                  "session: bound demo/file/main.c/2 at demo/dir/src/1 [main.c]",
                  "session: demo/file/main.c/2 -> working: moved",
                  "session: demo/file/main.c/2 -> integrate: moved",
                  "session: demo/file/main.c/2 -> released: moved",
                  "session: demo/file/util.c/1 -> working: moved",
                  "session: demo/file/util.c/1 -> released: refused: Invalid state transition:  'working' -> 'released'.",
                  "session: the project demo/project/app/1:",
                  "  member|cvtype|version|status|language",
                  "  src|dir|1|new|-",
                  "  src/main.c|file|2|released|C",
                  "  src/util.c|file|1|working|C",
                  "  src/README|file|1|new|text",
                  "session: may the model (100) move back to working? Invalid state transition:  'released' -> "
                  "'working'.",
                  "session: delete demo/project/app/1: refused: Operation 'cv_delete' on 'demo/project/app/1' not "
                  "allowed:",
                  "projects are kept",
                  "session: ending the engine",
              }),
              lines_of(out));
}

// The project table of a project three levels deep: every member once, depth first in the order
// its parent's sites were made, named by its path.
// Another process holds the repository's write lock: a call of the session outlasts the engine's wait
// for it, so the user reads the engine's refusal, not a silent engine. The wait is past the 20
// seconds a call of the session once had.
TEST_P(RepoEngine, ALockHeldElsewhereIsWhatTheSessionSays) {
    setenv("VRKDB_LOCK_WAIT", "22", 1);
    auto engine = start_engine();
    ASSERT_FALSE(address_.empty()) << read_file(home() + "/engine.err") << engine->output();
    std::string name = read_file(repo_ + "/db/orvandeldb");
    name = name.substr(0, name.find_first_of("\r\n"));
    ASSERT_EQ(0, sqlc::open_database(name, false)) << sqlc::status().message;
    exec("begin work");
    exec("update control set info = info where id = 1");
    Engine session(lib_, "session", "main", {address_}, home() + "/session.err");
    const int status = session.wait(120000);
    exec("rollback work");
    sqlc::close_database();
    unsetenv("VRKDB_LOCK_WAIT");
    const std::string err = read_file(home() + "/session.err");
    const std::string why = err + session.output() + read_file(home() + "/engine.err") + engine->output();
    EXPECT_EQ(2, status) << why;
    EXPECT_NE(std::string::npos, err.find("session: create refused: Database record is locked.")) << why;
    EXPECT_EQ(std::string::npos, err.find("no answer")) << why;
}

TEST_P(RepoEngine, TheProjectTableListsEveryLevel) {
    auto engine = start_engine();
    ASSERT_FALSE(address_.empty()) << read_file(home() + "/engine.err") << engine->output();
    Engine client(lib_, "treeclient", "main", {address_}, home() + "/tree.err");
    ASSERT_EQ(0, client.wait(120000)) << read_file(home() + "/tree.err") << client.output();
    EXPECT_EQ(0, engine->wait()) << read_file(home() + "/engine.err");
    std::vector<std::string> table;
    for (const std::string& line : lines_of(client.output()))
        if (line.rfind("  ", 0) == 0) table.push_back(line.substr(2));
    EXPECT_EQ((std::vector<std::string>{
                  "member|cvtype|version|status|language",
                  "a|dir|1|new|-",
                  "a/b|dir|1|new|-",
                  "a/b/c|file|1|new|-",
                  "a/d|file|1|new|-",
              }),
              table)
        << client.output();
}

// What the session did is in the repository, read by SQL after the engine ended: the project, its
// directory and three files, the second version of main.c as the successor of the first and bound
// in its place, the attributes, the statuses; and repevent's log holds the session's events.
TEST_P(RepoEngine, TheSessionsWorkIsInTheRepository) {
    run_session();
    ASSERT_FALSE(HasFailure());
    const char* name = dbs_read_dbname(repo_.c_str());
    ASSERT_NE(nullptr, name);
    ASSERT_EQ(1, dbu_open(name, 0)) << name << ": " << sqlc::status().message;

    auto id = [&](const std::string& cvtype, const std::string& cv, const std::string& version) {
        return value("select id from compver where subsystem = 'demo' and cvtype = '" + cvtype + "' and name = '" +
                     cv + "' and version = '" + version + "'");
    };
    const int32_t project = id("project", "app", "1"), dir = id("dir", "src", "1");
    const int32_t main1 = id("file", "main.c", "1"), main2 = id("file", "main.c", "2");
    const int32_t util = id("file", "util.c", "1"), readme = id("file", "README", "1");
    for (int32_t cv : {project, dir, main1, main2, util, readme}) EXPECT_GT(cv, 100);
    const std::string P = std::to_string(project), D = std::to_string(dir);
    EXPECT_EQ(6, value("select count(*) from compver where id > 10000"));
    EXPECT_EQ(1, value("select is_asm from compver where id = " + P));

    // The bindings: the directory at the project's root site, the files at the directory's sites,
    // main.c 2 where main.c 1 was.
    EXPECT_EQ(1, value("select count(*) from bsite where is_bsite_of = " + P));
    EXPECT_EQ(3, value("select count(*) from bsite where is_bsite_of = " + D));
    EXPECT_EQ(4, value("select count(*) from bind where has_asm = " + P));
    struct Bound {
        int32_t parent, child, count;
    };
    for (const Bound& b : {Bound{project, dir, 1}, Bound{dir, main2, 1}, Bound{dir, util, 1}, Bound{dir, readme, 1},
                           Bound{dir, main1, 0}}) {
        SCOPED_TRACE(b.child);
        EXPECT_EQ(b.count, value("select count(*) from bind where has_asm = " + P + " and has_parent = " +
                                 std::to_string(b.parent) + " and has_child = " + std::to_string(b.child)));
    }

    // The successor relation, and no other.
    EXPECT_EQ(1, value("select count(*) from relate where name = 'successor' and from_cv = " + std::to_string(main1) +
                       " and to_cv = " + std::to_string(main2)));
    EXPECT_EQ(1, value("select count(*) from relate"));

    // The attribute on every file (main.c 2 took it over from main.c 1), the statuses as numbers:
    // released 0x5D, working 0x6F, new 225.
    struct Row {
        int32_t cv;
        const char* status;
    };
    for (const Row& r : {Row{main1, "225"}, Row{main2, "93"}, Row{util, "111"}, Row{readme, "225"}, Row{project, "225"},
                         Row{dir, "225"}}) {
        SCOPED_TRACE(r.cv);
        const std::string cv = std::to_string(r.cv);
        EXPECT_EQ(1, value("select count(*) from compver where id = " + cv + " and status = '" + r.status + "'"));
        const bool file = r.cv != project && r.cv != dir;
        EXPECT_EQ(file ? 1 : 0, value("select count(*) from attrib where name = 'language' and is_attr_of = " + cv));
    }
    EXPECT_EQ(4, value("select count(*) from attrib where name = 'language'"));

    // The events, written as each transaction was committed.
    const std::vector<std::string> events = lines_of(read_file(repo_ + "/db/events.log"));
    for (const char* line : {"5 object version created: demo/project/app/1",
                                    "0 attribute created: demo/file/README/1, language",
                                    "36 successor added (source side): demo/file/main.c/1, demo/file/main.c/2",
                                    "8 object version derived: demo/file/main.c/1, demo/file/main.c/2",
                                    "9 status changed: demo/file/util.c/1"})
        EXPECT_NE(events.end(), std::find(events.begin(), events.end(), line)) << line;
    EXPECT_EQ(3, std::count(events.begin(), events.end(), "9 status changed: demo/file/main.c/2"));
}

// The demo's model can be derived (its type is a model type of the model), and a bind that is
// refused leaves nothing behind: the binding site it made for the child goes with it.
TEST_P(RepoEngine, TheModelDerivesAndARefusedBindLeavesNoSite) {
    auto engine = start_engine();
    ASSERT_FALSE(address_.empty()) << read_file(home() + "/engine.err") << engine->output();
    Engine client(lib_, "modelclient", "main", {address_}, home() + "/client.err");
    ASSERT_EQ(0, client.wait(120000)) << read_file(home() + "/client.err");
    const std::vector<std::string> said = lines_of(client.output());
    ASSERT_EQ(5u, said.size()) << client.output();
    EXPECT_EQ("modelclient: demo/project/p/1", said[0]);
    EXPECT_EQ("modelclient: demo/file/lonely/1", said[1]);
    EXPECT_EQ("modelclient: demo/file/f/1", said[2]);
    EXPECT_EQ(0u, said[3].find("modelclient: refused: ")) << said[3];
    EXPECT_EQ("modelclient: demo/model/base/2", said[4]);
    const char* name = dbs_read_dbname(repo_.c_str());
    ASSERT_NE(nullptr, name);
    ASSERT_EQ(1, dbu_open(name, 0)) << name << ": " << sqlc::status().message;
    const int32_t lonely = value("select id from compver where cvtype = 'file' and name = 'lonely'");
    ASSERT_GT(lonely, 100);
    EXPECT_EQ(0, value("select count(*) from bsite where is_bsite_of = " + std::to_string(lonely)));
    EXPECT_EQ(0, value("select count(*) from bind where has_parent = " + std::to_string(lonely)));
    // The new model version is a model project of the model's own model type.
    EXPECT_EQ(1, value("select count(*) from compver where cvtype = 'model' and name = 'base' and version = '2' and "
                       "is_model = 1 and is_asm = 1 and has_cvtype = (select has_cvtype from compver where id = 100)"));
}

// Twenty clients at once, each making 50 rounds of four calls (an object version made with its
// attributes, read back, two queries): every call answered as expected; the repository then holds
// exactly the versions made, with their attribute values; and the engine's resident memory grows by
// at most 10 MiB over the 4,000 calls after the first 100. It grows some 4.5 MiB (the 1,000 new
// object versions in the caches and the file's pages, and the sanitizer's quarantine filling), so
// that a leak of 2 KiB a call (7.8 MiB in all) shows, and one of 4 KiB a call (15.6 MiB) clearly.
// The calls go through the one engine in turn, so their number sets the test's time: on two busy
// cores each costs several milliseconds.
TEST_P(RepoEngine, TwentyClientsAtOnce) {
    constexpr int kClients = 20;
    constexpr int kRounds = 50;
    constexpr int kWarmRounds = 25;
    constexpr long kGrowthKib = 10 * 1024;
    SlowTestWatch watch("TwentyClientsAtOnce/" + backend());
    watch.step("the engine and " + std::to_string(4 * kWarmRounds) + " calls to warm it");
    // Under the address sanitizer freed blocks wait in a quarantine of up to 256 MB; the engine's
    // is kept small so that what it holds is what it uses.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string before = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (before + (before.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
    auto engine = start_engine();
    if (asan != nullptr) {
        setenv("ASAN_OPTIONS", before.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    ASSERT_FALSE(address_.empty()) << read_file(home() + "/engine.err") << engine->output();
    {
        Engine warm(lib_, "loadclient", "main", {address_, user(), "w", std::to_string(kWarmRounds)}, home() + "/warm.err");
        ASSERT_EQ(0, warm.wait(120000)) << read_file(home() + "/warm.err");
        ASSERT_EQ("loadclient: 100 of 100\n", warm.output()) << engine->output();
    }
    const long first = engine->rss_kib();
    ASSERT_GT(first, 0);
    watch.step("twenty clients");
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Engine>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<Engine>(
            lib_, "loadclient", "main", std::vector<std::string>{address_, user(), "c" + std::to_string(i), std::to_string(kRounds)},
            home() + "/client" + std::to_string(i) + ".err"));
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0, clients[i]->wait(300000)) << read_file(home() + "/client" + std::to_string(i) + ".err");
        EXPECT_EQ("loadclient: " + std::to_string(4 * kRounds) + " of " + std::to_string(4 * kRounds) + "\n",
                  clients[i]->output());
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long after = engine->rss_kib();
    std::printf("%d calls in %.1f s; engine resident memory: %ld KiB after the first 100 calls, %ld KiB after\n",
                kClients * kRounds * 4, secs, first, after);
    EXPECT_LE(after - first, kGrowthKib) << "first " << first << " KiB, after " << after << " KiB";
    EXPECT_TRUE(engine->alive());

    watch.step("what the repository holds");
    // What the repository holds, read beside the running engine: every version made (the warm-up's
    // and the clients'), nothing else made, and each one's two attributes with the values sent.
    std::map<std::string, std::pair<std::string, int32_t>> want;  // name -> label, weight
    for (int r = 0; r < kWarmRounds; ++r) want["w_" + std::to_string(r)] = {"label w_" + std::to_string(r), r};
    for (int i = 0; i < kClients; ++i)
        for (int r = 0; r < kRounds; ++r) {
            const std::string name = "c" + std::to_string(i) + "_" + std::to_string(r);
            want[name] = {"label " + name, r};
        }
    const char* name = dbs_read_dbname(repo_.c_str());
    ASSERT_NE(nullptr, name);
    ASSERT_EQ(1, dbu_open(name, 0)) << name << ": " << sqlc::status().message;
    EXPECT_EQ(static_cast<int32_t>(want.size()), value("select count(*) from compver where id >= 10001"));
    EXPECT_EQ(static_cast<int32_t>(want.size()),
              value("select count(*) from compver where subsystem = 'load' and cvtype = 'file' and version = '1'"));
    std::map<std::string, std::pair<std::string, int32_t>> got;
    int rows = 0;
    ASSERT_EQ(0, sqlc::prepare("load_q",
                               "select c.name, a.name, a.strval, a.intval from compver c, attrib a where a.is_attr_of "
                               "= c.id and c.subsystem = 'load' and a.name in ('label', 'weight')"))
        << sqlc::status().message;
    ASSERT_EQ(0, sqlc::declare("load_c", "load_q"));
    ASSERT_EQ(0, sqlc::open("load_c", nullptr)) << sqlc::status().message;
    char cv[160], attr[64], str[256];
    int32_t num = 0;
    int16_t str_ind = 0, num_ind = 0;
    sqlc::Desc out;
    out.cstr(cv, sizeof cv).cstr(attr, sizeof attr).cstr(str, sizeof str, &str_ind).long_(&num, &num_ind);
    int rc = 0;
    while ((rc = sqlc::fetch("load_c", out)) == 0) {
        ++rows;
        if (std::string(attr) == "label") {
            got[cv].first = str_ind < 0 ? "(null)" : str;
        } else {
            got[cv].second = num_ind < 0 ? -1 : num;
        }
    }
    EXPECT_EQ(sqlc::SQL_NOTFOUND, rc) << sqlc::status().message;
    sqlc::close("load_c");
    sqlc::free("load_q");
    EXPECT_EQ(static_cast<int>(2 * want.size()), rows);
    EXPECT_TRUE(want == got) << got.size() << " versions with attributes of " << want.size();
}

// Three requests come while an outside writer holds the write lock: A makes an object version in a
// transaction of its own and waits inside it (the event loop turned for 3 seconds), B comes while A
// waits and cancels its own work after a wait of 2 seconds, C comes while B waits and commits at
// once. None is served inside another's transaction: B and C are held until A has ended, C until B
// has, and then each is served whole. Every answer tells the truth of the rows: A's and C's exist,
// B's does not; and the engine holds no lock once they are over.
TEST_P(RepoEngine, RequestsThatComeWhileOneWaitsInsideItsTransactionAreServedAfterIt) {
    SlowTestWatch watch("RequestsThatComeWhileOneWaitsInsideItsTransactionAreServedAfterIt/" + backend());
    watch.step("the engine");
    auto engine = start_engine();
    ASSERT_FALSE(address_.empty()) << read_file(home() + "/engine.err") << engine->output();
    ASSERT_TRUE(open_repository());
    watch.step("the outside writer takes the lock; A, B and C come");
    ASSERT_LE(0, sqlc::begin_work()) << sqlc::status().message;
    const auto t0 = std::chrono::steady_clock::now();
    auto a = ask("make", {"a", "commit", "3"}, "a");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto b = ask("make", {"b", "cancel", "2"}, "b");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto c = ask("make", {"c", "commit", "0"}, "c");
    std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
    ASSERT_LE(0, sqlc::commit_work()) << sqlc::status().message;
    watch.step("the answers");
    const std::string said_a = answer(*a, "a");
    const std::string said_b = answer(*b, "b");
    const std::string said_c = answer(*c, "c");
    watch.step("the rows");
    // Each answer against the rows: a refused one is answered as a failure.
    for (const auto& [who, said] : {std::pair{"a", said_a}, {"b", said_b}, {"c", said_c}}) {
        SCOPED_TRACE(std::string(who) + " said " + said);
        const int32_t id = id_in(said);
        if (said.rfind("ok ", 0) == 0) {
            EXPECT_EQ(1, value("select count(*) from compver where id = " + std::to_string(id) + " and name = '" + who +
                               "'"));
        } else {
            EXPECT_EQ(0, made(who));
        }
    }
    EXPECT_EQ(0u, said_a.rfind("ok ", 0)) << said_a;
    EXPECT_EQ(0u, said_b.rfind("cancelled ", 0)) << said_b;
    EXPECT_EQ(0u, said_c.rfind("ok ", 0)) << said_c << read_file(home() + "/engine.err");
    // No lock stays with the engine.
    EXPECT_LE(0, sqlc::begin_work()) << sqlc::status().message;
    sqlc::rollback_work();
    EXPECT_TRUE(engine->alive());
}

// A served request that aborts with its own transaction open leaves none behind: its work is
// cancelled (a line in the engine's log says so), its answer is a failure, the engine keeps no
// lock, and the next request's transaction begins and commits.
TEST_P(RepoEngine, AnAbortedRequestLeavesNoTransactionBehind) {
    auto engine = start_engine();
    ASSERT_FALSE(address_.empty()) << read_file(home() + "/engine.err") << engine->output();
    EXPECT_EQ("failed", call("abort", {"x"}, "x"));
    setenv("VRKDB_LOCK_WAIT", "2", 1);
    testhooks::env_reset();
    ASSERT_TRUE(open_repository());
    EXPECT_LE(0, sqlc::begin_work()) << "the engine keeps the lock: " << sqlc::status().message;
    sqlc::rollback_work();
    unsetenv("VRKDB_LOCK_WAIT");
    testhooks::env_reset();
    const std::string said = call("make", {"y", "commit", "0"}, "y");
    EXPECT_EQ(0u, said.rfind("ok ", 0)) << said << read_file(home() + "/engine.err");
    EXPECT_EQ(0, made("x"));
    EXPECT_EQ(1, made("y"));
    EXPECT_NE(std::string::npos,
              read_file(home() + "/engine.err").find("A request that failed left its transaction open (1 level): cancelled"))
        << read_file(home() + "/engine.err");
    EXPECT_TRUE(engine->alive());
}

// A transaction that a client keeps open across its calls still works: it begins in one call, an
// object version is made in the next (which waits inside it), a call that fails without a level of
// its own leaves it alone, and a fourth commits it.
TEST_P(RepoEngine, ATransactionAClientKeepsOpenAcrossItsCallsStillWorks) {
    auto engine = start_engine();
    ASSERT_FALSE(address_.empty()) << read_file(home() + "/engine.err") << engine->output();
    EXPECT_EQ("1", call("open", {}, "open"));
    const std::string said = call("create_in", {"k", "1"}, "create");
    EXPECT_EQ(0u, said.rfind("ok ", 0)) << said << read_file(home() + "/engine.err");
    EXPECT_EQ("failed", call("fail", {}, "fail"));
    EXPECT_EQ("committed", call("commit", {"1"}, "commit")) << read_file(home() + "/engine.err");
    ASSERT_TRUE(open_repository());
    EXPECT_EQ(1, value("select count(*) from compver where name = 'k' and id = " + std::to_string(id_in(said))));
    EXPECT_EQ(std::string::npos, read_file(home() + "/engine.err").find("A request that failed"));
}

// A served function that calls back into its own engine from inside a transaction (through another
// engine, which calls it back) is not served inside that transaction: the call back is held until
// the function has ended, so it waits for its time-out (2 seconds here) and gets no answer; then the
// engine serves as before.
TEST_P(RepoEngine, ACallBackIntoItsOwnEngineInsideATransactionWaitsForItsTimeOut) {
    auto engine = start_engine();
    ASSERT_FALSE(address_.empty()) << read_file(home() + "/engine.err") << engine->output();
    Engine relay(lib_, "txwork", "relay", {"0"}, home() + "/relay.err");
    const std::string relay_address = relay.address();
    ASSERT_FALSE(relay_address.empty()) << read_file(home() + "/relay.err") << relay.output();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ("back: timed out", call("callback", {relay_address, address_}, "callback"));
    // (The wait counts whole seconds of the clock: a time-out of 2 ends after more than one.)
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ("pong", call("ping", {}, "ping"));
}

INSTANTIATE_TEST_SUITE_P(Backends, RepoEngine, ::testing::Values(std::string("sqlite")),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// -------------------------------------------------------------------------------------------------
// The demo's engine on every backend

class RepoEngineAnyBackend : public RepoEngine {
protected:
    void SetUp() override {
        RepoEngine::SetUp();
        if (HasFatalFailure() || backend() == "sqlite") return;
        // On a server the engines sign in as the administrator whose account the router holds: this
        // user, a role of the run's cluster (which goes with it). When the cluster's own superuser
        // is this user, the router is given its password instead.
        if (sqlc::env_value("WIN32USER") == user()) {
            const std::string post = std::string(VRK_BIN_DIR) + "/postadmin " + user() + " '" +
                                     sqlc::env_value("WIN32PASS") + "' 2>" + home() + "/post.err";
            ASSERT_EQ(0, std::system(post.c_str())) << read_file(home() + "/post.err");
            return;
        }
        const char* name = dbs_read_dbname(repo_.c_str());
        ASSERT_NE(nullptr, name);
        ASSERT_EQ(1, dbu_open(name, 0)) << sqlc::status().message;
        // (The password the load tests and the README's walk give this role, so that suites running
        // at once agree on it.)
        const std::string role = user() + " login superuser password 'walk'";
        ASSERT_EQ("", make_server_role(role));
        ASSERT_EQ(1, dbu_close());
    }
    // The engine k on the port given ("0": any free one); its address, "" when it never listened.
    std::string start_engine_on(std::vector<std::unique_ptr<Engine>>& engines, size_t k, const std::string& port) {
        if (engines.size() <= k) engines.resize(k + 1);
        engines[k] = std::make_unique<Engine>(lib_, "repo_engine", "main", std::vector<std::string>{port},
                                              home() + "/engine" + std::to_string(k) + ".err",
                                              std::vector<std::string>{"-d", repo_});
        return engines[k]->address(60000);
    }
};


class RepoEngineLoad : public RepoEngineAnyBackend {};
class RepoEngineLocks : public RepoEngineAnyBackend {
protected:
    // A session of PostgreSQL's own client (psql) on the repository's database, kept open while it
    // lives: it says what the engine's dialect does not (a lock that stops readers). Its output goes
    // to home()/psql.out.
    class Psql {
    public:
        Psql(const std::string& database, const std::string& out) : out_(out) {
            // A psql that ended early must not end the test with its pipe.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, &pipe_signal_);
            setenv("PGPASSWORD", sqlc::env_value("WIN32PASS").c_str(), 1);
            const std::string cmd = "psql -X -q -At -v ON_ERROR_STOP=1 -h '" + sqlc::env_value("WIN32HOST") +
                                    "' -p " + sqlc::env_value("WIN32SERVICE") + " -U '" +
                                    sqlc::env_value("WIN32USER") + "' -d '" + database + "' >'" + out + "' 2>&1";
            pipe_ = popen(cmd.c_str(), "w");
            unsetenv("PGPASSWORD");
        }
        ~Psql() {
            if (pipe_ != nullptr) {
                std::fputs("rollback;\n\\q\n", pipe_);
                pclose(pipe_);
            }
            sigaction(SIGPIPE, &pipe_signal_, nullptr);
        }
        Psql(const Psql&) = delete;
        Psql& operator=(const Psql&) = delete;
        // Runs the statements, then waits (up to a minute) until they are done: false when they
        // failed or never ended.
        bool run(const std::string& statements) {
            if (pipe_ == nullptr) return false;
            const std::string mark = "done " + std::to_string(++runs_);
            std::fputs((statements + "\nselect '" + mark + "';\n").c_str(), pipe_);
            std::fflush(pipe_);
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (std::chrono::steady_clock::now() < until) {
                const std::string said = read_file(out_);
                if (said.find(mark) != std::string::npos) return true;
                if (said.find("ERROR") != std::string::npos || said.find("FATAL") != std::string::npos) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return false;
        }

    private:
        std::string out_;
        FILE* pipe_ = nullptr;
        int runs_ = 0;
        struct sigaction pipe_signal_ {};
    };
};

// A lock held elsewhere on what the demo's bind reads or writes, while a client calls the bind at a
// new tag: the bind's wait for it runs out (VRKDB_LOCK_WAIT, 1 second) inside the bind's own
// transaction, and the bind fails (its answer a failure or the demo's refusal) and leaves nothing
// behind. Once the lock is gone a second bind at that tag succeeds, its site and binding are in the
// repository, and the engine holds no lock afterwards. The lock is held until the first bind has
// been answered, so that the bind meets it however long the client takes to start.
TEST_P(RepoEngineLocks, ALockTimeOutInsideTheDemosBindIsFollowedByAnotherBind) {
    struct Hold {
        const char* backend;
        const char* what;
        std::string statement;  // run in the holder's transaction ("": the transaction alone)
        bool native;            // said through the server's own client, not the engine's dialect
    };
    SlowTestWatch watch("RepoEngineLocks/" + backend());
    watch.step("the engine, the shared project and directory");
    setenv("VRKDB_LOCK_WAIT", "1", 1);
    auto engine = start_engine();
    unsetenv("VRKDB_LOCK_WAIT");
    ASSERT_FALSE(address_.empty()) << read_file(home() + "/engine.err") << engine->output();
    {
        Engine setup(lib_, "loadtxclient", "main", {address_, address_, address_, "setup", "0"}, home() + "/setup.err");
        ASSERT_EQ(0, setup.wait(120000)) << read_file(home() + "/setup.err");
        ASSERT_EQ("loadtx|setup|demo/dir/shared/1|root|bound\n", setup.output()) << engine->output();
    }
    ASSERT_TRUE(open_repository());
    const std::string D = std::to_string(value("select id from compver where cvtype = 'dir' and name = 'shared'"));
    const std::string P = std::to_string(value("select id from compver where cvtype = 'project' and name = 'load'"));
    const Hold holds[] = {
        // (A transaction takes SQLite's write lock at its start.)
        {"sqlite", "the write lock", "", false},
        {"postgresql", "the binding sites locked against reads", "lock table bsite in access exclusive mode;", true},
        {"postgresql", "the binding sites locked against writes", "lock table bsite in exclusive mode", false},
        {"postgresql", "the parent's row locked", "update compver set status = status where id = " + D, false},
    };
    std::string database = read_file(repo_ + "/db/orvandeldb");
    database = database.substr(0, database.find('@'));
    int n = 0;
    for (const Hold& hold : holds) {
        if (backend() != hold.backend) continue;
        SCOPED_TRACE(hold.what);
        watch.step(hold.what);
        const std::string k = std::to_string(n++);
        const std::string file = "f" + k, tag = "t" + k, cv = "demo/file/" + file + "/1";
        ASSERT_EQ(cv, call_as_developer("repo_engine", "create", {"demo", "file", file, "1"}, "create" + k));
        std::unique_ptr<Psql> native;
        if (hold.native) {
            native = std::make_unique<Psql>(database, home() + "/psql.out");
            ASSERT_TRUE(native->run("begin;\n" + hold.statement)) << read_file(home() + "/psql.out");
        } else {
            ASSERT_LE(0, sqlc::begin_work()) << sqlc::status().message;
            if (!hold.statement.empty()) exec(hold.statement);
        }
        const std::vector<std::string> bind{"demo/project/load/1", "demo/dir/shared/1", tag, cv};
        auto first = ask_as_developer("repo_engine", "bind", bind, "first" + k);
        const std::string said = answer(*first, "first" + k, "callclient: ");
        if (native) {
            native.reset();
        } else {
            ASSERT_LE(0, sqlc::rollback_work()) << sqlc::status().message;
        }
        watch.step("the first bind: " + said);
        EXPECT_TRUE(said == "failed" || said.rfind("refused: ", 0) == 0) << said;
        const std::string site = "select id from bsite where is_bsite_of = " + D + " and tag = '" + tag + "'";
        EXPECT_EQ(0, value("select count(*) from bsite where is_bsite_of = " + D + " and tag = '" + tag + "'"));

        EXPECT_EQ("bound", call_as_developer("repo_engine", "bind", bind, "second" + k))
            << read_file(home() + "/engine.err") << engine->output();
        EXPECT_EQ(1, value("select count(*) from bsite where is_bsite_of = " + D + " and tag = '" + tag + "'"));
        EXPECT_EQ(1, value("select count(*) from bind where has_asm = " + P + " and has_bound_bs in (" + site +
                           ") and has_child = (select id from compver where name = '" + file + "')"));
    }
    ASSERT_GT(n, 0) << "no lock to hold on " << backend();
    watch.step("no lock stays with the engine");
    setenv("VRKDB_LOCK_WAIT", "2", 1);
    testhooks::env_reset();
    EXPECT_LE(0, sqlc::begin_work()) << sqlc::status().message;
    EXPECT_LE(0, sqlc::exec_immediate("update bsite set tag = tag where is_bsite_of = " + D))
        << "the engine keeps a lock: " << sqlc::status().message;
    sqlc::rollback_work();
    unsetenv("VRKDB_LOCK_WAIT");
    testhooks::env_reset();
    EXPECT_TRUE(engine->alive());
}

INSTANTIATE_DB_TESTS(RepoEngineLocks);

// What the clients were told, by object version.
struct Told {
    std::string how, made;                                // make: commit or cancel, the answer
    std::string value, put;                               // put: the value, the answer
    std::vector<std::pair<std::string, std::string>> moves;  // status, answer
    bool done = false;                                    // the round's last step was printed
};

// Three engines on one repository serve nine clients for a bounded time (longer on a loaded machine,
// until more than a hundred writes were acknowledged) while, every few seconds,
// one of them is killed (kill -9) and started again on its port. The clients' steps are served
// functions that begin, commit and cancel their own transactions around the demo's steps (creates,
// an attribute write, status moves), and the demo's bind at tags of one directory that the clients
// reach at about the same time. Afterwards every answer a client was given is held against the
// rows: no acknowledged write lost, no cancelled one kept, no move accepted that the status forbade,
// every engine still taking transactions, every owner's binding sites one list, no tag's site made
// twice by the demo's bind.
TEST_P(RepoEngineLoad, ThreeEnginesKilledAndRestartedUnderNineClients) {
    constexpr size_t kEngines = 3;
    constexpr int kClients = 9;
    constexpr int kLoadSeconds = 75;
    constexpr int kKillEvery = 6;
    constexpr int kMinWrites = 100;
    constexpr int kLoadLimitSeconds = 600;
    SlowTestWatch watch("RepoEngineLoad/" + backend());
    watch.step("three engines");
    std::vector<std::unique_ptr<Engine>> engines;
    std::vector<std::string> addrs, ports;
    for (size_t k = 0; k < kEngines; ++k) {
        addrs.push_back(start_engine_on(engines, k, "0"));
        ASSERT_FALSE(addrs[k].empty()) << read_file(home() + "/engine" + std::to_string(k) + ".err")
                                       << engines[k]->output();
        const size_t a = addrs[k].find(':'), b = addrs[k].find(':', a + 1);
        ports.push_back(addrs[k].substr(a + 1, b - a - 1));
    }
    watch.step("the shared project and directory");
    {
        Engine setup(lib_, "loadtxclient", "main", {addrs[0], addrs[1], addrs[2], "setup", "0"}, home() + "/setup.err");
        ASSERT_EQ(0, setup.wait(120000)) << read_file(home() + "/setup.err");
        ASSERT_EQ("loadtx|setup|demo/dir/shared/1|root|bound\n", setup.output()) << engines[0]->output();
    }

    watch.step("nine clients for " + std::to_string(kLoadSeconds) + " s, an engine killed and restarted every " +
               std::to_string(kKillEvery) + " s");
    std::vector<std::unique_ptr<Engine>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<Engine>(
            lib_, "loadtxclient", "main", std::vector<std::string>{addrs[0], addrs[1], addrs[2], std::to_string(i), "100000"},
            home() + "/client" + std::to_string(i) + ".err"));
    // The writes the clients have printed as acknowledged so far.
    auto acknowledged = [&clients] {
        int n = 0;
        for (auto& client : clients) {
            for (const std::string& line : lines_of(client->output())) {
                std::vector<std::string> f;
                std::istringstream in(line);
                for (std::string part; std::getline(in, part, '|');) f.push_back(part);
                if (f.size() != 5 || f[0] != "loadtx") continue;
                if (((f[1] == "make" || f[1] == "put") && f[4] == "ok") || (f[1] == "move" && f[4] == "moved") ||
                    (f[1] == "bind" && f[4] == "bound"))
                    ++n;
            }
        }
        return n;
    };
    const auto began = std::chrono::steady_clock::now();
    auto until = began + std::chrono::seconds(kLoadSeconds);
    int kills = 0;
    for (;;) {
        while (std::chrono::steady_clock::now() + std::chrono::seconds(kKillEvery) < until) {
            std::this_thread::sleep_for(std::chrono::seconds(kKillEvery));
            const size_t k = static_cast<size_t>(kills++) % kEngines;
            engines[k]->kill();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const std::string again = start_engine_on(engines, k, ports[k]);
            ASSERT_EQ(addrs[k], again) << read_file(home() + "/engine" + std::to_string(k) + ".err") << engines[k]->output();
            watch.step("engine " + std::to_string(k) + " killed and restarted (" + std::to_string(kills) + ")");
        }
        std::this_thread::sleep_for(until - std::chrono::steady_clock::now());
        // A loaded machine does less in the time: the load goes on, kills and all, until the clients
        // have had enough writes acknowledged to judge, up to a bound that only a stall reaches.
        const int so_far = acknowledged();
        if (so_far > kMinWrites || std::chrono::steady_clock::now() - began >= std::chrono::seconds(kLoadLimitSeconds))
            break;
        watch.step(std::to_string(so_far) + " writes acknowledged so far: the load goes on");
        until += std::chrono::seconds(5 * kKillEvery);
    }
    std::map<std::string, Told> told;
    std::map<std::string, std::vector<std::string>> bound;  // tag -> objects whose bind was answered "bound"
    int calls = 0, answered = 0, writes = 0;
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(clients[i]->alive()) << "client " << i << " ended early: "
                                         << read_file(home() + "/client" + std::to_string(i) + ".err");
        clients[i]->kill();
        for (const std::string& line : lines_of(clients[i]->output())) {
            std::vector<std::string> f;
            std::istringstream in(line);
            for (std::string part; std::getline(in, part, '|');) f.push_back(part);
            if (f.size() == 4) f.emplace_back();  // no answer
            if (f.size() != 5 || f[0] != "loadtx" || f[1] == "end") continue;
            ++calls;
            const std::string& answer = f[4];
            if (!answer.empty()) ++answered;
            Told& t = told[f[2]];
            if (f[1] == "make") {
                t.how = f[3];
                t.made = answer;
                if (answer == "ok") ++writes;
            } else if (f[1] == "put") {
                t.value = f[3];
                t.put = answer;
                if (answer == "ok") ++writes;
            } else if (f[1] == "move") {
                t.moves.emplace_back(f[3], answer);
                if (answer == "moved") ++writes;
            } else if (f[1] == "bind") {
                t.done = true;
                if (answer == "bound") {
                    bound[f[3]].push_back(f[2]);
                    ++writes;
                }
            }
        }
    }

    watch.step("every engine takes a transaction");
    for (size_t k = 0; k < kEngines; ++k) {
        SCOPED_TRACE(k);
        const std::string id = std::to_string(100 + k);
        Engine probe(lib_, "loadtxclient", "main", {addrs[k], addrs[k], addrs[k], id, "1"},
                     home() + "/probe" + std::to_string(k) + ".err");
        ASSERT_EQ(0, probe.wait(120000)) << read_file(home() + "/probe" + std::to_string(k) + ".err");
        const std::vector<std::string> said = lines_of(probe.output());
        ASSERT_FALSE(said.empty());
        EXPECT_EQ("loadtx|make|demo/file/c" + id + "_0/1|commit|ok", said[0])
            << probe.output() << read_file(home() + "/engine" + std::to_string(k) + ".err");
    }
    for (auto& e : engines) e->kill();

    watch.step("the answers against the rows");
    const char* name = dbs_read_dbname(repo_.c_str());
    ASSERT_NE(nullptr, name);
    ASSERT_EQ(1, dbu_open(name, 0)) << name << ": " << sqlc::status().message;
    auto text = [&](const std::string& query) {
        char buf[256] = "";
        int16_t ind = 0;
        sqlc::Desc out;
        out.cstr(buf, sizeof buf, &ind);
        const int rc = sqlc::select_static(query, nullptr, out);
        return rc == 0 && ind >= 0 ? std::string(buf) : std::string("(none)");
    };
    const std::map<std::string, std::string> codes = {
        {"new", "225"}, {"working", "111"}, {"integrate", "77"}, {"released", "93"}};
    int lost = 0, kept = 0, forbidden = 0, wrong = 0;
    for (const auto& [cv, t] : told) {
        const std::string nm = cv.substr(10, cv.size() - 12);  // demo/file/NAME/1
        const std::string row = "from compver where subsystem = 'demo' and cvtype = 'file' and name = '" + nm + "'";
        const int32_t id = value("select id " + row);
        if (t.made == "ok" && id <= 0) {
            ++lost;
            ADD_FAILURE() << cv << ": made (acknowledged), no row";
        }
        if (t.made == "cancelled" && id > 0) {
            ++kept;
            ADD_FAILURE() << cv << ": cancelled (acknowledged), the row is there";
        }
        if (id <= 0) continue;
        const std::string label =
            text("select strval from attrib where name = 'label' and is_attr_of = " + std::to_string(id));
        // No answer (or no line: the client ended during the call): either.
        const bool label_ok = t.put == "ok" ? label == t.value : t.put.empty() ? label == nm || label == "v" + nm
                                                                               : label == nm;
        if (!label_ok) {
            ++(t.put == "ok" ? lost : wrong);
            ADD_FAILURE() << cv << ": label " << label << " after put " << t.value << " answered '" << t.put << "'";
        }
        // (A client ended in the middle of a round may have been answered a move it did not print.)
        // Released is reached from integrate only, but new (225) may move anywhere: a move to
        // released is forbidden when the status it left is known to be working. A move answered
        // "moved" was committed; one without an answer leaves the status unknown (it may have been
        // committed before its engine was killed) until a later move is answered "moved".
        std::string status = "new";
        bool known = true;
        bool sure = t.done;
        for (const auto& [to, answer] : t.moves) {
            if (to == "released" && answer == "moved" && known && status == "working") {
                ++forbidden;
                std::string all;
                for (const auto& [s2, a2] : t.moves) all += " " + s2 + ": '" + a2 + "';";
                ADD_FAILURE() << cv << ": moved from " << status << " to released (the moves:" << all << ")";
            }
            if (answer == "moved") {
                status = to;
                known = true;
            }
            if (answer.empty()) known = sure = false;
        }
        const std::string stored = text("select status " + row);
        if (sure && stored != codes.at(status)) {
            ++lost;
            ADD_FAILURE() << cv << ": status " << stored << ", the answers made it " << status;
        }
    }
    // Each tag where a bind was acknowledged has its one site in the directory, with a child bound.
    const int32_t dir = value("select id from compver where cvtype = 'dir' and name = 'shared'");
    const int32_t project = value("select id from compver where cvtype = 'project' and name = 'load'");
    ASSERT_GT(dir, 0);
    ASSERT_GT(project, 0);
    for (const auto& [tag, objects] : bound) {
        const std::string site = "select id from bsite where is_bsite_of = " + std::to_string(dir) + " and tag = '" +
                                 tag + "'";
        EXPECT_EQ(1, value("select count(*) from bsite where is_bsite_of = " + std::to_string(dir) + " and tag = '" +
                           tag + "'"))
            << tag;
        EXPECT_EQ(1, value("select count(*) from bind where has_asm = " + std::to_string(project) +
                           " and has_bound_bs in (" + site + ")"))
            << tag;
    }
    const std::string D = std::to_string(dir);
    const int twice = value("select count(*) from (select tag from bsite where is_bsite_of = " + D +
                            " group by tag having count(*) > 1) x");
    if (twice != 0) {
        // Which: owner, tag, the sites and what is bound at them.
        ASSERT_EQ(0, sqlc::prepare("twice_q", "select b.is_bsite_of, b.tag, b.id, b.has_next_bs, (select count(*) "
                                              "from bind where has_bound_bs = b.id) from bsite b where exists (select "
                                              "1 from bsite o where o.is_bsite_of = b.is_bsite_of and o.tag = b.tag "
                                              "and o.id != b.id) and b.is_bsite_of = " + D + " order by b.id"));
        ASSERT_EQ(0, sqlc::declare("twice_c", "twice_q"));
        ASSERT_EQ(0, sqlc::open("twice_c", nullptr)) << sqlc::status().message;
        int32_t owner = 0, site = 0, next = 0, binds = 0;
        char tag[64];
        sqlc::Desc out;
        out.long_(&owner).cstr(tag, sizeof tag).long_(&site).long_(&next).long_(&binds);
        while (sqlc::fetch("twice_c", out) == 0)
            std::printf("site made twice: owner %d, tag %s, site %d, next %d, %d bound\n", owner, tag, site, next, binds);
        sqlc::close("twice_c");
        sqlc::free("twice_q");
    }
    const int two_ends = value("select count(*) from (select is_bsite_of from bsite where has_next_bs < 0 group by "
                               "is_bsite_of having count(*) > 1) x");
    const int two_heads = value("select count(*) from (select b.is_bsite_of from bsite b where not exists (select 1 "
                                "from bsite p where p.has_next_bs = b.id) group by b.is_bsite_of having count(*) > 1) x");
    std::printf("%d calls (%d answered, %d acknowledged writes) on %zu engines, %d kills; %zu tags bound at; lost %d, "
                "cancelled but kept %d, forbidden moves accepted %d, other wrong %d, sites made twice %d, lists with "
                "two ends %d, with two heads %d\n",
                calls, answered, writes, kEngines, kills, bound.size(), lost, kept, forbidden, wrong, twice, two_ends,
                two_heads);
    EXPECT_EQ(0, twice);
    EXPECT_EQ(0, two_ends);
    EXPECT_EQ(0, two_heads);
    EXPECT_GT(writes, kMinWrites) << "the load did little";
    EXPECT_FALSE(bound.empty());
}

INSTANTIATE_DB_TESTS(RepoEngineLoad);

}  // namespace repoengine_test
