// A fresh temporary repository for the database tests, made through the SQL client layer, on
// every backend the run can reach.
//
// DbTest is a parameterised fixture whose parameter is a backend name; INSTANTIATE_DB_TESTS(Suite)
// runs a suite on db_test_backends(): "sqlite" always, and each backend named in the environment
// variable VRK_TEST_DB_BACKENDS (comma-separated) that this build registers. Entries of the
// environment named VRK_TEST_SQLC_<NAME> are given to the client as NAME=value, so that a server
// backend finds its host and account: for "postgresql" WIN32HOST (a host, or the directory of the
// server's Unix socket), WIN32SERVICE (the port), WIN32USER and WIN32PASS (a role that may create
// databases). "./build.sh test" and "./build.sh with-pg COMMAND" start a throwaway server and set
// all of them.
//
// SetUp resets the client, the layer's hooks and the utility state, makes a temporary directory
// as ORVANDELDIR with the server "test", creates a database of a unique name on it and opens it on
// the utility connection (dbu_open); unless a suite's schema() answers false it then creates the
// repository's tables and indexes and stores the version "1.0". TearDown closes the database,
// drops it and removes the directory. Nothing else of the machine is touched.
//
// The server connection counts as prepared (the environment above stands), so the engine's opens
// (dbu_open, dbs_open) reach the suite's server without an administrator's record or registry.
//
// make_base_repository makes a repository the way the engine makes one: Orvdbut_load runs the loader
// (tools/vrkdb_load_orv, through the unpacker tools/vrk_unzip when compressed) on the base unload
// file into a new database of the run and creates its indexes. It works in an installation home
// below the directory (bin/dbutil, bin/util, the registry file, the engine's command interpreter)
// and gives the loader the suite's connection environment; for a server backend the registry holds
// the server's entry that chooses it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/sql/sqlc_backend.h"
#include "platform/msgprint.h"

std::vector<std::string> db_test_backends();

class DbTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override;
    // The backend the test runs on: the parameter up to its first "_" (a suite may add a variant
    // after it, as the object model's "sqlite_realreader").
    std::string backend() const;
    void TearDown() override;
    // Whether SetUp creates the repository's schema.
    virtual bool schema() const { return true; }

    const std::string& dbname() const { return dbname_; }  // "<name>@test"
    const std::string& dir() const { return dir_; }        // ORVANDELDIR (a host path)

    // Runs a text through the client and expects success.
    void exec(const std::string& text);
    // The single integer of a query's first row (-1 for none or NULL); expects success.
    int32_t value(const std::string& query);
    // The client's connection environment, for a second connection of this process (another
    // engine, to the backends' own open).
    sqlc::Env client_env() const;
    // Makes another database of the run (closed); its name.
    std::string make_database(const std::string& stem);
    // A repository loaded from the base unload file (or its gzip form) as "<unique stem>@test": its
    // database directory D (a POSIX path; D/db/orvandeldb names the database). The suite's own
    // database is closed by it; nothing is open afterwards. Rows in `extra` (unload-file lines, a
    // table header first) are loaded after the base file's.
    std::string make_base_repository(const std::string& stem, bool compressed = false,
                                     const std::string& extra = std::string());
    // The installation home of the load (made on first use), a POSIX path. The administrator's
    // record then answers this user, no domain, password "pw".
    const std::string& home();
    // Runs `work` in another engine: a forked process that leaves this one's connection alone, starts
    // with the client, the session and the utility state reset (the environment kept) and opens the
    // database by itself. Its answer (0 for success) is the exit status; -1 when it ended otherwise
    // or was still running after a minute.
    int in_other_engine(const std::function<int()>& work);
    // Makes the server role `spec` names ("name attributes...") or gives an existing one those
    // attributes, on the open connection; "" or the server's message. Test processes running at once
    // do it one after another: the server refuses a change of a role another session is changing.
    static std::string make_server_role(const std::string& spec);

private:
    std::string dir_;
    std::string dbname_;
    std::string home_;
    std::vector<std::string> made_;
    std::vector<std::string> env_set_;  // process environment entries to remove again
};

#define INSTANTIATE_DB_TESTS(suite)                                                                      \
    INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::ValuesIn(db_test_backends()),                    \
                             [](const ::testing::TestParamInfo<std::string>& info) { return info.param; })

// Records the message printer's output (type and text) while it lives.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    const std::vector<std::pair<int, std::string>>& messages() const;
    // Every text of the types given (all types when empty), joined.
    std::string text(std::vector<int> types = {}) const;
    void clear();
};
