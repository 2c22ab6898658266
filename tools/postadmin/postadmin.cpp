// The one step of an administration client that a repository engine needs before it can open a
// repository: posting the administrator's account into the router's mailbox (the router is found
// through VRK_HOME, as every process of the installation finds it). The engine fetches the account
// from there when it makes the repository's files the administrator's and opens the database.
//
//     postadmin USER [PASSWORD [DOMAIN]]
//
// Exit status 0 when the account was posted, 1 when not, 2 for a wrong command line.
#include <cstdio>

#include "rfc/prodadm.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fputs("usage: postadmin USER [PASSWORD [DOMAIN]]\n", stderr);
        return 2;
    }
    const char* password = argc > 2 ? argv[2] : "";
    const char* domain = argc > 3 ? argv[3] : "";
    if (prodadm_FormatUserInfo(domain, argv[1], password) != 1) {
        std::fprintf(stderr, "postadmin: the account of %s was not posted\n", argv[1]);
        return 1;
    }
    return 0;
}
