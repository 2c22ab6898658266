// The one step of an administration client that a repository engine needs before it can open a
// repository: posting the administrator's account into the router's mailbox (the router is found
// through VRK_HOME, as every process of the installation finds it). The engine fetches the account
// from there when it makes the repository's files the administrator's and opens the database.
//
//     postadmin USER [PASSWORD [DOMAIN]]
//
// Exit status 0 when the account was posted, 1 when not (the reason on the standard error stream),
// 2 for a wrong command line. A router that cannot be found is said once, before the remote-call
// layer tries it (the layer's own words for it go to the standard output).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/hostpath.h"
#include "platform/env.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "rfc/prodadm.h"

namespace {

// Why the router's address cannot be read; empty when it can.
std::string no_router() {
    const char* home = Env_Get("VRK_HOME");
    if (home == nullptr || *home == '\0') return "VRK_HOME is not set (the router's address is read from its etc folder)";
    const char* etc = Path_AddName(home, "etc");
    const char* file = etc != nullptr ? Path_AddName(etc, "_router.adr") : nullptr;
    if (file == nullptr) return std::string("VRK_HOME is too long: ") + home;
    const std::string path = file;
    errno = 0;
    FILE* f = FileSys_fopen(path.c_str(), "rb");
    if (f == nullptr) {
        const int err = errno != 0 ? errno : EIO;
        std::string posix;
        if (host_to_posix(path.c_str(), posix) != 0) posix = path;
        return "cannot open the router's address file " + posix + ": " + std::strerror(err) + " (is the router running?)";
    }
    std::fclose(f);
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fputs("usage: postadmin USER [PASSWORD [DOMAIN]]\n", stderr);
        return 2;
    }
    const char* password = argc > 2 ? argv[2] : "";
    const char* domain = argc > 3 ? argv[3] : "";
    if (const std::string why = no_router(); !why.empty()) {
        std::fprintf(stderr, "postadmin: %s; the account of %s was not posted\n", why.c_str(), argv[1]);
        return 1;
    }
    if (prodadm_FormatUserInfo(domain, argv[1], password) != 1) {
        std::fprintf(stderr, "postadmin: the account of %s was not posted\n", argv[1]);
        return 1;
    }
    return 0;
}
