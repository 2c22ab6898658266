// Stand-in for the database server's status tool: prints the status line holding the server's
// version, as the real tool does for "-". VNSTAT_STANDIN_TEXT, when set, replaces the whole output
// (to show output without a version), and VNSTAT_STANDIN_VERSION the version.
#include <cstdio>
#include <cstdlib>

int main() {
    if (const char* text = std::getenv("VNSTAT_STANDIN_TEXT")) {
        std::printf("%s\n", text);
        return 0;
    }
    const char* version = std::getenv("VNSTAT_STANDIN_VERSION");
    if (version == nullptr || *version == '\0') version = "9.40.UC1";
    std::printf("\nOrvandel Dynamic Server Version %s -- On-Line -- Up 00:12:05 -- 8944 Kbytes\n\n", version);
    return 0;
}
