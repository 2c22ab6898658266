// The test programs' main. A test program runs its cases one after another in one process (ctest
// gives each its own, a whole program run does not), so what a case leaves in the process's shared
// state must not reach the next one. Most cases set environment variables, and some change the
// working folder or the file mode mask: those three are taken before each case and put back after
// it, whatever the case did. A module's own state is the case's to reset (its testhooks).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

class ProcessStateGuard : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override {
        env_.clear();
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_.emplace_back(*e);
        char buf[4096];
        cwd_ = ::getcwd(buf, sizeof buf) != nullptr ? buf : "";
        mask_ = ::umask(022);
        ::umask(mask_);
    }

    void OnTestEnd(const testing::TestInfo&) override {
        std::vector<std::string> now;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) now.emplace_back(*e);
        for (const std::string& entry : now) {
            const std::string name = entry.substr(0, entry.find('='));
            if (!name.empty() && !had(name)) ::unsetenv(name.c_str());
        }
        for (const std::string& entry : env_) {
            const size_t eq = entry.find('=');
            if (eq == std::string::npos || eq == 0) continue;
            const std::string name = entry.substr(0, eq);
            const char* value = std::getenv(name.c_str());
            if (value == nullptr || entry.compare(eq + 1, std::string::npos, value) != 0)
                ::setenv(name.c_str(), entry.c_str() + eq + 1, 1);
        }
        if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) {
            std::fprintf(stderr, "test_main: cannot go back to %s: %s\n", cwd_.c_str(), std::strerror(errno));
        }
        ::umask(mask_);
    }

private:
    bool had(const std::string& name) const {
        for (const std::string& entry : env_)
            if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0)
                return true;
        return false;
    }

    std::vector<std::string> env_;
    std::string cwd_;
    mode_t mask_ = 022;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateGuard);
    return RUN_ALL_TESTS();
}
