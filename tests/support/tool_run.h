// Command lines of the tools and scripts run in a temporary folder: their exit status and what they
// printed (standard output and error together).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/build_paths.h"
#include "support/test_files.h"

class ToolBox {
public:
    ToolBox() {
        dir_ = make_temp_dir("vrktool");
        cleanup_.reset(dir_);
    }
    // A path below the folder.
    std::string path(const std::string& rel = "") const { return rel.empty() ? dir_ : dir_ + "/" + rel; }
    // A program of this build.
    static std::string bin(const std::string& program) { return std::string(VRK_BIN_DIR) + "/" + program; }

    // Runs a shell command line in the folder; its exit status (-1 when it did not exit), and its
    // output in *out.
    int run(const std::string& line, std::string* out = nullptr) const {
        const std::string file = dir_ + "/.out";
        const std::string cmd = "cd '" + dir_ + "' && ( " + line + " ) >'" + file + "' 2>&1";
        const int rc = std::system(cmd.c_str());
        if (out) *out = read_file(file);
        std::remove(file.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

private:
    std::string dir_;
    remove_on_exit cleanup_;
};
