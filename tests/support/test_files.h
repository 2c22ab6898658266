// Small file helpers of the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

// A new folder in the temporary folder (TMPDIR, else /tmp: gtest's TempDir()), named STEM and six
// more characters: its path. Removing it is the caller's.
inline std::string make_temp_dir(const std::string& stem) {
    std::string tmpl = testing::TempDir() + stem + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

// Removes a directory a test made, with everything in it, when it goes out of scope.
class remove_on_exit {
public:
    explicit remove_on_exit(std::string dir = "") : dir_(std::move(dir)) {}
    remove_on_exit(const remove_on_exit&) = delete;
    remove_on_exit& operator=(const remove_on_exit&) = delete;
    ~remove_on_exit() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    void reset(std::string dir) { dir_ = std::move(dir); }

private:
    std::string dir_;
};
