// Windows command lines: splitting any text must not fail, and quoting any words must give them
// back unchanged when the line is split again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/hostproc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string line_text = text.substr(0, text.find('\0'));
    (void)hostproc_split(line_text.c_str());

    // Words separated by 0x01; the terminator cannot be part of a word.
    std::vector<std::string> words;
    std::string cur;
    for (char c : line_text) {
        if (c == '\x01') {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    words.push_back(cur);
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) line += ' ';
        line += hostproc_quote(w.c_str());
    }
    if (hostproc_split(line.c_str()) != words) abort();
    return 0;
}
