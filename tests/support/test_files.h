// Small file helpers of the tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// The whole file as bytes; "" when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
