// The database session's pieces that start-up uses: DBINFO values and closing without a session.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "db/dbs.h"

namespace dbs_test {

FILE* file_with(const std::string& text) {
    FILE* f = std::tmpfile();
    std::fputs(text.c_str(), f);
    std::rewind(f);
    return f;
}

TEST(Dbs, FileValueTable) {
    const std::string long_value(700, 'x');
    struct Case {
        std::string text;
        const char* key;
        const char* value;  // null: none
    };
    const Case cases[] = {
        {"DBPATH=/data/db2\n", "DBPATH", "/data/db2"},
        {"  DBPATH=/data/db2  \r\n", "DBPATH", "/data/db2"},            // trimmed at both ends
        {"ORACLE_SID=x\nDBPATH=/a\nDBPATH=/b\n", "DBPATH", "/a"},       // the first line counts
        {"DBPATHX=/c\n", "DBPATH", "/c"},                               // compared over the key's length
        {"DBPATH /d\n", "DBPATH", nullptr},                             // no "=" gives no value
        {"OTHER=1\n", "DBPATH", nullptr},
        {"", "DBPATH", nullptr},
        {"DBPATH=" + long_value, "DBPATH", long_value.c_str()},         // a long line is not cut
        {"DBPATH=a=b\n", "DBPATH", "a=b"},
    };
    for (const Case& c : cases) {
        FILE* f = file_with(c.text);
        std::fgetc(f);  // the reader rewinds first
        const char* v = dbs_file_value(f, c.key);
        if (c.value == nullptr) {
            EXPECT_EQ(nullptr, v) << c.text;
        } else {
            ASSERT_NE(nullptr, v) << c.text;
            EXPECT_STREQ(c.value, v) << c.text;
        }
        std::fclose(f);
    }
}

TEST(Dbs, CloseWithoutSessionClosesNothing) {
    EXPECT_EQ(0, dbs_is_open());
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, dbs_close());
    EXPECT_EQ(1, dbs_close());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

}  // namespace dbs_test
