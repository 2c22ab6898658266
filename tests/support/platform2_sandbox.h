// A temporary directory mapped as drive D: for tests of the file-system and process modules.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/hostpath.h"

class Platform2Sandbox {
public:
    // Maps D: to a new temporary directory and makes D:\ the current directory.
    Platform2Sandbox() {
        std::string tmpl = testing::TempDir() + "p2sbXXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char* made = mkdtemp(buf.data());
        if (!made) std::abort();
        root_ = std::filesystem::canonical(made).string();
        setenv("VRK_HOST_DRIVES", ("D=" + root_).c_str(), 1);
        testhooks::hostpath_reset();
        if (host_chdir("D:\\") != 0) std::abort();
    }
    ~Platform2Sandbox() {
        if (chdir("/") != 0) return;
        // Read-only entries left by a test must not stop the clean-up.
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
        }
        chmod(root_.c_str(), 0700);
        std::filesystem::remove_all(root_, ec);
    }
    Platform2Sandbox(const Platform2Sandbox&) = delete;
    Platform2Sandbox& operator=(const Platform2Sandbox&) = delete;

    // The POSIX path of a name below the sandbox ("a/b").
    std::string posix(const std::string& rel = "") const { return rel.empty() ? root_ : root_ + "/" + rel; }

    // Writes a file below the sandbox.
    void write(const std::string& rel, const std::string& text) const {
        std::ofstream(posix(rel), std::ios::binary) << text;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(posix(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void mkdir(const std::string& rel, mode_t mode = 0755) const { ::mkdir(posix(rel).c_str(), mode); }

private:
    std::string root_;
};
