// Case-insensitive and ".exe" lookup fallbacks (see hostfold.h).

#include "host/hostfold.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir == "/") return "/" + name;
    return dir + "/" + name;
}

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The one entry of `dir` whose name equals `name` without regard to case: 1 and its name, 0 when
// there is none or more than one.
int unique_match(const std::string& dir, const std::string& name, std::string& found) {
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    int count = 0;
    while (struct dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) == 0) {
            if (++count > 1) break;
            found = e->d_name;
        }
    }
    closedir(d);
    return count == 1 ? 1 : 0;
}

// Resolves the components of `path` one by one; with `last_may_be_new` the last one may be
// missing (it is kept as given unless a case variant exists).
bool resolve(const std::string& path, bool last_may_be_new, std::string& out) {
    std::vector<std::string> parts = split(path);
    std::string cur = !path.empty() && path[0] == '/' ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& comp = parts[i];
        std::string exact = join(cur, comp);
        if (comp == "." || comp == ".." || exists(exact)) {
            cur = exact;
            continue;
        }
        std::string found;
        if (unique_match(cur, comp, found)) {
            cur = join(cur, found);
            continue;
        }
        if (last_may_be_new && i + 1 == parts.size()) {
            cur = exact;
            continue;
        }
        return false;
    }
    out = cur;
    return true;
}

bool ends_with_exe(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.size() - start > 4 && strcasecmp(path.c_str() + path.size() - 4, ".exe") == 0;
}

}  // namespace

int hostfold_fallback(std::string& posix, host_path_use use) {
    std::string out;
    if (resolve(posix, use == HOST_PATH_CREATE, out) && out != posix) {
        posix = out;
        return 0;
    }
    if ((use == HOST_PATH_LOOKUP || use == HOST_PATH_EXEC) && ends_with_exe(posix)) {
        std::string bare = posix.substr(0, posix.size() - 4);
        if (exists(bare) || (resolve(bare, false, out) && (bare = out, true))) {
            posix = bare;
            return 0;
        }
    }
    errno = ENOENT;
    return -1;
}
