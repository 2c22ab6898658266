// The signed-message builtins, through the helper stand-in installed in a test home.
#include "builtins/tavlib_sign.h"

#include <gtest/gtest.h>

#include <string>

#include "../support/esd_harness.h"
#include "../support/rfc_harness.h"

namespace {

TEST(TavlibSign, SignedMessageReadsBackUnderItsKeyOnly) {
    rfctest::Sandbox box;
    esdtest::install_helper(box.home());
    testhooks::crypter_reset();
    const std::string signed_text = Tavlib_create_signed_message("release 4.2 approved", "team key");
    ASSERT_FALSE(signed_text.empty());
    EXPECT_EQ(std::string::npos, signed_text.find("approved"));
    EXPECT_STREQ("release 4.2 approved", Tavlib_read_signed_message(signed_text.c_str(), "team key", 0));
    EXPECT_STREQ("", Tavlib_read_signed_message(signed_text.c_str(), "other key", 0));
    EXPECT_STREQ("", Tavlib_read_signed_message("not signed at all", "team key", -1));
    // A signature that would not fit the 4,096-byte result is refused as a whole.
    EXPECT_STREQ("", Tavlib_create_signed_message(std::string(4000, 'm').c_str(), "team key"));
    testhooks::crypter_reset();
}

TEST(TavlibSign, WithoutTheHelperBothAreEmpty) {
    rfctest::Sandbox box;
    testhooks::crypter_reset();
    testing::internal::CaptureStderr();
    EXPECT_STREQ("", Tavlib_create_signed_message("m", "k"));
    EXPECT_STREQ("", Tavlib_read_signed_message("m", "k", 0));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("CreateProcess failed"));
    testhooks::crypter_reset();
}

}  // namespace
