// Engines started through the daemon stand-in on loopback: a client run of the engine has the
// daemon start an engine with "-esd", the password travelling encrypted, and talks to the engine
// it gets; the engine's output lands in the client's engine log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/engine_harness.h"
#include "../support/esd_harness.h"
#include "../support/rfc_harness.h"
#include "support/build_paths.h"

namespace esdenginetest {

using enginetest::Engine;

class EsdEngines : public testing::Test {
protected:
    void SetUp() override {
        esdtest::install_helper(box_.home());
        testhooks::crypter_reset();
        // One key pair for both sides, in the installation's key file.
        ASSERT_EQ(1, crypter_make_keys());
        ASSERT_EQ(1, crypter_save_key_file((box_.home() + "/etc/vrkpks").c_str()));
        testhooks::crypter_reset();
        const std::string demo = std::string(VRK_SOURCE_DIR) + "/tools/demo/";
        lib_ = enginetest::make_library(box_.home(), "esddemo.a", {demo + "esd_engine.tv", demo + "esd_client.tv"});
        ASSERT_FALSE(lib_.empty());
        setenv("VRK_ENGLOG", log().c_str(), 1);
        setenv("VRK_ENG_TRACE", "demo", 1);
    }
    void TearDown() override {
        unsetenv("VRK_ENGLOG");
        unsetenv("VRK_ENG_TRACE");
    }
    std::string log() const { return box_.home() + "/engines.log"; }
    std::string err() const { return box_.home() + "/client.err"; }

    rfctest::Sandbox box_;
    std::string lib_;
};

TEST_F(EsdEngines, ClientStartsAnEngineThroughTheDaemonAndCallsIt) {
    const std::string record = box_.home() + "/record.txt";
    esdtest::Daemon daemon(box_.home(), {"--password", "s3cret", "--record", record});
    Engine client(lib_, "esd_client", "main", {daemon.address(), "s3cret", lib_}, err());
    EXPECT_EQ(0, client.wait()) << enginetest::read_text(err());
    EXPECT_EQ(
        "client: the start gives 0\n"
        "client: connected to the engine's address: 1\n"
        "client: add(2, 3) = 5\n"
        "client: done\n",
        client.output())
        << enginetest::read_text(err());
    EXPECT_EQ("", enginetest::read_text(err()));
    // What the daemon was told, the password decrypted on its side.
    EXPECT_EQ("first=-l " + lib_ + " esd_engine main\nlog=client.log\ndatabase=repo\nuser=alice\npassword=s3cret\n"
              "env=VRK_ENG_TRACE=demo\n",
              enginetest::read_text(record));
    // The engine's output, copied with carriage returns by the client's thread until the engine ended.
    std::string text;
    for (int i = 0; i < 500 && text.find("gone") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = enginetest::read_text(log());
    }
    EXPECT_EQ("engine: connected\r\nengine: add\r\nengine: lost\r\nengine: the client is gone\r\n", text);
}

TEST_F(EsdEngines, FailuresOfTheDaemonEndTheStart) {
    struct Case {
        std::vector<std::string> args;
        const char* status;  // the start's result as the client prints it
        const char* err;     // part of the client's standard error
    };
    const Case cases[] = {
        {{"--mode", "fail3", "--text", "no engines here"}, "1", "ESD unable to start engine."},
        {{"--mode", "fail9", "--text", "no such user"}, "1", "no such user"},
        {{"--password", "other"}, "1", "bad password"},
        {{"--mode", "close-early"}, "1", "Failed to read ESD sync message"},
    };
    for (const Case& c : cases) {
        esdtest::Daemon daemon(box_.home(), c.args);
        Engine client(lib_, "esd_client", "main", {daemon.address(), "s3cret", lib_}, err());
        const int status = client.wait();
        const std::string out = client.output();
        EXPECT_EQ(std::string("client: the start gives ") + c.status + "\n", out);
        // The client gives up: its reason, then the error stack (the daemon's text is its top) or the
        // lines of the start's own failures, on its standard error; status 2.
        EXPECT_EQ(2, status) << c.args[1];
        const std::string said = enginetest::read_text(err());
        EXPECT_NE(std::string::npos, said.find("client: the daemon at " + daemon.address() + " did not start the engine\n"))
            << c.args[1] << ": " << said;
        EXPECT_NE(std::string::npos, said.find(c.err)) << c.args[1] << ": " << said;
    }
    // A daemon that is not there: the start gives -1, and the client gives up.
    Engine client(lib_, "esd_client", "main", {"127.0.0.1:1:127.0.0.1", "s3cret", lib_}, err());
    EXPECT_EQ(2, client.wait());
    EXPECT_EQ("client: the start gives -1\n", client.output());
    EXPECT_EQ("client: cannot reach the daemon at 127.0.0.1:1:127.0.0.1\nconnect failed (111)\n",
              enginetest::read_text(err()));
}

}  // namespace esdenginetest
