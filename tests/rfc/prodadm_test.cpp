// The router's mailbox and the administration records kept in it, against the router program.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "platform/crypt.h"
#include "platform/msgprint.h"
#include "rfc/crfc.h"
#include "rfc/posts.h"
#include "rfc/prodadm.h"
#include "rfc/tavrfc.h"
#include "support/rfc_harness.h"
#include "support/router_harness.h"

namespace prodadm_test {

using namespace rfctest;

// Encrypts in place, as the router's entries expect it. The length goes in as the plain size and
// comes back as the size of the result, and the buffer is made twice the plain size plus one to
// hold it: 7 bytes for a text of 3.
std::string scrambled(const std::string& plain) {
    std::vector<char> buffer(plain.begin(), plain.end());
    buffer.resize(plain.size() * 2 + 1);
    CryptConf* conf = crypt_get_conf(1);
    size_t length = plain.size();
    EXPECT_EQ(1, crypt_encrypt(conf, buffer.data(), &length, buffer.size()));
    crypt_free_conf(conf);
    return std::string(buffer.data(), length);
}

// The three texts of a packed administrator record.
std::vector<std::string> unpacked(const char* record) {
    std::vector<std::string> v;
    // Each text ends at its terminator and the next begins one byte later: for "dom", "admin",
    // "secret" the steps are 4, 6 and 7 bytes. The record has to hold three terminators, or the
    // walk would run past its end.
    for (int i = 0; i < 3; ++i) {
        v.emplace_back(record);
        record += v.back().size() + 1;
    }
    return v;
}

// Uses the effective user, and falls back to "root" when the user database has no entry for that
// id.
std::string current_user() {
    const struct passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

// The message hook is a plain function without a context argument, so the messages are collected
// in a global. It is not emptied between tests; a test that reads it has to clear it first.
std::vector<std::pair<int, std::string>> g_messages;
void record_message(const void* text, int type) { g_messages.emplace_back(type, static_cast<const char*>(text)); }

// Runs a router of its own for each test, so entries posted by one test are not met by the next.
class Mailbox : public testing::Test {
protected:
    void SetUp() override {
        testhooks::crfc_reset();
        testhooks::tavrfc_reset();
        // The administrator name is cached for the whole process and would outlive the router it
        // was read from, so it is dropped before and after each test.
        prodadm_FreeAdminUserInfo();
        router_ = std::make_unique<routertest::Router>(box_.home() + "/router.err");
        ASSERT_FALSE(router_->address().empty());
    }
    void TearDown() override {
        prodadm_FreeAdminUserInfo();
        testhooks::crfc_reset();
        testhooks::tavrfc_reset();
        message_set_output(nullptr);
    }
    // Posts directly, without prodadm_FormatUserInfo, so that texts which that function would
    // refuse can be stored too. The ASSERT leaves only this helper; the calling test carries on.
    void post_admin_text(const std::string& plain) {
        ASSERT_EQ(1, posts_PostMessage("admin_user_info", scrambled(plain).c_str(), 3));
    }
    Sandbox box_;
    std::unique_ptr<routertest::Router> router_;
};

// The size goes in as the buffer's capacity and comes back as the bytes needed, terminator
// included: 6 for "hello". A call that is too small returns 0 and leaves the buffer as it was.
TEST_F(Mailbox, PostGetAndDeleteWithTheSizeProtocol) {
    EXPECT_EQ(1, posts_PostMessage("note", "hello", 3));
    EXPECT_EQ(0, tavrfc_router_connected());  // the connection was made for the call only
    char buffer[16] = "untouched";
    int size = 5;  // the length: no room for the terminator
    EXPECT_EQ(0, posts_GetMessage("note", buffer, &size, 1));
    EXPECT_EQ(6, size);
    EXPECT_STREQ("untouched", buffer);
    size = 0;
    // A null buffer with size 0 asks for the size, and the 6 it yields is the capacity passed to
    // the next call.
    EXPECT_EQ(0, posts_GetMessage("note", nullptr, &size, 1));
    EXPECT_EQ(6, size);
    EXPECT_EQ(1, posts_GetMessage("note", buffer, &size, 1));
    EXPECT_STREQ("hello", buffer);
    EXPECT_EQ(6, size);
    // A missing name: a failed call, the size left alone.
    size = 16;
    EXPECT_EQ(0, posts_GetMessage("missing", buffer, &size, 1));
    // The unchanged size is how a caller tells a missing entry from a buffer that is too small, as
    // both return 0.
    EXPECT_EQ(16, size);
    estack_clear(0);
    EXPECT_EQ(1, posts_DelMessage("note", 1));
    EXPECT_EQ(0, posts_DelMessage("note", 1));
    EXPECT_EQ(0, posts_GetMessage("note", buffer, &size, 1));
    estack_clear(0);
    // A connection that existed before stays.
    ASSERT_EQ(1, tavrfc_register(nullptr));
    EXPECT_EQ(1, posts_PostMessage("note", "again", 3));
    EXPECT_EQ(1, tavrfc_router_connected());
}

TEST_F(Mailbox, TheAdministratorRecordIsSplitSo) {
    struct Case {
        const char* stored;
        std::vector<std::string> want;  // domain, user, password
    };
    const Case cases[] = {
        {".\\u p", {"", "u", "p"}},          {"d\\u p", {"d", "u", "p"}},
        {"u p", {"", "u", "p"}},             {"\\u p", {"", "u", "p"}},
        {"d\\u", {"d", "", ""}},             {"dom\\user pass with blanks", {"dom", "user", "pass with blanks"}},
        {"a\\b\\c p", {"a", "b\\c", "p"}},  {"", {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        post_admin_text(c.stored);
        char record[64];
        ASSERT_EQ(0, prodadm_FetchAdminUserInfo(record, sizeof record));
        EXPECT_EQ(c.want, unpacked(record));
        EXPECT_EQ(0, errno);
    }
}

TEST_F(Mailbox, FetchingGivesTheSizeItNeeds) {
    post_admin_text("dom\\admin secret");
    // "dom", "admin", "secret" and three terminators.
    EXPECT_EQ(17, prodadm_FetchAdminUserInfo(nullptr, 0));
    char record[17];
    // One byte short already returns the needed size. The result is 0 for success, a positive size
    // for a short buffer and -1 for a failure.
    EXPECT_EQ(17, prodadm_FetchAdminUserInfo(record, 16));
    EXPECT_EQ(0, prodadm_FetchAdminUserInfo(record, 17));
    EXPECT_EQ((std::vector<std::string>{"dom", "admin", "secret"}), unpacked(record));
    const char* field = nullptr;
    // The three calls hand back the first, second and third text of the packed record. A null
    // record or a null result pointer makes them return 0.
    EXPECT_EQ(1, prodadm_StoreField(record, &field));
    EXPECT_STREQ("dom", field);
    EXPECT_EQ(1, prodadm_ParseUserInfo(record, &field));
    EXPECT_STREQ("admin", field);
    EXPECT_EQ(1, prodadm_GetThirdField(record, &field));
    EXPECT_STREQ("secret", field);
    errno = 0;
    EXPECT_EQ(0, prodadm_StoreField(nullptr, &field));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, prodadm_ParseUserInfo(record, nullptr));
    EXPECT_EQ(0, prodadm_GetThirdField(record, nullptr));
}

TEST_F(Mailbox, WrittenAccountsReadBack) {
    struct Case {
        const char *domain, *user, *password;
        int ok;
        std::vector<std::string> want;
    };
    // A null or empty user is stored as "vrk_root". Names that the reader would split elsewhere
    // are refused: "two words" with "pw" would come back as user "two" and password "words pw". A
    // blank in the password is allowed because it is the last part.
    const Case cases[] = {
        {"corp", "admin", "pw", 1, {"corp", "admin", "pw"}},
        {nullptr, nullptr, nullptr, 1, {"", "vrk_root", ""}},
        {"", "", "a b", 1, {"", "vrk_root", "a b"}},
        {nullptr, "two words", "pw", 0, {}},
        {"a\\b", "admin", "pw", 0, {}},
        {nullptr, "a\\b", "pw", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user ? c.user : "(null)");
        errno = 0;
        ASSERT_EQ(c.ok, prodadm_FormatUserInfo(c.domain, c.user, c.password));
        if (!c.ok) {
            EXPECT_EQ(EINVAL, errno);
            continue;
        }
        char record[64];
        ASSERT_EQ(0, prodadm_FetchAdminUserInfo(record, sizeof record));
        EXPECT_EQ(c.want, unpacked(record));
    }
    // What would not read back within 1,024 letters is refused.
    EXPECT_EQ(1, prodadm_FormatUserInfo("d", "u", std::string(508, 'p').c_str()));
    EXPECT_EQ(0, prodadm_FormatUserInfo("d", "u", std::string(509, 'p').c_str()));
    // The stored text is scrambled, not plain.
    char stored[1100];
    int size = sizeof stored;
    ASSERT_EQ(1, posts_GetMessage("admin_user_info", stored, &size, 1));
    EXPECT_EQ(std::string::npos, std::string(stored).find("ppp"));
}

TEST_F(Mailbox, TheCachedAdministratorName) {
    ASSERT_EQ(1, prodadm_FormatUserInfo("", "keeper", "pw"));
    EXPECT_STREQ("keeper", prodadm_GetAdminUserName());
    char name[32];
    EXPECT_EQ(0, prodadm_GetQualifiedAdminUserName(name, sizeof name));
    EXPECT_STREQ("keeper", name);
    // Kept for the process until freed.
    ASSERT_EQ(1, prodadm_FormatUserInfo("corp", "other", "pw"));
    // The mailbox already holds "other", but the cached name is returned until
    // prodadm_FreeAdminUserInfo drops it.
    EXPECT_STREQ("keeper", prodadm_GetAdminUserName());
    prodadm_FreeAdminUserInfo();
    EXPECT_STREQ("other", prodadm_GetAdminUserName());
    // "corp\other" has 10 characters and needs 11 bytes with the terminator. With an empty domain
    // the backslash is left out too, as "keeper" above shows.
    EXPECT_EQ(11, prodadm_GetQualifiedAdminUserName(name, 10));
    EXPECT_EQ(0, prodadm_GetQualifiedAdminUserName(name, 11));
    EXPECT_STREQ("corp\\other", name);
    // The router gone: nothing cached, nothing to fetch.
    prodadm_FreeAdminUserInfo();
    // The cache has to be freed before this, or the name would still be answered from memory with
    // the router stopped.
    router_->stop();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, prodadm_GetAdminUserName());
    EXPECT_EQ(-1, prodadm_GetQualifiedAdminUserName(name, sizeof name));
    errno = 0;
    EXPECT_EQ(-1, prodadm_FetchAdminUserInfo(name, sizeof name));
    EXPECT_EQ(ENOENT, errno);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    estack_clear(0);
}

TEST_F(Mailbox, TheAccountIsCheckedAgainstTheUsers) {
    message_set_output(record_message);
    g_messages.clear();
    // Only the user is looked up on this machine; the made-up domain does not keep the check from
    // succeeding.
    ASSERT_EQ(1, prodadm_FormatUserInfo("anydomain", current_user().c_str(), "pw"));
    EXPECT_EQ(1, prodadm_GetAdminUserInfo());
    ASSERT_EQ(1, prodadm_FormatUserInfo("", "no_such_user_vrk", "pw"));
    EXPECT_EQ(0, prodadm_GetAdminUserInfo());
    // An unknown user is an ordinary answer of 0 and prints nothing; messages are kept for
    // failures to read the record.
    EXPECT_TRUE(g_messages.empty());
    // The text is 512 characters, but unpacked it takes 2 + 509 + 2 = 513 bytes, more than the
    // check's own buffer holds.
    ASSERT_EQ(1, posts_PostMessage("admin_user_info", scrambled("d\\" + std::string(508, 'u') + " p").c_str(), 3));
    EXPECT_EQ(0, prodadm_GetAdminUserInfo());
    // The router is still running here: the lookup message appears for a missing entry as well.
    ASSERT_EQ(1, posts_DelMessage("admin_user_info", 3));
    EXPECT_EQ(0, prodadm_GetAdminUserInfo());
    estack_clear(0);
    const std::vector<std::pair<int, std::string>> want{
        {3, "data buffer for admin user info is too small\n"},
        {3, "admin user info lookup failed. Check if the router is running\n"}};
    EXPECT_EQ(want, g_messages);
}

TEST_F(Mailbox, StoredTextsThatAreNotLetterPairsAreRefused) {
    // An odd number of letters, as no writer makes it: refused, not unscrambled.
    ASSERT_EQ(1, posts_PostMessage("admin_user_info", "ABC", 3));
    char record[64];
    errno = 0;
    EXPECT_EQ(-1, prodadm_FetchAdminUserInfo(record, sizeof record));
    EXPECT_EQ(EINVAL, errno);
    // The change-of-user entry follows the same rule, and its reader reports the refusal as 0
    // rather than -1.
    ASSERT_EQ(1, posts_PostMessage("change_user_info2", "ABC", 3));
    int a = 64, b = 64;
    char second[64];
    EXPECT_EQ(0, prodadm_GetChangeUserInfo(record, &a, second, &b));
}

TEST_F(Mailbox, TheChangeOfUser) {
    ASSERT_EQ(1, prodadm_SaveChangeUserInfo("alice", "secret word"));
    char first[16], second[16];
    int first_size = sizeof first, second_size = sizeof second;
    // Set to a nonzero value on purpose, to show that a successful read resets errno.
    errno = 5;
    EXPECT_EQ(1, prodadm_GetChangeUserInfo(first, &first_size, second, &second_size));
    EXPECT_EQ(0, errno);
    EXPECT_STREQ("alice", first);
    EXPECT_STREQ("secret word", second);
    // Both sizes come back with the terminator counted: 5 + 1 for "alice" and 11 + 1 for "secret
    // word".
    EXPECT_EQ(6, first_size);
    EXPECT_EQ(12, second_size);
    // Too small for the second: its size says what is needed.
    first_size = 16;
    second_size = 11;
    EXPECT_EQ(0, prodadm_GetChangeUserInfo(first, &first_size, second, &second_size));
    EXPECT_EQ(12, second_size);
    EXPECT_STREQ("alice", prodadm_GetChangeUserName());

    EXPECT_EQ(1, prodadm_ClearChangeUserInfo());
    errno = 0;
    EXPECT_EQ(0, prodadm_GetChangeUserInfo(first, &first_size, second, &second_size));
    // ENOENT means there is no entry; a stored text that cannot be split gives EINVAL further
    // down.
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(nullptr, prodadm_GetChangeUserName());
    estack_clear(0);
    // A first text with a blank would not read back; a stored text without one is refused.
    EXPECT_EQ(0, prodadm_SaveChangeUserInfo("a b", "c"));
    ASSERT_EQ(1, posts_PostMessage("change_user_info2", scrambled("noblank").c_str(), 3));
    errno = 0;
    EXPECT_EQ(0, prodadm_GetChangeUserInfo(first, &first_size, second, &second_size));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(Mailbox, TheUsersDomains) {
    char buffer[32];
    int size = sizeof buffer;
    errno = 0;
    // Returns -1 for a failure and 0 for success, unlike the change-of-user calls, where 1 is
    // success. The size is not set again before the second call, so the failed one must leave it
    // alone.
    EXPECT_EQ(-1, prodadm_GetUserDomainsInfo(buffer, &size));
    EXPECT_EQ(ENOENT, errno);
    estack_clear(0);
    // The domain list is posted and read back as plain text, without scrambling. Its 8 characters
    // give a size of 9.
    ASSERT_EQ(1, posts_PostMessage("user_domains_info", "CORP;LAB", 3));
    EXPECT_EQ(0, prodadm_GetUserDomainsInfo(buffer, &size));
    EXPECT_STREQ("CORP;LAB", buffer);
    EXPECT_EQ(9, size);
}

}  // namespace prodadm_test
