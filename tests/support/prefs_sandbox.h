// A temporary directory mapped as drive T: for the preference and product-information tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/hostpath.h"

// Creates a fresh directory for each object and maps T: to it through VRK_HOST_DRIVES, so engine
// paths and host paths reach the same files. Win() and Posix() give the two forms of one relative
// name, and the file helpers work on the host side. The variable belongs to the whole process, so
// sandboxes must not overlap: a second one replaces the mapping, and either destructor removes it.
class PrefsSandbox {
public:
    PrefsSandbox() {
        std::string tmpl = testing::TempDir() + "prefs_XXXXXX";
        // mkdtemp fills in the X characters in place, so tmpl then holds the real name.
        char* made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        dir_ = tmpl;
        setenv("VRK_HOST_DRIVES", ("T=" + dir_).c_str(), 1);
        testhooks::hostpath_reset();
    }
    ~PrefsSandbox() {
        std::error_code ec;
        // With an error code, a failed removal does not throw out of the destructor.
        std::filesystem::remove_all(dir_, ec);
        unsetenv("VRK_HOST_DRIVES");
        testhooks::hostpath_reset();
    }
    PrefsSandbox(const PrefsSandbox&) = delete;
    PrefsSandbox& operator=(const PrefsSandbox&) = delete;

    // The host path of a "/"-separated name inside the sandbox.
    std::string Posix(const std::string& rel) const { return dir_ + "/" + rel; }
    // The engine's (drive T:) path of the same name.
    static std::string Win(const std::string& rel) {
        std::string w = "T:\\" + rel;
        for (char& c : w)
            if (c == '/') c = '\\';
        return w;
    }
    void Write(const std::string& rel, const std::string& text) const {
        std::filesystem::path p(Posix(rel));
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string Read(const std::string& rel) const {
        std::ifstream in(Posix(rel), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Exists(const std::string& rel) const { return std::filesystem::exists(Posix(rel)); }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
};
