// Case-insensitive and ".exe" lookup fallbacks.

#include "host/hostfold.h"

#include <string>

#include <gtest/gtest.h>

#include "support/platform2_sandbox.h"

namespace {

TEST(HostfoldTest, LookupTable) {
    Platform2Sandbox box;
    box.mkdir("Data");
    box.write("Data/Report.txt", "r");
    box.write("Data/vnstat", "#!/bin/sh\n");
    box.write("Data/twin", "1");
    box.write("Data/TWIN", "2");
    struct Case {
        const char* given;
        host_path_use use;
        int rc;
        const char* found;  // below the sandbox
    } cases[] = {
        {"data/report.TXT", HOST_PATH_LOOKUP, 0, "Data/Report.txt"},
        {"DATA/VNSTAT.EXE", HOST_PATH_EXEC, 0, "Data/vnstat"},
        {"data/vnstat.exe", HOST_PATH_LOOKUP, 0, "Data/vnstat"},
        {"data/Twin", HOST_PATH_LOOKUP, -1, nullptr},     // two case variants: ambiguous
        {"data/missing", HOST_PATH_LOOKUP, -1, nullptr},
        {"data/new.txt", HOST_PATH_CREATE, 0, "Data/new.txt"},
        {"data/REPORT.txt", HOST_PATH_CREATE, 0, "Data/Report.txt"},  // the existing variant is reused
        {"nodir/new.txt", HOST_PATH_CREATE, -1, nullptr},
        {"data/x.exe", HOST_PATH_CREATE, 0, "Data/x.exe"},
    };
    for (const Case& c : cases) {
        std::string p = box.posix(c.given);
        EXPECT_EQ(hostfold_fallback(p, c.use), c.rc) << c.given;
        if (c.found) {
            EXPECT_EQ(p, box.posix(c.found)) << c.given;
        }
    }
}

TEST(HostfoldTest, TranslationFindsCaseVariantsThroughTheHook) {
    Platform2Sandbox box;
    box.mkdir("Dir");
    box.write("Dir/File.TXT", "hello");
    host_set_path_fallback(hostfold_fallback);
    FILE* f = host_fopen("D:\\DIR\\file.txt", "r");
    ASSERT_NE(f, nullptr);
    char buf[8] = {0};
    EXPECT_EQ(fread(buf, 1, 5, f), 5u);
    fclose(f);
    EXPECT_STREQ(buf, "hello");
}

}  // namespace
