// Path translation and variable expansion on arbitrary text: no crash, and translated paths keep
// their invariants (no "\" left, no "." or ".." components in absolute results, bounded length).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/hostpath.h"
#include "platform/env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setenv("VRK_HOST_DRIVES", "D=/nonexistent/d;t=/nonexistent/d/t", 1);
        setenv("VRK_HOST_UNC", "\\\\srv\\share=/nonexistent/unc", 1);
        setenv("HOME", "/h", 1);
        ready = true;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // up to the first NUL, as a C caller would pass it

    std::string px;
    if (host_to_posix(text.c_str(), px) == 0) {
        if (px.find('\\') != std::string::npos) std::abort();
        if (px.size() >= PATH_MAX) std::abort();
        if (!px.empty() && px[0] == '/') {
            std::string wrapped = px + "/";
            if (wrapped.find("/./") != std::string::npos || wrapped.find("/../") != std::string::npos) std::abort();
            std::string back;
            if (host_to_windows(px.c_str(), back) == 0 && (back.size() < 3 || back[1] != ':' || back[2] != '\\'))
                std::abort();
        }
    }
    std::string win;
    if (host_to_windows(text.c_str(), win) == 0 && win.size() > HOST_WINPATH_MAX) std::abort();

    const char* expanded = Env_Expand(text.c_str());
    if (expanded != nullptr && std::string(expanded).size() > static_cast<std::size_t>(ENV_MAX_TEXT)) std::abort();
    return 0;
}
