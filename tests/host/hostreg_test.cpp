// The file-backed machine registry.

#include "host/hostreg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/hostsys.h"
#include "support/build_paths.h"
#include "support/platform2_sandbox.h"
#include "support/test_files.h"

namespace {

// Runs the registry calls against a file inside a sandbox directory that every test gets afresh
// with its fixture. SetUp points VRK_HOST_REGISTRY at that file and resets the registry module, so
// no test sees keys left by another. Tests usually take a handle from create(), store values
// through it and close it, then look again through a second open, after another reset, from forked
// processes, or in the raw text of the file. A handle belongs to the test that opened it and is
// closed there.
class HostregTest : public ::testing::Test {
protected:
    void SetUp() override {
        // setenv copies the text, so the temporary path string may end with this statement.
        setenv("VRK_HOST_REGISTRY", box.posix("hklm.reg").c_str(), 1);
        testhooks::hostreg_reset();
    }
    // Opens the key for all access, making it if it is missing; the caller must close the handle.
    // A failure is recorded without stopping the test, so callers that depend on the handle check
    // it themselves.
    HKEY create(const char* path) {
        HKEY k = nullptr;
        uint32_t disp = 0;
        EXPECT_EQ(hostreg_create_key(HKEY_LOCAL_MACHINE, path, "Application Global Data", KEY_ALL_ACCESS, &k, &disp),
                  HOSTREG_OK);
        return k;
    }
    Platform2Sandbox box;
};

// One value to store and read back. The data is a std::string used as a byte buffer, because it
// can hold zero bytes and its size, not a terminator, says how much is stored.
struct TypedValue {
    const char* name;
    uint32_t type;
    std::string data;
};

TEST_F(HostregTest, EveryTypeRoundTripsAndSurvivesReopen) {
    const uint32_t dword = 0x12345678;
    // Lengths are given explicitly so that embedded and final zero bytes count: "hello world" is
    // 11 characters and its terminator makes 12. The binary value holds a zero, a newline, a
    // percent sign, a carriage return and a blank, which a line-based text file cannot hold as
    // they are. The last two entries cover a value without data and a value with an empty name.
    const TypedValue values[] = {
        {"Text", REG_SZ, std::string("hello world\0", 12)},
        {"Expand", REG_EXPAND_SZ, std::string("%TEMP%\\x\0", 9)},
        {"Bytes", REG_BINARY, std::string("\x00\xff\n%\r ", 6)},
        {"Port", REG_DWORD, std::string(reinterpret_cast<const char*>(&dword), 4)},
        {"Multi", REG_MULTI_SZ, std::string("a\0b c\0\0", 7)},
        {"Empty", REG_SZ, std::string()},
        {"", REG_SZ, std::string("default\0", 8)},
    };
    HKEY k = create("SOFTWARE\\Morvanthe\\CM Vantrel");
    ASSERT_NE(k, nullptr);
    for (const TypedValue& v : values)
        ASSERT_EQ(hostreg_set_value(k, v.name, v.type, v.data.data(), static_cast<uint32_t>(v.data.size())), HOSTREG_OK)
            << v.name;
    EXPECT_EQ(hostreg_close_key(k), HOSTREG_OK);

    // A fresh start reads everything back from the file.
    testhooks::hostreg_reset();
    // The path is spelled in other cases than at creation, so this also proves that key lookup
    // ignores case when the keys come from the file.
    ASSERT_EQ(hostreg_open_key(HKEY_LOCAL_MACHINE, "software\\MORVANTHE\\cm vantrel", KEY_READ, &k), HOSTREG_OK);
    for (const TypedValue& v : values) {
        char buf[64];
        // The size goes in as the capacity of the buffer and comes back as the length of the data,
        // so it has to be set again for every value.
        uint32_t type = 0, size = sizeof buf;
        ASSERT_EQ(hostreg_query_value(k, v.name, &type, buf, &size), HOSTREG_OK) << v.name;
        EXPECT_EQ(type, v.type) << v.name;
        // Comparing by the returned size checks the terminators as well, and for the value without
        // data it requires a size of 0.
        EXPECT_EQ(std::string(buf, size), v.data) << v.name;
    }
    hostreg_close_key(k);
}

TEST_F(HostregTest, NamesIgnoreCaseAndKeepTheirSpelling) {
    HKEY k = create("Software\\Vendor");
    ASSERT_EQ(hostreg_set_value(k, "ServerPort", REG_SZ, "1\0", 2), HOSTREG_OK);
    ASSERT_EQ(hostreg_set_value(k, "SERVERPORT", REG_SZ, "2\0", 2), HOSTREG_OK);  // same value
    char buf[8];
    uint32_t size = sizeof buf;
    EXPECT_EQ(hostreg_query_value(k, "serverport", nullptr, buf, &size), HOSTREG_OK);
    EXPECT_STREQ(buf, "2");
    ASSERT_EQ(hostreg_set_value(k, "Other", REG_SZ, "3\0", 2), HOSTREG_OK);
    EXPECT_EQ(hostreg_delete_value(k, "OTHER"), HOSTREG_OK);
    // With no buffer and no size the query only tells whether the value exists.
    EXPECT_EQ(hostreg_query_value(k, "Other", nullptr, nullptr, nullptr), HOSTREG_NOT_FOUND);
    EXPECT_EQ(hostreg_delete_value(k, "Other"), HOSTREG_NOT_FOUND);
    EXPECT_EQ(hostreg_flush_key(k), HOSTREG_OK);
    hostreg_close_key(k);
    HKEY again = nullptr;
    uint32_t disp = 0;
    // Creating a key that exists under another spelling opens it, and the disposition says so. The
    // stored spelling must not change, which the look into the file below confirms.
    ASSERT_EQ(hostreg_create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\VENDOR", "", KEY_READ, &again, &disp), HOSTREG_OK);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    hostreg_close_key(again);
    // The first spelling wins: the file still has "Software\Vendor" after the open as
    // "SOFTWARE\VENDOR", and "ServerPort" after the write to "SERVERPORT". The blank that ends
    // each search text makes sure that the whole name matched, not just its beginning.
    EXPECT_NE(box.read("hklm.reg").find("K Software\\Vendor "), std::string::npos);
    EXPECT_NE(box.read("hklm.reg").find("V ServerPort "), std::string::npos);
}

TEST_F(HostregTest, SmallBufferMissingValueAndAccessRights) {
    HKEY k = create("K");
    ASSERT_EQ(hostreg_set_value(k, "v", REG_SZ, "abcdef\0", 7), HOSTREG_OK);
    hostreg_close_key(k);
    // Opened with the right to query only, which is what makes the write further down fail with
    // access denied although the key was created with all rights.
    ASSERT_EQ(hostreg_open_key(HKEY_LOCAL_MACHINE, "K", KEY_QUERY_VALUE, &k), HOSTREG_OK);
    char buf[4];
    uint32_t size = sizeof buf;
    EXPECT_EQ(hostreg_query_value(k, "v", nullptr, buf, &size), HOSTREG_MORE_DATA);
    // Six letters and the terminator need 7 bytes but the buffer has 4. The call reports the size
    // needed, so a caller can allocate that much and ask again.
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(hostreg_query_value(k, "w", nullptr, nullptr, nullptr), HOSTREG_NOT_FOUND);
    EXPECT_EQ(hostreg_set_value(k, "v", REG_SZ, "x\0", 2), HOSTREG_ACCESS_DENIED);
    hostreg_close_key(k);
    EXPECT_EQ(hostreg_open_key(HKEY_LOCAL_MACHINE, "NoSuchKey", KEY_READ, &k), HOSTREG_NOT_FOUND);
    // The handle in k was closed before the failed open, so whether that open clears it or leaves
    // it alone, closing it must be refused.
    EXPECT_EQ(hostreg_close_key(k), HOSTREG_INVALID_HANDLE);
}

TEST_F(HostregTest, DeletingAKeyWithSubkeysFails) {
    // Creating the deepest key also makes its parents "A" and "A\B", which is why both can be
    // deleted by name later.
    hostreg_close_key(create("A\\B\\C"));
    hostreg_close_key(create("A B"));  // sorts between "A" and "A\B": not a subkey
    // Refused because "A\B\C" still exists. The keys have to go from the deepest upward: C, then
    // B, then A; a second delete of B finds nothing.
    EXPECT_EQ(hostreg_delete_key(HKEY_LOCAL_MACHINE, "a\\b"), HOSTREG_ACCESS_DENIED);
    EXPECT_EQ(hostreg_delete_key(HKEY_LOCAL_MACHINE, "a\\b\\c"), HOSTREG_OK);
    EXPECT_EQ(hostreg_delete_key(HKEY_LOCAL_MACHINE, "A\\B"), HOSTREG_OK);
    EXPECT_EQ(hostreg_delete_key(HKEY_LOCAL_MACHINE, "A\\B"), HOSTREG_NOT_FOUND);
    // Succeeds while "A B" is still there: only names that continue with a backslash are subkeys.
    // The open at the end checks that "A B" survived.
    EXPECT_EQ(hostreg_delete_key(HKEY_LOCAL_MACHINE, "A"), HOSTREG_OK);
    HKEY k = nullptr;
    EXPECT_EQ(hostreg_open_key(HKEY_LOCAL_MACHINE, "A", KEY_READ, &k), HOSTREG_NOT_FOUND);
    EXPECT_EQ(hostreg_open_key(HKEY_LOCAL_MACHINE, "A B", KEY_READ, &k), HOSTREG_OK);
    hostreg_close_key(k);
}

TEST_F(HostregTest, EnginesSharingTheFileLoseNoChange) {
    // The key must exist before the fork, since the children only open it and would exit with 2 if
    // it were missing.
    hostreg_close_key(create("Shared"));
    // Four processes with 25 values each make 100 separate writes to one file. If a process wrote
    // back a stale copy, values of the others would vanish and the final loop would miss them by
    // name.
    constexpr int kWriters = 4, kValues = 25;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HKEY k = nullptr;
            // A child leaves through _exit, so it runs neither the fixture's destructor, which
            // belongs to the parent, nor the exit handlers inherited from it. The codes 2 and 3
            // tell a failed open from a failed write.
            if (hostreg_open_key(HKEY_LOCAL_MACHINE, "Shared", KEY_ALL_ACCESS, &k) != HOSTREG_OK) _exit(2);
            for (int i = 0; i < kValues; ++i) {
                // The number encodes its writer and index, so a mixed-up value shows: writer 2
                // stores 2007 under "w2_7".
                uint32_t v = static_cast<uint32_t>(w * 1000 + i);
                std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
                if (hostreg_set_value(k, name.c_str(), REG_DWORD, &v, 4) != HOSTREG_OK) _exit(3);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    // All writers must have ended before the values are read, or a value not yet written would
    // look like a lost one.
    for (pid_t pid : pids) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    HKEY k = nullptr;
    // There is no reset here on purpose of the check: the parent used the registry before the
    // children did, and its next open must still see what they wrote.
    ASSERT_EQ(hostreg_open_key(HKEY_LOCAL_MACHINE, "Shared", KEY_READ, &k), HOSTREG_OK);
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValues; ++i) {
            uint32_t v = 0, size = sizeof v;
            std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
            ASSERT_EQ(hostreg_query_value(k, name.c_str(), nullptr, &v, &size), HOSTREG_OK) << name;
            EXPECT_EQ(v, static_cast<uint32_t>(w * 1000 + i));
        }
    }
    hostreg_close_key(k);
}

TEST_F(HostregTest, OnlyThisComputerConnects) {
    std::string self;
    ASSERT_EQ(host_get_computer_name(self), 0);
    HKEY root = nullptr;
    EXPECT_EQ(hostreg_connect(nullptr, HKEY_LOCAL_MACHINE, &root), HOSTREG_OK);
    // The local connection hands back the predefined root itself, not a new handle, so there is
    // nothing to close.
    EXPECT_EQ(root, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(hostreg_connect(("\\\\" + self).c_str(), HKEY_LOCAL_MACHINE, &root), HOSTREG_OK);
    EXPECT_EQ(hostreg_connect("NO-SUCH-MACHINE-X", HKEY_LOCAL_MACHINE, &root), HOSTREG_BAD_NETPATH);
    // root held a valid key from the call before, so this shows that a failed connection clears
    // it.
    EXPECT_EQ(root, nullptr);
}

TEST_F(HostregTest, ADamagedFileIsReportedNotGuessed) {
    const char* damaged[] = {
        "not a registry\n",
        "vrk-registry 1\n   \n",                  // a line of blanks
        "vrk-registry 1\nV x 1 -\n",              // a value before any key
        "vrk-registry 1\nK a %\nV n 1 zz\n",      // data that is no hex
        "vrk-registry 1\nK a %\nV n 1x 00\n",     // a type that is no number
        "vrk-registry 1\nK a %\nV n -1 00\n",     // a type with a sign
        "vrk-registry 1\nK a %\nV n 4294967297 00\n",  // a type past 32 bits (not type 1)
        "vrk-registry 1\nK %4 %\n",               // a cut escape
        "vrk-registry 2\n",
    };
    // The file is replaced each time without a reset, so the module has to notice the new
    // contents. Both opening and creating must fail, and the text must be unchanged afterwards: a
    // create that wrote its key anyway would destroy what could still be repaired by hand.
    for (const char* text : damaged) {
        box.write("hklm.reg", text);
        HKEY k = nullptr;
        EXPECT_EQ(hostreg_open_key(HKEY_LOCAL_MACHINE, "", KEY_READ, &k), HOSTREG_BADDB) << text;
        EXPECT_EQ(hostreg_create_key(HKEY_LOCAL_MACHINE, "X", "", KEY_ALL_ACCESS, &k, nullptr), HOSTREG_BADDB) << text;
        EXPECT_EQ(box.read("hklm.reg"), text);
    }
}

// Where the registry lives: the named file, else under VRK_HOME, else under the home VRK_HOME would
// default to (above the program's folder); never in the user's home folder. Looking into a
// registry that nobody has written makes no file at all, not even the lock.
TEST_F(HostregTest, FileFollowsTheEnvironmentAndReadingMakesNothing) {
    // readlink adds no terminator; the zeroed array and the byte held back from the size supply
    // it.
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string derived = exe;
    derived.resize(derived.find_last_of('/'));  // .../tests
    derived.resize(derived.find_last_of('/'));  // the build folder
    box.mkdir("inst");
    box.mkdir("inst/etc");
    box.mkdir("me");
    // The value is copied into home because the setenv below may invalidate the pointer. After
    // that saved_home only tells whether HOME was set at all.
    const char* saved_home = std::getenv("HOME");
    const std::string home = saved_home ? saved_home : "";
    setenv("HOME", box.posix("me").c_str(), 1);
    struct Case {
        std::string named, vrk_home, file;
    };
    // In order of precedence: the named file wins even with VRK_HOME set, then VRK_HOME, then the
    // folder derived from the program. An empty text means that the variable is unset for that
    // case.
    const Case cases[] = {
        {box.posix("hklm.reg"), box.posix("inst"), box.posix("hklm.reg")},
        {"", box.posix("inst"), box.posix("inst/etc/registry.hklm")},
        {"", "", derived + "/etc/registry.hklm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.named.empty()) unsetenv("VRK_HOST_REGISTRY");
        else setenv("VRK_HOST_REGISTRY", c.named.c_str(), 1);
        if (c.vrk_home.empty()) unsetenv("VRK_HOME");
        else setenv("VRK_HOME", c.vrk_home.c_str(), 1);
        EXPECT_EQ(c.file, hostreg_file());
        if (c.file.rfind(derived, 0) == 0) continue;  // the build folder's: read by a program of the box below
        HKEY k = nullptr;
        // A registry without a file opens as an empty one: the root is there, and any value is not
        // found.
        EXPECT_EQ(HOSTREG_OK, hostreg_open_key(HKEY_LOCAL_MACHINE, "", KEY_READ, &k));
        EXPECT_EQ(HOSTREG_NOT_FOUND, hostreg_query_value(k, "X", nullptr, nullptr, nullptr));
        hostreg_close_key(k);
        EXPECT_FALSE(std::filesystem::exists(c.file));
        EXPECT_FALSE(std::filesystem::exists(c.file + ".lock"));
    }
    // Reading the registry of a program's own home (a build folder may hold one): a copy of vrkreg in
    // an installation of the box reads its home's, which is not there, and makes nothing.
    unsetenv("VRK_HOST_REGISTRY");
    unsetenv("VRK_HOME");
    box.mkdir("prog");
    box.mkdir("prog/bin");
    box.mkdir("prog/etc");
    const std::string prog = box.posix("prog/bin/vrkreg");
    // The home follows from where the executable lies, so the copy takes prog as its home. The
    // file's permissions are copied too, which keeps it executable.
    std::filesystem::copy_file(std::string(VRK_BIN_DIR) + "/vrkreg", prog);
    const std::string out = box.posix("prog.out");
    // The && joins both runs into one status, so a failure of either fails the test. The second
    // run appends, leaving the path and the empty listing in one file.
    ASSERT_EQ(0, std::system((prog + " file >" + out + " 2>&1 && " + prog + " list >>" + out + " 2>&1").c_str()))
        << read_file(out);
    EXPECT_EQ(box.posix("prog/etc/registry.hklm") + "\n(no keys)\n", read_file(out));
    EXPECT_TRUE(std::filesystem::is_empty(box.posix("prog/etc")));
    EXPECT_TRUE(std::filesystem::is_empty(box.posix("me")));
    EXPECT_TRUE(std::filesystem::is_empty(box.posix("inst/etc")));
    if (saved_home) setenv("HOME", home.c_str(), 1);
    else unsetenv("HOME");
    unsetenv("VRK_HOME");
}

}  // namespace
