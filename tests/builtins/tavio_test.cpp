// Tavio_print and the personal log it honours.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "builtins/tavio.h"
#include "host/hostpath.h"

namespace {

class TavioTest : public ::testing::Test {
protected:
    void SetUp() override { testhooks::tavio_reset(); }
    void TearDown() override { testhooks::tavio_reset(); }
};

TEST_F(TavioTest, PrintWritesTheTextAsIs) {
    const char* texts[] = {"", "hello", "two\nlines\n", "100% literal %s"};
    for (const char* t : texts) {
        testing::internal::CaptureStdout();
        Tavio_print(t);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), t);
    }
}

TEST_F(TavioTest, PersonalLogTakesStandardOutputAndError) {
    std::string tmpl = testing::TempDir() + "tavio_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string host_log = tmpl + "/personal.log";
    std::string win_log;
    ASSERT_EQ(host_to_windows(host_log.c_str(), win_log), 0) << host_log;

    Tavio_set_personal_logfile(win_log.c_str());
    EXPECT_EQ(tavio_log_stream(nullptr), nullptr);  // other streams pass through
    testing::internal::CaptureStdout();
    Tavio_print("first ");
    Tavio_print("second");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(tavio_log_stream(stderr), stderr);

    Tavio_set_personal_logfile("");  // closes it
    std::ifstream in(host_log);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "first second");
    EXPECT_EQ(tavio_log_stream(stdout), stdout);
}

TEST_F(TavioTest, UnopenableLogFallsBackToTheStream) {
    Tavio_set_personal_logfile("C:\\no such dir\\x\\y.log");
    testing::internal::CaptureStdout();
    Tavio_print("kept");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kept");
}

}  // namespace
