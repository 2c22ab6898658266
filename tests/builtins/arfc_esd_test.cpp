// The rfc builtins of the daemon start and the credentials file, with the daemon stand-in and the
// helper stand-in.
#include <gtest/gtest.h>

#include <string>

#include "../support/esd_harness.h"
#include "../support/rfc_harness.h"
#include "builtins/arfc.h"
#include "rfc/crypter.h"

namespace arfcesdtest {

TEST(ArfcEsd, FailedStartFreesTheCallbackBlock) {
    rfctest::Sandbox box;
    esdtest::install_helper(box.home());
    testhooks::arfc_reset();
    testhooks::crypter_reset();
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    esdtest::Daemon daemon(box.home(), {"--mode", "fail3"});
    // The name "m:f" parses, so a callback block is made first and the 1 comes from the daemon's
    // fail3 answer, not from a refused name. The count of live blocks must then be back at 0.
    EXPECT_EQ(1, Arfc_rfc_connect_esd_engine("x", daemon.address().c_str(), "u", "p", "d", "l", "m:f"));
    EXPECT_EQ(0, testhooks::arfc_live_blocks());
    // The daemon outlives the failed start, so it still takes the terminate request and ends with
    // status 0.
    EXPECT_EQ(1, Arfc_rfc_terminate_esd(daemon.address().c_str()));
    EXPECT_EQ(0, daemon.wait_end(5000));
}

TEST(ArfcEsd, PasswordGoesToTheCredentialsFile) {
    rfctest::Sandbox box;
    esdtest::install_helper(box.home());
    const std::string rc = box.home() + "/rc";
    // The variable points both the write and the read at a file inside the sandbox. It belongs to
    // the whole process, so it is unset below before the test ends.
    setenv("VRK_RC_FILE", rc.c_str(), 1);
    EXPECT_EQ(1, Arfc_vrkrc_write_password("dbhost", "pw"));
    char out[40];
    EXPECT_EQ(1, crypter_read_rcfile("dbhost", out));
    EXPECT_STREQ("pw", out);
    unsetenv("VRK_RC_FILE");
    // With the jre directory gone the write must report 0. The error stream is captured only to
    // keep its text out of the test log.
    std::filesystem::remove_all(box.home() + "/jre");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, Arfc_vrkrc_write_password("dbhost", "pw"));
    testing::internal::GetCapturedStderr();
}

}  // namespace arfcesdtest
