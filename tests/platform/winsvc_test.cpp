// Windows services: the helper library loader and forwarders, registry operations, volumes and
// Windows error texts.

#include "platform/winsvc.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/hostsys.h"
#include "host/hostvol.h"
#include "platform/msgprint.h"
#include "support/platform2_sandbox.h"
#include "support/platform2_seclib.h"

namespace {

// The message sink is a plain function without a context argument, so the list it fills has to be
// static. SetUp empties it, which keeps one test's messages out of the next.
std::vector<std::pair<int, std::string>>& messages() {
    static std::vector<std::pair<int, std::string>> m;
    return m;
}

// Copies the text into a string at once, so the list does not depend on how long the caller keeps
// its buffer. The text must be null-terminated.
void record(const void* text, int type) { messages().emplace_back(type, static_cast<const char*>(text)); }

class WinsvcTest : public ::testing::Test {
protected:
    // The two resets drop what an earlier test left in the service and registry layers. The list
    // is cleared before the sink is installed, so it starts with messages of this test only.
    void SetUp() override {
        testhooks::winsvc_reset();
        testhooks::hostreg_reset();
        // Points the registry at a file in the sandbox. Tests can read that file directly to see
        // what was stored, and each test starts from its own sandbox.
        setenv("VRK_HOST_REGISTRY", box.posix("hklm.reg").c_str(), 1);
        messages().clear();
        message_set_output(&record);
    }
    void TearDown() override { testhooks::msgprint_reset(); }
    // Looks through the whole list for an exact match of type and text. A message from earlier in
    // the same test also counts, so a true result does not prove that the latest call wrote it.
    bool said(int type, const std::string& text) {
        for (const auto& m : messages())
            if (m.first == type && m.second == text) return true;
        return false;
    }
    Platform2Sandbox box;
};

TEST_F(WinsvcTest, NotLoadedEveryForwarderSaysSoAndNeverRetries) {
    // Has to come before the first forwarder call, because the outcome of the first load attempt
    // is remembered.
    testhooks::winsvc_fail_load(true);
    char buf[16];
    int dummy = 0;
    // The calls run while the table is being initialised. Braced initialisers are evaluated in
    // order, so message i belongs to case i, and adding a row needs no other change.
    struct Case {
        const char* name;
        int result;
    } cases[] = {
        {"Sc_IsObjSecure", Sc_IsObjSecure("D:\\x", 0, 0, 0)},
        {"Sc_MakeObjSecure", Sc_MakeObjSecure("D:\\x", 0, 0, 0)},
        {"Sc_MakeDirTreeSecure", Sc_MakeDirTreeSecure("D:\\x", 1)},
        {"Sc_MakeObjUnsecure", Sc_MakeObjUnsecure("D:\\x", 0)},
        {"Sc_SetObjOwner", Sc_SetObjOwner(&dummy, 0, "d", "u")},
        {"Sc_SetDirTreeOwner", Sc_SetDirTreeOwner("D:\\x", "d", "u")},
        {"Sc_AddAccess", Sc_AddAccess("D:\\x", 0, "d", "u", 1, 0)},
        {"Sc_AddAccessDir", Sc_AddAccessDir("D:\\x", "d", "u", 1)},
        {"OS_CheckUser", OS_CheckUser("d", "u")},
        {"OS_IsPrimaryDomainController", OS_IsPrimaryDomainController(nullptr)},
        {"OS_IsBackupDomainController", OS_IsBackupDomainController(nullptr)},
        {"OS_IsSystemAccount", OS_IsSystemAccount("d", "u")},
        {"OS_GetPrimaryDCName", OS_GetPrimaryDCName("d", buf, sizeof buf)},
        {"OS_GetDCName", OS_GetDCName("d", buf, sizeof buf)},
        {"OS_GetComputerDomain", OS_GetComputerDomain(buf, sizeof buf)},
    };
    // One message for each call, no more and no less. This is fatal because the loop below indexes
    // the messages by case number.
    ASSERT_EQ(messages().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].result, 0) << cases[i].name;
        EXPECT_EQ(messages()[i].first, 3);
        EXPECT_EQ(messages()[i].second, std::string("Cannot locate function ") + cases[i].name + "()!!!\n");
    }
    // The library "appears": still no second attempt.
    testhooks::winsvc_fail_load(false);
    // Cleared first, so that the value checked below must have been set by the load call.
    errno = 0;
    EXPECT_EQ(LoadDll_load("C:\\bin"), 0);
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(OS_CheckUser("d", "u"), 0);
}

TEST_F(WinsvcTest, LoadedLibraryAndMissingEntries) {
    // A null directory and one that does not exist both succeed here, so the result does not
    // depend on the path given.
    EXPECT_EQ(LoadDll_load(nullptr), 1);
    EXPECT_EQ(LoadDll_load("C:\\any\\where"), 1);
    errno = 0;
    EXPECT_EQ(LoadDll_get_function(nullptr), nullptr);
    EXPECT_EQ(errno, 22);
    EXPECT_EQ(LoadDll_get_function("NoSuchEntry"), nullptr);
    EXPECT_EQ(errno, 22);
    EXPECT_NE(LoadDll_get_function("Sc_IsObjSecure"), nullptr);
    char buf[64];
    // This entry is absent from the library although the library itself loaded. The forwarder
    // gives the same 0 and the same text as when nothing could be loaded.
    EXPECT_EQ(OS_GetDCName("DOM", buf, sizeof buf), 0);
    EXPECT_TRUE(said(3, "Cannot locate function OS_GetDCName()!!!\n"));
    std::string user;
    // The host may not be able to name the current user, so the positive check runs only when it
    // can.
    if (host_user_name(user)) {
        EXPECT_EQ(OS_CheckUser("DOM", user.c_str()), 1);
    }
    EXPECT_EQ(OS_IsPrimaryDomainController(nullptr), 0);
}

TEST_F(WinsvcTest, RegistryRoundTripThroughTheServices) {
    uint32_t disp = 0;
    // The key is created in upper case with its parents missing, and the steps below address it in
    // another case. The lookups therefore have to ignore case for both key and value names.
    ASSERT_EQ(Registry_CreateKeyDefault(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\ORVANDEL\\SQLHOSTS\\srv", KEY_ALL_ACCESS,
                                        &disp),
              1);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    EXPECT_NE(box.read("hklm.reg").find("Application%20Global%20Data"), std::string::npos);
    const char* key = "software\\orvandel\\sqlhosts\\SRV";
    EXPECT_EQ(Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, key, "HOST", REG_SZ, "dbhost"), 1);
    uint32_t port = 8123;
    // A number is passed by address with its size of 4 bytes, while the text value above leaves
    // the length out.
    EXPECT_EQ(Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, key, "ServerPort", REG_DWORD, &port, 4), 1);
    char buf[32];
    EXPECT_EQ(Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key, "host", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "dbhost");
    uint32_t got = 0;
    EXPECT_EQ(Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key, "SERVERPORT", &got, sizeof got), 1);
    EXPECT_EQ(got, 8123u);
    EXPECT_EQ(Registry_QueryValue(nullptr, HKEY_LOCAL_MACHINE, key, "Host"), 1);
    // The longer overload takes the access rights before the value name. A value that does not
    // exist gives 0.
    EXPECT_EQ(Registry_QueryValue(nullptr, HKEY_LOCAL_MACHINE, key, KEY_READ, "Options"), 0);
    EXPECT_EQ(Registry_KeyExists(nullptr, HKEY_LOCAL_MACHINE, key, KEY_READ), 1);
    HKEY k = nullptr;
    EXPECT_EQ(Registry_OpenKey(nullptr, HKEY_LOCAL_MACHINE, key, KEY_READ, &k), HOSTREG_OK);
    EXPECT_EQ(hostreg_close_key(k), HOSTREG_OK);
    // Registry_OpenKey returns the registry status itself, where HOSTREG_OK means success. The
    // other calls here return 1 for success, so the two conventions must not be mixed.
    EXPECT_EQ(Registry_OpenKey(nullptr, HKEY_LOCAL_MACHINE, "NoKey", KEY_READ, &k), HOSTREG_NOT_FOUND);
    // This key still has a subkey, so the deletion is refused with error 5. The leaf key two lines
    // below has none and can be deleted.
    EXPECT_EQ(Registry_DeleteKey(nullptr, HKEY_LOCAL_MACHINE, "SOFTWARE\\ORVANDEL"), 0);
    EXPECT_TRUE(said(0, "RegDeleteKey failed, SubKey:SOFTWARE\\ORVANDEL, error:5"));
    EXPECT_EQ(Registry_DeleteKey(nullptr, HKEY_LOCAL_MACHINE, key), 1);
    EXPECT_EQ(Registry_KeyExists(nullptr, HKEY_LOCAL_MACHINE, key, KEY_READ), 0);
    // The message repeats the key in the spelling the caller used, not in the one it was created
    // with.
    EXPECT_TRUE(said(0, std::string("RegOpenKeyEx failed, Key:") + key + ", error:2"));
}

TEST_F(WinsvcTest, TextValuesAlwaysComeBackTerminated) {
    const char* key = "K";
    // The last two arguments, class and disposition, may both be null when the caller does not
    // need them.
    ASSERT_EQ(Registry_CreateKey(nullptr, HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, nullptr, nullptr), 1);
    EXPECT_EQ(Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, key, "raw", REG_SZ, "abcd", 4), 1);  // no terminator
    EXPECT_EQ(Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, key, "empty", REG_EXPAND_SZ, "", 0), 1);
    char buf[8];
    // The buffer is filled with x before each read, so a terminator found afterwards must have
    // been written by the call.
    memset(buf, 'x', sizeof buf);
    // Five bytes are just enough: four stored characters and the terminator that the read adds.
    EXPECT_EQ(Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key, "raw", buf, 5), 1);
    EXPECT_STREQ(buf, "abcd");
    memset(buf, 'x', sizeof buf);
    // Four bytes would hold the stored data but not the added terminator, so the read fails with
    // error 234 instead of returning unterminated text.
    EXPECT_EQ(Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key, "raw", buf, 4), 0);  // no room for the end
    EXPECT_TRUE(said(0, "RegQueryValueEx failed, Key:K Value:raw, error:234"));
    memset(buf, 'x', sizeof buf);
    // A value of zero bytes comes back as an empty string, not as an untouched buffer.
    EXPECT_EQ(Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key, "empty", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key, "none", buf, sizeof buf), 0);
    EXPECT_TRUE(said(0, "RegQueryValueEx failed, Key:K Value:none, error:2"));
}

TEST_F(WinsvcTest, RemoteMachinesAndKeySecurity) {
    char buf[8];
    // The connection fails before any key is opened, so the message names the machine and not the
    // key.
    EXPECT_EQ(Registry_GetValue("OTHERHOST", HKEY_LOCAL_MACHINE, "K", "v", buf, sizeof buf), 0);
    EXPECT_TRUE(said(0, "RegConnectRegistry failed, machine name:OTHERHOST, error:53"));
    std::string self;
    ASSERT_EQ(host_get_computer_name(self), 0);
    // The computer's own name is accepted as a machine name. The null-machine calls below then
    // find the key created here, so both forms reach the same registry.
    ASSERT_EQ(Registry_CreateKey(self.c_str(), HKEY_LOCAL_MACHINE, "K", KEY_ALL_ACCESS, nullptr, nullptr), 1);
    Platform2SecLib::install();
    EXPECT_EQ(Registry_MakeSecure(nullptr, HKEY_LOCAL_MACHINE, "K", 4), 1);
    EXPECT_EQ(Registry_SetOwner(nullptr, HKEY_LOCAL_MACHINE, "K", "DOM", "usr"), 1);
    EXPECT_EQ(Registry_AddAccess(nullptr, HKEY_LOCAL_MACHINE, "K", "DOM", "usr", 9), 1);
    // The recorded calls show which arguments the registry layer adds itself: the object kind 2 in
    // all three, a final 0 when securing and a final 1 when adding access. The caller's 4 and 9
    // pass through unchanged.
    EXPECT_EQ(Platform2SecLib::calls(),
              (std::vector<std::string>{"Sc_MakeObjSecure(key,2,4,0)", "Sc_SetObjOwner(key,2,DOM,usr)",
                                        "Sc_AddAccess(key,2,DOM,usr,9,1)"}));
    // The key cannot be opened, so this fails with the open error 2.
    EXPECT_EQ(Registry_MakeSecure(nullptr, HKEY_LOCAL_MACHINE, "NoKey", 4), 0);
    EXPECT_TRUE(said(0, "Registry_MakeSecure failed, Key:NoKey, error:2"));
    // The library installed above counts as loaded, so the state must be reset before a failed
    // load can take effect.
    testhooks::winsvc_reset();
    testhooks::winsvc_fail_load(true);
    EXPECT_EQ(Registry_SetOwner(nullptr, HKEY_LOCAL_MACHINE, "K", "DOM", "usr"), 0);
    // Here the key opens and the forwarder fails, so the text carries no error number, unlike the
    // failed open above.
    EXPECT_TRUE(said(0, "Registry_SetOwner failed, Key:K"));
}

// Static for the same reason as the message list: the open hook is a plain function and can reach
// no test object.
std::vector<std::pair<std::string, uint32_t>>& opened() {
    static std::vector<std::pair<std::string, uint32_t>> o;
    return o;
}

void note_open(const char* path, uint32_t access) { opened().emplace_back(path, access); }

TEST_F(WinsvcTest, EveryOperationAsksItsOwnRightsAndClosesWhatItOpened) {
    // The key and value are set up before the hook is installed, so the opens made here are not
    // recorded.
    ASSERT_EQ(Registry_CreateKeyDefault(nullptr, HKEY_LOCAL_MACHINE, "Soft\\Key", KEY_ALL_ACCESS, nullptr), 1);
    ASSERT_EQ(Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, "Soft\\Key", "v", REG_SZ, "x"), 1);
    Platform2SecLib::install();
    testhooks::hostreg_set_open_hook(&note_open);
    char buf[8];
    HKEY k = nullptr;
    // As in the forwarder test, the calls run in table order while the hook records, so entry i of
    // opened() belongs to case i. The last column is the access that the operation must request.
    struct Case {
        const char* what;
        int result;
        uint32_t access;
    } cases[] = {
        {"GetValue", Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, "soft\\key", "v", buf, sizeof buf), KEY_READ},
        {"SetValue", Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, "soft\\key", "v", REG_SZ, "y"), KEY_SET_VALUE},
        {"CreateKey", Registry_CreateKey(nullptr, HKEY_LOCAL_MACHINE, "soft\\key", KEY_WRITE, nullptr, nullptr),
         KEY_WRITE},
        {"KeyExists", Registry_KeyExists(nullptr, HKEY_LOCAL_MACHINE, "soft\\key", KEY_NOTIFY), KEY_NOTIFY},
        {"QueryValue", Registry_QueryValue(nullptr, HKEY_LOCAL_MACHINE, "soft\\key", KEY_SET_VALUE, "v"),
         KEY_SET_VALUE | KEY_QUERY_VALUE},
        {"QueryValue short", Registry_QueryValue(nullptr, HKEY_LOCAL_MACHINE, "soft\\key", "v"), KEY_QUERY_VALUE},
        {"MakeSecure", Registry_MakeSecure(nullptr, HKEY_LOCAL_MACHINE, "soft\\key", 1), WRITE_DAC | READ_CONTROL},
        {"SetOwner", Registry_SetOwner(nullptr, HKEY_LOCAL_MACHINE, "soft\\key", "d", "u"),
         WRITE_OWNER | READ_CONTROL},
        {"AddAccess", Registry_AddAccess(nullptr, HKEY_LOCAL_MACHINE, "soft\\key", "d", "u", 1),
         WRITE_DAC | READ_CONTROL},
        {"OpenKey", Registry_OpenKey(nullptr, HKEY_LOCAL_MACHINE, "soft\\key", KEY_CREATE_SUB_KEY, &k) == 0,
         KEY_CREATE_SUB_KEY},
    };
    // Each operation opens exactly one key. A second open inside any of them would shift the
    // entries and is caught here first.
    ASSERT_EQ(opened().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].result, 1) << cases[i].what;
        // The callers asked for soft\key, but the hook reports the spelling used at creation.
        EXPECT_EQ(opened()[i].first, "Soft\\Key") << cases[i].what;
        // The rights are compared exactly, so asking for more than needed fails as well.
        // Registry_QueryValue adds KEY_QUERY_VALUE to whatever the caller passes.
        EXPECT_EQ(opened()[i].second, cases[i].access) << cases[i].what;
    }
    // Only the handle Registry_OpenKey hands out is still open.
    EXPECT_EQ(testhooks::hostreg_open_count(), 1);
    EXPECT_EQ(hostreg_close_key(k), HOSTREG_OK);
    EXPECT_EQ(testhooks::hostreg_open_count(), 0);
    // Failures close everything as well.
    EXPECT_EQ(Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, "soft\\key", "none", buf, sizeof buf), 0);
    // Null data with a length of 4 is refused, and the count below shows that no handle is left
    // behind.
    EXPECT_EQ(Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, "soft\\key", "v", REG_SZ, nullptr, 4), 0);
    EXPECT_EQ(Registry_MakeSecure(nullptr, HKEY_LOCAL_MACHINE, "no\\key", 1), 0);
    EXPECT_EQ(testhooks::hostreg_open_count(), 0);
}

TEST_F(WinsvcTest, RootOfAPath) {
    // Results always end in a backslash. A share without one gets it added, forward slashes are
    // turned round, and D:x, a path relative to the drive's current directory, still gives D:\.
    struct Case {
        const char* path;
        const char* root;
    } cases[] = {
        {"\\\\srv\\share\\dir\\f", "\\\\srv\\share\\"}, {"\\\\srv\\share", "\\\\srv\\share\\"},
        {"\\\\srv\\share\\", "\\\\srv\\share\\"},        {"//srv/share/x", "\\\\srv\\share\\"},
        {"D:x", "D:\\"},                                 {"C:\\a\\b", "C:\\"},
    };
    for (const Case& c : cases) EXPECT_STREQ(winutil_root(c.path), c.root) << c.path;
    // The inner result is the function's own buffer, so input and output overlap here and the root
    // must still come out whole.
    EXPECT_STREQ(winutil_root(winutil_root("\\\\srv\\share\\x")), "\\\\srv\\share\\");  // its own buffer
    // A share name of 600 characters is too long for a result, which gives an empty string and
    // errno 7, not a shortened root.
    std::string longer = "\\\\srv\\" + std::string(600, 's');
    errno = 0;
    EXPECT_STREQ(winutil_root(longer.c_str()), "");
    EXPECT_EQ(errno, 7);
}

TEST_F(WinsvcTest, ErrorTexts) {
    // The return value tells whether a system text was found: 0 for a known code, 1 when the
    // generic text with the number was printed instead.
    EXPECT_EQ(winerr_print("Open()", 2), 0);
    EXPECT_TRUE(said(0, "Open(): The system cannot find the file specified.\n"));
    EXPECT_EQ(winerr_print("Open()", 99999), 1);
    EXPECT_TRUE(said(0, "Open(): An unknown error occured with error code: 99999\n"));
}

TEST_F(WinsvcTest, Volumes) {
    std::string fs;
    // The expected answer is derived from the host's own file system name, so the test holds on
    // any kind of volume.
    ASSERT_EQ(host_volume_fs_name("D:\\", fs), 0);
    EXPECT_EQ(winutil_is_ntfs("D:\\sub\\file"), fs == "NTFS" ? 1 : 0);
    EXPECT_EQ(winutil_is_ntfs("Q:\\x"), 0);  // not mapped
    EXPECT_TRUE(said(0, "GetVolumeInformation(): The system cannot find the file specified.\n"));
    EXPECT_EQ(winutil_drive_type("D:\\x"), 1);
    EXPECT_EQ(winutil_drive_type("Q:\\x"), 0);

    // Free space is never negative, so starting from -1 shows that both calls really stored a
    // result.
    float ex = -1, old = -1;
    EXPECT_EQ(winutil_disk_free("D:\\", &ex), 1);
    EXPECT_TRUE(said(0, "Calling GetDiskFreeSpaceEx().\n"));
    // Hiding the newer function forces the fallback, whose result can then be compared with the
    // first one.
    testhooks::winsvc_hide_disk_free_ex(true);
    EXPECT_EQ(winutil_disk_free("D:\\", &old), 1);
    EXPECT_TRUE(said(0, "GetDiskFreeSpaceEx() not found.\n"));
    EXPECT_TRUE(said(0, "Calling GetDiskFreeSpace().\n"));
    EXPECT_GE(ex, 0);
    EXPECT_EQ(ex, static_cast<float>(static_cast<int64_t>(ex)));  // whole megabytes
    EXPECT_NEAR(ex, old, 64);  // both ask the same volume; other programs may write meanwhile
    EXPECT_EQ(winutil_disk_free_old("Q:\\", &old), 0);
    EXPECT_TRUE(said(0, "GetDiskFreeSpace(): The system cannot find the file specified.\n"));
}

}  // namespace
