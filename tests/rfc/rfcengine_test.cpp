// Two engines on loopback: the demo's server engine initialises the remote-call layer from Tavrin,
// listens and serves in its event loop; a client run of the engine calls it with integers, strings,
// arrays and tables, serves a call back while it waits, calls a missing function and stops the
// server through a call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/engine_harness.h"
#include "../support/rfc_harness.h"
#include "support/build_paths.h"

namespace {

using enginetest::Engine;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

TEST(RfcEngines, ClientCallsServer) {
    rfctest::Sandbox box;
    const std::string demo = std::string(VRK_SOURCE_DIR) + "/tools/demo/";
    const std::string lib =
        enginetest::make_library(box.home(), "rfcdemo.a", {demo + "server.tv", demo + "client.tv"});
    ASSERT_FALSE(lib.empty());
    Engine server(lib, "server", "main", {}, box.home() + "/server.err");
    const std::string address = server.address();
    ASSERT_FALSE(address.empty()) << enginetest::read_text(box.home() + "/server.err");
    EXPECT_EQ(rfc_addr_port(address.c_str()) > 0, true) << address;
    EXPECT_NE(std::string::npos, address.find(":127.0.0.1")) << address;

    Engine client(lib, "client", "main", {address}, box.home() + "/client.err");
    EXPECT_EQ(1, client.wait()) << enginetest::read_text(box.home() + "/client.err");  // the stop was sent
    EXPECT_EQ(0, server.wait());  // the status the stop call gave
    EXPECT_EQ((std::vector<std::string>{
                  "client: add(2, 3) = 5",
                  "client: greet(\"world\") = Hello, world",
                  "client: total([1, 2, 3, 4]) = 10",
                  "client: reverse([x, y, z]) = z,y,x",
                  "client: doubled({a: 1, b: 2}) = {a: 2, b: 4}",
                  "client: serving twice(20) for the server",
                  "client: nested(20) = 41",
                  "client: server:nosuch gives an empty reply: \"\"",
                  "client: stopping the server",
              }),
              lines_of(client.output()));
    const std::vector<std::string> said = lines_of(server.output());
    ASSERT_EQ(3u, said.size()) << server.output();
    EXPECT_EQ("server: listening at " + address, said[0]);
    EXPECT_EQ(0u, said[1].rfind("server: connected ", 0)) << said[1];
    EXPECT_EQ("server: stopping: the client is done", said[2]);
    // The missing function is the server's error line; the client got an empty reply.
    EXPECT_EQ("Function not found: server:nosuch.\n", enginetest::read_text(box.home() + "/server.err"));
    EXPECT_EQ("", enginetest::read_text(box.home() + "/client.err"));
}

}  // namespace
