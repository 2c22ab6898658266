// A database server's entry in the machine's list of servers: the registry key that names the
// server's host, protocol and service. The client reads it as the vendor's client did; the
// database-server utilities write it.

#include <cstring>
#include <string>

#include "db/sql/sqlc_backend.h"
#include "host/hostreg.h"

namespace sqlc {

ServerEntry server_entry(std::string_view server) {
    ServerEntry e;
    // A server name is one key: no separator, nothing that climbs.
    if (server.empty() || server.size() > 128 || server.find('\\') != std::string_view::npos ||
        server.find('/') != std::string_view::npos)
        return e;
    std::string path = "SOFTWARE\\ORVANDEL\\SQLHOSTS\\" + std::string(server);
    HKEY key = nullptr;
    if (hostreg_open_key(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE, &key) != HOSTREG_OK) return e;
    auto value = [key](const char* name) {
        char buf[512];
        uint32_t type = REG_NONE;
        uint32_t size = sizeof buf;
        if (hostreg_query_value(key, name, &type, buf, &size) != HOSTREG_OK ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            return std::string();
        return std::string(buf, strnlen(buf, size < sizeof buf ? size : sizeof buf));
    };
    e.protocol = value("PROTOCOL");
    e.host = value("HOST");
    e.service = value("SERVICE");
    hostreg_close_key(key);
    return e;
}

}  // namespace sqlc
