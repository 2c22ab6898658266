// Single sign-on check against the helper stand-in: the switch that turns it off, the three
// messages, the verdict by exit code, a helper that never ends, no router address, no helper.
#include "rfc/sso.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../support/esd_harness.h"
#include "../support/rfc_harness.h"
#include "rfc/tavrfc.h"

namespace {

class SsoTest : public testing::Test {
protected:
    void SetUp() override {
        esdtest::install_helper(box_.home());
        testhooks::tavrfc_reset();
        testhooks::sso_set_limits(-1, -1);
        for (const char* n : {"VRK_NO_SSO", "VRKJAVA_FAULT", "VRKJAVA_SSO_ACCEPT"}) unsetenv(n);
        setenv("VRKJAVA_LOG", home("java.log").c_str(), 1);
        setenv("VRKJAVA_SSO_RECORD", home("sso.rec").c_str(), 1);
        setenv("VRKJAVA_SSO_ACCEPT", "good-ticket", 1);
    }
    void TearDown() override {
        testhooks::tavrfc_reset();
        testhooks::sso_set_limits(-1, -1);
        for (const char* n : {"VRK_NO_SSO", "VRKJAVA_FAULT", "VRKJAVA_SSO_ACCEPT", "VRKJAVA_LOG", "VRKJAVA_SSO_RECORD"})
            unsetenv(n);
    }
    std::string home(const std::string& rel) const { return box_.home() + "/" + rel; }
    // No child of the test is left, running or ended.
    static bool no_children() {
        int status = 0;
        return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
    }

    rfctest::Sandbox box_;
};

TEST_F(SsoTest, SwitchedOffStartsNothing) {
    box_.write_file("etc/_router.adr", "rhost:4711:127.0.0.1\n");
    setenv("VRK_NO_SSO", "1", 1);
    EXPECT_EQ(0, sso_check("good-ticket"));
    EXPECT_FALSE(std::filesystem::exists(home("java.log")));
}

TEST_F(SsoTest, VerdictIsTheHelpersExitCode) {
    box_.write_file("etc/_router.adr", "rhost:4711:127.0.0.1\n");
    struct Case {
        const char* text;
        int accepted;
    };
    const Case cases[] = {{"good-ticket", 1}, {"bad-ticket", 0}, {"", 0}};
    std::string expect;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.accepted, sso_check(c.text));
        expect += std::string("4711|") + c.text + "|300000\n";
    }
    EXPECT_EQ(expect, read_file(home("sso.rec")));
    // Started without a debug level: the class and "-c" follow the class path.
    EXPECT_EQ(read_file(home("java.log")), "com.morvanthe.cm.util.MacUtilities -c\n"
                                           "com.morvanthe.cm.util.MacUtilities -c\n"
                                           "com.morvanthe.cm.util.MacUtilities -c\n");
    EXPECT_TRUE(no_children());
}

TEST_F(SsoTest, HangingHelperIsKilledAndReaped) {
    box_.write_file("etc/_router.adr", "rhost:4711:127.0.0.1\n");
    setenv("VRKJAVA_FAULT", "hang", 1);
    // The longest wait is far beyond the bound: a helper left unkilled would be seen.
    testhooks::sso_set_limits(300, 60000);
    const timebound::Bound late = timebound::probe_spawn(3700);
    const auto start = timebound::clock::now();
    EXPECT_EQ(0, sso_check("good-ticket"));
    const long took = timebound::ms_since(start);
    EXPECT_GE(took, 300);
    EXPECT_LE(took, 300 + late.limit_ms) << "beyond the kill: " << late;
    EXPECT_TRUE(no_children());
}

TEST_F(SsoTest, NoRouterAddressSendsPortZero) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, sso_check("good-ticket"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Cannot open router address file"));
    EXPECT_EQ("0|good-ticket|300000\n", read_file(home("sso.rec")));
    // An address without a port gives 0 as well.
    box_.write_file("etc/_router.adr", "rhost");
    testhooks::tavrfc_reset();
    EXPECT_STREQ("0", sso_router_port_text());
}

TEST_F(SsoTest, MissingHelperOrOverlongText) {
    box_.write_file("etc/_router.adr", "rhost:4711:127.0.0.1\n");
    // Five length digits cannot say more than 99999: the text is refused, never sent cut.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, sso_check(std::string(100000, 'x').c_str()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Failed to write message length (0x"));
    EXPECT_TRUE(no_children());

    std::filesystem::remove_all(home("jre"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, sso_check("good-ticket"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Create javaw process failed (0x"));
}

}  // namespace
