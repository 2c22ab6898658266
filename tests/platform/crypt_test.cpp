/*
 * Checks a reversible scrambling that turns each byte into two capital letters: the low four bits,
 * then the high four, both shifted by the byte's position modulo eight. Encrypting and decrypting
 * work in place on the caller's buffer and rewrite the length through a pointer, so a test can run
 * one straight after the other on the same variables. Both need the context that the fixture
 * obtains and frees. Refused input shows as a 0 or null result with errno set, while broken
 * preconditions abort the process. The last two tests read a password through a helper that has to
 * be registered first.
 */
#include "platform/crypt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

class CryptTest : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::crypt_reset();
        conf_ = crypt_get_conf(1);
        ASSERT_NE(conf_, nullptr);
    }
    void TearDown() override {
        // The context is given back before the module is reset, while the module's state is still
        // the one it came from.
        crypt_free_conf(conf_);
        testhooks::crypt_reset();
    }
    CryptConf* conf_ = nullptr;
};

TEST_F(CryptTest, ScramblesAndUnscramblesAbc) {
    char buf[16] = "abc";
    size_t len = 3;
    ASSERT_EQ(crypt_encrypt(conf_, buf, &len, sizeof buf), 1);
    ASSERT_EQ(len, 6u);
    // 'a' is 0x61 at position 0: 1 gives B, 6 gives G. 'b' is 0x62 at position 1: 2+1 gives D, 6+1
    // gives H. 'c' is 0x63 at position 2: 3+2 gives F, 6+2 gives I.
    EXPECT_EQ(std::string(buf, len), "BGDHFI");
    EXPECT_EQ(buf[6], '\0');  // beyond the letters nothing was written (the buffer was zeroed)
    ASSERT_EQ(crypt_decrypt(conf_, buf, &len, sizeof buf), 1);
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(std::string(buf, len), "abc");
}

// Every byte value at every position of the cycle of eight, and beyond it.
TEST_F(CryptTest, AllByteValuesAtEveryPosition) {
    for (size_t pos = 0; pos < 16; ++pos) {
        std::vector<char> buf(2 * 256 * 17);
        std::vector<unsigned char> plain;
        for (int v = 0; v < 256; ++v) {
            // Filler bytes push the tested value to index `pos`, so its two letters stand at 2*pos
            // and 2*pos+1.
            plain.assign(pos, 0x5A);
            plain.push_back(static_cast<unsigned char>(v));
            memcpy(buf.data(), plain.data(), plain.size());
            size_t len = plain.size();
            ASSERT_EQ(crypt_encrypt(conf_, buf.data(), &len, buf.size()), 1);
            ASSERT_EQ(len, 2 * plain.size());
            const char first = buf[2 * pos];
            const char second = buf[2 * pos + 1];
            // The largest case is 15 with shift 7: 'A' + 22 is 'W', the upper bound checked below.
            // Position 8 starts again with shift 0.
            EXPECT_EQ(first, static_cast<char>((v & 15) + pos % 8 + 'A')) << pos << " " << v;
            EXPECT_EQ(second, static_cast<char>((v >> 4) + pos % 8 + 'A')) << pos << " " << v;
            for (size_t i = 0; i < len; ++i) {
                ASSERT_GE(buf[i], 'A');
                ASSERT_LE(buf[i], 'W');
            }
            // The position is passed as it is, up to 15; the function reduces it to the cycle
            // itself.
            EXPECT_EQ(crypt_byte_from_letters(first, second, pos), v);
            ASSERT_EQ(crypt_decrypt(conf_, buf.data(), &len, buf.size()), 1);
            ASSERT_EQ(len, plain.size());
            EXPECT_EQ(memcmp(buf.data(), plain.data(), len), 0) << pos << " " << v;
        }
    }
}

// Data longer than the 256-byte work buffer makes it grow.
TEST_F(CryptTest, LongDataGrowsTheWorkBuffer) {
    std::vector<char> buf(2 * 1000);
    // Seven is odd, so the bytes run through all 256 values before they repeat.
    for (size_t i = 0; i < 1000; ++i) buf[i] = static_cast<char>(i * 7);
    const std::vector<char> plain(buf.begin(), buf.begin() + 1000);
    size_t len = 1000;
    ASSERT_EQ(crypt_encrypt(conf_, buf.data(), &len, buf.size()), 1);
    EXPECT_EQ(len, 2000u);
    // The work buffer has to hold the 1000 input bytes, not the 2000 letters.
    EXPECT_GE(conf_->work_size, 1000u);
    ASSERT_EQ(crypt_decrypt(conf_, buf.data(), &len, buf.size()), 1);
    ASSERT_EQ(len, 1000u);
    EXPECT_EQ(memcmp(buf.data(), plain.data(), len), 0);
}

TEST_F(CryptTest, CapacityTooSmallReportsTheNeededSize) {
    char buf[8] = "abcd";
    size_t len = 4;
    errno = 0;
    // Four bytes need eight letters, one more than allowed. The refusal leaves the text alone but
    // overwrites len with the needed 8, so len must be set again before the next try.
    EXPECT_EQ(crypt_encrypt(conf_, buf, &len, 7), 0);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(len, 8u);
    EXPECT_STREQ(buf, "abcd");
    len = 4;
    EXPECT_EQ(crypt_encrypt(conf_, buf, &len, 8), 1);
    EXPECT_EQ(std::string(buf, 8), "BGDHFIHJ");

    // A length whose double cannot exist is refused, not wrapped around.
    len = SIZE_MAX / 2 + 1;
    errno = 0;
    EXPECT_EQ(crypt_encrypt(conf_, buf, &len, SIZE_MAX), 0);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(len, SIZE_MAX);
    EXPECT_EQ(std::string(buf, 8), "BGDHFIHJ");
}

TEST_F(CryptTest, ShortAndEmptyInput) {
    char buf[4] = "x";
    size_t len = 0;
    EXPECT_EQ(crypt_encrypt(conf_, buf, &len, sizeof buf), 1);
    EXPECT_EQ(len, 0u);
    len = 0;
    EXPECT_EQ(crypt_decrypt(conf_, buf, &len, sizeof buf), 1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(buf[0], 'x');
}

TEST_F(CryptTest, BadArguments) {
    char buf[8] = "ab";
    size_t len = 2;
    errno = 0;
    EXPECT_EQ(crypt_encrypt(nullptr, buf, &len, sizeof buf), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(crypt_decrypt(conf_, buf, nullptr, sizeof buf), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(crypt_free_conf(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(crypt_get_conf(2), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(crypt_get_conf(0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(CryptTest, OddLengthIsAProgrammingError) {
    char buf[8] = "BGD";
    size_t len = 3;
    // The letters are read in pairs. The death happens in a child process, so the test goes on
    // with its own buffer and context.
    EXPECT_DEATH(crypt_decrypt(conf_, buf, &len, sizeof buf),
                 "Assertion failed: \\(\\*datasize & 1\\) == 0, file src/Crypt/Crypt, line");
}

TEST_F(CryptTest, ForeignContextTypeIsAProgrammingError) {
    char buf[8] = "ab";
    size_t len = 2;
    conf_->type = 2;
    EXPECT_DEATH(crypt_encrypt(conf_, buf, &len, sizeof buf), "Assertion failed: .*file src/Crypt/Crypt");
    // The parent's context was changed as well and must be valid again when TearDown frees it.
    conf_->type = 1;
}

// The rc exchange belongs to the password helper of the remote-call layer.
TEST_F(CryptTest, RcPasswordWithoutHelperFails) {
    // The old content shows that a failed read empties the output instead of leaving it.
    char out[40] = "stale";
    testing::internal::CaptureStderr();
    EXPECT_EQ(crypt_read_rc_password("host1", out), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(out, "");
    EXPECT_NE(err.find("password helper is not available"), std::string::npos) << err;
}

TEST_F(CryptTest, RcPasswordThroughTheRegisteredHelper) {
    // Static, because a lambda passed as a plain function pointer can't capture locals.
    static std::string seen_host;
    crypt_set_rc_reader([](const char* host, char* output) {
        seen_host = host;
        strcpy(output, "s3cret");
        return 1;
    });
    char out[40] = "stale";
    EXPECT_EQ(crypt_read_rc_password("host1", out), 1);
    EXPECT_STREQ(out, "s3cret");
    EXPECT_EQ(seen_host, "host1");

    // A helper that fails after writing must not leave half a result behind: the output comes back
    // empty.
    crypt_set_rc_reader([](const char*, char* output) {
        strcpy(output, "partial");
        return 0;
    });
    EXPECT_EQ(crypt_read_rc_password("host1", out), 0);
    EXPECT_STREQ(out, "");
}

}  // namespace
